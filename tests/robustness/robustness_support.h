// Helpers of the robustness tests: the corpus, whole-block decodes, child
// processes that report back through a pipe, and sanitizer detection.
#ifndef DORVEX_TESTS_ROBUSTNESS_ROBUSTNESS_SUPPORT_H
#define DORVEX_TESTS_ROBUSTNESS_ROBUSTNESS_SUPPORT_H

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dorvex_legacy.h"
#include "platform/fault_injection.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define DORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVEX_UNDER_ASAN 1
#endif
#endif
#ifndef DORVEX_UNDER_ASAN
#define DORVEX_UNDER_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define DORVEX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DORVEX_UNDER_TSAN 1
#endif
#endif
#ifndef DORVEX_UNDER_TSAN
#define DORVEX_UNDER_TSAN 0
#endif

namespace dvx::test {

inline const std::string kCorpusDir = DORVEX_TEST_DATA "/corpus";
inline const std::string kRegressionDir = DORVEX_SOURCE_DIR "/tests/robustness/data";

// Names of the files in `dir` ending in `suffix`, sorted; empty when there is no such folder.
inline std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() &&
                n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(n);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the corpus manifest says about a file's first image.
struct ManifestEntry {
    std::string giflib;  // ok, empty, fail, partial:N
    bool interlaced = false;
};
inline std::map<std::string, ManifestEntry> corpusManifest() {
    std::map<std::string, ManifestEntry> out;
    for (auto& row : readTsv(kCorpusDir + "/MANIFEST.tsv")) {
        out[row["name"]] = ManifestEntry{row["giflib"], row["interlaced"] == "1"};
    }
    return out;
}

// A gtest-friendly name for a file.
inline std::string testNameOf(const std::string& file) {
    std::string n = file;
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
}

// The bytes of the whole block `h` (freed then), or nullopt for 0.
inline std::optional<Bytes> blockBytes(HGLOBAL h) {
    if (!h) return std::nullopt;
    Bytes out(GlobalSize(h));
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
    if (p && !out.empty()) std::memcpy(out.data(), p, out.size());
    GlobalUnlock(h);
    GlobalFree(h);
    return out;
}

// The whole block GIF_FILE_TO_DIB returns for `path` (freed again), or nullopt for 0.
inline std::optional<Bytes> decodeBlock(const std::string& path) {
    return blockBytes(GIF_FILE_TO_DIB(path.c_str()));
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline bool noLiveBlocks() {
    return platform::faults::liveGlobalBlocks() == 0 && platform::faults::liveLocalBlocks() == 0;
}

// Runs `body` in a child process and returns what it wrote to `out` (a pipe), and
// whether it exited normally with status 0. The child leaves with _exit, so no
// destructor, atexit handler or leak check of the parent's state runs twice.
struct ChildResult {
    bool exitedCleanly = false;
    int status = 0;
    std::string output;
};
inline ChildResult runInChild(const std::function<void(int out)>& body) {
    ChildResult r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = status;
    r.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

inline void writeAll(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n <= 0) return;
        at += std::size_t(n);
    }
}

// A file in the test's temporary folder, removed again when it goes out of scope.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& name) : path_(tempDir() + "/" + name) {}
    ~ScratchFile() { ::unlink(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }

  private:
    std::string path_;
};

}  // namespace dvx::test

#endif  // DORVEX_TESTS_ROBUSTNESS_ROBUSTNESS_SUPPORT_H
