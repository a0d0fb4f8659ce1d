// Fuzz target: any bytes as a GIF, for GIF_FILE_TO_DIB and the library's own API.
//
// The input is written to a file and decoded twice through the exported entry
// point's code: by GIF_FILE_TO_DIB (whose shared state still holds the tables of
// every earlier input) and with a new decoder state whose tables start out as
// garbage. Both results must agree, and a returned DIB must be laid out as
// promised. Then a decoder object of the API (kept from input to input) decodes the
// same bytes from memory and from a read callback that hands them out in odd-sized
// pieces: both give GIF_FILE_TO_DIB's DIB, or a negative status exactly when it gave
// 0, and DORVEX_DAMAGED exactly when the decoder says it found damage; the facts of
// dorvex_decoder_get_info match the DIB's header, and dorvex_decoder_decode_indices gives
// the DIB's rows and leaves the bytes between its lines alone. Afterwards no block
// and no heap memory may be left. One input in four is decoded once more by
// GIF_FILE_TO_DIB with one block call failing. Last, a decoder of its own walks
// every frame and composites it (or, for one input in four, takes every frame's
// indices): the first frame gives the first image's status, canvases hold only
// alpha 0 or 255, the walk ends with DORVEX_END once a frame decode is not clean,
// and its memory is gone once it has ended.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/gif_decoder.h"
#include "fuzz_support.h"

namespace {

dvx::fuzz::ScratchDir& scratch() {
    static dvx::fuzz::ScratchDir dir;
    return dir;
}

using dvx::platform::faults::Op;
constexpr Op kOps[] = {Op::AllocGlobal, Op::LockGlobal, Op::AllocLocal, Op::LockLocal};

// The reports a failure of `op` may give; none is allowed only for the line buffer
// (a local block), whose loss leaves every row zero.
bool expectedReport(Op op, const std::string& text) {
    switch (op) {
        case Op::AllocGlobal:
            return text == "hBMI alloc error gif" || text == "memory alloc error HUGE";
        case Op::LockGlobal:
            return text == "Class m_hBMI Lock error gif" || text == "memory lock error HUGE";
        case Op::AllocLocal:
            return text == "local alloc error -interlaced gif table";
        case Op::LockLocal:
            return text == "local lock error -interlaced gif table";
        case Op::Heap:
            break;  // only speeds a decode up: never reported
    }
    return false;
}

std::uint64_t hashOf(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
    return h;
}

// For one input in four, decodes once more with one of the block calls that the
// normal decode made failing (chosen by the input's hash): the failure is reported
// as its call's report and gives 0, or, for the line buffer, no report and the DIB
// with every row zero; either way nothing is left behind.
void decodeWithOneFailure(const std::string& path, const std::uint8_t* data, std::size_t size,
                          const long (&calls)[4], const std::vector<std::uint8_t>& header) {
    using namespace dvx::fuzz;
    namespace faults = dvx::platform::faults;
    const std::uint64_t h = hashOf(data, size);
    long total = 0;
    for (long c : calls) total += c;
    if (h % 4 != 0 || total == 0) return;
    long pick = static_cast<long>((h >> 2) % static_cast<std::uint64_t>(total));
    int op = 0;
    while (pick >= calls[op]) pick -= calls[op++];

    faults::reset();
    faults::failNth(kOps[op], pick + 1);
    reports().clear();
    HGLOBAL result = GIF_FILE_TO_DIB(path.c_str());
    faults::reset();
    if (!reports().empty()) {
        FUZZ_CHECK(reports().size() == 1 && expectedReport(kOps[op], reports()[0]));
        FUZZ_CHECK(result == nullptr);
    } else {
        FUZZ_CHECK(kOps[op] == Op::AllocLocal || kOps[op] == Op::LockLocal);
        FUZZ_CHECK(result != nullptr);
        const std::size_t bytes = GlobalSize(result);
        const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(result));
        FUZZ_CHECK(header.size() == 1064 && std::memcmp(dib, header.data(), 1064) == 0);
        if (bytes - 1064 <= kScanLimit) {
            for (std::size_t i = 1064; i < bytes; ++i) FUZZ_CHECK(dib[i] == 0);
        }
        GlobalUnlock(result);
    }
    if (result) FUZZ_CHECK(GlobalFree(result) == nullptr);
    checkNoLiveBlocks();
}

// Set by fuzz.sh when ASan is told to refuse very large allocations, which would
// otherwise spend seconds poisoning the shadow of a block of 4 GiB for each input.
bool allocationsCapped() {
    static const bool capped = std::getenv("DORVEX_FUZZ_ALLOCATIONS_CAPPED") != nullptr;
    return capped;
}

// The API's decoder decodes images up to this many pixels; larger ones give
// DORVEX_ERR_TOO_LARGE (and are compared no further).
constexpr std::uint64_t kApiMaxPixels = std::uint64_t{1} << 24;
// Lines of indices are asked for only up to this many pixels.
constexpr std::uint64_t kIndicesMaxPixels = std::uint64_t{1} << 22;

dorvex_decoder* apiDecoder() {
    static dorvex_decoder* const decoder = [] {
        dorvex_decoder* d = dorvex_decoder_new();
        FUZZ_CHECK(d != nullptr);
        dorvex_decoder_set_max_pixels(d, kApiMaxPixels);
        return d;
    }();
    return decoder;
}

// What a decode through the API gave.
struct ApiResult {
    int status = 0;
    std::vector<std::uint8_t> dib;
    dorvex_damage damage = dorvex_damage_init();
};

ApiResult decodeDib(dorvex_decoder* d) {
    ApiResult r;
    void* dib = &r;
    std::size_t dibSize = 1;
    r.status = dorvex_decoder_decode_dib(d, &dib, &dibSize);
    FUZZ_CHECK((r.status < 0) == (dib == nullptr));
    if (dib) {
        const auto* bytes = static_cast<const std::uint8_t*>(dib);
        r.dib.assign(bytes, bytes + dibSize);
        dorvex_free(dib);
    } else {
        FUZZ_CHECK(dibSize == 0);
    }
    FUZZ_CHECK(dorvex_decoder_get_damage(d, &r.damage) == DORVEX_OK);
    FUZZ_CHECK((r.status == DORVEX_DAMAGED) == (r.damage.kind != DORVEX_DAMAGE_NONE));
    return r;
}

// A read callback over the input, in pieces of sizes taken in turn from a table,
// starting where the input's hash says.
struct Pieces {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    unsigned turn;
};
std::ptrdiff_t DORVEX_CALL readPieces(void* user, void* buffer, std::size_t size) {
    static constexpr unsigned kSizes[] = {1, 3, 7, 2, 13, 5, 1, 255, 4, 11};
    auto& p = *static_cast<Pieces*>(user);
    std::size_t n = kSizes[p.turn++ % (sizeof kSizes / sizeof kSizes[0])];
    n = std::min({n, size, p.size - p.at});
    std::memcpy(buffer, p.data + p.at, n);
    p.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

// The input through the API: from memory (its facts asked first) and from a read
// callback, then as lines of indices; see the top of this file. The status of the
// decode from memory.
int decodeThroughApi(const std::uint8_t* data, std::size_t size, bool legacyGaveDib,
                     std::uint64_t legacyPixels, const std::vector<std::uint8_t>& legacyDib) {
    using namespace dvx::fuzz;
    dorvex_decoder* d = apiDecoder();
    const std::size_t heapBefore = dvx::platform::faults::liveHeapBlocks();
    const std::uint64_t h = hashOf(data, size);

    FUZZ_CHECK(dorvex_decoder_set_memory(d, size ? data : nullptr, size) == DORVEX_OK);
    dorvex_image_info info = dorvex_image_info_init();
    const int infoStatus = dorvex_decoder_get_info(d, &info);
    if (infoStatus != DORVEX_OK) {
        // The failure spent the input; a decode of it again fails alike.
        FUZZ_CHECK(infoStatus < 0);
        FUZZ_CHECK(decodeDib(d).status == DORVEX_ERR_STATE);
        FUZZ_CHECK(dorvex_decoder_set_memory(d, size ? data : nullptr, size) == DORVEX_OK);
    }
    const ApiResult fromMemory = decodeDib(d);
    if (infoStatus != DORVEX_OK) FUZZ_CHECK(fromMemory.status == infoStatus);

    Pieces pieces{data, size, 0, static_cast<unsigned>(h >> 5)};
    FUZZ_CHECK(dorvex_decoder_set_stream(d, readPieces, &pieces) == DORVEX_OK);
    const ApiResult fromStream = decodeDib(d);
    FUZZ_CHECK(fromStream.status == fromMemory.status && fromStream.dib == fromMemory.dib);
    FUZZ_CHECK(fromStream.damage.kind == fromMemory.damage.kind &&
               fromStream.damage.line == fromMemory.damage.line &&
               fromStream.damage.code_size == fromMemory.damage.code_size);

    // Against GIF_FILE_TO_DIB.
    FUZZ_CHECK(fromMemory.status != DORVEX_ERR_NO_MEMORY);
    if (fromMemory.status == DORVEX_ERR_TOO_LARGE) {
        FUZZ_CHECK(infoStatus == DORVEX_OK);
        FUZZ_CHECK(std::uint64_t{info.width} * info.height > kApiMaxPixels);
        FUZZ_CHECK(!legacyGaveDib || legacyPixels > kApiMaxPixels);
    } else if (legacyGaveDib) {
        FUZZ_CHECK(fromMemory.status >= 0);
        FUZZ_CHECK(fromMemory.dib == legacyDib);
    } else {
        FUZZ_CHECK(fromMemory.status < 0);
    }
    if (fromMemory.status < 0) {
        FUZZ_CHECK(dvx::platform::faults::liveHeapBlocks() == heapBefore);
        return fromMemory.status;
    }

    // The facts before the data are those of the DIB's header.
    const std::uint8_t* dib = fromMemory.dib.data();
    const std::uint32_t width = get32(dib + 4), height = get32(dib + 8);
    FUZZ_CHECK(infoStatus == DORVEX_OK);
    FUZZ_CHECK(info.width == width && info.height == height);
    FUZZ_CHECK(info.colours == get32(dib + 36));
    FUZZ_CHECK(std::memcmp(info.palette, dib + 40, sizeof info.palette) == 0);
    FUZZ_CHECK(info.interlaced == 0 || info.interlaced == 1);
    FUZZ_CHECK(info.global_colours <= 256);

    // Lines of indices, top-down or bottom-up, with 0 to 6 bytes between them.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > 0 && pixels <= kIndicesMaxPixels) {
        const std::size_t stride = width + (h >> 9) % 7;
        const bool bottomUp = (h >> 12) & 1;
        const std::size_t bytes = stride * (height - 1) + width;
        std::vector<std::uint8_t> lines(bytes + 8, 0xA5);
        FUZZ_CHECK(dorvex_decoder_set_memory(d, data, size) == DORVEX_OK);
        FUZZ_CHECK(dorvex_decoder_decode_indices(d, lines.data(), bytes, stride, bottomUp) ==
                   fromMemory.status);
        const std::size_t dibStride = (width + 3) & ~std::size_t{3};
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* line = lines.data() + (bottomUp ? height - 1 - y : y) * stride;
            const std::uint8_t* row = dib + 1064 + (height - 1 - y) * dibStride;
            FUZZ_CHECK(std::memcmp(line, row, width) == 0);
            const std::size_t gapEnd = y + 1 < height ? stride : 0;
            for (std::size_t x = width; x < gapEnd; ++x) FUZZ_CHECK(line[x] == 0xA5);
        }
        for (std::size_t i = bytes; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == 0xA5);
    }
    FUZZ_CHECK(dvx::platform::faults::liveHeapBlocks() == heapBefore);
    return fromMemory.status;
}

// Canvases are composited up to this many screen pixels.
constexpr std::uint64_t kWalkMaxPixels = std::uint64_t{1} << 20;

dorvex_decoder* walkDecoder() {
    static dorvex_decoder* const decoder = [] {
        dorvex_decoder* d = dorvex_decoder_new();
        FUZZ_CHECK(d != nullptr);
        dorvex_decoder_set_max_pixels(d, kWalkMaxPixels);
        return d;
    }();
    return decoder;
}

// Every frame of the input, composited or as indices; see the top of this file.
void walkFrames(const std::uint8_t* data, std::size_t size, int firstImageStatus) {
    dorvex_decoder* d = walkDecoder();
    const std::size_t heapBefore = dvx::platform::faults::liveHeapBlocks();
    const bool indices = hashOf(data, size) % 4 == 1;
    FUZZ_CHECK(dorvex_decoder_set_memory(d, size ? data : nullptr, size) == DORVEX_OK);
    std::vector<std::uint8_t> pixels;
    dorvex_frame_info f = dorvex_frame_info_init();
    int status;
    std::uint32_t frames = 0;
    bool ended = false;
    while ((status = dorvex_decoder_next_frame(d, &f)) == DORVEX_OK) {
        FUZZ_CHECK(!ended && f.index == frames);
        FUZZ_CHECK(f.disposal >= 0 && f.disposal <= 7 && f.transparent >= -1 &&
                   f.transparent <= 255 && f.colours <= 256);
        dorvex_animation_info a = dorvex_animation_info_init();
        FUZZ_CHECK(dorvex_decoder_get_animation(d, &a) == DORVEX_OK);
        FUZZ_CHECK(a.frames == frames + 1);
        int decoded;
        if (indices) {
            const std::uint64_t n = std::uint64_t{f.width} * f.height;
            pixels.assign(n <= kWalkMaxPixels ? n : 0, 0);
            decoded =
                dorvex_decoder_decode_frame_indices(d, pixels.data(), pixels.size(), f.width, 0);
            if (n > kWalkMaxPixels) FUZZ_CHECK(decoded == DORVEX_ERR_ARGUMENT || n == 0);
        } else {
            const std::uint64_t n = std::uint64_t{a.screen_width} * a.screen_height;
            pixels.assign(n <= kWalkMaxPixels ? 4 * n : 0, 0);
            decoded = dorvex_decoder_decode_frame_canvas(d, pixels.data(), pixels.size(),
                                                         std::size_t{4} * a.screen_width);
            if (decoded >= 0) {
                for (std::size_t i = 3; i < pixels.size(); i += 4) {
                    FUZZ_CHECK(pixels[i] == 0 || pixels[i] == 255);
                }
            }
        }
        if (frames == 0 && decoded != DORVEX_ERR_TOO_LARGE && decoded != DORVEX_ERR_ARGUMENT &&
            firstImageStatus != DORVEX_ERR_TOO_LARGE) {
            FUZZ_CHECK(decoded == firstImageStatus);
        }
        FUZZ_CHECK(decoded != DORVEX_ERR_NO_MEMORY);
        ended = decoded != DORVEX_OK && decoded != DORVEX_ERR_ARGUMENT;
        ++frames;
    }
    if (frames == 0) {
        FUZZ_CHECK(status < 0);
    } else {
        FUZZ_CHECK(status == DORVEX_END);
        FUZZ_CHECK(dorvex_decoder_next_frame(d, &f) == DORVEX_END);
    }
    FUZZ_CHECK(dvx::platform::faults::liveHeapBlocks() == heapBefore);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dvx::fuzz::installReportKeeper();
    scratch();
    apiDecoder();
    walkDecoder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dvx::fuzz;
    static const std::string path = scratch().path("input.gif");
    writeFileOrDie(path, data, size);
    reports().clear();

    dvx::platform::faults::reset();
    HGLOBAL shared = GIF_FILE_TO_DIB(path.c_str());
    long calls[4];
    for (int i = 0; i < 4; ++i) calls[i] = dvx::platform::faults::calls(kOps[i]);
    dvx::platform::Handle fresh;
    {
        DirtyState<dvx::decoder::DecoderState> state;
        fresh = dvx::decoder::gifFileToDib(*state, path.c_str());
    }
    FUZZ_CHECK((shared == nullptr) == (fresh == nullptr));
    // Damaged data is never reported. The one report allowed is the result block's
    // allocation failure, when the run caps allocations (see fuzz.sh): both decodes
    // must then have failed alike.
    if (!reports().empty()) {
        FUZZ_CHECK(allocationsCapped() && shared == nullptr && reports().size() == 2);
        FUZZ_CHECK(reports()[0] == "memory alloc error HUGE" && reports()[1] == reports()[0]);
    }

    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> reference;  // the DIB, when not too large to compare
    std::uint64_t referencePixels = 0;
    if (shared) {
        const std::size_t size1 = GlobalSize(shared);
        const std::size_t size2 = GlobalSize(fresh);
        FUZZ_CHECK(size1 == size2);
        const auto* dib1 = static_cast<const std::uint8_t*>(GlobalLock(shared));
        const auto* dib2 = static_cast<const std::uint8_t*>(GlobalLock(fresh));
        FUZZ_CHECK(dib1 != nullptr && dib2 != nullptr);
        checkDibLayout(dib1, size1);
        const std::size_t compared = size1 - 1064 <= kScanLimit ? size1 : 1064;
        FUZZ_CHECK(std::memcmp(dib1, dib2, compared) == 0);
        header.assign(dib1, dib1 + 1064);
        referencePixels = std::uint64_t{get32(dib1 + 4)} * get32(dib1 + 8);
        if (referencePixels <= kApiMaxPixels) reference.assign(dib1, dib1 + size1);
        GlobalUnlock(shared);
        GlobalUnlock(fresh);
        FUZZ_CHECK(GlobalFree(shared) == nullptr);
        FUZZ_CHECK(GlobalFree(fresh) == nullptr);
    }
    checkNoLiveBlocks();
    const std::size_t reportsBefore = reports().size();
    const int firstImage =
        decodeThroughApi(data, size, shared != nullptr, referencePixels, reference);
    FUZZ_CHECK(reports().size() == reportsBefore);
    walkFrames(data, size, firstImage);
    FUZZ_CHECK(reports().size() == reportsBefore);
    decodeWithOneFailure(path, data, size, calls, header);
    return 0;
}
