// SPDX-License-Identifier: MIT
// The decoder's pieces on their own: code reader, row tables, line placement.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "decoder/gif_decoder.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

using decoder::CodeReader;
using decoder::DecoderState;

// A code reader over bytes written to a scratch file, read as the decoder reads
// its input.
class CodeStream {
  public:
    explicit CodeStream(const Bytes& bytes, unsigned rootBits)
        : path_(tempDir() + "/code_stream_" + std::to_string(++count_) + ".bin") {
        writeFile(path_, bytes);
        file_ = platform::openForReading(path_.c_str());
        state_->in.attach(file_);
        state_->codes.start(rootBits);
    }
    ~CodeStream() {
        platform::closeFile(file_);
        std::remove(path_.c_str());
    }
    CodeStream(const CodeStream&) = delete;
    CodeStream& operator=(const CodeStream&) = delete;
    // The next code, or -1 when the file ends first.
    int next() {
        unsigned code = state_->codes.readCode(state_->in);
        return code == CodeReader::kEofCode ? -1 : static_cast<int>(code);
    }
    CodeReader& reader() { return state_->codes; }

  private:
    static inline int count_ = 0;
    std::string path_;
    platform::InputFile file_;
    std::unique_ptr<DecoderState> state_ = std::make_unique<DecoderState>();
};

TEST(CodeReader, ReadsCodesAcrossSubBlocksAndWidths) {
    struct Case {
        const char* name;
        Bytes bytes;
        int widenAfter;  // codes after which the width grows by one (0: never)
        std::vector<int> codes;
    } const cases[] = {
        {"three codes in one sub-block", {0x02, 0x44, 0x01}, 0, {4, 0, 5}},
        {"width grows after the fourth code", {0x03, 0x0C, 0x10, 0x05}, 4, {4, 1, 0, 0, 1, 5}},
        {"codes straddle sub-blocks", {0x01, 0x44, 0x02, 0x01, 0x00}, 0, {4, 0, 5}},
        {"one-byte sub-blocks", {0x01, 0x0C, 0x01, 0x10, 0x01, 0x05, 0x00}, 4, {4, 1, 0, 0, 1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeStream s(c.bytes, 2);
        std::vector<int> got;
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            if (c.widenAfter != 0 && int(i) == c.widenAfter) ++s.reader().codeSize;
            got.push_back(s.next());
        }
        EXPECT_EQ(got, c.codes);
    }
}

TEST(CodeReader, LongStreamsMatchAPlainBitReader) {
    // Widths from 3 to 12 over sub-blocks of every length exercise the word refill.
    std::vector<std::pair<int, int>> codes;
    std::uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        int width = 3 + (i / 500);
        codes.push_back({static_cast<int>((x >> 8) & ((1u << width) - 1)), width});
    }
    Bytes payload;
    {
        std::uint64_t acc = 0;
        int bits = 0;
        for (auto [code, width] : codes) {
            acc |= std::uint64_t(code) << bits;
            bits += width;
            while (bits >= 8) {
                payload.push_back(static_cast<std::uint8_t>(acc));
                acc >>= 8;
                bits -= 8;
            }
        }
        if (bits) payload.push_back(static_cast<std::uint8_t>(acc));
    }
    Bytes blocks;
    for (std::size_t at = 0, n = 1; at < payload.size(); at += n, n = n % 255 + 1) {
        n = std::min(n, payload.size() - at);
        blocks.push_back(static_cast<std::uint8_t>(n));
        blocks.insert(blocks.end(), payload.begin() + long(at), payload.begin() + long(at + n));
    }
    blocks.push_back(0);
    CodeStream s(blocks, 2);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        s.reader().codeSize = static_cast<std::uint16_t>(codes[i].second);
        ASSERT_EQ(s.next(), codes[i].first) << "code " << i;
    }
}

TEST(CodeReader, StreamEnds) {
    {
        SCOPED_TRACE("end of file inside a sub-block");
        CodeStream s({0x03, 0x0C}, 2);
        EXPECT_EQ(s.next(), 4);
        EXPECT_EQ(s.next(), 1);
        EXPECT_LT(s.next(), 0);
    }
    {
        SCOPED_TRACE("end of file before any length byte");
        CodeStream s({}, 2);
        EXPECT_LT(s.next(), 0);
    }
    {
        // The terminator ends the stream: the two bits left are not a code, and
        // nothing after the terminator is read as data.
        SCOPED_TRACE("zero-length sub-block");
        CodeStream s({0x01, 0x44, 0x00, 0x02, 0xFF, 0xFF}, 2);
        EXPECT_EQ(s.next(), 4);
        EXPECT_EQ(s.next(), 0);
        EXPECT_EQ(s.next(), 5);
        EXPECT_EQ(s.next(), 5);
    }
}

// The decode order of DIB rows (0 = bottom row) for interlaced pictures.
TEST(RowPlacement, InterlaceTables) {
    struct Case {
        std::uint32_t height;
        std::vector<std::uint16_t> rows;
    } const cases[] = {
        {1, {0}},
        {5, {4, 0, 2, 3, 1}},
        {8, {7, 3, 5, 1, 6, 4, 2, 0}},
        {10, {9, 1, 5, 7, 3, 8, 6, 4, 2, 0}},
        {16, {15, 7, 11, 3, 13, 9, 5, 1, 14, 12, 10, 8, 6, 4, 2, 0}},
    };
    auto s = std::make_unique<DecoderState>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        s->reader.height = c.height;
        ASSERT_TRUE(decoder::buildInterlaceRowTable(*s));
        std::vector<std::uint16_t> got(s->rows.rowTable, s->rows.rowTable + c.height + 1);
        std::vector<std::uint16_t> expected = c.rows;
        expected.push_back(0);  // the entry past the last stays 0
        EXPECT_EQ(got, expected);
        decoder::releaseInterlaceRowTable(*s);
    }
    // The largest height a GIF can declare gets a whole table, every row once.
    s->reader.height = 65535;
    ASSERT_TRUE(decoder::buildInterlaceRowTable(*s));
    std::vector<bool> seen(65535, false);
    for (std::uint32_t k = 0; k < 65535; ++k) {
        ASSERT_FALSE(seen[s->rows.rowTable[k]]);
        seen[s->rows.rowTable[k]] = true;
    }
    decoder::releaseInterlaceRowTable(*s);
}

// Long strings are copied from the rows they were made in: the row a decode line
// went to and the line a row holds must agree for every height and direction.
TEST(RowPlacement, RowsAndLinesMapBothWays) {
    auto s = std::make_unique<DecoderState>();
    for (std::uint32_t height : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 13u, 16u, 17u, 100u}) {
        for (bool interlaced : {false, true}) {
            for (bool topDown : {false, true}) {
                SCOPED_TRACE(testing::Message() << height << (interlaced ? " interlaced" : "")
                                                << (topDown ? " top-down" : " bottom-up"));
                s->reader.height = height;
                s->reader.interlaced = interlaced;
                s->reader.topDown = topDown;
                s->reader.rowStride = 12;
                s->reader.headerBytes = 40;
                s->rows = decoder::RowPlacement{};
                s->rows.rowOffset = topDown ? 40 : 40 + (height - 1) * 12;
                if (interlaced) {
                    ASSERT_TRUE(decoder::buildInterlaceRowTable(*s));
                }
                // Every line, as the lines are stored one after another.
                std::vector<bool> seen(height, false);
                for (std::uint32_t line = 0; line < height; ++line) {
                    const std::size_t offset = decoder::nextRowOffset(*s);
                    for (std::uint32_t earlier = 0; earlier <= line; ++earlier) {
                        const std::size_t at = decoder::lineOffset(*s, earlier);
                        ASSERT_EQ((at - 40) % 12, 0u);
                        ASSERT_EQ(
                            decoder::lineOfRow(*s, static_cast<std::uint32_t>((at - 40) / 12)),
                            earlier);
                    }
                    ASSERT_EQ(decoder::lineOffset(*s, line), offset);
                    ASSERT_FALSE(seen[(offset - 40) / 12]);
                    seen[(offset - 40) / 12] = true;
                    decoder::finishRow(*s);
                }
                if (interlaced) decoder::releaseInterlaceRowTable(*s);
            }
        }
    }
}

TEST(RowPlacement, LinesGoBottomUpAndNeverPastTheRows) {
    auto s = std::make_unique<DecoderState>();
    Bytes dib(1064 + 2 * 4, 0);
    s->reader.width = 3;
    s->reader.height = 2;
    s->reader.rowStride = 4;
    s->reader.dibPointer = dib.data();
    s->rows.rowOffset = static_cast<std::uint32_t>(dib.size() - 4);
    const std::uint8_t first[] = {'a', 'b', 'c'}, second[] = {'d', 'e'}, third[] = {'x', 'y', 'z'};
    EXPECT_TRUE(decoder::storeDecodedLine(*s, first, 3));
    EXPECT_FALSE(decoder::storeDecodedLine(*s, second, 2));  // a short last line
    EXPECT_FALSE(decoder::storeDecodedLine(*s, third, 3));   // beyond the picture: dropped
    EXPECT_EQ(Bytes(dib.begin() + 1064, dib.end()), (Bytes{'d', 'e', 0, 0, 'a', 'b', 'c', 0}));
    EXPECT_TRUE(std::all_of(dib.begin(), dib.begin() + 1064, [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace dvx::test
