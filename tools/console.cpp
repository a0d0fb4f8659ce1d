// SPDX-License-Identifier: MIT
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace dvx::tool {
namespace {

using Clock = std::chrono::steady_clock;

// One lock for the painter thread, finish() and the message printers. As a function-local static
// it is made on first use, whichever thread comes first.
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

// Set while a progress line stands on the terminal (the cursor at its end).
std::atomic<bool> barOnScreen{false};

// Back to the first column, then erase to the end of the line.
constexpr char kWipeLine[] = "\r\033[K";

// The caller must hold consoleMutex(). The exchange clears the flag in the same step, so a second
// call prints nothing until draw() has put up another line.
void wipeBarLocked() {
    if (barOnScreen.exchange(false)) std::fputs(kWipeLine, stderr);
}

// Falls back to 80 when the ioctl fails, as it does when standard error is no terminal, or when it
// reports fewer than 20 columns, 0 included.
int terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

}  // namespace

std::string pixelsText(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

void printError(const std::string& file, const std::string& reason) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    wipeBarLocked();
    if (file.empty()) {
        std::fprintf(stderr, "dorvex: %s\n", reason.c_str());
    } else {
        std::fprintf(stderr, "dorvex: %s: %s\n", file.c_str(), reason.c_str());
    }
    std::fflush(stderr);
}

void printWarning(const std::string& file, const std::string& text) {
    printError(file, "warning: " + text);
}

void printUsageError(const std::string& command, const std::string& message) {
    std::lock_guard<std::mutex> lock(consoleMutex());
    wipeBarLocked();
    std::string help = command.empty() ? "dorvex --help" : "dorvex " + command + " --help";
    std::fprintf(stderr, "dorvex: %s\nTry '%s' for more information.\n", message.c_str(),
                 help.c_str());
}

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

// Calls write() directly and takes no lock: the signal may have interrupted a thread that holds
// consoleMutex() or is inside stdio. The length leaves out the terminating NUL.
void wipeProgressLineFromSignal() {
    if (barOnScreen.load()) {
        ssize_t ignored = write(STDERR_FILENO, kWipeLine, sizeof kWipeLine - 1);
        (void)ignored;
    }
}

std::string formatDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounded before the form is chosen, so 3599.6 gives 3600 and prints "1:00:00" rather than
    // "60:00".
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

struct Progress::Impl {
    std::size_t total;
    bool visible;
    const char* unit;
    Clock::time_point start = Clock::now();
    // Workers count here while the painter reads, so both counters are atomic; `stopping` is
    // guarded by wakeMutex instead.
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failures{0};
    double elapsed = -1;  // set by finish()

    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread painter;

    void draw() {
        // Loaded once, so that the count, the rate, the time left and the bar of one line agree.
        const std::size_t n = done.load();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        char counts[96];
        std::snprintf(counts, sizeof counts, " %zu/%zu", n, total);
        std::string tail = counts;
        // No rate in the first half second, when it would jump about, nor before a first step, as
        // the time left divides by it. With 30 of 120 files done in 2 s the rate is 15 a second,
        // and the remaining 90 give "0:06 left".
        if (secs >= 0.5 && n > 0) {
            const double rate = n / secs;
            char rateText[64];
            std::snprintf(rateText, sizeof rateText, rate >= 10 ? "  %.0f %s/s" : "  %.1f %s/s",
                          rate, unit);
            tail += rateText;
            tail.append("  ").append(formatDuration((total - n) / rate)).append(" left");
        }
        const std::size_t f = failures.load();
        if (f > 0) tail.append("  ").append(std::to_string(f)).append(" failed");

        // One column stays free so that the cursor does not wrap to the next row; the 2 taken off
        // below are the brackets.
        const int columns = terminalColumns() - 1;
        int barWidth = columns - static_cast<int>(tail.size()) - 2;
        if (barWidth > 40) barWidth = 40;
        std::string line;
        // With less than 10 cells to spare the bar is dropped and only the text is shown.
        if (barWidth >= 10) {
            // Multiplied before dividing: 40 cells at 30 of 120 fill 10. An empty batch shows a
            // full bar.
            const int filled = total ? static_cast<int>(barWidth * n / total) : barWidth;
            line.append("[").append(filled, '#').append(barWidth - filled, '.').append("]");
        }
        line += tail;
        // A line that wrapped could not be redrawn, since "\r" returns only to the start of the
        // last row.
        if (static_cast<int>(line.size()) > columns) line.resize(columns);

        // Flag and line change under one lock, so a printer that gets it next knows there is a bar
        // to wipe.
        std::lock_guard<std::mutex> lock(consoleMutex());
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        barOnScreen = true;
    }

    // Draws at least once, even when the batch is over before this thread runs, so
    // that a batch on a terminal always shows its bar before the summary.
    void paint() {
        std::unique_lock<std::mutex> lock(wakeMutex);
        do {
            // Released while drawing, so finish() can set `stopping` meanwhile; the wait tests it
            // first and then returns at once.
            lock.unlock();
            draw();
            lock.lock();
            wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; });
        } while (!stopping);
    }
};

Progress::Progress(std::size_t total, bool visible, const char* unit)
    : impl_(std::make_unique<Impl>()) {
    impl_->total = total;
    impl_->visible = visible;
    impl_->unit = unit;
    // Started last, because the painter reads the fields above without a lock.
    if (visible) impl_->painter = std::thread([this] { impl_->paint(); });
}

Progress::~Progress() {
    finish();
}

void Progress::fileDone(bool failed) {
    // Failures go up before `done`, and draw() reads them in the opposite order, so a failed file
    // it counts as done is also counted as failed.
    if (failed) ++impl_->failures;
    ++impl_->done;
}

void Progress::setDone(std::size_t done) {
    impl_->done = done;
}

// May be called again, as the destructor does: the first call fixes the elapsed time, and after
// the join no painter is left to stop.
void Progress::finish() {
    if (impl_->elapsed < 0) {
        impl_->elapsed = std::chrono::duration<double>(Clock::now() - impl_->start).count();
    }
    if (impl_->painter.joinable()) {
        {
            std::lock_guard<std::mutex> lock(impl_->wakeMutex);
            impl_->stopping = true;
        }
        impl_->wake.notify_all();
        impl_->painter.join();
        // Taken only after the join: the painter needs this lock for its last draw, and holding it
        // while joining would deadlock.
        std::lock_guard<std::mutex> lock(consoleMutex());
        wipeBarLocked();
        std::fflush(stderr);
    }
}

std::size_t Progress::converted() const {
    return impl_->done - impl_->failures;
}
std::size_t Progress::failed() const {
    return impl_->failures;
}
double Progress::seconds() const {
    // The time fixed by finish(), or the time so far while the batch still runs.
    if (impl_->elapsed >= 0) return impl_->elapsed;
    return std::chrono::duration<double>(Clock::now() - impl_->start).count();
}

}  // namespace dvx::tool
