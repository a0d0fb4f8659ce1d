// The GIF input up to its first image's data, and the DIB that holds the image.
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

// Skips the sub-blocks of an extension up to its zero length; false at the end of
// the input.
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

// Walks the blocks before the first image: kOk when an image descriptor follows,
// kNoImage at the trailer, kTruncated at the end of the input.
int findImage(InputStream& in) {
    for (;;) {
        int b = in.getByte();
        if (b < 0) return kTruncated;
        if (b == kTrailer) return kNoImage;
        if (b == kImageSeparator) return kOk;
        if (b == kExtensionIntroducer) {
            if (in.getByte() < 0 || !skipSubBlocks(in)) return kTruncated;
        }
        // Any other byte starts no block and is passed over.
    }
}

// A failure to read becomes the read error it was, whatever else it looked like.
int inputStatus(const InputStream& in, int status) {
    return in.failed ? kReadFailed : status;
}

}  // namespace

int readToImage(DecoderState& s) {
    GifReader& r = s.reader;
    InputStream& in = s.in;

    // Header and logical screen descriptor.
    std::uint8_t head[13];
    if (!in.read(head, 3) || std::memcmp(head, "GIF", 3) != 0) return inputStatus(in, kNotGif);
    if (!in.read(head + 3, sizeof head - 3)) return inputStatus(in, kTruncated);
    r.screenWidth = leWord(head + 6);
    r.screenHeight = leWord(head + 8);
    const std::uint8_t screenPacked = head[10];
    r.background = head[11];

    if (s.legacy) {
        r.headerBlock = platform::globalAlloc(platform::kMoveableZeroInit, r.headerBytes);
        if (!r.headerBlock) {
            platform::report(platform::Message::HeaderAlloc);
            return kNoMemory;
        }
        r.header = static_cast<std::uint8_t*>(platform::globalLock(r.headerBlock));
        if (!r.header) {
            platform::report(platform::Message::HeaderLock);
            return kNoMemory;
        }
    } else {
        std::memset(r.header, 0, r.headerBytes);
    }
    std::uint8_t* const header = r.header;
    std::uint8_t* const quads = header + 40;

    std::uint32_t colours = 0;
    if (screenPacked & 0x80) {
        colours = 1u << ((screenPacked & 7) + 1);
        if (!readColourTable(in, quads, colours)) return inputStatus(in, kTruncated);
    }
    r.globalColours = colours;

    const int found = findImage(in);
    if (found != kOk) return inputStatus(in, found);

    // Image descriptor. Its place on the screen does not go into the DIB.
    std::uint8_t descriptor[9];
    if (!in.read(descriptor, sizeof descriptor)) return inputStatus(in, kTruncated);
    r.left = leWord(descriptor);
    r.top = leWord(descriptor + 2);
    r.width = leWord(descriptor + 4);
    r.height = leWord(descriptor + 6);
    const std::uint8_t imagePacked = descriptor[8];
    r.interlaced = (imagePacked & 0x40) != 0;
    if (imagePacked & 0x80) {
        // A local colour table names the colours of this image's indices.
        colours = 1u << ((imagePacked & 7) + 1);
        if (!readColourTable(in, quads, colours)) return inputStatus(in, kTruncated);
    }
    r.colours = colours;

    const std::uint32_t dibStride = (r.width + 3) & ~3u;
    putUint32(header + 0, 40);
    putUint32(header + 4, r.width);
    putUint32(header + 8, r.height);
    putUint16(header + 12, 1);
    putUint16(header + 14, 8);
    putUint32(header + 16, 0);
    putUint32(header + 20, dibStride * r.height);
    putUint32(header + 24, 0);
    putUint32(header + 28, 0);
    putUint32(header + 32, 0);
    putUint32(header + 36, colours);
    return kOk;
}

int prepareTarget(DecoderState& s) {
    GifReader& r = s.reader;
    if (r.interlaced && !buildInterlaceRowTable(s)) return kNoMemory;
    if (s.legacy) {
        r.rowStride = (r.width + 3) & ~3u;
        r.topDown = false;
        const std::uint32_t total =
            r.headerBytes + static_cast<std::uint32_t>(r.rowStride) * r.height;
        platform::globalCompact(total);
        r.dibHandle = platform::globalAlloc(platform::kMoveableZeroInit, total);
        if (!r.dibHandle) {
            platform::report(platform::Message::ImageAlloc);
            return kNoMemory;
        }
        r.dibPointer = static_cast<std::uint8_t*>(platform::globalLock(r.dibHandle));
        if (!r.dibPointer) {
            platform::report(platform::Message::ImageLock);
            return kNoMemory;
        }
        std::memcpy(r.dibPointer, r.header, r.headerBytes);
        platform::releaseGlobal(r.headerBlock);
        r.header = nullptr;
    }
    s.rows.rowOffset = r.topDown || r.height == 0
                           ? r.headerBytes
                           : r.headerBytes + (r.height - std::size_t{1}) * r.rowStride;
    return kOk;
}

int decodeImage(DecoderState& s) {
    s.damage = Damage{};
    const int status = lzwDecodeImage(s, s.reader.width);
    if (s.in.failed) return kReadFailed;
    if (status == kStatusNoLineBuffer) return kNoMemory;
    return s.damage.kind == Damage::None ? kOk : kDamaged;
}

void finishDecode(DecoderState& s) {
    GifReader& r = s.reader;
    s.in.attach(platform::kNoFile);
    if (r.inFile != platform::kNoFile) {
        platform::closeFile(r.inFile);
        r.inFile = platform::kNoFile;
    }
    platform::releaseGlobal(r.headerBlock);
    releaseInterlaceRowTable(s);
}

platform::Handle gifFileToDib(DecoderState& s, const char* fileName) {
    GifReader& r = s.reader;
    r = GifReader{};
    s.rows = RowPlacement{};
    s.damage = Damage{};
    s.legacy = true;
    if (!fileName) return nullptr;

    r.inFile = platform::openForReading(fileName);
    if (r.inFile == platform::kNoFile) {
        platform::report(platform::Message::DecoderOpen);
        return nullptr;
    }
    s.in.attach(r.inFile);
    if (readToImage(s) != kOk || prepareTarget(s) != kOk) {
        finishDecode(s);
        platform::releaseGlobal(r.dibHandle);
        r.dibPointer = nullptr;
        return nullptr;
    }
    decodeImage(s);  // damaged data keeps what was decoded, without a word
    platform::globalUnlock(r.dibHandle);
    platform::Handle result = r.dibHandle;
    r.dibHandle = nullptr;
    r.dibPointer = nullptr;
    finishDecode(s);
    return result;
}

}  // namespace dvx::decoder
