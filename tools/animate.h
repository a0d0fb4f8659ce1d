// SPDX-License-Identifier: MIT
// `encode` of several bitmaps into one animation: each frame written as the part
// of the screen where it differs from the frame before, with the disposal that
// keeps the screen showing exactly the bitmaps given.
#ifndef DORVEX_TOOLS_ANIMATE_H
#define DORVEX_TOOLS_ANIMATE_H

#include <string>
#include <vector>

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
};

// Writes the bitmaps `inputs`, in their order, as the frames of one animation to
// `output`, which is replaced only when every frame was written; the exit status
// (0 written, 1 failed: the error was printed). With `choice.timingFrom`, that
// animation must have as many frames as there are inputs.
int encodeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                    const AnimationChoice& choice);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_ANIMATE_H
