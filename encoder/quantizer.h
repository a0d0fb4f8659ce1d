// SPDX-License-Identifier: MIT
// Colour reduction: true-colour pixels to a palette of at most 256 entries and an
// index a pixel, shared by the single-picture encode and the animation writer.
//
// Everything here is integer arithmetic, so that the same input gives the same
// palette and indices on every compiler, processor and build (no floating point
// whose results depend on contraction or extended precision).
#ifndef DORVEX_ENCODER_QUANTIZER_H
#define DORVEX_ENCODER_QUANTIZER_H

#include <cstddef>
#include <cstdint>

namespace dvx::encoder {

// The header's DORVEX_DITHER_* values.
constexpr int DITHER_DEFAULT = 0;
constexpr int DITHER_NONE = 1;
constexpr int DITHER_FLOYD_STEINBERG = 2;
constexpr int DITHER_SIERRA = 3;
constexpr int DITHER_ORDERED = 4;

struct RgbaView {                // pixels normalised by the caller: top line first
    const std::uint8_t* pixels;  // 4 bytes a pixel: R, G, B, A
    std::size_t stride;          // bytes between lines
    std::uint32_t width, height;
};

struct QuantSettings {
    unsigned colours = 256;       // 2..256, a transparent entry included
    int dither = DITHER_DEFAULT;  // the header's DORVEX_DITHER_* values
    unsigned strength = 0;        // 1..100, 0 = default
    unsigned quality = 0;         // 1..100, 0 = default
    // Error diffusion at up to the default strength: a pixel of alpha below 128
    // passes on the error that reaches it, diminished by the strength as a pixel
    // shown exactly would, instead of dropping it. (An animation's pixels left to
    // the canvas show about their own colour, and the error would otherwise be
    // lost at every still region.)
    bool passOnError = false;
};

struct Palette {
    std::uint8_t rgb[256][3];
    unsigned count = 0;    // entries used, transparent included
    int transparent = -1;  // index of the transparent entry, or -1
};

// Colours of one or many pictures, counted (alpha < 128 pixels counted apart as
// transparent). add() may be called for several frames before buildPalette.
//
// Three records are kept: the distinct colours themselves while there are at most
// 256 of them (for an exact numbering); each distinct colour with its pixel count
// while there are at most 8192 (the palette is then made from the colours as
// they are); and cells of the colour cube at reduced precision, each with its
// pixel count and the exact sums of its pixels' channels (so that a cell stands
// for the mean of its pixels, not its centre), for pictures of more colours.
struct ColourHistogram {
    static constexpr int kCellBits = 5;  // bits a channel of a cell's address
    static constexpr std::uint32_t kCells = 1u << (3 * kCellBits);
    static constexpr unsigned kExactMax = 256;
    static constexpr unsigned kCountedMax = 8192;
    static constexpr std::uint32_t kCountedSlots = 16384;  // open addressing, half full

    struct Cell {
        std::uint64_t count;
        std::uint64_t sum[3];
    };

    ColourHistogram() = default;
    ~ColourHistogram();
    ColourHistogram(const ColourHistogram&) = delete;
    ColourHistogram& operator=(const ColourHistogram&) = delete;

    void add(const RgbaView&);
    // Adds what `other` holds, as if its pictures had been added here: histograms
    // made on several threads, merged in any order, give the palette one histogram
    // of all the pictures gives. False when memory runs out (failed() then too).
    bool merge(const ColourHistogram& other);
    // True when memory ran out in add() or merge(): buildPalette then fails.
    bool failed() const { return noMemory; }

    Cell* cells = nullptr;  // kCells entries, allocated by the first add()
    bool noMemory = false;
    std::uint64_t transparentPixels = 0;
    std::uint64_t opaquePixels = 0;
    // The distinct opaque colours (0xRRGGBB), in ascending order, while there are
    // no more than kExactMax; `exactOverflow` once there are more.
    std::uint32_t exact[kExactMax];
    unsigned exactCount = 0;
    bool exactOverflow = false;
    // The distinct opaque colours with their counts while there are no more than
    // kCountedMax: slot keys 0xRRGGBB + 1 (0 for a free slot), released and null
    // once there are more (`countedOverflow`).
    std::uint32_t* countedKeys = nullptr;
    std::uint64_t* countedPixels = nullptr;
    unsigned countedColours = 0;
    bool countedOverflow = false;
};

// The palette for what the histogram holds: exact when its colours fit.
bool buildPalette(const ColourHistogram&, const QuantSettings&, Palette& out);  // false = no memory

// True when the histogram's colours (and a transparent entry, if it needs one) fit
// in settings.colours: buildPalette then numbers them exactly (opaque colours in
// ascending order of 0xRRGGBB, the transparent entry last), and a remap of the
// same pictures needs no dithering.
bool exactFit(const ColourHistogram&, const QuantSettings&);

// Still regions, for an animation's frames after the first: where keep[i] is 1, the
// pixel is given the palette's transparent index (the canvas keeps what it shows:
// shown[] RGBA), and the error it carries is computed against `shown`. (A palette
// without a transparent entry keeps nothing: every pixel is then mapped.) keep[x]
// of line y is at keep + y * keepStride, its shown pixel at shown + y * shownStride
// + 4 * x.
struct StillContext {
    const std::uint8_t* keep;
    const std::uint8_t* shown;
    std::size_t keepStride, shownStride;
};

// A nearest-entry lookup kept from one remap to the next, for one thread: pictures
// remapped with the same palette (an animation's frames on a global palette) fill
// it once instead of each from nothing. It gives the same entries as a fresh one.
struct RemapCache {
    RemapCache() = default;
    ~RemapCache() { release(); }
    RemapCache(const RemapCache&) = delete;
    RemapCache& operator=(const RemapCache&) = delete;
    void release();

    void* lookup = nullptr;  // the lookup, of cells of 6 bits a channel when `fine`
    bool fine = false;
    Palette palette;  // what it was made for
};

// What error diffusion asked of each palette entry over one or more remaps: the
// pixels that took it, the sum of the colours they wanted (their own plus the
// error carried to them, in 16ths of a level) and how many of them were exactly
// its colour. Sums of integers, so that adding them up in any order gives the same.
struct DitherStats {
    std::uint64_t pixels[256];
    std::uint64_t wanted[256][3];
    std::uint64_t exact[256];
    void clear();
    void add(const DitherStats& other);
};

// Remaps the picture as remap() does (through `reuse` as it would) and adds what
// its pixels wanted to `stats`; adds nothing unless the dithering is error
// diffusion at no more than the default strength. False = no memory.
bool addDitherStats(const RgbaView&, const Palette&, const QuantSettings&, DitherStats& stats,
                    RemapCache* reuse = nullptr);

// Moves each opaque entry to the mean of the colours that chose it, so that the
// palette fits what the dithering asks of it rather than the source colours: the
// error diffusion then makes the same local means with smaller errors. An entry
// that at least one in twenty of its pixels match exactly stays, so that flat
// areas of its colour stay exact.
void moveToDitherMeans(const DitherStats& stats, Palette& palette);

// Indices for the picture with the palette, dithered as settings say: each pixel
// (plus, for error diffusion, the error carried to it) gets its nearest entry by a
// distance weighing red, green and blue 2 : 3 : 2, the first of equals; a pixel of
// alpha below 128 gets the transparent entry when there is one, and carries no
// error of its own (settings.passOnError: passes on what reaches it). Pixels whose
// colours are all entries (an exact palette) keep them, whatever the dithering.
// With `reuse`, the lookup is taken from it when it was made for this palette, and
// made there otherwise.
bool remap(const RgbaView&, const Palette&, const QuantSettings&, const StillContext* still,
           std::uint8_t* indices, std::size_t indicesStride,
           RemapCache* reuse = nullptr);  // false = no memory

}  // namespace dvx::encoder

#endif  // DORVEX_ENCODER_QUANTIZER_H
