// SPDX-License-Identifier: MIT
// The library's objects as the entry points of src/ see them.
#ifndef DORVEX_SRC_API_OBJECTS_H
#define DORVEX_SRC_API_OBJECTS_H

#include <cstdint>
#include <cstring>

#include "decoder/gif_decoder.h"
#include "dorvex.h"
#include "encoder/gif_encoder.h"
#include "encoder/quantizer.h"

// A walk over the frames of an animation (frames.cpp).
struct DorvexFrameWalk {
    enum class Step : std::uint8_t {
        Described,  // the current frame's descriptor is read, its data is not
        Decoded,    // the current frame's data was expanded (possibly not to its end)
        Ended,      // no frame follows
    };
    Step step = Step::Described;
    std::uint32_t frames = 0;  // frames whose descriptor the walk has read
    bool canvasValid = true;   // every frame so far was drawn onto the canvas
    bool trailer = false;      // the walk has ended at the trailer
    std::uint64_t spent = 0;   // pixels counted against the walk's budget
    // The canvas: the screen grown to the first frame (see dorvex.h).
    std::uint32_t canvasWidth = 0, canvasHeight = 0;
    dvx::decoder::Compositor compositor;
    std::uint8_t globalQuads[4 * 256];
};

struct dorvex_decoder {
    enum class Phase : std::uint8_t {
        NoInput,  // nothing to read: set an input
        Ready,    // an input not read yet
        AtImage,  // read up to the first image's data
        Spent,    // decoded, or failed
        Walking,  // walking the frames: `walk` says where
    };

    dvx::decoder::DecoderState state;
    std::uint64_t maxPixels = DORVEX_DEFAULT_MAX_PIXELS;
    std::uint64_t maxWalkPixels = DORVEX_DEFAULT_MAX_WALK_PIXELS;
    Phase phase = Phase::NoInput;
    std::uint8_t header[dvx::decoder::GifReader::kHeaderBytes];
    DorvexFrameWalk walk;
};

// Forgets the frame walk of the decoder's input and releases its canvases; the
// reader keeps the global colour table for a walk of the next input.
void dorvexForgetFrames(dorvex_decoder& decoder);

// An animation under way in an encoder (animation.cpp).
struct DorvexAnimation;

struct dorvex_encoder {
    dvx::encoder::EncoderState state;
    DorvexAnimation* animation = nullptr;  // while an animation is under way
};

// Ends the encoder's animation, if any: removes its temporary file, releases its
// memory.
void dorvexEndAnimation(dorvex_encoder& encoder);

// What the encoding entry points share (api.cpp).
namespace dorvex_api {

// Sized structs (see the header): the caller's `size` says how many bytes of the
// struct it holds. The library fills, and reads, only the bytes within it.

// Fills the caller's struct with `full`, within its size, keeping its size.
template <typename T>
void fillSized(T* out, T full) {
    full.size = out->size;
    std::memcpy(out, &full, out->size < sizeof full ? out->size : sizeof full);
}

// The caller's struct as this library knows it: the fields within its size, the
// defaults of `defaults` past it.
template <typename T>
T readSized(const T& in, T defaults) {
    std::memcpy(&defaults, &in, in.size < sizeof defaults ? in.size : sizeof defaults);
    return defaults;
}

// True when `p` describes a picture the encoder can read.
bool validPicture(const dorvex_picture* p);
dvx::encoder::Picture pictureOf(const dorvex_picture& p);

// A GIF gathered in heap memory that doubles as it fills.
struct MemoryOutput {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool noMemory = false;
};
bool writeToMemory(void* context, const std::uint8_t* bytes, std::size_t count);

struct StreamOutput {
    dorvex_write_fn write;
    void* user;
};
bool writeToStream(void* context, const std::uint8_t* bytes, std::size_t count);

// True-colour pictures (rgba.cpp).

// True when `p` describes a true-colour picture the library can read.
bool validRgbaPicture(const dorvex_rgba_picture* p);
// The settings of `options` (NULL: the defaults); false when a field is out of
// range or the struct's size is below its minimum.
bool quantSettingsOf(const dorvex_colour_options* options, dvx::encoder::QuantSettings& settings);

// A checked picture as 4 bytes a pixel, top line first: the caller's pixels where
// they are so already, else a copy in heap memory.
struct RgbaCopy {
    dvx::encoder::RgbaView view{};
    std::uint8_t* copy = nullptr;
    RgbaCopy() = default;
    RgbaCopy(const RgbaCopy&) = delete;
    RgbaCopy& operator=(const RgbaCopy&) = delete;
    ~RgbaCopy();
    bool take(const dorvex_rgba_picture& picture);  // false = no memory
};

}  // namespace dorvex_api

#endif  // DORVEX_SRC_API_OBJECTS_H
