// Files we write decode in giflib and in Pillow to exactly our indices and colours.
#include <gtest/gtest.h>

#include "dorvex_legacy.h"
#include "support/test_support.h"

namespace dvx::test {
namespace {

// Each case builds a seeded picture, packs it as a DIB and encodes it once with GIFENCODE, and
// three independent readers then take the file apart. giflib and our own decoder return the result
// directly, while Pillow runs in a Python process that leaves its result in a second file for
// readRef. Size, colours and pixels are compared with the source picture, so an error shared by
// our encoder and decoder still shows up in the peers.
struct InteropCase {
    int width, height, bpp;
    Fill fill;
};

const InteropCase kCases[] = {
    {1, 1, 1, Fill::Flat},       {2, 3, 2, Fill::Random},        {7, 5, 3, Fill::Gradient},
    {33, 17, 4, Fill::Random},   {255, 1, 5, Fill::Gradient},    {1, 300, 6, Fill::Stripes},
    {101, 99, 7, Fill::Random},  {640, 480, 8, Fill::Random},    {513, 257, 8, Fill::Gradient},
    {999, 777, 1, Fill::Random}, {3001, 2003, 8, Fill::Stripes}, {2999, 1999, 8, Fill::Random},
    {1024, 768, 8, Fill::Flat},
};

void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " bpp " << c.bpp;
}

class EncoderInterop : public testing::TestWithParam<InteropCase> {};

TEST_P(EncoderInterop, PeersReadOurPixelsAndColours) {
    const InteropCase& c = GetParam();
    // The seed comes from the size, so a case gets the same pixels on every run: 33 x 17 gives 11
    // * 33 + 17 = 380.
    Picture p = makePicture(c.width, c.height, c.bpp, c.fill, 11u * c.width + c.height);
    Bytes dib = encoderDib(p);
    std::string name =
        std::to_string(c.width) + "x" + std::to_string(c.height) + "_" + std::to_string(c.bpp);
    std::string gif = tempDir() + "/interop_" + name + ".gif";
    ASSERT_EQ(GIFENCODE(gif.c_str(), dib.data()), 1);

    // Only the picture's own 3 * 2^bpp colour bytes are compared; whatever a reader holds after
    // them is ignored.
    const std::size_t colourBytes = p.rgb.size();
    auto g = giflibDecode(gif);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->complete);
    EXPECT_EQ(g->image.width, std::uint32_t(c.width));
    EXPECT_EQ(g->image.height, std::uint32_t(c.height));
    EXPECT_EQ(Bytes(g->image.rgb.begin(), g->image.rgb.begin() + colourBytes), p.rgb);
    EXPECT_TRUE(g->image.pixels == p.pixels) << "giflib reads other pixels";

    std::string ref = tempDir() + "/interop_" + name + ".pil";
    ASSERT_EQ(runPython("pillow_decode.py", {gif, ref}), 0);
    auto pil = readRef(ref);
    ASSERT_TRUE(pil.has_value());
    EXPECT_EQ(pil->width, std::uint32_t(c.width));
    EXPECT_EQ(pil->height, std::uint32_t(c.height));
    EXPECT_EQ(Bytes(pil->rgb.begin(), pil->rgb.begin() + colourBytes), p.rgb);
    EXPECT_TRUE(pil->pixels == p.pixels) << "Pillow reads other pixels";

    // And our own decoder reads it back the same.
    auto ours = dorvexDecode(gif);
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(ours->pixels == p.pixels);
    EXPECT_EQ(Bytes(ours->rgb.begin(), ours->rgb.begin() + colourBytes), p.rgb);
}

INSTANTIATE_TEST_SUITE_P(Pictures, EncoderInterop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<InteropCase>& info) {
                             // The fill is not part of the name, here or in the file names, so two
                             // cases must differ in size or depth; gtest rejects duplicate names.
                             const InteropCase& c = info.param;
                             return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                    "_bpp" + std::to_string(c.bpp);
                         });

}  // namespace
}  // namespace dvx::test
