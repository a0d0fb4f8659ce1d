#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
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

    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        writePath_ = folder + "." + base + "." + std::to_string(getpid()) + "-" +
                     std::to_string(temporaryCounter++) + ".tmp";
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
    while (count > 0) {
        const ssize_t n = ::write(fd_, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = "could not write output file: " + systemError(errno);
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::closeForWriter(std::string& reason) {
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
    if (!closeForWriter(reason)) return false;
    if (!direct_ && std::rename(writePath_.c_str(), target_.c_str()) != 0) {
        reason = "could not replace output file: " + systemError(errno);
        return false;
    }
    committed_ = true;
    releaseSlot(slot_);
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!direct_ && !writePath_.empty()) unlink(writePath_.c_str());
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
