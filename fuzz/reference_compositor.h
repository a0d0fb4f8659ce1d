// SPDX-License-Identifier: MIT
// A reference compositor for the fuzz targets, written from the composition rules
// in dorvex.h and nothing else: the canvas is the screen grown to the first frame's
// right and bottom edges (the caller gives its size) and starts transparent; before
// a frame is drawn the previous frame's disposal is applied (2 clears its
// rectangle, clipped to the canvas, to transparent; 3 and 4 restore the canvas as it
// was before that frame was drawn; any other value keeps the canvas); the frame is
// drawn clipped to the canvas, its transparent index leaving the canvas as it is, every
// other index painting its colour opaque, and an index beyond the table (or any
// index when there is no table) painting opaque black.
#ifndef DORVEX_FUZZ_REFERENCE_COMPOSITOR_H
#define DORVEX_FUZZ_REFERENCE_COMPOSITOR_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The compositor's loops run for every pixel of every frame; the fuzzer's coverage
// of the library is what guides it, not theirs.
#define DORVEX_FUZZ_UNGUIDED __attribute__((no_sanitize("coverage")))

namespace dvx::fuzz {

struct ReferenceFrame {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    const std::uint8_t* indices = nullptr;       // width x height, top line first
    const std::uint8_t (*palette)[4] = nullptr;  // blue, green, red, unused
    std::uint32_t colours = 0;                   // entries at palette; 0 for no table
    int transparent = -1;
    int disposal = 0;
};

class ReferenceCompositor {
  public:
    ReferenceCompositor(std::uint32_t width, std::uint32_t height)
        : width_(width), height_(height), canvas_(std::size_t{4} * width * height, 0) {}

    // Applies the previous frame's disposal and draws `f`; the canvas is then the
    // canvas as it shows with `f` drawn (blue, green, red, alpha; top line first).
    DORVEX_FUZZ_UNGUIDED const std::vector<std::uint8_t>& draw(const ReferenceFrame& f) {
        if (started_ && previousDisposal_ == 2) {
            fillRect(previousLeft_, previousTop_, previousRight_, previousBottom_);
        } else if (started_ && (previousDisposal_ == 3 || previousDisposal_ == 4)) {
            canvas_ = saved_;
        }
        if (f.disposal == 3 || f.disposal == 4) saved_ = canvas_;
        const std::uint32_t right = clip(f.left, f.width, width_);
        const std::uint32_t bottom = clip(f.top, f.height, height_);
        for (std::uint32_t y = f.top; y < bottom; ++y) {
            const std::uint8_t* row = f.indices + std::size_t{y - f.top} * f.width;
            for (std::uint32_t x = f.left; x < right; ++x) {
                const std::uint8_t index = row[x - f.left];
                if (index == f.transparent) continue;
                std::uint8_t* p = pixel(x, y);
                if (index < f.colours) {
                    p[0] = f.palette[index][0];
                    p[1] = f.palette[index][1];
                    p[2] = f.palette[index][2];
                } else {
                    p[0] = p[1] = p[2] = 0;
                }
                p[3] = 255;
            }
        }
        started_ = true;
        previousDisposal_ = f.disposal;
        previousLeft_ = std::min(f.left, width_);
        previousTop_ = std::min(f.top, height_);
        previousRight_ = right;
        previousBottom_ = bottom;
        return canvas_;
    }

    const std::vector<std::uint8_t>& canvas() const { return canvas_; }

  private:
    // The end of a span of `length` from `start`, cut to `limit`.
    static std::uint32_t clip(std::uint32_t start, std::uint32_t length, std::uint32_t limit) {
        const std::uint64_t end = std::uint64_t{start} + length;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, limit));
    }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
        return canvas_.data() + 4 * (std::size_t{y} * width_ + x);
    }
    DORVEX_FUZZ_UNGUIDED void fillRect(std::uint32_t left, std::uint32_t top, std::uint32_t right,
                                       std::uint32_t bottom) {
        for (std::uint32_t y = top; y < bottom; ++y) {
            for (std::uint32_t x = left; x < right; ++x) {
                std::uint8_t* p = pixel(x, y);
                p[0] = p[1] = p[2] = p[3] = 0;
            }
        }
    }

    std::uint32_t width_, height_;
    std::vector<std::uint8_t> canvas_;
    std::vector<std::uint8_t> saved_;  // the canvas before a frame with disposal 3 or 4
    bool started_ = false;
    int previousDisposal_ = 0;
    std::uint32_t previousLeft_ = 0, previousTop_ = 0, previousRight_ = 0, previousBottom_ = 0;
};

}  // namespace dvx::fuzz

#endif  // DORVEX_FUZZ_REFERENCE_COMPOSITOR_H
