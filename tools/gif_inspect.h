// SPDX-License-Identifier: MIT
// A walk over the block structure of a GIF file, for `dorvex info` and for saying
// where a file that was cut short ends. The walk reads each block's length and skips its
// contents; it stops at the end of the file or, once the first image has been met, at a
// byte that starts no block, so a damaged file ends the walk with a note rather than a
// crash or a long search. Before the first image such bytes are passed over, as the
// library's decoder passes over them to find the first image.
#ifndef DORVEX_TOOLS_GIF_INSPECT_H
#define DORVEX_TOOLS_GIF_INSPECT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dorvex.h"

namespace dvx::tool {

struct GifImageInfo {
    unsigned left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    unsigned localColours = 0;  // 0: no local colour table
    unsigned codeSize = 0;      // LZW minimum code size
    std::uint64_t dataBytes = 0;
};

struct GifInfo {
    std::string version;  // "89a", "87a", or what the file says
    unsigned screenWidth = 0, screenHeight = 0;
    unsigned globalColours = 0;  // 0: no global colour table
    unsigned background = 0;
    unsigned aspect = 0;
    unsigned images = 0;
    GifImageInfo first;
    // Extensions in the order first met, with how often each occurs.
    std::vector<std::pair<std::string, unsigned>> extensions;
    bool trailer = false;
    std::uint64_t bytesAfterTrailer = 0;
    std::uint64_t fileBytes = 0;
    std::string problem;  // empty for a well-formed file
    // The byte that starts no block where the walk stopped there, and its offset.
    int stray = -1;
    std::uint64_t strayOffset = 0;
    // Bytes that start no block met before the first image (and passed over), and
    // the offset of the first of them.
    std::uint64_t strayBeforeImage = 0;
    std::uint64_t strayBeforeImageOffset = 0;
};

// Walks the GIF in `file` (null: nothing more than `start`), whose first
// `startBytes` bytes have already been read into `start`, and which holds
// `fileBytes` bytes (0 when not known). False (with
// `reason`) when it is not a GIF at all; a GIF that is damaged further on gives true
// with `info.problem` set.
bool inspectGif(std::FILE* file, const std::uint8_t* start, std::size_t startBytes,
                std::uint64_t fileBytes, GifInfo& info, std::string& reason);

// Where the `size` bytes of a GIF that ends before its first image's data end, in
// words: "file ends inside the GIF header", "file ends inside the image descriptor"
// and so on; empty when that is not found. It follows the decoder's own reading:
// bytes between blocks are passed over.
std::string explainTruncation(const std::uint8_t* data, std::size_t size);

// What was wrong with image data the decoder returned with DORVEX_DAMAGED, in words:
// "cut short at line 12", "no image data". `lines` is set when some lines were
// decoded before the damage.
std::string damageWhat(const dorvex_damage& damage, bool* lines = nullptr);

// Where a frame walk of `frames` frames that did not reach the trailer ended, in
// words, from the damage the decoder gives for that end: "the walk ends after frame
// 2 at a byte that starts no block", "the file ends after frame 2, before its
// trailer".
std::string walkEnd(const dorvex_damage& end, std::uint32_t frames);

// Why a frame decode gave DORVEX_ERR_BUDGET, in words.
std::string budgetText();

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_GIF_INSPECT_H
