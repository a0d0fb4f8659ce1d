// SPDX-License-Identifier: MIT
// Peak heap use of a stretch of code, from the program's own malloc wrappers.
#ifndef DORVEX_BENCH_HEAP_TRACKER_H
#define DORVEX_BENCH_HEAP_TRACKER_H

#include <cstddef>

namespace bench::heap {

// Starts counting from zero.
void start();
// Stops counting and gives the highest number of heap bytes held since start()
// (blocks that existed before start() and were released since count against it).
std::size_t stop();

}  // namespace bench::heap

#endif  // DORVEX_BENCH_HEAP_TRACKER_H
