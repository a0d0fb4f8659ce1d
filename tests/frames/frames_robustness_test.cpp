// SPDX-License-Identifier: MIT
// The frame walk over what goes wrong: every prefix of a few animations (never a
// fault, the frames before the cut as in the whole file), a stream handed out in
// small pieces, and every allocation of a walk failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "frames/frames_support.h"
#include "platform/fault_injection.h"

namespace dvx::test {
namespace {

namespace faults = platform::faults;
using faults::Op;

// Field by field: the structs' padding is not part of what the library gives.
bool sameFacts(const dorvex_frame_info& a, const dorvex_frame_info& b) {
    auto facts = [](const dorvex_frame_info& f) {
        return std::tie(f.size, f.index, f.left, f.top, f.width, f.height, f.interlaced,
                        f.local_table, f.colours, f.control, f.delay, f.disposal, f.transparent,
                        f.user_input);
    };
    return facts(a) == facts(b) && std::memcmp(a.palette, b.palette, sizeof a.palette) == 0;
}

bool sameFacts(const dorvex_animation_info& a, const dorvex_animation_info& b) {
    auto facts = [](const dorvex_animation_info& n) {
        return std::tie(n.size, n.screen_width, n.screen_height, n.background, n.global_colours,
                        n.loop_count, n.frames, n.trailer, n.canvas_width, n.canvas_height);
    };
    return facts(a) == facts(b) &&
           std::memcmp(a.global_palette, b.global_palette, sizeof a.global_palette) == 0;
}

// Animations with restore-to-previous and -background, interlaced lines,
// transparency and frames that do not cover the screen.
const char* const kCutFiles[] = {
    "giflib_whatsinagif_sample_2_animation.gif",
    "peterdn_animated_transparent_restoreprev_loop.gif",
    "peterdn_animated_loop_interlaced.gif",
    "pillow_dispose_bgnd.gif",
    "pillow_transparent_dispose.gif",
};

TEST(FrameWalkCut, EveryPrefixKeepsTheFramesBeforeTheCut) {
    for (const char* name : kCutFiles) {
        SCOPED_TRACE(name);
        const Bytes gif = readFile(kFramesCorpus + "/" + name);
        for (Take take : {Take::Canvas, Take::Skip}) {
            const Walk whole = walkMemory(gif, take);
            ASSERT_EQ(whole.end, DORVEX_END);
            EXPECT_EQ(whole.animation.trailer, 1);
            for (std::size_t n = 0; n < gif.size(); ++n) {
                const Bytes prefix(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(n));
                const Walk w = walkMemory(prefix, take);
                SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
                ASSERT_LE(w.frames.size(), whole.frames.size());
                if (w.frames.empty()) {
                    EXPECT_LT(w.end, 0);
                    continue;
                }
                EXPECT_EQ(w.end, DORVEX_END);
                // Every prefix lacks at least the trailer: the walk says it was not reached.
                EXPECT_EQ(w.animation.trailer, 0);
                for (std::size_t k = 0; k < w.frames.size(); ++k) {
                    EXPECT_TRUE(sameFacts(w.frames[k].info, whole.frames[k].info)) << "frame " << k;
                    if (w.frames[k].status == DORVEX_OK) {
                        EXPECT_EQ(w.frames[k].pixels, whole.frames[k].pixels) << "frame " << k;
                    } else {
                        // Only the last frame reached can be the damaged one.
                        EXPECT_EQ(w.frames[k].status, DORVEX_DAMAGED);
                        EXPECT_EQ(k + 1, w.frames.size());
                    }
                }
            }
        }
    }
}

struct Pieces {
    const Bytes* data;
    std::size_t at = 0;
    unsigned turn = 0;
};

ptrdiff_t DORVEX_CALL readPieces(void* user, void* buffer, size_t size) {
    auto& p = *static_cast<Pieces*>(user);
    std::size_t n = 1 + (p.turn++ % 7);
    n = std::min({n, size, p.data->size() - p.at});
    std::memcpy(buffer, p.data->data() + p.at, n);
    p.at += n;
    return static_cast<ptrdiff_t>(n);
}

Walk walkStream(const Bytes& gif, Take take) {
    Pieces pieces{&gif};
    dorvex_decoder* d = dorvex_decoder_new();
    EXPECT_EQ(dorvex_decoder_set_stream(d, readPieces, &pieces), DORVEX_OK);
    Walk w = walkFrames(d, take);
    dorvex_decoder_free(d);
    return w;
}

void expectSameWalk(const Walk& a, const Walk& b) {
    EXPECT_EQ(a.end, b.end);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (std::size_t k = 0; k < a.frames.size(); ++k) {
        EXPECT_TRUE(sameFacts(a.frames[k].info, b.frames[k].info)) << "frame " << k;
        EXPECT_EQ(a.frames[k].status, b.frames[k].status) << "frame " << k;
        EXPECT_EQ(a.frames[k].pixels, b.frames[k].pixels) << "frame " << k;
    }
    EXPECT_TRUE(sameFacts(a.animation, b.animation));
}

TEST(FrameWalkStream, SmallPiecesGiveTheSameWalk) {
    for (const char* name :
         {"giflib_fire.gif", "wuffs_animated-red-blue.gif", "pillow_iss634.gif"}) {
        SCOPED_TRACE(name);
        const Bytes gif = readFile(kFramesCorpus + "/" + name);
        for (Take take : {Take::Canvas, Take::Indices, Take::Skip}) {
            expectSameWalk(walkStream(gif, take), walkMemory(gif, take));
        }
        expectSameWalk(walkFile(kFramesCorpus + "/" + name, Take::Canvas),
                       walkMemory(gif, Take::Canvas));
    }
}

// Each allocation of a walk fails in turn (the input a stream, so that its read-ahead
// block is asked for too): the walk gives the same frames up to the failure, which
// ends it with DORVEX_ERR_NO_MEMORY, or the same walk when the failing call only
// speeds it up; nothing is left allocated.
TEST(FrameWalkFaults, EveryAllocationFailsInTurn) {
    for (const char* name : {"peterdn_animated_transparent_restoreprev_loop.gif",
                             "peterdn_animated_loop_interlaced.gif", "giflib_fire.gif"}) {
        SCOPED_TRACE(name);
        const Bytes gif = readFile(kFramesCorpus + "/" + name);
        for (Take take : {Take::Canvas, Take::Dib, Take::Indices}) {
            const Walk normal = walkStream(gif, take);
            ASSERT_EQ(normal.end, DORVEX_END);
            for (Op op : {Op::Heap, Op::AllocLocal, Op::LockLocal}) {
                for (long n = 1;; ++n) {
                    std::string trace = faults::opName(op);
                    trace += " call ";
                    trace += std::to_string(n);
                    SCOPED_TRACE(trace);
                    const std::size_t heapBefore = faults::liveHeapBlocks();
                    const std::size_t localBefore = faults::liveLocalBlocks();
                    Pieces pieces{&gif};
                    dorvex_decoder* d = dorvex_decoder_new();
                    ASSERT_NE(d, nullptr);
                    faults::reset();
                    faults::failNth(op, n);
                    dorvex_decoder_set_stream(d, readPieces, &pieces);
                    const Walk w = walkFrames(d, take);
                    const long calls = faults::calls(op);
                    faults::reset();
                    dorvex_decoder_free(d);
                    EXPECT_EQ(faults::liveHeapBlocks(), heapBefore);
                    EXPECT_EQ(faults::liveLocalBlocks(), localBefore);
                    if (calls < n) {
                        expectSameWalk(w, normal);  // no n-th call: nothing failed
                        break;
                    }
                    ASSERT_LE(w.frames.size(), normal.frames.size());
                    bool failed = false;
                    for (std::size_t k = 0; k < w.frames.size(); ++k) {
                        ASSERT_FALSE(failed) << "a frame after the failure";
                        EXPECT_TRUE(sameFacts(w.frames[k].info, normal.frames[k].info));
                        if (w.frames[k].status == DORVEX_ERR_NO_MEMORY) {
                            failed = true;
                        } else {
                            EXPECT_EQ(w.frames[k].status, normal.frames[k].status);
                            EXPECT_EQ(w.frames[k].pixels, normal.frames[k].pixels);
                        }
                    }
                    // Either the failure ended the walk or it only cost speed.
                    if (failed) {
                        EXPECT_EQ(w.end, DORVEX_END);
                    } else {
                        expectSameWalk(w, normal);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dvx::test
