// SPDX-License-Identifier: MIT
// One file converted, GIF to BMP or BMP to GIF, by a converter that keeps its
// decoder or encoder from one file to the next. Failures and warnings are printed
// with the file they concern and a reason in words.
#ifndef DORVEX_TOOLS_CONVERT_H
#define DORVEX_TOOLS_CONVERT_H

#include <cstdint>
#include <string>
#include <vector>

#include "dorvex.h"

namespace dvx::tool {

enum class Direction { Decode, Encode };

// Releases memory the library handed out, for std::unique_ptr.
struct DorvexFree {
    void operator()(void* memory) const { dorvex_free(memory); }
};

struct Task {
    std::string input;  // kStandardInput for standard input
    std::string output;
};

// What `decode` writes of an animation: without `frames`, the first image.
struct FrameChoice {
    bool frames = false;       // each frame as a file of its own (Task::output the stem)
    bool raw = false;          // a frame's own rectangle, 8 bits per pixel
    long only = -1;            // --frame K: frame K alone
    bool exactOutput = false;  // --frame K -o FILE: Task::output is the one output
};

// What became of a task.
enum class Outcome {
    Converted,
    Damaged,  // converted, from damaged image data (a warning was printed)
    Failed,   // nothing written (the error was printed)
};

// Prints `reason` as the error of `file`; Outcome::Failed.
Outcome fail(const std::string& file, const std::string& reason);

// "W x H pixels".
std::string pixelsText(std::uint64_t width, std::uint64_t height);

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

class Converter {
  public:
    // Throws std::bad_alloc when the decoder or encoder cannot be made.
    explicit Converter(Direction direction, const FrameChoice& frames = {});
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `task.input` into `task.output`, replacing the output only when the
    // conversion has succeeded.
    Outcome convert(const Task& task);

  private:
    Outcome decode(const Task& task);
    Outcome encode(const Task& task);

    Direction direction_;
    FrameChoice frames_;
    dorvex_decoder* decoder_ = nullptr;
    dorvex_encoder* encoder_ = nullptr;
};

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_CONVERT_H
