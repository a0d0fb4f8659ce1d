// SPDX-License-Identifier: MIT
#include "animate.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "bmp.h"
#include "console.h"
#include "convert.h"
#include "input.h"
#include "output_file.h"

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

// Reads the bitmap `name` into `frame`, its alpha as transparency; false, the error
// printed, on failure.
bool readFrame(const std::string& name, const std::string& output, AnimationFrame& frame,
               const AnimationFrame* previous) {
    Input in;
    std::string reason;
    frame.name = name == kStandardInput ? kStandardInputName : name;
    if (!in.open(name, reason)) {
        printError(in.name(), reason);
        return false;
    }
    int transparent = -1;
    if (!readImageFile(in, frame.file, true, transparent, reason) ||
        !frame.picture.read(frame.file.data(), frame.file.size(), reason, true,
                            previous ? &previous->picture : nullptr)) {
        printError(in.name(), reason);
        return false;
    }
    if (transparent >= 0) frame.picture.setTransparent(transparent);
    if (in.isFile(output)) {
        printError(output, kOutputIsInput);
        return false;
    }
    setShownColours(frame);
    const dorvex_picture& p = frame.picture.picture();
    if (p.width == 0 || p.height == 0) {
        printError(in.name(), "the image is empty (" + pixelsText(p.width, p.height) +
                                  "); a frame needs pixels");
        return false;
    }
    return true;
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

int writeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                   const AnimationChoice& choice, std::string& current) {
    // Each frame's delay, and the loop count.
    std::vector<unsigned> delays;
    int loops = choice.loops;
    if (!choice.timingFrom.empty()) {
        current = choice.timingFrom;
        int timedLoops = 0;
        if (!readTiming(choice.timingFrom, inputs.size(), delays, timedLoops)) return 1;
        if (!choice.loopsGiven) loops = timedLoops;
    }
    if (choice.delayGiven || delays.empty()) delays.assign(inputs.size(), choice.delay);

    const std::unique_ptr<dorvex_encoder, EncoderFree> owner(dorvex_encoder_new());
    dorvex_encoder* encoder = owner.get();
    if (!encoder) throw std::bad_alloc();
    // The frame shown, the next, and the one before, which makes what the screen
    // shows before the shown frame is drawn.
    AnimationFrame frames[3];
    current = inputs.front();
    if (!readFrame(inputs.front(), output, frames[0], nullptr)) return 1;
    const dorvex_picture& first = frames[0].picture.picture();
    const std::string firstName = frames[0].name;
    const std::uint32_t width = first.width, height = first.height;
    const bool firstSeeThrough = frames[0].picture.transparent() >= 0;
    // What the screen shows before the shown frame is drawn, made only for a next
    // frame with transparent pixels: the frame before as it stays once shown.
    std::vector<std::uint32_t> screen(std::size_t{width} * height, 0);
    Rectangle previousCleared;
    bool previousDisposed = false;

    // Standard output gets the animation whole, once every frame has been read.
    const bool toStandardOutput = output == kStandardOutput;
    OutputFile out(output);
    std::string reason;
    if (!out.open(reason)) {
        printError(output, reason);
        return 1;
    }
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = width;
    setup.screen_height = height;
    setup.loop_count = loops;
    setup.global_bits = first.bits_per_pixel;
    setup.global_palette = first.palette;
    setup.flags = choice.plain ? DORVEX_ANIMATION_PLAIN : 0;
    int status = toStandardOutput ? dorvex_encoder_begin_animation_memory(encoder, &setup)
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
            if (!readFrame(inputs[k + 1], output, next, &shown)) return 1;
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
    if ((toStandardOutput && !out.write(gif, size, reason)) || !out.commit(reason)) {
        printError(output, reason);
        return 1;
    }
    return 0;
}

}  // namespace

int encodeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                    const AnimationChoice& choice) {
    std::string current = output;
    try {
        return writeAnimation(inputs, output, choice, current);
    } catch (const std::bad_alloc&) {
        printError(current == kStandardInput ? kStandardInputName : current,
                   "not enough memory for the animation");
        return 1;
    }
}

}  // namespace dvx::tool
