// SPDX-License-Identifier: MIT
// Colour reduction (see quantizer.h): a histogram of the pixels, a palette made by
// splitting the colour cube where the error falls most, and a remap that finds
// each pixel's nearest entry, with or without dithering.
#include "encoder/quantizer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace dvx::encoder {

namespace {

namespace platform = dvx::platform;

// Weights of the squared channel differences in a colour distance: green counts
// most and blue least, as the eye sees differences.
constexpr std::int32_t kWeight[3] = {2, 3, 2};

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

constexpr unsigned kDefaultQuality = 75;
constexpr unsigned kFineQuality = 90;  // and up: the finest settings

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
    std::uint64_t gain;   // how much its best split lessens that
    int axis;             // the channel of its best split, -1 when it has none
    std::int32_t cut;     // points of mean level (sixteenths >> 4) below it go first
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

// About s^2 / n, for sums s of up to 2^44 (pixels times 4080) and counts n: with
// s = q n + r, s^2 / n = s q + r q + r^2 / n, each term in range (the last only
// while r is below 2^32, past which it is taken as r, its upper bound).
std::uint64_t squareOver(std::uint64_t s, std::uint64_t n) {
    if (n == 0) return 0;
    const std::uint64_t q = s / n, r = s % n;
    return s * q + r * q + (r >> 32 == 0 ? r * r / n : r);
}

// Finds the box's best split: along each channel, the points binned by their mean
// level, the cut between two bins that lessens the channel's squared error most
// (the error of the halves is sum(n x^2) - (sum n x)^2 / N each, the first term
// the same for every cut); the channel where that, weighted, is most.
void planSplit(const Point* points, Box& box) {
    std::uint64_t count[3][256] = {};
    std::uint64_t sum[3][256] = {};
    std::uint64_t squares[3] = {0, 0, 0};
    Sums all;
    for (std::uint32_t i = box.begin; i < box.end; ++i) {
        const Point& p = points[i];
        all.add(p);
        for (int c = 0; c < 3; ++c) {
            const auto m = static_cast<std::uint64_t>(p.mean[c]);
            count[c][m >> 4] += p.count;
            sum[c][m >> 4] += p.count * m;
            squares[c] += p.count * m * m;
        }
    }
    box.error = 0;
    box.gain = 0;
    box.axis = -1;
    for (int c = 0; c < 3; ++c) {
        const std::uint64_t whole = squareOver(all.sum[c], all.count);
        box.error += kWeight[c] * (squares[c] - std::min(squares[c], whole));
        std::uint64_t nl = 0, sl = 0;
        for (int level = 0; level < 255; ++level) {
            nl += count[c][level];
            sl += sum[c][level];
            if (nl == 0 || count[c][level] == 0) continue;
            if (nl == all.count) break;
            const std::uint64_t halves =
                squareOver(sl, nl) + squareOver(all.sum[c] - sl, all.count - nl);
            const std::uint64_t gain = kWeight[c] * (halves > whole ? halves - whole : 0);
            if (box.axis < 0 || gain > box.gain) {
                box.gain = gain;
                box.axis = c;
                box.cut = level + 1;
            }
        }
    }
}

// Cuts a box as planSplit planned it, keeping the order of the points in each
// half; the index of the second half's first point.
std::uint32_t cutBox(Point* points, const Box& box, Point* scratch) {
    std::uint32_t left = box.begin, right = 0;
    for (std::uint32_t i = box.begin; i < box.end; ++i) {
        if ((points[i].mean[box.axis] >> 4) < box.cut) {
            points[left++] = points[i];
        } else {
            scratch[right++] = points[i];
        }
    }
    std::memcpy(points + left, scratch, right * sizeof *scratch);
    return left;
}

std::uint8_t levelOf(std::int32_t sixteenths) {
    return static_cast<std::uint8_t>(std::clamp((sixteenths + 8) >> 4, 0, 255));
}

std::uint32_t pointDistance(const std::int32_t* a, const std::int32_t* b) {
    std::uint32_t d = 0;
    for (int c = 0; c < 3; ++c) {
        const std::int32_t k = a[c] - b[c];
        d += static_cast<std::uint32_t>(kWeight[c] * k * k);
    }
    return d;
}

// Passes of k-means: each point goes to its nearest centre, each centre to the
// mean of its points (a centre left without points stays). The search for the
// nearest centre is exact: centres sorted by green, scanned outwards from the
// point's green until the green difference alone is farther than the best found.
void refine(const Point* points, std::uint32_t n, std::uint8_t* owner, std::int32_t (*centre)[3],
            unsigned count, unsigned passes) {
    for (unsigned pass = 0; pass < passes; ++pass) {
        // The centres by green, equals in the order of their indices (an insertion
        // sort: a few hundred entries, and little code).
        std::uint8_t sorted[256];
        for (unsigned i = 0; i < count; ++i) {
            unsigned j = i;
            for (; j > 0 && centre[sorted[j - 1]][1] > centre[i][1]; --j) sorted[j] = sorted[j - 1];
            sorted[j] = static_cast<std::uint8_t>(i);
        }
        std::int32_t green[256];
        for (unsigned i = 0; i < count; ++i) green[i] = centre[sorted[i]][1];
        Sums sums[256];
        bool moved = false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const Point& p = points[i];
            unsigned best = owner[i];
            std::uint32_t bestDistance = pointDistance(p.mean, centre[best]);
            const unsigned start =
                static_cast<unsigned>(std::lower_bound(green, green + count, p.mean[1]) - green);
            for (unsigned up = start; up < count; ++up) {
                const std::int64_t g = green[up] - p.mean[1];
                if (kWeight[1] * g * g > bestDistance) break;
                const std::uint32_t d = pointDistance(p.mean, centre[sorted[up]]);
                if (d < bestDistance || (d == bestDistance && sorted[up] < best)) {
                    bestDistance = d;
                    best = sorted[up];
                }
            }
            for (unsigned down = start; down-- > 0;) {
                const std::int64_t g = p.mean[1] - green[down];
                if (kWeight[1] * g * g > bestDistance) break;
                const std::uint32_t d = pointDistance(p.mean, centre[sorted[down]]);
                if (d < bestDistance || (d == bestDistance && sorted[down] < best)) {
                    bestDistance = d;
                    best = sorted[down];
                }
            }
            moved |= best != owner[i];
            owner[i] = static_cast<std::uint8_t>(best);
            sums[best].add(p);
        }
        for (unsigned b = 0; b < count; ++b) {
            if (sums[b].count == 0) continue;
            for (int c = 0; c < 3; ++c) centre[b][c] = sums[b].mean(c);
        }
        if (!moved && pass > 0) break;
    }
}

// Passes of k-means for a quality.
unsigned refinePasses(const QuantSettings& settings) {
    const unsigned quality = settings.quality == 0 ? kDefaultQuality : settings.quality;
    return quality >= kFineQuality ? 8 : quality >= 50 ? 3 : quality >= 20 ? 1 : 0;
}

// True when the counted colours hold every opaque pixel (so that a histogram
// merged by other means than merge() is never taken for its part).
bool countedAll(const ColourHistogram& h) {
    std::uint64_t pixels = 0;
    for (std::uint32_t slot = 0; slot < ColourHistogram::kCountedSlots; ++slot) {
        pixels += h.countedPixels[slot];
    }
    return pixels == h.opaquePixels;
}

// The palette of `wanted` colours for the histogram: from its counted colours when
// it kept them, else from its cells. The order of the points does not matter: the
// splits and the k-means passes work on sums and on sets of points, and break ties
// by the entries' order.
bool splitPalette(const ColourHistogram& h, unsigned wanted, unsigned passes, Palette& out) {
    const bool counted = !h.countedOverflow && h.countedKeys && countedAll(h);
    std::uint32_t n = 0;
    if (counted) {
        n = h.countedColours;
    } else {
        for (std::uint32_t i = 0; i < ColourHistogram::kCells; ++i) n += h.cells[i].count != 0;
    }
    HeapArray<Point> points, scratch;
    HeapArray<Box> boxes;
    if (!points.allocate(n, false) || !scratch.allocate(n, false) || !boxes.allocate(wanted, false))
        return false;
    std::uint32_t k = 0;
    if (counted) {
        for (std::uint32_t slot = 0; slot < ColourHistogram::kCountedSlots; ++slot) {
            if (!h.countedKeys[slot]) continue;
            const std::uint32_t colour = h.countedKeys[slot] - 1;
            Point& p = points[k++];
            p.count = h.countedPixels[slot];
            p.mean[0] = static_cast<std::int32_t>(colour >> 16) * 16;
            p.mean[1] = static_cast<std::int32_t>((colour >> 8) & 0xFF) * 16;
            p.mean[2] = static_cast<std::int32_t>(colour & 0xFF) * 16;
        }
    } else {
        for (std::uint32_t i = 0; i < ColourHistogram::kCells; ++i) {
            const ColourHistogram::Cell& cell = h.cells[i];
            if (!cell.count) continue;
            Point& p = points[k++];
            p.count = cell.count;
            for (int c = 0; c < 3; ++c) {
                p.mean[c] =
                    static_cast<std::int32_t>((cell.sum[c] * 16 + cell.count / 2) / cell.count);
            }
        }
    }
    unsigned count = 1;
    boxes[0] = Box{0, n, 0, 0, -1, 0};
    planSplit(points.data, boxes[0]);
    while (count < wanted) {
        // The box whose split lessens the error most.
        int best = -1;
        for (unsigned b = 0; b < count; ++b) {
            if (boxes[b].axis >= 0 && (best < 0 || boxes[b].gain > boxes[best].gain)) {
                best = static_cast<int>(b);
            }
        }
        if (best < 0) break;  // no box can be split
        Box& box = boxes[best];
        Box second{cutBox(points.data, box, scratch.data), box.end, 0, 0, -1, 0};
        box.end = second.begin;
        planSplit(points.data, box);
        planSplit(points.data, second);
        boxes[count++] = second;
    }
    HeapArray<std::uint8_t> owner;
    if (!owner.allocate(n, false)) return false;
    std::int32_t centre[256][3];
    for (unsigned b = 0; b < count; ++b) {
        Sums s;
        for (std::uint32_t i = boxes[b].begin; i < boxes[b].end; ++i) {
            s.add(points[i]);
            owner[i] = static_cast<std::uint8_t>(b);
        }
        for (int c = 0; c < 3; ++c) centre[b][c] = s.mean(c);
    }
    refine(points.data, n, owner.data, centre, count, passes);
    for (unsigned b = 0; b < count; ++b) {
        for (int c = 0; c < 3; ++c) out.rgb[b][c] = levelOf(centre[b][c]);
    }
    out.count = count;
    return true;
}

// ---- Remap: nearest entries through a cache of candidates ----

// For cells of the colour cube, the palette entries that may be nearest to some
// colour in the cell; the search among them is exact, so the cache changes no
// result, only the time taken. An entry p can be nearest somewhere in a cell only
// where it is no farther than the entry q nearest to the cell's middle; d(p, x) -
// d(q, x) is linear in x, so whether it is anywhere at most 0 is decided at one
// corner of the cell. Two levels: cells of 6 bits a channel, whose lists are
// made from those of the coarse cell (4 bits a channel) they lie in.
template <int kBits, int kCoarseBits>
struct NearestCache {
    static constexpr std::uint32_t kSingle = 0x80000000u;

    std::int32_t entries[256][3];
    unsigned count = 0;
    std::uint8_t order[256];  // palette index of each entry
    // Each 0 (not filled), kSingle | entry, or the offset + 1 in `pool` of a list:
    // its length, then its entries in ascending order, each red << 24 | green << 16
    // | blue << 8 | entry, so that the search reads nothing else.
    HeapArray<std::uint32_t> cells;
    std::uint32_t coarse[1u << (3 * kCoarseBits)] = {};
    std::uint8_t all[256];
    std::uint32_t* pool = nullptr;
    std::size_t poolUsed = 0, poolCapacity = 0;  // in words

    explicit NearestCache(const Palette& p) {
        for (unsigned i = 0; i < p.count; ++i) {
            if (static_cast<int>(i) == p.transparent) continue;
            for (int c = 0; c < 3; ++c) entries[count][c] = p.rgb[i][c];
            all[count] = static_cast<std::uint8_t>(count);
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

    // The entries of `among` that may be nearest in the cube of `side` levels from
    // `low`, stored; the value for the cell, 0 when memory runs out.
    std::uint32_t store(const std::uint8_t* among, unsigned n, const std::int32_t* low,
                        std::int32_t side) {
        // The candidates' channels side by side, so that the loops below run on
        // several at once.
        std::int32_t channel[3][256];
        for (unsigned i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) channel[c][i] = entries[among[i]][c];
        }
        const std::int32_t middle[3] = {low[0] + side / 2, low[1] + side / 2, low[2] + side / 2};
        std::uint32_t distances[256];
        for (unsigned i = 0; i < n; ++i) {
            const std::int32_t dr = channel[0][i] - middle[0], dg = channel[1][i] - middle[1],
                               db = channel[2][i] - middle[2];
            distances[i] = static_cast<std::uint32_t>(kWeight[0] * dr * dr + kWeight[1] * dg * dg +
                                                      kWeight[2] * db * db);
        }
        unsigned nearest = 0;
        for (unsigned i = 1; i < n; ++i) {
            if (distances[i] < distances[nearest]) nearest = i;
        }
        const std::int32_t q[3] = {channel[0][nearest], channel[1][nearest], channel[2][nearest]};
        const std::int32_t high[3] = {low[0] + side - 1, low[1] + side - 1, low[2] + side - 1};
        std::int32_t least[256];
        for (unsigned i = 0; i < n; ++i) {
            std::int32_t sum = 0;
            for (int c = 0; c < 3; ++c) {
                const std::int32_t p = channel[c][i];
                const std::int32_t x = p > q[c] ? high[c] : low[c];
                sum += kWeight[c] * (p - q[c]) * (p + q[c] - 2 * x);
            }
            least[i] = sum;
        }
        std::uint8_t found[256];
        unsigned k = 0;
        for (unsigned i = 0; i < n; ++i) {
            found[k] = among[i];
            k += least[i] <= 0;
        }
        if (k == 1) return kSingle | found[0];
        if (poolCapacity - poolUsed < k + 1) {
            std::size_t capacity = poolCapacity ? poolCapacity * 2 : 16384;
            while (capacity - poolUsed < k + 1) capacity *= 2;
            if (capacity > (std::size_t{1} << 30)) return 0;  // offsets stay below kSingle
            auto* grown = static_cast<std::uint32_t*>(
                platform::heapResize(pool, capacity * sizeof(std::uint32_t)));
            if (!grown) return 0;
            pool = grown;
            poolCapacity = capacity;
        }
        const auto value = static_cast<std::uint32_t>(poolUsed + 1);
        pool[poolUsed++] = k;
        for (unsigned i = 0; i < k; ++i) {
            const std::int32_t* e = entries[found[i]];
            pool[poolUsed++] = (static_cast<std::uint32_t>(e[0]) << 24) |
                               (static_cast<std::uint32_t>(e[1]) << 16) |
                               (static_cast<std::uint32_t>(e[2]) << 8) | found[i];
        }
        return value;
    }

    // Fills the cache entry of a fine cell; false when memory runs out.
    bool fill(std::uint32_t key) {
        constexpr int shift = 8 - kBits;
        constexpr std::uint32_t mask = (1u << kBits) - 1;
        const std::uint32_t r = key >> (2 * kBits), g = (key >> kBits) & mask, b = key & mask;
        constexpr int up = kBits - kCoarseBits;
        const std::uint32_t coarseKey =
            ((r >> up) << (2 * kCoarseBits)) | ((g >> up) << kCoarseBits) | (b >> up);
        if (coarse[coarseKey] == 0) {
            constexpr int coarseShift = 8 - kCoarseBits;
            const std::int32_t low[3] = {static_cast<std::int32_t>((r >> up) << coarseShift),
                                         static_cast<std::int32_t>((g >> up) << coarseShift),
                                         static_cast<std::int32_t>((b >> up) << coarseShift)};
            coarse[coarseKey] = store(all, count, low, 1 << coarseShift);
            if (coarse[coarseKey] == 0) return false;
        }
        const std::uint32_t coarseValue = coarse[coarseKey];
        // `pool` may move while the fine list is stored: the coarse list is copied.
        std::uint8_t copy[256];
        unsigned n = 1;
        if (coarseValue & kSingle) {
            copy[0] = static_cast<std::uint8_t>(coarseValue);
        } else {
            n = pool[coarseValue - 1];
            for (unsigned i = 0; i < n; ++i) {
                copy[i] = static_cast<std::uint8_t>(pool[coarseValue + i]);
            }
        }
        const std::int32_t low[3] = {static_cast<std::int32_t>(r << shift),
                                     static_cast<std::int32_t>(g << shift),
                                     static_cast<std::int32_t>(b << shift)};
        cells[key] = store(copy, n, low, 1 << shift);
        return cells[key] != 0;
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
        // The least distance << 8 | entry: the nearest entry, the first of equals.
        const std::uint32_t* list = pool + v;
        const std::uint32_t n = list[-1];
        std::uint32_t best = UINT32_MAX;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t c = list[i];
            const std::int32_t dr = static_cast<std::int32_t>(c >> 24) - r;
            const std::int32_t dg = static_cast<std::int32_t>((c >> 16) & 0xFF) - g;
            const std::int32_t db = static_cast<std::int32_t>((c >> 8) & 0xFF) - b;
            const auto d = static_cast<std::uint32_t>(kWeight[0] * dr * dr + kWeight[1] * dg * dg +
                                                      kWeight[2] * db * db);
            best = std::min(best, (d << 8) | (c & 0xFF));
        }
        return static_cast<int>(best & 0xFF);
    }
};

// ---- Dithering ----

// Pictures of this many pixels and more are remapped through cells of 6 bits a
// channel (lists of about three entries, filled from cells of 4 bits), smaller ones
// through cells of 5 bits (filled from 3 bits), whose fewer fills pay for their
// longer lists.
constexpr std::uint64_t kFineCachePixels = 1u << 19;

// Default strengths (percent), measured on photos: error diffusion at 75 keeps
// more of the structure (SSIM) and as much of the colour at viewing distance as at
// 100, in smaller files; from quality 90 up, 90 gives the most colour at viewing
// distance (blurred PSNR), for a little more noise; the ordered pattern at 50
// spreads 10 levels. And the most
// error a pixel takes from its neighbours (in levels): a limit that keeps a bright
// speck from trailing a streak behind it.
constexpr unsigned kDefaultDiffusion = 75;
constexpr unsigned kFineDiffusion = 90;
constexpr unsigned kDefaultOrdered = 50;
constexpr std::int32_t kErrorLimit = 48;
// The spread of the ordered pattern at full strength, in levels.
constexpr std::int32_t kOrderedSpread = 20;

// A 64 x 64 blue-noise threshold pattern (each of 0..4095 once), made by the
// void-and-cluster method. The closeness of a place to the points set is the sum
// of a Gaussian of their distances on the torus (sigma 1.5), in integers: the
// kernel is a power table of exp(-1 / 4.5) in 24-bit fixed point. A tenth of the
// places, picked by a fixed linear congruential sequence, are first evened out
// (the point in the tightest cluster moved to the largest void until that moves
// nothing); their ranks come from taking out the tightest cluster one by one, and
// the ranks after them from filling the largest void one by one. The first of
// equals is taken everywhere, so the pattern is the same on every build.
class BlueNoise {
  public:
    static constexpr int kSide = 64;
    static constexpr int kPoints = kSide * kSide;

    BlueNoise() {
        std::int64_t power[2 * kRadius * kRadius + 1];
        power[0] = std::int64_t{1} << 24;
        for (int k = 1; k <= 2 * kRadius * kRadius; ++k) {
            power[k] = (power[k - 1] * 13434144 + (std::int64_t{1} << 23)) >> 24;
        }
        for (int dy = 0; dy <= kRadius; ++dy) {
            for (int dx = 0; dx <= kRadius; ++dx) kernel_[dy][dx] = power[dx * dx + dy * dy];
        }
        std::int64_t* energy = energy_;
        bool* set = set_;
        std::uint32_t random = 1;
        int ones = 0;
        while (ones < kPoints / 10) {
            random = random * 1664525u + 1013904223u;
            const int at = static_cast<int>(random >> 20);  // 0..4095
            if (set[at]) continue;
            set[at] = true;
            add(energy, at, 1);
            ++ones;
        }
        for (;;) {
            const int cluster = extreme(energy, set, true);
            set[cluster] = false;
            add(energy, cluster, -1);
            const int hole = extreme(energy, set, false);
            set[hole] = true;
            add(energy, hole, 1);
            if (hole == cluster) break;
        }
        std::memcpy(initialSet_, set, sizeof set_);
        std::memcpy(initialEnergy_, energy, sizeof energy_);
        // Ranks of the initial points, from the last down.
        for (int rank = ones; rank-- > 0;) {
            const int cluster = extreme(energy, set, true);
            set[cluster] = false;
            add(energy, cluster, -1);
            threshold_[cluster] = static_cast<std::uint16_t>(rank);
        }
        std::memcpy(set, initialSet_, sizeof set_);
        std::memcpy(energy, initialEnergy_, sizeof energy_);
        for (int rank = ones; rank < kPoints; ++rank) {
            const int hole = extreme(energy, set, false);
            set[hole] = true;
            add(energy, hole, 1);
            threshold_[hole] = static_cast<std::uint16_t>(rank);
        }
    }

    // 0..4095.
    std::int32_t at(std::uint32_t x, std::uint32_t y) const {
        return threshold_[(y & (kSide - 1)) * kSide + (x & (kSide - 1))];
    }

  private:
    static constexpr int kRadius = 7;
    std::int64_t kernel_[kRadius + 1][kRadius + 1];
    std::uint16_t threshold_[kPoints];
    // The working state of the construction: in the object itself (which lives in
    // static storage), so that making the pattern needs no memory that could fail.
    std::int64_t energy_[kPoints] = {};
    std::int64_t initialEnergy_[kPoints];
    bool set_[kPoints] = {};
    bool initialSet_[kPoints];

    void add(std::int64_t* energy, int at, int sign) const {
        const int ax = at % kSide, ay = at / kSide;
        for (int dy = -kRadius; dy <= kRadius; ++dy) {
            const int row = ((ay + dy) & (kSide - 1)) * kSide;
            const std::int64_t* k = kernel_[dy < 0 ? -dy : dy];
            for (int dx = -kRadius; dx <= kRadius; ++dx) {
                energy[row + ((ax + dx) & (kSide - 1))] += sign * k[dx < 0 ? -dx : dx];
            }
        }
    }

    // The tightest cluster (the set place of most energy) or the largest void (the
    // free place of least).
    static int extreme(const std::int64_t* energy, const bool* set, bool cluster) {
        int best = -1;
        for (int i = 0; i < kPoints; ++i) {
            if (set[i] != cluster) continue;
            if (best < 0 || (cluster ? energy[i] > energy[best] : energy[i] < energy[best])) {
                best = i;
            }
        }
        return best;
    }
};

const BlueNoise& blueNoise() {
    static const BlueNoise pattern;
    return pattern;
}

// What a remap works with.
template <typename Cache>
struct RemapJob {
    const RgbaView& view;
    const Palette& palette;
    Cache& nearest;
    const StillContext* still;
    std::uint8_t* indices;
    std::size_t indicesStride;
    std::int32_t strength;         // 0..100
    bool passOnError = false;      // QuantSettings::passOnError
    DitherStats* stats = nullptr;  // error diffusion notes what each entry was asked here
};

// Notes that a pixel of colour `p` took palette entry `index` (`entry`, in 16ths of
// a level), wanting `want` (16ths). Out of line: it is called only while a palette
// is fitted, and inlined it would swell each remap loop.
[[gnu::noinline, gnu::cold]] void noteWanted(DitherStats& stats, std::uint8_t index,
                                             const std::int32_t* want, const std::int32_t* entry,
                                             const std::uint8_t* p) {
    ++stats.pixels[index];
    for (int c = 0; c < 3; ++c) stats.wanted[index][c] += static_cast<std::uint64_t>(want[c]);
    stats.exact[index] += entry[0] == p[0] * 16 && entry[1] == p[1] * 16 && entry[2] == p[2] * 16;
}

// A pixel's index where the palette's colours do not come in: a kept pixel (the
// transparent index, showing `shown`) or one of alpha below 128 (the transparent
// index, showing nothing). False for any other pixel.
template <typename Job>
bool specialPixel(const Job& job, std::uint32_t x, const std::uint8_t* p, const std::uint8_t* keep,
                  std::uint8_t& index) {
    if (job.palette.transparent < 0) return false;
    if ((keep && keep[x]) || p[3] < 128) {
        index = static_cast<std::uint8_t>(job.palette.transparent);
        return true;
    }
    return false;
}

// Each pixel its nearest entry, or with `ordered` the nearest entry to the pixel
// moved by the blue-noise threshold of its place (a pixel whose colour is an entry
// keeps it).
template <typename Job>
bool remapDirect(Job& job, bool ordered) {
    const RgbaView& view = job.view;
    const BlueNoise* noise = ordered ? &blueNoise() : nullptr;
    const std::int32_t spread = kOrderedSpread * job.strength;  // per 100 levels
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* p = view.pixels + y * view.stride;
        std::uint8_t* out = job.indices + y * job.indicesStride;
        const std::uint8_t* keep =
            job.still ? job.still->keep + y * job.still->keepStride : nullptr;
        for (std::uint32_t x = 0; x < view.width; ++x, p += 4) {
            if (specialPixel(job, x, p, keep, out[x])) continue;
            int e = job.nearest.find(p[0], p[1], p[2]);
            if (e < 0) return false;
            if (noise) {
                const std::int32_t* entry = job.nearest.entries[e];
                if (entry[0] != p[0] || entry[1] != p[1] || entry[2] != p[2]) {
                    // (2t + 1 - 4096) / 8192 of the spread: -1/2..1/2.
                    const std::int32_t offset = (noise->at(x, y) * 2 + 1 - BlueNoise::kPoints) *
                                                spread / (2 * BlueNoise::kPoints * 100);
                    e = job.nearest.find(std::clamp(p[0] + offset, 0, 255),
                                         std::clamp(p[1] + offset, 0, 255),
                                         std::clamp(p[2] + offset, 0, 255));
                    if (e < 0) return false;
                }
            }
            out[x] = job.nearest.order[e];
        }
    }
    return true;
}

// Error diffusion kernels, in 32nds: Floyd-Steinberg and Sierra (three lines).
// Each adds the error `e` of a pixel (red, green and blue) to the lines at `line0` (the pixel's
// own), `line1` and `line2`, `d` being one pixel further on.
struct FloydSteinberg {
    static void spread(std::int32_t* line0, std::int32_t* line1, std::int32_t*, std::ptrdiff_t d,
                       const std::int32_t* e) {
        for (int c = 0; c < 3; ++c) {
            line0[d + c] += e[c] * 14;
            line1[-d + c] += e[c] * 6;
            line1[c] += e[c] * 10;
            line1[d + c] += e[c] * 2;
        }
    }
};
struct Sierra {
    static void spread(std::int32_t* line0, std::int32_t* line1, std::int32_t* line2,
                       std::ptrdiff_t d, const std::int32_t* e) {
        for (int c = 0; c < 3; ++c) {
            line0[d + c] += e[c] * 5;
            line0[2 * d + c] += e[c] * 3;
            line1[-2 * d + c] += e[c] * 2;
            line1[-d + c] += e[c] * 4;
            line1[c] += e[c] * 5;
            line1[d + c] += e[c] * 4;
            line1[2 * d + c] += e[c] * 2;
            line2[-d + c] += e[c] * 2;
            line2[c] += e[c] * 3;
            line2[d + c] += e[c] * 2;
        }
    }
};

// Error diffusion, serpentine: the error of each pixel (what was wanted less the
// entry given, in 16ths of a level, times the strength in 256ths) goes to the
// pixels after it by the kernel's weights. What a pixel takes is clamped to
// kErrorLimit levels. Three lines of errors, a pixel's red, green and blue in
// four places (for addressing by shifts), and two pixels of margin on either side, in units of
// 1/131072 level (16 x 256 x 32).
template <typename Kernel, typename Job>
bool remapDiffused(Job& job) {
    const RgbaView& view = job.view;
    const std::size_t lineLength = (std::size_t{view.width} + 4) * 4;
    HeapArray<std::int32_t> errors;
    if (!errors.allocate(lineLength * 3, true)) return false;
    const std::int32_t factor = (job.strength * 256 + 50) / 100;
    constexpr std::int32_t kLimit = kErrorLimit * 16;
    // Each entry in 16ths, in four places as the errors.
    std::int32_t entry[256][4];
    for (unsigned e = 0; e < job.nearest.count; ++e) {
        for (int c = 0; c < 3; ++c) entry[e][c] = job.nearest.entries[e][c] * 16;
        entry[e][3] = 0;
    }
    const bool plain = job.palette.transparent < 0 && !job.still;
    const bool passOn = job.passOnError;
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* row = view.pixels + y * view.stride;
        std::uint8_t* out = job.indices + y * job.indicesStride;
        const std::uint8_t* keep =
            job.still ? job.still->keep + y * job.still->keepStride : nullptr;
        const std::uint8_t* shown =
            job.still ? job.still->shown + y * job.still->shownStride : nullptr;
        std::int32_t* line[3];
        for (std::uint32_t k = 0; k < 3; ++k) {
            line[k] = errors.data + ((y + k) % 3) * lineLength;
        }
        const bool backwards = (y & 1) != 0;
        const std::ptrdiff_t step = backwards ? -4 : 4;
        for (std::uint32_t i = 0; i < view.width; ++i) {
            const std::uint32_t x = backwards ? view.width - 1 - i : i;
            const std::uint8_t* p = row + std::size_t{x} * 4;
            const std::size_t at = (std::size_t{x} + 2) * 4;
            std::int32_t* here = line[0] + at;
            std::int32_t carried[3], want[3];
            for (int c = 0; c < 3; ++c) {
                carried[c] = std::clamp((here[c] + (1 << 12)) >> 13, -kLimit, kLimit);
                want[c] = std::clamp(p[c] * 16 + carried[c], 0, 255 * 16);
            }
            const std::int32_t* got;
            std::int32_t kept[3] = {0, 0, 0};
            if (!plain && specialPixel(job, x, p, keep, out[x])) {
                if (!(keep && keep[x])) {
                    // Shows nothing: no error of its own. When asked, it passes on
                    // what reached it, as a pixel shown exactly would.
                    if (!passOn || (carried[0] | carried[1] | carried[2]) == 0) continue;
                    std::int32_t error[3];
                    for (int c = 0; c < 3; ++c) error[c] = carried[c] * factor;
                    Kernel::spread(here, line[1] + at, line[2] + at, step, error);
                    continue;
                }
                for (int c = 0; c < 3; ++c) kept[c] = shown[std::size_t{x} * 4 + c] * 16;
                got = kept;
            } else {
                const int e =
                    job.nearest.find((want[0] + 8) >> 4, (want[1] + 8) >> 4, (want[2] + 8) >> 4);
                if (e < 0) return false;
                out[x] = job.nearest.order[e];
                got = entry[e];
                if (job.stats) noteWanted(*job.stats, out[x], want, got, p);
            }
            std::int32_t error[3];
            for (int c = 0; c < 3; ++c) error[c] = (want[c] - got[c]) * factor;
            Kernel::spread(here, line[1] + at, line[2] + at, step, error);
        }
        std::memset(line[0], 0, lineLength * sizeof(std::int32_t));
    }
    return true;
}

}  // namespace

ColourHistogram::~ColourHistogram() {
    platform::heapFree(cells);
    platform::heapFree(countedKeys);
    platform::heapFree(countedPixels);
}

namespace {

// The slot of a colour in the table of counted colours (found or free), or -1 when
// a new colour would make too many.
std::int32_t countedSlot(ColourHistogram& h, std::uint32_t colour) {
    const std::uint32_t key = colour + 1;
    std::uint32_t slot = (colour * 2654435761u) >> 18;
    for (;;) {
        const std::uint32_t there = h.countedKeys[slot];
        if (there == key) return static_cast<std::int32_t>(slot);
        if (there == 0) break;
        slot = (slot + 1) & (ColourHistogram::kCountedSlots - 1);
    }
    if (h.countedColours == ColourHistogram::kCountedMax) return -1;
    h.countedKeys[slot] = key;
    ++h.countedColours;
    return static_cast<std::int32_t>(slot);
}

// Gives the histogram its tables on first use; false when memory runs out.
bool tablesFor(ColourHistogram& h) {
    if (h.noMemory) return false;
    if (h.cells) return true;
    h.cells = static_cast<ColourHistogram::Cell*>(
        platform::heapAllocZero(sizeof(ColourHistogram::Cell) * ColourHistogram::kCells));
    if (!h.countedOverflow) {
        h.countedKeys = static_cast<std::uint32_t*>(
            platform::heapAllocZero(sizeof(std::uint32_t) * ColourHistogram::kCountedSlots));
        h.countedPixels = static_cast<std::uint64_t*>(
            platform::heapAllocZero(sizeof(std::uint64_t) * ColourHistogram::kCountedSlots));
    }
    if (!h.cells || (!h.countedOverflow && (!h.countedKeys || !h.countedPixels))) {
        h.noMemory = true;
        return false;
    }
    return true;
}

// Lets go of the counted colours: there are too many.
void stopCounting(ColourHistogram& h) {
    h.countedOverflow = true;
    platform::heapFree(h.countedKeys);
    platform::heapFree(h.countedPixels);
    h.countedKeys = nullptr;
    h.countedPixels = nullptr;
}

}  // namespace

void ColourHistogram::add(const RgbaView& view) {
    if (!tablesFor(*this)) return;
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* p = view.pixels + y * view.stride;
        std::uint32_t last = UINT32_MAX;
        std::int32_t lastSlot = -1;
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
            if (countedOverflow) continue;
            const std::uint32_t colour = packed(p);
            if (colour != last) {
                if (!exactOverflow) noteExact(*this, colour);
                lastSlot = countedSlot(*this, colour);
                last = colour;
                if (lastSlot < 0) {
                    stopCounting(*this);  // too many colours: the cells alone from now on
                    continue;
                }
            }
            ++countedPixels[lastSlot];
        }
    }
}

bool ColourHistogram::merge(const ColourHistogram& other) {
    if (other.noMemory) noMemory = true;
    if (!other.cells) return !noMemory;  // nothing was added to it
    if (!tablesFor(*this)) return false;
    if (!other.countedOverflow && other.countedKeys && countedAll(other)) {
        // Its counted colours hold every opaque pixel it has: its cells are theirs,
        // added from them (a few colours, against every cell).
        for (std::uint32_t slot = 0; slot < kCountedSlots; ++slot) {
            if (!other.countedKeys[slot]) continue;
            const std::uint32_t colour = other.countedKeys[slot] - 1;
            const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(colour >> 16),
                                         static_cast<std::uint8_t>(colour >> 8),
                                         static_cast<std::uint8_t>(colour)};
            const std::uint64_t n = other.countedPixels[slot];
            Cell& cell = cells[cellOf(rgb)];
            cell.count += n;
            for (int k = 0; k < 3; ++k) cell.sum[k] += n * rgb[k];
        }
    } else {
        for (std::uint32_t c = 0; c < kCells; ++c) {
            cells[c].count += other.cells[c].count;
            for (int k = 0; k < 3; ++k) cells[c].sum[k] += other.cells[c].sum[k];
        }
    }
    transparentPixels += other.transparentPixels;
    opaquePixels += other.opaquePixels;
    if (other.exactOverflow) exactOverflow = true;
    for (unsigned i = 0; i < other.exactCount && !exactOverflow; ++i)
        noteExact(*this, other.exact[i]);
    if (other.countedOverflow && !countedOverflow) stopCounting(*this);
    for (std::uint32_t slot = 0; slot < kCountedSlots && !countedOverflow; ++slot) {
        if (!other.countedKeys[slot]) continue;
        const std::int32_t here = countedSlot(*this, other.countedKeys[slot] - 1);
        if (here < 0) {
            stopCounting(*this);
            break;
        }
        countedPixels[here] += other.countedPixels[slot];
    }
    return true;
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
    } else if (!splitPalette(h, opaque, refinePasses(settings), out)) {
        out = Palette{};
        return false;
    }
    if (transparent) {
        out.transparent = static_cast<int>(out.count);
        ++out.count;
    }
    return true;
}

namespace {

// The dithering's strength in percent.
unsigned strengthOf(const QuantSettings& settings) {
    return settings.strength != 0              ? std::min(settings.strength, 100u)
           : settings.dither == DITHER_ORDERED ? kDefaultOrdered
           : settings.quality >= kFineQuality  ? kFineDiffusion
                                               : kDefaultDiffusion;
}

template <typename Cache>
bool remapWith(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
               const StillContext* still, std::uint8_t* indices, std::size_t indicesStride,
               Cache& nearest, DitherStats* stats = nullptr) {
    if (nearest.count == 0) {
        // A palette of the transparent entry alone (or of nothing).
        const auto only =
            static_cast<std::uint8_t>(palette.transparent >= 0 ? palette.transparent : 0);
        for (std::uint32_t y = 0; y < view.height; ++y) {
            std::memset(indices + y * indicesStride, only, view.width);
        }
        return true;
    }
    const unsigned strength = strengthOf(settings);
    RemapJob<Cache> job{
        view, palette, nearest, still, indices, indicesStride, static_cast<std::int32_t>(strength)};
    // Above the default strength the error passed on piles up in still regions: on
    // pan at 100 %, blurred PSNR 45.94 -> 45.54 dB; at quality 100 flicker 1.56 -> 1.62.
    job.passOnError = settings.passOnError && strength <= kDefaultDiffusion;
    job.stats = stats;
    switch (settings.dither) {
        case DITHER_NONE:
            return remapDirect(job, false);
        case DITHER_ORDERED:
            return remapDirect(job, true);
        case DITHER_SIERRA:
            return remapDiffused<Sierra>(job);
        default:
            return remapDiffused<FloydSteinberg>(job);
    }
}

// A lookup made for the palette (or none for a palette without opaque entries),
// kept in `reuse` when given.
template <typename Cache>
bool remapThrough(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
                  const StillContext* still, std::uint8_t* indices, std::size_t indicesStride,
                  RemapCache* reuse, bool fine, DitherStats* stats) {
    if (!reuse) {
        Cache nearest(palette);
        if (nearest.count != 0 && !nearest.init()) return false;
        return remapWith(view, palette, settings, still, indices, indicesStride, nearest, stats);
    }
    if (!reuse->lookup || std::memcmp(&reuse->palette, &palette, sizeof(Palette)) != 0) {
        reuse->release();
        auto* made = new (std::nothrow) Cache(palette);
        if (!made) return false;
        if (made->count != 0 && !made->init()) {
            delete made;
            return false;
        }
        reuse->lookup = made;
        reuse->fine = fine;
        reuse->palette = palette;
    }
    return remapWith(view, palette, settings, still, indices, indicesStride,
                     *static_cast<Cache*>(reuse->lookup), stats);
}

// remap(), noting what each entry is asked in `stats` when given.
bool remapAny(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
              const StillContext* still, std::uint8_t* indices, std::size_t indicesStride,
              RemapCache* reuse, DitherStats* stats) {
    // The cache gives the same entries whatever its cells: finer cells hold shorter
    // lists but take longer to fill, which pays only over many pixels. A kept
    // lookup stays of the kind it was made (the first picture's).
    const bool fine = reuse && reuse->lookup
                          ? reuse->fine
                          : std::uint64_t{view.width} * view.height >= kFineCachePixels;
    if (fine) {
        return remapThrough<NearestCache<6, 4>>(view, palette, settings, still, indices,
                                                indicesStride, reuse, true, stats);
    }
    return remapThrough<NearestCache<5, 3>>(view, palette, settings, still, indices, indicesStride,
                                            reuse, false, stats);
}

}  // namespace

[[gnu::cold]] void DitherStats::clear() {
    std::memset(this, 0, sizeof *this);
}

[[gnu::cold]] void DitherStats::add(const DitherStats& other) {
    for (unsigned i = 0; i < 256; ++i) {
        pixels[i] += other.pixels[i];
        for (int c = 0; c < 3; ++c) wanted[i][c] += other.wanted[i][c];
        exact[i] += other.exact[i];
    }
}

bool addDitherStats(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
                    DitherStats& stats, RemapCache* reuse) {
    // Stronger diffusion than the default piles error up where the palette ends,
    // and the means would move the entries outwards: on pan at 90 and 100 %, SSIM
    // 0.961 -> 0.939 and 0.954 -> 0.869.
    if (settings.dither == DITHER_NONE || settings.dither == DITHER_ORDERED ||
        strengthOf(settings) > kDefaultDiffusion)
        return true;
    HeapArray<std::uint8_t> indices;
    if (!indices.allocate(std::size_t{view.width} * view.height, false)) return false;
    return remapAny(view, palette, settings, nullptr, indices.data, view.width, reuse, &stats);
}

[[gnu::cold]] void moveToDitherMeans(const DitherStats& stats, Palette& palette) {
    for (unsigned i = 0; i < palette.count; ++i) {
        const std::uint64_t n = stats.pixels[i];
        if (static_cast<int>(i) == palette.transparent || n == 0 || stats.exact[i] * 20 >= n)
            continue;
        for (int c = 0; c < 3; ++c) {
            palette.rgb[i][c] =
                levelOf(static_cast<std::int32_t>((stats.wanted[i][c] + n / 2) / n));
        }
    }
}

void RemapCache::release() {
    if (fine) {
        delete static_cast<NearestCache<6, 4>*>(lookup);
    } else {
        delete static_cast<NearestCache<5, 3>*>(lookup);
    }
    lookup = nullptr;
}

bool remap(const RgbaView& view, const Palette& palette, const QuantSettings& settings,
           const StillContext* still, std::uint8_t* indices, std::size_t indicesStride,
           RemapCache* reuse) {
    return remapAny(view, palette, settings, still, indices, indicesStride, reuse, nullptr);
}

}  // namespace dvx::encoder
