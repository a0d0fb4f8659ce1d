// SPDX-License-Identifier: MIT
// Everything the tool writes to standard error: error and warning lines, the
// progress bar of a batch and its closing summary. One lock keeps lines from
// different workers whole and keeps the progress bar off the lines of errors.
#ifndef DORVEX_TOOLS_CONSOLE_H
#define DORVEX_TOOLS_CONSOLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dvx::tool {

// Prints "dorvex: FILE: REASON" (or "dorvex: REASON" when `file` is empty).
void printError(const std::string& file, const std::string& reason);

// "W x H pixels".
std::string pixelsText(std::uint64_t width, std::uint64_t height);

// Prints "dorvex: FILE: warning: TEXT".
void printWarning(const std::string& file, const std::string& text);

// A bad command line: the message, then a pointer to the help of `command`.
void printUsageError(const std::string& command, const std::string& message);

// True when standard error is a terminal.
bool stderrIsTerminal();

// The progress of a batch: files done of `total`, the rate and the time left, redrawn
// on one terminal line a few times a second until finish(). `unit` names what is
// counted ("files", "frames").
class Progress {
  public:
    Progress(std::size_t total, bool visible, const char* unit = "files");
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void fileDone(bool failed);
    // Sets the steps done (of one thread's work counted elsewhere).
    void setDone(std::size_t done);
    // Stops the bar and wipes its line.
    void finish();

    std::size_t converted() const;
    std::size_t failed() const;
    double seconds() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Wipes the progress bar's line if one is on the screen; safe in a signal handler.
void wipeProgressLineFromSignal();

// "1:05", "1:02:03".
std::string formatDuration(double seconds);

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_CONSOLE_H
