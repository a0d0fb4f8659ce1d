// SPDX-License-Identifier: MIT
// GIF encoder: a picture in memory (a packed DIB, or lines anywhere in the
// caller's memory) to a GIF89a stream with one image.
//
// gif_writer.cpp writes the stream around the image data and walks the picture's
// pixels; lzw_compressor.cpp turns the pixels into LZW codes and data sub-blocks.
// All state of one encode sits in EncoderState; the exported GIFENCODE uses one
// shared instance under the library lock, and each encoder object of the library's
// own API has an instance of its own.
#ifndef DORVEX_ENCODER_GIF_ENCODER_H
#define DORVEX_ENCODER_GIF_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace dvx::encoder {

// Output: whatever `writeFunction` hands the bytes to (a file, memory, a caller's
// callback), in whole chunks from a buffer that the encode lends (it lives on the
// encode's stack, not in the static state). A failed write is remembered, and the
// bytes after it are dropped.
struct ByteSink {
    static constexpr std::size_t kBufferBytes = 16384;
    // Takes all `size` bytes; false when it cannot.
    using WriteFunction = bool (*)(void* context, const std::uint8_t* data, std::size_t size);

    WriteFunction writeFunction = nullptr;
    void* context = nullptr;
    std::uint8_t* buffer = nullptr;
    std::size_t used = 0;
    bool failed = false;

    void put(std::uint8_t byte) {
        if (used == kBufferBytes) drain();
        buffer[used++] = byte;
    }
    void write(const std::uint8_t* bytes, std::size_t count);
    // Hands the bytes gathered so far on.
    void drain();
    // True when no write has failed so far.
    bool ok() const { return !failed; }
};

// Where the next pixels come from: the picture's rows, top image row first (in a
// packed DIB the last row in memory), left to right.
struct PixelWalk {
    std::int16_t imageWidth = 0;
    std::int16_t imageHeight = 0;
    std::int32_t pixelsLeft = 0;     // pixels not yet delivered
    std::int32_t rowPixelsLeft = 0;  // pixels left in the current row
    const std::uint8_t* rowPointer = nullptr;
    std::ptrdiff_t rowStep = 0;  // from one image row to the one below it

    // The next pixel 0..255, or -1 when every pixel has been delivered.
    int fetchPixel();
    // The rest of the current row (moving to the next row first when it is used up):
    // sets `count` to the number of pixels and marks them delivered. Null at the end.
    const std::uint8_t* fetchRun(std::int32_t& count);
};

// LZW string table (an open-addressing hash of 5003 slots), code packer and
// sub-block cutter. Codes are packed least significant bit first into one byte
// stream, which is cut into sub-blocks of 254 bytes (the last one shorter) as it
// is handed to the file. `data` has room for one 4-byte store past its limit.
//
// Beside the table, an encode may keep a string index: a sparse hash of its own
// (16-bit slots holding codes, an eighth full at most, and the key of each code),
// lent for the encode from the heap, 88 KiB at most; a large picture of few values
// keeps a dense array of its own in the same block instead. While the 5003-slot table
// holds no key 0 away from its slot 0, both find exactly the same strings, and the
// index finds them in fewer probes; the table itself is then only built when it is
// needed (see lzw_compressor.cpp).
struct LzwCompressor {
    static constexpr int kMaxCodeBits = 12;
    static constexpr int kCodeLimit = 4096;
    static constexpr int kHashSize = 5003;
    static constexpr int kHashShift = 4;
    static constexpr int kPacketMax = 254;
    // Packed bytes are cut into sub-blocks once this many have gathered.
    static constexpr std::size_t kDataFlush = kPacketMax * 8;

    std::int32_t hashKeys[kHashSize];  // (pixel << 12) + prefix code; -1 marks a free slot
    // While the string index decides, the first 4097 entries hold its double
    // repeats instead (see lzw_compressor.cpp).
    std::uint16_t hashCodes[kHashSize];
    std::uint16_t startBits = 0;
    std::uint16_t codeBits = 0;
    std::uint16_t codeCeiling = 0;
    std::uint16_t clearCode = 0;
    std::uint16_t endCode = 0;
    std::uint16_t nextCode = 0;
    std::uint16_t clearPending = 0;
    std::uint64_t bitBuffer = 0;  // pending code bits, oldest in the low bits
    unsigned bitCount = 0;        // fewer than 8 between codes
    std::size_t dataLength = 0;   // packed bytes not yet cut into sub-blocks
    std::uint8_t data[kDataFlush + 8];

    // The string index of the encode under way: each slot 0 (free) or the code of
    // a string, probed forwards from ((prefix << 3) ^ hash of the pixel) & indexMask;
    // `indexKeys[code]` is that string's key + 1. `repeatCodes[x]` is the code of
    // string x followed by its own last pixel, 0 while there is none.
    std::uint16_t* indexSlots = nullptr;
    std::uint32_t* indexKeys = nullptr;
    std::uint16_t* repeatCodes = nullptr;
    std::uint32_t indexMask = 0;
    // Whether encodes may use the index (tests turn it off, to compare the table
    // alone with the two together).
    bool indexAllowed = true;
};

struct EncoderState {
    PixelWalk walk;
    LzwCompressor lzw;
    ByteSink out;
    bool writeErrorReported = false;
    // GIFENCODE's encode, whose failures are shown to the user; any other encode
    // reports nothing.
    bool legacy = false;
};

// A picture to encode: width and height 0..32767, 1..8 bits per pixel, the top image
// row at `topRow` and each next one `rowStep` bytes on (a packed DIB's rows go
// backwards), and 2^bitsPerPixel RGBQUADs at `colours`.
struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    int bitsPerPixel = 0;
    const std::uint8_t* topRow = nullptr;
    std::ptrdiff_t rowStep = 0;
    const std::uint8_t* colours = nullptr;
};

// Reads the header of the packed DIB at `dib` into `picture`; false when it is
// outside the ranges above, or either pointer is null.
bool pictureOfDib(const void* dib, Picture& picture);

// Writes the whole GIF stream of `picture` through `sink`'s function; true when
// every write succeeded. s.out is left without its buffer.
bool writeGif(EncoderState& s, const Picture& picture, ByteSink::WriteFunction sink, void* context);

// Sets the bit buffer, bit count, packed bytes, next code, clear flag and the row
// pixel count to 0.
void resetEncoderState(EncoderState& s);

// Compresses every pixel of s.walk into data sub-blocks on s.out, from the clear
// code to the end code; the stream is left behind the last sub-block. A write error
// seen at the final flush is reported once.
void lzwEncodeImage(EncoderState& s, int startBits);

// Writes `dib` to `fileName`; 1 on success, 0 when the file cannot be created, a
// write failed, or the header is out of range (see dorvex.h).
int gifEncode(EncoderState& s, const char* fileName, const void* dib);

// Notes a write error, and in a legacy encode shows its report, once per encode.
void reportWriteError(EncoderState& s);

// A ByteSink function writing to the platform::OutputFile at `context`.
bool writeToFile(void* context, const std::uint8_t* data, std::size_t size);

}  // namespace dvx::encoder

#endif  // DORVEX_ENCODER_GIF_ENCODER_H
