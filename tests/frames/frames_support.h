// SPDX-License-Identifier: MIT
// Helpers of the frame tests: walks over every frame of an input through the
// library's API, animations built byte by byte, and ImageMagick's coalesced frames.
#ifndef DORVEX_TESTS_FRAMES_FRAMES_SUPPORT_H
#define DORVEX_TESTS_FRAMES_FRAMES_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dorvex.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace dvx::test {

inline const std::string kFramesCorpus = DORVEX_TEST_DATA "/corpus";

// What a walk asks of each frame.
enum class Take { Canvas, Dib, Indices, Skip };

struct WalkedFrame {
    dorvex_frame_info info = dorvex_frame_info_init();
    int status = DORVEX_OK;  // of the frame's decode
    Bytes pixels;            // the canvas (BGRA, top-down) or the frame's indices
};

struct Walk {
    int end = DORVEX_OK;  // what ended the walk: DORVEX_END or a failure of next_frame
    std::vector<WalkedFrame> frames;
    dorvex_animation_info animation = dorvex_animation_info_init();
};

// The canvas out of a frame DIB: the pixels top-down, after checking the header.
inline Bytes canvasOfDib(const std::uint8_t* dib, std::size_t size, std::uint32_t width,
                         std::uint32_t height) {
    auto word = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, dib + at, 4);
        return v;
    };
    const std::size_t line = std::size_t{4} * width;
    if (size != 124 + line * height || word(0) != 124 || word(4) != width || word(8) != height ||
        dib[14] != 32 || word(16) != 3 || word(40) != 0x00FF0000u || word(44) != 0x0000FF00u ||
        word(48) != 0x000000FFu || word(52) != 0xFF000000u) {
        ADD_FAILURE() << "frame DIB not laid out as documented";
        return {};
    }
    Bytes out(line * height);
    for (std::uint32_t y = 0; line > 0 && y < height; ++y) {
        std::memcpy(out.data() + y * line, dib + 124 + (height - 1 - y) * line, line);
    }
    return out;
}

// Walks every frame of the decoder's input, taking each as asked.
inline Walk walkFrames(dorvex_decoder* d, Take take) {
    Walk w;
    for (;;) {
        WalkedFrame f;
        const int next = dorvex_decoder_next_frame(d, &f.info);
        if (next != DORVEX_OK) {
            w.end = next;
            break;
        }
        dorvex_animation_info a = dorvex_animation_info_init();
        EXPECT_EQ(dorvex_decoder_get_animation(d, &a), DORVEX_OK);
        const std::size_t line = std::size_t{4} * a.canvas_width;
        switch (take) {
            case Take::Canvas:
                f.pixels.assign(line * a.canvas_height + 1, 0);
                f.status =
                    dorvex_decoder_decode_frame_canvas(d, f.pixels.data(), f.pixels.size(), line);
                f.pixels.pop_back();
                break;
            case Take::Dib: {
                void* dib = nullptr;
                std::size_t size = 0;
                f.status = dorvex_decoder_decode_frame_dib(d, &dib, &size);
                if (dib) {
                    f.pixels = canvasOfDib(static_cast<const std::uint8_t*>(dib), size,
                                           a.canvas_width, a.canvas_height);
                }
                dorvex_free(dib);
                break;
            }
            case Take::Indices:
                f.pixels.assign(std::size_t{f.info.width} * f.info.height + 1, 0);
                f.status = dorvex_decoder_decode_frame_indices(d, f.pixels.data(), f.pixels.size(),
                                                               f.info.width, 0);
                f.pixels.pop_back();
                break;
            case Take::Skip:
                break;
        }
        if (f.status < 0) f.pixels.clear();
        w.frames.push_back(std::move(f));
    }
    EXPECT_EQ(dorvex_decoder_get_animation(d, &w.animation) == DORVEX_OK, !w.frames.empty());
    return w;
}

inline Walk walkMemory(const Bytes& gif, Take take) {
    dorvex_decoder* d = dorvex_decoder_new();
    EXPECT_EQ(dorvex_decoder_set_memory(d, gif.data(), gif.size()), DORVEX_OK);
    Walk w = walkFrames(d, take);
    dorvex_decoder_free(d);
    return w;
}

inline Walk walkFile(const std::string& path, Take take) {
    dorvex_decoder* d = dorvex_decoder_new();
    EXPECT_EQ(dorvex_decoder_set_file(d, path.c_str()), DORVEX_OK) << path;
    Walk w = walkFrames(d, take);
    dorvex_decoder_free(d);
    return w;
}

// The image data (minimum code size and sub-blocks) of `indices`, made by the
// library's encoder with a table of 2^bits entries.
inline Bytes imageData(const Bytes& indices, std::uint32_t width, std::uint32_t height,
                       unsigned bits) {
    static const std::uint8_t kPalette[256][4] = {};
    dorvex_picture p = dorvex_picture_init();
    p.width = width;
    p.height = height;
    p.bits_per_pixel = bits;
    p.pixels = indices.empty() ? nullptr : indices.data();
    p.stride = width;
    p.bottom_up = 0;
    p.palette = &kPalette[0][0];
    dorvex_encoder* e = dorvex_encoder_new();
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_encode_memory(e, &p, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    const auto* b = static_cast<const std::uint8_t*>(gif);
    // Header, screen, the table of 2^bits entries, then the image descriptor.
    std::size_t at = 13 + (std::size_t{3} << bits);
    EXPECT_EQ(b[at], 0x2C);
    at += 10;
    Bytes data(b + at, b + size - 1);  // up to the trailer
    dorvex_free(gif);
    return data;
}

// One frame of a fixture.
struct FixtureFrame {
    std::uint16_t left = 0, top = 0, width = 1, height = 1;
    Bytes indices;        // width x height, top row first
    bool control = true;  // a graphic control extension before it
    int disposal = 0;
    int transparent = -1;
    std::uint16_t delay = 0;
    bool userInput = false;
    Bytes localRgb;    // a local colour table when not empty
    Bytes data;        // the image data as is, instead of one made from `indices`
    bool cut = false;  // the input ends after the frame's first data byte
    Bytes following;   // bytes written after the frame's data, as they are
};

// An animation: GIF89a, the screen, an optional global table, `before` (extensions
// before the first frame), the frames, `after` and the trailer.
struct Fixture {
    std::uint16_t width = 4, height = 1;
    Bytes globalRgb = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};  // black, red, green, blue
    std::uint8_t background = 0;
    Bytes before;
    std::vector<FixtureFrame> frames;
    Bytes after;

    Bytes bytes() const {
        Bytes b = gifScreen(width, height, globalRgb, background);
        auto word = [&](std::uint16_t v) { putWord(b, v); };
        b.insert(b.end(), before.begin(), before.end());
        for (const FixtureFrame& f : frames) {
            if (f.control) {
                const std::uint8_t packed = static_cast<std::uint8_t>(
                    (f.disposal << 2) | (f.userInput ? 2 : 0) | (f.transparent >= 0 ? 1 : 0));
                const Bytes gce = {
                    0x21,
                    0xF9,
                    4,
                    packed,
                    static_cast<std::uint8_t>(f.delay),
                    static_cast<std::uint8_t>(f.delay >> 8),
                    static_cast<std::uint8_t>(f.transparent >= 0 ? f.transparent : 0),
                    0};
                b.insert(b.end(), gce.begin(), gce.end());
            }
            b.push_back(0x2C);
            word(f.left);
            word(f.top);
            word(f.width);
            word(f.height);
            b.push_back(f.localRgb.empty()
                            ? 0
                            : static_cast<std::uint8_t>(0x80 | tableBits(f.localRgb.size())));
            b.insert(b.end(), f.localRgb.begin(), f.localRgb.end());
            Bytes data = f.data.empty() ? imageData(f.indices, f.width, f.height, 2) : f.data;
            if (f.cut) {
                data.resize(3);
                b.insert(b.end(), data.begin(), data.end());
                return b;
            }
            b.insert(b.end(), data.begin(), data.end());
            b.insert(b.end(), f.following.begin(), f.following.end());
        }
        b.insert(b.end(), after.begin(), after.end());
        b.push_back(0x3B);
        return b;
    }
};

// A loop extension of `application` (11 bytes) with `count`.
inline Bytes loopExtension(const char* application, std::uint16_t count) {
    Bytes b = {0x21, 0xFF, 11};
    for (int i = 0; i < 11; ++i) b.push_back(static_cast<std::uint8_t>(application[i]));
    for (std::uint8_t v : {3, 1, count & 0xFF, count >> 8, 0}) b.push_back(v);
    return b;
}

// ImageMagick's `-coalesce` frames of `path` as RGBA, `width` x `height` each;
// nullopt when convert does not run.
inline std::optional<std::vector<Bytes>> coalesced(const std::string& path, std::uint32_t width,
                                                   std::uint32_t height) {
    const char* convert = fileExists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const std::string command =
        std::string(convert) + " '" + path + "' -coalesce -depth 8 rgba:- 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    Bytes all;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) all.insert(all.end(), chunk, chunk + n);
    // convert may warn of what it finds odd (a frame past the screen) and exit 1
    // after writing every frame.
    if (::pclose(p) < 0 || all.empty()) return std::nullopt;
    const std::size_t frameBytes = std::size_t{4} * width * height;
    std::vector<Bytes> frames;
    for (std::size_t at = 0; frameBytes > 0 && at + frameBytes <= all.size(); at += frameBytes) {
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    }
    return frames;
}

// Runs Debian's python3 on a script of this folder.
inline int runFramesScript(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 '" DORVEX_SOURCE_DIR "/tests/frames/" + script + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dvx::test

#endif  // DORVEX_TESTS_FRAMES_FRAMES_SUPPORT_H
