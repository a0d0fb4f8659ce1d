// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "console.h"

namespace dvx::tool {
namespace {

// The temporaries being written, for the signal handler, which may neither allocate
// nor lock: the names' addresses, one slot for each output open at once (a worker
// writes one output at a time, and there are at most this many workers).
constexpr int kCleanupSlots = 1024;
std::atomic<const char*> cleanupSlots[kCleanupSlots];

// Set by the signal handler before it removes the temporaries: a worker that makes a
// temporary after that removes it itself.
std::atomic<bool> terminating{false};

// Workers between naming a temporary and making it. The handler waits for them
// before it removes the temporaries, since a file made after its pass over the names
// would outlive the process.
std::atomic<int> making{0};

int claimSlot(const char* path) {
    for (int i = 0; i < kCleanupSlots; ++i) {
        const char* expected = nullptr;
        if (cleanupSlots[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;  // still written, just not cleaned up on a signal
}

void releaseSlot(int& slot) {
    if (slot >= 0) cleanupSlots[slot].store(nullptr);
    slot = -1;
}

// While set, the first SIGINT asks the reading of a stream to stop instead.
std::atomic<bool> holdingInterrupts{false};
std::atomic<bool> interrupted{false};

void onTerminatingSignal(int signal) {
    if (signal == SIGINT && holdingInterrupts.load() && !interrupted.exchange(true)) return;
    terminating = true;
    // Bounded: the signal may have interrupted a worker inside that step itself.
    for (int wait = 0; wait < 200 && making.load() > 0; ++wait) {
        const timespec millisecond{0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    for (std::atomic<const char*>& slot : cleanupSlots) {
        if (const char* path = slot.load()) unlink(path);
    }
    wipeProgressLineFromSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Eight letters and digits that no other temporary is likely to have: a random
// number drawn once per process, mixed with a counter.
void randomName(char out[8]) {
    static const std::uint64_t seed = [] {
        std::uint64_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != sizeof s) {
            s = static_cast<std::uint64_t>(getpid()) << 32 ^
                static_cast<std::uint64_t>(time(nullptr));
        }
        return s;
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = seed + counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 8; ++i, x /= 36) out[i] = kAlphabet[x % 36];
}

// The target's folder, with its final slash; empty for a bare name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The file that writing `path` reaches: `path` itself, or where the chain of symbolic
// links starting at it ends (a relative link is read from the link's folder). False
// with errno set when the chain cannot be followed.
bool followLinks(const std::string& path, std::string& file) {
    file = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
        for (;;) {
            const ssize_t n = readlink(file.c_str(), link.data(), link.size());
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) < link.size()) {
                link.resize(static_cast<std::size_t>(n));
                break;
            }
            link.resize(link.size() * 2);
        }
        file = link.front() == '/' ? link : folderOf(file) + link;
    }
}

// A file without a name in `folder`, to be linked under its name once written: one
// change to the folder instead of a create and a rename, each of which takes the
// folder's lock and holds up the other workers writing there (1000 small files on 8
// workers: several times faster). Made only where the file system has such files
// and /proc can name the file for the link; -1 otherwise.
int openUnnamed(const std::string& folder, mode_t mode) {
#if defined(O_TMPFILE)
    constexpr decltype(statfs::f_type) kProcMagic = 0x9fa0;  // the proc file system
    static const bool canName = [] {
        struct statfs fs {};
        return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == kProcMagic;
    }();
    if (!canName) return -1;
    int fd;
    do {
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)folder;
    (void)mode;
    return -1;
#endif
}

// Gives the file without a name open as `fd` the name `path`, which must not exist.
bool linkUnnamed(int fd, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

std::string systemError(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text; the POSIX one fills the buffer.
    auto result = strerror_r(error, buffer, sizeof buffer);
    if constexpr (std::is_same_v<decltype(result), char*>) {
        return result;
    } else {
        return result == 0 ? buffer : "error " + std::to_string(error);
    }
}

OutputFile::~OutputFile() {
    if (!committed_) discard();
}

bool OutputFile::open(std::string& reason) {
    if (target_.empty() || target_.back() == '/') {
        reason = "not a file name";
        return false;
    }
    if (target_ == kStandardOutput) {
        // Written straight through: a file or pipe the shell opened cannot be
        // replaced, only filled.
        fd_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            reason = "could not write output file: " + systemError(errno);
            return false;
        }
        return true;
    }
    if (!followLinks(target_, final_)) {
        reason = "could not open output file: " + systemError(errno);
        return false;
    }
    struct stat st {};
    const bool exists = stat(final_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            reason = "could not open output file: is a directory";
            return false;
        }
        // A device or a pipe: there is nothing to rename over it.
        do {
            fd_ = ::open(final_.c_str(), O_WRONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            reason = "could not open output file: " + systemError(errno);
            return false;
        }
        return true;
    }
    // Renaming over a file needs only the folder's permission: the file's own is
    // asked for here, as writing it in place would. A read-only file (no write
    // permission for anyone), which a privileged user could write, is left alone too.
    if (exists &&
        (faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS) != 0 || (st.st_mode & 0222) == 0)) {
        reason = "could not open output file: " + systemError(EACCES);
        return false;
    }

    // The output is first a file without a name, which nothing else can open and
    // which vanishes with the program however it ends; where there is none, a new
    // file under a name of its own. What replaces an existing file is the user's
    // alone until it has that file's permission bits.
    const mode_t mode = exists ? 0600 : 0666;
    replaces_ = exists;
    fd_ = openUnnamed(folderOf(final_), mode);
    unnamed_ = fd_ >= 0;
    if (!unnamed_ && !openTemporary(mode, reason)) return false;
    if (terminating) {
        discard();
        reason = "interrupted";
        return false;
    }
    if (exists) {
        // The owner first: a change of owner clears the set-user-ID bits.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            (void)fchown(fd_, st.st_uid, st.st_gid);
        }
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            reason = "could not open output file: " + systemError(errno);
            discard();
            return false;
        }
    }
    return true;
}

bool OutputFile::openTemporary(mode_t mode, std::string& reason) {
    const std::string folder = folderOf(final_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char random[8];
        randomName(random);
        temporary_ = folder + kTemporaryPrefix + std::string(random, sizeof random);
        // The name is in the handler's table before the file exists, and the handler
        // waits while it is being made, so that a signal at any point finds it.
        ++making;
        if (terminating) {
            --making;
            temporary_.clear();
            reason = "interrupted";
            return false;
        }
        slot_ = claimSlot(temporary_.c_str());
        // New or nothing: an existing name, a link among them, is never opened. The
        // file without a name, if there is one, gets this name instead.
        const bool made = unnamed_
                              ? linkUnnamed(fd_, temporary_)
                              : (fd_ = ::open(temporary_.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)) >= 0;
        --making;
        if (made) return true;
        const int error = errno;
        releaseSlot(slot_);
        temporary_.clear();
        if (error != EEXIST && error != EINTR) {
            reason = "could not open output file: " + systemError(error);
            return false;
        }
    }
    reason = "could not open output file: " + systemError(EEXIST);
    return false;
}

bool OutputFile::write(const void* bytes, std::size_t count, std::string& reason) {
    return write(bytes, count, nullptr, 0, reason);
}

bool OutputFile::write(const void* head, std::size_t headCount, const void* rest,
                       std::size_t restCount, std::string& reason) {
    iovec parts[2] = {{const_cast<void*>(head), headCount}, {const_cast<void*>(rest), restCount}};
    iovec* part = parts;
    int left = 2;
    while (left > 0) {
        if (part->iov_len == 0) {
            ++part;
            --left;
            continue;
        }
        const ssize_t n = ::writev(fd_, part, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = "could not write output file: " + systemError(errno);
            return false;
        }
        // Past what was written, in the part it ended in.
        auto done = static_cast<std::size_t>(n);
        while (left > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --left;
        }
        if (left > 0) {
            part->iov_base = static_cast<std::uint8_t*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
    return true;
}

std::ptrdiff_t DORVEX_CALL OutputFile::writeCallback(void* user, const void* data,
                                                     std::size_t size) {
    auto* out = static_cast<OutputFile*>(user);
    return out->write(data, size, out->writeFailure_) ? static_cast<std::ptrdiff_t>(size) : -1;
}

bool OutputFile::commit(std::string& reason) {
    bool named = false;  // the file is the target already
    if (unnamed_) {
        if (!replaces_ && linkUnnamed(fd_, final_)) {
            named = true;
            temporary_ = final_;  // a close that fails takes the name away again
        } else {
            if (!replaces_ && errno != EEXIST) {
                reason = "could not write output file: " + systemError(errno);
                return false;
            }
            // An existing target, or one that has appeared since open(): the file is
            // named beside it and renamed over it at once below.
            if (!openTemporary(0, reason)) return false;
        }
        unnamed_ = false;
    }
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    if (result != 0) {
        reason = "could not write output file: " + systemError(errno);
        return false;
    }
    if (!named && !temporary_.empty() && std::rename(temporary_.c_str(), final_.c_str()) != 0) {
        reason = "could not replace output file: " + systemError(errno);
        return false;
    }
    committed_ = true;
    releaseSlot(slot_);
    return true;
}

bool OutputFile::rewind(std::string& reason) {
    if (direct() || fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        reason = "could not write output file: " + systemError(direct() ? ESPIPE : errno);
        return false;
    }
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);  // a file without a name goes with it
    fd_ = -1;
    unnamed_ = false;
    if (!temporary_.empty()) unlink(temporary_.c_str());
    releaseSlot(slot_);
    temporary_.clear();
}

void holdInterrupts(bool hold) {
    holdingInterrupts = hold;
}

bool interruptRequested() {
    return interrupted.load();
}

void installOutputCleanup() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace dvx::tool
