// SPDX-License-Identifier: MIT
// The tool's outputs appear whole or not at all, through one descriptor that made a
// file without a name or a new one with O_EXCL, beside the file that a symbolic link
// names, keeping an existing file's permission bits.
#include "output_file.h"

// This file defines open(), which the fortified headers would define inline.
#undef _FORTIFY_SOURCE
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/unnamed_files.h"

namespace dvx::tool {
namespace {

using dvx::test::refuseUnnamed;

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dorvex-output-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        refuseUnnamed = false;
        fs::remove_all(dir_);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
    // temporary left behind makes a comparison fail.
    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> names() const { return names(dir_); }

    // A file that cannot be opened reads as empty text, so comparing with non-empty text also
    // checks that the file is there.
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void put(const std::string& file, const std::string& text) {
        // The stream is a temporary object, so the file is flushed and closed by the end of this
        // statement.
        std::ofstream(file, std::ios::binary) << text;
    }

    static bool write(OutputFile& out, const std::string& text, std::string& reason) {
        return out.write(text.data(), text.size(), reason);
    }

    static mode_t modeOf(const std::string& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        // Drops the file type but keeps the set-id and sticky bits along with the nine permission
        // bits.
        return st.st_mode & 07777;
    }

    // Whether files without a name can be made in the test's folder, and named.
    bool unnamedFilesHere() const {
#if defined(O_TMPFILE)
        if (refuseUnnamed) return false;
        const int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return fs::is_directory("/proc/self/fd");
#else
        return false;
#endif
    }

    fs::path dir_;
};

TEST_F(OutputFileTest, NothingShowsUntilCommitAndNothingStaysWithoutIt) {
    for (bool unnamed : {true, false}) {
        refuseUnnamed = !unnamed;
        for (bool existed : {false, true}) {
            for (bool commit : {false, true}) {
                SCOPED_TRACE(std::string(existed ? "target existed" : "new target") +
                             (commit ? ", committed" : ", dropped") +
                             (unnamed ? "" : ", no files without a name"));
                const std::string target = path("out.bmp");
                fs::remove(target);
                if (existed) put(target, "old");
                const std::vector<std::string> before = names();
                {
                    std::string reason;
                    OutputFile out(target);
                    ASSERT_TRUE(out.open(reason)) << reason;
                    ASSERT_TRUE(write(out, "new", reason)) << reason;
                    // A file without a name where the system has them, which nothing
                    // outlives; elsewhere a short hidden name of its own beside the
                    // target, whatever the target is called.
                    if (unnamedFilesHere()) {
                        EXPECT_EQ(out.temporary(), "");
                        EXPECT_EQ(names(), before);
                    } else {
                        const std::string temporary = fs::path(out.temporary()).filename();
                        EXPECT_EQ(fs::path(out.temporary()).parent_path(), dir_);
                        EXPECT_EQ(temporary.size(), 13u) << temporary;
                        EXPECT_EQ(temporary.rfind(kTemporaryPrefix, 0), 0u) << temporary;
                    }
                    EXPECT_EQ(fs::exists(target), existed);
                    if (existed) {
                        EXPECT_EQ(contents(target), "old");
                    }
                    if (commit) {
                        ASSERT_TRUE(out.commit(reason)) << reason;
                    }
                }
                if (commit) {
                    EXPECT_EQ(contents(target), "new");
                    EXPECT_EQ(names(), std::vector<std::string>{"out.bmp"});
                } else {
                    EXPECT_EQ(names(), before);
                    if (existed) {
                        EXPECT_EQ(contents(target), "old");
                    }
                }
            }
        }
    }
}

// The target is absent at open and made by someone else before the commit, so the commit has to
// replace a file that the object did not know of.
TEST_F(OutputFileTest, TargetThatAppearsWhileWritingIsReplaced) {
    const std::string target = path("late.bmp");
    std::string reason;
    OutputFile out(target);
    ASSERT_TRUE(out.open(reason)) << reason;
    ASSERT_TRUE(write(out, "complete", reason));
    put(target, "someone else's");
    ASSERT_TRUE(out.commit(reason)) << reason;
    EXPECT_EQ(contents(target), "complete");
    EXPECT_EQ(names(), std::vector<std::string>{"late.bmp"});
}

TEST_F(OutputFileTest, WritesGoThroughTheDescriptorThatMadeTheFile) {
    // Someone who can write the folder swaps the temporary for a link to a file of
    // theirs while it is written: that file is never written. (A file without a name
    // has nothing to swap: the named way is the one shown.)
    refuseUnnamed = true;
    const std::string victim = path("victim");
    put(victim, "precious");
    put(path("out.gif"), "old");
    std::string reason;
    OutputFile out(path("out.gif"));
    ASSERT_TRUE(out.open(reason)) << reason;
    ASSERT_FALSE(out.temporary().empty());
    ASSERT_TRUE(fs::remove(out.temporary()));
    fs::create_symlink(victim, out.temporary());
    ASSERT_TRUE(write(out, "picture", reason)) << reason;
    (void)out.commit(reason);
    EXPECT_EQ(contents(victim), "precious");
}

TEST_F(OutputFileTest, SymbolicLinksAreWrittenThroughToTheFileTheyName) {
    fs::create_directories(dir_ / "real");
    fs::create_directories(dir_ / "links");
    put(path("real/pic.bmp"), "old");
    ::chmod(path("real/pic.bmp").c_str(), 0640);
    struct Case {
        const char* link;
        std::string to;
    };
    // Three of the links lead to pic.bmp, one of them through another link. The last names a file
    // that does not exist yet, so the write has to create it in `real`, not beside the link.
    const Case cases[] = {
        {"links/absolute.bmp", path("real/pic.bmp")},
        {"links/relative.bmp", "../real/pic.bmp"},
        {"links/chain.bmp", "absolute.bmp"},
        {"links/dangling.bmp", "../real/new.bmp"},
    };
    for (const Case& c : cases) fs::create_symlink(c.to, path(c.link));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::string reason;
        OutputFile out(path(c.link));
        ASSERT_TRUE(out.open(reason)) << reason;
        if (!out.temporary().empty()) {  // (a new file may have no name until commit)
            EXPECT_TRUE(fs::equivalent(fs::path(out.temporary()).parent_path(), dir_ / "real"));
        }
        // Each case writes its own link name, so text left by an earlier case cannot pass for this
        // one.
        ASSERT_TRUE(write(out, c.link, reason)) << reason;
        ASSERT_TRUE(out.commit(reason)) << reason;
        EXPECT_TRUE(fs::is_symlink(path(c.link)));
        EXPECT_EQ(contents(path(c.link)), c.link);
    }
    // The three writes to pic.bmp and the one new file must leave exactly these two names, the
    // four links must remain, and the mode set at the start must have survived the replacements.
    EXPECT_EQ(names(dir_ / "real"), (std::vector<std::string>{"new.bmp", "pic.bmp"}));
    EXPECT_EQ(names(dir_ / "links").size(), 4u);
    EXPECT_EQ(modeOf(path("real/pic.bmp")), 0640u);
}

TEST_F(OutputFileTest, PermissionBitsOfAnExistingFileAreKept) {
    // A fixed mask makes the result for a new file predictable: 0666 without 022 is 0644. None of
    // the modes below equals that, so a commit that forgot the old bits would fail in every round.
    // The caller's mask is put back at the end.
    const mode_t mask = ::umask(022);
    for (mode_t mode : {0600u, 0640u, 0755u, 0604u}) {
        SCOPED_TRACE(mode);
        put(path("kept"), "old");
        ASSERT_EQ(::chmod(path("kept").c_str(), mode), 0);
        std::string reason;
        OutputFile out(path("kept"));
        ASSERT_TRUE(out.open(reason)) << reason;
        // Nothing was written, so this also checks that an empty output can be committed.
        ASSERT_TRUE(out.commit(reason)) << reason;
        EXPECT_EQ(modeOf(path("kept")), mode);
    }
    // A new file has the bits any new file gets.
    std::string reason;
    OutputFile out(path("new"));
    ASSERT_TRUE(out.open(reason)) << reason;
    ASSERT_TRUE(out.commit(reason)) << reason;
    EXPECT_EQ(modeOf(path("new")), 0644u);
    ::umask(mask);
}

TEST_F(OutputFileTest, NamesAsLongAsTheFileSystemTakes) {
    // The name is 251 bytes long. File systems commonly stop at 255, so a temporary made by adding
    // five or more bytes to the target's name could not be created.
    const std::string name = std::string(247, 'n') + ".bmp";
    // The new file comes first; its commit leaves the file that the second round overwrites with
    // "old".
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existed" : "new");
        if (existed) put(path(name), "old");
        std::string reason;
        OutputFile out(path(name));
        ASSERT_TRUE(out.open(reason)) << reason;
        ASSERT_TRUE(write(out, "new", reason)) << reason;
        ASSERT_TRUE(out.commit(reason)) << reason;
        EXPECT_EQ(contents(path(name)), "new");
    }
}

TEST_F(OutputFileTest, FailuresSayWhy) {
    fs::create_directories(dir_ / "folder");
    struct Case {
        std::string target;
        const char* reason;
    };
    const Case cases[] = {
        {path("nowhere/x.bmp"), "could not open output file: No such file or directory"},
        {path("folder"), "could not open output file: is a directory"},
        {path("folder/"), "not a file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::string reason;
        OutputFile out(c.target);
        // Opening must fail already, before any data is written, and the text must match exactly,
        // including the system's own message where there is one.
        EXPECT_FALSE(out.open(reason));
        EXPECT_EQ(reason, c.reason);
    }
    // The link names itself, so following it never reaches a file.
    fs::create_symlink("loop", path("loop"));
    std::string reason;
    OutputFile out(path("loop"));
    EXPECT_FALSE(out.open(reason));
    EXPECT_EQ(reason, "could not open output file: Too many levels of symbolic links");
    // A read-only file is left as it was, even where the user could replace it.
    put(path("read-only"), "old");
    ASSERT_EQ(::chmod(path("read-only").c_str(), 0444), 0);
    OutputFile readOnly(path("read-only"));
    EXPECT_FALSE(readOnly.open(reason));
    EXPECT_EQ(reason, "could not open output file: Permission denied");
    EXPECT_EQ(contents(path("read-only")), "old");
    // The listing shows that no refused open left a temporary or created its target.
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "loop", "read-only"}));
}

}  // namespace
}  // namespace dvx::tool
