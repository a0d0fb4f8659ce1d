// A large image expanded in pieces by several threads gives the same block as the
// usual decode, byte for byte, for every stream: pieces cut at each clear code or
// at few, interlaced or not, ended early, damaged.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "decoder/gif_decoder.h"
#include "dorvex.h"
#include "encoder/gif_encoder.h"
#include "platform/fault_injection.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

// Helpers that run on this thread (offer and withdraw do nothing), or on
// `threads` threads of their own, each expanding pieces until none is left.
class CountingHelpers final : public decoder::ExpansionHelpers {
  public:
    explicit CountingHelpers(int threads) {
        for (int i = 0; i < threads; ++i)
            tables_.push_back(std::make_unique<decoder::PieceTables>());
    }
    void offer(decoder::SharedExpansion& work) override {
        ++offers;
        for (auto& t : tables_) {
            running_.emplace_back([&work, table = t.get()] { decoder::helpExpand(work, *table); });
        }
    }
    void withdraw(decoder::SharedExpansion&) override {
        for (std::thread& t : running_) t.join();
        running_.clear();
    }
    int offers = 0;

  private:
    std::vector<std::unique_ptr<decoder::PieceTables>> tables_;
    std::vector<std::thread> running_;
};

Bytes blockBytes(platform::Handle h) {
    Bytes out;
    if (!h) return out;
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(static_cast<HGLOBAL>(h)));
    out.assign(p, p + GlobalSize(static_cast<HGLOBAL>(h)));
    GlobalUnlock(static_cast<HGLOBAL>(h));
    GlobalFree(static_cast<HGLOBAL>(h));
    return out;
}

Bytes usualDecode(const std::string& path) {
    auto state = std::make_unique<decoder::DecoderState>();
    return blockBytes(decoder::gifFileToDib(*state, path.c_str()));
}

// Decodes `path` in pieces of `piecePixels` (an image of any size is shared) and
// checks the block against the usual decode; the number of times pieces were offered.
int expectSameInPieces(const std::string& path, std::uint64_t piecePixels, int threads) {
    SCOPED_TRACE(path + ", pieces of " + std::to_string(piecePixels) + " pixels, " +
                 std::to_string(threads) + " helper threads");
    const Bytes expected = usualDecode(path);
    auto state = std::make_unique<decoder::DecoderState>();
    decoder::PieceTables tables;
    CountingHelpers helpers(threads);
    const Bytes got = blockBytes(decoder::gifFileToDibShared(*state, path.c_str(), helpers, tables,
                                                             decoder::ShareSizes{1, piecePixels}));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(platform::faults::liveGlobalBlocks() + platform::faults::liveLocalBlocks(), 0u);
    return helpers.offers;
}

std::string encodedPicture(const std::string& name, const Picture& picture) {
    const std::string path = tempDir() + "/" + name;
    Bytes dib = encoderDib(picture);
    auto state = std::make_unique<encoder::EncoderState>();
    EXPECT_EQ(encoder::gifEncode(*state, path.c_str(), dib.data()), 1);
    return path;
}

// A picture of `width` x `height` whose data is `codes` at code size `rootBits`.
std::string codeStreamFile(const std::string& name, std::uint16_t width, std::uint16_t height,
                           std::uint8_t rootBits, const std::vector<std::pair<int, int>>& codes,
                           bool terminate = true) {
    GifFixture f;
    f.width = width;
    f.height = height;
    f.globalRgb.assign(std::size_t{3} << rootBits > 768 ? 768 : std::size_t{3} << rootBits, 9);
    f.imageData = {rootBits};
    Bytes blocks = subBlocks(packCodes(codes), 255, terminate);
    f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
    f.trailer = terminate;
    const std::string path = tempDir() + "/" + name;
    writeFile(path, f.bytes());
    return path;
}

TEST(DecoderShared, EncodedPicturesMatchInAnyCut) {
    // Noise fills the table every few thousand pixels: many clear codes. A flat
    // picture makes long strings, and odd widths put piece ends inside rows.
    const std::string files[] = {
        encodedPicture("noise.gif", makePicture(301, 207, 8, Fill::Random, 3)),
        encodedPicture("noise4.gif", makePicture(640, 97, 4, Fill::Random, 4)),
        encodedPicture("flat.gif", makePicture(1001, 999, 8, Fill::Flat)),
        encodedPicture("gradient.gif", makePicture(517, 300, 8, Fill::Gradient)),
        encodedPicture("stripes1.gif", makePicture(333, 211, 1, Fill::Stripes)),
    };
    for (const std::string& path : files) {
        for (std::uint64_t piece : {1ull, 777ull, 100000ull}) {
            for (int threads : {0, 3}) expectSameInPieces(path, piece, threads);
        }
    }
    // Noise is cut into many pieces, and they are offered to the helpers.
    EXPECT_GT(expectSameInPieces(files[0], 1, 2), 0);
}

TEST(DecoderShared, CorpusFilesMatch) {
    // Files of other encoders: interlaced, early clear codes, local colour tables.
    const char* names[] = {"giflib_treescap-interlaced.gif",
                           "giflib_porsche.gif",
                           "giflib_fire.gif",
                           "giflib_welcome2.gif",
                           "giflib_solid2.gif",
                           "giflib_tests_wedge.gif"};
    for (const char* name : names) {
        const std::string path = std::string(DORVEX_TEST_DATA) + "/corpus/" + name;
        for (std::uint64_t piece : {1ull, 5000ull}) expectSameInPieces(path, piece, 2);
    }
}

TEST(DecoderShared, StreamEndsAndDamageMatch) {
    // Code size 2: clear 4, end 5. Each case is decoded in pieces and the usual way.
    struct Case {
        const char* name;
        std::uint16_t width, height;
        std::vector<std::pair<int, int>> codes;
        bool terminate = true;
        bool shared = true;  // whether the first pass takes it; a damaged stream is not
    };
    // clang-format off
    const Case cases[] = {
        {"clear codes between strings", 4, 3,
         {{4, 3}, {1, 3}, {1, 3}, {6, 3}, {4, 3}, {0, 3}, {0, 3}, {6, 3}, {4, 3}, {4, 3}, {1, 3},
          {0, 3}, {6, 3}, {5, 4}}},
        {"code equal to the next slot", 6, 2, {{4, 3}, {1, 3}, {0, 3}, {7, 3}, {6, 4}, {4, 4}, {1, 3}, {6, 3}, {5, 3}}},
        {"short last line at the end code", 3, 3, {{4, 3}, {1, 3}, {1, 3}, {4, 3}, {0, 3}, {1, 3}, {5, 3}}},
        {"terminator without an end code", 3, 3, {{4, 3}, {1, 3}, {0, 3}, {4, 3}, {1, 3}, {1, 3}}},
        {"codes after the last row", 2, 1, {{4, 3}, {1, 3}, {4, 3}, {0, 3}, {7, 3}, {7, 3}}},
        {"no end code before the file ends", 3, 2, {{4, 3}, {1, 3}, {0, 3}, {4, 3}, {1, 3}}, false, false},
        {"code beyond the table", 4, 2, {{4, 3}, {1, 3}, {4, 3}, {0, 3}, {7, 3}, {0, 3}, {5, 4}}, true, false},
        {"undefined code after a clear", 3, 1, {{4, 3}, {1, 3}, {4, 3}, {7, 3}, {1, 3}, {5, 3}}, true, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            codeStreamFile("stream.gif", c.width, c.height, 2, c.codes, c.terminate);
        for (int threads : {0, 2}) {
            EXPECT_EQ(expectSameInPieces(path, 1, threads) > 0, c.shared) << "pieces offered";
        }
    }
}

TEST(DecoderShared, FullTableAndWideRootsMatch) {
    // No clear code once the table is full: the strings keep their 12-bit codes.
    std::vector<std::pair<int, int>> codes = {{256, 9}};
    int width = 9, next = 258;
    for (int i = 0; i < 5000; ++i) {
        codes.push_back({(i * 7) % 256, width});
        if (i > 0 && next < 4096 && ++next == (1 << width) && width < 12) ++width;
    }
    codes.push_back({300, 12});
    codes.push_back({256, 12});
    for (int i = 0; i < 50; ++i) codes.push_back({i % 3, 9});
    codes.push_back({257, 9});
    expectSameInPieces(codeStreamFile("full.gif", 97, 60, 8, codes), 1, 2);

    // Code size 9: roots above 255 give their low byte.
    expectSameInPieces(codeStreamFile("wide.gif", 5, 2, 9,
                                      {{512, 10},
                                       {300, 10},
                                       {302, 10},
                                       {514, 10},
                                       {512, 10},
                                       {511, 10},
                                       {514, 10},
                                       {513, 10}}),
                       1, 2);
}

}  // namespace
}  // namespace dvx::test
