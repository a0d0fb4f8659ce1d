// SPDX-License-Identifier: MIT
// The libraries under comparison, each behind the same few calls.
//
// Every timed call is an extern "C" function of its own, never inlined, so that a
// profiler can collect exactly one library's work by the function's name
// (valgrind --tool=callgrind --toggle-collect=bench_decode_giflib ...).
#ifndef DORVEX_BENCH_CODECS_H
#define DORVEX_BENCH_CODECS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// The first image of a GIF as palette indices, top row first, with its colour table
// and where it sits on the logical screen.
struct Picture {
    int width = 0;
    int height = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    int left = 0;
    int top = 0;
    int colours = 0;       // entries in the colour table the image uses
    int transparent = -1;  // transparent index of the image's control extension
    Bytes rgb = Bytes(768, 0);
    Bytes pixels;  // width * height
    bool interlaced = false;
    int rowsDecoded = 0;    // lines giflib decoded, in the file's order
    Bytes rowDone;          // per row of the picture: 1 when giflib decoded it
    bool complete = false;  // every row could be decoded

    std::size_t pixelCount() const { return std::size_t(width) * std::size_t(height); }
};

// giflib's reading of the first image, the reference every other decoder is held
// to. False when giflib cannot open the file or finds no image; `complete` tells
// whether every row decoded.
bool referenceDecode(const std::string& path, Picture& out, std::string& error);

// The libraries, in the order the tables show them.
enum class Decoder { Giflib, Dorvex, Stb, FreeImage };
enum class Encoder { Giflib, Dorvex, FreeImage };
inline constexpr Decoder kDecoders[] = {Decoder::Giflib, Decoder::Dorvex, Decoder::Stb,
                                        Decoder::FreeImage};
inline constexpr Encoder kEncoders[] = {Encoder::Giflib, Encoder::Dorvex, Encoder::FreeImage};
const char* name(Decoder d);
const char* name(Encoder e);

// One timed decode: file name to first-image pixels in memory, output freed.
// `outBytes`, when not null, receives the size of the result the call produced.
// False when the library could not decode the file.
bool timedDecode(Decoder d, const char* path, std::size_t* outBytes = nullptr);

// Compares the decoder's result on `path` with the reference; an empty string when
// they agree, otherwise what differs. stb_image gives RGBA on the logical screen, so
// it is held to the palette colours of the reference's indices.
std::string checkDecoder(Decoder d, const std::string& path, const Picture& ref);

// An encoder's input, prepared outside the timed calls in each library's own form.
class EncodeInput {
  public:
    explicit EncodeInput(const Picture& p);
    ~EncodeInput();
    EncodeInput(const EncodeInput&) = delete;
    EncodeInput& operator=(const EncodeInput&) = delete;

    int bitsPerPixel() const { return bpp_; }
    std::size_t pixelCount() const { return std::size_t(width_) * std::size_t(height_); }
    // Bytes of the input a caller holds for the encoder.
    std::size_t inputBytes(Encoder e) const;

    // One timed encode into `path`; false when the library reports a failure.
    bool encode(Encoder e, const char* path);

  private:
    int width_;
    int height_;
    int bpp_;
    Bytes dib_;        // dorvex: header, 2^bpp RGBQUADs, rows of width bytes bottom-up
    Bytes rows_;       // giflib: rows top first (giflib may mask them in place)
    void* colourMap_;  // giflib: ColorMapObject
    void* bitmap_;     // FreeImage: FIBITMAP of 1, 4 or 8 bits
};

// Decodes `path` with giflib and compares it with the encoder's input; empty when
// they agree.
std::string checkRoundTrip(const std::string& path, const Picture& input, int bpp);

// Starts and stops the peers that need it.
void initialisePeers();
void releasePeers();

}  // namespace bench

// The timed calls, by name for profilers.
extern "C" {
int bench_decode_giflib(const char* path, std::size_t* outBytes);
int bench_decode_dorvex(const char* path, std::size_t* outBytes);
int bench_decode_stb(const char* path, std::size_t* outBytes);
int bench_decode_freeimage(const char* path, std::size_t* outBytes);
int bench_encode_giflib(const char* path, std::uint8_t* rows, int width, int height, int bpp,
                        const void* colourMap);
int bench_encode_dorvex(const char* path, const void* dib);
int bench_encode_freeimage(const char* path, void* bitmap);
}

#endif  // DORVEX_BENCH_CODECS_H
