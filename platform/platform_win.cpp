// SPDX-License-Identifier: MIT
// Blocks, reports, files and the library lock on Windows: Windows' own global and
// local memory, its message box, the C runtime's file descriptors, and a slim
// reader/writer lock taken exclusively.
//
// The flags, sizes and handles go through to Windows unchanged, so a block the
// decoder returns is an ordinary movable global block that the caller locks,
// unlocks and frees with Windows' own functions.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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
    // The C runtime's descriptors, which read the file as it is in binary mode. A
    // folder cannot be opened this way: the call fails and sets errno itself.
    const int fd = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? kNoFile : fd;
}

std::ptrdiff_t readSome(InputFile file, void* buffer, std::size_t bytes) {
    const unsigned chunk = bytes > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(bytes);
    const int got = _read(file, buffer, chunk);
    return got < 0 ? -1 : static_cast<std::ptrdiff_t>(got);
}

InputFile openAndRead(const char* name, void* buffer, std::size_t bytes, std::ptrdiff_t& got) {
    const InputFile fd = openForReading(name);
    if (fd != kNoFile) got = readSome(fd, buffer, bytes);
    return fd;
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

namespace {

// Something of the moment for a temporary's name: the performance counter, the
// process and the thread.
std::uint64_t nameSeed() {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart) ^
           (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^
           (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 20);
}

// Where the folder part of a Windows name ends: after the last slash of either
// kind, or after the colon of a drive-relative name such as "C:out.gif".
std::size_t folderLength(const char* name) {
    std::size_t end = 0;
    for (std::size_t i = 0; name[i]; ++i)
        if (name[i] == '\\' || name[i] == '/' || (i == 1 && name[i] == ':')) end = i + 1;
    return end;
}

// The system's reason for a failed file operation as an errno value.
int errnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// Whether the existing file `name` is a device or a pipe (NUL, CON, \\.\pipe\...),
// which is written in place: there is nothing to rename over it.
bool isDevice(const char* name) {
    HANDLE h = ::CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

}  // namespace

// Symbolic links are not followed here: the target is the name given, and the
// rename replaces a link itself rather than the file it leads to.
ReplaceResult beginReplacement(Replacement& r, const char* name, WhenNoTemporary fallback) {
    r = Replacement{};
    const std::size_t length = std::strlen(name);
    r.target = static_cast<char*>(heapAlloc(length + 1));
    if (!r.target) return ReplaceResult::NoMemory;
    std::memcpy(r.target, name, length + 1);

    const DWORD attributes = ::GetFileAttributesA(r.target);
    int error = 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        error = EISDIR;
    else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        error = EACCES;
    else if (isDevice(r.target)) {
        r.file = _open(r.target, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
        if (r.file >= 0) return ReplaceResult::Ok;
        error = errno;
    }
    if (error) {
        abandonReplacement(r);
        errno = error;
        return ReplaceResult::OpenFailed;
    }

    r.temporary = temporaryName(r.target, folderLength(r.target), r.random);
    if (!r.temporary) {
        abandonReplacement(r);
        return ReplaceResult::NoMemory;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomName(r.random, nameSeed());
        // New or nothing: an existing file of that name is never opened.
        r.file = _open(r.temporary, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
        if (r.file >= 0 || errno != EEXIST) break;
    }
    if (r.file < 0) {
        error = errno;
        heapFree(r.temporary);
        r.temporary = nullptr;
        // A folder where nothing new may be made, around a file that may be written.
        if (error == EACCES && fallback == WhenNoTemporary::WriteInPlace &&
            attributes != INVALID_FILE_ATTRIBUTES) {
            r.file = _open(r.target, _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT);
            if (r.file >= 0) return ReplaceResult::Ok;
            error = errno;
        }
        abandonReplacement(r);
        errno = error;
        return ReplaceResult::OpenFailed;
    }
    r.replaces = attributes != INVALID_FILE_ATTRIBUTES;
    return ReplaceResult::Ok;
}

bool commitReplacement(Replacement& r) {
    bool ok = r.file >= 0 && closeFile(r.file);
    r.file = kNoFile;
    if (ok && r.temporary && !::MoveFileExA(r.temporary, r.target, MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = ::GetLastError();
        ok = false;
        _unlink(r.temporary);
        errno = errnoFor(error);
    } else if (!ok && r.temporary) {
        const int error = errno;
        _unlink(r.temporary);
        errno = error;
    }
    heapFree(r.temporary);
    heapFree(r.target);
    r = Replacement{};
    return ok;
}

void abandonReplacement(Replacement& r) {
    const int error = errno;
    if (r.file >= 0) closeFile(r.file);
    if (r.temporary) _unlink(r.temporary);
    heapFree(r.temporary);
    heapFree(r.target);
    r = Replacement{};
    errno = error;
}

void* heapAlloc(std::size_t bytes) {
    return std::malloc(bytes ? bytes : 1);
}
void* heapAllocZero(std::size_t bytes) {
    return std::calloc(bytes ? bytes : 1, 1);
}
void* heapResize(void* block, std::size_t bytes) {
    return std::realloc(block, bytes ? bytes : 1);
}
void heapFree(void* block) {
    std::free(block);
}

void messageBox(void* owner, const char* text, const char* caption, unsigned style) {
    ::MessageBoxA(static_cast<HWND>(owner), text, caption, static_cast<UINT>(style));
}

namespace {

// The jobs of one runJobs call, taken in order by the workers.
struct JobQueue {
    std::atomic<std::size_t> next{0};
    std::size_t jobs = 0;
    JobFunction job = nullptr;
    void* context = nullptr;
};

struct Worker {
    JobQueue* queue = nullptr;
    unsigned number = 0;
};

void drainJobs(JobQueue& q, unsigned worker) {
    for (std::size_t j = q.next.fetch_add(1); j < q.jobs; j = q.next.fetch_add(1)) {
        q.job(q.context, worker, j);
    }
}

DWORD WINAPI workerMain(LPVOID argument) {
    auto* w = static_cast<Worker*>(argument);
    drainJobs(*w->queue, w->number);
    return 0;
}

}  // namespace

void runJobs(unsigned threads, std::size_t jobs, JobFunction job, void* context) {
    JobQueue q;
    q.jobs = jobs;
    q.job = job;
    q.context = context;
    if (threads > kMaxJobThreads) threads = kMaxJobThreads;
    if (threads > jobs) threads = static_cast<unsigned>(jobs);
    HANDLE handles[kMaxJobThreads];
    Worker workers[kMaxJobThreads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; ++t) {
        workers[started] = Worker{&q, started + 1};
        handles[started] = ::CreateThread(nullptr, 0, workerMain, &workers[started], 0, nullptr);
        if (!handles[started]) break;
        ++started;
    }
    drainJobs(q, 0);
    for (unsigned t = 0; t < started; ++t) {
        ::WaitForSingleObject(handles[t], INFINITE);
        ::CloseHandle(handles[t]);
    }
}

namespace {

struct JobLockState {
    SRWLOCK lock;
    CONDITION_VARIABLE condition;
};

JobLockState& jobLockState(unsigned char* bytes) {
    return *std::launder(reinterpret_cast<JobLockState*>(bytes));
}

}  // namespace

JobLock::JobLock() {
    static_assert(sizeof(JobLockState) <= sizeof state_ && alignof(JobLockState) <= 16);
    auto* state = new (state_) JobLockState;
    ::InitializeSRWLock(&state->lock);
    ::InitializeConditionVariable(&state->condition);
}
JobLock::~JobLock() {
    jobLockState(state_).~JobLockState();  // neither needs releasing
}
void JobLock::lock() {
    ::AcquireSRWLockExclusive(&jobLockState(state_).lock);
}
void JobLock::unlock() {
    ::ReleaseSRWLockExclusive(&jobLockState(state_).lock);
}
void JobLock::wait() {
    JobLockState& state = jobLockState(state_);
    ::SleepConditionVariableSRW(&state.condition, &state.lock, INFINITE, 0);
}
void JobLock::wakeAll() {
    ::WakeAllConditionVariable(&jobLockState(state_).condition);
}

LibraryLock::LibraryLock() {
    ::AcquireSRWLockExclusive(&libraryLock);
}
LibraryLock::~LibraryLock() {
    ::ReleaseSRWLockExclusive(&libraryLock);
}

}  // namespace dvx::platform
