// LZW codes to pixel lines.
//
// A code's string is rebuilt by following its prefix chain down to a root, which
// yields the bytes last to first. When the string's length is known and it fits
// in the current line it is written straight into place, back to front; otherwise
// it is built on expandStack and copied out across lines.
//
// Damaged streams are expanded by the same rules as good ones, with two limits: a
// chain that does not reach a root within 4096 steps ends decoding, and a table
// entry not written during this decode reads as the root 0 with suffix 0, so that
// what a damaged file gives never depends on the files decoded before it.
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

constexpr unsigned kMaxCodeBits = 12;

// The line being assembled in the line buffer.
struct LineCursor {
    std::uint8_t* start;
    std::uint8_t* pos;
    std::uint32_t free;   // bytes still free in the line
    std::uint32_t width;  // bytes in a full line
};

enum class Flow { More, Done };

// Stores the full line and starts the next; Done once every row is stored.
inline Flow lineFull(DecoderState& s, LineCursor& line) {
    bool more = storeDecodedLine(s, line.start, line.width);
    line.pos = line.start;
    line.free = line.width;
    return more ? Flow::More : Flow::Done;
}

// Appends `count` bytes, storing each line as it fills.
Flow appendBytes(DecoderState& s, LineCursor& line, const std::uint8_t* bytes,
                 std::uint32_t count) {
    while (count > 0) {
        std::uint32_t n = count < line.free ? count : line.free;
        std::memcpy(line.pos, bytes, n);
        line.pos += n;
        line.free -= n;
        bytes += n;
        count -= n;
        if (line.free == 0 && lineFull(s, line) == Flow::Done) return Flow::Done;
    }
    return Flow::More;
}

inline Flow appendByte(DecoderState& s, LineCursor& line, std::uint8_t byte) {
    *line.pos++ = byte;
    if (--line.free == 0) return lineFull(s, line);
    return Flow::More;
}

}  // namespace

int lzwDecodeImage(DecoderState& s, std::uint32_t lineWidth) {
    InputStream& in = s.in;
    CodeReader& cr = s.codes;
    LzwExpander& t = s.lzw;

    int rootBits = in.getByte();
    if (rootBits < 0) return rootBits;
    if (rootBits < 2 || rootBits > 9) return kStatusBadCodeSize;
    cr.start(static_cast<unsigned>(rootBits));
    t.prevCode = 0;
    t.firstByte = 0;
    t.writtenLimit = cr.firstFreeCode;

    platform::Handle lineHandle = platform::localAlloc(platform::kMoveableZeroInit, lineWidth + 1);
    if (!lineHandle) return kStatusNoLineBuffer;
    auto* lineBuffer = static_cast<std::uint8_t*>(platform::localLock(lineHandle));
    if (!lineBuffer) {
        platform::localFree(lineHandle);
        return kStatusNoLineBuffer;
    }
    LineCursor line{lineBuffer, lineBuffer, lineWidth, lineWidth};

    // Ends decoding: a short last line is stored only when the stream ended properly.
    auto finish = [&](bool storePartial) {
        if (storePartial && line.pos != line.start) {
            storeDecodedLine(s, line.start, static_cast<std::uint32_t>(line.pos - line.start));
        }
        platform::releaseLocal(lineHandle);
        return 0;
    };

    // A picture without rows or columns stores nothing.
    if (lineWidth == 0 || s.reader.height == 0) return finish(false);

    std::uint8_t* const suffix = t.suffixBytes;
    std::uint16_t* const prefix = t.prefixCodes;
    std::uint16_t* const lengths = t.stringLengths;
    std::uint8_t* const stackEnd = t.expandStack + LzwExpander::kTableSize;
    const unsigned clearCode = cr.clearCode;
    const unsigned endCode = cr.endCode;
    const unsigned firstFree = cr.firstFreeCode;

    // The stream starts as if a clear code came first: its first code is a root.
    bool afterClear = true;
    for (;;) {
        int c = cr.readCode(in);
        if (c < 0) return finish(false);
        const unsigned code = static_cast<unsigned>(c);
        if (code == endCode) break;
        if (code == clearCode) {
            cr.codeSize = static_cast<std::uint16_t>(rootBits + 1);
            cr.nextSlot = static_cast<std::uint16_t>(firstFree);
            cr.slotLimit = static_cast<std::uint16_t>(1u << cr.codeSize);
            afterClear = true;
            continue;
        }
        if (afterClear) {
            afterClear = false;
            const unsigned root = code >= cr.nextSlot ? 0 : code;
            t.prevCode = static_cast<std::uint16_t>(root);
            t.firstByte = static_cast<std::uint8_t>(root);
            if (appendByte(s, line, static_cast<std::uint8_t>(root)) == Flow::Done) break;
            continue;
        }

        // The string of `code`: for a code not yet in the table (the string being
        // defined, or beyond it), the previous string followed by its first byte.
        unsigned walk = code;
        bool tail = false;
        if (code >= cr.nextSlot) {
            walk = t.prevCode;
            tail = true;
        }
        unsigned length = 0;
        if (walk < cr.nextSlot) {  // roots, and entries written since the last clear
            length = walk < clearCode ? 1 : lengths[walk];
            if (length != 0) length += tail;
        }

        unsigned root;
        if (length != 0 && length <= line.free) {
            // Known length, fits in the line: write it in place, back to front.
            std::uint8_t* dst = line.pos + length - 1;
            if (tail) *dst-- = t.firstByte;
            while (walk >= firstFree) {
                *dst-- = suffix[walk];
                walk = prefix[walk];
            }
            *dst = static_cast<std::uint8_t>(walk);
            root = walk;
            line.pos += length;
            line.free -= length;
        } else {
            // Build the string on the stack, bounded by the stack's size.
            std::uint8_t* top = stackEnd;
            if (tail) *--top = t.firstByte;
            while (walk >= firstFree) {
                if (top == t.expandStack) return finish(false);  // a chain with no root
                if (walk >= t.writtenLimit) {
                    *--top = 0;
                    walk = 0;
                    break;
                }
                *--top = suffix[walk];
                walk = prefix[walk];
            }
            if (top == t.expandStack) return finish(false);
            *--top = static_cast<std::uint8_t>(walk);
            root = walk;
            length = static_cast<unsigned>(stackEnd - top);
            if (length > line.free) {
                if (appendBytes(s, line, top, length) == Flow::Done) break;
                length = 0;  // already appended
            } else {
                std::memcpy(line.pos, top, length);
                line.pos += length;
                line.free -= length;
            }
        }

        // The new entry: the previous string followed by this string's first byte.
        if (cr.nextSlot < cr.slotLimit) {
            const unsigned slot = cr.nextSlot;
            t.firstByte = static_cast<std::uint8_t>(root);
            suffix[slot] = static_cast<std::uint8_t>(root);
            prefix[slot] = t.prevCode;
            unsigned prevLength = 0;
            if (t.prevCode < clearCode) {
                prevLength = 1;
            } else if (t.prevCode < slot) {
                prevLength = lengths[t.prevCode];
            }
            lengths[slot] = static_cast<std::uint16_t>(prevLength ? prevLength + 1 : 0);
            cr.nextSlot = static_cast<std::uint16_t>(slot + 1);
            if (cr.nextSlot > t.writtenLimit) t.writtenLimit = cr.nextSlot;
            t.prevCode = static_cast<std::uint16_t>(code);
        }
        if (cr.nextSlot >= cr.slotLimit && cr.codeSize < kMaxCodeBits) {
            cr.slotLimit = static_cast<std::uint16_t>(cr.slotLimit * 2);
            ++cr.codeSize;
        }

        if (line.free == 0 && lineFull(s, line) == Flow::Done) break;
    }
    return finish(true);
}

}  // namespace dvx::decoder
