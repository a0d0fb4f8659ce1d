// SPDX-License-Identifier: MIT
#include "info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bmp.h"
#include "console.h"
#include "dorvex.h"
#include "gif_inspect.h"
#include "input.h"
#include "output_file.h"

namespace dvx::tool {
namespace {

// Prints a readable description of a GIF or BMP file, one aligned name and value a line.
// describeFile opens the path or duplicates standard input, works out how many bytes are left, and
// hands the open file to describeStream, which reads the first bytes and picks describeGif or
// describeBmp by signature. A GIF is walked twice: inspectGif goes over its blocks, then
// describeFrames decodes frames from the same bytes, so the input must be rewound or held in
// memory in between. Damage in a recognised file is printed as part of the description and still
// counts as success.
void field(std::FILE* out, const char* name, const std::string& value) {
    std::fprintf(out, "  %-19s %s\n", (std::string(name) + ":").c_str(), value.c_str());
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string size(unsigned width, unsigned height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

std::string colourTable(unsigned colours) {
    return colours == 0 ? "none" : plural(colours, "colour", "colours");
}

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// A stream is kept in memory for the walk over its frames, up to this much.
constexpr std::size_t kMostKept = std::size_t{1} << 30;

struct DecoderFree {
    void operator()(dorvex_decoder* d) const { dorvex_decoder_free(d); }
};

// Bytes that arrived before an error are returned first; -1 is given only when nothing was read
// and the error flag is set, so 0 means the end of the file.
std::ptrdiff_t DORVEX_CALL readFromFile(void* file, void* buffer, std::size_t size) {
    auto* f = static_cast<std::FILE*>(file);
    const std::size_t got = std::fread(buffer, 1, size, f);
    return got == 0 && std::ferror(f) ? -1 : static_cast<std::ptrdiff_t>(got);
}

// Whole-number arithmetic keeps the value exact: 1234 gives "12.34 s", and 7 gives "0.07 s" with
// its leading zero.
std::string seconds(std::uint64_t hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02u s",
                  static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned>(hundredths % 100));
    return text;
}

std::string disposalName(int disposal) {
    // The reserved values as browsers take them: 4 as previous, 5 to 7 as keep.
    static constexpr const char* kNames[] = {"none",
                                             "keep",
                                             "background",
                                             "previous",
                                             "reserved, shown as previous",
                                             "reserved, shown as keep",
                                             "reserved, shown as keep",
                                             "reserved, shown as keep"};
    // The mask keeps the index within the eight names, while the number printed is the one passed
    // in: 3 gives "3 (previous)".
    return std::to_string(disposal) + " (" + kNames[disposal & 7] + ")";
}

// The frames as the library walks them, each decoded to find where its data is
// damaged (as indices: the screen is not composited): the loop count, the total of
// the delays, a line a frame and where the walk ended, which `blocks` (the block
// walk over the same bytes) places when it stopped at the same byte. Nothing when
// the walk finds no first frame (the block walk says why).
void describeFrames(dorvex_decoder* d, const GifInfo& blocks, std::FILE* out) {
    dorvex_frame_info f = dorvex_frame_info_init();
    int status = dorvex_decoder_next_frame(d, &f);
    if (status != DORVEX_OK) return;
    // Lines are collected because the loop count, duration and number of frames are printed above
    // them and are known only after the walk.
    std::vector<std::string> lines;
    std::vector<std::uint8_t> indices;
    std::uint64_t duration = 0;
    std::string ended;
    for (; status == DORVEX_OK; status = dorvex_decoder_next_frame(d, &f)) {
        const std::string rectangle =
            size(f.width, f.height) + " at " + std::to_string(f.left) + "," + std::to_string(f.top);
        std::string control = "no graphic control";
        if (f.control) {
            control = "delay " + seconds(f.delay) + ", disposal " + disposalName(f.disposal) +
                      ", transparent " +
                      (f.transparent < 0 ? std::string("none") : std::to_string(f.transparent));
            if (f.user_input) control += ", waits for input";
        }
        const std::string table = f.colours == 0 ? "no colour table"
                                  : f.local_table
                                      ? "local " + plural(f.colours, "colour", "colours")
                                      : "global " + plural(f.colours, "colour", "colours");
        // Added before the decode, so a frame that is too large or damaged still has its line and
        // counts in the total.
        lines.push_back(rectangle + ", " + control + ", " + table + ", " +
                        (f.interlaced ? "interlaced" : "not interlaced"));
        duration += f.delay;

        const std::string which = "frame " + std::to_string(f.index);
        // Widened before multiplying: 65535 x 65535 is 4294836225, more than a signed 32-bit int
        // holds.
        const std::uint64_t pixels = std::uint64_t{f.width} * f.height;
        if (pixels > DORVEX_DEFAULT_MAX_PIXELS) {
            ended = which + " is " + size(f.width, f.height) +
                    " pixels, more than the decoder's limit: the walk stops there";
            // The status is still DORVEX_OK here, so none of the checks after the loop replaces
            // this ending.
            break;
        }
        indices.resize(static_cast<std::size_t>(pixels));
        status = dorvex_decoder_decode_frame_indices(d, indices.data(), indices.size(), f.width, 0);
        if (status == DORVEX_DAMAGED) {
            dorvex_damage damage = dorvex_damage_init();
            dorvex_decoder_get_damage(d, &damage);
            ended = which + " is damaged: " + damageWhat(damage) + "; the walk ends there";
            break;
        }
        if (status < 0) {
            ended = which + ": " +
                    (status == DORVEX_ERR_BUDGET ? budgetText() : dorvex_status_text(status)) +
                    "; the walk ends there";
            break;
        }
    }
    dorvex_animation_info a = dorvex_animation_info_init();
    dorvex_decoder_get_animation(d, &a);
    if (status == DORVEX_ERR_READ) {
        ended =
            "could not read the file; the walk ends after frame " + std::to_string(a.frames - 1);
    } else if (status == DORVEX_END && a.trailer) {
        ended = "ends at the trailer";
    } else if (status == DORVEX_END) {
        dorvex_damage end = dorvex_damage_init();
        dorvex_decoder_get_damage(d, &end);
        ended = walkEnd(end, a.frames);
        if (end.kind == DORVEX_DAMAGE_STRAY && blocks.stray >= 0 && blocks.images == a.frames) {
            char at[64];
            std::snprintf(at, sizeof at, " (0x%02X at offset %llu)", blocks.stray,
                          static_cast<unsigned long long>(blocks.strayOffset));
            ended += at;
        }
    }
    field(out, "loop count",
          a.loop_count < 0    ? std::string("none (plays once)")
          : a.loop_count == 0 ? std::string("0 (for ever)")
                              : std::to_string(a.loop_count));
    field(out, "duration", seconds(duration) + " (the frames' delays added up)");
    field(out, "frames", std::to_string(lines.size()));
    for (std::size_t k = 0; k < lines.size(); ++k) {
        field(out, ("frame " + std::to_string(k)).c_str(), lines[k]);
    }
    field(out, "frame walk", ended);
}

// False, with `reason` set, only when no decoder can be made or inspectGif refuses the input. A
// `fileBytes` of 0 selects the stream path, which also takes a regular file with 0 bytes left by
// its reported size.
bool describeGif(const std::string& path, std::FILE* in, const std::uint8_t* head,
                 std::size_t headBytes, std::uint64_t fileBytes, std::FILE* out,
                 std::string& reason) {
    // The frames are walked a second time: a regular file from its start again, a
    // stream from a copy in memory.
    const std::unique_ptr<dorvex_decoder, DecoderFree> decoder(dorvex_decoder_new());
    if (!decoder) {
        reason = "not enough memory";
        return false;
    }
    // The head has already been read, so the GIF starts that far back: position 1000 with a head
    // of 100 gives 900. A failed ftell gives a negative start, which is tested before the seek.
    const long start = fileBytes > 0 ? std::ftell(in) - static_cast<long>(headBytes) : -1;
    std::vector<std::uint8_t> kept;
    std::FILE* rest = in;
    if (fileBytes == 0) {
        kept.assign(head, head + headBytes);
        std::uint8_t chunk[65536];
        // The size is tested before each read, so the copy may pass kMostKept by up to 65535 bytes
        // before the loop stops.
        for (std::size_t n;
             kept.size() < kMostKept && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
            kept.insert(kept.end(), chunk, chunk + n);
        }
        // inspectGif gets the head on its own, so this stream must begin after it; null when
        // nothing follows the head.
        rest = kept.size() > headBytes
                   ? fmemopen(kept.data() + headBytes, kept.size() - headBytes, "rb")
                   : nullptr;
    }
    GifInfo info;
    const bool gif = inspectGif(rest, head, headBytes, fileBytes, info, reason);
    // Closes the memory stream only: `in` belongs to the caller and is needed again for the
    // frames.
    if (rest && rest != in) std::fclose(rest);
    if (!gif) return false;
    std::fprintf(out, "%s: GIF%s, %s\n", path.c_str(), info.version.c_str(),
                 plural(info.fileBytes, "byte", "bytes").c_str());
    // With the header cut short there are no screen fields to show. The match is on the exact text
    // of the problem.
    if (info.problem != "file ends inside the GIF header") {
        field(out, "screen", size(info.screenWidth, info.screenHeight));
        if (info.images > 0) {
            // The frames are composited on the screen grown to the first image's right
            // and bottom edges, as dorvex_animation_info's canvas says.
            const GifImageInfo& first = info.first;
            // A screen 100 wide with a first image 50 wide at left 80 gives max(100, 130) = 130,
            // so a canvas line is printed.
            const unsigned width = std::max(info.screenWidth, first.left + first.width);
            const unsigned height = std::max(info.screenHeight, first.top + first.height);
            if (width != info.screenWidth || height != info.screenHeight) {
                field(out, "canvas",
                      size(width, height) +
                          " (the screen grown to the first frame, as browsers show it)");
            }
        }
        std::string global = colourTable(info.globalColours);
        if (info.globalColours) global += ", background " + std::to_string(info.background);
        field(out, "global colours", global);
        field(out, "images", std::to_string(info.images));
    }
    if (info.images > 0) {
        const GifImageInfo& first = info.first;
        field(out, "first image",
              size(first.width, first.height) + " at " + std::to_string(first.left) + "," +
                  std::to_string(first.top));
        field(out, "interlaced", first.interlaced ? "yes" : "no");
        field(out, "local colours", colourTable(first.localColours));
        field(out, "LZW code size", std::to_string(first.codeSize));
        field(out, "image data", plural(first.dataBytes, "byte", "bytes"));
    }
    std::string extensions;
    for (const auto& [name, count] : info.extensions) {
        if (!extensions.empty()) extensions += ", ";
        extensions += name;
        if (count > 1) extensions += " x" + std::to_string(count);
    }
    field(out, "extensions", extensions.empty() ? "none" : extensions);
    if (info.strayBeforeImage > 0) {
        const bool one = info.strayBeforeImage == 1;
        field(
            out, "stray bytes",
            plural(info.strayBeforeImage, "byte", "bytes") +
                (one ? " that starts no block, at offset " : " that start no block, from offset ") +
                std::to_string(info.strayBeforeImageOffset) +
                ", passed over before the first image (as decode does)");
    }
    if (info.bytesAfterTrailer > 0) {
        field(out, "after trailer", plural(info.bytesAfterTrailer, "byte", "bytes"));
    }
    if (info.images > 0) {
        // The block walk has used up the input: a stream is replayed from its copy, a regular file
        // is sought back to its start. If that seek fails, the frame lines are left out.
        if (fileBytes == 0) {
            dorvex_decoder_set_memory(decoder.get(), kept.data(), kept.size());
            describeFrames(decoder.get(), info, out);
        } else if (start >= 0 && std::fseek(in, start, SEEK_SET) == 0) {
            dorvex_decoder_set_stream(decoder.get(), readFromFile, in);
            describeFrames(decoder.get(), info, out);
        }
    }
    if (!info.problem.empty()) field(out, "damage", info.problem);
    return true;
}

// Returns true on every path: a header that cannot be parsed, or pixel data cut short, becomes a
// damage line. The fields come from the head alone.
bool describeBmp(const std::string& path, const std::uint8_t* head, std::size_t headBytes,
                 std::uint64_t fileBytes, std::FILE* out) {
    BmpHeader h;
    std::string reason;
    if (!parseBmpHeader(head, headBytes, h, reason)) {
        std::fprintf(out, "%s: BMP, %s\n", path.c_str(),
                     plural(fileBytes, "byte", "bytes").c_str());
        field(out, "damage", reason);
        return true;
    }
    std::fprintf(out, "%s: BMP, %s (%u bytes), %s\n", path.c_str(),
                 headerKindName(h.headerBytes).c_str(), h.headerBytes,
                 plural(fileBytes, "byte", "bytes").c_str());
    // In 64 bits even -2147483648 can be negated without overflow. A negative height means the top
    // row is stored first.
    const std::int64_t height = h.height;
    field(out, "size",
          std::to_string(h.width) + " x " + std::to_string(height < 0 ? -height : height) +
              (height < 0 ? ", top row first" : ", bottom row first"));
    field(out, "bits per pixel", std::to_string(h.bitCount));
    field(out, "planes", std::to_string(h.planes));
    // The 12-byte header ends with the bit count, so the fields below exist only in longer ones.
    if (h.headerBytes > 12) {
        field(out, "compression", compressionName(h.compression, h.headerBytes));
        field(out, "image size", plural(h.sizeImage, "byte", "bytes"));
        field(out, "resolution",
              std::to_string(h.xPelsPerMeter) + " x " + std::to_string(h.yPelsPerMeter) +
                  " pixels per metre");
        field(out, "colours used", std::to_string(h.clrUsed));
        field(out, "colours important", std::to_string(h.clrImportant));
    }
    if (h.hasMasks) {
        field(out, "masks",
              "red " + hex32(h.masks[0]) + ", green " + hex32(h.masks[1]) + ", blue " +
                  hex32(h.masks[2]) + ", alpha " + hex32(h.masks[3]));
    }
    if (h.bitCount <= 8) field(out, "colour table", colourTable(h.paletteEntries));
    field(out, "pixels at", "byte " + std::to_string(h.pixelOffset));
    field(out, "size field", plural(h.bfSize, "byte", "bytes"));

    const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    // Held at UINT64_MAX where the sum would overflow. An offset of 1078 with 50 rows of 100 bytes
    // needs 1078 + 5000 = 6078. Testing rows first keeps 0 out of the division.
    const std::uint64_t needed = rows != 0 && h.rowBytes > (UINT64_MAX - h.pixelOffset) / rows
                                     ? UINT64_MAX
                                     : h.pixelOffset + h.rowBytes * rows;
    if (h.compression == 0 && needed > fileBytes) {
        field(out, "damage",
              "file ends inside the pixel data (" + plural(needed, "byte", "bytes") + " needed)");
    }
    return true;
}

}  // namespace

bool describeFile(const std::string& name, std::FILE* out) {
    const bool standardInput = name == kStandardInput;
    const std::string path = standardInput ? kStandardInputName : name;
    // Standard input is duplicated so that fclose below closes the copy and leaves descriptor 0
    // open. Both share one file offset.
    const int fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        // errno is turned into text before the close, which could change it.
        printError(path, "could not open file: " + systemError(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    struct stat st {};
    // When fstat fails the cleared mode is neither a directory nor a regular file, so the input is
    // read as a stream.
    if (fstat(fd, &st) != 0) st.st_mode = 0;
    if (S_ISDIR(st.st_mode)) {
        std::fclose(f);
        printError(path, "is a directory");
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    // Redirected standard input may stand partway into its file: at offset 200 of 1000 bytes, 800
    // are left. A failed seek or an offset past the end gives 0.
    const off_t at = regular && standardInput ? lseek(fd, 0, SEEK_CUR) : 0;
    const std::uint64_t size =
        regular && at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    std::string reason;
    const bool described = describeStream(path, f, regular, size, out, reason);
    std::fclose(f);
    if (!described) printError(path, reason);
    return described;
}

// The head is read once and passed on, so nothing has to be pushed back on a pipe. Three bytes
// settle GIF and two settle BMP.
bool describeStream(const std::string& path, std::FILE* f, bool regular, std::uint64_t size,
                    std::FILE* out, std::string& reason) {
    std::uint64_t fileBytes = regular ? size : 0;
    // Enough for the largest bitmap header and its bit-field masks.
    std::uint8_t head[kMaxHeadBytes];
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    const bool gif = got >= 3 && std::memcmp(head, "GIF", 3) == 0;
    const bool bmp = got >= 2 && head[0] == 'B' && head[1] == 'M';
    if (bmp && !regular) {
        // A stream: its length is what it holds.
        std::uint8_t chunk[65536];
        // Counting starts from the head already read. Draining the stream does no harm, as
        // describeBmp works from the head.
        fileBytes = got;
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) fileBytes += n;
    }
    if (gif) return describeGif(path, f, head, got, fileBytes, out, reason);
    if (bmp) return describeBmp(path, head, got, fileBytes, out);
    reason = got == 0 ? "empty file, neither GIF nor BMP" : "neither a GIF nor a BMP file";
    return false;
}

}  // namespace dvx::tool
