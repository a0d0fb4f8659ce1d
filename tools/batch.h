// Many conversions at once: a pool of workers, each with its own codec state, taking
// the next file from a shared counter, the largest files first.
#ifndef DORVEX_TOOLS_BATCH_H
#define DORVEX_TOOLS_BATCH_H

#include <string>
#include <vector>

#include "tools/convert.h"

namespace dvx::tool {

struct Task {
    std::string input;
    std::string output;
};

// Converts one file through the library's exported functions; the exit status.
int runSingle(Direction direction, const Task& task);

// Converts every task on up to `jobs` threads, with a progress bar on a terminal
// and a summary line unless `quiet`; the exit status (0 all converted, 1 some failed).
int runBatch(Direction direction, const std::vector<Task>& tasks, unsigned jobs, bool quiet);

// The processors this process may run on.
unsigned availableCores();

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_BATCH_H
