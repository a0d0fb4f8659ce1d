// Every allocation and every lock of a call fails in turn, through the block
// layer's fault injection: each failure gives its own report and result, and no
// block is left behind.
#include <gtest/gtest.h>

#include "robustness_support.h"
#include "support/gif_builder.h"

namespace dvx::test {
namespace {

using platform::faults::Op;
using platform::faults::opName;

// The blocks a decode asks for, in the order it asks for them.
enum class Block { Header, Result, RowTable, LineBuffer };

// What a failure of `op` on `block` must give: the report (none for the line
// buffer, whose loss only leaves the rows zero) and whether the result is 0.
struct Expected {
    const char* text;  // null: no report, and a DIB with every row zero
    unsigned style;
};
Expected expectedFor(Op op, Block block) {
    const bool alloc = op == Op::AllocGlobal || op == Op::AllocLocal;
    switch (block) {
        case Block::Header:
            return {alloc ? "hBMI alloc error gif" : "Class m_hBMI Lock error gif", 0x1040};
        case Block::Result:
            return {alloc ? "memory alloc error HUGE" : "memory lock error HUGE", 0x1010};
        case Block::RowTable:
            return {alloc ? "local alloc error -interlaced gif table"
                          : "local lock error -interlaced gif table",
                    0x1010};
        case Block::LineBuffer:
            return {nullptr, 0};
    }
    return {nullptr, 0};
}

// A picture written by our encoder, as it is ("plain"), or as an interlaced image
// with a local colour table and no global one: the same code stream, its rows
// placed through the interlace table.
struct Source {
    const char* name;
    bool interlaced;
};

Bytes sourceGif(const Source& src) {
    const Picture p = makePicture(37, 23, 4, Fill::Random, 5);
    const Bytes dib = encoderDib(p);
    ScratchFile file("faults-source.gif");
    EXPECT_EQ(GIFENCODE(file.c_str(), dib.data()), 1);
    const Bytes plain = readFile(file.path());
    if (!src.interlaced) return plain;

    const std::size_t descriptorEnd = 13 + 3 * 16 + 10;  // header, table, descriptor
    GifFixture f;
    f.width = 37;
    f.height = 23;
    f.globalRgb.clear();
    f.localRgb = p.rgb;
    f.interlaced = true;
    f.imageData.assign(plain.begin() + descriptorEnd, plain.end() - 1);  // up to the trailer
    return f.bytes();
}

void PrintTo(const Source& s, std::ostream* os) {
    *os << s.name;
}

class FailingBlocks : public testing::TestWithParam<Source> {};

TEST_P(FailingBlocks, EachFailureReportsAndLeavesNothing) {
    const Source& src = GetParam();
    ScratchFile file(std::string(src.name) + ".gif");
    writeFile(file.path(), sourceGif(src));

    // A normal run first: which calls it makes, and what it returns.
    platform::faults::reset();
    ReportCapture normalReports;
    HGLOBAL normalHandle = GIF_FILE_TO_DIB(file.c_str());
    ASSERT_NE(normalHandle, nullptr);
    EXPECT_TRUE(normalReports.reports.empty());
    EXPECT_EQ(platform::faults::liveGlobalBlocks(), 1u) << "only the result is left";
    EXPECT_EQ(platform::faults::liveLocalBlocks(), 0u);
    const std::vector<Block> global = {Block::Header, Block::Result};
    const std::vector<Block> local = src.interlaced
                                         ? std::vector<Block>{Block::RowTable, Block::LineBuffer}
                                         : std::vector<Block>{Block::LineBuffer};
    const std::pair<Op, std::vector<Block>> plan[] = {{Op::AllocGlobal, global},
                                                      {Op::LockGlobal, global},
                                                      {Op::AllocLocal, local},
                                                      {Op::LockLocal, local}};
    for (const auto& [op, blocks] : plan) {
        EXPECT_EQ(platform::faults::calls(op), static_cast<long>(blocks.size())) << opName(op);
    }
    Bytes normal(GlobalSize(normalHandle));
    std::memcpy(normal.data(), GlobalLock(normalHandle), normal.size());
    GlobalUnlock(normalHandle);
    EXPECT_EQ(GlobalFree(normalHandle), nullptr);
    ASSERT_TRUE(noLiveBlocks());

    for (const auto& [op, blocks] : plan) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE(std::string(opName(op)) + " call " + std::to_string(i + 1) + " fails");
            const Expected want = expectedFor(op, blocks[i]);
            platform::faults::reset();
            platform::faults::failNth(op, static_cast<long>(i + 1));
            ReportCapture reports;
            HGLOBAL h = GIF_FILE_TO_DIB(file.c_str());
            EXPECT_GE(platform::faults::calls(op), static_cast<long>(i + 1));
            if (want.text) {
                EXPECT_EQ(h, nullptr);
                ASSERT_EQ(reports.reports.size(), 1u);
                EXPECT_EQ(reports.reports[0].text, want.text);
                EXPECT_FALSE(reports.reports[0].caption.has_value());
                EXPECT_EQ(reports.reports[0].style, want.style);
            } else {
                // No line buffer: the DIB as usual, every row zero, nothing reported.
                EXPECT_TRUE(reports.reports.empty());
                ASSERT_NE(h, nullptr);
                ASSERT_EQ(GlobalSize(h), normal.size());
                const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
                EXPECT_TRUE(std::equal(dib, dib + 1064, normal.begin()));
                EXPECT_TRUE(std::all_of(dib + 1064, dib + normal.size(),
                                        [](std::uint8_t v) { return v == 0; }));
                GlobalUnlock(h);
            }
            if (h) {
                EXPECT_EQ(GlobalFree(h), nullptr);
            }
            EXPECT_TRUE(noLiveBlocks());
        }
    }
    platform::faults::reset();
}

INSTANTIATE_TEST_SUITE_P(Decoder, FailingBlocks,
                         testing::Values(Source{"plain", false},
                                         Source{"interlaced_local_table", true}),
                         [](const testing::TestParamInfo<Source>& info) {
                             return info.param.name;
                         });

// The encoder asks for no block at all, so no failure can reach it.
TEST(FailingBlocks, EncoderAllocatesNothing) {
    const Bytes dib = encoderDib(makePicture(300, 200, 8, Fill::Random, 9));
    ScratchFile file("faults-encode.gif");
    platform::faults::reset();
    ASSERT_EQ(GIFENCODE(file.c_str(), dib.data()), 1);
    for (Op op : {Op::AllocGlobal, Op::LockGlobal, Op::AllocLocal, Op::LockLocal}) {
        EXPECT_EQ(platform::faults::calls(op), 0) << opName(op);
    }
    EXPECT_TRUE(noLiveBlocks());
}

// The heap memory of the module's calls only speeds them up (the decoder's large
// read buffer, the encoder's string index): without it they give the same bytes,
// report nothing and keep nothing.
TEST(FailingBlocks, HeapFailuresChangeNothing) {
    const Bytes dib = encoderDib(makePicture(700, 400, 8, Fill::Random, 5));
    ScratchFile normalGif("faults-heap-normal.gif"), gif("faults-heap.gif");
    ASSERT_EQ(GIFENCODE(normalGif.c_str(), dib.data()), 1);
    const Bytes normalBytes = readFile(normalGif.path());
    HGLOBAL normalHandle = GIF_FILE_TO_DIB(normalGif.c_str());
    ASSERT_NE(normalHandle, nullptr);
    const std::optional<Bytes> normal = blockBytes(normalHandle);
    ASSERT_TRUE(normal);

    for (long n = 1;; ++n) {
        SCOPED_TRACE("heap call " + std::to_string(n) + " fails");
        platform::faults::reset();
        platform::faults::failNth(Op::Heap, n);
        ReportCapture reports;
        const int written = GIFENCODE(gif.c_str(), dib.data());
        HGLOBAL h = GIF_FILE_TO_DIB(gif.c_str());
        const long calls = platform::faults::calls(Op::Heap);
        EXPECT_EQ(written, 1);
        EXPECT_EQ(readFile(gif.path()), normalBytes);
        EXPECT_EQ(blockBytes(h), normal);
        EXPECT_TRUE(reports.reports.empty());
        EXPECT_EQ(platform::faults::liveHeapBlocks(), 0u);
        EXPECT_TRUE(noLiveBlocks());
        if (calls < n) break;  // no call failed: every one has been tried
    }
    platform::faults::reset();
}

}  // namespace
}  // namespace dvx::test
