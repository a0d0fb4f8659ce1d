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

// The code packer's state, held in locals of lzwEncodeImage for the whole image.
struct Packer {
    std::uint64_t bits;  // pending bits, fewer than 8 between codes
    unsigned bitCount;
    std::uint8_t* out;  // next packed byte
};

// Hands the packed bytes gathered so far to the file as whole sub-blocks.
[[gnu::noinline]] std::uint8_t* drainPacked(EncoderState& s, std::uint8_t* out) {
    s.lzw.dataLength = static_cast<std::size_t>(out - s.lzw.data);
    cutSubBlocks(s, false);
    return s.lzw.data + s.lzw.dataLength;
}

// Packs one code of `width` bits. The low 32 bits of the buffer are stored every
// time and the whole bytes among them kept, which needs no branch on how many
// there are.
[[gnu::always_inline]] inline void pack(EncoderState& s, Packer& p, unsigned code, unsigned width) {
    p.bits |= std::uint64_t{code} << p.bitCount;
    p.bitCount += width;
    const std::uint8_t word[4] = {
        static_cast<std::uint8_t>(p.bits), static_cast<std::uint8_t>(p.bits >> 8),
        static_cast<std::uint8_t>(p.bits >> 16), static_cast<std::uint8_t>(p.bits >> 24)};
    std::memcpy(p.out, word, 4);
    const unsigned whole = p.bitCount >> 3;
    p.out += whole;
    p.bits >>= 8 * whole;
    p.bitCount &= 7;
    if (p.out >= s.lzw.data + Z::kDataFlush) p.out = drainPacked(s, p.out);
}

// Packs a code, then widens the codes that follow when the table has outgrown the
// current width.
[[gnu::always_inline]] inline void emit(EncoderState& s, Packer& p, unsigned code,
                                        unsigned& codeBits, unsigned& codeCeiling,
                                        unsigned nextCode) {
    pack(s, p, code, codeBits);
    if (nextCode > codeCeiling) {
        ++codeBits;
        codeCeiling = ceilingFor(codeBits);
    }
}

// The end code, then every bit and sub-block, then the stream itself.
void emitEnd(EncoderState& s, Packer& p, unsigned codeBits) {
    Z& z = s.lzw;
    pack(s, p, z.endCode, codeBits);
    if (p.bitCount > 0) *p.out++ = static_cast<std::uint8_t>(p.bits);
    z.dataLength = static_cast<std::size_t>(p.out - z.data);
    cutSubBlocks(s, true);
    z.bitBuffer = 0;
    z.bitCount = 0;
    if (!s.out.ok()) reportWriteError(s);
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
    Packer p{z.bitBuffer, z.bitCount, z.data};
    unsigned codeBits = z.codeBits;
    unsigned codeCeiling = z.codeCeiling;
    unsigned nextCode = z.nextCode;

    std::int32_t count = 0;
    const std::uint8_t* run = s.walk.fetchRun(count);
    wipeHashTable(z);
    if (!run) {
        // A picture without pixels: the stream is just the clear and end codes.
        emit(s, p, z.clearCode, codeBits, codeCeiling, nextCode);
        emitEnd(s, p, codeBits);
        return;
    }
    unsigned prefix = *run++;  // the first pixel is its own code
    --count;
    emit(s, p, z.clearCode, codeBits, codeCeiling, nextCode);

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
            emit(s, p, prefix, codeBits, codeCeiling, nextCode);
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
                pack(s, p, z.clearCode, codeBits);
                codeBits = z.startBits;
                codeCeiling = (1u << codeBits) - 1;
            }
        }
        count = 0;
    }
    emit(s, p, prefix, codeBits, codeCeiling, nextCode);
    emitEnd(s, p, codeBits);
    z.codeBits = static_cast<std::uint16_t>(codeBits);
    z.codeCeiling = static_cast<std::uint16_t>(codeCeiling);
    z.nextCode = static_cast<std::uint16_t>(nextCode);
}

}  // namespace dvx::encoder
