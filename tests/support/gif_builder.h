// SPDX-License-Identifier: MIT
// Small GIF fixtures built byte by byte, so that each test shows the bytes it is about.
#ifndef DORVEX_TESTS_SUPPORT_GIF_BUILDER_H
#define DORVEX_TESTS_SUPPORT_GIF_BUILDER_H

#include <utility>
#include <vector>

#include "support/test_support.h"

namespace dvx::test {

// Packs (code, width) pairs least significant bit first.
inline Bytes packCodes(const std::vector<std::pair<int, int>>& codes) {
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto [code, width] : codes) {
        acc |= static_cast<std::uint32_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc));
    return out;
}

// Splits `payload` into data sub-blocks of at most `maxLength` bytes; with
// `terminate`, the zero-length block terminator follows.
inline Bytes subBlocks(const Bytes& payload, std::size_t maxLength = 255, bool terminate = true) {
    Bytes out;
    for (std::size_t at = 0; at < payload.size(); at += maxLength) {
        std::size_t n = std::min(maxLength, payload.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    if (terminate) out.push_back(0);
    return out;
}

// The size field of a colour table of `rgbBytes` bytes (3 a colour).
inline std::uint8_t tableBits(std::size_t rgbBytes) {
    std::uint8_t bits = 0;
    while ((std::size_t{3} << (bits + 1)) < rgbBytes) ++bits;
    return bits;
}

inline void putWord(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// "GIF89a", the screen descriptor and the global colour table (none when empty).
inline Bytes gifScreen(std::uint16_t width, std::uint16_t height, const Bytes& globalRgb,
                       std::uint8_t background) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    putWord(b, width);
    putWord(b, height);
    b.push_back(globalRgb.empty() ? 0x00
                                  : static_cast<std::uint8_t>(0x80 | tableBits(globalRgb.size())));
    b.push_back(background);
    b.push_back(0);
    b.insert(b.end(), globalRgb.begin(), globalRgb.end());
    return b;
}

struct GifFixture {
    std::uint16_t width = 2;
    std::uint16_t height = 2;
    Bytes globalRgb = {0, 0, 0, 255, 255, 255};  // empty: no global colour table
    Bytes beforeImage;                           // extensions or stray bytes
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    bool interlaced = false;
    Bytes localRgb;   // non-empty: a local colour table
    Bytes imageData;  // from the minimum code size on
    bool trailer = true;

    Bytes bytes() const {
        Bytes b = gifScreen(width, height, globalRgb, 0);
        auto word = [&](std::uint16_t v) { putWord(b, v); };
        b.insert(b.end(), beforeImage.begin(), beforeImage.end());
        b.push_back(0x2C);
        word(left);
        word(top);
        word(width);
        word(height);
        std::uint8_t packed = interlaced ? 0x40 : 0x00;
        if (!localRgb.empty())
            packed |= static_cast<std::uint8_t>(0x80 | tableBits(localRgb.size()));
        b.push_back(packed);
        b.insert(b.end(), localRgb.begin(), localRgb.end());
        b.insert(b.end(), imageData.begin(), imageData.end());
        if (trailer) b.push_back(0x3B);
        return b;
    }
};

}  // namespace dvx::test

#endif  // DORVEX_TESTS_SUPPORT_GIF_BUILDER_H
