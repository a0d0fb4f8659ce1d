#include "tools/batch.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "tools/console.h"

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

int runSingle(Direction direction, const Task& task) {
    if (auto failure = convertFile(direction, task.input, task.output, nullptr)) {
        printError(failure->file, failure->reason);
        return 1;
    }
    return 0;
}

int runBatch(Direction direction, const std::vector<Task>& tasks, unsigned jobs, bool quiet) {
    Progress progress(tasks.size(), !quiet && tasks.size() > 1 && stderrIsTerminal());
    std::atomic<std::size_t> next{0};

    auto work = [&] {
        Workspace workspace(direction);
        for (std::size_t i; (i = next++) < tasks.size();) {
            const Task& task = tasks[i];
            auto failure = convertFile(direction, task.input, task.output, &workspace);
            if (failure) printError(failure->file, failure->reason);
            progress.fileDone(failure.has_value());
        }
    };

    const std::size_t wanted = std::min<std::size_t>(jobs, tasks.size());
    std::vector<std::thread> workers;
    workers.reserve(wanted);
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // as many workers as the system gives
        }
    }
    work();  // this thread is a worker too
    for (std::thread& t : workers) t.join();
    progress.finish();

    if (!quiet) {
        const double secs = progress.seconds();
        char timeText[32];
        if (secs < 60) {
            std::snprintf(timeText, sizeof timeText, "%.2f s", secs);
        } else {
            std::snprintf(timeText, sizeof timeText, "%s", formatDuration(secs).c_str());
        }
        std::fprintf(stderr, "dorvex: %s: %zu converted, %zu failed, %s (%zu jobs)\n",
                     direction == Direction::Decode ? "decode" : "encode", progress.converted(),
                     progress.failed(), timeText, workers.size() + 1);
    }
    return progress.failed() > 0 ? 1 : 0;
}

}  // namespace dvx::tool
