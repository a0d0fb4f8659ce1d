// SPDX-License-Identifier: MIT
// Inputs the fuzzers found, kept as fixtures in data/, and the promise they broke:
// what a file decodes to depends on nothing but the file.
#include <gtest/gtest.h>

#include <new>

#include "decoder/gif_decoder.h"
#include "lzw_streams.h"
#include "robustness_support.h"

namespace dvx::test {
namespace {

// A decoder state whose tables start out as the byte `fill` instead of zero.
class FilledDecoderState {
  public:
    explicit FilledDecoderState(unsigned char fill)
        : raw_(static_cast<unsigned char*>(::operator new(sizeof(decoder::DecoderState)))) {
        std::memset(raw_, fill, sizeof(decoder::DecoderState));
        state_ = new (raw_) decoder::DecoderState;  // arrays keep the fill
    }
    ~FilledDecoderState() {
        state_->~DecoderState();
        ::operator delete(raw_);
    }
    FilledDecoderState(const FilledDecoderState&) = delete;
    FilledDecoderState& operator=(const FilledDecoderState&) = delete;
    std::optional<Bytes> decode(const std::string& path) {
        return blockBytes(decoder::gifFileToDib(*state_, path.c_str()));
    }

  private:
    unsigned char* raw_;
    decoder::DecoderState* state_ = nullptr;
};

std::vector<std::string> allInputs() {
    std::vector<std::string> paths;
    for (const std::string& n : filesIn(kRegressionDir, ".gif"))
        paths.push_back(kRegressionDir + "/" + n);
    for (const std::string& n : filesIn(kCorpusDir, ".gif")) paths.push_back(kCorpusDir + "/" + n);
    return paths;
}

// The exported entry point (whose tables hold whatever the files before left) and
// states whose tables start as zeros and as garbage all give the same DIB.
TEST(Regression, DecodeDependsOnlyOnTheFile) {
    const std::vector<std::string> inputs = allInputs();
    ASSERT_FALSE(inputs.empty());
    FilledDecoderState zeros(0x00), garbage(0xA5);
    std::vector<std::string> differing;
    for (const std::string& path : inputs) {
        const std::optional<Bytes> shared = decodeBlock(path);
        if (shared != zeros.decode(path) || shared != garbage.decode(path)) {
            differing.push_back(path.substr(path.rfind('/') + 1));
        }
    }
    EXPECT_TRUE(noLiveBlocks());
    std::string list;
    for (const std::string& n : differing) list += "\n  " + n;
    EXPECT_TRUE(differing.empty()) << differing.size() << " files decode differently:" << list;
}

// Found by the decoder fuzzer: a code beyond the table (7 while slot 6 is next) and
// then the code being defined (7). The second string ends with the first byte of
// the string before it, 1: the pixels are 1, 1 1, and 0 0 1 (its chain meets the
// entry 7, not made yet, which reads as the root 0 with suffix 0). The decoder took
// that last byte from a table entry never written in this decode instead, so it
// was 0 in a fresh process and anything after other files.
TEST(Regression, LastByteOfTheCodeBeingDefinedAfterACodeBeyondTheTable) {
    const Bytes gif = gifWithCodes(6, 1, 2, withDecoderWidths(2, {4, 1, 7, 7, 5}));
    ScratchFile file("beyond-table-then-defined.gif");
    writeFile(file.path(), gif);
    const std::vector<std::uint8_t> want = {1, 1, 1, 0, 0, 1};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first decode" : "after decoding another file");
        const std::optional<Bytes> dib = decodeBlock(file.path());
        ASSERT_TRUE(dib.has_value());
        const Image im = imageFromDib(dib->data());
        EXPECT_EQ(Bytes(im.pixels.begin(), im.pixels.end()), want);
        // Fill the tables with another picture's strings before the second pass.
        const Bytes other =
            gifWithCodes(8, 8, 2, withDecoderWidths(2, {4, 3, 3, 6, 7, 8, 9, 10, 5}));
        ScratchFile otherFile("beyond-table-other.gif");
        writeFile(otherFile.path(), other);
        ASSERT_TRUE(decodeBlock(otherFile.path()).has_value());
    }
    FilledDecoderState garbage(0xA5);
    const std::optional<Bytes> dib = garbage.decode(file.path());
    ASSERT_TRUE(dib.has_value());
    const Image im = imageFromDib(dib->data());
    EXPECT_EQ(Bytes(im.pixels.begin(), im.pixels.end()), want) << "with tables full of garbage";
}

// Every fixture decodes without a fault, report or leftover block, to a DIB whose
// size matches its header (or to 0).
TEST(Regression, FixturesDecodeCleanly) {
    const std::vector<std::string> names = filesIn(kRegressionDir, ".gif");
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ReportCapture reports;
        const std::optional<Bytes> dib = decodeBlock(kRegressionDir + "/" + name);
        EXPECT_TRUE(reports.reports.empty());
        EXPECT_TRUE(noLiveBlocks());
        if (dib) {
            const std::uint32_t w = le32(dib->data() + 4), h = le32(dib->data() + 8);
            EXPECT_EQ(dib->size(), 1064 + std::size_t((w + 3) & ~3u) * h);
        }
    }
}

}  // namespace
}  // namespace dvx::test
