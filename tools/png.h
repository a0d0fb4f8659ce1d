// SPDX-License-Identifier: MIT
// PNG files: read into the bitmap BmpPicture takes, and written from the decoder's
// DIBs, through libspng.
#ifndef DORVEX_TOOLS_PNG_H
#define DORVEX_TOOLS_PNG_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvx::tool {

class OutputFile;
class ReadBuffer;

// The most pixels a PNG or JPEG read may have: the decoder's limit.
inline constexpr std::uint64_t kMaxReadPixels = std::uint64_t{1} << 28;

// Whether the `size` bytes at `file` start with the PNG signature.
bool isPng(const std::uint8_t* file, std::size_t size);

// Decodes the PNG file of `size` bytes at `file` into `bitmap` (see makeBitmapFile).
// A paletted PNG keeps its indices and its table, unless `withAlpha` and more than
// one of its entries is below half opacity; then, and for every other kind (grey,
// grey and alpha, RGB, RGBA; 1 to 16 bits a channel), the pixels are decoded to 8
// bits a channel with alpha (a tRNS colour key applied). `transparent` gets the
// table's entry below half opacity when `withAlpha` (else -1). The header is checked
// (the sides within the GIF's, at most kMaxReadPixels pixels) before anything of the
// image's size is allocated. False, `reason` set, on failure.
bool readPng(const std::uint8_t* file, std::size_t size, bool withAlpha, ReadBuffer& bitmap,
             int& transparent, std::string& reason);

// Writes the packed DIB of `dibSize` bytes at `dib` into `out` as a PNG: an 8-bit one
// (40-byte header, 256-entry table) as a paletted PNG, `transparent` (unless -1) its
// tRNS entry; a 32-bit one (blue, green, red, alpha) as RGBA. Rows bottom-up or
// top-down as the height's sign says. False, `reason` set, on failure.
bool writePng(OutputFile& out, const std::uint8_t* dib, std::size_t dibSize, int transparent,
              std::string& reason);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_PNG_H
