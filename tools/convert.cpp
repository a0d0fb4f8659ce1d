// SPDX-License-Identifier: MIT
#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "animate.h"
#include "bmp.h"
#include "console.h"
#include "frames.h"
#include "gif_inspect.h"
#include "input.h"
#include "jpeg.h"
#include "output_file.h"
#include "png.h"
#include "y4m.h"

namespace dvx::tool {

// Returns the outcome so that a caller can report and leave in one statement.
Outcome fail(const std::string& file, const std::string& reason) {
    printError(file, reason);
    return Outcome::Failed;
}

namespace {

// The first bytes of an input that are kept to say where it ends, should it end
// before its image.
constexpr std::size_t kKeptBytes = 65536;

// Why the decoder gave `status` for `in`, in words.
std::string decodeFailure(int status, const Input& in, const dorvex_image_info& info) {
    // Only the first bytes of the input, up to the number asked for with keep(); the cases below
    // must not take them for the whole file.
    const std::vector<std::uint8_t>& kept = in.kept();
    switch (status) {
        case DORVEX_ERR_NOT_GIF:
            return kept.size() >= 2 && kept[0] == 'B' && kept[1] == 'M'
                       ? "not a GIF file (it is a BMP file: use 'dorvex encode')"
                       : "not a GIF file";
        case DORVEX_ERR_TRUNCATED: {
            // Where it ends, when all of it was kept.
            std::string where;
            // Equal counts mean that nothing was read beyond the kept bytes. Otherwise the end of
            // the input is not among them, and the general wording is used.
            if (kept.size() == in.bytesRead()) where = explainTruncation(kept.data(), kept.size());
            return where.empty() ? "file ends before the image data" : where;
        }
        case DORVEX_ERR_NO_IMAGE:
            return "no image in file";
        case DORVEX_ERR_READ:
            // The input's own reason, such as a limit reached, says more than the library's text
            // for a failed read.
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
    // Relies on CUT and CODE_SIZE being the lowest and highest kinds. A kind outside that range
    // gets the general wording instead of being passed to damageWhat().
    if (damage.kind < DORVEX_DAMAGE_CUT || damage.kind > DORVEX_DAMAGE_CODE_SIZE) {
        return "damaged image data";
    }
    bool lines = false;
    const std::string what = damageWhat(damage, &lines);
    return "damaged image: " + what +
           (lines ? " (the rest of the bitmap is zero)" : " (the bitmap is all zero)");
}

}  // namespace

// Each failure returns before commit(), the last step, so the target is replaced only by a
// complete image.
bool writeImage(const std::string& target, const std::uint8_t* dib, std::size_t size, bool png,
                int transparent, std::string& reason) {
    OutputFile out(target);
    if (!out.open(reason)) return false;
    if (png) {
        if (!writePng(out, dib, size, transparent, reason)) return false;
    } else {
        // A BMP file is this header followed by the DIB unchanged; both go out in one write.
        std::uint8_t fileHeader[kFileHeaderBytes];
        makeFileHeader(dib, size, fileHeader);
        if (!out.write(fileHeader, sizeof fileHeader, dib, size, reason)) return false;
    }
    return out.commit(reason);
}

// Goes on from whatever `file` already holds, such as the bytes readSignature() left there. First
// the headers are completed, then the rest is read up to the length they give. An input that ends
// early still returns true with fewer bytes held, and it is for the reader of the bitmap to judge
// them.
bool readBmpFile(Input& in, ReadBuffer& file, std::string& reason) {
    file.reserve(kMaxHeadBytes);
    for (;;) {
        // Asked again on each round, because how many header bytes are needed depends on those
        // read so far.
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
        // A short read is the end of the input; the parser below then decides whether the headers
        // suffice.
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
    // Keeps the sums and the signed byte count of a read within range; convert() reports the
    // exception as a lack of memory.
    if (total > SIZE_MAX / 2) throw std::bad_alloc();
    while (file.size() < total) {
        // A stream in growing steps, so that what is held is what came.
        const std::size_t have = file.size();
        // A stream's length is known only from its header, which may claim far more than arrives.
        // Holding 1000 bytes of a claimed 1000000, the steps are 65536, then 66536, and from there
        // the amount held doubles.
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

bool readSignature(Input& in, ReadBuffer& bitmap, std::string& reason) {
    // The buffer may hold an earlier file's bytes; clearing it keeps its room. An input shorter
    // than the signature is no failure here.
    bitmap.clear();
    if (!bitmap.readFrom(in, kSignatureBytes)) {
        reason = in.failure();
        return false;
    }
    return true;
}

dorvex_colour_options colourOptions(const ColourChoice& colours) {
    // Starts from the library's initialiser, so fields not set below keep its defaults. Zeros in
    // the choices are passed on, and stand for the library's own values.
    dorvex_colour_options options = dorvex_colour_options_init();
    options.colours = colours.colours;
    options.dither = colours.dither;
    options.dither_strength = colours.strength;
    options.quality = colours.quality;
    options.palette = DORVEX_PALETTE_AUTO;
    options.threads = colours.threads;
    return options;
}

// `bitmap` serves twice: it comes in with, or is given, the signature, and leaves holding the
// bitmap. With `signatureRead` it must hold no more than kSignatureBytes, as only that much room
// is made for the copy below.
bool readImageFile(Input& in, ReadBuffer& bitmap, bool withAlpha, int& transparent,
                   std::string& reason, bool signatureRead) {
    // Set before anything can return, so a BMP, a JPEG and a failure all leave -1.
    transparent = -1;
    // The first bytes tell the format.
    if (!signatureRead && !readSignature(in, bitmap, reason)) return false;
    // Converter::encode takes such streams out before it calls here, so this answers other
    // callers.
    if (isY4m(bitmap.data(), bitmap.size())) {
        reason = "is a YUV4MPEG2 stream: an animation of its own (give it as the only input)";
        return false;
    }
    const bool png = isPng(bitmap.data(), bitmap.size());
    // Whatever is neither PNG nor JPEG is taken for a BMP, and an unknown format fails in the
    // header check there.
    if (!png && !isJpeg(bitmap.data(), bitmap.size())) return readBmpFile(in, bitmap, reason);
    // A PNG or JPEG file is read whole, then decoded; a stream up to a limit.
    ReadBuffer file;
    // A buffer of its own, since the decoder writes its result to `bitmap`. The room must come
    // first: setSize() counts no more bytes than there is room for.
    file.reserve(kSignatureBytes);
    std::memcpy(file.data(), bitmap.data(), bitmap.size());
    file.setSize(bitmap.size());
    // Refused by its size before more is read; a file of exactly the limit passes.
    if (in.regular() && in.size() > kMostEncodedFile) {
        reason = "the file is " + std::to_string(in.size()) + " bytes; a " +
                 (png ? "PNG" : "JPEG") + " file is read whole, up to " +
                 std::to_string(kMostEncodedFile >> 20) + " MiB";
        return false;
    }
    if (!in.regular()) {
        // The signature has been read already, so its bytes are taken off what may still come.
        in.limit(kMostEncodedFile - file.size(), "the input goes on past " +
                                                     std::to_string(kMostEncodedFile >> 20) +
                                                     " MiB; stopped reading");
    }
    for (;;) {
        const std::size_t have = file.size();
        std::uint64_t step = std::max<std::size_t>(have, 65536);
        // A regular file is asked for all that remains in one read. Once its recorded size is
        // held, a read of one byte finds the end, or shows that the file has grown. A stream at
        // least doubles what is held on each round.
        if (in.regular()) step = in.size() > have ? in.size() - have : 1;
        // Checked before the addition and the cast to size_t, either of which could lose bits
        // where size_t is 32 bits wide.
        if (have + step > SIZE_MAX / 2 || step > SIZE_MAX / 2) throw std::bad_alloc();
        if (!file.readFrom(in, static_cast<std::size_t>(step))) {
            reason = in.failure();
            return false;
        }
        // Fewer bytes than asked for means the end of the input.
        if (file.size() < have + step) break;
    }
    return png ? readPng(file.data(), file.size(), withAlpha, bitmap, transparent, reason)
               : readJpeg(file.data(), file.size(), bitmap, reason);
}

Converter::Converter(Direction direction, const FrameChoice& frames,
                     const AnimationChoice& animation, const ColourChoice& colours)
    : direction_(direction), frames_(frames), animation_(animation), colours_(colours) {
    // Only the side that the direction needs is made; the other pointer stays null for the
    // converter's whole life.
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
    // The decoder outlives `in`, a local, so each task must set its stream before any other call
    // on the decoder.
    dorvex_decoder_set_stream(decoder_, Input::readCallback, &in);
    // Asked for before the first read, so that a failure below can be explained from the input's
    // first bytes; they are given up once the image information is in.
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
    // Takes over with the image information already read. The checks below concern the first image
    // only.
    if (frames_.frames) return decodeFrames(decoder_, in, task, frames_);
    if (info.width == 0 || info.height == 0) {
        return fail(in.name(), "the image is empty (" + std::to_string(info.width) + " x " +
                                   std::to_string(info.height) + " pixels)");
    }
    // Must come before writeImage(), which would replace the input.
    if (in.isFile(task.output)) return fail(task.output, kOutputIsInput);
    if (!in.regular()) {
        // Two bytes a pixel and some slack: 640 x 480 allows 614400 bytes plus kImageDataSlack.
        // One factor is widened first so that the product is not cut to 32 bits.
        const std::uint64_t most = 2 * std::uint64_t{info.width} * info.height + kImageDataSlack;
        in.limit(most, "the image data goes on past " + std::to_string(most) +
                           " bytes, more than its " + pixelsText(info.width, info.height) +
                           " can take; stopped reading");
    }

    void* dib = nullptr;
    std::size_t size = 0;
    status = dorvex_decoder_decode_dib(decoder_, &dib, &size);
    // Only negative statuses are failures. DORVEX_DAMAGED comes with a bitmap, which is written
    // like a whole one.
    if (status < 0) return fail(in.name(), decodeFailure(status, in, info));
    // The library allocated the bitmap, so dorvex_free releases it, on every return from here on.
    const std::unique_ptr<void, DorvexFree> owned(dib);
    if (!writeImage(task.output, static_cast<const std::uint8_t*>(dib), size, frames_.png, -1,
                    reason)) {
        return fail(task.output, reason);
    }
    // Reported after the write, so the warning goes only with an output that exists; a failed
    // write has returned already.
    if (status == DORVEX_DAMAGED) {
        dorvex_damage damage = dorvex_damage_init();
        dorvex_decoder_get_damage(decoder_, &damage);
        printWarning(in.name(), damageText(damage));
        return Outcome::Damaged;
    }
    return Outcome::Converted;
}

// A YUV4MPEG2 stream leaves for encodeStream(). A still picture is encoded from its exact colours
// where possible, and otherwise expanded to RGBA and reduced by the library. The output is opened
// only once the input has been read and checked.
Outcome Converter::encode(const Task& task) {
    Input in;
    std::string reason;
    if (!in.open(task.input, reason)) return fail(in.name(), reason);
    ReadBuffer file;
    // Read here rather than in readImageFile(), because a stream must be told apart first; the
    // last argument of that call says the bytes are already in `file`.
    if (!readSignature(in, file, reason)) return fail(in.name(), reason);
    if (isY4m(file.data(), file.size())) {
        return encodeStream(in, file.data(), file.size(), task.output, animation_, colours_);
    }
    if (animation_.fps) {
        return fail(in.name(), "is not a YUV4MPEG2 stream; --fps chooses among a stream's frames");
    }
    // Numbered exactly, as it always was, unless asked to reduce the colours or they
    // are more than a GIF holds.
    BmpPicture picture;
    int transparent = -1;
    if (!readImageFile(in, file, colours_.reduce, transparent, reason, true)) {
        return fail(in.name(), reason);
    }
    const bool exact = !colours_.reduce && picture.read(file.data(), file.size(), reason);
    // Too many colours is the one failure that leads on to reduction; any other is final. When
    // reduction was asked for, the exact reading is not tried at all.
    if (!exact && !colours_.reduce && !picture.tooManyColours()) return fail(in.name(), reason);
    RgbaPixels rgba;
    if (!exact) {
        if (!readRgbaPixels(file.data(), file.size(), true, transparent, rgba, reason)) {
            return fail(in.name(), reason);
        }
        if (rgba.width == 0 || rgba.height == 0) {
            return fail(in.name(),
                        "the image is empty (" + pixelsText(rgba.width, rgba.height) + ")");
        }
    }
    // Tested before the output is opened, while `in` is still open to compare with.
    if (in.isFile(task.output)) return fail(task.output, kOutputIsInput);
    OutputFile out(task.output);
    if (!out.open(reason)) return fail(task.output, reason);
    int status;
    if (exact) {
        // Both encoders write through the same callback into `out`, so the handling of the status
        // below serves either way.
        status = dorvex_encoder_encode_stream(encoder_, &picture.picture(),
                                              OutputFile::writeCallback, &out);
    } else {
        // Reduced by the library, alpha below 128 transparent.
        dorvex_rgba_picture p = dorvex_rgba_picture_init();
        p.width = rgba.width;
        p.height = rgba.height;
        p.channels = 4;
        // Borrowed, not copied: `rgba` has to live until the encoder returns. The stride is in
        // bytes, 400 for a width of 100.
        p.pixels = rgba.pixels.data();
        p.stride = std::size_t{rgba.width} * 4;
        const dorvex_colour_options options = colourOptions(colours_);
        status = dorvex_encoder_encode_rgba_stream(encoder_, &p, &options,
                                                   OutputFile::writeCallback, &out);
    }
    // A write error is blamed on the output file, the other statuses on the input.
    if (status == DORVEX_ERR_WRITE) {
        return fail(task.output, out.writeFailure().empty() ? "could not write output file"
                                                            : out.writeFailure());
    }
    if (status == DORVEX_ERR_NO_MEMORY) return fail(in.name(), "not enough memory for the image");
    if (status != DORVEX_OK) return fail(in.name(), dorvex_status_text(status));
    // The output takes its place only here; every earlier return leaves it uncommitted.
    if (!out.commit(reason)) return fail(task.output, reason);
    return Outcome::Converted;
}

}  // namespace dvx::tool
