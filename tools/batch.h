// SPDX-License-Identifier: MIT
// Conversions of one file or many: a pool of workers, each with a converter of its
// own, taking the next file from a shared counter, the largest files first.
#ifndef DORVEX_TOOLS_BATCH_H
#define DORVEX_TOOLS_BATCH_H

#include <vector>

#include "convert.h"

namespace dvx::tool {

// Converts one file; the exit status (0 converted, 1 failed or damaged).
int runSingle(Direction direction, const Task& task, const FrameChoice& frames = {},
              const AnimationChoice& animation = {}, const ColourChoice& colours = {});

// Converts every task on up to `jobs` threads, with a progress bar on a terminal
// and a summary line unless `quiet`; the exit status (0 all converted, 1 some failed
// or were damaged).
// Each task is converted on one thread: a stream's frames too.
int runBatch(Direction direction, const std::vector<Task>& tasks, unsigned jobs, bool quiet,
             const FrameChoice& frames = {}, const AnimationChoice& animation = {},
             ColourChoice colours = {});

// The processors this process may run on.
unsigned availableCores();

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_BATCH_H
