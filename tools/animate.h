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
    int loops = 0;        // the loop count: 0 for ever
    bool plain = false;   // frames written as given, not optimised
};

// Writes the bitmaps `inputs`, in their order, as the frames of one animation to
// `output`, which is replaced only when every frame was written; the exit status
// (0 written, 1 failed: the error was printed).
int encodeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                    const AnimationChoice& choice);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_ANIMATE_H
