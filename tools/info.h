// `dorvex info`: what a GIF or BMP file holds, from its headers and block structure.
#ifndef DORVEX_TOOLS_INFO_H
#define DORVEX_TOOLS_INFO_H

#include <cstdio>
#include <string>

namespace dvx::tool {

// Prints the description of `path` to `out`; false (after printing the error) when
// the file cannot be read or is neither a GIF nor a BMP file.
bool describeFile(const std::string& path, std::FILE* out);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_INFO_H
