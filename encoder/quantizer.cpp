// SPDX-License-Identifier: MIT
// Colour reduction (see quantizer.h): a histogram of the pixels, a palette made by
// splitting the colour cube where the error falls most, and a remap that finds
// each pixel's nearest entry, with or without dithering.
#include "encoder/quantizer.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace dvx::encoder {

namespace {

namespace platform = dvx::platform;

// Weights of the squared channel differences in a colour distance: green counts
// most and blue least, as the eye sees differences.
constexpr std::int32_t kWeight[3] = {3, 4, 2};

// A block from the heap, released when it goes out of scope.
template <typename T>
struct HeapArray {
    T* data = nullptr;
    HeapArray() = default;
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    ~HeapArray() { platform::heapFree(data); }
    bool allocate(std::size_t count, bool zero) {
        platform::heapFree(data);
        data = static_cast<T*>(zero ? platform::heapAllocZero(count * sizeof(T))
                                    : platform::heapAlloc(count * sizeof(T)));
        return data != nullptr;
    }
    T& operator[](std::size_t i) { return data[i]; }
    const T& operator[](std::size_t i) const { return data[i]; }
};

std::uint32_t packed(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

std::uint32_t cellOf(const std::uint8_t* p) {
    constexpr int shift = 8 - ColourHistogram::kCellBits;
    constexpr int bits = ColourHistogram::kCellBits;
    return (std::uint32_t{p[0]} >> shift << (2 * bits)) | (std::uint32_t{p[1]} >> shift << bits) |
           (std::uint32_t{p[2]} >> shift);
}

// Notes one opaque colour in the sorted set of distinct colours, until it overflows.
void noteExact(ColourHistogram& h, std::uint32_t colour) {
    std::uint32_t* end = h.exact + h.exactCount;
    std::uint32_t* at = std::lower_bound(h.exact, end, colour);
    if (at != end && *at == colour) return;
    if (h.exactCount == ColourHistogram::kExactMax) {
        h.exactOverflow = true;
        return;
    }
    std::memmove(at + 1, at, static_cast<std::size_t>(end - at) * sizeof *at);
    *at = colour;
    ++h.exactCount;
}

// ---- Palette: splitting boxes of histogram cells ----

// A histogram cell as a point: its pixel count and the mean of its pixels (in
// sixteenths of a level).
struct Point {
    std::uint64_t count;
    std::int32_t mean[3];  // 0..4080
};

// A box of points [begin, end) in the point array, with its summed error.
struct Box {
    std::uint32_t begin, end;
    std::uint64_t error;  // weighted squared distances of its points to its mean
    int axis;             // the channel along which a split gains most
    std::uint32_t split;  // the first point of the second half, after sorting on axis
};

struct Sums {
    std::uint64_t count = 0;
    std::uint64_t sum[3] = {0, 0, 0};
    void add(const Point& p) {
        count += p.count;
        for (int c = 0; c < 3; ++c) sum[c] += p.count * static_cast<std::uint64_t>(p.mean[c]);
    }
    std::int32_t mean(int c) const {
        return count ? static_cast<std::int32_t>((sum[c] + count / 2) / count) : 0;
    }
};

// The weighted squared error of the points about their mean, in one channel.
std::uint64_t channelError(const Point* points, std::uint32_t n, int c, std::int32_t mean) {
    std::uint64_t error = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::int64_t d = points[i].mean[c] - mean;
        error += points[i].count * static_cast<std::uint64_t>(d * d);
    }
    return error;
}

// Sorts the box's points along each channel in turn and finds the cut that leaves
// the least error in the two halves: the box's best split.
void planSplit(Point* points, Box& box, Point* scratch) {
    const std::uint32_t n = box.end - box.begin;
    Point* first = points + box.begin;
    Sums all;
    for (std::uint32_t i = 0; i < n; ++i) all.add(first[i]);
    box.error = 0;
    for (int c = 0; c < 3; ++c) box.error += kWeight[c] * channelError(first, n, c, all.mean(c));
    box.axis = -1;
    if (n < 2) return;
    std::uint64_t best = UINT64_MAX;
    for (int c = 0; c < 3; ++c) {
        std::memcpy(scratch, first, n * sizeof *first);
        std::stable_sort(scratch, scratch + n,
                         [c](const Point& a, const Point& b) { return a.mean[c] < b.mean[c]; });
        if (scratch[0].mean[c] == scratch[n - 1].mean[c]) continue;
        // The cut along this channel: where the weighted variance of the halves is
        // least, counted in the channel alone (the others change little by it).
        Sums left;
        std::uint64_t bestHere = UINT64_MAX;
        std::uint32_t cutHere = 0;
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            left.add(scratch[i]);
            if (scratch[i].mean[c] == scratch[i + 1].mean[c]) continue;
            // error = sum(n x^2) - (sum n x)^2 / N for each half; the first term is
            // the same for every cut, so the cut maximises the second terms' sum.
            const std::uint64_t nl = left.count, nr = all.count - left.count;
            const std::uint64_t sl = left.sum[c], sr = all.sum[c] - left.sum[c];
            // Scaled down so that the squares fit: sums are below 2^44 for any picture.
            const std::uint64_t ql = sl / nl, qr = sr / nr;
            const std::uint64_t gain = sl * ql + sr * qr;  // about sl^2/nl + sr^2/nr
            const std::uint64_t cost = UINT64_MAX - gain;
            if (cost < bestHere) {
                bestHere = cost;
                cutHere = i + 1;
            }
        }
        if (cutHere == 0) continue;
        // Compare channels by the error left in the whole box.
        std::uint64_t leftError = 0;
        Sums l, r;
        for (std::uint32_t i = 0; i < cutHere; ++i) l.add(scratch[i]);
        for (std::uint32_t i = cutHere; i < n; ++i) r.add(scratch[i]);
        for (int k = 0; k < 3; ++k) {
            leftError += kWeight[k] * (channelError(scratch, cutHere, k, l.mean(k)) +
                                       channelError(scratch + cutHere, n - cutHere, k, r.mean(k)));
        }
        if (leftError < best) {
            best = leftError;
            box.axis = c;
            box.split = cutHere;
        }
    }
}

// Cuts a box as planSplit planned it: its points sorted on the axis, the halves at
// the planned cut.
void sortBox(Point* points, const Box& box) {
    const int c = box.axis;
    std::stable_sort(points + box.begin, points + box.end,
                     [c](const Point& a, const Point& b) { return a.mean[c] < b.mean[c]; });
}

std::uint8_t levelOf(std::int32_t sixteenths) {
    return static_cast<std::uint8_t>(std::clamp((sixteenths + 8) >> 4, 0, 255));
}

// The palette of `wanted` colours for the histogram's cells.
bool splitPalette(const ColourHistogram& h, unsigned wanted, Palette& out) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < ColourHistogram::kCells; ++i) n += h.cells[i].count != 0;
    HeapArray<Point> points, scratch;
    HeapArray<Box> boxes;
    if (!points.allocate(n, false) || !scratch.allocate(n, false) || !boxes.allocate(wanted, false))
        return false;
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < ColourHistogram::kCells; ++i) {
        const ColourHistogram::Cell& cell = h.cells[i];
        if (!cell.count) continue;
        Point& p = points[k++];
        p.count = cell.count;
        for (int c = 0; c < 3; ++c) {
            p.mean[c] = static_cast<std::int32_t>((cell.sum[c] * 16 + cell.count / 2) / cell.count);
        }
    }
    unsigned count = 1;
    boxes[0] = Box{0, n, 0, -1, 0};
    planSplit(points.data, boxes[0], scratch.data);
    while (count < wanted) {
        // The box with the most error that can still be split.
        int worst = -1;
        for (unsigned b = 0; b < count; ++b) {
            if (boxes[b].axis >= 0 && (worst < 0 || boxes[b].error > boxes[worst].error)) {
                worst = static_cast<int>(b);
            }
        }
        if (worst < 0) break;  // every box holds one colour
        Box& box = boxes[worst];
        sortBox(points.data, box);
        Box second{box.begin + box.split, box.end, 0, -1, 0};
        box.end = second.begin;
        planSplit(points.data, box, scratch.data);
        planSplit(points.data, second, scratch.data);
        boxes[count++] = second;
    }
    for (unsigned b = 0; b < count; ++b) {
        Sums s;
        for (std::uint32_t i = boxes[b].begin; i < boxes[b].end; ++i) s.add(points[i]);
        for (int c = 0; c < 3; ++c) out.rgb[b][c] = levelOf(s.mean(c));
    }
    out.count = count;
    return true;
}

// ---- Remap: nearest entries through a cache of candidates ----

// For each cell of the colour cube at 6 bits a channel, the palette entries that
// may be nearest to some colour in it: those no farther from the cell's centre
// than the nearest one plus the cell's diameter. The search among them is exact,
// so the cache changes no result, only the time taken.
struct NearestCache {
    static constexpr int kBits = 6;
    static constexpr std::uint32_t kSingle = 0x80000000u;

    const Palette& palette;
    std::int32_t entries[256][3];
    unsigned count = 0;
    std::uint8_t order[256];         // palette index of each entry
    HeapArray<std::uint32_t> cells;  // 0: not filled; kSingle | index; or pool offset + 1
    std::uint8_t* pool = nullptr;
    std::size_t poolUsed = 0, poolCapacity = 0;

    explicit NearestCache(const Palette& p) : palette(p) {
        for (unsigned i = 0; i < p.count; ++i) {
            if (static_cast<int>(i) == p.transparent) continue;
            for (int c = 0; c < 3; ++c) entries[count][c] = p.rgb[i][c];
            order[count++] = static_cast<std::uint8_t>(i);
        }
    }
    NearestCache(const NearestCache&) = delete;
    NearestCache& operator=(const NearestCache&) = delete;
    ~NearestCache() { platform::heapFree(pool); }

    bool init() { return cells.allocate(std::size_t{1} << (3 * kBits), true); }

    static std::uint32_t distance(const std::int32_t* e, std::int32_t r, std::int32_t g,
                                  std::int32_t b) {
        const std::int32_t dr = e[0] - r, dg = e[1] - g, db = e[2] - b;
        return static_cast<std::uint32_t>(kWeight[0] * dr * dr + kWeight[1] * dg * dg +
                                          kWeight[2] * db * db);
    }

    static std::uint32_t ceilSqrt(std::uint64_t v) {
        std::uint64_t s = 0;
        while (s * s < v) {
            std::uint64_t step = 1;
            while ((s + step * 2) * (s + step * 2) < v) step *= 2;
            s += step;
        }
        return static_cast<std::uint32_t>(s);
    }

    // Fills the cache entry of a cell; false when memory runs out.
    bool fill(std::uint32_t key) {
        constexpr int shift = 8 - kBits;
        constexpr std::int32_t half = (1 << shift) - 1;  // half the width, doubled
        const std::int32_t centre[3] = {
            static_cast<std::int32_t>((key >> (2 * kBits)) << shift) * 2 + half,
            static_cast<std::int32_t>(((key >> kBits) & ((1u << kBits) - 1)) << shift) * 2 + half,
            static_cast<std::int32_t>((key & ((1u << kBits) - 1)) << shift) * 2 + half};
        std::uint32_t d[256];
        std::uint32_t nearest = UINT32_MAX;
        for (unsigned i = 0; i < count; ++i) {
            const std::int32_t e[3] = {entries[i][0] * 2, entries[i][1] * 2, entries[i][2] * 2};
            d[i] = distance(e, centre[0], centre[1], centre[2]);
            nearest = std::min(nearest, d[i]);
        }
        // Doubled units: the cell reaches `half` from its centre in each channel.
        const std::uint32_t radius =
            ceilSqrt(std::uint64_t{static_cast<std::uint32_t>(half * half)} *
                     (kWeight[0] + kWeight[1] + kWeight[2]));
        const std::uint64_t reach = std::uint64_t{ceilSqrt(nearest)} + 2 * radius;
        const std::uint64_t limit = reach * reach;
        unsigned n = 0;
        std::uint8_t found[256];
        for (unsigned i = 0; i < count; ++i) {
            if (d[i] <= limit) found[n++] = static_cast<std::uint8_t>(i);
        }
        if (n == 1) {
            cells[key] = kSingle | found[0];
            return true;
        }
        if (poolCapacity - poolUsed < n + 1) {
            std::size_t capacity = poolCapacity ? poolCapacity * 2 : 65536;
            auto* grown = static_cast<std::uint8_t*>(platform::heapResize(pool, capacity));
            if (!grown) return false;
            pool = grown;
            poolCapacity = capacity;
        }
        cells[key] = static_cast<std::uint32_t>(poolUsed + 1);
        pool[poolUsed++] = static_cast<std::uint8_t>(n - 1);
        std::memcpy(pool + poolUsed, found, n);
        poolUsed += n;
        return true;
    }

    // The entry (of `entries`) nearest to the colour, the first one of equals;
    // -1 when memory ran out.
    int find(std::int32_t r, std::int32_t g, std::int32_t b) {
        constexpr int shift = 8 - kBits;
        const std::uint32_t key = (static_cast<std::uint32_t>(r >> shift) << (2 * kBits)) |
                                  (static_cast<std::uint32_t>(g >> shift) << kBits) |
                                  static_cast<std::uint32_t>(b >> shift);
        std::uint32_t v = cells[key];
        if (v == 0) {
            if (!fill(key)) return -1;
            v = cells[key];
        }
        if (v & kSingle) return static_cast<int>(v & 0xFF);
        const std::uint8_t* list = pool + (v - 1);
        const unsigned n = list[0] + 1u;
        int best = list[1];
        std::uint32_t bestDistance = distance(entries[best], r, g, b);
        for (unsigned i = 1; i < n; ++i) {
            const std::uint32_t di = distance(entries[list[1 + i]], r, g, b);
            if (di < bestDistance) {
                bestDistance = di;
                best = list[1 + i];
            }
        }
        return best;
    }
};

// Error diffusion kernels: (dx, dy, weight) in 32nds, dx in the line's direction.
struct Tap {
    int dx, dy, weight;
};
constexpr Tap kFloydSteinberg[] = {{1, 0, 14}, {-1, 1, 6}, {0, 1, 10}, {1, 1, 2}};
constexpr Tap kSierra[] = {{1, 0, 5}, {2, 0, 3}, {-2, 1, 2}, {-1, 1, 4}, {0, 1, 5},
                           {1, 1, 4}, {2, 1, 2}, {-1, 2, 2}, {0, 2, 3},  {1, 2, 2}};

// Defaults, and the most error a pixel takes from its neighbours (in levels): a
// limit that keeps a bright speck from trailing a streak behind it.
constexpr unsigned kDefaultStrength = 100;
constexpr std::int32_t kErrorLimit = 48;
// The spread of the ordered pattern at full strength, in levels.
constexpr std::int32_t kOrderedSpread = 48;

// An 8 x 8 threshold pattern, 0..63, each value once.
std::int32_t orderedThreshold(std::uint32_t x, std::uint32_t y) {
    // Bit-interleaved (Bayer) order of x ^ y and y.
    const std::uint32_t a = x ^ y, b = y;
    std::int32_t v = 0;
    for (int bit = 2; bit >= 0; --bit) {
        v = (v << 2) | static_cast<std::int32_t>((((a >> bit) & 1) << 1) | ((b >> bit) & 1));
    }
    return v;
}

const std::uint8_t* pixelAt(const RgbaView& view, std::uint32_t x, std::uint32_t y) {
    return view.pixels + y * view.stride + std::size_t{x} * 4;
}

}  // namespace

ColourHistogram::~ColourHistogram() {
    platform::heapFree(cells);
}

void ColourHistogram::add(const RgbaView& view) {
    if (noMemory) return;
    if (!cells) {
        cells = static_cast<Cell*>(platform::heapAllocZero(sizeof(Cell) * kCells));
        if (!cells) {
            noMemory = true;
            return;
        }
    }
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* p = view.pixels + y * view.stride;
        std::uint32_t last = UINT32_MAX;
        for (std::uint32_t x = 0; x < view.width; ++x, p += 4) {
            if (p[3] < 128) {
                ++transparentPixels;
                continue;
            }
            ++opaquePixels;
            Cell& cell = cells[cellOf(p)];
            ++cell.count;
            cell.sum[0] += p[0];
            cell.sum[1] += p[1];
            cell.sum[2] += p[2];
            if (!exactOverflow) {
                const std::uint32_t colour = packed(p);
                if (colour != last) noteExact(*this, colour);
                last = colour;
            }
        }
    }
}

bool exactFit(const ColourHistogram& h, const QuantSettings& settings) {
    const unsigned limit = std::clamp(settings.colours, 2u, 256u);
    return !h.exactOverflow && h.exactCount + (h.transparentPixels > 0 ? 1u : 0u) <= limit;
}

bool buildPalette(const ColourHistogram& h, const QuantSettings& settings, Palette& out) {
    out = Palette{};
    std::memset(out.rgb, 0, sizeof out.rgb);
    if (h.failed()) return false;
    const unsigned limit = std::clamp(settings.colours, 2u, 256u);
    const bool transparent = h.transparentPixels > 0;
    const unsigned opaque = limit - (transparent ? 1 : 0);
    if (h.opaquePixels == 0) {
        // Nothing opaque: the transparent entry alone (or one black entry for an
        // empty histogram).
        out.count = 1;
        out.transparent = transparent ? 0 : -1;
        return true;
    }
    if (exactFit(h, settings)) {
        for (unsigned i = 0; i < h.exactCount; ++i) {
            out.rgb[i][0] = static_cast<std::uint8_t>(h.exact[i] >> 16);
            out.rgb[i][1] = static_cast<std::uint8_t>(h.exact[i] >> 8);
            out.rgb[i][2] = static_cast<std::uint8_t>(h.exact[i]);
        }
        out.count = h.exactCount;
    } else if (!splitPalette(h, opaque, out)) {
        out = Palette{};
        return false;
    }
    if (transparent) {
        out.transparent = static_cast<int>(out.count);
        ++out.count;
    }
    return true;
}

bool remap(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
           const StillContext* still, std::uint8_t* indices, std::size_t indicesStride) {
    const std::uint8_t transparentIndex =
        palette.transparent >= 0 ? static_cast<std::uint8_t>(palette.transparent) : 0;
    NearestCache nearest(palette);
    if (nearest.count == 0) {
        // A palette of the transparent entry alone.
        for (std::uint32_t y = 0; y < view.height; ++y) {
            std::memset(indices + y * indicesStride, transparentIndex, view.width);
        }
        return true;
    }
    if (!nearest.init()) return false;

    int dither = settings.dither == DITHER_DEFAULT ? DITHER_FLOYD_STEINBERG : settings.dither;
    const std::int32_t strength = static_cast<std::int32_t>(
        settings.strength == 0 ? kDefaultStrength : std::min(settings.strength, 100u));
    const Tap* taps = nullptr;
    int tapCount = 0;
    if (dither == DITHER_FLOYD_STEINBERG) {
        taps = kFloydSteinberg;
        tapCount = 4;
    } else if (dither == DITHER_SIERRA) {
        taps = kSierra;
        tapCount = 10;
    } else if (dither != DITHER_ORDERED) {
        dither = DITHER_NONE;
    }

    // Errors of three lines (the current one first), in 512ths of a level, with two
    // pixels of margin on each side.
    const std::size_t lineLength = (std::size_t{view.width} + 4) * 3;
    HeapArray<std::int32_t> errors;
    if (taps && !errors.allocate(lineLength * 3, true)) return false;

    for (std::uint32_t y = 0; y < view.height; ++y) {
        std::uint8_t* out = indices + y * indicesStride;
        const std::uint8_t* keep = still ? still->keep + y * still->keepStride : nullptr;
        const std::uint8_t* shown = still ? still->shown + y * still->shownStride : nullptr;
        const bool backwards = taps && (y & 1);
        std::int32_t* line[3] = {nullptr, nullptr, nullptr};
        if (taps) {
            for (int k = 0; k < 3; ++k) line[k] = errors.data + ((y + k) % 3) * lineLength;
        }
        for (std::uint32_t i = 0; i < view.width; ++i) {
            const std::uint32_t x = backwards ? view.width - 1 - i : i;
            const std::uint8_t* p = pixelAt(view, x, y);
            std::int32_t want[3];
            std::int32_t* here = taps ? line[0] + (std::size_t{x} + 2) * 3 : nullptr;
            for (int c = 0; c < 3; ++c) {
                std::int32_t carried = 0;
                if (here) {
                    carried = std::clamp((here[c] + 16) >> 5, -kErrorLimit * 16, kErrorLimit * 16);
                    here[c] = 0;
                }
                want[c] = std::clamp(p[c] * 16 + carried, 0, 255 * 16);  // sixteenths
            }
            std::int32_t got[3];
            bool carries = true;
            if (keep && keep[x] && palette.transparent >= 0) {
                out[x] = transparentIndex;
                for (int c = 0; c < 3; ++c) got[c] = shown[std::size_t{x} * 4 + c] * 16;
            } else if (p[3] < 128 && palette.transparent >= 0) {
                out[x] = transparentIndex;
                carries = false;
            } else {
                std::int32_t v[3];
                for (int c = 0; c < 3; ++c) v[c] = levelOf(want[c]);
                int e = -1;
                if (dither == DITHER_ORDERED) {
                    const int exact = nearest.find(p[0], p[1], p[2]);
                    if (exact < 0) return false;
                    const std::int32_t* entry = nearest.entries[exact];
                    if (entry[0] == p[0] && entry[1] == p[1] && entry[2] == p[2]) {
                        e = exact;
                    } else {
                        const std::int32_t offset = (orderedThreshold(x & 7, y & 7) * 2 - 63) *
                                                    kOrderedSpread * strength / (128 * 100);
                        for (int c = 0; c < 3; ++c) v[c] = std::clamp(p[c] + offset, 0, 255);
                    }
                }
                if (e < 0) e = nearest.find(v[0], v[1], v[2]);
                if (e < 0) return false;
                out[x] = nearest.order[e];
                for (int c = 0; c < 3; ++c) got[c] = nearest.entries[e][c] * 16;
            }
            if (!taps) continue;
            if (!carries) continue;
            for (int t = 0; t < tapCount; ++t) {
                const std::int64_t nx =
                    static_cast<std::int64_t>(x) + (backwards ? -taps[t].dx : taps[t].dx);
                if (nx < 0 || nx >= static_cast<std::int64_t>(view.width)) continue;
                std::int32_t* there = line[taps[t].dy] + (static_cast<std::size_t>(nx) + 2) * 3;
                for (int c = 0; c < 3; ++c) {
                    const std::int32_t error = (want[c] - got[c]) * strength / 100;
                    there[c] += error * taps[t].weight;
                }
            }
        }
        if (taps) std::memset(line[0], 0, lineLength * sizeof(std::int32_t));
    }
    return true;
}

}  // namespace dvx::encoder
