// SPDX-License-Identifier: MIT
// The frame walk against independent readers and against the ways readers go
// wrong: composited frames against ImageMagick's -coalesce for the corpus's
// animations and for ones made by Pillow, ImageMagick and gifsicle; raw frames
// against giflib's DGifSlurp; small fixtures, each with the canvas a browser shows;
// the first frame against the first-image functions; the walk's states.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "frames/frames_support.h"

namespace dvx::test {
namespace {

// ---- Small fixtures: the canvases a browser shows ----

using Pixel = std::array<std::uint8_t, 4>;  // blue, green, red, alpha
constexpr Pixel T{0, 0, 0, 0};
constexpr Pixel K{0, 0, 0, 255};
constexpr Pixel R{0, 0, 255, 255};
constexpr Pixel G{0, 255, 0, 255};
constexpr Pixel B{255, 0, 0, 255};

Bytes canvasOf(std::initializer_list<Pixel> pixels) {
    Bytes out;
    for (const Pixel& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

FixtureFrame solid(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height,
                   std::uint8_t index, int disposal = 0) {
    FixtureFrame f;
    f.left = left;
    f.top = top;
    f.width = width;
    f.height = height;
    f.indices.assign(std::size_t{width} * height, index);
    f.disposal = disposal;
    return f;
}

// A canvas of `width` x `height` pixels of `fill`.
Bytes plainCanvas(std::uint32_t width, std::uint32_t height, const Pixel& fill) {
    Bytes out;
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        out.insert(out.end(), fill.begin(), fill.end());
    }
    return out;
}

struct CanvasCase {
    const char* name;
    Fixture fixture;
    std::vector<Bytes> canvases;  // one per frame
};

std::vector<CanvasCase> canvasCases() {
    std::vector<CanvasCase> cases;
    {
        // Frame 0 keeps, frame 1 restores to background: frame 1's own disposal
        // applies after it is shown, not before.
        Fixture f;
        f.frames = {solid(0, 0, 4, 1, 1, 1), solid(0, 0, 1, 1, 2, 2), solid(3, 0, 1, 1, 3)};
        cases.push_back({"disposal_is_the_previous_frames",
                         f,
                         {canvasOf({R, R, R, R}), canvasOf({G, R, R, R}), canvasOf({T, R, R, B})}});
    }
    {
        // Restore-to-previous on the first frame brings back the empty canvas.
        Fixture f;
        f.width = 3;
        f.frames = {solid(0, 0, 2, 1, 1, 3), solid(2, 0, 1, 1, 2)};
        cases.push_back(
            {"restore_previous_before_any_frame", f, {canvasOf({R, R, T}), canvasOf({T, T, G})}});
    }
    {
        // Restore-to-previous brings back the canvas from before that frame, and
        // two in a row keep restoring the same one.
        Fixture f;
        f.width = 3;
        f.frames = {solid(0, 0, 3, 1, 1, 1), solid(0, 0, 1, 1, 2, 3), solid(1, 0, 1, 1, 3, 3),
                    solid(2, 0, 1, 1, 0)};
        cases.push_back(
            {"restore_previous_chain",
             f,
             {canvasOf({R, R, R}), canvasOf({G, R, R}), canvasOf({R, B, R}), canvasOf({R, R, K})}});
    }
    {
        // Restore-to-background clears to transparent, whatever the background index.
        Fixture f;
        f.width = 3;
        f.background = 1;
        f.frames = {solid(0, 0, 3, 1, 2, 2), solid(0, 0, 1, 1, 3)};
        cases.push_back(
            {"restore_background_is_transparent", f, {canvasOf({G, G, G}), canvasOf({B, T, T})}});
    }
    {
        // Frames reaching past the screen are clipped, a frame wholly outside
        // draws nothing, and its restore-to-background clears only what it covers.
        Fixture f;
        f.width = 2;
        f.height = 2;
        FixtureFrame big = solid(1, 1, 3, 3, 1, 2);
        big.indices = {1, 2, 3, 2, 3, 1, 3, 1, 2};
        f.frames = {solid(0, 0, 2, 2, 3, 1), big, solid(7, 7, 2, 2, 2, 2),
                    solid(65535, 0, 1, 1, 1)};
        cases.push_back({"frames_past_the_screen",
                         f,
                         {canvasOf({B, B, B, B}), canvasOf({B, B, B, R}), canvasOf({B, B, B, T}),
                          canvasOf({B, B, B, T})}});
    }
    {
        // A transparent index belongs to the frame its graphic control extension
        // precedes: a later frame without one paints that index.
        Fixture f;
        f.width = 3;
        FixtureFrame first = solid(0, 0, 3, 1, 1, 1);
        first.indices = {1, 2, 1};
        first.transparent = 2;
        FixtureFrame second = solid(0, 0, 3, 1, 2);
        second.control = false;
        cases.push_back(
            {"transparent_index_without_control", f, {canvasOf({R, T, R}), canvasOf({G, G, G})}});
        cases.back().fixture.frames = {first, second};
    }
    {
        // An index beyond the colour table paints opaque black; so does every index
        // of a frame with no table at all, but for its transparent index. (Chromium's
        // decoder does so; Pillow paints index i as grey i, i, i and ImageMagick as
        // colour 0: we follow the browser.)
        Fixture f;
        f.width = 4;
        FixtureFrame local = solid(0, 0, 4, 1, 0, 1);
        local.indices = {0, 1, 2, 3};
        local.localRgb = {0, 255, 0, 0, 0, 255};  // two entries: green, blue
        f.frames = {local};
        cases.push_back({"index_beyond_table", f, {canvasOf({G, B, K, K})}});

        Fixture none;
        none.width = 3;
        none.globalRgb.clear();
        FixtureFrame bare = solid(0, 0, 3, 1, 0);
        bare.indices = {0, 1, 2};
        bare.transparent = 1;
        none.frames = {bare};
        cases.push_back({"no_colour_table", none, {canvasOf({K, T, K})}});
    }
    {
        // The canvas is the screen grown to the first frame's right and bottom edges,
        // as browsers size it (and an <img>'s natural size): here 300 x 100.
        Fixture f;
        f.width = 100;
        f.height = 100;
        f.frames = {solid(0, 0, 300, 100, 1)};
        cases.push_back({"first_frame_wider_than_the_screen", f, {plainCanvas(300, 100, R)}});
    }
    {
        // Later frames do not grow it: a larger one is clipped to the canvas.
        Fixture f;
        f.width = 2;
        f.height = 2;
        FixtureFrame first = solid(0, 0, 4, 2, 1, 1);
        first.indices = {1, 2, 3, 1, 2, 3, 1, 2};
        f.frames = {first, solid(1, 1, 5, 5, 3)};
        cases.push_back({"later_frame_past_the_grown_canvas",
                         f,
                         {canvasOf({R, G, B, R, G, B, R, G}), canvasOf({R, G, B, R, G, B, B, B})}});
    }
    {
        // An offset first frame grows the canvas to its far edges, from the origin.
        Fixture f;
        f.width = 2;
        f.height = 1;
        f.frames = {solid(3, 1, 1, 1, 2)};
        cases.push_back({"offset_first_frame", f, {canvasOf({T, T, T, T, T, T, T, G})}});
    }
    {
        // A screen of no pixels shows the frames at the first frame's extent.
        Fixture f;
        f.width = 0;
        f.height = 0;
        f.frames = {solid(1, 0, 2, 1, 1), solid(0, 0, 3, 3, 2, 0)};
        cases.push_back({"empty_screen", f, {canvasOf({T, R, R}), canvasOf({G, G, G})}});
    }
    {
        // The reserved disposal 4 restores to the previous canvas, as 3 does; 5 to 7
        // keep it, as Chromium does (ImageMagick keeps the canvas for 4 to 7, Pillow
        // restores for them all: see below).
        Fixture f;
        f.width = 3;
        f.frames = {solid(0, 0, 3, 1, 1, 1), solid(0, 0, 1, 1, 2, 4), solid(1, 0, 1, 1, 3, 5),
                    solid(2, 0, 1, 1, 2, 6), solid(0, 0, 1, 1, 3, 7), solid(1, 0, 1, 1, 0)};
        cases.push_back({"reserved_disposals",
                         f,
                         {canvasOf({R, R, R}), canvasOf({G, R, R}), canvasOf({R, B, R}),
                          canvasOf({R, B, G}), canvasOf({B, B, G}), canvasOf({B, K, G})}});
        // Disposal 4 on the first frame brings back the empty canvas.
        Fixture first;
        first.width = 3;
        first.frames = {solid(0, 0, 2, 1, 1, 4), solid(2, 0, 1, 1, 2)};
        cases.push_back(
            {"reserved_4_before_any_frame", first, {canvasOf({R, R, T}), canvasOf({T, T, G})}});
    }
    return cases;
}

TEST(FrameCanvas, FixturesComposeAsBrowsersShowThem) {
    for (const CanvasCase& c : canvasCases()) {
        SCOPED_TRACE(c.name);
        const Bytes gif = c.fixture.bytes();
        for (Take take : {Take::Canvas, Take::Dib}) {
            const Walk w = walkMemory(gif, take);
            EXPECT_EQ(w.end, DORVEX_END);
            ASSERT_EQ(w.frames.size(), c.canvases.size());
            for (std::size_t k = 0; k < c.canvases.size(); ++k) {
                EXPECT_EQ(w.frames[k].status, DORVEX_OK) << "frame " << k;
                EXPECT_EQ(w.frames[k].pixels, c.canvases[k]) << "frame " << k;
            }
        }
    }
}

// ImageMagick, unlike browsers, starts the canvas with the opaque background colour:
// it shows where a first frame does not cover the screen, and where restore-to-
// previous brings back the canvas from before the first frame. We follow the
// browsers (the canvas starts transparent), so the fixture of the latter is the one
// check of it, and in ImageMagick's comparisons below a pixel that no frame so far
// has covered must be transparent here, whatever ImageMagick shows.
TEST(FrameCanvas, ImageMagickPaintsTheBackgroundWhereWeLeaveItTransparent) {
    const std::string dir = tempDir();
    Fixture f;
    f.width = 3;
    f.frames = {solid(0, 0, 2, 1, 1, 3), solid(2, 0, 1, 1, 2)};
    const std::string path = dir + "/restore_first.gif";
    writeFile(path, f.bytes());
    const auto im = coalesced(path, 3, 1);
    ASSERT_TRUE(im.has_value());
    ASSERT_EQ(im->size(), 2u);
    // Frame 1: ImageMagick shows the background (index 0: opaque black) where
    // frame 0 was; a browser shows nothing there.
    EXPECT_EQ((*im)[1][3], 255);
    EXPECT_EQ(walkMemory(f.bytes(), Take::Canvas).frames[1].pixels, canvasOf({T, T, G}));
}

// Where ImageMagick's -coalesce reads these cases otherwise than a browser: it keeps
// the screen's size, clipping a first frame past it, and keeps the canvas after the
// reserved disposal 4. (Pillow 9 grows its frames to the first frame as we do, but
// paints the background around it, and restores to the previous canvas after 4 to
// 7 alike.)
TEST(FrameCanvas, ImageMagickKeepsTheScreenAndTakesDisposal4AsKeep) {
    const std::string dir = tempDir();
    std::vector<CanvasCase> cases = canvasCases();
    auto named = [&](const char* name) {
        for (const CanvasCase& c : cases) {
            if (std::string(c.name) == name) return c;
        }
        ADD_FAILURE() << name;
        return cases[0];
    };
    // 4 x 2 frames on a 2 x 2 screen: ImageMagick's frames are 2 x 2, ours 4 x 2.
    const CanvasCase wide = named("later_frame_past_the_grown_canvas");
    writeFile(dir + "/wide.gif", wide.fixture.bytes());
    const auto im = coalesced(dir + "/wide.gif", 2, 2);
    ASSERT_TRUE(im.has_value());
    EXPECT_EQ(im->size(), 2u);
    EXPECT_EQ((*im)[0].size(), 2u * 2 * 4);
    EXPECT_EQ(walkMemory(wide.fixture.bytes(), Take::Canvas).frames[0].pixels.size(), 4u * 2 * 4);
    // After the frame of disposal 4, ImageMagick shows frame 2 on frame 1's canvas
    // (green, blue, red); a browser, and we, on frame 0's (red, blue, red).
    const CanvasCase reserved = named("reserved_disposals");
    writeFile(dir + "/reserved.gif", reserved.fixture.bytes());
    const auto im4 = coalesced(dir + "/reserved.gif", 3, 1);
    ASSERT_TRUE(im4.has_value());
    ASSERT_EQ(im4->size(), 6u);
    const Bytes theirs = {0, 255, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255};  // RGBA
    EXPECT_EQ((*im4)[2], theirs);
    EXPECT_EQ(walkMemory(reserved.fixture.bytes(), Take::Canvas).frames[2].pixels,
              canvasOf({R, B, R}));
}

// Compares our canvases with ImageMagick's coalesced frames: fully transparent pixels
// by alpha alone, and pixels no frame so far has covered (see above) only as
// transparent on our side. Where the first frame reaches past the screen, our canvas
// grows to it, as a browser's does, while ImageMagick's frames keep the screen's
// size: theirs are then the top left of ours, screen-sized (everything a frame does
// is confined to its rectangle, so that part of our canvas is what a screen-sized
// one would show).
void expectCoalesced(const std::string& path) {
    SCOPED_TRACE(path);
    const Walk w = walkFile(path, Take::Canvas);
    ASSERT_EQ(w.end, DORVEX_END);
    const std::uint32_t width = w.animation.screen_width, height = w.animation.screen_height;
    const std::uint32_t canvasWidth = w.animation.canvas_width;
    ASSERT_GE(canvasWidth, width);
    ASSERT_GE(w.animation.canvas_height, height);
    const auto im = coalesced(path, width, height);
    ASSERT_TRUE(im.has_value()) << "convert failed";
    ASSERT_EQ(im->size(), w.frames.size());
    std::vector<bool> covered(std::size_t{width} * height, false);
    for (std::size_t k = 0; k < w.frames.size(); ++k) {
        const dorvex_frame_info& info = w.frames[k].info;
        for (std::uint32_t y = info.top; y < height && y < info.top + info.height; ++y) {
            for (std::uint32_t x = info.left; x < width && x < info.left + info.width; ++x) {
                covered[std::size_t{y} * width + x] = true;
            }
        }
        ASSERT_EQ(w.frames[k].status, DORVEX_OK);
        const Bytes& ours = w.frames[k].pixels;
        const Bytes& theirs = (*im)[k];
        std::size_t differing = 0, first = 0;
        for (std::size_t i = 0; i < covered.size(); ++i) {
            const std::uint8_t* o = &ours[4 * ((i / width) * canvasWidth + i % width)];
            const std::uint8_t* t = &theirs[4 * i];
            bool same = o[3] == 0 && t[3] == 0;
            if (!covered[i]) same = o[3] == 0;
            if (!same) same = o[0] == t[2] && o[1] == t[1] && o[2] == t[0] && o[3] == t[3];
            if (!same && differing++ == 0) first = i;
        }
        EXPECT_EQ(differing, 0u) << "frame " << k << ": first at x " << first % width << ", y "
                                 << first / width;
    }
}

std::vector<std::string> corpusAnimations() {
    std::vector<std::string> names;
    for (auto& row : readTsv(kFramesCorpus + "/MANIFEST.tsv")) {
        if (row["giflib"] == "ok" && std::stoi(row["frames"]) > 1) names.push_back(row["name"]);
    }
    return names;
}

TEST(FrameCanvas, CorpusAnimationsEqualImageMagickCoalesce) {
    const auto names = corpusAnimations();
    ASSERT_GE(names.size(), 40u);
    for (const std::string& name : names) expectCoalesced(kFramesCorpus + "/" + name);
}

TEST(FrameCanvas, MadeAnimationsEqualImageMagickCoalesce) {
    const std::string dir = tempDir() + "/made";
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(runFramesScript("make_animations.py", {dir}), 0)
        << "Pillow, ImageMagick or gifsicle is missing (scripts/install_deps.sh)";
    std::string list(reinterpret_cast<const char*>(readFile(dir + "/list.txt").data()),
                     readFile(dir + "/list.txt").size());
    std::size_t count = 0;
    for (std::size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1) {
        expectCoalesced(dir + "/" + list.substr(at, nl - at));
        ++count;
    }
    EXPECT_EQ(count, 12u);
}

// The frame DIB is what Pillow reads as a 32-bit BMP with its alpha.
TEST(FrameCanvas, DibReadsWithItsAlphaInPillow) {
    const std::string dir = tempDir();
    const Bytes gif = canvasCases()[0].fixture.bytes();  // 4 x 1, transparent pixels in frame 2
    dorvex_decoder* d = dorvex_decoder_new();
    ASSERT_EQ(dorvex_decoder_set_memory(d, gif.data(), gif.size()), DORVEX_OK);
    dorvex_frame_info f = dorvex_frame_info_init();
    Bytes canvas;
    void* dib = nullptr;
    std::size_t size = 0;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
        dorvex_free(dib);
        ASSERT_EQ(dorvex_decoder_decode_frame_dib(d, &dib, &size), DORVEX_OK);
    }
    Bytes bmp = {'B', 'M'};
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(14 + size));
    put(0);
    put(14 + 124);
    const auto* p = static_cast<const std::uint8_t*>(dib);
    bmp.insert(bmp.end(), p, p + size);
    dorvex_free(dib);
    dorvex_decoder_free(d);
    writeFile(dir + "/frame.bmp", bmp);
    ASSERT_EQ(runFramesScript("bmp_to_rgba.py", {dir + "/frame.bmp", dir + "/frame.rgba"}), 0);
    const Bytes rgba = readFile(dir + "/frame.rgba");
    const Bytes expected = {0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255};
    EXPECT_EQ(rgba, expected);
}

// ---- Raw frames ----

// Every frame of every corpus file that giflib reads whole: rectangle, interlace,
// colour table, indices and graphic control block as DGifSlurp gives them.
TEST(RawFrames, EqualGiflibSlurp) {
    std::size_t files = 0, frames = 0;
    for (auto& row : readTsv(kFramesCorpus + "/MANIFEST.tsv")) {
        const std::string path = kFramesCorpus + "/" + row["name"];
        int error = 0;
        GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
        if (!gif) continue;
        if (DGifSlurp(gif) != GIF_OK) {
            DGifCloseFile(gif, &error);
            continue;
        }
        SCOPED_TRACE(row["name"]);
        const Walk w = walkFile(path, Take::Indices);
        EXPECT_EQ(w.end, DORVEX_END);
        ASSERT_EQ(w.frames.size(), static_cast<std::size_t>(gif->ImageCount));
        EXPECT_EQ(w.animation.frames, w.frames.size());
        for (int k = 0; k < gif->ImageCount; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const SavedImage& s = gif->SavedImages[k];
            const WalkedFrame& ours = w.frames[k];
            const dorvex_frame_info& f = ours.info;
            EXPECT_EQ(f.index, static_cast<std::uint32_t>(k));
            EXPECT_EQ(f.left, static_cast<std::uint32_t>(s.ImageDesc.Left));
            EXPECT_EQ(f.top, static_cast<std::uint32_t>(s.ImageDesc.Top));
            ASSERT_EQ(f.width, static_cast<std::uint32_t>(s.ImageDesc.Width));
            ASSERT_EQ(f.height, static_cast<std::uint32_t>(s.ImageDesc.Height));
            EXPECT_EQ(f.interlaced != 0, s.ImageDesc.Interlace);
            EXPECT_EQ(f.local_table != 0, s.ImageDesc.ColorMap != nullptr);
            const ColorMapObject* map =
                s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : gif->SColorMap;
            ASSERT_EQ(f.colours, map ? static_cast<std::uint32_t>(map->ColorCount) : 0u);
            for (std::uint32_t i = 0; i < f.colours; ++i) {
                const GifColorType& c = map->Colors[i];
                EXPECT_TRUE(f.palette[4 * i + 0] == c.Blue && f.palette[4 * i + 1] == c.Green &&
                            f.palette[4 * i + 2] == c.Red)
                    << "entry " << i;
            }
            // The extensions before the frame, as giflib keeps them. Of two graphic
            // control extensions the last one counts, as in browsers (giflib's
            // DGifSavedExtensionToGCB takes the first).
            GraphicsControlBlock gcb{};
            bool control = false;
            for (int e = 0; e < s.ExtensionBlockCount; ++e) {
                const ExtensionBlock& x = s.ExtensionBlocks[e];
                if (x.Function == GRAPHICS_EXT_FUNC_CODE && x.ByteCount >= 4) {
                    control = DGifExtensionToGCB(static_cast<std::size_t>(x.ByteCount), x.Bytes,
                                                 &gcb) == GIF_OK;
                }
            }
            EXPECT_EQ(f.control != 0, control);
            if (!control) gcb.TransparentColor = NO_TRANSPARENT_COLOR;
            EXPECT_EQ(f.disposal, gcb.DisposalMode);
            EXPECT_EQ(f.user_input != 0, gcb.UserInputFlag);
            EXPECT_EQ(f.delay, static_cast<std::uint32_t>(gcb.DelayTime));
            EXPECT_EQ(f.transparent, gcb.TransparentColor);
            EXPECT_EQ(ours.status, DORVEX_OK);
            const std::size_t pixels = std::size_t{f.width} * f.height;
            ASSERT_EQ(ours.pixels.size(), pixels);
            EXPECT_TRUE(pixels == 0 ||
                        std::equal(ours.pixels.begin(), ours.pixels.end(),
                                   reinterpret_cast<const std::uint8_t*>(s.RasterBits)));
            ++frames;
        }
        DGifCloseFile(gif, &error);
        ++files;
    }
    EXPECT_GE(files, 100u);
    EXPECT_GE(frames, 700u);
}

// The first frame is the first image: the same indices, status and damage for every
// corpus file, damaged ones too.
TEST(RawFrames, FirstFrameIsTheFirstImage) {
    for (const std::string& name : [] {
             std::vector<std::string> names;
             for (auto& row : readTsv(kFramesCorpus + "/MANIFEST.tsv"))
                 names.push_back(row["name"]);
             return names;
         }()) {
        SCOPED_TRACE(name);
        const Bytes gif = readFile(kFramesCorpus + "/" + name);
        dorvex_decoder* one = dorvex_decoder_new();
        dorvex_decoder* walk = dorvex_decoder_new();
        dorvex_decoder_set_memory(one, gif.data(), gif.size());
        dorvex_decoder_set_memory(walk, gif.data(), gif.size());
        dorvex_image_info info = dorvex_image_info_init();
        dorvex_frame_info f = dorvex_frame_info_init();
        const int infoStatus = dorvex_decoder_get_info(one, &info);
        ASSERT_EQ(dorvex_decoder_next_frame(walk, &f), infoStatus);
        if (infoStatus == DORVEX_OK) {
            EXPECT_EQ(f.width, info.width);
            EXPECT_EQ(f.height, info.height);
            EXPECT_EQ(f.left, info.left);
            EXPECT_EQ(f.top, info.top);
            EXPECT_EQ(f.colours, info.colours);
            EXPECT_EQ(std::memcmp(f.palette, info.palette, sizeof f.palette), 0);
            const std::size_t bytes = std::size_t{info.width} * info.height;
            if (bytes <= (std::size_t{1} << 26)) {
                Bytes a(bytes + 1, 0xAA), b(bytes + 1, 0x55);
                const int sa =
                    dorvex_decoder_decode_indices(one, a.data(), a.size(), info.width, 1);
                const int sb =
                    dorvex_decoder_decode_frame_indices(walk, b.data(), b.size(), info.width, 1);
                EXPECT_EQ(sa, sb);
                a.pop_back();
                b.pop_back();
                if (sa >= 0) {
                    EXPECT_TRUE(a == b);
                }
                dorvex_damage da = dorvex_damage_init(), db = dorvex_damage_init();
                dorvex_decoder_get_damage(one, &da);
                dorvex_decoder_get_damage(walk, &db);
                EXPECT_TRUE(da.kind == db.kind && da.line == db.line &&
                            da.code_size == db.code_size);
            }
        }
        dorvex_decoder_free(one);
        dorvex_decoder_free(walk);
    }
}

// ---- The walk's facts and states ----

TEST(FrameWalk, RawFactsOfAFixture) {
    Fixture fx;
    FixtureFrame a = solid(1, 0, 2, 1, 1, 2);
    a.delay = 250;
    a.transparent = 3;
    a.userInput = true;
    FixtureFrame b = solid(0, 0, 1, 1, 0);
    b.control = false;
    b.localRgb = {9, 8, 7, 6, 5, 4};
    fx.frames = {a, b};
    const Walk w = walkMemory(fx.bytes(), Take::Skip);
    ASSERT_EQ(w.frames.size(), 2u);
    const dorvex_frame_info& f0 = w.frames[0].info;
    EXPECT_TRUE(f0.index == 0 && f0.left == 1 && f0.top == 0 && f0.width == 2 && f0.height == 1);
    EXPECT_TRUE(f0.control == 1 && f0.delay == 250 && f0.disposal == 2 && f0.transparent == 3 &&
                f0.user_input == 1 && f0.local_table == 0 && f0.colours == 4);
    const dorvex_frame_info& f1 = w.frames[1].info;
    EXPECT_TRUE(f1.index == 1 && f1.control == 0 && f1.delay == 0 && f1.disposal == 0 &&
                f1.transparent == -1 && f1.user_input == 0 && f1.local_table == 1 &&
                f1.colours == 2);
    EXPECT_TRUE(f1.palette[4] == 4 && f1.palette[5] == 5 && f1.palette[6] == 6);
    EXPECT_EQ(w.animation.screen_width, 4u);
    EXPECT_EQ(w.animation.global_colours, 4u);
    EXPECT_EQ(w.animation.global_palette[6], 255);  // red, kept though frame 1 has its own table
    EXPECT_EQ(w.animation.frames, 2u);
}

TEST(FrameWalk, LoopCount) {
    struct Case {
        const char* name;
        Bytes before, after;
        std::int32_t atFirst, atEnd;
    } cases[] = {
        {"none", {}, {}, -1, -1},
        {"netscape_forever", loopExtension("NETSCAPE2.0", 0), {}, 0, 0},
        {"animexts", loopExtension("ANIMEXTS1.0", 7), {}, 7, 7},
        {"after_the_frames", {}, loopExtension("NETSCAPE2.0", 3), -1, 3},
        // The last one read stands, as Chromium takes it.
        {"last_one_counts", loopExtension("NETSCAPE2.0", 2), loopExtension("NETSCAPE2.0", 5), 2, 5},
        {"other_application", loopExtension("XMP DataXMP", 4), {}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx;
        fx.before = c.before;
        fx.after = c.after;
        fx.frames = {solid(0, 0, 1, 1, 1), solid(0, 0, 1, 1, 2)};
        const Bytes gif = fx.bytes();
        dorvex_decoder* d = dorvex_decoder_new();
        dorvex_decoder_set_memory(d, gif.data(), gif.size());
        dorvex_animation_info a = dorvex_animation_info_init();
        ASSERT_EQ(dorvex_decoder_get_animation(d, &a), DORVEX_OK);
        EXPECT_EQ(a.loop_count, c.atFirst);
        const Walk w = walkFrames(d, Take::Skip);
        EXPECT_EQ(w.animation.loop_count, c.atEnd);
        dorvex_decoder_free(d);
    }
}

// A damaged frame gives what it decoded and ends the walk; the canvas keeps what
// the rows it never reached covered.
TEST(FrameWalk, DamagedFrameEndsTheWalk) {
    Fixture fx;
    fx.width = 2;
    fx.height = 2;
    FixtureFrame broken = solid(0, 0, 1, 2, 2);
    // Minimum code size 2, then one sub-block of one byte: the codes clear and 2 (the
    // first line), and two bits of a code that never comes.
    broken.data = {2, 1, 0x94, 0};
    fx.frames = {solid(0, 0, 2, 2, 1, 1), broken, solid(0, 0, 2, 2, 3)};
    const Walk w = walkMemory(fx.bytes(), Take::Canvas);
    ASSERT_EQ(w.frames.size(), 2u);
    EXPECT_EQ(w.end, DORVEX_END);
    EXPECT_EQ(w.frames[0].status, DORVEX_OK);
    EXPECT_EQ(w.frames[1].status, DORVEX_DAMAGED);
    EXPECT_EQ(w.frames[1].pixels, canvasOf({G, R, R, R}));
    EXPECT_EQ(w.animation.frames, 2u);
    EXPECT_EQ(w.animation.trailer, 0);  // the walk ended before it
}

TEST(FrameWalk, CallsOutOfTurn) {
    Fixture fx;
    fx.frames = {solid(0, 0, 4, 1, 1), solid(0, 0, 1, 1, 2), solid(1, 0, 1, 1, 3)};
    const Bytes gif = fx.bytes();
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_frame_info f = dorvex_frame_info_init();
    std::uint8_t canvas[16], indices[4];
    void* dib = nullptr;
    std::size_t size = 0;
    // No input, no frame yet, a struct too small; a null pointer is an argument's
    // fault whatever the state.
    EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_ERR_STATE);
    EXPECT_EQ(dorvex_decoder_next_frame(d, nullptr), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_dib(d, nullptr, &size), DORVEX_ERR_ARGUMENT);
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, sizeof canvas, 16), DORVEX_ERR_STATE);
    dorvex_frame_info small = dorvex_frame_info_init();
    small.size = DORVEX_FRAME_INFO_MIN_SIZE - 1;
    EXPECT_EQ(dorvex_decoder_next_frame(d, &small), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_next_frame(d, nullptr), DORVEX_ERR_ARGUMENT);

    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    // The first-image functions are done with once the walk has begun.
    dorvex_image_info info = dorvex_image_info_init();
    EXPECT_EQ(dorvex_decoder_get_info(d, &info), DORVEX_ERR_STATE);
    EXPECT_EQ(dorvex_decoder_decode_dib(d, &dib, &size), DORVEX_ERR_STATE);
    // A buffer too small changes nothing; then one decode per frame.
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, 15, 16), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, 16, 15), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, sizeof canvas, 16), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, sizeof canvas, 16), DORVEX_ERR_STATE);
    EXPECT_EQ(dorvex_decoder_decode_frame_indices(d, indices, 4, 4, 0), DORVEX_ERR_STATE);
    // Frame 1 as indices: no canvas from then on, but the walk goes on.
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_indices(d, indices, 1, 1, 0), DORVEX_OK);
    EXPECT_EQ(indices[0], 2);
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas, sizeof canvas, 16), DORVEX_ERR_STATE);
    EXPECT_EQ(dorvex_decoder_decode_frame_dib(d, &dib, &size), DORVEX_ERR_STATE);
    EXPECT_TRUE(dib == nullptr && size == 0);
    EXPECT_EQ(dorvex_decoder_decode_frame_indices(d, indices, 1, 1, 0), DORVEX_OK);
    EXPECT_EQ(indices[0], 3);
    EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_END);
    EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_END);
    EXPECT_EQ(f.index, 2u);  // left as the last frame filled it
    // A new input starts a new walk.
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(f.index, 0u);
    // A first-image decode spends the input for the walk.
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_decode_dib(d, &dib, &size), DORVEX_OK);
    dorvex_free(dib);
    EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_ERR_STATE);
    dorvex_decoder_free(d);
    EXPECT_STREQ(dorvex_status_text(DORVEX_END), "no further frame");
}

TEST(FrameWalk, StatusesBeforeTheFirstFrame) {
    const Bytes notGif = {'P', 'N', 'G'};
    const Bytes noImage = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
    const Bytes cut = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
    for (auto [gif, status] :
         {std::pair{notGif, DORVEX_ERR_NOT_GIF}, std::pair{noImage, DORVEX_ERR_NO_IMAGE},
          std::pair{cut, DORVEX_ERR_TRUNCATED}}) {
        const Walk w = walkMemory(gif, Take::Canvas);
        EXPECT_EQ(w.end, status);
        EXPECT_TRUE(w.frames.empty());
    }
}

// A canvas or a frame without pixels (a screen of none grown to a first frame of
// none): nothing to write, and the walk goes on.
TEST(FrameWalk, EmptyScreenAndFrames) {
    Fixture fx;
    fx.width = 0;
    fx.height = 3;
    fx.frames = {solid(0, 0, 0, 5, 1), solid(0, 0, 2, 2, 1), solid(1, 1, 1, 1, 2)};
    for (Take take : {Take::Canvas, Take::Dib, Take::Indices}) {
        const Walk w = walkMemory(fx.bytes(), take);
        EXPECT_EQ(w.end, DORVEX_END);
        ASSERT_EQ(w.frames.size(), 3u);
        for (const WalkedFrame& f : w.frames) EXPECT_EQ(f.status, DORVEX_OK);
        EXPECT_TRUE(take == Take::Indices || w.frames[2].pixels.empty());
        EXPECT_EQ(w.animation.canvas_width, 0u);
        EXPECT_EQ(w.animation.canvas_height, 5u);
    }
    dorvex_decoder* d = dorvex_decoder_new();
    const Bytes gif = fx.bytes();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    dorvex_frame_info f = dorvex_frame_info_init();
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0), DORVEX_OK);
    dorvex_decoder_free(d);
}

TEST(FrameWalk, PixelLimitCountsTheCanvas) {
    Fixture fx;
    fx.width = 300;
    fx.height = 200;
    fx.frames = {solid(0, 0, 2, 2, 1)};
    const Bytes gif = fx.bytes();
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_max_pixels(d, 1000);
    dorvex_frame_info f = dorvex_frame_info_init();
    Bytes canvas(300 * 200 * 4);
    std::uint8_t indices[4];
    // The frame's own indices fit the limit; the canvas does not.
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_indices(d, indices, 4, 2, 0), DORVEX_OK);
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), 1200),
              DORVEX_ERR_TOO_LARGE);
    EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_END);
    dorvex_decoder_free(d);
}

// The grown canvas is known before the walk starts, and it is what the buffer rules,
// the pixel limit and the walk's budget count: a first frame of one pixel at 999,1
// on a 1 x 1 screen makes a 1000 x 2 canvas.
TEST(FrameWalk, GrownCanvasIsWhatIsCounted) {
    Fixture fx;
    fx.width = 1;
    fx.height = 1;
    fx.frames = {solid(999, 1, 1, 1, 1)};
    const Bytes gif = fx.bytes();
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_animation_info a = dorvex_animation_info_init();
    dorvex_frame_info f = dorvex_frame_info_init();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_get_animation(d, &a), DORVEX_OK);
    EXPECT_EQ(a.screen_width, 1u);
    EXPECT_EQ(a.canvas_width, 1000u);
    EXPECT_EQ(a.canvas_height, 2u);
    Bytes canvas(1000 * 2 * 4);
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size() - 1, 4000),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), 3996),
              DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), 4000), DORVEX_OK);
    EXPECT_EQ(canvas[(1000 + 999) * 4 + 2], 255);  // red at 999,1
    // The pixel limit: the frame's one pixel fits, the canvas's 2000 do not.
    dorvex_decoder_set_max_pixels(d, 1999);
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0), DORVEX_ERR_TOO_LARGE);
    // The budget: a frame DIB counts the frame's pixel and the canvas's 2000.
    dorvex_decoder_set_max_pixels(d, 0);
    dorvex_decoder_set_max_walk_pixels(d, 2000);
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    void* dib = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(dorvex_decoder_decode_frame_dib(d, &dib, &size), DORVEX_ERR_BUDGET);
    dorvex_decoder_set_max_walk_pixels(d, 2001);
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_dib(d, &dib, &size), DORVEX_OK);
    EXPECT_EQ(size, 124u + 1000 * 2 * 4);
    dorvex_free(dib);
    dorvex_decoder_free(d);
}

}  // namespace
}  // namespace dvx::test
