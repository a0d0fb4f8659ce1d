// Helpers shared by the test programs.
#ifndef DORVEX_TESTS_SUPPORT_TEST_SUPPORT_H
#define DORVEX_TESTS_SUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorvex_legacy.h"

namespace dvx::test {

using Bytes = std::vector<std::uint8_t>;

// A picture of palette indices, top row first, and its colours as RGB triples.
struct Picture {
    int width = 0;
    int height = 0;
    int bpp = 8;
    Bytes rgb;     // 3 * 2^bpp bytes
    Bytes pixels;  // width * height indices, top row first
};

// Picture contents used across the tests.
enum class Fill { Flat, Gradient, Random, Stripes };
Picture makePicture(int width, int height, int bpp, Fill fill, std::uint32_t seed = 1);

// The packed DIB that the encoder reads: header, 2^bpp RGBQUADs, rows bottom-up of
// exactly `width` bytes.
Bytes encoderDib(const Picture& p);

// A first image as a decoder sees it: size, 256-entry RGB table, indices top row first.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgb = Bytes(768, 0);
    Bytes pixels;
};

// The `.ref` layout: width, height (32-bit little-endian), 768 colour bytes, indices.
std::optional<Image> readRef(const std::string& path);

// giflib's decoding of the first image, with `rows` set to the rows it decoded
// completely before an error (in decode order); nullopt when it cannot open the file.
struct GiflibResult {
    Image image;
    std::uint32_t rows = 0;
    bool complete = false;
};
std::optional<GiflibResult> giflibDecode(const std::string& path);

// Our DIB (the handle GIF_FILE_TO_DIB returned) as an Image; frees nothing.
Image imageFromDib(const std::uint8_t* dib);
// Decodes `path` with the library's exported entry point and frees the result.
std::optional<Image> dorvexDecode(const std::string& path);

// The image in decode order: row k of the result is the k-th line the file stores
// (the interlace order when `interlaced`).
std::uint32_t interlacedRow(std::uint32_t line, std::uint32_t height);

Bytes readFile(const std::string& path);
// The rows of a tab-separated file whose first line (after '#' comments) names the
// columns, each row as column name -> text; a missing cell is an empty text.
std::vector<std::map<std::string, std::string>> readTsv(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
bool fileExists(const std::string& path);
// A fresh directory for this test process.
std::string tempDir();

// Captures every report while it lives.
struct Report {
    std::string text;
    std::optional<std::string> caption;
    unsigned style = 0;
};
class ReportCapture {
  public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;
    std::vector<Report> reports;

  private:
    dorvex_message_handler previous_;
    void* previousContext_ = nullptr;
};

// Runs Debian's python3 (which has Pillow) on one of the support scripts.
int runPython(const std::string& script, const std::vector<std::string>& args);

}  // namespace dvx::test

#endif  // DORVEX_TESTS_SUPPORT_TEST_SUPPORT_H
