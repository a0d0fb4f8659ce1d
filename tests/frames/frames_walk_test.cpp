// The frame walk against hostile inputs: bytes between frames that start no block,
// inputs cut between frames, the draw-only call that reaches frame K for the cost of
// the frames' rectangles, the walk's budget of pixels, and screens whose canvas does
// not fit in memory (refused before anything is allocated).
#include <gtest/gtest.h>

#include <random>

#include "frames/frames_support.h"
#include "platform/fault_injection.h"

namespace dvx::test {
namespace {

namespace faults = platform::faults;

FixtureFrame pixel(std::uint16_t left, std::uint16_t top, std::uint8_t index, int disposal = 0) {
    FixtureFrame f;
    f.left = left;
    f.top = top;
    f.indices = {index};
    f.disposal = disposal;
    return f;
}

struct Ending {
    std::uint32_t frames = 0;
    int end = DORVEX_OK;
    int trailer = -1;
    dorvex_damage damage = dorvex_damage_init();
};

// Walks `gif` to its end, taking each frame as asked; how the walk ended.
Ending walkToEnd(const Bytes& gif, Take take) {
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    const Walk w = walkFrames(d, take);
    Ending e;
    e.frames = static_cast<std::uint32_t>(w.frames.size());
    e.end = w.end;
    e.trailer = w.animation.trailer;
    EXPECT_EQ(w.animation.frames, e.frames);
    dorvex_decoder_get_damage(d, &e.damage);
    dorvex_decoder_free(d);
    return e;
}

TEST(FrameWalkEnd, StrayBytesAndCutsBetweenFrames) {
    struct Case {
        const char* name;
        Fixture fixture;
        std::size_t cutAfter;  // bytes kept of the fixture, 0 for all
        std::uint32_t frames;
        int trailer;
        int damage;
    };
    Fixture clean;
    clean.frames = {pixel(0, 0, 1), pixel(1, 0, 2), pixel(2, 0, 3)};
    Fixture stray = clean;
    stray.frames[0].following = {0x00, 0x01, 0x3A, 0xFF, 0x2B};
    Fixture strayFirst = clean;  // before the first image: passed over, as always
    strayFirst.before = {0x00, 0x01, 0x3A, 0xFF, 0x2B};
    Fixture cutFrame = clean;
    cutFrame.frames[1].cut = true;
    Fixture one = clean;
    one.frames.resize(1);
    const std::size_t oneFrame = one.bytes().size() - 1;  // all but the trailer
    const Case cases[] = {
        {"clean", clean, 0, 3, 1, DORVEX_DAMAGE_NONE},
        {"stray_bytes_after_frame_0", stray, 0, 1, 0, DORVEX_DAMAGE_STRAY},
        {"stray_bytes_before_the_first_image", strayFirst, 0, 3, 1, DORVEX_DAMAGE_NONE},
        {"cut_between_frames", clean, oneFrame, 1, 0, DORVEX_DAMAGE_CUT},
        {"cut_within_a_descriptor", clean, oneFrame + 8 + 4, 1, 0, DORVEX_DAMAGE_CUT},
        {"cut_within_a_frame_walked_over", cutFrame, 0, 2, 0, DORVEX_DAMAGE_CUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes gif = c.fixture.bytes();
        if (c.cutAfter) gif.resize(c.cutAfter);
        const Ending e = walkToEnd(gif, Take::Skip);
        EXPECT_EQ(e.end, DORVEX_END);
        EXPECT_EQ(e.frames, c.frames);
        EXPECT_EQ(e.trailer, c.trailer);
        EXPECT_EQ(e.damage.kind, c.damage);
        EXPECT_EQ(e.damage.line, 0u);
        EXPECT_EQ(e.damage.code_size, 0u);
        // Every frame decoded: the same end, but for a frame cut within its data,
        // whose decode says so itself.
        const Ending decoded = walkToEnd(gif, Take::Canvas);
        EXPECT_EQ(decoded.frames, c.frames);
        EXPECT_EQ(decoded.damage.kind, c.damage);
    }

    // The first-image decodes read past stray bytes after the first image as before.
    const Bytes gif = stray.bytes();
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    std::uint8_t index = 0xAA;
    EXPECT_EQ(dorvex_decoder_decode_indices(d, &index, 1, 1, 0), DORVEX_OK);
    EXPECT_EQ(index, 1);
    dorvex_decoder_free(d);
    EXPECT_STREQ(dorvex_status_text(DORVEX_ERR_BUDGET),
                 "the frame walk went over its budget of pixels");
}

// A frame decode's own damage is what get_damage gives after the walk has ended.
TEST(FrameWalkEnd, AFramesOwnDamageStays) {
    Fixture fx;
    fx.width = 1;
    fx.height = 2;
    FixtureFrame broken = pixel(0, 0, 2);
    broken.height = 2;
    broken.data = {2, 1, 0x94, 0};  // clear, 2 (the first line), then the data ends
    broken.following = {0x00, 0x01};
    fx.frames = {broken, pixel(0, 0, 1)};
    const Ending e = walkToEnd(fx.bytes(), Take::Canvas);
    EXPECT_EQ(e.frames, 1u);
    EXPECT_EQ(e.damage.kind, DORVEX_DAMAGE_CUT);
    EXPECT_EQ(e.damage.line, 1u);
    EXPECT_EQ(e.damage.code_size, 2u);
}

// Frames of 1 x 1 to 3 x 2 pixels at random places of a `width` x `height` screen
// (some reaching past it), with every disposal and some transparent.
Fixture tinyFrames(std::uint16_t width, std::uint16_t height, int count, unsigned seed) {
    std::mt19937 random(seed);
    Fixture fx;
    fx.width = width;
    fx.height = height;
    for (int k = 0; k < count; ++k) {
        FixtureFrame f;
        f.width = static_cast<std::uint16_t>(1 + random() % 3);
        f.height = static_cast<std::uint16_t>(1 + random() % 2);
        f.left = static_cast<std::uint16_t>(random() % width);
        f.top = static_cast<std::uint16_t>(random() % height);
        for (int i = 0; i < f.width * f.height; ++i) {
            f.indices.push_back(static_cast<std::uint8_t>(random() % 4));
        }
        f.disposal = static_cast<int>(random() % 4);
        f.transparent = random() % 3 == 0 ? static_cast<int>(random() % 4) : -1;
        fx.frames.push_back(f);
    }
    return fx;
}

TEST(FrameWalkDrawOnly, ReachesFrameKAsCopyingEveryFrameDoes) {
    const Fixture fx = tinyFrames(8, 6, 80, 21);
    const Bytes gif = fx.bytes();
    const Walk every = walkMemory(gif, Take::Canvas);
    ASSERT_EQ(every.frames.size(), 80u);
    for (std::uint32_t k : {0u, 1u, 17u, 46u, 79u}) {
        SCOPED_TRACE("frame " + std::to_string(k));
        for (bool dib : {false, true}) {
            dorvex_decoder* d = dorvex_decoder_new();
            dorvex_decoder_set_memory(d, gif.data(), gif.size());
            dorvex_frame_info f = dorvex_frame_info_init();
            for (std::uint32_t i = 0; i < k; ++i) {
                ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
                ASSERT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0), DORVEX_OK);
            }
            ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
            Bytes canvas(8 * 6 * 4);
            if (dib) {
                void* block = nullptr;
                std::size_t size = 0;
                ASSERT_EQ(dorvex_decoder_decode_frame_dib(d, &block, &size), DORVEX_OK);
                canvas = canvasOfDib(static_cast<const std::uint8_t*>(block), size, 8, 6);
                dorvex_free(block);
            } else {
                ASSERT_EQ(dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(), 32),
                          DORVEX_OK);
            }
            EXPECT_EQ(canvas, every.frames[k].pixels);
            dorvex_decoder_free(d);
        }
    }
    // A null buffer with a size is no draw-only call.
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, gif.data(), gif.size());
    dorvex_frame_info f = dorvex_frame_info_init();
    ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 192, 32), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 32), DORVEX_ERR_ARGUMENT);
    EXPECT_EQ(dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0), DORVEX_OK);
    dorvex_decoder_free(d);
}

enum class Call { DrawOnly, Canvas, Dib, Indices };

// The decode of the current frame by `call`; its status.
int decodeBy(dorvex_decoder* d, Call call, const dorvex_frame_info& f, std::uint32_t screenWidth,
             std::uint32_t screenHeight) {
    switch (call) {
        case Call::DrawOnly:
            return dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0);
        case Call::Canvas: {
            Bytes canvas(std::size_t{4} * screenWidth * screenHeight);
            return dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(),
                                                      4 * screenWidth);
        }
        case Call::Dib: {
            void* dib = nullptr;
            std::size_t size = 0;
            const int status = dorvex_decoder_decode_frame_dib(d, &dib, &size);
            EXPECT_EQ(dib == nullptr, status < 0);
            dorvex_free(dib);
            return status;
        }
        case Call::Indices: {
            Bytes indices(std::size_t{f.width} * f.height + 1);
            return dorvex_decoder_decode_frame_indices(d, indices.data(), indices.size(), f.width,
                                                       0);
        }
    }
    return DORVEX_ERR_ARGUMENT;
}

// The budget counts each decoded frame's rectangle and each screen handed out, and
// refuses the decode that would go past it, before it allocates anything.
TEST(FrameWalkBudget, CountsRectanglesAndScreensHandedOut) {
    Fixture fx;
    fx.width = 100;
    fx.height = 100;
    FixtureFrame wide = pixel(5, 5, 2, 3);
    wide.width = 3;
    wide.height = 2;
    wide.indices.assign(6, 2);
    fx.frames = {pixel(0, 0, 1), wide,           pixel(1, 1, 3, 3),
                 pixel(2, 2, 1), pixel(3, 3, 2), pixel(4, 4, 3)};
    const Bytes gif = fx.bytes();
    constexpr std::uint64_t kScreen = 100 * 100;
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::vector<Call> calls;  // one per frame, from frame 0 on
        std::size_t refused;      // the frame refused, or calls.size() for none
    } cases[] = {
        {"draw_only_counts_rectangles",
         1 + 6 + 1,
         {Call::DrawOnly, Call::DrawOnly, Call::DrawOnly, Call::DrawOnly},
         3},
        {"exactly_the_budget",
         1 + 6 + 1 + 1,
         {Call::DrawOnly, Call::DrawOnly, Call::DrawOnly, Call::DrawOnly},
         4},
        {"a_canvas_copy_counts_the_screen",
         1 + 6 + kScreen,
         {Call::DrawOnly, Call::DrawOnly, Call::Canvas},
         2},
        {"a_dib_counts_the_screen",
         2 * (kScreen + 1) + 6,
         {Call::Dib, Call::DrawOnly, Call::Dib, Call::DrawOnly},
         3},
        {"indices_count_the_rectangle",
         1 + 6 + 1 + 1 + 1,
         {Call::Indices, Call::Indices, Call::Indices, Call::Indices, Call::Indices, Call::Indices},
         5},
        {"no_budget",
         0,
         {Call::Dib, Call::Canvas, Call::DrawOnly, Call::Canvas, Call::Dib, Call::Canvas},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dorvex_decoder* d = dorvex_decoder_new();
        dorvex_decoder_set_max_walk_pixels(d, c.budget);
        // Twice on the same decoder: setting the input starts the count again.
        for (int round = 0; round < 2; ++round) {
            dorvex_decoder_set_memory(d, gif.data(), gif.size());
            dorvex_frame_info f = dorvex_frame_info_init();
            std::size_t k = 0;
            for (; k < c.calls.size(); ++k) {
                ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
                if (k == c.refused) {
                    // Refused before anything is allocated: no allocation may fail.
                    faults::reset();
                    faults::failNth(faults::Op::Heap, 1);
                    EXPECT_EQ(decodeBy(d, c.calls[k], f, 100, 100), DORVEX_ERR_BUDGET);
                    EXPECT_EQ(faults::calls(faults::Op::Heap), 0);
                    faults::reset();
                    break;
                }
                EXPECT_EQ(decodeBy(d, c.calls[k], f, 100, 100), DORVEX_OK) << "frame " << k;
            }
            EXPECT_EQ(k, c.refused);
            if (k < c.calls.size()) {
                EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_END);
                dorvex_animation_info a = dorvex_animation_info_init();
                dorvex_decoder_get_animation(d, &a);
                EXPECT_EQ(a.frames, k + 1);
                EXPECT_EQ(a.trailer, 0);
            }
        }
        dorvex_decoder_free(d);
    }
}

// A screen of 2^28 pixels (the default pixel limit) and a thousand frames of one
// pixel, a third of them restoring to the previous canvas: reaching the last frame
// with the draw-only call costs a thousand pixels, and the budget refuses the frame
// after the one that uses it up.
TEST(FrameWalkBudget, TinyFramesOnAHugeScreenCostTheirRectangles) {
    Fixture fx;
    fx.width = 16384;
    fx.height = 16384;
    for (int k = 0; k < 1000; ++k) {
        fx.frames.push_back(pixel(static_cast<std::uint16_t>(k * 131 % 16384),
                                  static_cast<std::uint16_t>(k * 977 % 16384),
                                  static_cast<std::uint8_t>(k % 4), k % 3 == 0 ? 3 : k % 3));
    }
    const Bytes gif = fx.bytes();
    dorvex_decoder* d = dorvex_decoder_new();
    for (std::uint64_t budget : {std::uint64_t{999}, DORVEX_DEFAULT_MAX_WALK_PIXELS}) {
        dorvex_decoder_set_max_walk_pixels(d, budget);
        dorvex_decoder_set_memory(d, gif.data(), gif.size());
        dorvex_frame_info f = dorvex_frame_info_init();
        int status = DORVEX_OK;
        std::uint32_t drawn = 0;
        while (dorvex_decoder_next_frame(d, &f) == DORVEX_OK &&
               (status = dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0)) == DORVEX_OK) {
            ++drawn;
        }
        EXPECT_EQ(drawn, budget == 999 ? 999u : 1000u);
        EXPECT_EQ(status, budget == 999 ? DORVEX_ERR_BUDGET : DORVEX_OK);
    }
    dorvex_decoder_free(d);
}

// A screen beyond the pixel limit, or one whose canvas does not fit in a size_t
// (with no limit, in a 32-bit build), is refused before anything is allocated for it:
// with every allocation failing the status is DORVEX_ERR_TOO_LARGE, never
// DORVEX_ERR_NO_MEMORY, and the walk ends. (The 32-bit cases run in the Windows
// DLL's checks too, under Wine.)
TEST(FrameWalkSizes, ScreensTooLargeAreRefusedBeforeAnyAllocation) {
    struct Case {
        std::uint16_t width, height;
        std::uint16_t top;  // of the 1 x 1 frame
        std::uint64_t maxPixels;
        bool run;  // whether it is refused in this build (else it would be decoded)
    } cases[] = {
        {65535, 65535, 65534, DORVEX_DEFAULT_MAX_PIXELS, true},
        {65535, 65535, 0, std::uint64_t{1} << 31, true},
        {16385, 16384, 0, DORVEX_DEFAULT_MAX_PIXELS, true},
        // 4 * 32768 * 32769 bytes: 128 KiB once wrapped in 32 bits.
        {32768, 32769, 32768, 0, sizeof(std::size_t) == 4},
        {32768, 32769, 32768, std::uint64_t{1} << 31, sizeof(std::size_t) == 4},
        {65535, 65535, 65534, 0, sizeof(std::size_t) == 4},
    };
    for (const Case& c : cases) {
        if (!c.run) continue;
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", limit " +
                     std::to_string(c.maxPixels));
        Fixture fx;
        fx.width = c.width;
        fx.height = c.height;
        fx.frames = {pixel(0, c.top, 1), pixel(0, 0, 2)};
        const Bytes gif = fx.bytes();
        for (Call call : {Call::Dib, Call::DrawOnly}) {
            dorvex_decoder* d = dorvex_decoder_new();
            dorvex_decoder_set_max_pixels(d, c.maxPixels);
            dorvex_decoder_set_max_walk_pixels(d, 0);
            dorvex_decoder_set_memory(d, gif.data(), gif.size());
            dorvex_frame_info f = dorvex_frame_info_init();
            ASSERT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_OK);
            faults::reset();
            faults::failNth(faults::Op::Heap, 1);
            EXPECT_EQ(decodeBy(d, call, f, 0, 0), DORVEX_ERR_TOO_LARGE);
            EXPECT_EQ(faults::calls(faults::Op::Heap), 0);
            faults::reset();
            EXPECT_EQ(dorvex_decoder_next_frame(d, &f), DORVEX_END);
            dorvex_decoder_free(d);
        }
    }
}

}  // namespace
}  // namespace dvx::test
