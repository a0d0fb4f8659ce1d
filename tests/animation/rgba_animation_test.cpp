// SPDX-License-Identifier: MIT
// Animations of true-colour frames (dorvex_encoder_add_rgba_frame): the frames read
// back through the library's frame walk against their sources (still pixels
// unchanged, drift followed, alpha, the three palette choices, few colours
// exactly), the same bytes on any number of threads, progress, refused calls, and
// failures that leave no file and no memory behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "frames/frames_support.h"
#include "platform/fault_injection.h"
#include "robustness/robustness_support.h"

namespace dvx::test {
namespace {

// Frames of RGBA, top line first, all of one size.
struct Scene {
    std::string name;
    std::uint32_t width = 0, height = 0;
    std::vector<Bytes> frames;
};

struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

void setPixel(Bytes& f, std::uint32_t width, std::uint32_t x, std::uint32_t y, std::uint8_t r,
              std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    std::uint8_t* p = f.data() + 4 * (std::size_t{y} * width + x);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

// A smooth background of thousands of colours (so the frames are dithered), a box
// of noise moving over it, and a patch whose colour drifts up one level a frame.
Scene movingBox(std::uint32_t frames = 12) {
    Scene s{"moving_box", 96, 64, {}};
    Random r{11};
    for (std::uint32_t t = 0; t < frames; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(x * 255 / 95),
                         static_cast<std::uint8_t>(y * 255 / 63),
                         static_cast<std::uint8_t>((x * 3 + y * 2) / 2));
            }
        }
        for (std::uint32_t y = 10; y < 26; ++y) {
            for (std::uint32_t x = 4 + 5 * t; x < 20 + 5 * t && x < s.width; ++x) {
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(r.next()),
                         static_cast<std::uint8_t>(r.next()), static_cast<std::uint8_t>(r.next()));
            }
        }
        for (std::uint32_t y = 40; y < 60; ++y) {
            for (std::uint32_t x = 60; x < 90; ++x) {
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(100 + t), 90,
                         static_cast<std::uint8_t>(80 + x % 7));
            }
        }
        s.frames.push_back(std::move(f));
    }
    return s;
}

// A few colours (stripes scrolling by a pixel a frame): every frame numbered exactly.
Scene fewColours() {
    Scene s{"few_colours", 40, 24, {}};
    static constexpr std::uint8_t kColours[5][3] = {
        {255, 0, 0}, {0, 200, 0}, {10, 20, 250}, {255, 255, 255}, {33, 33, 33}};
    for (std::uint32_t t = 0; t < 6; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                const auto* c = kColours[((x + t) / 3 + (y < 12 ? 0 : 2)) % 5];
                setPixel(f, s.width, x, y, c[0], c[1], c[2]);
            }
        }
        s.frames.push_back(std::move(f));
    }
    return s;
}

dorvex_rgba_picture pictureOf(const Scene& s, const Bytes& f) {
    dorvex_rgba_picture p = dorvex_rgba_picture_init();
    p.width = s.width;
    p.height = s.height;
    p.channels = 4;
    p.pixels = f.data();
    p.stride = std::size_t{s.width} * 4;
    return p;
}

dorvex_animation_options setupOf(const Scene& s, const dorvex_colour_options* colour) {
    dorvex_animation_options a = dorvex_animation_options_init();
    a.screen_width = s.width;
    a.screen_height = s.height;
    a.loop_count = 0;
    a.colour_options = colour;
    return a;
}

dorvex_colour_options colourOptions(int palette, unsigned threads) {
    dorvex_colour_options c = dorvex_colour_options_init();
    c.palette = palette;
    c.threads = threads;
    return c;
}

int addAll(dorvex_encoder* e, const Scene& s) {
    for (const Bytes& f : s.frames) {
        const dorvex_rgba_picture p = pictureOf(s, f);
        dorvex_frame_options fo = dorvex_frame_options_init();
        fo.delay = 4;
        const int status = dorvex_encoder_add_rgba_frame(e, &p, &fo);
        if (status != DORVEX_OK) return status;
    }
    return DORVEX_OK;
}

Bytes takeMemory(void* data, std::size_t size) {
    Bytes out;
    if (data) out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    dorvex_free(data);
    return out;
}

Bytes encode(const Scene& s, const dorvex_colour_options* colour, unsigned flags = 0) {
    dorvex_encoder* e = dorvex_encoder_new();
    dorvex_animation_options a = setupOf(s, colour);
    a.flags = flags;
    EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    EXPECT_EQ(addAll(e, s), DORVEX_OK);
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    return takeMemory(gif, size);
}

// The canvases the frame walk shows (BGRA, top line first), one for each 4
// hundredths of a second (the delay the tests give each frame): a frame that
// changed nothing was written as a longer delay of the one before.
std::vector<Bytes> canvases(const Bytes& gif) {
    const Walk w = walkMemory(gif, Take::Canvas);
    EXPECT_EQ(w.end, DORVEX_END);
    std::vector<Bytes> out;
    for (const WalkedFrame& f : w.frames) {
        EXPECT_EQ(f.status, DORVEX_OK);
        EXPECT_EQ(f.info.delay % 4, 0u);
        for (std::uint32_t k = 0; k < f.info.delay / 4; ++k) out.push_back(f.pixels);
    }
    return out;
}

// The mean error a channel over the opaque pixels of the source, and whether every
// pixel shows alpha as the source asks (nothing below 128, opaque from 128 up).
struct Fidelity {
    double meanError = 0;
    bool alphaRight = true;
};

Fidelity fidelity(const Scene& s, const std::vector<Bytes>& shown) {
    Fidelity out;
    double sum = 0;
    std::size_t count = 0;
    EXPECT_EQ(shown.size(), s.frames.size());
    for (std::size_t t = 0; t < shown.size() && t < s.frames.size(); ++t) {
        const Bytes& src = s.frames[t];
        const Bytes& bgra = shown[t];
        for (std::size_t i = 0; i + 3 < src.size(); i += 4) {
            const bool opaque = src[i + 3] >= 128;
            if (bgra[i + 3] != (opaque ? 255 : 0)) out.alphaRight = false;
            if (!opaque) continue;
            for (int c = 0; c < 3; ++c) sum += std::abs(int{src[i + c]} - int{bgra[i + 2 - c]});
            count += 3;
        }
    }
    out.meanError = count ? sum / static_cast<double>(count) : 0;
    return out;
}

// ---- What the frames show ----

// Where a pixel's source is the same as in the frame before, the canvas shows the
// same colour: no flicker, no dither crawl.
TEST(RgbaFrames, StillPixelsStayAsTheyWere) {
    const Scene s = movingBox();
    for (int palette : {DORVEX_PALETTE_GLOBAL, DORVEX_PALETTE_PER_FRAME}) {
        SCOPED_TRACE("palette " + std::to_string(palette));
        const dorvex_colour_options c = colourOptions(palette, 1);
        const std::vector<Bytes> shown = canvases(encode(s, &c));
        ASSERT_EQ(shown.size(), s.frames.size());
        std::size_t still = 0, moved = 0;
        for (std::size_t t = 1; t < shown.size(); ++t) {
            for (std::size_t i = 0; i < s.frames[t].size(); i += 4) {
                if (std::memcmp(&s.frames[t][i], &s.frames[t - 1][i], 4) != 0) continue;
                ++still;
                if (std::memcmp(&shown[t][i], &shown[t - 1][i], 4) != 0) ++moved;
            }
        }
        EXPECT_GT(still, 40000u);
        EXPECT_EQ(moved, 0u) << "of " << still << " still pixels";
    }
}

// A patch drifting a level a frame is shown following its source: each pixel is
// compared with the source it had when it was last painted, not with the frame
// before (which would keep it as the first frame showed it for ever).
TEST(RgbaFrames, SlowDriftIsFollowed) {
    const Scene s = movingBox(24);  // the patch's red goes from 100 to 123
    const std::vector<Bytes> shown = canvases(encode(s, nullptr));
    ASSERT_EQ(shown.size(), s.frames.size());
    double sum = 0;
    std::size_t count = 0;
    for (std::uint32_t y = 40; y < 60; ++y) {
        for (std::uint32_t x = 60; x < 90; ++x) {
            const std::size_t i = 4 * (std::size_t{y} * s.width + x);
            sum += int{shown.back()[i + 2]} - int{s.frames.back()[i]};
            ++count;
        }
    }
    EXPECT_LT(std::abs(sum / static_cast<double>(count)), 4.0);
}

// At quality 100 a pixel whose source moves by one level is painted again only
// where the frames' colours fit the palette, and then shown exactly; in frames of
// more colours (not shown exactly anyway) it keeps what it shows, so that such
// noise does not flicker with a new dither.
TEST(RgbaFrames, OneLevelChangeAtQuality100) {
    struct Case {
        Scene scene;
        int palette;
        unsigned colours;
        bool fits;
    };
    // A patch whose blue goes up and down a level, frame after frame.
    const auto withPatch = [](Scene s) {
        for (std::uint32_t t = 0; t < s.frames.size(); ++t) {
            for (std::uint32_t y = 2; y < 8; ++y) {
                for (std::uint32_t x = 2; x < 34; ++x) {
                    setPixel(s.frames[t], s.width, x, y, 120, 60,
                             static_cast<std::uint8_t>(90 + t % 2));
                }
            }
        }
        return s;
    };
    // The stripes and the patch are 6 colours a frame: with a transparent entry,
    // just what a palette of 7 holds.
    const Case cases[] = {{withPatch(movingBox(6)), DORVEX_PALETTE_AUTO, 256, false},
                          {withPatch(fewColours()), DORVEX_PALETTE_PER_FRAME, 7, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scene.name);
        dorvex_colour_options c = colourOptions(k.palette, 2);
        c.quality = 100;
        c.colours = k.colours;
        const std::vector<Bytes> shown = canvases(encode(k.scene, &c));
        ASSERT_EQ(shown.size(), k.scene.frames.size());
        if (k.fits) {
            EXPECT_EQ(fidelity(k.scene, shown).meanError, 0.0);
            continue;
        }
        std::size_t moved = 0;
        for (std::size_t t = 1; t < shown.size(); ++t) {
            for (std::uint32_t y = 2; y < 8; ++y) {
                for (std::uint32_t x = 2; x < 34; ++x) {
                    const std::size_t i = 4 * (std::size_t{y} * k.scene.width + x);
                    if (std::memcmp(&shown[t][i], &shown[t - 1][i], 4) != 0) ++moved;
                }
            }
        }
        EXPECT_EQ(moved, 0u);
    }
}

// The mean squared difference of the 3 x 3 means of a shown canvas (BGRA) and of
// its source (RGBA): the error at viewing distance, where dithering counts as the
// mean it makes.
double blurredError(const Scene& s, const Bytes& source, const Bytes& bgra) {
    double sum = 0;
    std::size_t count = 0;
    for (std::uint32_t y = 1; y + 1 < s.height; ++y) {
        for (std::uint32_t x = 1; x + 1 < s.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                int d = 0;
                for (std::uint32_t k = 0; k < 9; ++k) {
                    const std::size_t i =
                        4 * ((y + k / 3 - 1) * std::size_t{s.width} + x + k % 3 - 1);
                    d += int{bgra[i + 2 - c]} - int{source[i + c]};
                }
                sum += static_cast<double>(d) * d / 81;
                ++count;
            }
        }
    }
    return sum / static_cast<double>(count);
}

// A global palette is fitted to what the dithering of its frames asks of it: a
// frame on it is closer at viewing distance than the same picture encoded alone,
// whose palette is the one made from the source colours.
// A picture of many colours, smooth and textured in turn, as a photo is.
Scene texture() {
    Scene s{"texture", 128, 96, {}};
    Random r{5};
    Bytes f(std::size_t{s.width} * s.height * 4);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::uint32_t x = 0; x < s.width; ++x) {
            const double u = x / 11.0, v = y / 9.0;
            const int grain = static_cast<int>(r.next() % 17) - 8;
            const auto channel = [&](double a, double b) {
                const double value = 128 + 70 * std::sin(u * a + v) * std::cos(v * b - u / 3) +
                                     (x > 64 ? grain * 2 : grain / 4);
                return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            };
            setPixel(f, s.width, x, y, channel(0.7, 0.9), channel(0.5, 1.3), channel(1.1, 0.4));
        }
    }
    s.frames.push_back(std::move(f));
    return s;
}

TEST(RgbaFrames, GlobalPaletteFitsTheDithering) {
    const Scene s = texture();
    const dorvex_colour_options c = colourOptions(DORVEX_PALETTE_GLOBAL, 1);
    const std::vector<Bytes> animated = canvases(encode(s, &c));
    ASSERT_EQ(animated.size(), 1u);

    const dorvex_rgba_picture picture = pictureOf(s, s.frames[0]);
    dorvex_encoder* e = dorvex_encoder_new();
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(e, &picture, &c, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    const Walk alone = walkMemory(takeMemory(gif, size), Take::Canvas);
    ASSERT_EQ(alone.frames.size(), 1u);

    const double fitted = blurredError(s, s.frames[0], animated[0]);
    const double plain = blurredError(s, s.frames[0], alone.frames[0].pixels);
    EXPECT_LT(fitted, 0.8 * plain) << plain << " -> " << fitted;
}

// Pixels of alpha below 128 show nothing: where a frame hides what the frame before
// showed, where it shows what was hidden, and where it stays hidden.
TEST(RgbaFrames, AlphaBelowHalfShowsNothing) {
    Scene s{"alpha", 48, 20, {}};
    for (std::uint32_t t = 0; t < 5; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                // The visible part moves from the left half to the right half and
                // back; frame 3 repeats frame 2; alpha 127 and 128 either side.
                const bool left = x < 24;
                const bool visible = t == 0 || t == 4 ? left : !left;
                const auto alpha =
                    static_cast<std::uint8_t>(visible ? (x % 2 ? 128 : 255) : (x % 2 ? 127 : 0));
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(x / 6 * 30),
                         static_cast<std::uint8_t>(y / 5 * 60), static_cast<std::uint8_t>(t * 40),
                         alpha);
            }
        }
        s.frames.push_back(std::move(f));
    }
    for (int palette : {DORVEX_PALETTE_GLOBAL, DORVEX_PALETTE_PER_FRAME}) {
        SCOPED_TRACE("palette " + std::to_string(palette));
        const dorvex_colour_options c = colourOptions(palette, 1);
        const Fidelity f = fidelity(s, canvases(encode(s, &c)));
        EXPECT_TRUE(f.alphaRight);
        EXPECT_EQ(f.meanError, 0.0);  // 160 colours: numbered exactly
    }
}

// A frame that hides what the frame before showed makes the writer clear the
// canvas and paint everything again: the still pixels take the colours they showed.
TEST(RgbaFrames, StillPixelsStayAcrossAClearing) {
    Scene s{"clearing", 64, 32, {}};
    for (std::uint32_t t = 0; t < 4; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                const bool box = x >= 20 && x < 30 && y >= 10 && y < 20;
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(x * 4),
                         static_cast<std::uint8_t>(y * 8), static_cast<std::uint8_t>(x * y % 97),
                         box && t == 1 ? 0 : 255);
            }
        }
        s.frames.push_back(std::move(f));
    }
    for (const auto& [palette, flags] :
         {std::pair{DORVEX_PALETTE_AUTO, 0u}, std::pair{DORVEX_PALETTE_GLOBAL, 0u},
          std::pair{DORVEX_PALETTE_GLOBAL, unsigned{DORVEX_ANIMATION_PLAIN}}}) {
        SCOPED_TRACE("palette " + std::to_string(palette) + ", flags " + std::to_string(flags));
        const dorvex_colour_options c = colourOptions(palette, 2);
        const std::vector<Bytes> shown = canvases(encode(s, &c, flags));
        ASSERT_EQ(shown.size(), s.frames.size());
        EXPECT_TRUE(fidelity(s, shown).alphaRight);
        std::size_t moved = 0;
        for (std::size_t t = 1; t < shown.size(); ++t) {
            for (std::size_t i = 0; i < s.frames[t].size(); i += 4) {
                if (std::memcmp(&s.frames[t][i], &s.frames[t - 1][i], 4) != 0) continue;
                if (std::memcmp(&shown[t][i], &shown[t - 1][i], 4) != 0) ++moved;
            }
        }
        EXPECT_EQ(moved, 0u);
    }
}

struct PaletteCase {
    const char* name;
    int palette;
    bool globalTable;  // the screen has a global table (and no frame a local one)
};

class RgbaPalettes : public testing::TestWithParam<PaletteCase> {};

// Each palette choice shows the frames close to their sources; a few colours are
// shown exactly.
TEST_P(RgbaPalettes, ShowTheSources) {
    const PaletteCase& k = GetParam();
    const dorvex_colour_options c = colourOptions(k.palette, 1);
    const Bytes gif = encode(movingBox(), &c);
    ASSERT_GT(gif.size(), 13u);
    const Walk w = walkMemory(gif, Take::Skip);
    if (k.palette != DORVEX_PALETTE_AUTO) {
        EXPECT_EQ((gif[10] & 0x80) != 0, k.globalTable);
        for (const WalkedFrame& f : w.frames) EXPECT_EQ(f.info.local_table != 0, !k.globalTable);
    }
    const Fidelity smooth = fidelity(movingBox(), canvases(gif));
    EXPECT_TRUE(smooth.alphaRight);
    EXPECT_LT(smooth.meanError, 8.0);

    const Scene few = fewColours();
    const Fidelity exact = fidelity(few, canvases(encode(few, &c)));
    EXPECT_TRUE(exact.alphaRight);
    EXPECT_EQ(exact.meanError, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Choices, RgbaPalettes,
                         testing::Values(PaletteCase{"auto", DORVEX_PALETTE_AUTO, false},
                                         PaletteCase{"global", DORVEX_PALETTE_GLOBAL, true},
                                         PaletteCase{"per_frame", DORVEX_PALETTE_PER_FRAME, false}),
                         [](const testing::TestParamInfo<PaletteCase>& i) {
                             return std::string(i.param.name);
                         });

// Twenty frames of eight colours each, new ones in every frame: 160 in all, which
// the global palette holds exactly only when every frame's colours are counted.
Scene newColoursEachFrame() {
    Scene s{"new_colours", 32, 16, {}};
    for (std::uint32_t t = 0; t < 20; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(t * 12),
                         static_cast<std::uint8_t>(x / 4 * 30), 50);
            }
        }
        s.frames.push_back(std::move(f));
    }
    return s;
}

// A smooth field whose colours drift a little each frame: each frame's own palette
// is closer to its 3072 colours than the global one is to all the frames' (about
// 6,800), but the global one is close to every pixel, so AUTO takes it and diffuses
// lightly (fewer bytes than at the usual strength).
Scene driftingField() {
    Scene s{"drifting_field", 64, 48, {}};
    for (std::uint32_t t = 0; t < 20; ++t) {
        Bytes f(std::size_t{s.width} * s.height * 4);
        for (std::uint32_t y = 0; y < s.height; ++y) {
            for (std::uint32_t x = 0; x < s.width; ++x) {
                setPixel(f, s.width, x, y, static_cast<std::uint8_t>(40 + x + 2 * t),
                         static_cast<std::uint8_t>(60 + y + t), 100);
            }
        }
        s.frames.push_back(std::move(f));
    }
    return s;
}

TEST(RgbaFrames, AutoTakesAClosePaletteAndDiffusesLightly) {
    const Scene s = driftingField();
    const dorvex_colour_options c = colourOptions(DORVEX_PALETTE_AUTO, 2);
    const Bytes gif = encode(s, &c);
    ASSERT_GT(gif.size(), 13u);
    EXPECT_NE(gif[10] & 0x80, 0);
    for (const WalkedFrame& f : walkMemory(gif, Take::Skip).frames) {
        EXPECT_EQ(f.info.local_table, 0);
    }
    EXPECT_LT(fidelity(s, canvases(gif)).meanError, 3.0);

    dorvex_colour_options usual = c;
    usual.dither_strength = 75;
    EXPECT_LT(gif.size(), encode(s, &usual).size());
}

// The bytes are the same whatever the number of threads.
TEST(RgbaFrames, SameBytesOnAnyNumberOfThreads) {
    for (const Scene& s : {movingBox(20), newColoursEachFrame(), driftingField()}) {
        for (int palette : {DORVEX_PALETTE_AUTO, DORVEX_PALETTE_GLOBAL, DORVEX_PALETTE_PER_FRAME}) {
            SCOPED_TRACE(s.name + ", palette " + std::to_string(palette));
            const dorvex_colour_options one = colourOptions(palette, 1);
            const Bytes alone = encode(s, &one);
            ASSERT_FALSE(alone.empty());
            for (unsigned threads : {2u, 4u, 7u}) {
                const dorvex_colour_options many = colourOptions(palette, threads);
                const Bytes bytes = encode(s, &many);
                EXPECT_EQ(bytes, alone) << threads << " threads";
                if (s.name == "new_colours") {
                    EXPECT_EQ(fidelity(s, canvases(bytes)).meanError, 0.0) << threads;
                }
            }
        }
    }
}

struct Progress {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    std::thread::id thread;
    bool otherThread = false;
};

void DORVEX_CALL noteProgress(void* user, std::uint32_t done, std::uint32_t total) {
    auto& p = *static_cast<Progress*>(user);
    p.calls.emplace_back(done, total);
    if (std::this_thread::get_id() != p.thread) p.otherThread = true;
}

// Progress is reported frame by frame, in order, on the calling thread.
TEST(RgbaFrames, ProgressFrameByFrame) {
    const Scene s = movingBox(9);
    const dorvex_colour_options c = colourOptions(DORVEX_PALETTE_AUTO, 3);
    for (unsigned flags : {0u, unsigned{DORVEX_ANIMATION_PLAIN}}) {
        Progress p;
        p.thread = std::this_thread::get_id();
        dorvex_animation_options a = setupOf(s, &c);
        a.flags = flags;
        a.progress = noteProgress;
        a.progress_user = &p;
        dorvex_encoder* e = dorvex_encoder_new();
        ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
        ASSERT_EQ(addAll(e, s), DORVEX_OK);
        EXPECT_TRUE(p.calls.empty());
        void* gif = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
        const Fidelity f = fidelity(s, canvases(takeMemory(gif, size)));
        EXPECT_LT(f.meanError, 8.0);
        dorvex_encoder_free(e);
        ASSERT_EQ(p.calls.size(), 9u);
        for (std::uint32_t i = 0; i < 9; ++i) {
            EXPECT_EQ(p.calls[i], std::make_pair(i + 1, 9u));
        }
        EXPECT_FALSE(p.otherThread);
    }
}

// A stream's writes come on the calling thread, whichever threads reduce and
// compress the frames, for an optimised animation and a plain one.
struct StreamCalls {
    Bytes bytes;
    std::thread::id thread;
    bool otherThread = false;
};

std::ptrdiff_t DORVEX_CALL noteWrite(void* user, const void* data, std::size_t size) {
    auto& c = *static_cast<StreamCalls*>(user);
    if (std::this_thread::get_id() != c.thread) c.otherThread = true;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    c.bytes.insert(c.bytes.end(), bytes, bytes + size);
    return static_cast<std::ptrdiff_t>(size);
}

TEST(RgbaFrames, StreamWrittenOnTheCallingThread) {
    const Scene s = newColoursEachFrame();
    const dorvex_colour_options c = colourOptions(DORVEX_PALETTE_PER_FRAME, 4);
    for (unsigned flags : {0u, unsigned{DORVEX_ANIMATION_PLAIN}}) {
        SCOPED_TRACE(flags);
        StreamCalls calls;
        calls.thread = std::this_thread::get_id();
        dorvex_animation_options a = setupOf(s, &c);
        a.flags = flags;
        dorvex_encoder* e = dorvex_encoder_new();
        ASSERT_EQ(dorvex_encoder_begin_animation_stream(e, &a, noteWrite, &calls), DORVEX_OK);
        ASSERT_EQ(addAll(e, s), DORVEX_OK);
        ASSERT_EQ(dorvex_encoder_finish_animation(e, nullptr, nullptr), DORVEX_OK);
        dorvex_encoder_free(e);
        EXPECT_FALSE(calls.otherThread);
        EXPECT_EQ(calls.bytes, encode(s, &c, flags));
    }
}

// Frames that change nothing are written as a longer delay of the frame before;
// progress still ends with every frame counted.
TEST(RgbaFrames, FramesThatChangeNothingLengthenTheOneBefore) {
    const Scene stripes = fewColours();
    Scene s{"repeats", stripes.width, stripes.height, {}};
    for (int k : {0, 0, 0, 1, 1, 2}) s.frames.push_back(stripes.frames[k]);
    Progress p;
    p.thread = std::this_thread::get_id();
    dorvex_animation_options a = setupOf(s, nullptr);
    a.progress = noteProgress;
    a.progress_user = &p;
    dorvex_encoder* e = dorvex_encoder_new();
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    void* gif = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    const Bytes bytes = takeMemory(gif, size);
    const Walk w = walkMemory(bytes, Take::Skip);
    ASSERT_EQ(w.frames.size(), 3u);
    EXPECT_EQ(w.frames[0].info.delay, 12u);
    EXPECT_EQ(w.frames[1].info.delay, 8u);
    EXPECT_EQ(w.frames[2].info.delay, 4u);
    EXPECT_EQ(fidelity(s, canvases(bytes)).meanError, 0.0);
    ASSERT_FALSE(p.calls.empty());
    EXPECT_EQ(p.calls.back(), std::make_pair(6u, 6u));
}

// ---- Refused calls ----

TEST(RgbaErrors, CallsRefused) {
    const Scene s = fewColours();
    const Bytes& frame = s.frames[0];
    dorvex_encoder* e = dorvex_encoder_new();
    const dorvex_rgba_picture good = pictureOf(s, frame);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, nullptr), DORVEX_ERR_STATE);

    // Options refused at the start.
    dorvex_colour_options small = dorvex_colour_options_init();
    small.size = DORVEX_COLOUR_OPTIONS_MIN_SIZE - 1;
    dorvex_colour_options badPalette = colourOptions(3, 1);
    for (const dorvex_colour_options* c : {&small, &badPalette}) {
        const dorvex_animation_options a = setupOf(s, c);
        EXPECT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_ERR_ARGUMENT);
    }

    // Frames refused, each leaving the animation going on.
    const dorvex_animation_options a = setupOf(s, nullptr);
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    struct Case {
        const char* name;
        dorvex_rgba_picture picture;
        dorvex_frame_options frame;
    };
    std::vector<Case> cases;
    const dorvex_frame_options noFrame = dorvex_frame_options_init();
    auto add = [&](const char* name, auto changePicture, auto changeFrame) {
        Case k{name, good, noFrame};
        changePicture(k.picture);
        changeFrame(k.frame);
        cases.push_back(k);
    };
    auto same = [](auto&) {};
    add(
        "picture size", [](dorvex_rgba_picture& p) { p.size = DORVEX_RGBA_PICTURE_MIN_SIZE - 1; },
        same);
    add("frame size", same,
        [](dorvex_frame_options& f) { f.size = DORVEX_FRAME_OPTIONS_MIN_SIZE - 1; });
    add(
        "narrower than the screen", [](dorvex_rgba_picture& p) { p.width -= 1; }, same);
    add(
        "taller than the screen", [](dorvex_rgba_picture& p) { p.height += 1; }, same);
    add(
        "two channels", [](dorvex_rgba_picture& p) { p.channels = 2; }, same);
    add(
        "stride too short", [](dorvex_rgba_picture& p) { p.stride -= 1; }, same);
    add(
        "no pixels", [](dorvex_rgba_picture& p) { p.pixels = nullptr; }, same);
    add("left 1", same, [](dorvex_frame_options& f) { f.left = 1; });
    add("top 1", same, [](dorvex_frame_options& f) { f.top = 1; });
    add("delay", same, [](dorvex_frame_options& f) { f.delay = 65536; });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &k.picture, &k.frame), DORVEX_ERR_ARGUMENT);
    }
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, nullptr, nullptr), DORVEX_ERR_ARGUMENT);
    // Disposal and transparent are the library's to choose: ignored.
    dorvex_frame_options ignored = dorvex_frame_options_init();
    ignored.disposal = 3;
    ignored.transparent = 200;
    ignored.delay = 4;
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, &ignored), DORVEX_OK);
    // An indexed frame after a true-colour one.
    const std::uint8_t quads[8] = {0, 0, 0, 0, 255, 255, 255, 0};
    const Bytes indices(std::size_t{s.width} * s.height, 1);
    dorvex_picture indexed = dorvex_picture_init();
    indexed.width = s.width;
    indexed.height = s.height;
    indexed.bits_per_pixel = 1;
    indexed.pixels = indices.data();
    indexed.stride = s.width;
    indexed.palette = quads;
    EXPECT_EQ(dorvex_encoder_add_frame(e, &indexed, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, &ignored), DORVEX_OK);
    void* gif = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(dorvex_encoder_finish_animation(e, &gif, &size), DORVEX_OK);
    const Scene twice{"twice", s.width, s.height, {frame, frame}};
    const Fidelity f = fidelity(twice, canvases(takeMemory(gif, size)));
    EXPECT_EQ(f.meanError, 0.0);

    // A true-colour frame after an indexed one, and one into an animation with a
    // global table.
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &a), DORVEX_OK);
    ASSERT_EQ(dorvex_encoder_add_frame(e, &indexed, nullptr), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, nullptr), DORVEX_ERR_ARGUMENT);
    dorvex_encoder_cancel_animation(e);
    dorvex_animation_options withTable = a;
    withTable.global_bits = 1;
    withTable.global_palette = quads;
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &withTable), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, nullptr), DORVEX_ERR_ARGUMENT);
    dorvex_encoder_cancel_animation(e);
    // A limit on the frames.
    dorvex_animation_options limited = a;
    limited.max_frames = 1;
    ASSERT_EQ(dorvex_encoder_begin_animation_memory(e, &limited), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, nullptr), DORVEX_OK);
    EXPECT_EQ(dorvex_encoder_add_rgba_frame(e, &good, nullptr), DORVEX_ERR_ARGUMENT);
    dorvex_encoder_free(e);
}

// ---- Failures ----

namespace faults = platform::faults;
using faults::Op;

// An animation cancelled, or failing when it is finished, leaves no file.
TEST(RgbaFailures, NoFileLeftBehind) {
    const Scene s = movingBox(4);
    const std::string folder = tempDir() + "/rgba-animation";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/out.gif";
    ::unlink(path.c_str());
    dorvex_encoder* e = dorvex_encoder_new();
    const dorvex_animation_options a = setupOf(s, nullptr);
    ASSERT_EQ(dorvex_encoder_begin_animation_file(e, &a, path.c_str()), DORVEX_OK);
    ASSERT_EQ(addAll(e, s), DORVEX_OK);
    dorvex_encoder_cancel_animation(e);
    EXPECT_FALSE(fileExists(path));

    // Each allocation made while the frames are added and written fails in turn:
    // the result is the normal one or DORVEX_ERR_NO_MEMORY with no file, and
    // nothing is kept.
    const dorvex_colour_options c = colourOptions(DORVEX_PALETTE_AUTO, 2);
    const dorvex_animation_options threaded = setupOf(s, &c);
    const auto run = [&]() -> int {
        ::unlink(path.c_str());
        int status = dorvex_encoder_begin_animation_file(e, &threaded, path.c_str());
        if (status == DORVEX_OK) status = addAll(e, s);
        const int finished = dorvex_encoder_finish_animation(e, nullptr, nullptr);
        return status == DORVEX_OK ? finished : status;
    };
    faults::reset();
    const std::size_t heap = faults::liveHeapBlocks();
    ASSERT_EQ(run(), DORVEX_OK);
    const Bytes normal = readFile(path);
    const long heapCalls = faults::calls(Op::Heap);
    long noMemory = 0;
    for (long n = 1; n <= heapCalls; ++n) {
        SCOPED_TRACE("heap call " + std::to_string(n) + " fails");
        faults::reset();
        faults::failNth(Op::Heap, n);
        const int status = run();
        faults::reset();
        if (status == DORVEX_ERR_NO_MEMORY) {
            ++noMemory;
            EXPECT_FALSE(fileExists(path));
        } else {
            EXPECT_EQ(status, DORVEX_OK);
            EXPECT_EQ(readFile(path), normal);
        }
        EXPECT_EQ(faults::liveHeapBlocks(), heap);
    }
    EXPECT_GT(noMemory, 5);
    dorvex_encoder_free(e);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace dvx::test
