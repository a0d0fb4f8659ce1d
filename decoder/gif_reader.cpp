// SPDX-License-Identifier: MIT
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

constexpr int kGraphicControlLabel = 0xF9;
constexpr int kApplicationLabel = 0xFF;

// The first bytes of an extension's first two sub-blocks, as far as the facts the
// walker records need them.
struct SubBlockHeads {
    static constexpr unsigned kKept = 16;
    std::uint8_t bytes[2][kKept] = {};
    unsigned lengths[2] = {0, 0};
};

// Skips the sub-blocks of an extension up to its zero length, keeping the heads of
// the first two in `heads` when it is given; false at the end of the input.
bool skipSubBlocks(InputStream& in, SubBlockHeads* heads = nullptr) {
    for (unsigned block = 0;; ++block) {
        int length = in.getByte();
        if (length < 0) return false;
        if (length == 0) return true;
        std::uint8_t* keep = nullptr;
        unsigned keepLeft = 0;
        if (heads && block < 2) {
            heads->lengths[block] = static_cast<unsigned>(length);
            keep = heads->bytes[block];
            keepLeft = SubBlockHeads::kKept;
        }
        while (length > 0) {
            if (in.available() == 0 && !in.refill()) return false;
            std::size_t n = in.available();
            if (n > static_cast<std::size_t>(length)) n = static_cast<std::size_t>(length);
            const std::size_t kept = n < keepLeft ? n : keepLeft;
            if (kept > 0) {
                std::memcpy(keep, in.cursor, kept);
                keep += kept;
                keepLeft -= static_cast<unsigned>(kept);
            }
            in.cursor += n;
            length -= static_cast<int>(n);
        }
    }
}

// What an extension tells the walker: a graphic control extension (a first
// sub-block of at least four bytes) describes the next image; a loop extension
// (NETSCAPE2.0 or ANIMEXTS1.0 with a sub-block 1, count) gives the loop count, the
// last one read standing, as browsers take it.
void noteExtension(int label, const SubBlockHeads& heads, BlockFacts& facts) {
    const std::uint8_t* b = heads.bytes[0];
    if (label == kGraphicControlLabel && heads.lengths[0] >= 4) {
        FrameControl& c = facts.control;
        c.present = true;
        c.disposal = static_cast<std::uint8_t>((b[0] >> 2) & 7);
        c.userInput = (b[0] & 2) != 0;
        c.delay = leWord(b + 1);
        c.transparent = (b[0] & 1) ? b[3] : -1;
    } else if (label == kApplicationLabel && heads.lengths[0] == 11 &&
               (std::memcmp(b, "NETSCAPE2.0", 11) == 0 || std::memcmp(b, "ANIMEXTS1.0", 11) == 0)) {
        const std::uint8_t* sub = heads.bytes[1];
        if (heads.lengths[1] >= 3 && (sub[0] & 7) == 1) facts.loops = leWord(sub + 1);
    }
}

// Walks the blocks before an image, recording what the extensions say in `facts`:
// kOk when an image descriptor follows, kNoImage at the trailer, kTruncated at the
// end of the input. A byte that starts no block is passed over, or with `strict`
// ends the walk (kStrayByte).
int findImage(InputStream& in, BlockFacts& facts, bool strict) {
    for (;;) {
        int b = in.getByte();
        if (b < 0) return kTruncated;
        if (b == kTrailer) return kNoImage;
        if (b == kImageSeparator) return kOk;
        if (b == kExtensionIntroducer) {
            const int label = in.getByte();
            SubBlockHeads heads;
            if (label < 0 || !skipSubBlocks(in, &heads)) return kTruncated;
            noteExtension(label, heads, facts);
        } else if (strict) {
            return kStrayByte;
        }
    }
}

// A failure to read becomes the read error it was, whatever else it looked like.
int inputStatus(const InputStream& in, int status) {
    return in.failed ? kReadFailed : status;
}

// Walks the blocks up to the next image and reads its descriptor and local colour
// table (into the header's RGBQUADs); the image's facts go into s.reader. `strict`
// as for findImage.
int readImageDescriptor(DecoderState& s, bool strict) {
    GifReader& r = s.reader;
    InputStream& in = s.in;
    r.facts.control = FrameControl{};
    const int found = findImage(in, r.facts, strict);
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
    r.localTable = (imagePacked & 0x80) != 0;
    r.colours = r.globalColours;
    if (r.localTable) {
        // A local colour table names the colours of this image's indices.
        r.colours = 1u << ((imagePacked & 7) + 1);
        if (!readColourTable(in, r.header + 40, r.colours)) return inputStatus(in, kTruncated);
    }
    return kOk;
}

}  // namespace

int readToNextImage(DecoderState& s) {
    GifReader& r = s.reader;
    const int status = readImageDescriptor(s, true);
    if (status == kOk && !r.localTable) std::memcpy(r.header + 40, r.globalQuads, 4 * 256);
    return status;
}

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

    if (r.globalQuads) std::memcpy(r.globalQuads, quads, 4 * 256);

    const int found = readImageDescriptor(s, false);
    if (found != kOk) return found;
    colours = r.colours;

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
        // At most 1064 + 65536 * 65535 bytes: below 2^32, but counted in 64 bits so
        // that no size wraps, and refused where a size_t cannot hold it.
        const std::uint64_t bytes = r.headerBytes + std::uint64_t{r.rowStride} * r.height;
        const std::size_t total = bytes <= SIZE_MAX ? static_cast<std::size_t>(bytes) : 0;
        if (total != 0) {
            platform::globalCompact(total);
            r.dibHandle = platform::globalAlloc(platform::kMoveableZeroInit, total);
        }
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

    std::ptrdiff_t got = 0;
    r.inFile = platform::openAndRead(fileName, s.in.buffer, InputStream::kBufferBytes, got);
    if (r.inFile == platform::kNoFile) {
        platform::report(platform::Message::DecoderOpen);
        return nullptr;
    }
    s.in.attachRead(r.inFile, got);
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
