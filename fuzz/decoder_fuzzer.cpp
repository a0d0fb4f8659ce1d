// Fuzz target: any bytes as a GIF file for GIF_FILE_TO_DIB.
//
// The input is written to a file and decoded twice: through the exported entry
// point (whose shared state still holds the tables of every earlier input) and with
// a new decoder state whose tables start out as garbage. Both results must agree,
// and a returned DIB must be laid out as promised. Afterwards no block may be left.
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

    HGLOBAL shared = GIF_FILE_TO_DIB(path.c_str());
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
        GlobalUnlock(shared);
        GlobalUnlock(fresh);
        FUZZ_CHECK(GlobalFree(shared) == nullptr);
        FUZZ_CHECK(GlobalFree(fresh) == nullptr);
    }
    checkNoLiveBlocks();
    return 0;
}
