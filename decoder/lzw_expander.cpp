// LZW codes to pixel lines.
//
// A code's string is rebuilt by following its prefix chain down to a root, which
// yields the bytes last to first. When the string's length is known and it fits
// in the current line it is written straight into place, back to front; every
// other case (the clear and end codes, a code not yet in the table, a string that
// crosses the end of the line, a chain of unknown length) takes the general path,
// which builds the string on expandStack.
//
// Damaged streams are expanded by the same rules as good ones, with two limits: a
// chain that does not reach a root within 4096 steps ends decoding, and a table
// entry not written during this decode reads as the root 0 with suffix 0, so that
// what a damaged file gives never depends on the files decoded before it.
//
// The hot state lives in local variables for the whole loop: the line buffer and
// the tables are byte arrays, and stores through them would otherwise make the
// compiler reload every field of the state after each one.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

constexpr unsigned kMaxCodeBits = 12;
constexpr unsigned kTableSize = LzwExpander::kTableSize;

}  // namespace

int lzwDecodeImage(DecoderState& s, std::uint32_t lineWidth) {
    InputStream& in = s.in;
    CodeReader& cr = s.codes;
    LzwExpander& t = s.lzw;

    const int rootBits = in.getByte();
    if (rootBits < 0) return kStatusEof;
    if (rootBits < 2 || rootBits > 9) return kStatusBadCodeSize;
    cr.start(static_cast<unsigned>(rootBits));

    platform::Handle lineHandle = platform::localAlloc(platform::kMoveableZeroInit, lineWidth + 1);
    if (!lineHandle) return kStatusNoLineBuffer;
    auto* const lineBuffer = static_cast<std::uint8_t*>(platform::localLock(lineHandle));
    if (!lineBuffer) {
        platform::localFree(lineHandle);
        return kStatusNoLineBuffer;
    }
    // A picture without rows or columns stores nothing.
    if (lineWidth == 0 || s.reader.height == 0) {
        platform::releaseLocal(lineHandle);
        return 0;
    }

    std::uint8_t* const suffix = t.suffixBytes;
    std::uint16_t* const prefix = t.prefixCodes;
    std::uint64_t* const leading = t.leading;
    std::uint16_t* const lengths = t.lengths;
    std::uint8_t* const stackEnd = t.expandStack + kTableSize;
    const unsigned clearCode = cr.clearCode;
    const unsigned endCode = cr.endCode;
    const unsigned firstFree = cr.firstFreeCode;
    const unsigned startSize = static_cast<unsigned>(rootBits) + 1;

    // Roots are strings of one byte. Nothing else is known: the lengths an earlier
    // decode left are cleared, the rest are still 0. (Entries are only read once
    // written during this decode, or through `written` below.)
    for (unsigned r = 0; r < clearCode; ++r) {
        suffix[r] = static_cast<std::uint8_t>(r);
        leading[r] = r;
        lengths[r] = 1;
    }
    if (t.dirtyLimit > clearCode) std::fill(lengths + clearCode, lengths + t.dirtyLimit, 0);
    t.writtenLimit = firstFree;

    // Bit reader, table and line state, kept in registers.
    std::uint64_t bits = 0;
    unsigned bitCount = 0;
    const std::uint8_t* next = cr.cursor;
    const std::uint8_t* stageEnd = cr.stageEnd;
    unsigned codeSize = startSize;
    unsigned codeMask = (1u << codeSize) - 1;
    unsigned nextSlot = firstFree;
    unsigned growAt = 1u << codeSize;  // the width grows when nextSlot reaches it
    // The entry the next code completes: the previous code as prefix, the previous
    // string's length (0 when not known) and leading bytes.
    unsigned prevCode = 0;
    unsigned prevLength = 0;
    std::uint64_t prevLeading = 0;
    std::uint8_t* pos = lineBuffer;
    std::uint8_t* const lineEnd = lineBuffer + lineWidth;

    auto readCode = [&]() -> unsigned {
        if (bitCount < codeSize) {
            if constexpr (std::endian::native == std::endian::little) {
                if (stageEnd - next >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, next, sizeof word);
                    bits |= word << bitCount;
                    next += (63 - bitCount) >> 3;
                    bitCount |= 56;
                    goto ready;
                }
            }
            cr.bits = bits;
            cr.bitCount = bitCount;
            cr.cursor = next;
            cr.topUp(in);
            bits = cr.bits;
            bitCount = cr.bitCount;
            next = cr.cursor;
            stageEnd = cr.stageEnd;
            if (bitCount < codeSize) {
                return cr.stream == CodeReader::Stream::Eof ? CodeReader::kEofCode : endCode;
            }
        }
    ready:
        const unsigned code = static_cast<unsigned>(bits) & codeMask;
        bits >>= codeSize;
        bitCount -= codeSize;
        return code;
    };

    // The line is full: store it and start the next; false once every row is stored.
    auto lineFull = [&]() -> bool {
        pos = lineBuffer;
        return storeDecodedLine(s, lineBuffer, lineWidth);
    };

    // Makes the entry of the previous string followed by `first`, the first byte of
    // the string of `code`, unless the table is full; then `code`, whose string has
    // `length` bytes (0: not known) and the leading bytes `lead`, becomes the
    // previous code.
    auto addEntry = [&](unsigned code, unsigned length, std::uint64_t lead, unsigned first) {
        if (nextSlot < kTableSize) {
            suffix[nextSlot] = static_cast<std::uint8_t>(first);
            prefix[nextSlot] = static_cast<std::uint16_t>(prevCode);
            std::uint64_t newLeading = prevLeading;
            if (prevLength < 8) newLeading |= std::uint64_t{first} << (8 * prevLength);
            leading[nextSlot] = newLeading;
            lengths[nextSlot] = static_cast<std::uint16_t>(prevLength ? prevLength + 1 : 0);
            if (++nextSlot == growAt) {
                ++codeSize;
                codeMask = (1u << codeSize) - 1;
                growAt = codeSize < kMaxCodeBits ? 1u << codeSize : kTableSize + 1;
            }
        }
        prevCode = code;
        prevLength = length;
        prevLeading = lead;
    };

    bool storePartial = true;  // at the end code; a broken stream drops its short line
    unsigned code;
    // The stream starts as if a clear code came first.
    goto afterClear;

    for (;;) {
        code = readCode();
        {
            const unsigned length = lengths[code];
            const auto room = static_cast<std::size_t>(lineEnd - pos);
            if (length - 1 < 8 && room > 8) {
                // A short known string: one store of its leading bytes.
                const std::uint64_t lead = leading[code];
                std::memcpy(pos, &lead, sizeof lead);
                pos += length;
                addEntry(code, length, lead, static_cast<std::uint8_t>(lead));
                continue;
            }
            if (length != 0 && length <= room) {
                // A known string that fits: written in place, back to front.
                std::uint8_t* dst = pos + length;
                unsigned k = code;
                while (k >= firstFree) {
                    *--dst = suffix[k];
                    k = prefix[k];
                }
                *--dst = static_cast<std::uint8_t>(k);
                const std::uint64_t lead = leading[code];
                pos += length;
                addEntry(code, length, lead, static_cast<std::uint8_t>(lead));
                if (pos == lineEnd && !lineFull()) break;
                continue;
            }
        }

        if (code == clearCode) {
            // Forget the strings made since the last clear, in O(strings made). Their
            // bytes stay: a damaged stream may still reach them through a chain.
            t.writtenLimit = std::max(t.writtenLimit, nextSlot);
            std::fill(lengths + firstFree, lengths + nextSlot, 0);
            codeSize = startSize;
            codeMask = (1u << codeSize) - 1;
            nextSlot = firstFree;
            growAt = 1u << codeSize;
        afterClear:
            // The first code after clear codes is a root; one not defined yet is 0.
            do {
                code = readCode();
            } while (code == clearCode);
            if (code == endCode) break;
            if (code == CodeReader::kEofCode) {
                storePartial = false;
                break;
            }
            const unsigned root = code >= nextSlot ? 0 : code;
            prevCode = root;
            prevLength = 1;
            prevLeading = root;
            *pos++ = static_cast<std::uint8_t>(root);
            if (pos == lineEnd && !lineFull()) break;
            continue;
        }
        if (code == endCode) break;
        if (code == CodeReader::kEofCode) {
            storePartial = false;
            break;
        }

        // The general path. A code not yet in the table (the string being defined,
        // or beyond it) stands for the previous string followed by its first byte.
        unsigned walk = code;
        std::uint8_t* top = stackEnd;
        unsigned length = lengths[code];  // a known string crossing the line's end
        std::uint64_t lead = leading[code];
        if (code >= nextSlot) {
            walk = prevCode;
            *--top = static_cast<std::uint8_t>(prevLeading);
            if (code == nextSlot && prevLength != 0) {
                // The string being defined: known when the previous one is.
                length = prevLength + 1;
                lead = prevLeading;
                if (prevLength < 8) lead |= (prevLeading & 0xFF) << (8 * prevLength);
            }
        }
        const unsigned written = std::max(t.writtenLimit, nextSlot);
        bool rooted = true;
        while (walk >= firstFree) {
            if (top == t.expandStack) {
                rooted = false;
                break;
            }
            if (walk >= written) {  // never written: the root 0 with suffix 0
                *--top = 0;
                walk = 0;
                break;
            }
            *--top = suffix[walk];
            walk = prefix[walk];
        }
        if (!rooted || top == t.expandStack) {
            storePartial = false;  // a chain with no root: the data is broken
            break;
        }
        *--top = static_cast<std::uint8_t>(walk);
        addEntry(code, length, lead, walk);
        // Copy the string out, storing each line it fills.
        do {
            const auto n = std::min(stackEnd - top, lineEnd - pos);
            std::memcpy(pos, top, static_cast<std::size_t>(n));
            pos += n;
            top += n;
            if (pos == lineEnd && !lineFull()) goto done;
        } while (top != stackEnd);
    }
done:
    t.writtenLimit = std::max(t.writtenLimit, nextSlot);
    t.dirtyLimit = t.writtenLimit;
    if (storePartial && pos != lineBuffer) {
        storeDecodedLine(s, lineBuffer, static_cast<std::uint32_t>(pos - lineBuffer));
    }
    platform::releaseLocal(lineHandle);
    return 0;
}

}  // namespace dvx::decoder
