// SPDX-License-Identifier: MIT
// True-colour pictures: the checks of the calls, the reduction to a palette and
// indices, and the encode of the result through the indexed encoder (or, with a
// transparent index, through a plain animation of one frame, which writes the
// graphic control extension naming it).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "dorvex.h"
#include "encoder/animation.h"
#include "encoder/gif_encoder.h"
#include "encoder/quantizer.h"
#include "platform/platform.h"
#include "src/api_objects.h"

namespace enc = dvx::encoder;
namespace platform = dvx::platform;

// The encode entry points share one order of work: check the arguments, refuse an encoder with an
// animation, reduce the whole picture to indices, and only then touch the output. A refused
// argument or a failed reduction therefore writes nothing. dorvex_reduce_colours stops after the
// reduction and hands the result to the caller. Dither numbers pass from the public options to
// QuantSettings without translation, so the two sets must stay equal.
static_assert(enc::DITHER_DEFAULT == DORVEX_DITHER_DEFAULT &&
              enc::DITHER_NONE == DORVEX_DITHER_NONE &&
              enc::DITHER_FLOYD_STEINBERG == DORVEX_DITHER_FLOYD_STEINBERG &&
              enc::DITHER_SIERRA == DORVEX_DITHER_SIERRA &&
              enc::DITHER_ORDERED == DORVEX_DITHER_ORDERED);

namespace dorvex_api {

// Tests the size field before reading the rest of the struct. The stride limit keeps stride times
// any height up to 32767 within PTRDIFF_MAX. With a 32-bit ptrdiff_t it is 65535 bytes, so a
// four-channel picture can be at most 16383 wide there (65532 bytes a line).
bool validRgbaPicture(const dorvex_rgba_picture* given) {
    if (!given || given->size < DORVEX_RGBA_PICTURE_MIN_SIZE) return false;
    const dorvex_rgba_picture p = readSized(*given, dorvex_rgba_picture_init());
    if (p.width < 1 || p.width > 32767 || p.height < 1 || p.height > 32767) return false;
    if (p.channels != 3 && p.channels != 4) return false;
    // The last line's end must be a place a pointer can name.
    return p.pixels && p.stride >= std::size_t{p.width} * p.channels &&
           p.stride <= PTRDIFF_MAX / 32768;
}

// Null options are valid and leave the defaults. A colour count of 0 means 256, 1 is refused, and
// 2 to 256 are taken as given. The palette mode is only range-checked here and not carried into
// the settings. After a false return the settings hold defaults, not a partial mix.
bool quantSettingsOf(const dorvex_colour_options* given, enc::QuantSettings& settings) {
    settings = enc::QuantSettings{};
    if (!given) return true;
    if (given->size < DORVEX_COLOUR_OPTIONS_MIN_SIZE) return false;
    const dorvex_colour_options o = readSized(*given, dorvex_colour_options_init());
    if (o.colours == 1 || o.colours > 256) return false;
    if (o.dither < DORVEX_DITHER_DEFAULT || o.dither > DORVEX_DITHER_ORDERED) return false;
    if (o.dither_strength > 100 || o.quality > 100) return false;
    if (o.palette < DORVEX_PALETTE_AUTO || o.palette > DORVEX_PALETTE_PER_FRAME) return false;
    settings.colours = o.colours == 0 ? 256 : o.colours;
    settings.dither = o.dither;
    settings.strength = o.dither_strength;
    settings.quality = o.quality;
    return true;
}

// Frees only the converted copy. When take() borrowed the caller's pixels, view points at memory
// this object does not own.
RgbaCopy::~RgbaCopy() {
    platform::heapFree(copy);
}

// Gives view four bytes a pixel, top line first. Pixels already in that form are borrowed, so the
// caller's memory must outlive the view; anything else is converted into a block this object owns.
// Call it once per object, on a picture that passed validRgbaPicture: copy is assigned without
// freeing an earlier block. False means the copy could not be allocated or its size counted.
bool RgbaCopy::take(const dorvex_rgba_picture& given) {
    const dorvex_rgba_picture p = readSized(given, dorvex_rgba_picture_init());
    view.width = p.width;
    view.height = p.height;
    if (p.channels == 4 && !p.bottom_up) {
        view.pixels = p.pixels;
        view.stride = p.stride;
        return true;
    }
    const std::size_t line = std::size_t{p.width} * 4;
    // A width of 0 would divide by zero here, which the earlier check of the picture rules out.
    if (p.height > SIZE_MAX / line) return false;
    copy = static_cast<std::uint8_t*>(platform::heapAlloc(line * p.height));
    if (!copy) return false;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* from = p.pixels + (p.bottom_up ? p.height - 1 - y : y) * p.stride;
        std::uint8_t* to = copy + y * line;
        if (p.channels == 4) {
            std::memcpy(to, from, line);
            continue;
        }
        for (std::uint32_t x = 0; x < p.width; ++x, from += 3, to += 4) {
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
            // Three-channel input has no alpha, so each pixel is made fully opaque.
            to[3] = 255;
        }
    }
    view.pixels = copy;
    view.stride = line;
    return true;
}

}  // namespace dorvex_api

using namespace dorvex_api;

namespace {

// A picture reduced: its palette and its indices (width bytes a line, top first).
struct Reduced {
    enc::Palette palette;
    std::uint8_t* indices = nullptr;
    std::uint32_t width = 0, height = 0;
    Reduced() = default;
    // Copying is barred because two objects would free the same indices.
    Reduced(const Reduced&) = delete;
    Reduced& operator=(const Reduced&) = delete;
    ~Reduced() { platform::heapFree(indices); }
};

// Reduces the checked picture into `indices` (lines `stride` apart); the status.
int reduce(const dorvex_rgba_picture& picture, const enc::QuantSettings& settings,
           enc::Palette& palette, std::uint8_t* indices, std::size_t stride) {
    // Must live until remap returns: the pixels are read twice, once for the histogram and once
    // for the indices.
    RgbaCopy source;
    if (!source.take(picture)) return DORVEX_ERR_NO_MEMORY;
    auto* histogram =
        static_cast<enc::ColourHistogram*>(platform::heapAlloc(sizeof(enc::ColourHistogram)));
    if (!histogram) return DORVEX_ERR_NO_MEMORY;
    // Built in place on raw heap memory, so it needs the explicit destructor call and heapFree
    // below.
    new (histogram) enc::ColourHistogram;
    histogram->add(source.view);
    const bool built = enc::buildPalette(*histogram, settings, palette);
    // Colours that fit are numbered exactly: nothing is dithered.
    const bool exact = enc::exactFit(*histogram, settings);
    // Released before the result of buildPalette is tested, so both outcomes free it. exactFit has
    // to be asked earlier, while the histogram still exists.
    histogram->~ColourHistogram();
    platform::heapFree(histogram);
    if (!built) return DORVEX_ERR_NO_MEMORY;
    enc::QuantSettings remapSettings = settings;
    if (exact) remapSettings.dither = enc::DITHER_NONE;
    if (!enc::remap(source.view, palette, remapSettings, nullptr, indices, stride)) {
        return DORVEX_ERR_NO_MEMORY;
    }
    return DORVEX_OK;
}

// Allocates one byte a pixel with no padding between lines; even 32767 by 32767 fits in a 32-bit
// size_t. The block belongs to `out`, whose destructor frees it on failure too.
int reduceForEncode(const dorvex_rgba_picture& picture, const dorvex_colour_options* options,
                    Reduced& out) {
    enc::QuantSettings settings;
    if (!quantSettingsOf(options, settings)) return DORVEX_ERR_ARGUMENT;
    out.width = picture.width;
    out.height = picture.height;
    out.indices = static_cast<std::uint8_t*>(
        platform::heapAlloc(std::size_t{picture.width} * picture.height));
    if (!out.indices) return DORVEX_ERR_NO_MEMORY;
    return reduce(picture, settings, out.palette, out.indices, picture.width);
}

// Writes the reduced picture through `sink`: the indexed encode of its numbering,
// or with a transparent index a plain animation of one frame naming it.
enc::AnimationResult writeReduced(dorvex_encoder& e, const Reduced& r,
                                  enc::ByteSink::WriteFunction sink, void* context) {
    // Finds the smallest depth that holds the palette, and at least 1: 2 colours give 1 bit, 5
    // give 3, 256 give 8.
    int bits = 1;
    while ((1u << bits) < r.palette.count) ++bits;
    std::uint8_t quads[4 * 256] = {};
    for (unsigned i = 0; i < r.palette.count; ++i) {
        // The palette is kept red first, but the encoder's table is blue, green, red, zero: {10,
        // 20, 30} becomes 30, 20, 10, 0. Entries past the count stay zero.
        quads[4 * i] = r.palette.rgb[i][2];
        quads[4 * i + 1] = r.palette.rgb[i][1];
        quads[4 * i + 2] = r.palette.rgb[i][0];
    }
    enc::Picture picture;
    picture.width = static_cast<std::int32_t>(r.width);
    picture.height = static_cast<std::int32_t>(r.height);
    picture.bitsPerPixel = bits;
    // The picture only points at the indices and at the local quads, so both must stay alive until
    // the writing below ends.
    picture.topRow = r.indices;
    picture.rowStep = static_cast<std::ptrdiff_t>(r.width);
    picture.colours = quads;
    enc::resetEncoderState(e.state);
    // Set after the reset, so that the reset cannot undo it.
    e.state.legacy = false;
    // A negative index means the palette has no transparent entry.
    if (r.palette.transparent < 0) {
        return enc::writeGif(e.state, picture, sink, context) ? enc::AnimationResult::Ok
                                                              : enc::AnimationResult::WriteFailed;
    }
    auto* writer =
        static_cast<enc::AnimationWriter*>(platform::heapAlloc(sizeof(enc::AnimationWriter)));
    if (!writer) return enc::AnimationResult::NoMemory;
    new (writer) enc::AnimationWriter;
    enc::AnimationSetup setup;
    setup.screenWidth = r.width;
    setup.screenHeight = r.height;
    setup.globalBits = bits;
    setup.globalColours = quads;
    setup.optimise = false;
    enc::AnimationResult result = enc::beginAnimation(e.state, *writer, setup, sink, context);
    if (result == enc::AnimationResult::Ok) {
        enc::FrameSetup frame;
        frame.picture = picture;
        frame.transparent = r.palette.transparent;
        result = enc::writeFrame(e.state, *writer, frame);
    }
    if (result == enc::AnimationResult::Ok) result = enc::finishAnimation(e.state, *writer);
    // Runs whatever the result, even when beginAnimation failed, and before the writer it works on
    // is destroyed.
    enc::releaseAnimation(e.state, *writer);
    writer->~AnimationWriter();
    platform::heapFree(writer);
    return result;
}

// A sink that runs out of memory can surface from the encoder as a plain write failure; `noMemory`
// lets the caller report the real cause. Sinks without such a flag pass false.
int statusOf(enc::AnimationResult result, bool noMemory) {
    switch (result) {
        case enc::AnimationResult::Ok:
            return DORVEX_OK;
        case enc::AnimationResult::NoMemory:
            return DORVEX_ERR_NO_MEMORY;
        default:
            return noMemory ? DORVEX_ERR_NO_MEMORY : DORVEX_ERR_WRITE;
    }
}

}  // namespace

extern "C" {

// The caller's palette must hold 1024 bytes, and indices must reach the end of the last line, as
// no buffer size is passed to check. The palette, count and transparent index are written only on
// success. The indices are filled in place, so their content after a failure means nothing.
DORVEX_EXPORT int DORVEX_CALL dorvex_reduce_colours(const dorvex_rgba_picture* picture,
                                                    const dorvex_colour_options* options,
                                                    uint8_t* indices, size_t indices_stride,
                                                    uint8_t* palette, unsigned* colours,
                                                    int* transparent) {
    if (!validRgbaPicture(picture) || !indices || !palette || !colours || !transparent) {
        return DORVEX_ERR_ARGUMENT;
    }
    const dorvex_rgba_picture p = readSized(*picture, dorvex_rgba_picture_init());
    if (indices_stride < p.width || indices_stride > PTRDIFF_MAX / 32768) {
        return DORVEX_ERR_ARGUMENT;
    }
    enc::QuantSettings settings;
    if (!quantSettingsOf(options, settings)) return DORVEX_ERR_ARGUMENT;
    enc::Palette result;
    const int status = reduce(p, settings, result, indices, indices_stride);
    if (status != DORVEX_OK) return status;
    // Clears all 256 four-byte entries, so those past the count read as zero.
    std::memset(palette, 0, 1024);
    for (unsigned i = 0; i < result.count; ++i) {
        palette[4 * i] = result.rgb[i][2];
        palette[4 * i + 1] = result.rgb[i][1];
        palette[4 * i + 2] = result.rgb[i][0];
    }
    *colours = result.count;
    *transparent = result.transparent;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_file(dorvex_encoder* encoder,
                                                              const dorvex_rgba_picture* picture,
                                                              const dorvex_colour_options* options,
                                                              const char* path) {
    if (!encoder || !path || !validRgbaPicture(picture)) return DORVEX_ERR_ARGUMENT;
    enc::QuantSettings settings;
    if (!quantSettingsOf(options, settings)) return DORVEX_ERR_ARGUMENT;
    // writeReduced resets the encoder's state, which would pull it from under an animation in
    // progress.
    if (encoder->animation) return DORVEX_ERR_STATE;
    Reduced r;
    int status = reduceForEncode(readSized(*picture, dorvex_rgba_picture_init()), options, r);
    if (status != DORVEX_OK) return status;
    platform::Replacement file;
    switch (platform::beginReplacement(file, path)) {
        case platform::ReplaceResult::Ok:
            break;
        case platform::ReplaceResult::NoMemory:
            return DORVEX_ERR_NO_MEMORY;
        case platform::ReplaceResult::OpenFailed:
            return DORVEX_ERR_OPEN;  // errno as the system left it
    }
    status = statusOf(writeReduced(*encoder, r, enc::writeToFile, &file.file), false);
    if (status != DORVEX_OK) {
        // Abandoning the file may change errno, so the value from the failed write is kept and put
        // back for the caller.
        const int error = errno;
        platform::abandonReplacement(file);
        errno = error;
        return status;
    }
    // The write counts as successful only once the replacement is committed.
    return platform::commitReplacement(file) ? DORVEX_OK : DORVEX_ERR_WRITE;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_memory(
    dorvex_encoder* encoder, const dorvex_rgba_picture* picture,
    const dorvex_colour_options* options, void** gif, size_t* gif_size) {
    // Cleared before any check, so every failure leaves null and 0 in the outputs that were given.
    if (gif) *gif = nullptr;
    if (gif_size) *gif_size = 0;
    if (!encoder || !gif || !gif_size || !validRgbaPicture(picture)) return DORVEX_ERR_ARGUMENT;
    enc::QuantSettings settings;
    if (!quantSettingsOf(options, settings)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    Reduced r;
    const int status = reduceForEncode(readSized(*picture, dorvex_rgba_picture_init()), options, r);
    if (status != DORVEX_OK) return status;
    MemoryOutput out;
    // Kept apart from the statusOf call: as arguments of one call, out.noMemory could be read
    // before the write had set it.
    const enc::AnimationResult result = writeReduced(*encoder, r, writeToMemory, &out);
    const int written = statusOf(result, out.noMemory);  // after the write has run
    if (written != DORVEX_OK) {
        // Drops partial output; on success the block passes to the caller instead.
        platform::heapFree(out.data);
        return written;
    }
    *gif = out.data;
    *gif_size = out.size;
    return DORVEX_OK;
}

// Nothing reaches `write` until the reduction has succeeded. After that, pieces already delivered
// cannot be taken back, so on a write error the receiver may hold an incomplete GIF.
DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_rgba_stream(
    dorvex_encoder* encoder, const dorvex_rgba_picture* picture,
    const dorvex_colour_options* options, dorvex_write_fn write, void* user) {
    if (!encoder || !write || !validRgbaPicture(picture)) return DORVEX_ERR_ARGUMENT;
    enc::QuantSettings settings;
    if (!quantSettingsOf(options, settings)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    Reduced r;
    const int status = reduceForEncode(readSized(*picture, dorvex_rgba_picture_init()), options, r);
    if (status != DORVEX_OK) return status;
    StreamOutput out{write, user};
    return statusOf(writeReduced(*encoder, r, writeToStream, &out), false);
}

}  // extern "C"
