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

// An input that is not a regular file is kept in memory for the second walk over
// it, up to this much.
inline constexpr std::uint64_t kMostAnimationBytes = std::uint64_t{1} << 30;

// The file of frame `index` of an animation of `frames` frames, written under
// `stem`: stem-000.bmp, with three digits, or as many as the last frame's number
// has when it has more.
std::string frameFileName(const std::string& stem, std::uint32_t index, std::uint32_t frames);

// Writes the frames of `in` that `choice` asks for, once the decoder has read up to
// the first image (dorvex_decoder_get_info succeeded). A regular file is walked
// twice, first to count its frames and then to decode them; anything else is kept
// from the start (Input::keep of kMostAnimationBytes) and walked the second time in
// memory. `task.output` is the stem of the names, or with choice.exactOutput the
// one output.
Outcome decodeFrames(dorvex_decoder* decoder, Input& in, const Task& task,
                     const FrameChoice& choice);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_FRAMES_H
