// LZW compression of the pixel walk into GIF data sub-blocks.
//
// Strings are keyed (pixel << 12) + prefix code and kept in an open-addressing
// table of 5003 slots. The primary slot is (pixel << 4) XOR prefix; collisions
// probe backwards by 5003 - slot, wrapping at 0. Probing goes on only while a slot
// holds a key greater than zero, so a slot holding the key 0 (pixel 0 after code
// 0) ends a probe like a free one and is taken over by the new string. That rule
// shapes the code stream, and the files written depend on it.
//
// A code is emitted at the current width; the width then grows for the codes that
// follow once the next code to assign has passed the largest code of that width
// (at 12 bits, once the table is full), and returns to the start width after a
// clear code.
#include <algorithm>
#include <cstring>

#include "encoder/gif_encoder.h"

namespace dvx::encoder {
namespace {

using Z = LzwCompressor;

void wipeHashTable(Z& z) {
    // Every byte 0xFF makes every key -1. The codes keep their stale values: they
    // are only read through a key that matches.
    std::memset(z.hashKeys, 0xFF, sizeof z.hashKeys);
}

// Cuts the packed bytes into sub-blocks of 254 and hands them to the file; with
// `all`, the shorter last one too.
void cutSubBlocks(EncoderState& s, bool all) {
    Z& z = s.lzw;
    std::size_t at = 0;
    while (z.dataLength - at >= Z::kPacketMax || (all && at < z.dataLength)) {
        const std::size_t n = std::min<std::size_t>(Z::kPacketMax, z.dataLength - at);
        s.out.put(static_cast<std::uint8_t>(n));
        s.out.write(z.data + at, n);
        at += n;
    }
    std::memmove(z.data, z.data + at, z.dataLength - at);
    z.dataLength -= at;
}

std::uint16_t ceilingFor(unsigned codeBits) {
    return codeBits == Z::kMaxCodeBits ? Z::kCodeLimit
                                       : static_cast<std::uint16_t>((1u << codeBits) - 1);
}

}  // namespace

void lzwEncodeImage(EncoderState& s, int startBits) {
    Z& z = s.lzw;
    z.startBits = static_cast<std::uint16_t>(startBits);
    z.clearPending = 0;
    z.codeBits = z.startBits;
    z.codeCeiling = static_cast<std::uint16_t>((1u << z.codeBits) - 1);
    z.clearCode = static_cast<std::uint16_t>(1u << (startBits - 1));
    z.endCode = static_cast<std::uint16_t>(z.clearCode + 1);
    z.nextCode = static_cast<std::uint16_t>(z.clearCode + 2);
    z.dataLength = 0;

    // The hot state, in locals for the whole image.
    std::uint64_t bits = z.bitBuffer;
    unsigned bitCount = z.bitCount;
    unsigned codeBits = z.codeBits;
    unsigned codeCeiling = z.codeCeiling;
    unsigned nextCode = z.nextCode;
    std::uint8_t* out = z.data + z.dataLength;
    std::uint8_t* const outLimit = z.data + Z::kDataFlush;

    // Packs one code. The low 32 bits of the buffer are stored every time and the
    // whole bytes among them kept, which needs no branch on how many there are.
    auto pack = [&](unsigned code) {
        bits |= std::uint64_t{code} << bitCount;
        bitCount += codeBits;
        const std::uint8_t word[4] = {
            static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        std::memcpy(out, word, 4);
        const unsigned whole = bitCount >> 3;
        out += whole;
        bits >>= 8 * whole;
        bitCount &= 7;
        if (out >= outLimit) {
            z.dataLength = static_cast<std::size_t>(out - z.data);
            cutSubBlocks(s, false);
            out = z.data + z.dataLength;
        }
    };
    // Packs a code, then widens the codes that follow when the table has outgrown
    // the current width.
    auto emit = [&](unsigned code) {
        pack(code);
        if (nextCode > codeCeiling) {
            ++codeBits;
            codeCeiling = ceilingFor(codeBits);
        }
    };
    // The end code flushes every bit and sub-block, then the stream itself.
    auto emitEnd = [&] {
        emit(z.endCode);
        if (bitCount > 0) *out++ = static_cast<std::uint8_t>(bits);
        z.dataLength = static_cast<std::size_t>(out - z.data);
        cutSubBlocks(s, true);
        z.bitBuffer = 0;
        z.bitCount = 0;
        if (!s.out.flush()) reportWriteError(s);
    };

    std::int32_t count = 0;
    const std::uint8_t* run = s.walk.fetchRun(count);
    wipeHashTable(z);
    if (!run) {
        // A picture without pixels: the stream is just the clear and end codes.
        emit(z.clearCode);
        emitEnd();
        return;
    }
    unsigned prefix = *run++;  // the first pixel is its own code
    --count;
    emit(z.clearCode);

    std::int32_t* const keys = z.hashKeys;
    std::uint16_t* const codes = z.hashCodes;
    for (;;) {
        if (count == 0) {
            run = s.walk.fetchRun(count);
            if (!run) break;
        }
        const std::uint8_t* const end = run + count;
        for (; run != end; ++run) {
            const unsigned c = *run;
            const std::int32_t key = static_cast<std::int32_t>((c << 12) + prefix);
            int i = static_cast<int>((c << Z::kHashShift) ^ prefix);
            if (keys[i] == key) {
                prefix = codes[i];
                continue;
            }
            if (keys[i] >= 0) {
                const int step = i == 0 ? 1 : Z::kHashSize - i;
                bool hit = false;
                do {
                    i -= step;
                    if (i < 0) i += Z::kHashSize;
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
            emit(prefix);
            prefix = c;
            if (nextCode < Z::kCodeLimit) {
                codes[i] = static_cast<std::uint16_t>(nextCode++);
                keys[i] = key;
            } else {
                // The table is full: forget every string and tell the decoder so. The
                // clear code goes out at the current width (12 bits), and the codes
                // after it at the start width.
                wipeHashTable(z);
                nextCode = z.clearCode + 2u;
                pack(z.clearCode);
                codeBits = z.startBits;
                codeCeiling = (1u << codeBits) - 1;
            }
        }
        count = 0;
    }
    emit(prefix);
    emitEnd();
    z.codeBits = static_cast<std::uint16_t>(codeBits);
    z.codeCeiling = static_cast<std::uint16_t>(codeCeiling);
    z.nextCode = static_cast<std::uint16_t>(nextCode);
}

}  // namespace dvx::encoder
