// SPDX-License-Identifier: MIT
// Windows bitmap files: the header fields, the file the decoder's DIB becomes, and
// the picture the encoder takes made out of any uncompressed bitmap.
#ifndef DORVEX_TOOLS_BMP_H
#define DORVEX_TOOLS_BMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dorvex.h"

namespace dvx::tool {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFileHeaderBytes = 14;
// The file header, the largest info header and the bit-field masks that may follow
// a 40-byte one: all a bitmap's headers.
inline constexpr std::size_t kMaxHeadBytes = kFileHeaderBytes + 124 + 16;

// The fields of a bitmap file's two headers, as stored (the info header's fields
// widened; a 12-byte core header fills the ones it has).
struct BmpHeader {
    std::uint32_t bfSize = 0;
    std::uint32_t bfOffBits = 0;
    std::uint32_t headerBytes = 0;  // 12, 40, 52, 56, 64, 108 or 124
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative: rows stored top row first
    std::uint16_t planes = 0;
    std::uint16_t bitCount = 0;
    std::uint32_t compression = 0;
    std::uint32_t sizeImage = 0;
    std::int32_t xPelsPerMeter = 0;
    std::int32_t yPelsPerMeter = 0;
    std::uint32_t clrUsed = 0;
    std::uint32_t clrImportant = 0;
    bool hasMasks = false;  // bit fields in use: red, green, blue, alpha masks
    std::uint32_t masks[4] = {0, 0, 0, 0};
    std::uint32_t colourSpace = 0;  // V4 and V5 headers

    // The colour table: where it starts, its entries (3 bytes in a core header, 4
    // otherwise) and how many of them the pixels may use.
    std::uint32_t paletteOffset = 0;
    std::uint32_t paletteEntryBytes = 4;
    std::uint32_t paletteEntries = 0;
    // Where the rows start and how long each is, padded to four bytes.
    std::uint64_t pixelOffset = 0;
    std::uint64_t rowBytes = 0;
};

// The bytes of the headers that the first `size` bytes of a file say it has: 18
// until the info header's size is known, then the file header, the info header and
// the masks behind it. Always at least `size` once `size` reaches that length.
std::size_t bmpHeadBytes(const std::uint8_t* file, std::size_t size);

// Reads the headers of a bitmap file from its first `size` bytes (bmpHeadBytes of
// them are enough). On failure sets `reason`, for instance "not a BMP file".
bool parseBmpHeader(const std::uint8_t* file, std::size_t size, BmpHeader& header,
                    std::string& reason);

// Name of the header kind ("BITMAPINFOHEADER", ...) and of a compression value.
std::string headerKindName(std::uint32_t headerBytes);
std::string compressionName(std::uint32_t compression, std::uint32_t headerBytes);

// Checks that the bitmap is one the encoder takes (uncompressed, bit fields, RLE8
// at 8 bits per pixel or RLE4 at 4 stored bottom-up; a pixel format, sides within
// the GIF's limits) and sets `bytes` to the length of the file up to the end of its
// last row, or for RLE the most its stream may take: all of the file that is read.
bool encodableBmpBytes(const BmpHeader& header, std::uint64_t& bytes, std::string& reason);

// A bitmap as the GIF encoder takes it: palette indices and a colour table of
// 2^bits entries, bits the least of 1..8 whose colours hold every index used.
// Paletted bitmaps keep their indices (8-bit rows are used where they are in the
// file; RLE8 and RLE4 ones are decoded, what their runs put outside the image
// dropped, and fail when the stream ends before its end-of-bitmap mark); direct colour ones (16,
// 24, 32 bits) get a table of their colours in the order they first appear from the top row down,
// and fail when they have more than 256.
class BmpPicture {
  public:
    // Reads the picture out of the `size` bytes of `file`, which must stay as they
    // are while the picture is used. With `withAlpha`, a direct-colour bitmap with an
    // alpha mask has its pixels of alpha below 128 (of 255) given one entry of their
    // own, black, which transparent() names; other pixels are opaque. Without it
    // alpha is ignored.
    //
    // With `previous`, a picture read before whose file is still as it was: when the
    // two are direct-colour bitmaps of eight bits a channel of the same size and
    // format, the colours are numbered on from its table (its entries first), and
    // runs of pixels as they are there take its indices; should the two hold more
    // than 256 colours together, this picture's colours are numbered alone.
    bool read(const std::uint8_t* file, std::size_t size, std::string& reason,
              bool withAlpha = false, const BmpPicture* previous = nullptr);
    // The picture for dorvex_encoder_encode_*; valid while this object and the file are.
    const dorvex_picture& picture() const { return picture_; }
    // The entry of the transparent pixels; -1 when there are none.
    int transparent() const { return transparent_; }
    // Makes `index` the entry of the transparent pixels when a pixel has it (a
    // paletted picture's own transparent entry).
    void setTransparent(int index);
    // Whether the last read failed for more than 256 colours alone.
    bool tooManyColours() const { return tooManyColours_; }

  private:
    dorvex_picture picture_ = dorvex_picture_init();
    int transparent_ = -1;
    bool tooManyColours_ = false;
    std::uint8_t palette_[1024] = {};  // blue, green, red, 0 an entry
    Bytes indices_;                    // when the file's rows are not indices already
    // A direct-colour bitmap's table: its entries and the one of the transparent
    // pixels (which, numbered on from another table, none may have).
    int colourCount_ = 0;
    int keyIndex_ = -1;
    // For a bitmap of eight bits a channel, its bytes a pixel (else 0), whether it
    // had alpha, and where its lines are in the file.
    int plainBytes_ = 0;
    bool plainAlpha_ = false;
    const std::uint8_t* topRow_ = nullptr;
    std::ptrdiff_t rowStep_ = 0;
};

// A picture's pixels as red, green, blue and alpha, the top line first.
struct RgbaPixels {
    std::uint32_t width = 0, height = 0;
    Bytes pixels;  // width * 4 bytes a line
};

// The pixels of the bitmap file of `size` bytes at `file` (any that BmpPicture reads,
// whatever its colours): paletted ones through their table, the entry `transparent`
// (unless -1) clear when `withAlpha`; direct-colour ones through their masks, with
// the alpha of an alpha mask when `withAlpha`; all others opaque. At most
// kMaxReadPixels pixels, checked before the pixels are read. False, `reason` set, on
// failure.
bool readRgbaPixels(const std::uint8_t* file, std::size_t size, bool withAlpha, int transparent,
                    RgbaPixels& out, std::string& reason);

class ReadBuffer;

// Makes `file` a top-down bitmap file of `width` x `height` pixels, for BmpPicture
// to read a picture decoded from another format: of `bits` 1, 2, 4 or 8 with a table
// of `entries` colours (4 bytes each, at `palette`, for the caller to fill), or of 32
// bits blue, green, red and alpha (an alpha mask in its header). The pixels are left
// for the caller: returns where they start, `rowBytes` apart. The sides must be within
// kMaxEncodeSide; throws std::bad_alloc when the file would not fit in memory.
std::uint8_t* makeBitmapFile(ReadBuffer& file, std::uint32_t width, std::uint32_t height, int bits,
                             std::uint32_t entries, std::uint8_t*& palette, std::size_t& rowBytes);

// The 14-byte file header for a packed DIB of `dibBytes` bytes that starts with a
// BITMAPINFOHEADER: the pixels lie behind its colour table.
void makeFileHeader(const std::uint8_t* dib, std::size_t dibBytes,
                    std::uint8_t fileHeader[kFileHeaderBytes]);

// Width and height limits of the GIF encoder.
inline constexpr std::int32_t kMaxEncodeSide = 32767;

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_BMP_H
