// SPDX-License-Identifier: MIT
// The library's own API for writing animations: the checks of each call, the three
// outputs, and the life of the animation an encoder has under way.
#include <cerrno>
#include <cstdint>
#include <new>

#include "dorvex.h"
#include "encoder/animation.h"
#include "encoder/colour_frames.h"
#include "platform/platform.h"
#include "src/api_objects.h"

namespace enc = dvx::encoder;
namespace platform = dvx::platform;
using namespace dorvex_api;

// Builds one animation at a time for an encoder, from a begin call through added frames to finish
// or cancel. The begin call chooses a sink (replacement file, growing memory or the caller's
// function) and gives the writer a pointer into this heap object, so the object must stay at its
// address. Indexed frames go to the writer as they are added; true-colour frames are kept and
// written at finish, and one animation takes one kind. A failure that breaks the output is stored
// in `spent` and returned by later add and finish calls. Finish, cancel and a failed begin all
// release through dorvexEndAnimation.
struct DorvexAnimation {
    enum class Output : std::uint8_t { File, Memory, Stream };
    Output output = Output::Memory;
    // Filled for file output, yet dorvexEndAnimation passes it to abandonReplacement whatever the
    // output is, so its default state must be one that can be abandoned.
    platform::Replacement file;
    MemoryOutput memory;
    StreamOutput stream{};
    std::uint32_t maxFrames = 0;
    int spent = DORVEX_OK;  // the failure that spent the animation
    // The kind of frames, set by the first one; true-colour frames are kept until
    // the animation is finished.
    enum class Frames : std::uint8_t { None, Indexed, Colour };
    Frames frames = Frames::None;
    bool globalTable = false;
    enc::ColourAnimationSettings colour;
    dorvex_progress_fn progress = nullptr;
    void* progressUser = nullptr;
    // Width and height come from the screen in begin, before any frame is added, and a true-colour
    // frame must match them exactly.
    enc::ColourFrames kept;
    enc::AnimationWriter writer;
};

namespace {

// WriteFailed can have two causes. writeToMemory answers false when it cannot grow its block, so
// its noMemory flag is read here to tell that from a failed write.
int statusOf(enc::AnimationResult result, const DorvexAnimation& a) {
    switch (result) {
        case enc::AnimationResult::Ok:
            return DORVEX_OK;
        case enc::AnimationResult::NoMemory:
            return DORVEX_ERR_NO_MEMORY;
        case enc::AnimationResult::BadPixel:
            return DORVEX_ERR_ARGUMENT;
        case enc::AnimationResult::WriteFailed:
            break;
    }
    return a.output == DorvexAnimation::Output::Memory && a.memory.noMemory ? DORVEX_ERR_NO_MEMORY
                                                                            : DORVEX_ERR_WRITE;
}

bool colourSettingsOf(const dorvex_colour_options* given, enc::ColourAnimationSettings& out);

// The size is tested before readSized, which copies as many bytes as that size allows. Fields past
// a shorter struct then hold defaults, so the range tests see a full copy. begin reads the same
// options without testing them, so its callers must come through here first.
bool validSetup(const dorvex_animation_options* given) {
    if (!given || given->size < DORVEX_ANIMATION_OPTIONS_MIN_SIZE) return false;
    const dorvex_animation_options s = readSized(*given, dorvex_animation_options_init());
    if (s.screen_width < 1 || s.screen_width > 32767 || s.screen_height < 1 ||
        s.screen_height > 32767) {
        return false;
    }
    if (s.loop_count < -1 || s.loop_count > 65535) return false;
    // Zero bits means no global table and needs no palette; 1 to 8 bits need one, since begin
    // passes the pointer on to the writer.
    if (s.global_bits > 8 || (s.global_bits > 0 && !s.global_palette)) return false;
    enc::ColourAnimationSettings colour;
    if (!colourSettingsOf(s.colour_options, colour)) return false;
    // A flag bit other than DORVEX_ANIMATION_PLAIN makes the setup invalid instead of being
    // ignored.
    return (s.flags & ~DORVEX_ANIMATION_PLAIN) == 0;
}

// The true-colour settings of the options (checked: false when out of range).
bool colourSettingsOf(const dorvex_colour_options* given, enc::ColourAnimationSettings& out) {
    // Starting from the defaults leaves a complete result even when `given` is null.
    // quantSettingsOf also judges the struct's size, so it has to run before readSized below.
    out = enc::ColourAnimationSettings{};
    if (!quantSettingsOf(given, out.quant)) return false;
    if (!given) return true;
    const dorvex_colour_options o = readSized(*given, dorvex_colour_options_init());
    out.palette = o.palette == DORVEX_PALETTE_GLOBAL      ? enc::PaletteChoice::Global
                  : o.palette == DORVEX_PALETTE_PER_FRAME ? enc::PaletteChoice::PerFrame
                                                          : enc::PaletteChoice::Auto;
    // The thread count is clamped, not refused: anything below 1 becomes 1 and anything above
    // kMaxJobThreads becomes that limit.
    out.threads = o.threads < 1                          ? 1
                  : o.threads > platform::kMaxJobThreads ? platform::kMaxJobThreads
                                                         : o.threads;
    return true;
}

// Hands the writer's progress on to the caller's function.
void reportProgress(void* context, std::uint32_t done, std::uint32_t total) {
    const auto& a = *static_cast<const DorvexAnimation*>(context);
    // begin installs this function only when the caller gave a progress function, so no null test
    // is needed here.
    a.progress(a.progressUser, done, total);
}

// Makes the animation object and writes the header; on failure nothing is left.
int begin(dorvex_encoder& e, const dorvex_animation_options& given, DorvexAnimation::Output output,
          const char* path, dorvex_write_fn write, void* user) {
    const dorvex_animation_options setup = readSized(given, dorvex_animation_options_init());
    void* memory = platform::heapAlloc(sizeof(DorvexAnimation));
    if (!memory) return DORVEX_ERR_NO_MEMORY;
    // The object lives in platform heap memory, so it must end with the explicit destructor call
    // and heapFree in dorvexEndAnimation, not with delete.
    auto* a = new (memory) DorvexAnimation;
    a->output = output;
    a->maxFrames = setup.max_frames;
    a->globalTable = setup.global_bits > 0;
    // The result needs no test: validSetup has already run the same function on the same options.
    colourSettingsOf(setup.colour_options, a->colour);
    a->progress = setup.progress;
    a->progressUser = setup.progress_user;
    if (a->progress) {
        a->colour.progress = reportProgress;
        a->colour.progressContext = a;
    }
    a->kept.width = setup.screen_width;
    a->kept.height = setup.screen_height;
    // Attached before the first step that can fail below, because dorvexEndAnimation finds what it
    // must release through this pointer.
    e.animation = a;
    enc::ByteSink::WriteFunction sink = writeToMemory;
    void* context = &a->memory;
    if (output == DorvexAnimation::Output::File) {
        switch (platform::beginReplacement(a->file, path)) {
            case platform::ReplaceResult::Ok:
                break;
            case platform::ReplaceResult::NoMemory:
                dorvexEndAnimation(e);
                return DORVEX_ERR_NO_MEMORY;
            case platform::ReplaceResult::OpenFailed: {
                // The clean-up may change errno, which tells the caller why the open failed, so it
                // is saved and put back.
                const int error = errno;
                dorvexEndAnimation(e);
                errno = error;
                return DORVEX_ERR_OPEN;
            }
        }
        sink = enc::writeToFile;
        context = &a->file.file;
    } else if (output == DorvexAnimation::Output::Stream) {
        a->stream = StreamOutput{write, user};
        sink = writeToStream;
        context = &a->stream;
    }
    enc::AnimationSetup s;
    s.screenWidth = setup.screen_width;
    s.screenHeight = setup.screen_height;
    s.loopCount = setup.loop_count;
    s.globalBits = static_cast<int>(setup.global_bits);
    s.globalColours = setup.global_bits > 0 ? setup.global_palette : nullptr;
    s.optimise = (setup.flags & DORVEX_ANIMATION_PLAIN) == 0;
    const int status = statusOf(enc::beginAnimation(e.state, a->writer, s, sink, context), *a);
    if (status != DORVEX_OK) dorvexEndAnimation(e);
    return status;
}

}  // namespace

void dorvexEndAnimation(dorvex_encoder& e) {
    DorvexAnimation* a = e.animation;
    if (!a) return;
    // What the writer and the kept frames own is released before the destructor runs, while both
    // are still whole objects.
    enc::releaseAnimation(e.state, a->writer);
    enc::releaseColourFrames(a->kept);
    platform::abandonReplacement(a->file);
    // After a successful finish to memory this pointer is null, because the block already belongs
    // to the caller.
    platform::heapFree(a->memory.data);
    a->~DorvexAnimation();
    platform::heapFree(a);
    e.animation = nullptr;
}

extern "C" {

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_file(
    dorvex_encoder* encoder, const dorvex_animation_options* setup, const char* path) {
    // Arguments are judged before state, so a bad setup gives DORVEX_ERR_ARGUMENT even during an
    // animation. A second begin is refused and leaves the first animation as it was.
    if (!encoder || !path || !validSetup(setup)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    return begin(*encoder, *setup, DorvexAnimation::Output::File, path, nullptr, nullptr);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_memory(
    dorvex_encoder* encoder, const dorvex_animation_options* setup) {
    if (!encoder || !validSetup(setup)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    return begin(*encoder, *setup, DorvexAnimation::Output::Memory, nullptr, nullptr, nullptr);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_begin_animation_stream(
    dorvex_encoder* encoder, const dorvex_animation_options* setup, dorvex_write_fn write,
    void* user) {
    if (!encoder || !write || !validSetup(setup)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    return begin(*encoder, *setup, DorvexAnimation::Output::Stream, nullptr, write, user);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_add_frame(dorvex_encoder* encoder,
                                                       const dorvex_picture* picture,
                                                       const dorvex_frame_options* frame) {
    if (!encoder || !picture || picture->size < DORVEX_PICTURE_MIN_SIZE ||
        (frame && frame->size < DORVEX_FRAME_OPTIONS_MIN_SIZE)) {
        return DORVEX_ERR_ARGUMENT;
    }
    if (!encoder->animation) return DORVEX_ERR_STATE;
    DorvexAnimation& a = *encoder->animation;
    if (a.spent != DORVEX_OK) return a.spent;
    if (!validPicture(picture)) return DORVEX_ERR_ARGUMENT;
    const dorvex_picture p = readSized(*picture, dorvex_picture_init());
    // validPicture lets an empty picture through, but a frame must have at least one pixel.
    if (p.width == 0 || p.height == 0) return DORVEX_ERR_ARGUMENT;
    const dorvex_frame_options f =
        frame ? readSized(*frame, dorvex_frame_options_init()) : dorvex_frame_options_init();
    const enc::AnimationSetup& s = a.writer.setup;
    // The offset is compared first so that the subtraction cannot go below zero. On a screen 100
    // wide with left 60, a width of 40 fits exactly and 41 is refused.
    if (f.left > s.screenWidth || p.width > s.screenWidth - f.left || f.top > s.screenHeight ||
        p.height > s.screenHeight - f.top) {
        return DORVEX_ERR_ARGUMENT;
    }
    // A transparent index must exist at the picture's depth: with 4 bits a pixel, 0 to 15 pass and
    // 16 does not, while -1 is accepted as no index.
    if (f.delay > 65535 || f.disposal < 0 || f.disposal > 3 || f.transparent < -1 ||
        f.transparent >= (1 << p.bits_per_pixel)) {
        return DORVEX_ERR_ARGUMENT;
    }
    // A limit of 0 means no limit. With a limit of 3 the fourth frame is refused, but `spent`
    // stays clear and the animation can still be finished.
    if (a.maxFrames != 0 && a.writer.frames >= a.maxFrames) return DORVEX_ERR_ARGUMENT;
    if (a.frames == DorvexAnimation::Frames::Colour) return DORVEX_ERR_ARGUMENT;
    a.frames = DorvexAnimation::Frames::Indexed;
    enc::FrameSetup setup;
    setup.picture = pictureOf(*picture);
    setup.left = f.left;
    setup.top = f.top;
    setup.delay = f.delay;
    setup.disposal = f.disposal;
    setup.transparent = f.transparent;
    const enc::AnimationResult result = enc::writeFrame(encoder->state, a.writer, setup);
    const int status = statusOf(result, a);
    // A bad pixel is reported for this frame alone. Other failures are stored, so later frames and
    // the finish return the same status without writing.
    if (status != DORVEX_OK && result != enc::AnimationResult::BadPixel) a.spent = status;
    return status;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_add_rgba_frame(dorvex_encoder* encoder,
                                                            const dorvex_rgba_picture* picture,
                                                            const dorvex_frame_options* frame) {
    if (!encoder || !picture || picture->size < DORVEX_RGBA_PICTURE_MIN_SIZE ||
        (frame && frame->size < DORVEX_FRAME_OPTIONS_MIN_SIZE)) {
        return DORVEX_ERR_ARGUMENT;
    }
    if (!encoder->animation) return DORVEX_ERR_STATE;
    DorvexAnimation& a = *encoder->animation;
    if (a.spent != DORVEX_OK) return a.spent;
    if (!validRgbaPicture(picture)) return DORVEX_ERR_ARGUMENT;
    const dorvex_rgba_picture p = readSized(*picture, dorvex_rgba_picture_init());
    const dorvex_frame_options f =
        frame ? readSized(*frame, dorvex_frame_options_init()) : dorvex_frame_options_init();
    // A true-colour frame covers the whole screen, so its size must equal the screen's and its
    // offsets must be 0.
    if (p.width != a.kept.width || p.height != a.kept.height || f.left != 0 || f.top != 0 ||
        f.delay > 65535) {
        return DORVEX_ERR_ARGUMENT;
    }
    if (a.globalTable || a.frames == DorvexAnimation::Frames::Indexed) return DORVEX_ERR_ARGUMENT;
    if (a.maxFrames != 0 && a.kept.count >= a.maxFrames) return DORVEX_ERR_ARGUMENT;
    // Every frame is kept: a count that would not fit is out of memory.
    if (a.kept.count == UINT32_MAX || std::size_t{p.width} * 4 > SIZE_MAX / p.height) {
        a.spent = DORVEX_ERR_NO_MEMORY;
        return a.spent;
    }
    const auto stride = static_cast<std::ptrdiff_t>(p.stride);
    // For a bottom-up picture the top line is the last one in memory: with 3 lines and a stride of
    // 400 it starts at byte 800, and the step is -400.
    const std::uint8_t* top = p.bottom_up ? p.pixels + (p.height - 1) * p.stride : p.pixels;
    if (!enc::keepColourFrame(a.kept, top, p.bottom_up ? -stride : stride, p.channels, f.delay)) {
        a.spent = DORVEX_ERR_NO_MEMORY;
        return a.spent;
    }
    a.frames = DorvexAnimation::Frames::Colour;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_finish_animation(dorvex_encoder* encoder, void** gif,
                                                              size_t* gif_size) {
    if (!encoder) return DORVEX_ERR_ARGUMENT;
    if (!encoder->animation) return DORVEX_ERR_STATE;
    DorvexAnimation& a = *encoder->animation;
    const bool toMemory = a.output == DorvexAnimation::Output::Memory;
    // This return leaves the animation under way, so the caller can finish again with both
    // pointers set.
    if (toMemory && (!gif || !gif_size)) return DORVEX_ERR_ARGUMENT;
    if (gif) *gif = nullptr;
    if (gif_size) *gif_size = 0;
    int status = a.spent;
    if (status == DORVEX_OK && a.writer.frames == 0 && a.kept.count == 0) {
        status = DORVEX_ERR_NO_IMAGE;
    }
    // Kept frames must pass through the writer before finishAnimation completes the output;
    // indexed frames are already there.
    if (status == DORVEX_OK && a.kept.count > 0) {
        status = statusOf(enc::writeColourFrames(encoder->state, a.writer, a.kept, a.colour), a);
    }
    if (status == DORVEX_OK) status = statusOf(enc::finishAnimation(encoder->state, a.writer), a);
    // The replacement is committed only once the output is complete. After an earlier failure it
    // stays uncommitted and dorvexEndAnimation abandons it.
    if (status == DORVEX_OK && a.output == DorvexAnimation::Output::File &&
        !platform::commitReplacement(a.file)) {
        status = DORVEX_ERR_WRITE;
    }
    if (status == DORVEX_OK && toMemory) {
        *gif = a.memory.data;
        *gif_size = a.memory.size;
        // The block now belongs to the caller, and clearing the pointer keeps dorvexEndAnimation
        // from freeing it.
        a.memory.data = nullptr;
    }
    // From here the animation ends whether or not it succeeded, and errno is carried past the
    // clean-up for the caller.
    const int error = errno;
    dorvexEndAnimation(*encoder);
    errno = error;
    return status;
}

DORVEX_EXPORT void DORVEX_CALL dorvex_encoder_cancel_animation(dorvex_encoder* encoder) {
    if (encoder) dorvexEndAnimation(*encoder);
}

}  // extern "C"
