// LZW codes from the image's data sub-blocks.
//
// The payload bytes of consecutive sub-blocks form one bit stream, read least
// significant bit first, so a code may straddle two sub-blocks. A zero-length
// sub-block (the block terminator) ends the stream.
#include <bit>
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {

void InputStream::attach(std::FILE* f) {
    file = f;
    cursor = end = buffer;
}

bool InputStream::refill() {
    if (!file) return false;
    std::size_t got = std::fread(buffer, 1, kBufferBytes, file);
    cursor = buffer;
    end = buffer + got;
    return got > 0;
}

bool InputStream::read(std::uint8_t* dst, std::size_t count) {
    while (count > 0) {
        if (cursor == end && !refill()) return false;
        std::size_t n = available() < count ? available() : count;
        std::memcpy(dst, cursor, n);
        cursor += n;
        dst += n;
        count -= n;
    }
    return true;
}

void CodeReader::start(unsigned rootBits) {
    codeSize = static_cast<std::uint16_t>(rootBits + 1);
    slotLimit = static_cast<std::uint16_t>(1u << codeSize);
    clearCode = static_cast<std::uint16_t>(1u << rootBits);
    endCode = static_cast<std::uint16_t>(clearCode + 1);
    firstFreeCode = nextSlot = static_cast<std::uint16_t>(clearCode + 2);
    bits = 0;
    bitCount = 0;
    blockBytesLeft = 0;
    stream = Stream::Open;
}

// Tops the bit buffer up to at least 57 bits, or as far as the sub-blocks go.
//
// Within a sub-block that has eight bytes left, one 64-bit load brings in as many
// whole bytes as fit; the bytes it carries beyond those are the very bytes that
// the next load puts in the same place, so leaving them above bitCount is harmless.
void CodeReader::refill(InputStream& in) {
    while (bitCount <= 56) {
        if (blockBytesLeft == 0) {
            if (stream != Stream::Open) return;
            int length = in.getByte();
            if (length <= 0) {
                stream = length < 0 ? Stream::Eof : Stream::Ended;
                return;
            }
            blockBytesLeft = static_cast<unsigned>(length);
        }
        if constexpr (std::endian::native == std::endian::little) {
            if (blockBytesLeft >= 8 && in.available() >= 8) {
                std::uint64_t word;
                std::memcpy(&word, in.cursor, sizeof word);
                unsigned take = (63 - bitCount) >> 3;
                bits |= word << bitCount;
                in.cursor += take;
                blockBytesLeft -= take;
                bitCount += take * 8;
                return;
            }
        }
        int byte = in.getByte();
        if (byte < 0) {
            stream = Stream::Eof;
            blockBytesLeft = 0;
            return;
        }
        bits |= static_cast<std::uint64_t>(byte) << bitCount;
        bitCount += 8;
        --blockBytesLeft;
    }
}

}  // namespace dvx::decoder
