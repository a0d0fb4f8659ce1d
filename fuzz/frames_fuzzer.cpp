// SPDX-License-Identifier: MIT
// Fuzz target: any bytes as an animation, walked frame by frame against giflib.
//
// Three decoders of the library's own API (kept from input to input) walk the
// frames of the input side by side, with a pixel limit of 2^20 and a budget for the
// walk: one takes every frame's canvas with dorvex_decoder_decode_frame_canvas, one with
// dorvex_decoder_decode_frame_dib, and one only draws the frames before a frame K chosen
// from the input (dorvex_decoder_decode_frame_canvas with no buffer) and takes frame K's
// canvas. All three must see the same frames with the same statuses, and give the
// same canvases.
//
// giflib reads the same bytes record by record (DGifGetRecordType, DGifGetImageDesc,
// DGifGetLine), and its frames are composited by the reference compositor of
// reference_compositor.h, written from the rules in dorvex.h. Where both read a
// frame whole, its facts (rectangle, interlace, colour table, graphic control
// values) and its canvas must be the same. The differences on purpose end the
// comparison: a frame giflib does not read whole (it stops at a code beyond the
// string table, where the library goes on as the legacy DLL did), and a frame the
// library finds damaged, which ends its walk; giflib may read such a frame whole
// only when its minimum code size is outside 2..9, which gives no rows here. After
// a frame both read whole, the library finds a next frame exactly when giflib
// finds one, and ends at the trailer exactly when giflib does: a byte between frames
// that starts no block ends both.
#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dorvex.h"
#include "fuzz_check.h"
#include "reference_compositor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 20;
// Pixels one walk may count (every frame's rectangle, and the canvas for every
// canvas handed out), so that a few bytes declaring many large frames stay fast.
constexpr std::uint64_t kWalkBudget = std::uint64_t{1} << 24;

bool verbose() {
    static const bool on = std::getenv("DORVEX_FUZZ_VERBOSE") != nullptr;
    return on;
}
#define NOTE(...)                                         \
    do {                                                  \
        if (verbose()) std::fprintf(stderr, __VA_ARGS__); \
    } while (0)

dorvex_decoder* newDecoder() {
    dorvex_decoder* d = dorvex_decoder_new();
    FUZZ_CHECK(d != nullptr);
    return d;
}

// ---- giflib, record by record ----

struct MemoryInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

int readMemory(GifFileType* gif, GifByteType* buf, int n) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const std::size_t left = in->size - in->at;
    const std::size_t count = std::size_t(n) < left ? std::size_t(n) : left;
    std::memcpy(buf, in->data + in->at, count);
    in->at += count;
    return static_cast<int>(count);
}

// One frame as giflib reads it, with the graphic control values the library takes
// for it (those of the last extension of label 0xF9 with a first sub-block of at
// least four bytes since the frame before).
struct PeerFrame {
    GifImageDesc desc{};
    std::uint32_t colours = 0;
    std::uint8_t palette[256][4] = {};
    bool control = false;
    int disposal = 0;
    int transparent = -1;
    unsigned delay = 0;
    bool userInput = false;
    Bytes indices;
    bool whole = false;
};

class Peer {
  public:
    enum class Next { Frame, Trailer, Failed };

    Peer(const std::uint8_t* data, std::size_t size) : in_{data, size, 0} {
        int error = 0;
        gif_ = DGifOpen(&in_, readMemory, &error);
    }
    ~Peer() {
        int error = 0;
        if (gif_) DGifCloseFile(gif_, &error);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool open() const { return gif_ != nullptr; }
    std::uint32_t screenWidth() const { return static_cast<std::uint32_t>(gif_->SWidth); }
    std::uint32_t screenHeight() const { return static_cast<std::uint32_t>(gif_->SHeight); }

    // Reads the records up to the next image's descriptor and local table.
    Next next(PeerFrame& f) {
        f = PeerFrame{};
        for (;;) {
            GifRecordType type;
            if (DGifGetRecordType(gif_, &type) != GIF_OK) return Next::Failed;
            if (type == TERMINATE_RECORD_TYPE) return Next::Trailer;
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            if (type != EXTENSION_RECORD_TYPE) return Next::Failed;
            int label = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif_, &label, &block) != GIF_OK) return Next::Failed;
            if (label == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                f.control = true;
                f.disposal = (block[1] >> 2) & 7;
                f.userInput = (block[1] & 2) != 0;
                f.delay = block[2] | unsigned{block[3]} << 8;
                f.transparent = (block[1] & 1) ? block[4] : -1;
            }
            while (block) {
                if (DGifGetExtensionNext(gif_, &block) != GIF_OK) return Next::Failed;
            }
        }
        if (DGifGetImageDesc(gif_) != GIF_OK) return Next::Failed;
        f.desc = gif_->Image;
        const ColorMapObject* map = gif_->Image.ColorMap ? gif_->Image.ColorMap : gif_->SColorMap;
        if (map) {
            f.colours = static_cast<std::uint32_t>(map->ColorCount);
            for (int i = 0; i < map->ColorCount && i < 256; ++i) {
                f.palette[i][0] = map->Colors[i].Blue;
                f.palette[i][1] = map->Colors[i].Green;
                f.palette[i][2] = map->Colors[i].Red;
            }
        }
        return Next::Frame;
    }

    // Reads the current frame's indices; f.whole tells whether every line came.
    void readPixels(PeerFrame& f) {
        const auto width = static_cast<std::uint32_t>(f.desc.Width);
        const auto height = static_cast<std::uint32_t>(f.desc.Height);
        if (width == 0 || height == 0) {
            // No line to read: the data's sub-blocks are passed over.
            int codeSize = 0;
            GifByteType* block = nullptr;
            if (DGifGetCode(gif_, &codeSize, &block) != GIF_OK) return;
            while (block) {
                if (DGifGetCodeNext(gif_, &block) != GIF_OK) return;
            }
            f.whole = true;
            return;
        }
        f.indices.assign(std::size_t{width} * height, 0);
        static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < (f.desc.Interlace ? 4 : 1); ++pass) {
            const std::uint32_t start = f.desc.Interlace ? kStart[pass] : 0;
            const std::uint32_t step = f.desc.Interlace ? kStep[pass] : 1;
            for (std::uint32_t y = start; y < height; y += step) {
                if (DGifGetLine(gif_, f.indices.data() + std::size_t{y} * width,
                                static_cast<int>(width)) != GIF_OK) {
                    return;
                }
            }
        }
        f.whole = true;
    }

    int error() const { return gif_->Error; }

  private:
    MemoryInput in_;
    GifFileType* gif_ = nullptr;
};

// ---- The library's walks ----

void checkSameFacts(const dorvex_frame_info& a, const dorvex_frame_info& b) {
    FUZZ_CHECK(a.index == b.index && a.left == b.left && a.top == b.top && a.width == b.width &&
               a.height == b.height && a.interlaced == b.interlaced &&
               a.local_table == b.local_table && a.colours == b.colours);
    FUZZ_CHECK(std::memcmp(a.palette, b.palette, sizeof a.palette) == 0);
    FUZZ_CHECK(a.control == b.control && a.delay == b.delay && a.disposal == b.disposal &&
               a.transparent == b.transparent && a.user_input == b.user_input);
}

void checkPeerFacts(const dorvex_frame_info& f, const PeerFrame& p) {
    const GifImageDesc& d = p.desc;
    FUZZ_CHECK(f.left == std::uint32_t(d.Left) && f.top == std::uint32_t(d.Top));
    FUZZ_CHECK(f.width == std::uint32_t(d.Width) && f.height == std::uint32_t(d.Height));
    FUZZ_CHECK((f.interlaced != 0) == d.Interlace);
    FUZZ_CHECK((f.local_table != 0) == (d.ColorMap != nullptr));
    FUZZ_CHECK(f.colours == p.colours);
    for (std::uint32_t i = 0; i < p.colours; ++i) {
        FUZZ_CHECK(std::memcmp(f.palette + 4 * i, p.palette[i], 3) == 0 &&
                   f.palette[4 * i + 3] == 0);
    }
    FUZZ_CHECK((f.control != 0) == p.control && f.disposal == p.disposal &&
               f.transparent == p.transparent && f.delay == p.delay &&
               (f.user_input != 0) == p.userInput);
}

// A packed DIB of dorvex_decoder_decode_frame_dib holds `canvas` (top line first) bottom-up.
void checkDibHoldsCanvas(const std::uint8_t* dib, std::size_t size, const Bytes& canvas,
                         std::uint32_t width, std::uint32_t height) {
    const std::size_t line = std::size_t{4} * width;
    FUZZ_CHECK(size == 124 + line * height);
    std::uint32_t field[4];
    std::memcpy(field, dib, sizeof field);
    FUZZ_CHECK(field[0] == 124 && field[1] == width && field[2] == height);
    for (std::uint32_t y = 0; y < height; ++y) {
        FUZZ_CHECK(std::memcmp(dib + 124 + std::size_t{height - 1 - y} * line,
                               canvas.data() + std::size_t{y} * line, line) == 0);
    }
}

bool cleanEnd(int status) {
    return status == DORVEX_ERR_BUDGET || status == DORVEX_ERR_TOO_LARGE;
}

std::uint64_t hashOf(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using dvx::fuzz::ReferenceCompositor;
    using dvx::fuzz::ReferenceFrame;
    static dorvex_decoder* const canvasWalk = newDecoder();
    static dorvex_decoder* const dibWalk = newDecoder();
    static dorvex_decoder* const drawWalk = newDecoder();
    dorvex_decoder* const walks[] = {canvasWalk, dibWalk, drawWalk};
    for (dorvex_decoder* d : walks) {
        dorvex_decoder_set_max_pixels(d, kMaxPixels);
        dorvex_decoder_set_max_walk_pixels(d, kWalkBudget);
        FUZZ_CHECK(dorvex_decoder_set_memory(d, data, size) == DORVEX_OK);
    }
    // Frame K of the draw-only walk: one of the frames the input may hold.
    std::size_t separators = 0;
    for (std::size_t i = 0; i < size; ++i) separators += data[i] == 0x2C;
    const std::uint64_t frameK = hashOf(data, size) % (separators + 1);

    Peer peer(data, size);
    std::uint32_t canvasWidth = 0, canvasHeight = 0;
    Bytes canvas, drawn;
    std::unique_ptr<ReferenceCompositor> reference;
    bool peerGoes = peer.open();   // giflib has read every frame whole so far
    bool bothWhole = peer.open();  // and so has the library
    std::uint32_t compared = 0;
    std::uint64_t counted = 0;  // the walk's pixels so far, as the budget counts them

    for (std::uint32_t k = 0;; ++k) {
        dorvex_frame_info f[3] = {};
        for (dorvex_frame_info& x : f) x.size = sizeof x;
        int next[3];
        for (int w = 0; w < 3; ++w) next[w] = dorvex_decoder_next_frame(walks[w], &f[w]);
        // The draw-only walk passes over the frames after K, whose damage it does
        // not see.
        const bool drawWalkAlong = k <= frameK;
        FUZZ_CHECK(next[0] == next[1] && (next[0] == next[2] || !drawWalkAlong));
        if (next[0] == DORVEX_OK) {
            checkSameFacts(f[0], f[1]);
            if (drawWalkAlong) checkSameFacts(f[0], f[2]);
            FUZZ_CHECK(f[0].index == k);
        } else {
            FUZZ_CHECK(next[0] == DORVEX_END || (k == 0 && next[0] < 0));
        }

        PeerFrame p;
        Peer::Next peerNext = Peer::Next::Failed;
        if (peerGoes) {
            peerNext = peer.next(p);
            if (peerNext != Peer::Next::Frame) peerGoes = false;
        }
        // After a frame both read whole, a next frame is there for both or for
        // neither (a stray byte ends both walks), and the trailer likewise.
        if (k > 0 && bothWhole) {
            if (peerNext == Peer::Next::Frame) {
                FUZZ_CHECK(next[0] == DORVEX_OK);
            } else if (next[0] == DORVEX_OK) {
                NOTE("giflib ends before frame %u (error %d)\n", k, peer.error());
                FUZZ_CHECK(peerNext == Peer::Next::Failed);
            }
            if (next[0] == DORVEX_END) {
                dorvex_animation_info a = dorvex_animation_info_init();
                FUZZ_CHECK(dorvex_decoder_get_animation(canvasWalk, &a) == DORVEX_OK);
                FUZZ_CHECK((a.trailer == 1) == (peerNext == Peer::Next::Trailer));
                dorvex_damage damage = dorvex_damage_init();
                FUZZ_CHECK(dorvex_decoder_get_damage(canvasWalk, &damage) == DORVEX_OK);
                const bool wrongRecord =
                    peerNext == Peer::Next::Failed && peer.error() == D_GIF_ERR_WRONG_RECORD;
                FUZZ_CHECK((damage.kind == DORVEX_DAMAGE_STRAY) == wrongRecord);
            }
        }
        if (peerNext != Peer::Next::Frame) bothWhole = false;
        if (next[0] != DORVEX_OK) break;
        if (k == 0) {
            dorvex_animation_info a = dorvex_animation_info_init();
            FUZZ_CHECK(dorvex_decoder_get_animation(canvasWalk, &a) == DORVEX_OK);
            // The screen grown to the first frame's right and bottom edges.
            canvasWidth = a.canvas_width;
            canvasHeight = a.canvas_height;
            FUZZ_CHECK(canvasWidth == std::max(a.screen_width, f[0].left + f[0].width));
            FUZZ_CHECK(canvasHeight == std::max(a.screen_height, f[0].top + f[0].height));
            if (peer.open()) {
                FUZZ_CHECK(peer.screenWidth() == a.screen_width &&
                           peer.screenHeight() == a.screen_height);
            }
        }
        const std::uint64_t pixels = std::uint64_t{canvasWidth} * canvasHeight;
        const std::uint64_t rect = std::uint64_t{f[0].width} * f[0].height;
        if (pixels > kMaxPixels) {
            // Every canvas is refused before anything canvas-sized is allocated.
            void* dib = &canvasWidth;
            std::size_t dibSize = 1;
            FUZZ_CHECK(cleanEnd(dorvex_decoder_decode_frame_dib(dibWalk, &dib, &dibSize)));
            FUZZ_CHECK(dib == nullptr && dibSize == 0);
            FUZZ_CHECK(cleanEnd(dorvex_decoder_decode_frame_canvas(drawWalk, nullptr, 0, 0)));
            break;
        }
        if (canvas.empty()) {
            canvas.assign(std::size_t{4} * pixels + 1, 0);
            drawn.assign(canvas.size(), 0);
            reference = std::make_unique<ReferenceCompositor>(canvasWidth, canvasHeight);
        }
        const std::size_t line = std::size_t{4} * canvasWidth;
        const int status =
            dorvex_decoder_decode_frame_canvas(canvasWalk, canvas.data(), canvas.size(), line);
        void* dib = nullptr;
        std::size_t dibSize = 0;
        const int dibStatus = dorvex_decoder_decode_frame_dib(dibWalk, &dib, &dibSize);
        FUZZ_CHECK(dibStatus == status || (cleanEnd(status) && cleanEnd(dibStatus)));
        if (dibStatus >= 0) {
            checkDibHoldsCanvas(static_cast<const std::uint8_t*>(dib), dibSize, canvas, canvasWidth,
                                canvasHeight);
        }
        dorvex_free(dib);
        counted += rect + pixels;
        if (rect > kMaxPixels) {
            FUZZ_CHECK(status == DORVEX_ERR_TOO_LARGE ||
                       (status == DORVEX_ERR_BUDGET && counted > kWalkBudget));
        } else {
            FUZZ_CHECK((status == DORVEX_ERR_BUDGET) == (counted > kWalkBudget));
        }
        if (k < frameK) {
            FUZZ_CHECK(dorvex_decoder_decode_frame_canvas(drawWalk, nullptr, 0, 0) == status ||
                       cleanEnd(status));
        } else if (k == frameK) {
            FUZZ_CHECK(dorvex_decoder_decode_frame_canvas(drawWalk, drawn.data(), drawn.size(),
                                                          line) == status ||
                       cleanEnd(status));
            if (status >= 0) FUZZ_CHECK(drawn == canvas);
        }
        if (status < 0) {
            FUZZ_CHECK(cleanEnd(status));
            break;
        }

        // giflib's frame, where it reads it whole.
        if (peerNext != Peer::Next::Frame) continue;
        checkPeerFacts(f[0], p);
        peer.readPixels(p);
        if (!p.whole) {
            NOTE("frame %u: giflib stops in its data (error %d); library status %d\n", k,
                 peer.error(), status);
            peerGoes = bothWhole = false;
            continue;
        }
        ReferenceFrame r;
        r.left = f[0].left;
        r.top = f[0].top;
        r.width = f[0].width;
        r.height = f[0].height;
        r.indices = p.indices.data();
        r.palette = p.palette;
        r.colours = p.colours;
        r.transparent = p.transparent;
        r.disposal = p.disposal;
        const Bytes& expected = reference->draw(r);
        if (status == DORVEX_DAMAGED) {
            // Read whole by giflib, damaged here: for a minimum code size that this
            // library does not take, or a code beyond the string table that giflib
            // does not always notice (it then reads on with a string of its own).
            // The lines decoded before the damage, and the canvas outside the
            // frame, are giflib's all the same.
            dorvex_damage damage = dorvex_damage_init();
            FUZZ_CHECK(dorvex_decoder_get_damage(canvasWalk, &damage) == DORVEX_OK);
            NOTE("frame %u: damaged (kind %d, code size %u, line %u), giflib reads it whole\n", k,
                 damage.kind, damage.code_size, damage.line);
            FUZZ_CHECK(damage.kind == DORVEX_DAMAGE_CODE_SIZE ||
                       damage.kind == DORVEX_DAMAGE_BAD_CODE);
            const std::uint64_t reached = f[0].interlaced ? 0 : damage.line;
            for (std::uint32_t y = 0; y < canvasHeight; ++y) {
                for (std::uint32_t x = 0; x < canvasWidth; ++x) {
                    const bool lost = x >= r.left && x - r.left < r.width && y >= r.top &&
                                      y - r.top < r.height && y - r.top >= reached;
                    const std::size_t at = std::size_t{4} * (std::size_t{y} * canvasWidth + x);
                    if (!lost) FUZZ_CHECK(std::memcmp(&canvas[at], &expected[at], 4) == 0);
                }
            }
            break;
        }
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), canvas.begin()));
        ++compared;
    }
    NOTE("%u frames compared with giflib's\n", compared);
    for (dorvex_decoder* d : walks) dorvex_decoder_set_memory(d, nullptr, 0);
    return 0;
}
