// SPDX-License-Identifier: MIT
// Every allocation of the library's own API fails in turn, through the block
// layer's fault injection: for each kind of call and each n until a call no longer
// makes an n-th one, the call gives either its normal result or
// DORVEX_ERR_NO_MEMORY, keeps no block, no heap memory and no file open, leaves an
// existing output file as it was, and reports nothing.
#include <gtest/gtest.h>

#include <functional>

#include "robustness/robustness_support.h"
#include "support/gif_builder.h"

namespace dvx::test {
namespace {

using platform::faults::Op;
using platform::faults::opName;
namespace faults = platform::faults;

// Puts library calls through repeated runs in which one chosen allocation or lock fails, and
// compares each run with a fault-free one. The engine is sweep: it takes a callable that returns
// an Outcome, and compares Holdings snapshots around every run. The fixtures build an input or
// picture once, and create a single decoder or encoder that all runs of a test share, so a failed
// call must also leave that object usable. The fault counters are shared state of the process, so
// each run resets them before arming a fault, and TearDown resets them again before its last leak
// checks.
constexpr Op kOps[] = {Op::AllocGlobal, Op::LockGlobal, Op::AllocLocal, Op::LockLocal, Op::Heap};

// What a call gave: its status and the bytes it produced (a DIB, lines, a GIF, a
// file's contents).
struct Outcome {
    int status = DORVEX_OK;
    Bytes bytes;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument lookup when a comparison fails; it prints the length of the
// bytes rather than dumping a whole GIF or DIB.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "status " << o.status << ", " << o.bytes.size() << " bytes";
}

// Gives an empty list when the folder can't be opened, so a comparison with an expected entry then
// fails instead of passing. The order is that of readdir, which is unspecified; the caller expects
// a single entry.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

int openFiles() {
    // The count includes ".", ".." and the descriptor that opendir itself holds. That surplus is
    // the same in every snapshot, so only differences between two counts mean anything. Without
    // /proc the count is 0 each time.
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// What the process holds: blocks, heap memory and open files.
struct Holdings {
    // The member initialisers take the snapshot, so writing Holdings{} measures the process at
    // that moment; it is not an empty value.
    std::size_t global = faults::liveGlobalBlocks();
    std::size_t local = faults::liveLocalBlocks();
    std::size_t heap = faults::liveHeapBlocks();
    int files = openFiles();
    bool operator==(const Holdings&) const = default;
};

void PrintTo(const Holdings& h, std::ostream* os) {
    *os << h.global << " global, " << h.local << " local, " << h.heap << " heap blocks, " << h.files
        << " open files";
}

// How many of each op the sweep saw fail, and how many of those gave NO_MEMORY.
struct SweepResult {
    long calls[faults::kOpCount] = {};      // of each op in the normal run
    long noMemory[faults::kOpCount] = {};   // failures that gave DORVEX_ERR_NO_MEMORY
    long unchanged[faults::kOpCount] = {};  // failures that gave the normal result
};

// Runs `call` with no fault, then with the n-th call of each op failing, for every n
// the call reaches. `call` must release everything it made but what it returns;
// `alsoAfter` checks anything else (run after every call, with its outcome).
SweepResult sweep(const std::function<Outcome()>& call,
                  const std::function<void(const Outcome&)>& alsoAfter = {}) {
    SweepResult result;
    faults::reset();
    // Taken while the fixture's decoder or encoder is already alive, so what that object owns
    // counts as the baseline. Anything it still keeps extra after a call shows up as a difference.
    const Holdings start;
    Outcome normal;
    {
        // The inner block ends this capture before the loop below creates its own, so two captures
        // never overlap.
        ReportCapture reports;
        normal = call();
        EXPECT_TRUE(reports.reports.empty());
    }
    // Results are stored by position in kOps, while the tests read them with
    // static_cast<int>(Op::Heap). The order of kOps must therefore follow the values of the enum,
    // and its length must be kOpCount.
    for (int op = 0; op < faults::kOpCount; ++op) result.calls[op] = faults::calls(kOps[op]);
    EXPECT_EQ(normal.status, DORVEX_OK);
    // The outcome's bytes are still alive here, so this check relies on the heap count leaving out
    // the test's own vectors.
    EXPECT_EQ(Holdings{}, start);
    if (alsoAfter) alsoAfter(normal);

    for (int op = 0; op < faults::kOpCount; ++op) {
        // If the normal run makes an operation 3 times, n = 1, 2 and 3 each hit a call. With n = 4
        // the fault is never reached, so that run must match the normal one, and it ends the loop
        // for this operation.
        for (long n = 1;; ++n) {
            SCOPED_TRACE(std::string(opName(kOps[op])) + " call " + std::to_string(n) + " fails");
            ReportCapture reports;
            faults::reset();
            faults::failNth(kOps[op], n);
            const Outcome got = call();
            // The count is read before the reset below, and the reset comes before the checks, so
            // that the checks run with no fault armed.
            const long calls = faults::calls(kOps[op]);
            faults::reset();
            const bool fired = calls >= n;
            // NO_MEMORY is accepted only when the fault was really reached. The same status
            // without a fault goes to the other branch and fails there, because the normal status
            // is OK.
            if (fired && got.status == DORVEX_ERR_NO_MEMORY) {
                EXPECT_TRUE(got.bytes.empty());
                ++result.noMemory[op];
            } else {
                // A call may absorb a failed allocation, but then its result must be complete: any
                // other error status, or the right status with different bytes, fails here.
                EXPECT_EQ(got, normal);
                if (fired) ++result.unchanged[op];
            }
            EXPECT_TRUE(reports.reports.empty());
            EXPECT_EQ(Holdings{}, start);
            if (alsoAfter) alsoAfter(got);
            // The bound on n ends the loop even if the fault is still being reached, so a call
            // whose number of allocations keeps growing from run to run can't hang the test.
            if (!fired || n > 100000) break;  // every one has been tried
        }
    }
    return result;
}

Bytes takeMemory(void* data, std::size_t size) {
    Bytes out;
    // A null pointer gives empty bytes whatever the size says, which is what sweep demands of a
    // failed call. The block is copied and released before returning, so it doesn't appear in the
    // Holdings comparison.
    if (data) out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    dorvex_free(data);
    return out;
}

// A read callback handing out the input in pieces of 1 to 13 bytes.
struct Pieces {
    const Bytes* bytes;
    std::size_t at = 0;
    unsigned turn = 0;
};
std::ptrdiff_t DORVEX_CALL readPieces(void* user, void* buffer, std::size_t size) {
    auto& p = *static_cast<Pieces*>(user);
    // The piece limits run 1, 6, 11, 3, 8, 13, 5 and so on; 5 and 13 share no factor, so 13 turns
    // go through every length from 1 to 13. Once the input is used up the last term is 0, and the
    // returned 0 tells the reader that the stream has ended.
    std::size_t n = std::min<std::size_t>({size, 1 + (p.turn++ * 5) % 13, p.bytes->size() - p.at});
    std::memcpy(buffer, p.bytes->data() + p.at, n);
    p.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

std::ptrdiff_t DORVEX_CALL collect(void* user, const void* data, std::size_t size) {
    auto* out = static_cast<Bytes*>(user);
    out->insert(out->end(), static_cast<const std::uint8_t*>(data),
                static_cast<const std::uint8_t*>(data) + size);
    // Returning the full size reports the piece as taken; any other count would be treated as a
    // failed write.
    return static_cast<std::ptrdiff_t>(size);
}

// Inputs: a small plain picture, the same code stream as an interlaced image with
// a local table, and a picture whose file is larger than the decoder's first read.
struct Source {
    const char* name;
    bool interlaced;
    int width, height, bpp;
};

Bytes sourceGif(const Source& src) {
    const Picture p = makePicture(src.width, src.height, src.bpp, Fill::Random, 5);
    ScratchFile file("api-faults-source.gif");
    EXPECT_EQ(GIFENCODE(file.c_str(), encoderDib(p).data()), 1);
    Bytes plain = readFile(file.path());
    if (!src.interlaced) return plain;
    // The fixed header takes 13 bytes, the global table 3 bytes for each of its 2^bpp colours, and
    // the image descriptor 10. With bpp 4 that is 13 + 48 + 10 = 71, the offset of the minimum
    // code size. This holds as long as GIFENCODE writes a full table and no extension before the
    // image.
    const std::size_t descriptorEnd = 13 + 3 * (std::size_t{1} << src.bpp) + 10;
    GifFixture f;
    f.width = static_cast<std::uint16_t>(src.width);
    f.height = static_cast<std::uint16_t>(src.height);
    f.globalRgb.clear();
    f.localRgb = p.rgb;
    f.interlaced = true;
    // Leaves off the last byte, the trailer, and keeps the block terminator. The codes themselves
    // don't change: the interlace flag only assigns the decoded lines to other rows.
    f.imageData.assign(plain.begin() + static_cast<long>(descriptorEnd), plain.end() - 1);
    return f.bytes();
}

void PrintTo(const Source& s, std::ostream* os) {
    *os << s.name;
}

class ApiDecodeFaults : public testing::TestWithParam<Source> {
  protected:
    void SetUp() override {
        gif_ = sourceGif(GetParam());
        writeFile(file_.path(), gif_);
        // Made outside the sweep, so its own allocations are not among those that fail; the object
        // tests below cover them.
        decoder_ = dorvex_decoder_new();
        ASSERT_NE(decoder_, nullptr);
    }
    void TearDown() override {
        // Must come before the checks below, which expect no block to be left at all. It also runs
        // when SetUp stopped early, with the pointer still null.
        dorvex_decoder_free(decoder_);
        faults::reset();
        EXPECT_TRUE(noLiveBlocks());
        EXPECT_EQ(faults::liveHeapBlocks(), 0u);
    }

    Outcome decodeDib() {
        void* dib = nullptr;
        std::size_t size = 0;
        Outcome o;
        // Needs an input set just before, since a decode uses up its input; that is why each
        // callable sets one again on every run.
        o.status = dorvex_decoder_decode_dib(decoder_, &dib, &size);
        o.bytes = takeMemory(dib, size);
        return o;
    }

    Bytes gif_;
    ScratchFile file_{"api-faults-input.gif"};
    dorvex_decoder* decoder_ = nullptr;
};

TEST_P(ApiDecodeFaults, DibFromFile) {
    const SweepResult r = sweep([&] {
        // This runs with the fault armed as well, so setting the input has to succeed under every
        // fault; only the decode may answer NO_MEMORY.
        EXPECT_EQ(dorvex_decoder_set_file(decoder_, file_.c_str()), DORVEX_OK);
        return decodeDib();
    });
    // The DIB itself is memory of the heap: its loss must show.
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
}

TEST_P(ApiDecodeFaults, DibFromMemoryAndStream) {
    sweep([&] {
        EXPECT_EQ(dorvex_decoder_set_memory(decoder_, gif_.data(), gif_.size()), DORVEX_OK);
        return decodeDib();
    });
    sweep([&] {
        // Local to the callable, so that each run reads the input from its first byte with the
        // same sequence of piece lengths.
        Pieces pieces{&gif_};
        EXPECT_EQ(dorvex_decoder_set_stream(decoder_, readPieces, &pieces), DORVEX_OK);
        return decodeDib();
    });
}

TEST_P(ApiDecodeFaults, IndicesFromFile) {
    const std::size_t width = static_cast<std::size_t>(GetParam().width);
    const std::size_t height = static_cast<std::size_t>(GetParam().height);
    for (int bottomUp = 0; bottomUp <= 1; ++bottomUp) {
        SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
        sweep([&] {
            const std::size_t stride = width + 3;
            Outcome o;
            // Three spare bytes follow each line: for 37 x 23 the stride is 40 and the buffer 920
            // bytes. The same fill before every run makes the spare bytes comparable too, so a
            // write into them in one run only is noticed.
            o.bytes.assign(stride * height, 0xCD);
            EXPECT_EQ(dorvex_decoder_set_file(decoder_, file_.c_str()), DORVEX_OK);
            o.status = dorvex_decoder_decode_indices(decoder_, o.bytes.data(), o.bytes.size(),
                                                     stride, bottomUp);
            if (o.status < 0) o.bytes.clear();  // its lines may have been written
            return o;
        });
    }
}

TEST_P(ApiDecodeFaults, InfoFromStream) {
    sweep([&] {
        Pieces pieces{&gif_};
        EXPECT_EQ(dorvex_decoder_set_stream(decoder_, readPieces, &pieces), DORVEX_OK);
        dorvex_image_info info = dorvex_image_info_init();
        Outcome o;
        o.status = dorvex_decoder_get_info(decoder_, &info);
        if (o.status == DORVEX_OK) {
            // The whole structure is compared as raw bytes, so every field must come out the same
            // in each run that succeeds.
            o.bytes.assign(reinterpret_cast<const std::uint8_t*>(&info),
                           reinterpret_cast<const std::uint8_t*>(&info) + sizeof info);
        }
        // The input read so far is held until another one is set.
        EXPECT_EQ(dorvex_decoder_set_memory(decoder_, nullptr, 0), DORVEX_OK);
        return o;
    });
}

INSTANTIATE_TEST_SUITE_P(Inputs, ApiDecodeFaults,
                         testing::Values(Source{"plain", false, 37, 23, 4},
                                         Source{"interlaced_local_table", true, 37, 23, 4},
                                         Source{"larger_than_a_first_read", false, 300, 200, 8},
                                         Source{"interlaced_larger", true, 300, 200, 8}),
                         [](const testing::TestParamInfo<Source>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return info.param.name;
                         });

// The objects themselves: none, or one that works.
TEST(ApiObjectFaults, NewDecoderAndEncoder) {
    const Bytes gif = sourceGif(Source{"plain", false, 37, 23, 4});
    SweepResult r = sweep([&] {
        dorvex_decoder* d = dorvex_decoder_new();
        // The constructors report failure only by a null pointer, so it is translated into the
        // status that sweep looks for.
        if (!d) return Outcome{DORVEX_ERR_NO_MEMORY, {}};
        dorvex_decoder_free(d);
        return Outcome{};
    });
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
    r = sweep([&] {
        dorvex_encoder* e = dorvex_encoder_new();
        if (!e) return Outcome{DORVEX_ERR_NO_MEMORY, {}};
        dorvex_encoder_free(e);
        return Outcome{};
    });
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
    faults::reset();
    EXPECT_EQ(faults::liveHeapBlocks(), 0u);
}

class ApiEncodeFaults : public testing::TestWithParam<Source> {
  protected:
    void SetUp() override {
        picture_ =
            makePicture(GetParam().width, GetParam().height, GetParam().bpp, Fill::Random, 7);
        // The picture holds red, green, blue, while the library's palette wants blue, green, red
        // and a fourth byte, which stays 0 from the member's initialiser.
        for (std::size_t i = 0; i < picture_.rgb.size() / 3; ++i) {
            palette_[i][0] = picture_.rgb[3 * i + 2];
            palette_[i][1] = picture_.rgb[3 * i + 1];
            palette_[i][2] = picture_.rgb[3 * i + 0];
        }
        p_.width = static_cast<std::uint32_t>(picture_.width);
        p_.height = static_cast<std::uint32_t>(picture_.height);
        p_.bits_per_pixel = static_cast<unsigned>(picture_.bpp);
        // The descriptor only points into picture_ and palette_, so neither may be resized or
        // replaced while tests use p_.
        p_.pixels = picture_.pixels.data();
        p_.stride = static_cast<std::size_t>(picture_.width);
        p_.bottom_up = 0;
        p_.palette = &palette_[0][0];
        ScratchFile reference("api-faults-reference.gif");
        ASSERT_EQ(GIFENCODE(reference.c_str(), encoderDib(picture_).data()), 1);
        // An independent reference from GIFENCODE. The sweep alone would only show that runs agree
        // with one another, not that their bytes are the right ones.
        expected_ = readFile(reference.path());
        encoder_ = dorvex_encoder_new();
        ASSERT_NE(encoder_, nullptr);
    }
    void TearDown() override {
        dorvex_encoder_free(encoder_);
        faults::reset();
        EXPECT_TRUE(noLiveBlocks());
        EXPECT_EQ(faults::liveHeapBlocks(), 0u);
    }

    Picture picture_;
    std::uint8_t palette_[256][4] = {};
    dorvex_picture p_ = dorvex_picture_init();
    Bytes expected_;
    dorvex_encoder* encoder_ = nullptr;
};

TEST_P(ApiEncodeFaults, ToMemory) {
    const SweepResult r = sweep(
        [&] {
            void* gif = nullptr;
            std::size_t size = 0;
            Outcome o;
            o.status = dorvex_encoder_encode_memory(encoder_, &p_, &gif, &size);
            o.bytes = takeMemory(gif, size);
            return o;
        },
        [&](const Outcome& o) {
            if (o.status == DORVEX_OK) {
                EXPECT_EQ(o.bytes, expected_);
            }
        });
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
}

TEST_P(ApiEncodeFaults, ToStream) {
    sweep(
        [&] {
            Outcome o;
            o.status = dorvex_encoder_encode_stream(encoder_, &p_, collect, &o.bytes);
            // Pieces may have reached the callback before the failure. They are dropped because
            // sweep expects a failed call to give no bytes.
            if (o.status != DORVEX_OK) o.bytes.clear();
            return o;
        },
        [&](const Outcome& o) {
            if (o.status == DORVEX_OK) {
                EXPECT_EQ(o.bytes, expected_);
            }
        });
}

// Over an existing file: a failed encode leaves it as it was and nothing beside it.
TEST_P(ApiEncodeFaults, ToFileOverAnExistingOne) {
    const std::string folder = tempDir() + "/api-faults-" + GetParam().name;
    // Fails if the folder is still there from an earlier run. The parameter's name in the path
    // keeps the instances of this test apart.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string target = folder + "/out.gif";
    const Bytes old = {'o', 'l', 'd'};
    sweep(
        [&] {
            // Written anew for every run, since a run that succeeded has replaced the old
            // contents.
            writeFile(target, old);
            Outcome o;
            o.status = dorvex_encoder_encode_file(encoder_, &p_, target.c_str());
            const Bytes now = readFile(target);
            if (o.status == DORVEX_OK) {
                o.bytes = now;
            } else {
                EXPECT_EQ(now, old);
            }
            return o;
        },
        [&](const Outcome& o) {
            if (o.status == DORVEX_OK) {
                EXPECT_EQ(o.bytes, expected_);
            }
            // Checked after successes and failures alike, so a temporary file left beside the
            // target is caught in both cases.
            EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"out.gif"});
        });
    ::unlink(target.c_str());
    ::rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Pictures, ApiEncodeFaults,
                         testing::Values(Source{"small", false, 37, 23, 4},
                                         Source{"several_pieces", false, 400, 300, 8}),
                         [](const testing::TestParamInfo<Source>& info) {
                             return info.param.name;
                         });

// True-colour pictures: reduced (many colours with each dither kind, few colours,
// transparency) and encoded, every allocation failing in turn.
struct TrueColour {
    const char* name;
    unsigned colours;  // distinct colours of the picture
    unsigned channels;
    int dither;
};

void PrintTo(const TrueColour& t, std::ostream* os) {
    *os << t.name;
}

class ApiTrueColourFaults : public testing::TestWithParam<TrueColour> {
  protected:
    void SetUp() override {
        const TrueColour& t = GetParam();
        pixels_.resize(std::size_t{kWidth} * kHeight * t.channels);
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = &pixels_[(std::size_t{y} * kWidth + x) * t.channels];
                // For x = 2, y = 3 the sum is 62 + 51 + 6 = 119. With 2000 colours k is 119, and
                // the bytes are 833 mod 256 = 65, 119 >> 3 = 14 and 10 + 3 = 13; with 9 colours k
                // is 2.
                const unsigned k = (x * 31 + y * 17 + x * y) % t.colours;
                p[0] = static_cast<std::uint8_t>(k * 7);
                p[1] = static_cast<std::uint8_t>(k >> 3);
                p[2] = static_cast<std::uint8_t>(x * 5 + y);
                // Alpha is either 0 or 255, never between: every fifth diagonal is fully
                // transparent, starting at the top left corner.
                if (t.channels == 4) p[3] = (x + y) % 5 == 0 ? 0 : 255;
            }
        }
        picture_.width = kWidth;
        picture_.height = kHeight;
        picture_.channels = t.channels;
        picture_.pixels = pixels_.data();
        picture_.stride = std::size_t{kWidth} * t.channels;
        options_.dither = t.dither;
        encoder_ = dorvex_encoder_new();
        ASSERT_NE(encoder_, nullptr);
    }
    void TearDown() override {
        dorvex_encoder_free(encoder_);
        faults::reset();
        EXPECT_TRUE(noLiveBlocks());
        EXPECT_EQ(faults::liveHeapBlocks(), 0u);
    }

    static constexpr std::uint32_t kWidth = 61, kHeight = 43;
    Bytes pixels_;
    dorvex_rgba_picture picture_ = dorvex_rgba_picture_init();
    dorvex_colour_options options_ = dorvex_colour_options_init();
    dorvex_encoder* encoder_ = nullptr;
};

TEST_P(ApiTrueColourFaults, ReduceAndEncode) {
    SweepResult r = sweep([&] {
        Bytes indices(std::size_t{kWidth} * kHeight);
        // Room for 256 entries of 4 bytes. It isn't initialised, so only the part covered by the
        // returned number of colours goes into the outcome below.
        std::uint8_t palette[1024];
        unsigned colours = 0;
        int transparent = 0;
        Outcome o;
        o.status = dorvex_reduce_colours(&picture_, &options_, indices.data(), kWidth, palette,
                                         &colours, &transparent);
        if (o.status == DORVEX_OK) {
            o.bytes = indices;
            o.bytes.insert(o.bytes.end(), palette, palette + 4 * colours);
        }
        return o;
    });
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
    // The same picture and options again, now through reduction and encoding in one call, so the
    // encoder's allocations fail in turn as well.
    r = sweep([&] {
        void* gif = nullptr;
        std::size_t size = 0;
        Outcome o;
        o.status = dorvex_encoder_encode_rgba_memory(encoder_, &picture_, &options_, &gif, &size);
        o.bytes = takeMemory(gif, size);
        return o;
    });
    EXPECT_GE(r.noMemory[static_cast<int>(Op::Heap)], 1);
}

INSTANTIATE_TEST_SUITE_P(Pictures, ApiTrueColourFaults,
                         testing::Values(TrueColour{"many_default", 2000, 3, DORVEX_DITHER_DEFAULT},
                                         TrueColour{"many_sierra", 2000, 4, DORVEX_DITHER_SIERRA},
                                         TrueColour{"many_ordered", 2000, 3, DORVEX_DITHER_ORDERED},
                                         TrueColour{"few_with_alpha", 9, 4, DORVEX_DITHER_NONE}),
                         [](const testing::TestParamInfo<TrueColour>& info) {
                             // These names go into the test names, so they follow the same limits
                             // as the ones above.
                             return info.param.name;
                         });

}  // namespace
}  // namespace dvx::test
