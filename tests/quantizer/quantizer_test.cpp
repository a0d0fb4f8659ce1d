// SPDX-License-Identifier: MIT
// Colour reduction: exact numbering of pictures that fit, the transparent entry,
// the nearest-entry search and the dithering kinds, still regions, determinism,
// the argument checks, and a real photo reduced, encoded and decoded again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dorvex.h"
#include "encoder/quantizer.h"
#include "platform/fault_injection.h"

namespace q = dvx::encoder;

namespace {

// An RGB or RGBA picture of the tests' own, top line first, `stride` bytes a line.
struct Image {
    std::uint32_t width = 0, height = 0;
    unsigned channels = 3;
    std::size_t stride = 0;
    std::vector<std::uint8_t> bytes;

    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return bytes.data() + y * stride + std::size_t{x} * channels;
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return bytes.data() + y * stride + std::size_t{x} * channels;
    }
};

Image blank(std::uint32_t width, std::uint32_t height, unsigned channels, std::size_t pad = 0) {
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.stride = std::size_t{width} * channels + pad;
    image.bytes.assign(image.stride * height, 0xEE);  // the padding stays 0xEE
    return image;
}

Image loadPpm(const std::string& name) {
    const std::string path = std::string(DORVEX_QUANT_DATA) + "/" + name;
    Image image;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return image;
    unsigned w = 0, h = 0, max = 0;
    EXPECT_EQ(std::fscanf(f, "P6 %u %u %u", &w, &h, &max), 3);
    std::fgetc(f);
    image = blank(w, h, 3);
    EXPECT_EQ(std::fread(image.bytes.data(), 1, image.bytes.size(), f), image.bytes.size());
    std::fclose(f);
    return image;
}

// The picture as the API takes it, the lines stored bottom first when asked.
struct Given {
    Image stored;
    dorvex_rgba_picture picture = dorvex_rgba_picture_init();
};
Given given(const Image& image, bool bottomUp = false) {
    Given g;
    g.stored = image;
    if (bottomUp) {
        for (std::uint32_t y = 0; y < image.height; ++y) {
            std::memcpy(g.stored.bytes.data() + (image.height - 1 - y) * image.stride,
                        image.bytes.data() + y * image.stride, image.stride);
        }
    }
    g.picture.width = image.width;
    g.picture.height = image.height;
    g.picture.channels = image.channels;
    g.picture.pixels = g.stored.bytes.data();
    g.picture.stride = image.stride;
    g.picture.bottom_up = bottomUp ? 1 : 0;
    return g;
}

// What dorvex_reduce_colours gives.
struct Reduction {
    int status = 0;
    std::vector<std::uint8_t> indices;  // width a line
    std::uint8_t palette[1024];
    unsigned colours = 0;
    int transparent = -2;
};

Reduction reduce(const dorvex_rgba_picture& picture, const dorvex_colour_options* options) {
    Reduction r;
    r.indices.assign(std::size_t{picture.width} * picture.height, 0xCD);
    std::memset(r.palette, 0xCD, sizeof r.palette);
    r.status = dorvex_reduce_colours(&picture, options, r.indices.data(), picture.width, r.palette,
                                     &r.colours, &r.transparent);
    return r;
}

std::vector<std::uint8_t> encode(const dorvex_rgba_picture& picture,
                                 const dorvex_colour_options* options) {
    dorvex_encoder* e = dorvex_encoder_new();
    void* gif = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(e, &picture, options, &gif, &size), DORVEX_OK);
    dorvex_encoder_free(e);
    const auto* bytes = static_cast<const std::uint8_t*>(gif);
    std::vector<std::uint8_t> out(bytes, bytes + size);
    dorvex_free(gif);
    return out;
}

// A GIF of ours read back with the library's frame walk: the first frame's
// indices, table and transparent index.
struct Decoded {
    std::vector<std::uint8_t> indices;
    dorvex_frame_info frame = dorvex_frame_info_init();
};
Decoded decode(const std::vector<std::uint8_t>& gif) {
    Decoded d;
    dorvex_decoder* decoder = dorvex_decoder_new();
    EXPECT_EQ(dorvex_decoder_set_memory(decoder, gif.data(), gif.size()), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_next_frame(decoder, &d.frame), DORVEX_OK);
    d.indices.assign(std::size_t{d.frame.width} * d.frame.height, 0);
    EXPECT_EQ(dorvex_decoder_decode_frame_indices(decoder, d.indices.data(), d.indices.size(),
                                                  d.frame.width, 0),
              DORVEX_OK);
    dorvex_decoder_free(decoder);
    return d;
}

// The colour an index stands for, from a palette of RGBQUADs.
std::uint32_t colourOf(const std::uint8_t* palette, std::uint8_t index) {
    const std::uint8_t* quad = palette + 4 * index;
    return (std::uint32_t{quad[2]} << 16) | (std::uint32_t{quad[1]} << 8) | quad[0];
}
std::uint32_t colourAt(const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.at(x, y);
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// A picture of `count` distinct colours scattered over 23 x 17 pixels.
Image fewColours(unsigned count, unsigned channels, std::size_t pad) {
    Image image = blank(23, 17, channels, pad);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const unsigned k = (y * image.width + x) % count;
            std::uint8_t* p = image.at(x, y);
            p[0] = static_cast<std::uint8_t>(k * 37);
            p[1] = static_cast<std::uint8_t>(k / 7 * 11);
            p[2] = static_cast<std::uint8_t>(255 - k);
            if (channels == 4) p[3] = 255;
        }
    }
    return image;
}

// Exact numbering: every pixel gets an entry of its own colour, the entries are
// the distinct colours, and the encode writes what the indexed encode writes for
// that numbering, in the narrowest table.
struct ExactCase {
    unsigned colours, channels;
    std::size_t pad;
    bool bottomUp;
    unsigned limit;  // options' colours, 0 = 256
};

TEST(ReduceColours, PicturesThatFitAreNumberedExactly) {
    const ExactCase cases[] = {{1, 3, 0, false, 0},  {2, 3, 0, false, 2},   {7, 4, 3, true, 0},
                               {16, 3, 5, true, 16}, {200, 4, 0, false, 0}, {255, 3, 1, false, 0},
                               {256, 4, 2, true, 0}};
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.colours << " colours, " << c.channels << " channels");
        const Image image = fewColours(c.colours, c.channels, c.pad);
        const Given g = given(image, c.bottomUp);
        dorvex_colour_options options = dorvex_colour_options_init();
        options.colours = c.limit;
        options.dither = DORVEX_DITHER_SIERRA;  // nothing to dither when the colours fit
        const Reduction r = reduce(g.picture, &options);
        ASSERT_EQ(r.status, DORVEX_OK);
        EXPECT_EQ(r.colours, c.colours);
        EXPECT_EQ(r.transparent, -1);
        std::set<std::uint32_t> entries;
        for (unsigned i = 0; i < r.colours; ++i) entries.insert(colourOf(r.palette, i));
        EXPECT_EQ(entries.size(), c.colours);  // no entry twice
        for (unsigned i = r.colours * 4; i < 1024; ++i) ASSERT_EQ(r.palette[i], 0) << i;
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                const std::uint8_t index = r.indices[y * image.width + x];
                ASSERT_LT(index, r.colours);
                ASSERT_EQ(colourOf(r.palette, index), colourAt(image, x, y)) << x << "," << y;
            }
        }

        // The indexed encode of the same numbering, in the narrowest table.
        unsigned bits = 1;
        while ((1u << bits) < r.colours) ++bits;
        dorvex_picture indexed = dorvex_picture_init();
        indexed.width = image.width;
        indexed.height = image.height;
        indexed.bits_per_pixel = bits;
        indexed.pixels = r.indices.data();
        indexed.stride = image.width;
        indexed.palette = r.palette;
        dorvex_encoder* e = dorvex_encoder_new();
        void* gif = nullptr;
        std::size_t size = 0;
        ASSERT_EQ(dorvex_encoder_encode_memory(e, &indexed, &gif, &size), DORVEX_OK);
        dorvex_encoder_free(e);
        const auto* bytes = static_cast<const std::uint8_t*>(gif);
        EXPECT_EQ(encode(g.picture, &options), std::vector<std::uint8_t>(bytes, bytes + size));
        dorvex_free(gif);
    }
}

// Alpha below 128 anywhere: one transparent entry, the others exact, and the GIF
// names the entry in a graphic control extension.
TEST(ReduceColours, TransparentPixelsShareOneEntry) {
    Image image = fewColours(5, 4, 0);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint8_t* p = image.at(x, y);
            p[3] = static_cast<std::uint8_t>((x + y) % 3 == 0 ? (x * 11) % 128 : 128 + x);
            if (p[3] < 128) p[0] = static_cast<std::uint8_t>(x * y);  // colours it hides
        }
    }
    const Given g = given(image);
    const Reduction r = reduce(g.picture, nullptr);
    ASSERT_EQ(r.status, DORVEX_OK);
    ASSERT_EQ(r.colours, 6u);
    ASSERT_GE(r.transparent, 0);
    ASSERT_LT(r.transparent, 6);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t index = r.indices[y * image.width + x];
            if (image.at(x, y)[3] < 128) {
                ASSERT_EQ(index, r.transparent);
            } else {
                ASSERT_NE(index, r.transparent);
                ASSERT_EQ(colourOf(r.palette, index), colourAt(image, x, y));
            }
        }
    }
    const std::vector<std::uint8_t> gif = encode(g.picture, nullptr);
    ASSERT_GE(gif.size(), 6u);
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    const Decoded d = decode(gif);
    EXPECT_EQ(d.frame.control, 1);
    EXPECT_EQ(d.frame.transparent, r.transparent);
    EXPECT_EQ(d.frame.colours, 8u);  // the narrowest table for 6 entries
    EXPECT_EQ(d.indices, r.indices);
    EXPECT_EQ(std::memcmp(d.frame.palette, r.palette, 4 * r.colours), 0);

    // Nothing opaque at all: the transparent entry alone.
    for (std::size_t i = 3; i < image.bytes.size(); i += 4) image.bytes[i] = 0;
    const Given none = given(image);
    const Reduction empty = reduce(none.picture, nullptr);
    ASSERT_EQ(empty.status, DORVEX_OK);
    EXPECT_EQ(empty.colours, 1u);
    EXPECT_EQ(empty.transparent, 0);
    EXPECT_TRUE(std::all_of(empty.indices.begin(), empty.indices.end(),
                            [](std::uint8_t i) { return i == 0; }));
    EXPECT_EQ(decode(encode(none.picture, nullptr)).frame.transparent, 0);
}

// ---- The quantiser's interface ----

q::RgbaView viewOf(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                   std::uint32_t height) {
    return q::RgbaView{rgba.data(), std::size_t{width} * 4, width, height};
}

std::vector<std::uint8_t> rgbaOf(const Image& image) {
    std::vector<std::uint8_t> out(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint8_t* o = &out[(std::size_t{y} * image.width + x) * 4];
            std::memcpy(o, image.at(x, y), 3);
            o[3] = image.channels == 4 ? image.at(x, y)[3] : 255;
        }
    }
    return out;
}

q::Palette paletteOf(std::initializer_list<std::uint32_t> colours, int transparent = -1) {
    q::Palette p;
    std::memset(p.rgb, 0, sizeof p.rgb);
    for (std::uint32_t c : colours) {
        p.rgb[p.count][0] = static_cast<std::uint8_t>(c >> 16);
        p.rgb[p.count][1] = static_cast<std::uint8_t>(c >> 8);
        p.rgb[p.count][2] = static_cast<std::uint8_t>(c);
        ++p.count;
    }
    p.transparent = transparent;
    return p;
}

std::uint32_t distance(const q::Palette& p, unsigned i, const std::uint8_t* pixel) {
    std::uint32_t d = 0;
    const int weight[3] = {2, 3, 2};
    for (int c = 0; c < 3; ++c) {
        const int k = p.rgb[i][c] - pixel[c];
        d += static_cast<std::uint32_t>(weight[c] * k * k);
    }
    return d;
}

// Without dithering every pixel takes its nearest entry (the first of equals), found
// by a search over every entry: the cache of candidates must not change a result.
TEST(Remap, UnditheredPixelsTakeTheirNearestEntry) {
    const Image photo = loadPpm("astronaut_160.ppm");
    // The photo, and a picture of 2^19 pixels (the photo tiled, each tile moved a
    // little) for the cache of the larger pictures.
    std::vector<std::uint8_t> small = rgbaOf(photo);
    constexpr std::uint32_t kWide = 1024, kHigh = 512;
    std::vector<std::uint8_t> large(std::size_t{kWide} * kHigh * 4);
    for (std::uint32_t y = 0; y < kHigh; ++y) {
        for (std::uint32_t x = 0; x < kWide; ++x) {
            const std::uint8_t* from = &small[(std::size_t{y % 160} * 160 + x % 160) * 4];
            std::uint8_t* to = &large[(std::size_t{y} * kWide + x) * 4];
            const int shift = static_cast<int>((x / 160 * 7 + y / 160 * 13) % 17) - 8;
            for (int c = 0; c < 3; ++c) {
                to[c] = static_cast<std::uint8_t>(std::clamp(from[c] + shift * (c + 1), 0, 255));
            }
            to[3] = 255;
        }
    }
    struct Picture {
        const std::vector<std::uint8_t>* rgba;
        std::uint32_t width, height;
    };
    for (const Picture& picture : {Picture{&small, 160, 160}, Picture{&large, kWide, kHigh}}) {
        const std::vector<std::uint8_t>& rgba = *picture.rgba;
        const q::RgbaView view = viewOf(rgba, picture.width, picture.height);
        for (unsigned colours : {2u, 17u, 256u}) {
            SCOPED_TRACE(testing::Message() << picture.width << " wide, " << colours << " colours");
            q::ColourHistogram histogram;
            histogram.add(view);
            q::QuantSettings settings;
            settings.colours = colours;
            settings.dither = q::DITHER_NONE;
            q::Palette palette;
            ASSERT_TRUE(q::buildPalette(histogram, settings, palette));
            ASSERT_EQ(palette.count, colours);
            std::vector<std::uint8_t> indices(rgba.size() / 4);
            ASSERT_TRUE(q::remap(view, palette, settings, nullptr, indices.data(), picture.width));
            std::map<std::uint32_t, unsigned> nearest;  // found by a search over all
            for (std::size_t i = 0; i < indices.size(); ++i) {
                const std::uint8_t* p = &rgba[i * 4];
                const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
                auto found = nearest.find(colour);
                if (found == nearest.end()) {
                    unsigned best = 0;
                    for (unsigned e = 1; e < palette.count; ++e) {
                        if (distance(palette, e, p) < distance(palette, best, p)) best = e;
                    }
                    found = nearest.emplace(colour, best).first;
                }
                ASSERT_EQ(indices[i], found->second) << "pixel " << i;
            }
        }
    }
}

// A flat grey 40 between black and grey 128: undithered it is all black; error
// diffusion at full strength keeps the mean; at a fifth of it the error passed on
// never reaches grey; the ordered pattern mixes the two, unless its spread is too
// small to reach the middle. Every index lies in the palette.
TEST(Remap, DitherKindsAndStrength) {
    constexpr std::uint32_t kSide = 64;
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = rgba[i + 1] = rgba[i + 2] = 40;
        rgba[i + 3] = 255;
    }
    const q::RgbaView view = viewOf(rgba, kSide, kSide);
    const q::Palette palette = paletteOf({0x000000, 0xFFFFFF, 0x808080, 0x0000FF});
    // The share of white, and the mean level, of a remap.
    struct Result {
        double white, mean;
    };
    auto run = [&](int dither, unsigned strength) {
        q::QuantSettings settings;
        settings.dither = dither;
        settings.strength = strength;
        std::vector<std::uint8_t> indices(kSide * kSide, 0xFF);
        EXPECT_TRUE(q::remap(view, palette, settings, nullptr, indices.data(), kSide));
        double white = 0, sum = 0;
        for (std::uint8_t i : indices) {
            EXPECT_LT(i, 4u);
            EXPECT_NE(i, 3u);  // blue is never nearer than black or grey
            white += i == 1;
            sum += palette.rgb[i][0];
        }
        return Result{white / indices.size(), sum / indices.size()};
    };
    EXPECT_EQ(run(q::DITHER_NONE, 0).mean, 0.0);
    for (int kind : {q::DITHER_FLOYD_STEINBERG, q::DITHER_SIERRA, q::DITHER_DEFAULT}) {
        SCOPED_TRACE(kind);
        const Result full = run(kind, 100);
        EXPECT_NEAR(full.mean, 40.0, 1.0);
        EXPECT_EQ(full.white, 0.0);
        EXPECT_EQ(run(kind, 20).mean, 0.0);
    }
    // The ordered pattern mixes colours a spread apart: rgba at 60 reaches grey at
    // full strength (a spread of 20 levels), not at a tenth of it.
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = 60;
    const Result ordered = run(q::DITHER_ORDERED, 100);
    EXPECT_GT(ordered.mean, 0.0);
    EXPECT_LT(ordered.mean, 64.0);
    EXPECT_EQ(run(q::DITHER_ORDERED, 10).mean, 0.0);
}

// A lookup kept from one remap to the next gives what a fresh one gives: for the
// palette it was made for, on pictures of another size, and for a palette it was
// not made for (one entry changed), which it must not serve from the old lookup.
TEST(Remap, AKeptLookupGivesWhatAFreshOneGives) {
    const Image photo = loadPpm("astronaut_160.ppm");
    std::vector<std::uint8_t> rgba = rgbaOf(photo);
    const q::RgbaView whole = viewOf(rgba, photo.width, photo.height);
    q::ColourHistogram histogram;
    histogram.add(whole);
    q::Palette many, few;
    q::QuantSettings settings;
    ASSERT_TRUE(q::buildPalette(histogram, settings, many));
    settings.colours = 16;
    ASSERT_TRUE(q::buildPalette(histogram, settings, few));
    q::Palette changed = many;
    changed.rgb[7][0] = static_cast<std::uint8_t>(changed.rgb[7][0] ^ 0x40);
    q::RgbaView part = whole;
    part.pixels = rgba.data() + (std::size_t{30} * photo.width + 20) * 4;
    part.width = 90;
    part.height = 70;

    const q::QuantSettings diffused;
    q::RemapCache kept;
    const std::pair<const q::RgbaView*, const q::Palette*> runs[] = {
        {&whole, &many}, {&part, &many}, {&whole, &changed}, {&part, &few}, {&whole, &many}};
    for (const auto& [view, palette] : runs) {
        SCOPED_TRACE(std::to_string(view->width) + " wide, " + std::to_string(palette->count));
        std::vector<std::uint8_t> fresh(std::size_t{view->width} * view->height);
        std::vector<std::uint8_t> again(fresh.size());
        ASSERT_TRUE(q::remap(*view, *palette, diffused, nullptr, fresh.data(), view->width));
        ASSERT_TRUE(q::remap(*view, *palette, diffused, nullptr, again.data(), view->width, &kept));
        EXPECT_EQ(again, fresh);
    }
}

// Still regions: a kept pixel takes the transparent entry, and the error it hands
// on is the source less what the canvas shows there.
TEST(Remap, KeptPixelsCarryTheErrorAgainstWhatIsShown) {
    std::vector<std::uint8_t> rgba = {100, 100, 100, 255, 100, 100, 100, 255};
    const q::RgbaView view = viewOf(rgba, 2, 1);
    const q::Palette palette = paletteOf({0x000000, 0xFFFFFF, 0}, 2);
    const std::uint8_t keep[2] = {1, 0};
    q::QuantSettings settings;
    settings.dither = q::DITHER_FLOYD_STEINBERG;
    settings.strength = 100;
    struct Case {
        std::uint8_t shown;
        std::uint8_t second;  // the index the second pixel gets
    };
    // Shown black: 100 too dark there, 7/16 of it to the next pixel (143.75: white).
    // Shown as the source: no error, the next pixel is 100 (black).
    for (const Case c : {Case{0, 1}, Case{100, 0}}) {
        const std::uint8_t shown[8] = {c.shown, c.shown, c.shown, 255, 0, 0, 0, 0};
        const q::StillContext still{keep, shown, 2, 8};
        std::uint8_t indices[2] = {9, 9};
        ASSERT_TRUE(q::remap(view, palette, settings, &still, indices, 2));
        EXPECT_EQ(indices[0], 2);
        EXPECT_EQ(indices[1], c.second) << "shown " << int{c.shown};
    }
}

// A pixel that shows nothing passes on the error that reaches it when asked, at up
// to the default strength: 120 on black leaves 120 too dark, of which 3/4 x 7/16
// reaches the hole and 3/4 x 7/16 of that the pixel after it (132.9: white).
TEST(Remap, PixelsShowingNothingPassOnTheErrorWhenAsked) {
    std::vector<std::uint8_t> rgba = {120, 120, 120, 255, 0, 0, 0, 0, 120, 120, 120, 255};
    const q::RgbaView view = viewOf(rgba, 3, 1);
    const q::Palette palette = paletteOf({0x000000, 0xFFFFFF, 0}, 2);
    struct Case {
        unsigned strength;
        bool passOn;
        std::uint8_t third;  // the index the pixel after the hole gets
    };
    // At 100 % the flag is not taken: 120 arrives untouched (black).
    for (const Case c : {Case{75, false, 0}, Case{75, true, 1}, Case{100, true, 0}}) {
        q::QuantSettings settings;
        settings.strength = c.strength;
        settings.passOnError = c.passOn;
        std::uint8_t indices[3] = {9, 9, 9};
        ASSERT_TRUE(q::remap(view, palette, settings, nullptr, indices, 3));
        EXPECT_EQ(indices[0], 0);
        EXPECT_EQ(indices[1], 2);
        EXPECT_EQ(indices[2], c.third) << c.strength << " %, pass on " << c.passOn;
    }
}

// ---- The palette fitted to the dithering ----

// A flat grey of 100 between entries 80 and 130: the dithering asks each for
// colours nearer 100 than it is, and the entries move there, each staying on its
// side; an entry no pixel took, and the transparent one, stay. When a line of the
// picture is exactly 80 (one pixel in nine), entry 80 stays for it.
TEST(DitherMeans, EntriesMoveToWhatTheDitheringAsks) {
    constexpr std::uint32_t kWidth = 64, kHeight = 9;
    for (const bool exactLine : {false, true}) {
        SCOPED_TRACE(exactLine ? "a line of exact 80" : "flat grey");
        std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4, 255);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            const std::uint8_t grey = exactLine && i < std::size_t{kWidth} * 4 ? 80 : 100;
            rgba[i] = rgba[i + 1] = rgba[i + 2] = grey;
        }
        q::Palette palette = paletteOf({0x505050, 0x828282, 0xC8C8C8, 0}, 3);
        q::DitherStats stats;
        stats.clear();
        ASSERT_TRUE(
            q::addDitherStats(viewOf(rgba, kWidth, kHeight), palette, q::QuantSettings{}, stats));
        EXPECT_EQ(stats.pixels[0] + stats.pixels[1], std::uint64_t{kWidth} * kHeight);
        EXPECT_EQ(stats.pixels[2], 0u);
        const q::Palette before = palette;
        q::moveToDitherMeans(stats, palette);
        const int low = palette.rgb[0][0], high = palette.rgb[1][0];
        if (exactLine) {
            EXPECT_EQ(low, 80);
        } else {
            EXPECT_GT(low, 80);
            EXPECT_LE(low, 100);
        }
        EXPECT_LT(high, 130);
        EXPECT_GE(high, 100);
        for (int c = 1; c < 3; ++c) {
            EXPECT_EQ(palette.rgb[0][c], low);
            EXPECT_EQ(palette.rgb[1][c], high);
        }
        EXPECT_EQ(std::memcmp(palette.rgb[2], before.rgb[2], 6), 0);
    }
}

// Only error diffusion at up to the default strength is measured: stronger
// diffusion, and the other kinds, note nothing (the palette stays as it was).
TEST(DitherMeans, NothingNotedButForDiffusionAtTheDefaultStrength) {
    std::vector<std::uint8_t> rgba(16 * 4 * 4, 100);
    const q::Palette palette = paletteOf({0x505050, 0x828282});
    struct Case {
        int dither;
        unsigned strength, quality;
        bool noted;
    };
    for (const Case c :
         {Case{q::DITHER_DEFAULT, 0, 0, true}, Case{q::DITHER_SIERRA, 50, 0, true},
          Case{q::DITHER_FLOYD_STEINBERG, 90, 0, false}, Case{q::DITHER_DEFAULT, 0, 100, false},
          Case{q::DITHER_NONE, 0, 0, false}, Case{q::DITHER_ORDERED, 0, 0, false}}) {
        q::QuantSettings settings;
        settings.dither = c.dither;
        settings.strength = c.strength;
        settings.quality = c.quality;
        q::DitherStats stats;
        stats.clear();
        ASSERT_TRUE(q::addDitherStats(viewOf(rgba, 16, 4), palette, settings, stats));
        EXPECT_EQ(stats.pixels[0] + stats.pixels[1], c.noted ? 64u : 0u)
            << "dither " << c.dither << ", strength " << c.strength << ", quality " << c.quality;
    }
}

// On a photo, the palette moved to the means that its dithering asks for makes the
// same dithering closer at viewing distance (3 x 3 means of the pixels) than the
// palette made from the source colours.
TEST(DitherMeans, APhotoIsCloserAtViewingDistance) {
    const Image photo = loadPpm("astronaut_160.ppm");
    const std::vector<std::uint8_t> rgba = rgbaOf(photo);
    const q::RgbaView view = viewOf(rgba, photo.width, photo.height);
    q::ColourHistogram histogram;
    histogram.add(view);
    const q::QuantSettings settings;
    q::Palette palette;
    ASSERT_TRUE(q::buildPalette(histogram, settings, palette));
    q::Palette fitted = palette;
    q::DitherStats stats;
    stats.clear();
    ASSERT_TRUE(q::addDitherStats(view, palette, settings, stats));
    q::moveToDitherMeans(stats, fitted);

    const auto blurredError = [&](const q::Palette& p) {
        std::vector<std::uint8_t> indices(std::size_t{photo.width} * photo.height);
        EXPECT_TRUE(q::remap(view, p, settings, nullptr, indices.data(), photo.width));
        double sum = 0;
        std::size_t count = 0;
        for (std::uint32_t y = 1; y + 1 < photo.height; ++y) {
            for (std::uint32_t x = 1; x + 1 < photo.width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    int shown = 0, source = 0;
                    for (std::uint32_t dy = 0; dy < 3; ++dy) {
                        for (std::uint32_t dx = 0; dx < 3; ++dx) {
                            const std::size_t i =
                                (y + dy - 1) * std::size_t{photo.width} + x + dx - 1;
                            shown += p.rgb[indices[i]][c];
                            source += rgba[i * 4 + c];
                        }
                    }
                    sum += static_cast<double>(shown - source) * (shown - source) / 81;
                    ++count;
                }
            }
        }
        return sum / static_cast<double>(count);
    };
    const double before = blurredError(palette), after = blurredError(fitted);
    // 10 log10 of the ratio: the gain in dB of PSNR at viewing distance.
    EXPECT_GT(10 * std::log10(before / after), 0.5) << before << " -> " << after;
}

// The blue-noise pattern is made once, by the first ordered remap of the process:
// a memory failure then must not leave a worse pattern for good. Each allocation of
// the first remap fails in turn (the one that makes the pattern among them); then
// a flat grey is spread over every line of a tile, not gathered in some lines.
TEST(Remap, OrderedPatternSurvivesAFailedFirstUse) {
    namespace faults = dvx::platform::faults;
    constexpr std::uint32_t kSide = 64;
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = rgba[i + 1] = rgba[i + 2] = 60;
        rgba[i + 3] = 255;
    }
    const q::RgbaView view = viewOf(rgba, kSide, kSide);
    const q::Palette palette = paletteOf({0x000000, 0x808080});
    q::QuantSettings settings;
    settings.dither = q::DITHER_ORDERED;
    settings.strength = 100;
    std::vector<std::uint8_t> indices(kSide * kSide);
    for (long n = 1; n <= 8; ++n) {
        faults::reset();
        faults::failNth(faults::Op::Heap, n);
        q::remap(view, palette, settings, nullptr, indices.data(), kSide);
    }
    faults::reset();
    ASSERT_TRUE(q::remap(view, palette, settings, nullptr, indices.data(), kSide));
    unsigned total = 0;
    for (std::uint32_t y = 0; y < kSide; ++y) {
        unsigned grey = 0;
        for (std::uint32_t x = 0; x < kSide; ++x) grey += indices[y * kSide + x];
        EXPECT_GE(grey, 10u) << "line " << y;
        EXPECT_LE(grey, 54u) << "line " << y;
        total += grey;
    }
    // 60 + offset reaches 64 (the middle) for about 30 % of the thresholds.
    EXPECT_NEAR(total / double{kSide * kSide}, 0.3, 0.05);
}

// ---- Photos ----

double psnr(const Image& image, const Reduction& r) {
    double sum = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* quad = r.palette + 4 * r.indices[y * image.width + x];
            const std::uint8_t* p = image.at(x, y);
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(p[c]) - quad[2 - c];
                sum += d * d;
            }
        }
    }
    return 10 * std::log10(255.0 * 255 * 3 * image.width * image.height / sum);
}

// A photo with each kind of dithering: all 256 entries, every index in the
// palette, an error a broken palette or remap could not reach, the same result
// from RGB, RGBA and bottom-up storage, and our decoder reads the encoded GIF back
// to the same indices and table.
TEST(ReduceColours, PhotoIsReducedCloselyWhateverTheStorage) {
    const Image photo = loadPpm("astronaut_160.ppm");
    Image rgba = blank(photo.width, photo.height, 4, 4);
    for (std::uint32_t y = 0; y < photo.height; ++y) {
        for (std::uint32_t x = 0; x < photo.width; ++x) {
            std::memcpy(rgba.at(x, y), photo.at(x, y), 3);
            rgba.at(x, y)[3] = 200;
        }
    }
    struct Case {
        int dither;
        double least;  // dB
    };
    for (const Case c : {Case{DORVEX_DITHER_NONE, 34}, Case{DORVEX_DITHER_DEFAULT, 30},
                         Case{DORVEX_DITHER_FLOYD_STEINBERG, 30}, Case{DORVEX_DITHER_SIERRA, 30},
                         Case{DORVEX_DITHER_ORDERED, 30}}) {
        SCOPED_TRACE(c.dither);
        dorvex_colour_options options = dorvex_colour_options_init();
        options.dither = c.dither;
        const Given g = given(photo);
        const Reduction r = reduce(g.picture, &options);
        ASSERT_EQ(r.status, DORVEX_OK);
        EXPECT_EQ(r.colours, 256u);
        EXPECT_EQ(r.transparent, -1);
        EXPECT_GT(psnr(photo, r), c.least);
        for (const Given& other : {given(photo, true), given(rgba), given(rgba, true)}) {
            const Reduction same = reduce(other.picture, &options);
            EXPECT_EQ(same.indices, r.indices);
            EXPECT_EQ(std::memcmp(same.palette, r.palette, sizeof r.palette), 0);
        }
        const Decoded d = decode(encode(g.picture, &options));
        EXPECT_EQ(d.indices, r.indices);
        EXPECT_EQ(d.frame.colours, 256u);
        EXPECT_EQ(std::memcmp(d.frame.palette, r.palette, sizeof r.palette), 0);
    }
}

// Fewer colours, a lower quality: a coarser result, still in range; and a reduction
// is the same every time (the same bytes twice, the options honoured).
TEST(ReduceColours, OptionsChangeTheResultAndRunsRepeat) {
    const Given g = given(loadPpm("coffee_150x100.ppm"));
    dorvex_colour_options options = dorvex_colour_options_init();
    const Reduction full = reduce(g.picture, &options);
    options.colours = 16;
    const Reduction sixteen = reduce(g.picture, &options);
    ASSERT_EQ(sixteen.status, DORVEX_OK);
    EXPECT_EQ(sixteen.colours, 16u);
    EXPECT_TRUE(std::all_of(sixteen.indices.begin(), sixteen.indices.end(),
                            [](std::uint8_t i) { return i < 16; }));
    EXPECT_LT(psnr(g.stored, sixteen), psnr(g.stored, full));
    EXPECT_GT(psnr(g.stored, sixteen), 22.0);
    for (unsigned quality : {1u, 50u, 100u}) {
        options.quality = quality;
        const std::vector<std::uint8_t> once = encode(g.picture, &options);
        EXPECT_EQ(encode(g.picture, &options), once);
    }
    options.quality = 0;
    options.dither_strength = 30;
    EXPECT_NE(reduce(g.picture, &options).indices, sixteen.indices);
}

// 1024 colours within a few levels of each other: too many to number exactly, few
// enough to keep. The palette is made from the colours themselves, all 256 entries
// used, not from the dozen histogram cells (8 levels a side) they fall in.
Image closeColours() {
    Image image = blank(64, 64, 3);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t* p = image.at(x, y);
            p[0] = static_cast<std::uint8_t>(100 + x % 8);
            p[1] = static_cast<std::uint8_t>(100 + y % 8);
            p[2] = static_cast<std::uint8_t>(100 + (x / 8 + y / 8 * 8) % 16);
        }
    }
    return image;
}

TEST(ReduceColours, FewThousandColoursKeepTheirOwnPalette) {
    const Image image = closeColours();
    const Given g = given(image);
    dorvex_colour_options options = dorvex_colour_options_init();
    options.dither = DORVEX_DITHER_NONE;
    const Reduction r = reduce(g.picture, &options);
    ASSERT_EQ(r.status, DORVEX_OK);
    EXPECT_EQ(r.colours, 256u);
    std::set<std::uint32_t> used;
    for (std::uint8_t i : r.indices) used.insert(i);
    EXPECT_EQ(used.size(), 256u);
    EXPECT_GT(psnr(image, r), 50.0);
}

// Histograms of the parts of a picture, merged in either order, give the palette of
// one histogram of the whole: for colours that fit (numbered exactly), for a few
// thousand (counted one by one), and for a photo, whose halves each have fewer
// colours than the whole (the count overflows in the merge).
TEST(ColourHistogram, MergedPartsGiveThePaletteOfTheWhole) {
    const Image cases[] = {fewColours(200, 4, 0), closeColours(), loadPpm("astronaut_160.ppm")};
    for (const Image& image : cases) {
        SCOPED_TRACE(testing::Message() << image.width << " x " << image.height);
        const std::vector<std::uint8_t> rgba = rgbaOf(image);
        const std::uint32_t top = image.height / 3;
        const q::RgbaView whole = viewOf(rgba, image.width, image.height);
        const q::RgbaView upper = viewOf(rgba, image.width, top);
        const q::RgbaView lower{rgba.data() + std::size_t{top} * image.width * 4,
                                std::size_t{image.width} * 4, image.width, image.height - top};
        q::QuantSettings settings;
        q::Palette expected;
        q::ColourHistogram one;
        one.add(whole);
        ASSERT_TRUE(q::buildPalette(one, settings, expected));
        for (bool upperFirst : {true, false}) {
            q::ColourHistogram a, b, empty;
            a.add(upperFirst ? upper : lower);
            b.add(upperFirst ? lower : upper);
            ASSERT_TRUE(a.merge(b));
            ASSERT_TRUE(a.merge(empty));
            q::Palette merged;
            ASSERT_TRUE(q::buildPalette(a, settings, merged));
            EXPECT_EQ(merged.count, expected.count);
            EXPECT_EQ(std::memcmp(merged.rgb, expected.rgb, sizeof merged.rgb), 0);
            EXPECT_EQ(q::exactFit(a, settings), q::exactFit(one, settings));
            q::ColourHistogram fresh;  // a merge into a histogram that holds nothing
            ASSERT_TRUE(fresh.merge(one));
            q::Palette copied;
            ASSERT_TRUE(q::buildPalette(fresh, settings, copied));
            EXPECT_EQ(std::memcmp(copied.rgb, expected.rgb, sizeof copied.rgb), 0);
        }
    }
}

// The reduction is integer arithmetic throughout, so every build writes the same
// bytes: these are the sizes and FNV-1a hashes of what this photo gives, which the
// 32- and 64-bit Windows DLLs are checked against too (tests/windows/api_checks.c).
// A deliberate change of the reduction changes them in both places.
TEST(ReduceColours, EveryBuildWritesTheSameBytes) {
    struct Case {
        int dither;
        std::size_t size;
        std::uint64_t hash;
    };
    const Given g = given(loadPpm("astronaut_160.ppm"));
    for (const Case c : {Case{DORVEX_DITHER_DEFAULT, 20032, 0xd9407f6ef98457e9ull},
                         Case{DORVEX_DITHER_NONE, 19350, 0x5a6e2a5efa6ece29ull},
                         Case{DORVEX_DITHER_SIERRA, 19640, 0x7ba761f7ded9c9bcull},
                         Case{DORVEX_DITHER_ORDERED, 20366, 0xbab9e7f526e74da6ull}}) {
        dorvex_colour_options options = dorvex_colour_options_init();
        options.dither = c.dither;
        const std::vector<std::uint8_t> gif = encode(g.picture, &options);
        std::uint64_t hash = 14695981039346656037ull;
        for (std::uint8_t byte : gif) hash = (hash ^ byte) * 1099511628211ull;
        EXPECT_EQ(gif.size(), c.size) << "dither " << c.dither;
        EXPECT_EQ(hash, c.hash) << "dither " << c.dither;
    }
    // A picture of 1024 colours, whose palette comes from its colours themselves.
    const Given close = given(closeColours());
    const std::vector<std::uint8_t> gif = encode(close.picture, nullptr);
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint8_t byte : gif) hash = (hash ^ byte) * 1099511628211ull;
    EXPECT_EQ(gif.size(), 3726u);
    EXPECT_EQ(hash, 0x1e2b5377aeaaf875ull);
}

// ---- Arguments ----

TEST(ReduceColours, ArgumentsOutOfRangeAreRefused) {
    const Image image = fewColours(3, 3, 0);
    const Given g = given(image);
    std::vector<std::uint8_t> indices(image.width * image.height);
    std::uint8_t palette[1024];
    unsigned colours = 0;
    int transparent = 0;
    auto withPicture = [&](auto change) {
        dorvex_rgba_picture p = g.picture;
        change(p);
        return dorvex_reduce_colours(&p, nullptr, indices.data(), image.width, palette, &colours,
                                     &transparent);
    };
    auto withOptions = [&](auto change) {
        dorvex_colour_options o = dorvex_colour_options_init();
        change(o);
        return dorvex_reduce_colours(&g.picture, &o, indices.data(), image.width, palette, &colours,
                                     &transparent);
    };
    using P = dorvex_rgba_picture;
    using O = dorvex_colour_options;
    const int statuses[] = {
        withPicture([](P& p) { p.width = 0; }),
        withPicture([](P& p) { p.height = 0; }),
        withPicture([](P& p) { p.width = 32768; }),
        withPicture([](P& p) { p.channels = 1; }),
        withPicture([](P& p) { p.channels = 2; }),
        withPicture([](P& p) { p.channels = 5; }),
        withPicture([](P& p) { p.stride = p.width * 3 - 1; }),
        withPicture([](P& p) { p.pixels = nullptr; }),
        withPicture([](P& p) { p.size = DORVEX_RGBA_PICTURE_MIN_SIZE - 1; }),
        withOptions([](O& o) { o.size = DORVEX_COLOUR_OPTIONS_MIN_SIZE - 1; }),
        withOptions([](O& o) { o.colours = 1; }),
        withOptions([](O& o) { o.colours = 257; }),
        withOptions([](O& o) { o.dither = -1; }),
        withOptions([](O& o) { o.dither = DORVEX_DITHER_ORDERED + 1; }),
        withOptions([](O& o) { o.dither_strength = 101; }),
        withOptions([](O& o) { o.quality = 101; }),
        withOptions([](O& o) { o.palette = DORVEX_PALETTE_PER_FRAME + 1; }),
        dorvex_reduce_colours(nullptr, nullptr, indices.data(), image.width, palette, &colours,
                              &transparent),
        dorvex_reduce_colours(&g.picture, nullptr, nullptr, image.width, palette, &colours,
                              &transparent),
        dorvex_reduce_colours(&g.picture, nullptr, indices.data(), image.width - 1, palette,
                              &colours, &transparent),
        dorvex_reduce_colours(&g.picture, nullptr, indices.data(), image.width, nullptr, &colours,
                              &transparent),
        dorvex_reduce_colours(&g.picture, nullptr, indices.data(), image.width, palette, nullptr,
                              &transparent),
        dorvex_reduce_colours(&g.picture, nullptr, indices.data(), image.width, palette, &colours,
                              nullptr),
    };
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(statuses[i], DORVEX_ERR_ARGUMENT) << "case " << i;
    }
    // The limits themselves are accepted.
    EXPECT_EQ(withOptions([](O& o) {
                  o.colours = 2;
                  o.dither_strength = 100;
                  o.quality = 100;
              }),
              DORVEX_OK);
    EXPECT_EQ(withPicture([](P& p) { p.stride = p.width * 3; }), DORVEX_OK);

    // The encodes check the same, and their own pointers.
    dorvex_encoder* e = dorvex_encoder_new();
    dorvex_rgba_picture bad = g.picture;
    bad.channels = 2;
    void* gif = &colours;
    std::size_t size = 1;
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(e, &bad, nullptr, &gif, &size),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(gif, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(nullptr, &g.picture, nullptr, &gif, &size),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(e, &g.picture, nullptr, nullptr, &size),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_encode_rgba_file(e, &g.picture, nullptr, nullptr),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_encoder_encode_rgba_stream(e, &g.picture, nullptr, nullptr, nullptr),
              DORVEX_ERR_ARGUMENT);
    dorvex_colour_options o = dorvex_colour_options_init();
    o.colours = 300;
    EXPECT_EQ(dorvex_encoder_encode_rgba_memory(e, &g.picture, &o, &gif, &size),
              DORVEX_ERR_ARGUMENT);
    dorvex_encoder_free(e);
}

}  // namespace
