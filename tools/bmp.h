// Windows bitmap files: the header fields, the file the decoder's DIB becomes, and
// the packed DIB the encoder reads made out of any uncompressed bitmap.
#ifndef DORVEX_TOOLS_BMP_H
#define DORVEX_TOOLS_BMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvx::tool {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFileHeaderBytes = 14;

// The fields of a bitmap file's two headers, as stored (the info header's fields
// widened; a 12-byte core header fills the ones it has).
struct BmpHeader {
    std::uint64_t fileBytes = 0;  // actual size of the file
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

// Reads the headers of a bitmap file held in memory. On failure sets `reason`, for
// instance "not a BMP file".
bool parseBmpHeader(const std::uint8_t* file, std::size_t size, BmpHeader& header,
                    std::string& reason);

// Name of the header kind ("BITMAPINFOHEADER", ...) and of a compression value.
std::string headerKindName(std::uint32_t headerBytes);
std::string compressionName(std::uint32_t compression, std::uint32_t headerBytes);

// The 14-byte file header for a packed DIB of `dibBytes` bytes that starts with a
// BITMAPINFOHEADER: the pixels lie behind its colour table.
void makeFileHeader(const std::uint8_t* dib, std::size_t dibBytes,
                    std::uint8_t fileHeader[kFileHeaderBytes]);

// The packed DIB the GIF encoder reads: 40-byte header, 2^bpp RGBQUADs, one byte per
// pixel in rows of exactly the width, bottom row first. bpp is the least of 1..8
// whose colours hold every index used. Paletted bitmaps keep their indices; direct
// colour ones (16, 24, 32 bits) get a table of their colours in the order they first
// appear from the top row down, and fail when they have more than 256.
bool encoderDibFromBmp(const std::uint8_t* file, std::size_t size, Bytes& dib, std::string& reason);

// Width and height limits of the GIF encoder.
inline constexpr std::int32_t kMaxEncodeSide = 32767;

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_BMP_H
