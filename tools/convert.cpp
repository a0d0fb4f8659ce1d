#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "bmp.h"
#include "console.h"
#include "frames.h"
#include "gif_inspect.h"
#include "input.h"
#include "output_file.h"

namespace dvx::tool {

Outcome fail(const std::string& file, const std::string& reason) {
    printError(file, reason);
    return Outcome::Failed;
}

std::string pixelsText(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

namespace {

constexpr char kOutputIsInput[] = "is the input file; not overwritten";

// The first bytes of an input that are kept to say where it ends, should it end
// before its image.
constexpr std::size_t kKeptBytes = 65536;

// Why the decoder gave `status` for `in`, in words.
std::string decodeFailure(int status, const Input& in, const dorvex_image_info& info) {
    const std::vector<std::uint8_t>& kept = in.kept();
    switch (status) {
        case DORVEX_ERR_NOT_GIF:
            return kept.size() >= 2 && kept[0] == 'B' && kept[1] == 'M'
                       ? "not a GIF file (it is a BMP file: use 'dorvex encode')"
                       : "not a GIF file";
        case DORVEX_ERR_TRUNCATED: {
            // Where it ends, when all of it was kept.
            std::string where;
            if (kept.size() == in.bytesRead()) where = explainTruncation(kept.data(), kept.size());
            return where.empty() ? "file ends before the image data" : where;
        }
        case DORVEX_ERR_NO_IMAGE:
            return "no image in file";
        case DORVEX_ERR_READ:
            return in.failure().empty() ? dorvex_status_text(status) : in.failure();
        case DORVEX_ERR_TOO_LARGE:
            return "the image is " + pixelsText(info.width, info.height) +
                   ", more than the decoder's limit of " +
                   std::to_string(DORVEX_DEFAULT_MAX_PIXELS) + " pixels";
        case DORVEX_ERR_NO_MEMORY:
            return "not enough memory for the image";
        default:
            return dorvex_status_text(status);
    }
}

// What was wrong with the image data the decoder returned with DORVEX_DAMAGED.
std::string damageText(const dorvex_damage& damage) {
    if (damage.kind < DORVEX_DAMAGE_CUT || damage.kind > DORVEX_DAMAGE_CODE_SIZE) {
        return "damaged image data";
    }
    bool lines = false;
    const std::string what = damageWhat(damage, &lines);
    return "damaged image: " + what +
           (lines ? " (the rest of the bitmap is zero)" : " (the bitmap is all zero)");
}

// Bytes read from an input, left uninitialised until read into: a bitmap's pages are
// touched once, by the read.
class ReadBuffer {
  public:
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    // Forgets the bytes held, keeping the room for the next file.
    void clear() { size_ = 0; }
    // Room for `count` bytes in all, keeping those held.
    void reserve(std::size_t count) {
        if (count <= capacity_) return;
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(count);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = count;
    }
    // Reads up to `count` more bytes from `in`; false on a failed read.
    bool readFrom(Input& in, std::size_t count) {
        reserve(size_ + count);
        const std::ptrdiff_t got = in.readFully(data_.get() + size_, count);
        if (got < 0) return false;
        size_ += static_cast<std::size_t>(got);
        return true;
    }

  private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Reads the bitmap file `in` into `file`: its headers first, and then, once they
// say how long it is, no more than that.
bool readBmpFile(Input& in, ReadBuffer& file, std::string& reason) {
    file.reserve(kMaxHeadBytes);
    for (;;) {
        std::size_t want = bmpHeadBytes(file.data(), file.size());
        // A regular file's headers in one read.
        if (in.regular()) {
            want = std::max<std::size_t>(want, std::min<std::uint64_t>(kMaxHeadBytes, in.size()));
        }
        const std::size_t have = file.size();
        if (have >= want) break;
        if (!file.readFrom(in, want - have)) {
            reason = in.failure();
            return false;
        }
        if (file.size() < want) break;  // the end of the input
    }
    BmpHeader header;
    std::uint64_t total = 0;
    if (!parseBmpHeader(file.data(), file.size(), header, reason) ||
        !encodableBmpBytes(header, total, reason)) {
        return false;
    }
    // A regular file shorter than that is read to its end, and found short.
    if (in.regular()) total = std::min(total, in.size());
    if (total > SIZE_MAX / 2) throw std::bad_alloc();
    while (file.size() < total) {
        // A stream in growing steps, so that what is held is what came.
        const std::size_t have = file.size();
        const std::size_t step = in.regular()
                                     ? static_cast<std::size_t>(total) - have
                                     : static_cast<std::size_t>(std::min<std::uint64_t>(
                                           total - have, std::max<std::size_t>(have, 65536)));
        if (!file.readFrom(in, step)) {
            reason = in.failure();
            return false;
        }
        if (file.size() < have + step) break;
    }
    return true;
}

}  // namespace

Converter::Converter(Direction direction, const FrameChoice& frames)
    : direction_(direction), frames_(frames) {
    if (direction == Direction::Decode) {
        decoder_ = dorvex_decoder_new();
        if (!decoder_) throw std::bad_alloc();
    } else {
        encoder_ = dorvex_encoder_new();
        if (!encoder_) throw std::bad_alloc();
    }
}

Converter::~Converter() {
    dorvex_decoder_free(decoder_);
    dorvex_encoder_free(encoder_);
}

Outcome Converter::convert(const Task& task) {
    try {
        return direction_ == Direction::Decode ? decode(task) : encode(task);
    } catch (const std::bad_alloc&) {
        return fail(task.input == kStandardInput ? kStandardInputName : task.input,
                    "not enough memory for the image");
    }
}

Outcome Converter::decode(const Task& task) {
    Input in;
    std::string reason;
    if (!in.open(task.input, reason)) return fail(in.name(), reason);
    dorvex_decoder_set_stream(decoder_, Input::readCallback, &in);
    in.keep(kKeptBytes);
    if (!in.regular()) {
        in.limit(kMostBeforeImage, "no image within the first " +
                                       std::to_string(kMostBeforeImage >> 20) +
                                       " MiB of the input; stopped reading");
    }
    dorvex_image_info info = dorvex_image_info_init();
    int status = dorvex_decoder_get_info(decoder_, &info);
    if (status != DORVEX_OK) return fail(in.name(), decodeFailure(status, in, info));
    in.keep(0);
    if (frames_.frames) return decodeFrames(decoder_, in, task, frames_);
    if (info.width == 0 || info.height == 0) {
        return fail(in.name(), "the image is empty (" + std::to_string(info.width) + " x " +
                                   std::to_string(info.height) + " pixels)");
    }
    if (in.isFile(task.output)) return fail(task.output, kOutputIsInput);
    if (!in.regular()) {
        const std::uint64_t most = 2 * std::uint64_t{info.width} * info.height + kImageDataSlack;
        in.limit(most, "the image data goes on past " + std::to_string(most) +
                           " bytes, more than its " + pixelsText(info.width, info.height) +
                           " can take; stopped reading");
    }

    void* dib = nullptr;
    std::size_t size = 0;
    status = dorvex_decoder_decode_dib(decoder_, &dib, &size);
    if (status < 0) return fail(in.name(), decodeFailure(status, in, info));
    const std::unique_ptr<void, DorvexFree> owned(dib);
    std::uint8_t fileHeader[kFileHeaderBytes];
    makeFileHeader(static_cast<const std::uint8_t*>(dib), size, fileHeader);
    OutputFile out(task.output);
    if (!out.open(reason) || !out.write(fileHeader, sizeof fileHeader, dib, size, reason) ||
        !out.commit(reason)) {
        return fail(task.output, reason);
    }
    if (status == DORVEX_DAMAGED) {
        dorvex_damage damage = dorvex_damage_init();
        dorvex_decoder_get_damage(decoder_, &damage);
        printWarning(in.name(), damageText(damage));
        return Outcome::Damaged;
    }
    return Outcome::Converted;
}

Outcome Converter::encode(const Task& task) {
    Input in;
    std::string reason;
    if (!in.open(task.input, reason)) return fail(in.name(), reason);
    ReadBuffer file;
    BmpPicture picture;
    if (!readBmpFile(in, file, reason) || !picture.read(file.data(), file.size(), reason)) {
        return fail(in.name(), reason);
    }
    if (in.isFile(task.output)) return fail(task.output, kOutputIsInput);
    OutputFile out(task.output);
    if (!out.open(reason)) return fail(task.output, reason);
    const int status =
        dorvex_encoder_encode_stream(encoder_, &picture.picture(), OutputFile::writeCallback, &out);
    if (status == DORVEX_ERR_WRITE) {
        return fail(task.output, out.writeFailure().empty() ? "could not write output file"
                                                            : out.writeFailure());
    }
    if (status == DORVEX_ERR_NO_MEMORY) return fail(in.name(), "not enough memory for the image");
    if (status != DORVEX_OK) return fail(in.name(), dorvex_status_text(status));
    if (!out.commit(reason)) return fail(task.output, reason);
    return Outcome::Converted;
}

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
    frame.file.clear();
    if (!readBmpFile(in, frame.file, reason) ||
        !frame.picture.read(frame.file.data(), frame.file.size(), reason, true,
                            previous ? &previous->picture : nullptr)) {
        printError(in.name(), reason);
        return false;
    }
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

int writeAnimation(const std::vector<std::string>& inputs, const std::string& output,
                   const AnimationChoice& choice, std::string& current) {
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
    setup.loop_count = choice.loops;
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
        frame.delay = choice.delay;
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
