// The encoder against a plain model of the file format's LZW writer: one pixel at a
// time, the 5003-slot hash with its backwards probe and its key-0 rule, a 32-bit bit
// buffer and 254-byte sub-blocks, written as directly as it can be. The encoder's
// fast paths must give the model's bytes for every picture, including those whose
// index 0 is common, where the key-0 rule decides the codes, both with its string
// index and with the table alone (as when the heap lends no index).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dorvex_legacy.h"
#include "encoder/gif_encoder.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

// The whole GIF file the model writes for `p`, and how often the key-0 rule changed
// the outcome of a probe (a string stored over the key 0).
struct ModelOutput {
    Bytes file;
    int keyZeroReplaced = 0;
};

class ModelEncoder {
  public:
    ModelOutput encode(const Picture& p) {
        out_.clear();
        keyZeroReplaced_ = 0;
        const int colours = 1 << p.bpp;
        for (char ch : std::string("GIF89a")) put(static_cast<std::uint8_t>(ch));
        putWord(p.width);
        putWord(p.height);
        put(static_cast<std::uint8_t>(0x80 | ((p.bpp - 1) << 4) | (p.bpp - 1)));
        put(0);
        put(0);
        for (int i = 0; i < 3 * colours; ++i) put(p.rgb[i]);
        put(0x2C);
        putWord(0);
        putWord(0);
        putWord(p.width);
        putWord(p.height);
        put(0);
        const int codeSize = p.bpp <= 1 ? 2 : p.bpp;
        put(static_cast<std::uint8_t>(codeSize));
        pixels_ = &p.pixels;
        next_ = 0;
        compress(codeSize + 1);
        put(0x00);
        put(0x3B);
        return {out_, keyZeroReplaced_};
    }

  private:
    static constexpr int kHashSize = 5003;

    int fetchPixel() { return next_ < pixels_->size() ? (*pixels_)[next_++] : -1; }

    void compress(int startBits) {
        startBits_ = startBits;
        clearPending_ = false;
        codeBits_ = startBits;
        codeCeiling_ = (1 << codeBits_) - 1;
        clearCode_ = 1 << (startBits - 1);
        endCode_ = clearCode_ + 1;
        nextCode_ = clearCode_ + 2;
        bitBuffer_ = 0;
        bitCount_ = 0;
        packet_.clear();

        int prefix = fetchPixel();
        wipe();
        emit(clearCode_);
        if (prefix >= 0) {
            for (int c; (c = fetchPixel()) >= 0;) {
                const std::int32_t key = (c << 12) + prefix;
                int i = (c << 4) ^ prefix;
                bool hit = keys_[i] == key;
                if (!hit && keys_[i] >= 0) {
                    const int step = i == 0 ? 1 : kHashSize - i;
                    for (;;) {
                        i -= step;
                        if (i < 0) i += kHashSize;
                        if (keys_[i] == key) {
                            hit = true;
                            break;
                        }
                        if (keys_[i] <= 0) break;
                    }
                }
                if (hit) {
                    prefix = codes_[i];
                    continue;
                }
                emit(prefix);
                prefix = c;
                if (nextCode_ < 4096) {
                    if (keys_[i] == 0 && key != 0) ++keyZeroReplaced_;
                    codes_[i] = static_cast<std::uint16_t>(nextCode_++);
                    keys_[i] = key;
                } else {
                    wipe();
                    nextCode_ = clearCode_ + 2;
                    clearPending_ = true;
                    emit(clearCode_);
                }
            }
            emit(prefix);
        }
        emit(endCode_);
    }

    void wipe() {
        for (std::int32_t& k : keys_) k = -1;
    }

    void emit(int code) {
        bitBuffer_ &= bitCount_ == 32 ? 0xFFFFFFFFu : (1u << bitCount_) - 1;
        bitBuffer_ |= static_cast<std::uint32_t>(code) << bitCount_;
        bitCount_ += codeBits_;
        while (bitCount_ >= 8) {
            packetPut(static_cast<std::uint8_t>(bitBuffer_ & 0xFF));
            bitBuffer_ >>= 8;
            bitCount_ -= 8;
        }
        if (nextCode_ > codeCeiling_ || clearPending_) {
            if (clearPending_) {
                codeBits_ = startBits_;
                codeCeiling_ = (1 << codeBits_) - 1;
                clearPending_ = false;
            } else {
                ++codeBits_;
                codeCeiling_ = codeBits_ == 12 ? 4096 : (1 << codeBits_) - 1;
            }
        }
        if (code == endCode_) {
            while (bitCount_ > 0) {
                packetPut(static_cast<std::uint8_t>(bitBuffer_ & 0xFF));
                bitBuffer_ >>= 8;
                bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
            }
            packetFlush();
        }
    }

    void packetPut(std::uint8_t b) {
        packet_.push_back(b);
        if (packet_.size() == 254) packetFlush();
    }
    void packetFlush() {
        if (packet_.empty()) return;
        put(static_cast<std::uint8_t>(packet_.size()));
        out_.insert(out_.end(), packet_.begin(), packet_.end());
        packet_.clear();
    }

    void put(std::uint8_t b) { out_.push_back(b); }
    void putWord(int v) {
        put(static_cast<std::uint8_t>(v & 0xFF));
        put(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }

    const Bytes* pixels_ = nullptr;
    std::size_t next_ = 0;
    Bytes out_;
    Bytes packet_;
    std::int32_t keys_[kHashSize];
    std::uint16_t codes_[kHashSize] = {};
    int startBits_ = 0, codeBits_ = 0, codeCeiling_ = 0, clearCode_ = 0, endCode_ = 0;
    int nextCode_ = 0;
    bool clearPending_ = false;
    std::uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    int keyZeroReplaced_ = 0;
};

// Index 0 half of the time, else any index. A string that hashes to slot 0 ("1"
// after "16") comes first, so that the key 0 ("0" after "0") lands in the last
// slot, where later probes pass and replace it; with 8 bits the first pixels are
// the hash example (pixel 157 after 21 replaces it at once), and then the key 0 is
// made and lost again and again.
Picture zeroHeavy(int width, int height, int bpp, std::uint32_t seed) {
    Picture p = makePicture(width, height, bpp, Fill::Random, seed);
    std::mt19937 rng(seed);
    for (std::uint8_t& v : p.pixels) {
        if (rng() & 1) v = 0;
    }
    std::vector<std::uint8_t> start;
    if (bpp == 8) {
        start = {16, 1, 0, 0, 5, 156, 21, 157, 0, 0, 0, 0};
    } else if (bpp >= 5) {
        start = {16, 1, 0, 0};
    }
    for (std::size_t i = 0; i < start.size() && i < p.pixels.size(); ++i) p.pixels[i] = start[i];
    return p;
}

// The same, with most pixels a repeat of the one before, as in flat areas.
Picture zeroRuns(int width, int height, std::uint32_t seed) {
    Picture p = zeroHeavy(width, height, 8, seed);
    std::mt19937 rng(seed);
    for (std::size_t i = 12; i < p.pixels.size(); ++i) {
        if (rng() % 4 != 0) p.pixels[i] = p.pixels[i - 1];
    }
    return p;
}

// A short pattern with a few pixels changed at random: strings of several pixels,
// few of them repeats, and in every table generation "1" after "16" and "0" after
// "0", the strings that decide the key-0 rule.
Picture noisyPattern(int width, int height, std::uint32_t seed) {
    static constexpr std::uint8_t kPattern[] = {16, 1, 0, 0, 7, 9, 0, 3, 5};
    Picture p = makePicture(width, height, 8, Fill::Flat, 0);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        p.pixels[i] = rng() % 20 == 0 ? static_cast<std::uint8_t>(rng()) : kPattern[i % 9];
    }
    return p;
}

// Runs of one index with others between: long strings, tables that fill slowly.
Picture runs(int width, int height, int bpp, std::uint32_t seed) {
    Picture p = makePicture(width, height, bpp, Fill::Flat, 0);
    std::mt19937 rng(seed);
    std::uint8_t v = 0;
    for (std::uint8_t& px : p.pixels) {
        if (rng() % 23 == 0) v = static_cast<std::uint8_t>(rng() % (1u << bpp));
        px = v;
    }
    return p;
}

// Runs again, but a third of them of bytes beyond the colour table (as a DIB with
// stray bytes holds): the encoder codes such a byte as it stands, so that a "single
// pixel" may carry the number of a string made before, as the table does.
Picture strayRuns(int width, int height, std::uint32_t seed) {
    Picture p = makePicture(width, height, 4, Fill::Flat, 0);
    std::mt19937 rng(seed);
    std::uint8_t v = 0;
    for (std::uint8_t& px : p.pixels) {
        if (rng() % 23 == 0) {
            v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 18 + rng() % 200 : rng() % 16);
        }
        px = v;
    }
    return p;
}

// Dithered bands of few values, a few of them of one value only, whose set of
// values grows from band to band (`values[b]` values in band b, drawn from
// `palette`): the encoder's index for pictures of few values meets new values as it
// goes, grows its rows, and gives way to the hashed one at the ninth value or at a
// byte that could stand for a string; each band of one value makes long strings.
Picture fewValueBands(int width, int height, int bpp, const std::vector<std::uint8_t>& palette,
                      const std::vector<int>& values, std::uint32_t seed) {
    Picture p = makePicture(width, height, bpp, Fill::Flat, 0);
    std::mt19937 rng(seed);
    const std::size_t bandPixels = p.pixels.size() / values.size() + 1;
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        const int n = values[i / bandPixels];
        p.pixels[i] = n == 1 ? palette[0] : palette[rng() % n];
    }
    return p;
}

struct ModelCase {
    const char* name;
    Picture picture;
    bool exercisesKeyZero;  // the model must have replaced a key 0 at least once
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<ModelCase> modelCases() {
    std::vector<ModelCase> cases;
    for (int bpp = 1; bpp <= 8; ++bpp) {
        const std::string b = std::to_string(bpp);
        cases.push_back({"random", makePicture(301, 207, bpp, Fill::Random, 10 + bpp), false});
        cases.push_back({"zeros", zeroHeavy(257, 199, bpp, 20 + bpp), bpp >= 5});
        cases.push_back({"runs", runs(640, 480, bpp, 30 + bpp), false});
        cases.push_back({"gradient", makePicture(333, 111, bpp, Fill::Gradient), false});
    }
    cases.push_back({"large zeros", zeroHeavy(1500, 1100, 8, 7), true});
    cases.push_back({"zero runs", zeroRuns(1500, 1100, 8), true});
    cases.push_back({"noisy pattern", noisyPattern(1200, 900, 9), true});
    cases.push_back({"stray bytes", strayRuns(640, 480, 10), false});
    cases.push_back({"stripes", makePicture(999, 77, 8, Fill::Stripes), false});
    cases.push_back({"one column", makePicture(1, 3001, 8, Fill::Random, 5), false});
    cases.push_back({"one row", makePicture(5003, 1, 8, Fill::Random, 6), false});
    cases.push_back({"empty", makePicture(0, 0, 8, Fill::Flat), false});
    // Few values: two dithered, at 1 and 8 bits; growing to 3, 5, 8 and then 9;
    // long runs between dithered bands; a stray byte at 1 bit (7, past the first
    // string's code) after a while.
    const std::vector<std::uint8_t> few = {0, 1, 255, 16, 2, 3, 4, 200, 5};
    cases.push_back({"two values", fewValueBands(700, 500, 1, few, {2}, 40), false});
    cases.push_back({"two values", fewValueBands(700, 500, 8, {0, 255}, {2}, 41), false});
    cases.push_back(
        {"growing values", fewValueBands(900, 700, 8, few, {1, 2, 3, 5, 8, 1, 9, 2}, 42), false});
    cases.push_back(
        {"runs and dither", fewValueBands(1200, 900, 8, few, {2, 1, 4, 1, 8, 1}, 43), false});
    cases.push_back(
        {"stray at one bit", fewValueBands(800, 400, 1, {0, 1, 7}, {2, 2, 3}, 44), false});
    return cases;
}

class ModelBytes : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelBytes, EncoderWritesTheModelsFile) {
    const ModelCase& c = GetParam();
    ModelEncoder model;
    const ModelOutput expected = model.encode(c.picture);
    if (c.exercisesKeyZero) {
        ASSERT_GT(expected.keyZeroReplaced, 0) << "the picture never exercises the key-0 rule";
    }
    const Bytes dib = encoderDib(c.picture);
    const std::string path = tempDir() + "/model_" + std::to_string(c.picture.bpp) + ".gif";
    ASSERT_EQ(GIFENCODE(path.c_str(), dib.data()), 1);
    // The exported entry point, and then the table alone, without the string index.
    auto state = std::make_unique<encoder::EncoderState>();
    state->lzw.indexAllowed = false;
    const std::string alonePath = path + ".alone.gif";
    ASSERT_EQ(encoder::gifEncode(*state, alonePath.c_str(), dib.data()), 1);
    for (const std::string& file : {path, alonePath}) {
        const Bytes got = readFile(file);
        ASSERT_EQ(got.size(), expected.file.size()) << file;
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected.file[i]) << file << ": first difference at byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Encoder, ModelBytes, testing::ValuesIn(modelCases()),
                         [](const testing::TestParamInfo<ModelCase>& info) {
                             std::string n = info.param.name + std::string("_bpp") +
                                             std::to_string(info.param.picture.bpp) + "_" +
                                             std::to_string(info.index);
                             for (char& ch : n) {
                                 if (ch == ' ') ch = '_';
                             }
                             return n;
                         });

}  // namespace
}  // namespace dvx::test
