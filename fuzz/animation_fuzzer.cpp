// SPDX-License-Identifier: MIT
// Fuzz target: animations written by the animation writer and walked back.
//
// Input layout (every field optional; missing bytes read as 0):
//
//   byte 0, 1     screen width and height, each 1 + byte % 64
//   byte 2        bits 0-3: global table depth, value % 9 (0 for no table);
//                 bits 4-5: loop count 0 = none (-1), 1 = for ever (0), 2 = the
//                 word in bytes 3-4, 3 = out of range (begin must refuse it);
//                 bit 6: the most frames is byte 5 % 8 (0 for no limit)
//   byte 3-4, 5   loop count, most frames
//   then          3 * 2^depth bytes of the global table (red, green, blue)
//   then          frames: byte % 9, then each frame:
//     flags       bits 0-1 disposal; bit 2 a transparent index; bit 3 a table of
//                 its own (else the global table, when there is one); bit 4 bottom
//                 line first; bits 5-7 = 7: the frame is made invalid (below)
//     depth       1 + byte % 8 (read with a table of its own)
//     left, top, width, height   one byte each, the rectangle kept on the screen
//     delay       a word
//     transparent byte % 2^depth
//     table       3 * 2^depth bytes with a table of its own
//     pixels      n = byte % 32, then n bytes repeated over the frame (0 for n = 0)
//     fault       with bits 5-7 = 7: which way the frame is invalid (byte % 7),
//                 and a byte saying where or by how much
//
// The frames are written by the optimising writer and by the plain one
// (DORVEX_ANIMATION_PLAIN), each to memory and to a write callback: both outputs
// must be the same bytes, every valid frame must be taken and every invalid one
// refused with DORVEX_ERR_ARGUMENT, the animation going on without it. The frame
// walk of what was written must show, frame after frame, the canvases that the
// reference compositor gives for the valid frames, with their delays, and the loop
// count; written plain, the frames keep their rectangles, disposal and transparent
// index. An animation of one full-screen frame with the global table, no loop
// count and default settings is the bytes dorvex_encoder_encode_memory writes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dorvex.h"
#include "fuzz_check.h"
#include "input_reader.h"
#include "reference_compositor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using dvx::fuzz::Reader;

using Palette = std::vector<std::array<std::uint8_t, 4>>;

Palette readPalette(Reader& in, unsigned bits) {
    Palette p(bits > 0 ? std::size_t{1} << bits : 0);
    for (auto& q : p) {
        q[2] = in.byte();
        q[1] = in.byte();
        q[0] = in.byte();
        q[3] = 0x5A;  // never written out
    }
    return p;
}

// One frame as the caller hands it over, and whether it must be taken.
struct Frame {
    dorvex_frame_options setup = dorvex_frame_options_init();
    unsigned bits = 1;
    Palette palette;
    std::uint32_t width = 0, height = 0;
    Bytes indices;  // width x height, top line first
    bool bottomUp = false;
    std::size_t pad = 0;
    bool valid = true;
};

enum Fault { Outside, BadPixel, BadTransparent, BadDelay, BadDisposal, SmallSetup, NoPixels };

void readFrame(Reader& in, std::uint32_t screenWidth, std::uint32_t screenHeight,
               const Palette& global, unsigned globalBits, Frame& f) {
    const std::uint8_t flags = in.byte();
    f.setup.size = sizeof f.setup;
    f.setup.disposal = flags & 3;
    f.bottomUp = (flags & 0x10) != 0;
    const bool ownTable = (flags & 8) != 0 || globalBits == 0;
    f.bits = ownTable ? 1 + in.byte() % 8 : globalBits;
    f.setup.left = in.byte() % screenWidth;
    f.setup.top = in.byte() % screenHeight;
    f.width = 1 + in.byte() % (screenWidth - f.setup.left);
    f.height = 1 + in.byte() % (screenHeight - f.setup.top);
    f.setup.delay = in.word();
    const std::uint8_t transparent = in.byte();
    f.setup.transparent = (flags & 4) ? static_cast<int>(transparent % (1u << f.bits)) : -1;
    f.palette = ownTable ? readPalette(in, f.bits) : global;
    const std::size_t n = in.byte() % 32;
    Bytes source;
    for (std::size_t i = 0; i < n; ++i) source.push_back(in.byte());
    const unsigned mask = (1u << f.bits) - 1;
    f.indices.resize(std::size_t{f.width} * f.height);
    for (std::size_t i = 0; i < f.indices.size(); ++i) {
        f.indices[i] = n ? static_cast<std::uint8_t>(source[i % n] & mask) : 0;
    }
    f.pad = in.at % 3;
    if ((flags >> 5) != 7) return;
    f.valid = false;
    const std::uint8_t fault = in.byte(), param = in.byte();
    switch (fault % 7) {
        case Outside:
            if (f.setup.left + f.width < screenWidth) {
                f.width = screenWidth - f.setup.left + 1;
            } else {
                f.height = screenHeight - f.setup.top + 1;
            }
            f.indices.assign(std::size_t{f.width} * f.height, 0);
            break;
        case BadPixel:
            if (f.bits == 8) {
                f.setup.transparent = 256;  // no pixel can be beyond a table of 256
            } else {
                f.indices[param % f.indices.size()] = static_cast<std::uint8_t>(1u << f.bits);
            }
            break;
        case BadTransparent:
            f.setup.transparent = (param & 1) ? -2 : static_cast<int>(1u << f.bits);
            break;
        case BadDelay:
            f.setup.delay = 65536u + param;
            break;
        case BadDisposal:
            f.setup.disposal = (param & 1) ? -1 : 4 + (param >> 1) % 4;
            break;
        case SmallSetup:
            f.setup.size =
                DORVEX_FRAME_OPTIONS_MIN_SIZE - 1 - param % DORVEX_FRAME_OPTIONS_MIN_SIZE;
            break;
        default:
            f.width = 0;
            f.indices.clear();
            break;
    }
}

// The picture of `f`, laid out as it asks, in `lines`.
dorvex_picture pictureOf(const Frame& f, Bytes& lines) {
    const std::size_t stride = f.width + f.pad;
    lines.assign(std::max<std::size_t>(1, stride * f.height), 0xA5);
    for (std::uint32_t y = 0; y < f.height && f.width > 0; ++y) {
        const std::size_t line = f.bottomUp ? f.height - 1 - y : y;
        std::memcpy(lines.data() + line * stride, f.indices.data() + std::size_t{y} * f.width,
                    f.width);
    }
    dorvex_picture p = dorvex_picture_init();
    p.width = f.width;
    p.height = f.height;
    p.bits_per_pixel = f.bits;
    p.pixels = lines.data();
    p.stride = stride;
    p.bottom_up = f.bottomUp ? 1 : 0;
    p.palette = f.palette.empty() ? nullptr : f.palette[0].data();
    return p;
}

struct Collected {
    Bytes bytes;
    std::size_t largestPiece = 0;
};
std::ptrdiff_t DORVEX_CALL collect(void* user, const void* data, std::size_t size) {
    auto& c = *static_cast<Collected*>(user);
    c.largestPiece = std::max(c.largestPiece, size);
    c.bytes.insert(c.bytes.end(), static_cast<const std::uint8_t*>(data),
                   static_cast<const std::uint8_t*>(data) + size);
    return static_cast<std::ptrdiff_t>(size);
}

dorvex_encoder* encoder(int which) {
    static dorvex_encoder* const encoders[2] = {dorvex_encoder_new(), dorvex_encoder_new()};
    FUZZ_CHECK(encoders[which] != nullptr);
    return encoders[which];
}

// Writes the frames with `setup` to memory (the result) and to a callback; both
// must take and refuse the same frames and give the same bytes. Empty when no
// frame was valid.
Bytes writeAnimation(const dorvex_animation_options& setup, const std::vector<Frame>& frames,
                     std::size_t validFrames) {
    dorvex_encoder* memory = encoder(0);
    dorvex_encoder* stream = encoder(1);
    Collected out;
    FUZZ_CHECK(dorvex_encoder_begin_animation_memory(memory, &setup) == DORVEX_OK);
    FUZZ_CHECK(dorvex_encoder_begin_animation_stream(stream, &setup, collect, &out) == DORVEX_OK);
    std::size_t taken = 0;
    for (const Frame& f : frames) {
        Bytes lines;
        const dorvex_picture picture = pictureOf(f, lines);
        const bool beyondMost = setup.max_frames != 0 && taken >= setup.max_frames;
        const int want = f.valid && !beyondMost ? DORVEX_OK : DORVEX_ERR_ARGUMENT;
        FUZZ_CHECK(dorvex_encoder_add_frame(memory, &picture, &f.setup) == want);
        FUZZ_CHECK(dorvex_encoder_add_frame(stream, &picture, &f.setup) == want);
        taken += want == DORVEX_OK;
    }
    FUZZ_CHECK(taken == validFrames);
    void* gif = nullptr;
    std::size_t gifSize = 0;
    const int want = validFrames > 0 ? DORVEX_OK : DORVEX_ERR_NO_IMAGE;
    FUZZ_CHECK(dorvex_encoder_finish_animation(memory, &gif, &gifSize) == want);
    FUZZ_CHECK(dorvex_encoder_finish_animation(stream, nullptr, nullptr) == want);
    FUZZ_CHECK(out.largestPiece <= 16384);
    if (want != DORVEX_OK) {
        FUZZ_CHECK(gif == nullptr && gifSize == 0 && out.bytes.empty());
        return {};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(gif);
    Bytes file(bytes, bytes + gifSize);
    dorvex_free(gif);
    FUZZ_CHECK(file == out.bytes);
    return file;
}

// Walks `file` and checks what it shows against the valid frames composited by the
// rules.
void checkWalk(const Bytes& file, const dorvex_animation_options& setup,
               const std::vector<const Frame*>& shown, bool plain) {
    static dorvex_decoder* const d = dorvex_decoder_new();
    FUZZ_CHECK(d != nullptr);
    FUZZ_CHECK(dorvex_decoder_set_memory(d, file.data(), file.size()) == DORVEX_OK);
    dvx::fuzz::ReferenceCompositor reference(setup.screen_width, setup.screen_height);
    const std::size_t line = std::size_t{4} * setup.screen_width;
    Bytes canvas(line * setup.screen_height);
    dorvex_frame_info f = dorvex_frame_info_init();
    for (const Frame* given : shown) {
        FUZZ_CHECK(dorvex_decoder_next_frame(d, &f) == DORVEX_OK);
        FUZZ_CHECK(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), line) ==
                   DORVEX_OK);
        FUZZ_CHECK(f.delay == given->setup.delay);
        dvx::fuzz::ReferenceFrame r;
        r.left = given->setup.left;
        r.top = given->setup.top;
        r.width = given->width;
        r.height = given->height;
        r.indices = given->indices.data();
        r.palette = reinterpret_cast<const std::uint8_t(*)[4]>(given->palette.data());
        r.colours = std::uint32_t{1} << given->bits;
        r.transparent = given->setup.transparent;
        r.disposal = given->setup.disposal;
        FUZZ_CHECK(reference.draw(r) == canvas);
        if (plain) {
            FUZZ_CHECK(f.left == given->setup.left && f.top == given->setup.top &&
                       f.width == given->width && f.height == given->height);
            FUZZ_CHECK(f.disposal == given->setup.disposal &&
                       f.transparent == given->setup.transparent && f.interlaced == 0);
            FUZZ_CHECK(f.colours == r.colours);
        }
    }
    FUZZ_CHECK(dorvex_decoder_next_frame(d, &f) == DORVEX_END);
    dorvex_animation_info a = dorvex_animation_info_init();
    FUZZ_CHECK(dorvex_decoder_get_animation(d, &a) == DORVEX_OK);
    FUZZ_CHECK(a.screen_width == setup.screen_width && a.screen_height == setup.screen_height);
    FUZZ_CHECK(a.loop_count == setup.loop_count);
    FUZZ_CHECK(a.frames == shown.size() && a.trailer == 1);
    FUZZ_CHECK(dorvex_decoder_set_memory(d, nullptr, 0) == DORVEX_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = 1 + in.byte() % 64;
    setup.screen_height = 1 + in.byte() % 64;
    const std::uint8_t mode = in.byte();
    setup.global_bits = (mode & 15) % 9;
    const std::uint16_t loopWord = in.word();
    const std::uint8_t most = in.byte();
    setup.max_frames = (mode & 0x40) ? most % 8 : 0;
    switch ((mode >> 4) & 3) {
        case 0:
            setup.loop_count = -1;
            break;
        case 1:
            setup.loop_count = 0;
            break;
        case 2:
            setup.loop_count = loopWord;
            break;
        default:
            setup.loop_count = (loopWord & 1) ? -2 : 65536 + (loopWord >> 1);
            break;
    }
    const Palette global = readPalette(in, setup.global_bits);
    setup.global_palette = global.empty() ? nullptr : global[0].data();
    if (setup.loop_count < -1 || setup.loop_count > 65535) {
        Collected out;
        FUZZ_CHECK(dorvex_encoder_begin_animation_memory(encoder(0), &setup) ==
                   DORVEX_ERR_ARGUMENT);
        FUZZ_CHECK(dorvex_encoder_begin_animation_stream(encoder(1), &setup, collect, &out) ==
                   DORVEX_ERR_ARGUMENT);
        FUZZ_CHECK(out.bytes.empty());
        FUZZ_CHECK(dorvex_encoder_finish_animation(encoder(0), nullptr, nullptr) ==
                   DORVEX_ERR_STATE);
        return 0;
    }

    std::vector<Frame> frames(in.byte() % 9);
    std::vector<const Frame*> shown;
    for (Frame& f : frames) {
        readFrame(in, setup.screen_width, setup.screen_height, global, setup.global_bits, f);
        if (f.valid && (setup.max_frames == 0 || shown.size() < setup.max_frames)) {
            shown.push_back(&f);
        }
    }

    if (std::getenv("DORVEX_FUZZ_VERBOSE")) {
        std::fprintf(stderr, "screen %ux%u, %zu frames, %zu valid\n", setup.screen_width,
                     setup.screen_height, frames.size(), shown.size());
    }
    Bytes files[2];
    for (const bool plain : {false, true}) {
        dorvex_animation_options s = setup;
        s.flags = plain ? DORVEX_ANIMATION_PLAIN : 0;
        files[plain] = writeAnimation(s, frames, shown.size());
        if (!shown.empty()) checkWalk(files[plain], s, shown, plain);
    }

    // One frame of the screen's size with the global table and nothing else set is
    // the single picture's file.
    if (shown.size() == 1 && frames.size() == 1 && setup.loop_count == -1) {
        const Frame& f = *shown[0];
        const bool plainPicture =
            f.setup.left == 0 && f.setup.top == 0 && f.width == setup.screen_width &&
            f.height == setup.screen_height && f.setup.delay == 0 && f.setup.disposal == 0 &&
            f.setup.transparent == -1 && f.bits == setup.global_bits && f.palette == global;
        if (plainPicture) {
            Bytes lines;
            const dorvex_picture picture = pictureOf(f, lines);
            void* gif = nullptr;
            std::size_t gifSize = 0;
            FUZZ_CHECK(dorvex_encoder_encode_memory(encoder(0), &picture, &gif, &gifSize) ==
                       DORVEX_OK);
            const auto* bytes = static_cast<const std::uint8_t*>(gif);
            const Bytes single(bytes, bytes + gifSize);
            FUZZ_CHECK(single == files[0] && single == files[1]);
            if (std::getenv("DORVEX_FUZZ_VERBOSE")) std::fprintf(stderr, "the single picture\n");
            dorvex_free(gif);
        }
    }
    return 0;
}
