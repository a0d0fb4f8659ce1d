// Every file of the public corpus decodes to what giflib decodes, as far as the
// manifest vouches for giflib's result, and nothing leaks on any of them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "dorvex_legacy.h"
#include "platform/fault_injection.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

// Turns each manifest row into one test that decodes the GIF through GIF_FILE_TO_DIB and compares
// the result with the stored .ref file. Header, size and colour table come first, then as many
// rows as can be relied on: the least of the reference height, the manifest's partial count and a
// limit worked out from the raw file. That limit comes from firstImageData, which collects the LZW
// bytes, and linesBeforeBadCode, which walks the codes without building pixels.
const std::string kCorpus = DORVEX_TEST_DATA "/corpus";

struct Entry {
    std::string name;
    bool interlaced = false;
    unsigned colours = 0;
    // "fail" ends the test before the reference is read and partial:N caps the rows compared; "ok"
    // and "empty" take the same path.
    std::string giflib;  // ok, empty, fail, partial:N
};

std::vector<Entry> manifest() {
    std::vector<Entry> out;
    for (auto& row : readTsv(kCorpus + "/MANIFEST.tsv")) {
        Entry e;
        e.name = row["name"];
        e.interlaced = row["interlaced"] == "1";
        e.colours =
            row["colours"] == "-" ? 0 : static_cast<unsigned>(std::atoi(row["colours"].c_str()));
        e.giflib = row["giflib"];
        out.push_back(e);
    }
    return out;
}

// The first image's data: its LZW minimum code size (-1 when the file ends first)
// and the payload of its sub-blocks, found by walking the blocks.
struct ImageData {
    // A -1 left here counts as an invalid code size in the test, which then expects zero pixels.
    int codeSize = -1;
    std::uint32_t width = 0;
    Bytes payload;
};

ImageData firstImageData(const Bytes& b) {
    ImageData d;
    // 6 bytes of signature and 7 of screen descriptor.
    std::size_t at = 13;
    if (b.size() < at) return d;
    // The low three bits give the table size: 7 means 3 << 8 = 768 bytes, so the blocks start at
    // 781.
    if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
    while (at < b.size()) {
        std::uint8_t t = b[at++];
        if (t == 0x2C) {
            // `at` is already past the 0x2C, and the descriptor's other 9 bytes must be there
            // before they are read.
            if (at + 9 > b.size()) return d;
            d.width = b[at + 4] | (b[at + 5] << 8);
            std::uint8_t packed = b[at + 8];
            at += 9;
            if (packed & 0x80) at += 3u << ((packed & 7) + 1);
            if (at >= b.size()) return d;
            d.codeSize = b[at++];
            while (at < b.size() && b[at] != 0) {
                // Clips a sub-block that the file cuts short: length 255 with 100 bytes left takes
                // 100, and `at` lands on the end.
                std::size_t n = std::min<std::size_t>(b[at], b.size() - at - 1);
                d.payload.insert(d.payload.end(), b.begin() + long(at + 1),
                                 b.begin() + long(at + 1 + n));
                at += 1 + n;
            }
            return d;
        }
        if (t == 0x3B) return d;
        // Skips the label, the sub-blocks and their zero terminator. A byte that starts no known
        // block is passed over singly.
        if (t == 0x21) {
            ++at;
            while (at < b.size() && b[at] != 0) at += b[at] + 1u;
            ++at;
        }
    }
    return d;
}

// Lines completed before the first code beyond the string table. Such a code has
// no meaning, and giflib's rows after it are its own guess, so they are no
// reference; string lengths are enough to count the pixels before it.
std::uint32_t linesBeforeBadCode(const ImageData& d) {
    // UINT32_MAX means no limit, as the caller takes the minimum. Returning here also keeps a zero
    // width out of the division below.
    if (d.codeSize < 2 || d.codeSize > 9 || d.width == 0) return UINT32_MAX;
    // For code size 8: clear 256, end 257, first free entry 258, codes 9 bits wide.
    const int clear = 1 << d.codeSize, end = clear + 1;
    int width = d.codeSize + 1, next = clear + 2, prev = 0;
    bool first = true;
    // Only lengths are kept. Single-colour entries stay 1, because `next` never drops below clear
    // + 2.
    std::vector<std::uint32_t> length(4096, 1);
    std::uint64_t pixels = 0;
    for (std::size_t bit = 0; bit + width <= d.payload.size() * 8;) {
        int code = 0;
        // Bits come lowest first: with 3-bit codes, byte 0x44 gives 4 (clear for code size 2),
        // then 0.
        for (int i = 0; i < width; ++i, ++bit) code |= ((d.payload[bit / 8] >> (bit % 8)) & 1) << i;
        if (code == clear) {
            width = d.codeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        if (code == end) break;
        // The first code after a clear has no predecessor, so it yields one pixel and adds no
        // table entry.
        if (first) {
            prev = code < clear ? code : 0;
            ++pixels;
            first = false;
            continue;
        }
        if (code > next || (code == next && next >= 4096)) {
            // Rounds down, dropping the unfinished line: 37 pixels at width 10 give 3.
            return static_cast<std::uint32_t>(pixels / d.width);
        }
        // A code equal to `next` names the entry about to be made: the previous string plus one
        // pixel.
        std::uint32_t n = code == next ? length[prev] + 1 : length[code];
        pixels += n;
        if (next < 4096) {
            length[next] = length[prev] + 1;
            // The width grows once `next` no longer fits: from 3 to 4 bits at 8. It stops at 12,
            // and a full table stays in use until a clear.
            if (++next == (1 << width) && width < 12) ++width;
        }
        prev = code;
    }
    return UINT32_MAX;
}

// GoogleTest finds this through Entry's namespace and prints the name instead of raw bytes.
void PrintTo(const Entry& e, std::ostream* os) {
    *os << e.name;
}

class Corpus : public testing::TestWithParam<Entry> {};

TEST_P(Corpus, MatchesGiflibAsFarAsItVouches) {
    const Entry& e = GetParam();
    const std::string path = kCorpus + "/" + e.name;
    const Bytes file = readFile(path);
    platform::faults::reset();

    HGLOBAL h = GIF_FILE_TO_DIB(path.c_str());
    std::optional<Image> ours;
    if (h) {
        auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
        Image im = imageFromDib(dib);
        // DIB rows are padded to four bytes: width 5 gives 8.
        std::uint32_t stride = (im.width + 3) & ~3u;
        std::uint32_t sizeImage, clrImportant;
        std::memcpy(&sizeImage, dib + 20, 4);
        std::memcpy(&clrImportant, dib + 36, 4);
        // 1064 is the 40-byte header plus 256 colours of 4 bytes.
        EXPECT_EQ(GlobalSize(h), 1064u + std::size_t(stride) * im.height);
        EXPECT_EQ(sizeImage, stride * im.height);
        EXPECT_EQ(dib[14], 8);
        if (e.giflib != "fail") {
            EXPECT_EQ(clrImportant, e.colours);
        }
        ours = std::move(im);
        GlobalUnlock(h);
        GlobalFree(h);
    }
    // Stands before the early return so that files giflib cannot read are checked for leaks too.
    EXPECT_EQ(platform::faults::liveGlobalBlocks() + platform::faults::liveLocalBlocks(), 0u);
    if (e.giflib == "fail") return;  // robustness only

    auto ref = readRef(kCorpus + "/" + e.name.substr(0, e.name.size() - 4) + ".ref");
    ASSERT_TRUE(ref.has_value()) << "missing reference";
    ASSERT_TRUE(ours.has_value()) << "giflib reads an image here";
    EXPECT_EQ(ours->width, ref->width);
    EXPECT_EQ(ours->height, ref->height);
    EXPECT_TRUE(ours->rgb == ref->rgb) << "colour table";
    // Already reported above; going on would compare rows of different lengths.
    if (ours->width != ref->width || ours->height != ref->height) return;

    const ImageData data = firstImageData(file);
    const bool zeroByDesign = data.codeSize < 2 || data.codeSize > 9;
    std::uint32_t rows = ref->height;
    if (e.giflib.rfind("partial:", 0) == 0) {
        rows = static_cast<std::uint32_t>(std::atoi(e.giflib.c_str() + 8));
    }
    // With 100 reference rows, partial:60 and a bad code after 42 lines, 42 are compared.
    rows = std::min(rows, linesBeforeBadCode(data));
    const std::uint32_t w = ref->width;
    for (std::uint32_t k = 0; k < rows && w > 0; ++k) {
        // `k` counts lines in stored order, `y` is the place in the picture: in an interlaced
        // image of 8 rows the first three lines are rows 0, 4 and 2.
        std::uint32_t y = e.interlaced ? interlacedRow(k, ref->height) : k;
        const std::uint8_t* got = ours->pixels.data() + std::size_t(y) * w;
        if (zeroByDesign) {
            ASSERT_TRUE(std::all_of(got, got + w, [](auto v) { return v == 0; })) << "row " << y;
        } else {
            ASSERT_EQ(std::memcmp(got, ref->pixels.data() + std::size_t(y) * w, w), 0)
                << "row " << y << " (line " << k << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(manifest()),
                         [](const testing::TestParamInfo<Entry>& info) {
                             // Test names allow only letters, digits and underscores, so a-b.gif
                             // becomes a_b_gif. File names must still differ after that.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace dvx::test
