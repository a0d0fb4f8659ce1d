// SPDX-License-Identifier: MIT
// `encode` of several bitmaps into one animation: each frame written as the part
// of the screen where it differs from the frame before, with the disposal that
// keeps the screen showing exactly the bitmaps given.
#ifndef DORVEX_TOOLS_ANIMATE_H
#define DORVEX_TOOLS_ANIMATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "choices.h"
#include "convert.h"

namespace dvx::tool {

// Writes the bitmaps `inputs`, in their order, as the frames of one animation to
// `output`, which is replaced only when every frame was written; the exit status
// (0 written, 1 failed: the error was printed). With `choice.timingFrom`, that
// animation must have as many frames as there are inputs.
int encodeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                    const AnimationChoice& choice, const ColourChoice& colours);

// Writes the YUV4MPEG2 stream on `in`, whose first `headBytes` bytes, read already,
// are at `head`, as an animation to `output` (replaced only when it is written):
// its frames (at most choice.fps a second), each shown as long as the stream's rate
// says or for choice.delay when given. A stream that ends inside a frame, or holds
// no frame header where one should be, gives the animation of the frames before,
// with a warning: Outcome::Damaged.
Outcome encodeStream(Input& in, const std::uint8_t* head, std::size_t headBytes,
                     const std::string& output, const AnimationChoice& choice,
                     const ColourChoice& colours);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_ANIMATE_H
