// SPDX-License-Identifier: MIT
// GIF decoder: the first image of a GIF input to a packed 8-bit DIB, or to the
// caller's lines of palette indices.
//
//   gif_reader.cpp     the input up to the image data, the DIB header and the result
//   code_reader.cpp    the input's bytes, and data sub-blocks to LZW codes of a
//                      growing width
//   lzw_expander.cpp   codes to pixel lines through the string table
//   row_placement.cpp  pixel lines into their rows, bottom-up or top-down,
//                      interlaced or not
//   frame_walk.cpp     the images after the first, one after another: their data
//                      walked over or read to its end
//   compositor.cpp     frames drawn onto the screen's canvas, with each frame's
//                      disposal applied before the next one is drawn
//
// All state of one decode sits in DecoderState; the exported GIF_FILE_TO_DIB uses
// one shared instance under the library lock, and each decoder object of the
// library's own API has an instance of its own.
#ifndef DORVEX_DECODER_GIF_DECODER_H
#define DORVEX_DECODER_GIF_DECODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace dvx::decoder {

// The input, read in large chunks through a buffer of our own: a file or a read
// callback, the first chunk into `buffer` and, when the input goes on past it, the
// rest 64 KiB at a time into a block lent from the heap for the decode (or into
// `buffer` again, when there is none); or bytes in memory, read where they are.
struct InputStream {
    static constexpr std::size_t kBufferBytes = 4096;
    static constexpr std::size_t kLargeBufferBytes = 65536;
    // A read callback: bytes read, 0 at the end, negative for an error.
    using ReadFunction = std::ptrdiff_t (*)(void* user, void* buffer, std::size_t size);

    platform::InputFile file = platform::kNoFile;
    ReadFunction readFunction = nullptr;
    void* user = nullptr;
    const std::uint8_t* cursor = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint8_t* large = nullptr;  // the lent block, or null
    bool largeTried = false;        // whether this input has asked for it
    bool firstChunkRead = false;
    bool failed = false;  // a read failed: the input ended there
    bool ended = false;   // the input has reported its end
    std::uint8_t buffer[kBufferBytes];

    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    ~InputStream() { attach(platform::kNoFile); }

    // Starts reading `f` from its current position (kNoFile: nothing to read, and
    // the lent block goes back). The file stays the caller's to close.
    void attach(platform::InputFile f);
    // Starts reading `f` after a first read of it into `buffer` that gave `got`.
    void attachRead(platform::InputFile f, std::ptrdiff_t got);
    // Starts reading the `size` bytes at `data`, in place.
    void attachMemory(const std::uint8_t* data, std::size_t size);
    // Starts reading what `read` hands out.
    void attachReader(ReadFunction read, void* readUser);
    // The next byte 0..255, or -1 at the end of the input or on a read error.
    int getByte() {
        if (cursor == end && !refill()) return -1;
        return *cursor++;
    }
    // Reads `count` bytes into `dst`; false when the input ends first.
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
// the last byte of entry k's string was stored in the result block (the low 32 bits
// of its address): a long string is copied from the pixels that end there.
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

// Where decoded lines go in the target.
struct RowPlacement {
    std::size_t rowOffset = 0;  // next row of a plain image
    platform::Handle tableHandle = nullptr;
    std::uint16_t* rowTable = nullptr;  // DIB row of each decoded line, interlaced only
    std::uint32_t rowTableIndex = 0;
    std::uint32_t rowsStored = 0;
};

// Status values of the decoder's steps; the same numbers as the library's status
// codes of the same names.
enum Status : int {
    kOk = 0,
    kDamaged = 1,
    kArgument = -1,
    kOpenFailed = -2,
    kReadFailed = -3,
    kNotGif = -5,
    kTruncated = -6,
    kNoImage = -7,
    kTooLarge = -8,
    kNoMemory = -9,
    // Not a library status: readToNextImage met a byte that starts no block.
    kStrayByte = -100,
};

// What was wrong with the image data, as the first sign of it found.
struct Damage {
    // Stray: a byte between two frames of a walk that starts no block.
    enum Kind : std::uint8_t { None, Cut, BadCode, NoData, CodeSize, Stray };
    Kind kind = None;
    std::uint32_t line = 0;  // lines stored in full before it
    unsigned codeSize = 0;   // the minimum code size read, 0 when none was
};

// The graphic control extension that precedes an image: it belongs to the next
// image only.
struct FrameControl {
    bool present = false;
    std::uint8_t disposal = 0;  // 0..7, as stored
    bool userInput = false;
    std::uint16_t delay = 0;  // hundredths of a second
    int transparent = -1;     // the transparent index, -1 for none
};

// What the block walker records while it passes over extensions.
struct BlockFacts {
    FrameControl control;     // the last graphic control extension since the last image
    std::int32_t loops = -1;  // the last NETSCAPE2.0 / ANIMEXTS1.0 loop count, -1 for none
};

// The input being read and the picture being built.
struct GifReader {
    static constexpr std::uint32_t kHeaderBytes = 40 + 4 * 256;

    // What the input says before the image data.
    std::uint32_t screenWidth = 0;
    std::uint32_t screenHeight = 0;
    std::uint32_t background = 0;
    std::uint32_t globalColours = 0;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t colours = 0;
    bool interlaced = false;
    bool localTable = false;
    // The extensions seen so far; `control` is the current image's.
    BlockFacts facts;
    // When set, the global colour table is kept here too (as 256 RGBQUADs), since
    // a local table takes its place in the header.
    std::uint8_t* globalQuads = nullptr;

    platform::InputFile inFile = platform::kNoFile;  // a file this decode opened
    // The DIB's header and colour table: in headerBlock for GIF_FILE_TO_DIB, else
    // wherever the caller put it.
    platform::Handle headerBlock = nullptr;
    std::uint8_t* header = nullptr;

    // The target: a DIB (headerBytes in, rows bottom-up) or the caller's lines
    // (headerBytes 0, rows top-down or bottom-up), rowStride bytes apart.
    std::uint32_t headerBytes = kHeaderBytes;
    std::size_t rowStride = 0;
    bool topDown = false;
    platform::Handle dibHandle = nullptr;  // a result block of GIF_FILE_TO_DIB
    std::uint8_t* dibPointer = nullptr;
};

struct DecoderState {
    GifReader reader;
    InputStream in;
    CodeReader codes;
    LzwExpander lzw;
    RowPlacement rows;
    Damage damage;
    // GIF_FILE_TO_DIB's decode: its reports are shown, its blocks are Windows'
    // blocks, and it takes a line buffer. Any other decode reports nothing and
    // leaves the allocations to its caller.
    bool legacy = false;
};

// Status values of lzwDecodeImage besides 0.
inline constexpr int kStatusEof = -1;
inline constexpr int kStatusNoLineBuffer = -10;
inline constexpr int kStatusBadCodeSize = -20;

// Reads the minimum code size and the code stream from s.in and stores every pixel
// line of `lineWidth` pixels into the target; 0, or a status above. What was wrong
// with damaged data is left in s.damage.
int lzwDecodeImage(DecoderState& s, std::uint32_t lineWidth);

// Offset in the target of the row the next line goes to (while some row has not
// been stored yet).
std::size_t nextRowOffset(const DecoderState& s);
// Offset in the target of the row that decode line `line` (not after the next one)
// went to.
std::size_t lineOffset(const DecoderState& s, std::uint32_t line);
// The decode line stored in the target's row `row` (counted from the target's
// first row).
std::uint32_t lineOfRow(const DecoderState& s, std::uint32_t row);
// The line written into that row is complete: moves on to the next row; false once
// every row has been stored.
bool finishRow(DecoderState& s);
// Copies `count` pixels into the next row and finishes it; false once every row
// has been stored (a line beyond them is dropped).
bool storeDecodedLine(DecoderState& s, const std::uint8_t* line, std::uint32_t count);
// The four passes of an interlaced image, in the order its lines come: every 8th
// row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
struct InterlacePass {
    std::uint32_t start, step;
};
inline constexpr InterlacePass kInterlacePasses[4] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

// Makes the table of DIB rows in interlaced decode order for s.reader.height;
// false (after its report, in a legacy decode) when it cannot be made.
bool buildInterlaceRowTable(DecoderState& s);
// Releases the row table if this decode made one.
void releaseInterlaceRowTable(DecoderState& s);

// Reads s.in up to the first image's data, filling s.reader and, at
// s.reader.header, the DIB's header and colour table (a legacy decode allocates
// s.reader.headerBlock for them first, with its reports); kOk or a negative status.
int readToImage(DecoderState& s);
// Reads s.in from the end of one image's data up to the next image's data, filling
// s.reader's image facts and, at s.reader.header + 40, the image's colour table (the
// global one copied from s.reader.globalQuads when it has no local table). kOk,
// kNoImage at the trailer, kStrayByte at a byte that starts no block (unlike the
// walk up to the first image, which passes over such bytes), kTruncated when the
// input ends first, kReadFailed.
int readToNextImage(DecoderState& s);
// Prepares the target for the rows: the row table of an interlaced image, and for a
// legacy decode the result block, with the header copied in (after which the header
// block is released). kOk or kNoMemory (after its report, in a legacy decode).
int prepareTarget(DecoderState& s);
// Expands the image data into the prepared target: kOk, kDamaged (s.damage says
// what was wrong), kReadFailed, or kNoMemory when a legacy decode has no line buffer
// (its rows are then all zero).
int decodeImage(DecoderState& s);
// Releases what the decode holds besides the target: the row table, the header
// block, the lent input block, and a file it opened.
void finishDecode(DecoderState& s);

// The image data of the current image, from its minimum code size on, walked over
// without being expanded: kOk once past its block terminator, kTruncated when the
// input ends first, kReadFailed.
int skipImageData(DecoderState& s);
// The rest of the image data after decodeImage has returned kOk (which may stop at
// the last row, before the end of the data): kOk once past the block terminator,
// kTruncated when the input ends first, kReadFailed.
int finishImageData(DecoderState& s);

// The screen an animation is drawn on: 32-bit BGRA pixels with straight alpha, top
// row first; the rectangle of the canvas that a frame restoring to the previous
// canvas covers, saved before the frame is drawn; and one frame's indices, each
// allocated from the heap when first needed. Before a frame is drawn, the previous
// frame's disposal is applied: 2 clears its rectangle to transparent, 3 and 4 bring
// back its saved rectangle; every other value keeps the canvas.
struct Compositor {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t* canvas = nullptr;
    std::uint8_t* saved = nullptr;  // the rectangle's rows, one after another
    std::size_t savedBytes = 0;
    std::uint8_t* indices = nullptr;  // the frame's working memory
    std::size_t indexBytes = 0;
    // The previous frame's disposal and its rectangle, clipped to the canvas.
    std::uint8_t disposal = 0;
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// What one frame brings to the canvas.
struct FrameImage {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    const std::uint8_t* indices = nullptr;  // width x height, top row first
    std::uint32_t rowsDecoded = 0;          // rows in data order the data reached
    const std::uint8_t* palette = nullptr;  // 256 RGBQUADs
    std::uint32_t colours = 0;              // entries of the table, 0 for none
    int transparent = -1;
    std::uint8_t disposal = 0;
};

// The size of the canvas an animation is drawn on, as browsers size it: the logical
// screen grown to the first frame's rectangle measured from the origin (its right
// and bottom edges; the sums fit in 32 bits). Later frames do not grow it.
void canvasSize(std::uint32_t screenWidth, std::uint32_t screenHeight, std::uint32_t left,
                std::uint32_t top, std::uint32_t width, std::uint32_t height,
                std::uint32_t& canvasWidth, std::uint32_t& canvasHeight);
// Makes the canvas of `width` x `height` (transparent), once; false when the
// memory cannot be had.
bool prepareCanvas(Compositor& c, std::uint32_t width, std::uint32_t height);
// Working memory for `bytes` indices, kept for later frames; null when it cannot
// be had.
std::uint8_t* frameIndices(Compositor& c, std::size_t bytes);
// Applies the previous frame's disposal, saves the frame's rectangle of the canvas
// when the frame restores it afterwards, and draws the frame; false when the room
// to save it cannot be had (the canvas is then left as it was).
bool composeFrame(Compositor& c, const FrameImage& frame);
// Releases the canvases and the working memory.
void releaseCompositor(Compositor& c);

// The whole decode of GIF_FILE_TO_DIB: the handle of a new packed DIB, or null (see
// dorvex.h).
platform::Handle gifFileToDib(DecoderState& s, const char* fileName);

}  // namespace dvx::decoder

#endif  // DORVEX_DECODER_GIF_DECODER_H
