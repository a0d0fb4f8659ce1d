// Blocks, reports and the library lock on Windows: Windows' own global and local
// memory, its message box, and a slim reader/writer lock taken exclusively.
//
// The flags, sizes and handles go through to Windows unchanged, so a block the
// decoder returns is an ordinary movable global block that the caller locks,
// unlocks and frees with Windows' own functions.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/platform.h"

namespace dvx::platform {
namespace {

// Statically initialised: usable from the first call, before any constructor has
// run, and never torn down while the module is loaded.
SRWLOCK libraryLock = SRWLOCK_INIT;

}  // namespace

Handle globalAlloc(unsigned flags, std::size_t bytes) {
    return ::GlobalAlloc(static_cast<UINT>(flags), static_cast<SIZE_T>(bytes));
}
void* globalLock(Handle block) {
    return ::GlobalLock(static_cast<HGLOBAL>(block));
}
bool globalUnlock(Handle block) {
    return ::GlobalUnlock(static_cast<HGLOBAL>(block)) != FALSE;
}
Handle globalFree(Handle block) {
    return ::GlobalFree(static_cast<HGLOBAL>(block));
}
std::size_t globalSize(Handle block) {
    return ::GlobalSize(static_cast<HGLOBAL>(block));
}
void globalCompact(std::size_t bytes) {
    ::GlobalCompact(static_cast<DWORD>(bytes));
}

Handle localAlloc(unsigned flags, std::size_t bytes) {
    return ::LocalAlloc(static_cast<UINT>(flags), static_cast<SIZE_T>(bytes));
}
void* localLock(Handle block) {
    return ::LocalLock(static_cast<HLOCAL>(block));
}
bool localUnlock(Handle block) {
    return ::LocalUnlock(static_cast<HLOCAL>(block)) != FALSE;
}
Handle localFree(Handle block) {
    return ::LocalFree(static_cast<HLOCAL>(block));
}
void localCompact(std::size_t bytes) {
    ::LocalCompact(static_cast<UINT>(bytes));
}

InputFile openForReading(const char* name) {
    // The C runtime's descriptors, which read the file as it is in binary mode.
    const int fd = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? kNoFile : fd;
}

std::size_t readSome(InputFile file, void* buffer, std::size_t bytes) {
    const unsigned chunk = bytes > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(bytes);
    const int got = _read(file, buffer, chunk);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::uint64_t bytesLeft(InputFile file) {
    const __int64 size = _filelengthi64(file);
    const __int64 at = _telli64(file);
    return size < 0 || at < 0 || at > size ? 0 : static_cast<std::uint64_t>(size - at);
}

OutputFile createForWriting(const char* name) {
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    return fd < 0 ? kNoFile : fd;
}

bool writeAll(OutputFile file, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const unsigned chunk = bytes > 0x40000000 ? 0x40000000u : static_cast<unsigned>(bytes);
        const int put = _write(file, p, chunk);
        if (put <= 0) return false;
        p += put;
        bytes -= static_cast<std::size_t>(put);
    }
    return true;
}

bool closeFile(int file) {
    return _close(file) == 0;
}

void messageBox(void* owner, const char* text, const char* caption, unsigned style) {
    ::MessageBoxA(static_cast<HWND>(owner), text, caption, static_cast<UINT>(style));
}

LibraryLock::LibraryLock() {
    ::AcquireSRWLockExclusive(&libraryLock);
}
LibraryLock::~LibraryLock() {
    ::ReleaseSRWLockExclusive(&libraryLock);
}

}  // namespace dvx::platform
