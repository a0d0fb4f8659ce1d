// SPDX-License-Identifier: MIT
// `dorvex info`: what a GIF or BMP file holds, from its headers and block structure.
#ifndef DORVEX_TOOLS_INFO_H
#define DORVEX_TOOLS_INFO_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace dvx::tool {

// Prints the description of `path` (kStandardInput: standard input) to `out`; false
// (after printing the error) when the file cannot be read or is neither a GIF nor a
// BMP file.
bool describeFile(const std::string& path, std::FILE* out);

// The same for an open file `in`, read from where it stands, called `path` in what is
// printed: a regular file of `size` bytes, or a stream when `regular` is false. When
// it is neither a GIF nor a BMP file, false with `reason` (nothing is printed then).
bool describeStream(const std::string& path, std::FILE* in, bool regular, std::uint64_t size,
                    std::FILE* out, std::string& reason);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_INFO_H
