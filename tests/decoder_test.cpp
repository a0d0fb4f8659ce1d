// GIF_FILE_TO_DIB end to end: the DIB it builds, the LZW cases, the block walk,
// damaged and cut files, and round trips through the encoder.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dorvex_legacy.h"
#include "platform/fault_injection.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

std::string writeFixture(const std::string& name, const Bytes& bytes) {
    std::string path = tempDir() + "/" + name;
    writeFile(path, bytes);
    return path;
}

// The whole returned block, or empty when the call gave 0.
Bytes decodeBlock(const std::string& path) {
    HGLOBAL h = GIF_FILE_TO_DIB(path.c_str());
    if (!h) return {};
    Bytes out(GlobalSize(h));
    auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
    std::memcpy(out.data(), p, out.size());
    EXPECT_EQ(GlobalUnlock(h), 0) << "the block comes back unlocked";
    EXPECT_EQ(GlobalFree(h), nullptr);
    return out;
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::uint16_t u16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Pixels of a DIB top row first, each row cut to the width.
std::vector<Bytes> rowsOf(const Bytes& dib) {
    Image im = imageFromDib(dib.data());
    std::vector<Bytes> rows;
    for (std::uint32_t y = 0; y < im.height; ++y) {
        auto at = im.pixels.begin() + static_cast<std::ptrdiff_t>(y * im.width);
        rows.emplace_back(at, at + im.width);
    }
    return rows;
}

TEST(DecoderDib, HeaderFieldsAndRowStride) {
    struct Case {
        std::uint16_t width, height;
        std::uint32_t stride;
    } const cases[] = {{1, 1, 4}, {5, 3, 8}, {8, 2, 8}, {9, 1, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        GifFixture f;
        f.width = c.width;
        f.height = c.height;
        f.globalRgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // four colours
        f.left = 10;
        f.top = 20;                              // placement on the screen does not change the DIB
        f.imageData = {0x02, 0x01, 0x2C, 0x00};  // clear, end: no pixels
        Bytes dib = decodeBlock(writeFixture("header.gif", f.bytes()));
        ASSERT_EQ(dib.size(), 1064 + c.stride * c.height);
        EXPECT_EQ(u32(dib, 0), 40u);
        EXPECT_EQ(u32(dib, 4), c.width);
        EXPECT_EQ(u32(dib, 8), c.height);
        EXPECT_EQ(u16(dib, 12), 1);
        EXPECT_EQ(u16(dib, 14), 8);
        EXPECT_EQ(u32(dib, 16), 0u);
        EXPECT_EQ(u32(dib, 20), c.stride * c.height);
        EXPECT_EQ(u32(dib, 24) | u32(dib, 28) | u32(dib, 32), 0u);
        EXPECT_EQ(u32(dib, 36), 4u);
        // Entries 0-3 hold the colours as blue, green, red, 0; the rest stay zero.
        EXPECT_EQ(Bytes(dib.begin() + 40, dib.begin() + 56),
                  (Bytes{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0}));
        EXPECT_TRUE(std::all_of(dib.begin() + 56, dib.end(), [](auto b) { return b == 0; }));
    }
}

TEST(DecoderDib, EncoderExampleReadsBack) {
    const Bytes file = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x2C, 0x00, 0x00, 0x00, 0x00,
                        0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    Bytes dib = decodeBlock(writeFixture("one.gif", file));
    ASSERT_EQ(dib.size(), 1068u);
    EXPECT_EQ(u32(dib, 20), 4u);
    EXPECT_EQ(u32(dib, 36), 2u);
    EXPECT_EQ(Bytes(dib.begin() + 40, dib.begin() + 48), (Bytes{3, 2, 1, 0, 6, 5, 4, 0}));
    EXPECT_EQ(Bytes(dib.begin() + 1064, dib.end()), (Bytes{0, 0, 0, 0}));
}

// LZW streams given as codes, for a picture of 2 colours (code size 2: clear 4, end 5).
struct LzwCase {
    const char* name;
    std::uint16_t width, height;
    std::vector<std::pair<int, int>> codes;
    std::vector<Bytes> rows;  // top row first; missing rows are all zero
    bool terminate = true;
};

TEST(DecoderLzw, StreamsExpandToTheirPixels) {
    // clang-format off
    const LzwCase cases[] = {
        {"the 2x2 example", 2, 2, {{4, 3}, {1, 3}, {0, 3}, {0, 3}, {1, 4}, {5, 4}}, {{1, 0}, {0, 1}}},
        // 6 = "1 0"; 7 is being defined: "0 0" (the previous string, then its first byte).
        {"code equal to the next slot", 6, 1, {{4, 3}, {1, 3}, {0, 3}, {7, 3}, {6, 4}, {5, 4}},
         {{1, 0, 0, 0, 1, 0}}},
        {"several clears read as one", 3, 1, {{4, 3}, {4, 3}, {4, 3}, {1, 3}, {1, 3}, {0, 3}, {5, 4}},
         {{1, 1, 0}}},
        {"clear then end stores nothing", 2, 1, {{4, 3}, {5, 3}}, {{0, 0}}},
        {"undefined first code after a clear is pixel 0", 3, 1,
         {{4, 3}, {1, 3}, {4, 3}, {7, 3}, {1, 3}, {5, 3}}, {{1, 0, 1}}},
        // Without a leading clear the first code is a root and defines nothing, so
        // code 6 is the first string made: "1 0".
        {"no leading clear", 5, 1, {{1, 3}, {0, 3}, {6, 3}, {5, 4}}, {{1, 0, 1, 0, 0}}},
        {"clear in the middle restarts the table", 4, 1,
         {{4, 3}, {1, 3}, {1, 3}, {4, 3}, {0, 3}, {0, 3}, {5, 3}}, {{1, 1, 0, 0}}},
        {"short last line is kept at the end code", 3, 2, {{4, 3}, {1, 3}, {1, 3}, {0, 3}, {1, 4}, {5, 4}},
         {{1, 1, 0}, {1, 0, 0}}},
        // Cut off after a short line: the complete line stays, the short one is dropped.
        {"no end code", 3, 2, {{4, 3}, {1, 3}, {0, 3}, {1, 3}, {1, 4}}, {{1, 0, 1}}, false},
        // The terminator ends the data like the end code: the short line is kept.
        {"terminator without an end code", 3, 2, {{4, 3}, {1, 3}, {0, 3}, {1, 3}, {1, 4}},
         {{1, 0, 1}, {1, 0, 0}}},
        {"lines beyond the height are dropped", 2, 1,
         {{4, 3}, {1, 3}, {0, 3}, {0, 3}, {1, 4}, {5, 4}}, {{1, 0}}},
        // Clear code after clear code, each followed by two roots (as in pictures
        // written with a clear every few codes); the pair before a clear is forgotten,
        // so 6 after the last clear and a root is the string being defined.
        {"clear, root, root, over and over", 6, 1,
         {{4, 3}, {1, 3}, {0, 3}, {4, 3}, {0, 3}, {1, 3}, {4, 3}, {1, 3}, {1, 3}, {5, 3}},
         {{1, 0, 0, 1, 1, 1}}},
        {"a pair forgotten at the clear after it", 5, 1,
         {{4, 3}, {1, 3}, {0, 3}, {4, 3}, {0, 3}, {6, 3}, {5, 3}}, {{1, 0, 0, 0, 0}}},
        {"a pair kept where no clear follows", 7, 1,
         {{4, 3}, {1, 3}, {6, 3}, {4, 3}, {0, 3}, {1, 3}, {6, 3}, {5, 4}}, {{1, 1, 1, 0, 1, 0, 1}}},
    };
    // clang-format on
    for (const LzwCase& c : cases) {
        SCOPED_TRACE(c.name);
        GifFixture f;
        f.width = c.width;
        f.height = c.height;
        f.imageData = {0x02};
        Bytes blocks = subBlocks(packCodes(c.codes), 255, c.terminate);
        f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
        Bytes dib = decodeBlock(writeFixture("lzw.gif", f.bytes()));
        ASSERT_FALSE(dib.empty());
        std::vector<Bytes> expected = c.rows;
        expected.resize(c.height, Bytes(c.width, 0));
        EXPECT_EQ(rowsOf(dib), expected);
    }
}

TEST(DecoderLzw, FullTableKeepsExpandingWithoutAClear) {
    // Code size 8: after 3838 new strings the width is 12 and the table is full;
    // codes then still expand, and the table stops growing.
    const int kStrings = 4096 - 258;
    std::vector<std::pair<int, int>> codes = {{256, 9}};
    Bytes expected;
    int width = 9, next = 258;
    for (int i = 0; i < kStrings + 40; ++i) {
        int pixel = i % 200;
        codes.push_back({pixel, width});
        expected.push_back(static_cast<std::uint8_t>(pixel));
        if (i > 0 && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
    }
    EXPECT_EQ(width, 12);
    // Code 258 was the first string made: pixels 0 and 1.
    codes.push_back({258, 12});
    expected.push_back(0);
    expected.push_back(1);
    codes.push_back({257, 12});
    GifFixture f;
    f.width = static_cast<std::uint16_t>(expected.size());
    f.height = 1;
    f.globalRgb.assign(768, 7);
    f.imageData = {0x08};
    Bytes blocks = subBlocks(packCodes(codes));
    f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
    Bytes dib = decodeBlock(writeFixture("full.gif", f.bytes()));
    ASSERT_FALSE(dib.empty());
    EXPECT_EQ(rowsOf(dib), std::vector<Bytes>{expected});
}

TEST(DecoderLzw, RootsBeyondAByteKeepTheirLowByte) {
    // Code size 9 has roots up to 511, whose pixel is their low byte, alone or in a
    // string: 514 = "300 302", so the row reads 300 302 300 302 as bytes.
    GifFixture f;
    f.width = 4;
    f.height = 1;
    f.globalRgb.assign(768, 7);
    f.imageData = {0x09};
    Bytes blocks = subBlocks(packCodes({{512, 10}, {300, 10}, {302, 10}, {514, 10}, {513, 10}}));
    f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
    Bytes dib = decodeBlock(writeFixture("root9.gif", f.bytes()));
    ASSERT_FALSE(dib.empty());
    EXPECT_EQ(rowsOf(dib), (std::vector<Bytes>{{44, 46, 44, 46}}));
}

TEST(DecoderLzw, DamagedStreamsEndQuietly) {
    struct Case {
        const char* name;
        Bytes imageData;
        // clang-format off
    } const cases[] = {
        {"code size 1", {0x01, 0x02, 0x44, 0x01, 0x00}},
        {"code size 10", {0x0A, 0x02, 0x44, 0x01, 0x00}},
        {"cut inside the data", {0x02, 0x10, 0x44}},
        {"cut before the code size", {}},
        // Code 7 is beyond the table; its string becomes entry 6, and the next entry,
        // 7, gets itself as its prefix: a chain with no root.
        {"prefix chain that loops", [] {
             Bytes b = {0x02};
             Bytes blocks = subBlocks(packCodes({{4, 3}, {1, 3}, {7, 3}, {6, 3}, {7, 4}, {5, 4}}));
             b.insert(b.end(), blocks.begin(), blocks.end());
             return b;
         }()},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GifFixture f;
        f.width = 64;
        f.height = 64;
        f.imageData = c.imageData;
        f.trailer = false;
        platform::faults::reset();
        Bytes dib = decodeBlock(writeFixture("damaged.gif", f.bytes()));
        ASSERT_EQ(dib.size(), 1064u + 64 * 64) << "the DIB comes back all the same";
        EXPECT_TRUE(std::all_of(dib.begin() + 1064, dib.end(), [](auto b) { return b == 0; }));
        EXPECT_EQ(platform::faults::liveGlobalBlocks() + platform::faults::liveLocalBlocks(), 0u);
    }
}

Bytes plainImage() {
    return {0x02, 0x03, 0x0C, 0x10, 0x05, 0x00};  // the 2x2 example: rows (1,0), (0,1)
}

TEST(DecoderBlocks, ExtensionsAreSkippedWhole) {
    const Bytes gce = {0x21, 0xF9, 0x04, 0x01, 0x2C, 0x2C, 0x00, 0x00};
    const Bytes comment = {0x21, 0xFE, 0x05, ',', ' ', ',', ',', ',', 0x00};
    // clang-format off
    const Bytes app = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                       0x03, 0x01, 0x00, 0x00, 0x00};
    const Bytes plainText = {0x21, 0x01, 0x0C, 0x2C, 0, 0, 0, 0x2C, 0, 0, 0, 8, 8, 1, 0,
                             0x02, 0x2C, 0x2C, 0x00};
    // clang-format on
    struct Case {
        const char* name;
        Bytes before;
        // clang-format off
    } const cases[] = {
        {"graphic control holding 0x2C", gce},
        {"comment with commas", comment},
        {"application, comment, graphic control", [&] {
             Bytes b = app;
             b.insert(b.end(), comment.begin(), comment.end());
             b.insert(b.end(), gce.begin(), gce.end());
             return b;
         }()},
        {"plain text extension", plainText},
        {"stray bytes between blocks", {0x00, 0x11, 0x00}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GifFixture f;
        f.beforeImage = c.before;
        f.imageData = plainImage();
        Bytes dib = decodeBlock(writeFixture("ext.gif", f.bytes()));
        ASSERT_EQ(dib.size(), 1064u + 8);
        EXPECT_EQ(rowsOf(dib), (std::vector<Bytes>{{1, 0}, {0, 1}}));
    }
}

TEST(DecoderBlocks, ColourTables) {
    {
        SCOPED_TRACE("a local table is the image's table");
        GifFixture f;
        f.globalRgb = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
        f.localRgb = {10, 20, 30, 40, 50, 60};
        f.imageData = plainImage();
        Bytes dib = decodeBlock(writeFixture("local.gif", f.bytes()));
        ASSERT_EQ(dib.size(), 1064u + 8);
        EXPECT_EQ(u32(dib, 36), 2u);
        EXPECT_EQ(Bytes(dib.begin() + 40, dib.begin() + 52),
                  (Bytes{30, 20, 10, 0, 60, 50, 40, 0, 0, 0, 0, 0}));
        EXPECT_EQ(rowsOf(dib), (std::vector<Bytes>{{1, 0}, {0, 1}}));
    }
    {
        SCOPED_TRACE("no table at all");
        GifFixture f;
        f.globalRgb.clear();
        f.imageData = plainImage();
        Bytes dib = decodeBlock(writeFixture("notable.gif", f.bytes()));
        ASSERT_EQ(dib.size(), 1064u + 8);
        EXPECT_EQ(u32(dib, 36), 0u);
        EXPECT_TRUE(
            std::all_of(dib.begin() + 40, dib.begin() + 1064, [](auto b) { return b == 0; }));
        EXPECT_EQ(rowsOf(dib), (std::vector<Bytes>{{1, 0}, {0, 1}}));
    }
    {
        // Colour resolution bits without the table flag: there is no table to read.
        SCOPED_TRACE("screen packed byte 0x70");
        GifFixture f;
        f.globalRgb.clear();
        f.imageData = plainImage();
        Bytes file = f.bytes();
        file[10] = 0x70;
        Bytes dib = decodeBlock(writeFixture("x70.gif", file));
        ASSERT_EQ(dib.size(), 1064u + 8);
        EXPECT_EQ(rowsOf(dib), (std::vector<Bytes>{{1, 0}, {0, 1}}));
    }
}

TEST(DecoderBlocks, NoImageOrNotAGifGivesZero) {
    GifFixture good;
    good.imageData = plainImage();
    const Bytes file = good.bytes();
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty file", {}},
        {"not a GIF", Bytes{'P', 'N', 'G', '8', '9', 'a'}},
        {"trailer before the image",
         [] {
             GifFixture f;
             Bytes b = f.bytes();
             b.resize(13 + 6);
             b.push_back(0x3B);
             b.insert(b.end(), {0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0});
             return b;
         }()},
        {"extension cut short",
         [] {
             Bytes b = GifFixture{}.bytes();
             b.resize(13 + 6);
             b.insert(b.end(), {0x21, 0xFE, 0x09, 'a', 'b'});
             return b;
         }()},
    };
    // Every cut inside the header, the colour table and the image descriptor.
    for (std::size_t n : {3u, 6u, 10u, 12u, 15u, 19u, 20u, 24u, 28u}) {
        cases.push_back(
            {"cut at " + std::to_string(n), Bytes(file.begin(), file.begin() + long(n))});
    }
    ReportCapture cap;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        platform::faults::reset();
        EXPECT_EQ(GIF_FILE_TO_DIB(writeFixture("nothing.gif", bytes).c_str()), nullptr);
        EXPECT_EQ(platform::faults::liveGlobalBlocks() + platform::faults::liveLocalBlocks(), 0u);
    }
    EXPECT_TRUE(cap.reports.empty()) << cap.reports.front().text;
}

TEST(DecoderBlocks, UnopenableFileIsReported) {
    // A missing file, and a folder, which opens for reading on some systems but is
    // no file to read on any.
    for (const std::string& path : {tempDir() + "/missing.gif", tempDir()}) {
        SCOPED_TRACE(path);
        ReportCapture cap;
        EXPECT_EQ(GIF_FILE_TO_DIB(path.c_str()), nullptr);
        ASSERT_EQ(cap.reports.size(), 1u);
        EXPECT_EQ(cap.reports[0].text, "file  opening error gifdecod");
        EXPECT_FALSE(cap.reports[0].caption.has_value());
        EXPECT_EQ(cap.reports[0].style, 0x1010u);
    }
    EXPECT_EQ(GIF_FILE_TO_DIB(nullptr), nullptr);
}

TEST(DecoderBlocks, EmptyPicturesStoreNothing) {
    for (auto [w, h, interlaced] : {std::tuple{0, 0, false}, std::tuple{0, 7, true},
                                    std::tuple{9, 0, true}, std::tuple{9, 0, false}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        GifFixture f;
        f.width = static_cast<std::uint16_t>(w);
        f.height = static_cast<std::uint16_t>(h);
        f.interlaced = interlaced;
        f.imageData = {0x02, 0x03, 0x0C, 0x10, 0x05, 0x00};
        Bytes dib = decodeBlock(writeFixture("empty.gif", f.bytes()));
        std::uint32_t stride = (std::uint32_t(w) + 3) & ~3u;
        ASSERT_EQ(dib.size(), 1064u + stride * h);
        EXPECT_TRUE(std::all_of(dib.begin() + 1064, dib.end(), [](auto b) { return b == 0; }));
    }
}

TEST(DecoderRoundTrip, EncodedPicturesReadBack) {
    struct Case {
        int width, height, bpp;
        Fill fill;
        // clang-format off
    } const cases[] = {
        {1, 1, 1, Fill::Flat},      {3, 7, 2, Fill::Random},     {5, 5, 3, Fill::Gradient},
        {17, 9, 4, Fill::Random},   {31, 33, 5, Fill::Stripes},  {63, 2, 6, Fill::Random},
        {127, 129, 7, Fill::Random}, {1023, 767, 8, Fill::Random}, {4001, 1003, 8, Fill::Gradient},
        {2, 3000, 8, Fill::Stripes},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Picture p = makePicture(c.width, c.height, c.bpp, c.fill, 5u + c.bpp);
        Bytes dib = encoderDib(p);
        std::string path = tempDir() + "/roundtrip.gif";
        ASSERT_EQ(GIFENCODE(path.c_str(), dib.data()), 1);
        auto back = dorvexDecode(path);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->width, std::uint32_t(c.width));
        EXPECT_EQ(back->height, std::uint32_t(c.height));
        EXPECT_EQ(Bytes(back->rgb.begin(), back->rgb.begin() + long(p.rgb.size())), p.rgb);
        EXPECT_TRUE(back->pixels == p.pixels);
    }
}

// Writes `p` with giflib, its lines in interlaced order when asked.
bool giflibWrite(const std::string& path, const Picture& p, bool interlaced) {
    int error = 0;
    GifFileType* g = EGifOpenFileName(path.c_str(), false, &error);
    if (!g) return false;
    const int colours = 1 << p.bpp;
    std::vector<GifColorType> table(static_cast<std::size_t>(colours));
    for (int i = 0; i < colours; ++i) {
        table[i] = {p.rgb[3 * i], p.rgb[3 * i + 1], p.rgb[3 * i + 2]};
    }
    ColorMapObject* map = GifMakeMapObject(colours, table.data());
    bool ok = EGifPutScreenDesc(g, p.width, p.height, p.bpp, 0, map) == GIF_OK &&
              EGifPutImageDesc(g, 0, 0, p.width, p.height, interlaced, nullptr) == GIF_OK;
    for (int k = 0; ok && k < p.height; ++k) {
        const int y = interlaced ? static_cast<int>(interlacedRow(k, p.height)) : k;
        Bytes line(p.pixels.begin() + y * p.width, p.pixels.begin() + (y + 1) * p.width);
        ok = EGifPutLine(g, line.data(), p.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    return EGifCloseFile(g, &error) == GIF_OK && ok;
}

// Long strings are copied from where they were made, in pieces where they cross
// the end of a row there or where they are written, and the rows they cross follow
// each other in the file's order, which for an interlaced image is not the
// picture's. Pictures of long runs over narrow and wide rows, plain and interlaced,
// through the DIB and through lines of indices top-down and bottom-up, against
// giflib's reading of giflib's files.
TEST(DecoderLzw, LongStringsAcrossRowsAsGiflibReadsThem) {
    struct Case {
        int width, height, bpp;
        Fill fill;
    } const cases[] = {
        {1, 40, 1, Fill::Flat},       {3, 50, 2, Fill::Stripes},   {9, 33, 1, Fill::Gradient},
        {13, 17, 4, Fill::Stripes},   {64, 64, 2, Fill::Gradient}, {301, 97, 8, Fill::Stripes},
        {1000, 9, 3, Fill::Gradient}, {257, 300, 8, Fill::Flat},
    };
    for (const Case& c : cases) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.width << "x" << c.height << (interlaced ? " interlaced" : ""));
            Picture p = makePicture(c.width, c.height, c.bpp, c.fill, 11u + c.bpp);
            const std::string path = tempDir() + "/long_strings.gif";
            ASSERT_TRUE(giflibWrite(path, p, interlaced));
            auto ref = giflibDecode(path);
            ASSERT_TRUE(ref.has_value() && ref->complete);
            auto ours = dorvexDecode(path);
            ASSERT_TRUE(ours.has_value());
            EXPECT_TRUE(ours->pixels == ref->image.pixels);
            for (int bottomUp : {0, 1}) {
                const std::size_t stride = static_cast<std::size_t>(c.width) + 3;
                Bytes lines(stride * (c.height - 1) + c.width, 0xA5);
                dorvex_decoder* d = dorvex_decoder_new();
                ASSERT_NE(d, nullptr);
                ASSERT_EQ(dorvex_decoder_set_file(d, path.c_str()), DORVEX_OK);
                EXPECT_EQ(
                    dorvex_decoder_decode_indices(d, lines.data(), lines.size(), stride, bottomUp),
                    DORVEX_OK);
                dorvex_decoder_free(d);
                for (int y = 0; y < c.height; ++y) {
                    const std::size_t at = (bottomUp ? c.height - 1 - y : y) * stride;
                    ASSERT_TRUE(std::equal(lines.begin() + at, lines.begin() + at + c.width,
                                           ref->image.pixels.begin() + y * c.width))
                        << "line " << y << (bottomUp ? " bottom-up" : " top-down");
                }
                for (std::size_t at = c.width; at < lines.size(); at += stride) {
                    ASSERT_TRUE(std::all_of(lines.begin() + at, lines.begin() + at + 3,
                                            [](std::uint8_t b) { return b == 0xA5; }))
                        << "between lines at " << at;
                }
            }
        }
    }
}

TEST(DecoderInterlace, LinesLandInTheirRows) {
    // Height 5, lines 0..4 in file order, each filled with its line number: the
    // picture's rows are then 0, 3, 2, 4, 1 (image rows 0, 4, 2, 1, 3 take lines 0..4).
    GifFixture f;
    f.width = 3;
    f.height = 5;
    f.interlaced = true;
    f.globalRgb.assign(3 * 8, 9);
    std::vector<std::pair<int, int>> codes = {{8, 4}};
    for (int line = 0; line < 5; ++line)
        for (int x = 0; x < 3; ++x) codes.push_back({line, 4});
    codes.push_back({9, 4});
    // Every code adds an entry; keep them all at 4 bits by clearing often.
    std::vector<std::pair<int, int>> stream;
    int sinceClear = 0;
    for (auto code : codes) {
        if (code.first < 8 && sinceClear == 5) {
            stream.push_back({8, 4});
            sinceClear = 0;
        }
        stream.push_back(code);
        if (code.first < 8) ++sinceClear;
    }
    f.imageData = {0x03};
    Bytes blocks = subBlocks(packCodes(stream));
    f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
    Bytes dib = decodeBlock(writeFixture("interlaced.gif", f.bytes()));
    ASSERT_FALSE(dib.empty());
    EXPECT_EQ(rowsOf(dib),
              (std::vector<Bytes>{{0, 0, 0}, {3, 3, 3}, {2, 2, 2}, {4, 4, 4}, {1, 1, 1}}));
}

TEST(DecoderBlocks, OnlyTheResultStaysLive) {
    platform::faults::reset();
    GifFixture f;
    f.interlaced = true;
    f.imageData = plainImage();
    HGLOBAL h = GIF_FILE_TO_DIB(writeFixture("live.gif", f.bytes()).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(platform::faults::liveGlobalBlocks(), 1u);
    EXPECT_EQ(platform::faults::liveLocalBlocks(), 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(platform::faults::liveGlobalBlocks(), 0u);
    // A freed handle is stale: every operation on it is harmless.
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), h);
}

}  // namespace
}  // namespace dvx::test
