// SPDX-License-Identifier: MIT
#include "animate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "bmp.h"
#include "console.h"
#include "convert.h"
#include "input.h"
#include "output_file.h"
#include "png.h"
#include "y4m.h"

namespace dvx::tool {
namespace {

// A bitmap of an animation, held until the bitmap after it has been read.
struct AnimationFrame {
    ReadBuffer file;
    BmpPicture picture;
    std::string name;
    // Each index as the screen shows it: 0 for transparent, else 0xFF and red,
    // green, blue.
    std::uint32_t shown[256];
};

struct EncoderFree {
    void operator()(dorvex_encoder* encoder) const { dorvex_encoder_free(encoder); }
};

// Line y (0 = the top line) of a picture's indices.
const std::uint8_t* pictureLine(const dorvex_picture& p, std::uint32_t y) {
    const std::uint32_t stored = p.bottom_up ? p.height - 1 - y : y;
    return p.pixels + std::size_t{stored} * p.stride;
}

// Fills frame.shown from its picture's table.
void setShownColours(AnimationFrame& frame) {
    const BmpPicture& picture = frame.picture;
    for (int index = 0; index < 256; ++index) {
        const std::uint8_t* entry = picture.picture().palette + 4 * index;
        frame.shown[index] = index == picture.transparent()
                                 ? 0
                                 : 0xFF000000u | std::uint32_t{entry[2]} << 16 |
                                       std::uint32_t{entry[1]} << 8 | entry[0];
    }
}

// Pixels x0..x1, y0..y1; empty while x1 < x0.
struct Rectangle {
    std::uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    bool empty() const { return x1 < x0; }
    void add(std::uint32_t x, std::uint32_t y) {
        if (empty()) x0 = x1 = x, y0 = y1 = y;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
};

// Where `shown` must be cleared once shown, for the transparent pixels of `next`
// (of the same size) not to show it: empty when `next` covers every opaque pixel of
// `shown`, else a rectangle that holds those pixels and every pixel where `shown`
// changes `screen`, what the screen shows before `shown` is drawn. Passed as that
// rectangle alone, `shown` then shows as a whole and clears no more than it must.
Rectangle clearedArea(const AnimationFrame& shown, const AnimationFrame& next,
                      const std::vector<std::uint32_t>& screen) {
    Rectangle uncovered, changed;
    const int clear = next.picture.transparent();
    if (clear < 0) return uncovered;
    const dorvex_picture& under = shown.picture.picture();
    const dorvex_picture& over = next.picture.picture();
    for (std::uint32_t y = 0; y < under.height; ++y) {
        const std::uint8_t* below = pictureLine(under, y);
        const std::uint8_t* above = pictureLine(over, y);
        const std::uint32_t* before = screen.data() + std::size_t{y} * under.width;
        for (std::uint32_t x = 0; x < under.width; ++x) {
            const std::uint32_t colour = shown.shown[below[x]];
            if (colour != 0 && above[x] == clear) uncovered.add(x, y);
            if (colour != 0 && colour != before[x]) changed.add(x, y);
        }
    }
    if (uncovered.empty() || changed.empty()) return uncovered;
    uncovered.add(changed.x0, changed.y0);
    uncovered.add(changed.x1, changed.y1);
    return uncovered;
}

// Sets `screen` to what it shows once `frame` has been shown: its pixels, and
// nothing in `cleared` when `disposed`.
void drawScreen(const AnimationFrame& frame, const Rectangle& cleared, bool disposed,
                std::vector<std::uint32_t>& screen) {
    const dorvex_picture& p = frame.picture.picture();
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* line = pictureLine(p, y);
        std::uint32_t* row = screen.data() + std::size_t{y} * p.width;
        for (std::uint32_t x = 0; x < p.width; ++x) row[x] = frame.shown[line[x]];
        if (disposed && y >= cleared.y0 && y <= cleared.y1) {
            std::fill(row + cleared.x0, row + cleared.x1 + 1, 0u);
        }
    }
}

// The bitmaps of an animation's inputs (see readImageFile), read with their alpha,
// each input opened by its name, except the first when it is open already. The
// bitmap of an input that is not a regular file (standard input, a pipe) is kept,
// for the frames to be read again as true-colour ones: it cannot be read twice.
class FrameReader {
  public:
    FrameReader(const std::vector<std::string>& inputs, const std::string& output)
        : inputs_(inputs), output_(output), kept_(inputs.size()) {}

    // The first input, opened and its signature read into `signature`.
    void setFirst(std::unique_ptr<Input> first, ReadBuffer&& signature) {
        first_ = std::move(first);
        signature_ = std::move(signature);
    }

    // Reads input `k` into `bitmap`, its paletted transparent entry in `transparent`;
    // false, the error printed, on failure.
    bool read(std::size_t k, ReadBuffer& bitmap, int& transparent, std::string& name) {
        const std::string& path = inputs_[k];
        name = path == kStandardInput ? kStandardInputName : path;
        if (kept_[k].held) {
            const Bytes& bytes = kept_[k].bitmap;
            bitmap.clear();
            bitmap.reserve(bytes.size());
            std::memcpy(bitmap.data(), bytes.data(), bytes.size());
            bitmap.setSize(bytes.size());
            transparent = kept_[k].transparent;
            return true;
        }
        std::unique_ptr<Input> opened;
        bool signatureRead = false;
        if (k == 0 && first_) {
            opened = std::move(first_);
            bitmap = std::move(signature_);
            signatureRead = true;
        } else {
            opened = std::make_unique<Input>();
            std::string reason;
            if (!opened->open(path, reason)) {
                printError(opened->name(), reason);
                return false;
            }
        }
        Input& in = *opened;
        std::string reason;
        if (!readImageFile(in, bitmap, true, transparent, reason, signatureRead)) {
            printError(in.name(), reason);
            return false;
        }
        if (in.isFile(output_)) {
            printError(output_, kOutputIsInput);
            return false;
        }
        if (!in.regular())
            kept_[k] = {true, Bytes(bitmap.data(), bitmap.data() + bitmap.size()), transparent};
        return true;
    }

  private:
    struct Kept {
        bool held = false;
        Bytes bitmap;
        int transparent = -1;
    };

    const std::vector<std::string>& inputs_;
    const std::string& output_;
    std::unique_ptr<Input> first_;
    ReadBuffer signature_;
    std::vector<Kept> kept_;
};

// An animation's output, opened once (a pipe could not be opened again): when the
// frames turn out to need true colour, the file is written again from its start.
struct AnimationOutput {
    explicit AnimationOutput(const std::string& target) : file(target), target_(target) {}

    // Opens the output, or empties what an earlier attempt wrote; false, the error
    // printed.
    bool start() {
        std::string reason;
        // A direct output has had nothing written yet (see whole()).
        if (opened ? whole() || file.rewind(reason) : file.open(reason)) {
            opened = true;
            return true;
        }
        printError(target(), reason);
        return false;
    }
    // Whether the animation is made in memory and written whole once complete: on a
    // direct output (standard output, a device, a pipe), nothing is written before.
    bool whole() const { return file.direct(); }
    // Writes what was made in memory, when whole(), and puts the file in place.
    bool finish(const void* gif, std::size_t size) {
        std::string reason;
        if ((whole() && !file.write(gif, size, reason)) || !file.commit(reason)) {
            printError(target(), reason);
            return false;
        }
        return true;
    }
    const std::string& target() const { return target_; }

    OutputFile file;
    bool opened = false;

  private:
    std::string target_;
};

// What became of reading a frame.
enum class FrameRead { Read, Failed, TooManyColours };

// Reads input `k` into `frame`, its alpha as transparency, its colours numbered
// exactly; Failed with the error printed, or TooManyColours (nothing printed).
FrameRead readFrame(FrameReader& reader, std::size_t k, AnimationFrame& frame,
                    const AnimationFrame* previous) {
    int transparent = -1;
    if (!reader.read(k, frame.file, transparent, frame.name)) return FrameRead::Failed;
    std::string reason;
    if (!frame.picture.read(frame.file.data(), frame.file.size(), reason, true,
                            previous ? &previous->picture : nullptr)) {
        if (frame.picture.tooManyColours()) return FrameRead::TooManyColours;
        printError(frame.name, reason);
        return FrameRead::Failed;
    }
    if (transparent >= 0) frame.picture.setTransparent(transparent);
    setShownColours(frame);
    const dorvex_picture& p = frame.picture.picture();
    if (p.width == 0 || p.height == 0) {
        printError(frame.name, "the image is empty (" + pixelsText(p.width, p.height) +
                                   "); a frame needs pixels");
        return FrameRead::Failed;
    }
    return FrameRead::Read;
}

int animationFailure(int status, const std::string& input, const std::string& output,
                     const OutputFile& out) {
    if (status == DORVEX_ERR_WRITE) {
        printError(output,
                   out.writeFailure().empty() ? "could not write output file" : out.writeFailure());
    } else if (status == DORVEX_ERR_NO_MEMORY) {
        printError(input, "not enough memory for the animation");
    } else {
        printError(input, dorvex_status_text(status));
    }
    return 1;
}

struct DecoderFree {
    void operator()(dorvex_decoder* decoder) const { dorvex_decoder_free(decoder); }
};

// The delays of the frames of the animation `path` and its loop count, as the
// library's frame walk finds them; false, the error printed, when it cannot be read
// or its frames are not `count`.
bool readTiming(const std::string& path, std::size_t count, std::vector<unsigned>& delays,
                int& loops) {
    Input in;
    std::string reason;
    if (!in.open(path, reason)) {
        printError(in.name(), reason);
        return false;
    }
    const std::unique_ptr<dorvex_decoder, DecoderFree> owner(dorvex_decoder_new());
    dorvex_decoder* decoder = owner.get();
    if (!decoder) throw std::bad_alloc();
    dorvex_decoder_set_stream(decoder, Input::readCallback, &in);
    dorvex_frame_info frame = dorvex_frame_info_init();
    int status = DORVEX_OK;
    while ((status = dorvex_decoder_next_frame(decoder, &frame)) == DORVEX_OK) {
        delays.push_back(frame.delay);
    }
    if (status < 0) {
        printError(in.name(), status == DORVEX_ERR_READ && !in.failure().empty() ? in.failure()
                              : status == DORVEX_ERR_NOT_GIF                     ? "not a GIF file"
                                                             : dorvex_status_text(status));
        return false;
    }
    dorvex_animation_info animation = dorvex_animation_info_init();
    dorvex_decoder_get_animation(decoder, &animation);
    loops = animation.loop_count;
    if (delays.size() != count) {
        printError(in.name(),
                   "has " + std::to_string(delays.size()) +
                       (delays.size() == 1 ? " frame" : " frames") + " and there " +
                       (count == 1 ? "is 1 bitmap" : "are " + std::to_string(count) + " bitmaps") +
                       "; --timing-from needs one frame for each bitmap");
        return false;
    }
    return true;
}

// Each frame's delay, and the loop count: from --timing-from, --delay and --loop.
// False, the error printed, when the timing cannot be read.
bool animationTiming(std::size_t count, const AnimationChoice& choice,
                     std::vector<unsigned>& delays, int& loops, std::string& current) {
    loops = choice.loops;
    if (!choice.timingFrom.empty()) {
        current = choice.timingFrom;
        int timedLoops = 0;
        if (!readTiming(choice.timingFrom, count, delays, timedLoops)) return false;
        if (!choice.loopsGiven) loops = timedLoops;
    }
    if (choice.delayGiven || delays.empty()) delays.assign(count, choice.delay);
    return true;
}

// The animation's frames numbered exactly, each written as the part that changes;
// the exit status, or kTrueColour when a frame has more than 256 colours (nothing
// printed or written).
constexpr int kTrueColour = -1;

int writeAnimation(FrameReader& reader, const std::vector<std::string>& inputs,
                   AnimationOutput& target, const AnimationChoice& choice,
                   const std::vector<unsigned>& delays, int loops, std::string& current) {
    const std::string& output = target.target();
    const std::unique_ptr<dorvex_encoder, EncoderFree> owner(dorvex_encoder_new());
    dorvex_encoder* encoder = owner.get();
    if (!encoder) throw std::bad_alloc();
    // The frame shown, the next, and the one before, which makes what the screen
    // shows before the shown frame is drawn.
    AnimationFrame frames[3];
    current = inputs.front();
    FrameRead read = readFrame(reader, 0, frames[0], nullptr);
    if (read != FrameRead::Read) return read == FrameRead::Failed ? 1 : kTrueColour;
    const dorvex_picture& first = frames[0].picture.picture();
    const std::string firstName = frames[0].name;
    const std::uint32_t width = first.width, height = first.height;
    const bool firstSeeThrough = frames[0].picture.transparent() >= 0;
    // What the screen shows before the shown frame is drawn, made only for a next
    // frame with transparent pixels: the frame before as it stays once shown.
    std::vector<std::uint32_t> screen(std::size_t{width} * height, 0);
    Rectangle previousCleared;
    bool previousDisposed = false;

    if (!target.start()) return 1;
    OutputFile& out = target.file;
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = width;
    setup.screen_height = height;
    setup.loop_count = loops;
    setup.global_bits = first.bits_per_pixel;
    setup.global_palette = first.palette;
    setup.flags = choice.plain ? DORVEX_ANIMATION_PLAIN : 0;
    int status = target.whole() ? dorvex_encoder_begin_animation_memory(encoder, &setup)
                                : dorvex_encoder_begin_animation_stream(
                                      encoder, &setup, OutputFile::writeCallback, &out);
    if (status != DORVEX_OK) return animationFailure(status, firstName, output, out);

    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const AnimationFrame& shown = frames[k % 3];
        // Cleared after it is shown where the next frame's transparent pixels would
        // let it show through; the last, when the first frame, drawn after it as the
        // animation loops, has transparent pixels.
        Rectangle cleared;
        if (k + 1 < inputs.size()) {
            AnimationFrame& next = frames[(k + 1) % 3];
            current = inputs[k + 1];
            read = readFrame(reader, k + 1, next, &shown);
            if (read != FrameRead::Read) return read == FrameRead::Failed ? 1 : kTrueColour;
            const dorvex_picture& p = next.picture.picture();
            if (p.width != width || p.height != height) {
                printError(next.name, "is " + pixelsText(p.width, p.height) +
                                          "; every frame must have the size of the first, " +
                                          firstName + " (" + pixelsText(width, height) + ")");
                return 1;
            }
            if (k > 0 && next.picture.transparent() >= 0) {
                drawScreen(frames[(k + 2) % 3], previousCleared, previousDisposed, screen);
            }
            cleared = clearedArea(shown, next, screen);
        } else if (k > 0 && firstSeeThrough) {
            cleared.add(0, 0);
        }
        dorvex_picture picture = shown.picture.picture();
        dorvex_frame_options frame = dorvex_frame_options_init();
        frame.delay = delays[k];
        frame.disposal = cleared.empty() ? 0 : 2;
        frame.transparent = shown.picture.transparent();
        if (choice.plain || cleared.empty() || k + 1 == inputs.size()) {
            // Whole: as given, or with nothing (or everything) to clear.
            cleared = {0, 0, width - 1, height - 1};
        } else {
            // The part of the picture in that rectangle, where it lies on the screen.
            // (Its first line in memory is its bottom line when the rows are bottom-up.)
            const std::uint32_t firstLine =
                picture.bottom_up ? height - 1 - cleared.y1 : cleared.y0;
            picture.pixels += std::size_t{firstLine} * picture.stride + cleared.x0;
            picture.width = cleared.x1 - cleared.x0 + 1;
            picture.height = cleared.y1 - cleared.y0 + 1;
            frame.left = cleared.x0;
            frame.top = cleared.y0;
        }
        previousCleared = cleared;
        previousDisposed = frame.disposal == 2;
        status = dorvex_encoder_add_frame(encoder, &picture, &frame);
        if (status != DORVEX_OK) return animationFailure(status, shown.name, output, out);
    }
    void* gif = nullptr;
    std::size_t size = 0;
    status = dorvex_encoder_finish_animation(encoder, &gif, &size);
    const std::unique_ptr<void, DorvexFree> owned(gif);
    if (status != DORVEX_OK) return animationFailure(status, output, output, out);
    return target.finish(gif, size) ? 0 : 1;
}

// An animation of true-colour frames, reduced, compressed and written by the
// library once every frame is in, with a progress bar on a terminal.
class TrueColourAnimation {
  public:
    TrueColourAnimation(AnimationOutput& target, const ColourChoice& colours)
        : target_(target),
          output_(target.target()),
          colours_(colours),
          options_(colourOptions(colours)) {}

    // Starts the animation of frames of `width` x `height`; false, the error
    // printed (for `name`), on failure.
    bool begin(std::uint32_t width, std::uint32_t height, int loops, bool plain,
               const std::string& name) {
        encoder_.reset(dorvex_encoder_new());
        if (!encoder_) throw std::bad_alloc();
        width_ = width;
        height_ = height;
        if (!target_.start()) return false;
        dorvex_animation_options setup = dorvex_animation_options_init();
        setup.screen_width = width;
        setup.screen_height = height;
        setup.loop_count = loops;
        setup.flags = plain ? DORVEX_ANIMATION_PLAIN : 0;
        setup.colour_options = &options_;
        setup.progress = showProgress;
        setup.progress_user = this;
        const int status =
            target_.whole() ? dorvex_encoder_begin_animation_memory(encoder_.get(), &setup)
                            : dorvex_encoder_begin_animation_stream(
                                  encoder_.get(), &setup, OutputFile::writeCallback, &target_.file);
        return status == DORVEX_OK || failed(status, name);
    }

    // Adds a frame of RGBA pixels (width * 4 bytes a line), shown `delay` hundredths.
    bool add(const std::uint8_t* rgba, unsigned delay, const std::string& name) {
        dorvex_rgba_picture picture = dorvex_rgba_picture_init();
        picture.width = width_;
        picture.height = height_;
        picture.channels = 4;
        picture.pixels = rgba;
        picture.stride = std::size_t{width_} * 4;
        dorvex_frame_options frame = dorvex_frame_options_init();
        frame.delay = delay;
        const int status = dorvex_encoder_add_rgba_frame(encoder_.get(), &picture, &frame);
        if (status != DORVEX_OK) return failed(status, name);
        ++frames_;
        return true;
    }

    // Writes the animation; false, the error printed, on failure.
    bool finish() {
        progress_ = std::make_unique<Progress>(
            frames_, !colours_.quiet && frames_ > 1 && stderrIsTerminal(), "frames");
        void* gif = nullptr;
        std::size_t size = 0;
        const int status = dorvex_encoder_finish_animation(encoder_.get(), &gif, &size);
        progress_->finish();
        const std::unique_ptr<void, DorvexFree> owned(gif);
        if (status != DORVEX_OK) return failed(status, output_);
        return target_.finish(gif, size);
    }

    std::size_t frames() const { return frames_; }

  private:
    bool failed(int status, const std::string& name) {
        animationFailure(status, name, output_, target_.file);
        return false;
    }

    // The library's progress callback, as frames are written.
    static void DORVEX_CALL showProgress(void* user, std::uint32_t done, std::uint32_t) {
        auto* self = static_cast<TrueColourAnimation*>(user);
        if (self->progress_) self->progress_->setDone(done);
    }

    AnimationOutput& target_;
    const std::string& output_;
    ColourChoice colours_;
    dorvex_colour_options options_;
    std::unique_ptr<dorvex_encoder, EncoderFree> encoder_;
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t frames_ = 0;
    std::unique_ptr<Progress> progress_;  // made when the frames are written
};

// The animation's frames as true-colour pictures for the library to reduce; the
// exit status.
int writeTrueColour(FrameReader& reader, const std::vector<std::string>& inputs,
                    AnimationOutput& target, const AnimationChoice& choice,
                    const ColourChoice& colours, const std::vector<unsigned>& delays, int loops,
                    std::string& current) {
    TrueColourAnimation animation(target, colours);
    ReadBuffer file;
    RgbaPixels pixels;
    std::string firstName;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        current = inputs[k];
        std::string name, reason;
        int transparent = -1;
        if (!reader.read(k, file, transparent, name)) return 1;
        const std::uint32_t width = pixels.width, height = pixels.height;
        if (!readRgbaPixels(file.data(), file.size(), true, transparent, pixels, reason)) {
            printError(name, reason);
            return 1;
        }
        if (pixels.width == 0 || pixels.height == 0) {
            printError(name, "the image is empty (" + pixelsText(pixels.width, pixels.height) +
                                 "); a frame needs pixels");
            return 1;
        }
        if (k == 0) {
            firstName = name;
            if (!animation.begin(pixels.width, pixels.height, loops, choice.plain, name)) return 1;
        } else if (pixels.width != width || pixels.height != height) {
            printError(name, "is " + pixelsText(pixels.width, pixels.height) +
                                 "; every frame must have the size of the first, " + firstName +
                                 " (" + pixelsText(width, height) + ")");
            return 1;
        }
        if (!animation.add(pixels.pixels.data(), delays[k], name)) return 1;
    }
    current = target.target();
    return animation.finish() ? 0 : 1;
}

int encodeFrames(const std::vector<std::string>& inputs, const std::string& output,
                 const AnimationChoice& choice, const ColourChoice& colours, std::string& current) {
    FrameReader reader(inputs, output);
    // The first input tells whether the animation is a stream's frames.
    auto first = std::make_unique<Input>();
    std::string reason;
    ReadBuffer signature;
    if (!first->open(inputs.front(), reason) || !readSignature(*first, signature, reason)) {
        printError(first->name(), reason);
        return 1;
    }
    if (isY4m(signature.data(), signature.size())) {
        if (inputs.size() > 1) {
            printError(first->name(),
                       "is a YUV4MPEG2 stream: an animation of its own (give it as the only "
                       "input)");
            return 1;
        }
        return encodeStream(*first, signature.data(), signature.size(), output, choice, colours) ==
                       Outcome::Converted
                   ? 0
                   : 1;
    }
    if (choice.fps) {
        printError(first->name(),
                   "is not a YUV4MPEG2 stream; --fps chooses among a stream's frames");
        return 1;
    }
    reader.setFirst(std::move(first), std::move(signature));
    std::vector<unsigned> delays;
    int loops = 0;
    if (!animationTiming(inputs.size(), choice, delays, loops, current)) return 1;
    AnimationOutput target(output);
    if (!colours.reduce) {
        const int status = writeAnimation(reader, inputs, target, choice, delays, loops, current);
        if (status != kTrueColour) return status;
    }
    return writeTrueColour(reader, inputs, target, choice, colours, delays, loops, current);
}

}  // namespace

int encodeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                    const AnimationChoice& choice, const ColourChoice& colours) {
    std::string current = output;
    try {
        return encodeFrames(inputs, output, choice, colours, current);
    } catch (const std::bad_alloc&) {
        printError(current == kStandardInput ? kStandardInputName : current,
                   "not enough memory for the animation");
        return 1;
    }
}

Outcome encodeStream(Input& in, const std::uint8_t* head, std::size_t headBytes,
                     const std::string& output, const AnimationChoice& choice,
                     const ColourChoice& colours) {
    try {
        Y4mReader reader(in, head, headBytes);
        std::string reason;
        if (!reader.readHeader(kMaxReadPixels, reason)) return fail(in.name(), reason);
        if (in.isFile(output)) return fail(output, kOutputIsInput);
        if (!choice.timingFrom.empty()) {
            return fail(in.name(),
                        "is a YUV4MPEG2 stream, timed by its frame rate: --timing-from needs "
                        "bitmaps (give --delay)");
        }
        const Y4mHeader& header = reader.header();
        FrameClock clock(header.rateNum, header.rateDen, choice.fps);
        AnimationOutput target(output);
        TrueColourAnimation animation(target, colours);
        if (!animation.begin(header.width, header.height, choice.loops, choice.plain, in.name())) {
            return Outcome::Failed;
        }
        const std::size_t stride = std::size_t{header.width} * 4;
        const auto rgba = std::make_unique_for_overwrite<std::uint8_t[]>(stride * header.height);
        std::string broken;
        // Ctrl-C stops the reading at a frame's end: the frames read are written.
        struct Holding {
            Holding() { holdInterrupts(true); }
            ~Holding() { holdInterrupts(false); }
        } holding;
        for (std::uint64_t k = 0;; ++k) {
            if (interruptRequested()) {
                broken = "interrupted";
                break;
            }
            const Y4mReader::Next next = reader.next(reason);
            if (next == Y4mReader::Next::End) break;
            if (next == Y4mReader::Next::Failed) return fail(in.name(), reason);
            if (next == Y4mReader::Next::Broken) {
                broken = reason;
                break;
            }
            // The clock moves on with every frame; it keeps some.
            if (k > 0 && !clock.advance()) continue;
            y4mToRgba(header, reader.frame(), rgba.get(), stride);
            if (!animation.add(rgba.get(), choice.delayGiven ? choice.delay : clock.delay(),
                               in.name())) {
                return Outcome::Failed;
            }
        }
        holdInterrupts(false);
        // Interrupted too when the writer, stopped by the same Ctrl-C, ended the stream.
        if (broken.empty() && interruptRequested()) broken = "interrupted";
        if (animation.frames() == 0) {
            return fail(in.name(), broken.empty() ? "the stream holds no frame" : broken);
        }
        if (!animation.finish()) return Outcome::Failed;
        if (broken.empty()) return Outcome::Converted;
        const std::size_t frames = animation.frames();
        const std::string written =
            frames == 1 ? std::string("frame") : std::to_string(frames) + " frames";
        printWarning(in.name(), interruptRequested()
                                    ? "interrupted; written: the " + written + " read"
                                    : broken + "; written: the " + written + " before it");
        return Outcome::Damaged;
    } catch (const std::bad_alloc&) {
        return fail(in.name(), "not enough memory for the animation");
    }
}

}  // namespace dvx::tool
