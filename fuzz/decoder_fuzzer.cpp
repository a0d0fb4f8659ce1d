// Fuzz target: any bytes as a GIF file for GIF_FILE_TO_DIB.
//
// The input is written to a file and decoded twice: through the exported entry
// point (whose shared state still holds the tables of every earlier input) and with
// a new decoder state whose tables start out as garbage, which for every other
// input expands the image in pieces. Both results must agree,
// and a returned DIB must be laid out as promised. Afterwards no block may be left.
// One input in four is decoded a third time with one block call failing.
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
constexpr Op kOps[] = {Op::GlobalAlloc, Op::GlobalLock, Op::LocalAlloc, Op::LocalLock};

// The reports a failure of `op` may give; none is allowed only for the line buffer
// (a local block), whose loss leaves every row zero.
bool expectedReport(Op op, const std::string& text) {
    switch (op) {
        case Op::GlobalAlloc:
            return text == "hBMI alloc error gif" || text == "memory alloc error HUGE";
        case Op::GlobalLock:
            return text == "Class m_hBMI Lock error gif" || text == "memory lock error HUGE";
        case Op::LocalAlloc:
            return text == "local alloc error -interlaced gif table";
        case Op::LocalLock:
            return text == "local lock error -interlaced gif table";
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
        FUZZ_CHECK(kOps[op] == Op::LocalAlloc || kOps[op] == Op::LocalLock);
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

// Pieces of a shared expansion are all expanded by the thread that offers them.
struct InlineHelpers final : dvx::decoder::ExpansionHelpers {
    void offer(dvx::decoder::SharedExpansion&) override {}
    void withdraw(dvx::decoder::SharedExpansion&) override {}
};

// Set by fuzz.sh when ASan is told to refuse very large allocations, which would
// otherwise spend seconds poisoning the shadow of a block of 4 GiB for each input.
bool allocationsCapped() {
    static const bool capped = std::getenv("DORVEX_FUZZ_ALLOCATIONS_CAPPED") != nullptr;
    return capped;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dvx::fuzz::installReportKeeper();
    scratch();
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
        // Every other input is expanded in pieces (of 1 to 256 pixels, so that small
        // images are cut at every clear code), on this thread.
        DirtyState<dvx::decoder::DecoderState> state;
        const std::uint64_t h = hashOf(data, size);
        if (h & 8) {
            static dvx::decoder::PieceTables tables;
            InlineHelpers helpers;
            fresh = dvx::decoder::gifFileToDibShared(*state, path.c_str(), helpers, tables,
                                                     {1, 1 + (h >> 8) % 256});
        } else {
            fresh = dvx::decoder::gifFileToDib(*state, path.c_str());
        }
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
        GlobalUnlock(shared);
        GlobalUnlock(fresh);
        FUZZ_CHECK(GlobalFree(shared) == nullptr);
        FUZZ_CHECK(GlobalFree(fresh) == nullptr);
    }
    checkNoLiveBlocks();
    decodeWithOneFailure(path, data, size, calls, header);
    return 0;
}
