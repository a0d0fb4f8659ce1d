// SPDX-License-Identifier: MIT
// The frames of an animation through a decoder object: the walk, each frame's
// raw facts, its own indices, and the composited canvas as pixels or as a DIB.
#include <cstdint>
#include <cstring>

#include "decoder/gif_decoder.h"
#include "dorvex.h"
#include "platform/platform.h"
#include "src/api_objects.h"

namespace dec = dvx::decoder;
namespace platform = dvx::platform;

namespace {

using Phase = dorvex_decoder::Phase;
using Step = DorvexFrameWalk::Step;

// The colour masks lie inside this header, so the pixels follow it directly, with no table
// between.
constexpr std::uint32_t kDibHeaderBytes = 124;  // BITMAPV5HEADER

// Writes the value low byte first, one byte at a time, so neither the host's byte order nor the
// alignment of `p` matters: 124 becomes 7C 00 00 00.
void putUint32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Nothing more is read: the input is closed and the canvases go.
int endWalk(dorvex_decoder& d, int status) {
    // The phase stays Walking while the step becomes Ended. That makes dorvex_decoder_next_frame
    // answer DORVEX_END from now on, and atFrame refuse further decodes. The canvas is released
    // here, so whoever needs its pixels must copy them first.
    dec::finishDecode(d.state);
    dec::releaseCompositor(d.walk.compositor);
    d.walk.step = Step::Ended;
    return status;
}

// A limit of 0 means no limit, and a picture of exactly maxPixels still passes.
bool tooLarge(const dorvex_decoder& d, std::uint64_t pixels) {
    return d.maxPixels != 0 && pixels > d.maxPixels;
}

// Counts `pixels` against the walk's budget: DORVEX_OK, or the walk ends with
// DORVEX_ERR_BUDGET when they would take it past the budget.
int charge(dorvex_decoder& d, std::uint64_t pixels) {
    DorvexFrameWalk& w = d.walk;
    const std::uint64_t budget = d.maxWalkPixels;
    if (budget != 0 && (w.spent > budget || pixels > budget - w.spent)) {
        return endWalk(d, DORVEX_ERR_BUDGET);
    }
    w.spent += pixels;
    return DORVEX_OK;
}

// The walk ends between frames: how, unless a frame decode has said what was wrong.
void noteEnd(dorvex_decoder& d, dec::Damage::Kind kind) {
    if (d.state.damage.kind == dec::Damage::None) d.state.damage = dec::Damage{kind, 0, 0};
}

// A frame decode may run: the walk stands at a frame whose data is not read.
bool atFrame(const dorvex_decoder& d) {
    // A decode moves the step to Decoded or Ended, so one frame can be decoded once at most; a
    // second call is refused until dorvex_decoder_next_frame describes another frame.
    return d.phase == Phase::Walking && d.walk.step == Step::Described;
}

// Expands the current frame's data into `target` (top-down, or bottom-up, lines
// `stride` apart, no header) and leaves the input where it stopped. The status of
// the decode; `rows` receives the lines, in data order, stored in full.
int expandFrame(dorvex_decoder& d, std::uint8_t* target, std::size_t stride, bool topDown,
                std::uint32_t& rows) {
    dec::GifReader& r = d.state.reader;
    // Starts the row count afresh, so that `rows` below counts this frame's lines and not those of
    // an earlier one.
    d.state.rows = dec::RowPlacement{};
    r.dibPointer = target;
    // The target has no DIB header in front of its lines. The normal offset is put back below,
    // whatever the status, because the reader is shared with the other decodes of this object.
    r.headerBytes = 0;
    r.rowStride = stride;
    r.topDown = topDown;
    int status = dec::prepareTarget(d.state);
    if (status == dec::kOk) status = dec::decodeImage(d.state);
    rows = d.state.rows.rowsStored;
    dec::releaseInterlaceRowTable(d.state);
    // The target belongs to the caller or to the compositor, so the reader must not keep its
    // address beyond this call.
    r.dibPointer = nullptr;
    r.headerBytes = dec::GifReader::kHeaderBytes;
    return status;
}

// After a frame decode: the walk goes on after a clean one and ends after any other.
int afterDecode(dorvex_decoder& d, int status) {
    // A damaged frame ends the walk too, but its status still reaches the caller, who may use the
    // lines that were decoded.
    if (status == DORVEX_OK) {
        d.walk.step = Step::Decoded;
        return status;
    }
    return endWalk(d, status);
}

// Whether the current frame may be drawn onto the canvas, before anything is done
// or allocated for it: DORVEX_OK, or the walk ends with DORVEX_ERR_TOO_LARGE (the
// frame or the canvas beyond the pixel limit, or a frame DIB of the canvas beyond
// what a size_t counts) or DORVEX_ERR_BUDGET. The frame's rectangle is counted
// against the budget, and the canvas too when `handsOut` (a canvas is copied out).
int admitFrame(dorvex_decoder& d, bool handsOut) {
    const dec::GifReader& r = d.state.reader;
    const std::uint64_t pixels = std::uint64_t{r.width} * r.height;
    const std::uint64_t canvas = std::uint64_t{d.walk.canvasWidth} * d.walk.canvasHeight;
    // Strings are found again by their place in the target, counted in 32 bits.
    if (tooLarge(d, canvas) || tooLarge(d, pixels) || pixels > std::uint64_t{UINT32_MAX} - 65535 ||
        canvas > (SIZE_MAX - kDibHeaderBytes) / 4) {
        return endWalk(d, DORVEX_ERR_TOO_LARGE);
    }
    return charge(d, handsOut ? pixels + canvas : pixels);
}

// Decodes the current frame onto the canvas, once admitFrame has let it; the
// status. The canvas is in d.walk.compositor afterwards (also after DORVEX_DAMAGED).
int composite(dorvex_decoder& d) {
    const dec::GifReader& r = d.state.reader;
    DorvexFrameWalk& w = d.walk;
    dec::Compositor& c = w.compositor;
    const std::uint64_t pixels = std::uint64_t{r.width} * r.height;
    if (!dec::prepareCanvas(c, w.canvasWidth, w.canvasHeight)) {
        return endWalk(d, DORVEX_ERR_NO_MEMORY);
    }
    std::uint8_t* indices = dec::frameIndices(c, static_cast<std::size_t>(pixels));
    if (!indices) return endWalk(d, DORVEX_ERR_NO_MEMORY);
    std::uint32_t rows = 0;
    const int status = expandFrame(d, indices, r.width, true, rows);
    if (status < 0) return endWalk(d, status);
    const dec::FrameControl& control = r.facts.control;
    dec::FrameImage f;
    f.left = r.left;
    f.top = r.top;
    f.width = r.width;
    f.height = r.height;
    f.interlaced = r.interlaced;
    f.indices = indices;
    f.rowsDecoded = rows;
    f.palette = d.header + 40;
    f.colours = r.colours;
    f.transparent = control.transparent;
    f.disposal = control.disposal;
    if (!dec::composeFrame(c, f)) return endWalk(d, DORVEX_ERR_NO_MEMORY);
    return status;
}

}  // namespace

void dorvexForgetFrames(dorvex_decoder& d) {
    dec::releaseCompositor(d.walk.compositor);
    d.walk.step = Step::Described;
    d.walk.frames = 0;
    d.walk.canvasValid = true;
    d.walk.trailer = false;
    d.walk.spent = 0;
    d.walk.canvasWidth = 0;
    d.walk.canvasHeight = 0;
    std::memset(d.walk.globalQuads, 0, sizeof d.walk.globalQuads);
    d.state.reader.globalQuads = d.walk.globalQuads;
}

using dorvex_api::fillSized;

extern "C" {

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_animation(dorvex_decoder* decoder,
                                                           dorvex_animation_info* animation) {
    if (!decoder || !animation || animation->size < DORVEX_ANIMATION_INFO_MIN_SIZE) {
        return DORVEX_ERR_ARGUMENT;
    }
    dorvex_decoder& d = *decoder;
    if (d.phase != Phase::Walking) {
        // The first image's descriptor read, as dorvex_decoder_get_info reads it.
        dorvex_image_info info = dorvex_image_info_init();
        const int status = dorvex_decoder_get_info(decoder, &info);
        if (status != DORVEX_OK) return status;
    }
    const dec::GifReader& r = d.state.reader;
    dorvex_animation_info a = dorvex_animation_info_init();
    a.screen_width = r.screenWidth;
    a.screen_height = r.screenHeight;
    if (d.phase == Phase::Walking) {
        a.canvas_width = d.walk.canvasWidth;
        a.canvas_height = d.walk.canvasHeight;
    } else {
        // The reader stands at the first image.
        dec::canvasSize(r.screenWidth, r.screenHeight, r.left, r.top, r.width, r.height,
                        a.canvas_width, a.canvas_height);
    }
    a.background = r.background;
    a.global_colours = r.globalColours;
    std::memcpy(a.global_palette, d.walk.globalQuads, sizeof a.global_palette);
    a.loop_count = r.facts.loops;
    a.frames = d.phase == Phase::Walking ? d.walk.frames : 1;
    a.trailer = d.phase == Phase::Walking && d.walk.trailer ? 1 : 0;
    fillSized(animation, a);
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_next_frame(dorvex_decoder* decoder,
                                                        dorvex_frame_info* frame) {
    if (!decoder || !frame || frame->size < DORVEX_FRAME_INFO_MIN_SIZE) return DORVEX_ERR_ARGUMENT;
    dorvex_decoder& d = *decoder;
    DorvexFrameWalk& w = d.walk;
    if (d.phase != Phase::Walking) {
        dorvex_image_info info = dorvex_image_info_init();
        const int status = dorvex_decoder_get_info(decoder, &info);
        if (status != DORVEX_OK) return status;
        d.phase = Phase::Walking;
        w.step = Step::Described;
        w.frames = 1;
        const dec::GifReader& r = d.state.reader;
        dec::canvasSize(r.screenWidth, r.screenHeight, r.left, r.top, r.width, r.height,
                        w.canvasWidth, w.canvasHeight);
    } else {
        if (w.step == Step::Ended) return DORVEX_END;
        // Past the current frame's data, then up to the next frame's.
        int status =
            w.step == Step::Described ? dec::skipImageData(d.state) : dec::finishImageData(d.state);
        if (w.step == Step::Described) w.canvasValid = false;
        if (status == dec::kOk) status = dec::readToNextImage(d.state);
        if (status == dec::kReadFailed) return endWalk(d, DORVEX_ERR_READ);
        w.trailer = status == dec::kNoImage;
        if (status == dec::kStrayByte) noteEnd(d, dec::Damage::Stray);
        if (status == dec::kTruncated) noteEnd(d, dec::Damage::Cut);
        if (status != dec::kOk) return endWalk(d, DORVEX_END);
        w.step = Step::Described;
        ++w.frames;
    }

    const dec::GifReader& r = d.state.reader;
    const dec::FrameControl& control = r.facts.control;
    dorvex_frame_info f = dorvex_frame_info_init();
    f.index = w.frames - 1;
    f.left = r.left;
    f.top = r.top;
    f.width = r.width;
    f.height = r.height;
    f.interlaced = r.interlaced ? 1 : 0;
    f.local_table = r.localTable ? 1 : 0;
    f.colours = r.colours;
    std::memcpy(f.palette, d.header + 40, sizeof f.palette);
    f.control = control.present ? 1 : 0;
    f.delay = control.delay;
    f.disposal = control.disposal;
    f.transparent = control.transparent;
    f.user_input = control.userInput ? 1 : 0;
    fillSized(frame, f);
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_indices(dorvex_decoder* decoder,
                                                                  uint8_t* buffer, size_t size,
                                                                  size_t stride, int bottom_up) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    if (!atFrame(*decoder)) return DORVEX_ERR_STATE;
    dorvex_decoder& d = *decoder;
    const dec::GifReader& r = d.state.reader;
    const std::size_t width = r.width, height = r.height;
    if (width > 0 && height > 0) {
        if (!buffer || stride < width || (height - 1) > (SIZE_MAX - width) / stride ||
            size < stride * (height - 1) + width) {
            return DORVEX_ERR_ARGUMENT;
        }
    }
    d.walk.canvasValid = false;
    if (tooLarge(d, std::uint64_t{width} * height)) return endWalk(d, DORVEX_ERR_TOO_LARGE);
    if (charge(d, std::uint64_t{width} * height) != DORVEX_OK) return DORVEX_ERR_BUDGET;
    std::uint32_t rows = 0;
    if (width == 0 || height == 0) return afterDecode(d, expandFrame(d, buffer, width, true, rows));

    // As for the first image: a target that spans more than 32-bit places can tell
    // apart is decoded into the working memory first.
    const std::size_t span = stride * (height - 1) + width;
    const bool direct = span <= std::size_t{UINT32_MAX} - 65535;
    std::uint8_t* target = buffer;
    if (!direct) {
        target = dec::frameIndices(d.walk.compositor, width * height);
        if (!target) return endWalk(d, DORVEX_ERR_NO_MEMORY);
    }
    const std::size_t targetStride = direct ? stride : width;
    for (std::size_t y = 0; y < height; ++y) std::memset(target + y * targetStride, 0, width);
    const int status = expandFrame(d, target, targetStride, direct ? !bottom_up : true, rows);
    if (!direct) {
        for (std::size_t y = 0; y < height; ++y) {
            const std::size_t line = bottom_up ? height - 1 - y : y;
            std::memcpy(buffer + line * stride, target + y * width, width);
        }
    }
    return afterDecode(d, status);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_canvas(dorvex_decoder* decoder,
                                                                 uint8_t* bgra, size_t size,
                                                                 size_t stride) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    if (!atFrame(*decoder) || !decoder->walk.canvasValid) return DORVEX_ERR_STATE;
    dorvex_decoder& d = *decoder;
    const std::size_t width = d.walk.canvasWidth, height = d.walk.canvasHeight;
    // No buffer at all: the frame is drawn onto the decoder's canvas only.
    const bool drawOnly = !bgra && size == 0 && stride == 0;
    const std::size_t line = 4 * width;
    if (width > 0 && height > 0 && !drawOnly) {
        if (!bgra || stride < line || (height - 1) > (SIZE_MAX - line) / stride ||
            size < stride * (height - 1) + line) {
            return DORVEX_ERR_ARGUMENT;
        }
    }
    int status = admitFrame(d, !drawOnly);
    if (status == DORVEX_OK) status = composite(d);
    if (status < 0) return status;
    const std::uint8_t* canvas = d.walk.compositor.canvas;
    for (std::size_t y = 0; !drawOnly && width > 0 && y < height; ++y) {
        std::memcpy(bgra + y * stride, canvas + y * line, line);
    }
    return afterDecode(d, status);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_frame_dib(dorvex_decoder* decoder, void** dib,
                                                              size_t* dib_size) {
    if (dib) *dib = nullptr;
    if (dib_size) *dib_size = 0;
    if (!decoder || !dib || !dib_size) return DORVEX_ERR_ARGUMENT;
    if (!atFrame(*decoder) || !decoder->walk.canvasValid) return DORVEX_ERR_STATE;
    dorvex_decoder& d = *decoder;
    const std::uint32_t width = d.walk.canvasWidth, height = d.walk.canvasHeight;
    int status = admitFrame(d, true);
    if (status != DORVEX_OK) return status;
    // admitFrame has seen that the block's size fits in a size_t.
    const std::size_t line = std::size_t{4} * width;
    const std::size_t total = kDibHeaderBytes + line * height;
    auto* block = static_cast<std::uint8_t*>(platform::heapAllocZero(total));
    if (!block) return endWalk(d, DORVEX_ERR_NO_MEMORY);
    status = composite(d);
    if (status < 0) {
        platform::heapFree(block);
        return status;
    }
    putUint32(block + 0, kDibHeaderBytes);
    putUint32(block + 4, width);
    putUint32(block + 8, height);
    block[12] = 1;             // planes
    block[14] = 32;            // bits per pixel
    putUint32(block + 16, 3);  // BI_BITFIELDS
    putUint32(block + 20, static_cast<std::uint32_t>(line * height));
    putUint32(block + 40, 0x00FF0000u);  // red
    putUint32(block + 44, 0x0000FF00u);  // green
    putUint32(block + 48, 0x000000FFu);  // blue
    putUint32(block + 52, 0xFF000000u);  // alpha
    putUint32(block + 56, 0x73524742u);  // LCS_sRGB
    putUint32(block + 108, 4);           // LCS_GM_IMAGES
    const std::uint8_t* canvas = d.walk.compositor.canvas;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(block + kDibHeaderBytes + (height - 1 - y) * line, canvas + y * line, line);
    }
    *dib = block;
    *dib_size = total;
    return afterDecode(d, status);
}

}  // extern "C"
