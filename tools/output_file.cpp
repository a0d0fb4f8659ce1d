#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <type_traits>

#include "tools/console.h"

namespace dvx::tool {
namespace {

// The temporaries being written, for the signal handler: a fixed table, since the
// handler may neither allocate nor lock.
constexpr int kCleanupSlots = 1024;
enum : int { kSlotFree = 0, kSlotClaimed = 1, kSlotLive = 2 };

// Set by the signal handler before it removes the temporaries: a worker that makes a
// temporary after that removes it itself.
std::atomic<bool> terminating{false};

struct CleanupSlot {
    std::atomic<int> state{kSlotFree};
    char path[PATH_MAX] = {};
};

// Initialised at compile time: the 4 MiB table stays untouched zero pages until a
// slot is used, instead of being walked at every start of the program.
constinit CleanupSlot cleanupSlots[kCleanupSlots];

int claimSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;  // still written, just not cleaned up on a signal
    for (int i = 0; i < kCleanupSlots; ++i) {
        int expected = kSlotFree;
        if (cleanupSlots[i].state.compare_exchange_strong(expected, kSlotClaimed)) {
            std::memcpy(cleanupSlots[i].path, path.c_str(), path.size() + 1);
            cleanupSlots[i].state = kSlotLive;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int& slot) {
    if (slot >= 0) cleanupSlots[slot].state = kSlotFree;
    slot = -1;
}

void onTerminatingSignal(int signal) {
    terminating = true;
    for (CleanupSlot& slot : cleanupSlots) {
        if (slot.state.load() == kSlotLive) unlink(slot.path);
    }
    wipeProgressLineFromSignal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::atomic<unsigned long> temporaryCounter{0};

// The target's folder, with its final slash; empty for a bare name.
std::string folderOf(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    return slash == std::string::npos ? "" : target.substr(0, slash + 1);
}

// A hidden name beside the target, unique to this process and call.
std::string temporaryName(const std::string& target) {
    const std::string folder = folderOf(target);
    const std::string base = target.substr(folder.size());
    static const std::string pid = std::to_string(getpid());
    return folder + "." + base + "." + pid + "-" + std::to_string(temporaryCounter++) + ".tmp";
}

// Where a file without a name can be created and later given one: the folder of
// the target, if its file system makes such files and /proc can name them.
int openUnnamed(const std::string& target) {
#if defined(O_TMPFILE)
    constexpr decltype(statfs::f_type) kProcMagic = 0x9fa0;  // the proc file system
    // Named through its entry in /proc, which has to be the real one.
    static const bool canName = [] {
        struct statfs fs {};
        return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == kProcMagic;
    }();
    if (!canName) return -1;
    const std::string folder = folderOf(target);
    return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)target;
    return -1;
#endif
}

// The name under which this process can open the file open as `fd`.
std::string procName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Gives the file open as `fd` the name `path`, which must not exist yet.
bool nameUnnamed(int fd, const std::string& path) {
    return linkat(AT_FDCWD, procName(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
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
        direct_ = true;
        writePath_ = "/dev/stdout";
        return true;
    }
    struct stat st {};
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            reason = "could not open output file: is a directory";
            return false;
        }
        fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            reason = "could not open output file: " + systemError(errno);
            return false;
        }
        direct_ = true;
        writePath_ = target_;
        return true;
    }

    // A new target starts as a file without a name, named only once complete: one
    // change to the folder instead of a create and a rename (the folder is locked
    // for each, which holds up parallel workers), and nothing to remove if the
    // program dies half way. A writer that opens it by name gets its entry in /proc.
    if (!exists) {
        fd_ = openUnnamed(target_);
        if (fd_ >= 0) {
            unnamed_ = true;
            writePath_ = procName(fd_);
            if (!terminating) return true;
            discard();
            reason = "interrupted";
            return false;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        writePath_ = temporaryName(target_);
        // The name is in the handler's table before the file exists, so that a signal
        // at any point finds it.
        slot_ = claimSlot(writePath_);
        fd_ = ::open(writePath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int error = errno;
        if (fd_ >= 0) {
            if (!terminating) return true;
            discard();
            reason = "interrupted";
            return false;
        }
        releaseSlot(slot_);
        errno = error;
        if (errno != EEXIST) break;
    }
    reason = "could not open output file: " + systemError(errno);
    writePath_.clear();
    return false;
}

bool OutputFile::write(const std::uint8_t* bytes, std::size_t count, std::string& reason) {
    return write(bytes, count, nullptr, 0, reason);
}

bool OutputFile::write(const std::uint8_t* head, std::size_t headCount, const std::uint8_t* rest,
                       std::size_t restCount, std::string& reason) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head), headCount},
                      {const_cast<std::uint8_t*>(rest), restCount}};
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

bool OutputFile::closeForWriter(std::string& reason) {
    if (unnamed_) return true;  // the file lasts only while it is open
    if (fd_ >= 0) {
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) {
            reason = "could not write output file: " + systemError(errno);
            return false;
        }
    }
    return true;
}

bool OutputFile::commit(std::string& reason) {
    if (unnamed_) return commitUnnamed(reason);
    if (!closeForWriter(reason)) return false;
    if (!direct_ && std::rename(writePath_.c_str(), target_.c_str()) != 0) {
        reason = "could not replace output file: " + systemError(errno);
        return false;
    }
    committed_ = true;
    releaseSlot(slot_);
    return true;
}

bool OutputFile::commitUnnamed(std::string& reason) {
    if (nameUnnamed(fd_, target_)) {
        unnamed_ = false;
        writePath_ = target_;  // so that a failed close removes it again
        if (!closeForWriter(reason)) return false;
        committed_ = true;
        return true;
    }
    if (errno != EEXIST) {
        reason = "could not write output file: " + systemError(errno);
        return false;
    }
    // The target has appeared since open(): name the file beside it and rename it
    // over the target, as for one that was there before.
    for (int attempt = 0; attempt < 100; ++attempt) {
        writePath_ = temporaryName(target_);
        slot_ = claimSlot(writePath_);
        if (nameUnnamed(fd_, writePath_)) {
            unnamed_ = false;
            return commit(reason);
        }
        const int error = errno;
        releaseSlot(slot_);
        writePath_.clear();
        if (error != EEXIST) {
            reason = "could not write output file: " + systemError(error);
            return false;
        }
    }
    reason = "could not write output file: " + systemError(EEXIST);
    return false;
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!direct_ && !unnamed_ && !writePath_.empty()) unlink(writePath_.c_str());
    writePath_.clear();
    releaseSlot(slot_);
}

void installOutputCleanup() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace dvx::tool
