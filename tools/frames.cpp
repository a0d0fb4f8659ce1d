// SPDX-License-Identifier: MIT
#include "frames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bmp.h"
#include "console.h"
#include "gif_inspect.h"
#include "input.h"
#include "output_file.h"

namespace dvx::tool {
namespace {

constexpr std::size_t kRawHeaderBytes = 40 + 4 * 256;
// What the composited frames are drawn on, in messages.
constexpr const char* kCanvasText = "the canvas (the logical screen grown to the first frame)";

std::string frameText(std::uint32_t index) {
    return "frame " + std::to_string(index);
}

// Why a walk or a frame decode gave the negative `status`, in words.
std::string walkFailure(int status, const Input& in, const std::string& what, std::uint64_t width,
                        std::uint64_t height) {
    switch (status) {
        case DORVEX_ERR_READ:
            return in.failure().empty() ? dorvex_status_text(status) : in.failure();
        case DORVEX_ERR_TOO_LARGE:
            return what + " is " + pixelsText(width, height) +
                   ", more than the decoder's limit of " +
                   std::to_string(DORVEX_DEFAULT_MAX_PIXELS) + " pixels";
        case DORVEX_ERR_BUDGET:
            return budgetText();
        case DORVEX_ERR_NO_MEMORY:
            return "not enough memory for " + what;
        default:
            return dorvex_status_text(status);
    }
}

// The warning for a damaged frame that was written: what was wrong and what the
// bitmap shows after the damage.
std::string frameDamageText(const dorvex_damage& damage, bool raw) {
    bool lines = false;
    const std::string what = damageWhat(damage, &lines);
    // The raw wording relies on rawFrame zeroing its buffer before the decode. A composited bitmap
    // starts from the screen the earlier frames left, so undecoded lines show that instead.
    const char* shows =
        raw ? (lines ? " (the rest of the bitmap is zero)" : " (the bitmap is all zero)")
            : (lines ? " (below it the screen shows as it was)" : " (the screen shows as it was)");
    return "damaged image: " + what + shows;
}

// Written byte by byte, low byte first, so the result does not depend on the host's byte order or
// on alignment.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bitmap of one frame: a packed DIB and who owns it.
struct FrameBitmap {
    std::unique_ptr<void, DorvexFree> library;  // a frame DIB from the decoder
    std::vector<std::uint8_t> own;              // a raw frame's DIB, made here
    int transparent = -1;                       // a raw frame's transparent index
    const std::uint8_t* bytes() const {
        return library ? static_cast<const std::uint8_t*>(library.get()) : own.data();
    }
    std::size_t size = 0;
};

// The current frame's indices as an 8-bit DIB laid out as dorvex_decoder_decode_dib lays out
// the first image: 40-byte header, 256 RGBQUADs, rows bottom-up padded to 4 bytes.
int rawFrame(dorvex_decoder* d, const dorvex_frame_info& f, FrameBitmap& bitmap) {
    const std::size_t rowBytes = (std::size_t{f.width} + 3) & ~std::size_t{3};
    const std::size_t pixelBytes = rowBytes * f.height;
    bitmap.own.assign(kRawHeaderBytes + pixelBytes, 0);
    std::uint8_t* h = bitmap.own.data();
    put32(h + 0, 40);
    put32(h + 4, f.width);
    put32(h + 8, f.height);
    put16(h + 12, 1);
    put16(h + 14, 8);
    put32(h + 20, static_cast<std::uint32_t>(pixelBytes));
    put32(h + 36, f.colours);
    std::memcpy(h + 40, f.palette, sizeof f.palette);
    bitmap.size = bitmap.own.size();
    bitmap.transparent = f.transparent;
    return dorvex_decoder_decode_frame_indices(d, h + kRawHeaderBytes, pixelBytes, rowBytes, 1);
}

int compositedFrame(dorvex_decoder* d, FrameBitmap& bitmap) {
    void* dib = nullptr;
    const int status = dorvex_decoder_decode_frame_dib(d, &dib, &bitmap.size);
    bitmap.library.reset(dib);
    return status;
}

// The names of the frames written so far under `stem`: stem-000.bmp, with three
// digits until frame 1000 is reached, and a digit more each time the frame number
// gets one, the files already written renamed then (stem-000.bmp to stem-0000.bmp),
// so that the names always have as many digits as the last frame's number and sort
// in frame order.
class FrameNames {
  public:
    FrameNames(const std::string& stem, const char* extension)
        : stem_(stem), extension_(extension) {}

    // The name of frame `index`, once the frames before it have been named; false
    // with `file` and `reason` when renaming a frame written earlier failed.
    bool name(std::uint32_t index, const Input& in, std::string& target, std::string& file,
              std::string& reason) {
        if (frameFileName(stem_, index, index + 1, extension_).size() >
            frameFileName(stem_, 0, frames_, extension_).size()) {
            std::size_t skip = 0;
            for (std::uint32_t k = 0; k < index; ++k) {
                if (skip < skipped_.size() && skipped_[skip] == k) {
                    ++skip;
                    continue;
                }
                const std::string from = frameFileName(stem_, k, frames_, extension_);
                const std::string to = frameFileName(stem_, k, index + 1, extension_);
                if (in.isFile(to)) {
                    file = to;
                    reason = "is the input file; not overwritten";
                    return false;
                }
                if (std::rename(from.c_str(), to.c_str()) != 0) {
                    file = from;
                    reason = "could not rename it to " + to + ": " + systemError(errno);
                    return false;
                }
            }
        }
        frames_ = index + 1;
        target = frameFileName(stem_, index, frames_, extension_);
        return true;
    }
    // Frame `index` is not written: the file of that number is left alone.
    void skip(std::uint32_t index) { skipped_.push_back(index); }

  private:
    std::string stem_;
    const char* extension_;
    std::uint32_t frames_ = 0;            // the frames named so far, whose digits they have
    std::vector<std::uint32_t> skipped_;  // in order
};

// An input that is not a regular file may never end: the data of a frame and the
// blocks up to the next frame may take what a single image's data may, and as much
// again as may come before the first image.
void limitStream(Input& in, const dorvex_frame_info& f) {
    if (in.regular()) return;
    const std::uint64_t most =
        2 * std::uint64_t{f.width} * f.height + kImageDataSlack + kMostBeforeImage;
    in.limit(most, "the data of " + frameText(f.index) + " and the blocks after it go on past " +
                       std::to_string(most) + " bytes, more than its " +
                       pixelsText(f.width, f.height) + " can take; stopped reading");
}

}  // namespace

std::string frameFileName(const std::string& stem, std::uint32_t index, std::uint32_t frames,
                          const char* extension) {
    const std::size_t digits =
        std::max<std::size_t>(3, std::to_string(frames > 0 ? frames - 1 : 0).size());
    std::string number = std::to_string(index);
    if (number.size() < digits) number.insert(0, digits - number.size(), '0');
    return stem + "-" + number + extension;
}

Outcome decodeFrames(dorvex_decoder* d, Input& in, const Task& task, const FrameChoice& choice) {
    dorvex_animation_info animation = dorvex_animation_info_init();
    int status = dorvex_decoder_get_animation(d, &animation);
    if (status != DORVEX_OK) return fail(in.name(), dorvex_status_text(status));
    // The frames are drawn on the screen grown to the first frame, as browsers draw
    // them: a first frame past the screen, or on a screen of no pixels, is shown.
    const std::uint32_t canvasWidth = animation.canvas_width;
    const std::uint32_t canvasHeight = animation.canvas_height;
    if (!choice.raw && (canvasWidth == 0 || canvasHeight == 0)) {
        return fail(in.name(), "the logical screen and the first frame are empty (" +
                                   pixelsText(canvasWidth, canvasHeight) +
                                   "): no frame to draw on them (--raw writes each frame's own "
                                   "rectangle)");
    }
    if (!choice.raw && std::uint64_t{canvasWidth} * canvasHeight > DORVEX_DEFAULT_MAX_PIXELS) {
        return fail(in.name(),
                    walkFailure(DORVEX_ERR_TOO_LARGE, in, kCanvasText, canvasWidth, canvasHeight));
    }

    // One walk, which both writes the frames and counts them: the names are those of
    // the frames this walk reaches. --frame K without -o walks on past frame K, over
    // the frames after it, for the digits of its name, and writes it at the end.
    const bool one = choice.only >= 0;
    const auto only = static_cast<std::uint64_t>(choice.only);
    const char* extension = choice.png ? ".png" : ".bmp";
    FrameNames names(task.output, extension);
    FrameBitmap held;  // --frame K, until its name is known
    int heldStatus = DORVEX_OK;
    dorvex_damage heldDamage = dorvex_damage_init();
    bool found = false;
    bool damaged = false;
    dorvex_frame_info frame = dorvex_frame_info_init();
    while ((status = dorvex_decoder_next_frame(d, &frame)) == DORVEX_OK) {
        const std::uint32_t k = frame.index;
        limitStream(in, frame);
        if (one && k > only) continue;  // counted
        const std::string what = frameText(k);
        if (one && k < only) {
            if (choice.raw) continue;  // walked over
            // A frame before the one wanted is drawn onto the decoder's canvas, for the
            // screen it leaves, and not copied out: that costs its rectangle alone.
            status = dorvex_decoder_decode_frame_canvas(d, nullptr, 0, 0);
            if (status < 0) {
                return fail(
                    in.name(),
                    what + ": " + walkFailure(status, in, kCanvasText, canvasWidth, canvasHeight));
            }
            if (status == DORVEX_DAMAGED) {
                dorvex_damage damage = dorvex_damage_init();
                dorvex_decoder_get_damage(d, &damage);
                return fail(in.name(), frameText(static_cast<std::uint32_t>(choice.only)) +
                                           " is not reached: " + what +
                                           " is damaged: " + damageWhat(damage));
            }
            continue;
        }
        if (choice.raw && (frame.width == 0 || frame.height == 0)) {
            printWarning(in.name(), what + " is empty (" + pixelsText(frame.width, frame.height) +
                                        "): not written");
            if (one) return Outcome::Damaged;
            names.skip(k);
            damaged = true;
            continue;
        }
        if (choice.raw && std::uint64_t{frame.width} * frame.height > DORVEX_DEFAULT_MAX_PIXELS) {
            return fail(in.name(),
                        walkFailure(DORVEX_ERR_TOO_LARGE, in, what, frame.width, frame.height));
        }
        std::string target = task.output;
        if (!one) {
            std::string file;
            std::string reason;
            if (!names.name(k, in, target, file, reason)) return fail(file, reason);
        }
        if ((!one || choice.exactOutput) && in.isFile(target)) {
            return fail(target, "is the input file; not overwritten");
        }
        FrameBitmap bitmap;
        status = choice.raw ? rawFrame(d, frame, bitmap) : compositedFrame(d, bitmap);
        if (status < 0) {
            return fail(
                in.name(),
                what + ": " +
                    (choice.raw ? walkFailure(status, in, what, frame.width, frame.height)
                                : walkFailure(status, in, kCanvasText, canvasWidth, canvasHeight)));
        }
        if (one && !choice.exactOutput) {
            held = std::move(bitmap);
            heldStatus = status;
            if (status == DORVEX_DAMAGED) dorvex_decoder_get_damage(d, &heldDamage);
            found = true;
            continue;
        }
        std::string reason;
        if (!writeImage(target, bitmap.bytes(), bitmap.size, choice.png, bitmap.transparent,
                        reason))
            return fail(target, reason);
        if (status == DORVEX_DAMAGED) {
            dorvex_damage damage = dorvex_damage_init();
            dorvex_decoder_get_damage(d, &damage);
            printWarning(in.name(), what + ": " + frameDamageText(damage, choice.raw) +
                                        (one ? "" : "; the frames after it are not written"));
            return Outcome::Damaged;
        }
        if (one) return Outcome::Converted;
    }
    if (status != DORVEX_END) return fail(in.name(), walkFailure(status, in, "", 0, 0));
    dorvex_decoder_get_animation(d, &animation);
    const std::uint32_t frames = animation.frames;
    dorvex_damage end = dorvex_damage_init();  // how the walk ended, when not at the trailer
    dorvex_decoder_get_damage(d, &end);
    if (one && !found) {
        return fail(in.name(), "no frame " + std::to_string(only) + ": " +
                                   (animation.trailer
                                        ? "the animation has " +
                                              (frames == 1 ? std::string("1 frame")
                                                           : std::to_string(frames) + " frames") +
                                              " (0 to " + std::to_string(frames - 1) + ")"
                                        : walkEnd(end, frames)));
    }
    if (one) {
        const std::string target =
            frameFileName(task.output, static_cast<std::uint32_t>(only), frames, extension);
        if (in.isFile(target)) return fail(target, "is the input file; not overwritten");
        std::string reason;
        if (!writeImage(target, held.bytes(), held.size, choice.png, held.transparent, reason))
            return fail(target, reason);
        if (heldStatus == DORVEX_DAMAGED) {
            printWarning(in.name(), frameText(static_cast<std::uint32_t>(only)) + ": " +
                                        frameDamageText(heldDamage, choice.raw));
            return Outcome::Damaged;
        }
        return Outcome::Converted;
    }
    if (!animation.trailer) {
        printWarning(in.name(), walkEnd(end, frames) + ": any frames after it are lost");
        damaged = true;
    }
    return damaged ? Outcome::Damaged : Outcome::Converted;
}

}  // namespace dvx::tool
