// SPDX-License-Identifier: MIT
// Hostile LZW code streams for the robustness tests.
#ifndef DORVEX_TESTS_ROBUSTNESS_LZW_STREAMS_H
#define DORVEX_TESTS_ROBUSTNESS_LZW_STREAMS_H

#include <functional>
#include <utility>
#include <vector>

#include "support/gif_builder.h"

namespace dvx::test {

// The width a decoder reads each code at: rootBits + 1 after a clear code (and at
// the start), one more each time the next free slot reaches 2^width, at most 12.
// The first code after a clear adds no entry; every other code does, until the
// table holds 4096 entries.
class CodeWidths {
  public:
    explicit CodeWidths(int rootBits)
        : rootBits_(rootBits), clear_(1 << rootBits), width_(rootBits + 1), next_(clear_ + 2) {}
    int width() const { return width_; }
    // The width `code` is read at; the schedule then moves on past it.
    int take(int code) {
        const int w = width_;
        if (code == clear_) {
            width_ = rootBits_ + 1;
            next_ = clear_ + 2;
            afterClear_ = true;
        } else if (afterClear_) {
            afterClear_ = false;
        } else if (next_ < 4096) {
            if (++next_ == (1 << width_) && width_ < 12) ++width_;
        }
        return w;
    }

  private:
    int rootBits_, clear_, width_, next_;
    bool afterClear_ = true;
};

inline std::vector<std::pair<int, int>> withDecoderWidths(int rootBits,
                                                          const std::vector<int>& codes) {
    CodeWidths widths(rootBits);
    std::vector<std::pair<int, int>> out;
    for (int code : codes) out.emplace_back(code, widths.take(code));
    return out;
}

// `count` codes made one at a time by `pick`, which sees the width the code will have.
inline std::vector<std::pair<int, int>> generatedCodes(int rootBits, int count,
                                                       const std::function<int(int width)>& pick) {
    CodeWidths widths(rootBits);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < count; ++i) {
        const int code = pick(widths.width());
        out.emplace_back(code, widths.take(code));
    }
    return out;
}

// A GIF of `width` x `height` with a two-colour table whose image data is the
// minimum code size `rootBits` and `codes` in sub-blocks, then the terminator.
inline Bytes gifWithCodes(std::uint16_t width, std::uint16_t height, int rootBits,
                          const std::vector<std::pair<int, int>>& codes, bool interlaced = false) {
    GifFixture f;
    f.width = width;
    f.height = height;
    f.interlaced = interlaced;
    f.imageData = {static_cast<std::uint8_t>(rootBits)};
    const Bytes blocks = subBlocks(packCodes(codes));
    f.imageData.insert(f.imageData.end(), blocks.begin(), blocks.end());
    return f.bytes();
}

}  // namespace dvx::test

#endif  // DORVEX_TESTS_ROBUSTNESS_LZW_STREAMS_H
