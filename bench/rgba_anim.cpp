// SPDX-License-Identifier: MIT
// rgba_anim: an animation from a folder of true-colour PNG frames (f000.png,
// f001.png, ... in name order, 25 frames a second), written through
// dorvex_encoder_add_rgba_frame, and the time it takes in milliseconds a megapixel
// of frames (reduction, dithering, frame differencing and compression: the frames
// are decoded before the clock starts).
//
//     rgba_anim FOLDER OUT.gif [--threads N] [--palette auto|global|per-frame]
//               [--quality Q] [--colours N] [--dither none|fs|sierra|ordered]
//               [--strength PERCENT]
//               [--time SECONDS] [--compare-threads N]
//
// --time runs the encode again for that many seconds and gives the median;
// --compare-threads N times 1 thread against N threads, interleaved, and checks
// that both give the same bytes. It also times N one-thread encodes at once, each
// on a thread of its own: N times one encode's time over theirs is the speed-up
// this machine allows N threads at that moment (its ceiling), beside which the
// N-thread encode's speed-up is judged.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dorvex.h"
#include "interleaved_timer.h"
#include "png_read.h"

namespace {

// One decoded picture, rows packed without padding. Its size is not kept here, because main
// accepts only frames of one common size.
struct Frame {
    std::vector<std::uint8_t> rgba;
};

// `colour` goes to the encoder as it is. A `time` of 0 leaves out the timing, and a
// `compareThreads` of 0 or 1 leaves out the comparison.
struct Options {
    dorvex_colour_options colour = dorvex_colour_options_init();
    double time = 0;
    unsigned compareThreads = 0;
};

// Seconds an encode spent adding frames (copying them in) and finishing (reducing,
// compressing and writing them).
struct Split {
    double add = 0, finish = 0;
};

// Builds the whole animation with an encoder of its own and only reads the frames, which lets main
// run several calls at once on different threads. A failure ends the program, so a returned vector
// is always a finished GIF.
std::vector<std::uint8_t> encode(const std::vector<Frame>& frames, std::uint32_t width,
                                 std::uint32_t height, const dorvex_colour_options& colour,
                                 Split* split = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    dorvex_encoder* e = dorvex_encoder_new();
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = width;
    a.screen_height = height;
    a.loop_count = 0;
    a.colour_options = &colour;
    std::vector<std::uint8_t> out;
    int status = dorvex_encoder_begin_animation_memory(e, &a);
    for (const Frame& f : frames) {
        // Checked before each frame, so a failed start or frame stops the adding and its status
        // survives to be printed below.
        if (status != DORVEX_OK) break;
        dorvex_rgba_picture p = dorvex_rgba_picture_init();
        p.width = width;
        p.height = height;
        p.channels = 4;
        p.pixels = f.rgba.data();
        p.stride = std::size_t{width} * 4;
        dorvex_frame_options fo = dorvex_frame_options_init();
        // GIF delays count hundredths of a second: 4 of them are 40 ms, which makes 25 frames a
        // second.
        fo.delay = 4;
        status = dorvex_encoder_add_rgba_frame(e, &p, &fo);
    }
    void* gif = nullptr;
    std::size_t size = 0;
    // The border between the two parts of Split: creating the encoder and starting the animation
    // count as adding.
    const auto added = Clock::now();
    if (status == DORVEX_OK) status = dorvex_encoder_finish_animation(e, &gif, &size);
    // Read before the output is copied and freed, so the split leaves those steps out, whereas
    // timing the whole call includes them.
    if (split) {
        split->add = std::chrono::duration<double>(added - start).count();
        split->finish = std::chrono::duration<double>(Clock::now() - added).count();
    }
    if (status == DORVEX_OK) {
        out.assign(static_cast<std::uint8_t*>(gif), static_cast<std::uint8_t*>(gif) + size);
    } else {
        std::fprintf(stderr, "rgba_anim: %s\n", dorvex_status_text(status));
        std::exit(1);
    }
    dorvex_free(gif);
    dorvex_encoder_free(e);
    return out;
}

}  // namespace

// Loads all frames, writes the file from a first encode, and only then does the optional timing
// and comparison. Exit status 2 means bad usage, 1 a failure or differing bytes.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rgba_anim FOLDER OUT.gif [options]\n");
        return 2;
    }
    Options o;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        // Converted for every option, even those with text values; "global" merely gives 0, which
        // the text branches do not use.
        const auto number = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        if (name == "--threads") {
            o.colour.threads = number;
        } else if (name == "--quality") {
            o.colour.quality = number;
        } else if (name == "--strength") {
            o.colour.dither_strength = number;
        } else if (name == "--colours") {
            o.colour.colours = number;
        } else if (name == "--time") {
            o.time = std::strtod(value.c_str(), nullptr);
        } else if (name == "--compare-threads") {
            o.compareThreads = number;
        } else if (name == "--palette") {
            o.colour.palette = value == "global"      ? DORVEX_PALETTE_GLOBAL
                               : value == "per-frame" ? DORVEX_PALETTE_PER_FRAME
                                                      : DORVEX_PALETTE_AUTO;
        } else if (name == "--dither") {
            o.colour.dither = value == "none"      ? DORVEX_DITHER_NONE
                              : value == "fs"      ? DORVEX_DITHER_FLOYD_STEINBERG
                              : value == "sierra"  ? DORVEX_DITHER_SIERRA
                              : value == "ordered" ? DORVEX_DITHER_ORDERED
                                                   : DORVEX_DITHER_DEFAULT;
        } else {
            std::fprintf(stderr, "rgba_anim: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        const std::string n = entry.path().filename().string();
        // Only the leading f and the ending are checked, not the digits between them.
        if (n.size() > 4 && n[0] == 'f' && n.substr(n.size() - 4) == ".png")
            names.push_back(entry.path().string());
    }
    // directory_iterator promises no order, so the sort decides the frame sequence. It compares
    // text, which puts f10.png before f2.png: the numbers need leading zeros.
    std::sort(names.begin(), names.end());
    std::vector<Frame> frames(names.size());
    std::uint32_t width = 0, height = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::uint32_t w = 0, h = 0;
        // The first frame sets the size and each later one must match it; a mismatch is reported
        // like an unreadable file.
        if (!readPng(names[i].c_str(), w, h, frames[i].rgba) ||
            (i > 0 && (w != width || h != height))) {
            std::fprintf(stderr, "rgba_anim: cannot read %s\n", names[i].c_str());
            return 1;
        }
        width = w;
        height = h;
    }
    if (frames.empty()) {
        std::fprintf(stderr, "rgba_anim: no frames in %s\n", argv[1]);
        return 1;
    }
    // All frames together, since the times cover the whole animation: 50 frames of 1920x1080 make
    // 103.68. Starting from a double keeps the product out of 32-bit arithmetic.
    const double megapixels = double(width) * height * frames.size() / 1e6;
    const std::vector<std::uint8_t> gif = encode(frames, width, height, o.colour);
    FILE* out = std::fopen(argv[2], "wb");
    // The result of fclose counts too, because buffered bytes may reach the disk only then and
    // fail there.
    if (!out || std::fwrite(gif.data(), 1, gif.size(), out) != gif.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "rgba_anim: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("frames %zu  %ux%u  bytes %zu\n", frames.size(), width, height, gif.size());
    if (o.time > 0) {
        auto call = [&] { encode(frames, width, height, o.colour); };
        // timeInterleaved takes a vector, so the single call goes in as a list of one and its
        // median comes back as element 0.
        std::vector<decltype(call)> calls{call};
        const double seconds = bench::timeInterleaved(calls, o.time, 0)[0];
        std::printf("ms a megapixel %.2f (threads %u)\n", seconds * 1e3 / megapixels,
                    o.colour.threads);
        // Five further encodes, apart from the timed ones. Each part gets its own median, so the
        // two need not add up to the figure above.
        std::vector<double> adds, finishes;
        for (int k = 0; k < 5; ++k) {
            Split split;
            encode(frames, width, height, o.colour, &split);
            adds.push_back(split.add);
            finishes.push_back(split.finish);
        }
        std::printf("of which adding %.2f, finishing %.2f ms a megapixel (median of 5)\n",
                    bench::median(adds) * 1e3 / megapixels,
                    bench::median(finishes) * 1e3 / megapixels);
    }
    if (o.compareThreads > 1) {
        // Both start from the same options and differ only in the thread count, which replaces any
        // --threads value.
        dorvex_colour_options one = o.colour, many = o.colour;
        one.threads = 1;
        many.threads = o.compareThreads;
        const bool same = encode(frames, width, height, one) == encode(frames, width, height, many);
        // Starts one complete one-thread encode per thread. Joining them all makes the call last
        // as long as the slowest, and keeps the captured references valid while the threads run.
        const auto copies = [&] {
            std::vector<std::thread> running;
            for (unsigned k = 0; k < many.threads; ++k) {
                running.emplace_back([&] { encode(frames, width, height, one); });
            }
            for (std::thread& t : running) t.join();
        };
        // Each lambda has a type of its own, so std::function gives them the one type a vector
        // needs. The order here fixes the meaning of s[0], s[1] and s[2] below.
        std::vector<std::function<void()>> calls{[&] { encode(frames, width, height, one); },
                                                 [&] { encode(frames, width, height, many); },
                                                 copies};
        // The time applies to each of the three calls, so the default of 3 seconds means at least
        // 9 in all.
        const std::vector<double> s = bench::timeInterleaved(calls, o.time > 0 ? o.time : 3, 0);
        // The ceiling compares N encodes done one after another with N done at once. With 4
        // threads and times of 8, 5 and 10 s, the speed-up is 8 / 5 = 1.6, the ceiling 4 x 8 / 10
        // = 3.2, and the share reached 0.50.
        const double speedUp = s[0] / s[1], ceiling = many.threads * s[0] / s[2];
        std::printf("1 thread %.2f ms/MP, %u threads %.2f ms/MP: %.2fx, bytes %s\n",
                    s[0] * 1e3 / megapixels, many.threads, s[1] * 1e3 / megapixels, speedUp,
                    same ? "identical" : "DIFFERENT");
        std::printf("%u one-thread encodes at once: ceiling %.2fx; %.2f of it\n", many.threads,
                    ceiling, speedUp / ceiling);
        // Differing bytes fail the run only after the figures are printed, so a script can rely on
        // the exit status.
        if (!same) return 1;
    }
    return 0;
}
