// SPDX-License-Identifier: MIT
// JPEG files, read into the bitmap BmpPicture takes through libjpeg.
#ifndef DORVEX_TOOLS_JPEG_H
#define DORVEX_TOOLS_JPEG_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dvx::tool {

class ReadBuffer;

// Whether the `size` bytes at `file` start as a JPEG file does (a start-of-image
// marker and the next marker's first byte).
bool isJpeg(const std::uint8_t* file, std::size_t size);

// Decodes the JPEG file of `size` bytes at `file` into `bitmap` as a 32-bit bitmap
// (see makeBitmapFile), every pixel opaque. The header is checked (the sides within
// the GIF's, at most kMaxReadPixels pixels) before the image is decoded; a file that
// is cut short or whose data is corrupt (what the library would only warn of) fails.
// False, `reason` set, on failure.
bool readJpeg(const std::uint8_t* file, std::size_t size, ReadBuffer& bitmap, std::string& reason);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_JPEG_H
