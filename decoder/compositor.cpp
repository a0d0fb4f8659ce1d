// Frames onto the screen's canvas, as browsers show an animation.
//
// Before frame k is drawn, frame k-1's disposal is applied: 2 clears frame k-1's
// rectangle to transparent (not to the background colour), 3 brings back the
// canvas as it was before frame k-1 was drawn (before the first frame: all
// transparent), and 0, 1 and 4..7 keep the canvas. A frame is clipped to the
// screen; its transparent pixels leave the canvas as it is; an index beyond its
// colour table, and every index of a frame without one, paints opaque black; rows
// the data never reached leave the canvas as it is.
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

std::size_t canvasBytes(const Compositor& c) {
    return std::size_t{c.width} * c.height * 4;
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
    static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1};
    static constexpr std::uint32_t kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        const std::uint32_t rows =
            height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (line < rows) return kStart[pass] + line * kStep[pass];
        line -= rows;
    }
    return height;  // beyond the picture
}

}  // namespace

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
    // This frame restores the canvas it is drawn on: that canvas is saved, and
    // the saved canvas is had before anything changes.
    if (f.disposal == 3 && !c.saved) {
        const std::size_t bytes = canvasBytes(c);
        c.saved = static_cast<std::uint8_t*>(platform::heapAlloc(bytes ? bytes : 1));
        if (!c.saved) return false;
    }

    // The previous frame's disposal.
    if (c.disposal == 2) {
        clearRect(c, c.left, c.top, c.right, c.bottom);
    } else if (c.disposal == 3) {
        // A saved canvas exists: the previous frame saved it before it was drawn.
        std::memcpy(c.canvas, c.saved, canvasBytes(c));
    }
    if (f.disposal == 3) std::memcpy(c.saved, c.canvas, canvasBytes(c));

    // The frame's rectangle on the screen.
    const std::uint32_t left = f.left < c.width ? f.left : c.width;
    const std::uint32_t top = f.top < c.height ? f.top : c.height;
    const std::uint32_t right = f.width < c.width - left ? left + f.width : c.width;  // clipped
    const std::uint32_t bottom = f.height < c.height - top ? top + f.height : c.height;
    c.disposal = f.disposal;
    c.left = left;
    c.top = top;
    c.right = right;
    c.bottom = bottom;
    if (left >= right || top >= bottom) return true;

    // The frame's colours as canvas pixels: opaque, black beyond the table, and the
    // transparent index with alpha 0 (never written).
    std::uint8_t colours[256][4];
    for (unsigned i = 0; i < 256; ++i) {
        if (i < f.colours) {
            colours[i][0] = f.palette[4 * i + 0];
            colours[i][1] = f.palette[4 * i + 1];
            colours[i][2] = f.palette[4 * i + 2];
        } else {
            colours[i][0] = colours[i][1] = colours[i][2] = 0;
        }
        colours[i][3] = 0xFF;
    }
    const std::uint32_t columns = right - left;
    for (std::uint32_t line = 0; line < f.rowsDecoded; ++line) {
        const std::uint32_t row = pictureRow(line, f.height, f.interlaced);
        if (row >= bottom - top) continue;
        const std::uint8_t* src = f.indices + std::size_t{row} * f.width;
        std::uint8_t* dst = c.canvas + (std::size_t{top + row} * c.width + left) * 4;
        if (f.transparent < 0) {
            for (std::uint32_t x = 0; x < columns; ++x)
                std::memcpy(dst + 4 * x, colours[src[x]], 4);
        } else {
            const auto clear = static_cast<std::uint8_t>(f.transparent);
            for (std::uint32_t x = 0; x < columns; ++x) {
                if (src[x] != clear) std::memcpy(dst + 4 * x, colours[src[x]], 4);
            }
        }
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
