// Fuzz target: pictures for GIFENCODE, checked by decoding them back.
//
// Input layout (every field optional; missing bytes read as 0):
//
//   byte 0        bit 7 clear: a picture in range. Bits 0-2 are bpp - 1, bits 3-4
//                 choose how the pixel bytes are spread over the picture (see
//                 pixelSource below); with bit 5 set the pixel bytes are not cut
//                 to the colour table (stray bytes, which a DIB may hold); bit 6
//                 gives the library's own API the picture bottom line first.
//                 bit 7 set: a raw header, bytes 1-4 biWidth, 5-8 biHeight, 9-10
//                 biBitCount as the DIB holds them, then pixel bytes from byte 11.
//   bytes 1-4     width, height as two 16-bit words, each taken modulo 301
//   then          3 * 2^bpp colour bytes (red, green, blue), then the pixel bytes
//
// A picture in range must encode to a well-formed file: the same bytes from the
// exported entry point and from a codec state whose tables start out as garbage
// (and which, for every other input, works without its string index),
// sub-blocks of 254 bytes but the last, and a file that our decoder (and giflib,
// when available) reads back to exactly the picture's indices and colours (not
// checked with stray bytes, which no decoder gets back). The library's own API,
// given the same picture with 0 to 8 bytes between its lines (from the input's
// size) top line or bottom line first, writes the same bytes to memory and to a
// write callback (in pieces of at most 16 KiB). A header out of range must be
// refused without a file and without reading past it, and by the API without
// output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder/gif_encoder.h"
#include "fuzz_support.h"

#ifdef DORVEX_FUZZ_WITH_GIFLIB
#include <gif_lib.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

dvx::fuzz::ScratchDir& scratch() {
    static dvx::fuzz::ScratchDir dir;
    return dir;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t word() {
        std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | byte() << 8);
    }
    std::uint32_t dword() {
        std::uint32_t lo = word();
        return lo | std::uint32_t{word()} << 16;
    }
};

struct Picture {
    int width = 0;
    int height = 0;
    int bpp = 1;
    Bytes rgb;     // 3 * 2^bpp
    Bytes pixels;  // top row first
};

// Spreads the pixel bytes `src` over `count` pixels: repeated (mode 0), repeated and
// mixed with a pseudo-random stream so that the string table fills up (mode 1),
// once and then zeros (mode 2), or as (value, run length) pairs (mode 3).
Bytes pixelSource(const std::uint8_t* src, std::size_t n, std::size_t count, int mode,
                  unsigned mask) {
    Bytes out(count, 0);
    if (n == 0) return out;
    std::uint32_t lcg = 0x12345678u ^ static_cast<std::uint32_t>(n);
    std::size_t run = 0, pair = 0;
    std::uint8_t runValue = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t v = 0;
        switch (mode) {
            case 0:
                v = src[i % n];
                break;
            case 1:
                lcg = lcg * 1664525u + 1013904223u;
                v = static_cast<std::uint8_t>(src[i % n] ^ (lcg >> 24));
                break;
            case 2:
                v = i < n ? src[i] : 0;
                break;
            default:
                if (run == 0) {
                    runValue = src[(2 * pair) % n];
                    run = std::size_t{src[(2 * pair + 1) % n]} + 1;
                    ++pair;
                }
                v = runValue;
                --run;
                break;
        }
        out[i] = static_cast<std::uint8_t>(v & mask);
    }
    return out;
}

// The DIB the encoder reads: header, 2^bpp RGBQUADs, rows of exactly `width` bytes,
// bottom row first, in a buffer of exactly that size. The header fields that the
// encoder does not read hold arbitrary bytes.
Bytes makeDib(const Picture& p, std::uint32_t noise) {
    const std::size_t colours = std::size_t{1} << p.bpp;
    Bytes dib(40 + 4 * colours + std::size_t(p.width) * p.height);
    for (std::size_t i = 0; i < 40; ++i) {
        noise = noise * 1103515245u + 12345u;
        dib[i] = static_cast<std::uint8_t>(noise >> 16);
    }
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(4, static_cast<std::uint32_t>(p.width));
    put32(8, static_cast<std::uint32_t>(p.height));
    dib[14] = static_cast<std::uint8_t>(p.bpp);
    dib[15] = 0;
    for (std::size_t i = 0; i < colours; ++i) {
        dib[40 + 4 * i + 0] = p.rgb[3 * i + 2];
        dib[40 + 4 * i + 1] = p.rgb[3 * i + 1];
        dib[40 + 4 * i + 2] = p.rgb[3 * i + 0];
        dib[40 + 4 * i + 3] = static_cast<std::uint8_t>(i * 37);  // never written out
    }
    std::uint8_t* rows = dib.data() + 40 + 4 * colours;
    for (int y = 0; y < p.height && p.width > 0; ++y) {
        std::memcpy(rows + std::size_t(p.height - 1 - y) * p.width,
                    p.pixels.data() + std::size_t(y) * p.width, p.width);
    }
    return dib;
}

// The file's structure around the image data: signature, screen descriptor with
// the global table, image descriptor, code size, sub-blocks of 254 bytes but the
// last, block terminator, trailer, and nothing after it.
void checkFileLayout(const Bytes& f, const Picture& p) {
    const std::size_t colours = std::size_t{1} << p.bpp;
    const std::size_t data = 13 + 3 * colours + 10;
    FUZZ_CHECK(f.size() >= data + 3);
    FUZZ_CHECK(std::memcmp(f.data(), "GIF89a", 6) == 0);
    FUZZ_CHECK(dvx::fuzz::get16(&f[6]) == p.width && dvx::fuzz::get16(&f[8]) == p.height);
    FUZZ_CHECK(f[10] == (0x80 | ((p.bpp - 1) << 4) | (p.bpp - 1)));
    FUZZ_CHECK(std::memcmp(&f[13], p.rgb.data(), 3 * colours) == 0);
    FUZZ_CHECK(f[13 + 3 * colours] == 0x2C);
    FUZZ_CHECK(f[data - 1] == 0);
    FUZZ_CHECK(f[data] == (p.bpp <= 1 ? 2 : p.bpp));
    std::size_t at = data + 1;
    for (;;) {
        FUZZ_CHECK(at < f.size());
        const std::size_t length = f[at];
        if (length == 0) break;
        FUZZ_CHECK(at + 1 + length < f.size());
        const bool last = f[at + 1 + length] == 0;
        FUZZ_CHECK(length == 254 || last);
        at += 1 + length;
    }
    FUZZ_CHECK(at + 2 == f.size() && f[at + 1] == 0x3B);
}

// Our decoder must give back exactly the picture and its colours.
void checkDecodesBack(const std::string& path, const Picture& p) {
    using namespace dvx::fuzz;
    HGLOBAL h = GIF_FILE_TO_DIB(path.c_str());
    FUZZ_CHECK(h != nullptr);
    const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
    FUZZ_CHECK(dib != nullptr);
    checkDibLayout(dib, GlobalSize(h));
    FUZZ_CHECK(get32(dib + 4) == std::uint32_t(p.width));
    FUZZ_CHECK(get32(dib + 8) == std::uint32_t(p.height));
    const std::uint32_t colours = 1u << p.bpp;
    FUZZ_CHECK(get32(dib + 36) == colours);
    for (std::uint32_t i = 0; i < colours; ++i) {
        const std::uint8_t* q = dib + 40 + 4 * i;
        FUZZ_CHECK(q[2] == p.rgb[3 * i] && q[1] == p.rgb[3 * i + 1] && q[0] == p.rgb[3 * i + 2]);
    }
    const std::size_t stride = (std::size_t(p.width) + 3) & ~std::size_t{3};
    for (int y = 0; y < p.height && p.width > 0; ++y) {
        const std::uint8_t* row = dib + 1064 + std::size_t(p.height - 1 - y) * stride;
        FUZZ_CHECK(std::memcmp(row, p.pixels.data() + std::size_t(y) * p.width, p.width) == 0);
    }
    GlobalUnlock(h);
    FUZZ_CHECK(GlobalFree(h) == nullptr);
}

#ifdef DORVEX_FUZZ_WITH_GIFLIB
struct MemoryInput {
    const Bytes* bytes;
    std::size_t at;
};

int readMemory(GifFileType* gif, GifByteType* buf, int n) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    std::size_t left = in->bytes->size() - in->at;
    std::size_t count = std::size_t(n) < left ? std::size_t(n) : left;
    std::memcpy(buf, in->bytes->data() + in->at, count);
    in->at += count;
    return static_cast<int>(count);
}

// A peer decoder reads the same picture.
void checkGiflibReads(const Bytes& file, const Picture& p) {
    if (p.width == 0 || p.height == 0) return;
    MemoryInput in{&file, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, readMemory, &error);
    FUZZ_CHECK(gif != nullptr);
    FUZZ_CHECK(DGifSlurp(gif) == GIF_OK);
    FUZZ_CHECK(gif->ImageCount == 1);
    const SavedImage& image = gif->SavedImages[0];
    FUZZ_CHECK(image.ImageDesc.Width == p.width && image.ImageDesc.Height == p.height);
    FUZZ_CHECK(gif->SColorMap && gif->SColorMap->ColorCount == (1 << p.bpp));
    for (int i = 0; i < (1 << p.bpp); ++i) {
        const GifColorType& c = gif->SColorMap->Colors[i];
        FUZZ_CHECK(c.Red == p.rgb[3 * i] && c.Green == p.rgb[3 * i + 1] &&
                   c.Blue == p.rgb[3 * i + 2]);
    }
    FUZZ_CHECK(std::memcmp(image.RasterBits, p.pixels.data(), p.pixels.size()) == 0);
    DGifCloseFile(gif, &error);
}
#endif

dorvex_encoder* apiEncoder() {
    static dorvex_encoder* const encoder = [] {
        dorvex_encoder* e = dorvex_encoder_new();
        FUZZ_CHECK(e != nullptr);
        return e;
    }();
    return encoder;
}

struct Collected {
    Bytes bytes;
    std::size_t largestPiece = 0;
    long calls = 0;
};
std::ptrdiff_t DORVEX_CALL collect(void* user, const void* data, std::size_t size) {
    auto& c = *static_cast<Collected*>(user);
    ++c.calls;
    c.largestPiece = std::max(c.largestPiece, size);
    c.bytes.insert(c.bytes.end(), static_cast<const std::uint8_t*>(data),
                   static_cast<const std::uint8_t*>(data) + size);
    return static_cast<std::ptrdiff_t>(size);
}

// The picture through the API, laid out `pad` bytes apart in the order asked for:
// both outputs give `expected`, or (for a picture out of range) DORVEX_ERR_ARGUMENT
// and nothing at all.
void encodeThroughApi(const Picture& p, const Bytes& dib, std::size_t pad, bool bottomUp,
                      const Bytes* expected) {
    const std::size_t width = static_cast<std::uint32_t>(p.width);
    const std::size_t height = static_cast<std::uint32_t>(p.height);
    const std::size_t stride = width + pad;
    const bool laidOut = expected && width > 0 && height > 0;
    Bytes lines(laidOut ? stride * height : 1, 0x5A);
    for (std::size_t y = 0; laidOut && y < height; ++y) {
        std::memcpy(lines.data() + (bottomUp ? height - 1 - y : y) * stride,
                    p.pixels.data() + y * width, width);
    }
    dorvex_picture picture = dorvex_picture_init();
    picture.width = static_cast<std::uint32_t>(p.width);
    picture.height = static_cast<std::uint32_t>(p.height);
    picture.bits_per_pixel = static_cast<unsigned>(p.bpp);
    picture.pixels = lines.data();
    picture.stride = stride;
    picture.bottom_up = bottomUp;
    picture.palette = dib.data() + 40;
    const int want = expected ? DORVEX_OK : DORVEX_ERR_ARGUMENT;
    const std::size_t heapBefore = dvx::platform::faults::liveHeapBlocks();

    void* gif = &picture;
    std::size_t gifSize = 1;
    FUZZ_CHECK(dorvex_encoder_encode_memory(apiEncoder(), &picture, &gif, &gifSize) == want);
    if (expected) {
        FUZZ_CHECK(gif != nullptr && gifSize == expected->size());
        FUZZ_CHECK(std::memcmp(gif, expected->data(), gifSize) == 0);
    } else {
        FUZZ_CHECK(gif == nullptr && gifSize == 0);
    }
    dorvex_free(gif);

    Collected out;
    FUZZ_CHECK(dorvex_encoder_encode_stream(apiEncoder(), &picture, collect, &out) == want);
    if (expected) {
        FUZZ_CHECK(out.bytes == *expected);
        FUZZ_CHECK(out.largestPiece <= 16384);
    } else {
        FUZZ_CHECK(out.calls == 0);
    }
    FUZZ_CHECK(dvx::platform::faults::liveHeapBlocks() == heapBefore);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dvx::fuzz::installReportKeeper();
    scratch();
    apiEncoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dvx::fuzz;
    static const std::string out1 = scratch().path("exported.gif");
    static const std::string out2 = scratch().path("own-state.gif");
    ::unlink(out1.c_str());
    ::unlink(out2.c_str());
    reports().clear();

    Reader in{data, size};
    const std::uint8_t mode = in.byte();
    const bool stray = (mode & 0xA0) == 0x20;
    Picture p;
    if (mode & 0x80) {
        const std::int32_t width = static_cast<std::int32_t>(in.dword());
        const std::int32_t height = static_cast<std::int32_t>(in.dword());
        const std::uint16_t bpp = in.word();
        const bool inRange =
            bpp >= 1 && bpp <= 8 && width >= 0 && width <= 32767 && height >= 0 && height <= 32767;
        if (!inRange) {
            // Only the header exists: reading anything behind it is an overflow.
            Bytes header(40, 0);
            std::memcpy(header.data() + 4, &width, 4);
            std::memcpy(header.data() + 8, &height, 4);
            std::memcpy(header.data() + 14, &bpp, 2);
            FUZZ_CHECK(GIFENCODE(out1.c_str(), header.data()) == 0);
            struct stat st;
            FUZZ_CHECK(::stat(out1.c_str(), &st) != 0);
            Picture refused;
            refused.width = width;
            refused.height = height;
            refused.bpp = bpp;
            const Bytes palette(40 + 1024, 0);
            encodeThroughApi(refused, palette, 0, false, nullptr);
            checkNoLiveBlocks();
            return 0;
        }
        if (std::int64_t{width} * height > (1 << 20)) return 0;  // too slow to be useful
        p.width = width;
        p.height = height;
        p.bpp = bpp;
        const std::size_t colours = std::size_t{1} << p.bpp;
        p.rgb.resize(3 * colours);
        for (std::size_t i = 0; i < 3 * colours; ++i) p.rgb[i] = static_cast<std::uint8_t>(i * 7);
        p.pixels = pixelSource(data + in.at, size - in.at, std::size_t(p.width) * p.height, 0,
                               static_cast<unsigned>(colours - 1));
    } else {
        p.bpp = (mode & 7) + 1;
        p.width = in.word() % 301;
        p.height = in.word() % 301;
        const std::size_t colours = std::size_t{1} << p.bpp;
        p.rgb.resize(3 * colours);
        for (std::size_t i = 0; i < 3 * colours; ++i) {
            p.rgb[i] = in.at < size ? in.byte() : static_cast<std::uint8_t>(i * 11);
        }
        p.pixels = pixelSource(data + in.at, size - in.at, std::size_t(p.width) * p.height,
                               (mode >> 3) & 3, stray ? 0xFFu : static_cast<unsigned>(colours - 1));
    }

    const Bytes dib = makeDib(p, static_cast<std::uint32_t>(size) * 2654435761u);
    FUZZ_CHECK(GIFENCODE(out1.c_str(), dib.data()) == 1);
    {
        // Every other input the own state also leaves out the string index, so that
        // the table alone must give the same bytes.
        DirtyState<dvx::encoder::EncoderState> state;
        (*state).lzw.indexAllowed = (size & 1) == 0;
        FUZZ_CHECK(dvx::encoder::gifEncode(*state, out2.c_str(), dib.data()) == 1);
    }
    FUZZ_CHECK(reports().empty());
    const Bytes file = readFileOrDie(out1);
    FUZZ_CHECK(file == readFileOrDie(out2));
    checkFileLayout(file, p);
    const std::size_t pad = (static_cast<std::uint32_t>(size) * 2654435761u >> 28) % 9;
    const bool bottomUp = (mode & 0x80) ? (size & 2) != 0 : (mode & 0x40) != 0;
    encodeThroughApi(p, dib, pad, bottomUp, &file);
    if (!stray) {
        checkDecodesBack(out1, p);
#ifdef DORVEX_FUZZ_WITH_GIFLIB
        checkGiflibReads(file, p);
#endif
    }
    FUZZ_CHECK(reports().empty());
    checkNoLiveBlocks();
    return 0;
}
