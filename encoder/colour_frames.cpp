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
// qualities, none at the highest (only an unchanged source is left).
unsigned stillThreshold(const QuantSettings& q) {
    const unsigned quality = q.quality == 0 ? 80 : q.quality;
    return 1 + (100 - quality) / 10;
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
struct StillJob {
    ColourFrames* frames;
    const std::uint8_t* disposals;
    std::uint8_t* shownSource;
    unsigned threshold;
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
        if (j.disposals[t - 1] == 2) {
            // The canvas is cleared before this frame: it paints all it shows.
            std::memcpy(shownSource, frame, bytes);
            continue;
        }
        for (std::size_t i = 0; i < bytes; i += 4) {
            std::uint8_t* now = frame + i;
            std::uint8_t* shown = shownSource + i;
            // Not opaque: nothing was shown before either (else the canvas would
            // have been cleared).
            if (!opaque(now)) continue;
            if (opaque(shown) && largestChange(now, shown) < j.threshold) {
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

// One frame on its way: its palette, indices, plan and compressed data.
struct FrameSlot {
    std::uint32_t frame = 0;
    std::uint8_t* indices = nullptr;  // a screen's worth
    Palette palette;
    std::uint8_t quads[1024];
    FramePlan plan;
    Bytes data;
    bool failed = false;
};

// What a compressing thread has of its own.
struct Compressor {
    EncoderState state;
    std::uint8_t sinkBuffer[ByteSink::kBufferBytes];
};

struct Job {
    ColourFrames* frames = nullptr;
    const ColourAnimationSettings* settings = nullptr;
    const Palette* global = nullptr;  // null: each frame its own palette
    FrameSlot* slots = nullptr;
    Compressor* compressors = nullptr;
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
void reduceFrame(void* context, unsigned, std::size_t slot) {
    Job& j = *static_cast<Job*>(context);
    FrameSlot& f = j.slots[slot];
    const RgbaView view = viewOf(*j.frames, f.frame);
    if (j.global) {
        f.palette = *j.global;
    } else {
        auto* histogram = new (std::nothrow) ColourHistogram;
        bool built = histogram != nullptr;
        if (built) {
            histogram->add(view);
            built = buildPalette(*histogram, j.settings->quant, f.palette);
        }
        delete histogram;
        if (!built) {
            f.failed = true;
            return;
        }
    }
    f.failed = !remap(view, f.palette, j.settings->quant, nullptr, f.indices, j.frames->width);
}

// A planned frame's image data, into its slot's bytes.
void compressFrame(void* context, unsigned worker, std::size_t slot) {
    Job& j = *static_cast<Job*>(context);
    FrameSlot& f = j.slots[slot];
    Compressor& c = j.compressors[worker];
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

// The palette for the whole animation, from every frame's pixels (those left to
// the canvas counting as transparent).
bool globalPalette(const ColourFrames& f, const QuantSettings& q, Palette& out) {
    auto* histogram = new (std::nothrow) ColourHistogram;
    if (!histogram) return false;
    for (std::uint32_t t = 0; t < f.count; ++t) histogram->add(viewOf(f, t));
    const bool built = buildPalette(*histogram, q, out);
    delete histogram;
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
// 2 dB; the global one is taken for the pan and the sky, whose ratios are 1.03 and
// 1.10, and not for the fractal zoom and the test pattern, 1.22 and 1.49.)
// NoMemory when a palette cannot be made.
struct SampleJob {
    const ColourFrames* frames;
    const QuantSettings* quant;
    const Palette* global;
    std::uint32_t step;
    // Each sampled frame's sums: global error, own error, pixels; and failures.
    std::uint64_t sums[8][3];
    bool failed[8];
};
constexpr std::uint32_t kSampledFrames = 8;

void sampleFrame(void* context, unsigned, std::size_t job) {
    auto& j = *static_cast<SampleJob*>(context);
    const RgbaView view = viewOf(*j.frames, static_cast<std::uint32_t>(job) * j.step);
    auto* histogram = new (std::nothrow) ColourHistogram;
    auto* own = static_cast<Palette*>(platform::heapAlloc(sizeof(Palette)));
    bool built = histogram && own;
    if (built) {
        new (own) Palette;
        histogram->add(view);
        built = buildPalette(*histogram, *j.quant, *own);
    }
    delete histogram;
    j.failed[job] = !built;
    std::uint64_t* sums = j.sums[job];
    sums[0] = sums[1] = sums[2] = 0;
    if (built) {
        std::uint64_t sampled = 0;
        addSampledError(view, *j.global, sums[0], sums[2]);
        addSampledError(view, *own, sums[1], sampled);
    }
    platform::heapFree(own);
}

AnimationResult choosePalette(const ColourFrames& f, const QuantSettings& q, const Palette& global,
                              unsigned threads, PaletteChoice& choice) {
    SampleJob j{&f, &q, &global, f.count > kSampledFrames ? f.count / kSampledFrames : 1, {}, {}};
    const std::uint32_t jobs = (f.count + j.step - 1) / j.step;
    platform::runJobs(threads, jobs < kSampledFrames ? jobs : kSampledFrames, sampleFrame, &j);
    std::uint64_t globalError = 0, ownError = 0, sampled = 0;
    for (std::uint32_t k = 0; k < jobs && k < kSampledFrames; ++k) {
        if (j.failed[k]) return AnimationResult::NoMemory;
        globalError += j.sums[k][0];
        ownError += j.sums[k][1];
        sampled += j.sums[k][2];
    }
    choice = globalError * 20 > ownError * 23 + 20 * sampled ? PaletteChoice::PerFrame
                                                             : PaletteChoice::Global;
    return AnimationResult::Ok;
}

// Everything that writeColourFrames allocates, released on every way out.
struct Work {
    std::uint8_t* disposals = nullptr;
    std::uint8_t* shownSource = nullptr;
    FrameSlot* slots = nullptr;
    std::uint32_t slotCount = 0;
    Compressor* compressors = nullptr;
    unsigned compressorCount = 0;
    Palette* global = nullptr;

    ~Work() {
        platform::heapFree(disposals);
        platform::heapFree(shownSource);
        for (std::uint32_t i = 0; slots && i < slotCount; ++i) {
            platform::heapFree(slots[i].indices);
            platform::heapFree(slots[i].data.data);
        }
        platform::heapFree(slots);
        platform::heapFree(compressors);
        platform::heapFree(global);
    }
};

}  // namespace

bool keepColourFrame(ColourFrames& f, const std::uint8_t* topRow, std::ptrdiff_t rowStep,
                     unsigned channels, std::uint32_t delay) {
    if (f.count == f.capacity) {
        const std::uint32_t capacity = f.capacity ? f.capacity * 2 : 16;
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
    StillJob still{&f, w.disposals, w.shownSource, stillThreshold(settings.quant)};
    platform::runJobs(threads, (f.height + kBandLines - 1) / kBandLines, findStillPixels, &still);
    platform::heapFree(w.shownSource);
    w.shownSource = nullptr;

    PaletteChoice choice = settings.palette;
    if (choice != PaletteChoice::PerFrame) {
        w.global = static_cast<Palette*>(platform::heapAlloc(sizeof(Palette)));
        if (!w.global) return AnimationResult::NoMemory;
        new (w.global) Palette;
        if (!globalPalette(f, settings.quant, *w.global)) return AnimationResult::NoMemory;
    }
    if (choice == PaletteChoice::Auto) {
        const AnimationResult r = choosePalette(f, settings.quant, *w.global, threads, choice);
        if (r != AnimationResult::Ok) return r;
        if (choice == PaletteChoice::PerFrame) {
            platform::heapFree(w.global);
            w.global = nullptr;
        }
    }
    if (choice == PaletteChoice::Global) {
        std::uint8_t quads[1024];
        quadsOf(*w.global, quads);
        const AnimationResult r = replaceGlobalTable(s, a, bitsFor(w.global->count), quads);
        if (r != AnimationResult::Ok) return r;
    }

    // The frames go through in batches of a few for each thread: reduced on the
    // pool, planned in order, compressed on the pool, written in order.
    w.slotCount = threads * 4 < f.count ? threads * 4 : f.count;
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
    w.compressorCount = threads;
    Job job;
    job.frames = &f;
    job.settings = &settings;
    job.global = w.global;
    job.slots = w.slots;
    job.compressors = w.compressors;

    for (std::uint32_t first = 0; first < f.count; first += w.slotCount) {
        const std::uint32_t batch = f.count - first < w.slotCount ? f.count - first : w.slotCount;
        for (std::uint32_t i = 0; i < batch; ++i) w.slots[i].frame = first + i;
        platform::runJobs(threads, batch, reduceFrame, &job);
        for (std::uint32_t i = 0; i < batch; ++i) {
            FrameSlot& slot = w.slots[i];
            if (slot.failed) return AnimationResult::NoMemory;
            quadsOf(slot.palette, slot.quads);
            FrameSetup frame;
            frame.picture.width = static_cast<std::int32_t>(f.width);
            frame.picture.height = static_cast<std::int32_t>(f.height);
            frame.picture.bitsPerPixel =
                w.global ? a.setup.globalBits : bitsFor(slot.palette.count);
            frame.picture.topRow = slot.indices;
            frame.picture.rowStep = static_cast<std::ptrdiff_t>(f.width);
            frame.picture.colours = slot.quads;
            frame.delay = f.delays[slot.frame];
            frame.disposal = w.disposals[slot.frame];
            frame.transparent = slot.palette.transparent;
            if (!a.setup.optimise) {
                const AnimationResult r = writeFrame(s, a, frame);
                if (r != AnimationResult::Ok) return r;
                continue;
            }
            const AnimationResult r = planFrame(a, frame, slot.indices, slot.plan);
            if (r != AnimationResult::Ok) return r;
        }
        if (a.setup.optimise) {
            platform::runJobs(threads, batch, compressFrame, &job);
            for (std::uint32_t i = 0; i < batch; ++i) {
                FrameSlot& slot = w.slots[i];
                if (slot.failed) return AnimationResult::NoMemory;
                writeFramePlan(s, a, slot.plan);
                s.out.write(slot.data.data, slot.data.size);
                if (!s.out.ok()) return AnimationResult::WriteFailed;
                if (settings.progress)
                    settings.progress(settings.progressContext, first + i + 1, f.count);
            }
        } else if (settings.progress) {
            for (std::uint32_t i = 0; i < batch; ++i)
                settings.progress(settings.progressContext, first + i + 1, f.count);
        }
    }
    return AnimationResult::Ok;
}

}  // namespace dvx::encoder
