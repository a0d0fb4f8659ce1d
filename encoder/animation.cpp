// SPDX-License-Identifier: MIT
// Animations, frame by frame: the stream around each frame's image data, and the
// optimiser that turns a frame into the rectangle, colours and transparency that
// change the canvas as the frame does.
#include "encoder/animation.h"

#include <cstring>

#include "platform/platform.h"

namespace dvx::encoder {
namespace {

void writeLeWord(ByteSink& out, unsigned value) {
    out.put(static_cast<std::uint8_t>(value & 0xFF));
    out.put(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A colour as the canvas holds it: opaque, red, green, blue.
std::uint32_t canvasColour(const std::uint8_t* quad) {
    return 0xFF000000u | (std::uint32_t{quad[2]} << 16) | (std::uint32_t{quad[1]} << 8) | quad[0];
}

void writeRgb(ByteSink& out, std::uint32_t colour) {
    out.put(static_cast<std::uint8_t>(colour >> 16));
    out.put(static_cast<std::uint8_t>(colour >> 8));
    out.put(static_cast<std::uint8_t>(colour));
}

// True when every pixel of the picture is below 2^bitsPerPixel.
bool pixelsInTable(const Picture& p) {
    if (p.bitsPerPixel >= 8) return true;
    // A value at or beyond 2^bits sets a bit at or above `bits` in the values' OR.
    for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint8_t* row = p.topRow + y * p.rowStep;
        std::uint8_t all = 0;
        for (std::int32_t x = 0; x < p.width; ++x) all |= row[x];
        if (all >> p.bitsPerPixel) return false;
    }
    return true;
}

// True when the picture's table is the global table (the same depth and colours).
bool sharesGlobalTable(const AnimationWriter& a, const Picture& p) {
    if (a.setup.globalBits != p.bitsPerPixel) return false;
    for (int i = 0; i < (1 << p.bitsPerPixel); ++i) {
        if (canvasColour(p.colours + 4 * i) != canvasColour(a.globalColours + 4 * i)) return false;
    }
    return true;
}

// The graphic control extension and the image descriptor. A frame is given a
// control extension when its values are not the defaults, and every frame after
// one that had one: ImageMagick carries a frame's values over to the frames after
// it that have none.
void writeFrameHead(AnimationWriter& a, ByteSink& out, std::uint32_t delay, int disposal,
                    int transparent, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                    std::uint32_t height, int localBits) {
    if (delay != 0 || disposal != 0 || transparent >= 0 || a.controlWritten) {
        a.controlWritten = true;
        out.put(0x21);
        out.put(0xF9);
        out.put(4);
        out.put(static_cast<std::uint8_t>((disposal << 2) | (transparent >= 0 ? 1 : 0)));
        writeLeWord(out, delay);
        out.put(static_cast<std::uint8_t>(transparent >= 0 ? transparent : 0));
        out.put(0);
    }
    out.put(0x2C);
    writeLeWord(out, left);
    writeLeWord(out, top);
    writeLeWord(out, width);
    writeLeWord(out, height);
    out.put(static_cast<std::uint8_t>(localBits > 0 ? 0x80 | (localBits - 1) : 0));
}

AnimationResult writePlainFrame(EncoderState& s, AnimationWriter& a, const FrameSetup& f) {
    const Picture& p = f.picture;
    const bool global = sharesGlobalTable(a, p);
    writeFrameHead(a, s.out, f.delay, f.disposal, f.transparent, f.left, f.top,
                   static_cast<std::uint32_t>(p.width), static_cast<std::uint32_t>(p.height),
                   global ? 0 : p.bitsPerPixel);
    if (!global) {
        for (int i = 0; i < (1 << p.bitsPerPixel); ++i)
            writeRgb(s.out, canvasColour(p.colours + 4 * i));
    }
    return writeImageData(s, p.topRow, p.rowStep, static_cast<std::uint32_t>(p.width),
                          static_cast<std::uint32_t>(p.height), p.bitsPerPixel);
}

// The table an optimised frame is written with: the global one, or a local one of
// `entries` colours, and each of the picture's indices mapped into it.
struct FrameTable {
    bool global = false;
    int bits = 0;
    int codeBits = 0;  // of the image data
    int transparent = -1;
    int entries = 0;
    std::uint32_t local[256];
    std::uint8_t map[256];
};

// A local table of the colours `used` of the picture, each once, then the
// transparent entry when `transparency` asks; false when they do not fit.
bool localTable(const Picture& p, const std::uint32_t* colour, const bool* used, bool transparency,
                FrameTable& t) {
    t.global = false;
    t.entries = 0;
    for (int i = 0; i < (1 << p.bitsPerPixel); ++i) {
        if (!used[i]) continue;
        int e = 0;
        while (e < t.entries && t.local[e] != colour[i]) ++e;
        if (e == t.entries) t.local[t.entries++] = colour[i];
        t.map[i] = static_cast<std::uint8_t>(e);
    }
    const int total = t.entries + (transparency ? 1 : 0);
    if (total > 256) return false;
    t.transparent = transparency ? t.entries : -1;
    t.bits = 1;
    while ((1 << t.bits) < total) ++t.bits;
    return true;
}

// Chooses the table for the colours `used` of the picture (whose colours are
// `colour`), with room for a transparent index when `transparency` asks for one;
// false when no table has room for both.
bool chooseTable(const AnimationWriter& a, const Picture& p, const std::uint32_t* colour,
                 const bool* used, bool transparency, int pictureTransparent, FrameTable& t) {
    const int entries = 1 << p.bitsPerPixel;
    if (sharesGlobalTable(a, p)) {
        // The picture's own indices, as a single picture is written.
        t.global = true;
        t.bits = p.bitsPerPixel;
        for (int i = 0; i < entries; ++i) t.map[i] = static_cast<std::uint8_t>(i);
        t.transparent = -1;
        if (transparency) {
            t.transparent = pictureTransparent;
            for (int i = 0; t.transparent < 0 && i < entries; ++i) {
                if (!used[i]) t.transparent = i;
            }
            if (t.transparent < 0) return false;
        }
        return true;
    }
    if (a.setup.globalBits > 0) {
        // Every colour the frame paints in the global table, and an entry left over
        // for transparency: no local table.
        const int globalEntries = 1 << a.setup.globalBits;
        bool taken[256] = {};
        bool found = true;
        for (int i = 0; i < entries && found; ++i) {
            if (!used[i]) continue;
            found = false;
            for (int g = 0; g < globalEntries; ++g) {
                if (canvasColour(a.globalColours + 4 * g) == colour[i]) {
                    t.map[i] = static_cast<std::uint8_t>(g);
                    taken[g] = true;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            t.transparent = -1;
            for (int g = 0; transparency && t.transparent < 0 && g < globalEntries; ++g) {
                if (!taken[g]) t.transparent = g;
            }
            if (!transparency || t.transparent >= 0) {
                t.global = true;
                t.bits = a.setup.globalBits;
                return true;
            }
        }
    }
    return localTable(p, colour, used, transparency, t);
}

// A rectangle of a frame's pixels: columns x0..x1 and rows y0..y1, empty while
// x1 < x0.
struct Box {
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;

    bool empty() const { return x1 < x0; }
    void add(const Box& b) {
        if (b.empty()) return;
        if (empty()) {
            *this = b;
            return;
        }
        x0 = b.x0 < x0 ? b.x0 : x0;
        x1 = b.x1 > x1 ? b.x1 : x1;
        y0 = b.y0 < y0 ? b.y0 : y0;
        y1 = b.y1 > y1 ? b.y1 : y1;
    }
    // Adds the pixels of row y (0..width-1) for which hit(x) holds: the row is read
    // from the left up to its first such pixel and from the right up to its last.
    template <typename Hit>
    void addRow(std::uint32_t y, std::uint32_t width, const Hit& hit) {
        std::uint32_t first = 0;
        while (first < width && !hit(first)) ++first;
        if (first == width) return;
        std::uint32_t last = width - 1;
        while (!hit(last)) --last;
        add(Box{first, last, y, y});
    }
};

// The value of a pixel left to the canvas, beside the picture's indices.
constexpr int kKeep = 256;

// The header, the logical screen, the global table and the loop extension.
void writeHeader(ByteSink& out, const AnimationWriter& a) {
    static constexpr std::uint8_t kSignature[6] = {'G', 'I', 'F', '8', '9', 'a'};
    out.write(kSignature, sizeof kSignature);
    writeLeWord(out, a.setup.screenWidth);
    writeLeWord(out, a.setup.screenHeight);
    const int g = a.setup.globalBits;
    out.put(static_cast<std::uint8_t>(g > 0 ? 0x80 | ((g - 1) << 4) | (g - 1) : 0));
    out.put(0);  // background colour index
    out.put(0);  // pixel aspect ratio
    for (int i = 0; g > 0 && i < (1 << g); ++i)
        writeRgb(out, canvasColour(a.globalColours + 4 * i));
    if (a.setup.loopCount >= 0) {
        static constexpr std::uint8_t kLoop[14] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S',
                                                   'C',  'A',  'P', 'E', '2', '.', '0'};
        out.write(kLoop, sizeof kLoop);
        out.put(3);
        out.put(1);
        writeLeWord(out, static_cast<unsigned>(a.setup.loopCount));
        out.put(0);
    }
}

}  // namespace

AnimationResult planFrame(AnimationWriter& a, const FrameSetup& f, std::uint8_t* indices,
                          FramePlan& plan) {
    const Picture& p = f.picture;
    const std::size_t screenWidth = a.setup.screenWidth;
    const auto width = static_cast<std::uint32_t>(p.width);
    const auto height = static_cast<std::uint32_t>(p.height);
    if (f.disposal == 3 && !a.saved) {
        a.saved = static_cast<std::uint32_t*>(
            platform::heapAlloc(screenWidth * a.setup.screenHeight * sizeof(std::uint32_t)));
        if (!a.saved) return AnimationResult::NoMemory;
    }
    auto canvasRow = [&](std::uint32_t left, std::uint32_t y) {
        return a.canvas + y * screenWidth + left;
    };

    // The canvas this frame is drawn on: the last frame's disposal applied.
    if (a.frames > 0 && (a.lastDisposal == 2 || a.lastDisposal == 3)) {
        for (std::uint32_t y = 0; y < a.lastHeight; ++y) {
            std::uint32_t* row = canvasRow(a.lastLeft, a.lastTop + y);
            if (a.lastDisposal == 2) {
                std::memset(row, 0, a.lastWidth * sizeof(std::uint32_t));
            } else {
                std::memcpy(row, a.saved + std::size_t{y} * a.lastWidth,
                            a.lastWidth * sizeof(std::uint32_t));
            }
        }
    }
    if (f.disposal == 3) {
        for (std::uint32_t y = 0; y < height; ++y) {
            std::memcpy(a.saved + std::size_t{y} * width, canvasRow(f.left, f.top + y),
                        width * sizeof(std::uint32_t));
        }
    }

    std::uint32_t colour[256];
    for (int i = 0; i < (1 << p.bitsPerPixel); ++i) colour[i] = canvasColour(p.colours + 4 * i);
    const int transparent = f.transparent;

    // The rectangle of the pixels the frame changes, and for disposal 2 also of the
    // pixels opaque once it is drawn, which the clearing must reach.
    Box changed, opaque;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = p.topRow + static_cast<std::ptrdiff_t>(y) * p.rowStep;
        const std::uint32_t* under = canvasRow(f.left, f.top + y);
        changed.addRow(y, width, [&](std::uint32_t x) {
            return row[x] != transparent && colour[row[x]] != under[x];
        });
        if (f.disposal == 2) {
            opaque.addRow(y, width,
                          [&](std::uint32_t x) { return row[x] != transparent || under[x] != 0; });
        }
    }
    // Clearing a rectangle that holds nothing opaque changes nothing: keep instead.
    int disposal = f.disposal == 3 ? 3 : 0;
    if (f.disposal == 2 && !opaque.empty()) {
        disposal = 2;
        changed.add(opaque);
    }
    plan.unchanged = changed.empty();
    if (changed.empty()) {
        // Nothing changes: one pixel that leaves the canvas as it is.
        changed = Box{0, 0, 0, 0};
    }
    const std::int64_t changedX0 = changed.x0, changedX1 = changed.x1;
    const std::int64_t changedY0 = changed.y0, changedY1 = changed.y1;
    const auto rx = static_cast<std::uint32_t>(changedX0);
    const auto ry = static_cast<std::uint32_t>(changedY0);
    const auto rw = static_cast<std::uint32_t>(changedX1 - changedX0 + 1);
    const auto rh = static_cast<std::uint32_t>(changedY1 - changedY0 + 1);

    // The colours the frame paints in its rectangle, with its unchanged pixels and
    // without them, and whether it has pixels of either kind to leave to the
    // canvas (the caller's transparent ones are always left).
    bool paints[256] = {}, changes[256] = {};
    bool anyUnchanged = false, anyTransparent = false;
    // How often the values change from one pixel to the next, with the unchanged
    // pixels left and with them painted. Left, they make long runs of one index
    // where much is unchanged, but in a part that changes a few of them here and
    // there break up the strings the compressor would find; the way with fewer
    // changes is taken (on the benchmark's animations it comes within 0.1 % of
    // compressing both ways and keeping the smaller, and 12 % below always
    // leaving them).
    std::size_t keptBreaks = 0, paintedBreaks = 0;
    int lastKept = -1, lastPainted = -1;
    for (std::uint32_t y = ry; y < ry + rh; ++y) {
        const std::uint8_t* row = p.topRow + static_cast<std::ptrdiff_t>(y) * p.rowStep;
        const std::uint32_t* under = canvasRow(f.left, f.top + y);
        for (std::uint32_t x = rx; x < rx + rw; ++x) {
            const int i = row[x];
            int keptValue = kKeep, paintedValue = kKeep;
            if (i == transparent) {
                anyTransparent = true;
            } else {
                paints[i] = true;
                paintedValue = i;
                if (colour[i] == under[x]) {
                    anyUnchanged = true;
                } else {
                    changes[i] = true;
                    keptValue = i;
                }
            }
            keptBreaks += keptValue != lastKept;
            paintedBreaks += paintedValue != lastPainted;
            lastKept = keptValue;
            lastPainted = paintedValue;
        }
    }
    // The frame's indices in a.indices and its table, with the unchanged pixels
    // left to the canvas when `keepUnchanged` asks, else painted again; and the
    // canvas as the frame leaves it.
    const auto prepare = [&](bool keepUnchanged, FrameTable& table) {
        const bool* used = keepUnchanged ? changes : paints;
        bool keepAny = anyTransparent || (keepUnchanged && anyUnchanged);
        if (!chooseTable(a, p, colour, used, keepAny, transparent, table)) {
            // No room for a transparent index beside the colours (so the caller's
            // transparent index is not among them): every pixel is painted.
            keepUnchanged = keepAny = false;
            used = paints;
            chooseTable(a, p, colour, paints, false, -1, table);
        }
        if (!keepAny) table.transparent = -1;
        // The data's code size need only cover the indices written (the first
        // frame's is its table's, as a single picture's is).
        const auto setCodeBits = [&](FrameTable& t) {
            int highest = t.transparent;
            for (int i = 0; i < 256; ++i) {
                if (used[i] && t.map[i] > highest) highest = t.map[i];
            }
            t.codeBits = 1;
            while ((1 << t.codeBits) <= highest) ++t.codeBits;
            if (a.frames == 0) t.codeBits = t.bits;
        };
        setCodeBits(table);
        // A local table of just the colours painted costs its bytes but may need
        // narrower codes than the global one: it is taken when the bits it saves,
        // counting about one code for every four changes of value, outweigh it.
        FrameTable local;
        if (table.global && a.frames > 0 && localTable(p, colour, used, keepAny, local)) {
            setCodeBits(local);
            const std::size_t breaks = keepUnchanged ? keptBreaks : paintedBreaks;
            if (local.codeBits < table.codeBits &&
                std::size_t{96} << local.bits <
                    static_cast<std::size_t>(table.codeBits - local.codeBits) * breaks) {
                table = local;
            }
        }
        const auto keep = static_cast<std::uint8_t>(table.transparent);
        std::uint8_t* out = indices;
        for (std::uint32_t y = ry; y < ry + rh; ++y) {
            const std::uint8_t* row = p.topRow + static_cast<std::ptrdiff_t>(y) * p.rowStep;
            std::uint32_t* under = canvasRow(f.left, f.top + y);
            // The canvas is left as the frame leaves it (outside the rectangle it is
            // as it was).
            if (keepUnchanged) {
                for (std::uint32_t x = rx; x < rx + rw; ++x) {
                    const int i = row[x];
                    if (i == transparent) {
                        *out++ = keep;
                        continue;
                    }
                    *out++ = colour[i] == under[x] ? keep : table.map[i];
                    under[x] = colour[i];
                }
            } else {
                for (std::uint32_t x = rx; x < rx + rw; ++x) {
                    const int i = row[x];
                    *out++ = i == transparent ? keep : table.map[i];
                    if (i != transparent) under[x] = colour[i];
                }
            }
        }
    };
    FrameTable table;
    prepare(anyUnchanged && keptBreaks <= paintedBreaks, table);
    plan.delay = f.delay;
    plan.disposal = disposal;
    plan.transparent = table.transparent;
    plan.left = f.left + rx;
    plan.top = f.top + ry;
    plan.width = rw;
    plan.height = rh;
    plan.localBits = table.global ? 0 : table.bits;
    plan.codeBits = table.codeBits;
    for (int e = 0; e < 256; ++e) plan.local[e] = e < table.entries ? table.local[e] : 0;
    a.lastLeft = f.left;
    a.lastTop = f.top;
    a.lastWidth = width;
    a.lastHeight = height;
    a.lastDisposal = f.disposal;
    ++a.frames;
    return AnimationResult::Ok;
}

void writeFramePlan(EncoderState& s, AnimationWriter& a, const FramePlan& plan) {
    // A graphic control extension is written when the frame needs one, and then
    // says "keep" outright.
    const bool control =
        plan.delay != 0 || plan.disposal != 0 || plan.transparent >= 0 || a.controlWritten;
    writeFrameHead(a, s.out, plan.delay, control && plan.disposal == 0 ? 1 : plan.disposal,
                   plan.transparent, plan.left, plan.top, plan.width, plan.height, plan.localBits);
    for (int e = 0; plan.localBits > 0 && e < (1 << plan.localBits); ++e)
        writeRgb(s.out, plan.local[e]);
}

AnimationResult writeImageData(EncoderState& s, const std::uint8_t* topRow, std::ptrdiff_t rowStep,
                               std::uint32_t width, std::uint32_t height, int bits) {
    resetEncoderState(s);
    PixelWalk& walk = s.walk;
    walk.imageWidth = static_cast<std::int16_t>(width);
    walk.imageHeight = static_cast<std::int16_t>(height);
    walk.rowPixelsLeft = static_cast<std::int32_t>(width);
    walk.pixelsLeft = static_cast<std::int32_t>(width * height);
    walk.rowPointer = topRow;
    walk.rowStep = rowStep;
    const int initialCodeSize = bits <= 1 ? 2 : bits;
    s.out.put(static_cast<std::uint8_t>(initialCodeSize));
    lzwEncodeImage(s, initialCodeSize + 1);
    s.out.put(0x00);
    return s.out.ok() && !s.writeErrorReported ? AnimationResult::Ok : AnimationResult::WriteFailed;
}

AnimationResult beginAnimation(EncoderState& s, AnimationWriter& a, const AnimationSetup& setup,
                               ByteSink::WriteFunction sink, void* context) {
    a.setup = setup;
    std::memset(a.globalColours, 0, sizeof a.globalColours);
    if (setup.globalBits > 0) {
        std::memcpy(a.globalColours, setup.globalColours, std::size_t{4} << setup.globalBits);
    }
    a.setup.globalColours = a.globalColours;
    a.frames = 0;
    a.controlWritten = false;
    if (setup.optimise) {
        const std::size_t pixels = std::size_t{setup.screenWidth} * setup.screenHeight;
        a.canvas =
            static_cast<std::uint32_t*>(platform::heapAllocZero(pixels * sizeof(std::uint32_t)));
        a.indices = static_cast<std::uint8_t*>(platform::heapAlloc(pixels));
        if (!a.canvas || !a.indices) return AnimationResult::NoMemory;
    }
    s.legacy = false;
    resetEncoderState(s);
    ByteSink& out = s.out;
    out.writeFunction = sink;
    out.context = context;
    out.buffer = a.sinkBuffer;
    out.used = 0;
    out.failed = false;

    writeHeader(out, a);
    return out.ok() ? AnimationResult::Ok : AnimationResult::WriteFailed;
}

AnimationResult replaceGlobalTable(EncoderState& s, AnimationWriter& a, int bits,
                                   const std::uint8_t* colours) {
    a.setup.globalBits = bits;
    std::memset(a.globalColours, 0, sizeof a.globalColours);
    std::memcpy(a.globalColours, colours, std::size_t{4} << bits);
    // Nothing has been handed on yet: the header is written afresh in its place.
    s.out.used = 0;
    writeHeader(s.out, a);
    return s.out.ok() ? AnimationResult::Ok : AnimationResult::WriteFailed;
}

AnimationResult writeFrame(EncoderState& s, AnimationWriter& a, const FrameSetup& frame) {
    if (!pixelsInTable(frame.picture)) return AnimationResult::BadPixel;
    if (!a.setup.optimise) {
        const AnimationResult written = writePlainFrame(s, a, frame);
        a.lastLeft = frame.left;
        a.lastTop = frame.top;
        a.lastWidth = static_cast<std::uint32_t>(frame.picture.width);
        a.lastHeight = static_cast<std::uint32_t>(frame.picture.height);
        a.lastDisposal = frame.disposal;
        ++a.frames;
        return written;
    }
    FramePlan plan;
    const AnimationResult planned = planFrame(a, frame, a.indices, plan);
    if (planned != AnimationResult::Ok) return planned;
    writeFramePlan(s, a, plan);
    return writeImageData(s, a.indices, static_cast<std::ptrdiff_t>(plan.width), plan.width,
                          plan.height, plan.codeBits);
}

AnimationResult finishAnimation(EncoderState& s, AnimationWriter&) {
    s.out.put(0x3B);  // trailer
    s.out.drain();
    return s.out.ok() ? AnimationResult::Ok : AnimationResult::WriteFailed;
}

void releaseAnimation(EncoderState& s, AnimationWriter& a) {
    platform::heapFree(a.canvas);
    platform::heapFree(a.indices);
    platform::heapFree(a.saved);
    a.canvas = nullptr;
    a.indices = nullptr;
    a.saved = nullptr;
    s.out.writeFunction = nullptr;
    s.out.context = nullptr;
    s.out.buffer = nullptr;
    s.out.used = 0;
}

}  // namespace dvx::encoder
