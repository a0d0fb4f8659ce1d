// SPDX-License-Identifier: MIT
// True-colour frames to an optimised animation: the still regions, the palettes,
// and the reduction and compression of the frames on a pool of threads, written in
// their order.
#include "encoder/colour_frames.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace dvx::encoder {
namespace {

bool opaque(const std::uint8_t* pixel) {
    return pixel[3] >= 128;
}

// The largest change of a channel from `was` to `now`, red, green and blue.
unsigned largestChange(const std::uint8_t* now, const std::uint8_t* was) {
    unsigned largest = 0;
    for (int c = 0; c < 3; ++c) {
        const unsigned d = now[c] > was[c] ? now[c] - was[c] : was[c] - now[c];
        largest = d > largest ? d : largest;
    }
    return largest;
}

// The change below which a pixel is left as it shows: a little more at lower
// qualities, none from quality 91 (only an unchanged source is left).
unsigned stillThreshold(const QuantSettings& q) {
    const unsigned quality = q.quality == 0 ? 75 : q.quality;
    return 1 + (100 - quality) / 10;
}

// Whether a frame's distinct opaque colours, with a transparent entry, fit in
// `colours` entries: its reduction is then exact.
bool coloursFit(const std::uint8_t* frame, std::size_t pixels, unsigned colours) {
    // Open addressing, at most half full: keys 0xRRGGBB + 1, 0 for a free slot.
    constexpr std::uint32_t kSlots = 512;
    std::uint32_t keys[kSlots] = {};
    unsigned count = 0;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = frame + 4 * i;
        if (!opaque(p)) continue;
        const std::uint32_t key = (std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]) + 1;
        if (key == last) continue;
        last = key;
        std::uint32_t slot = (key * 2654435761u) >> 23;
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) % kSlots;
        if (keys[slot] == key) continue;
        if (++count + 1 > colours) return false;
        keys[slot] = key;
    }
    return true;
}

// Each frame's still threshold (from frame 1). Where it would be 1 (quality 91
// and up), a frame whose colours do not fit the palette, and so is not shown
// exactly anyway, takes 2: a pixel whose source moved by one level (a video's
// noise) then keeps what it shows, and does not flicker with a new dither. A frame
// whose colours fit keeps 1: every change shows, exactly.
struct ThresholdJob {
    const ColourFrames* frames;
    unsigned base;  // stillThreshold's
    unsigned colours;
    std::uint8_t* thresholds;
};

void findThreshold(void* context, unsigned, std::size_t job) {
    auto& j = *static_cast<ThresholdJob*>(context);
    const std::size_t t = job + 1;
    const std::size_t pixels = std::size_t{j.frames->width} * j.frames->height;
    unsigned threshold = j.base;
    if (threshold < 2 && !coloursFit(j.frames->pixels[t], pixels, j.colours)) threshold = 2;
    j.thresholds[t] = static_cast<std::uint8_t>(threshold);
}

// Where frame t (from 1) shows nothing at a pixel that frame t - 1 shows: the
// frame before is then given disposal 2. Read before any pixel is left.
struct ClearJob {
    ColourFrames* frames;
    std::uint8_t* disposals;
};

void findClearing(void* context, unsigned, std::size_t job) {
    auto& j = *static_cast<ClearJob*>(context);
    const std::size_t pixels = std::size_t{j.frames->width} * j.frames->height;
    const std::uint8_t* before = j.frames->pixels[job];
    const std::uint8_t* frame = j.frames->pixels[job + 1];
    bool clears = false;
    for (std::size_t i = 0; i < pixels && !clears; ++i) {
        clears = opaque(before + 4 * i) && !opaque(frame + 4 * i);
    }
    j.disposals[job] = clears ? 2 : 0;
}

// Finds the pixels left to the canvas, frame after frame from the sources alone,
// in bands of lines that are independent of each other: each such pixel takes
// alpha 0, so that it is reduced to the transparent index. `shownSource` (4 bytes a
// pixel) is the source each pixel had when what it shows was last set.
// After a frame that clears the canvas everything shown is painted again; the
// pixels that would have been left are marked in stillMasks[t] (one byte a pixel,
// for those frames only), to be painted the colour they showed.
struct StillJob {
    ColourFrames* frames;
    const std::uint8_t* disposals;
    std::uint8_t* const* stillMasks;
    std::uint8_t* shownSource;
    const std::uint8_t* thresholds;  // each frame's
};
constexpr std::uint32_t kBandLines = 16;

void findStillPixels(void* context, unsigned, std::size_t band) {
    auto& j = *static_cast<StillJob*>(context);
    ColourFrames& f = *j.frames;
    const std::size_t line = std::size_t{f.width} * 4;
    const std::size_t first = band * kBandLines * line;
    const std::uint32_t lines =
        f.height - band * kBandLines < kBandLines ? f.height - band * kBandLines : kBandLines;
    const std::size_t bytes = lines * line;
    std::uint8_t* shownSource = j.shownSource + first;
    std::memcpy(shownSource, f.pixels[0] + first, bytes);
    for (std::uint32_t t = 1; t < f.count; ++t) {
        std::uint8_t* frame = f.pixels[t] + first;
        const unsigned threshold = j.thresholds[t];
        if (j.disposals[t - 1] == 2) {
            // The canvas is cleared before this frame: it paints all it shows, the
            // pixels that would have been left marked.
            std::uint8_t* mask = j.stillMasks[t] + first / 4;
            for (std::size_t i = 0; i < bytes; i += 4) {
                std::uint8_t* now = frame + i;
                std::uint8_t* shown = shownSource + i;
                if (opaque(now) && opaque(shown) && largestChange(now, shown) < threshold) {
                    mask[i / 4] = 1;
                } else {
                    std::memcpy(shown, now, 4);
                }
            }
            continue;
        }
        for (std::size_t i = 0; i < bytes; i += 4) {
            std::uint8_t* now = frame + i;
            std::uint8_t* shown = shownSource + i;
            // Not opaque: nothing was shown before either (else the canvas would
            // have been cleared).
            if (!opaque(now)) continue;
            std::uint32_t a, b;
            std::memcpy(&a, now, 4);
            std::memcpy(&b, shown, 4);
            if (a == b || (opaque(shown) && largestChange(now, shown) < threshold)) {
                now[3] = 0;
            } else {
                std::memcpy(shown, now, 4);
            }
        }
    }
}

// Bytes gathered in heap memory that doubles as it fills.
struct Bytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

bool appendBytes(void* context, const std::uint8_t* data, std::size_t size) {
    auto& b = *static_cast<Bytes*>(context);
    if (size > b.capacity - b.size) {
        std::size_t capacity = b.capacity ? b.capacity : 4096;
        while (capacity - b.size < size) {
            if (capacity > SIZE_MAX / 2) return false;
            capacity *= 2;
        }
        void* grown = platform::heapResize(b.data, capacity);
        if (!grown) return false;
        b.data = static_cast<std::uint8_t*>(grown);
        b.capacity = capacity;
    }
    std::memcpy(b.data + b.size, data, size);
    b.size += size;
    return true;
}

constexpr std::uint32_t kSampledFrames = 8;

// The sampled frames (every `step`th from the first): their histograms and own
// palettes, kept so that the frames' own palettes are not made twice, and the
// squared distances of their sampled pixels to a palette.
struct Sample {
    const ColourFrames* frames = nullptr;
    const QuantSettings* quant = nullptr;
    std::uint32_t step = 1, count = 0;
    // `count` of them, the first holding all of them once they are merged.
    ColourHistogram* histograms = nullptr;
    Palette own[kSampledFrames];
    bool failed[kSampledFrames] = {};
    const Palette* measured = nullptr;  // the palette sampleError measures
    // Each frame's sums: error to `measured`, error to its own palette, pixels.
    std::uint64_t sums[kSampledFrames][3] = {};

    Sample() = default;
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;
    ~Sample() { delete[] histograms; }

    // The own palette of frame t when it was sampled, else null.
    const Palette* ownOf(std::uint32_t t) const {
        return t % step == 0 && t / step < count ? &own[t / step] : nullptr;
    }
};

// One frame on its way: its palette, indices, plan and compressed data.
struct FrameSlot {
    std::uint32_t frame = 0;
    std::uint8_t* indices = nullptr;  // a screen's worth
    Palette palette;
    std::uint8_t quads[1024];
    FramePlan plan;
    Bytes data;
    bool failed = false;
    bool skip = false;  // changes nothing: the frame before is shown for longer
    // How far the frame has come, under the pipeline's lock.
    bool reduced = false, compressed = false;
};

// The last frame planned and compressed but not written, and the frames (counted
// from 1) it stands for.
struct Held {
    bool any = false;
    FramePlan plan;
    Bytes data;
    std::uint32_t done = 0;
};

AnimationResult writeHeld(EncoderState& s, AnimationWriter& a, Held& held,
                          const ColourAnimationSettings& settings, std::uint32_t total) {
    writeFramePlan(s, a, held.plan);
    s.out.write(held.data.data, held.data.size);
    held.any = false;
    if (!s.out.ok()) return AnimationResult::WriteFailed;
    if (settings.progress) settings.progress(settings.progressContext, held.done, total);
    return AnimationResult::Ok;
}

// What a compressing thread has of its own.
struct Compressor {
    EncoderState state;
    std::uint8_t sinkBuffer[ByteSink::kBufferBytes];
};

// The state of writeColourFrames' pipeline. Each frame is reduced (any thread,
// in any order), planned (one frame at a time, in order, as each needs the canvas
// the one before left), compressed (any thread) and written (in order, by the
// calling thread), in a ring of slots: frame t takes slot t % slotCount once frame
// t - slotCount is written. Planning and writing share `chainBusy`, as both move
// `lastPlan` and the held frame.
struct Pipeline {
    ColourFrames* frames = nullptr;
    const ColourAnimationSettings* settings = nullptr;
    QuantSettings remapQuant;         // how the frames' pixels are mapped to entries
    const Palette* global = nullptr;  // null: each frame its own palette
    const Sample* sample = nullptr;   // own palettes already made, or null
    Compressor* compressors = nullptr;
    // One a thread, for the global palette: its lookup filled once, not each frame.
    RemapCache* lookups = nullptr;
    EncoderState* state = nullptr;
    AnimationWriter* writer = nullptr;
    const std::uint8_t* disposals = nullptr;
    std::uint8_t* const* stillMasks = nullptr;
    Held* held = nullptr;
    FrameSlot* slots = nullptr;
    std::uint32_t slotCount = 0;
    // The last frame planned that is written, whose delay the frames after it
    // that change nothing lengthen.
    FramePlan* lastPlan = nullptr;
    // What the canvas shows, as entries of the last frame's palette (see
    // repaintLeftPixels), and that palette.
    std::uint8_t* shown = nullptr;
    Palette lastPalette;

    platform::JobLock lock;
    // Under the lock: the frames handed out to be reduced, planned, handed out to
    // be compressed, and written; whether a thread plans or writes; the first failure.
    std::uint32_t nextReduce = 0, nextPlan = 0, nextCompress = 0, nextWrite = 0;
    bool chainBusy = false;
    AnimationResult result = AnimationResult::Ok;

    FrameSlot& slotOf(std::uint32_t t) const { return slots[t % slotCount]; }
};

RgbaView viewOf(const ColourFrames& f, std::uint32_t t) {
    RgbaView v;
    v.pixels = f.pixels[t];
    v.stride = std::size_t{f.width} * 4;
    v.width = f.width;
    v.height = f.height;
    return v;
}

// A frame's palette (unless the global one serves) and indices.
void reduceSlot(const Pipeline& p, unsigned worker, FrameSlot& f) {
    const RgbaView view = viewOf(*p.frames, f.frame);
    const Palette* made = p.sample ? p.sample->ownOf(f.frame) : nullptr;
    if (p.global) {
        f.palette = *p.global;
    } else if (made) {
        f.palette = *made;
    } else {
        auto* histogram = new (std::nothrow) ColourHistogram;
        bool built = histogram != nullptr;
        if (built) {
            histogram->add(view);
            built = buildPalette(*histogram, p.settings->quant, f.palette);
        }
        delete histogram;
        if (!built) {
            f.failed = true;
            return;
        }
    }
    // Only the part from a corner at multiples of 64 (the ordered dither's pattern
    // and an even line, where error diffusion goes the same way) to the last pixel
    // shown is reduced: the pixels around it show nothing or are left to the
    // canvas, and take the transparent index.
    const std::uint32_t width = view.width;
    std::uint32_t x0 = width, x1 = 0, y0 = view.height, y1 = 0;
    for (std::uint32_t y = 0; y < view.height; ++y) {
        const std::uint8_t* row = view.pixels + y * view.stride;
        std::uint32_t first = 0;
        while (first < width && !opaque(row + 4 * std::size_t{first})) ++first;
        if (first == width) continue;
        std::uint32_t last = width - 1;
        while (!opaque(row + 4 * std::size_t{last})) --last;
        x0 = first < x0 ? first : x0;
        x1 = last > x1 ? last : x1;
        y0 = y < y0 ? y : y0;
        y1 = y;
    }
    if (x0 == width) x0 = x1 = y0 = y1 = 0;  // nothing shown: one pixel
    x0 &= ~63u;
    y0 &= ~63u;
    if (f.palette.transparent >= 0) {
        const auto left = static_cast<std::uint8_t>(f.palette.transparent);
        std::memset(f.indices, left, y0 * std::size_t{width});
        for (std::uint32_t y = y0; y <= y1; ++y) {
            std::memset(f.indices + y * std::size_t{width}, left, x0);
            std::memset(f.indices + y * std::size_t{width} + x1 + 1, left, width - 1 - x1);
        }
        std::memset(f.indices + (y1 + 1) * std::size_t{width}, left,
                    (view.height - 1 - y1) * std::size_t{width});
    }
    RgbaView part = view;
    part.pixels = view.pixels + y0 * view.stride + 4 * std::size_t{x0};
    part.width = x1 + 1 - x0;
    part.height = y1 + 1 - y0;
    f.failed =
        !remap(part, f.palette, p.remapQuant, nullptr, f.indices + y0 * std::size_t{width} + x0,
               width, p.global ? &p.lookups[worker] : nullptr);
}

// A planned frame's image data, into its slot's bytes.
void compressSlot(const Pipeline& p, unsigned worker, FrameSlot& f) {
    if (f.skip) return;
    Compressor& c = p.compressors[worker];
    EncoderState& s = c.state;
    f.data.size = 0;
    s.out.writeFunction = appendBytes;
    s.out.context = &f.data;
    s.out.buffer = c.sinkBuffer;
    s.out.used = 0;
    s.out.failed = false;
    s.writeErrorReported = false;
    const AnimationResult r =
        writeImageData(s, f.indices, static_cast<std::ptrdiff_t>(f.plan.width), f.plan.width,
                       f.plan.height, f.plan.codeBits);
    s.out.drain();
    f.failed = r != AnimationResult::Ok || !s.out.ok();
}

// Gives each pixel left to the canvas (the transparent index) whose canvas colour
// is an entry of the palette that entry instead, so that the writer sees it as an
// unchanged pixel, which it may leave or paint again, whichever compresses
// better, rather than one it must leave. (On a screen recording this takes the
// file from 313 to 201 KB.) `shown` holds, for each pixel, the entry of the last
// frame's palette that the canvas shows there (that palette's transparent entry
// where it shows nothing or a colour the palette lacks), and is brought to this
// frame's palette; `cleared` says the canvas was cleared before this frame.
void repaintLeftPixels(const Palette& last, const Palette& p, const std::uint8_t* cleared,
                       std::uint8_t* shown, std::uint8_t* indices, std::size_t pixels) {
    // Each entry of the last palette to the first entry of this one of its colour.
    const int none = p.transparent >= 0 ? p.transparent : 256;
    std::uint16_t map[256];
    for (unsigned j = 0; j < 256; ++j) map[j] = static_cast<std::uint16_t>(none);
    for (unsigned j = 0; j < last.count; ++j) {
        if (static_cast<int>(j) == last.transparent) continue;
        for (unsigned i = 0; i < p.count; ++i) {
            if (static_cast<int>(i) != p.transparent && p.rgb[i][0] == last.rgb[j][0] &&
                p.rgb[i][1] == last.rgb[j][1] && p.rgb[i][2] == last.rgb[j][2]) {
                map[j] = static_cast<std::uint16_t>(i);
                break;
            }
        }
    }
    if (cleared) {
        // The canvas was cleared: a marked pixel takes the colour it showed, when
        // this palette has it; what was left shows nothing.
        for (std::size_t i = 0; i < pixels; ++i) {
            if (cleared[i] && map[shown[i]] != none)
                indices[i] = static_cast<std::uint8_t>(map[shown[i]]);
            shown[i] = indices[i];
        }
        return;
    }
    if (p.transparent < 0) {
        std::memcpy(shown, indices, pixels);
        return;
    }
    const auto left = static_cast<std::uint8_t>(p.transparent);
    for (std::size_t i = 0; i < pixels; ++i) {
        const auto v = static_cast<std::uint8_t>(indices[i] == left ? map[shown[i]] : indices[i]);
        indices[i] = v;
        shown[i] = v;
    }
}

int bitsFor(unsigned entries) {
    int bits = 1;
    while ((1u << bits) < entries) ++bits;
    return bits;
}

void quadsOf(const Palette& p, std::uint8_t* quads) {
    std::memset(quads, 0, 1024);
    for (unsigned i = 0; i < p.count; ++i) {
        quads[4 * i] = p.rgb[i][2];
        quads[4 * i + 1] = p.rgb[i][1];
        quads[4 * i + 2] = p.rgb[i][0];
    }
}

// The frames' colours counted on the pool: each thread adds the frames it takes to
// a histogram of its own, and the histograms are then merged (sums and a union:
// the same whichever thread took which frame).
struct HistogramJob {
    const ColourFrames* frames;
    const Sample* sample;         // frames already counted there, or null
    ColourHistogram* histograms;  // one a thread
};

void countFrame(void* context, unsigned worker, std::size_t frame) {
    auto& j = *static_cast<HistogramJob*>(context);
    const auto t = static_cast<std::uint32_t>(frame);
    if (j.sample && j.sample->ownOf(t)) return;
    j.histograms[worker].add(viewOf(*j.frames, t));
}

// The palette for the whole animation, from every frame's pixels (those left to
// the canvas counting as transparent). With a sample, its merged histogram is
// taken for the frames it holds.
bool globalPalette(const ColourFrames& f, const QuantSettings& q, unsigned threads, Sample* sample,
                   Palette& out) {
    auto* histograms = new (std::nothrow) ColourHistogram[threads];
    if (!histograms) return false;
    HistogramJob job{&f, sample, histograms};
    platform::runJobs(threads, f.count, countFrame, &job);
    ColourHistogram& all = sample ? sample->histograms[0] : histograms[0];
    bool built = true;
    for (unsigned t = sample ? 0 : 1; t < threads && built; ++t) built = all.merge(histograms[t]);
    built = built && buildPalette(all, q, out);
    delete[] histograms;
    return built;
}

// The squared distance from sampled opaque pixels of `v` (every 8th of every 8th
// line) to their nearest colours in `p`, summed, and the pixels sampled.
void addSampledError(const RgbaView& v, const Palette& p, std::uint64_t& error,
                     std::uint64_t& sampled) {
    for (std::uint32_t y = 3; y < v.height; y += 8) {
        const std::uint8_t* row = v.pixels + y * v.stride;
        for (std::uint32_t x = 3; x < v.width; x += 8) {
            const std::uint8_t* px = row + 4 * std::size_t{x};
            if (!opaque(px)) continue;
            std::uint32_t best = UINT32_MAX;
            for (unsigned i = 0; i < p.count; ++i) {
                if (static_cast<int>(i) == p.transparent) continue;
                const int dr = int{px[0]} - p.rgb[i][0];
                const int dg = int{px[1]} - p.rgb[i][1];
                const int db = int{px[2]} - p.rgb[i][2];
                const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
                best = d < best ? d : best;
            }
            if (best == UINT32_MAX) continue;
            error += best;
            ++sampled;
        }
    }
}

// The choice for DORVEX_PALETTE_AUTO: the global palette unless, on a sample of
// the frames, it leaves their pixels much further from their colours than
// palettes of their own do: more than 1.15 times the squared distance. (On the
// benchmark's sequences a frame's own palette costs 3 to 8 % more bytes for 0.3 to
// 2 dB; the global one is taken for the pan, whose ratio is 1.03, and not for the
// fractal zoom and the test pattern, 1.22 and 1.46.) A global palette that leaves
// the pixels within a mean squared distance of kCloseError of their colours (about
// 1.6 levels a channel) is taken whatever the ratio, and reported `close`: the sky
// (5.6 against its frames' own 1.5, a ratio of 2.2) then costs 920,551 bytes
// instead of 1,214,571, as the optimiser can leave or repaint every canvas colour.
constexpr std::uint64_t kCloseError = 8;
// The default strength of error diffusion (percent) on a close global palette.
constexpr unsigned kCloseDiffusion = 17;
void sampleFrame(void* context, unsigned, std::size_t job) {
    auto& j = *static_cast<Sample*>(context);
    const RgbaView view = viewOf(*j.frames, static_cast<std::uint32_t>(job) * j.step);
    ColourHistogram& histogram = j.histograms[job];
    histogram.add(view);
    j.failed[job] = !buildPalette(histogram, *j.quant, j.own[job]);
    std::uint64_t* sums = j.sums[job];
    sums[1] = sums[2] = 0;
    if (!j.failed[job]) addSampledError(view, j.own[job], sums[1], sums[2]);
}

void sampleError(void* context, unsigned, std::size_t job) {
    auto& j = *static_cast<Sample*>(context);
    const RgbaView view = viewOf(*j.frames, static_cast<std::uint32_t>(job) * j.step);
    std::uint64_t sampled = 0;
    j.sums[job][0] = 0;
    addSampledError(view, *j.measured, j.sums[job][0], sampled);
}

// Measures `global` on the sample: whether it is close, and whether the frames'
// own palettes are to be taken instead.
void judgeGlobal(Sample& sample, const Palette& global, unsigned threads, bool& close,
                 bool& perFrame) {
    sample.measured = &global;
    platform::runJobs(threads, sample.count, sampleError, &sample);
    std::uint64_t globalError = 0, ownError = 0, sampled = 0;
    for (std::uint32_t k = 0; k < sample.count; ++k) {
        globalError += sample.sums[k][0];
        ownError += sample.sums[k][1];
        sampled += sample.sums[k][2];
    }
    close = globalError <= kCloseError * sampled;
    perFrame = !close && globalError * 20 > ownError * 23 + 20 * sampled;
}

// DORVEX_PALETTE_AUTO's choice, made on the sample. A palette of the sampled frames
// alone fits them at least about as well as one of all the frames does, so when even
// it is too far from them the frames take their own palettes, and the palette of all
// the frames is not made (on the fractal zoom, 9 % of the time); otherwise that
// palette is made (into `global`) and measured. NoMemory when a palette cannot be made.
AnimationResult choosePalette(const ColourFrames& f, const QuantSettings& q, unsigned threads,
                              Sample& sample, Palette& global, PaletteChoice& choice, bool& close) {
    sample.frames = &f;
    sample.quant = &q;
    sample.step = f.count > kSampledFrames ? f.count / kSampledFrames : 1;
    const std::uint32_t jobs = (f.count + sample.step - 1) / sample.step;
    sample.count = jobs < kSampledFrames ? jobs : kSampledFrames;
    sample.histograms = new (std::nothrow) ColourHistogram[sample.count];
    if (!sample.histograms) return AnimationResult::NoMemory;
    platform::runJobs(threads, sample.count, sampleFrame, &sample);
    for (std::uint32_t k = 0; k < sample.count; ++k) {
        if (sample.failed[k]) return AnimationResult::NoMemory;
    }
    bool built = true;
    for (std::uint32_t k = 1; k < sample.count && built; ++k) {
        built = sample.histograms[0].merge(sample.histograms[k]);
    }
    if (!built || !buildPalette(sample.histograms[0], q, global)) return AnimationResult::NoMemory;
    bool perFrame = false;
    judgeGlobal(sample, global, threads, close, perFrame);
    if (perFrame) {
        choice = PaletteChoice::PerFrame;
        return AnimationResult::Ok;
    }
    if (!globalPalette(f, q, threads, &sample, global)) return AnimationResult::NoMemory;
    judgeGlobal(sample, global, threads, close, perFrame);
    choice = perFrame ? PaletteChoice::PerFrame : PaletteChoice::Global;
    return AnimationResult::Ok;
}

// The global palette fitted to what error diffusion asks of it (see
// moveToDitherMeans): kRefineFrames frames spread over the animation, the first
// among them, are remapped as they will be (their pixels left to the canvas
// too), on the pool, and each entry moves to the mean of the colours that chose
// it. On pan, blurred PSNR 45.78 -> 47.08 dB and SSIM 0.9647 -> 0.9623; from 2, 3
// and 4 frames 46.96, 47.08 and 47.09 dB, each frame about 1.5 % more time on one
// thread.
constexpr std::uint32_t kRefineFrames = 3;

struct RefineJob {
    const ColourFrames* frames;
    const QuantSettings* quant;
    const Palette* palette;
    RemapCache* lookups;  // one a thread
    std::uint32_t sampled;
    DitherStats* stats;  // one a sampled frame
    bool failed[kRefineFrames];
};

void ditherSampledFrame(void* context, unsigned worker, std::size_t job) {
    auto& j = *static_cast<RefineJob*>(context);
    const auto frame = static_cast<std::uint32_t>(std::uint64_t{job} * j.frames->count / j.sampled);
    j.stats[job].clear();
    j.failed[job] = !addDitherStats(viewOf(*j.frames, frame), *j.palette, *j.quant, j.stats[job],
                                    &j.lookups[worker]);
}

bool refineGlobalPalette(const ColourFrames& f, const QuantSettings& q, unsigned threads,
                         RemapCache* lookups, Palette& palette) {
    RefineJob j{&f,      &q, &palette, lookups, f.count < kRefineFrames ? f.count : kRefineFrames,
                nullptr, {}};
    j.stats = static_cast<DitherStats*>(platform::heapAlloc(j.sampled * sizeof(DitherStats)));
    if (!j.stats) return false;
    platform::runJobs(threads, j.sampled, ditherSampledFrame, &j);
    bool done = true;
    for (std::uint32_t k = 0; k < j.sampled; ++k) done = done && !j.failed[k];
    for (std::uint32_t k = 1; k < j.sampled; ++k) j.stats[0].add(j.stats[k]);
    if (done) moveToDitherMeans(j.stats[0], palette);
    platform::heapFree(j.stats);
    return done;
}

// Plans a frame after the last one's canvas (a plain animation: writes it).
AnimationResult planSlot(Pipeline& p, FrameSlot& slot) {
    AnimationWriter& a = *p.writer;
    const ColourFrames& f = *p.frames;
    const std::size_t pixels = std::size_t{f.width} * f.height;
    if (slot.failed) return AnimationResult::NoMemory;
    quadsOf(slot.palette, slot.quads);
    FrameSetup frame;
    frame.picture.width = static_cast<std::int32_t>(f.width);
    frame.picture.height = static_cast<std::int32_t>(f.height);
    frame.picture.bitsPerPixel = p.global ? a.setup.globalBits : bitsFor(slot.palette.count);
    frame.picture.topRow = slot.indices;
    frame.picture.rowStep = static_cast<std::ptrdiff_t>(f.width);
    frame.picture.colours = slot.quads;
    frame.delay = f.delays[slot.frame];
    frame.disposal = p.disposals[slot.frame];
    frame.transparent = slot.palette.transparent;
    if (slot.frame == 0) {
        std::memcpy(p.shown, slot.indices, pixels);
    } else {
        repaintLeftPixels(p.lastPalette, slot.palette, p.stillMasks[slot.frame], p.shown,
                          slot.indices, pixels);
    }
    p.lastPalette = slot.palette;
    if (!a.setup.optimise) {
        const AnimationResult r = writeFrame(*p.state, a, frame);
        if (r == AnimationResult::Ok && p.settings->progress)
            p.settings->progress(p.settings->progressContext, slot.frame + 1, f.count);
        return r;
    }
    const AnimationResult r = planFrame(a, frame, slot.indices, slot.plan);
    if (r != AnimationResult::Ok) return r;
    // A frame that changes nothing is not written: its delay is added to the
    // frame before (when neither clears the canvas).
    FramePlan* before = p.lastPlan;
    if (before && slot.plan.unchanged && frame.disposal == 0 && p.disposals[slot.frame - 1] == 0 &&
        before->delay + frame.delay <= 65535) {
        before->delay += frame.delay;
        slot.skip = true;
    } else {
        p.lastPlan = &slot.plan;
    }
    return AnimationResult::Ok;
}

// Writes a compressed frame in its turn: the frame held before it first, then it
// is held in its place (its data swapped into the held bytes), since a frame after
// it that changes nothing may still lengthen it.
AnimationResult writeCompressed(Pipeline& p, FrameSlot& slot) {
    Held& held = *p.held;
    if (slot.failed) return AnimationResult::NoMemory;
    if (slot.skip) {
        held.done = slot.frame + 1;
        return AnimationResult::Ok;
    }
    if (held.any) {
        const AnimationResult r =
            writeHeld(*p.state, *p.writer, held, *p.settings, p.frames->count);
        if (r != AnimationResult::Ok) return r;
    }
    held.any = true;
    held.plan = slot.plan;
    held.done = slot.frame + 1;
    const Bytes data = held.data;
    held.data = slot.data;
    slot.data = data;
    if (p.lastPlan == &slot.plan) p.lastPlan = &held.plan;
    return AnimationResult::Ok;
}

enum class Task { None, Reduce, Plan, Compress, Write };
constexpr std::uint32_t kSlotsPerThread = 4;

// The next task for a thread, under the lock: writing first (the calling thread's
// alone, as it reaches the caller's output and progress), then planning, then
// compressing, then reducing, so that frames leave the ring as soon as they can.
// A plain animation is written as it is planned, so it is planned by the calling
// thread too.
Task nextTask(Pipeline& p, unsigned worker, std::uint32_t& frame) {
    const bool optimise = p.writer->setup.optimise;
    if (!p.chainBusy) {
        const std::uint32_t w = p.nextWrite;
        if (worker == 0 && optimise && w < p.nextPlan &&
            (p.slotOf(w).skip || p.slotOf(w).compressed)) {
            frame = w;
            return Task::Write;
        }
        if ((optimise || worker == 0) && p.nextPlan < p.nextReduce &&
            p.slotOf(p.nextPlan).reduced) {
            frame = p.nextPlan;
            return Task::Plan;
        }
    }
    while (p.nextCompress < p.nextPlan && p.slotOf(p.nextCompress).skip) ++p.nextCompress;
    if (optimise && p.nextCompress < p.nextPlan) {
        frame = p.nextCompress++;
        return Task::Compress;
    }
    if (p.nextReduce < p.frames->count && p.nextReduce < p.nextWrite + p.slotCount) {
        frame = p.nextReduce++;
        FrameSlot& slot = p.slotOf(frame);
        slot.frame = frame;
        slot.failed = slot.skip = slot.reduced = slot.compressed = false;
        return Task::Reduce;
    }
    return Task::None;
}

// A thread of the pipeline: takes tasks until every frame is written or one fails.
void runWorker(void* context, unsigned worker, std::size_t) {
    auto& p = *static_cast<Pipeline*>(context);
    p.lock.lock();
    while (p.result == AnimationResult::Ok && p.nextWrite < p.frames->count) {
        std::uint32_t frame = 0;
        const Task task = nextTask(p, worker, frame);
        if (task == Task::None) {
            p.lock.wait();
            continue;
        }
        const bool chain = task == Task::Plan || task == Task::Write;
        if (chain) p.chainBusy = true;
        p.lock.unlock();
        FrameSlot& slot = p.slotOf(frame);
        AnimationResult r = AnimationResult::Ok;
        switch (task) {
            case Task::Reduce:
                reduceSlot(p, worker, slot);
                break;
            case Task::Plan:
                r = planSlot(p, slot);
                break;
            case Task::Compress:
                compressSlot(p, worker, slot);
                if (slot.failed) r = AnimationResult::NoMemory;
                break;
            case Task::Write:
                r = writeCompressed(p, slot);
                break;
            case Task::None:
                break;
        }
        p.lock.lock();
        if (chain) p.chainBusy = false;
        if (r != AnimationResult::Ok && p.result == AnimationResult::Ok) p.result = r;
        if (task == Task::Reduce) slot.reduced = true;
        if (task == Task::Compress) slot.compressed = true;
        if (task == Task::Plan) {
            ++p.nextPlan;
            if (!p.writer->setup.optimise) ++p.nextWrite;
        }
        if (task == Task::Write) ++p.nextWrite;
        p.lock.wakeAll();
    }
    p.lock.unlock();
}

// Everything that writeColourFrames allocates, released on every way out.
struct Work {
    std::uint8_t* disposals = nullptr;
    std::uint8_t* thresholds = nullptr;   // each frame's still threshold
    std::uint8_t** stillMasks = nullptr;  // one a frame, null but after a clearing
    std::uint32_t frames = 0;
    std::uint8_t* shownSource = nullptr;
    FrameSlot* slots = nullptr;
    std::uint32_t slotCount = 0;
    Compressor* compressors = nullptr;
    RemapCache* lookups = nullptr;  // lookupCount of them
    unsigned lookupCount = 0;
    Palette* global = nullptr;
    Sample* sample = nullptr;  // AUTO's sample, whose own palettes serve again
    Held held;

    ~Work() {
        platform::heapFree(held.data.data);
        for (std::uint32_t t = 0; stillMasks && t < frames; ++t) platform::heapFree(stillMasks[t]);
        platform::heapFree(stillMasks);
        platform::heapFree(disposals);
        platform::heapFree(thresholds);
        platform::heapFree(shownSource);
        for (std::uint32_t i = 0; slots && i < slotCount; ++i) {
            platform::heapFree(slots[i].indices);
            platform::heapFree(slots[i].data.data);
        }
        platform::heapFree(slots);
        platform::heapFree(compressors);
        for (unsigned i = 0; i < lookupCount; ++i) lookups[i].~RemapCache();
        platform::heapFree(lookups);
        platform::heapFree(global);
        delete sample;
    }
};

}  // namespace

bool keepColourFrame(ColourFrames& f, const std::uint8_t* topRow, std::ptrdiff_t rowStep,
                     unsigned channels, std::uint32_t delay) {
    if (f.count == f.capacity) {
        // The lists double; a count past what they can hold is out of memory.
        const std::uint64_t grown = f.capacity ? std::uint64_t{f.capacity} * 2 : 16;
        if (grown > UINT32_MAX || grown * sizeof(std::uint8_t*) > SIZE_MAX) return false;
        const auto capacity = static_cast<std::uint32_t>(grown);
        void* pixels = platform::heapResize(f.pixels, capacity * sizeof(std::uint8_t*));
        if (!pixels) return false;
        f.pixels = static_cast<std::uint8_t**>(pixels);
        void* delays = platform::heapResize(f.delays, capacity * sizeof(std::uint32_t));
        if (!delays) return false;
        f.delays = static_cast<std::uint32_t*>(delays);
        f.capacity = capacity;
    }
    const std::size_t line = std::size_t{f.width} * 4;
    auto* frame = static_cast<std::uint8_t*>(platform::heapAlloc(line * f.height));
    if (!frame) return false;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        const std::uint8_t* in = topRow + static_cast<std::ptrdiff_t>(y) * rowStep;
        std::uint8_t* out = frame + y * line;
        if (channels == 4) {
            std::memcpy(out, in, line);
        } else {
            for (std::uint32_t x = 0; x < f.width; ++x, in += 3, out += 4) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
                out[3] = 255;
            }
        }
    }
    f.pixels[f.count] = frame;
    f.delays[f.count] = delay;
    ++f.count;
    return true;
}

void releaseColourFrames(ColourFrames& f) {
    for (std::uint32_t t = 0; t < f.count; ++t) platform::heapFree(f.pixels[t]);
    platform::heapFree(f.pixels);
    platform::heapFree(f.delays);
    f.pixels = nullptr;
    f.delays = nullptr;
    f.count = f.capacity = 0;
}

AnimationResult writeColourFrames(EncoderState& s, AnimationWriter& a, ColourFrames& f,
                                  const ColourAnimationSettings& settings) {
    if (f.count == 0) return AnimationResult::Ok;
    const std::size_t pixels = std::size_t{f.width} * f.height;
    const unsigned threads = settings.threads < 1 ? 1 : settings.threads;
    Work w;
    w.disposals = static_cast<std::uint8_t*>(platform::heapAlloc(f.count));
    w.shownSource = static_cast<std::uint8_t*>(platform::heapAlloc(pixels * 4));
    if (!w.disposals || !w.shownSource) return AnimationResult::NoMemory;
    w.disposals[f.count - 1] = 0;
    ClearJob clearing{&f, w.disposals};
    platform::runJobs(threads, f.count - 1, findClearing, &clearing);
    w.stillMasks =
        static_cast<std::uint8_t**>(platform::heapAllocZero(f.count * sizeof(std::uint8_t*)));
    if (!w.stillMasks) return AnimationResult::NoMemory;
    w.frames = f.count;
    for (std::uint32_t t = 1; t < f.count; ++t) {
        if (w.disposals[t - 1] != 2) continue;
        w.stillMasks[t] = static_cast<std::uint8_t*>(platform::heapAllocZero(pixels));
        if (!w.stillMasks[t]) return AnimationResult::NoMemory;
    }
    w.thresholds = static_cast<std::uint8_t*>(platform::heapAlloc(f.count));
    if (!w.thresholds) return AnimationResult::NoMemory;
    ThresholdJob thresholds{&f, stillThreshold(settings.quant), settings.quant.colours,
                            w.thresholds};
    platform::runJobs(threads, f.count - 1, findThreshold, &thresholds);
    StillJob still{&f, w.disposals, w.stillMasks, w.shownSource, w.thresholds};
    platform::runJobs(threads, (f.height + kBandLines - 1) / kBandLines, findStillPixels, &still);

    PaletteChoice choice = settings.palette;
    bool close = false;
    if (choice != PaletteChoice::PerFrame) {
        w.global = static_cast<Palette*>(platform::heapAlloc(sizeof(Palette)));
        if (!w.global) return AnimationResult::NoMemory;
        new (w.global) Palette;
    }
    if (choice == PaletteChoice::Global &&
        !globalPalette(f, settings.quant, threads, nullptr, *w.global)) {
        return AnimationResult::NoMemory;
    }
    if (choice == PaletteChoice::Auto) {
        w.sample = new (std::nothrow) Sample;
        if (!w.sample) return AnimationResult::NoMemory;
        const AnimationResult r =
            choosePalette(f, settings.quant, threads, *w.sample, *w.global, choice, close);
        if (r != AnimationResult::Ok) return r;
        if (choice == PaletteChoice::PerFrame) {
            platform::heapFree(w.global);
            w.global = nullptr;
        }
    }
    w.lookups = static_cast<RemapCache*>(platform::heapAlloc(threads * sizeof(RemapCache)));
    if (!w.lookups) return AnimationResult::NoMemory;
    for (unsigned i = 0; i < threads; ++i) new (&w.lookups[i]) RemapCache;
    w.lookupCount = threads;
    QuantSettings remapQuant = settings.quant;
    // The error that reaches a pixel left to the canvas goes on to the pixels after
    // it: blurred PSNR +0.18 dB on fractal, +0.12 on pan (+0.18 with its palette
    // fitted, below), sky the same.
    remapQuant.passOnError = true;
    // Pixels whose colours are nearly all in the palette need little diffusion: at
    // the default strength it mostly adds noise, which every repainted pixel carries.
    // On the sky, diffusion at 75, 50, 20, 17 and 0 % gives 920,551, 873,380,
    // 725,449, 708,402 and 696,521 bytes, and 48.45, 48.05, 47.22, 47.14 and 46.95 dB
    // of blurred PSNR.
    if (close && settings.quant.strength == 0 && settings.quant.dither != DITHER_NONE &&
        settings.quant.dither != DITHER_ORDERED) {
        remapQuant.strength = kCloseDiffusion;
    }
    if (choice == PaletteChoice::Global) {
        // A close palette is left as it is: its colours are the frames' own, which
        // lets the writer leave or repaint the canvas's colours.
        if (!close && !refineGlobalPalette(f, remapQuant, threads, w.lookups, *w.global))
            return AnimationResult::NoMemory;
        std::uint8_t quads[1024];
        quadsOf(*w.global, quads);
        const AnimationResult r = replaceGlobalTable(s, a, bitsFor(w.global->count), quads);
        if (r != AnimationResult::Ok) return r;
    }

    // The frames go through a ring of four slots a thread (see Pipeline).
    w.slotCount = threads * kSlotsPerThread < f.count ? threads * kSlotsPerThread : f.count;
    w.slots = static_cast<FrameSlot*>(platform::heapAllocZero(w.slotCount * sizeof(FrameSlot)));
    w.compressors = static_cast<Compressor*>(platform::heapAlloc(threads * sizeof(Compressor)));
    if (!w.slots || !w.compressors) return AnimationResult::NoMemory;
    for (std::uint32_t i = 0; i < w.slotCount; ++i) {
        new (&w.slots[i]) FrameSlot;
        w.slots[i].indices = static_cast<std::uint8_t*>(platform::heapAlloc(pixels));
        if (!w.slots[i].indices) return AnimationResult::NoMemory;
    }
    for (unsigned i = 0; i < threads; ++i) {
        new (&w.compressors[i]) Compressor;
        w.compressors[i].state.legacy = false;
    }
    Pipeline p;
    p.frames = &f;
    p.settings = &settings;
    p.remapQuant = remapQuant;
    p.global = w.global;
    p.sample = w.sample;
    p.compressors = w.compressors;
    p.lookups = w.lookups;
    p.state = &s;
    p.writer = &a;
    p.disposals = w.disposals;
    p.stillMasks = w.stillMasks;
    p.held = &w.held;
    p.shown = w.shownSource;
    p.slots = w.slots;
    p.slotCount = w.slotCount;
    platform::runJobs(threads, threads, runWorker, &p);
    if (p.result != AnimationResult::Ok) return p.result;
    if (w.held.any) {
        const AnimationResult r = writeHeld(s, a, w.held, settings, f.count);
        if (r != AnimationResult::Ok) return r;
    }
    return AnimationResult::Ok;
}

}  // namespace dvx::encoder
