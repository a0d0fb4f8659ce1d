// dorvex, giflib and FreeImage behind the benchmark's calls.
#include "codecs.h"

#include <FreeImage.h>
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dorvex_legacy.h"

namespace bench {

// stb_image lives in its own source file, with the library's implementation.
int stbDecode(const char* path, std::size_t* outBytes);
std::string checkStb(const std::string& path, const Picture& ref);

namespace {

// Line `k` of an interlaced image in file order is this row of the picture.
int interlacedRow(int k, int height) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        // Rows in this pass, rounded up: for height 10 the first pass gives (10 - 0 + 7) / 8 = 2.
        int rows =
            height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
        if (k < rows) return kStart[pass] + k * kStep[pass];
        // From here k counts from the start of the next pass.
        k -= rows;
    }
    // Reached when k is not below height. The callers count k up from 0 and stop below the height,
    // so they use the result as a row without testing for this.
    return -1;
}

// Walks the records up to the first image descriptor, noting the transparent index
// of a graphic control extension on the way.
bool giflibFindImage(GifFileType* g, int* transparent) {
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(g, &type) != GIF_OK) return false;
        // On success g->Image is filled in and the next DGifGetLine reads the image's first line,
        // so callers must not fetch another record in between.
        if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(g) == GIF_OK;
        if (type != EXTENSION_RECORD_TYPE) return false;
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g, &code, &ext) != GIF_OK) return false;
        // ext[0] is the length of the block and the data starts at ext[1]: flags first, the
        // transparent index at ext[4], hence the test for four bytes. When several control
        // extensions come before the image the last one wins, and one without the transparency
        // flag sets -1 again.
        if (transparent && code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
            *transparent = (ext[1] & 1) ? ext[4] : -1;
        }
        // All sub-blocks have to be consumed, or the next DGifGetRecordType would start in the
        // middle of the extension.
        while (ext) {
            if (DGifGetExtensionNext(g, &ext) != GIF_OK) return false;
        }
    }
}

std::string describePixel(int x, int y, int got, int want) {
    // Four ints of at most 11 characters and the fixed text come to 70, so nothing is cut.
    char text[96];
    std::snprintf(text, sizeof text, "pixel (%d,%d) is %d, giflib has %d", x, y, got, want);
    return text;
}

// Compares a bottom-up image of indices (any bit depth the `index` reader handles)
// with the reference, over the lines the reference decoded.
template <class IndexAt>
std::string compareIndices(const Picture& ref, IndexAt index) {
    long differing = 0;
    std::string first;
    // k runs in file order, so a file that giflib read only in part is compared on just the lines
    // it got. For an interlaced image those are spread over the whole picture.
    for (int k = 0; k < ref.rowsDecoded; ++k) {
        int y = ref.interlaced ? interlacedRow(k, ref.height) : k;
        for (int x = 0; x < ref.width; ++x) {
            int got = index(x, ref.height - 1 - y);
            int want = ref.pixels[std::size_t(y) * ref.width + x];
            if (got != want) {
                // The pixel reported is the first in file order, which for an interlaced image
                // need not be the topmost one.
                if (differing++ == 0) first = describePixel(x, y, got, want);
            }
        }
    }
    if (differing == 0) return {};
    return first + " (" + std::to_string(differing) + " pixels differ)";
}

std::string compareColours(const Picture& ref, int count, const std::uint8_t* quads,
                           int quadBytes) {
    // The bound of 256 matches the 768 bytes of ref.rgb. The caller must make sure that quads
    // holds count entries.
    for (int i = 0; i < count && i < 256; ++i) {
        const std::uint8_t* q = quads + quadBytes * i;  // blue, green, red
        if (q[2] != ref.rgb[3 * i] || q[1] != ref.rgb[3 * i + 1] || q[0] != ref.rgb[3 * i + 2]) {
            return "colour " + std::to_string(i) + " differs";
        }
    }
    return {};
}

// giflib's text for an error code; it has none for some codes.
std::string giflibError(int code) {
    const char* text = GifErrorString(code);
    return text ? text : "giflib error " + std::to_string(code);
}

// Rounds up to a depth that the FreeImage bitmaps here use: 2 and 3 become 4, and 5 to 7 become 8.
int fiBitsFor(int bpp) {
    return bpp == 1 ? 1 : bpp <= 4 ? 4 : 8;
}

}  // namespace

const char* name(Decoder d) {
    switch (d) {
        case Decoder::Giflib:
            return "giflib";
        case Decoder::Dorvex:
            return "dorvex";
        case Decoder::Stb:
            return "stb_image";
        case Decoder::FreeImage:
            return "FreeImage";
    }
    return "?";
}

const char* name(Encoder e) {
    switch (e) {
        case Encoder::Giflib:
            return "giflib";
        case Encoder::Dorvex:
            return "dorvex";
        case Encoder::FreeImage:
            return "FreeImage";
    }
    return "?";
}

// The return value only says that an image was found. If a line fails to decode, the result is
// still true, with complete false, the reason in error and rowsDecoded at the number of good
// lines, so callers that need the whole picture must test complete too.
bool referenceDecode(const std::string& path, Picture& out, std::string& error) {
    int status = 0;
    GifFileType* g = DGifOpenFileName(path.c_str(), &status);
    if (!g) {
        error = std::string("giflib cannot open it: ") + giflibError(status);
        return false;
    }
    // Clears whatever an earlier call left behind. The row counter below is only incremented, and
    // transparent must start at -1 because the search writes it only when it meets a control
    // extension.
    out = Picture{};
    if (!giflibFindImage(g, &out.transparent)) {
        // The error code has to be read before the close, which frees g.
        error = std::string("giflib finds no image: ") + giflibError(g->Error);
        DGifCloseFile(g, &status);
        return false;
    }
    out.width = g->Image.Width;
    out.height = g->Image.Height;
    out.left = g->Image.Left;
    out.top = g->Image.Top;
    out.screenWidth = g->SWidth;
    out.screenHeight = g->SHeight;
    out.interlaced = g->Image.Interlace;
    // The image's own table takes precedence over the screen's. With neither, colours stays 0 and
    // rgb stays all zero.
    const ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (map) {
        out.colours = map->ColorCount < 256 ? map->ColorCount : 256;
        for (int i = 0; i < out.colours; ++i) {
            out.rgb[3 * i] = map->Colors[i].Red;
            out.rgb[3 * i + 1] = map->Colors[i].Green;
            out.rgb[3 * i + 2] = map->Colors[i].Blue;
        }
    }
    // Rows that are never decoded keep index 0 and a rowDone of 0.
    out.pixels.assign(out.pixelCount(), 0);
    out.rowDone.assign(std::size_t(out.height), 0);
    out.complete = true;
    Bytes line(std::size_t(out.width) + 1);
    for (int k = 0; k < out.height; ++k) {
        // Each line goes through a scratch buffer and is copied only on success, so a line that
        // fails halfway leaves no partial row in the picture.
        if (DGifGetLine(g, line.data(), out.width) != GIF_OK) {
            out.complete = false;
            error = std::string("giflib stops at line ") + std::to_string(k) + ": " +
                    giflibError(g->Error);
            break;
        }
        int y = out.interlaced ? interlacedRow(k, out.height) : k;
        std::memcpy(out.pixels.data() + std::size_t(y) * out.width, line.data(), out.width);
        out.rowDone[y] = 1;
        ++out.rowsDecoded;
    }
    DGifCloseFile(g, &status);
    return true;
}

bool timedDecode(Decoder d, const char* path, std::size_t* outBytes) {
    switch (d) {
        case Decoder::Giflib:
            return bench_decode_giflib(path, outBytes) != 0;
        case Decoder::Dorvex:
            return bench_decode_dorvex(path, outBytes) != 0;
        case Decoder::Stb:
            return bench_decode_stb(path, outBytes) != 0;
        case Decoder::FreeImage:
            return bench_decode_freeimage(path, outBytes) != 0;
    }
    return false;
}

std::string checkDecoder(Decoder d, const std::string& path, const Picture& ref) {
    switch (d) {
        case Decoder::Giflib:
            // giflib produced the reference itself, so there is nothing to compare.
            return {};
        case Decoder::Stb:
            return checkStb(path, ref);
        case Decoder::Dorvex: {
            HGLOBAL h = GIF_FILE_TO_DIB(path.c_str());
            if (!h) return "no DIB";
            // The result is read as a packed DIB: a 40-byte header with the width at offset 4 and
            // the height at 8, then the colour table, then the rows from the bottom up.
            const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(h));
            std::int32_t w, hgt;
            std::memcpy(&w, dib + 4, 4);
            std::memcpy(&hgt, dib + 8, 4);
            std::string diff;
            if (w != ref.width || hgt != ref.height) {
                diff = "size " + std::to_string(w) + "x" + std::to_string(hgt);
            } else {
                // Rows are padded to a multiple of four bytes: width 5 gives (5 + 3) & ~3 = 8.
                const std::size_t stride = (std::size_t(w) + 3) & ~std::size_t{3};
                // The pixels are taken to follow a full table of 256 four-byte entries, at offset
                // 1064, however few colours the image has.
                const std::uint8_t* rows = dib + 40 + 4 * 256;
                diff = compareColours(ref, ref.colours, dib + 40, 4);
                // Indices are compared only once the colours agree, so a report names one kind of
                // difference.
                if (diff.empty()) {
                    diff = compareIndices(ref, [&](int x, int y) { return rows[y * stride + x]; });
                }
            }
            GlobalUnlock(h);
            GlobalFree(h);
            return diff;
        }
        case Decoder::FreeImage: {
            FIBITMAP* bmp = FreeImage_Load(FIF_GIF, path.c_str(), GIF_DEFAULT);
            if (!bmp) return "no bitmap";
            std::string diff;
            const int w = static_cast<int>(FreeImage_GetWidth(bmp));
            const int h = static_cast<int>(FreeImage_GetHeight(bmp));
            const unsigned bits = FreeImage_GetBPP(bmp);
            if (w != ref.width || h != ref.height) {
                diff = "size " + std::to_string(w) + "x" + std::to_string(h);
            } else if (bits != 1 && bits != 4 && bits != 8) {
                diff = std::to_string(bits) + " bits per pixel";
            } else {
                const auto* quads =
                    reinterpret_cast<const std::uint8_t*>(FreeImage_GetPalette(bmp));
                // A bitmap of fewer bits has a shorter palette, 16 entries at 4 bits, so the
                // comparison must not run to the reference's full count.
                int count = std::min<int>(ref.colours, 1 << bits);
                diff = compareColours(ref, count, quads, 4);
                if (diff.empty()) {
                    diff = compareIndices(ref, [&](int x, int y) {
                        const BYTE* line = FreeImage_GetScanLine(bmp, y);
                        // The braces make this an int like the other two results; a lambda with a
                        // deduced return type needs all its returns to agree.
                        if (bits == 8) return int{line[x]};
                        // The left pixel of a pair is in the high half of the byte: x = 2 reads
                        // the upper four bits of line[1], x = 3 the lower four.
                        if (bits == 4) return (line[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                        // The leftmost pixel is the highest bit: x = 10 is bit 5 of line[1].
                        return (line[x / 8] >> (7 - x % 8)) & 1;
                    });
                }
            }
            FreeImage_Unload(bmp);
            return diff;
        }
    }
    return "unknown decoder";
}

// Builds all three inputs up front so that encode() does no conversion. The colour map and the
// bitmap are owned by the object and released in its destructor.
EncodeInput::EncodeInput(const Picture& p)
    : width_(p.width), height_(p.height), bpp_(1), colourMap_(nullptr), bitmap_(nullptr) {
    int maxIndex = 0;
    for (std::uint8_t v : p.pixels) maxIndex = v > maxIndex ? v : maxIndex;
    // An index may lie past the colour table, so the larger of the two decides. With 16 colours
    // and a highest index of 20, 21 entries are needed, which gives 5 bits and a table of 32.
    const int needed = std::max(p.colours, maxIndex + 1);
    while ((1 << bpp_) < needed) ++bpp_;
    const int n = 1 << bpp_;
    const std::size_t w = std::size_t(width_);

    // dorvex: the packed DIB, rows of exactly `width` bytes, bottom row first.
    dib_.assign(40 + 4 * std::size_t(n) + p.pixelCount(), 0);
    // Copies in the host's byte order; memcpy avoids any demand on the alignment of the offset.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(dib_.data() + at, &v, 4); };
    put32(0, 40);
    put32(4, static_cast<std::uint32_t>(width_));
    put32(8, static_cast<std::uint32_t>(height_));
    // Planes and bit count are 16-bit fields whose high bytes stay zero from the assign, as do the
    // header fields not set here; a compression field of zero means plain rows.
    dib_[12] = 1;
    dib_[14] = static_cast<std::uint8_t>(bpp_);
    put32(20, static_cast<std::uint32_t>(p.pixelCount()));
    put32(32, static_cast<std::uint32_t>(n));
    // The DIB stores blue, green, red and a zero byte, the reverse of the order in p.rgb. n must
    // not exceed 256, the number of colours p.rgb holds.
    for (int i = 0; i < n; ++i) {
        dib_[40 + 4 * i] = p.rgb[3 * i + 2];
        dib_[40 + 4 * i + 1] = p.rgb[3 * i + 1];
        dib_[40 + 4 * i + 2] = p.rgb[3 * i];
    }
    std::uint8_t* pixels = dib_.data() + 40 + 4 * n;
    for (int y = 0; y < height_; ++y) {
        std::memcpy(pixels + (height_ - 1 - y) * w, p.pixels.data() + y * w, w);
    }

    // giflib: rows top first and a colour map of 2^bpp entries.
    rows_ = p.pixels;
    std::vector<GifColorType> colours(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) colours[i] = {p.rgb[3 * i], p.rgb[3 * i + 1], p.rgb[3 * i + 2]};
    // GifMakeMapObject copies the entries, so the local vector may go out of scope. It wants a
    // power of two as the count, which n is.
    colourMap_ = GifMakeMapObject(n, colours.data());

    // FreeImage: a bottom-up bitmap of 1, 4 or 8 bits with the same colours.
    const int bits = fiBitsFor(bpp_);
    // If the allocation fails, bitmap_ stays null: encode() then returns false for FreeImage and
    // inputBytes() returns 0, while the other encoders still work.
    FIBITMAP* bmp = FreeImage_Allocate(width_, height_, bits);
    if (bmp) {
        RGBQUAD* pal = FreeImage_GetPalette(bmp);
        // The bitmap can be deeper than bpp_. At 5 bits it has 8, so entries 32 to 255 are filled
        // with black.
        for (int i = 0; i < (1 << bits); ++i) {
            pal[i].rgbRed = i < n ? p.rgb[3 * i] : 0;
            pal[i].rgbGreen = i < n ? p.rgb[3 * i + 1] : 0;
            pal[i].rgbBlue = i < n ? p.rgb[3 * i + 2] : 0;
            pal[i].rgbReserved = 0;
        }
        for (int y = 0; y < height_; ++y) {
            BYTE* line = FreeImage_GetScanLine(bmp, height_ - 1 - y);
            const std::uint8_t* src = p.pixels.data() + y * w;
            if (bits == 8) {
                std::memcpy(line, src, w);
                continue;
            }
            // The packing below ORs pixels into the bytes, so the line must start out as zeros.
            std::memset(line, 0, FreeImage_GetLine(bmp));
            for (int x = 0; x < width_; ++x) {
                if (bits == 4) {
                    // Two pixels share a byte, the left one on top: values 9 and 3 at x = 2 and 3
                    // make line[1] equal to 0x93.
                    line[x / 2] |= static_cast<BYTE>(src[x] << (x % 2 ? 0 : 4));
                } else {
                    line[x / 8] |= static_cast<BYTE>((src[x] & 1) << (7 - x % 8));
                }
            }
        }
    }
    bitmap_ = bmp;
}

EncodeInput::~EncodeInput() {
    // The members are void pointers so that the header needs neither library's types; the casts
    // must name the types the constructor stored. Copying is deleted, so each object is freed
    // once.
    GifFreeMapObject(static_cast<ColorMapObject*>(colourMap_));
    if (bitmap_) FreeImage_Unload(static_cast<FIBITMAP*>(bitmap_));
}

// The figures differ in scope: the DIB counts header, table and pixels, giflib's only the pixel
// rows without the colour map, and FreeImage's is the size it reports for the whole bitmap.
std::size_t EncodeInput::inputBytes(Encoder e) const {
    switch (e) {
        case Encoder::Dorvex:
            return dib_.size();
        case Encoder::Giflib:
            return rows_.size();
        case Encoder::FreeImage:
            return bitmap_ ? FreeImage_GetMemorySize(static_cast<FIBITMAP*>(bitmap_)) : 0;
    }
    return 0;
}

bool EncodeInput::encode(Encoder e, const char* path) {
    switch (e) {
        case Encoder::Dorvex:
            return bench_encode_dorvex(path, dib_.data()) != 0;
        case Encoder::Giflib:
            return bench_encode_giflib(path, rows_.data(), width_, height_, bpp_, colourMap_) != 0;
        case Encoder::FreeImage:
            return bitmap_ && bench_encode_freeimage(path, bitmap_) != 0;
    }
    return false;
}

std::string checkRoundTrip(const std::string& path, const Picture& input, int bpp) {
    Picture back;
    std::string error;
    if (!referenceDecode(path, back, error)) return error;
    // A file cut short still returns true above, so this second test is needed; error then holds
    // the line at which giflib stopped.
    if (!back.complete) return error;
    if (back.width != input.width || back.height != input.height) {
        return "size " + std::to_string(back.width) + "x" + std::to_string(back.height);
    }
    // A table smaller than 2^bpp is accepted as long as it covers the input's colours: with bpp 4
    // and 10 input colours, 16 entries pass and 8 do not.
    if (back.colours < (1 << bpp) && back.colours < input.colours) {
        return std::to_string(back.colours) + " colours written";
    }
    // Only the input's own colours must match; entries that pad the table are not looked at.
    for (int i = 0; i < input.colours; ++i) {
        if (std::memcmp(&back.rgb[3 * i], &input.rgb[3 * i], 3) != 0) {
            return "colour " + std::to_string(i) + " differs";
        }
    }
    // The sizes were found equal above, so one running index serves both pictures. With width 10,
    // i = 23 is x = 3, y = 2.
    for (std::size_t i = 0; i < back.pixels.size(); ++i) {
        if (back.pixels[i] != input.pixels[i]) {
            const int x = static_cast<int>(i % input.width);
            const int y = static_cast<int>(i / input.width);
            return describePixel(x, y, back.pixels[i], input.pixels[i]) + " (read back)";
        }
    }
    return {};
}

// Call before the first FreeImage use, and pair it with releasePeers() after the last.
void initialisePeers() {
    FreeImage_Initialise(FALSE);
    // The peers' own reports would only clutter the tables.
    FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
    dorvex_set_message_handler([](const char*, const char*, unsigned, void*) {}, nullptr, nullptr);
}

void releasePeers() {
    FreeImage_DeInitialise();
}

}  // namespace bench

extern "C" {

// giflib: open, walk the records to the first image, each line with DGifGetLine
// into a zeroed bottom-up buffer padded to four bytes, close, free.
__attribute__((noinline)) int bench_decode_giflib(const char* path, std::size_t* outBytes) {
    int status = 0;
    GifFileType* g = DGifOpenFileName(path, &status);
    if (!g) return 0;
    // The transparent index is not needed here, and a null pointer makes the search skip it.
    if (!bench::giflibFindImage(g, nullptr)) {
        DGifCloseFile(g, &status);
        return 0;
    }
    const int width = g->Image.Width;
    const int height = g->Image.Height;
    const std::size_t stride = (std::size_t(width) + 3) & ~std::size_t{3};
    // The extra byte keeps the request above zero for an empty image, so a null result means that
    // memory ran out.
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(stride * height + 1, 1));
    if (!buffer) {
        DGifCloseFile(g, &status);
        return 0;
    }
    int ok = 1;
    for (int k = 0; k < height; ++k) {
        int y = g->Image.Interlace ? bench::interlacedRow(k, height) : k;
        // Decodes straight into the final row, without the scratch line of referenceDecode. The
        // padding bytes at the end of each row keep their zeros from calloc.
        if (DGifGetLine(g, buffer + (height - 1 - y) * stride, width) != GIF_OK) {
            ok = 0;
            break;
        }
    }
    // Set even when a line failed, since it is the buffer's size and not the amount decoded; the
    // return value tells whether all lines were read.
    if (outBytes) *outBytes = stride * height;
    std::free(buffer);
    DGifCloseFile(g, &status);
    return ok;
}

__attribute__((noinline)) int bench_decode_dorvex(const char* path, std::size_t* outBytes) {
    HGLOBAL h = GIF_FILE_TO_DIB(path);
    if (!h) return 0;
    // The size must be asked for before the handle is freed.
    if (outBytes) *outBytes = GlobalSize(h);
    GlobalFree(h);
    return 1;
}

__attribute__((noinline)) int bench_decode_stb(const char* path, std::size_t* outBytes) {
    return bench::stbDecode(path, outBytes);
}

__attribute__((noinline)) int bench_decode_freeimage(const char* path, std::size_t* outBytes) {
    FIBITMAP* bmp = FreeImage_Load(FIF_GIF, path, GIF_DEFAULT);
    if (!bmp) return 0;
    if (outBytes) *outBytes = FreeImage_GetMemorySize(bmp);
    FreeImage_Unload(bmp);
    return 1;
}

// giflib: screen descriptor with the colour map, image descriptor, one EGifPutLine
// per row, close.
__attribute__((noinline)) int bench_encode_giflib(const char* path, std::uint8_t* rows, int width,
                                                  int height, int bpp, const void* colourMap) {
    int status = 0;
    GifFileType* g = EGifOpenFileName(path, false, &status);
    if (!g) return 0;
    const auto* map = static_cast<const ColorMapObject*>(colourMap);
    // The null map in the image descriptor leaves the image on the screen's colour table. The &&
    // keeps the second call from running after a failed first.
    bool ok = EGifPutScreenDesc(g, width, height, bpp, 0, map) == GIF_OK &&
              EGifPutImageDesc(g, 0, 0, width, height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < height; ++y) {
        ok = EGifPutLine(g, rows + std::size_t(y) * width, width) == GIF_OK;
    }
    // Closing runs after a failure too, since it releases g. Its own failure counts as a failed
    // encode, because the end of the file is written here.
    if (EGifCloseFile(g, &status) != GIF_OK) ok = false;
    return ok ? 1 : 0;
}

__attribute__((noinline)) int bench_encode_dorvex(const char* path, const void* dib) {
    return GIFENCODE(path, dib);
}

__attribute__((noinline)) int bench_encode_freeimage(const char* path, void* bitmap) {
    return FreeImage_Save(FIF_GIF, static_cast<FIBITMAP*>(bitmap), path, 0) ? 1 : 0;
}

}  // extern "C"
