// SPDX-License-Identifier: MIT
#include "y4m.h"

#include <algorithm>
#include <cstring>

#include "input.h"

namespace dvx::tool {
namespace {

// Far beyond any header a program writes; a line longer than that is not one.
constexpr std::size_t kMostHeaderBytes = 4096;
// Bounds both sides of a frame; parseY4mHeader refuses anything larger before the frame buffer is
// sized.
constexpr std::uint32_t kMostSide = 32767;
// The least size of the reader's buffer. Planes that do not fit in it bypass it, so it need not
// hold a whole frame.
constexpr std::size_t kBufferBytes = 65536;

// A decimal number of at most nine digits (so that it fits in 32 bits); false when
// `text` is anything else.
bool parseNumber(std::string_view text, std::uint32_t& value) {
    // Nine digits reach at most 999999999, so the sum below cannot wrap. An empty text or an
    // overlong one leaves `value` untouched, while "12x" fails with `value` already at 12: use it
    // after true only.
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return true;
}

// Interpolated chroma and out-of-range lumas give colours below 0 or above 255, which a bare cast
// would wrap round.
std::uint8_t clamp255(int v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// BT.601 in 16-bit fixed point: the luma's scale, red from Cr, green from Cb and Cr,
// blue from Cb. Limited range stretches 16..235 (and chroma 16..240) to 0..255.
struct Matrix {
    // Factors are scaled by 65536; `lumaOffset` is the luma that stands for black and is
    // subtracted before scaling.
    int luma, crRed, cbGreen, crGreen, cbBlue, lumaOffset;
};
// 76309 / 65536 is about 255 / 219: luma 16 gives 0, and luma 235 gives 219 * 76309, which rounds
// to 255.
constexpr Matrix kLimited = {76309, 104597, 25675, 53279, 132201, 16};
constexpr Matrix kFull = {65536, 91881, 22554, 46802, 116130, 0};

}  // namespace

bool isY4m(const std::uint8_t* data, std::size_t size) {
    // Eight bytes are compared, one fewer than the signature has, so the final '2' is left for
    // parseY4mHeader to check. The size test comes first to keep memcmp inside `data`.
    return size >= 8 && std::memcmp(data, kY4mSignature, 8) == 0;
}

bool parseY4mHeader(std::string_view line, std::uint64_t maxPixels, Y4mHeader& header,
                    std::string& reason) {
    // Clears what an earlier call left, so fields missing from the line keep their defaults. After
    // a failure the header may be partly filled.
    header = {};
    const std::string_view signature(kY4mSignature);
    if (line.substr(0, signature.size()) != signature ||
        (line.size() > signature.size() && line[signature.size()] != ' ')) {
        reason = "not a YUV4MPEG2 stream (its header does not start with 'YUV4MPEG2 ')";
        return false;
    }
    bool haveWidth = false, haveHeight = false;
    std::size_t at = signature.size();
    // Fields may come in any order with any number of spaces between them; when one is repeated,
    // the later value wins. At the switch `field` holds at least one character, since `at` is not
    // on a space, so field[0] and substr(1) are valid.
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view field = line.substr(at, end - at);
        const std::string_view value = field.substr(1);
        at = end;
        // Returns false so that a case can set `reason` and leave in one statement.
        auto bad = [&](const char* what) {
            reason = "bad YUV4MPEG2 header: '" + std::string(field) + "' is not " + what;
            return false;
        };
        switch (field[0]) {
            case 'W':
                if (!parseNumber(value, header.width)) return bad("a width");
                haveWidth = true;
                break;
            case 'H':
                if (!parseNumber(value, header.height)) return bad("a height");
                haveHeight = true;
                break;
            case 'F': {
                // Both numbers must be zero or neither: "F0:0" passes as a rate not given, which
                // FrameClock replaces with its default, while "F25:0" is refused.
                const std::size_t colon = value.find(':');
                if (colon == std::string_view::npos ||
                    !parseNumber(value.substr(0, colon), header.rateNum) ||
                    !parseNumber(value.substr(colon + 1), header.rateDen) ||
                    (header.rateNum == 0) != (header.rateDen == 0)) {
                    return bad("a frame rate (F25:1, F30000:1001)");
                }
                break;
            }
            case 'I':
                if (value == "t" || value == "b" || value == "m") {
                    reason = "interlaced frames (I" + std::string(value) +
                             ") are not supported: deinterlace them first (ffmpeg -vf yadif)";
                    return false;
                }
                if (value != "p" && value != "?") return bad("an interlacing mode");
                break;
            case 'C':
                // Names are matched whole, so a longer name such as "420p10" falls through to the
                // refusal rather than being read as 8-bit 420.
                if (value == "420jpeg" || value == "420paldv" || value == "420") {
                    header.chroma = Y4mChroma::C420Centred;
                } else if (value == "420mpeg2") {
                    header.chroma = Y4mChroma::C420Left;
                } else if (value == "422") {
                    header.chroma = Y4mChroma::C422;
                } else if (value == "444") {
                    header.chroma = Y4mChroma::C444;
                } else if (value == "mono") {
                    header.chroma = Y4mChroma::Mono;
                } else {
                    reason = "colour space '" + std::string(value) +
                             "' is not supported: 8-bit 420jpeg, 420paldv, 420mpeg2, 420, 422, "
                             "444 and mono are (ffmpeg -pix_fmt yuv420p)";
                    return false;
                }
                break;
            case 'X':
                if (value.substr(0, 11) == "COLORRANGE=") {
                    header.fullRange = value.substr(11) == "FULL";
                }
                break;
            default:  // the aspect ratio (A) and fields of other programs
                break;
        }
    }
    // When both are missing, the width is the one reported.
    if (!haveWidth || !haveHeight) {
        reason =
            std::string("bad YUV4MPEG2 header: no ") + (haveWidth ? "height (H)" : "width (W)");
        return false;
    }
    const std::string size = std::to_string(header.width) + " x " + std::to_string(header.height);
    if (header.width == 0 || header.height == 0) {
        reason = "the frames are " + size + " pixels; a frame needs pixels";
        return false;
    }
    if (header.width > kMostSide || header.height > kMostSide) {
        reason = "the frames are " + size + " pixels; a GIF's sides are at most " +
                 std::to_string(kMostSide) + " pixels";
        return false;
    }
    // Widened before multiplying, so the product is taken in 64 bits whatever the side limit is.
    if (std::uint64_t{header.width} * header.height > maxPixels) {
        reason = "the frames are " + size + " pixels, more than the limit of " +
                 std::to_string(maxPixels) + " pixels";
        return false;
    }
    return true;
}

std::size_t y4mFrameBytes(const Y4mHeader& h) {
    const std::size_t luma = std::size_t{h.width} * h.height;
    // An odd side rounds up, as its last luma still needs a chroma sample. A 5 x 3 frame takes 15
    // + 2 * 3 * 2 = 27 bytes in 420 and 15 + 2 * 3 * 3 = 33 in 422. y4mToRgba must round the same
    // way or its planes would be misplaced.
    const std::size_t halfWidth = (std::size_t{h.width} + 1) / 2;
    switch (h.chroma) {
        case Y4mChroma::C420Centred:
        case Y4mChroma::C420Left:
            return luma + 2 * halfWidth * ((std::size_t{h.height} + 1) / 2);
        case Y4mChroma::C422:
            return luma + 2 * halfWidth * h.height;
        case Y4mChroma::C444:
            return 3 * luma;
        case Y4mChroma::Mono:
            break;
    }
    return luma;
}

void y4mToRgba(const Y4mHeader& h, const std::uint8_t* frame, std::uint8_t* rgba,
               std::size_t stride) {
    const std::uint32_t width = h.width, height = h.height;
    const Matrix& m = h.fullRange ? kFull : kLimited;
    if (h.chroma == Y4mChroma::Mono) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* luma = frame + std::size_t{y} * width;
            std::uint8_t* out = rgba + std::size_t{y} * stride;
            for (std::uint32_t x = 0; x < width; ++x, out += 4) {
                // 32768 is half of 65536, so the shift rounds to nearest. A limited-range luma
                // below 16 comes out negative here and is clamped to 0.
                const std::uint8_t grey =
                    clamp255((m.luma * (luma[x] - m.lumaOffset) + 32768) >> 16);
                out[0] = out[1] = out[2] = grey;
                out[3] = 255;
            }
        }
        return;
    }
    const bool halfHeight = h.chroma == Y4mChroma::C420Centred || h.chroma == Y4mChroma::C420Left;
    const bool halfWidth = h.chroma != Y4mChroma::C444;
    const bool centred = h.chroma == Y4mChroma::C420Centred;
    const std::uint32_t chromaWidth = halfWidth ? (width + 1) / 2 : width;
    const std::uint32_t chromaHeight = halfHeight ? (height + 1) / 2 : height;
    // The planes follow one another without padding: luma, Cb, then Cr.
    const std::uint8_t* cbPlane = frame + std::size_t{width} * height;
    const std::uint8_t* crPlane = cbPlane + std::size_t{chromaWidth} * chromaHeight;
    // A line of chroma at the luma line's height, four times its value; then at each
    // pixel of the line (one more for a pair cut by an odd width).
    std::vector<int> cbLine(chromaWidth), crLine(chromaWidth);
    // With width 5 there are 3 chroma samples, and the last one writes pixels 4 and 5. Entry 5 is
    // the spare one, which the output loop does not read.
    std::vector<int> cbPixel(std::size_t{width} + 1), crPixel(std::size_t{width} + 1);
    // Each luma's part, sixteen times as the chroma is, with the rounding added.
    int lumaTerm[256];
    // 1 << 19 is half of the 1 << 20 divided out at the end. The largest entry is about 292
    // million and blue's chroma part stays within about 271 million either way, so the sums below
    // fit in an int.
    for (int v = 0; v < 256; ++v) lumaTerm[v] = m.luma * (v - m.lumaOffset) * 16 + (1 << 19);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (halfHeight) {
            // Chroma line c sits between luma lines 2c and 2c + 1: each luma line takes
            // 3/4 of the nearer chroma line and 1/4 of the other beside it.
            const std::uint32_t c = y / 2;
            const std::uint32_t other =
                y % 2 == 0 ? (c > 0 ? c - 1 : 0) : std::min(c + 1, chromaHeight - 1);
            const std::uint8_t *cb = cbPlane + std::size_t{c} * chromaWidth,
                               *cbOther = cbPlane + std::size_t{other} * chromaWidth;
            const std::uint8_t *cr = crPlane + std::size_t{c} * chromaWidth,
                               *crOther = crPlane + std::size_t{other} * chromaWidth;
            for (std::uint32_t x = 0; x < chromaWidth; ++x) {
                // The weights add up to 4 and the division is put off to the final shift, so
                // nothing is rounded here: 100 and 60 give 360, which is 4 * 90.
                cbLine[x] = 3 * cb[x] + cbOther[x];
                crLine[x] = 3 * cr[x] + crOther[x];
            }
        } else {
            const std::uint8_t* cb = cbPlane + std::size_t{y} * chromaWidth;
            const std::uint8_t* cr = crPlane + std::size_t{y} * chromaWidth;
            for (std::uint32_t x = 0; x < chromaWidth; ++x) {
                // Scaled by 4 to match the interpolated branch, so the step across the line need
                // not know which one ran.
                cbLine[x] = 4 * cb[x];
                crLine[x] = 4 * cr[x];
            }
        }
        // Sixteen times the chroma at each pixel of the line.
        if (!halfWidth) {
            for (std::uint32_t x = 0; x < width; ++x) {
                cbPixel[x] = 4 * cbLine[x];
                crPixel[x] = 4 * crLine[x];
            }
        } else {
            for (std::uint32_t c = 0; c < chromaWidth; ++c) {
                // Neighbours are held inside the line, so the outermost samples are repeated past
                // the edges and a line with a single sample works too.
                const std::uint32_t before = c > 0 ? c - 1 : 0;
                const std::uint32_t after = std::min(c + 1, chromaWidth - 1);
                const std::uint32_t x = 2 * c;
                if (centred) {
                    // Between the two lumas of a pair, as between the lines.
                    cbPixel[x] = 3 * cbLine[c] + cbLine[before];
                    crPixel[x] = 3 * crLine[c] + crLine[before];
                    cbPixel[x + 1] = 3 * cbLine[c] + cbLine[after];
                    crPixel[x + 1] = 3 * crLine[c] + crLine[after];
                } else {
                    // On the left luma of the pair; the right one halfway to the next.
                    cbPixel[x] = 4 * cbLine[c];
                    crPixel[x] = 4 * crLine[c];
                    cbPixel[x + 1] = 2 * (cbLine[c] + cbLine[after]);
                    crPixel[x + 1] = 2 * (crLine[c] + crLine[after]);
                }
            }
        }
        const std::uint8_t* luma = frame + std::size_t{y} * width;
        std::uint8_t* out = rgba + std::size_t{y} * stride;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            const int yTerm = lumaTerm[luma[x]];
            // 128 is neutral chroma; taking it off at the sixteenfold scale leaves 0 for grey, and
            // then red, green and blue are equal.
            const int cb = cbPixel[x] - 128 * 16, cr = crPixel[x] - 128 * 16;
            // The shift by 20 removes 16 bits of fixed point and 4 of chroma scale; the rounding
            // is already in yTerm. In limited range, an even area of luma 81, Cb 90, Cr 240 has cb
            // = -608 and cr = 1792 and gives 254, 0, 0.
            out[0] = clamp255((yTerm + m.crRed * cr) >> 20);
            out[1] = clamp255((yTerm - m.cbGreen * cb - m.crGreen * cr) >> 20);
            out[2] = clamp255((yTerm + m.cbBlue * cb) >> 20);
            out[3] = 255;
        }
    }
}

FrameClock::FrameClock(std::uint32_t rateNum, std::uint32_t rateDen, unsigned fps) {
    // A stream that does not say its rate plays at 25 frames a second.
    if (rateNum == 0 || rateDen == 0) rateNum = 25, rateDen = 1;
    time_.divisor = rateNum;
    // Quotient and remainder are kept apart so that no fraction is lost: 30000:1001 steps by 3
    // hundredths and 10100 / 30000 of one.
    time_.stepWhole = std::uint64_t{100} * rateDen / rateNum;
    time_.stepPart = std::uint64_t{100} * rateDen % rateNum;
    // Fewer frames kept only when the stream has more a second than that.
    everyFrame_ = fps == 0 || std::uint64_t{fps} * rateDen >= rateNum;
    slot_.divisor = rateNum;
    // When frames are dropped this is 0 and stepPart is above 0, so a frame enters at most one new
    // slot. At 25:1 with `fps` 10 the part grows by 10 of 25, and frames 0, 3, 5, 8 and 10 are
    // kept.
    slot_.stepWhole = std::uint64_t{fps} * rateDen / rateNum;
    slot_.stepPart = std::uint64_t{fps} * rateDen % rateNum;
}

bool FrameClock::advance() {
    // Time moves on for dropped frames too, so their duration goes to the kept frame before them.
    time_.add();
    const std::uint64_t before = slot_.whole;
    slot_.add();
    return everyFrame_ || slot_.whole != before;
}

unsigned FrameClock::delay() const {
    // Runs ahead on a copy, leaving this clock where it is. The loop ends because either every
    // frame is kept or the slot counter gains on each step.
    FrameClock next = *this;
    while (!next.advance()) {
    }
    // Subtracting two rounded times keeps the error from growing: at 30000:1001 with every frame
    // kept, the times 0, 3, 7, 10 give delays 3, 4, 3.
    const std::uint64_t hundredths = next.time_.rounded() - time_.rounded();
    return static_cast<unsigned>(std::min<std::uint64_t>(hundredths, 65535));
}

Y4mReader::Y4mReader(Input& in, const std::uint8_t* head, std::size_t headBytes)
    : in_(in), buffer_(std::max(kBufferBytes, headBytes)) {
    // These bytes have already left the input, so they must be consumed before anything read from
    // it. The buffer is made large enough for a `head` of any size.
    std::memcpy(buffer_.data(), head, headBytes);
    end_ = headBytes;
}

bool Y4mReader::fill(std::string& reason) {
    // Moves the unread bytes to the front so that the read gets all the free space.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // A full buffer returns before the read, because a result of 0 is taken below as the end of
    // the input.
    if (ended_ || end_ == buffer_.size()) return true;
    const std::ptrdiff_t got = in_.readSome(buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
        reason = in_.failure();
        return false;
    }
    if (got == 0) ended_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
}

int Y4mReader::readLine(std::size_t most, std::string& line, bool& cut, std::string& reason) {
    line.clear();
    cut = false;
    for (;;) {
        const std::uint8_t* begin = buffer_.data() + start_;
        const void* newline = std::memchr(begin, '\n', end_ - start_);
        const std::size_t upTo =
            newline ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - begin)
                    : end_ - start_;
        // Copies at most one byte beyond `most`, enough to detect an overlong line without storing
        // the rest. The subtraction cannot wrap, since a line longer than `most` has already
        // returned.
        line.append(reinterpret_cast<const char*>(begin), std::min(upTo, most + 1 - line.size()));
        if (line.size() > most) {
            reason = "a header line is longer than " + std::to_string(most) + " bytes";
            return -1;
        }
        if (newline) {
            start_ += upTo + 1;
            return 1;
        }
        // The bytes are in `line` now, so fill may reuse the whole buffer. The end is tested
        // before filling, and a fill that meets the end comes round once more to land here.
        start_ = end_;
        if (ended_) {
            if (line.empty()) return 0;
            cut = true;
            reason = "the stream ends inside a header line";
            return -1;
        }
        if (!fill(reason)) return -2;
    }
}

bool Y4mReader::readHeader(std::uint64_t maxPixels, std::string& reason) {
    std::string line;
    bool cut = false;
    const int got = readLine(kMostHeaderBytes, line, cut, reason);
    if (got == 0) {
        reason = "the stream is empty";
        return false;
    }
    if (got < 0) {
        if (cut) reason = "the stream ends inside its header";
        return false;
    }
    if (!parseY4mHeader(line, maxPixels, header_, reason)) return false;
    // Sized after the header's limits have been checked. The one buffer serves all frames, so
    // next() overwrites the planes that frame() returned before.
    frameBytes_ = y4mFrameBytes(header_);
    frame_ = std::make_unique_for_overwrite<std::uint8_t[]>(frameBytes_);
    return true;
}

Y4mReader::Next Y4mReader::next(std::string& reason) {
    // Counts whole frames already read, so the first frame is number 0.
    const std::string which = "frame " + std::to_string(frames_);
    std::string line;
    bool cut = false;
    const int got = readLine(kMostHeaderBytes, line, cut, reason);
    if (got == 0) return Next::End;
    if (got == -2) return Next::Failed;
    const std::string_view start(line.data(), std::min<std::size_t>(line.size(), 5));
    // True also when the line is shorter than "FRAME" but agrees so far: a stream cut after "FRA"
    // is reported as ending inside the header, one cut after "XYZ" as having no FRAME header.
    const bool framePrefix = std::string_view("FRAME").substr(0, start.size()) == start;
    if (got < 0 && framePrefix) {
        reason = which + ": " + (cut ? "the stream ends inside the frame's header" : reason);
        return Next::Broken;
    }
    // Parameters after "FRAME " are accepted and ignored; "FRAMES" is refused.
    if (!framePrefix || line.size() < 5 || (line.size() > 5 && line[5] != ' ')) {
        reason = which + ": no FRAME header where the frame should start";
        return Next::Broken;
    }
    // The planes: first what the buffer holds, then straight from the input.
    std::size_t have = std::min(end_ - start_, frameBytes_);
    std::memcpy(frame_.get(), buffer_.data() + start_, have);
    start_ += have;
    if (have < frameBytes_ && !ended_) {
        // Reached with the buffer drained, as `have` then took all of it, so reading past the
        // buffer keeps the bytes in order.
        const std::ptrdiff_t more = in_.readFully(frame_.get() + have, frameBytes_ - have);
        if (more < 0) {
            reason = in_.failure();
            return Next::Failed;
        }
        have += static_cast<std::size_t>(more);
    }
    if (have < frameBytes_) {
        reason = which + ": the stream ends inside the frame (" + std::to_string(have) + " of " +
                 std::to_string(frameBytes_) + " bytes)";
        // Nothing is left in the buffer either, so a later call returns End.
        ended_ = true;
        return Next::Broken;
    }
    ++frames_;
    return Next::Frame;
}

}  // namespace dvx::tool
