// SPDX-License-Identifier: MIT
// Animations of true-colour frames: the frames are kept as they come (4 bytes a
// pixel) and, when the animation is finished, reduced to palettes, drawn through
// the optimised animation writer and written in order.
//
// Still regions stay still. A pixel whose source differs from the source it had
// when its shown colour was last set by less than a threshold in every channel is
// left to the canvas (the transparent index): it shows what it showed, with no
// flicker and no dither crawl, and the writer leaves it out of the frame's
// rectangle. Comparing with that older source, not the previous frame's, makes a
// slow drift show once it adds up. Which pixels stay is found from the sources
// alone, frame after frame, before anything is reduced; a pixel left passes on
// the dither error that reaches it as a pixel shown exactly would (it shows about
// its own colour), so every frame is then reduced by itself, and the frames are
// reduced and compressed on a pool of threads with the same bytes whatever their
// number.
//
// A pixel of alpha below 128 shows nothing. Where a frame shows nothing at a pixel
// the frame before showed, the frame before is given disposal 2 (the writer
// clears what it drew) and the frame paints everything it shows.
#ifndef DORVEX_ENCODER_COLOUR_FRAMES_H
#define DORVEX_ENCODER_COLOUR_FRAMES_H

#include <cstddef>
#include <cstdint>

#include "encoder/animation.h"
#include "encoder/quantizer.h"

namespace dvx::encoder {

// The frames of an animation under way, each screen-sized, R, G, B, A a pixel,
// the top line first.
struct ColourFrames {
    std::uint32_t width = 0, height = 0;
    std::uint8_t** pixels = nullptr;
    std::uint32_t* delays = nullptr;
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
};

// Copies a width x height frame (its size the frames' own) of `channels` (3 or 4)
// bytes a pixel, the top line at `topRow` and each next one `rowStep` bytes on.
// False when memory cannot be had (the frames are as they were).
bool keepColourFrame(ColourFrames& frames, const std::uint8_t* topRow, std::ptrdiff_t rowStep,
                     unsigned channels, std::uint32_t delay);
// Releases every frame. The frames are empty afterwards.
void releaseColourFrames(ColourFrames& frames);

enum class PaletteChoice { Auto, Global, PerFrame };

struct ColourAnimationSettings {
    QuantSettings quant;
    PaletteChoice palette = PaletteChoice::Auto;
    unsigned threads = 1;  // 1..platform::kMaxJobThreads
    // Called on the calling thread after each frame is written.
    void (*progress)(void* context, std::uint32_t done, std::uint32_t total) = nullptr;
    void* progressContext = nullptr;
};

// Writes every frame into the animation `a` (begun without a global table, no
// frame written yet), consuming them: each frame's pixels are changed in place
// (a pixel left to the canvas takes alpha 0). The frames stay allocated.
AnimationResult writeColourFrames(EncoderState& s, AnimationWriter& a, ColourFrames& frames,
                                  const ColourAnimationSettings& settings);

}  // namespace dvx::encoder

#endif  // DORVEX_ENCODER_COLOUR_FRAMES_H
