// SPDX-License-Identifier: MIT
// `dorvex decode --frames`: every frame of an animation as a bitmap of its own, the
// screen as it shows once the frame is drawn (32 bits with alpha) or, with --raw,
// the frame's own rectangle and colour table (8 bits).
#ifndef DORVEX_TOOLS_FRAMES_H
#define DORVEX_TOOLS_FRAMES_H

#include <cstdint>
#include <string>

#include "convert.h"
#include "dorvex.h"

namespace dvx::tool {

class Input;

// The file of frame `index` of an animation of `frames` frames, written under
// `stem`: stem-000.bmp (`extension` ".bmp"), with three digits, or as many as the last
// frame's number has when it has more, so that the names sort in frame order.
std::string frameFileName(const std::string& stem, std::uint32_t index, std::uint32_t frames,
                          const char* extension);

// Writes the frames of `in` that `choice` asks for, once the decoder has read up to
// the first image (dorvex_decoder_get_info succeeded), in one walk over the input
// that both decodes the frames and counts them: what is written, and whether the
// run succeeds, are judged by that walk alone. Fewer frames than asked for (the
// walk ends before the trailer, or before frame K) gives a warning or an error.
// `task.output` is the stem of the names, or with choice.exactOutput the one
// output.
Outcome decodeFrames(dorvex_decoder* decoder, Input& in, const Task& task,
                     const FrameChoice& choice);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_FRAMES_H
