// The library's own API: decoder and encoder objects over the same codec as the
// module's exported entry points, with inputs and outputs of the caller's choice
// and status codes instead of reports. Nothing here takes the library lock: each
// object has state of its own.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "decoder/gif_decoder.h"
#include "dorvex.h"
#include "encoder/gif_encoder.h"
#include "platform/platform.h"
#include "src/api_objects.h"

namespace dec = dvx::decoder;
namespace enc = dvx::encoder;
namespace platform = dvx::platform;

// Takes a decoder through phases: setting an input drops the old one, reachImage reads up to the
// first image, and a decode or a read failure leaves the input spent, so one input gives one
// decode. The single-picture encode calls need no such order: they reset the encoder's state and
// write through a file, memory or stream sink, but are refused while an animation is under way.
// Animations share the picture checks and the memory and stream sinks. Decoder status numbers are
// returned without translation, so these asserts must hold.
static_assert(dec::kOk == int{DORVEX_OK} && dec::kDamaged == int{DORVEX_DAMAGED} &&
              dec::kArgument == int{DORVEX_ERR_ARGUMENT} &&
              dec::kOpenFailed == int{DORVEX_ERR_OPEN} &&
              dec::kReadFailed == int{DORVEX_ERR_READ} && dec::kNotGif == int{DORVEX_ERR_NOT_GIF} &&
              dec::kTruncated == int{DORVEX_ERR_TRUNCATED} &&
              dec::kNoImage == int{DORVEX_ERR_NO_IMAGE} &&
              dec::kTooLarge == int{DORVEX_ERR_TOO_LARGE} &&
              dec::kNoMemory == int{DORVEX_ERR_NO_MEMORY});
// dorvex_decoder_get_damage copies the decoder's kind straight into the caller's struct, so both
// sets of numbers must agree.
static_assert(dec::Damage::Cut == DORVEX_DAMAGE_CUT &&
              dec::Damage::BadCode == DORVEX_DAMAGE_BAD_CODE &&
              dec::Damage::NoData == DORVEX_DAMAGE_NO_DATA &&
              dec::Damage::CodeSize == DORVEX_DAMAGE_CODE_SIZE &&
              dec::Damage::Stray == DORVEX_DAMAGE_STRAY);

namespace {

// Memory comes from the platform heap and a failure is returned as null. Objects made here must go
// back through freeObject, which runs the destructor before freeing the block.
template <typename T>
T* newObject() {
    void* memory = platform::heapAlloc(sizeof(T));
    return memory ? new (memory) T : nullptr;
}

template <typename T>
void freeObject(T* object) {
    if (!object) return;
    object->~T();
    platform::heapFree(object);
}

// Forgets the decoder's input: closes a file it opened and returns the lent blocks.
void dropInput(dorvex_decoder& d) {
    // This runs while the reader still names its file; replacing the reader first would lose the
    // handle before it could be closed.
    dec::finishDecode(d.state);
    d.state.reader = dec::GifReader{};
    d.state.rows = dec::RowPlacement{};
    d.state.damage = dec::Damage{};
    d.state.legacy = false;
    // The blank reader has lost its header pointer, so it is pointed at the decoder's own buffer
    // again. dorvex_decoder_new relies on this for its first set-up.
    d.state.reader.header = d.header;
    d.phase = dorvex_decoder::Phase::NoInput;
    dorvexForgetFrames(d);
}

// Ends the decode of the current input: nothing more is read from it.
int spend(dorvex_decoder& d, int status) {
    dec::finishDecode(d.state);
    d.phase = dorvex_decoder::Phase::Spent;
    return status;
}

// Reads the input up to the first image's data, once.
int reachImage(dorvex_decoder& d) {
    switch (d.phase) {
        case dorvex_decoder::Phase::AtImage:
            return DORVEX_OK;
        case dorvex_decoder::Phase::Ready:
            break;
        default:  // no input, an input spent, or a frame walk under way
            return DORVEX_ERR_STATE;
    }
    const int status = dec::readToImage(d.state);
    if (status != dec::kOk) return spend(d, status);
    d.phase = dorvex_decoder::Phase::AtImage;
    return DORVEX_OK;
}

bool tooLarge(const dorvex_decoder& d) {
    const dec::GifReader& r = d.state.reader;
    // A limit of 0 turns the test off. The product is taken in 64 bits; with a limit of 1000000,
    // an image of 1000 by 1000 passes and one of 1000 by 1001 does not.
    return d.maxPixels != 0 && std::uint64_t{r.width} * r.height > d.maxPixels;
}

// Decodes the image into the target set in the reader; the status of the decode.
int decodeInto(dorvex_decoder& d) {
    if (dec::prepareTarget(d.state) != dec::kOk) return spend(d, DORVEX_ERR_NO_MEMORY);
    return spend(d, dec::decodeImage(d.state));
}

}  // namespace

namespace dorvex_api {

bool validPicture(const dorvex_picture* given) {
    if (!given || given->size < DORVEX_PICTURE_MIN_SIZE) return false;
    const dorvex_picture p = readSized(*given, dorvex_picture_init());
    if (!p.palette || p.bits_per_pixel < 1 || p.bits_per_pixel > 8) return false;
    if (p.width > 32767 || p.height > 32767) return false;
    // An empty picture needs a palette and a valid depth but no pixels, so its pointer and stride
    // are not looked at.
    if (p.width == 0 || p.height == 0) return true;
    // The last line's end must be a place a pointer can name.
    return p.pixels && p.stride >= p.width && p.stride <= PTRDIFF_MAX / 32768;
}

// Expects a picture that validPicture has accepted. The result points into the caller's pixels,
// which must stay in place while the encoder reads them.
enc::Picture pictureOf(const dorvex_picture& given) {
    const dorvex_picture p = readSized(given, dorvex_picture_init());
    enc::Picture picture;
    picture.width = static_cast<std::int32_t>(p.width);
    picture.height = static_cast<std::int32_t>(p.height);
    picture.bitsPerPixel = static_cast<int>(p.bits_per_pixel);
    picture.colours = p.palette;
    const auto stride = static_cast<std::ptrdiff_t>(p.stride);
    picture.topRow = p.pixels;
    picture.rowStep = stride;
    // With 3 lines and a stride of 8, the top line of a bottom-up picture starts at byte 16 and
    // the step is -8. Empty pictures are left out because height - 1 would wrap at 0.
    if (p.bottom_up && p.height > 0 && p.width > 0) {
        picture.topRow = p.pixels + (p.height - 1) * p.stride;
        picture.rowStep = -stride;
    }
    return picture;
}

bool writeToMemory(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& m = *static_cast<MemoryOutput*>(context);
    // The size never exceeds the capacity, so this subtraction cannot wrap, whereas size + count
    // could.
    if (count > m.capacity - m.size) {
        std::size_t capacity = m.capacity ? m.capacity : 4096;
        // With 4000 bytes held in 4096 and 5000 more to come, the capacity doubles to 8192, which
        // leaves 4192, and then to 16384, which is enough.
        while (capacity - m.size < count) {
            if (capacity > SIZE_MAX / 2) {
                m.noMemory = true;
                return false;
            }
            capacity *= 2;
        }
        // The result goes into its own variable so that a failure leaves m.data pointing at the
        // old block, which the owner still has to free.
        auto* grown = static_cast<std::uint8_t*>(platform::heapResize(m.data, capacity));
        if (!grown) {
            m.noMemory = true;
            return false;
        }
        m.data = grown;
        m.capacity = capacity;
    }
    std::memcpy(m.data + m.size, bytes, count);
    m.size += count;
    return true;
}

bool writeToStream(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto& s = *static_cast<StreamOutput*>(context);
    // The caller's function must take the whole block: a short count or a negative result counts
    // as a failed write and is not retried.
    return s.write(s.user, bytes, count) == static_cast<std::ptrdiff_t>(count);
}

}  // namespace dorvex_api

using namespace dorvex_api;

namespace {

// The start of an API encode: a fresh state, nothing shown.
enc::EncoderState& freshState(dorvex_encoder& e) {
    // Animations write through this same state, so the callers test encoder->animation before they
    // come here. The reset comes before `legacy` is set, so that it cannot undo the setting.
    enc::resetEncoderState(e.state);
    e.state.legacy = false;
    return e.state;
}

}  // namespace

extern "C" {

// The texts are string literals: the caller must not free them, and they stay valid for as long as
// the library is loaded.
DORVEX_EXPORT const char* DORVEX_CALL dorvex_status_text(int status) {
    switch (status) {
        case DORVEX_OK:
            return "done";
        case DORVEX_DAMAGED:
            return "the image data is damaged or cut short: the lines after the damage are "
                   "zero";
        case DORVEX_END:
            return "no further frame";
        case DORVEX_ERR_ARGUMENT:
            return "invalid argument: a null pointer, a size or depth out of range, a buffer "
                   "too small or a struct size below its minimum";
        case DORVEX_ERR_OPEN:
            return "the file could not be opened or created";
        case DORVEX_ERR_READ:
            return "reading the input failed";
        case DORVEX_ERR_WRITE:
            return "writing the output failed";
        case DORVEX_ERR_NOT_GIF:
            return "not a GIF file";
        case DORVEX_ERR_TRUNCATED:
            return "the file ends before the image data";
        case DORVEX_ERR_NO_IMAGE:
            return "the file holds no image";
        case DORVEX_ERR_TOO_LARGE:
            return "the image has more pixels than the decoder's limit";
        case DORVEX_ERR_NO_MEMORY:
            return "out of memory";
        case DORVEX_ERR_BUDGET:
            return "the frame walk went over its budget of pixels";
        case DORVEX_ERR_STATE:
            return "the call does not fit the object's state";
        default:
            return "unknown status";
    }
}

DORVEX_EXPORT uint32_t DORVEX_CALL dorvex_version(void) {
    return DORVEX_VERSION_NUMBER;
}

DORVEX_EXPORT void DORVEX_CALL dorvex_free(void* memory) {
    // Blocks handed out by decode_dib, encode_memory and finish_animation come from the platform
    // heap, so they must come back through this call and not through the caller's own free.
    platform::heapFree(memory);
}

DORVEX_EXPORT dorvex_decoder* DORVEX_CALL dorvex_decoder_new(void) {
    dorvex_decoder* d = newObject<dorvex_decoder>();
    if (d) dropInput(*d);
    return d;
}

DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_free(dorvex_decoder* decoder) {
    if (decoder) dropInput(*decoder);
    freeObject(decoder);
}

DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_set_max_pixels(dorvex_decoder* decoder,
                                                             uint64_t max_pixels) {
    // The limit is read when a decode starts, so it can still be changed after get_info has told
    // the caller the image's size.
    if (decoder) decoder->maxPixels = max_pixels;
}

DORVEX_EXPORT void DORVEX_CALL dorvex_decoder_set_max_walk_pixels(dorvex_decoder* decoder,
                                                                  uint64_t max_pixels) {
    if (decoder) decoder->maxWalkPixels = max_pixels;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_file(dorvex_decoder* decoder, const char* path) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    // The old input goes before the path is looked at, so a null path or a failed open leaves the
    // decoder with no input, not with the earlier one.
    dropInput(*decoder);
    if (!path) return DORVEX_ERR_ARGUMENT;
    const platform::InputFile file = platform::openForReading(path);
    if (file == platform::kNoFile) return DORVEX_ERR_OPEN;  // errno as the open left it
    // The file is recorded twice: the reader keeps the handle for closing, and `in` reads the
    // bytes. The memory and stream setters have no file to record.
    decoder->state.reader.inFile = file;
    decoder->state.in.attach(file);
    decoder->phase = dorvex_decoder::Phase::Ready;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_memory(dorvex_decoder* decoder, const void* data,
                                                        size_t size) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    dropInput(*decoder);
    if (!data && size > 0) return DORVEX_ERR_ARGUMENT;
    // Null data with size 0 is accepted as an empty input. The byte gives attachMemory a real
    // address, and being static it outlives this call.
    static constexpr std::uint8_t kNothing = 0;
    decoder->state.in.attachMemory(data ? static_cast<const std::uint8_t*>(data) : &kNothing, size);
    decoder->phase = dorvex_decoder::Phase::Ready;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_set_stream(dorvex_decoder* decoder,
                                                        dorvex_read_fn read, void* user) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    dropInput(*decoder);
    if (!read) return DORVEX_ERR_ARGUMENT;
    decoder->state.in.attachReader(read, user);
    decoder->phase = dorvex_decoder::Phase::Ready;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_info(dorvex_decoder* decoder,
                                                      dorvex_image_info* info) {
    if (!decoder || !info || info->size < DORVEX_IMAGE_INFO_MIN_SIZE) return DORVEX_ERR_ARGUMENT;
    // Moves the input no further than the image, so a decode can follow. After a decode the phase
    // is Spent and this returns DORVEX_ERR_STATE, so the info must be asked for first.
    const int status = reachImage(*decoder);
    if (status != DORVEX_OK) return status;
    const dec::GifReader& r = decoder->state.reader;
    dorvex_image_info full = dorvex_image_info_init();
    full.width = r.width;
    full.height = r.height;
    full.screen_width = r.screenWidth;
    full.screen_height = r.screenHeight;
    full.left = r.left;
    full.top = r.top;
    full.interlaced = r.interlaced ? 1 : 0;
    full.colours = r.colours;
    // The header is laid out as in a DIB, where the colour table follows an info header of 40
    // bytes.
    std::memcpy(full.palette, decoder->header + 40, sizeof full.palette);
    full.global_colours = r.globalColours;
    full.background = r.background;
    fillSized(info, full);
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_dib(dorvex_decoder* decoder, void** dib,
                                                        size_t* dib_size) {
    // The outputs are cleared before the arguments are checked, so the caller finds null and 0
    // after any failure.
    if (dib) *dib = nullptr;
    if (dib_size) *dib_size = 0;
    if (!decoder || !dib || !dib_size) return DORVEX_ERR_ARGUMENT;
    int status = reachImage(*decoder);
    if (status != DORVEX_OK) return status;
    // Tested before the block is allocated, so a huge size in the file costs no memory. The input
    // is spent all the same, and raising the limit afterwards means setting it again.
    if (tooLarge(*decoder)) return spend(*decoder, DORVEX_ERR_TOO_LARGE);

    dec::GifReader& r = decoder->state.reader;
    // DIB lines are padded to a multiple of 4 bytes: a width of 5 gives 8, and a width of 8 stays
    // 8.
    const std::size_t stride = (r.width + 3) & ~3u;
    // Below 2^32 bytes, whatever the file says, but checked where it is counted.
    const std::uint64_t bytes = r.headerBytes + std::uint64_t{stride} * r.height;
    if (bytes > SIZE_MAX) return spend(*decoder, DORVEX_ERR_TOO_LARGE);
    const auto total = static_cast<std::size_t>(bytes);
    // Zeroed memory gives lines the data never reaches, and the padding, a defined value.
    auto* block = static_cast<std::uint8_t*>(platform::heapAllocZero(total));
    if (!block) return spend(*decoder, DORVEX_ERR_NO_MEMORY);
    std::memcpy(block, decoder->header, r.headerBytes);
    r.dibPointer = block;
    r.rowStride = stride;
    r.topDown = false;
    status = decodeInto(*decoder);
    // The block is about to be freed or handed to the caller, so the reader must not keep pointing
    // at it.
    r.dibPointer = nullptr;
    // Only a negative status frees the block. Any other one hands it over and is returned with it,
    // so a caller should look at the status even when it gets a picture.
    if (status < 0) {
        platform::heapFree(block);
        return status;
    }
    *dib = block;
    *dib_size = total;
    return status;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_decode_indices(dorvex_decoder* decoder,
                                                            uint8_t* buffer, size_t size,
                                                            size_t stride, int bottom_up) {
    if (!decoder) return DORVEX_ERR_ARGUMENT;
    int status = reachImage(*decoder);
    if (status != DORVEX_OK) return status;
    dec::GifReader& r = decoder->state.reader;
    const std::size_t width = r.width, height = r.height;
    if (width > 0 && height > 0) {
        // The order matters: stride >= width rules out dividing by 0, and the division shows that
        // the product in the next test cannot wrap. The last line needs no padding, so 3 lines of
        // 5 with a stride of 8 need 21 bytes, not 24. A refusal leaves the input at the image, and
        // the caller can try again with a larger buffer.
        if (!buffer || stride < width || (height - 1) > (SIZE_MAX - width) / stride ||
            size < stride * (height - 1) + width) {
            return DORVEX_ERR_ARGUMENT;
        }
    }
    if (tooLarge(*decoder)) return spend(*decoder, DORVEX_ERR_TOO_LARGE);
    // An empty image still goes through the decoder, so the caller gets its real status and the
    // input is spent as usual.
    if (width == 0 || height == 0) {
        r.dibPointer = buffer;
        r.headerBytes = 0;
        r.rowStride = width;
        return decodeInto(*decoder);
    }

    // Strings are found again by their place in the target, counted in 32 bits with
    // room to tell a place before the target from one in it: a target that spans
    // more is decoded into lines of its own first.
    const std::size_t span = stride * (height - 1) + width;
    const bool direct = span <= std::size_t{UINT32_MAX} - 65535;
    std::uint8_t* target = buffer;
    if (!direct) {
        // The product cannot wrap: with the stride at least the width, width * height is no more
        // than the span already computed.
        target = static_cast<std::uint8_t*>(platform::heapAlloc(width * height));
        if (!target) return spend(*decoder, DORVEX_ERR_NO_MEMORY);
    }
    const std::size_t targetStride = direct ? stride : width;
    // Lines the data never reaches stay zero.
    for (std::size_t y = 0; y < height; ++y) std::memset(target + y * targetStride, 0, width);
    r.dibPointer = target;
    r.headerBytes = 0;
    r.rowStride = targetStride;
    // The separate block is filled top line first whatever the caller asked for; the copy below
    // does the turning.
    r.topDown = direct ? !bottom_up : true;
    status = decodeInto(*decoder);
    r.dibPointer = nullptr;
    if (!direct) {
        for (std::size_t y = 0; y < height; ++y) {
            const std::size_t line = bottom_up ? height - 1 - y : y;
            std::memcpy(buffer + line * stride, target + y * width, width);
        }
        platform::heapFree(target);
    }
    return status;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_decoder_get_damage(const dorvex_decoder* decoder,
                                                        dorvex_damage* damage) {
    if (!decoder || !damage || damage->size < DORVEX_DAMAGE_MIN_SIZE) return DORVEX_ERR_ARGUMENT;
    // No phase is required, but dropInput blanks this record, so it has to be read before another
    // input is set.
    const dec::Damage& d = decoder->state.damage;
    dorvex_damage full = dorvex_damage_init();
    full.kind = d.kind;
    full.line = d.kind == dec::Damage::None ? 0 : d.line;
    full.code_size = d.codeSize;
    fillSized(damage, full);
    return DORVEX_OK;
}

DORVEX_EXPORT dorvex_encoder* DORVEX_CALL dorvex_encoder_new(void) {
    return newObject<dorvex_encoder>();
}

DORVEX_EXPORT void DORVEX_CALL dorvex_encoder_free(dorvex_encoder* encoder) {
    // The encoder holds its animation by a plain pointer that its destructor does not release, so
    // the animation must end first.
    if (encoder) dorvexEndAnimation(*encoder);
    freeObject(encoder);
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_file(dorvex_encoder* encoder,
                                                         const dorvex_picture* picture,
                                                         const char* path) {
    if (!encoder || !path || !validPicture(picture)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    enc::EncoderState& s = freshState(*encoder);
    platform::Replacement file;
    switch (platform::beginReplacement(file, path)) {
        case platform::ReplaceResult::Ok:
            break;
        case platform::ReplaceResult::NoMemory:
            return DORVEX_ERR_NO_MEMORY;
        case platform::ReplaceResult::OpenFailed:
            return DORVEX_ERR_OPEN;  // errno as the system left it
    }
    // The picture goes into the replacement, which is committed only after a complete write. A
    // failure abandons it, with errno kept across the clean-up.
    if (!enc::writeGif(s, pictureOf(*picture), enc::writeToFile, &file.file)) {
        const int error = errno;
        platform::abandonReplacement(file);
        errno = error;
        return DORVEX_ERR_WRITE;
    }
    return platform::commitReplacement(file) ? DORVEX_OK : DORVEX_ERR_WRITE;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_memory(dorvex_encoder* encoder,
                                                           const dorvex_picture* picture,
                                                           void** gif, size_t* gif_size) {
    if (gif) *gif = nullptr;
    if (gif_size) *gif_size = 0;
    if (!encoder || !gif || !gif_size || !validPicture(picture)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    MemoryOutput out;
    if (!enc::writeGif(freshState(*encoder), pictureOf(*picture), writeToMemory, &out)) {
        // MemoryOutput has no destructor, so a partly filled block must be freed here; on success
        // the same block passes to the caller.
        platform::heapFree(out.data);
        return out.noMemory ? DORVEX_ERR_NO_MEMORY : DORVEX_ERR_WRITE;
    }
    *gif = out.data;
    *gif_size = out.size;
    return DORVEX_OK;
}

DORVEX_EXPORT int DORVEX_CALL dorvex_encoder_encode_stream(dorvex_encoder* encoder,
                                                           const dorvex_picture* picture,
                                                           dorvex_write_fn write, void* user) {
    if (!encoder || !write || !validPicture(picture)) return DORVEX_ERR_ARGUMENT;
    if (encoder->animation) return DORVEX_ERR_STATE;
    // A local is enough here, because the encode is over before this call returns. Bytes the
    // caller's function took before a failure are not withdrawn.
    StreamOutput out{write, user};
    return enc::writeGif(freshState(*encoder), pictureOf(*picture), writeToStream, &out)
               ? DORVEX_OK
               : DORVEX_ERR_WRITE;
}

}  // extern "C"
