// GIF decoder: the first image of a GIF file to a packed 8-bit DIB.
//
//   gif_reader.cpp     the file up to the image data, the DIB header and result block
//   code_reader.cpp    data sub-blocks to LZW codes of a growing width
//   lzw_expander.cpp   codes to pixel lines through the string table
//   row_placement.cpp  pixel lines into their bottom-up DIB rows, interlaced or not
//   shared_expansion.cpp  a large image expanded by several threads at once
//
// All state of one decode sits in DecoderState; the exported GIF_FILE_TO_DIB uses
// one shared instance under the library lock, and a caller with its own instance
// may decode on any thread.
#ifndef DORVEX_DECODER_GIF_DECODER_H
#define DORVEX_DECODER_GIF_DECODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace dvx::decoder {

// The input file, read in large chunks through a buffer of our own: the first
// chunk into `buffer`, and when the file goes on past it, the rest 64 KiB at a time
// into a block that the heap lends for the decode (or into `buffer` again, when it
// lends none).
struct InputStream {
    static constexpr std::size_t kBufferBytes = 4096;
    static constexpr std::size_t kLargeBufferBytes = 65536;

    platform::InputFile file = platform::kNoFile;
    const std::uint8_t* cursor = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint8_t* large = nullptr;  // the lent block, or null
    bool largeTried = false;        // whether this file has asked for it
    bool firstChunkRead = false;
    std::uint8_t buffer[kBufferBytes];

    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream() { attach(platform::kNoFile); }

    // Starts reading `f` from its current position (kNoFile: nothing to read, and
    // the lent block goes back).
    void attach(platform::InputFile f);
    // The next byte 0..255, or -1 at the end of the file or on a read error.
    int getByte() {
        if (cursor == end && !refill()) return -1;
        return *cursor++;
    }
    // Reads `count` bytes into `dst`; false when the file ends first.
    bool read(std::uint8_t* dst, std::size_t count);
    std::size_t available() const { return static_cast<std::size_t>(end - cursor); }
    bool refill();
};

// Reads LZW codes least significant bit first from the chain of data sub-blocks.
//
// The payload bytes of the sub-blocks are gathered, in order and without their
// length bytes, into `stage`; codes are then taken from one 64-bit bit buffer that
// is topped up from the stage eight bytes at a time.
struct CodeReader {
    enum class Stream : std::uint8_t { Open, Ended, Eof };
    static constexpr std::size_t kStageBytes = 1024;
    // Returned by readCode when the file ends before the stream does.
    static constexpr unsigned kEofCode = 4096;

    std::uint16_t codeSize = 0;       // current width, rootBits + 1 .. 12
    std::uint16_t clearCode = 0;      // 2^rootBits
    std::uint16_t endCode = 0;        // clearCode + 1
    std::uint16_t firstFreeCode = 0;  // clearCode + 2
    std::uint16_t nextSlot = 0;       // next table slot to fill
    std::uint16_t slotLimit = 0;      // 2^codeSize; the width grows when nextSlot reaches it
    std::uint64_t bits = 0;           // unread bits, oldest lowest
    unsigned bitCount = 0;            // valid bits in `bits`; above them, zeros or
                                      // copies of the next stage bytes
    unsigned blockBytesLeft = 0;      // bytes of the current sub-block not yet staged
    Stream stream = Stream::Open;
    const std::uint8_t* cursor = stage;  // next unread stage byte
    const std::uint8_t* stageEnd = stage;
    std::uint8_t stage[kStageBytes];

    void start(unsigned rootBits);
    // The next code; endCode once the sub-blocks end (a zero-length sub-block), or
    // kEofCode when the file ends first. A code cut short by either is dropped.
    unsigned readCode(InputStream& in) {
        if (bitCount < codeSize) {
            topUp(in);
            if (bitCount < codeSize) return stream == Stream::Eof ? kEofCode : endCode;
        }
        unsigned code = static_cast<unsigned>(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        bitCount -= codeSize;
        return code;
    }
    // Adds whole bytes to `bits`, to at least 57 bits or as far as the stream goes.
    void topUp(InputStream& in);
    // Moves the unread stage bytes to the front and stages more sub-block payload.
    void fillStage(InputStream& in);
};

// The LZW string table. Entry k is the string of entry prefix(k) followed by the
// byte suffixBytes[k]. chain[k] packs the prefix code (bits 0-15) and the string's
// length (bits 16-31); the length is known for an entry made since the last clear
// code whose chain runs straight down to a root, and 0 for every other entry (the
// clear and end codes, entries not made yet, entries built on a code beyond the
// table), which then take the general path that walks the chain. For a string of
// known length, leading[k] holds its first kLeadingBytes bytes (all of it when
// shorter, zeros after), so that a short string is one store. madeAt[k] is where
// entry k's string was made in the result block: when the string stands whole in
// one row there, a long string is one copy from it.
struct LzwExpander {
    static constexpr unsigned kTableSize = 4096;
    static constexpr unsigned kMaxCodeBits = 12;
    // The bits of a code of `size` bits.
    static constexpr unsigned codeMask(unsigned size) { return (1u << size) - 1; }

    static constexpr std::uint32_t link(unsigned prefix, unsigned length) {
        return prefix | length << 16;
    }
    static constexpr unsigned prefixOf(std::uint32_t link) { return link & 0xFFFF; }
    static constexpr unsigned lengthOf(std::uint32_t link) { return link >> 16; }

    // One more entry, for CodeReader::kEofCode, which is never a known string.
    std::uint32_t chain[kTableSize + 1];
    std::uint8_t suffixBytes[kTableSize];
    // The leading bytes of a string, as many as one store writes.
    using Leading = std::uint64_t;
    static constexpr unsigned kLeadingBytes = sizeof(Leading);
    Leading leading[kTableSize];
    std::uint32_t madeAt[kTableSize];
    std::uint8_t expandStack[kTableSize];
    unsigned dirtyLimit = kTableSize + 1;  // chain entries from it on are all zero
    unsigned rootsReady = 0;               // entries below it hold their roots
};

// Where decoded lines go in the result block.
struct RowPlacement {
    std::uint32_t rowOffset = 0;  // next row of a plain image (moves down in memory)
    platform::Handle tableHandle = nullptr;
    std::uint16_t* rowTable = nullptr;  // DIB row of each decoded line, interlaced only
    std::uint32_t rowTableIndex = 0;
    std::uint32_t rowsStored = 0;
};

// The file being read and the DIB being built.
struct GifReader {
    static constexpr std::uint32_t kHeaderBytes = 40 + 4 * 256;

    platform::InputFile inFile = platform::kNoFile;
    bool interlaced = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rowStride = 0;
    std::uint32_t headerBytes = kHeaderBytes;
    platform::Handle headerBlock = nullptr;
    platform::Handle dibHandle = nullptr;
    std::uint8_t* dibPointer = nullptr;
};

struct DecoderState {
    GifReader reader;
    InputStream in;
    CodeReader codes;
    LzwExpander lzw;
    RowPlacement rows;
};

// Status values of lzwDecodeImage besides 0.
inline constexpr int kStatusEof = -1;
inline constexpr int kStatusNoLineBuffer = -10;
inline constexpr int kStatusBadCodeSize = -20;

// Reads the minimum code size and the code stream from s.in and stores every pixel
// line of `lineWidth` pixels through storeDecodedLine; 0, or a status above.
int lzwDecodeImage(DecoderState& s, std::uint32_t lineWidth);

// Offset in the result block of the row the next line goes to (while some row has
// not been stored yet).
std::uint32_t nextRowOffset(const DecoderState& s);
// The line written into that row is complete: moves on to the next row; false once
// every row has been stored.
bool finishRow(DecoderState& s);
// Copies `count` pixels into the next row and finishes it; false once every row
// has been stored (a line beyond them is dropped).
bool storeDecodedLine(DecoderState& s, const std::uint8_t* line, std::uint32_t count);
// Makes the table of DIB rows in interlaced decode order for s.reader.height;
// false (after its report) when it cannot be made.
bool buildInterlaceRowTable(DecoderState& s);
// Releases the row table if this decode made one.
void releaseInterlaceRowTable(DecoderState& s);

// The whole decode: the handle of a new packed DIB, or null (see dorvex.h).
platform::Handle gifFileToDib(DecoderState& s, const char* fileName);
// Its two ends: the file up to the first image's data, with the DIB made (false
// after a failure, with its report and everything released), and the result once
// the rows are in. abandonImage releases what beginImage made, without a report.
bool beginImage(DecoderState& s, const char* fileName);
platform::Handle endImage(DecoderState& s);
void abandonImage(DecoderState& s);

// Expanding one image on several threads. A clear code empties the string table,
// so the codes from one clear code to the next expand on their own, once it is
// known where in the image their pixels start. A first pass over the codes finds
// that from the string lengths alone, and cuts the stream at clear codes into
// pieces of about the same number of pixels, which any thread can then expand.

// One thread's string table for expanding pieces: entry k's string is the
// length[k] bytes at madeAt[k] in `out`, which holds the roots' bytes first and
// then the piece's pixels.
struct PieceTables {
    std::uint32_t madeAt[LzwExpander::kTableSize];
    std::uint16_t length[LzwExpander::kTableSize];
    std::vector<std::uint8_t> out;
};

// An image being expanded in pieces (defined in shared_expansion.cpp).
struct SharedExpansion;

// Threads lent to an expansion. Between offer and withdraw, any thread may call
// helpExpand on the work with tables of its own.
class ExpansionHelpers {
  public:
    virtual void offer(SharedExpansion& work) = 0;
    // Returns once no other thread is inside the work any more.
    virtual void withdraw(SharedExpansion& work) = 0;

  protected:
    ~ExpansionHelpers() = default;
};

// Expands pieces of `work` until none is left to take.
void helpExpand(SharedExpansion& work, PieceTables& tables);
// Whether `work` has a piece no thread has taken yet.
bool hasPiecesLeft(const SharedExpansion& work);

// gifFileToDib, with a large image expanded in pieces by this thread and whichever
// helpers join in. The result is the same block, byte for byte, and the same
// reports; a stream the first pass finds damaged is decoded again the usual way,
// from a second opening of the file, which must therefore read the same again (a
// file, not a pipe).
struct ShareSizes {
    std::uint64_t minPixels = std::uint64_t{1} << 20;  // smaller images: the usual way
    std::uint64_t piecePixels = std::uint64_t{1} << 17;
};
platform::Handle gifFileToDibShared(DecoderState& s, const char* fileName,
                                    ExpansionHelpers& helpers, PieceTables& tables,
                                    const ShareSizes& sizes = ShareSizes{});

}  // namespace dvx::decoder

#endif  // DORVEX_DECODER_GIF_DECODER_H
