// SPDX-License-Identifier: MIT
// Frames onto a canvas, as browsers show an animation.
//
// The canvas is the logical screen grown to the first frame's right and bottom
// edges. Before frame k is drawn, frame k-1's disposal is applied: 2 clears frame
// k-1's rectangle to transparent (not to the background colour), 3 and the reserved
// 4 bring back the canvas as it was before frame k-1 was drawn (before the first
// frame: all transparent), and 0, 1 and 5..7 keep the canvas. Drawing frame k-1
// changed only its rectangle, so that is all 3 and 4 save and bring back: a frame
// costs its rectangle, whatever the canvas. A frame is clipped to the canvas; its
// transparent pixels leave the canvas as it is; an index beyond its colour table,
// and every index of a frame without one, paints opaque black; rows the data never
// reached leave the canvas as it is.
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

std::size_t canvasBytes(const Compositor& c) {
    return std::size_t{c.width} * c.height * 4;
}

// Copies the rectangle [left, right) x [top, bottom) of the canvas to `saved`, row
// after row, or with `restore` back from it.
void copyRect(Compositor& c, std::uint32_t left, std::uint32_t top, std::uint32_t right,
              std::uint32_t bottom, bool restore) {
    if (left >= right) return;
    const std::size_t line = std::size_t{right - left} * 4;
    std::uint8_t* saved = c.saved;
    for (std::uint32_t y = top; y < bottom; ++y, saved += line) {
        std::uint8_t* row = c.canvas + (std::size_t{y} * c.width + left) * 4;
        if (restore) {
            std::memcpy(row, saved, line);
        } else {
            std::memcpy(saved, row, line);
        }
    }
}

// Clears the rectangle [left, right) x [top, bottom) to transparent.
void clearRect(Compositor& c, std::uint32_t left, std::uint32_t top, std::uint32_t right,
               std::uint32_t bottom) {
    if (left >= right) return;
    for (std::uint32_t y = top; y < bottom; ++y) {
        std::memset(c.canvas + (std::size_t{y} * c.width + left) * 4, 0,
                    std::size_t{right - left} * 4);
    }
}

// The row of the picture that the data's line `line` fills.
std::uint32_t pictureRow(std::uint32_t line, std::uint32_t height, bool interlaced) {
    if (!interlaced) return line;
    for (const InterlacePass& pass : kInterlacePasses) {
        const std::uint32_t rows =
            height > pass.start ? (height - pass.start + pass.step - 1) / pass.step : 0;
        if (line < rows) return pass.start + line * pass.step;
        line -= rows;
    }
    return height;  // beyond the picture
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101u;

// Two pixels of `colours`, by the indices in the low 16 bits of `indices`.
std::uint64_t pixelPair(std::uint64_t indices, const std::uint32_t* colours) {
    return colours[indices & 0xFF] | std::uint64_t{colours[(indices >> 8) & 0xFF]} << 32;
}

// Paints eight pixels by the eight indices in `indices` (the first lowest).
void drawEight(std::uint8_t* dst, std::uint64_t indices, const std::uint32_t* colours) {
    const std::uint64_t p[4] = {pixelPair(indices, colours), pixelPair(indices >> 16, colours),
                                pixelPair(indices >> 32, colours),
                                pixelPair(indices >> 48, colours)};
    std::memcpy(dst, p, sizeof p);
}

// Paints `columns` pixels of `colours` by their indices; with `clear` at 0..255,
// leaves the pixels of that index as they are. Eight indices are looked at
// together: eight of `clear` are passed over, eight without it painted.
void drawRow(std::uint8_t* dst, const std::uint8_t* src, std::size_t columns,
             const std::uint32_t* colours, int clear) {
    const std::uint8_t* const end = src + columns;
    if (clear < 0) {
        for (; end - src >= 8; src += 8, dst += 32) {
            std::uint64_t eight;
            std::memcpy(&eight, src, 8);
            drawEight(dst, eight, colours);
        }
        for (; src < end; ++src, dst += 4) std::memcpy(dst, &colours[*src], 4);
        return;
    }
    const auto index = static_cast<std::uint8_t>(clear);
    const std::uint64_t pattern = index * kEveryByte;
    for (; end - src >= 8; src += 8, dst += 32) {
        std::uint64_t eight;
        std::memcpy(&eight, src, 8);
        const std::uint64_t other = eight ^ pattern;  // a zero byte for each `clear`
        if (other == 0) continue;
        if (((other - kEveryByte) & ~other & (kEveryByte << 7)) == 0) {
            drawEight(dst, eight, colours);
            continue;
        }
        for (int i = 0; i < 8; ++i) {
            if (src[i] != index) std::memcpy(dst + 4 * i, &colours[src[i]], 4);
        }
    }
    for (; src < end; ++src, dst += 4) {
        if (*src != index) std::memcpy(dst, &colours[*src], 4);
    }
}

// Whether a frame of `disposal` has the canvas it was drawn on brought back after it.
bool restoresPrevious(std::uint8_t disposal) {
    return disposal == 3 || disposal == 4;
}

}  // namespace

void canvasSize(std::uint32_t screenWidth, std::uint32_t screenHeight, std::uint32_t left,
                std::uint32_t top, std::uint32_t width, std::uint32_t height,
                std::uint32_t& canvasWidth, std::uint32_t& canvasHeight) {
    canvasWidth = left + width > screenWidth ? left + width : screenWidth;
    canvasHeight = top + height > screenHeight ? top + height : screenHeight;
}

bool prepareCanvas(Compositor& c, std::uint32_t width, std::uint32_t height) {
    if (c.canvas) return true;
    c.width = width;
    c.height = height;
    const std::size_t bytes = canvasBytes(c);
    c.canvas = static_cast<std::uint8_t*>(platform::heapAllocZero(bytes ? bytes : 1));
    return c.canvas != nullptr;
}

std::uint8_t* frameIndices(Compositor& c, std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes > c.indexBytes) {
        platform::heapFree(c.indices);
        c.indexBytes = 0;
        c.indices = static_cast<std::uint8_t*>(platform::heapAlloc(bytes));
        if (!c.indices) return nullptr;
        c.indexBytes = bytes;
    }
    return c.indices;
}

bool composeFrame(Compositor& c, const FrameImage& f) {
    // The frame's rectangle on the canvas.
    const std::uint32_t left = f.left < c.width ? f.left : c.width;
    const std::uint32_t top = f.top < c.height ? f.top : c.height;
    const std::uint32_t right = f.width < c.width - left ? left + f.width : c.width;  // clipped
    const std::uint32_t bottom = f.height < c.height - top ? top + f.height : c.height;

    // This frame restores what it is drawn on: its rectangle is saved, in room had
    // before anything changes (grown keeping what the previous frame saved, which
    // is brought back first). No larger than the canvas, so its size fits.
    const std::size_t rectBytes = std::size_t{right - left} * (bottom - top) * 4;
    if (restoresPrevious(f.disposal) && rectBytes > c.savedBytes) {
        auto* grown = static_cast<std::uint8_t*>(platform::heapResize(c.saved, rectBytes));
        if (!grown) return false;
        c.saved = grown;
        c.savedBytes = rectBytes;
    }

    // The previous frame's disposal.
    if (c.disposal == 2) {
        clearRect(c, c.left, c.top, c.right, c.bottom);
    } else if (restoresPrevious(c.disposal)) {
        // The previous frame saved its rectangle before it was drawn.
        copyRect(c, c.left, c.top, c.right, c.bottom, true);
    }
    if (restoresPrevious(f.disposal)) copyRect(c, left, top, right, bottom, false);
    c.disposal = f.disposal;
    c.left = left;
    c.top = top;
    c.right = right;
    c.bottom = bottom;
    if (left >= right || top >= bottom) return true;

    // The frame's colours as canvas pixels, four bytes as the canvas holds them:
    // opaque, black beyond the table (the transparent index is never written).
    std::uint32_t colours[256];
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint8_t quad[4] = {i < f.colours ? f.palette[4 * i + 0] : std::uint8_t{0},
                                      i < f.colours ? f.palette[4 * i + 1] : std::uint8_t{0},
                                      i < f.colours ? f.palette[4 * i + 2] : std::uint8_t{0}, 0xFF};
        std::memcpy(&colours[i], quad, 4);
    }
    const std::uint32_t columns = right - left;
    for (std::uint32_t line = 0; line < f.rowsDecoded; ++line) {
        const std::uint32_t row = pictureRow(line, f.height, f.interlaced);
        if (row >= bottom - top) continue;
        const std::uint8_t* src = f.indices + std::size_t{row} * f.width;
        std::uint8_t* dst = c.canvas + (std::size_t{top + row} * c.width + left) * 4;
        drawRow(dst, src, columns, colours, f.transparent);
    }
    return true;
}

void releaseCompositor(Compositor& c) {
    platform::heapFree(c.canvas);
    platform::heapFree(c.saved);
    platform::heapFree(c.indices);
    c = Compositor{};
}

}  // namespace dvx::decoder
