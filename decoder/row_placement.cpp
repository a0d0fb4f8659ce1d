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
    // The four passes: every 8th row from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1. Entry k is the DIB row (0 = bottom) of the k-th line.
    static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1};
    static constexpr std::uint32_t kStep[4] = {8, 8, 4, 2};
    std::uint32_t k = 0;
    for (int pass = 0; pass < 4; ++pass) {
        for (std::uint32_t row = kStart[pass]; row < height; row += kStep[pass]) {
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
