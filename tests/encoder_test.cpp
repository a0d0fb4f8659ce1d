// GIFENCODE: exact bytes, stream structure, failures and concurrency.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "dorvex_legacy.h"
#include "platform/fault_injection.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

// Small DIBs, some laid out by hand, go through GIFENCODE, and the files are checked at three
// levels: byte for byte against hex text, by field offset, and by unpacking the sub-blocks and
// walking the LZW codes. The failure tests instead check the return value, the captured reports
// and whether a file was left behind. Most tests share one default output name, so a file must be
// decoded again before the next encode replaces it. The last encoder test compares files written
// by parallel threads with files written one at a time.
Bytes hex(const char* text) {
    Bytes out;
    unsigned v;
    int n;
    // The leading blank skips spaces, and %n stores the characters used without counting as a
    // conversion, so 1 means one byte was read. For "01 2C" the first pass moves on by 2 and the
    // second by 3; at the end of the text sscanf returns EOF and the loop stops.
    while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back(static_cast<std::uint8_t>(v));
        text += n;
    }
    return out;
}

// A DIB given directly by its fields and the bytes that follow the colour table.
Bytes rawDib(std::int32_t width, std::int32_t height, int bpp, const Bytes& rgb,
             const Bytes& memoryRows) {
    Picture p;
    p.bpp = bpp;
    p.rgb = rgb;
    // Missing colours become black: an empty rgb at 8 bits gives 768 zero bytes. The table must
    // have its full length, or the rows appended below would start at the wrong offset.
    p.rgb.resize(3 * (std::size_t{1} << bpp), 0);
    Bytes dib = encoderDib(p);  // header and colour table of a 0 x 0 picture
    std::memcpy(dib.data() + 4, &width, 4);
    std::memcpy(dib.data() + 8, &height, 4);
    // Rows go in bottom row first and without padding. For the 2 x 2 example {0, 1, 1, 0} the
    // encoder therefore emits the pixels 1, 0, 0, 1.
    dib.insert(dib.end(), memoryRows.begin(), memoryRows.end());
    return dib;
}

std::string outPath(const std::string& name) {
    return tempDir() + "/" + name;
}

Bytes encode(const Bytes& dib, const std::string& name = "out.gif") {
    std::string path = outPath(name);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
    // after a failure the file is still read and the caller's comparison runs too.
    EXPECT_EQ(GIFENCODE(path.c_str(), dib.data()), 1);
    return readFile(path);
}

// Offset of the LZW minimum code size byte in a file we wrote.
std::size_t codeSizeOffset(int bpp) {
    // 13 is the 6-byte signature plus the 7-byte screen descriptor, and 10 is the image separator
    // plus its 9-byte descriptor. At 1 bit the offset is 13 + 6 + 10 = 29, at 8 bits 13 + 768 + 10
    // = 791.
    return 13 + 3 * (std::size_t{1} << bpp) + 10;
}

struct ExactCase {
    const char* name;
    int width, height, bpp;
    Bytes rgb;
    Bytes memoryRows;
    std::size_t from;  // compare the file from this offset on (0 = whole file)
    const char* expected;
};

TEST(EncoderBytes, ExamplesComeOutExactly) {
    // With the 5003-slot hash, "1" after "16" takes slot (1 << 4) ^ 16 = 0, so key 0 ("0" after
    // "0") is probed on to slot 5002. "157" after "21" starts at slot 2501, already held by "156"
    // after "5", and steps back 2502 to 5002 as well, where it overwrites key 0. The later zeros
    // then miss their string once, which costs one more code: 13 codes of 9 bits fill 15 bytes.
    const Bytes hashPixels = {16, 1, 0, 0, 5, 156, 21, 157, 0, 0, 0, 0};
    Bytes variant = hashPixels;
    // "99" after "21" hashes to the free slot 1573, so key 0 survives and the closing zeros find
    // it at once: 12 codes, 14 bytes.
    variant[7] = 99;
    // clang-format off
    const ExactCase cases[] = {
        {"1x1 bpp 1", 1, 1, 1, {1, 2, 3, 4, 5, 6}, {0}, 0,
         "47 49 46 38 39 61 01 00 01 00 80 00 00 01 02 03 04 05 06 2C 00 00 00 00 01 00 01 "
         "00 00 02 02 44 01 00 3B"},
        {"2x2 bpp 1", 2, 2, 1, {0, 0, 0, 255, 255, 255}, {0, 1, 1, 0}, 0,
         "47 49 46 38 39 61 02 00 02 00 80 00 00 00 00 00 FF FF FF 2C 00 00 00 00 02 00 02 "
         "00 00 02 03 0C 10 05 00 3B"},
        {"bpp 8 hash probe replacing key 0", 12, 1, 8, {}, hashPixels, codeSizeOffset(8),
         "08 0F 00 21 04 00 00 A0 00 A7 0A 9D 00 28 04 10 10 00 3B"},
        {"bpp 8 hash probe keeping key 0", 12, 1, 8, {}, variant, codeSizeOffset(8),
         "08 0E 00 21 04 00 00 A0 00 A7 0A 63 08 12 0C 08 00 3B"},
    };
    // clang-format on
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = encode(rawDib(c.width, c.height, c.bpp, c.rgb, c.memoryRows));
        ASSERT_GE(file.size(), c.from);
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(c.from), file.end()),
                  hex(c.expected));
    }
}

TEST(EncoderBytes, ScreenDescriptorAndCodeSizeFollowBpp) {
    struct {
        int bpp;
        std::uint8_t packed;
        // The packed byte is 0x80 with bpp - 1 in two fields, so 4 bits give 0x80 | 0x30 | 0x03 =
        // 0xB3. The code size follows bpp but is at least 2, which is why 1 and 2 bits agree.
        std::uint8_t codeSize;
    } const cases[] = {{1, 0x80, 2}, {2, 0x91, 2}, {4, 0xB3, 4}, {8, 0xF7, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        Picture p = makePicture(3, 2, c.bpp, Fill::Gradient);
        Bytes file = encode(encoderDib(p));
        ASSERT_GT(file.size(), codeSizeOffset(c.bpp));
        EXPECT_EQ(file[10], c.packed);
        // The whole colour table, red-green-blue, then the image separator.
        EXPECT_EQ(Bytes(file.begin() + 13, file.begin() + 13 + 3 * (1 << c.bpp)), p.rgb);
        EXPECT_EQ(file[13 + 3 * (1 << c.bpp)], 0x2C);
        EXPECT_EQ(file[codeSizeOffset(c.bpp)], c.codeSize);
    }
}

TEST(EncoderBytes, ClrUsedDoesNotShortenTheColourTable) {
    Picture p = makePicture(5, 3, 4, Fill::Gradient);
    Bytes dib = encoderDib(p);
    Bytes expected = encode(dib, "full.gif");
    // These fields are little-endian, so setting the low byte makes the value 2. The file must
    // still carry all 16 colours, 48 bytes.
    dib[32] = 2;  // biClrUsed
    dib[36] = 2;  // biClrImportant
    dib[0] = 12;  // biSize is not looked at either
    EXPECT_EQ(encode(dib, "clrused.gif"), expected);
    ASSERT_GT(expected.size(), 13u + 48u);
    EXPECT_EQ(expected[10], 0xB3);
}

TEST(EncoderBytes, EmptyPictureIsClearThenEnd) {
    for (auto [w, h] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{7, 0}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Bytes file = encode(rawDib(w, h, 1, {}, {}));
        // Code size 2: clear (4) then end (5), three bits each, in one sub-block.
        ASSERT_GE(file.size(), 5u);
        // The low three bits of 0x2C are 100 (4) and the next three 101 (5). Around that byte
        // stand the code size, the length 1, the zero terminator and the trailer.
        EXPECT_EQ(Bytes(file.end() - 5, file.end()), hex("02 01 2C 00 3B"));
        auto decoded = giflibDecode(outPath("out.gif"));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->image.width, std::uint32_t(w));
        EXPECT_EQ(decoded->image.height, std::uint32_t(h));
    }
}

// Sub-blocks of a file we wrote: the lengths, and the code stream they carry.
struct DataBlocks {
    std::vector<std::size_t> lengths;
    Bytes stream;
    // Stays false when the file runs out before a zero length byte.
    bool terminated = false;
};

DataBlocks dataBlocks(const Bytes& file, int bpp) {
    DataBlocks d;
    std::size_t at = codeSizeOffset(bpp) + 1;
    while (at < file.size()) {
        std::size_t n = file[at++];
        if (n == 0) {
            d.terminated = true;
            break;
        }
        d.lengths.push_back(n);
        // The end is clamped to the file, so a cut-off last block gives the bytes that are there
        // while lengths keeps the declared count; the step past the end then stops the loop.
        d.stream.insert(d.stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(std::min(at + n, file.size())));
        at += n;
    }
    return d;
}

// Reads a code stream the way any GIF decoder must: the width grows when the next
// table entry reaches 2^width, up to 12, and returns to the start after a clear.
struct CodeWalk {
    std::vector<int> clearWidths;  // width at which each clear code was read
    std::vector<int> widthAfterClear;
    bool endedCleanly = false;
    std::size_t codes = 0;
};

CodeWalk walkCodes(const Bytes& stream, int rootBits) {
    CodeWalk w;
    const int clear = 1 << rootBits, end = clear + 1;
    int width = rootBits + 1, next = clear + 2;
    bool first = true, justCleared = false;
    std::size_t bit = 0;
    // Stops when fewer bits than one code remain; without an end code before that, endedCleanly
    // stays false.
    while (bit + width <= stream.size() * 8) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit) {
            // Codes are packed from the lowest bit up and may span two or three bytes.
            code |= ((stream[bit / 8] >> (bit % 8)) & 1) << i;
        }
        ++w.codes;
        if (justCleared) {
            w.widthAfterClear.push_back(width);
            justCleared = false;
        }
        if (code == clear) {
            w.clearWidths.push_back(width);
            width = rootBits + 1;
            next = clear + 2;
            first = true;
            justCleared = true;
            continue;
        }
        if (code == end) {
            // Fewer than 8 bits may follow the end code, just the padding of its last byte. The 2
            // x 2 example uses 20 of 24 bits, leaving 4.
            w.endedCleanly = stream.size() * 8 - bit < 8;
            break;
        }
        // The first code after a clear has no predecessor and so adds no entry. With rootBits 2,
        // next starts at 6; the third code after the clear brings it to 8, and the fourth is read
        // with 4 bits. At 4096 entries the table is full and the width stays 12 until a clear.
        if (!first && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12) ++width;
        }
        first = false;
    }
    return w;
}

TEST(EncoderStructure, FullSubBlocksAndTableRestarts) {
    for (int bpp : {1, 4, 8}) {
        SCOPED_TRACE(bpp);
        Picture p = makePicture(601, 403, bpp, Fill::Random, 7 + bpp);
        Bytes file = encode(encoderDib(p));
        DataBlocks d = dataBlocks(file, bpp);
        ASSERT_TRUE(d.terminated);
        ASSERT_GT(d.lengths.size(), 2u);
        for (std::size_t i = 0; i + 1 < d.lengths.size(); ++i) ASSERT_EQ(d.lengths[i], 254u) << i;
        EXPECT_GE(d.lengths.back(), 1u);
        EXPECT_LE(d.lengths.back(), 254u);
        EXPECT_EQ(file.back(), 0x3B);

        const int rootBits = bpp <= 1 ? 2 : bpp;
        CodeWalk w = walkCodes(d.stream, rootBits);
        EXPECT_TRUE(w.endedCleanly);
        // One clear opens the stream, so three mean at least two restarts. Those must come at
        // width 12, since the encoder clears only once its table is full.
        ASSERT_GE(w.clearWidths.size(), 3u);  // random pixels fill the table often
        EXPECT_EQ(w.clearWidths.front(), rootBits + 1);
        for (std::size_t i = 1; i < w.clearWidths.size(); ++i) EXPECT_EQ(w.clearWidths[i], 12);
        for (int width : w.widthAfterClear) EXPECT_EQ(width, rootBits + 1);

        auto back = giflibDecode(outPath("out.gif"));
        ASSERT_TRUE(back && back->complete);
        EXPECT_EQ(back->image.pixels, p.pixels);
    }
}

TEST(EncoderFailures, UnopenableFileIsReported) {
    platform::faults::reset();
    Picture p = makePicture(4, 4, 2, Fill::Gradient);
    Bytes dib = encoderDib(p);
    std::string path = tempDir() + "/no-such-folder/out.gif";
    // The capture has to exist before the call whose reports it collects.
    ReportCapture cap;
    EXPECT_EQ(GIFENCODE(path.c_str(), dib.data()), 0);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].text, "error: could not open output file");
    EXPECT_EQ(cap.reports[0].caption, std::optional<std::string>("File Error"));
    EXPECT_EQ(cap.reports[0].style, 0x1010u);
    EXPECT_FALSE(fileExists(path));
    // The failed open must also give back every block the encoder took.
    EXPECT_EQ(platform::faults::liveGlobalBlocks() + platform::faults::liveLocalBlocks(), 0u);
}

TEST(EncoderFailures, FailedWritesAreReportedOnce) {
    // Small pictures fail only when the stream is flushed; big ones on the way.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{900, 700}}) {
        SCOPED_TRACE(w);
        Picture p = makePicture(w, h, 8, Fill::Random);
        Bytes dib = encoderDib(p);
        // Made anew for each size, so the count of one covers a single call, even when a large
        // picture has many writes that could fail.
        ReportCapture cap;
        // On Linux this device opens normally but refuses every write for lack of space, which
        // gets past the open and reaches the write errors.
        EXPECT_EQ(GIFENCODE("/dev/full", dib.data()), 0);
        ASSERT_EQ(cap.reports.size(), 1u);
        EXPECT_EQ(cap.reports[0].text, "Error writing to gif file");
        EXPECT_EQ(cap.reports[0].caption, std::optional<std::string>("GIF write error"));
        EXPECT_EQ(cap.reports[0].style, 0x1010u);
    }
}

TEST(EncoderFailures, HeadersOutsideTheDefinedRangeCreateNoFile) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        std::uint16_t bpp;
        // clang-format off
    } const cases[] = {
        {"bpp 0", 4, 4, 0},          {"bpp 9", 4, 4, 9},
        {"bpp 24", 4, 4, 24},        {"negative width", -4, 4, 8},
        {"top-down", 4, -4, 8},      {"width 32768", 32768, 1, 8},
        {"height 65537", 1, 65537, 8}, {"width 0x10001", 0x10001, 1, 1},
    };
    // clang-format on
    Bytes dib(40 + 4 * 256 + 64, 0);
    std::string path = outPath("bad.gif");
    ReportCapture cap;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by an earlier case or run would make the check below fail for the wrong
        // reason.
        std::remove(path.c_str());
        std::memcpy(dib.data() + 4, &c.width, 4);
        std::memcpy(dib.data() + 8, &c.height, 4);
        std::memcpy(dib.data() + 14, &c.bpp, 2);
        EXPECT_EQ(GIFENCODE(path.c_str(), dib.data()), 0);
        EXPECT_FALSE(fileExists(path));
    }
    EXPECT_EQ(GIFENCODE(nullptr, dib.data()), 0);
    EXPECT_EQ(GIFENCODE(path.c_str(), nullptr), 0);
    EXPECT_FALSE(fileExists(path));
}

TEST(EncoderConcurrency, ThreadsGetTheBytesOfAOneThreadRun) {
    constexpr int kThreads = 8;
    std::vector<Bytes> dibs, expected;
    for (int t = 0; t < kThreads; ++t) {
        // Size, depth and seed all differ by thread, from 200 x 150 at 1 bit to 459 x 227 at 8
        // bits, so state shared between calls would show up as wrong bytes.
        Picture p = makePicture(200 + 37 * t, 150 + 11 * t, 1 + t, Fill::Random, 100 + t);
        dibs.push_back(encoderDib(p));
        expected.push_back(encode(dibs.back(), "single" + std::to_string(t) + ".gif"));
    }
    std::vector<Bytes> got(kThreads);
    // Each thread writes only its own element, so no lock is needed; -1 marks a thread that never
    // reported.
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the vectors are captured by reference
        // and must outlive the threads, which the join below ensures.
        threads.emplace_back([&, t] {
            std::string path = outPath("thread" + std::to_string(t) + ".gif");
            int ok = 1;
            for (int round = 0; round < 5 && ok; ++round) {
                ok = GIFENCODE(path.c_str(), dibs[t].data());
                // Rereading after each round catches a wrong file even when GIFENCODE returned 1,
                // and a failure in one round ends the loop.
                if (readFile(path) != expected[t]) ok = 0;
            }
            results[t] = ok;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], 1) << t;
}

TEST(ModuleEntries, StubsReturnTheirFixedValues) {
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(___EXPORTEDSTUB(), 0);
}

}  // namespace
}  // namespace dvx::test
