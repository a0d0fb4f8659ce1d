#include "tools/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "tools/console.h"
#include "tools/output_file.h"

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

// Roughly how much work a file is: the pixels its header declares (a GIF's screen,
// a BMP's bitmap), else its size in bytes; 0 when it cannot be read.
std::uint64_t workOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char head[26] = {};
    const ssize_t got = ::read(fd, head, sizeof head);
    const bool gif = got >= 10 && head[0] == 'G' && head[1] == 'I' && head[2] == 'F';
    const bool bmp = got >= 26 && head[0] == 'B' && head[1] == 'M';
    struct stat st {};
    const bool sized = !gif && !bmp && ::fstat(fd, &st) == 0;
    ::close(fd);
    auto le16 = [&](int at) { return std::uint64_t(head[at] | head[at + 1] << 8); };
    auto le32 = [&](int at) {
        return std::int32_t(std::uint32_t(head[at]) | std::uint32_t(head[at + 1]) << 8 |
                            std::uint32_t(head[at + 2]) << 16 | std::uint32_t(head[at + 3]) << 24);
    };
    if (gif) return le16(6) * le16(8);
    if (bmp) {
        const std::int64_t w = le32(18), h = le32(22);
        return std::uint64_t(w < 0 ? -w : w) * std::uint64_t(h < 0 ? -h : h);
    }
    return sized && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
}

// Looks a name up, for nothing but the system's cache of names. A conversion looks
// up its output before writing it; for a name not seen before, that waits for the
// folder's lock, which every worker that adds a file to the same folder holds in
// turn. Looked up here, while nothing is being added, the names are found in the
// cache later on, whether the file exists or not, and small files convert several
// at a time instead of one after another.
void lookUp(const std::string& path) {
    struct stat st {};
    if (path != kStandardOutput) (void)::stat(path.c_str(), &st);
}

// The large images being expanded, for the workers that have no file of their own
// to start, or are between two files.
class HelpBoard final : public decoder::ExpansionHelpers {
  public:
    explicit HelpBoard(std::size_t files) : files_(files), filesLeft_(files) {}

    void offer(decoder::SharedExpansion& work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_.push_back({&work, 0});
        changed_.notify_all();
    }

    void withdraw(decoder::SharedExpansion& work) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Looked up each time: other offers may move the entries.
        changed_.wait(lock, [&] { return find(work)->inside == 0; });
        offered_.erase(find(work));
    }

    // Expands pieces of an image on offer, if one has pieces left: true when it did.
    bool help(decoder::PieceTables& tables) {
        std::unique_lock<std::mutex> lock(mutex_);
        return helpLocked(lock, tables);
    }

    // The number of the next file to start, or false when none is left.
    bool startFile(std::size_t& index) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ == files_) return false;
        index = started_++;
        return true;
    }

    void fileDone() {
        std::lock_guard<std::mutex> lock(mutex_);
        --filesLeft_;
        changed_.notify_all();
    }

    // With no file left to start: helps with the files still being converted, and
    // returns once they are all done.
    void helpUntilDone(decoder::PieceTables& tables) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (helpLocked(lock, tables)) continue;
            if (filesLeft_ == 0) return;
            changed_.wait(lock);
        }
    }

  private:
    struct Entry {
        decoder::SharedExpansion* work;
        int inside;  // helpers expanding its pieces
    };

    std::vector<Entry>::iterator find(decoder::SharedExpansion& work) {
        return std::find_if(offered_.begin(), offered_.end(),
                            [&](const Entry& e) { return e.work == &work; });
    }

    bool helpLocked(std::unique_lock<std::mutex>& lock, decoder::PieceTables& tables) {
        auto entry = std::find_if(offered_.begin(), offered_.end(),
                                  [](const Entry& e) { return decoder::hasPiecesLeft(*e.work); });
        if (entry == offered_.end()) return false;
        decoder::SharedExpansion& work = *entry->work;
        ++entry->inside;
        lock.unlock();
        decoder::helpExpand(work, tables);
        lock.lock();
        --find(work)->inside;  // the entry stays until withdraw sees this
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> offered_;
    const std::size_t files_;
    std::size_t started_ = 0;
    std::size_t filesLeft_;  // not done yet
};

}  // namespace

int runSingle(Direction direction, const Task& task) {
    if (auto failure = convertFile(direction, task.input, task.output, nullptr)) {
        printError(failure->file, failure->reason);
        return 1;
    }
    return 0;
}

int runBatch(Direction direction, const std::vector<Task>& tasks, unsigned jobs, bool quiet) {
    Progress progress(tasks.size(), !quiet && tasks.size() > 1 && stderrIsTerminal());
    // The largest files first, so that the batch does not end waiting on one big
    // file that a worker took up last. Finding the sizes opens every file, so the
    // workers do it together as they start; the one that measures the last file
    // puts them in order, and the others wait for it.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::uint64_t> sizes(tasks.size());
    std::uint64_t totalWork = 0;
    const bool ordered = jobs > 1 && tasks.size() > 1;
    std::atomic<std::size_t> nextToSize{0}, sized{0};
    std::atomic<bool> inOrder{!ordered};
    auto putInOrder = [&] {
        std::size_t mine = 0;
        for (std::size_t i; (i = nextToSize.fetch_add(1)) < tasks.size(); ++mine) {
            sizes[i] = tasks[i].input == kStandardInput ? 0 : workOf(tasks[i].input);
            lookUp(tasks[i].output);
        }
        if (mine > 0 && sized.fetch_add(mine) + mine == tasks.size()) {
            totalWork = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
            inOrder.store(true);
            inOrder.notify_all();
        }
        inOrder.wait(false);
    };
    // With several workers, an image too large for its worker to finish within its
    // share of the batch is expanded by all workers that are free (sharing costs a
    // first pass over the data); a worker without a file of its own left stays to
    // help until the batch is done.
    const bool share = jobs > 1 && direction == Direction::Decode;
    HelpBoard board(tasks.size());

    auto work = [&] {
        if (ordered) putInOrder();
        const std::uint64_t shareAbove = totalWork / (2 * std::uint64_t{jobs});
        Workspace workspace(direction);
        for (;;) {
            if (share && board.help(*workspace.pieces)) continue;
            std::size_t i;
            if (!board.startFile(i)) break;
            const Task& task = tasks[order[i]];
            workspace.helpers = share && sizes[order[i]] > shareAbove ? &board : nullptr;
            auto failure = convertFile(direction, task.input, task.output, &workspace);
            if (failure) printError(failure->file, failure->reason);
            progress.fileDone(failure.has_value());
            board.fileDone();
        }
        if (share) board.helpUntilDone(*workspace.pieces);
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
