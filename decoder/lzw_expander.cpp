// SPDX-License-Identifier: MIT
// LZW codes to pixel rows.
//
// Each line is written straight into its row of the result block. A code's string
// is rebuilt by following its prefix chain down to a root, which yields the bytes
// last to first. The loop over codes handles the common case alone: a known string
// no longer than its leading bytes, written with one store of them, and the table
// entry it completes. Everything else goes to
// slowCode(): the clear and end codes, a code not yet in the table, a longer
// string, one that runs past the end of the line, a chain of unknown length, and
// refilling the bit reader at the end of its stage. A known string, and the string
// being defined, are copied from where they stand earlier in the picture, a piece
// at a time where they cross the end of a line there or here; only a string of
// unknown length walks its chain.
//
// Damaged streams are expanded by the same rules as good ones, with two limits: a
// chain that does not reach a root within 4096 steps ends decoding, and an entry
// not made since the last clear code reads as the root 0 with suffix 0, so that
// what a damaged file gives depends on nothing but the file.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

using Table = LzwExpander;
using Leading = Table::Leading;
constexpr unsigned kLeadingBytes = Table::kLeadingBytes;

constexpr unsigned kMaxCodeBits = Table::kMaxCodeBits;
constexpr unsigned kTableSize = Table::kTableSize;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// What the loop carries from code to code.
struct Loop {
    std::uint64_t bits = 0;  // unread bits, oldest lowest
    unsigned bitCount = 0;
    const std::uint8_t* next = nullptr;  // next unread stage byte
    const std::uint8_t* stageEnd = nullptr;
    unsigned codeSize = 0;
    unsigned nextSlot = 0;
    // The link of the entry the next code completes (the previous code, and the
    // previous string's length + 1, or 0 when not known), and the previous
    // string's leading bytes.
    std::uint32_t pending = 0;
    Leading prevLeading = 0;
    std::uint8_t* pos = nullptr;  // next byte of the row
    std::uint8_t* rowStart = nullptr;
    std::uint8_t* lineEnd = nullptr;  // the row's first byte past the picture's width
};

// What stays fixed for one image.
struct Image {
    DecoderState& s;
    Table& t;
    CodeReader& cr;
    std::uint8_t* dib;
    std::uint32_t width;
    std::size_t stride;
    std::uint32_t headerBytes;
    std::size_t span;  // from the first pixel of the target to past its last
    // The stride when it is below 2^32, for 32-bit divisions; else 0, and strings
    // then take the general path.
    std::uint32_t stride32;
    unsigned clearCode;
    unsigned endCode;
    unsigned firstFree;
    unsigned startSize;
};

enum class Step : std::uint8_t {
    Go,        // carry on with the next code
    End,       // the stream ended properly: a short last line is kept
    Broken,    // the file ended, or a chain had no root: a short line is dropped
    RowsDone,  // every row is complete
};

// Keeps the first sign of damage, and the lines stored in full before it.
void noteDamage(DecoderState& s, Damage::Kind kind) {
    if (s.damage.kind == Damage::None) {
        s.damage.kind = kind;
        s.damage.line = s.rows.rowsStored;
    }
}

// The link a code leaves pending: itself as prefix, its string's length + 1.
inline std::uint32_t pendingLink(unsigned code, unsigned length) {
    return Table::link(code, length ? length + 1 : 0);
}

// The entry completed by a string whose first byte is `first` and which starts at
// `at` (see addressBits), unless the table is full; the width grows once the
// next slot passes the largest code.
inline void addEntry(Table& t, unsigned& nextSlot, unsigned& codeSize, std::uint32_t pending,
                     Leading prevLeading, std::uint32_t at, std::uint8_t first) {
    if (nextSlot < kTableSize) {
        t.chain[nextSlot] = pending;
        t.suffixBytes[nextSlot] = first;
        // The new string is the previous one and `first`, which is stored at `at`.
        const unsigned prevLength = Table::lengthOf(pending) - 1;
        t.madeAt[nextSlot] = at;
        // Its leading bytes grow by `first` while the previous string is shorter
        // than they are.
        Leading lead = prevLeading;
        if (prevLength < kLeadingBytes) lead |= Leading{first} << (8 * prevLength);
        t.leading[nextSlot] = lead;
        if (++nextSlot > Table::codeMask(codeSize) && codeSize < kMaxCodeBits) ++codeSize;
    }
}

// Positions in the result block are kept as the low 32 bits of their address: the
// block is smaller than 4 GiB, so two of them subtract to their distance.
inline std::uint32_t addressBits(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// The next code; endCode at the stream's end, CodeReader::kEofCode when the file
// ends first.
unsigned readCodeSlow(Image& im, Loop& l) {
    CodeReader& cr = im.cr;
    cr.bits = l.bits;
    cr.bitCount = l.bitCount;
    cr.cursor = l.next;
    cr.codeSize = static_cast<std::uint16_t>(l.codeSize);
    const unsigned code = cr.readCode(im.s.in);
    l.bits = cr.bits;
    l.bitCount = cr.bitCount;
    l.next = cr.cursor;
    l.stageEnd = cr.stageEnd;
    return code;
}

// The row is complete: moves on to the next one.
Step lineFull(Image& im, Loop& l) {
    if (!finishRow(im.s)) return Step::RowsDone;
    l.rowStart = im.dib + nextRowOffset(im.s);
    l.lineEnd = l.rowStart + im.width;
    l.pos = l.rowStart;
    return Step::Go;
}

// The decode position of l.pos: the pixels before it in the order the data holds
// them, line after line (a picture has fewer than 2^32).
std::uint32_t currentPosition(const Image& im, const Loop& l) {
    return im.s.rows.rowsStored * im.width + static_cast<std::uint32_t>(l.pos - l.rowStart);
}

// The decode position `from` of the first byte of a string of `length` bytes whose
// last byte was stored at `last` (see addressBits) in an earlier line; false when
// that does not lie in the picture before l.pos.
bool earlierPosition(const Image& im, const Loop& l, std::uint32_t last, unsigned length,
                     std::uint32_t& from) {
    const std::uint32_t offset = last - addressBits(im.dib);
    if (offset < im.headerBytes || offset - im.headerBytes >= im.span) return false;
    if (im.stride32 == 0) return false;
    const std::uint32_t row = (offset - im.headerBytes) / im.stride32;
    const std::uint32_t column = (offset - im.headerBytes) % im.stride32;
    if (column >= im.width) return false;
    const std::uint32_t at = lineOfRow(im.s, row) * im.width + column;
    if (at >= currentPosition(im, l) || at + 1 < length) return false;
    from = at + 1 - length;
    return true;
}

// Writes the `length` bytes at `src`, which stand in one row, at l.pos, moving on
// to the next row each time one fills.
Step copyRun(Image& im, Loop& l, const std::uint8_t* src, std::size_t length) {
    for (;;) {
        const std::size_t n = std::min(length, static_cast<std::size_t>(l.lineEnd - l.pos));
        std::memcpy(l.pos, src, n);
        l.pos += n;
        length -= n;
        if (l.pos == l.lineEnd && lineFull(im, l) == Step::RowsDone) return Step::RowsDone;
        if (length == 0) return Step::Go;
        src += n;
    }
}

// Writes `length` bytes that stand earlier in the picture, from decode position
// `from` on, at l.pos: in pieces where either run crosses the end of a line.
Step copyEarlier(Image& im, Loop& l, std::uint32_t from, unsigned length) {
    std::uint32_t line = from / im.width;
    std::uint32_t column = from % im.width;
    const std::uint8_t* src = im.dib + lineOffset(im.s, line) + column;
    std::size_t srcLeft = im.width - column;
    for (;;) {
        const std::size_t n =
            std::min({std::size_t{length}, srcLeft, static_cast<std::size_t>(l.lineEnd - l.pos)});
        std::memcpy(l.pos, src, n);
        l.pos += n;
        length -= static_cast<unsigned>(n);
        if (l.pos == l.lineEnd && lineFull(im, l) == Step::RowsDone) return Step::RowsDone;
        if (length == 0) return Step::Go;
        src += n;
        srcLeft -= n;
        if (srcLeft == 0) {
            src = im.dib + lineOffset(im.s, ++line);
            srcLeft = im.width;
        }
    }
}

// Every code but a short known string that fits in the line.
[[gnu::noinline]] Step slowCode(Image& im, Loop& l, unsigned code) {
    Table& t = im.t;
    if (code == im.clearCode) {
        // Forget the strings made since the last clear, in O(strings made).
        std::fill(t.chain + im.firstFree, t.chain + l.nextSlot, std::uint32_t{0});
        l.codeSize = im.startSize;
        l.nextSlot = im.firstFree;
        // The first code after clear codes is a root; one not defined yet is 0.
        do {
            code = readCodeSlow(im, l);
        } while (code == im.clearCode);
        if (code == im.endCode) return Step::End;
        if (code == CodeReader::kEofCode) return Step::Broken;
        if (code >= l.nextSlot) noteDamage(im.s, Damage::BadCode);
        const unsigned root = code >= l.nextSlot ? 0 : code;
        l.pending = pendingLink(root, 1);
        l.prevLeading = static_cast<std::uint8_t>(root);
        *l.pos++ = static_cast<std::uint8_t>(root);
        return l.pos == l.lineEnd ? lineFull(im, l) : Step::Go;
    }
    if (code == im.endCode) return Step::End;
    if (code == CodeReader::kEofCode) return Step::Broken;

    const std::uint32_t start = addressBits(l.pos);
    const auto room = static_cast<std::size_t>(l.lineEnd - l.pos);
    const auto done = static_cast<std::size_t>(l.pos - l.rowStart);
    unsigned length = Table::lengthOf(t.chain[code]);
    Leading lead = t.leading[code];
    if (length != 0 && length <= kLeadingBytes) {
        // A short known string, from its leading bytes, across the end of the line
        // when it runs past it.
        addEntry(t, l.nextSlot, l.codeSize, l.pending, l.prevLeading, start,
                 static_cast<std::uint8_t>(lead));
        l.pending = pendingLink(code, length);
        l.prevLeading = lead;
        for (unsigned i = 0; i < length; ++i) {
            *l.pos++ = static_cast<std::uint8_t>(lead >> (8 * i));
            if (l.pos == l.lineEnd && lineFull(im, l) == Step::RowsDone) return Step::RowsDone;
        }
        return Step::Go;
    }
    if (length != 0) {
        // A longer known string, copied from where it was made: from one row when
        // it stands whole in one there, else from its decode position.
        const std::uint32_t first = t.madeAt[code] - (length - 1) - addressBits(im.dib);
        const std::uint8_t* src = nullptr;
        std::uint32_t from = 0;
        if (first >= im.headerBytes && first - im.headerBytes <= im.span - length &&
            im.stride32 != 0 && (first - im.headerBytes) % im.stride32 + length <= im.width) {
            src = im.dib + first;
        } else if (!earlierPosition(im, l, t.madeAt[code], length, from)) {
            length = 0;  // not where it should be: the general path below
        }
        if (length != 0) {
            addEntry(t, l.nextSlot, l.codeSize, l.pending, l.prevLeading, start,
                     static_cast<std::uint8_t>(lead));
            l.pending = pendingLink(code, length);
            l.prevLeading = lead;
            if (!src) return copyEarlier(im, l, from, length);
            if (length <= room) {
                std::memcpy(l.pos, src, length);
                l.pos += length;
                return l.pos == l.lineEnd ? lineFull(im, l) : Step::Go;
            }
            return copyRun(im, l, src, length);
        }
    }

    const auto firstByte = static_cast<std::uint8_t>(l.prevLeading);
    const unsigned prevLength = Table::lengthOf(l.pending) - 1;
    if (code == l.nextSlot && prevLength + 1 != 0 && prevLength <= currentPosition(im, l)) {
        // The string being defined: the previous string, which stands just before
        // it, again, then its first byte.
        lead = l.prevLeading;
        if (prevLength < kLeadingBytes) lead |= Leading{firstByte} << (8 * prevLength);
        addEntry(t, l.nextSlot, l.codeSize, l.pending, l.prevLeading, start, firstByte);
        l.pending = pendingLink(code, prevLength + 1);
        l.prevLeading = lead;
        if (prevLength + 1 <= room && prevLength <= done) {
            std::memmove(l.pos, l.pos - prevLength, prevLength);
            l.pos[prevLength] = firstByte;
            l.pos += prevLength + 1;
            return l.pos == l.lineEnd ? lineFull(im, l) : Step::Go;
        }
        if (copyEarlier(im, l, currentPosition(im, l) - prevLength, prevLength) == Step::RowsDone) {
            return Step::RowsDone;
        }
        *l.pos++ = firstByte;
        return l.pos == l.lineEnd ? lineFull(im, l) : Step::Go;
    }

    // The general path, on the stack. A code not yet in the table (the string
    // being defined, or beyond it) stands for the previous string followed by its
    // first byte.
    std::uint8_t* const stackEnd = t.expandStack + kTableSize;
    std::uint8_t* top = stackEnd;
    unsigned walk = code;
    if (code >= l.nextSlot) {
        if (code > l.nextSlot) noteDamage(im.s, Damage::BadCode);
        walk = Table::prefixOf(l.pending);
        *--top = firstByte;
        length = 0;
        if (code == l.nextSlot && prevLength + 1 != 0) {
            length = prevLength + 1;  // known when the previous string is
            lead = l.prevLeading;
            if (prevLength < kLeadingBytes) lead |= Leading{firstByte} << (8 * prevLength);
        }
    }
    while (walk >= im.firstFree) {
        if (top == t.expandStack) {  // a chain with no root
            noteDamage(im.s, Damage::BadCode);
            return Step::Broken;
        }
        if (walk >= l.nextSlot) {  // not made since the clear: the root 0, suffix 0
            *--top = 0;
            walk = 0;
            break;
        }
        *--top = t.suffixBytes[walk];
        walk = Table::prefixOf(t.chain[walk]);
    }
    if (top == t.expandStack) {
        noteDamage(im.s, Damage::BadCode);
        return Step::Broken;
    }
    *--top = static_cast<std::uint8_t>(walk);
    // Of a string of unknown length only its first byte, the root, is kept: it is
    // what the string being defined next ends with.
    if (length == 0) lead = static_cast<std::uint8_t>(walk);
    addEntry(t, l.nextSlot, l.codeSize, l.pending, l.prevLeading, start,
             static_cast<std::uint8_t>(walk));
    l.pending = pendingLink(code, length);
    l.prevLeading = lead;
    // Copy the string out, moving on to the next row each time one fills.
    do {
        const auto n = std::min(stackEnd - top, l.lineEnd - l.pos);
        std::memcpy(l.pos, top, static_cast<std::size_t>(n));
        l.pos += n;
        top += n;
        if (l.pos == l.lineEnd && lineFull(im, l) == Step::RowsDone) return Step::RowsDone;
    } while (top != stackEnd);
    return Step::Go;
}

}  // namespace

int lzwDecodeImage(DecoderState& s, std::uint32_t lineWidth) {
    InputStream& in = s.in;
    CodeReader& cr = s.codes;
    Table& t = s.lzw;

    const int rootBits = in.getByte();
    if (rootBits < 0) {
        s.damage = Damage{Damage::NoData, 0, 0};
        return kStatusEof;
    }
    if (rootBits < 2 || rootBits > 9) {
        s.damage = Damage{Damage::CodeSize, 0, static_cast<unsigned>(rootBits)};
        return kStatusBadCodeSize;
    }
    s.damage.codeSize = static_cast<unsigned>(rootBits);
    cr.start(static_cast<unsigned>(rootBits));

    // GIF_FILE_TO_DIB still takes its line buffer, and without it the rows all stay
    // zero; the lines themselves are written straight into their rows.
    platform::Handle lineHandle = nullptr;
    if (s.legacy) {
        lineHandle = platform::localAlloc(platform::kMoveableZeroInit, lineWidth + 1);
        if (!lineHandle) return kStatusNoLineBuffer;
        if (!platform::localLock(lineHandle)) {
            platform::localFree(lineHandle);
            return kStatusNoLineBuffer;
        }
    }
    // A picture without rows or columns stores nothing.
    if (lineWidth == 0 || s.reader.height == 0) {
        platform::releaseLocal(lineHandle);
        return 0;
    }

    Image im{
        s,
        t,
        cr,
        s.reader.dibPointer,
        lineWidth,
        s.reader.rowStride,
        s.reader.headerBytes,
        (s.reader.height - std::size_t{1}) * s.reader.rowStride + lineWidth,
        s.reader.rowStride <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(s.reader.rowStride) : 0u,
        cr.clearCode,
        cr.endCode,
        cr.firstFreeCode,
        static_cast<unsigned>(rootBits) + 1};

    // Roots are strings of one byte; nothing else is known yet. Only the entries an
    // earlier decode changed need setting again: it made strings from its end code
    // on, and those are cleared here.
    for (unsigned r = t.rootsReady; r < im.clearCode; ++r) {
        t.chain[r] = Table::link(0, 1);
        t.suffixBytes[r] = static_cast<std::uint8_t>(r);
        t.leading[r] = static_cast<std::uint8_t>(r);  // a root above 255 is its low byte
    }
    if (t.dirtyLimit > im.clearCode) {
        std::fill(t.chain + im.clearCode, t.chain + t.dirtyLimit, std::uint32_t{0});
    }
    t.rootsReady = im.clearCode;

    Loop l;
    l.next = cr.cursor;
    l.stageEnd = cr.stageEnd;
    l.codeSize = im.startSize;
    l.nextSlot = im.firstFree;
    l.rowStart = im.dib + nextRowOffset(s);
    l.lineEnd = l.rowStart + lineWidth;
    l.pos = l.rowStart;
    unsigned madeLimit = l.nextSlot;  // entries from here on were never made

    // The stream starts as if a clear code came first.
    Step step = slowCode(im, l, im.clearCode);
    if (step == Step::Go) {
        // The loop's state lives in locals whose address is never taken: the rows
        // and the tables are byte arrays, and a store through them could otherwise
        // change any field the compiler cannot prove apart from them. `l` carries
        // the state into and out of the rare calls.
        std::uint64_t bits = l.bits;
        unsigned bitCount = l.bitCount;
        const std::uint8_t* next = l.next;
        const std::uint8_t* stageEnd = l.stageEnd;
        unsigned codeSize = l.codeSize;
        unsigned nextSlot = l.nextSlot;
        std::uint32_t pending = l.pending;
        Leading prevLeading = l.prevLeading;
        std::uint8_t* pos = l.pos;
        // Below it, a store of leading bytes stays inside the row and leaves it unfilled.
        auto fastEndOf = [&](const Loop& at) {
            return lineWidth > kLeadingBytes ? at.lineEnd - kLeadingBytes : at.rowStart;
        };
        const std::uint8_t* fastEnd = fastEndOf(l);
        for (;;) {
            unsigned code;
            if (kLittleEndian && (bitCount >= codeSize || stageEnd - next >= 8)) {
                if (bitCount < codeSize) {
                    std::uint64_t word;
                    std::memcpy(&word, next, sizeof word);
                    bits |= word << bitCount;
                    next += (63 - bitCount) >> 3;
                    bitCount |= 56;
                }
                code = static_cast<unsigned>(bits) & Table::codeMask(codeSize);
                bits >>= codeSize;
                bitCount -= codeSize;
                const unsigned length = Table::lengthOf(t.chain[code]);
                if (length - 1 < kLeadingBytes &&
                    (pos < fastEnd || length < static_cast<std::size_t>(l.lineEnd - pos))) {
                    // A short known string: one store of its leading bytes, or near
                    // the end of the row a byte at a time.
                    const Leading lead = t.leading[code];
                    if (pos < fastEnd) {
                        std::memcpy(pos, &lead, sizeof lead);
                    } else {
                        for (unsigned i = 0; i < length; ++i) {
                            pos[i] = static_cast<std::uint8_t>(lead >> (8 * i));
                        }
                    }
                    addEntry(t, nextSlot, codeSize, pending, prevLeading, addressBits(pos),
                             static_cast<std::uint8_t>(lead));
                    pending = Table::link(code, length + 1);
                    prevLeading = lead;
                    pos += length;
                    continue;
                }
                if (length != 0 && length < static_cast<std::size_t>(l.lineEnd - pos)) {
                    // A longer known string that stands whole in one row where it was
                    // made, and leaves this line unfilled: one copy.
                    const std::uint32_t first =
                        t.madeAt[code] - (length - 1) - addressBits(im.dib) - im.headerBytes;
                    if (first <= im.span - length && im.stride32 != 0 &&
                        first % im.stride32 + length <= lineWidth) {
                        const Leading lead = t.leading[code];
                        std::memcpy(pos, im.dib + im.headerBytes + first, length);
                        addEntry(t, nextSlot, codeSize, pending, prevLeading, addressBits(pos),
                                 static_cast<std::uint8_t>(lead));
                        pending = Table::link(code, length + 1);
                        prevLeading = lead;
                        pos += length;
                        continue;
                    }
                }
                if (code == im.clearCode) {
                    // Forget the strings made since the last clear, and when the next
                    // code is at hand and a root that leaves the line unfilled, write it
                    // here too; anything else goes on in slowCode() below.
                    madeLimit = std::max(madeLimit, nextSlot);
                    // (Entries past the last one made are zero already, so a few are
                    // cleared in one fixed store.)
                    if (nextSlot - im.firstFree <= 8) {
                        std::memset(t.chain + im.firstFree, 0, 8 * sizeof t.chain[0]);
                    } else {
                        std::fill(t.chain + im.firstFree, t.chain + nextSlot, std::uint32_t{0});
                    }
                    codeSize = im.startSize;
                    nextSlot = im.firstFree;
                    // Some pictures put a clear code after every two roots: while the
                    // codes come as "clear, root, root", the two roots leaving the line
                    // unfilled, they are written here, three codes a step. The entry a
                    // pair makes is made only when no clear code comes next to forget
                    // it again.
                    bool rootsDone = false;
                    for (;;) {
                        if (bitCount < 3 * codeSize) {
                            if (stageEnd - next < 8) break;
                            std::uint64_t word;
                            std::memcpy(&word, next, sizeof word);
                            bits |= word << bitCount;
                            next += (63 - bitCount) >> 3;
                            bitCount |= 56;
                        }
                        const unsigned mask = Table::codeMask(codeSize);
                        const unsigned root = static_cast<unsigned>(bits) & mask;
                        const unsigned second = static_cast<unsigned>(bits >> codeSize) & mask;
                        if (root >= im.clearCode || pos + 1 >= l.lineEnd) break;
                        *pos = static_cast<std::uint8_t>(root);
                        rootsDone = true;
                        if (second >= im.clearCode || pos + 2 >= l.lineEnd) {
                            bits >>= codeSize;
                            bitCount -= codeSize;
                            ++pos;
                            pending = Table::link(root, 2);
                            prevLeading = static_cast<std::uint8_t>(root);
                            break;
                        }
                        pos[1] = static_cast<std::uint8_t>(second);
                        pos += 2;
                        if ((static_cast<unsigned>(bits >> 2 * codeSize) & mask) != im.clearCode) {
                            t.chain[im.firstFree] = Table::link(root, 2);
                            t.suffixBytes[im.firstFree] = static_cast<std::uint8_t>(second);
                            t.madeAt[im.firstFree] = addressBits(pos - 1);
                            const Leading pair = Leading{static_cast<std::uint8_t>(second)} << 8;
                            t.leading[im.firstFree] = pair | static_cast<std::uint8_t>(root);
                            nextSlot = im.firstFree + 1;
                            pending = Table::link(second, 2);
                            prevLeading = static_cast<std::uint8_t>(second);
                            bits >>= 2 * codeSize;
                            bitCount -= 2 * codeSize;
                            break;
                        }
                        bits >>= 3 * codeSize;
                        bitCount -= 3 * codeSize;
                        rootsDone = false;
                    }
                    if (rootsDone) continue;
                }
            } else {
                l.bits = bits;
                l.bitCount = bitCount;
                l.next = next;
                l.codeSize = codeSize;
                code = readCodeSlow(im, l);
                bits = l.bits;
                bitCount = l.bitCount;
                next = l.next;
                stageEnd = l.stageEnd;
            }
            l.bits = bits;
            l.bitCount = bitCount;
            l.next = next;
            l.codeSize = codeSize;
            l.nextSlot = nextSlot;
            l.pending = pending;
            l.prevLeading = prevLeading;
            l.pos = pos;
            madeLimit = std::max(madeLimit, nextSlot);
            step = slowCode(im, l, code);
            if (step != Step::Go) break;
            bits = l.bits;
            bitCount = l.bitCount;
            next = l.next;
            stageEnd = l.stageEnd;
            codeSize = l.codeSize;
            nextSlot = l.nextSlot;
            pending = l.pending;
            prevLeading = l.prevLeading;
            pos = l.pos;
            fastEnd = fastEndOf(l);
        }
    }

    t.dirtyLimit = std::max(madeLimit, l.nextSlot);
    if (step != Step::RowsDone) {
        // The row being written keeps a short last line when the stream ended
        // properly and is dropped when it broke off; past it, the stores of leading bytes may
        // have left bytes of strings that never came.
        std::uint8_t* keep = step == Step::Broken ? l.rowStart : l.pos;
        std::fill(keep, l.lineEnd, std::uint8_t{0});
        noteDamage(s, Damage::Cut);
    }
    platform::releaseLocal(lineHandle);
    return 0;
}

}  // namespace dvx::decoder
