// SPDX-License-Identifier: MIT
#include "bmp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "console.h"
#include "convert.h"
#include "png.h"

namespace dvx::tool {
namespace {

constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;
constexpr std::uint32_t kAlphaBitFields = 6;
// This header gives compression values 3 and 4 meanings of its own, so code that tests for bit
// fields has to rule this size out first.
constexpr std::uint32_t kOs2HeaderBytes = 64;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// The top byte is widened before its shift because a value of 128 or more moved up 24 bits does
// not fit a signed int; the lower three bytes do fit. Assembling from single bytes also makes
// alignment and the host's byte order irrelevant.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// parseBmpHeader relies on this list for its bounds: any accepted size other than 12 is at least
// 40, so the fields up to offset 39 lie inside the header once its whole length is present.
bool knownHeaderSize(std::uint32_t n) {
    return n == 12 || n == 40 || n == 52 || n == 56 || n == 64 || n == 108 || n == 124;
}

// One channel of a bit-field pixel, scaled to 0..255: a wider field keeps its top
// eight bits, a narrower one is repeated to fill them (5 bits abcde give abcdeabc),
// so that 0 and the field's maximum become 0 and 255.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // The field runs from the lowest to the highest set bit: mask 0x7E0 gives shift 5 and 6 bits.
    // An empty mask has to leave early, as its 32 trailing zeros would make the shift below
    // undefined; it keeps bits at 0.
    explicit Channel(std::uint32_t m) : mask(m) {
        if (m == 0) return;
        shift = std::countr_zero(m);
        bits = std::bit_width(m >> shift);
    }
    // Six bits holding 32 are doubled to 2080 in 12 bits, and dropping the lowest four gives 130.
    // A channel without bits returns 0 before the loop, which could not end if nothing were added
    // to `have`.
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (bits == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
        std::uint32_t out = 0;
        int have = 0;
        while (have < 8) {
            out = (out << bits) | v;
            have += bits;
        }
        return static_cast<std::uint8_t>(out >> (have - 8));
    }
};

// The colours of a direct-colour bitmap, numbered in the order they first appear.
class ColourTable {
  public:
    // This limit keeps each index within one byte, the size of an entry in the index buffers.
    static constexpr int kMaxColours = 256;

    // Bytes of 0xFF make each 16-bit slot -1, the mark of an empty slot.
    ColourTable() { std::memset(slots_, 0xFF, sizeof slots_); }

    // The index of `rgb` (0xRRGGBB), adding it if new; -1 once there would be more
    // than 256.
    int indexOf(std::uint32_t rgb) {
        // Neighbouring pixels often share a colour, so the last answer is tried first. The index
        // test matters before the first colour, when lastRgb_ is 0 and would otherwise pass for
        // black already numbered.
        if (rgb == lastRgb_ && lastIndex_ >= 0) return lastIndex_;
        // Multiplicative hashing: the top 10 bits of the 32-bit product choose one of 1024 slots.
        std::uint32_t slot = (rgb * 2654435761u) >> (32 - kSlotBits);
        // Collisions move on to the next slot, wrapping at the end. The search must end, since at
        // most 256 of the 1024 slots are ever filled and an empty one is therefore reached.
        for (;;) {
            const int index = slots_[slot];
            if (index < 0) break;
            if (colours_[index] == rgb) return remember(rgb, index);
            slot = (slot + 1) & (kSlots - 1);
        }
        // Tested after the search, so a full table still finds the colours it holds; it refuses a
        // new one and stays unchanged.
        if (count_ == kMaxColours) return -1;
        colours_[count_] = rgb;
        slots_[slot] = static_cast<std::int16_t>(count_);
        return remember(rgb, count_++);
    }
    int count() const { return count_; }
    std::uint32_t colour(int i) const { return colours_[i]; }

  private:
    static constexpr int kSlotBits = 10;
    static constexpr std::uint32_t kSlots = 1u << kSlotBits;

    int remember(std::uint32_t rgb, int index) {
        lastRgb_ = rgb;
        lastIndex_ = index;
        return index;
    }

    std::int16_t slots_[kSlots];
    std::uint32_t colours_[kMaxColours] = {};
    int count_ = 0;
    std::uint32_t lastRgb_ = 0;
    int lastIndex_ = -1;
};

// The key of the transparent pixels in a ColourTable, above every colour.
constexpr std::uint32_t kTransparentKey = 0x1000000;

// The pixels of a bitmap read before, of the same size and format, and the indices
// they were given.
struct EarlierPixels {
    const std::uint8_t* top = nullptr;  // its top line
    // Negative for a bitmap stored bottom row first, where the line below lies earlier in the
    // file.
    std::ptrdiff_t step = 0;            // from one line to the one below
    const std::uint8_t* indices = nullptr;
};

// Whether the `Count` bytes (a multiple of 8) at `a` and at `b` are the same.
template <int Count>
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b) {
    // Differences are gathered without an early exit, so the fixed number of steps has no branch
    // on the data. The memcpy loads allow pixels at any alignment.
    std::uint64_t differ = 0;
    for (int i = 0; i < Count; i += 8) {
        std::uint64_t u, v;
        std::memcpy(&u, a + i, 8);
        std::memcpy(&v, b + i, 8);
        differ |= u ^ v;
    }
    return differ == 0;
}

// Numbers the pixels of a bitmap of `Bytes` (3 or 4) bytes a pixel stored as blue,
// green, red (and, with `alpha`, alpha) into `out`, `width` indices a line; false
// past 256 colours. A pixel as the one before it takes its index again, without
// a lookup; with `earlier` (whose colours `table` holds as it numbered them), eight
// pixels as they were there take their indices from it.
template <int Bytes, typename Row>
bool numberPlainPixels(ColourTable& table, const Row& fileRow, std::int32_t width,
                       std::int32_t height, bool alpha, const EarlierPixels* earlier,
                       std::uint8_t* out) {
    // Eight pixels are 24 or 32 bytes, both multiples of 8 as sameBytes requires, and their
    // indices are eight bytes.
    constexpr std::int32_t kRun = 8;
    std::uint32_t last = 0;
    // No pixel has been numbered yet while this is negative; without that mark a first pixel of
    // value 0 would match `last` and take an index that does not exist.
    int index = -1;
    for (std::int32_t y = 0; y < height; ++y, out += width) {
        const std::uint8_t* p = fileRow(y);
        const std::uint8_t* before = earlier ? earlier->top + earlier->step * y : nullptr;
        const std::uint8_t* beforeIndices =
            earlier ? earlier->indices + std::size_t(y) * width : nullptr;
        for (std::int32_t x = 0; x < width;) {
            const std::int32_t x0 = x;
            // The width test keeps the comparison inside the line, so a tail of fewer than eight
            // pixels is numbered one by one.
            if (earlier && x + kRun <= width && sameBytes<kRun * Bytes>(p, before + x * Bytes)) {
                // The copied indices are valid because the table was filled with the earlier
                // picture's colours in the same order. `last` and `index` are left alone: they
                // still belong together, as an index never changes once given.
                std::memcpy(out + x, beforeIndices + x, kRun);
                x += kRun, p += kRun * Bytes;
                continue;
            }
            // After a mismatch up to 32 pixels are numbered singly before another comparison is
            // tried, so a changed area does not pay for a failed comparison every eight pixels.
            // Without an earlier picture the whole line is done in one stretch.
            const std::int32_t end = earlier ? std::min(x0 + 4 * kRun, width) : width;
            for (; x < end; ++x, p += Bytes) {
                const std::uint32_t v = Bytes == 3 ? p[0] | (p[1] << 8) | (p[2] << 16) : le32(p);
                if (v != last || index < 0) {
                    last = v;
                    // Alpha is the top byte, so comparing the whole pixel with 0x80000000 tests
                    // for alpha below 128: 0x7FFF0000 becomes the transparent key and 0x80FF0000
                    // the colour 0xFF0000. Transparent pixels share the one key whatever colour
                    // they carry.
                    index =
                        table.indexOf(alpha && v < 0x80000000u ? kTransparentKey : v & 0xFFFFFF);
                    if (index < 0) return false;
                }
                out[x] = static_cast<std::uint8_t>(index);
            }
        }
    }
    return true;
}

// Whether the bitmap's pixels are run-length encoded: RLE8 at 8 bits per pixel or
// RLE4 at 4.
bool runLengthEncoded(const BmpHeader& h) {
    return (h.compression == kRle8 && h.bitCount == 8) ||
           (h.compression == kRle4 && h.bitCount == 4);
}

// Decodes the RLE8 (`bits` 8) or RLE4 (`bits` 4) pixels of a bitmap, the `count`
// bytes at `data`, into `out`: `width` indices a row, top row first. The stream
// fills the rows bottom up; pixels it does not reach (skipped by a delta, or left
// by an early end of line or of the bitmap) are index 0. What falls outside the
// image is dropped: the pixels of a run past the end of its row (some writers
// encode a row's padding too), and anything after a delta or an end of line has
// moved past the right edge or the top row. The stream must reach its
// end-of-bitmap mark within `count` bytes: otherwise false, with `reason`.
bool decodeRunLengths(const std::uint8_t* data, std::size_t count, int bits, std::int32_t width,
                      std::int32_t height, std::uint8_t* out, std::string& reason) {
    std::fill(out, out + std::size_t(width) * height, std::uint8_t{0});
    // The position, clamped to the image: y counts rows from the bottom, and x ==
    // width or y == height is past the edge, where pixels are dropped.
    std::int32_t x = 0, y = 0;
    std::size_t at = 0;
    // Stores pixel i of a run, pixel(i) its index, where the position is inside.
    auto put = [&](unsigned pixels, auto pixel) {
        if (y < height) {
            const std::int32_t kept =
                std::min<std::int32_t>(static_cast<std::int32_t>(pixels), width - x);
            std::uint8_t* p = out + std::size_t(height - 1 - y) * width + x;
            for (std::int32_t i = 0; i < kept; ++i) p[i] = pixel(static_cast<unsigned>(i));
        }
        x = std::min<std::int32_t>(x + static_cast<std::int32_t>(pixels), width);
    };
    for (;;) {
        if (count - at < 2) break;
        const unsigned first = data[at], second = data[at + 1];
        at += 2;
        if (first > 0) {
            // A run of `first` pixels: one index, or two alternating in RLE4.
            put(first, [&](unsigned i) {
                return static_cast<std::uint8_t>(bits == 8    ? second
                                                 : i % 2 == 0 ? second >> 4
                                                              : second & 0x0F);
            });
        } else if (second == 0) {  // end of line
            x = 0;
            y = std::min(y + 1, height);
        } else if (second == 1) {  // end of bitmap
            return true;
        } else if (second == 2) {  // delta: right and up
            if (count - at < 2) break;
            x = std::min<std::int32_t>(x + data[at], width);
            y = std::min<std::int32_t>(y + data[at + 1], height);
            at += 2;
        } else {
            // An absolute run of `second` pixels, its bytes padded to a 16-bit word.
            const std::size_t bytes = bits == 8 ? second : (second + 1) / 2;
            if (count - at < bytes) break;
            const std::uint8_t* run = data + at;
            put(second, [&](unsigned i) {
                return static_cast<std::uint8_t>(bits == 8    ? run[i]
                                                 : i % 2 == 0 ? run[i / 2] >> 4
                                                              : run[i / 2] & 0x0F);
            });
            at += std::min(bytes + bytes % 2, count - at);
        }
    }
    reason = "file ends inside the RLE pixel data, before its end-of-bitmap mark";
    return false;
}

// The least depth whose table has room for the index: 3 gives 2 bits, 4 gives 3 bits. The result
// stays within 1 to 8, so a single colour still takes one bit.
int bitsFor(int highestIndex) {
    int bpp = 1;
    while (bpp < 8 && (1 << bpp) <= highestIndex) ++bpp;
    return bpp;
}

std::string sideError(const char* what, std::int64_t value) {
    return "image is " + std::to_string(value) + " pixels " + what + "; a GIF made here can be " +
           "at most " + std::to_string(kMaxEncodeSide);
}

}  // namespace

std::string headerKindName(std::uint32_t headerBytes) {
    switch (headerBytes) {
        case 12:
            return "BITMAPCOREHEADER";
        case 40:
            return "BITMAPINFOHEADER";
        case 52:
            return "BITMAPV2INFOHEADER";
        case 56:
            return "BITMAPV3INFOHEADER";
        case 64:
            return "OS/2 BITMAPINFOHEADER2";
        case 108:
            return "BITMAPV4HEADER";
        case 124:
            return "BITMAPV5HEADER";
        default:
            return "unknown header";
    }
}

std::string compressionName(std::uint32_t compression, std::uint32_t headerBytes) {
    // Values other than these two fall through to the names shared with the Windows headers.
    if (headerBytes == kOs2HeaderBytes) {
        if (compression == 3) return "Huffman 1D";
        if (compression == 4) return "RLE24";
    }
    switch (compression) {
        case 0:
            return "none (BI_RGB)";
        case 1:
            return "RLE8 (BI_RLE8)";
        case 2:
            return "RLE4 (BI_RLE4)";
        case 3:
            return "bit fields (BI_BITFIELDS)";
        case 4:
            return "JPEG (BI_JPEG)";
        case 5:
            return "PNG (BI_PNG)";
        case 6:
            return "bit fields with alpha (BI_ALPHABITFIELDS)";
        case 11:
            return "CMYK (BI_CMYK)";
        case 12:
            return "CMYK RLE8 (BI_CMYKRLE8)";
        case 13:
            return "CMYK RLE4 (BI_CMYKRLE4)";
        default:
            return "unknown (" + std::to_string(compression) + ")";
    }
}

// Meant to be asked again as more of the file arrives, since each answer depends on fields within
// the length given before. With a 40-byte header and compression 3 the answers are 18, 54 and then
// 66. An unknown header size stays at 18, which is enough for parseBmpHeader to refuse it.
std::size_t bmpHeadBytes(const std::uint8_t* file, std::size_t size) {
    constexpr std::size_t kSizeKnown = kFileHeaderBytes + 4;
    if (size < kSizeKnown) return kSizeKnown;
    const std::uint32_t headerBytes = le32(file + kFileHeaderBytes);
    if (!knownHeaderSize(headerBytes)) return kSizeKnown;
    const std::size_t head = kFileHeaderBytes + headerBytes;
    // The compression field is read only when the whole header is there; larger headers have room
    // for the masks inside.
    if (headerBytes != 40 || size < head) return head;
    // A 40-byte header is followed by its masks when the compression says so.
    const std::uint32_t compression = le32(file + kFileHeaderBytes + 16);
    return compression == kBitFields        ? head + 12
           : compression == kAlphaBitFields ? head + 16
                                            : head;
}

// Each group of fields is read after the length has been checked for it. Success means the headers
// are readable, not that the bitmap can be encoded: odd depths, other compressions and negative
// widths pass here and are refused by encodableBmpBytes.
bool parseBmpHeader(const std::uint8_t* file, std::size_t size, BmpHeader& h, std::string& reason) {
    h = BmpHeader{};
    if (size < 2 || file[0] != 'B' || file[1] != 'M') {
        reason = size >= 4 && std::memcmp(file, "GIF8", 4) == 0
                     ? "not a BMP file (it is a GIF file: use 'dorvex decode')"
                     : "not a BMP file";
        return false;
    }
    if (size < kFileHeaderBytes + 4) {
        reason = "file ends inside the BMP header";
        return false;
    }
    h.bfSize = le32(file + 2);
    h.bfOffBits = le32(file + 10);
    h.headerBytes = le32(file + 14);
    if (!knownHeaderSize(h.headerBytes)) {
        reason = "unsupported BMP header of " + std::to_string(h.headerBytes) + " bytes";
        return false;
    }
    if (size < kFileHeaderBytes + h.headerBytes) {
        reason = "file ends inside the BMP header";
        return false;
    }
    const std::uint8_t* info = file + kFileHeaderBytes;
    // The core header stores its sides as unsigned 16-bit values, so its height is never negative,
    // and its missing compression field leaves the default of 0, uncompressed.
    if (h.headerBytes == 12) {
        h.width = le16(info + 4);
        h.height = le16(info + 6);
        h.planes = le16(info + 8);
        h.bitCount = le16(info + 10);
        h.paletteEntryBytes = 3;
    } else {
        h.width = static_cast<std::int32_t>(le32(info + 4));
        h.height = static_cast<std::int32_t>(le32(info + 8));
        h.planes = le16(info + 12);
        h.bitCount = le16(info + 14);
        h.compression = le32(info + 16);
        h.sizeImage = le32(info + 20);
        h.xPelsPerMeter = static_cast<std::int32_t>(le32(info + 24));
        h.yPelsPerMeter = static_cast<std::int32_t>(le32(info + 28));
        h.clrUsed = le32(info + 32);
        h.clrImportant = le32(info + 36);
    }
    h.paletteOffset = kFileHeaderBytes + h.headerBytes;
    if (h.headerBytes != kOs2HeaderBytes &&
        (h.compression == kBitFields || h.compression == kAlphaBitFields)) {
        h.hasMasks = true;
        const int count = h.compression == kAlphaBitFields ? 4 : 3;
        if (h.headerBytes == 40) {
            // The masks follow the header, ahead of any colour table.
            if (size < h.paletteOffset + 4u * count) {
                reason = "file ends inside the BMP header";
                return false;
            }
            for (int i = 0; i < count; ++i) h.masks[i] = le32(file + h.paletteOffset + 4 * i);
            // The colour table begins behind the masks, so the offset has to move before the table
            // and pixel positions are worked out from it.
            h.paletteOffset += 4 * count;
        } else {
            // Larger headers hold the masks themselves from offset 40. A 52-byte header ends after
            // blue, so alpha at offset 52 is read from 56 bytes up.
            for (int i = 0; i < 3; ++i) h.masks[i] = le32(info + 40 + 4 * i);
            if (h.headerBytes >= 56) h.masks[3] = le32(info + 52);
        }
    }
    if (h.headerBytes >= 108) h.colourSpace = le32(info + 56);

    if (h.bitCount >= 1 && h.bitCount <= 8) {
        const std::uint32_t full = 1u << h.bitCount;
        // A count of 0 stands for the full table, and a larger count is cut to it: at 4 bits, 0
        // and 20 both give 16 entries, while 10 gives 10.
        h.paletteEntries = h.clrUsed != 0 && h.clrUsed < full ? h.clrUsed : full;
        // A file whose pixels start inside that table has the entries that fit.
        if (h.bfOffBits >= h.paletteOffset) {
            // With the table at 54, pixels at 94 and four-byte entries, 10 entries fit; a partial
            // entry is not counted.
            const std::uint32_t fit = (h.bfOffBits - h.paletteOffset) / h.paletteEntryBytes;
            if (fit < h.paletteEntries) h.paletteEntries = fit;
        }
    }
    // A pixel offset that points into the headers is not used; the rows are then taken to follow
    // the colour table. An 8-bit file with offset 0 and a 40-byte header gets 54 + 256 * 4 = 1078.
    h.pixelOffset = h.bfOffBits >= h.paletteOffset
                        ? h.bfOffBits
                        : h.paletteOffset + std::uint64_t{h.paletteEntries} * h.paletteEntryBytes;
    // Widened before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart in 32 bits.
    const std::uint64_t absWidth = h.width < 0 ? -std::int64_t{h.width} : h.width;
    // Rows are rounded up to whole 32-bit units: 5 pixels of 24 bits are 120 bits, which take 4
    // units, or 16 bytes.
    h.rowBytes = (absWidth * h.bitCount + 31) / 32 * 4;
    return true;
}

bool encodableBmpBytes(const BmpHeader& h, std::uint64_t& bytes, std::string& reason) {
    const bool bitFields = h.hasMasks && (h.bitCount == 16 || h.bitCount == 32);
    const bool runLengths = runLengthEncoded(h);
    if ((h.compression == kRle8 || h.compression == kRle4) && !runLengths) {
        reason = "compression " + compressionName(h.compression, h.headerBytes) + " needs " +
                 (h.compression == kRle8 ? "8" : "4") + " bits per pixel, not " +
                 std::to_string(h.bitCount);
        return false;
    }
    if (h.compression != kRgb && !bitFields && !runLengths) {
        reason = "compression " + compressionName(h.compression, h.headerBytes) +
                 " is not supported; save the bitmap uncompressed (or as RLE8 or RLE4) "
                 "and encode that";
        return false;
    }
    if (runLengths && h.height < 0) {
        reason =
            "a top-down bitmap (negative height) cannot be RLE compressed; the file is "
            "not valid";
        return false;
    }
    switch (h.bitCount) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            reason = std::to_string(h.bitCount) + " bits per pixel is not a BMP pixel format";
            return false;
    }
    if (h.width < 0) {
        reason = "invalid width " + std::to_string(h.width);
        return false;
    }
    const std::int64_t absHeight = h.height < 0 ? -std::int64_t{h.height} : h.height;
    if (h.width > kMaxEncodeSide) {
        reason = sideError("wide", h.width);
        return false;
    }
    if (absHeight > kMaxEncodeSide) {
        reason = sideError("high", absHeight);
        return false;
    }
    bytes = h.paletteOffset;
    if (h.bitCount <= 8) {
        bytes += std::uint64_t{h.paletteEntries} * h.paletteEntryBytes;
    }
    if (runLengths && h.width > 0 && absHeight > 0) {
        // The stream's length is what the header says, or what the least compact
        // stream of runs of one pixel takes, whichever is more: the file is read up
        // to there or to its end, and the stream must end within what was read.
        const std::uint64_t loosest = (2 * std::uint64_t(h.width) + 2) * absHeight + 2;
        bytes = std::max(bytes, h.pixelOffset + std::max<std::uint64_t>(h.sizeImage, loosest));
    } else if (h.width > 0 && absHeight > 0) {
        const std::uint64_t lastRow = (std::uint64_t(h.width) * h.bitCount + 7) / 8;
        bytes =
            std::max(bytes, h.pixelOffset + h.rowBytes * std::uint64_t(absHeight - 1) + lastRow);
    }
    return true;
}

bool BmpPicture::read(const std::uint8_t* file, std::size_t size, std::string& reason,
                      bool withAlpha, const BmpPicture* previous) {
    picture_ = dorvex_picture_init();
    transparent_ = -1;
    tooManyColours_ = false;
    plainBytes_ = 0;
    std::memset(palette_, 0, sizeof palette_);
    indices_.clear();
    BmpHeader h;
    std::uint64_t needed = 0;
    if (!parseBmpHeader(file, size, h, reason) || !encodableBmpBytes(h, needed, reason)) {
        return false;
    }
    const std::int32_t width = h.width;
    const std::int32_t height = h.height < 0 ? -h.height : h.height;
    const bool topDown = h.height < 0;

    if (h.bitCount <= 8 &&
        h.paletteOffset + std::uint64_t{h.paletteEntries} * h.paletteEntryBytes > size) {
        reason = "file ends inside the colour table";
        return false;
    }
    const bool runLengths = runLengthEncoded(h);
    if (runLengths ? h.pixelOffset > size : needed > size) {
        reason = "file ends inside the pixel data";
        return false;
    }
    picture_.width = static_cast<std::uint32_t>(width);
    picture_.height = static_cast<std::uint32_t>(height);
    picture_.palette = palette_;
    if (width == 0 || height == 0) {
        picture_.bits_per_pixel = 1;
        picture_.stride = static_cast<std::size_t>(width);
        return true;
    }
    // The file's row holding image row y (0 = top).
    auto fileRow = [&](std::int32_t y) {
        const std::int64_t stored = topDown ? y : height - 1 - y;
        return file + h.pixelOffset + h.rowBytes * stored;
    };

    if (h.bitCount <= 8) {
        const int bits = h.bitCount;
        const unsigned valueMask = (1u << bits) - 1;
        int highest = -1;
        if (runLengths) {
            indices_.resize(std::size_t(width) * height);
            // The stream is read no further than the most it may take, as the tool
            // reads no more of a file or a pipe: the same bitmap either way.
            const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(size, needed));
            if (!decodeRunLengths(file + h.pixelOffset, end - h.pixelOffset, bits, width, height,
                                  indices_.data(), reason)) {
                return false;
            }
            highest = *std::max_element(indices_.begin(), indices_.end());
        }
        // First pass for the highest index, which sets the size of the table.
        for (std::int32_t y = 0; y < height && !runLengths; ++y) {
            const std::uint8_t* row = fileRow(y);
            if (bits == 8) {
                highest = std::max<int>(highest, *std::max_element(row, row + width));
                continue;
            }
            for (std::int32_t x = 0; x < width; ++x) {
                const std::size_t bit = std::size_t(x) * bits;
                const int v = (row[bit / 8] >> (8 - bits - bit % 8)) & valueMask;
                if (v > highest) highest = v;
            }
        }
        if (highest >= static_cast<int>(h.paletteEntries)) {
            reason = "pixel value " + std::to_string(highest) +
                     " has no colour in the colour table of " + std::to_string(h.paletteEntries) +
                     (h.paletteEntries == 1 ? " entry" : " entries");
            return false;
        }
        const int bpp = bitsFor(highest);
        const std::uint32_t copied = std::min<std::uint32_t>(h.paletteEntries, 1u << bpp);
        for (std::uint32_t i = 0; i < copied; ++i) {
            const std::uint8_t* entry = file + h.paletteOffset + i * h.paletteEntryBytes;
            std::memcpy(palette_ + 4 * i, entry, 3);  // blue, green, red; reserved stays 0
        }
        picture_.bits_per_pixel = static_cast<unsigned>(bpp);
        if (runLengths) {
            picture_.pixels = indices_.data();
            picture_.stride = static_cast<std::size_t>(width);
            return true;
        }
        if (bits == 8) {
            // The rows are the indices: encoded where they are.
            picture_.pixels = file + h.pixelOffset;
            picture_.stride = static_cast<std::size_t>(h.rowBytes);
            picture_.bottom_up = topDown ? 0 : 1;
            return true;
        }
        indices_.resize(std::size_t(width) * height);
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = fileRow(y);
            std::uint8_t* out = indices_.data() + std::size_t(y) * width;
            for (std::int32_t x = 0; x < width; ++x) {
                const std::size_t bit = std::size_t(x) * bits;
                out[x] =
                    static_cast<std::uint8_t>((row[bit / 8] >> (8 - bits - bit % 8)) & valueMask);
            }
        }
        picture_.pixels = indices_.data();
        picture_.stride = static_cast<std::size_t>(width);
        return true;
    }

    // Direct colour: number the colours, then size the table to them.
    std::uint32_t masks[3];
    const bool bitFields = h.hasMasks && (h.bitCount == 16 || h.bitCount == 32);
    if (h.bitCount == 24) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    } else if (bitFields) {
        std::memcpy(masks, h.masks, sizeof masks);
    } else if (h.bitCount == 16) {
        masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
    } else {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
    // Pixels below half opacity become one transparent entry, numbered as a colour.
    const bool alpha = withAlpha && bitFields && h.masks[3] != 0;
    const Channel opacity(alpha ? h.masks[3] : 0);
    const int pixelBytes = h.bitCount / 8;

    auto table = std::make_unique<ColourTable>();
    indices_.resize(std::size_t(width) * height);
    // Past 256 colours, every pixel is walked again to count them all for the message.
    auto tooMany = [&] {
        std::vector<std::uint64_t> seen((kTransparentKey >> 6) + 1, 0);
        std::uint64_t count = 0;
        for (std::int32_t y = 0; y < height; ++y) {
            const std::uint8_t* p = fileRow(y);
            for (std::int32_t x = 0; x < width; ++x, p += pixelBytes) {
                const std::uint32_t v = pixelBytes == 2   ? le16(p)
                                        : pixelBytes == 3 ? p[0] | (p[1] << 8) | (p[2] << 16)
                                                          : le32(p);
                const std::uint32_t rgb = alpha && opacity(v) < 128
                                              ? kTransparentKey
                                              : (red(v) << 16) | (green(v) << 8) | blue(v);
                std::uint64_t& word = seen[rgb >> 6];
                const std::uint64_t bit = std::uint64_t{1} << (rgb & 63);
                count += (word & bit) == 0;
                word |= bit;
            }
        }
        return std::to_string(count) + " different colours" +
               (alpha ? " (the transparent pixels count as one)" : "") +
               ", more than the 256 a GIF holds (reduce the colours first)";
    };
    // Eight bits a channel, red above green above blue, and alpha, if any, in the top
    // byte (24-bit bitmaps, and what decode --frames writes): the pixel is its colour.
    const bool plainBytes = (pixelBytes == 3 || pixelBytes == 4) && masks[0] == 0xFF0000 &&
                            masks[1] == 0xFF00 && masks[2] == 0xFF &&
                            (!alpha || h.masks[3] == 0xFF000000u);
    if (plainBytes) {
        EarlierPixels earlier;
        const bool fromPrevious = previous && previous->plainBytes_ == pixelBytes &&
                                  previous->plainAlpha_ == alpha &&
                                  previous->picture_.width == picture_.width &&
                                  previous->picture_.height == picture_.height;
        if (fromPrevious) {
            for (int i = 0; i < previous->colourCount_; ++i) {
                const std::uint8_t* entry = previous->palette_ + 4 * i;
                table->indexOf(i == previous->keyIndex_
                                   ? kTransparentKey
                                   : std::uint32_t{entry[2]} << 16 | entry[1] << 8 | entry[0]);
            }
            earlier = {previous->topRow_, previous->rowStep_, previous->indices_.data()};
        }
        auto number = [&](ColourTable& t, const EarlierPixels* e) {
            return pixelBytes == 3
                       ? numberPlainPixels<3>(t, fileRow, width, height, false, e, indices_.data())
                       : numberPlainPixels<4>(t, fileRow, width, height, alpha, e, indices_.data());
        };
        bool ok = number(*table, fromPrevious ? &earlier : nullptr);
        if (!ok && fromPrevious) {
            // Too many colours with the previous picture's: this one's alone.
            table = std::make_unique<ColourTable>();
            ok = number(*table, nullptr);
        }
        if (!ok) {
            reason = tooMany();
            tooManyColours_ = true;
            return false;
        }
        plainBytes_ = pixelBytes;
        plainAlpha_ = alpha;
        topRow_ = fileRow(0);
        rowStep_ = topDown ? static_cast<std::ptrdiff_t>(h.rowBytes)
                           : -static_cast<std::ptrdiff_t>(h.rowBytes);
    }
    for (std::int32_t y = 0; y < height && !plainBytes; ++y) {
        const std::uint8_t* p = fileRow(y);
        std::uint8_t* out = indices_.data() + std::size_t(y) * width;
        for (std::int32_t x = 0; x < width; ++x, p += pixelBytes) {
            std::uint32_t v = pixelBytes == 2   ? le16(p)
                              : pixelBytes == 3 ? p[0] | (p[1] << 8) | (p[2] << 16)
                                                : le32(p);
            const std::uint32_t rgb = alpha && opacity(v) < 128
                                          ? kTransparentKey
                                          : (red(v) << 16) | (green(v) << 8) | blue(v);
            const int index = table->indexOf(rgb);
            if (index < 0) {
                reason = tooMany();
                tooManyColours_ = true;
                return false;
            }
            out[x] = static_cast<std::uint8_t>(index);
        }
    }
    colourCount_ = table->count();
    keyIndex_ = -1;
    for (int i = 0; i < table->count(); ++i) {
        const std::uint32_t rgb = table->colour(i);
        if (rgb == kTransparentKey) keyIndex_ = i;
        palette_[4 * i] = static_cast<std::uint8_t>(rgb);
        palette_[4 * i + 1] = static_cast<std::uint8_t>(rgb >> 8);
        palette_[4 * i + 2] = static_cast<std::uint8_t>(rgb >> 16);
    }
    // The entry is the transparent one when a pixel has it: numbered on from the
    // previous picture's table, it may be there unused.
    if (keyIndex_ >= 0 && std::memchr(indices_.data(), keyIndex_, indices_.size())) {
        transparent_ = keyIndex_;
    }
    picture_.bits_per_pixel = static_cast<unsigned>(bitsFor(table->count() - 1));
    picture_.pixels = indices_.data();
    picture_.stride = static_cast<std::size_t>(width);
    return true;
}

void BmpPicture::setTransparent(int index) {
    transparent_ = -1;
    if (index < 0 || index >= (1 << picture_.bits_per_pixel)) return;
    for (std::uint32_t y = 0; y < picture_.height; ++y) {
        if (std::memchr(picture_.pixels + std::size_t{y} * picture_.stride, index,
                        picture_.width)) {
            transparent_ = index;
            return;
        }
    }
}

bool readRgbaPixels(const std::uint8_t* file, std::size_t size, bool withAlpha, int transparent,
                    RgbaPixels& out, std::string& reason) {
    BmpHeader h;
    std::uint64_t needed = 0;
    if (!parseBmpHeader(file, size, h, reason) || !encodableBmpBytes(h, needed, reason)) {
        return false;
    }
    // Four bytes a pixel, for the library to reduce: within the limit a PNG has.
    const std::uint64_t absHeight = h.height < 0 ? -std::int64_t{h.height} : h.height;
    if (std::uint64_t(h.width) * absHeight > kMaxReadPixels) {
        reason = "the image is " + pixelsText(std::uint64_t(h.width), absHeight) +
                 ", more than the limit of " + std::to_string(kMaxReadPixels) +
                 " pixels for reducing its colours";
        return false;
    }
    if (h.bitCount <= 8) {
        // Through the table: the indices as the encoder would take them.
        BmpPicture picture;
        if (!picture.read(file, size, reason)) return false;
        const dorvex_picture& p = picture.picture();
        out.width = p.width;
        out.height = p.height;
        out.pixels.resize(std::size_t{p.width} * p.height * 4);
        for (std::uint32_t y = 0; y < p.height; ++y) {
            const std::uint8_t* line =
                p.pixels + std::size_t{p.bottom_up ? p.height - 1 - y : y} * p.stride;
            std::uint8_t* rgba = out.pixels.data() + std::size_t{y} * p.width * 4;
            for (std::uint32_t x = 0; x < p.width; ++x, rgba += 4) {
                const std::uint8_t* entry = p.palette + 4 * line[x];
                rgba[0] = entry[2];
                rgba[1] = entry[1];
                rgba[2] = entry[0];
                rgba[3] = withAlpha && line[x] == transparent ? 0 : 255;
            }
        }
        return true;
    }
    if (needed > size) {
        reason = "file ends inside the pixel data";
        return false;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(h.width);
    const std::uint32_t height =
        static_cast<std::uint32_t>(h.height < 0 ? -std::int64_t{h.height} : h.height);
    std::uint32_t masks[3] = {0xFF0000, 0xFF00, 0xFF};
    const bool bitFields = h.hasMasks && (h.bitCount == 16 || h.bitCount == 32);
    if (bitFields) {
        std::memcpy(masks, h.masks, sizeof masks);
    } else if (h.bitCount == 16) {
        masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
    const bool alpha = withAlpha && bitFields && h.masks[3] != 0;
    const Channel opacity(alpha ? h.masks[3] : 0);
    const int pixelBytes = h.bitCount / 8;
    out.width = width;
    out.height = height;
    out.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint64_t stored = h.height < 0 ? y : height - 1 - y;
        const std::uint8_t* p = file + h.pixelOffset + h.rowBytes * stored;
        std::uint8_t* rgba = out.pixels.data() + std::size_t{y} * width * 4;
        for (std::uint32_t x = 0; x < width; ++x, p += pixelBytes, rgba += 4) {
            const std::uint32_t v = pixelBytes == 2   ? le16(p)
                                    : pixelBytes == 3 ? p[0] | (p[1] << 8) | (p[2] << 16)
                                                      : le32(p);
            rgba[0] = red(v);
            rgba[1] = green(v);
            rgba[2] = blue(v);
            rgba[3] = alpha ? opacity(v) : 255;
        }
    }
    return true;
}

std::uint8_t* makeBitmapFile(ReadBuffer& file, std::uint32_t width, std::uint32_t height, int bits,
                             std::uint32_t entries, std::uint8_t*& palette, std::size_t& rowBytes) {
    // 32 bits: a BITMAPV4HEADER with the masks of blue, green, red, alpha bytes.
    const bool direct = bits == 32;
    const std::uint32_t infoBytes = direct ? 108 : 40;
    const std::uint32_t tableBytes = direct ? 0 : 4 * entries;
    const std::uint32_t offset =
        static_cast<std::uint32_t>(kFileHeaderBytes) + infoBytes + tableBytes;
    const std::uint64_t row = (std::uint64_t{width} * static_cast<unsigned>(bits) + 31) / 32 * 4;
    const std::uint64_t total = offset + row * height;
    if (total > SIZE_MAX / 2 || total > UINT32_MAX) throw std::bad_alloc();
    file.clear();
    file.reserve(static_cast<std::size_t>(total));
    std::uint8_t* f = file.data();
    std::memset(f, 0, offset);
    f[0] = 'B';
    f[1] = 'M';
    put32(f + 2, static_cast<std::uint32_t>(total));
    put32(f + 10, offset);
    std::uint8_t* info = f + kFileHeaderBytes;
    put32(info, infoBytes);
    put32(info + 4, width);
    put32(info + 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));  // top-down
    put16(info + 12, 1);
    put16(info + 14, static_cast<std::uint32_t>(bits));
    put32(info + 16, direct ? kBitFields : kRgb);
    put32(info + 32, direct ? 0 : entries);
    if (direct) {
        put32(info + 40, 0xFF0000);
        put32(info + 44, 0xFF00);
        put32(info + 48, 0xFF);
        put32(info + 52, 0xFF000000u);
    }
    file.setSize(static_cast<std::size_t>(total));
    palette = f + kFileHeaderBytes + infoBytes;
    rowBytes = static_cast<std::size_t>(row);
    return f + offset;
}

// Reads the header size at offset 0 and the depth at offset 14, so `dib` must hold at least 16
// bytes. For an 8-bit DIB with a 40-byte header the pixel offset is 14 + 40 + 4 * 256 = 1078.
void makeFileHeader(const std::uint8_t* dib, std::size_t dibBytes,
                    std::uint8_t fileHeader[kFileHeaderBytes]) {
    // The decoder's DIB holds the whole table of its depth, whatever biClrUsed says.
    const std::uint32_t infoBytes = le32(dib);
    const std::uint32_t bitCount = le16(dib + 14);
    // Depths above 8 are taken to have no colour table, so their pixels directly follow the info
    // header.
    const std::uint32_t entries = bitCount <= 8 ? 1u << bitCount : 0;
    std::memset(fileHeader, 0, kFileHeaderBytes);
    fileHeader[0] = 'B';
    fileHeader[1] = 'M';
    put32(fileHeader + 2, static_cast<std::uint32_t>(kFileHeaderBytes + dibBytes));
    put32(fileHeader + 10, static_cast<std::uint32_t>(kFileHeaderBytes + infoBytes + 4 * entries));
}

}  // namespace dvx::tool
