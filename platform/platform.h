// SPDX-License-Identifier: MIT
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

// Every report the library makes, each shown with its own text, caption and style
// (the table in messages.cpp).
enum class Message : std::uint8_t {
    DecoderOpen,  // the GIF file cannot be opened
    HeaderAlloc,  // the block for the DIB's header and colours
    HeaderLock,
    ImageAlloc,  // the result block
    ImageLock,
    RowTableAlloc,  // the table of rows of an interlaced image
    RowTableLock,
    EncoderOpen,  // the GIF file cannot be created
    WriteError,   // a write to the GIF file failed
};
// Shows the report through messageBox.
void report(Message message);

// Files the decoder reads: descriptors of the system, opened read-only in binary
// mode and read without a stream's buffer, since the decoder keeps its own.
using InputFile = int;
constexpr InputFile kNoFile = -1;

// Opens `name` for reading; kNoFile when it cannot be opened, with the system's
// errno as the failed call left it. A folder is not opened (on POSIX systems,
// where it would open, errno is then EISDIR).
InputFile openForReading(const char* name);
// Reads up to `bytes` with a single read of the system, so that a short file costs
// one read rather than a read and a second one that finds the end. Returns the
// bytes read, 0 at the end of the file, -1 on an error.
std::ptrdiff_t readSome(InputFile file, void* buffer, std::size_t bytes);
// Opens `name` as openForReading does and reads its first bytes as readSome does,
// `got` being what that read gave. Where reading a folder fails by itself (Linux)
// the read refuses it, with kNoFile and errno EISDIR, and the file costs one system
// call fewer.
InputFile openAndRead(const char* name, void* buffer, std::size_t bytes, std::ptrdiff_t& got);

// The file the encoder writes, a descriptor of the same kind: created, or emptied
// when it exists, for writing in binary mode. kNoFile when it cannot be opened.
using OutputFile = int;
OutputFile createForWriting(const char* name);
// Writes all `bytes`, in as many writes as the system needs; false when one fails.
bool writeAll(OutputFile file, const void* data, std::size_t bytes);

// Closes an input or output file; false when the system reports a failure (for an
// output file, data that may not have reached it).
bool closeFile(int file);

// A file written beside another and then put in its place, so that the other is
// never seen half written. The new file is made in the folder of the file it
// replaces: where the system has files without a name (O_TMPFILE on Linux), as one,
// which nothing else can open and which vanishes with the process, however it ends;
// elsewhere under a short name of its own, created new (never an existing file,
// never through a link). It is written only through `file`, and for an existing
// file it is readable by the owner alone until it takes that file's permission
// bits (and, where the process may give it, that file's owner). When `name` is a
// symbolic link, the file it leads to is the one replaced. An existing file that
// the process may not write, or that has no write permission for anyone, is not
// replaced. A device or a pipe is written in place.
struct Replacement {
    OutputFile file = kNoFile;
    char* target = nullptr;     // the file to replace (heap memory)
    char* temporary = nullptr;  // the new file's name beside it (heap memory)
    char* random = nullptr;     // the random part of `temporary`
    bool unnamed = false;       // `file` has no name yet: `temporary` names nothing
    bool replaces = false;      // `target` exists: the new file is renamed over it
};
enum class ReplaceResult { Ok, OpenFailed, NoMemory };
// What beginReplacement does with an existing file when no new file can be made
// beside it (a folder the process may not write): fail, or write the file itself
// in place, truncated first.
enum class WhenNoTemporary { Fail, WriteInPlace };
// Makes the new file; on failure nothing is left behind, and for OpenFailed the
// system's errno says why (EACCES for an existing file that may not be written).
ReplaceResult beginReplacement(Replacement& r, const char* name,
                               WhenNoTemporary fallback = WhenNoTemporary::Fail);
// Names the new file, closes it and puts it in the target's place; false (with the
// new file removed) when any of that fails. `r` is empty afterwards.
bool commitReplacement(Replacement& r);
// Closes and removes the new file. `r` is empty afterwards; an empty one is allowed.
void abandonReplacement(Replacement& r);

// For the systems' replacements: the heap-allocated name of a new temporary beside
// `target`, whose folder part is its first `folder` bytes (that folder, a short
// prefix of the library's own, and eight characters that randomName fills in at
// `random`); null when no memory can be had.
char* temporaryName(const char* target, std::size_t folder, char*& random);
// Fills the eight characters at `out` and a terminating NUL from a mix of `seed`
// (something of the moment: the time, the process) and a counter of the process.
void randomName(char* out, std::uint64_t seed);

// Heap memory: the library's objects, the results it hands to callers and the
// buffers that only speed a call up. heapAlloc gives null when the memory cannot be
// had; heapAllocZero gives it zero-filled; heapResize keeps the block as it was
// and gives null when it cannot grow it. heapFree takes null.
void* heapAlloc(std::size_t bytes);
void* heapAllocZero(std::size_t bytes);
void* heapResize(void* block, std::size_t bytes);
void heapFree(void* block);

// The one lock every exported entry point holds for its whole call, so that the
// shared codec state sees one call at a time, whatever threads the host runs.
class LibraryLock {
  public:
    LibraryLock();
    ~LibraryLock();
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

// Runs job(context, worker, j) for every j in 0..jobs-1 on up to `threads` threads,
// the calling thread being worker 0 and each other one a number below `threads`,
// and returns when every job is done. The jobs are handed out in order to whichever
// worker is free, so a job's result must not depend on the worker that runs it
// (`worker` only picks scratch memory). A thread that cannot be started leaves its
// share to the others: with none started the calling thread runs every job.
using JobFunction = void (*)(void* context, unsigned worker, std::size_t job);
inline constexpr unsigned kMaxJobThreads = 64;
void runJobs(unsigned threads, std::size_t jobs, JobFunction job, void* context);

// A lock with a condition, for the threads of one runJobs call that hand work to
// each other: wait(), with the lock held, lets it go until another thread calls
// wakeAll(), then takes it again. It may also return without one, so a caller
// waits in a loop that checks what it waits for.
class JobLock {
  public:
    JobLock();
    ~JobLock();
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;
    void lock();
    void unlock();
    void wait();
    void wakeAll();

  private:
    alignas(16) unsigned char state_[128];  // the system's lock and condition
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
