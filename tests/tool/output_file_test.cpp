// The tool's outputs appear whole or not at all, whichever way the file was made:
// without a name until complete, or as a hidden temporary renamed over the target.
#include "tools/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dvx::tool {
namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() /
            ("dorvex-output-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void put(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    static bool write(OutputFile& out, const std::string& text, std::string& reason) {
        return out.write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reason);
    }

    // Whether the folder's file system makes files without a name (else the tool
    // uses a hidden temporary, which shows while it is written).
    bool unnamedFiles() const {
#if defined(O_TMPFILE)
        const int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return true;
#else
        return false;
#endif
    }

    fs::path dir_;
};

// How a test writes its output: through the descriptor, or by name as the encoder does.
enum class Writer { Descriptor, ByName };

TEST_F(OutputFileTest, NothingShowsUntilCommitAndNothingStaysWithoutIt) {
    // New and existing targets, written through the descriptor or by name, then
    // committed or dropped.
    for (Writer writer : {Writer::Descriptor, Writer::ByName}) {
        for (bool existed : {false, true}) {
            for (bool commit : {false, true}) {
                SCOPED_TRACE(std::string(writer == Writer::Descriptor ? "descriptor" : "by name") +
                             (existed ? ", target existed" : ", new target") +
                             (commit ? ", committed" : ", dropped"));
                const std::string target = path("out.bmp");
                fs::remove(target);
                if (existed) put(target, "old");
                const std::vector<std::string> before = names();
                {
                    std::string reason;
                    OutputFile out(target);
                    ASSERT_TRUE(out.open(reason)) << reason;
                    if (writer == Writer::ByName) {
                        ASSERT_TRUE(out.closeForWriter(reason)) << reason;
                        put(out.writePath(), "new");
                    } else {
                        ASSERT_TRUE(write(out, "new", reason)) << reason;
                    }
                    if (!existed && unnamedFiles()) {
                        EXPECT_EQ(names(), before) << "a new target has no name until complete";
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

TEST_F(OutputFileTest, MissingFolderIsReportedAsBefore) {
    std::string reason;
    OutputFile out(path("nowhere/x.bmp"));
    EXPECT_FALSE(out.open(reason));
    EXPECT_EQ(reason, "could not open output file: No such file or directory");
}

}  // namespace
}  // namespace dvx::tool
