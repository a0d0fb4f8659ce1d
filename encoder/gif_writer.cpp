// SPDX-License-Identifier: MIT
// The GIF file around the image data, and the walk over the DIB's pixels.
#include <cstring>

#include "encoder/gif_encoder.h"
#include "platform/platform.h"

namespace dvx::encoder {
namespace {

// Turns a picture into a complete GIF89a stream and supplies the pixel source and byte sink it
// runs on. For a packed DIB, the header is checked and described as a Picture, then writeGif aims
// the walk at its top row and lends the sink a stack buffer. The LZW stage then pulls pixels from
// the walk and pushes sub-blocks into the same sink, between the header and the trailer written
// here. Walk, compressor and sink share one EncoderState, so it serves one encode at a time, and
// its error flag must be cleared before each.
constexpr std::size_t kInfoHeaderBytes = 40;

std::int32_t readInt32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);  // little-endian hosts only, as the DIB itself
    return v;
}

std::uint16_t readUint16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void writeLeWord(ByteSink& out, unsigned value) {
    out.put(static_cast<std::uint8_t>(value & 0xFF));
    out.put(static_cast<std::uint8_t>((value / 256) & 0xFF));
}

}  // namespace

// Emptying the buffer even after a failure keeps room for put and write, so callers need not check
// for errors until the end.
void ByteSink::drain() {
    if (!failed && used > 0 && !writeFunction(context, buffer, used)) failed = true;
    used = 0;
}

bool writeToFile(void* context, const std::uint8_t* data, std::size_t size) {
    return platform::writeAll(*static_cast<const platform::OutputFile*>(context), data, size);
}

void ByteSink::write(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        if (used == kBufferBytes) drain();
        // At least 1 after the drain above, so the loop always advances. With 16380 bytes held and
        // 10 to add, 4 go in, the buffer drains, and 6 follow.
        const std::size_t n = count < kBufferBytes - used ? count : kBufferBytes - used;
        std::memcpy(buffer + used, bytes, n);
        used += n;
        bytes += n;
        count -= n;
    }
}

int PixelWalk::fetchPixel() {
    if (pixelsLeft == 0) return -1;
    // The step to the next row waits until a pixel of it is wanted, so rowPointer never moves past
    // the last row.
    if (rowPixelsLeft == 0) {
        rowPixelsLeft = imageWidth;
        rowPointer += rowStep;
    }
    --pixelsLeft;
    int pixel = rowPointer[imageWidth - rowPixelsLeft];
    --rowPixelsLeft;
    return pixel;
}

const std::uint8_t* PixelWalk::fetchRun(std::int32_t& count) {
    if (pixelsLeft == 0) return nullptr;
    if (rowPixelsLeft == 0) {
        rowPixelsLeft = imageWidth;
        rowPointer += rowStep;
    }
    // Starts after any pixels fetchPixel already took: in a row of 5 with 2 taken, the run begins
    // at offset 2 and count is 3.
    const std::uint8_t* run = rowPointer + (imageWidth - rowPixelsLeft);
    count = rowPixelsLeft;
    pixelsLeft -= rowPixelsLeft;
    rowPixelsLeft = 0;
    return run;
}

void resetEncoderState(EncoderState& s) {
    s.lzw.bitBuffer = 0;
    s.lzw.bitCount = 0;
    s.lzw.dataLength = 0;
    s.lzw.nextCode = 0;
    s.lzw.clearPending = 0;
    s.walk.rowPixelsLeft = 0;
    s.writeErrorReported = false;
}

void reportWriteError(EncoderState& s) {
    if (s.writeErrorReported) return;
    s.writeErrorReported = true;
    if (s.legacy) platform::report(platform::Message::WriteError);
}

bool pictureOfDib(const void* dibAddress, Picture& picture) {
    if (!dibAddress) return false;
    const auto* dib = static_cast<const std::uint8_t*>(dibAddress);
    // Only a header that describes a readable DIB is encoded: anything else would
    // send the pixel walk outside the caller's memory.
    const std::int32_t width = readInt32(dib + 4);
    const std::int32_t height = readInt32(dib + 8);
    const int bpp = readUint16(dib + 14);
    if (bpp < 1 || bpp > 8 || width < 0 || width > 32767 || height < 0 || height > 32767) {
        return false;
    }
    picture.width = width;
    picture.height = height;
    picture.bitsPerPixel = bpp;
    picture.colours = dib + kInfoHeaderBytes;
    // The colour table holds 2^bpp four-byte entries, and the pixels follow it at one byte each
    // whatever bpp is, with no row padding.
    const std::uint8_t* pixels = picture.colours + 4 * (std::size_t{1} << bpp);
    // Start of the last row in memory, the top row of the picture. With no rows at
    // all nothing is ever read through it.
    picture.topRow = height > 0 ? pixels + (std::size_t(width) * height - width) : pixels;
    // For a 4 by 3 picture topRow is pixels + 8, and steps of -4 reach offsets 4 and 0.
    picture.rowStep = -static_cast<std::ptrdiff_t>(width);
    return true;
}

bool writeGif(EncoderState& s, const Picture& picture, ByteSink::WriteFunction sink,
              void* context) {
    const std::int32_t width = picture.width;
    const std::int32_t height = picture.height;
    const int bpp = picture.bitsPerPixel;
    const int colourCount = 1 << bpp;

    PixelWalk& walk = s.walk;
    walk.imageWidth = static_cast<std::int16_t>(width);
    walk.imageHeight = static_cast<std::int16_t>(height);
    // A full first row keeps the first fetch from stepping past topRow.
    walk.rowPixelsLeft = width;
    // At most 32767 * 32767 = 1073676289, which fits in 32 bits.
    walk.pixelsLeft = width * height;
    walk.rowPointer = picture.topRow;
    walk.rowStep = picture.rowStep;

    // GIF's minimum code size is 2, even for two colours, so a 1-bit picture starts with 3-bit
    // codes.
    const int initialCodeSize = bpp <= 1 ? 2 : bpp;

    std::uint8_t buffer[ByteSink::kBufferBytes];
    ByteSink& out = s.out;
    out.writeFunction = sink;
    out.context = context;
    out.buffer = buffer;
    out.used = 0;
    out.failed = false;

    static constexpr std::uint8_t kSignature[6] = {'G', 'I', 'F', '8', '9', 'a'};
    out.write(kSignature, sizeof kSignature);
    writeLeWord(out, static_cast<unsigned>(width));
    writeLeWord(out, static_cast<unsigned>(height));
    // Global table present, colour resolution, and table size as a power of two less one: 4 bits
    // per pixel gives 0xB3.
    out.put(static_cast<std::uint8_t>(0x80 | ((bpp - 1) << 4) | (bpp - 1)));
    out.put(0);  // background colour index
    out.put(0);  // pixel aspect ratio
    for (int i = 0; i < colourCount; ++i) {
        const std::uint8_t* quad = picture.colours + 4 * i;  // blue, green, red, reserved
        out.put(quad[2]);
        out.put(quad[1]);
        out.put(quad[0]);
    }
    out.put(0x2C);
    writeLeWord(out, 0);  // left
    writeLeWord(out, 0);  // top
    writeLeWord(out, static_cast<unsigned>(width));
    writeLeWord(out, static_cast<unsigned>(height));
    out.put(0);  // no local colour table, not interlaced
    out.put(static_cast<std::uint8_t>(initialCodeSize));

    lzwEncodeImage(s, initialCodeSize + 1);

    out.put(0x00);  // block terminator
    out.put(0x3B);  // trailer
    // Must come before ok(), since a failure on the last buffered bytes shows only once they are
    // handed on.
    out.drain();
    const bool written = out.ok() && !s.writeErrorReported;
    out.writeFunction = nullptr;
    out.context = nullptr;
    // The buffer dies with this call, so the sink must not keep pointing at it.
    out.buffer = nullptr;
    return written;
}

int gifEncode(EncoderState& s, const char* fileName, const void* dib) {
    resetEncoderState(s);
    s.legacy = true;
    Picture picture;
    if (!fileName || !pictureOfDib(dib, picture)) return 0;

    // Written beside the file and put in its place when complete, so that a failed
    // write leaves an existing file as it was; written in place where nothing can be
    // made beside it, or where there is no memory for the names.
    platform::Replacement file;
    switch (platform::beginReplacement(file, fileName, platform::WhenNoTemporary::WriteInPlace)) {
        case platform::ReplaceResult::Ok:
            break;
        case platform::ReplaceResult::NoMemory:
            file.file = platform::createForWriting(fileName);
            if (file.file != platform::kNoFile) break;
            [[fallthrough]];
        case platform::ReplaceResult::OpenFailed:
            platform::report(platform::Message::EncoderOpen);
            return 0;
    }
    if (!writeGif(s, picture, writeToFile, &file.file)) {
        platform::abandonReplacement(file);
        reportWriteError(s);
        return 0;
    }
    if (!platform::commitReplacement(file)) {
        reportWriteError(s);
        return 0;
    }
    return 1;
}

}  // namespace dvx::encoder
