// A large image expanded by several threads.
//
// The image's data sub-blocks are gathered into one buffer. A first pass walks the
// codes the way lzwDecodeImage expands them, but keeps only each string's length:
// that says where every code's pixels start. It cuts the stream at clear codes into
// pieces of about ShareSizes::piecePixels pixels. Any thread then expands a piece on a
// table of its own, into a buffer, and copies the pixels into their rows.
//
// Only a stream that lzwDecodeImage expands by the plain rules is taken this way:
// every code a root, a string made since the last clear code, or the one being
// defined, up to an end code, the block terminator or the last row. Anything else
// (a code beyond the table, a file that ends first) is left to lzwDecodeImage, on a
// fresh reading of the file, so that a damaged file gives what it always gives.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {

namespace {

constexpr unsigned kTableSize = LzwExpander::kTableSize;
constexpr unsigned kMaxCodeBits = LzwExpander::kMaxCodeBits;
// Room past a piece's pixels for the 16-byte stores of a string's tail, and ahead
// of them for the roots' bytes (512 roots at code size 9).
constexpr std::size_t kSlack = 32;
constexpr std::size_t kRootBytes = 512;

// A run of codes that starts at a clear code (or the stream's start) and ends
// before a later clear code, or where the image or the stream ends.
struct Piece {
    std::uint64_t bit;         // where its first code starts in the gathered data
    std::uint64_t pixelStart;  // pixels of the image before it
    std::uint64_t pixels;      // pixels it gives, the last piece's maybe past the image
};

// Reads codes from a buffer with at least 8 bytes after its last data byte.
struct BitCursor {
    const std::uint8_t* data;
    std::uint64_t bit;
    unsigned take(unsigned size) {
        const std::uint8_t* at = data + (bit >> 3);
        std::uint64_t word = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, at, sizeof word);
        } else {
            for (int i = 7; i >= 0; --i) word = word << 8 | at[i];
        }
        const auto code = static_cast<unsigned>(word >> (bit & 7)) & LzwExpander::codeMask(size);
        bit += size;
        return code;
    }
};

}  // namespace

struct SharedExpansion {
    // The gathered code stream, and how many of its bits hold data.
    std::vector<std::uint8_t> data;
    std::uint64_t dataBits = 0;
    unsigned rootBits = 0;
    std::vector<Piece> pieces;
    std::size_t largestPiece = 0;  // pixels, for the size of a helper's buffer
    std::atomic<std::size_t> nextPiece{0};

    // The image.
    std::uint8_t* dib = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t headerBytes = 0;
    const std::uint16_t* rowTable = nullptr;  // interlaced: the DIB row of each line
    std::uint64_t pixels = 0;                 // width * height
    std::uint64_t piecePixels = 0;            // a piece closes at a clear code past this
};

namespace {

// Reads the data sub-blocks into w.data, up to the block terminator, the end of the
// file or `limit` bytes, through the code reader's stage, which knows the blocks.
// True when the terminator was read.
bool gatherData(InputStream& in, CodeReader& cr, SharedExpansion& w, std::size_t limit) {
    std::vector<std::uint8_t>& data = w.data;
    const std::uint64_t hint = platform::bytesLeft(in.file) + in.available();
    data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, limit)) + 8);
    cr.start(w.rootBits);
    while (cr.stream == CodeReader::Stream::Open && data.size() < limit) {
        cr.fillStage(in);
        data.insert(data.end(), cr.cursor, cr.stageEnd);
        cr.cursor = cr.stageEnd;
    }
    w.dataBits = std::uint64_t{data.size()} * 8;
    data.resize(data.size() + 8, 0);  // for the last 8-byte loads
    return cr.stream == CodeReader::Stream::Ended;
}

// The first pass: cuts the stream into pieces, as lzwDecodeImage would expand it.
// False when it takes a path of a damaged stream.
bool findPieces(SharedExpansion& w, bool terminated) {
    const unsigned clearCode = 1u << w.rootBits;
    const unsigned endCode = clearCode + 1;
    const unsigned firstFree = clearCode + 2;
    const unsigned startSize = w.rootBits + 1;
    // String lengths; the clear and end codes read as 0. One spare entry takes the
    // store made while the table is full.
    std::uint16_t length[kTableSize + 1];
    std::fill(length, length + clearCode, std::uint16_t{1});
    length[clearCode] = length[endCode] = 0;

    BitCursor in{w.data.data(), 0};
    const std::uint64_t bits = w.dataBits;
    std::uint64_t done = 0;         // pixels of the pieces closed
    std::uint64_t pieceBit = 0;     // where the open piece starts
    std::uint64_t piecePixels = 0;  // and its pixels so far
    auto close = [&] {
        if (piecePixels == 0) return;
        w.pieces.push_back(Piece{pieceBit, done, piecePixels});
        w.largestPiece = std::max(w.largestPiece, static_cast<std::size_t>(piecePixels));
        done += piecePixels;
        piecePixels = 0;
    };

    // Where the table starts afresh, and so may a piece: just after a clear code, or
    // at the stream's start, which reads as if one came first.
    std::uint64_t tableStart = 0;
    for (;;) {
        // Further clear codes, then a root.
        unsigned code;
        do {
            if (in.bit + startSize > bits) return close(), terminated;
            code = in.take(startSize);
        } while (code == clearCode);
        if (code == endCode) return close(), true;
        if (code >= firstFree) return false;  // not made yet: expanded as the root 0
        if (piecePixels >= w.piecePixels) close();
        if (piecePixels == 0) pieceBit = tableStart;
        unsigned size = startSize;
        unsigned grow = 1u << size;  // the width grows when `next` reaches it
        unsigned next = firstFree;
        unsigned prevLength = 1;
        ++piecePixels;
        for (;;) {
            // Once the last row is full, nothing more is read. A code takes at most
            // 12 bits and gives at most 4096 pixels: this many need no check.
            if (done + piecePixels >= w.pixels) return close(), true;
            const std::uint64_t left = w.pixels - done - piecePixels;
            std::uint64_t safe = std::min((bits - in.bit) / kMaxCodeBits, left / kTableSize);
            if (safe == 0) {
                if (in.bit + size > bits) return close(), terminated;
                safe = 1;
            }
            unsigned len = 0;
            for (; safe > 0; --safe) {
                code = in.take(size);
                // The entry this code completes, stored first: for the code that is
                // being defined it is also the code's own length.
                length[next] = static_cast<std::uint16_t>(prevLength + 1);
                len = length[code];
                if (code > next || len == 0) break;
                prevLength = len;
                piecePixels += len;
                if (next < kTableSize && ++next == grow && size < kMaxCodeBits) {
                    ++size;
                    grow <<= 1;
                }
            }
            if (safe == 0) continue;
            if (code == clearCode) {
                tableStart = in.bit;
                break;
            }
            if (code == endCode) return close(), true;
            return false;  // beyond the table
        }
    }
}

// Copies `count` bytes from `src` to `dst` in 16-byte steps, writing up to 15
// bytes past the end. Each step loads before it stores, and a string is never
// copied from closer than its own length: every byte a step needs is final.
inline void copyForward(std::uint8_t* dst, const std::uint8_t* src, unsigned count) {
    for (unsigned i = 0; i < count; i += 16) {
        std::uint8_t chunk[16];
        std::memcpy(chunk, src + i, 16);
        std::memcpy(dst + i, chunk, 16);
    }
}

// Expands one piece into tables.out from kRootBytes on; returns the pixels written.
std::size_t expandPiece(const SharedExpansion& w, const Piece& p, PieceTables& t) {
    const unsigned clearCode = 1u << w.rootBits;
    const unsigned firstFree = clearCode + 2;
    const unsigned startSize = w.rootBits + 1;
    std::uint8_t* const out = t.out.data();
    std::uint32_t* const madeAt = t.madeAt;
    std::uint16_t* const length = t.length;
    // The roots' strings are their bytes at the front of the buffer; the clear and
    // end codes and the entries not made read as length 0.
    for (unsigned r = 0; r < clearCode; ++r) {
        out[r] = static_cast<std::uint8_t>(r);
        madeAt[r] = r;
        length[r] = 1;
    }
    std::fill(length + clearCode, length + kTableSize, std::uint16_t{0});

    BitCursor in{w.data.data(), p.bit};
    const std::uint64_t lastBit = w.dataBits;
    std::size_t pos = kRootBytes;
    const std::size_t end = kRootBytes + static_cast<std::size_t>(p.pixels);
    unsigned size = startSize;
    unsigned next = firstFree;
    std::size_t prevStart = 0;
    unsigned prevLength = 0;  // 0 right after a clear code: the next code makes no entry
    // The bounds below hold for every stream the first pass accepts; they are
    // checked all the same, so that no buffer is ever overrun.
    while (pos < end && in.bit + size <= lastBit) {
        const unsigned code = in.take(size);
        unsigned len = length[code];
        if (len != 0) {
            if (len > end - pos) break;
            if (len <= 16) {
                std::uint8_t chunk[16];
                std::memcpy(chunk, out + madeAt[code], 16);
                std::memcpy(out + pos, chunk, 16);
            } else {
                copyForward(out + pos, out + madeAt[code], len);
            }
        } else if (code == clearCode) {
            std::fill(length + firstFree, length + next, std::uint16_t{0});
            size = startSize;
            next = firstFree;
            prevLength = 0;
            continue;
        } else if (code != next || prevLength == 0) {
            break;  // the end code, or a code beyond the table
        } else {
            // The string being defined: the previous one and its first byte, which
            // overlaps itself when copied from prevLength bytes back.
            len = prevLength + 1;
            if (len > end - pos) break;
            if (prevLength >= 16) {
                copyForward(out + pos, out + prevStart, len);
            } else {
                for (unsigned i = 0; i < len; ++i) out[pos + i] = out[prevStart + i];
            }
        }
        if (prevLength != 0 && next < kTableSize) {
            madeAt[next] = static_cast<std::uint32_t>(prevStart);
            length[next] = static_cast<std::uint16_t>(prevLength + 1);
            if (++next > LzwExpander::codeMask(size) && size < kMaxCodeBits) ++size;
        }
        prevStart = pos;
        prevLength = len;
        pos += len;
    }
    return pos - kRootBytes;
}

// Copies a piece's pixels into their rows.
void placePixels(const SharedExpansion& w, const std::uint8_t* src, std::uint64_t at,
                 std::uint64_t count) {
    if (at >= w.pixels) return;
    count = std::min(count, w.pixels - at);
    auto line = static_cast<std::uint32_t>(at / w.width);
    auto column = static_cast<std::uint32_t>(at % w.width);
    while (count > 0) {
        const std::uint32_t row = w.rowTable ? w.rowTable[line] : w.height - 1 - line;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, w.width - column));
        std::memcpy(w.dib + w.headerBytes + std::size_t{row} * w.stride + column, src, n);
        src += n;
        count -= n;
        column = 0;
        ++line;
    }
}

bool makeRoom(const SharedExpansion& w, PieceTables& t) {
    const std::size_t need = kRootBytes + w.largestPiece + kSlack;
    if (t.out.size() >= need) return true;
    try {
        t.out.resize(need);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

enum class Outcome { Expanded, Declined };

Outcome expandShared(DecoderState& s, ExpansionHelpers& helpers, PieceTables& tables,
                     std::uint64_t piecePixels) {
    GifReader& r = s.reader;
    const int rootBits = s.in.getByte();
    if (rootBits < 2 || rootBits > 9) return Outcome::Declined;

    SharedExpansion w;
    w.rootBits = static_cast<unsigned>(rootBits);
    w.dib = r.dibPointer;
    w.width = r.width;
    w.height = r.height;
    w.stride = r.rowStride;
    w.headerBytes = r.headerBytes;
    w.rowTable = r.interlaced ? s.rows.rowTable : nullptr;
    w.pixels = std::uint64_t{r.width} * r.height;
    w.piecePixels = piecePixels;
    try {
        // Every code gives a pixel, or is a clear code followed by one: a stream
        // that fills the image in fewer than 3 bytes a pixel has done so by then.
        const std::uint64_t limit = std::min<std::uint64_t>(w.pixels * 3 + 64, SIZE_MAX);
        const bool terminated = gatherData(s.in, s.codes, w, static_cast<std::size_t>(limit));
        if (!findPieces(w, terminated)) return Outcome::Declined;
    } catch (const std::bad_alloc&) {
        return Outcome::Declined;
    }
    if (!makeRoom(w, tables)) return Outcome::Declined;
    if (w.pieces.size() > 1) {
        helpers.offer(w);
        helpExpand(w, tables);
        helpers.withdraw(w);
    } else {
        helpExpand(w, tables);
    }
    return Outcome::Expanded;
}

}  // namespace

bool hasPiecesLeft(const SharedExpansion& work) {
    return work.nextPiece.load(std::memory_order_relaxed) < work.pieces.size();
}

void helpExpand(SharedExpansion& w, PieceTables& tables) {
    if (!hasPiecesLeft(w) || !makeRoom(w, tables)) return;
    for (std::size_t i; (i = w.nextPiece.fetch_add(1)) < w.pieces.size();) {
        const Piece& p = w.pieces[i];
        const std::size_t got = expandPiece(w, p, tables);
        placePixels(w, tables.out.data() + kRootBytes, p.pixelStart, got);
    }
}

platform::Handle gifFileToDibShared(DecoderState& s, const char* fileName,
                                    ExpansionHelpers& helpers, PieceTables& tables,
                                    const ShareSizes& sizes) {
    if (!beginImage(s, fileName)) return nullptr;
    const GifReader& r = s.reader;
    // A small image is not worth the first pass.
    if (std::uint64_t{r.width} * r.height < std::max<std::uint64_t>(sizes.minPixels, 1)) {
        lzwDecodeImage(s, r.width);
        return endImage(s);
    }
    if (expandShared(s, helpers, tables, sizes.piecePixels) == Outcome::Expanded) {
        return endImage(s);
    }
    abandonImage(s);
    return gifFileToDib(s, fileName);
}

}  // namespace dvx::decoder
