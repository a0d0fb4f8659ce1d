// SPDX-License-Identifier: MIT
// The sized-struct rule, for every struct the library fills or reads: a size from
// the struct's minimum up is accepted, the bytes past the struct are never
// touched, and a size one byte below the minimum is refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dorvex.h"

namespace {

// Runs one table of cases, one per public struct, each a pair of callbacks: `prepare` writes a
// valid struct for the library to read, `call` hands the block to the library and returns its
// status. The first test takes a case through three sizes (the minimum, the whole struct plus
// kExtra, one byte under the minimum) and judges it by the status and by which poison bytes
// survive. Decoder cases share one small GIF that the library encodes beforehand. The second test
// pins the values the init functions return, on which the good* helpers build.
constexpr std::uint8_t kPoison = 0xAA;
constexpr std::size_t kExtra = 16;

// A 3 x 2 GIF of two frames, made by the library itself.
std::vector<std::uint8_t> twoFrames() {
    // One bit per pixel means two colours, so 8 bytes make two entries of four bytes.
    static const std::uint8_t palette[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    // One byte per pixel, each an index into the two palette entries; a stride of 3 means the rows
    // of the 3 x 2 picture have no padding.
    static const std::uint8_t pixels[6] = {0, 1, 0, 1, 0, 1};
    dorvex_picture p = dorvex_picture_init();
    p.width = 3;
    p.height = 2;
    p.bits_per_pixel = 1;
    p.pixels = pixels;
    p.stride = 3;
    p.palette = palette;
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = 3;
    a.screen_height = 2;
    a.global_bits = 1;
    a.global_palette = palette;
    a.flags = DORVEX_ANIMATION_PLAIN;
    dorvex_encoder* e = dorvex_encoder_new();
    void* gif = nullptr;
    std::size_t size = 0;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a vector.
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_frame(e, &p, nullptr), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_frame(e, &p, nullptr), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    const auto* bytes = static_cast<const std::uint8_t*>(gif);
    // The bytes are copied before dorvex_free gives the library's buffer back, so the result does
    // not depend on the library's memory.
    std::vector<std::uint8_t> out(bytes, bytes + size);
    dorvex_free(gif);
    return out;
}

// One sized struct: its sizes, and a call of the library on `block` (whose first
// bytes are the struct, with `size` already set) that returns the call's status.
struct SizedCase {
    // Shown in failure traces, and also compared by the first test to find the one struct with
    // later fields, so renaming that case changes its padding check.
    const char* name;
    // The smallest `size` the library has to accept; one less must give DORVEX_ERR_ARGUMENT.
    std::size_t minimum;
    std::size_t structSize;
    // Decides whether bytes from the minimum up must still be poison after the call at minimum
    // size. With an input struct those bytes hold prepared data instead.
    bool filled;  // the library fills the struct (else it only reads it)
    std::function<void(std::uint8_t* block)> prepare;  // a valid struct for an input
    std::function<int(std::uint8_t* block)> call;
};

// A picture the encoder and the animation writer accept.
const std::uint8_t kPalette[8] = {0, 0, 0, 0, 255, 255, 255, 0};
const std::uint8_t kPixels[4] = {0, 1, 1, 0};
// The struct carries only pointers to pixels and palette. Both arrays are at namespace level, so a
// byte copy made by `place` stays usable after the returned temporary is gone.
dorvex_picture goodPicture() {
    dorvex_picture p = dorvex_picture_init();
    p.width = 2;
    p.height = 2;
    p.bits_per_pixel = 1;
    p.pixels = kPixels;
    p.stride = 2;
    p.palette = kPalette;
    return p;
}
// Leaves global_bits at 0 and the global palette null, so a frame added under these options has to
// bring its own palette, as goodPicture does.
dorvex_animation_options goodOptions() {
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = 2;
    a.screen_height = 2;
    return a;
}

// Four pixels of three channels, four different colours: 2 x 2 x 3 = 12 bytes, and a row takes 2 x
// 3 = 6, the stride set below.
const std::uint8_t kRgb[12] = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255};
dorvex_rgba_picture goodRgbaPicture() {
    dorvex_rgba_picture p = dorvex_rgba_picture_init();
    p.width = 2;
    p.height = 2;
    p.channels = 3;
    p.pixels = kRgb;
    p.stride = 6;
    return p;
}

// Copies the raw bytes, so T must be trivially copyable and `block` at least sizeof(T) long. The
// struct's own `size` is copied too; blockFor replaces it afterwards.
template <typename T>
void place(std::uint8_t* block, const T& value) {
    std::memcpy(block, &value, sizeof value);
}

// The decoder cases keep a reference to `gif`, not a copy, so the vector passed in must outlive
// the returned cases. The test holds it in a named local for that reason.
std::vector<SizedCase> cases(const std::vector<std::uint8_t>& gif) {
    // Turns a getter into a `call` that opens a new decoder on the GIF each time. No position
    // carries over between calls, so the results at two sizes can be compared byte for byte. `get`
    // is captured by value because the lambda passed in is a temporary.
    auto onInput = [&gif](auto get) {
        return [&gif, get](std::uint8_t* block) {
            dorvex_decoder* d = dorvex_decoder_new();
            dorvex_decoder_set_memory(d, gif.data(), gif.size());
            const int status = get(d, block);
            dorvex_decoder_free(d);
            return status;
        };
    };
    auto nothing = [](std::uint8_t*) {};
    return {
        {"dorvex_image_info", DORVEX_IMAGE_INFO_MIN_SIZE, sizeof(dorvex_image_info), true, nothing,
         onInput([](dorvex_decoder* d, std::uint8_t* block) {
             return dorvex_decoder_get_info(d, reinterpret_cast<dorvex_image_info*>(block));
         })},
        {"dorvex_animation_info", DORVEX_ANIMATION_INFO_MIN_SIZE, sizeof(dorvex_animation_info),
         true, nothing, onInput([](dorvex_decoder* d, std::uint8_t* block) {
             return dorvex_decoder_get_animation(d,
                                                 reinterpret_cast<dorvex_animation_info*>(block));
         })},
        {"dorvex_frame_info", DORVEX_FRAME_INFO_MIN_SIZE, sizeof(dorvex_frame_info), true, nothing,
         onInput([](dorvex_decoder* d, std::uint8_t* block) {
             // With a new decoder per call this is the first of the two frames every time, never
             // the second.
             return dorvex_decoder_next_frame(d, reinterpret_cast<dorvex_frame_info*>(block));
         })},
        {"dorvex_damage", DORVEX_DAMAGE_MIN_SIZE, sizeof(dorvex_damage), true, nothing,
         onInput([](dorvex_decoder* d, std::uint8_t* block) {
             return dorvex_decoder_get_damage(d, reinterpret_cast<dorvex_damage*>(block));
         })},
        {"dorvex_picture", DORVEX_PICTURE_MIN_SIZE, sizeof(dorvex_picture), false,
         [](std::uint8_t* block) { place(block, goodPicture()); },
         [](std::uint8_t* block) {
             dorvex_encoder* e = dorvex_encoder_new();
             // Starts null because dorvex_free below also runs after the refused size, when there
             // may be no output.
             void* gif = nullptr;
             std::size_t size = 0;
             const int status = dorvex_encoder_encode_memory(
                 e, reinterpret_cast<const dorvex_picture*>(block), &gif, &size);
             dorvex_free(gif);
             dorvex_encoder_free(e);
             return status;
         }},
        {"dorvex_animation_options", DORVEX_ANIMATION_OPTIONS_MIN_SIZE,
         sizeof(dorvex_animation_options), false,
         [](std::uint8_t* block) { place(block, goodOptions()); },
         [](std::uint8_t* block) {
             dorvex_encoder* e = dorvex_encoder_new();
             // Only the acceptance of the options is of interest, so the animation is begun but
             // not finished before the encoder is freed.
             const int status = dorvex_encoder_begin_animation_memory(
                 e, reinterpret_cast<const dorvex_animation_options*>(block));
             dorvex_encoder_free(e);
             return status;
         }},
        {"dorvex_rgba_picture", DORVEX_RGBA_PICTURE_MIN_SIZE, sizeof(dorvex_rgba_picture), false,
         [](std::uint8_t* block) { place(block, goodRgbaPicture()); },
         [](std::uint8_t* block) {
             dorvex_encoder* e = dorvex_encoder_new();
             void* gif = nullptr;
             std::size_t size = 0;
             const int status = dorvex_encoder_encode_rgba_memory(
                 e, reinterpret_cast<const dorvex_rgba_picture*>(block), nullptr, &gif, &size);
             dorvex_free(gif);
             dorvex_encoder_free(e);
             return status;
         }},
        {"dorvex_colour_options", DORVEX_COLOUR_OPTIONS_MIN_SIZE, sizeof(dorvex_colour_options),
         false, [](std::uint8_t* block) { place(block, dorvex_colour_options_init()); },
         [](std::uint8_t* block) {
             const dorvex_rgba_picture p = goodRgbaPicture();
             // One index for each pixel of the 2 x 2 picture. The outputs are discarded; the case
             // reports just the status.
             std::uint8_t indices[4];
             std::uint8_t palette[1024];
             unsigned colours = 0;
             int transparent = 0;
             return dorvex_reduce_colours(&p, reinterpret_cast<const dorvex_colour_options*>(block),
                                          indices, 2, palette, &colours, &transparent);
         }},
        {"dorvex_frame_options", DORVEX_FRAME_OPTIONS_MIN_SIZE, sizeof(dorvex_frame_options), false,
         [](std::uint8_t* block) { place(block, dorvex_frame_options_init()); },
         [](std::uint8_t* block) {
             dorvex_encoder* e = dorvex_encoder_new();
             const dorvex_animation_options a = goodOptions();
             const dorvex_picture p = goodPicture();
             // The frame options under test are read by add_frame, which comes after the begin.
             // The begin gets known good options, and if it fails its status is returned and no
             // frame is added.
             int status = dorvex_encoder_begin_animation_memory(e, &a);
             if (status == DORVEX_OK) {
                 status = dorvex_encoder_add_frame(
                     e, &p, reinterpret_cast<const dorvex_frame_options*>(block));
             }
             dorvex_encoder_free(e);
             return status;
         }},
    };
}

// The struct in a block of its own size and kExtra bytes more, all kPoison; for an
// input, a valid struct first. `size` is then set.
std::vector<std::uint8_t> blockFor(const SizedCase& c, std::size_t size) {
    // The block has the same length whatever `size` claims, so a write past the claimed size lands
    // in memory the test can inspect. A 40-byte struct, for example, gets 56 bytes.
    std::vector<std::uint8_t> block(c.structSize + kExtra, kPoison);
    c.prepare(block.data());
    // Has to follow `prepare`, which copies a whole struct including the size its init function
    // set; the other way round, the size under test would be lost. Writing at offset 0 relies on
    // `size` being the struct's first member and a std::size_t.
    std::memcpy(block.data(), &size, sizeof size);
    return block;
}

TEST(SizedStructs, MinimumAndLargerAcceptedBelowMinimumRefused) {
    const std::vector<std::uint8_t> gif = twoFrames();
    for (const SizedCase& c : cases(gif)) {
        SCOPED_TRACE(c.name);
        // The minimum takes in every field of the version that brought the struct
        // in; past it lie only the padding at the struct's end and the fields added
        // since (the three of 1.1 in dorvex_animation_options).
        EXPECT_LE(c.minimum, c.structSize);
        // Bytes from colour_options to the end of the struct, trailing padding included. The
        // minimum leaves them out, so they are subtracted before the padding check.
        const std::size_t added = std::string(c.name) == "dorvex_animation_options"
                                      ? sizeof(dorvex_animation_options) -
                                            offsetof(dorvex_animation_options, colour_options)
                                      : 0;
        // What remains must be small enough to be padding: a 40-byte struct with minimum 36 leaves
        // 4. The arithmetic is unsigned, so a minimum that is too large wraps to a huge number and
        // fails as well.
        EXPECT_LT(c.structSize - added - c.minimum, alignof(std::max_align_t));

        std::vector<std::uint8_t> atMinimum = blockFor(c, c.minimum);
        EXPECT_EQ(c.call(atMinimum.data()), DORVEX_OK);
        // With struct size 40 and minimum 36 this looks at bytes 36 to 55: the struct's own tail
        // and the extra bytes. Input structs skip it, since `prepare` has overwritten their tail.
        for (std::size_t i = c.minimum; c.filled && i < atMinimum.size(); ++i) {
            ASSERT_EQ(atMinimum[i], kPoison) << "byte " << i << " past the size was written";
        }

        // Plays a caller whose struct is larger than the library's. The claimed size is exactly
        // the block's length.
        std::vector<std::uint8_t> larger = blockFor(c, c.structSize + kExtra);
        EXPECT_EQ(c.call(larger.data()), DORVEX_OK);
        // Holds for input structs too, as `prepare` writes no further than structSize.
        for (std::size_t i = c.structSize; i < larger.size(); ++i) {
            ASSERT_EQ(larger[i], kPoison) << "byte " << i << " past the struct was written";
        }
        std::size_t kept = 0;
        std::memcpy(&kept, larger.data(), sizeof kept);
        EXPECT_EQ(kept, c.structSize + kExtra);  // the caller's size is left as it is
        // The comparison starts after `size`, which differs between the two blocks, and stops at
        // the minimum, past which the smaller one is still poison.
        if (c.filled) {
            // The same facts whatever the size, every field written.
            EXPECT_EQ(
                std::memcmp(atMinimum.data() + sizeof(std::size_t),
                            larger.data() + sizeof(std::size_t), c.minimum - sizeof(std::size_t)),
                0);
        }

        // The contents are otherwise the same as in the accepted calls, so the size is the one
        // reason to refuse.
        std::vector<std::uint8_t> below = blockFor(c, c.minimum - 1);
        const std::vector<std::uint8_t> before = below;
        EXPECT_EQ(c.call(below.data()), DORVEX_ERR_ARGUMENT);
        EXPECT_EQ(below, before);  // nothing written
    }
}

// The init functions: zeroed, the size set, the defaults that are not zero filled.
TEST(SizedStructs, InitFunctionsGiveSizeAndDefaults) {
    // For the four structs the library fills, only the size is pinned.
    EXPECT_EQ(dorvex_image_info_init().size, sizeof(dorvex_image_info));
    EXPECT_EQ(dorvex_animation_info_init().size, sizeof(dorvex_animation_info));
    EXPECT_EQ(dorvex_frame_info_init().size, sizeof(dorvex_frame_info));
    EXPECT_EQ(dorvex_damage_init().size, sizeof(dorvex_damage));
    const dorvex_picture p = dorvex_picture_init();
    EXPECT_TRUE(p.size == sizeof p && p.width == 0 && p.pixels == nullptr && p.palette == nullptr &&
                p.bottom_up == 0);
    const dorvex_animation_options a = dorvex_animation_options_init();
    // loop_count is the one default here, besides the size, that zero-filling would not give.
    EXPECT_TRUE(a.size == sizeof a && a.loop_count == -1 && a.global_bits == 0 &&
                a.global_palette == nullptr && a.flags == 0);
    // These lie in the part that `added` measures in the first test.
    EXPECT_TRUE(a.colour_options == nullptr && a.progress == nullptr && a.progress_user == nullptr);
    const dorvex_frame_options f = dorvex_frame_options_init();
    // -1, not 0, is the default for `transparent`, so zero-filling alone would break it.
    EXPECT_TRUE(f.size == sizeof f && f.transparent == -1 && f.delay == 0 && f.disposal == 0);
    const dorvex_rgba_picture r = dorvex_rgba_picture_init();
    EXPECT_TRUE(r.size == sizeof r && r.width == 0 && r.channels == 0 && r.pixels == nullptr &&
                r.stride == 0 && r.bottom_up == 0);
    const dorvex_colour_options o = dorvex_colour_options_init();
    EXPECT_TRUE(o.size == sizeof o && o.colours == 0 && o.dither == DORVEX_DITHER_DEFAULT &&
                o.dither_strength == 0 && o.quality == 0 && o.palette == DORVEX_PALETTE_AUTO &&
                o.threads == 0);
}

}  // namespace
