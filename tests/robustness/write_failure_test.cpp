// SPDX-License-Identifier: MIT
// Writes that fail at every point of an encode: a child process whose file-size
// limit (RLIMIT_FSIZE) stops the file at a given length, with SIGXFSZ ignored so
// that the write itself fails, and a device that refuses every write.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "robustness_support.h"

namespace dvx::test {
namespace {

constexpr const char* kWriteErrorText = "Error writing to gif file";
constexpr const char* kWriteErrorCaption = "GIF write error";

struct Outcome {
    bool ran = false;
    int result = -1;
    int reports = 0;
    int writeErrorReports = 0;  // with the right text, caption and style
    long long fileSize = -1;
};

int countWriteErrors(const ReportCapture& capture) {
    int n = 0;
    for (const Report& r : capture.reports) {
        n += r.text == kWriteErrorText && r.caption == std::string(kWriteErrorCaption) &&
             r.style == 0x1010;
    }
    return n;
}

// GIFENCODE in a child process whose files may not grow beyond `limit` bytes.
Outcome encodeWithFileLimit(const Bytes& dib, const std::string& path, rlim_t limit) {
    ::unlink(path.c_str());
    ChildResult child = runInChild([&](int out) {
        struct rlimit rl;
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(3);
        std::signal(SIGXFSZ, SIG_IGN);
        ReportCapture capture;
        const int result = GIFENCODE(path.c_str(), dib.data());
        struct stat st;
        const long long size = ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
        writeAll(out, std::to_string(result) + " " + std::to_string(capture.reports.size()) + " " +
                          std::to_string(countWriteErrors(capture)) + " " + std::to_string(size));
    });
    Outcome o;
    if (!child.exitedCleanly) return o;
    std::istringstream in(child.output);
    o.ran = static_cast<bool>(in >> o.result >> o.reports >> o.writeErrorReports >> o.fileSize);
    return o;
}

// Every length for a small file; 200 spread lengths for a larger one, plus the
// places where the file's parts end and where the writer's 16 KiB buffer fills.
std::vector<std::size_t> limitsFor(std::size_t size, int bpp) {
    std::vector<std::size_t> limits;
    if (size <= 1024) {
        for (std::size_t n = 0; n < size; ++n) limits.push_back(n);
        return limits;
    }
    for (std::size_t i = 0; i < 200; ++i) limits.push_back(size * i / 200);
    const std::size_t table = 13 + 3 * (std::size_t{1} << bpp);
    for (std::size_t n :
         {std::size_t{1}, std::size_t{6}, std::size_t{12}, std::size_t{13}, table - 1, table,
          table + 10, table + 11, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
          std::size_t{32767}, std::size_t{32768}, std::size_t{32769}, size - 2, size - 1}) {
        if (n < size) limits.push_back(n);
    }
    std::sort(limits.begin(), limits.end());
    limits.erase(std::unique(limits.begin(), limits.end()), limits.end());
    return limits;
}

struct PictureCase {
    const char* name;
    int width, height, bpp;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteFailures : public testing::TestWithParam<PictureCase> {};

TEST_P(WriteFailures, AtEveryLengthReportOnceAndReturnZero) {
    const PictureCase& c = GetParam();
    const Bytes dib = encoderDib(makePicture(c.width, c.height, c.bpp, Fill::Random, 3));
    ScratchFile reference(std::string(c.name) + "-whole.gif");
    ASSERT_EQ(GIFENCODE(reference.c_str(), dib.data()), 1);
    const Bytes whole = readFile(reference.path());
    ASSERT_GT(whole.size(), 0u);

    ScratchFile file(std::string(c.name) + "-limited.gif");
    // The limit itself does not disturb an encode that fits under it.
    Outcome fits = encodeWithFileLimit(dib, file.path(), whole.size());
    ASSERT_TRUE(fits.ran);
    EXPECT_EQ(fits.result, 1);
    EXPECT_EQ(fits.reports, 0);
    EXPECT_TRUE(readFile(file.path()) == whole);

    for (const std::size_t limit : limitsFor(whole.size(), c.bpp)) {
        SCOPED_TRACE("file limited to " + std::to_string(limit) + " of " +
                     std::to_string(whole.size()) + " bytes");
        const Outcome o = encodeWithFileLimit(dib, file.path(), limit);
        ASSERT_TRUE(o.ran) << "the encoding child did not finish normally";
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.reports, 1);
        EXPECT_EQ(o.writeErrorReports, 1);
        EXPECT_LE(o.fileSize, static_cast<long long>(limit));
        if (o.result != 0 || o.reports != 1) break;  // one broken length says enough
    }
}

INSTANTIATE_TEST_SUITE_P(Encoder, WriteFailures,
                         testing::Values(PictureCase{"small", 19, 13, 3},
                                         PictureCase{"large", 200, 220, 8}),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                             return std::string(info.param.name);
                         });

// A device that refuses every write: reported once, result 0.
TEST(WriteFailures, DevFullReportsOnce) {
    if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const PictureCase& c :
         {PictureCase{"small", 19, 13, 3}, PictureCase{"large", 200, 220, 8}}) {
        SCOPED_TRACE(c.name);
        const Bytes dib = encoderDib(makePicture(c.width, c.height, c.bpp, Fill::Random, 3));
        ReportCapture capture;
        EXPECT_EQ(GIFENCODE("/dev/full", dib.data()), 0);
        EXPECT_EQ(capture.reports.size(), 1u);
        EXPECT_EQ(countWriteErrors(capture), 1);
    }
}

}  // namespace
}  // namespace dvx::test
