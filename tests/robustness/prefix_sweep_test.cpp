// SPDX-License-Identifier: MIT
// Every prefix of every corpus file: a file cut anywhere decodes without a fault,
// and what it gives is the full file's decode up to the cut.
//
// Decoding reads the file front to back and stores a line only once all of it has
// been decoded, so a cut file yields 0 (cut before the image data) or the full
// file's DIB with its rows, in decode order, reached up to some line and zero
// after it. More bytes never give fewer rows, and the rows that a file cut at the
// same place gives giflib are there too.
#include <gtest/gtest.h>

#include <cstdio>

#include "robustness_support.h"

namespace dvx::test {
namespace {

// Every length for files up to 4 KiB; for larger ones every length of the first
// KiB and 300 more spread evenly over the rest. The full size is always included.
std::vector<std::size_t> cutLengths(std::size_t size) {
    std::vector<std::size_t> lengths;
    const std::size_t dense = size <= 4096 ? size : 1024;
    for (std::size_t n = 0; n <= dense; ++n) lengths.push_back(n);
    if (size > dense) {
        constexpr std::size_t kSpread = 300;
        for (std::size_t i = 1; i <= kSpread; ++i) {
            lengths.push_back(dense + (size - dense) * i / kSpread);
        }
        lengths.push_back(size - 1);
    }
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

// Whether the first image is interlaced, found by walking the blocks as the decoder
// does: extensions skipped whole, stray bytes passed over one at a time. (The
// manifest leaves this open for files that giflib cannot read.)
bool firstImageInterlaced(const Bytes& b) {
    std::size_t at = 13;
    if (b.size() < at) return false;
    if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
    while (at < b.size()) {
        const std::uint8_t type = b[at++];
        if (type == 0x2C) return at + 8 < b.size() && (b[at + 8] & 0x40) != 0;
        if (type == 0x3B) return false;
        if (type == 0x21) {
            ++at;  // label
            while (at < b.size() && b[at] != 0) at += b[at] + 1u;
            ++at;
        }
    }
    return false;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t v) { return v == 0; });
}

class Prefixes : public testing::TestWithParam<std::string> {};

TEST_P(Prefixes, GiveTheFullDecodeUpToTheCut) {
    const std::string name = GetParam();
    const std::string source = kCorpusDir + "/" + name;
    const Bytes file = readFile(source);
    ASSERT_FALSE(file.empty());
    const std::string giflib = corpusManifest()[name].giflib;
    const bool interlaced = firstImageInterlaced(file);

    ReportCapture reports;
    platform::faults::reset();
    const std::optional<Bytes> full = decodeBlock(source);
    ASSERT_TRUE(reports.reports.empty()) << "a damaged file is never reported";
    ASSERT_TRUE(noLiveBlocks());

    std::uint32_t width = 0, height = 0, stride = 0;
    if (full) {
        width = le32(full->data() + 4);
        height = le32(full->data() + 8);
        stride = (width + 3) & ~3u;
    }
    // Offset of the line decoded k-th.
    auto lineAt = [&](std::uint32_t k) {
        const std::uint32_t y = interlaced ? interlacedRow(k, height) : k;
        return 1064 + std::size_t(height - 1 - y) * stride;
    };

    ScratchFile cut(testNameOf(name) + ".gif");
    std::FILE* out = std::fopen(cut.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::size_t written = 0;
    bool seenDib = false;
    std::uint32_t prevLines = 0;
    for (const std::size_t length : cutLengths(file.size())) {
        SCOPED_TRACE("cut after " + std::to_string(length) + " of " + std::to_string(file.size()) +
                     " bytes");
        // The lengths ascend, so the cut file only ever grows at its end.
        ASSERT_EQ(std::fwrite(file.data() + written, 1, length - written, out), length - written);
        ASSERT_EQ(std::fflush(out), 0);
        written = length;

        const std::optional<Bytes> got = decodeBlock(cut.path());
        ASSERT_TRUE(reports.reports.empty()) << reports.reports.front().text;
        ASSERT_TRUE(noLiveBlocks());
        if (!got) {
            ASSERT_FALSE(seenDib) << "a longer cut gave a DIB, this one none";
            continue;
        }
        seenDib = true;
        ASSERT_TRUE(full.has_value()) << "a cut file gives a DIB where the whole file gives none";
        ASSERT_EQ(got->size(), full->size());
        ASSERT_TRUE(std::equal(got->begin(), got->begin() + 1064, full->begin()))
            << "header or colour table differs from the full decode";

        // The lines equal to the full decode come first, then only zero lines.
        std::uint32_t lines = 0;
        while (lines < height && std::memcmp(got->data() + lineAt(lines),
                                             full->data() + lineAt(lines), stride) == 0) {
            ++lines;
        }
        for (std::uint32_t k = lines; k < height; ++k) {
            ASSERT_TRUE(allZero(got->data() + lineAt(k), stride))
                << "line " << k << " (decode order) is neither the full decode's nor zero; the "
                << "lines equal to the full decode end at " << lines;
        }
        ASSERT_GE(lines, prevLines) << "more bytes gave fewer lines";
        prevLines = lines;
        if (length == file.size()) {
            ASSERT_TRUE(*got == *full) << "the same file decodes alike";
        }

        // Where giflib vouches for the whole file, every line it decodes from the cut
        // file must be there too (in decode order, as ours).
        if (giflib == "ok" && lines < height) {
            std::optional<GiflibResult> peer = giflibDecode(cut.path());
            if (peer) {
                ASSERT_GE(lines, peer->rows) << "giflib decodes more lines from this cut";
            }
        }
    }
    std::fclose(out);
    if (full) {
        EXPECT_TRUE(seenDib);
    }
}

std::vector<std::string> corpusGifs() {
    return filesIn(kCorpusDir, ".gif");
}

INSTANTIATE_TEST_SUITE_P(Corpus, Prefixes, testing::ValuesIn(corpusGifs()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return testNameOf(info.param);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Prefixes);

// The sweep takes each file's decode order from the manifest.
TEST(PrefixSweep, EveryCorpusFileIsInTheManifest) {
    const std::vector<std::string> gifs = corpusGifs();
    if (gifs.empty()) GTEST_SKIP() << "no GIF files in " << kCorpusDir;
    const auto manifest = corpusManifest();
    for (const std::string& name : gifs) EXPECT_TRUE(manifest.count(name)) << name;
}

}  // namespace
}  // namespace dvx::test
