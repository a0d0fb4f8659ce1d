// SPDX-License-Identifier: MIT
// Animations: a GIF89a stream of many frames, written one frame at a time through
// the same sink and LZW compressor as a single picture.
//
// A frame is drawn on the canvas as a reader composites it (see dorvex.h): the
// caller's frames, with their placement, transparency and disposal, define the
// canvases the animation shows. Written plainly, each frame goes out as given.
// Optimised, the writer keeps the canvas the frames so far show (4 bytes a
// screen pixel), and writes each frame as the smallest rectangle that differs from
// the canvas it is drawn on, the pixels inside it that do not differ either left
// to the canvas (a transparent index) or painted again, with the colours it paints
// in the global table or in a local table of just those colours; the disposal
// written is the caller's, or "keep" where clearing has nothing to clear. The
// canvases shown are the same.
#ifndef DORVEX_ENCODER_ANIMATION_H
#define DORVEX_ENCODER_ANIMATION_H

#include <cstddef>
#include <cstdint>

#include "encoder/gif_encoder.h"

namespace dvx::encoder {

struct AnimationSetup {
    std::uint32_t screenWidth = 0;  // 1..32767
    std::uint32_t screenHeight = 0;
    std::int32_t loopCount = -1;  // -1: no loop extension; 0: for ever; else 1..65535
    int globalBits = 0;           // 0: no global table; else 1..8
    const std::uint8_t* globalColours = nullptr;  // 2^globalBits RGBQUADs
    bool optimise = true;
};

// A frame: its picture, which lies inside the screen at (left, top); a delay
// 0..65535, a disposal 0..3 and a transparent index below 2^bitsPerPixel or -1.
struct FrameSetup {
    Picture picture;
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t delay = 0;
    int disposal = 0;
    int transparent = -1;
};

enum class AnimationResult { Ok, NoMemory, WriteFailed, BadPixel };

// The state of an animation under way, in heap memory of its own.
struct AnimationWriter {
    AnimationSetup setup;
    std::uint8_t globalColours[4 * 256];  // a copy of the global table's RGBQUADs
    // Optimised only: the canvas the frames written so far show, one value a pixel
    // (0 transparent, else 0xFF000000 | red << 16 | green << 8 | blue), the frame's
    // indices, and the part of the canvas a frame with disposal 3 will restore
    // (allocated at the first such frame).
    std::uint32_t* canvas = nullptr;
    std::uint8_t* indices = nullptr;
    std::uint32_t* saved = nullptr;
    // The last frame's rectangle and disposal, applied before the next is drawn.
    std::uint32_t lastLeft = 0, lastTop = 0, lastWidth = 0, lastHeight = 0;
    int lastDisposal = 0;
    std::uint32_t frames = 0;
    bool controlWritten = false;  // a frame so far had a graphic control extension
    std::uint8_t sinkBuffer[ByteSink::kBufferBytes];
};

// Takes the setup (checked by the caller), allocates what an optimised animation
// needs and writes the header, the screen, the global table and the loop extension
// through `sink`. s.out is the animation's sink until finishAnimation or
// releaseAnimation.
AnimationResult beginAnimation(EncoderState& s, AnimationWriter& a, const AnimationSetup& setup,
                               ByteSink::WriteFunction sink, void* context);
// Writes one frame (checked by the caller, apart from its pixel values: one at or
// beyond 2^bitsPerPixel gives BadPixel, before anything is written).
AnimationResult writeFrame(EncoderState& s, AnimationWriter& a, const FrameSetup& frame);
// An optimised frame as it is to be written: its graphic control values, its
// rectangle on the screen, its local table (localBits 0: the global one) and the
// code size of its data, whose indices planFrame puts elsewhere.
struct FramePlan {
    std::uint32_t delay = 0;
    int disposal = 0;
    int transparent = -1;
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    int localBits = 0;
    int codeBits = 0;
    bool unchanged = false;    // the frame changes nothing on the canvas
    std::uint32_t local[256];  // 0xFF000000 | red << 16 | green << 8 | blue
};

// The steps of writeFrame for an optimised animation, apart, so that a frame's
// data may be compressed elsewhere while the next is planned. planFrame draws the
// frame (checked by the caller, its pixel values too) on the canvas and puts the
// indices of its rectangle at `indices`, width x height bytes, line after line;
// `indices` may be the picture's own pixels when their rows are screenWidth bytes
// apart, since each index goes no later than the pixel it comes from. Only
// NoMemory can fail it.
AnimationResult planFrame(AnimationWriter& a, const FrameSetup& frame, std::uint8_t* indices,
                          FramePlan& plan);
// The frame's graphic control extension, image descriptor and local table, in the
// order the frames were planned.
void writeFramePlan(EncoderState& s, AnimationWriter& a, const FramePlan& plan);
// The image data of `width` x `height` indices from `topRow`, rows `rowStep` apart,
// with codes of `bits` (1 means 2) bits, and the block terminator, through s.out.
AnimationResult writeImageData(EncoderState& s, const std::uint8_t* topRow, std::ptrdiff_t rowStep,
                               std::uint32_t width, std::uint32_t height, int bits);
// Writes the header again with a global table of 2^bits RGBQUADs at `colours`
// (bits 1..8): allowed while no frame was written, when the header is still all
// the sink holds (it always fits its buffer).
AnimationResult replaceGlobalTable(EncoderState& s, AnimationWriter& a, int bits,
                                   const std::uint8_t* colours);
// Writes the trailer and hands on every byte; WriteFailed when any write failed.
AnimationResult finishAnimation(EncoderState& s, AnimationWriter& a);
// Releases the buffers and detaches the sink.
void releaseAnimation(EncoderState& s, AnimationWriter& a);

}  // namespace dvx::encoder

#endif  // DORVEX_ENCODER_ANIMATION_H
