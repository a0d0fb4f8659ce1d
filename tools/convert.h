// SPDX-License-Identifier: MIT
// One file converted, GIF to BMP or BMP to GIF, by a converter that keeps its
// decoder or encoder from one file to the next. Failures and warnings are printed
// with the file they concern and a reason in words.
#ifndef DORVEX_TOOLS_CONVERT_H
#define DORVEX_TOOLS_CONVERT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "choices.h"
#include "dorvex.h"
#include "input.h"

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
    bool png = false;          // the images written as PNG files, not BMP
};

// What became of a task.
enum class Outcome {
    Converted,
    Damaged,  // converted, from damaged image data (a warning was printed)
    Failed,   // nothing written (the error was printed)
};

// Prints `reason` as the error of `file`; Outcome::Failed.
Outcome fail(const std::string& file, const std::string& reason);

inline constexpr char kOutputIsInput[] = "is the input file; not overwritten";

// Bytes read from an input, left uninitialised until read into: a bitmap's pages are
// touched once, by the read.
class ReadBuffer {
  public:
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    // Forgets the bytes held, keeping the room for the next file.
    void clear() { size_ = 0; }
    // Counts the first `count` bytes of the room (written through data()) as held.
    void setSize(std::size_t count) { size_ = std::min(count, capacity_); }
    // Room for `count` bytes in all, keeping those held.
    void reserve(std::size_t count) {
        if (count <= capacity_) return;
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(count);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = count;
    }
    // Reads up to `count` more bytes from `in`; false on a failed read.
    bool readFrom(Input& in, std::size_t count) {
        reserve(size_ + count);
        const std::ptrdiff_t got = in.readFully(data_.get() + size_, count);
        if (got < 0) return false;
        size_ += static_cast<std::size_t>(got);
        return true;
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads the bitmap file `in` into `file`: its headers first, and then, once they
// say how long it is, no more than that. False, `reason` set, on failure.
bool readBmpFile(Input& in, ReadBuffer& file, std::string& reason);

// The most a PNG or JPEG file may hold: it is read whole before it is decoded.
inline constexpr std::uint64_t kMostEncodedFile = std::uint64_t{1} << 30;

// Writes the packed DIB of `size` bytes at `dib` (the decoder's, or one laid out as
// it lays them out) to `target`, whole or not at all: as a BMP file, or with `png` as
// a PNG file, `transparent` (unless -1) its transparent entry (see writePng).
bool writeImage(const std::string& target, const std::uint8_t* dib, std::size_t size, bool png,
                int transparent, std::string& reason);

// Reads the image file `in`, a BMP, PNG or JPEG file (told apart by their first
// bytes), into `bitmap` as a bitmap file that BmpPicture reads: a BMP as it is, a PNG
// or JPEG decoded (see png.h and jpeg.h). `withAlpha` as for BmpPicture::read; a
// paletted PNG's transparent entry is set in `transparent` (else -1). False, `reason`
// set, on failure.
// With `signatureRead`, `bitmap` holds the first bytes already (see readSignature).
bool readImageFile(Input& in, ReadBuffer& bitmap, bool withAlpha, int& transparent,
                   std::string& reason, bool signatureRead = false);

// The bytes that tell a file's format: reads the first 8 bytes of `in` (fewer when it
// is shorter) into `bitmap`, for readImageFile to go on from. False, `reason` set, on
// a failed read.
inline constexpr std::size_t kSignatureBytes = 8;
bool readSignature(Input& in, ReadBuffer& bitmap, std::string& reason);

// A colour_options of the library for `colours`.
dorvex_colour_options colourOptions(const ColourChoice& colours);

class Converter {
  public:
    // Throws std::bad_alloc when the decoder or encoder cannot be made.
    explicit Converter(Direction direction, const FrameChoice& frames = {},
                       const AnimationChoice& animation = {}, const ColourChoice& colours = {});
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
    AnimationChoice animation_;
    ColourChoice colours_;
    dorvex_decoder* decoder_ = nullptr;
    dorvex_encoder* encoder_ = nullptr;
};

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_CONVERT_H
