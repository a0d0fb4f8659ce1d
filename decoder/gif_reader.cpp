// The GIF file up to its first image's data, and the DIB that holds the image.
#include <cstring>

#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

constexpr int kImageSeparator = 0x2C;
constexpr int kExtensionIntroducer = 0x21;
constexpr int kTrailer = 0x3B;

void putUint32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void putUint16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t leWord(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reads a colour table of `count` RGB triples into the DIB's RGBQUADs.
bool readColourTable(InputStream& in, std::uint8_t* quads, unsigned count) {
    std::uint8_t rgb[3 * 256];
    if (!in.read(rgb, 3 * std::size_t{count})) return false;
    std::memset(quads, 0, 4 * 256);
    for (unsigned i = 0; i < count; ++i) {
        quads[4 * i + 0] = rgb[3 * i + 2];  // blue
        quads[4 * i + 1] = rgb[3 * i + 1];  // green
        quads[4 * i + 2] = rgb[3 * i + 0];  // red
    }
    return true;
}

// Skips the sub-blocks of an extension up to its zero length; false at end of file.
bool skipSubBlocks(InputStream& in) {
    for (;;) {
        int length = in.getByte();
        if (length < 0) return false;
        if (length == 0) return true;
        while (length > 0) {
            if (in.available() == 0 && !in.refill()) return false;
            std::size_t n = in.available();
            if (n > static_cast<std::size_t>(length)) n = static_cast<std::size_t>(length);
            in.cursor += n;
            length -= static_cast<int>(n);
        }
    }
}

// Walks the blocks before the first image: true when an image descriptor follows.
bool findImage(InputStream& in) {
    for (;;) {
        int b = in.getByte();
        if (b < 0 || b == kTrailer) return false;
        if (b == kImageSeparator) return true;
        if (b == kExtensionIntroducer) {
            if (in.getByte() < 0 || !skipSubBlocks(in)) return false;
        }
        // Any other byte starts no block and is passed over.
    }
}

}  // namespace

void abandonImage(DecoderState& s) {
    GifReader& r = s.reader;
    if (r.inFile != platform::kNoFile) {
        platform::closeFile(r.inFile);
        r.inFile = platform::kNoFile;
    }
    s.in.attach(platform::kNoFile);
    platform::releaseGlobal(r.headerBlock);
    releaseInterlaceRowTable(s);
    platform::releaseGlobal(r.dibHandle);
    r.dibPointer = nullptr;
}

namespace {

// Releases everything a failed decode made.
bool fail(DecoderState& s) {
    abandonImage(s);
    return false;
}

}  // namespace

bool beginImage(DecoderState& s, const char* fileName) {
    GifReader& r = s.reader;
    r = GifReader{};
    s.rows = RowPlacement{};
    if (!fileName) return false;

    r.inFile = platform::openForReading(fileName);
    if (r.inFile == platform::kNoFile) {
        platform::messageBox(nullptr, "file  opening error gifdecod", nullptr,
                             platform::kStyleError);
        return false;
    }
    InputStream& in = s.in;
    in.attach(r.inFile);

    // Header and logical screen descriptor.
    std::uint8_t head[13];
    if (!in.read(head, sizeof head) || std::memcmp(head, "GIF", 3) != 0) return fail(s);
    const std::uint8_t screenPacked = head[10];

    r.headerBlock = platform::globalAlloc(platform::kMoveableZeroInit, r.headerBytes);
    if (!r.headerBlock) {
        platform::messageBox(nullptr, "hBMI alloc error gif", nullptr, platform::kStyleNotice);
        return fail(s);
    }
    auto* header = static_cast<std::uint8_t*>(platform::globalLock(r.headerBlock));
    if (!header) {
        platform::messageBox(nullptr, "Class m_hBMI Lock error gif", nullptr,
                             platform::kStyleNotice);
        return fail(s);
    }
    std::uint8_t* const quads = header + 40;

    std::uint32_t colours = 0;
    if (screenPacked & 0x80) {
        colours = 1u << ((screenPacked & 7) + 1);
        if (!readColourTable(in, quads, colours)) return fail(s);
    }

    if (!findImage(in)) return fail(s);

    // Image descriptor: left and top are read and not used.
    std::uint8_t descriptor[9];
    if (!in.read(descriptor, sizeof descriptor)) return fail(s);
    r.width = leWord(descriptor + 4);
    r.height = leWord(descriptor + 6);
    const std::uint8_t imagePacked = descriptor[8];
    r.interlaced = (imagePacked & 0x40) != 0;
    if (imagePacked & 0x80) {
        // A local colour table names the colours of this image's indices.
        colours = 1u << ((imagePacked & 7) + 1);
        if (!readColourTable(in, quads, colours)) return fail(s);
    }

    r.rowStride = (r.width + 3) & ~3u;
    const std::uint32_t imageBytes = r.rowStride * r.height;

    putUint32(header + 0, 40);
    putUint32(header + 4, r.width);
    putUint32(header + 8, r.height);
    putUint16(header + 12, 1);
    putUint16(header + 14, 8);
    putUint32(header + 16, 0);
    putUint32(header + 20, imageBytes);
    putUint32(header + 24, 0);
    putUint32(header + 28, 0);
    putUint32(header + 32, 0);
    putUint32(header + 36, colours);

    if (r.interlaced && !buildInterlaceRowTable(s)) return fail(s);

    const std::uint32_t total = r.headerBytes + imageBytes;
    platform::globalCompact(total);
    r.dibHandle = platform::globalAlloc(platform::kMoveableZeroInit, total);
    if (!r.dibHandle) {
        platform::messageBox(nullptr, "memory alloc error HUGE", nullptr, platform::kStyleError);
        return fail(s);
    }
    r.dibPointer = static_cast<std::uint8_t*>(platform::globalLock(r.dibHandle));
    if (!r.dibPointer) {
        platform::messageBox(nullptr, "memory lock error HUGE", nullptr, platform::kStyleError);
        return fail(s);
    }
    std::memcpy(r.dibPointer, header, r.headerBytes);
    platform::releaseGlobal(r.headerBlock);

    s.rows.rowOffset = total - r.rowStride;
    return true;
}

platform::Handle endImage(DecoderState& s) {
    GifReader& r = s.reader;
    InputStream& in = s.in;
    platform::globalUnlock(r.dibHandle);
    platform::closeFile(r.inFile);
    r.inFile = platform::kNoFile;
    in.attach(platform::kNoFile);
    releaseInterlaceRowTable(s);
    platform::Handle result = r.dibHandle;
    r.dibHandle = nullptr;
    r.dibPointer = nullptr;
    return result;
}

platform::Handle gifFileToDib(DecoderState& s, const char* fileName) {
    if (!beginImage(s, fileName)) return nullptr;
    lzwDecodeImage(s, s.reader.width);  // damaged data keeps what was decoded; no status to act on
    return endImage(s);
}

}  // namespace dvx::decoder
