// SPDX-License-Identifier: MIT
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "output_file.h"

namespace dvx::tool {

// Opens a named file or takes over standard input, then reads it forward through readSome, the one
// place where the byte limit, the kept copy and the running count are applied. readFully repeats
// readSome, and readCallback forwards the decoder's requests to it, so both share that state. open
// must come first; limit and keep count from the bytes read so far. The destructor closes only a
// descriptor that open made itself.
Input::~Input() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

bool Input::open(const std::string& name, std::string& reason) {
    if (name == kStandardInput) {
        name_ = kStandardInputName;
        fd_ = STDIN_FILENO;
    } else {
        name_ = name;
        for (;;) {
            fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            // A signal may interrupt the open; only that failure is tried again.
            if (fd_ >= 0 || errno != EINTR) break;
        }
        if (fd_ < 0) {
            reason = "could not open file: " + systemError(errno);
            return false;
        }
        owned_ = true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        reason = "could not open file: " + systemError(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "is a directory";
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
        const off_t at = owned_ ? 0 : ::lseek(fd_, 0, SEEK_CUR);
        size_ = at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    }
    return true;
}

bool Input::isFile(const std::string& path) const {
    struct stat st {};
    // Device and inode together identify a file, so another path or a link to it also matches.
    return regular_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ &&
           st.st_ino == inode_;
}

std::ptrdiff_t Input::readSome(void* buffer, std::size_t count) {
    if (read_ >= limit_) {
        failure_ = limitReason_;
        return -1;
    }
    // With 10 bytes left before the limit, a request for 64 reads 10; the next call fails with the
    // limit's reason.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, limit_ - read_));
    ssize_t got;
    do {
        got = ::read(fd_, buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        failure_ = "could not read file: " + systemError(errno);
        return -1;
    }
    read_ += static_cast<std::uint64_t>(got);
    if (kept_.size() < keepMost_) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const std::size_t n = std::min(static_cast<std::size_t>(got), keepMost_ - kept_.size());
        kept_.insert(kept_.end(), bytes, bytes + n);
    }
    return got;
}

std::ptrdiff_t Input::readFully(void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const std::ptrdiff_t got =
            readSome(static_cast<std::uint8_t*>(buffer) + done, count - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::ptrdiff_t>(done);
}

std::ptrdiff_t DORVEX_CALL Input::readCallback(void* input, void* buffer, std::size_t count) {
    return static_cast<Input*>(input)->readSome(buffer, count);
}

void Input::limit(std::uint64_t more, std::string reason) {
    // Held at UINT64_MAX, which a wrapped sum would turn into a tiny limit.
    limit_ = more > UINT64_MAX - read_ ? UINT64_MAX : read_ + more;
    limitReason_ = std::move(reason);
}

void Input::keep(std::size_t most) {
    keepMost_ = most;
    kept_.clear();
    kept_.reserve(std::min<std::size_t>(most, 4096));
}

}  // namespace dvx::tool
