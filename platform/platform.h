// The memory blocks, message reports and library lock that the codec relies on.
//
// On Windows these are Windows' own global and local blocks and message boxes;
// elsewhere platform_posix.cpp provides blocks behind handles with the same rules.
// The encoder and decoder call only what is declared here.
#ifndef DORVEX_PLATFORM_PLATFORM_H
#define DORVEX_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace dvx::platform {

// A block handle: never the block's address, only lock gives that.
using Handle = void*;

// Movable and zero-filled: the only flags the library passes.
inline constexpr unsigned kMoveableZeroInit = 0x0042;

// Message styles: system-modal with the stop icon (errors), or with the
// information icon (the decoder's header-block notices).
inline constexpr unsigned kStyleError = 0x1010;
inline constexpr unsigned kStyleNotice = 0x1040;

// Global blocks. globalAlloc gives 0 when the block cannot be had; globalLock gives
// null for a handle that is not a live global block.
Handle globalAlloc(unsigned flags, std::size_t bytes);
void* globalLock(Handle block);
bool globalUnlock(Handle block);
Handle globalFree(Handle block);
std::size_t globalSize(Handle block);
void globalCompact(std::size_t bytes);

// Local blocks, the same rules in the library's own heap.
Handle localAlloc(unsigned flags, std::size_t bytes);
void* localLock(Handle block);
bool localUnlock(Handle block);
Handle localFree(Handle block);
void localCompact(std::size_t bytes);

// Shows one report and returns when it has been dismissed. `owner` is always 0 in
// this library; `caption` may be null (the system's default caption is used).
void messageBox(void* owner, const char* text, const char* caption, unsigned style);

// Files the decoder reads: descriptors of the system, opened read-only in binary
// mode and read without a stream's buffer, since the decoder keeps its own.
using InputFile = int;
constexpr InputFile kNoFile = -1;

// Opens `name` for reading; kNoFile when it cannot be opened.
InputFile openForReading(const char* name);
// Reads up to `bytes` with a single read of the system, so that a short file costs
// one read rather than a read and a second one that finds the end. Returns the
// bytes read, 0 at the end of the file or on an error.
std::size_t readSome(InputFile file, void* buffer, std::size_t bytes);
// How many bytes of the file lie past the position reached, as far as the system
// tells; 0 when it does not. Only a hint for sizing a buffer: a file may change.
std::uint64_t bytesLeft(InputFile file);

// The file the encoder writes, a descriptor of the same kind: created, or emptied
// when it exists, for writing in binary mode. kNoFile when it cannot be opened.
using OutputFile = int;
OutputFile createForWriting(const char* name);
// Writes all `bytes`, in as many writes as the system needs; false when one fails.
bool writeAll(OutputFile file, const void* data, std::size_t bytes);

// Closes an input or output file; false when the system reports a failure (for an
// output file, data that may not have reached it).
bool closeFile(int file);

// The one lock every exported entry point holds for its whole call, so that the
// shared codec state sees one call at a time, whatever threads the host runs.
class LibraryLock {
  public:
    LibraryLock();
    ~LibraryLock();
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

// Unlock, then free: how every temporary block is released.
inline void releaseGlobal(Handle& block) {
    if (block) {
        globalUnlock(block);
        globalFree(block);
        block = nullptr;
    }
}
inline void releaseLocal(Handle& block) {
    if (block) {
        localUnlock(block);
        localFree(block);
        block = nullptr;
    }
}

}  // namespace dvx::platform

#endif  // DORVEX_PLATFORM_PLATFORM_H
