// SPDX-License-Identifier: MIT
// Blocks, reports and the library lock for systems without Windows.
//
// A block lives in a slot of one table; its handle packs the slot number, whether
// it is global or local, and the slot's generation, which changes each time the
// slot is freed. A handle whose slot is free, of the other kind or of an older
// generation is not valid, and every operation on it gives 0 or null.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "dorvex_legacy.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"

namespace dvx::platform {
namespace {

enum class Kind : std::uint8_t { Free, Global, Local };

struct Slot {
    void* data = nullptr;
    std::size_t size = 0;
    std::uint32_t generation = 1;
    std::uint32_t locks = 0;
    Kind kind = Kind::Free;
};

constexpr unsigned kIndexBits = 22;  // up to four million live blocks
constexpr unsigned kGenerationShift = kIndexBits + 1;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
constexpr std::uintptr_t kLocalBit = std::uintptr_t{1} << kIndexBits;
constexpr std::uint32_t kGenerationMask =
    static_cast<std::uint32_t>(~std::uintptr_t{0} >> kGenerationShift);

struct BlockTable {
    std::mutex mutex;
    std::vector<Slot> slots;
    std::vector<std::uint32_t> freeSlots;
    std::size_t live[3] = {0, 0, 0};
    std::size_t liveHeap = 0;
    long calls[faults::kOpCount] = {};
    long failAt[faults::kOpCount] = {};
};

BlockTable& table() {
    static BlockTable* t = new BlockTable;  // outlives every static destructor
    return *t;
}

// Counts a call of `op` and says whether it is the one chosen to fail.
bool injectedFailure(BlockTable& t, faults::Op op) {
    int i = static_cast<int>(op);
    ++t.calls[i];
    if (t.failAt[i] != 0 && t.calls[i] == t.failAt[i]) {
        t.failAt[i] = 0;
        return true;
    }
    return false;
}

Handle encode(std::uint32_t index, Kind kind, std::uint32_t generation) {
    std::uintptr_t v = (std::uintptr_t{generation} << kGenerationShift) |
                       (kind == Kind::Local ? kLocalBit : 0) | (std::uintptr_t{index} + 1);
    // A handle is a number (slot, kind, generation), never dereferenced.
    return reinterpret_cast<Handle>(v);  // NOLINT(performance-no-int-to-ptr)
}

// The live slot a handle names, or null.
Slot* find(BlockTable& t, Handle h, Kind kind) {
    std::uintptr_t v = reinterpret_cast<std::uintptr_t>(h);
    std::uintptr_t index = v & kIndexMask;
    if (index == 0 || index > t.slots.size()) return nullptr;
    if (((v & kLocalBit) != 0) != (kind == Kind::Local)) return nullptr;
    Slot& s = t.slots[index - 1];
    if (s.kind != kind || (v >> kGenerationShift) != s.generation) return nullptr;
    return &s;
}

Handle allocate(Kind kind, faults::Op op, std::size_t bytes) {
    BlockTable& t = table();
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        if (injectedFailure(t, op)) return nullptr;
    }
    // calloc gives zero-filled memory; large blocks come straight from the system as
    // untouched zero pages, so an unused part of a big block costs nothing. A block
    // the heap had before is cleared by calloc, which takes a while for a bitmap:
    // done outside the table's lock, so that it holds up no other thread.
    void* data = std::calloc(bytes ? bytes : 1, 1);
    if (!data) return nullptr;
    std::lock_guard<std::mutex> guard(t.mutex);
    std::uint32_t index;
    if (!t.freeSlots.empty()) {
        index = t.freeSlots.back();
        t.freeSlots.pop_back();
    } else {
        if (t.slots.size() >= kIndexMask) {
            std::free(data);
            return nullptr;
        }
        index = static_cast<std::uint32_t>(t.slots.size());
        try {
            t.slots.emplace_back();
        } catch (...) {
            std::free(data);
            return nullptr;
        }
    }
    Slot& s = t.slots[index];
    s.data = data;
    s.size = bytes;
    s.locks = 0;
    s.kind = kind;
    ++t.live[static_cast<int>(kind)];
    return encode(index, kind, s.generation);
}

void* lock(Handle h, Kind kind, faults::Op op) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    if (injectedFailure(t, op)) return nullptr;
    Slot* s = find(t, h, kind);
    if (!s) return nullptr;
    ++s->locks;
    return s->data;
}

bool unlock(Handle h, Kind kind) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    Slot* s = find(t, h, kind);
    if (!s) return false;
    if (s->locks > 0) --s->locks;
    return s->locks > 0;
}

Handle release(Handle h, Kind kind) {
    BlockTable& t = table();
    void* data;
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        Slot* s = find(t, h, kind);
        if (!s) return h;
        data = s->data;
        *s = Slot{nullptr, 0, (s->generation + 1) & kGenerationMask, 0, Kind::Free};
        if (s->generation == 0) s->generation = 1;
        --t.live[static_cast<int>(kind)];
        try {
            t.freeSlots.push_back(static_cast<std::uint32_t>(s - t.slots.data()));
        } catch (...) {
            // The slot is lost for reuse; the block itself is released below.
        }
    }
    std::free(data);  // the handle is dead already: no other call can reach the block
    return nullptr;
}

struct Reporter {
    std::mutex mutex;
    dorvex_message_handler handler = nullptr;
    void* context = nullptr;
};

Reporter& reporter() {
    static Reporter* r = new Reporter;
    return *r;
}

std::mutex& libraryMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

}  // namespace

Handle globalAlloc(unsigned, std::size_t bytes) {
    return allocate(Kind::Global, faults::Op::AllocGlobal, bytes);
}
void* globalLock(Handle block) {
    return lock(block, Kind::Global, faults::Op::LockGlobal);
}
bool globalUnlock(Handle block) {
    return unlock(block, Kind::Global);
}
Handle globalFree(Handle block) {
    return release(block, Kind::Global);
}
std::size_t globalSize(Handle block) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    Slot* s = find(t, block, Kind::Global);
    return s ? s->size : 0;
}
void globalCompact(std::size_t) {}

Handle localAlloc(unsigned, std::size_t bytes) {
    return allocate(Kind::Local, faults::Op::AllocLocal, bytes);
}
void* localLock(Handle block) {
    return lock(block, Kind::Local, faults::Op::LockLocal);
}
bool localUnlock(Handle block) {
    return unlock(block, Kind::Local);
}
Handle localFree(Handle block) {
    return release(block, Kind::Local);
}
void localCompact(std::size_t) {}

void messageBox(void*, const char* text, const char* caption, unsigned style) {
    dorvex_message_handler handler;
    void* context;
    {
        Reporter& r = reporter();
        std::lock_guard<std::mutex> guard(r.mutex);
        handler = r.handler;
        context = r.context;
    }
    if (handler) {
        handler(text, caption, style, context);
    } else {
        // One line, "caption: text" (put, not printed: no formatting is needed).
        flockfile(stderr);
        std::fputs(caption ? caption : "Error", stderr);
        std::fputs(": ", stderr);
        std::fputs(text ? text : "", stderr);
        std::fputc('\n', stderr);
        funlockfile(stderr);
    }
}

InputFile openForReading(const char* name) {
    for (;;) {
        // Not inherited by programs the host starts while the file is open.
        const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return kNoFile;
        }
        // A folder opens for reading here but holds no bytes to read: it is refused
        // as the open itself refuses it elsewhere.
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return kNoFile;
        }
        return fd;
    }
}

std::ptrdiff_t readSome(InputFile file, void* buffer, std::size_t bytes) {
    for (;;) {
        const ssize_t got = ::read(file, buffer, bytes);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

InputFile openAndRead(const char* name, void* buffer, std::size_t bytes, std::ptrdiff_t& got) {
#if defined(__linux__)
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kNoFile;
    got = readSome(fd, buffer, bytes);
    if (got < 0 && errno == EISDIR) {
        ::close(fd);
        errno = EISDIR;
        return kNoFile;
    }
    return fd;
#else
    const InputFile fd = openForReading(name);
    if (fd != kNoFile) got = readSome(fd, buffer, bytes);
    return fd;
#endif
}

OutputFile createForWriting(const char* name) {
    for (;;) {
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) return fd < 0 ? kNoFile : fd;
    }
}

bool writeAll(OutputFile file, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = ::write(file, p, bytes);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        bytes -= static_cast<std::size_t>(put);
    }
    return true;
}

bool closeFile(int file) {
    // An interrupted close has still released the descriptor here; only a real
    // failure counts.
    return ::close(file) == 0 || errno == EINTR;
}

namespace {

// Counts a heap allocation and says whether it is the one chosen to fail.
bool heapFailure() {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return injectedFailure(t, faults::Op::Heap);
}

void countHeap(int change) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.liveHeap += static_cast<std::size_t>(change);
}

}  // namespace

void* heapAlloc(std::size_t bytes) {
    if (heapFailure()) return nullptr;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p) countHeap(1);
    return p;
}

void* heapAllocZero(std::size_t bytes) {
    if (heapFailure()) return nullptr;
    void* p = std::calloc(bytes ? bytes : 1, 1);
    if (p) countHeap(1);
    return p;
}

void* heapResize(void* block, std::size_t bytes) {
    if (!block) return heapAlloc(bytes);
    if (heapFailure()) return nullptr;
    return std::realloc(block, bytes ? bytes : 1);
}

void heapFree(void* block) {
    if (!block) return;
    countHeap(-1);
    std::free(block);
}

namespace {

char* copyString(const char* text, std::size_t length) {
    auto* copy = static_cast<char*>(heapAlloc(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// The file that writing `name` would reach: `name` itself, or where the chain of
// symbolic links starting at it ends (a link's relative target is taken from the
// link's folder). Null when memory runs out; errno ELOOP for an endless chain.
char* resolveLinks(const char* name, bool& noMemory) {
    noMemory = false;
    char* path = copyString(name, std::strlen(name));
    if (!path) {
        noMemory = true;
        return nullptr;
    }
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) {
            heapFree(path);
            errno = ELOOP;
            return nullptr;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(path, link, sizeof link);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof link) {
            heapFree(path);
            if (n >= 0) errno = ENAMETOOLONG;
            return nullptr;
        }
        const char* slash = std::strrchr(path, '/');
        const std::size_t folder = link[0] == '/' || !slash ? 0 : slash - path + 1;
        char* next = static_cast<char*>(heapAlloc(folder + static_cast<std::size_t>(n) + 1));
        if (!next) {
            heapFree(path);
            noMemory = true;
            return nullptr;
        }
        std::memcpy(next, path, folder);
        std::memcpy(next + folder, link, static_cast<std::size_t>(n));
        next[folder + static_cast<std::size_t>(n)] = '\0';
        heapFree(path);
        path = next;
    }
}

// Something of the moment for a temporary's name: the time and the process.
std::uint64_t nameSeed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
           static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 40);
}

// A file without a name of `mode` in the folder of `path` (its first `folder`
// bytes, none for the current folder); -1 where the system or the file system has
// none, or where /proc, through which it is named, is missing.
int openUnnamed(char* path, std::size_t folder, mode_t mode) {
#if defined(O_TMPFILE) && defined(__linux__)
    static const bool canName = [] {
        constexpr decltype(statfs::f_type) kProcMagic = 0x9fa0;  // the proc file system
        struct statfs fs {};
        return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == kProcMagic;
    }();
    if (!canName) return -1;
    const char kept = path[folder];
    path[folder] = '\0';  // the folder's name alone, for the call
    int fd;
    do {
        fd = ::open(folder ? path : ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    path[folder] = kept;
    return fd;
#else
    (void)path;
    (void)folder;
    (void)mode;
    return -1;
#endif
}

// Gives the file without a name open as `fd` the name `path`, which must not exist.
bool linkUnnamed(int fd, const char* path) {
    // "/proc/self/fd/<fd>", written by hand: the formatted-print machinery costs
    // more in small builds than everything else here.
    char self[32] = "/proc/self/fd/";
    char digits[12];
    int count = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t at = sizeof "/proc/self/fd/" - 1;
    while (count > 0) self[at++] = digits[--count];
    self[at] = '\0';
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

// Gives the new file its name beside the target, in `r.temporary`, whose random
// part `r.random` is filled in anew: a file of `mode` created under it, or, for a
// file without a name, a link to that file. On failure, with errno set, the name is
// freed (null `r.temporary`).
bool makeTemporary(Replacement& r, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomName(r.random, nameSeed());
        // New or nothing: an existing name, a link among them, is never opened.
        if (r.unnamed) {
            if (linkUnnamed(r.file, r.temporary)) return true;
        } else {
            r.file = ::open(r.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (r.file >= 0) return true;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    const int error = errno;
    heapFree(r.temporary);
    r.temporary = nullptr;
    errno = error;
    return false;
}

ReplaceResult failWith(Replacement& r, int error) {
    abandonReplacement(r);
    errno = error;
    return ReplaceResult::OpenFailed;
}

// Opens an existing `name` for writing, emptied when `truncate`.
int openInPlace(const char* name, bool truncate) {
    for (;;) {
        const int fd = ::open(name, O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

ReplaceResult beginReplacement(Replacement& r, const char* name, WhenNoTemporary fallback) {
    r = Replacement{};
    bool noMemory = false;
    r.target = resolveLinks(name, noMemory);
    if (!r.target) return noMemory ? ReplaceResult::NoMemory : ReplaceResult::OpenFailed;

    struct stat st {};
    const bool exists = stat(r.target, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return failWith(r, EISDIR);
        // A device or a pipe is written in place: there is nothing to rename over it.
        r.file = openInPlace(r.target, false);
        return r.file >= 0 ? ReplaceResult::Ok : failWith(r, errno);
    }
    // A file the process may not write is left alone, and so is a read-only file
    // (no write permission for anyone), which a privileged process could write.
    if (exists && (access(r.target, W_OK) != 0 || (st.st_mode & 0222) == 0)) {
        return failWith(r, EACCES);
    }

    // The name is had now, so that naming the file at the end needs no memory.
    const char* slash = std::strrchr(r.target, '/');
    const std::size_t folder = slash ? static_cast<std::size_t>(slash - r.target) + 1 : 0;
    r.temporary = temporaryName(r.target, folder, r.random);
    if (!r.temporary) {
        abandonReplacement(r);
        return ReplaceResult::NoMemory;
    }
    // What replaces an existing file is the owner's alone until it is complete.
    const mode_t mode = exists ? 0600 : 0666;
    r.file = openUnnamed(r.target, folder, mode);
    r.unnamed = r.file >= 0;
    if (!r.unnamed && !makeTemporary(r, mode)) {
        const int error = errno;
        // A folder where nothing new may be made, around a file that may be written.
        if (exists && fallback == WhenNoTemporary::WriteInPlace &&
            (error == EACCES || error == EPERM)) {
            r.file = openInPlace(r.target, true);
            return r.file >= 0 ? ReplaceResult::Ok : failWith(r, errno);
        }
        return failWith(r, error);
    }
    r.replaces = exists;
    if (exists) {
        // The owner first: a change of owner clears the set-user-ID bits. Only a
        // privileged process may give a file away; the others keep it as theirs.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            (void)fchown(r.file, st.st_uid, st.st_gid);
        }
        if (fchmod(r.file, st.st_mode & 07777) != 0) return failWith(r, errno);
    }
    return ReplaceResult::Ok;
}

bool commitReplacement(Replacement& r) {
    bool ok = r.file >= 0;
    bool named = false;  // the new file has the target's name already
    if (ok && r.unnamed) {
        // A new target is named at once; an existing one, or one that has appeared
        // meanwhile, first gets a name beside it that is then renamed over it.
        if (!r.replaces && linkUnnamed(r.file, r.target)) {
            named = true;
        } else if ((r.replaces || errno == EEXIST) && makeTemporary(r, 0)) {
            r.unnamed = false;
        } else {
            ok = false;
        }
    }
    if (r.file >= 0 && !closeFile(r.file)) ok = false;
    r.file = kNoFile;
    const bool temporaryMade = r.temporary && !r.unnamed;  // a file of ours has that name
    if (ok && temporaryMade && std::rename(r.temporary, r.target) != 0) ok = false;
    if (!ok) {
        const int error = errno;
        if (named) unlink(r.target);
        if (temporaryMade) unlink(r.temporary);
        errno = error;
    }
    heapFree(r.temporary);
    heapFree(r.target);
    r = Replacement{};
    return ok;
}

void abandonReplacement(Replacement& r) {
    const int error = errno;
    if (r.file >= 0) closeFile(r.file);  // a file without a name goes with it
    if (r.temporary && !r.unnamed) unlink(r.temporary);
    heapFree(r.temporary);
    heapFree(r.target);
    r = Replacement{};
    errno = error;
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

void* workerMain(void* argument) {
    auto* w = static_cast<Worker*>(argument);
    drainJobs(*w->queue, w->number);
    return nullptr;
}

}  // namespace

void runJobs(unsigned threads, std::size_t jobs, JobFunction job, void* context) {
    JobQueue q;
    q.jobs = jobs;
    q.job = job;
    q.context = context;
    if (threads > kMaxJobThreads) threads = kMaxJobThreads;
    if (threads > jobs) threads = static_cast<unsigned>(jobs);
    pthread_t ids[kMaxJobThreads];
    Worker workers[kMaxJobThreads];
    unsigned started = 0;
    for (unsigned t = 1; t < threads; ++t) {
        workers[started] = Worker{&q, started + 1};
        if (pthread_create(&ids[started], nullptr, workerMain, &workers[started]) != 0) break;
        ++started;
    }
    drainJobs(q, 0);
    for (unsigned t = 0; t < started; ++t) pthread_join(ids[t], nullptr);
}

namespace {

struct JobLockState {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

JobLockState& jobLockState(unsigned char* bytes) {
    return *std::launder(reinterpret_cast<JobLockState*>(bytes));
}

}  // namespace

JobLock::JobLock() {
    static_assert(sizeof(JobLockState) <= sizeof state_ && alignof(JobLockState) <= 16);
    auto* state = new (state_) JobLockState;
    pthread_mutex_init(&state->mutex, nullptr);
    pthread_cond_init(&state->condition, nullptr);
}
JobLock::~JobLock() {
    JobLockState& state = jobLockState(state_);
    pthread_cond_destroy(&state.condition);
    pthread_mutex_destroy(&state.mutex);
    state.~JobLockState();
}
void JobLock::lock() {
    pthread_mutex_lock(&jobLockState(state_).mutex);
}
void JobLock::unlock() {
    pthread_mutex_unlock(&jobLockState(state_).mutex);
}
void JobLock::wait() {
    JobLockState& state = jobLockState(state_);
    pthread_cond_wait(&state.condition, &state.mutex);
}
void JobLock::wakeAll() {
    pthread_cond_broadcast(&jobLockState(state_).condition);
}

LibraryLock::LibraryLock() {
    libraryMutex().lock();
}
LibraryLock::~LibraryLock() {
    libraryMutex().unlock();
}

namespace faults {

void failNth(Op op, long n) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    int i = static_cast<int>(op);
    t.failAt[i] = n > 0 ? t.calls[i] + n : 0;
}

void reset() {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    for (int i = 0; i < kOpCount; ++i) t.calls[i] = t.failAt[i] = 0;
}

long calls(Op op) {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.calls[static_cast<int>(op)];
}

std::size_t liveGlobalBlocks() {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.live[static_cast<int>(Kind::Global)];
}

std::size_t liveLocalBlocks() {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.live[static_cast<int>(Kind::Local)];
}

std::size_t liveHeapBlocks() {
    BlockTable& t = table();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.liveHeap;
}

}  // namespace faults
}  // namespace dvx::platform

// The block operations and the report hook that callers of the shared library use.
extern "C" {

void* dorvex_global_lock(HGLOBAL block) {
    return dvx::platform::globalLock(block);
}
int dorvex_global_unlock(HGLOBAL block) {
    return dvx::platform::globalUnlock(block) ? 1 : 0;
}
HGLOBAL dorvex_global_free(HGLOBAL block) {
    return dvx::platform::globalFree(block);
}
size_t dorvex_global_size(HGLOBAL block) {
    return dvx::platform::globalSize(block);
}

dorvex_message_handler dorvex_set_message_handler(dorvex_message_handler handler, void* context,
                                                  void** previous_context) {
    dvx::platform::Reporter& r = dvx::platform::reporter();
    std::lock_guard<std::mutex> guard(r.mutex);
    dorvex_message_handler previous = r.handler;
    if (previous_context) *previous_context = r.context;
    r.handler = handler;
    r.context = handler ? context : nullptr;
    return previous;
}

}  // extern "C"
