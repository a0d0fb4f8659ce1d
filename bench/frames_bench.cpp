// The frames of animations, dorvex side by side with giflib, stb_image and Pillow.
//
//   frames_bench [options] DIR
//
// Every GIF file of DIR (make_frames_set.py builds the set) is read into memory
// and walked from there, frame by frame, in three comparisons:
//
//   raw       each frame's own indices: dorvex_decoder_decode_frame_indices over the walk,
//             against giflib's DGifSlurp (every frame's raster)
//   canvas    every frame composited on the screen: dorvex_decoder_decode_frame_canvas
//             (BGRA) against stb_image's stbi_load_gif_from_memory (RGBA), and
//             Pillow's walk (seek, convert("RGBA")) timed in a process of its own
//             (frames_pillow.py) over the same files, one run of it per pass
//   first     the first frame through the walk against the single-image decoder
//             (dorvex_decoder_decode_indices) on the same pixels
//
// First each file is checked: dorvex's frames must be giflib's (count, rectangles,
// indices); how many composited frames are stb_image's is counted, not required,
// since stb_image composes some frames its own way. stb_image is left out of the
// files with a frame that restores to the previous canvas (disposal 3): the Debian
// build reads the canvas to restore from before the start of its output (two
// frames' size before it), which gives wrong pixels and crashes in some runs. Then
// every file is timed in several passes: within a pass the two sides of a
// comparison take turns on the same file in slices of a tenth of --min-time,
// until each has run for --min-time; a file's time is the median of its calls.
// A set's time is the sum of its files' times; a ratio is the peer's time over
// dorvex's on the same files in the same pass, and the tables give the median over
// the passes with the lowest and highest pass beside it.
//
// Frames per second count the frames walked; raw MPix/s counts the pixels of the
// frames' rectangles, canvas MPix/s the screen's pixels once per frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gif_lib.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb/stb_image.h>

#include "dorvex.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string dir;
    int passes = 5;
    double minTime = 0.05;
    bool perFile = false;
    std::string python = "python3";
    std::string pillowScript;  // empty: Pillow is not timed
};

struct File {
    std::string name;
    std::string category;
    Bytes bytes;
    std::uint32_t frames = 0;
    std::uint32_t screenWidth = 0, screenHeight = 0;
    double framePixels = 0;  // the frames' rectangles
    double firstPixels = 0;  // the first frame's
    std::uint32_t stbEqual = 0;
    bool stbTimed = false;  // no frame restores to the previous canvas (see above)
    // Seconds per call in each pass: raw dorvex, giflib; canvas dorvex, stb, and
    // dorvex again on the files stb reads (0 on the others); first frame by the
    // walk, by the single-image decoder; Pillow's walk.
    enum {
        RawDorvex,
        RawGiflib,
        CanvasDorvex,
        CanvasStb,
        CanvasDorvexStb,
        FirstWalk,
        FirstImage,
        Pillow,
        kTimes
    };
    std::vector<double> time[kTimes];

    double canvasPixels() const { return double(screenWidth) * screenHeight * frames; }
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Seconds per call of `a` and `b`, interleaved: one warm-up call each, then rounds
// in which each runs for a slice of a tenth of `minTime`, until both have run for
// `minTime` and at least three calls; the medians of their calls. Which goes first
// changes every round.
std::pair<double, double> timePair(const std::function<void()>& a, const std::function<void()>& b,
                                   double minTime, int first) {
    const std::function<void()>* calls[2] = {&a, &b};
    std::vector<double> samples[2];
    double total[2] = {0, 0};
    a();
    b();
    const double slice = minTime / 10;
    for (int round = first;; ++round) {
        if (total[0] >= minTime && total[1] >= minTime && samples[0].size() >= 3 &&
            samples[1].size() >= 3) {
            break;
        }
        for (int j = 0; j < 2; ++j) {
            const int i = (j + round) % 2;
            double spent = 0;
            do {
                const auto t0 = Clock::now();
                (*calls[i])();
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                samples[i].push_back(s);
                spent += s;
            } while (spent < slice);
            total[i] += spent;
        }
    }
    return {median(samples[0]), median(samples[1])};
}

struct MemoryInput {
    const Bytes* bytes;
    std::size_t at;
};

int readMemory(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    const std::size_t left = in->bytes->size() - in->at;
    const std::size_t n = std::min(left, static_cast<std::size_t>(length));
    std::memcpy(out, in->bytes->data() + in->at, n);
    in->at += n;
    return static_cast<int>(n);
}

GifFileType* giflibSlurp(const Bytes& bytes, MemoryInput& in) {
    in = MemoryInput{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, readMemory, &error);
    if (!gif) return nullptr;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &error);
        return nullptr;
    }
    return gif;
}

}  // namespace

// The timed calls, by name for profilers (valgrind --tool=callgrind
// --toggle-collect=bench_frames_canvas_dorvex ...). Each returns the frames it walked.
extern "C" {

__attribute__((noinline)) int bench_frames_raw_dorvex(const Bytes* bytes) {
    dorvex_decoder* d = dorvex_decoder_new();
    if (!d) return 0;
    dorvex_decoder_set_memory(d, bytes->data(), bytes->size());
    dorvex_frame_info f = dorvex_frame_info_init();
    std::uint8_t* buffer = nullptr;
    std::size_t capacity = 0;
    int frames = 0;
    while (dorvex_decoder_next_frame(d, &f) == DORVEX_OK) {
        const std::size_t need = std::size_t{f.width} * f.height;
        if (need > capacity) {
            std::free(buffer);
            buffer = static_cast<std::uint8_t*>(std::malloc(need ? need : 1));
            capacity = buffer ? need : 0;
            if (!buffer) break;
        }
        if (dorvex_decoder_decode_frame_indices(d, buffer, capacity, f.width, 0) < 0) break;
        ++frames;
    }
    std::free(buffer);
    dorvex_decoder_free(d);
    return frames;
}

__attribute__((noinline)) int bench_frames_raw_giflib(const Bytes* bytes) {
    MemoryInput in{};
    GifFileType* gif = giflibSlurp(*bytes, in);
    if (!gif) return 0;
    const int frames = gif->ImageCount;
    int error = 0;
    DGifCloseFile(gif, &error);
    return frames;
}

__attribute__((noinline)) int bench_frames_canvas_dorvex(const Bytes* bytes) {
    dorvex_decoder* d = dorvex_decoder_new();
    if (!d) return 0;
    dorvex_decoder_set_memory(d, bytes->data(), bytes->size());
    dorvex_animation_info a = dorvex_animation_info_init();
    int frames = 0;
    if (dorvex_decoder_get_animation(d, &a) == DORVEX_OK) {
        const std::size_t stride = std::size_t{4} * a.screen_width;
        const std::size_t size = stride * a.screen_height;
        auto* canvas = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
        dorvex_frame_info f = dorvex_frame_info_init();
        while (canvas && dorvex_decoder_next_frame(d, &f) == DORVEX_OK) {
            if (dorvex_decoder_decode_frame_canvas(d, canvas, size, stride) < 0) break;
            ++frames;
        }
        std::free(canvas);
    }
    dorvex_decoder_free(d);
    return frames;
}

__attribute__((noinline)) int bench_frames_canvas_stb(const Bytes* bytes) {
    int* delays = nullptr;
    int w = 0, h = 0, frames = 0, channels = 0;
    stbi_uc* rgba = stbi_load_gif_from_memory(bytes->data(), static_cast<int>(bytes->size()),
                                              &delays, &w, &h, &frames, &channels, 4);
    if (!rgba) return 0;
    stbi_image_free(rgba);
    stbi_image_free(delays);
    return frames;
}

// The first frame into the caller's buffer of `capacity` bytes.
__attribute__((noinline)) int bench_first_walk_dorvex(const Bytes* bytes, std::uint8_t* buffer,
                                                      std::size_t capacity) {
    dorvex_decoder* d = dorvex_decoder_new();
    if (!d) return 0;
    dorvex_decoder_set_memory(d, bytes->data(), bytes->size());
    dorvex_frame_info f = dorvex_frame_info_init();
    int frames = 0;
    if (dorvex_decoder_next_frame(d, &f) == DORVEX_OK &&
        dorvex_decoder_decode_frame_indices(d, buffer, capacity, f.width, 0) >= 0) {
        frames = 1;
    }
    dorvex_decoder_free(d);
    return frames;
}

__attribute__((noinline)) int bench_first_image_dorvex(const Bytes* bytes, std::uint8_t* buffer,
                                                       std::size_t capacity) {
    dorvex_decoder* d = dorvex_decoder_new();
    if (!d) return 0;
    dorvex_decoder_set_memory(d, bytes->data(), bytes->size());
    dorvex_image_info info = dorvex_image_info_init();
    int frames = 0;
    if (dorvex_decoder_get_info(d, &info) == DORVEX_OK &&
        dorvex_decoder_decode_indices(d, buffer, capacity, info.width, 0) >= 0) {
        frames = 1;
    }
    dorvex_decoder_free(d);
    return frames;
}

}  // extern "C"

namespace {

// The file-name prefix up to the first '_'.
std::string categoryOf(const std::string& name) {
    const std::size_t cut = name.find('_');
    return cut == std::string::npos ? name : name.substr(0, cut);
}

// Walks the file with dorvex and giflib and compares every frame; empty when they
// agree. Fills the file's frame facts and counts the canvases equal to stb_image's.
std::string check(File& file) {
    MemoryInput in{};
    GifFileType* gif = giflibSlurp(file.bytes, in);
    if (!gif) return "giflib cannot read it whole";
    dorvex_decoder* d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, file.bytes.data(), file.bytes.size());
    dorvex_frame_info f = dorvex_frame_info_init();
    std::string diff;
    std::uint32_t k = 0;
    Bytes indices;
    bool restores = false;
    for (;; ++k) {
        const int status = dorvex_decoder_next_frame(d, &f);
        if (status != DORVEX_OK) {
            if (status != DORVEX_END) diff = "walk status " + std::to_string(status);
            break;
        }
        if (f.disposal == 3) restores = true;
        if (k >= static_cast<std::uint32_t>(gif->ImageCount)) {
            diff = "more frames than giflib's " + std::to_string(gif->ImageCount);
            break;
        }
        const GifImageDesc& g = gif->SavedImages[k].ImageDesc;
        if (f.left != std::uint32_t(g.Left) || f.top != std::uint32_t(g.Top) ||
            f.width != std::uint32_t(g.Width) || f.height != std::uint32_t(g.Height)) {
            diff = "frame " + std::to_string(k) + ": another rectangle";
            break;
        }
        indices.assign(std::size_t{f.width} * f.height + 1, 0);
        const int decoded =
            dorvex_decoder_decode_frame_indices(d, indices.data(), indices.size(), f.width, 0);
        if (decoded != DORVEX_OK) {
            diff = "frame " + std::to_string(k) + ": status " + std::to_string(decoded);
            break;
        }
        if (std::memcmp(indices.data(), gif->SavedImages[k].RasterBits, indices.size() - 1)) {
            diff = "frame " + std::to_string(k) + ": other indices";
            break;
        }
        if (k == 0) file.firstPixels = double(f.width) * f.height;
        file.framePixels += double(f.width) * f.height;
    }
    if (diff.empty() && k != static_cast<std::uint32_t>(gif->ImageCount)) {
        diff = std::to_string(k) + " frames, giflib " + std::to_string(gif->ImageCount);
    }
    file.frames = k;
    dorvex_decoder_free(d);
    int error = 0;
    DGifCloseFile(gif, &error);
    if (!diff.empty()) return diff;

    // The canvases against stb_image's: where a pixel is transparent on both, its
    // colour does not matter.
    int* delays = nullptr;
    int w = 0, h = 0, z = 0, channels = 0;
    file.stbTimed = !restores;
    stbi_uc* rgba = nullptr;
    if (file.stbTimed) {
        rgba = stbi_load_gif_from_memory(file.bytes.data(), int(file.bytes.size()), &delays, &w, &h,
                                         &z, &channels, 4);
    }
    d = dorvex_decoder_new();
    dorvex_decoder_set_memory(d, file.bytes.data(), file.bytes.size());
    dorvex_animation_info a = dorvex_animation_info_init();
    dorvex_decoder_get_animation(d, &a);
    file.screenWidth = a.screen_width;
    file.screenHeight = a.screen_height;
    const std::size_t pixels = std::size_t{a.screen_width} * a.screen_height;
    Bytes canvas(4 * pixels + 1);
    for (int frame = 0; dorvex_decoder_next_frame(d, &f) == DORVEX_OK; ++frame) {
        if (dorvex_decoder_decode_frame_canvas(d, canvas.data(), canvas.size(),
                                               4 * a.screen_width) != DORVEX_OK) {
            break;
        }
        if (!rgba || frame >= z || w != int(a.screen_width) || h != int(a.screen_height)) continue;
        const stbi_uc* s = rgba + std::size_t(frame) * pixels * 4;
        bool same = true;
        for (std::size_t i = 0; same && i < pixels; ++i) {
            const std::uint8_t* p = canvas.data() + 4 * i;
            const stbi_uc* q = s + 4 * i;
            same = p[3] == q[3] && (p[3] == 0 || (p[0] == q[2] && p[1] == q[1] && p[2] == q[0]));
        }
        if (same) ++file.stbEqual;
    }
    dorvex_decoder_free(d);
    if (rgba) stbi_image_free(rgba);
    stbi_image_free(delays);
    return {};
}

// One run of the Pillow script over every file: seconds per walk by file name.
std::map<std::string, double> timePillow(const Options& o, const std::vector<File>& files) {
    std::string command =
        o.python + " '" + o.pillowScript + "' --min-time " + std::to_string(o.minTime);
    for (const File& f : files) command += " '" + (fs::path(o.dir) / f.name).string() + "'";
    std::map<std::string, double> times;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return times;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream row(line);
        std::string name;
        double seconds = NAN;
        if (row >> seconds >> std::ws && std::getline(row, name)) {
            times[fs::path(name).filename().string()] = seconds;
        }
    }
    const int status = pclose(p);
    if (status != 0) std::fprintf(stderr, "frames_bench: the Pillow run failed (%d)\n", status);
    return times;
}

struct Spread {
    double lo = NAN, mid = NAN, hi = NAN;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }),
            v.end());
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.lo = v.front();
    s.hi = v.back();
    s.mid = median(v);
    return s;
}

std::string fmt(double v, int decimals = 1) {
    if (!std::isfinite(v)) return "-";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string ratio(const Spread& s) {
    if (!std::isfinite(s.mid)) return "-";
    return fmt(s.mid, 2) + " (" + fmt(s.lo, 2) + "–" + fmt(s.hi, 2) + ")";
}

// A set of files: per pass the sum of its files' times for each timing.
struct Totals {
    std::string name;
    int files = 0;
    double frames = 0, framePixels = 0, canvasPixels = 0, firstPixels = 0;
    double stbFrames = 0, stbPixels = 0;
    int stbFailures = 0;
    std::uint32_t stbEqual = 0;
    std::vector<double> time[File::kTimes];
};

Totals total(const std::string& name, const std::vector<const File*>& files, int passes) {
    Totals t;
    t.name = name;
    for (auto& v : t.time) v.assign(passes, 0.0);
    for (const File* f : files) {
        ++t.files;
        t.frames += f->frames;
        t.framePixels += f->framePixels;
        t.canvasPixels += f->canvasPixels();
        t.firstPixels += f->firstPixels;
        t.stbEqual += f->stbEqual;
        if (f->stbTimed) {
            t.stbFrames += f->frames;
            t.stbPixels += f->canvasPixels();
        } else {
            ++t.stbFailures;
        }
        for (int k = 0; k < File::kTimes; ++k) {
            for (int p = 0; p < passes; ++p) {
                t.time[k][p] += p < int(f->time[k].size()) ? f->time[k][p] : NAN;
            }
        }
    }
    return t;
}

// Over the passes: the peer's time over dorvex's.
Spread ratioOf(const Totals& t, int peer, int ours) {
    std::vector<double> r;
    for (std::size_t p = 0; p < t.time[ours].size(); ++p) {
        r.push_back(t.time[peer][p] / t.time[ours][p]);
    }
    return spreadOf(r);
}

double rate(const Totals& t, int k, double amount) {
    return amount / median(t.time[k]);
}

void printTables(const std::vector<Totals>& sets, bool pillow) {
    std::printf("### Raw frames: each frame's indices, against giflib's DGifSlurp\n\n");
    std::printf(
        "| set | files | frames | MPix | dorvex frames/s | dorvex MPix/s | giflib frames/s | "
        "giflib MPix/s | dorvex / giflib (min–max) "
        "|\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Totals& t : sets) {
        std::printf("| %s | %d | %.0f | %s | %s | %s | %s | %s | %s |\n", t.name.c_str(), t.files,
                    t.frames, fmt(t.framePixels / 1e6).c_str(),
                    fmt(rate(t, File::RawDorvex, t.frames), 0).c_str(),
                    fmt(rate(t, File::RawDorvex, t.framePixels / 1e6)).c_str(),
                    fmt(rate(t, File::RawGiflib, t.frames), 0).c_str(),
                    fmt(rate(t, File::RawGiflib, t.framePixels / 1e6)).c_str(),
                    ratio(ratioOf(t, File::RawGiflib, File::RawDorvex)).c_str());
    }
    std::printf("\n### Composited frames: the screen after each frame, against stb_image%s\n\n",
                pillow ? " and Pillow" : "");
    std::printf(
        "| set | screen MPix | dorvex frames/s | dorvex MPix/s | stb frames/s | "
        "stb MPix/s | dorvex / stb (min–max) | frames as stb's |");
    if (pillow) std::printf(" Pillow frames/s | dorvex / Pillow (min–max) |");
    std::printf("\n|---|---:|---:|---:|---:|---:|---:|---:|%s\n", pillow ? "---:|---:|" : "");
    for (const Totals& t : sets) {
        const std::string failures =
            t.stbFailures ? " (" + std::to_string(t.stbFailures) + " files with disposal 3 out)"
                          : "";
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %u / %.0f%s |", t.name.c_str(),
                    fmt(t.canvasPixels / 1e6).c_str(),
                    fmt(rate(t, File::CanvasDorvex, t.frames), 0).c_str(),
                    fmt(rate(t, File::CanvasDorvex, t.canvasPixels / 1e6)).c_str(),
                    fmt(rate(t, File::CanvasStb, t.stbFrames), 0).c_str(),
                    fmt(rate(t, File::CanvasStb, t.stbPixels / 1e6)).c_str(),
                    ratio(ratioOf(t, File::CanvasStb, File::CanvasDorvexStb)).c_str(), t.stbEqual,
                    t.stbFrames, failures.c_str());
        if (pillow) {
            std::printf(" %s | %s |", fmt(rate(t, File::Pillow, t.frames), 0).c_str(),
                        ratio(ratioOf(t, File::Pillow, File::CanvasDorvex)).c_str());
        }
        std::printf("\n");
    }
    std::printf("\n### The first frame by the walk, against the single-image decoder\n\n");
    std::printf(
        "| set | MPix | walk MPix/s | dorvex_decoder_decode_indices MPix/s | walk / single "
        "(min–max) |\n|---|---:|---:|---:|---:|\n");
    for (const Totals& t : sets) {
        std::printf("| %s | %s | %s | %s | %s |\n", t.name.c_str(),
                    fmt(t.firstPixels / 1e6, 2).c_str(),
                    fmt(rate(t, File::FirstWalk, t.firstPixels / 1e6)).c_str(),
                    fmt(rate(t, File::FirstImage, t.firstPixels / 1e6)).c_str(),
                    ratio(ratioOf(t, File::FirstImage, File::FirstWalk)).c_str());
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: frames_bench [--passes N] [--min-time S] [--per-file] "
                 "[--pillow SCRIPT] [--python PATH] DIR\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--passes") {
            o.passes = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--min-time") {
            o.minTime = std::atof(value().c_str());
        } else if (a == "--per-file") {
            o.perFile = true;
        } else if (a == "--pillow") {
            o.pillowScript = value();
        } else if (a == "--python") {
            o.python = value();
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            o.dir = a;
        }
    }
    if (o.dir.empty()) {
        usage();
        return 2;
    }

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(o.dir)) {
        if (e.path().extension() == ".gif") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<File> files;
    int failed = 0;
    for (const std::string& name : names) {
        File f;
        f.name = name;
        f.category = categoryOf(name);
        std::ifstream in(fs::path(o.dir) / name, std::ios::binary);
        f.bytes.assign(std::istreambuf_iterator<char>(in), {});
        const std::string diff = check(f);
        if (!diff.empty()) {
            std::fprintf(stderr, "%s: %s (left out)\n", name.c_str(), diff.c_str());
            ++failed;
            continue;
        }
        files.push_back(std::move(f));
    }
    if (files.empty()) {
        std::fprintf(stderr, "frames_bench: no file to time in %s\n", o.dir.c_str());
        return 1;
    }

    const bool pillow = !o.pillowScript.empty();
    for (int pass = 0; pass < o.passes; ++pass) {
        std::fprintf(stderr, "pass %d of %d\n", pass + 1, o.passes);
        for (File& f : files) {
            const Bytes* b = &f.bytes;
            auto [rawOurs, rawGiflib] =
                timePair([b] { bench_frames_raw_dorvex(b); }, [b] { bench_frames_raw_giflib(b); },
                         o.minTime, pass);
            f.time[File::RawDorvex].push_back(rawOurs);
            f.time[File::RawGiflib].push_back(rawGiflib);
            auto canvas = [b] { bench_frames_canvas_dorvex(b); };
            if (f.stbTimed) {
                auto [ours, stb] = timePair(
                    canvas, [b] { bench_frames_canvas_stb(b); }, o.minTime, pass);
                f.time[File::CanvasDorvex].push_back(ours);
                f.time[File::CanvasDorvexStb].push_back(ours);
                f.time[File::CanvasStb].push_back(stb);
            } else {
                const double ours = timePair(canvas, canvas, o.minTime, pass).first;
                f.time[File::CanvasDorvex].push_back(ours);
                f.time[File::CanvasDorvexStb].push_back(0);
                f.time[File::CanvasStb].push_back(0);
            }
            Bytes target(static_cast<std::size_t>(f.firstPixels) + 1);
            std::uint8_t* t = target.data();
            const std::size_t n = target.size();
            auto [walk, single] =
                timePair([b, t, n] { bench_first_walk_dorvex(b, t, n); },
                         [b, t, n] { bench_first_image_dorvex(b, t, n); }, o.minTime, pass);
            f.time[File::FirstWalk].push_back(walk);
            f.time[File::FirstImage].push_back(single);
        }
        if (pillow) {
            const std::map<std::string, double> times = timePillow(o, files);
            for (File& f : files) {
                const auto it = times.find(f.name);
                f.time[File::Pillow].push_back(it == times.end() ? NAN : it->second);
            }
        }
    }

    std::vector<std::string> categories;
    for (const File& f : files) {
        if (std::find(categories.begin(), categories.end(), f.category) == categories.end()) {
            categories.push_back(f.category);
        }
    }
    std::vector<Totals> sets;
    std::vector<const File*> all;
    for (const File& f : files) all.push_back(&f);
    for (const std::string& c : categories) {
        std::vector<const File*> in;
        for (const File& f : files) {
            if (f.category == c) in.push_back(&f);
        }
        sets.push_back(total(c, in, o.passes));
    }
    sets.push_back(total("all", all, o.passes));
    std::vector<const File*> animated;
    for (const File& f : files) {
        if (f.frames > 1) animated.push_back(&f);
    }
    sets.push_back(total("all animated", animated, o.passes));

    std::printf("%zu files, %d passes, %.2f s per side and file a pass%s\n\n", files.size(),
                o.passes, o.minTime, failed ? " (some files left out: see stderr)" : "");
    printTables(sets, pillow);
    if (o.perFile) {
        std::vector<Totals> each;
        for (const File& f : files) each.push_back(total(f.name, {&f}, o.passes));
        std::printf("\n## Per file\n\n");
        printTables(each, pillow);
    }
    return 0;
}
