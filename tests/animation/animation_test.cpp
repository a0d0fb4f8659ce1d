// SPDX-License-Identifier: MIT
// The animation writer: sequences of frames written optimised and plain, read back
// by the library's frame walk and by ImageMagick's -coalesce (both must show
// exactly the canvases the frames as given make) and read whole by giflib's
// DGifSlurp; one frame against the single-picture encode; each refused call; the
// three outputs, a failing write callback and failing allocations.
#include <dirent.h>
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "frames/frames_support.h"
#include "platform/fault_injection.h"
#include "robustness/robustness_support.h"

namespace dvx::test {
namespace {

// ---- Frame sequences ----

struct InputFrame {
    // The 1x1 size, zero offset and zero delay are real defaults: the one-pixel sequences below
    // set little more than a table, one pixel value and a place.
    std::uint32_t width = 1, height = 1;
    unsigned bits = 8;
    Bytes quads;   // 4 << bits bytes: blue, green, red, 0
    Bytes pixels;  // width x height, top row first
    // Left and top are counted from the screen's top left corner. expectedCanvases indexes the
    // canvas with them unchecked, so left + width and top + height must stay within the screen of
    // the Sequence.
    std::uint32_t left = 0, top = 0, delay = 0;
    // Applied when the next frame arrives: 2 clears this frame's rectangle to transparent, 3
    // brings back the canvas as it was before this frame, and other values leave the picture
    // standing.
    int disposal = 0;
    // -1 means no transparent index. Pixel values are bytes, 0 to 255, so comparing them with -1
    // as int never matches and each pixel is painted.
    int transparent = -1;
};

// The name becomes part of a scratch file name and of a gtest test name, so it may hold only
// letters, digits and underscores and must differ from the other sequences' names.
struct Sequence {
    std::string name;
    std::uint32_t width = 1, height = 1;
    // 0 stands for no global table: setupOf then hands over a null palette, and globalQuads stays
    // empty.
    unsigned globalBits = 0;
    Bytes globalQuads;
    // Passed on as loop_count and expected back unchanged from the frame walk, -1 included.
    int loop = 0;
    std::vector<InputFrame> frames;
};

// gtest finds this by argument-dependent lookup when it prints a test parameter. Without it a
// failure would dump the raw bytes of the struct.
void PrintTo(const Sequence& s, std::ostream* os) {
    *os << s.name;
}

// A linear congruential generator with fixed seeds, so the same data comes out on each run and on
// each call of sequences(). The state wraps modulo 2^32 by unsigned arithmetic.
struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly: multiplier and increment are both odd,
        // so the lowest bit of the state just alternates. Dropping eight bits leaves 24 better
        // ones.
        return state >> 8;
    }
};

// A table of 2^bits entries of four bytes: bits = 3 gives 32 bytes for 8 entries. The fourth byte
// of an entry is zero and takes no number from the generator, so each entry uses three.
Bytes randomQuads(unsigned bits, Random& r) {
    Bytes q(std::size_t{4} << bits, 0);
    for (std::size_t i = 0; i < q.size(); ++i)
        q[i] = i % 4 == 3 ? 0 : static_cast<std::uint8_t>(r.next());
    return q;
}

// A picture of the whole screen: a smooth background of `bits`, with nothing on it.
InputFrame background(std::uint32_t width, std::uint32_t height, unsigned bits,
                      const Bytes& quads) {
    InputFrame f;
    f.width = width;
    f.height = height;
    f.bits = bits;
    f.quads = quads;
    f.pixels.resize(std::size_t{width} * height);
    // Keeps indices inside the table: 3 bits give the mask 7, 8 bits give 255.
    const unsigned mask = (1u << bits) - 1;
    // Steps 8 pixels wide and 4 high, each one index further. Pixel (17, 9) gets 17/8 + 9/4 = 4,
    // which stays 4 with 3 bits and becomes 0 with 1 bit.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            f.pixels[std::size_t{y} * width + x] =
                static_cast<std::uint8_t>(((x / 8) + (y / 4)) & mask);
        }
    }
    return f;
}

// Takes size and table from background and then overwrites each pixel. One number is drawn per
// pixel, so changing a size here shifts the random data of whatever is built afterwards from the
// same generator.
InputFrame noise(std::uint32_t width, std::uint32_t height, unsigned bits, const Bytes& quads,
                 Random& r) {
    InputFrame f = background(width, height, bits, quads);
    for (auto& p : f.pixels) p = static_cast<std::uint8_t>(r.next() & ((1u << bits) - 1));
    return f;
}

// The box is clipped at the right and bottom edges of the frame, and one that starts outside
// paints nothing. The index is not checked against the frame's table; that is up to the caller.
void paintBox(InputFrame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
              std::uint8_t index) {
    for (std::uint32_t y = y0; y < y0 + h && y < f.height; ++y) {
        for (std::uint32_t x = x0; x < x0 + w && x < f.width; ++x)
            f.pixels[std::size_t{y} * f.width + x] = index;
    }
}

// Leaves the frames empty and the loop count at 0, so callers set only what differs. Both by-value
// parameters are moved into the result.
Sequence sequenceOf(std::string name, std::uint32_t width, std::uint32_t height,
                    unsigned globalBits, Bytes globalQuads) {
    Sequence s;
    s.name = std::move(name);
    s.width = width;
    s.height = height;
    s.globalBits = globalBits;
    s.globalQuads = std::move(globalQuads);
    return s;
}

// Tests pick sequences by position: 0, 2, 3 and 8 are used on their own and 0 to 3 by the thread
// test, so new ones belong at the end. One generator runs through the whole list, so a change in
// one block also alters the random data of the blocks after it.
std::vector<Sequence> sequences() {
    std::vector<Sequence> all;
    Random r{7};
    {
        // A screen recording: full-screen frames, a box moving over a still background.
        Sequence s = sequenceOf("moving_sprite", 64, 48, 8, randomQuads(8, r));
        // In the last frame, k = 7, the box covers columns 46 to 55 and rows 31 to 38, still
        // inside 64x48. The background's indices reach only 7 + 11 = 18, so index 200 belongs to
        // the box alone.
        for (int k = 0; k < 8; ++k) {
            InputFrame f = background(64, 48, 8, s.globalQuads);
            paintBox(f, 4 + 6 * k, 3 + 4 * k, 10, 8, 200);
            f.delay = 5;
            s.frames.push_back(f);
        }
        all.push_back(s);
    }
    {
        // Every pixel changes, every frame.
        Sequence s = sequenceOf("full_frame_changes", 33, 21, 8, randomQuads(8, r));
        s.loop = 3;
        // The frames share the global table but draw fresh noise, so there is little an optimiser
        // could leave out.
        for (int k = 0; k < 4; ++k) s.frames.push_back(noise(33, 21, 8, s.globalQuads, r));
        all.push_back(s);
    }
    {
        // Tables of every depth, some the global one, some not; a frame placed inside.
        Sequence s = sequenceOf("changing_palettes", 30, 20, 4, randomQuads(4, r));
        s.loop = -1;
        for (unsigned bits : {1u, 4u, 8u, 4u, 2u, 3u}) {
            // Frame 1 gets the global table itself. Frame 3 has the same depth of 4 bits but a
            // random table of its own, so comparing depths alone would not be enough to tell which
            // frames can do without a local table.
            const Bytes quads =
                bits == 4 && s.frames.size() == 1 ? s.globalQuads : randomQuads(bits, r);
            s.frames.push_back(noise(30, 20, bits, quads, r));
        }
        // Frame 6 lies at columns 20 to 26 and rows 14 to 18 of the 30x20 screen and uses the
        // global table. WritesOnlyWhatChanges checks its place and width.
        InputFrame inner = noise(7, 5, 4, s.globalQuads, r);
        inner.left = 20;
        inner.top = 14;
        s.frames.push_back(inner);
        all.push_back(s);
    }
    {
        // The caller's transparency: sprites with a transparent index and each
        // disposal, over an opaque background, then see-through full-screen frames.
        Sequence s = sequenceOf("input_transparency", 40, 30, 0, {});
        // With no global table in this sequence, each frame has to bring these 8 entries itself.
        const Bytes quads = randomQuads(3, r);
        s.frames.push_back(background(40, 30, 3, quads));
        // One disposal per sprite. The sprites move by 5 and 3 pixels but measure 10x9, so
        // neighbours overlap and a wrongly applied disposal shows up under the next sprite.
        const int disposals[] = {2, 3, 0, 3, 2, 1};
        for (int k = 0; k < 6; ++k) {
            InputFrame f = noise(10, 9, 3, quads, r);
            // A 4x4 hole of the transparent index in the middle of the sprite. The noise also uses
            // values 0 to 7, so single transparent pixels are scattered over the rest.
            paintBox(f, 2, 2, 4, 4, 7);
            f.transparent = 7;
            f.left = 3 + 5 * k;
            f.top = 2 + 3 * k;
            f.disposal = disposals[k];
            f.delay = 2;
            s.frames.push_back(f);
        }
        for (int k = 0; k < 3; ++k) {
            InputFrame f = background(40, 30, 3, quads);
            // The box covers the whole frame with the transparent index 0, so only the 12x9 box
            // painted next is visible. Disposal 2 then clears the full screen, which leaves the
            // second and third of these frames showing nothing but their own box.
            paintBox(f, 0, 0, 40, 30, 0);
            paintBox(f, 5 * k, 4 * k, 12, 9, 5);
            f.transparent = 0;
            f.disposal = 2;
            s.frames.push_back(f);
        }
        all.push_back(s);
    }
    {
        // 1x1 frames: unchanged, changed, cleared, restored.
        Sequence s = sequenceOf("one_pixel", 1, 1, 1, {0, 0, 0, 0, 255, 255, 255, 0});
        // The canvases are black, black, white, black, white. Frame 2 is white and is cleared
        // afterwards; frame 3 paints black on the transparent pixel and is undone by disposal 3;
        // frame 4 paints white again.
        for (int k = 0; k < 5; ++k) {
            InputFrame f;
            f.bits = 1;
            f.quads = s.globalQuads;
            f.pixels = {static_cast<std::uint8_t>(k == 2 || k == 4)};
            f.disposal = k == 2 ? 2 : k == 3 ? 3 : 0;
            f.transparent = k == 3 ? 1 : -1;
            s.frames.push_back(f);
        }
        all.push_back(s);
    }
    {
        // 1x1 frames here and there on a larger screen that starts out transparent.
        Sequence s = sequenceOf("one_pixel_frames", 5, 4, 2, randomQuads(2, r));
        // The places are (0,0), (3,1), (1,2), (4,3), (2,0) and (0,1). Frame 3 is cleared again
        // before frame 4 is drawn. Frame 5 has the value 1 with 1 as its transparent index, so it
        // adds a frame that paints nothing.
        for (std::uint32_t k = 0; k < 6; ++k) {
            InputFrame f;
            f.bits = 2;
            f.quads = s.globalQuads;
            f.pixels = {static_cast<std::uint8_t>(k % 4)};
            f.left = (3 * k) % 5;
            f.top = k % 4;
            f.disposal = k == 3 ? 2 : 0;
            f.transparent = k == 5 ? 1 : -1;
            s.frames.push_back(f);
        }
        all.push_back(s);
    }
    {
        // The same frame three times: nothing changes after the first.
        Sequence s = sequenceOf("identical_frames", 16, 16, 8, randomQuads(8, r));
        const InputFrame f = noise(16, 16, 8, s.globalQuads, r);
        // Three copies must come back as three frames: RoundTrip compares the frame count, so an
        // unchanged frame may not be dropped.
        s.frames = {f, f, f};
        all.push_back(s);
    }
    {
        // All 256 entries of the table change, so no entry is left for the pixels
        // that do not: they are painted again.
        Sequence s = sequenceOf("no_entry_to_spare", 64, 16, 8, randomQuads(8, r));
        InputFrame f = noise(64, 16, 8, s.globalQuads, r);
        s.frames.push_back(f);
        // 320 pixels are the first five rows of 64. Adding 1 changes the index of each of them,
        // and the cast wraps 255 round to 0, which keeps it inside the table.
        for (std::size_t i = 0; i < 256 + 64; ++i)
            f.pixels[i] = static_cast<std::uint8_t>(f.pixels[i] + 1);
        s.frames.push_back(f);
        // The pixel values stay as they are and only the table changes, so colours differ where
        // indices do not. The frame after this one keeps the new table and moves the first five
        // rows on by one.
        f.quads = randomQuads(8, r);  // and the same with a table of its own
        s.frames.push_back(f);
        for (std::size_t i = 0; i < 256 + 64; ++i)
            f.pixels[i] = static_cast<std::uint8_t>(f.pixels[i] + 1);
        s.frames.push_back(f);
        all.push_back(s);
    }
    {
        // A large first frame, then small changes.
        Sequence s = sequenceOf("large_first_frame", 3000, 2000, 8, randomQuads(8, r));
        // Six million pixels, which gives enough output for FailingWriteCallbackSpendsTheAnimation
        // to be refused at different points.
        InputFrame f = background(3000, 2000, 8, s.globalQuads);
        s.frames.push_back(f);
        paintBox(f, 2900, 1900, 50, 40, 9);
        s.frames.push_back(f);
        // Twenty by ten pixels at (1, 1990), ending exactly on the bottom edge of the 2000 rows.
        InputFrame small = noise(20, 10, 8, s.globalQuads, r);
        small.left = 1;
        small.top = 1990;
        s.frames.push_back(small);
        all.push_back(s);
    }
    return all;
}

// The canvases the frames make under the composition rules, as BGRA with
// transparent pixels all zero: what every reader must show.
std::vector<Bytes> expectedCanvases(const Sequence& s) {
    // The reference the readers are held to, computed from the input frames alone without any
    // encoder or decoder. For each frame the steps are: apply the disposal of the one before, save
    // the canvas, paint, and keep a copy.
    const std::size_t pixels = std::size_t{s.width} * s.height;
    Bytes canvas(4 * pixels, 0), before;
    std::vector<Bytes> out;
    // The disposal of a frame takes effect only when the next one comes, so the canvas kept for a
    // frame shows it before it is disposed of, and the disposal of the final frame has no effect.
    const InputFrame* last = nullptr;
    for (const InputFrame& f : s.frames) {
        if (last && last->disposal == 2) {
            for (std::uint32_t y = 0; y < last->height; ++y) {
                // Clears to transparent, not to a background colour. The offset is in bytes: on a
                // screen 5 wide, a frame at (4, 3) starts at 4 * (3 * 5 + 4) = 76.
                std::fill_n(canvas.begin() + 4 * ((last->top + y) * s.width + last->left),
                            4 * last->width, 0);
            }
        } else if (last && last->disposal == 3) {
            canvas = before;
        }
        // Taken after the disposal of the last frame and before this one is painted. Saved later,
        // disposal 3 would bring back the very frame it should remove.
        before = canvas;
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const int i = f.pixels[std::size_t{y} * f.width + x];
                // A transparent pixel leaves colour and alpha of the canvas alone, so what earlier
                // frames painted shows through.
                if (i == f.transparent) continue;
                std::uint8_t* c = &canvas[4 * ((f.top + y) * s.width + f.left + x)];
                // Table and canvas both store blue, green, red, so three bytes can be copied as
                // they are. The fourth byte of the table entry is 0 and must not become the alpha.
                std::copy_n(&f.quads[4 * i], 3, c);
                c[3] = 255;
            }
        }
        out.push_back(canvas);
        last = &f;
    }
    return out;
}

// The picture only points into the frame, so the frame must outlive it and keep its vectors
// unchanged meanwhile. Rows are packed, with a stride equal to the width.
dorvex_picture pictureOf(const InputFrame& f) {
    dorvex_picture p = dorvex_picture_init();
    p.width = f.width;
    p.height = f.height;
    p.bits_per_pixel = f.bits;
    p.pixels = f.pixels.data();
    p.stride = f.width;
    p.palette = f.quads.data();
    return p;
}

dorvex_frame_options setupOf(const InputFrame& f) {
    dorvex_frame_options fs = dorvex_frame_options_init();
    fs.left = f.left;
    fs.top = f.top;
    fs.delay = f.delay;
    fs.disposal = f.disposal;
    fs.transparent = f.transparent;
    return fs;
}

// global_palette points into the Sequence, which therefore has to stay alive while the options are
// in use.
dorvex_animation_options setupOf(const Sequence& s, unsigned flags) {
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = s.width;
    a.screen_height = s.height;
    a.loop_count = s.loop;
    a.global_bits = s.globalBits;
    a.global_palette = s.globalBits ? s.globalQuads.data() : nullptr;
    a.flags = flags;
    return a;
}

// Takes over the block: it is copied and then released with the library's own free function, so
// the caller must not use the pointer again. A null pointer gives an empty result.
Bytes takeMemory(void* data, std::size_t size) {
    Bytes out;
    if (data) out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    dorvex_free(data);
    return out;
}

// The sequence written into memory; empty when a call failed.
Bytes encode(const Sequence& s, unsigned flags) {
    dorvex_encoder* e = dorvex_encoder_new();
    const dorvex_animation_options a = setupOf(s, flags);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns Bytes. After a failed call the function still goes on to
    // finish and to free the encoder.
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    for (const InputFrame& f : s.frames) {
        const dorvex_picture p = pictureOf(f);
        const dorvex_frame_options fs = setupOf(f);
        EXPECT_EQ(dorvex_encoder_add_frame(e, &p, &fs), DORVEX_OK);
    }
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
    // The encoder goes first and its result is read afterwards, so this relies on the finished
    // block not belonging to the encoder.
    dorvex_encoder_free(e);
    return takeMemory(gif, size);
}

// BGRA with transparent pixels zero, from RGBA.
Bytes bgraOfRgba(const Bytes& rgba) {
    Bytes out(rgba.size(), 0);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // Readers may leave any colour under a fully transparent pixel. Leaving those as zeros
        // makes them equal to the pixels of expectedCanvases, so whole buffers can be compared.
        if (rgba[i + 3] == 0) continue;
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    return out;
}

// The first pixel where two canvases differ, for messages.
std::string firstDifference(const Bytes& a, const Bytes& b, std::uint32_t width) {
    // The loop below indexes b by the size of a, so unequal sizes have to be dealt with first.
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            // From byte to pixel: byte 30 belongs to pixel 7, which is (2, 1) on a screen 5 wide.
            const std::size_t p = i / 4;
            auto bgra = [&](const Bytes& c) {
                return std::to_string(c[4 * p]) + "," + std::to_string(c[4 * p + 1]) + "," +
                       std::to_string(c[4 * p + 2]) + "," + std::to_string(c[4 * p + 3]);
            };
            return "pixel (" + std::to_string(p % width) + ", " + std::to_string(p / width) +
                   "): " + bgra(a) + " against " + bgra(b);
        }
    }
    return "none";
}

// The parameter is a sequence and the animation flags, so each sequence runs once optimised and
// once plain.
class RoundTrip : public testing::TestWithParam<std::tuple<Sequence, unsigned>> {};

// Encodes once and shows the same bytes to three readers. The frame walk is compared pixel by
// pixel with the reference, then ImageMagick is, and giflib has to read the file to its end and
// find the same number of frames.
TEST_P(RoundTrip, ReadersShowTheFramesGiven) {
    const Sequence& s = std::get<0>(GetParam());
    const unsigned flags = std::get<1>(GetParam());
    const Bytes gif = encode(s, flags);
    ASSERT_FALSE(gif.empty());
    const std::vector<Bytes> expected = expectedCanvases(s);

    const Walk w = walkMemory(gif, Take::Canvas);
    EXPECT_EQ(w.end, DORVEX_END);
    EXPECT_EQ(w.animation.loop_count, s.loop);
    EXPECT_EQ(w.animation.screen_width, s.width);
    // An ASSERT, since the loop below uses one index for the walk's frames and for the expected
    // canvases.
    ASSERT_EQ(w.frames.size(), s.frames.size());
    for (std::size_t k = 0; k < w.frames.size(); ++k) {
        EXPECT_EQ(w.frames[k].status, DORVEX_OK);
        EXPECT_EQ(w.frames[k].info.delay, s.frames[k].delay);
        // Compared inside EXPECT_TRUE so that gtest does not print two whole canvases on failure;
        // for the largest sequence that would be 24 million bytes each. firstDifference names one
        // pixel in their place and runs only when the check fails.
        EXPECT_TRUE(w.frames[k].pixels == expected[k])
            << "frame " << k << ": " << firstDifference(w.frames[k].pixels, expected[k], s.width);
    }

    ScratchFile file("animation-" + s.name + ".gif");
    writeFile(file.path(), gif);
    const auto im = coalesced(file.path(), s.width, s.height);
    // The result is empty when convert could not be run, and this fails the test instead of
    // skipping the comparison.
    ASSERT_TRUE(im.has_value()) << "convert did not run";
    ASSERT_EQ(im->size(), s.frames.size());
    // ImageMagick starts with the background colour, opaque, where browsers start
    // transparent: a pixel that no frame so far has painted is compared on our side
    // alone (it must be transparent).
    std::vector<bool> painted(std::size_t{s.width} * s.height, false);
    for (std::size_t k = 0; k < im->size(); ++k) {
        for (std::size_t i = 0; i < painted.size(); ++i) {
            // Once set, a flag stays set. A pixel that was painted and then cleared by disposal 2
            // is therefore still compared, and ImageMagick too must show it as transparent.
            if (expected[k][4 * i + 3]) painted[i] = true;
        }
        Bytes theirs = bgraOfRgba((*im)[k]);
        for (std::size_t i = 0; i < painted.size(); ++i) {
            if (!painted[i]) std::fill_n(&theirs[4 * i], 4, 0);
        }
        EXPECT_TRUE(theirs == expected[k])
            << "ImageMagick, frame " << k << ": " << firstDifference(theirs, expected[k], s.width);
    }

    int error = 0;
    GifFileType* g = DGifOpenFileName(file.c_str(), &error);
    ASSERT_NE(g, nullptr);
    // Slurp decodes the picture data of all frames, so it also checks the compressed streams and
    // not only the block structure.
    EXPECT_EQ(DGifSlurp(g), GIF_OK);
    EXPECT_EQ(static_cast<std::size_t>(g->ImageCount), s.frames.size());
    DGifCloseFile(g, &error);
}

INSTANTIATE_TEST_SUITE_P(Sequences, RoundTrip,
                         testing::Combine(testing::ValuesIn(sequences()),
                                          testing::Values(0u, unsigned{DORVEX_ANIMATION_PLAIN})),
                         [](const auto& info) {
                             // gtest needs unique names, and the two flag values share a sequence
                             // name, so the suffix keeps them apart.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "_plain" : "_optimised");
                         });

// Optimising pays where frames share most pixels, and a plain frame is written as
// given (its own rectangle, a local table when its table is not the global one).
TEST(Optimiser, WritesOnlyWhatChanges) {
    const auto all = sequences();
    const Sequence& sprite = all[0];
    const Bytes optimised = encode(sprite, 0);
    const Bytes plain = encode(sprite, DORVEX_ANIMATION_PLAIN);
    // The optimised file must be less than half the plain one, a loose bound that does not tie the
    // test to exact sizes.
    EXPECT_LT(optimised.size() * 2, plain.size());
    const Walk w = walkMemory(optimised, Take::Skip);
    ASSERT_EQ(w.frames.size(), 8u);
    // Starts at 1, because the first frame has nothing before it to be compared with and covers
    // the full screen.
    for (std::size_t k = 1; k < w.frames.size(); ++k) {
        // The box moves 6 right and 4 down: old and new place together.
        EXPECT_EQ(w.frames[k].info.width, 16u) << k;
        EXPECT_EQ(w.frames[k].info.height, 12u) << k;
        // The frames use the global table, and cutting them down must not cost them a local one.
        EXPECT_EQ(w.frames[k].info.local_table, 0) << k;
    }
    const Walk p = walkMemory(encode(all[2], DORVEX_ANIMATION_PLAIN), Take::Skip);
    ASSERT_EQ(p.frames.size(), 7u);
    EXPECT_EQ(p.frames[0].info.local_table, 1);
    // Frame 0 was given with 1 bit, hence 2 colours, while the global table has 16.
    EXPECT_EQ(p.frames[0].info.colours, 2u);
    EXPECT_EQ(p.frames[1].info.local_table, 0);  // the global table itself
    EXPECT_EQ(p.frames[6].info.left, 20u);
    EXPECT_EQ(p.frames[6].info.width, 7u);
}

// The unchanged pixels inside a frame's rectangle are left to the canvas where that
// is smaller: two corners changing on noise leave the noise between them, while
// noise of two colours redrawn whole is painted whole (leaving the pixels that
// happen to keep their colour would add a third value to the noise).
TEST(Optimiser, LeavesUnchangedPixelsWhereThatIsSmaller) {
    Random r{11};
    Sequence corners = sequenceOf("corners", 64, 64, 8, randomQuads(8, r));
    InputFrame f = noise(64, 64, 8, corners.globalQuads, r);
    corners.frames.push_back(f);
    // Two 4x4 boxes in opposite corners: at most 32 of the 4096 pixels change, yet the rectangle
    // around them is the whole 64x64 screen.
    paintBox(f, 0, 0, 4, 4, 1);
    paintBox(f, 60, 60, 4, 4, 2);
    corners.frames.push_back(f);
    Sequence redrawn = sequenceOf("redrawn", 64, 64, 1, randomQuads(1, r));
    for (int k = 0; k < 2; ++k) {
        InputFrame g = background(64, 64, 1, redrawn.globalQuads);
        // The shift picks a high bit of the state. In this generator bit n repeats after 2^(n+1)
        // steps, so the lowest bit next() returns, bit 8, repeats after 512. A frame takes 4096
        // numbers, so that bit would make the second frame equal to the first. Bit 20 repeats only
        // after about two million.
        for (auto& v : g.pixels) v = (r.next() >> 12) & 1;
        redrawn.frames.push_back(g);
    }
    const Walk c = walkMemory(encode(corners, 0), Take::Skip);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[1].info.width, 64u);
    // A transparent index in a frame given without one shows that unchanged pixels were left to
    // the canvas.
    EXPECT_GE(c.frames[1].info.transparent, 0);
    const Walk d = walkMemory(encode(redrawn, 0), Take::Skip);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[1].info.width, 64u);
    EXPECT_EQ(d.frames[1].info.transparent, -1);
}

// ---- One frame is a single picture ----

TEST(OneFrame, IsTheSinglePictureEncode) {
    // Rows may be stored bottom up and padded, which the packed pictures of the other tests do not
    // cover. The cases also span depths 1, 2, 4 and 8.
    struct Case {
        int width, height, bpp;
        Fill fill;
        bool bottomUp;
        std::size_t pad;
    };
    for (const Case& c :
         {Case{1, 1, 1, Fill::Flat, false, 0}, Case{37, 13, 2, Fill::Random, true, 3},
          Case{64, 40, 4, Fill::Gradient, false, 1}, Case{300, 200, 8, Fill::Random, true, 0},
          Case{255, 3, 8, Fill::Stripes, false, 9}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bpp));
        const Picture src = makePicture(c.width, c.height, c.bpp, c.fill, 3);
        const std::size_t stride = c.width + c.pad;
        // Padding bytes hold 0xEE rather than 0, so an encoder that took padding for pixels would
        // not go unnoticed.
        Bytes pixels(stride * c.height, 0xEE);
        for (int y = 0; y < c.height; ++y) {
            const int line = c.bottomUp ? c.height - 1 - y : y;
            std::copy_n(&src.pixels[std::size_t(y) * c.width], c.width, &pixels[line * stride]);
        }
        // Turns red, green, blue triples into the blue, green, red, 0 entries the library takes.
        // The table has to be complete before its address goes into the picture, since a growing
        // vector may move.
        Bytes quads;
        for (std::size_t i = 0; i < src.rgb.size(); i += 3)
            quads.insert(quads.end(), {src.rgb[i + 2], src.rgb[i + 1], src.rgb[i], 0});
        dorvex_picture p = dorvex_picture_init();
        p.width = c.width;
        p.height = c.height;
        p.bits_per_pixel = c.bpp;
        p.pixels = pixels.data();
        p.stride = stride;
        p.bottom_up = c.bottomUp;
        p.palette = quads.data();

        ScratchFile legacy("animation-one-frame.gif");
        // The temporary DIB lives until the end of the full expression, so its data stays valid
        // during the call.
        ASSERT_EQ(GIFENCODE(legacy.c_str(), encoderDib(src).data()), 1);
        const Bytes single = readFile(legacy.path());
        for (unsigned flags : {0u, unsigned{DORVEX_ANIMATION_PLAIN}}) {
            dorvex_encoder* e = dorvex_encoder_new();
            dorvex_animation_options a = dorvex_animation_options_init();
            a.screen_width = c.width;
            a.screen_height = c.height;
            // No loop count, and the picture's own table as the global one: with this setup the
            // animation must match the single picture byte for byte, under either flag.
            a.loop_count = -1;
            a.global_bits = c.bpp;
            a.global_palette = p.palette;
            a.flags = flags;
            ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
            ASSERT_EQ(dorvex_encoder_add_frame(e, &p, nullptr), DORVEX_OK);
            void* gif = nullptr;
            std::size_t size = 0;
            ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
            EXPECT_EQ(takeMemory(gif, size), single) << "flags " << flags;
            dorvex_encoder_free(e);
        }
    }
}

// ---- Refused calls ----

struct Fixture1 {
    // Sixteen bytes are 4 entries, a full table for 2 bits, and the 6 pixels are 3x2 of index 1.
    // The round brackets matter: Bytes{16, 0} would be a vector of two elements.
    Bytes quads = Bytes(16, 0);
    Bytes pixels = Bytes(6, 1);
    // The result points into this object, which must stay alive while the picture is used.
    dorvex_picture picture() const {
        dorvex_picture p = dorvex_picture_init();
        p.width = 3;
        p.height = 2;
        p.bits_per_pixel = 2;
        p.pixels = pixels.data();
        p.stride = 3;
        p.palette = quads.data();
        return p;
    }
};

// One column and one row larger than the 3x2 picture of Fixture1, so that picture fits at (1, 1)
// but not at left = 2 or top = 2.
dorvex_animation_options smallScreen() {
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = 4;
    a.screen_height = 3;
    a.loop_count = 0;
    return a;
}

TEST(Errors, SetupsRefused) {
    dorvex_encoder* e = dorvex_encoder_new();
    const Bytes quads(16, 0);
    // Each entry spoils one field of a setup that is otherwise accepted, so a refusal can only
    // come from that field.
    const std::function<void(dorvex_animation_options&)> bad[] = {
        [](auto& a) { a.size = DORVEX_ANIMATION_OPTIONS_MIN_SIZE - 1; },
        [](auto& a) { a.screen_width = 0; },
        [](auto& a) { a.screen_height = 32768; },
        [](auto& a) { a.loop_count = -2; },
        [](auto& a) { a.loop_count = 65536; },
        [](auto& a) { a.global_bits = 9; },
        [](auto& a) { a.global_bits = 2; },  // without a table
        [](auto& a) { a.flags = 2; },
    };
    for (const auto& change : bad) {
        // A fresh copy each time, so the changes do not add up.
        dorvex_animation_options a = smallScreen();
        change(a);
        EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_ERR_ARGUMENT);
    }
    const dorvex_animation_options a = smallScreen();
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(nullptr, &a), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_begin_animation_file(e, &a, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_begin_animation_stream(e, &a, nullptr, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_begin_animation_file(e, &a, "/nonexistent-folder/x.gif"),
              DORVEX_ERR_OPEN);
    // No animation under way.
    Fixture1 f;
    const dorvex_picture p = f.picture();
    // ERR_STATE here also shows that none of the refused begin calls above left an animation under
    // way.
    EXPECT_EQ(dorvex_encoder_add_frame(e, &p, nullptr), DORVEX_ERR_STATE);
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_ERR_STATE);
    // One at a time, and no single-picture encode meanwhile.
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_ERR_STATE);
    EXPECT_EQ(dorvex_encoder_encode_memory(e, &p, &gif, &size), DORVEX_ERR_STATE);
    // Arguments are checked before the state: with an animation under way, a null picture is still
    // ERR_ARGUMENT, not ERR_STATE. The next line shows the same for begin.
    EXPECT_EQ(dorvex_encoder_encode_memory(e, nullptr, &gif, &size), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_finish_animation(e, nullptr, &size),
              DORVEX_ERR_ARGUMENT);  // still under way
    // ERR_NO_IMAGE and not ERR_STATE proves that the refused finish before it did not end the
    // animation. This call does end it, though it fails, since the single-picture encode below
    // works again.
    EXPECT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_ERR_NO_IMAGE);  // no frame
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(dorvex_encoder_encode_memory(e, &p, &gif, &size), DORVEX_OK);
    dorvex_free(gif);
    dorvex_encoder_free(e);
}

TEST(Errors, FramesRefusedAndTheAnimationGoesOn) {
    Fixture1 f;
    const dorvex_picture good = f.picture();
    struct Bad {
        const char* what;
        std::function<void(dorvex_picture&, dorvex_frame_options&)> change;
    };
    // Each change is applied to a 3x2 picture at (1, 1) on the 4x3 screen, which fits exactly.
    // With left = 2 the right edge is 5, beyond 4; with top = 2 the bottom is 4, beyond 3.
    // 0xFFFFFFFF + 3 wraps to 2 in 32 bits, so a plain sum would pass the test. The first entry
    // raises the stride as well, so that only the width is wrong.
    const Bad bad[] = {
        {"wider than the screen", [](auto& p, auto&) { p.width = 5, p.stride = 5; }},
        {"past the right edge", [](auto&, auto& s) { s.left = 2; }},
        {"past the bottom edge", [](auto&, auto& s) { s.top = 2; }},
        {"placed far outside", [](auto&, auto& s) { s.left = 0xFFFFFFFFu; }},
        {"no pixels", [](auto& p, auto&) { p.height = 0; }},
        {"depth 0", [](auto& p, auto&) { p.bits_per_pixel = 0; }},
        {"depth 9", [](auto& p, auto&) { p.bits_per_pixel = 9; }},
        {"stride below width", [](auto& p, auto&) { p.stride = 2; }},
        {"transparent outside the table", [](auto&, auto& s) { s.transparent = 4; }},
        {"transparent below -1", [](auto&, auto& s) { s.transparent = -2; }},
        {"disposal 4", [](auto&, auto& s) { s.disposal = 4; }},
        {"delay 65536", [](auto&, auto& s) { s.delay = 65536; }},
        {"size too small", [](auto&, auto& s) { s.size = DORVEX_FRAME_OPTIONS_MIN_SIZE - 1; }},
        {"pixel outside the table", [](auto& p, auto&) { p.bits_per_pixel = 1; }},
    };
    for (unsigned flags : {0u, unsigned{DORVEX_ANIMATION_PLAIN}}) {
        dorvex_encoder* e = dorvex_encoder_new();
        dorvex_animation_options a = smallScreen();
        a.flags = flags;
        // Refused frames must not count towards this limit: after all the refusals below, two good
        // frames still fit and only the third is turned away.
        a.max_frames = 2;
        ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
        Fixture1 mixed;  // pixel values 0..3: too many for one bit
        for (std::size_t i = 0; i < mixed.pixels.size(); ++i)
            mixed.pixels[i] = static_cast<std::uint8_t>(i % 4);
        for (const Bad& b : bad) {
            dorvex_picture p = mixed.picture();
            dorvex_frame_options s = dorvex_frame_options_init();
            // The last column and row, where the unchanged picture would be accepted.
            s.left = s.top = 1;
            b.change(p, s);
            EXPECT_EQ(dorvex_encoder_add_frame(e, &p, &s), DORVEX_ERR_ARGUMENT) << b.what;
        }
        EXPECT_EQ(dorvex_encoder_add_frame(e, nullptr, nullptr), DORVEX_ERR_ARGUMENT);
        dorvex_frame_options corner = dorvex_frame_options_init();
        corner.left = corner.top = 1;
        corner.delay = 7;
        EXPECT_EQ(dorvex_encoder_add_frame(e, &good, &corner), DORVEX_OK);
        EXPECT_EQ(dorvex_encoder_add_frame(e, &good, nullptr), DORVEX_OK);
        EXPECT_EQ(dorvex_encoder_add_frame(e, &good, nullptr), DORVEX_ERR_ARGUMENT);  // the third
        void* gif = nullptr;
        std::size_t size = 0;
        // Finishing works although the last add was refused, and the file holds the two accepted
        // frames. The delay of 7 confirms that the first of them is the one placed in the corner.
        ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
        const Walk w = walkMemory(takeMemory(gif, size), Take::Canvas);
        ASSERT_EQ(w.frames.size(), 2u);
        EXPECT_EQ(w.frames[0].info.delay, 7u);
        dorvex_encoder_free(e);
    }
}

// ---- Outputs ----

std::ptrdiff_t DORVEX_CALL collect(void* user, const void* data, std::size_t size) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data),
                static_cast<const std::uint8_t*>(data) + size);
    return static_cast<std::ptrdiff_t>(size);
}

// Takes `budget` bytes, then refuses.
struct Budget {
    // Shared between spend and the test, which reads it after the encoder has finished. Calls made
    // after the first refusal are counted apart so that the test can insist on none.
    std::size_t left;
    int calls = 0;
    bool refused = false;
    int callsAfterRefusal = 0;
};
std::ptrdiff_t DORVEX_CALL spend(void* user, const void*, std::size_t size) {
    auto& b = *static_cast<Budget*>(user);
    ++b.calls;
    if (b.refused) ++b.callsAfterRefusal;
    // A piece is taken whole or not at all. With 16384 left, a piece of 16384 bytes is accepted
    // and leaves 0, and the next non-empty one gets -1.
    if (size > b.left) {
        b.refused = true;
        return -1;
    }
    b.left -= size;
    return static_cast<std::ptrdiff_t>(size);
}

// Stops at the first failure and returns its status without a gtest check, so it also serves the
// tests in which a failure is expected. encode, by contrast, reports any failing call.
int addAll(dorvex_encoder* e, const Sequence& s) {
    for (const InputFrame& f : s.frames) {
        const dorvex_picture p = pictureOf(f);
        const dorvex_frame_options fs = setupOf(f);
        const int status = dorvex_encoder_add_frame(e, &p, &fs);
        if (status != DORVEX_OK) return status;
    }
    return DORVEX_OK;
}

// The list includes "." and "..", and is empty when the folder cannot be opened.
std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(Outputs, FileStreamAndMemoryHoldTheSameBytes) {
    // A copy, not a reference: the vector it comes from is gone at the end of the statement.
    const Sequence s = sequences()[3];
    const Bytes memory = encode(s, 0);
    dorvex_encoder* e = dorvex_encoder_new();
    const dorvex_animation_options a = setupOf(s, 0);

    Bytes streamed;
    ASSERT_EQ(dorvex_encoder_begin_animation_stream(e, &a, collect, &streamed), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    // A stream has no block to hand back, so both output pointers may be null here, as with the
    // file below.
    ASSERT_EQ(dorvex_encoder_finish_animation(e, nullptr, nullptr), DORVEX_OK);
    EXPECT_EQ(streamed, memory);

    // A file appears only when the animation is finished; a cancelled one leaves
    // the old file and no temporary.
    const std::string folder = tempDir() + "/animation-outputs";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/out.gif";
    // Known old content in a folder of the test's own: the content tells whether the file was
    // replaced, and the number of entries gives away a temporary file left behind.
    writeFile(path, {'o', 'l', 'd'});
    ASSERT_EQ(dorvex_encoder_begin_animation_file(e, &a, path.c_str()), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    // All frames are in, but the target still has its old content until finish is called.
    EXPECT_EQ(readFile(path), (Bytes{'o', 'l', 'd'}));
    dorvex_encoder_cancel_animation(e);
    EXPECT_EQ(readFile(path), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(folderEntries(folder).size(), 3u);  // ".", ".." and out.gif
    ASSERT_EQ(dorvex_encoder_begin_animation_file(e, &a, path.c_str()), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    ASSERT_EQ(dorvex_encoder_finish_animation(e, nullptr, nullptr), DORVEX_OK);
    EXPECT_EQ(readFile(path), memory);
    // Freeing the encoder mid-way is a cancel.
    ASSERT_EQ(dorvex_encoder_begin_animation_file(e, &a, path.c_str()), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    dorvex_encoder_free(e);
    EXPECT_EQ(readFile(path), memory);
    EXPECT_EQ(folderEntries(folder).size(), 3u);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

TEST(Outputs, FailingWriteCallbackSpendsTheAnimation) {
    const Sequence s = sequences()[8];  // the large one: many 16 KiB pieces
    const Bytes whole = encode(s, 0);
    // The budgets place the refusal at the first piece, early on, half way, and at the very end,
    // where one missing byte makes the last piece too large.
    for (std::size_t budget :
         {std::size_t{0}, std::size_t{16384}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        dorvex_encoder* e = dorvex_encoder_new();
        const dorvex_animation_options a = setupOf(s, 0);
        Budget b{budget};
        const int begun = dorvex_encoder_begin_animation_stream(e, &a, spend, &b);
        ASSERT_EQ(begun, DORVEX_OK);  // the header waits in the buffer
        const int added = addAll(e, s);
        // Where the refusal surfaces depends on the budget: while frames are being added, or only
        // when finish writes out what is still buffered.
        EXPECT_TRUE(added == DORVEX_OK || added == DORVEX_ERR_WRITE);
        if (added == DORVEX_ERR_WRITE) {
            Fixture1 f;
            const dorvex_picture p = f.picture();
            // The picture itself is valid, so ERR_WRITE shows that the earlier failure is kept and
            // reported again.
            EXPECT_EQ(dorvex_encoder_add_frame(e, &p, nullptr), DORVEX_ERR_WRITE);
        }
        EXPECT_EQ(dorvex_encoder_finish_animation(e, nullptr, nullptr), DORVEX_ERR_WRITE);
        EXPECT_TRUE(b.refused);
        EXPECT_EQ(b.callsAfterRefusal, 0);
        // The encoder is usable again.
        void* gif = nullptr;
        std::size_t size = 0;
        // The same encoder starts over, and equal bytes show that nothing of the failed animation
        // is left in its state.
        ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
        ASSERT_EQ(addAll(e, s), DORVEX_OK);
        ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
        EXPECT_EQ(takeMemory(gif, size), whole);
        dorvex_encoder_free(e);
    }
}

// Encoders share nothing: four threads, each with its own, write the same bytes as
// one thread does.
TEST(Outputs, EncodersOnThreadsAtOnce) {
    const std::vector<Sequence> all = sequences();
    std::vector<Bytes> alone;
    for (std::size_t k = 0; k < 4; ++k) alone.push_back(encode(all[k], 0));
    // Sized before the threads start, so no element moves. Each thread writes only its own element
    // and only reads the shared sequences, so no lock is needed.
    std::vector<Bytes> together(4);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < 4; ++k) {
        // k is captured by value because the loop changes it while threads are running; the
        // vectors are captured by reference.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 5; ++round) together[k] = encode(all[k], 0);
        });
    }
    // Joining first makes the threads' results visible here and keeps the captured vectors alive
    // for as long as they are used.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(together, alone);
}

// ---- Failing allocations ----

using platform::faults::Op;
namespace faults = platform::faults;

// Each allocation of an animation's encode fails in turn: the result is either the
// normal one or DORVEX_ERR_NO_MEMORY, with no memory, block or file kept.
TEST(Faults, EveryAllocationFailsInTurn) {
    const Sequence s = sequences()[3];  // with disposal 3: the restore buffer too
    const std::string path = tempDir() + "/animation-faults.gif";
    for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file" : "memory");
        // One complete encode, returning the first status that was not OK together with the bytes
        // produced. The target is unlinked first, so a file found afterwards was written by this
        // run.
        const auto run = [&]() -> std::pair<int, Bytes> {
            ::unlink(path.c_str());
            dorvex_encoder* e = dorvex_encoder_new();
            if (!e) return {DORVEX_ERR_NO_MEMORY, {}};
            const dorvex_animation_options a = setupOf(s, 0);
            int status = toFile ? dorvex_encoder_begin_animation_file(e, &a, path.c_str())
                                : dorvex_encoder_begin_animation_memory(e, &a);
            void* gif = nullptr;
            std::size_t size = 0;
            if (status == DORVEX_OK) status = addAll(e, s);
            // Called even when begin or add failed. The earlier status is kept, so a follow-on
            // error from finish does not hide the cause.
            const int finished = dorvex_encoder_finish_animation(e, &gif, &size);
            if (status == DORVEX_OK) status = finished;
            if (status != DORVEX_ERR_NO_MEMORY) {
                EXPECT_EQ(finished, status);
            }
            dorvex_encoder_free(e);
            Bytes out =
                toFile ? (fileExists(path) ? readFile(path) : Bytes{}) : takeMemory(gif, size);
            return {status, out};
        };
        faults::reset();
        // Measured before the normal run, whose bytes are still held at the later checks, so the
        // counter has to leave the test's own vectors out.
        const std::size_t heap = faults::liveHeapBlocks();
        const auto normal = run();
        ASSERT_EQ(normal.first, DORVEX_OK);
        // The normal run's count sets the range of the loop below, which lets each of its heap
        // calls fail once, numbered from 1.
        const long heapCalls = faults::calls(Op::Heap);
        EXPECT_GT(heapCalls, 3);
        long noMemory = 0;
        for (long n = 1; n <= heapCalls; ++n) {
            SCOPED_TRACE("heap call " + std::to_string(n) + " fails");
            faults::reset();
            faults::failNth(Op::Heap, n);
            const auto got = run();
            // Disarms the fault before anything is checked, so that it cannot strike in the code
            // after the run.
            faults::reset();
            if (got.first == DORVEX_ERR_NO_MEMORY) {
                ++noMemory;
                EXPECT_TRUE(got.second.empty());
            } else {
                // Some failures may be survived, but then status and bytes must both equal the
                // normal run; a success with different output does not pass.
                EXPECT_EQ(got, normal);
            }
            EXPECT_EQ(faults::liveHeapBlocks(), heap);
            EXPECT_TRUE(noLiveBlocks());
        }
        // Guards against a test that passes because no injected failure ever reached the encoder.
        EXPECT_GT(noMemory, 3);
        ::unlink(path.c_str());
    }
}

}  // namespace
}  // namespace dvx::test
