// SPDX-License-Identifier: MIT
// What the command line asks of `encode`: how an animation is timed and looped, and
// how pictures of more colours than a GIF holds are reduced.
#ifndef DORVEX_TOOLS_CHOICES_H
#define DORVEX_TOOLS_CHOICES_H

#include <string>

namespace dvx::tool {

// How `encode` makes an animation of its inputs.
struct AnimationChoice {
    unsigned delay = 10;  // hundredths of a second, each frame
    int loops = 0;        // the loop count: 0 for ever, -1 played once (no loop extension)
    bool plain = false;   // frames written as given, not optimised
    // An animation whose frames' delays and loop count are taken, frame k's delay
    // for frame k; `delay` and `loops` still apply where given.
    std::string timingFrom;
    bool delayGiven = false;
    bool loopsGiven = false;
    unsigned fps = 0;  // a stream's frames: at most this many a second (0: all)
};

// How pictures are reduced to a palette: the library's dorvex_colour_options.
struct ColourChoice {
    unsigned colours = 0;   // 2..256; 0: 256
    int dither = 0;         // DORVEX_DITHER_*
    unsigned strength = 0;  // 1..100; 0: the library's
    unsigned quality = 0;   // 1..100; 0: the library's
    // --colours, --dither or --quality given: every picture is reduced, even one
    // whose colours a GIF holds exactly.
    bool reduce = false;
    unsigned threads = 1;  // an animation's frames reduced and compressed on these
    bool quiet = false;    // no progress bar
};

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_CHOICES_H
