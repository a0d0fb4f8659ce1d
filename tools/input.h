// SPDX-License-Identifier: MIT
// An input of a conversion: a file named on the command line or standard input,
// opened once and read front to back, by the tool itself or by the decoder through
// its read callback.
#ifndef DORVEX_TOOLS_INPUT_H
#define DORVEX_TOOLS_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dorvex.h"

namespace dvx::tool {

// The name on the command line that stands for standard input, and how messages
// call it.
inline constexpr char kStandardInput[] = "-";
inline constexpr char kStandardInputName[] = "standard input";

// An input that is not a regular file may never end. Before its image it may hold
// this much (colour tables and extensions); the image's data may then take two bytes
// a pixel and a mebibyte more, well beyond what the widest codes need (a byte and a
// half a pixel when every code gives one pixel).
inline constexpr std::uint64_t kMostBeforeImage = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kImageDataSlack = std::uint64_t{1} << 20;

class Input {
  public:
    Input() = default;
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Opens `name` (kStandardInput: the descriptor the program was given). On failure
    // sets `reason`: "could not open file: ...", "is a directory".
    bool open(const std::string& name, std::string& reason);
    // The input as messages name it.
    const std::string& name() const { return name_; }
    // A regular file, and the bytes it holds from where reading starts.
    bool regular() const { return regular_; }
    std::uint64_t size() const { return size_; }
    // Whether `path` names this very file (a regular file only).
    bool isFile(const std::string& path) const;

    // Reads up to `count` bytes, fewer only at the end of the input: the number read,
    // or -1 on failure (see failure()).
    std::ptrdiff_t readFully(void* buffer, std::size_t count);
    // One read of up to `count` bytes, as the decoder's read callback asks: the number
    // read, 0 at the end, -1 on failure.
    std::ptrdiff_t readSome(void* buffer, std::size_t count);
    static std::ptrdiff_t DORVEX_CALL readCallback(void* input, void* buffer, std::size_t count);

    // Stops the reads `more` bytes from here on with the failure `reason` (for an
    // input that is not a regular file, which may never end).
    void limit(std::uint64_t more, std::string reason);
    // Keeps a copy of the bytes read from here on, up to `most` of them in all.
    void keep(std::size_t most);
    const std::vector<std::uint8_t>& kept() const { return kept_; }
    std::uint64_t bytesRead() const { return read_; }
    // Why the last read failed: "could not read file: ..." or the limit's reason.
    const std::string& failure() const { return failure_; }

  private:
    int fd_ = -1;
    bool owned_ = false;  // closed here (not standard input)
    bool regular_ = false;
    std::uint64_t size_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string name_;
    std::uint64_t read_ = 0;
    std::uint64_t limit_ = UINT64_MAX;
    std::string limitReason_;
    std::size_t keepMost_ = 0;
    std::vector<std::uint8_t> kept_;
    std::string failure_;
};

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_INPUT_H
