// SPDX-License-Identifier: MIT
// rgba_photo: a true-colour PNG as a GIF through dorvex_encoder_encode_rgba_memory,
// and the time that takes in milliseconds a megapixel (reduction, dithering and
// compression: the PNG is decoded before the clock starts).
//
//     rgba_photo IN.png OUT.gif [--quality Q] [--time SECONDS]
//
// --time encodes again for that many seconds and gives the median call.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dorvex.h"
#include "interleaved_timer.h"
#include "png_read.h"

namespace {

// The GIF's bytes, or an empty vector (the status printed) when the encode fails.
std::vector<std::uint8_t> encode(dorvex_encoder* e, const dorvex_rgba_picture& p,
                                 const dorvex_colour_options& colour) {
    void* gif = nullptr;
    std::size_t size = 0;
    const int status = dorvex_encoder_encode_rgba_memory(e, &p, &colour, &gif, &size);
    std::vector<std::uint8_t> out;
    if (status == DORVEX_OK)
        out.assign(static_cast<std::uint8_t*>(gif), static_cast<std::uint8_t*>(gif) + size);
    else
        std::fprintf(stderr, "rgba_photo: %s\n", dorvex_status_text(status));
    dorvex_free(gif);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: rgba_photo IN.png OUT.gif [--quality Q] [--time SECONDS]\n");
        return 2;
    }
    dorvex_colour_options colour = dorvex_colour_options_init();
    double time = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--quality") == 0) {
            colour.quality = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (std::strcmp(argv[i], "--time") == 0) {
            time = std::strtod(argv[i + 1], nullptr);
        } else {
            std::fprintf(stderr, "rgba_photo: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    if (!readPng(argv[1], width, height, rgba)) {
        std::fprintf(stderr, "rgba_photo: cannot read %s\n", argv[1]);
        return 1;
    }
    dorvex_rgba_picture p = dorvex_rgba_picture_init();
    p.width = width;
    p.height = height;
    p.channels = 4;
    p.pixels = rgba.data();
    p.stride = std::size_t{width} * 4;
    dorvex_encoder* e = dorvex_encoder_new();
    const std::vector<std::uint8_t> gif = encode(e, p, colour);
    FILE* out = gif.empty() ? nullptr : std::fopen(argv[2], "wb");
    if (!out || std::fwrite(gif.data(), 1, gif.size(), out) != gif.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "rgba_photo: cannot write %s\n", argv[2]);
        dorvex_encoder_free(e);
        return 1;
    }
    std::printf("%ux%u  bytes %zu\n", width, height, gif.size());
    if (time > 0) {
        auto call = [&] { encode(e, p, colour); };
        const std::vector<decltype(call)> calls{call};
        const double seconds = bench::timeInterleaved(calls, time, 0)[0];
        std::printf("ms a megapixel %.2f\n", seconds * 1e3 / (double(width) * height / 1e6));
    }
    dorvex_encoder_free(e);
    return 0;
}
