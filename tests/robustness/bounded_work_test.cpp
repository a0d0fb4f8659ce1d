// Bounded work: a few bytes that declare a huge picture cost no more than the
// bytes they hold, and no code stream, however crafted, keeps the decoder going.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

#include "lzw_streams.h"
#include "robustness_support.h"

namespace dvx::test {
namespace {

// 65535 x 65535 declared, two colours, and a code stream of one pixel (5): clear,
// 5, end at 9 bits. The DIB this asks for is 4 GiB; the data fills one pixel.
Bytes hugeDeclaration(bool interlaced) {
    return gifWithCodes(65535, 65535, 8, {{256, 9}, {5, 9}, {257, 9}}, interlaced);
}

class HugeDeclaration : public testing::TestWithParam<bool> {};

TEST_P(HugeDeclaration, TouchesOnlyWhatItDecodes) {
#if DORVEX_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps shadow memory for the whole 4 GiB block";
#endif
#if DORVEX_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer's allocator clears the whole 4 GiB block";
#endif
    const bool interlaced = GetParam();
    ScratchFile file(interlaced ? "huge-interlaced.gif" : "huge.gif");
    writeFile(file.path(), hugeDeclaration(interlaced));

    // In a child, so that the peak memory measured is this decode's alone.
    ChildResult child = runInChild([&](int out) {
        struct rusage before, after;
        ::getrusage(RUSAGE_SELF, &before);
        HGLOBAL h = GIF_FILE_TO_DIB(file.c_str());
        std::ostringstream report;
        if (h) {
            const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
            // The top image row is the last row in memory; rows are 65536 bytes.
            const std::size_t top = 1064 + std::size_t{65534} * 65536;
            report << GlobalSize(h) << ' ' << int{dib[top]} << ' ' << int{dib[top + 1]};
            ::getrusage(RUSAGE_SELF, &after);
            GlobalUnlock(h);
            GlobalFree(h);
            report << ' ' << after.ru_maxrss - before.ru_maxrss;
        }
        writeAll(out, report.str());
    });
    ASSERT_TRUE(child.exitedCleanly) << "the decoding child ended with status " << child.status;
    std::istringstream in(child.output);
    std::size_t size = 0;
    int first = -1, second = -1;
    long grownKiB = -1;
    ASSERT_TRUE(in >> size >> first >> second >> grownKiB) << child.output;
    EXPECT_EQ(size, 1064 + std::size_t{65536} * 65535);
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 0);
    EXPECT_LT(grownKiB, 256 * 1024) << "peak memory grew by " << grownKiB << " KiB";
}

INSTANTIATE_TEST_SUITE_P(Decoder, HugeDeclaration, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "interlaced" : "plain");
                         });

// A walk of frames of one pixel on a screen of 2^28 pixels (the default limit), all
// restoring to the previous canvas, drawn with the draw-only call: the canvas is
// made once and each frame touches its own pixel, so the memory used stays near
// what the frames touch, not a 1 GiB copy of the canvas per frame (nor a second
// canvas).
TEST(TinyFramesOnAHugeScreen, TouchOnlyWhatTheyDraw) {
#if DORVEX_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer keeps shadow memory for the whole 1 GiB canvas";
#endif
#if DORVEX_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer's allocator clears the whole 1 GiB canvas";
#endif
    Bytes gif = gifScreen(16384, 16384, {0, 0, 0, 255, 255, 255}, 0);
    constexpr int kFrames = 200;
    for (int k = 0; k < kFrames; ++k) {
        const auto left = static_cast<std::uint16_t>(k * 81 % 16384);
        const auto top = static_cast<std::uint16_t>(k * 163 % 16384);
        // Disposal 3, a 1 x 1 frame, data: clear, 1, end (code size 2).
        const Bytes frame = {0x21,
                             0xF9,
                             4,
                             3 << 2,
                             0,
                             0,
                             0,
                             0,
                             0x2C,
                             static_cast<std::uint8_t>(left),
                             static_cast<std::uint8_t>(left >> 8),
                             static_cast<std::uint8_t>(top),
                             static_cast<std::uint8_t>(top >> 8),
                             1,
                             0,
                             1,
                             0,
                             0,
                             2,
                             2,
                             0x4C,
                             0x01,
                             0};
        gif.insert(gif.end(), frame.begin(), frame.end());
    }
    gif.push_back(0x3B);
    ChildResult child = runInChild([&](int out) {
        struct rusage before, after;
        ::getrusage(RUSAGE_SELF, &before);
        dorvex_decoder* d = dorvex_decoder_new();
        dorvex_decoder_set_memory(d, gif.data(), gif.size());
        dorvex_frame_info f = dorvex_frame_info_init();
        int drawn = 0;
        while (dorvex_decoder_next_frame(d, &f) == DORVEX_OK &&
               dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0) == DORVEX_OK) {
            ++drawn;
        }
        dorvex_decoder_free(d);
        ::getrusage(RUSAGE_SELF, &after);
        std::ostringstream report;
        report << drawn << ' ' << after.ru_maxrss - before.ru_maxrss;
        writeAll(out, report.str());
    });
    ASSERT_TRUE(child.exitedCleanly) << "the walking child ended with status " << child.status;
    std::istringstream in(child.output);
    int drawn = 0;
    long grownKiB = -1;
    ASSERT_TRUE(in >> drawn >> grownKiB) << child.output;
    EXPECT_EQ(drawn, kFrames);
    EXPECT_LT(grownKiB, 64 * 1024) << "peak memory grew by " << grownKiB << " KiB";
}

// Streams built to send the decoder round in circles. Each must end (a hang is
// caught by the test's timeout), give a DIB with nothing reported, and leave no
// block; `firstRow` is what the first row must hold when the stream fixes it.
struct Crafted {
    const char* name;
    int rootBits;
    std::vector<std::pair<int, int>> codes;
    std::vector<std::uint8_t> firstRow;  // empty: not fixed by the stream
};

std::vector<Crafted> craftedStreams() {
    std::vector<Crafted> out;
    // Code 7 beyond the table, then 7 again as the string being defined: entry 7
    // gets itself as prefix. The third 7 walks that chain, which has no root, and
    // decoding stops there, after the row 1 1 1 0.
    out.push_back(
        {"self_prefix", 2, withDecoderWidths(2, {4, 1, 7, 7, 7, 1, 2, 3, 5}), {1, 1, 1, 0}});

    // Entry 259 takes the code beyond the table 500 as prefix; once entry 500 is
    // made with 259 as prefix, 500 and 259 point at each other.
    std::vector<int> cycle = {256, 65, 500, 258};
    for (int slot = 260; slot < 499; ++slot) cycle.push_back(1);
    cycle.insert(cycle.end(), {259, 1, 500, 500, 259, 1, 2, 257});
    out.push_back({"two_entry_cycle", 8, withDecoderWidths(8, cycle), {}});

    // Every code the largest its width allows, so always beyond the table until
    // it is full; then the chains made of them are walked.
    out.push_back({"always_beyond_the_table",
                   8,
                   generatedCodes(8, 6000, [](int width) { return (1 << width) - 1; }),
                   {}});

    // Random codes with a clear now and then.
    std::mt19937 rng(20240601);
    out.push_back({"random_codes",
                   5,
                   generatedCodes(5, 40000,
                                  [&](int width) {
                                      const int c = static_cast<int>(rng() % (1u << width));
                                      return c == 33 ? 34
                                                     : (rng() % 500 == 0 ? 32 : c);  // no end code
                                  }),
                   {}});
    return out;
}

void PrintTo(const Crafted& c, std::ostream* os) {
    *os << c.name;
}

class CraftedStreams : public testing::TestWithParam<Crafted> {};

TEST_P(CraftedStreams, EndWithoutFault) {
    const Crafted& c = GetParam();
    ScratchFile file(std::string(c.name) + ".gif");
    writeFile(file.path(), gifWithCodes(4, 64, c.rootBits, c.codes));
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "plain");
        writeFile(file.path(), gifWithCodes(4, 64, c.rootBits, c.codes, interlaced));
        ReportCapture reports;
        const std::optional<Bytes> dib = decodeBlock(file.path());
        ASSERT_TRUE(dib.has_value()) << "damaged data still gives the DIB";
        EXPECT_TRUE(reports.reports.empty());
        EXPECT_TRUE(noLiveBlocks());
        if (!c.firstRow.empty()) {
            const Image im = imageFromDib(dib->data());
            EXPECT_TRUE(std::equal(c.firstRow.begin(), c.firstRow.end(), im.pixels.begin()));
            EXPECT_TRUE(std::all_of(im.pixels.begin() + 4, im.pixels.end(), [](std::uint8_t v) {
                return v == 0;
            })) << "decoding stops at the chain without a root";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Decoder, CraftedStreams, testing::ValuesIn(craftedStreams()),
                         [](const testing::TestParamInfo<Crafted>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace dvx::test
