#include "info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bmp.h"
#include "console.h"
#include "gif_inspect.h"
#include "input.h"
#include "output_file.h"

namespace dvx::tool {
namespace {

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

bool describeGif(const std::string& path, std::FILE* in, const std::uint8_t* head,
                 std::size_t headBytes, std::uint64_t fileBytes, std::FILE* out,
                 std::string& reason) {
    GifInfo info;
    if (!inspectGif(in, head, headBytes, fileBytes, info, reason)) return false;
    std::fprintf(out, "%s: GIF%s, %s\n", path.c_str(), info.version.c_str(),
                 plural(info.fileBytes, "byte", "bytes").c_str());
    if (info.problem != "file ends inside the GIF header") {
        field(out, "screen", size(info.screenWidth, info.screenHeight));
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
    if (info.bytesAfterTrailer > 0) {
        field(out, "after trailer", plural(info.bytesAfterTrailer, "byte", "bytes"));
    }
    if (!info.problem.empty()) field(out, "damage", info.problem);
    return true;
}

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
    const std::int64_t height = h.height;
    field(out, "size",
          std::to_string(h.width) + " x " + std::to_string(height < 0 ? -height : height) +
              (height < 0 ? ", top row first" : ", bottom row first"));
    field(out, "bits per pixel", std::to_string(h.bitCount));
    field(out, "planes", std::to_string(h.planes));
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
    const int fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    std::FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        printError(path, "could not open file: " + systemError(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) st.st_mode = 0;
    if (S_ISDIR(st.st_mode)) {
        std::fclose(f);
        printError(path, "is a directory");
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    const off_t at = regular && standardInput ? lseek(fd, 0, SEEK_CUR) : 0;
    const std::uint64_t size =
        regular && at >= 0 && at <= st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
    std::string reason;
    const bool described = describeStream(path, f, regular, size, out, reason);
    std::fclose(f);
    if (!described) printError(path, reason);
    return described;
}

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
        fileBytes = got;
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) fileBytes += n;
    }
    if (gif) return describeGif(path, f, head, got, fileBytes, out, reason);
    if (bmp) return describeBmp(path, head, got, fileBytes, out);
    reason = got == 0 ? "empty file, neither GIF nor BMP" : "neither a GIF nor a BMP file";
    return false;
}

}  // namespace dvx::tool
