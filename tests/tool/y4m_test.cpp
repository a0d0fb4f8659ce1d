// SPDX-License-Identifier: MIT
// YUV4MPEG2 streams: which headers are taken, how a frame's samples become RGBA
// (BT.601 in both ranges, chroma where each colour space sites it), and how a stream
// that ends early or holds no frame header ends the frames.
#include "y4m.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "input.h"

namespace dvx::tool {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 28;

TEST(Y4mHeader, TakesWhatFfmpegWrites) {
    Y4mHeader h;
    std::string reason;
    ASSERT_TRUE(
        parseY4mHeader("YUV4MPEG2 W64 H36 F30000:1001 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2 "
                       "XCOLORRANGE=FULL",
                       kLimit, h, reason))
        << reason;
    EXPECT_EQ(h.width, 64u);
    EXPECT_EQ(h.height, 36u);
    EXPECT_EQ(h.rateNum, 30000u);
    EXPECT_EQ(h.rateDen, 1001u);
    EXPECT_EQ(h.chroma, Y4mChroma::C420Left);
    EXPECT_TRUE(h.fullRange);
    // The defaults: 420jpeg, limited range, no rate.
    ASSERT_TRUE(parseY4mHeader("YUV4MPEG2 H2 W3", kLimit, h, reason)) << reason;
    EXPECT_EQ(h.chroma, Y4mChroma::C420Centred);
    EXPECT_FALSE(h.fullRange);
    EXPECT_EQ(h.rateNum, 0u);
    const std::pair<const char*, Y4mChroma> spaces[] = {{"420jpeg", Y4mChroma::C420Centred},
                                                        {"420paldv", Y4mChroma::C420Centred},
                                                        {"420", Y4mChroma::C420Centred},
                                                        {"422", Y4mChroma::C422},
                                                        {"444", Y4mChroma::C444},
                                                        {"mono", Y4mChroma::Mono}};
    for (const auto& [name, chroma] : spaces) {
        ASSERT_TRUE(parseY4mHeader(std::string("YUV4MPEG2 W2 H2 C") + name, kLimit, h, reason))
            << name;
        EXPECT_EQ(h.chroma, chroma) << name;
    }
}

TEST(Y4mHeader, RefusesWithTheReason) {
    const std::pair<const char*, const char*> cases[] = {
        {"YUV4MPEG W2 H2", "not a YUV4MPEG2 stream"},
        {"YUV4MPEG2X W2 H2", "not a YUV4MPEG2 stream"},
        {"YUV4MPEG2 H2", "no width (W)"},
        {"YUV4MPEG2 W2", "no height (H)"},
        {"YUV4MPEG2 W-2 H2", "'W-2' is not a width"},
        {"YUV4MPEG2 W2 H9999999999", "'H9999999999' is not a height"},
        {"YUV4MPEG2 W0 H2", "0 x 2 pixels; a frame needs pixels"},
        {"YUV4MPEG2 W32768 H2", "a GIF's sides are at most 32767 pixels"},
        {"YUV4MPEG2 W32767 H32767", "more than the limit of 268435456 pixels"},
        {"YUV4MPEG2 W2 H2 F25", "'F25' is not a frame rate"},
        {"YUV4MPEG2 W2 H2 F0:1", "'F0:1' is not a frame rate"},
        {"YUV4MPEG2 W2 H2 It", "interlaced frames (It) are not supported"},
        {"YUV4MPEG2 W2 H2 Ix", "'Ix' is not an interlacing mode"},
        {"YUV4MPEG2 W2 H2 C420p10", "colour space '420p10' is not supported"},
        {"YUV4MPEG2 W2 H2 C444alpha", "colour space '444alpha' is not supported"},
    };
    for (const auto& [line, message] : cases) {
        Y4mHeader h;
        std::string reason;
        EXPECT_FALSE(parseY4mHeader(line, kLimit, h, reason)) << line;
        EXPECT_NE(reason.find(message), std::string::npos) << line << ": " << reason;
    }
}

TEST(Y4mFrame, SizesOfThePlanes) {
    const std::pair<Y4mChroma, std::size_t> cases[] = {{Y4mChroma::C420Centred, 15 + 2 * 6},
                                                       {Y4mChroma::C420Left, 15 + 2 * 6},
                                                       {Y4mChroma::C422, 15 + 2 * 9},
                                                       {Y4mChroma::C444, 45},
                                                       {Y4mChroma::Mono, 15}};
    for (const auto& [chroma, bytes] : cases) {
        Y4mHeader h;
        h.width = 5, h.height = 3, h.chroma = chroma;
        EXPECT_EQ(y4mFrameBytes(h), bytes);
    }
}

// BT.601 in floating point, for one sample.
std::vector<double> reference(int y, int cb, int cr, bool full) {
    const double l = full ? y : (y - 16) * 255.0 / 219;
    const double s = full ? 1 : 255.0 / 224;
    const double b = (cb - 128) * s, r = (cr - 128) * s;
    auto clamp = [](double v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    return {clamp(l + 1.402 * r), clamp(l - 0.344136 * b - 0.714136 * r), clamp(l + 1.772 * b)};
}

TEST(Y4mFrame, ColoursAreBt601InEitherRange) {
    // One 4:4:4 pixel a sample triple: black, white, grey and saturated colours, and
    // samples outside the limited range (clamped).
    const int samples[][3] = {{16, 128, 128}, {235, 128, 128}, {126, 128, 128}, {81, 90, 240},
                              {145, 54, 34},  {41, 240, 110},  {0, 0, 255},     {255, 255, 0}};
    const int n = sizeof samples / sizeof samples[0];
    for (bool full : {false, true}) {
        Y4mHeader h;
        h.width = n, h.height = 1, h.chroma = Y4mChroma::C444, h.fullRange = full;
        std::vector<std::uint8_t> frame(3 * n), rgba(4 * n);
        for (int i = 0; i < n; ++i) {
            for (int p = 0; p < 3; ++p) frame[p * n + i] = static_cast<std::uint8_t>(samples[i][p]);
        }
        y4mToRgba(h, frame.data(), rgba.data(), rgba.size());
        for (int i = 0; i < n; ++i) {
            const auto want = reference(samples[i][0], samples[i][1], samples[i][2], full);
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(std::abs(rgba[4 * i + c] - want[c]), 0.75)
                    << "full " << full << ", sample " << i << ", channel " << c;
            }
            EXPECT_EQ(rgba[4 * i + 3], 255);
        }
    }
    // Grey: luma alone, stretched in limited range.
    Y4mHeader h;
    h.width = 3, h.height = 1, h.chroma = Y4mChroma::Mono;
    const std::uint8_t grey[3] = {16, 126, 235};
    std::uint8_t rgba[12];
    y4mToRgba(h, grey, rgba, sizeof rgba);
    EXPECT_EQ(std::vector<int>(rgba, rgba + 12),
              (std::vector<int>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));
}

// The red of each pixel of a 4 x 2 frame whose luma is grey and whose Cr is 128 in
// the left chroma sample and 128 + 64 in the right, in the colour space `chroma`.
std::vector<int> redsAcross(Y4mChroma chroma) {
    Y4mHeader h;
    h.width = 4, h.height = 2, h.chroma = chroma, h.fullRange = true;
    std::vector<std::uint8_t> frame(y4mFrameBytes(h), 128);
    const std::size_t chromaSamples = (frame.size() - 8) / 2;
    std::uint8_t* cr = frame.data() + 8 + chromaSamples;
    for (std::size_t i = 0; i < chromaSamples; ++i) cr[i] = i % 2 ? 192 : 128;
    std::vector<std::uint8_t> rgba(32);
    y4mToRgba(h, frame.data(), rgba.data(), 16);
    return {rgba[0], rgba[4], rgba[8], rgba[12]};
}

TEST(Y4mFrame, ChromaSitsWhereTheColourSpaceSaysIt) {
    // Cr 64 above grey adds 1.402 * 64 = 89.7 to red. Centred (420jpeg): a quarter of
    // the other sample reaches the inner pixels. Left-sited (420mpeg2, 422): the left
    // pixel of a pair is its sample, the right one halfway to the next.
    EXPECT_EQ(redsAcross(Y4mChroma::C420Centred), (std::vector<int>{128, 150, 195, 218}));
    EXPECT_EQ(redsAcross(Y4mChroma::C420Left), (std::vector<int>{128, 173, 218, 218}));
    EXPECT_EQ(redsAcross(Y4mChroma::C422), (std::vector<int>{128, 173, 218, 218}));
}

// The frames kept of the first `count` and their delays.
std::pair<std::vector<int>, std::vector<unsigned>> clockOf(std::uint32_t num, std::uint32_t den,
                                                           unsigned fps, int count) {
    FrameClock clock(num, den, fps);
    std::vector<int> kept;
    std::vector<unsigned> delays;
    for (int i = 0; i < count; ++i) {
        if (i == 0 || clock.advance()) {
            kept.push_back(i);
            delays.push_back(clock.delay());
        }
    }
    return {kept, delays};
}

TEST(FrameClock, DelaysAddUpToTheStreamsTime) {
    // 25 a second: 4 hundredths each; 60: 1.67, rounded on the stream's clock.
    EXPECT_EQ(clockOf(25, 1, 0, 3).second, (std::vector<unsigned>{4, 4, 4}));
    EXPECT_EQ(clockOf(60, 1, 0, 6).second, (std::vector<unsigned>{2, 1, 2, 2, 1, 2}));
    // NTSC's 29.97: after 30000 frames, 1001 seconds to the hundredth.
    const auto [kept, delays] = clockOf(30000, 1001, 0, 30000);
    EXPECT_EQ(kept.size(), 30000u);
    unsigned long total = 0;
    for (unsigned d : delays) total += d;
    EXPECT_EQ(total, 100100u);
    // A frame a minute: 6000 hundredths; past 65535, the most a GIF holds.
    EXPECT_EQ(clockOf(1, 60, 0, 2).second, (std::vector<unsigned>{6000, 6000}));
    EXPECT_EQ(clockOf(1, 700, 0, 1).second, (std::vector<unsigned>{65535}));
}

TEST(FrameClock, FpsKeepsTheFirstFrameOfEachSlot) {
    // 25 a second to 10: every 2.5th frame, shown until the next one kept.
    EXPECT_EQ(clockOf(25, 1, 10, 11), (std::pair<std::vector<int>, std::vector<unsigned>>{
                                          {0, 3, 5, 8, 10}, {12, 8, 12, 8, 12}}));
    // Not above the stream's own rate: every frame.
    EXPECT_EQ(clockOf(25, 1, 25, 4).first, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(clockOf(24000, 1001, 30, 4).first, (std::vector<int>{0, 1, 2, 3}));
    // 50 to 20: two in five, and 30000/1001 to 15: every other.
    EXPECT_EQ(clockOf(50, 1, 20, 10).first, (std::vector<int>{0, 3, 5, 8}));
    EXPECT_EQ(clockOf(30000, 1001, 15, 6),
              (std::pair<std::vector<int>, std::vector<unsigned>>{{0, 2, 4}, {7, 6, 7}}));
}

class Y4mReaderTest : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path_); }

    // A reader of `bytes`, given as a file, its first 8 bytes already read as the
    // tool reads them to tell the format.
    Y4mReader& reader(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
        std::string reason;
        reader_.reset();
        in_ = std::make_unique<Input>();
        EXPECT_TRUE(in_->open(path_, reason)) << reason;
        std::uint8_t head[8] = {};
        EXPECT_EQ(in_->readFully(head, 8), 8);
        reader_ = std::make_unique<Y4mReader>(*in_, head, 8);
        return *reader_;
    }

    std::string path_ =
        (std::filesystem::temp_directory_path() / ("dorvex-y4m-" + std::to_string(getpid())))
            .string();
    std::unique_ptr<Input> in_;
    std::unique_ptr<Y4mReader> reader_;
};

TEST_F(Y4mReaderTest, ReadsFramesUntilTheEnd) {
    // 2 x 2 in 4:2:0: 6 bytes a frame; a frame header may have fields.
    Y4mReader& r = reader("YUV4MPEG2 W2 H2 F25:1\nFRAME\nabcdefFRAME Ixyz\nghijkl");
    std::string reason;
    ASSERT_TRUE(r.readHeader(kLimit, reason)) << reason;
    ASSERT_EQ(r.next(reason), Y4mReader::Next::Frame) << reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.frame()), 6), "abcdef");
    ASSERT_EQ(r.next(reason), Y4mReader::Next::Frame) << reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.frame()), 6), "ghijkl");
    EXPECT_EQ(r.next(reason), Y4mReader::Next::End);
}

TEST_F(Y4mReaderTest, EndsBrokenWhereTheStreamIsCutOrWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"FRAME\nabcdefFRAME\nghi", "frame 1: the stream ends inside the frame (3 of 6 bytes)"},
        {"FRAME\nabcdefFRAME\n", "frame 1: the stream ends inside the frame (0 of 6 bytes)"},
        {"FRAME\nabcdefFRA", "frame 1: the stream ends inside the frame's header"},
        {"FRAME\nabcdefFRAMES\nghijkl", "frame 1: no FRAME header where the frame should start"},
        {"FRAME\nabcdefabcdef", "frame 1: no FRAME header where the frame should start"},
    };
    for (const auto& [frames, message] : cases) {
        Y4mReader& r = reader(std::string("YUV4MPEG2 W2 H2\n") + frames);
        std::string reason;
        ASSERT_TRUE(r.readHeader(kLimit, reason)) << reason;
        ASSERT_EQ(r.next(reason), Y4mReader::Next::Frame) << frames;
        EXPECT_EQ(r.next(reason), Y4mReader::Next::Broken) << frames;
        EXPECT_EQ(reason, message);
    }
}

TEST_F(Y4mReaderTest, RefusesABadOrEndlessHeader) {
    const std::pair<std::string, const char*> cases[] = {
        {"YUV4MPEG2 W2 H2", "the stream ends inside its header"},
        {"YUV4MPEG2 W2 H2 C411\nFRAME\n", "colour space '411' is not supported"},
        {"YUV4MPEG2 W2 H2 " + std::string(5000, 'X') + "\n", "longer than 4096 bytes"},
    };
    for (const auto& [bytes, message] : cases) {
        Y4mReader& r = reader(bytes);
        std::string reason;
        EXPECT_FALSE(r.readHeader(kLimit, reason));
        EXPECT_NE(reason.find(message), std::string::npos) << reason;
    }
}

}  // namespace
}  // namespace dvx::tool
