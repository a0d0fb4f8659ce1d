// SPDX-License-Identifier: MIT
#include "batch.h"

#include <sched.h>
#include <sys/stat.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "console.h"
#include "input.h"
#include "output_file.h"

namespace dvx::tool {

unsigned availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

namespace {

// Roughly how much work an input is: a regular file's size. Nothing is opened or
// read for it (a pipe would give its bytes to nobody, and a FIFO would wait for a
// writer), so anything else counts as 0.
std::uint64_t workOf(const std::string& path) {
    struct stat st {};
    if (path == kStandardInput || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Looks an output's name up, for nothing but the system's cache of names. A worker
// looks its output up before writing it; a name not seen before waits for the
// folder's lock, which the workers adding files to that folder hold in turn. Looked
// up here, before any is added, the names are found in the cache (that they do not
// exist, too), and small files are written several at a time instead of one after
// another.
void lookUp(const std::string& path) {
    struct stat st {};
    if (path != kStandardOutput) (void)::stat(path.c_str(), &st);
}

}  // namespace

int runSingle(Direction direction, const Task& task, const FrameChoice& frames,
              const AnimationChoice& animation, const ColourChoice& colours) {
    std::optional<Converter> converter;
    try {
        converter.emplace(direction, frames, animation, colours);
    } catch (const std::bad_alloc&) {
        printError("", "not enough memory");
        return 1;
    }
    return converter->convert(task) == Outcome::Converted ? 0 : 1;
}

int runBatch(Direction direction, const std::vector<Task>& tasks, unsigned jobs, bool quiet,
             const FrameChoice& frames, const AnimationChoice& animation, ColourChoice colours) {
    colours.threads = 1;
    colours.quiet = true;
#if defined(__GLIBC__)
    // Each worker converts one picture after another: the freed bitmaps (up to 32 MiB)
    // stay in the heap for the next one instead of going back to the system, whose
    // fresh pages cost a fault each (a batch of the perf corpus took 8,900 faults
    // instead of 2,300 on one worker).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    Progress progress(tasks.size(), !quiet && stderrIsTerminal());
    // The largest files first, so that the batch does not end waiting on one big
    // file that a worker took up last. The workers find the sizes together as they
    // start (for a thousand small files, one thread alone took a tenth of the batch),
    // and the last to finish puts the files in order.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::uint64_t> sizes(jobs > 1 ? tasks.size() : 0);
    std::atomic<std::size_t> nextToSize{0};
    auto putInOrder = [&]() noexcept {
        if (sizes.empty()) return;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b;
        });
    };
    const std::size_t wanted = std::min<std::size_t>(jobs, tasks.size());
    std::barrier sized(static_cast<std::ptrdiff_t>(wanted), putInOrder);

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> damaged{0};
    auto work = [&] {
        for (std::size_t i; (i = nextToSize.fetch_add(1)) < sizes.size();) {
            sizes[i] = workOf(tasks[i].input);
            lookUp(tasks[i].output);
        }
        sized.arrive_and_wait();
        std::optional<Converter> converter;
        try {
            converter.emplace(direction, frames, animation, colours);
        } catch (const std::bad_alloc&) {
            return;  // the other workers take the files
        }
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
            const Outcome outcome = converter->convert(tasks[order[i]]);
            if (outcome == Outcome::Damaged) ++damaged;
            progress.fileDone(outcome == Outcome::Failed);
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(wanted);
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::exception&) {  // std::system_error, std::bad_alloc
            // As many workers as the system gives; the others are not waited for.
            for (std::size_t missing = i; missing < wanted; ++missing) sized.arrive_and_drop();
            break;
        }
    }
    work();  // this thread is a worker too
    for (std::thread& t : workers) t.join();
    // Files no worker could take, if none could make its converter.
    for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        printError(tasks[order[i]].input, "not enough memory to convert it");
        progress.fileDone(true);
    }
    progress.finish();

    if (!quiet) {
        const double secs = progress.seconds();
        char timeText[32];
        if (secs < 60) {
            std::snprintf(timeText, sizeof timeText, "%.2f s", secs);
        } else {
            std::snprintf(timeText, sizeof timeText, "%s", formatDuration(secs).c_str());
        }
        const std::size_t threads = workers.size() + 1;
        std::string damage;
        if (damaged > 0) damage = " (" + std::to_string(damaged.load()) + " damaged)";
        std::fprintf(stderr, "dorvex: %s: %zu converted%s, %zu failed, %s (%zu %s)\n",
                     direction == Direction::Decode ? "decode" : "encode", progress.converted(),
                     damage.c_str(), progress.failed(), timeText, threads,
                     threads == 1 ? "job" : "jobs");
    }
    return progress.failed() > 0 || damaged > 0 ? 1 : 0;
}

}  // namespace dvx::tool
