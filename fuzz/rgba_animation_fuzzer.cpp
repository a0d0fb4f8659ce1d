// SPDX-License-Identifier: MIT
// Fuzz target: animations of true-colour frames (dorvex_encoder_add_rgba_frame),
// written on one thread and on three, and walked back.
//
// Input layout (every field optional; missing bytes read as 0):
//
//   byte 0, 1     screen width and height, each 1 + byte % 24
//   byte 2        bits 0-1 palette (% 3: auto, global, per frame); bits 2-4 dither
//                 (% 5); bit 5 quality 100 (else the default); bit 6 plain
//   byte 3        colours: 0, else 2 + byte % 255
//   byte 4        frames, 1 + byte % 6
//   then each frame:
//     flags       bit 0: start from the frame before (else from nothing)
//     left, top, width, height   one byte each: the rectangle painted
//     k           1 + byte % 8 colours, 4 bytes each (red, green, blue, alpha)
//     pixels      n = byte % 32, then n bytes choosing colours, repeated over the
//                 rectangle (colour 0 for n = 0)
//
// Every frame is shown for one hundredth of a second. What must hold: the same
// bytes on one thread and on three; the frame walk of the output, each frame
// repeated for its delay, shows one canvas for each frame given; where a frame's
// source has alpha below 128 the canvas shows nothing, elsewhere it is opaque;
// where a pixel's source is the same as in the frame before, the canvas shows the
// same colour (when some pixel goes from shown to hidden between the two, only with
// the global palette: a frame's own may lack the colour); and at quality
// 100, when all the frames hold no more distinct colours than `colours` less one,
// every pixel shown is its source's colour exactly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "dorvex.h"
#include "fuzz_check.h"
#include "input_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dvx::fuzz::Reader;

Bytes encode(const std::vector<Bytes>& frames, std::uint32_t width, std::uint32_t height,
             dorvex_colour_options colour, unsigned threads, unsigned flags) {
    colour.threads = threads;
    dorvex_encoder* e = dorvex_encoder_new();
    FUZZ_CHECK(e != nullptr);
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = width;
    a.screen_height = height;
    a.loop_count = 0;
    a.flags = flags;
    a.colour_options = &colour;
    FUZZ_CHECK(dorvex_encoder_begin_animation_memory(e, &a) == DORVEX_OK);
    for (const Bytes& f : frames) {
        dorvex_rgba_picture p = dorvex_rgba_picture_init();
        p.width = width;
        p.height = height;
        p.channels = 4;
        p.pixels = f.data();
        p.stride = std::size_t{width} * 4;
        dorvex_frame_options fo = dorvex_frame_options_init();
        fo.delay = 1;
        FUZZ_CHECK(dorvex_encoder_add_rgba_frame(e, &p, &fo) == DORVEX_OK);
    }
    void* gif = nullptr;
    std::size_t size = 0;
    FUZZ_CHECK(dorvex_encoder_finish_animation(e, &gif, &size) == DORVEX_OK);
    Bytes out(static_cast<std::uint8_t*>(gif), static_cast<std::uint8_t*>(gif) + size);
    dorvex_free(gif);
    dorvex_encoder_free(e);
    return out;
}

// The canvases (BGRA), each frame repeated for its delay.
std::vector<Bytes> canvases(const Bytes& gif, std::uint32_t width, std::uint32_t height) {
    dorvex_decoder* d = dorvex_decoder_new();
    FUZZ_CHECK(d != nullptr);
    FUZZ_CHECK(dorvex_decoder_set_memory(d, gif.data(), gif.size()) == DORVEX_OK);
    std::vector<Bytes> out;
    for (;;) {
        dorvex_frame_info info = dorvex_frame_info_init();
        const int next = dorvex_decoder_next_frame(d, &info);
        if (next == DORVEX_END) break;
        FUZZ_CHECK(next == DORVEX_OK);
        Bytes canvas(std::size_t{width} * height * 4);
        FUZZ_CHECK(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(),
                                                      std::size_t{width} * 4) == DORVEX_OK);
        FUZZ_CHECK(info.delay >= 1);
        for (std::uint32_t k = 0; k < info.delay; ++k) out.push_back(canvas);
    }
    dorvex_decoder_free(d);
    return out;
}

bool opaque(const std::uint8_t* rgba) {
    return rgba[3] >= 128;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint32_t width = 1 + in.byte() % 24;
    const std::uint32_t height = 1 + in.byte() % 24;
    const std::uint8_t mode = in.byte();
    dorvex_colour_options colour = dorvex_colour_options_init();
    colour.palette = mode % 4 % 3;
    colour.dither = (mode >> 2) % 8 % 5;
    colour.quality = (mode & 0x20) ? 100 : 0;
    const unsigned flags = (mode & 0x40) ? DORVEX_ANIMATION_PLAIN : 0u;
    const std::uint8_t colours = in.byte();
    colour.colours = colours == 0 ? 0 : 2 + colours % 255;
    const unsigned count = 1 + in.byte() % 6;

    const std::size_t pixels = std::size_t{width} * height;
    std::vector<Bytes> frames;
    for (unsigned t = 0; t < count; ++t) {
        const std::uint8_t frameFlags = in.byte();
        Bytes f = (frameFlags & 1) && t > 0 ? frames.back() : Bytes(pixels * 4, 0);
        const std::uint32_t left = in.byte() % width, top = in.byte() % height;
        const std::uint32_t w = 1 + in.byte() % (width - left);
        const std::uint32_t h = 1 + in.byte() % (height - top);
        const unsigned k = 1 + in.byte() % 8;
        std::uint8_t palette[8][4];
        for (unsigned c = 0; c < k; ++c) {
            for (auto& b : palette[c]) b = in.byte();
        }
        Bytes choice(in.byte() % 32);
        for (auto& b : choice) b = in.byte();
        std::size_t n = 0;
        for (std::uint32_t y = top; y < top + h; ++y) {
            for (std::uint32_t x = left; x < left + w; ++x, ++n) {
                const unsigned c = choice.empty() ? 0 : choice[n % choice.size()] % k;
                std::memcpy(&f[4 * (std::size_t{y} * width + x)], palette[c], 4);
            }
        }
        frames.push_back(std::move(f));
    }

    const Bytes one = encode(frames, width, height, colour, 1, flags);
    FUZZ_CHECK(encode(frames, width, height, colour, 3, flags) == one);
    const std::vector<Bytes> shown = canvases(one, width, height);
    FUZZ_CHECK(shown.size() == frames.size());

    std::set<std::uint32_t> distinct;
    for (const Bytes& f : frames) {
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = &f[4 * i];
            if (opaque(p)) distinct.insert(p[0] << 16 | p[1] << 8 | p[2]);
        }
    }
    const unsigned limit = colour.colours == 0 ? 256 : colour.colours;
    // Exact at quality 100 only: below it a pixel whose source moved a level or two
    // may show what it showed.
    const bool exact = colour.quality == 100 && distinct.size() + 1 <= limit;
    for (unsigned t = 0; t < count; ++t) {
        const Bytes& src = frames[t];
        const Bytes& out = shown[t];
        bool hides = false;
        for (std::size_t i = 0; t > 0 && i < pixels; ++i) {
            hides = hides || (opaque(&frames[t - 1][4 * i]) && !opaque(&src[4 * i]));
        }
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* s = &src[4 * i];
            const std::uint8_t* o = &out[4 * i];
            FUZZ_CHECK(o[3] == (opaque(s) ? 255 : 0));
            if (exact && opaque(s)) FUZZ_CHECK(o[0] == s[2] && o[1] == s[1] && o[2] == s[0]);
            if (t > 0 && (!hides || colour.palette == DORVEX_PALETTE_GLOBAL) &&
                std::memcmp(s, &frames[t - 1][4 * i], 4) == 0) {
                FUZZ_CHECK(std::memcmp(o, &shown[t - 1][4 * i], 4) == 0);
            }
        }
    }
    return 0;
}
