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
namespace {

constexpr char kOutputIsInput[] = "is the input file; not overwritten";

// The first bytes of an input that are kept to say where it ends, should it end
// before its image.
constexpr std::size_t kKeptBytes = 65536;

// An input that is not a regular file may never end. Before its image it may hold
// this much (colour tables and extensions); the image's data may then take two bytes
// a pixel and a mebibyte more, well beyond what the widest codes need (a byte and a
// half a pixel when every code gives one pixel).
constexpr std::uint64_t kMostBeforeImage = std::uint64_t{64} << 20;
constexpr std::uint64_t kImageDataSlack = std::uint64_t{1} << 20;

struct DorvexFree {
    void operator()(void* memory) const { dorvex_free(memory); }
};

Outcome fail(const std::string& file, const std::string& reason) {
    printError(file, reason);
    return Outcome::Failed;
}

std::string pixelsText(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Why the decoder gave `status` for `in`, in words.
std::string decodeFailure(int status, const Input& in, const dorvex_info& info) {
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
    // An animation from a stream is kept whole, for the second walk over its frames.
    in.keep(frames_.frames && !in.regular() ? kMostAnimationBytes : kKeptBytes);
    if (!in.regular()) {
        in.limit(kMostBeforeImage, "no image within the first " +
                                       std::to_string(kMostBeforeImage >> 20) +
                                       " MiB of the input; stopped reading");
    }
    dorvex_info info{};
    info.size = sizeof info;
    int status = dorvex_decoder_get_info(decoder_, &info);
    if (status != DORVEX_OK) return fail(in.name(), decodeFailure(status, in, info));
    if (frames_.frames) return decodeFrames(decoder_, in, task, frames_);
    in.keep(0);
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
    status = dorvex_decode_dib(decoder_, &dib, &size);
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
        dorvex_damage damage{};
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
        dorvex_encode_stream(encoder_, &picture.picture(), OutputFile::writeCallback, &out);
    if (status == DORVEX_ERR_WRITE) {
        return fail(task.output, out.writeFailure().empty() ? "could not write output file"
                                                            : out.writeFailure());
    }
    if (status == DORVEX_ERR_NO_MEMORY) return fail(in.name(), "not enough memory for the image");
    if (status != DORVEX_OK) return fail(in.name(), dorvex_status_text(status));
    if (!out.commit(reason)) return fail(task.output, reason);
    return Outcome::Converted;
}

}  // namespace dvx::tool
