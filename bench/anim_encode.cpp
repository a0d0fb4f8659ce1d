// anim_encode: the library's animation writer over a set of animations.
//
//   anim_encode [--rounds N] [--plain] FILE...   one line per file: frames, the
//       input's bytes, the bytes written and the best time of N encodes (into
//       memory, the frames already in memory)
//   anim_encode --write IN OUT                   reads IN's frames and writes them
//       to OUT as an animation: the whole job as a process, for timing it against
//       the other programs' commands
//
// The frames of each input are taken as the file holds them (rectangle, table,
// transparent index, disposal and delay), so an unoptimised input gives every
// frame whole.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dorvex.h"

namespace {

struct Frame {
    dorvex_frame_info info = dorvex_frame_info_init();
    std::vector<std::uint8_t> indices;
    unsigned bits;  // enough for its table, its transparent index and every index
};

struct Animation {
    dorvex_animation_info info = dorvex_animation_info_init();
    std::vector<Frame> frames;
};

unsigned bitsFor(std::uint32_t colours) {
    unsigned bits = 1;
    while ((1u << bits) < colours) ++bits;
    return bits;
}

bool load(const char* path, Animation& a) {
    dorvex_decoder* d = dorvex_decoder_new();
    if (!d || dorvex_decoder_set_file(d, path) != DORVEX_OK) {
        dorvex_decoder_free(d);
        return false;
    }
    for (;;) {
        Frame f;
        if (dorvex_decoder_next_frame(d, &f.info) != DORVEX_OK) break;
        f.indices.resize(std::size_t{f.info.width} * f.info.height + 1);
        if (dorvex_decoder_decode_frame_indices(d, f.indices.data(), f.indices.size(), f.info.width,
                                                0) != DORVEX_OK) {
            break;
        }
        f.indices.pop_back();
        std::uint32_t top = std::max<std::uint32_t>(f.info.colours, 2);
        if (f.info.transparent >= 0) top = std::max<std::uint32_t>(top, f.info.transparent + 1);
        for (std::uint8_t v : f.indices) top = std::max<std::uint32_t>(top, v + 1u);
        f.bits = bitsFor(top);
        a.frames.push_back(std::move(f));
    }
    const int status = dorvex_decoder_get_animation(d, &a.info);
    dorvex_decoder_free(d);
    return status == DORVEX_OK && !a.frames.empty();
}

// Writes the animation through `begin`'s output; the status of the first failure.
template <typename Begin>
int write(dorvex_encoder* e, const Animation& a, unsigned flags, Begin begin) {
    dorvex_animation_options s = dorvex_animation_options_init();
    s.screen_width = a.info.screen_width;
    s.screen_height = a.info.screen_height;
    s.loop_count = a.info.loop_count;
    s.global_bits = a.info.global_colours ? bitsFor(a.info.global_colours) : 0;
    s.global_palette = a.info.global_palette;
    s.flags = flags;
    int status = begin(s);
    if (status != DORVEX_OK) return status;
    for (const Frame& f : a.frames) {
        // A frame past the screen is cut to it.
        const dorvex_frame_info& i = f.info;
        if (i.left >= s.screen_width || i.top >= s.screen_height) continue;
        dorvex_picture p = dorvex_picture_init();
        p.width = std::min(i.width, s.screen_width - i.left);
        p.height = std::min(i.height, s.screen_height - i.top);
        p.bits_per_pixel = f.bits;
        p.pixels = f.indices.data();
        p.stride = i.width;
        p.palette = i.palette;
        dorvex_frame_options fs = dorvex_frame_options_init();
        fs.left = i.left;
        fs.top = i.top;
        fs.delay = i.delay;
        fs.disposal = i.disposal <= 3 ? i.disposal : 0;
        fs.transparent = i.transparent;
        status = dorvex_encoder_add_frame(e, &p, &fs);
        if (status != DORVEX_OK) {
            dorvex_encoder_cancel_animation(e);
            return status;
        }
    }
    return DORVEX_OK;
}

long fileSize(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    unsigned flags = 0;
    int at = 1;
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        Animation a;
        if (!load(argv[2], a)) return 2;
        dorvex_encoder* e = dorvex_encoder_new();
        int status = write(e, a, 0, [&](const dorvex_animation_options& s) {
            return dorvex_encoder_begin_animation_file(e, &s, argv[3]);
        });
        if (status == DORVEX_OK) status = dorvex_encoder_finish_animation(e, nullptr, nullptr);
        dorvex_encoder_free(e);
        return status == DORVEX_OK ? 0 : 1;
    }
    for (; at < argc && argv[at][0] == '-'; ++at) {
        if (std::strcmp(argv[at], "--rounds") == 0 && at + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++at]));
        } else if (std::strcmp(argv[at], "--plain") == 0) {
            flags = DORVEX_ANIMATION_PLAIN;
        } else {
            std::fprintf(stderr, "usage: anim_encode [--rounds N] [--plain] FILE...\n");
            return 2;
        }
    }
    std::printf("file\tframes\tinput_bytes\tbytes\tseconds\n");
    dorvex_encoder* e = dorvex_encoder_new();
    int failed = 0;
    for (; at < argc; ++at) {
        Animation a;
        if (!load(argv[at], a)) {
            std::fprintf(stderr, "%s: not read\n", argv[at]);
            ++failed;
            continue;
        }
        double best = 1e30;
        std::size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            void* gif = nullptr;
            const auto start = std::chrono::steady_clock::now();
            int status = write(e, a, flags, [&](const dorvex_animation_options& s) {
                return dorvex_encoder_begin_animation_memory(e, &s);
            });
            if (status == DORVEX_OK) status = dorvex_encoder_finish_animation(e, &gif, &bytes);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            dorvex_free(gif);
            if (status != DORVEX_OK) {
                std::fprintf(stderr, "%s: status %d\n", argv[at], status);
                ++failed;
                break;
            }
            best = std::min(best, seconds);
        }
        std::printf("%s\t%zu\t%ld\t%zu\t%.6f\n", argv[at], a.frames.size(), fileSize(argv[at]),
                    bytes, best);
    }
    dorvex_encoder_free(e);
    return failed ? 1 : 0;
}
