// SPDX-License-Identifier: MIT
// Decoded lines into their rows: a DIB's, bottom-up, or the caller's, either way.
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {

std::size_t nextRowOffset(const DecoderState& s) {
    const GifReader& r = s.reader;
    const RowPlacement& p = s.rows;
    if (r.interlaced) {
        // The table holds rows counted from the bottom.
        std::size_t row = p.rowTable[p.rowTableIndex];
        if (r.topDown) row = r.height - 1 - row;
        return row * r.rowStride + r.headerBytes;
    }
    return p.rowOffset;
}

std::size_t lineOffset(const DecoderState& s, std::uint32_t line) {
    const GifReader& r = s.reader;
    const RowPlacement& p = s.rows;
    if (r.interlaced) {
        std::size_t row = p.rowTable[line];
        if (r.topDown) row = r.height - 1 - row;
        return row * r.rowStride + r.headerBytes;
    }
    // The rows of a plain image follow one another from the first, up or down.
    const std::size_t back = std::size_t{p.rowsStored - line} * r.rowStride;
    return r.topDown ? p.rowOffset - back : p.rowOffset + back;
}

std::uint32_t lineOfRow(const DecoderState& s, std::uint32_t row) {
    const GifReader& r = s.reader;
    // The picture's row, counted from the top.
    const std::uint32_t y = r.topDown ? row : r.height - 1 - row;
    if (!r.interlaced) return y;
    // The passes of kInterlacePasses, inverted: the lines of the passes before the
    // row's own, then its place in that pass.
    const std::uint32_t h = r.height;
    if (y % 8 == 0) return y / 8;
    if (y % 8 == 4) return (h + 7) / 8 + y / 8;
    if (y % 4 == 2) return (h + 7) / 8 + (h + 3) / 8 + y / 4;
    return (h + 7) / 8 + (h + 3) / 8 + (h + 1) / 4 + y / 2;
}

bool finishRow(DecoderState& s) {
    GifReader& r = s.reader;
    RowPlacement& p = s.rows;
    if (p.rowsStored >= r.height) return false;
    if (r.interlaced) {
        ++p.rowTableIndex;
    } else if (r.topDown) {
        p.rowOffset += r.rowStride;
    } else {
        p.rowOffset -= r.rowStride;
    }
    return ++p.rowsStored < r.height;
}

bool storeDecodedLine(DecoderState& s, const std::uint8_t* line, std::uint32_t count) {
    if (s.rows.rowsStored >= s.reader.height) return false;  // beyond the picture: dropped
    std::memcpy(s.reader.dibPointer + nextRowOffset(s), line, count);
    return finishRow(s);
}

bool buildInterlaceRowTable(DecoderState& s) {
    RowPlacement& p = s.rows;
    const std::uint32_t height = s.reader.height;
    platform::localCompact(height);
    p.tableHandle =
        platform::localAlloc(platform::kMoveableZeroInit, (std::size_t{height} + 1) * 2);
    if (!p.tableHandle) {
        if (s.legacy) platform::report(platform::Message::RowTableAlloc);
        return false;
    }
    p.rowTable = static_cast<std::uint16_t*>(platform::localLock(p.tableHandle));
    if (!p.rowTable) {
        if (s.legacy) platform::report(platform::Message::RowTableLock);
        platform::localFree(p.tableHandle);
        p.tableHandle = nullptr;
        return false;
    }
    p.rowTableIndex = 0;
    // Entry k is the DIB row (0 = bottom) of the k-th line.
    std::uint32_t k = 0;
    for (const InterlacePass& pass : kInterlacePasses) {
        for (std::uint32_t row = pass.start; row < height; row += pass.step) {
            p.rowTable[k++] = static_cast<std::uint16_t>(height - 1 - row);
        }
    }
    return true;
}

void releaseInterlaceRowTable(DecoderState& s) {
    RowPlacement& p = s.rows;
    platform::releaseLocal(p.tableHandle);
    p.rowTable = nullptr;
}

}  // namespace dvx::decoder
