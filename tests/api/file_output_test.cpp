// How the file outputs (dorvex_encoder_encode_file, dorvex_encoder_begin_animation_file, GIFENCODE)
// put a new file in the place of an old one: what the new file may be seen as while
// it is written, what a killed process leaves, what a failed write leaves, and where
// the drop-in pair writes in place.
// This file defines open(), which the fortified headers would define inline.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <filesystem>

#include "robustness/robustness_support.h"

// Every fchmod of the process, the library's among them, passes through here: the
// file's mode and links as they were just before the call are noted, so that what
// others could have opened while the new file was written is known. Every open
// passes through here too, so that files without a name can be refused as a file
// system without them refuses them.
namespace {
struct ModeChange {
    mode_t before;
    nlink_t links;
};
std::vector<ModeChange>* noted = nullptr;
bool refuseUnnamed = false;
}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    struct stat st {};
    if (noted && ::fstat(fd, &st) == 0) noted->push_back({st.st_mode & 07777, st.st_nlink});
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace dvx::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenText = "error: could not open output file";
constexpr const char* kWriteText = "Error writing to gif file";

class FileOutput : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = tempDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        target_ = dir_ + "/picture.gif";
        picture_ = makePicture(120, 90, 8, Fill::Random, 4);
        dib_ = encoderDib(picture_);
        // The same picture for the library's API: the DIB's own rows and colours.
        api_ = dorvex_picture_init();
        api_.width = static_cast<std::uint32_t>(picture_.width);
        api_.height = static_cast<std::uint32_t>(picture_.height);
        api_.bits_per_pixel = 8;
        api_.pixels = dib_.data() + 40 + 4 * 256;
        api_.stride = static_cast<std::size_t>(picture_.width);
        api_.bottom_up = 1;
        api_.palette = dib_.data() + 40;
        const std::string reference = dir_ + "/reference";
        ASSERT_EQ(GIFENCODE(reference.c_str(), dib_.data()), 1);
        gif_ = readFile(reference);
        ::unlink(reference.c_str());
    }
    void TearDown() override {
        ::chmod(dir_.c_str(), 0755);
        fs::remove_all(dir_);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    void putOld(mode_t mode) const {
        ::unlink(target_.c_str());
        writeFile(target_, kOld);
        ASSERT_EQ(::chmod(target_.c_str(), mode), 0);
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    const Bytes kOld = Bytes{'t', 'h', 'e', ' ', 'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};
    std::string dir_, target_;
    Picture picture_;
    Bytes dib_, gif_;
    dorvex_picture api_ = dorvex_picture_init();
};

// The three ways of writing a file, each a whole write of the test's picture.
struct Writer {
    const char* name;
    bool (*write)(const dorvex_picture& picture, const void* dib, const char* path);
    bool gifencodeBytes;  // writes what GIFENCODE writes (not an animation)
};
const Writer kWriters[] = {
    {"dorvex_encoder_encode_file",
     [](const dorvex_picture& picture, const void*, const char* path) {
         dorvex_encoder* e = dorvex_encoder_new();
         const bool ok = dorvex_encoder_encode_file(e, &picture, path) == DORVEX_OK;
         dorvex_encoder_free(e);
         return ok;
     },
     true},
    {"dorvex_encoder_begin_animation_file",
     [](const dorvex_picture& picture, const void*, const char* path) {
         dorvex_encoder* e = dorvex_encoder_new();
         dorvex_animation_options setup = dorvex_animation_options_init();
         setup.screen_width = picture.width;
         setup.screen_height = picture.height;
         setup.loop_count = -1;
         bool ok = dorvex_encoder_begin_animation_file(e, &setup, path) == DORVEX_OK &&
                   dorvex_encoder_add_frame(e, &picture, nullptr) == DORVEX_OK &&
                   dorvex_encoder_finish_animation(e, nullptr, nullptr) == DORVEX_OK;
         dorvex_encoder_free(e);
         return ok;
     },
     false},
    {"GIFENCODE",
     [](const dorvex_picture&, const void* dib, const char* path) {
         return GIFENCODE(path, dib) == 1;
     },
     true},
};

// Over a file only its owner may read, the new file is never readable by others, nor
// has a name anyone could open, before it takes the old file's bits; a new file gets
// the bits any new file gets.
TEST_F(FileOutput, TheNewFileIsTheOwnersAloneUntilItHasTheOldBits) {
    const mode_t mask = ::umask(022);
    for (const bool unnamed : {true, false}) {
        for (const Writer& w : kWriters) {
            SCOPED_TRACE(std::string(w.name) + (unnamed ? "" : ", no files without a name"));
            refuseUnnamed = !unnamed;
            putOld(0600);
            std::vector<ModeChange> changes;
            noted = &changes;
            const bool ok = w.write(api_, dib_.data(), target_.c_str());
            noted = nullptr;
            ASSERT_TRUE(ok);
            const Bytes now = readFile(target_);
            if (w.gifencodeBytes) {
                EXPECT_EQ(now, gif_);
            } else {
                EXPECT_TRUE(now.size() > 6 && std::memcmp(now.data(), "GIF89a", 6) == 0);
            }
            EXPECT_EQ(modeOf(target_), 0600u);
            ASSERT_FALSE(changes.empty()) << "the new file's mode was never set";
            for (const ModeChange& c : changes) {
                EXPECT_EQ(c.before & 077, 0u) << std::oct << c.before;
                // No name where the system has files without one; elsewhere its own.
                EXPECT_EQ(c.links, unnamed ? 0u : 1u);
            }
            EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});

            ::unlink(target_.c_str());
            ASSERT_TRUE(w.write(api_, dib_.data(), target_.c_str()));
            EXPECT_EQ(modeOf(target_), 0644u);
            EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});
        }
    }
    refuseUnnamed = false;
    ::umask(mask);
}

// A process killed (SIGKILL: no clean-up can run) while it writes over an existing
// file leaves that file as it was and nothing beside it.
TEST_F(FileOutput, AKilledWriterLeavesNothingBesideTheFile) {
    putOld(0644);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        dorvex_encoder* e = dorvex_encoder_new();
        dorvex_animation_options setup = dorvex_animation_options_init();
        setup.screen_width = api_.width;
        setup.screen_height = api_.height;
        setup.loop_count = -1;
        if (dorvex_encoder_begin_animation_file(e, &setup, target_.c_str()) != DORVEX_OK ||
            dorvex_encoder_add_frame(e, &api_, nullptr) != DORVEX_OK) {
            ::_exit(1);
        }
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Under way: the folder shows the old file alone.
    EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "the child could not begin the animation";
    EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});
    EXPECT_EQ(readFile(target_), kOld);
}

// GIFENCODE over an existing file whose new contents do not fit (files limited in
// size, the write itself failing with EFBIG): the old file stays, one report, 0.
TEST_F(FileOutput, GifencodeKeepsTheOldFileWhenAWriteFails) {
    for (const bool unnamed : {true, false}) {
        for (const std::size_t limit : {std::size_t{0}, std::size_t{13}, std::size_t{1000},
                                        gif_.size() / 2, gif_.size() - 1}) {
            SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes" +
                         (unnamed ? "" : ", no files without a name"));
            refuseUnnamed = !unnamed;
            putOld(0640);
            const ChildResult child = runInChild([&](int out) {
                struct rlimit rl {};
                ::getrlimit(RLIMIT_FSIZE, &rl);
                rl.rlim_cur = limit;
                if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
                std::signal(SIGXFSZ, SIG_IGN);
                ReportCapture capture;
                const int result = GIFENCODE(target_.c_str(), dib_.data());
                std::string line = std::to_string(result);
                for (const Report& r : capture.reports) line += "|" + r.text;
                writeAll(out, line);
            });
            ASSERT_TRUE(child.exitedCleanly);
            EXPECT_EQ(child.output, std::string("0|") + kWriteText);
            EXPECT_EQ(readFile(target_), kOld);
            EXPECT_EQ(modeOf(target_), 0640u);
            EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});
        }
    }
    refuseUnnamed = false;
}

// GIFENCODE replaces a file as dorvex_encoder_encode_file does: its bits and owner kept, a
// link written through; a read-only file is refused with the open report; a device
// is written in place.
TEST_F(FileOutput, GifencodeReplacesAsTheLibraryDoes) {
    putOld(0604);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target_.c_str(), 65534, 65534), 0);
    }
    {
        ReportCapture capture;
        EXPECT_EQ(GIFENCODE(target_.c_str(), dib_.data()), 1);
        EXPECT_TRUE(capture.reports.empty());
    }
    EXPECT_EQ(readFile(target_), gif_);
    EXPECT_EQ(modeOf(target_), 0604u);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    fs::create_directories(dir_ + "/real");
    const std::string real = dir_ + "/real/linked.gif";
    writeFile(real, kOld);
    ASSERT_EQ(::symlink("real/linked.gif", (dir_ + "/link.gif").c_str()), 0);
    EXPECT_EQ(GIFENCODE((dir_ + "/link.gif").c_str(), dib_.data()), 1);
    EXPECT_TRUE(fs::is_symlink(dir_ + "/link.gif"));
    EXPECT_EQ(readFile(real), gif_);
    EXPECT_EQ(names(), (std::vector<std::string>{"link.gif", "picture.gif", "real"}));

    putOld(0444);
    {
        ReportCapture capture;
        EXPECT_EQ(GIFENCODE(target_.c_str(), dib_.data()), 0);
        ASSERT_EQ(capture.reports.size(), 1u);
        EXPECT_EQ(capture.reports[0].text, kOpenText);
        EXPECT_EQ(capture.reports[0].caption, std::optional<std::string>("File Error"));
    }
    EXPECT_EQ(readFile(target_), kOld);

    ReportCapture capture;
    EXPECT_EQ(GIFENCODE("/dev/null", dib_.data()), 1);
    EXPECT_TRUE(capture.reports.empty());
}

// In a folder where the caller may make no file, a file it may write is written in
// place by GIFENCODE, and refused by dorvex_encoder_encode_file, which never writes in place.
// Root may make files anywhere, so the child gives up root first.
TEST_F(FileOutput, GifencodeWritesInPlaceWhereNothingCanBeMadeBeside) {
    putOld(0666);
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    const ChildResult child = runInChild([&](int out) {
        // Relative names: the folders above may be closed to the unprivileged user.
        if (::chdir(dir_.c_str()) != 0) ::_exit(3);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
        if (::access(".", W_OK) == 0) ::_exit(5);  // the folder must be closed to us
        dorvex_encoder* e = dorvex_encoder_new();
        errno = 0;
        const int status = dorvex_encoder_encode_file(e, &api_, "picture.gif");
        const int error = errno;
        dorvex_encoder_free(e);
        const bool untouched = readFile("picture.gif") == kOld;
        ReportCapture capture;
        const int result = GIFENCODE("picture.gif", dib_.data());
        writeAll(out, std::to_string(status) + " " + std::to_string(error == EACCES) + " " +
                          std::to_string(untouched) + " " + std::to_string(result) + " " +
                          std::to_string(capture.reports.size()));
    });
    ASSERT_TRUE(child.exitedCleanly) << "child status " << child.status;
    EXPECT_EQ(child.output, std::to_string(DORVEX_ERR_OPEN) + " 1 1 1 0");
    EXPECT_EQ(readFile(target_), gif_);
    EXPECT_EQ(names(), std::vector<std::string>{"picture.gif"});
}

}  // namespace
}  // namespace dvx::test
