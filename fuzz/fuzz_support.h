// Helpers shared by the fuzz targets: a scratch folder on a memory file system,
// a report counter, and the checks every returned DIB must pass.
#ifndef DORVEX_FUZZ_FUZZ_SUPPORT_H
#define DORVEX_FUZZ_FUZZ_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dorvex_legacy.h"
#include "fuzz_check.h"
#include "platform/fault_injection.h"

namespace dvx::fuzz {

// A folder of this process's own, on /dev/shm when there is one (the inputs are
// written to a file for every run), removed again when the process exits.
class ScratchDir {
  public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        struct stat st;
        std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                           : tmp && *tmp                                       ? tmp
                                                                               : "/tmp";
        std::string pattern = base + "/dorvex-fuzz-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = buf.data();
    }
    ~ScratchDir() {
        for (const std::string& f : files_) ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // The path of `name` inside the folder; the file is removed with the folder.
    std::string path(const char* name) {
        std::string p = dir_ + "/" + name;
        for (const std::string& f : files_) {
            if (f == p) return p;
        }
        files_.push_back(p);
        return p;
    }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

inline void writeFileOrDie(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
}

inline std::vector<std::uint8_t> readFileOrDie(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Keeps the library's reports instead of printing them.
inline std::vector<std::string>& reports() {
    static std::vector<std::string> texts;
    return texts;
}
inline void keepReport(const char* text, const char*, unsigned, void*) {
    if (std::getenv("DORVEX_FUZZ_VERBOSE")) std::fprintf(stderr, "report: %s\n", text);
    reports().push_back(text);
}
inline void installReportKeeper() {
    dorvex_set_message_handler(keepReport, nullptr, nullptr);
}

inline std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Pixel areas above this size are not scanned byte by byte: a few bytes of input may
// declare a picture of 4 GiB, and reading all of it would only measure the machine.
inline constexpr std::size_t kScanLimit = std::size_t{64} << 20;

// Checks the layout of a DIB that GIF_FILE_TO_DIB returned (locked at `dib`, the
// block `size` bytes long): the header fields, the colour table past the colours
// in use, and the bytes past the width in every row.
inline void checkDibLayout(const std::uint8_t* dib, std::size_t size) {
    const std::uint32_t width = get32(dib + 4);
    const std::uint32_t height = get32(dib + 8);
    FUZZ_CHECK(size >= 1064);
    FUZZ_CHECK(get32(dib + 0) == 40);
    FUZZ_CHECK(width <= 0xFFFF && height <= 0xFFFF);
    FUZZ_CHECK(get16(dib + 12) == 1);
    FUZZ_CHECK(get16(dib + 14) == 8);
    FUZZ_CHECK(get32(dib + 16) == 0);
    const std::uint64_t stride = (width + 3) & ~std::uint64_t{3};
    FUZZ_CHECK(get32(dib + 20) == stride * height);
    FUZZ_CHECK(size == 1064 + stride * height);
    FUZZ_CHECK(get32(dib + 24) == 0 && get32(dib + 28) == 0 && get32(dib + 32) == 0);
    const std::uint32_t colours = get32(dib + 36);
    FUZZ_CHECK(colours == 0 || (colours >= 2 && colours <= 256 && (colours & (colours - 1)) == 0));
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint8_t* q = dib + 40 + 4 * i;
        FUZZ_CHECK(q[3] == 0);
        if (i >= colours) FUZZ_CHECK(q[0] == 0 && q[1] == 0 && q[2] == 0);
    }
    if (size - 1064 <= kScanLimit) {
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* row = dib + 1064 + y * stride;
            for (std::uint64_t x = width; x < stride; ++x) FUZZ_CHECK(row[x] == 0);
        }
    }
}

inline void checkNoLiveBlocks() {
    FUZZ_CHECK(dvx::platform::faults::liveGlobalBlocks() == 0);
    FUZZ_CHECK(dvx::platform::faults::liveLocalBlocks() == 0);
}

// Storage for a codec state whose arrays start out as garbage rather than zero, so
// that a result which depends on bytes never written shows up as a difference.
template <typename State>
class DirtyState {
  public:
    DirtyState() : raw_(static_cast<unsigned char*>(::operator new(sizeof(State)))) {
        std::memset(raw_, 0xA5, sizeof(State));
        state_ = new (raw_) State;  // default-initialised: arrays keep the 0xA5 bytes
    }
    ~DirtyState() {
        state_->~State();
        ::operator delete(raw_);
    }
    DirtyState(const DirtyState&) = delete;
    DirtyState& operator=(const DirtyState&) = delete;
    State& operator*() { return *state_; }

  private:
    unsigned char* raw_;
    State* state_;
};

}  // namespace dvx::fuzz

#endif  // DORVEX_FUZZ_FUZZ_SUPPORT_H
