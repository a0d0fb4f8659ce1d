// SPDX-License-Identifier: MIT
// LZW codes from the image's data sub-blocks.
//
// The payload bytes of consecutive sub-blocks form one bit stream, read least
// significant bit first, so a code may straddle two sub-blocks. A zero-length
// sub-block (the block terminator) ends the stream, and nothing after it is read.
#include <algorithm>
#include <bit>
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {

void InputStream::attach(platform::InputFile f) {
    platform::heapFree(large);
    large = nullptr;
    largeTried = false;
    firstChunkRead = false;
    failed = false;
    ended = false;
    file = f;
    readFunction = nullptr;
    user = nullptr;
    cursor = end = buffer;
}

void InputStream::attachRead(platform::InputFile f, std::ptrdiff_t got) {
    attach(f);
    firstChunkRead = true;
    if (got < 0 || static_cast<std::size_t>(got) > kBufferBytes) {
        failed = true;
        return;
    }
    end = buffer + got;
    ended = got == 0;
}

void InputStream::attachMemory(const std::uint8_t* data, std::size_t size) {
    attach(platform::kNoFile);
    cursor = data;
    end = data + size;
}

void InputStream::attachReader(ReadFunction read, void* readUser) {
    attach(platform::kNoFile);
    readFunction = read;
    user = readUser;
}

bool InputStream::refill() {
    if ((file == platform::kNoFile && !readFunction) || failed || ended) return false;
    std::uint8_t* into = buffer;
    std::size_t room = kBufferBytes;
    if (firstChunkRead) {
        // An input longer than one small chunk: fewer, larger reads.
        if (!largeTried) {
            largeTried = true;
            large = static_cast<std::uint8_t*>(platform::heapAlloc(kLargeBufferBytes));
        }
        if (large) {
            into = large;
            room = kLargeBufferBytes;
        }
    }
    firstChunkRead = true;
    const std::ptrdiff_t got =
        readFunction ? readFunction(user, into, room) : platform::readSome(file, into, room);
    cursor = into;
    if (got < 0 || static_cast<std::size_t>(got) > room) {
        failed = true;
        end = into;
        return false;
    }
    end = into + got;
    ended = got == 0;  // nothing is asked of an input after its end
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
    cursor = stageEnd = stage;
}

void CodeReader::fillStage(InputStream& in) {
    std::size_t unread = static_cast<std::size_t>(stageEnd - cursor);
    std::memmove(stage, cursor, unread);
    std::uint8_t* end = stage + unread;
    std::uint8_t* const limit = stage + kStageBytes;
    while (end < limit && stream == Stream::Open) {
        if (blockBytesLeft == 0) {
            int length = in.getByte();
            if (length <= 0) {
                stream = length < 0 ? Stream::Eof : Stream::Ended;
                break;
            }
            blockBytesLeft = static_cast<unsigned>(length);
        }
        if (in.available() == 0 && !in.refill()) {
            stream = Stream::Eof;
            break;
        }
        std::size_t n = std::min<std::size_t>(
            {blockBytesLeft, in.available(), static_cast<std::size_t>(limit - end)});
        std::memcpy(end, in.cursor, n);
        in.cursor += n;
        end += n;
        blockBytesLeft -= static_cast<unsigned>(n);
    }
    cursor = stage;
    stageEnd = end;
}

// With eight stage bytes at hand, one 64-bit load brings in as many whole bytes as
// fit. The bytes it carries beyond those land exactly where the next load puts the
// same bytes again, so what stays above bitCount is harmless.
void CodeReader::topUp(InputStream& in) {
    if (stageEnd - cursor < 8) fillStage(in);
    if constexpr (std::endian::native == std::endian::little) {
        if (stageEnd - cursor >= 8) {
            std::uint64_t word;
            std::memcpy(&word, cursor, sizeof word);
            bits |= word << bitCount;
            cursor += (63 - bitCount) >> 3;
            bitCount |= 56;
            return;
        }
    }
    while (bitCount <= 56 && cursor < stageEnd) {
        bits |= static_cast<std::uint64_t>(*cursor++) << bitCount;
        bitCount += 8;
    }
}

}  // namespace dvx::decoder
