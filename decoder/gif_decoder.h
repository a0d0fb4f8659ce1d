// GIF decoder: the first image of a GIF file to a packed 8-bit DIB.
//
//   gif_reader.cpp     the file up to the image data, the DIB header and result block
//   code_reader.cpp    data sub-blocks to LZW codes of a growing width
//   lzw_expander.cpp   codes to pixel lines through the string table
//   row_placement.cpp  pixel lines into their bottom-up DIB rows, interlaced or not
//
// All state of one decode sits in DecoderState; the exported GIF_FILE_TO_DIB uses
// one shared instance under the library lock, and a caller with its own instance
// may decode on any thread.
#ifndef DORVEX_DECODER_GIF_DECODER_H
#define DORVEX_DECODER_GIF_DECODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace dvx::decoder {

// The input file, read in large chunks through a buffer of our own.
struct InputStream {
    static constexpr std::size_t kBufferBytes = 32768;

    std::FILE* file = nullptr;
    const std::uint8_t* cursor = nullptr;
    const std::uint8_t* end = nullptr;
    std::uint8_t buffer[kBufferBytes];

    // Starts reading `f` from its current position.
    void attach(std::FILE* f);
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
struct CodeReader {
    enum class Stream : std::uint8_t { Open, Ended, Eof };

    std::uint16_t codeSize = 0;       // current width, rootBits + 1 .. 12
    std::uint16_t clearCode = 0;      // 2^rootBits
    std::uint16_t endCode = 0;        // clearCode + 1
    std::uint16_t firstFreeCode = 0;  // clearCode + 2
    std::uint16_t nextSlot = 0;       // next table slot to fill
    std::uint16_t slotLimit = 0;      // 2^codeSize; the width grows when nextSlot reaches it
    std::uint64_t bits = 0;           // unread bits, oldest lowest
    unsigned bitCount = 0;
    unsigned blockBytesLeft = 0;  // bytes of the current sub-block not yet taken
    Stream stream = Stream::Open;

    void start(unsigned rootBits);
    // The next code; endCode once the sub-blocks end (a zero-length sub-block), or -1
    // when the file ends first. A code cut short by either is dropped.
    int readCode(InputStream& in) {
        if (bitCount < codeSize) {
            refill(in);
            if (bitCount < codeSize) return stream == Stream::Eof ? -1 : endCode;
        }
        int code = static_cast<int>(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        bitCount -= codeSize;
        return code;
    }
    void refill(InputStream& in);
};

// The LZW string table. Entry k is the string of entry prefixCodes[k] followed by
// suffixBytes[k]; stringLengths[k] is its length when its chain is known to run
// straight down to a root, 0 otherwise.
struct LzwExpander {
    static constexpr int kTableSize = 4096;

    std::uint8_t suffixBytes[kTableSize];
    std::uint16_t prefixCodes[kTableSize];
    std::uint16_t stringLengths[kTableSize];
    std::uint8_t expandStack[kTableSize];
    std::uint16_t prevCode = 0;
    std::uint8_t firstByte = 0;
    unsigned writtenLimit = 0;  // entries at and above it were not written this decode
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

    std::FILE* inFile = nullptr;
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

// Copies `count` pixels into the next row; false once every row has been stored.
bool storeDecodedLine(DecoderState& s, const std::uint8_t* line, std::uint32_t count);
// Makes the table of DIB rows in interlaced decode order for s.reader.height;
// false (after its report) when it cannot be made.
bool buildInterlaceRowTable(DecoderState& s);
// Releases the row table if this decode made one.
void releaseInterlaceRowTable(DecoderState& s);

// The whole decode: the handle of a new packed DIB, or null (see dorvex.h).
platform::Handle gifFileToDib(DecoderState& s, const char* fileName);

}  // namespace dvx::decoder

#endif  // DORVEX_DECODER_GIF_DECODER_H
