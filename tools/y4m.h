// SPDX-License-Identifier: MIT
// YUV4MPEG2 streams (what `ffmpeg -f yuv4mpegpipe` writes): the header, the frames
// read one at a time from an input, and each frame turned into RGBA pixels.
#ifndef DORVEX_TOOLS_Y4M_H
#define DORVEX_TOOLS_Y4M_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dvx::tool {

class Input;

// The first bytes of a stream, without the space that ends them in a header.
inline constexpr char kY4mSignature[] = "YUV4MPEG2";

// Whether the `size` bytes at `data` start as a YUV4MPEG2 stream does ("YUV4MPEG",
// what a format's first eight bytes tell).
bool isY4m(const std::uint8_t* data, std::size_t size);

// How the chroma planes are laid out, and where their samples sit.
enum class Y4mChroma {
    C420Centred,  // 420jpeg, 420paldv, 420: half width and height, between the lumas
    C420Left,     // 420mpeg2: half width and height, beside the left luma of a pair
    C422,         // half width, on the left luma of a pair
    C444,
    Mono,  // luma alone: grey
};

struct Y4mHeader {
    std::uint32_t width = 0, height = 0;
    // Frames a second, rateNum / rateDen; both 0 when the stream does not say.
    std::uint32_t rateNum = 0, rateDen = 0;
    Y4mChroma chroma = Y4mChroma::C420Centred;
    bool fullRange = false;  // XCOLORRANGE=FULL: luma 0..255, else 16..235
};

// Reads the header line `line` (its newline dropped). Refuses what is not a stream
// of progressive frames of eight bits a sample in one of the colour spaces above,
// sides beyond 32767 and more than `maxPixels` pixels. False, `reason` set, on
// failure.
bool parseY4mHeader(std::string_view line, std::uint64_t maxPixels, Y4mHeader& header,
                    std::string& reason);

// The bytes of one frame's planes.
std::size_t y4mFrameBytes(const Y4mHeader& header);

// Converts one frame's planes (y4mFrameBytes of them at `frame`) to RGBA pixels, 4
// bytes a pixel, alpha 255, lines `stride` bytes apart at `rgba`: chroma
// interpolated where the colour space sites it, BT.601 colours, in integers (the
// same bytes on every machine).
void y4mToRgba(const Y4mHeader& header, const std::uint8_t* frame, std::uint8_t* rgba,
               std::size_t stride);

// Which frames of a stream are kept, and for how long each is shown, at `rateNum`
// / `rateDen` frames a second with at most `fps` kept a second (0: every frame):
// the first frame of each 1/fps of a second. A frame is shown until the next frame
// kept, in hundredths of a second, each time rounded from the stream's own clock
// so that the rounding does not add up.
class FrameClock {
  public:
    FrameClock(std::uint32_t rateNum, std::uint32_t rateDen, unsigned fps);
    // Moves to the next frame of the stream (the first is frame 0, where the clock
    // starts): whether it is kept.
    bool advance();
    // The delay of the frame the clock is at, when kept: the hundredths until the
    // next frame kept (at most 65535).
    unsigned delay() const;

  private:
    // A count that grows by step / divisor a frame, as a whole and a remainder.
    struct Counter {
        std::uint64_t whole = 0, part = 0, stepWhole = 0, stepPart = 0, divisor = 1;
        void add() {
            whole += stepWhole;
            part += stepPart;
            if (part >= divisor) part -= divisor, ++whole;
        }
        std::uint64_t rounded() const { return whole + (2 * part >= divisor ? 1 : 0); }
    };
    Counter slot_;  // of 1/fps of a second
    Counter time_;  // hundredths of a second
    bool everyFrame_ = true;
};

// The frames of a stream on an input, read in turn.
class Y4mReader {
  public:
    // `head` holds the first bytes, already read from `in`.
    Y4mReader(Input& in, const std::uint8_t* head, std::size_t headBytes);

    // Reads and checks the header line. False, `reason` set, on failure.
    bool readHeader(std::uint64_t maxPixels, std::string& reason);
    const Y4mHeader& header() const { return header_; }

    enum class Next {
        Frame,   // a frame was read: frame()
        End,     // the stream ended where a frame could start
        Broken,  // the stream ended inside a frame, or holds no frame header where one
                 // should be: `reason` says which
        Failed,  // the input could not be read: `reason`
    };
    Next next(std::string& reason);
    // The planes of the frame just read.
    const std::uint8_t* frame() const { return frame_.get(); }

  private:
    // Reads one line (up to `most` bytes, its newline dropped): 1 read, 0 the end of
    // the input before any byte, -1 cut or too long (`reason` set; `cut` when the
    // input ended inside the line), -2 a failed read (`reason`).
    int readLine(std::size_t most, std::string& line, bool& cut, std::string& reason);
    // Fills the buffer; false on a failed read (`reason`), true at the end too.
    bool fill(std::string& reason);

    Input& in_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0, end_ = 0;
    bool ended_ = false;
    Y4mHeader header_;
    std::size_t frameBytes_ = 0;
    std::unique_ptr<std::uint8_t[]> frame_;
    std::uint64_t frames_ = 0;
};

}  // namespace dvx::tool

#endif  // DORVEX_TOOLS_Y4M_H
