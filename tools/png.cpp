// SPDX-License-Identifier: MIT
#include "png.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "bmp.h"
#include "console.h"
#include "convert.h"
#include "output_file.h"

namespace dvx::tool {
namespace {

// Converts between PNG files and bitmaps in memory by way of libspng. Reading checks the header
// first, uses the palette and tRNS to decide whether indices can be kept, then decodes straight
// into the rows that makeBitmapFile lays out and adjusts them in place. Writing goes one row at a
// time, with the encoder handing its finished bytes through a callback to the OutputFile. Failures
// come back as false with a reason, except lack of memory, which is thrown as std::bad_alloc.
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The most a chunk may take, and all the ancillary chunks kept together: far beyond
// what real files hold, and far below what would exhaust memory.
constexpr std::size_t kChunkLimit = std::size_t{64} << 20;

struct ContextFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

Context newContext(int flags) {
    Context context(spng_ctx_new(flags));
    if (!context) throw std::bad_alloc();
    return context;
}

// Throws instead of returning for SPNG_EMEM, so that running out of memory is not reported as a
// damaged file.
std::string pngError(int error) {
    if (error == SPNG_EMEM) throw std::bad_alloc();
    if (error == SPNG_IO_EOF) return "file ends inside the PNG data (cut short)";
    return std::string("not a valid PNG file: ") + spng_strerror(error);
}

// The top byte is widened to unsigned before its shift, since a byte of 0x80 or more moved up 24
// bits does not fit an int. The bytes 28 00 00 00 (hex) give 40.
std::uint32_t readLe32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// A write callback of libspng: the bytes go to the OutputFile.
struct PngSink {
    OutputFile* out;
    // The callback can return only an error code, so the text of a failed write waits here for
    // writePng to pick up.
    std::string reason;
};

int writeToOutput(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* sink = static_cast<PngSink*>(user);
    return sink->out->write(data, length, sink->reason) ? 0 : SPNG_IO_ERROR;
}

}  // namespace

bool isPng(const std::uint8_t* file, std::size_t size) {
    return size >= sizeof kSignature && std::memcmp(file, kSignature, sizeof kSignature) == 0;
}

bool readPng(const std::uint8_t* file, std::size_t size, bool withAlpha, ReadBuffer& bitmap,
             int& transparent, std::string& reason) {
    transparent = -1;
    const Context context = newContext(0);
    spng_ctx* ctx = context.get();
    spng_set_chunk_limits(ctx, kChunkLimit, kChunkLimit);
    // libspng reads from this memory as it goes, so `file` has to stay valid until the image is
    // decoded.
    int error = spng_set_png_buffer(ctx, file, size);
    spng_ihdr ihdr{};
    if (error == 0) error = spng_get_ihdr(ctx, &ihdr);
    if (error != 0) {
        reason = pngError(error);
        return false;
    }
    // Multiplied in 64 bits: 65536 by 65536 would come out as 0 in 32 bits and pass the limit.
    const std::uint64_t pixels = std::uint64_t{ihdr.width} * ihdr.height;
    if (pixels > kMaxReadPixels) {
        reason = "the image is " + pixelsText(ihdr.width, ihdr.height) +
                 ", more than the limit of " + std::to_string(kMaxReadPixels) + " pixels";
        return false;
    }
    // The pixel limit does not bound a single side: an image one pixel high could still be 2^28
    // wide.
    if (ihdr.width > kMaxEncodeSide || ihdr.height > kMaxEncodeSide) {
        reason = "the image is " + pixelsText(ihdr.width, ihdr.height) +
                 "; a GIF's sides are at most " + std::to_string(kMaxEncodeSide) + " pixels";
        return false;
    }

    bool keepIndices = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    spng_plte plte{};
    spng_trns trns{};
    int clear = -1;
    if (keepIndices) {
        error = spng_get_plte(ctx, &plte);
        if (error != 0) {
            reason = pngError(error);
            return false;
        }
        // tRNS is optional. When it is absent, `error` stays at SPNG_ECHUNKAVAIL, which keeps the
        // loop below from running and leaves `clear` at -1.
        error = spng_get_trns(ctx, &trns);
        if (error != 0 && error != SPNG_ECHUNKAVAIL) {
            reason = pngError(error);
            return false;
        }
        int seeThrough = 0;
        for (std::uint32_t i = 0; error == 0 && i < trns.n_type3_entries && i < plte.n_entries;
             ++i) {
            // An alpha of 127 counts as see-through, 128 as opaque. `clear` ends as the last such
            // entry, which is the only one whenever indices are kept with `withAlpha`.
            if (trns.type3_alpha[i] < 128) {
                ++seeThrough;
                clear = static_cast<int>(i);
            }
        }
        // One entry can be the GIF's transparent one; more are numbered as colours.
        if (withAlpha && seeThrough > 1) keepIndices = false;
    }

    // SPNG_FMT_PNG keeps the file's own depth, so 4-bit indices stay packed two to a byte.
    const int format = keepIndices ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    std::size_t decodedBytes = 0;
    error = spng_decoded_image_size(ctx, format, &decodedBytes);
    if (error != 0) {
        reason = pngError(error);
        return false;
    }
    std::uint8_t* palette = nullptr;
    std::size_t rowBytes = 0;
    std::uint8_t* rows =
        makeBitmapFile(bitmap, ihdr.width, ihdr.height, keepIndices ? ihdr.bit_depth : 32,
                       keepIndices ? plte.n_entries : 0, palette, rowBytes);
    const std::size_t lineBytes = ihdr.height > 0 ? decodedBytes / ihdr.height : 0;
    // Must come before decoding, which writes `decodedBytes` bytes from `rows` on.
    if (lineBytes > rowBytes || decodedBytes > rowBytes * ihdr.height) {
        reason = "not a valid PNG file: unexpected decoded size";
        return false;
    }
    if (decodedBytes > 0) {
        error =
            spng_decode_image(ctx, rows, decodedBytes, format, keepIndices ? 0 : SPNG_DECODE_TRNS);
        if (error != 0) {
            reason = pngError(error);
            return false;
        }
    }
    if (keepIndices) {
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            palette[4 * i] = plte.entries[i].blue;
            palette[4 * i + 1] = plte.entries[i].green;
            palette[4 * i + 2] = plte.entries[i].red;
        }
        // The lines were decoded packed: spread them to the bitmap's rows, which are
        // padded to 4 bytes, the last first.
        for (std::uint32_t y = ihdr.height; y-- > 1 && lineBytes < rowBytes;) {
            std::memmove(rows + std::size_t{y} * rowBytes, rows + std::size_t{y} * lineBytes,
                         lineBytes);
        }
        if (withAlpha) transparent = clear;
        return true;
    }
    // Red, green, blue, alpha to the bitmap's blue, green, red, alpha.
    for (std::uint8_t *p = rows, *end = rows + decodedBytes; p < end; p += 4) std::swap(p[0], p[2]);
    return true;
}

bool writePng(OutputFile& out, const std::uint8_t* dib, std::size_t dibSize, int transparent,
              std::string& reason) {
    const std::uint32_t infoBytes = readLe32(dib);
    const std::uint32_t width = readLe32(dib + 4);
    const auto storedHeight = static_cast<std::int32_t>(readLe32(dib + 8));
    const bool bottomUp = storedHeight > 0;
    // Negated in 64 bits, because the lowest 32-bit value has no positive counterpart in 32 bits.
    // A stored height of -480 means 480 rows, top row first.
    const std::uint32_t height =
        static_cast<std::uint32_t>(bottomUp ? storedHeight : -std::int64_t{storedHeight});
    const int bitCount = dib[14] | (dib[15] << 8);
    const bool indexed = bitCount == 8;
    if (bitCount != 8 && bitCount != 32) {
        reason = "a bitmap of " + std::to_string(bitCount) + " bits per pixel has no PNG form here";
        return false;
    }
    // The table is 256 entries of 4 bytes, so a 40-byte header puts the pixels at offset 1064.
    const std::size_t pixelOffset = infoBytes + (indexed ? 1024 : 0);
    // Rows of indices are padded to 4 bytes: a width of 5 takes 8. Rows of 32-bit pixels need no
    // padding.
    const std::size_t rowBytes =
        indexed ? (std::size_t{width} + 3) & ~std::size_t{3} : std::size_t{width} * 4;
    if (pixelOffset + rowBytes * height > dibSize) {
        reason = "the bitmap is shorter than its header says";
        return false;
    }
    const std::uint8_t* pixels = dib + pixelOffset;
    auto line = [&](std::uint32_t y) {
        return pixels + rowBytes * (bottomUp ? height - 1 - y : y);
    };

    const Context context = newContext(SPNG_CTX_ENCODER);
    spng_ctx* ctx = context.get();
    // The encoder is given only the address of this, so it has to outlive the last encoded row.
    PngSink sink{&out, {}};
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int error = spng_set_png_stream(ctx, writeToOutput, &sink);
    if (error == 0) error = spng_set_ihdr(ctx, &ihdr);
    if (indexed && error == 0) {
        // The table up to the highest entry the pixels use (or the transparent one).
        int highest = transparent;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = line(y);
            for (std::uint32_t x = 0; x < width; ++x) highest = std::max<int>(highest, row[x]);
        }
        spng_plte plte{};
        // Starting `highest` at `transparent` keeps that entry inside the table even if no pixel
        // uses it. A highest index of 5 gives 6 entries, and there is at least one.
        plte.n_entries = static_cast<std::uint32_t>(std::max(highest, 0) + 1);
        const std::uint8_t* table = dib + infoBytes;
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            plte.entries[i].blue = table[4 * i];
            plte.entries[i].green = table[4 * i + 1];
            plte.entries[i].red = table[4 * i + 2];
        }
        error = spng_set_plte(ctx, &plte);
        if (error == 0 && transparent >= 0) {
            spng_trns trns{};
            // tRNS lists alphas from entry 0 on, and entries past its end are opaque. For
            // `transparent` 3 it holds 255, 255, 255, 0.
            trns.n_type3_entries = static_cast<std::uint32_t>(transparent) + 1;
            std::memset(trns.type3_alpha, 0xFF, sizeof trns.type3_alpha);
            trns.type3_alpha[transparent] = 0;
            error = spng_set_trns(ctx, &trns);
        }
    }
    if (error == 0) {
        // With no image given, this only prepares row-by-row encoding; the pixels follow through
        // spng_encode_row, and finalizing ends the PNG after the last one.
        error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                  SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    }
    // One row's scratch space for swapping blue and red, as the caller's bitmap is const.
    std::vector<std::uint8_t> rgba(indexed ? 0 : rowBytes);
    for (std::uint32_t y = 0; y < height && error == 0; ++y) {
        const std::uint8_t* row = line(y);
        if (!indexed) {
            for (std::size_t i = 0; i < rowBytes; i += 4) {
                rgba[i] = row[i + 2];
                rgba[i + 1] = row[i + 1];
                rgba[i + 2] = row[i];
                rgba[i + 3] = row[i + 3];
            }
            row = rgba.data();
        }
        // Indexed rows are passed without their padding, since libspng expects the exact length of
        // a line. It reports the last row with SPNG_EOI, which is success only there.
        error = spng_encode_row(ctx, row, indexed ? width : rowBytes);
        if (error == SPNG_EOI && y + 1 == height) error = 0;
    }
    if (error != 0) {
        if (error == SPNG_EMEM) throw std::bad_alloc();
        reason = !sink.reason.empty()
                     ? sink.reason
                     : std::string("could not write the PNG: ") + spng_strerror(error);
        return false;
    }
    return true;
}

}  // namespace dvx::tool
