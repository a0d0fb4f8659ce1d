// SPDX-License-Identifier: MIT
// Reads a PNG file as 8-bit RGBA through libspng, for the true-colour benchmarks.
#ifndef DORVEX_BENCH_PNG_READ_H
#define DORVEX_BENCH_PNG_READ_H

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// The picture at `path`, 4 bytes a pixel, top line first (tRNS applied); false when
// it cannot be opened or decoded.
inline bool readPng(const char* path, std::uint32_t& width, std::uint32_t& height,
                    std::vector<std::uint8_t>& rgba) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    std::size_t size = 0;
    bool ok =
        spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
    if (ok) {
        rgba.resize(size);
        ok = spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0;
        width = ihdr.width;
        height = ihdr.height;
    }
    spng_ctx_free(ctx);
    std::fclose(f);
    return ok;
}

#endif  // DORVEX_BENCH_PNG_READ_H
