// SPDX-License-Identifier: MIT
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
//
// The string index stands in for the table while that gives the same codes. A key
// other than 0 ends no probe, so until a key 0 is stored the table finds every
// string it holds, exactly as any other dictionary. The probe from a slot i > 0
// visits multiples of i modulo the prime 5003, and the probe from slot 0 steps
// down from 5002; neither comes back to slot 0 before it has seen every slot. So a
// key 0 that lands in slot 0 (its own primary slot) ends no probe either, and only
// a key 0 stored while slot 0 is taken, by a string whose primary slot is 0 ("p"
// after code 16p), changes what the table finds. When that happens the table is
// built from the strings in the index, in the order they were made, and decides
// the codes until the next clear (where the pixels take few values, with the index
// finding the strings it holds: see indexedTablePixels).
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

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

// The code packer's state, held in locals for the whole image.
struct Packer {
    std::uint64_t bits;  // pending bits, fewer than 8 between codes
    unsigned bitCount;
    std::uint8_t* out;  // next packed byte
};

// Packs one code of `width` bits, and tells whether the packed bytes have reached
// the size at which they are cut into sub-blocks. The low 32 bits of the buffer are
// stored every time and the whole bytes among them kept, which needs no branch on
// how many there are.
[[gnu::always_inline]] inline bool packOnly(Packer& p, unsigned code, unsigned width,
                                            const std::uint8_t* flushAt) {
    // Only the code's own width goes out. A code can be wider only when a pixel byte
    // lies beyond the colour table and goes out as it stands; its upper bits are
    // dropped, as the bit buffer is cut to its pending bits before each code.
    code &= (1u << width) - 1;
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
    return p.out >= flushAt;
}

// Hands the packed bytes gathered so far to the file as whole sub-blocks.
[[gnu::noinline]] std::uint8_t* drainPacked(EncoderState& s, std::uint8_t* out) {
    s.lzw.dataLength = static_cast<std::size_t>(out - s.lzw.data);
    cutSubBlocks(s, false);
    return s.lzw.data + s.lzw.dataLength;
}

void pack(EncoderState& s, Packer& p, unsigned code, unsigned width) {
    if (packOnly(p, code, width, s.lzw.data + Z::kDataFlush)) p.out = drainPacked(s, p.out);
}

// What the pixel loops carry from pixel to pixel.
struct Cursor {
    const std::uint8_t* row;  // the current row
    const std::uint8_t* run;  // next pixel
    const std::uint8_t* end;  // end of the current row
    unsigned prefix;          // code of the string matched so far
    unsigned nextCode;        // code the next string gets
    unsigned codeBits;        // width of the next code
    unsigned codeCeiling;     // the width grows once nextCode passes this
    unsigned last;            // the pixel before `run`, the last of the prefix's string
    Packer p;
};

// Packs a code, then widens the codes that follow when the table has outgrown the
// current width.
void emit(EncoderState& s, Cursor& k, unsigned code) {
    pack(s, k.p, code, k.codeBits);
    if (k.nextCode > k.codeCeiling) {
        ++k.codeBits;
        k.codeCeiling = ceilingFor(k.codeBits);
    }
}

// The clear code of a full table, at the current width (12 bits); the codes after
// it go out at the start width.
void emitClear(EncoderState& s, Cursor& k) {
    const Z& z = s.lzw;
    k.nextCode = z.clearCode + 2u;
    pack(s, k.p, z.clearCode, k.codeBits);
    k.codeBits = z.startBits;
    k.codeCeiling = (1u << k.codeBits) - 1;
}

// The end code, then every bit and sub-block, then the stream itself.
void emitEnd(EncoderState& s, Cursor& k) {
    Z& z = s.lzw;
    pack(s, k.p, z.endCode, k.codeBits);
    if (k.p.bitCount > 0) *k.p.out++ = static_cast<std::uint8_t>(k.p.bits);
    z.dataLength = static_cast<std::size_t>(k.p.out - z.data);
    cutSubBlocks(s, true);
    z.bitBuffer = 0;
    z.bitCount = 0;
    if (!s.out.ok()) reportWriteError(s);
}

// The first code whose miss is not plain (packed at the current width, its string
// stored): where the width grows, or the table is full.
unsigned plainCodeLimit(const Cursor& k) {
    return std::min<unsigned>(k.codeCeiling + (k.codeBits < Z::kMaxCodeBits ? 1 : 0),
                              Z::kCodeLimit);
}

// --- The string index ---

constexpr unsigned kIndexMaxBits = 15;

// The index's size for a picture of `pixels` pixels: at least eight slots per
// string that can be made before a clear.
unsigned sizeIndex(Z& z, std::int64_t pixels) {
    const std::int64_t strings = std::min<std::int64_t>(pixels, Z::kCodeLimit);
    unsigned bits = 8;
    while ((std::int64_t{1} << bits) < 8 * strings && bits < kIndexMaxBits) ++bits;
    z.indexMask = (1u << bits) - 1;
    return 1u << bits;
}

// The pixel's part of a primary slot: a multiplicative hash, which keeps pictures
// that use only a few of their indices from crowding a corner of the index.
[[gnu::always_inline]] inline std::uint32_t pixelHash(unsigned pixel) {
    return (pixel * 0x9E3779B1u) >> (32 - kIndexMaxBits);
}

// Primary slot of "pixel after prefix": the prefix spread over the slot bits, XOR
// the pixel's hash.
[[gnu::always_inline]] inline std::uint32_t indexSlot(unsigned pixel, unsigned prefix,
                                                      std::uint32_t mask) {
    return ((prefix << (kIndexMaxBits - 12)) ^ pixelHash(pixel)) & mask;
}

// The code of string x followed twice by its own last pixel, 0 while there is none
// (or none was recorded), for x < 4096; entry 4096 takes the stores that have no
// string to go to. It lies in the table's codes, which are unused while the index
// decides: once the table takes over, they are the table's until the next clear,
// and the index is not used until then.
std::uint16_t* doubleRepeats(Z& z) {
    return z.hashCodes;
}
constexpr unsigned kNoParent = Z::kCodeLimit;
static_assert(Z::kHashSize > Z::kCodeLimit, "the table's codes hold the double repeats");

void wipeIndex(Z& z) {
    std::memset(z.indexSlots, 0, (z.indexMask + 1) * sizeof(std::uint16_t));
    std::memset(z.repeatCodes, 0, Z::kCodeLimit * sizeof(std::uint16_t));
    std::memset(doubleRepeats(z), 0, Z::kCodeLimit * sizeof(std::uint16_t));
}

// Finds "pixel after prefix" (its key + 1 is `want`): its slot, or the free slot
// where it belongs.
[[gnu::always_inline]] inline std::uint32_t findInIndex(const std::uint16_t* slots,
                                                        const std::uint32_t* keys,
                                                        std::uint32_t mask, unsigned pixel,
                                                        unsigned prefix, std::uint32_t want) {
    std::uint32_t i = indexSlot(pixel, prefix, mask);
    for (;;) {
        const unsigned code = slots[i];
        if (code == 0 || keys[code] == want) return i;
        i = (i + 1) & mask;
    }
}

// The string index as the slow steps see it: `find` gives the slot of "pixel after
// prefix" (or the free slot where it belongs), `code` what that slot holds, `store`
// puts a new string there, `forget` takes one out again. Two forms: the sparse hash
// above, and the dense one below.
struct HashedIndex {
    std::uint16_t* slots;
    std::uint32_t* keys;
    std::uint16_t* repeat;
    std::uint32_t mask;

    std::uint32_t find(unsigned pixel, unsigned prefix, std::uint32_t want) const {
        return findInIndex(slots, keys, mask, pixel, prefix, want);
    }
    unsigned code(std::uint32_t at) const { return slots[at]; }
    static bool knows(unsigned) { return true; }
    // `repeated`: the pixel equals the last one of the prefix's string.
    void store(std::uint32_t at, unsigned newCode, std::uint32_t want, unsigned prefix,
               bool repeated) {
        if (repeated) repeat[prefix] = static_cast<std::uint16_t>(newCode);
        keys[newCode] = want;
        slots[at] = static_cast<std::uint16_t>(newCode);
    }
    // A slot whose code has key 0 matches no string: the probes go past it.
    void forget(unsigned oldCode) { keys[oldCode] = 0; }
};

// While the picture has shown few values (8 at most, each below the first string's
// code), the index is a dense array instead: each code x has a row of 2^shift
// entries, one for each value v seen (by its rank among them), holding the row of
// the string "v after x" when there is one, else the row of the root v itself. A
// row is a code shifted left by `shift`: so an entry is the next prefix's row
// whether the lookup hits or misses, and it misses when that row is a root's. A
// lookup is one load, with no key to check and nothing to choose. A row is filled
// with the roots' rows (`roots`) when its code is made, the roots' own rows at each
// clear. The keys are kept as well, to rebuild the table or the index, and to take
// a string out.
struct DenseIndex {
    static constexpr unsigned kMaxValues = 8;
    static constexpr std::uint8_t kUnseen = 0xFF;
    std::uint16_t* child;
    std::uint32_t* keys;
    unsigned firstCode;
    unsigned shift = 0;
    unsigned values = 0;
    std::uint8_t rank[256];  // by pixel value, kUnseen for a value not yet seen
    std::uint16_t roots[kMaxValues] = {};

    DenseIndex(std::uint16_t* entries, std::uint32_t* codeKeys, unsigned first)
        : child(entries), keys(codeKeys), firstCode(first) {
        std::memset(rank, kUnseen, sizeof rank);
    }

    std::uint32_t find(unsigned pixel, unsigned prefix, std::uint32_t) const {
        return (prefix << shift) | rank[pixel];
    }
    unsigned code(std::uint32_t at) const {
        return child[at] >= firstCode << shift ? child[at] >> shift : 0;
    }
    bool knows(unsigned pixel) const { return rank[pixel] != kUnseen; }
    void fillRow(unsigned x) { std::memcpy(child + (x << shift), roots, sizeof roots[0] << shift); }
    void store(std::uint32_t at, unsigned newCode, std::uint32_t want, unsigned, bool) {
        child[at] = static_cast<std::uint16_t>(newCode << shift);
        fillRow(newCode);
        keys[newCode] = want;
    }
    void forget(unsigned oldCode) {
        const std::uint32_t key = keys[oldCode] - 1;
        const std::uint32_t at = find(key >> 12, key & 0xFFF, 0);
        if (child[at] == oldCode << shift)
            child[at] = static_cast<std::uint16_t>((key >> 12) << shift);
        keys[oldCode] = 0;
    }
    // Forgets every string: the roots' rows (the codes below `firstCode`) filled.
    void wipe() { fillRows(firstCode); }
    // Fills the rows of the codes below `rows` with the roots' rows.
    void fillRows(unsigned rows) {
        const unsigned mask = (1u << shift) - 1;
        for (unsigned i = 0; i < rows << shift; ++i) child[i] = roots[i & mask];
    }
    // Lays the rows out again for the strings below `nextCode`, from their keys.
    void rebuild(unsigned nextCode) {
        for (unsigned v = 0; v < 256; ++v) {
            if (rank[v] != kUnseen) roots[rank[v]] = static_cast<std::uint16_t>(v << shift);
        }
        fillRows(nextCode);
        for (unsigned x = firstCode; x < nextCode; ++x) {
            if (keys[x] == 0) continue;
            const std::uint32_t key = keys[x] - 1;
            child[find(key >> 12, key & 0xFFF, 0)] = static_cast<std::uint16_t>(x << shift);
        }
    }
    // Takes value v into the index; false when it cannot (a ninth value, or one at
    // or past the first string's code).
    bool addValue(unsigned v, unsigned nextCode) {
        if (v >= firstCode || values == kMaxValues) return false;
        rank[v] = static_cast<std::uint8_t>(values++);
        if (values <= 1u << shift) {
            // Room in the rows: only the new value's entries to fill.
            roots[rank[v]] = static_cast<std::uint16_t>(v << shift);
            for (unsigned x = 0; x < nextCode; ++x) child[(x << shift) | rank[v]] = roots[rank[v]];
            return true;
        }
        ++shift;
        rebuild(nextCode);
        return true;
    }
};

// Stores `key` for `code` in the table as a miss would, with no key 0 in it yet.
void storeInTable(Z& z, std::int32_t key, unsigned code) {
    int i = static_cast<int>(((static_cast<unsigned>(key) >> 12) << Z::kHashShift) ^
                             (static_cast<unsigned>(key) & 0xFFF));
    if (z.hashKeys[i] >= 0) {
        const int step = i == 0 ? 1 : Z::kHashSize - i;
        do {
            i -= step;
            if (i < 0) i += Z::kHashSize;
        } while (z.hashKeys[i] > 0);
    }
    z.hashKeys[i] = key;
    z.hashCodes[i] = static_cast<std::uint16_t>(code);
}

// Builds the table from the strings in the index, first made first.
void buildTableFromIndex(Z& z, unsigned firstCode, unsigned nextCode) {
    wipeHashTable(z);
    for (unsigned code = firstCode; code < nextCode; ++code) {
        storeInTable(z, static_cast<std::int32_t>(z.indexKeys[code] - 1), code);
    }
}

// The pixels of the current row through the index, for as long as each is a hit or
// a miss that only packs its code and stores its string: it stops before a pixel
// whose miss would widen the codes, fill the table or make a string with primary
// slot 0 in the table, and after a pixel that filled the packed bytes. Everything
// the loop touches is in locals.
//
// A pixel equal to the one before it extends the prefix by the prefix's own last
// pixel, and that string, if it exists, is in `repeat`: every such string is made
// by a miss on a repeated pixel. In flat areas this takes most pixels without the
// hash; a repeat code whose key is not the string's, or none, sends the pixel to
// the index. Where the next pixel repeats it too, `twice` may take both at once: its
// string is made when a miss on a repeated pixel follows a step through `repeat`
// (from `parent`), and the lookup of two pixels is one load where it would be two
// loads one after the other.
template <bool kWholeIndex, bool kRepeats>
[[gnu::noinline]] void indexPixels(Cursor& k, std::uint16_t* const slots, std::uint32_t* const keys,
                                   std::uint16_t* const repeat, std::uint16_t* const twice,
                                   const std::uint32_t mask, const std::uint8_t* const flushAt) {
    const std::uint8_t* run = k.run;
    const std::uint8_t* const end = k.end;
    unsigned prefix = k.prefix;
    [[maybe_unused]] unsigned last = k.last;
    // The string the prefix was reached from through `repeat`, else kNoParent.
    [[maybe_unused]] unsigned parent = kNoParent;
    unsigned nextCode = k.nextCode;
    const unsigned codeBits = k.codeBits;
    const unsigned plainLimit = plainCodeLimit(k);
    Packer p = k.p;
    while (run != end) {
        const unsigned c = *run;
        const std::uint32_t want = (c << 12) + prefix + 1;
        std::uint32_t i;
        if (kRepeats && c == last) {
            const unsigned code = repeat[prefix];
            // The keys are checked all the same: a byte beyond the colour table stands
            // for itself, and may carry the number of a string with another last pixel.
            if ((keys[code] == want) & (code != 0)) {
                if (run + 1 != end && run[1] == c) {
                    const unsigned code2 = twice[prefix];
                    if ((keys[code2] == (c << 12) + code + 1) & (code2 != 0)) {
                        parent = code;
                        prefix = code2;
                        run += 2;
                        continue;
                    }
                }
                parent = prefix;
                prefix = code;
                ++run;
                continue;
            }
            i = findInIndex(slots, keys, mask, c, prefix, want);
            if (slots[i] != 0) {
                parent = prefix;
                prefix = slots[i];
                ++run;
                continue;
            }
        } else {
            if constexpr (kWholeIndex) {
                // Every slot number fits the index: no mask.
                i = (prefix << (kIndexMaxBits - 12)) ^ pixelHash(c);
            } else {
                i = indexSlot(c, prefix, mask);
            }
            unsigned code = slots[i];
            if (code != 0) {
                if (keys[code] != want) [[unlikely]] {
                    i = findInIndex(slots, keys, mask, c, prefix, want);
                    code = slots[i];
                }
                if (code != 0) {
                    prefix = code;
                    if constexpr (kRepeats) {
                        last = c;
                        parent = kNoParent;
                    }
                    ++run;
                    continue;
                }
            }
        }
        if (nextCode >= plainLimit || prefix == c << Z::kHashShift) break;
        ++run;
        const bool full = packOnly(p, prefix, codeBits, flushAt);
        slots[i] = static_cast<std::uint16_t>(nextCode);
        keys[nextCode] = want;
        if constexpr (kRepeats) {
            if (c == last) {
                repeat[prefix] = static_cast<std::uint16_t>(nextCode);
                twice[parent] = static_cast<std::uint16_t>(nextCode);
            }
            last = c;
            parent = kNoParent;
        }
        ++nextCode;
        prefix = c;
        if (full) break;
    }
    if constexpr (kRepeats) {
        k.last = last;
    } else if (run != k.run) {
        k.last = run[-1];
    }
    k.run = run;
    k.prefix = prefix;
    k.nextCode = nextCode;
    k.p = p;
}

// `code` when it is not 0, else `other`, without a branch: on x86-64 a conditional
// move, which waits only for `code`, where the compiler's own choice (a mask built
// from the test, or a branch) puts more steps between one pixel's lookup and the
// next one's. (32-bit x86 is left to the compiler: not every processor it may be
// built for has the move.)
[[gnu::always_inline]] inline unsigned codeOr(unsigned code, unsigned other) {
#if defined(__x86_64__)
    asm("test %0, %0\n\tcmovz %1, %0" : "+r"(code) : "r"(other) : "cc");
    return code;
#else
    return code != 0 ? code : other;
#endif
}

// indexPixels for rows with few repeats, where hits and misses alternate without a
// pattern: every pixel takes the same path, and a hit stores its slot back
// unchanged, makes no code and writes its prefix where the next code out will
// overwrite it, so that no branch depends on the lookup. The codes out are packed
// together at the end, all at the same width.
[[gnu::noinline]] void plainPixels(Cursor& k, std::uint16_t* const slots, std::uint32_t* const keys,
                                   const std::uint8_t* const flushAt) {
    constexpr std::uint32_t mask = (1u << kIndexMaxBits) - 1;
    constexpr std::ptrdiff_t kBatch = 512;
    std::uint16_t out[kBatch];
    std::uint16_t* codesOut = out;
    const std::uint8_t* run = k.run;
    // At most kBatch pixels, no more codes than fit before `flushAt` at 12 bits, and
    // no more than are left at this width (a pixel makes one code at most).
    const std::uint8_t* const end =
        k.run + std::min({k.end - k.run, kBatch, (flushAt - k.p.out) * 2 / 3,
                          static_cast<std::ptrdiff_t>(plainCodeLimit(k)) -
                              static_cast<std::ptrdiff_t>(k.nextCode)});
    unsigned prefix = k.prefix;
    unsigned nextCode = k.nextCode;
    std::uint32_t hash = run != end ? pixelHash(*run) : 0;
    while (run != end) {
        const unsigned c = *run;
        // Where the next pixel's lookup goes if this one misses (the next prefix is
        // then this pixel): fetched now, it is in the cache by then.
        const std::uint32_t nextHash = run + 1 != end ? pixelHash(run[1]) : 0;
        __builtin_prefetch(&slots[(c << (kIndexMaxBits - 12)) ^ nextHash]);
        const std::uint32_t want = (c << 12) + prefix + 1;
        std::uint32_t i = (prefix << (kIndexMaxBits - 12)) ^ hash;
        hash = nextHash;
        unsigned code = slots[i];
        // keys[0] is 0, which matches no string: a free slot needs no test of its own.
        if ((keys[code] != want) & (code != 0)) [[unlikely]] {
            i = findInIndex(slots, keys, mask, c, prefix, want);
            code = slots[i];
        }
        const unsigned miss = code == 0;
        // A miss that makes a string with primary slot 0 in the table.
        if ((code | (prefix ^ (c << Z::kHashShift))) == 0) break;
        ++run;
        *codesOut = static_cast<std::uint16_t>(prefix);
        codesOut += miss;
        // On a miss `code` is 0: the slot gets the next code and the prefix the pixel.
        slots[i] = static_cast<std::uint16_t>(codeOr(code, nextCode));
        keys[nextCode] = want;  // a hit writes into the next code's entry, still unused
        nextCode += miss;
        prefix = codeOr(code, c);
    }
    if (run != k.run) k.last = run[-1];
    k.run = run;
    k.prefix = prefix;
    Packer p = k.p;
    for (const std::uint16_t* code = out; code != codesOut; ++code) {
        packOnly(p, *code, k.codeBits, flushAt);
    }
    k.p = p;
    k.nextCode = nextCode;
}

// plainPixels through the dense index: the prefix is carried as its row, and the
// entry read is the next one's, so that one pixel's lookup waits for the one before
// it by an OR and a load from a table small enough for the first-level cache. The
// row of the next code is filled at every pixel (it is unused until that code is
// made). It stops before a value the index has not seen. `kShift` is the index's.
template <unsigned kShift>
[[gnu::noinline]] void densePixels(Cursor& k, DenseIndex& index,
                                   const std::uint8_t* const flushAt) {
    constexpr std::ptrdiff_t kBatch = 512;
    std::uint16_t out[kBatch];
    std::uint16_t* codesOut = out;
    std::uint16_t* const child = index.child;
    std::uint32_t* const keys = index.keys;
    const std::uint8_t* const rank = index.rank;
    std::uint16_t roots[1u << kShift];
    std::memcpy(roots, index.roots, sizeof roots);
    const unsigned firstRow = index.firstCode << kShift;
    const std::uint8_t* run = k.run;
    const std::uint8_t* const end =
        k.run + std::min({k.end - k.run, kBatch, (flushAt - k.p.out) * 2 / 3,
                          static_cast<std::ptrdiff_t>(plainCodeLimit(k)) -
                              static_cast<std::ptrdiff_t>(k.nextCode)});
    unsigned row = k.prefix << kShift;
    unsigned nextCode = k.nextCode;
    while (run != end) {
        const unsigned c = *run;
        const unsigned r = rank[c];
        if (r == DenseIndex::kUnseen) break;
        const std::uint32_t i = row | r;
        const unsigned entry = child[i];
        const unsigned miss = entry < firstRow;
        // A miss that makes a string with primary slot 0 in the table.
        if (miss & (row == c << (Z::kHashShift + kShift))) break;
        ++run;
        const unsigned prefix = row >> kShift;
        *codesOut = static_cast<std::uint16_t>(prefix);
        codesOut += miss;
        child[i] = static_cast<std::uint16_t>(miss ? nextCode << kShift : entry);
        std::memcpy(child + (nextCode << kShift), roots, sizeof roots);
        keys[nextCode] = (c << 12) + prefix + 1;
        nextCode += miss;
        row = entry;
    }
    if (run != k.run) k.last = run[-1];
    k.run = run;
    k.prefix = row >> kShift;
    Packer p = k.p;
    for (const std::uint16_t* code = out; code != codesOut; ++code) {
        packOnly(p, *code, k.codeBits, flushAt);
    }
    k.p = p;
    k.nextCode = nextCode;
}

enum class After { kGoOn, kCleared, kTableAlone };

// One pixel through the index, whatever its miss has to do: whether it filled the
// table (the caller then forgets the strings), or the table takes over from here
// on.
template <class Index>
After indexPixel(EncoderState& s, Cursor& k, Index& index, bool& slotZeroTaken,
                 unsigned firstCode) {
    Z& z = s.lzw;
    const unsigned c = *k.run++;
    const bool repeated = c == k.last;
    k.last = c;
    const std::uint32_t want = (c << 12) + k.prefix + 1;
    const std::uint32_t i = index.find(c, k.prefix, want);
    const unsigned code = index.code(i);
    if (code != 0) {
        k.prefix = code;
        return After::kGoOn;
    }
    emit(s, k, k.prefix);
    if (k.nextCode >= Z::kCodeLimit) {
        // The caller forgets the strings.
        slotZeroTaken = false;
        emitClear(s, k);
        k.prefix = c;
        return After::kCleared;
    }
    if (k.prefix == c << Z::kHashShift) {
        // The new string's primary slot in the table is 0.
        if (k.prefix == 0 && slotZeroTaken) {
            // The key 0 goes elsewhere in the table: from here on until the next
            // clear, the table decides.
            buildTableFromIndex(z, firstCode, k.nextCode);
            storeInTable(z, 0, k.nextCode);
            index.store(i, k.nextCode++, want, k.prefix, false);
            k.prefix = c;
            return After::kTableAlone;
        }
        slotZeroTaken = true;
    }
    index.store(i, k.nextCode++, want, k.prefix, repeated);
    k.prefix = c;
    return After::kGoOn;
}

// The pixels of the current row through the table alone, until the row ends or the
// table is full and cleared. True when it was cleared.
bool tablePixels(EncoderState& s, Cursor& k) {
    Z& z = s.lzw;
    std::int32_t* const keys = z.hashKeys;
    std::uint16_t* const codes = z.hashCodes;
    while (k.run != k.end) {
        const unsigned c = *k.run++;
        k.last = c;
        const std::int32_t key = static_cast<std::int32_t>((c << 12) + k.prefix);
        int i = static_cast<int>((c << Z::kHashShift) ^ k.prefix);
        if (keys[i] == key) {
            k.prefix = codes[i];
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
                k.prefix = codes[i];
                continue;
            }
        }
        // Miss at slot i: the prefix goes out, the new string takes the slot.
        emit(s, k, k.prefix);
        k.prefix = c;
        if (k.nextCode < Z::kCodeLimit) {
            codes[i] = static_cast<std::uint16_t>(k.nextCode++);
            keys[i] = key;
        } else {
            // The table is full: forget every string and tell the decoder so.
            emitClear(s, k);
            return true;
        }
    }
    return false;
}

// tablePixels while the index is kept beside the table. The table still holds
// every string it would hold alone, and so finds each of them; what the key 0 away
// from slot 0 changes is only where a miss stores its string: the probe for a free
// slot ends at the key 0 as well, and the new string takes its slot, which takes
// "0 after 0" out of the table. The index, kept the same way (that string's key
// removed), finds the strings, and the table is probed only on a miss, for the slot
// of the new string.
template <class Index>
bool indexedTablePixels(EncoderState& s, Cursor& k, Index& index) {
    Z& z = s.lzw;
    std::int32_t* const keys = z.hashKeys;
    std::uint16_t* const codes = z.hashCodes;
    const std::uint8_t* const flushAt = z.data + Z::kDataFlush;
    const std::uint8_t* run = k.run;
    const std::uint8_t* const end = k.end;
    unsigned prefix = k.prefix;
    unsigned nextCode = k.nextCode;
    unsigned codeBits = k.codeBits;
    unsigned codeCeiling = k.codeCeiling;
    Packer p = k.p;
    bool cleared = false;
    while (run != end && index.knows(*run)) {
        const unsigned c = *run++;
        const std::uint32_t want = (c << 12) + prefix + 1;
        const std::uint32_t at = index.find(c, prefix, want);
        const unsigned code = index.code(at);
        if (code != 0) {
            prefix = code;
            continue;
        }
        // Miss: the slot the table gives the new string.
        int i = static_cast<int>((c << Z::kHashShift) ^ prefix);
        if (keys[i] >= 0) {
            const int step = i == 0 ? 1 : Z::kHashSize - i;
            do {
                i -= step;
                if (i < 0) i += Z::kHashSize;
            } while (keys[i] > 0);
        }
        if (packOnly(p, prefix, codeBits, flushAt)) p.out = drainPacked(s, p.out);
        if (nextCode > codeCeiling) {
            ++codeBits;
            codeCeiling = ceilingFor(codeBits);
        }
        prefix = c;
        if (nextCode >= Z::kCodeLimit) {
            cleared = true;
            break;
        }
        // The key 0 there leaves the table: no key + 1 is 0.
        if (keys[i] == 0) index.forget(codes[i]);
        codes[i] = static_cast<std::uint16_t>(nextCode);
        keys[i] = static_cast<std::int32_t>(want - 1);
        index.store(at, nextCode++, want, prefix, false);
    }
    if (run != k.run) k.last = run[-1];
    k.run = run;
    k.prefix = prefix;
    k.nextCode = nextCode;
    k.codeBits = codeBits;
    k.codeCeiling = codeCeiling;
    k.p = p;
    // The table is full: forget every string and tell the decoder so.
    if (cleared) emitClear(s, k);
    return cleared;
}

// How the index is walked in a generation of strings (from a clear to the next).
enum class Walk {
    kRepeats,     // repeated pixels through the repeat codes, the others by hash
    kBranchy,     // by hash, with a branch on hit or miss
    kBranchless,  // by hash, without one
};

// The walk for a new generation. Where the last generation made short strings
// (fewer than 6 pixels per code), hits and misses alternate without a pattern, and
// the walk without a branch is the fastest even where many pixels repeat (dithered
// pictures, fine stripes, small text). Otherwise rows of which at least half the
// pixels equal the pixel before them go through their repeats, and the others by
// hash, with the branch: long strings make hits and misses predictable (at least 4
// pixels per code). `pixels` is 0 for the first generation, which walks through the
// repeats, or else without the branch.
//
// And whether it goes through the dense index, where the values allow it:
// where the last generation made strings of fewer than kDenseRun pixels a code, or,
// for the first, where the first row shows 8 values at most and under 3/4 of its
// pixels equal the one before them. Long runs go faster through the repeat codes,
// two pixels a lookup.
constexpr int kDenseRun = 25;
constexpr std::int32_t kDensePixels = 16384;

struct WalkChoice {
    Walk walk;
    bool dense;
};

WalkChoice chooseWalk(const Cursor& k, std::int64_t pixels, unsigned codes) {
    const bool shortForDense = pixels > 0 && pixels < std::int64_t{kDenseRun} * codes;
    if (pixels > 0 && pixels < std::int64_t{6} * codes) return {Walk::kBranchless, shortForDense};
    const std::uint8_t* const row = k.row;
    const std::ptrdiff_t count = k.end - row;
    std::uint32_t same = 0;
    std::uint64_t seen[4] = {};
    for (std::ptrdiff_t j = 0; j < count; ++j) {
        same += j > 0 && row[j] == row[j - 1];
        if (pixels == 0) seen[row[j] >> 6] |= std::uint64_t{1} << (row[j] & 63);
    }
    Walk walk = Walk::kBranchless;
    if (2 * std::uint64_t{same} >= std::uint64_t(count)) {
        walk = Walk::kRepeats;
    } else if (pixels >= std::int64_t{4} * codes && pixels > 0) {
        walk = Walk::kBranchy;
    }
    if (pixels > 0) return {walk, shortForDense};
    const int values = std::popcount(seen[0]) + std::popcount(seen[1]) + std::popcount(seen[2]) +
                       std::popcount(seen[3]);
    return {walk, values <= static_cast<int>(DenseIndex::kMaxValues) &&
                      4 * std::uint64_t{same} < 3 * std::uint64_t(count)};
}

struct FreeBlock {
    void operator()(void* p) const { platform::heapFree(p); }
};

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
    const unsigned firstCode = z.nextCode;
    const std::uint8_t* const flushAt = z.data + Z::kDataFlush;

    // The string index, when the heap lends one; without it the table does the
    // whole work, with the same codes. It starts dense, and is hashed from the
    // ninth value on (or from a byte that could stand for a string).
    const unsigned slotCount = sizeIndex(z, s.walk.pixelsLeft);
    std::unique_ptr<std::uint32_t, FreeBlock> indexBlock;
    if (z.indexAllowed && s.walk.pixelsLeft > 1) {
        indexBlock.reset(static_cast<std::uint32_t*>(
            platform::heapAlloc((Z::kCodeLimit + 1) * sizeof(std::uint32_t) +
                                (slotCount + Z::kCodeLimit) * sizeof(std::uint16_t))));
    }
    z.indexKeys = indexBlock.get();
    z.indexSlots =
        indexBlock ? reinterpret_cast<std::uint16_t*>(z.indexKeys + Z::kCodeLimit + 1) : nullptr;
    z.repeatCodes = indexBlock ? z.indexSlots + slotCount : nullptr;
    if (indexBlock) z.indexKeys[0] = 0;
    HashedIndex hashed{z.indexSlots, z.indexKeys, z.repeatCodes, z.indexMask};
    DenseIndex dense{z.indexSlots, z.indexKeys, firstCode};
    // Whether the dense index may still be used (no ninth value has been seen, nor
    // one that could stand for a string), and whether it is in use.
    // Not for small pictures, where laying out its rows would cost more than it
    // saves; in larger ones it takes the place of the hashed index's slots.
    bool denseAllowed = indexBlock && s.walk.pixelsLeft >= kDensePixels &&
                        slotCount + Z::kCodeLimit >= Z::kCodeLimit * DenseIndex::kMaxValues;
    bool isDense = false;

    Cursor k{};
    k.p = Packer{z.bitBuffer, z.bitCount, z.data};
    k.codeBits = z.codeBits;
    k.codeCeiling = z.codeCeiling;
    k.nextCode = z.nextCode;

    std::int32_t count = 0;
    k.run = s.walk.fetchRun(count);
    if (!k.run) {
        // A picture without pixels: the stream is just the clear and end codes.
        emit(s, k, z.clearCode);
    } else {
        k.row = k.run;
        k.end = k.run + count;
        k.prefix = *k.run++;  // the first pixel is its own code
        k.last = k.prefix;
        emit(s, k, z.clearCode);

        // Whether the table alone finds the strings, and, while the index does,
        // whether a string with primary slot 0 in the table has been made since the
        // last clear.
        const bool indexed = indexBlock != nullptr;
        bool tableAlone = !indexed;
        // Pixels not yet taken when the generation began.
        std::int64_t generationStart = s.walk.pixelsLeft + (k.end - k.run);
        WalkChoice choice = chooseWalk(k, 0, 0);
        bool slotZeroTaken = false;
        // Where the pixels take 16 values at most, the table's primary slots of the
        // strings after one prefix differ only in bits 4 to 7, so the strings after
        // 256 prefixes made one after the other crowd the same 256 slots: the
        // table's probes are long well before it fills, and the index finds the
        // strings for it. With more values they spread over the table, and the
        // table alone is as fast as the two together.
        const bool indexedTable = indexed && z.clearCode <= 16;
        // The dense index takes a value it has not seen, or gives way to the hashed
        // one, built from the keys of the strings made so far.
        const auto takeValue = [&](unsigned v) {
            if (dense.addValue(v, k.nextCode)) return;
            isDense = false;
            denseAllowed = false;
            wipeIndex(z);
            for (unsigned x = firstCode; x < k.nextCode; ++x) {
                const std::uint32_t want = z.indexKeys[x];
                if (want == 0) continue;
                z.indexSlots[hashed.find((want - 1) >> 12, (want - 1) & 0xFFF, want)] =
                    static_cast<std::uint16_t>(x);
            }
        };
        // A generation begins with no strings in the index. One of short strings goes
        // through the dense index while it may, its rows laid out as its values come;
        // every other goes through the hashed one.
        const auto startGeneration = [&](bool first) {
            if (!first) {
                const std::int64_t left = s.walk.pixelsLeft + (k.end - k.run);
                choice = chooseWalk(k, generationStart - left, Z::kCodeLimit - firstCode);
                generationStart = left;
            }
            isDense = denseAllowed && choice.dense;
            if (!isDense) {
                wipeIndex(z);
                return;
            }
            dense.wipe();
            if (k.prefix >= firstCode) takeValue(k.prefix);
        };
        if (tableAlone) {
            wipeHashTable(z);
        } else {
            startGeneration(true);
        }
        for (;;) {
            if (k.run == k.end) {
                k.run = s.walk.fetchRun(count);
                if (!k.run) break;
                k.row = k.run;
                k.end = k.run + count;
            }
            // (Where the table decides alone, the index holds nothing until the clear.)
            if (isDense && !dense.knows(*k.run) && !(tableAlone && !indexedTable)) {
                takeValue(*k.run);
            }
            if (tableAlone) {
                const bool cleared = !indexedTable ? tablePixels(s, k)
                                     : isDense     ? indexedTablePixels(s, k, dense)
                                                   : indexedTablePixels(s, k, hashed);
                if (cleared) {
                    if (indexed) {
                        // The index takes over again.
                        slotZeroTaken = false;
                        tableAlone = false;
                        startGeneration(false);
                    } else {
                        wipeHashTable(z);
                    }
                }
                continue;
            }
            if (isDense) {
                switch (dense.shift) {
                    case 0:
                        densePixels<0>(k, dense, flushAt);
                        break;
                    case 1:
                        densePixels<1>(k, dense, flushAt);
                        break;
                    case 2:
                        densePixels<2>(k, dense, flushAt);
                        break;
                    default:
                        densePixels<3>(k, dense, flushAt);
                        break;
                }
            } else if (z.indexMask != (1u << kIndexMaxBits) - 1) {
                indexPixels<false, true>(k, z.indexSlots, z.indexKeys, z.repeatCodes,
                                         doubleRepeats(z), z.indexMask, flushAt);
            } else if (choice.walk == Walk::kRepeats) {
                indexPixels<true, true>(k, z.indexSlots, z.indexKeys, z.repeatCodes,
                                        doubleRepeats(z), z.indexMask, flushAt);
            } else if (choice.walk == Walk::kBranchy) {
                indexPixels<true, false>(k, z.indexSlots, z.indexKeys, z.repeatCodes,
                                         doubleRepeats(z), z.indexMask, flushAt);
            } else {
                plainPixels(k, z.indexSlots, z.indexKeys, flushAt);
            }
            if (k.p.out >= flushAt) {
                k.p.out = drainPacked(s, k.p.out);
            } else if (k.run != k.end) {
                if (isDense && !dense.knows(*k.run)) continue;
                const After after = isDense ? indexPixel(s, k, dense, slotZeroTaken, firstCode)
                                            : indexPixel(s, k, hashed, slotZeroTaken, firstCode);
                tableAlone = after == After::kTableAlone;
                if (after == After::kCleared) startGeneration(false);
            }
        }
        emit(s, k, k.prefix);
    }
    emitEnd(s, k);
    z.codeBits = static_cast<std::uint16_t>(k.codeBits);
    z.codeCeiling = static_cast<std::uint16_t>(k.codeCeiling);
    z.nextCode = static_cast<std::uint16_t>(k.nextCode);
    z.indexSlots = nullptr;
    z.indexKeys = nullptr;
    z.repeatCodes = nullptr;
}

}  // namespace dvx::encoder
