// The cost of reaching one frame of an animation: the worst case of the frame walk
// (tiny frames on a huge screen) beside ordinary animations.
//
//   walk_cost make OUT.gif FRAMES DISPOSAL   a 16384 x 16384 screen and FRAMES frames
//                                            of one pixel (23 bytes each) with DISPOSAL
//   walk_cost walk IN.gif K copy|draw        walks to frame K (or the last one) and
//                                            copies its canvas out: `copy` copies every
//                                            frame's canvas on the way, `draw` draws the
//                                            frames before K with the draw-only call
//
// `walk` prints the frames walked, the status of the last decode, the seconds taken
// and the input's size; run it under /usr/bin/time -v for the peak memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dorvex.h"

namespace {

int make(const char* path, int frames, int disposal) {
    std::vector<unsigned char> b = {'G',  'I', 'F', '8', '9', 'a', 0x00, 0x40, 0x00, 0x40,
                                    0x80, 0,   0,   0,   0,   0,   255,  255,  255};
    for (int k = 0; k < frames; ++k) {
        const unsigned left = static_cast<unsigned>(k) * 81 % 16384;
        const unsigned top = static_cast<unsigned>(k) * 163 % 16384;
        const unsigned char frame[23] = {0x21,
                                         0xF9,
                                         4,
                                         static_cast<unsigned char>(disposal << 2),
                                         0,
                                         0,
                                         0,
                                         0,
                                         0x2C,
                                         static_cast<unsigned char>(left),
                                         static_cast<unsigned char>(left >> 8),
                                         static_cast<unsigned char>(top),
                                         static_cast<unsigned char>(top >> 8),
                                         1,
                                         0,
                                         1,
                                         0,
                                         0,
                                         2,
                                         2,
                                         0x4C,
                                         0x01,
                                         0};  // code size 2: clear, 1, end
        b.insert(b.end(), frame, frame + sizeof frame);
    }
    b.push_back(0x3B);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return 0;
}

int walk(const char* path, long wanted, bool copyEvery) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<unsigned char> gif((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    const auto start = std::chrono::steady_clock::now();
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    dorvex_animation_info a = dorvex_animation_info_init();
    dorvex_decoder_get_animation(d, &a);
    const std::size_t line = std::size_t{4} * a.screen_width;
    std::vector<unsigned char> canvas(line * a.screen_height);
    dorvex_frame_info f = dorvex_frame_info_init();
    long walked = 0;
    int status = DORVEX_OK;
    bool more = dorvex_decoder_next_frame(d, &f) == DORVEX_OK;
    while (more && status >= 0) {
        dorvex_frame_info next = f;
        // Frame K, or the last one: the frame after it is not known before this one
        // is decoded, so the last frame of a walk to the end is copied afterwards.
        const bool last = walked == wanted;
        status = copyEvery || last
                     ? dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), line)
                     : dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0);
        ++walked;
        if (last) break;
        more = dorvex_decoder_next_frame(d, &next) == DORVEX_OK;
    }
    dorvex_decoder_free(d);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld frames, status %d, %.3f s, %zu input bytes, %.1f ns a byte\n", walked, status,
                seconds, gif.size(), seconds * 1e9 / static_cast<double>(gif.size()));
    return status < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
        return make(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "walk") == 0) {
        return walk(argv[2], std::atol(argv[3]), std::strcmp(argv[4], "copy") == 0);
    }
    std::fprintf(stderr,
                 "usage: walk_cost make OUT.gif FRAMES DISPOSAL\n"
                 "       walk_cost walk IN.gif K copy|draw\n");
    return 2;
}
