// LZW compression of the pixel walk into GIF data sub-blocks.
//
// Strings are keyed (pixel << 12) + prefix code and kept in an open-addressing
// table of 5003 slots. The primary slot is (pixel << 4) XOR prefix; collisions
// probe backwards by 5003 - slot, wrapping at 0. Probing goes on only while a slot
// holds a key greater than zero, so a slot holding the key 0 (pixel 0 after code
// 0) ends a probe like a free one and is taken over by the new string. That rule
// shapes the code stream, and the files written depend on it.
#include <cstring>

#include "encoder/gif_encoder.h"

namespace dvx::encoder {
namespace {

constexpr std::uint32_t kLowBitMasks[17] = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF,
};

void wipeHashTable(LzwCompressor& z) {
    // Every byte 0xFF makes every key -1. The codes keep their stale values: they
    // are only read through a key that matches.
    std::memset(z.hashKeys, 0xFF, sizeof z.hashKeys);
}

void packetFlush(EncoderState& s) {
    LzwCompressor& z = s.lzw;
    if (z.packetLength > 0) {
        s.out.put(static_cast<std::uint8_t>(z.packetLength));
        s.out.write(z.packetBuffer, z.packetLength);
        z.packetLength = 0;
    }
}

inline void packetPut(EncoderState& s, std::uint8_t byte) {
    LzwCompressor& z = s.lzw;
    z.packetBuffer[z.packetLength++] = byte;
    if (z.packetLength == LzwCompressor::kPacketMax) packetFlush(s);
}

// Appends `code` at the current width, then widens (or, after a clear, narrows)
// the width for the codes that follow. The end code flushes everything.
inline void emitCode(EncoderState& s, int code) {
    LzwCompressor& z = s.lzw;
    std::uint32_t bits = z.bitBuffer & kLowBitMasks[z.bitCount];
    bits |= static_cast<std::uint32_t>(code) << z.bitCount;
    int count = z.bitCount + z.codeBits;
    while (count >= 8) {
        packetPut(s, static_cast<std::uint8_t>(bits & 0xFF));
        bits >>= 8;
        count -= 8;
    }
    z.bitBuffer = bits;
    z.bitCount = static_cast<std::uint16_t>(count);

    if (z.nextCode > z.codeCeiling || z.clearPending) {
        if (z.clearPending) {
            z.codeBits = z.startBits;
            z.codeCeiling = static_cast<std::uint16_t>((1u << z.codeBits) - 1);
            z.clearPending = 0;
        } else {
            ++z.codeBits;
            z.codeCeiling = z.codeBits == LzwCompressor::kMaxCodeBits
                                ? LzwCompressor::kCodeLimit
                                : static_cast<std::uint16_t>((1u << z.codeBits) - 1);
        }
    }

    if (code == z.endCode) {
        if (z.bitCount > 0) packetPut(s, static_cast<std::uint8_t>(z.bitBuffer & 0xFF));
        z.bitBuffer = 0;
        z.bitCount = 0;
        packetFlush(s);
        if (!s.out.flush()) reportWriteError(s);
    }
}

// The table-full step: forget every string and tell the decoder so.
void restartTable(EncoderState& s) {
    LzwCompressor& z = s.lzw;
    wipeHashTable(z);
    z.nextCode = static_cast<std::uint16_t>(z.clearCode + 2);
    z.clearPending = 1;
    emitCode(s, z.clearCode);
}

}  // namespace

void lzwEncodeImage(EncoderState& s, int startBits) {
    LzwCompressor& z = s.lzw;
    z.startBits = static_cast<std::uint16_t>(startBits);
    z.clearPending = 0;
    z.codeBits = z.startBits;
    z.codeCeiling = static_cast<std::uint16_t>((1u << z.codeBits) - 1);
    z.clearCode = static_cast<std::uint16_t>(1u << (startBits - 1));
    z.endCode = static_cast<std::uint16_t>(z.clearCode + 1);
    z.nextCode = static_cast<std::uint16_t>(z.clearCode + 2);
    z.packetLength = 0;

    std::int32_t count = 0;
    const std::uint8_t* run = s.walk.fetchRun(count);
    wipeHashTable(z);
    if (!run) {
        // A picture without pixels: the stream is just the clear and end codes.
        emitCode(s, z.clearCode);
        emitCode(s, z.endCode);
        return;
    }
    int prefix = *run++;  // the first pixel is its own code
    --count;
    emitCode(s, z.clearCode);

    std::int32_t* const keys = z.hashKeys;
    std::uint16_t* const codes = z.hashCodes;
    for (;;) {
        if (count == 0) {
            run = s.walk.fetchRun(count);
            if (!run) break;
        }
        const std::uint8_t* const end = run + count;
        for (; run != end; ++run) {
            const int c = *run;
            const std::int32_t key = (c << 12) + prefix;
            int i = (c << LzwCompressor::kHashShift) ^ prefix;
            if (keys[i] == key) {
                prefix = codes[i];
                continue;
            }
            if (keys[i] >= 0) {
                const int step = i == 0 ? 1 : LzwCompressor::kHashSize - i;
                bool hit = false;
                do {
                    i -= step;
                    if (i < 0) i += LzwCompressor::kHashSize;
                    if (keys[i] == key) {
                        hit = true;
                        break;
                    }
                } while (keys[i] > 0);
                if (hit) {
                    prefix = codes[i];
                    continue;
                }
            }
            // Miss at slot i: the prefix goes out, the new string takes the slot.
            emitCode(s, prefix);
            prefix = c;
            if (z.nextCode < LzwCompressor::kCodeLimit) {
                codes[i] = z.nextCode++;
                keys[i] = key;
            } else {
                restartTable(s);
            }
        }
        count = 0;
    }
    emitCode(s, prefix);
    emitCode(s, z.endCode);
}

}  // namespace dvx::encoder
