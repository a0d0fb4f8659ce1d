// Fuzz target for the tool's own readers: its BMP reader, which turns any bitmap
// into the picture the encoder takes, and the description `dorvex info` prints of a
// GIF or BMP file.
//
// What must hold, besides no fault:
// - the headers read from the first bmpHeadBytes bytes are those read from the whole
//   input, and a bitmap read from the bytes encodableBmpBytes names is the bitmap
//   read from all of them (the tool reads no more than that);
// - a picture that was read has sides within the encoder's limits, a depth of 1..8,
//   every index within its table, and all its rows inside the input or its own
//   buffer; encoded to GIF and decoded again it gives back its indices and colours;
// - the description of the input, as a regular file and as a stream, is printed
//   without a fault, and so is where a cut GIF ends.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "dorvex.h"
#include "fuzz_check.h"
#include "gif_inspect.h"
#include "info.h"

namespace {

using dvx::tool::BmpHeader;
using dvx::tool::BmpPicture;

// Pictures above this many pixels are read but not sent through the codec.
constexpr std::uint64_t kRoundTripPixels = std::uint64_t{1} << 20;

bool sameHeader(const BmpHeader& a, const BmpHeader& b) {
    return a.bfSize == b.bfSize && a.bfOffBits == b.bfOffBits && a.headerBytes == b.headerBytes &&
           a.width == b.width && a.height == b.height && a.planes == b.planes &&
           a.bitCount == b.bitCount && a.compression == b.compression && a.clrUsed == b.clrUsed &&
           a.hasMasks == b.hasMasks && std::memcmp(a.masks, b.masks, sizeof a.masks) == 0 &&
           a.paletteOffset == b.paletteOffset && a.paletteEntryBytes == b.paletteEntryBytes &&
           a.paletteEntries == b.paletteEntries && a.pixelOffset == b.pixelOffset &&
           a.rowBytes == b.rowBytes;
}

// The picture's index at column x of line y (0 at the top).
std::uint8_t indexAt(const dorvex_picture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t line = p.bottom_up ? p.height - 1 - y : y;
    return p.pixels[line * p.stride + x];
}

void checkPicture(const std::uint8_t* data, std::size_t size, const BmpPicture& bitmap) {
    const dorvex_picture& p = bitmap.picture();
    FUZZ_CHECK(p.width <= 32767 && p.height <= 32767);
    FUZZ_CHECK(p.bits_per_pixel >= 1 && p.bits_per_pixel <= 8);
    FUZZ_CHECK(p.palette != nullptr);
    if (p.width == 0 || p.height == 0) return;
    FUZZ_CHECK(p.pixels != nullptr && p.stride >= p.width);
    // Rows in the input lie inside it.
    if (p.pixels >= data && p.pixels < data + size) {
        FUZZ_CHECK(std::size_t(p.pixels - data) + p.stride * (p.height - 1) + p.width <= size);
    }
    const std::uint64_t pixels = std::uint64_t{p.width} * p.height;
    const unsigned colours = 1u << p.bits_per_pixel;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) FUZZ_CHECK(indexAt(p, x, y) < colours);
    }
    if (pixels > kRoundTripPixels) return;

    // Through the codec and back.
    dorvex_encoder* encoder = dorvex_encoder_new();
    dorvex_decoder* decoder = dorvex_decoder_new();
    FUZZ_CHECK(encoder && decoder);
    void* gif = nullptr;
    std::size_t gifSize = 0;
    FUZZ_CHECK(dorvex_encoder_encode_memory(encoder, &p, &gif, &gifSize) == DORVEX_OK);
    FUZZ_CHECK(dorvex_decoder_set_memory(decoder, gif, gifSize) == DORVEX_OK);
    dorvex_image_info info = dorvex_image_info_init();
    FUZZ_CHECK(dorvex_decoder_get_info(decoder, &info) == DORVEX_OK);
    FUZZ_CHECK(info.width == p.width && info.height == p.height && info.colours == colours);
    FUZZ_CHECK(std::memcmp(info.palette, p.palette, 4 * colours) == 0);
    std::vector<std::uint8_t> back(pixels);
    FUZZ_CHECK(dorvex_decoder_decode_indices(decoder, back.data(), back.size(), p.width, 0) ==
               DORVEX_OK);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            FUZZ_CHECK(back[std::size_t(y) * p.width + x] == indexAt(p, x, y));
        }
    }
    dorvex_free(gif);
    dorvex_decoder_free(decoder);
    dorvex_encoder_free(encoder);
}

void fuzzBmpReader(const std::uint8_t* data, std::size_t size) {
    BmpHeader whole;
    std::string reason;
    const bool parsed = dvx::tool::parseBmpHeader(data, size, whole, reason);
    // The headers from as many bytes as they say they take, reached step by step as
    // the tool reads them.
    std::size_t head = 0;
    for (std::size_t want; head < size && (want = dvx::tool::bmpHeadBytes(data, head)) > head;) {
        head = want < size ? want : size;
    }
    BmpHeader fromHead;
    std::string headReason;
    FUZZ_CHECK(dvx::tool::parseBmpHeader(data, head, fromHead, headReason) == parsed);
    if (!parsed) {
        FUZZ_CHECK(headReason == reason);
        return;
    }
    FUZZ_CHECK(sameHeader(whole, fromHead));

    BmpPicture bitmap;
    const bool read = bitmap.read(data, size, reason);
    std::uint64_t needed = 0;
    if (dvx::tool::encodableBmpBytes(whole, needed, reason) && needed <= size) {
        BmpPicture fromNeeded;
        std::string neededReason;
        FUZZ_CHECK(fromNeeded.read(data, static_cast<std::size_t>(needed), neededReason) == read);
        if (read) {
            const dorvex_picture& a = bitmap.picture();
            const dorvex_picture& b = fromNeeded.picture();
            FUZZ_CHECK(a.width == b.width && a.height == b.height &&
                       a.bits_per_pixel == b.bits_per_pixel);
        }
    }
    if (read) checkPicture(data, size, bitmap);
}

void fuzzDescription(const std::uint8_t* data, std::size_t size) {
    static std::FILE* out = std::fopen("/dev/null", "w");
    FUZZ_CHECK(out != nullptr);
    for (bool regular : {true, false}) {
        std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
        FUZZ_CHECK(in != nullptr);
        std::string reason;
        if (!dvx::tool::describeStream("input", in, regular, size, out, reason)) {
            FUZZ_CHECK(!reason.empty());
        }
        std::fclose(in);
    }
    (void)dvx::tool::explainTruncation(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;  // fmemopen needs a byte to open
    fuzzBmpReader(data, size);
    fuzzDescription(data, size);
    return 0;
}
