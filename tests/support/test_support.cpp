/*
 * Makes the inputs for codec tests and brings the results of different decoders into one form. A
 * generated Picture is laid out as a DIB for the encoder, while stored references, giflib's output
 * and the library's own DIB all become an Image, with a 256-entry RGB table and unpadded rows from
 * the top, so that tests can compare them directly. The rest handles files, a temporary folder
 * made on first use and removed at exit, and the process-wide message handler, which a
 * ReportCapture borrows and gives back.
 */
#include "support/test_support.h"

#include <gif_lib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>

#include "dorvex_legacy.h"

namespace dvx::test {

// The same arguments give the same picture, since everything comes from one seeded generator. The
// palette draws from it first, one value a colour, so changing that loop also changes every Random
// picture. bpp must be 1 to 8: the ramp divides by colours - 1, and indices are stored as bytes.
Picture makePicture(int width, int height, int bpp, Fill fill, std::uint32_t seed) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bpp = bpp;
    const int colours = 1 << bpp;
    std::mt19937 rng(seed);
    p.rgb.resize(3 * colours);
    for (int i = 0; i < colours; ++i) {
        // Red rises and blue falls evenly over the palette: at 2 bits red is 0, 85, 170, 255.
        p.rgb[3 * i + 0] = static_cast<std::uint8_t>(i * 255 / (colours - 1));
        p.rgb[3 * i + 1] = static_cast<std::uint8_t>(rng());
        p.rgb[3 * i + 2] = static_cast<std::uint8_t>(255 - i * 255 / (colours - 1));
    }
    p.pixels.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int v = 0;
            switch (fill) {
                case Fill::Flat:
                    v = static_cast<int>(seed);
                    break;
                case Fill::Gradient:
                    v = (x + 2 * y) / 3;
                    break;
                case Fill::Random:
                    // Sixteen bits keep the value non-negative as an int, so the remainder below
                    // is a valid index.
                    v = static_cast<int>(rng() & 0xFFFF);
                    break;
                case Fill::Stripes:
                    // 37 is odd and the palette size a power of two, so stripes one step apart
                    // always differ in index.
                    v = (x / 7 + y / 5) * 37;
                    break;
            }
            p.pixels[std::size_t(y) * width + x] = static_cast<std::uint8_t>(v % colours);
        }
    }
    return p;
}

Bytes encoderDib(const Picture& p) {
    const int colours = 1 << p.bpp;
    // The pixels follow the 40-byte header and 4 bytes a colour: offset 48 at 1 bit, 1064 at 8
    // bits.
    const std::size_t pixelsAt = 40 + 4 * std::size_t(colours);
    Bytes dib(pixelsAt + p.pixels.size(), 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, static_cast<std::uint32_t>(p.width));
    put32(8, static_cast<std::uint32_t>(p.height));
    dib[12] = 1;
    dib[14] = static_cast<std::uint8_t>(p.bpp);
    for (int i = 0; i < colours; ++i) {
        // A palette entry is stored blue, green, red; its fourth byte stays zero from the buffer's
        // initial fill.
        dib[40 + 4 * i + 0] = p.rgb[3 * i + 2];
        dib[40 + 4 * i + 1] = p.rgb[3 * i + 1];
        dib[40 + 4 * i + 2] = p.rgb[3 * i + 0];
    }
    // Picture row 0 goes last: with height 3 it lands in DIB row 2. Each pixel takes a whole byte
    // whatever the bit depth.
    for (int y = 0; y < p.height && p.width > 0; ++y) {
        std::memcpy(dib.data() + pixelsAt + std::size_t(p.height - 1 - y) * p.width,
                    p.pixels.data() + std::size_t(y) * p.width, p.width);
    }
    return dib;
}

std::optional<Image> readRef(const std::string& path) {
    Bytes b = readFile(path);
    if (b.size() < 8 + 768) return std::nullopt;
    Image im;
    auto get32 = [&](std::size_t at) {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
               std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
    };
    im.width = get32(0);
    im.height = get32(4);
    im.rgb.assign(b.begin() + 8, b.begin() + 8 + 768);
    im.pixels.assign(b.begin() + 8 + 768, b.end());
    // The pixel count must match the size exactly, so a cut or overlong reference is refused.
    if (im.pixels.size() != std::size_t(im.width) * im.height) return std::nullopt;
    return im;
}

std::uint32_t interlacedRow(std::uint32_t line, std::uint32_t height) {
    static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        // Without the comparison the unsigned subtraction would wrap for images shorter than a
        // pass's first row.
        std::uint32_t n =
            kStart[pass] < height ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (line < n) return kStart[pass] + line * kStep[pass];
        line -= n;
    }
    return height;
}

std::optional<GiflibResult> giflibDecode(const std::string& path) {
    int error = 0;
    GifFileType* g = DGifOpenFileName(path.c_str(), &error);
    if (!g) return std::nullopt;
    GiflibResult r;
    GifRecordType type;
    bool found = false;
    while (!found && DGifGetRecordType(g, &type) == GIF_OK) {
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(g) != GIF_OK) break;
            found = true;
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext;
            if (DGifGetExtension(g, &code, &ext) != GIF_OK) break;
            // Each extension is read to its last sub-block so that the next record type is read
            // from the right place.
            while (ext && DGifGetExtensionNext(g, &ext) == GIF_OK) {
            }
        } else {
            break;
        }
    }
    if (!found) {
        DGifCloseFile(g, &error);
        return std::nullopt;
    }
    Image& im = r.image;
    im.width = static_cast<std::uint32_t>(g->Image.Width);
    im.height = static_cast<std::uint32_t>(g->Image.Height);
    // A local colour table takes precedence over the global one; with neither, the table stays
    // black.
    ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (map) {
        for (int i = 0; i < map->ColorCount && i < 256; ++i) {
            im.rgb[3 * i + 0] = map->Colors[i].Red;
            im.rgb[3 * i + 1] = map->Colors[i].Green;
            im.rgb[3 * i + 2] = map->Colors[i].Blue;
        }
    }
    // Rows that are never decoded keep index 0.
    im.pixels.assign(std::size_t(im.width) * im.height, 0);
    Bytes line(im.width + 1);
    r.complete = true;
    for (std::uint32_t k = 0; k < im.height; ++k) {
        if (DGifGetLine(g, line.data(), static_cast<int>(im.width)) != GIF_OK) {
            r.complete = false;
            break;
        }
        std::uint32_t row = g->Image.Interlace ? interlacedRow(k, im.height) : k;
        if (im.width > 0) {
            std::memcpy(im.pixels.data() + std::size_t(row) * im.width, line.data(), im.width);
        }
        // Counted in file order: 3 rows of an interlaced image of height 10 are rows 0, 8 and 4,
        // not the top three.
        ++r.rows;
    }
    DGifCloseFile(g, &error);
    return r;
}

// Expects 8-bit pixels, a full 256-entry palette and rows padded to 4 bytes, so it is not the
// inverse of encoderDib, whose rows are unpadded.
Image imageFromDib(const std::uint8_t* dib) {
    Image im;
    auto get32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, dib + at, 4);
        return v;
    };
    im.width = get32(4);
    im.height = get32(8);
    for (int i = 0; i < 256; ++i) {
        im.rgb[3 * i + 0] = dib[40 + 4 * i + 2];
        im.rgb[3 * i + 1] = dib[40 + 4 * i + 1];
        im.rgb[3 * i + 2] = dib[40 + 4 * i + 0];
    }
    // Rounds up to a multiple of 4: width 5 takes 8 bytes a row.
    const std::size_t stride = (im.width + 3) & ~3u;
    im.pixels.resize(std::size_t(im.width) * im.height);
    for (std::uint32_t y = 0; y < im.height && im.width > 0; ++y) {
        std::memcpy(im.pixels.data() + std::size_t(y) * im.width,
                    dib + 1064 + (im.height - 1 - y) * stride, im.width);
    }
    return im;
}

std::optional<Image> dorvexDecode(const std::string& path) {
    HGLOBAL h = GIF_FILE_TO_DIB(path.c_str());
    if (!h) return std::nullopt;
    auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
    // The pixels are copied out before the block is unlocked and freed.
    Image im = imageFromDib(dib);
    GlobalUnlock(h);
    GlobalFree(h);
    return im;
}

// A file that cannot be opened gives the same empty result as an empty file.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::map<std::string, std::string>> readTsv(const std::string& path) {
    std::vector<std::map<std::string, std::string>> rows;
    std::ifstream f(path);
    std::string line;
    std::vector<std::string> header;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        if (header.empty()) {
            header = cells;
            continue;
        }
        auto& row = rows.emplace_back();
        for (std::size_t i = 0; i < header.size(); ++i)
            row[header[i]] = i < cells.size() ? cells[i] : "";
    }
    return rows;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool fileExists(const std::string& path) {
    // Any kind of entry counts, including folders and devices.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {
std::string& tempDirPath() {
    static std::string dir;
    return dir;
}
pid_t tempDirOwner = 0;

// Every test runs in a process of its own, so a folder left behind per process
// soon fills the temporary folder. A forked child that happens to exit normally
// must not take its parent's folder with it.
void removeTempDir() {
    if (::getpid() != tempDirOwner) return;
    std::error_code ignored;
    std::filesystem::remove_all(tempDirPath(), ignored);
}
}  // namespace

std::string tempDir() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorvex-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
        buf.push_back('\0');
        // On failure the path stays empty, and later calls return it empty without trying again.
        if (!::mkdtemp(buf.data())) return;
        tempDirPath() = buf.data();
        tempDirOwner = ::getpid();
        // Registered after the path string is first used, so that string is destroyed only after
        // removeTempDir has run.
        std::atexit(removeTempDir);
    });
    return tempDirPath();
}

namespace {
void capture(const char* text, const char* caption, unsigned style, void* context) {
    auto* self = static_cast<ReportCapture*>(context);
    Report r;
    r.text = text;
    if (caption) r.caption = caption;
    r.style = style;
    self->reports.push_back(std::move(r));
}
}  // namespace

ReportCapture::ReportCapture() {
    // Saves the handler and context it replaces, so captures can nest, provided they end in
    // reverse order. The handler holds this object's address, which is why it cannot be copied.
    previous_ = dorvex_set_message_handler(capture, this, &previousContext_);
}
ReportCapture::~ReportCapture() {
    dorvex_set_message_handler(previous_, previousContext_, nullptr);
}

int runPython(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 '" DORVEX_SOURCE_DIR "/tests/support/" + script + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    int status = std::system(command.c_str());
    // A command that did not exit normally gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace dvx::test
