// SPDX-License-Identifier: MIT
// Side-by-side benchmark of GIF decoders and encoders on a folder of GIF files.
//
//   gif_bench [options] DIR
//
// First every file is checked: each decoder must give giflib's indices (stb_image:
// their palette colours as RGBA), and each encoder's file must decode with giflib
// back to its input. Then every file is timed in several passes. Within a pass the
// libraries take turns on the same file in slices of a tenth of --min-time, until
// each has run for --min-time; the order of the turns moves on every round and
// every pass. A timing is the median of a library's calls after one warm-up call;
// results are medians over the passes, and a ratio to giflib is giflib's time over
// the library's, on the same files in the same pass.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gif_lib.h>

#include "codecs.h"
#include "decoder/gif_decoder.h"
#include "encoder/gif_encoder.h"
#include "heap_tracker.h"
#include "interleaved_timer.h"

namespace fs = std::filesystem;
using bench::Decoder;
using bench::Encoder;

namespace {

// Both counts size the per-library arrays in Entry and bound the loops that index bench::kDecoders
// and bench::kEncoders, so they have to match those lists. The order counts too: printIcons and
// printMemory turn decoder positions into encoder positions with written-out numbers.
constexpr int kDecoderCount = 4;
constexpr int kEncoderCount = 3;
constexpr int kGiflib = 0;  // index of giflib in both lists
// The index holds in both lists, as main reads decodeDiff and encodeDiff at it to choose the exit
// status.
constexpr int kDorvex = 1;

// Compared with the whole file name, case included. The file keeps its category "sys"; the name
// adds the "smile" filter, an extra row in printSpread and the section of printSmile.
const char* const kSmileFile = "sys_imagemagick-6-doc_smile.gif";

// Filled by parse and only read afterwards. parse holds passes and repeat at 1 or more; an empty
// tmp or linearitySource means that makeScratch or runLinearity picks one itself.
struct Options {
    std::string corpus;
    int passes = 3;
    double minTime = 0.3;
    bool perFile = false;
    bool decode = true;
    bool encode = true;
    bool linearity = true;
    std::string linearitySource;
    std::string convert = "convert";
    std::string tmp;
    std::string only;
    std::vector<std::string> libraries;   // empty: all of them
    std::vector<std::string> categories;  // empty: all of them

    // giflib is always run: every ratio is to giflib.
    bool wanted(const std::string& library) const {
        if (libraries.empty() || library == "giflib") return true;
        for (const auto& l : libraries) {
            // Names must match exactly, apart from the short form "stb", which usage() offers for
            // "stb_image".
            if (l == library || (l == "stb" && library == "stb_image")) return true;
        }
        return false;
    }
    // Profile mode: one library, one file, `repeat` calls, nothing else.
    std::string profileKind;
    std::string profileLibrary;
    std::string profileFile;
    int repeat = 1;
};

// One file of the run and everything measured on it.
struct Entry {
    std::string path;
    std::string name;
    std::string category;
    int width = 0;
    int height = 0;
    double megapixels = 0;
    bool timed = false;    // giflib reads every row, so every library is timed on it
    // Empty means timed: main and runLinearity set `timed` from it right after checkEntry.
    std::string excluded;  // why it is not timed
    std::array<bool, kDecoderCount> decodes{};  // the library gave an image
    // Empty when no difference was found, but also when the library was left out with --libraries,
    // so it says nothing on its own about whether a check took place; `decodes` does.
    std::array<std::string, kDecoderCount> decodeDiff;
    std::array<bool, kEncoderCount> encodes{};  // the library wrote a file
    std::array<std::string, kEncoderCount> encodeDiff;
    std::array<std::size_t, kEncoderCount> encodedBytes{};
    // Bytes from a single call in checkEntry: the peak of the tracked heap, and below it the size
    // that timedDecode reports for the result. printMemory takes the difference as the call's
    // working memory.
    std::array<std::size_t, kDecoderCount> decodePeak{};
    std::array<std::size_t, kDecoderCount> decodeResult{};
    std::array<std::size_t, kEncoderCount> encodePeak{};
    int bpp = 8;
    // timeEntry appends one row to each of the two vectors in every pass, so the row number is the
    // pass number. A library that did not run in a pass has NAN in its column.
    std::vector<std::array<double, kDecoderCount>> decodeTime;  // [pass][library], s/call
    std::vector<std::array<double, kEncoderCount>> encodeTime;
};

using bench::median;
using bench::timeInterleaved;

// The file-name prefix up to the first '_', digits at its end dropped
// ("low16_x" and "low2_x" are both "low").
std::string categoryOf(const std::string& name) {
    std::size_t cut = name.find('_');
    if (cut == std::string::npos) return "other";
    std::string c = name.substr(0, cut);
    while (!c.empty() && std::isdigit(static_cast<unsigned char>(c.back()))) c.pop_back();
    // A prefix made of digits alone, as in "16_x", is empty by now, and so is that of a name
    // starting with '_'. Both join the names without any '_' under "other".
    return c.empty() ? "other" : c;
}

// Whether a file belongs to one of the categories asked for: its category
// ("low"), its own prefix ("low16", "low2"), or "smile" for the file of that name.
bool inCategories(const std::string& name, const std::vector<std::string>& wanted) {
    if (wanted.empty()) return true;
    const std::string category = categoryOf(name);
    // In a name without '_' find gives npos and substr returns the whole name, so such a file
    // answers to "other" or to its full file name.
    const std::string prefix = name.substr(0, name.find('_'));
    for (const std::string& w : wanted) {
        if (w == category || w == prefix || (w == "smile" && name == kSmileFile)) return true;
    }
    return false;
}

// Known categories come first in this fixed order, each only if some entry has it. Others follow
// in the order in which the entries show them; main sorts the corpus by name, so that order is the
// same from run to run.
std::vector<std::string> categoryOrder(const std::vector<Entry>& entries) {
    std::vector<std::string> order = {"photo", "flat", "icon", "int", "low", "sys"};
    std::vector<std::string> present;
    for (const auto& c : order) {
        for (const auto& e : entries) {
            if (e.category == c) {
                present.push_back(c);
                // One entry is enough; going on would list the category once for each of its
                // files.
                break;
            }
        }
    }
    for (const auto& e : entries) {
        if (std::find(present.begin(), present.end(), e.category) == present.end()) {
            present.push_back(e.category);
        }
    }
    return present;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            std::size_t colon = line.find(':');
            // The line has the form "model name : text", and colon + 2 steps over the colon and
            // the blank after it. On a system without this file or this line the loop ends and the
            // result is "unknown".
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    }
    return "unknown";
}

// ------------------------------------------------------------------ checking

void checkEntry(Entry& e, const Options& opt, const std::string& tmp) {
    // giflib's reading of the file, against which everything below is compared. If giflib gives
    // nothing at all, the early return leaves `decodes` and `encodes` false, and the file appears
    // only in printProblems with its error.
    bench::Picture ref;
    std::string error;
    if (!bench::referenceDecode(e.path, ref, error)) {
        e.excluded = error;
        return;
    }
    e.width = ref.width;
    e.height = ref.height;
    e.megapixels = double(ref.pixelCount()) / 1e6;
    // A picture that giflib reads only in part is still put to the decoders below, but the
    // non-empty reason keeps it out of the encoding checks and out of the timing.
    if (!ref.complete) e.excluded = error;
    if (ref.pixelCount() == 0) e.excluded = "no pixels";

    for (int d = 0; d < kDecoderCount; ++d) {
        const Decoder dec = bench::kDecoders[d];
        if (!opt.wanted(bench::name(dec))) continue;
        std::size_t out = 0;
        // Settles whether the library can read this file at all; timeEntry leaves it out of the
        // turns if not, and summarise leaves the file out of that library's figures.
        e.decodes[d] = bench::timedDecode(dec, e.path.c_str(), &out);
        if (!e.decodes[d]) {
            e.decodeDiff[d] = "gives no image";
            continue;
        }
        e.decodeDiff[d] = bench::checkDecoder(dec, e.path, ref);
        if (!ref.complete && !e.decodeDiff[d].empty()) {
            // Only the rows before giflib's stop are compared, and even those are
            // giflib's own reading of damaged data.
            e.decodeDiff[d] += "; damaged file: " + error;
        }
        // Heap use of one call, after the calls above have warmed the library up.
        bench::heap::start();
        // This call is made for its heap use alone. Nothing else may run between start and stop,
        // or its allocations would be counted as the library's.
        bench::timedDecode(dec, e.path.c_str(), &out);
        e.decodePeak[d] = bench::heap::stop();
        e.decodeResult[d] = out;
    }

    // The encoders take giflib's picture as their input, so it has to be whole and have pixels.
    // When this returns, `encodes` stays false, and encodeSummary does not count the file.
    if (!opt.encode || !e.excluded.empty()) return;
    bench::EncodeInput input(ref);
    e.bpp = input.bitsPerPixel();
    for (int k = 0; k < kEncoderCount; ++k) {
        const Encoder enc = bench::kEncoders[k];
        if (!opt.wanted(bench::name(enc))) continue;
        const std::string out = tmp + "/check_" + bench::name(enc) + ".gif";
        e.encodes[k] = input.encode(enc, out.c_str());
        if (!e.encodes[k]) {
            e.encodeDiff[k] = "reports a failure";
            continue;
        }
        // The encoder's file is judged by reading it back, not by its bytes, so libraries may
        // compress differently and still pass. The bit depth of the input goes along as a further
        // argument of the check.
        e.encodeDiff[k] = bench::checkRoundTrip(out, ref, e.bpp);
        // The overloads taking an error_code report a failure through it instead of throwing, so a
        // problem with one scratch file does not end the whole run.
        std::error_code ec;
        e.encodedBytes[k] = static_cast<std::size_t>(fs::file_size(out, ec));
        bench::heap::start();
        // Writes over the file that was just checked. Only the heap figure is kept from this
        // second call; size and round trip come from the first.
        input.encode(enc, out.c_str());
        e.encodePeak[k] = bench::heap::stop();
        fs::remove(out, ec);
    }
}

// ------------------------------------------------------------------ timing

void timeEntry(Entry& e, const Options& opt, const std::string& tmp, int pass) {
    std::array<double, kDecoderCount> dt;
    // NAN marks "did not run". A zero would pass for a measured time and lead to infinite speeds
    // in summarise, while cell shows a NAN as "-".
    dt.fill(NAN);
    std::array<double, kEncoderCount> et;
    et.fill(NAN);
    if (opt.decode) {
        // `calls` has no gaps, so libs remembers which library each position belongs to. If
        // decoder 2 gave no image, libs is {0, 1, 3} and the third time, t[2], goes to dt[3].
        std::vector<int> libs;
        std::vector<std::function<void()>> calls;
        for (int d = 0; d < kDecoderCount; ++d) {
            if (!e.decodes[d]) continue;
            libs.push_back(d);
            // The closure holds a bare pointer into e.path, which avoids a string copy but means
            // the entry's path must not change or move until timeInterleaved has returned.
            calls.push_back([dec = bench::kDecoders[d], path = e.path.c_str()] {
                bench::timedDecode(dec, path);
            });
        }
        std::vector<double> t = timeInterleaved(calls, opt.minTime, pass);
        for (std::size_t i = 0; i < libs.size(); ++i) dt[libs[i]] = t[i];
    }
    if (opt.encode) {
        // Entry does not keep the pixels, so the picture is decoded again in each pass. This
        // happens before timeInterleaved and is not part of any encoder's time. If it fails, the
        // encode times of this pass stay NAN.
        bench::Picture ref;
        std::string error;
        if (bench::referenceDecode(e.path, ref, error)) {
            bench::EncodeInput input(ref);
            std::vector<int> libs;
            // Completed before the closures below are made, because they keep c_str() pointers
            // into it. Building both in one loop would let push_back move the strings, and a short
            // string carries its characters with it, leaving earlier pointers dangling.
            std::vector<std::string> outs;
            for (int k = 0; k < kEncoderCount; ++k) {
                if (!e.encodes[k]) continue;
                libs.push_back(k);
                outs.push_back(tmp + "/out_" + bench::name(bench::kEncoders[k]) + ".gif");
            }
            std::vector<std::function<void()>> calls;
            for (std::size_t i = 0; i < libs.size(); ++i) {
                // input is captured by reference and used by all encoders alike; it lives until
                // the end of this block, after the last timed call.
                calls.push_back([&input, enc = bench::kEncoders[libs[i]], out = outs[i].c_str()] {
                    input.encode(enc, out);
                });
            }
            std::vector<double> t = timeInterleaved(calls, opt.minTime, pass);
            for (std::size_t i = 0; i < libs.size(); ++i) et[libs[i]] = t[i];
        }
    }
    // Both rows are added even when decoding or encoding is switched off. summarise indexes these
    // vectors by pass number, so a skipped push would shift later passes or leave the vector too
    // short.
    e.decodeTime.push_back(dt);
    e.encodeTime.push_back(et);
}

// ------------------------------------------------------------------ summaries

struct Summary {
    int files = 0;
    double megapixels = 0;
    double mpixPerSecond = NAN;  // median over passes of pixels / time
    double ratio = NAN;          // median over passes of giflib's time / ours
    double ratioMin = NAN;       // the lowest and highest of those over the passes
    double ratioMax = NAN;
    // Each file has the same weight here, whereas in `ratio` the files that take longest dominate.
    // See the example where both are computed in summarise.
    double geomeanRatio = NAN;  // geometric mean over files of the per-file ratio
    double usPerCall = NAN;     // mean over files of the per-call time
    double usMin = NAN;         // the lowest and highest pass's mean per-call time
    double usMax = NAN;
    double bytesRatio = NAN;  // encoders: our bytes / giflib's bytes
};

// `times(e)` gives the per-pass times of one entry, `ok(e, lib)` whether the library
// ran on it.
template <class Times, class Ok>
Summary summarise(const std::vector<const Entry*>& set, int lib, Times times, Ok ok, int passes) {
    Summary s;
    std::vector<const Entry*> used;
    for (const Entry* e : set) {
        // giflib must have run as well, so that both sums below cover the same files. Without
        // that, a file that only one of them handles would distort the ratio.
        if (e->timed && ok(*e, lib) && ok(*e, kGiflib)) used.push_back(e);
    }
    // Leaves files at 0 and the rates and ratios at NAN, which the tables show as "-". It also
    // keeps the divisions by used.size() below from dividing by zero.
    if (used.empty()) return s;
    s.files = static_cast<int>(used.size());
    std::vector<double> speeds, ratios, perCall;
    for (int p = 0; p < passes; ++p) {
        double ours = 0, theirs = 0, mpix = 0;
        for (const Entry* e : used) {
            ours += times(*e)[p][lib];
            theirs += times(*e)[p][kGiflib];
            mpix += e->megapixels;
        }
        // Totals are divided, not averaged per file. With giflib at 10 ms and 1 ms on two files
        // and the library at 5 ms and 2 ms, the pass gives 11 / 7, about 1.57, mostly the work of
        // the first file.
        speeds.push_back(mpix / ours);
        ratios.push_back(theirs / ours);
        // Seconds to microseconds, averaged over the files: 0.002 s in total over 4 files gives
        // 500.
        perCall.push_back(ours / double(used.size()) * 1e6);
    }
    // Dereferencing min_element needs at least one pass; parse sees to that by raising --passes to
    // 1 or more.
    s.ratioMin = *std::min_element(ratios.begin(), ratios.end());
    s.ratioMax = *std::max_element(ratios.begin(), ratios.end());
    s.usMin = *std::min_element(perCall.begin(), perCall.end());
    s.usMax = *std::max_element(perCall.begin(), perCall.end());
    double logSum = 0, usSum = 0;
    for (const Entry* e : used) {
        s.megapixels += e->megapixels;
        std::vector<double> r, t;
        for (int p = 0; p < passes; ++p) {
            r.push_back(times(*e)[p][kGiflib] / times(*e)[p][lib]);
            t.push_back(times(*e)[p][lib]);
        }
        // Adding logarithms and taking exp of their mean gives the geometric mean. The two files
        // of the example above have ratios 2 and 0.5; their logs cancel and the result is 1, where
        // the totals gave 1.57.
        logSum += std::log(median(r));
        // Takes each file's median over the passes first and averages the files afterwards.
        // perCall does it the other way round, averaging the files within one pass, so usPerCall
        // need not equal any of the values behind usMin and usMax.
        usSum += median(t) * 1e6;
    }
    s.mpixPerSecond = median(speeds);
    s.ratio = median(ratios);
    s.geomeanRatio = std::exp(logSum / double(used.size()));
    s.usPerCall = usSum / double(used.size());
    return s;
}

// Supplies the decode side to summarise. The first lambda spells out a reference as its return
// type; with plain auto it would copy the vector of all passes at every single lookup.
Summary decodeSummary(const std::vector<const Entry*>& set, int d, int passes) {
    return summarise(
        set, d, [](const Entry& e) -> const auto& { return e.decodeTime; },
        [](const Entry& e, int lib) { return e.decodes[lib]; }, passes);
}

Summary encodeSummary(const std::vector<const Entry*>& set, int k, int passes) {
    Summary s = summarise(
        set, k, [](const Entry& e) -> const auto& { return e.encodeTime; },
        [](const Entry& e, int lib) { return e.encodes[lib]; }, passes);
    double ours = 0, theirs = 0;
    for (const Entry* e : set) {
        // The same condition as in summarise, so the sizes are compared on the files that the
        // speeds are taken from.
        if (e->timed && e->encodes[k] && e->encodes[kGiflib]) {
            ours += double(e->encodedBytes[k]);
            theirs += double(e->encodedBytes[kGiflib]);
        }
    }
    // False when no file qualified; bytesRatio then stays NAN and prints as "-".
    if (theirs > 0) s.bytesRatio = ours / theirs;
    return s;
}

// The format has to take exactly one double. Text beyond 63 characters is cut off by snprintf,
// which the short numeric formats used here do not come near.
std::string cell(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// MPix/s, and for a library other than giflib its ratio to giflib.
std::string speedCell(const Summary& s, int lib) {
    std::string text = cell(s.mpixPerSecond, "%.1f");
    if (lib != kGiflib) text += " (" + cell(s.ratio, "%.2fx") + ")";
    return text;
}

const char* decoderColumn(int d) {
    return bench::kDecoders[d] == Decoder::Stb ? "stb_image (RGBA)"
                                               : bench::name(bench::kDecoders[d]);
}

const char* encoderColumn(int k) {
    return bench::name(bench::kEncoders[k]);
}

// The files of each category in table order, then all of them under "all".
std::vector<std::pair<std::string, std::vector<const Entry*>>> categorySets(
    const std::vector<Entry>& entries) {
    // The sets hold pointers into `entries`, so that vector must not grow, be sorted or go away
    // while they are in use. A file appears in two sets: its own category and "all".
    std::vector<std::pair<std::string, std::vector<const Entry*>>> sets;
    std::vector<std::string> categories = categoryOrder(entries);
    categories.push_back("all");
    for (const std::string& c : categories) {
        // The reference is good only until the next emplace_back, which may move the pairs; it is
        // used up within this turn of the loop.
        std::vector<const Entry*>& set = sets.emplace_back(c, std::vector<const Entry*>{}).second;
        for (const Entry& e : entries) {
            if (c == "all" || e.category == c) set.push_back(&e);
        }
    }
    return sets;
}

// min / median / max over the passes of a ratio to giflib.
std::string spreadCell(const Summary& s) {
    if (std::isnan(s.ratio)) return "-";
    return cell(s.ratioMin, "%.2f") + " / " + cell(s.ratio, "%.2f") + " / " +
           cell(s.ratioMax, "%.2f");
}

// The ratios to giflib of every library that was timed, by category: the lowest,
// the median and the highest over the passes.
template <class Summarise>
void printSpread(const std::vector<Entry>& entries, const char* what, int count,
                 const char* (*column)(int), Summarise summary) {
    std::vector<const Entry*> all;
    all.reserve(entries.size());
    for (const Entry& e : entries) all.push_back(&e);
    std::vector<int> libs;
    // Starts after giflib, whose ratio to itself is 1 in every pass. Libraries with no usable
    // file, for instance those left out by --libraries, get no column, unlike in the main tables.
    for (int lib = 1; lib < count; ++lib) {
        if (summary(all, lib).files > 0) libs.push_back(lib);
    }
    std::printf("\n%s, giflib's time over the library's over the passes: min / median / max\n\n",
                what);
    std::printf("| category |");
    for (int lib : libs) std::printf(" %s |", column(lib));
    std::printf("\n|---|");
    for (std::size_t i = 0; i < libs.size(); ++i) std::printf("---:|");
    std::printf("\n");
    // Works out the summary again for each cell with the rows' own set, so the header, the
    // category rows and the smile row all depend on the same list `libs` for their columns.
    auto row = [&](const std::string& name, const std::vector<const Entry*>& set) {
        std::printf("| %s |", name.c_str());
        for (int lib : libs) std::printf(" %s |", spreadCell(summary(set, lib)).c_str());
        std::printf("\n");
    };
    for (const auto& [c, set] : categorySets(entries)) row(c, set);
    for (const Entry& e : entries) {
        // An extra row for a file that is already part of its category and of "all"; a set of one
        // makes its ratio that of the file alone.
        if (e.name == kSmileFile) row("smile", {&e});
    }
}

void printDecodeTable(const std::vector<Entry>& entries, const Options& opt) {
    std::printf("\n### Decode: file to first-image palette indices in memory\n\n");
    std::printf(
        "MPix/s, and in brackets giflib's time over the library's (same files, same "
        "pass). stb_image converts to RGBA (its output is four bytes a pixel).\n\n");
    std::printf("| category | files | MPix |");
    for (int d = 0; d < kDecoderCount; ++d) std::printf(" %s |", decoderColumn(d));
    std::printf("\n|---|---:|---:|");
    for (int d = 0; d < kDecoderCount; ++d) std::printf("---:|");
    std::printf("\n");
    for (const auto& [c, set] : categorySets(entries)) {
        // The files and MPix columns are giflib's own. A library that gave no image for some of
        // these files is measured on fewer, together with giflib's times on just those.
        Summary g = decodeSummary(set, kGiflib, opt.passes);
        std::printf("| %s | %d | %.1f |", c.c_str(), g.files, g.megapixels);
        for (int d = 0; d < kDecoderCount; ++d) {
            std::printf(" %s |", speedCell(decodeSummary(set, d, opt.passes), d).c_str());
        }
        std::printf("\n");
    }
    std::vector<const Entry*> all;
    all.reserve(entries.size());
    for (const Entry& e : entries) all.push_back(&e);
    std::printf("| all, geometric mean of the files' ratios | | |");
    for (int d = 0; d < kDecoderCount; ++d) {
        Summary s = decodeSummary(all, d, opt.passes);
        // The string from cell is a temporary that lasts until the end of the full expression, so
        // its c_str() is still good inside printf. Storing that pointer in a variable first would
        // not work.
        std::printf(" %s |", d == kGiflib ? "1x" : cell(s.geomeanRatio, "%.2fx").c_str());
    }
    std::printf("\n");
    printSpread(entries, "Decode", kDecoderCount, decoderColumn,
                [&](const std::vector<const Entry*>& set, int d) {
                    return decodeSummary(set, d, opt.passes);
                });
}

void printEncodeTable(const std::vector<Entry>& entries, const Options& opt) {
    std::printf("\n### Encode: 8-bit index picture and colour table to a GIF file\n\n");
    std::printf("MPix/s (giflib's time over the library's) and output bytes over giflib's.\n\n");
    std::printf("| category | files | MPix |");
    for (int k = 0; k < kEncoderCount; ++k) std::printf(" %s |", bench::name(bench::kEncoders[k]));
    std::printf("\n|---|---:|---:|");
    for (int k = 0; k < kEncoderCount; ++k) std::printf("---:|");
    std::printf("\n");
    for (const auto& [c, set] : categorySets(entries)) {
        Summary g = encodeSummary(set, kGiflib, opt.passes);
        std::printf("| %s | %d | %.1f |", c.c_str(), g.files, g.megapixels);
        for (int k = 0; k < kEncoderCount; ++k) {
            Summary s = encodeSummary(set, k, opt.passes);
            // giflib gets no bytes figure, since its sizes are the divisor in encodeSummary and
            // the value would be 1.
            std::printf(" %s%s |", speedCell(s, k).c_str(),
                        k == kGiflib ? "" : (", bytes " + cell(s.bytesRatio, "%.4f")).c_str());
        }
        std::printf("\n");
    }
    std::vector<const Entry*> all;
    all.reserve(entries.size());
    for (const Entry& e : entries) all.push_back(&e);
    std::printf("| all, geometric mean of the files' ratios | | |");
    for (int k = 0; k < kEncoderCount; ++k) {
        Summary s = encodeSummary(all, k, opt.passes);
        std::printf(" %s |", k == kGiflib ? "1x" : cell(s.geomeanRatio, "%.2fx").c_str());
    }
    std::printf("\n");
    printSpread(entries, "Encode", kEncoderCount, encoderColumn,
                [&](const std::vector<const Entry*>& set, int k) {
                    return encodeSummary(set, k, opt.passes);
                });
}

// The ratio of total times comes first and the geometric mean second, the order that the note
// below the icon table describes.
std::string ratios(const Summary& s) {
    return " (" + cell(s.ratio, "%.2fx") + "; " + cell(s.geomeanRatio, "%.2fx") + ")";
}

// Microseconds per call, and the lowest and highest pass's.
std::string perCallCell(const Summary& s) {
    if (std::isnan(s.usPerCall)) return "-";
    return cell(s.usPerCall, "%.1f us") + " [" + cell(s.usMin, "%.1f") + "-" +
           cell(s.usMax, "%.1f") + "]";
}

void printIcons(const std::vector<Entry>& entries, const Options& opt) {
    std::vector<const Entry*> icons;
    for (const Entry& e : entries) {
        if (e.category == "icon") icons.push_back(&e);
    }
    if (icons.empty()) return;
    std::printf(
        "\n### Icons: microseconds per call (mean over %zu files), giflib's time over "
        "the library's\n\n",
        icons.size());
    // The column titles are fixed text, so they rely on the order of bench::kDecoders; the decode
    // row fills them by index and the encode row through the `columns` list.
    std::printf(
        "| | giflib | dorvex | stb_image (RGBA) | FreeImage |\n|---|---:|---:|---:|---:|\n");
    if (opt.decode) {
        std::printf("| decode |");
        for (int d = 0; d < kDecoderCount; ++d) {
            Summary s = decodeSummary(icons, d, opt.passes);
            std::printf(" %s%s |", perCallCell(s).c_str(), d == kGiflib ? "" : ratios(s).c_str());
        }
        std::printf("\n");
    }
    if (opt.encode) {
        std::printf("| encode |");
        // The encoder index for each of the four decoder columns: FreeImage is decoder 3 but
        // encoder 2, because the encoder list has no entry for stb_image. The -1 prints "-" to
        // keep the row aligned.
        const int columns[kDecoderCount] = {0, 1, -1, 2};  // no stb_image encoder
        for (int column : columns) {
            if (column < 0) {
                std::printf(" - |");
                continue;
            }
            Summary s = encodeSummary(icons, column, opt.passes);
            std::printf(" %s%s |", perCallCell(s).c_str(),
                        column == kGiflib ? "" : ratios(s).c_str());
        }
        std::printf("\n");
    }
    std::printf(
        "\nIn square brackets: the lowest and highest pass's mean; in round brackets: "
        "giflib's total time over the library's, then the geometric mean of the icons' own "
        "ratios.\n");
}

void printSmile(const std::vector<Entry>& entries, const Options& opt) {
    for (const Entry& e : entries) {
        // If the file is not in the folder, was filtered out or was not timed, the section is
        // simply missing, heading included.
        if (e.name != kSmileFile || !e.timed || !opt.decode) continue;
        std::printf("\n### %s (%dx%d, a clear code after every few codes): decode MPix/s\n\n",
                    e.name.c_str(), e.width, e.height);
        std::vector<const Entry*> one = {&e};
        for (int d = 0; d < kDecoderCount; ++d) {
            Summary s = decodeSummary(one, d, opt.passes);
            std::printf("- %s: %s MPix/s (%s giflib; over the passes %s)\n", decoderColumn(d),
                        cell(s.mpixPerSecond, "%.1f").c_str(), cell(s.ratio, "%.2fx").c_str(),
                        spreadCell(s).c_str());
        }
    }
}

void printPerFile(const std::vector<Entry>& entries, const Options& opt) {
    std::printf("\n### Per file: MPix/s (giflib's time over the library's)\n\n");
    std::printf("| file | size |");
    if (opt.decode) {
        for (int d = 0; d < kDecoderCount; ++d) std::printf(" decode %s |", decoderColumn(d));
    }
    if (opt.encode) {
        for (int k = 0; k < kEncoderCount; ++k) {
            std::printf(" encode %s |", bench::name(bench::kEncoders[k]));
        }
    }
    std::printf("\n|---|---|");
    // Has to count the same columns as the header above and the rows below, which depend on the
    // same two options; with both on that is 4 + 3 = 7 cells after file and size.
    for (int i = 0; i < (opt.decode ? kDecoderCount : 0) + (opt.encode ? kEncoderCount : 0); ++i) {
        std::printf("---:|");
    }
    std::printf("\n");
    for (const Entry& e : entries) {
        if (!e.timed) continue;
        std::vector<const Entry*> one = {&e};
        std::printf("| %s | %dx%d |", e.name.c_str(), e.width, e.height);
        if (opt.decode) {
            for (int d = 0; d < kDecoderCount; ++d) {
                std::printf(" %s |", speedCell(decodeSummary(one, d, opt.passes), d).c_str());
            }
        }
        if (opt.encode) {
            for (int k = 0; k < kEncoderCount; ++k) {
                std::printf(" %s |", speedCell(encodeSummary(one, k, opt.passes), k).c_str());
            }
        }
        std::printf("\n");
    }
}

void printMemory(const std::vector<Entry>& entries, const Options& opt) {
    std::printf("\n### Peak heap of one call\n\n");
    std::printf(
        "Decode: the most heap a call held beyond its result, over all files, and the "
        "whole peak on the largest picture. Encode: the most heap a call held (the "
        "input is the caller's).\n\n");
    const Entry* largest = nullptr;
    for (const Entry& e : entries) {
        // The strict comparison keeps the first of several equally large pictures, in name order.
        // With no timed file `largest` stays null, hence the tests before each use below.
        if (e.timed && (!largest || e.megapixels > largest->megapixels)) largest = &e;
    }
    std::printf(
        "| library | decode: beyond the result | decode: peak on %s | encode: peak | "
        "encode: peak on %s |\n|---|---:|---:|---:|---:|\n",
        largest ? largest->name.c_str() : "-", largest ? largest->name.c_str() : "-");
    for (int d = 0; d < kDecoderCount; ++d) {
        std::size_t beyond = 0;
        std::string where;
        for (const Entry& e : entries) {
            if (!e.timed || !e.decodes[d]) continue;
            // The sizes are unsigned, so the comparison comes before the subtraction. A peak of
            // 500 bytes and a reported result of 600 give 0 instead of wrapping round to a huge
            // number.
            std::size_t extra =
                e.decodePeak[d] > e.decodeResult[d] ? e.decodePeak[d] - e.decodeResult[d] : 0;
            // With >= even an extra of 0 sets `where`, so a library that needs nothing beyond its
            // result still names a file. Among equal files the last one wins.
            if (extra >= beyond) {
                beyond = extra;
                where = e.name;
            }
        }
        // The decoder's place in the encoder list, as in printIcons: 0 to 0, 1 to 1, 3 to 2, and
        // -1 for stb_image, which gets "-" in the encode columns.
        int k = d == 0 ? 0 : d == 1 ? 1 : d == 3 ? 2 : -1;
        std::size_t encodePeak = 0;
        std::string encodeWhere;
        if (k >= 0 && opt.encode) {
            for (const Entry& e : entries) {
                if (e.timed && e.encodes[k] && e.encodePeak[k] >= encodePeak) {
                    encodePeak = e.encodePeak[k];
                    encodeWhere = e.name;
                }
            }
        }
        std::printf("| %s | %.1f KiB (%s) | %s |", decoderColumn(d), double(beyond) / 1024,
                    where.c_str(),
                    largest && largest->decodes[d]
                        ? cell(double(largest->decodePeak[d]) / 1048576, "%.2f MiB").c_str()
                        : "-");
        if (k >= 0 && opt.encode) {
            std::printf(" %.1f KiB (%s) | %s |\n", double(encodePeak) / 1024, encodeWhere.c_str(),
                        largest && largest->encodes[k]
                            ? cell(double(largest->encodePeak[k]) / 1024, "%.1f KiB").c_str()
                            : "-");
        } else {
            std::printf(" - | - |\n");
        }
    }
    std::printf(
        "\ndorvex's codec state is static, outside the heap: decoder %zu bytes, "
        "encoder %zu bytes; the encoder's write buffer (%zu bytes) is on its stack.\n",
        sizeof(dvx::decoder::DecoderState), sizeof(dvx::encoder::EncoderState),
        dvx::encoder::ByteSink::kBufferBytes);
}

void printProblems(const std::vector<Entry>& entries) {
    bool header = false;
    // Prints the heading along with the first problem, so a run without any shows no empty
    // section.
    auto line = [&](const std::string& text) {
        if (!header) {
            std::printf("\n### Files not timed, and differences from giflib\n\n");
            header = true;
        }
        std::printf("- %s\n", text.c_str());
    };
    for (const Entry& e : entries) {
        if (!e.excluded.empty()) line(e.name + ": not timed, " + e.excluded);
        // giflib is the reference for decoding and is passed over here. The encoder loop below
        // starts at 0, because giflib's written files go through the round-trip check like those
        // of the others.
        for (int d = 1; d < kDecoderCount; ++d) {
            if (!e.decodeDiff[d].empty()) {
                line(e.name + ": decode " + decoderColumn(d) + ": " + e.decodeDiff[d]);
            }
        }
        for (int k = 0; k < kEncoderCount; ++k) {
            if (!e.encodeDiff[k].empty()) {
                line(e.name + ": encode " + bench::name(bench::kEncoders[k]) + ": " +
                     e.encodeDiff[k]);
            }
        }
    }
}

// ------------------------------------------------------------------ linearity

void runLinearity(const std::vector<Entry>& corpus, const Options& opt, const std::string& tmp) {
    std::string source = opt.linearitySource;
    if (source.empty()) {
        const Entry* best = nullptr;
        for (const Entry& e : corpus) {
            // Only a timed photo qualifies, so the source is one that giflib reads whole. A
            // picture given with --linearity-source skips this choice altogether.
            if (e.category == "photo" && e.timed && (!best || e.megapixels > best->megapixels)) {
                best = &e;
            }
        }
        if (!best) {
            std::printf("\n(no photo_ file: linearity not measured)\n");
            return;
        }
        source = best->path;
    }
    // From 4,096 to 12,000,000 pixels, nearly 3,000 times as many. If a codec's time grows in step
    // with the pixels, its MPix/s stays about level down the table.
    static constexpr int kSizes[][2] = {{64, 64},    {160, 120},   {320, 240},  {640, 480},
                                        {1280, 960}, {2000, 1500}, {4000, 3000}};
    std::vector<Entry> scaled;
    for (const auto& size : kSizes) {
        Entry e;
        e.name = std::to_string(size[0]) + "x" + std::to_string(size[1]);
        e.path = tmp + "/scaled_" + e.name + ".gif";
        e.category = "scaled";
        // In ImageMagick's syntax "[0]" takes the first frame only, "!" forces the exact size even
        // if the shape of the picture changes, and +repage drops a leftover canvas offset. The
        // quotes keep the shell from reading the brackets as a file pattern.
        const std::string command = "'" + opt.convert + "' '" + source + "[0]' -resize " + e.name +
                                    "! -dither FloydSteinberg -colors 256 +repage '" + e.path +
                                    "' 2>/dev/null";
        // One failed size ends the whole series before anything is timed, so no partial table is
        // printed. Files already made stay in the scratch folder until main's Cleanup removes it.
        if (std::system(command.c_str()) != 0) {
            std::printf("\n(%s failed: linearity not measured)\n", opt.convert.c_str());
            return;
        }
        // Scaled pictures go through the same check and timing as the corpus. Their category
        // "scaled" is set by hand, and they stay in this function's own list, so they do not enter
        // the corpus tables.
        checkEntry(e, opt, tmp);
        e.timed = e.excluded.empty();
        scaled.push_back(std::move(e));
    }
    std::fprintf(stderr, "linearity: %zu sizes\n", scaled.size());
    for (int pass = 0; pass < opt.passes; ++pass) {
        for (Entry& e : scaled) {
            if (e.timed) timeEntry(e, opt, tmp, pass);
        }
    }
    std::printf(
        "\n### Linearity: %s scaled (ImageMagick, Floyd-Steinberg, 256 colours), "
        "MPix/s (giflib's time over the library's)\n\n",
        fs::path(source).filename().c_str());
    std::printf("| size |");
    for (int d = 0; d < kDecoderCount; ++d) std::printf(" decode %s |", decoderColumn(d));
    for (int k = 0; k < kEncoderCount; ++k) {
        std::printf(" encode %s |", bench::name(bench::kEncoders[k]));
    }
    std::printf("\n|---|");
    for (int i = 0; i < kDecoderCount + kEncoderCount; ++i) std::printf("---:|");
    std::printf("\n");
    for (const Entry& e : scaled) {
        std::vector<const Entry*> one = {&e};
        std::printf("| %s |", e.name.c_str());
        for (int d = 0; d < kDecoderCount; ++d) {
            std::printf(" %s |", speedCell(decodeSummary(one, d, opt.passes), d).c_str());
        }
        // Encode columns are printed even with --decode-only; `encodes` is false throughout then,
        // so the summaries are empty and the cells show "-".
        for (int k = 0; k < kEncoderCount; ++k) {
            std::printf(" %s |", speedCell(encodeSummary(one, k, opt.passes), k).c_str());
        }
        std::printf("\n");
    }
    printProblems(scaled);
}

// ------------------------------------------------------------------ profile mode

int runProfile(const Options& opt, const std::string& tmp) {
    bench::Picture ref;
    std::string error;
    // Runs in both modes: it gives the pixel count to print, and for encoding also the input. An
    // unreadable file ends with status 1, an unknown kind or library with status 2 at the bottom.
    if (!bench::referenceDecode(opt.profileFile, ref, error)) {
        std::fprintf(stderr, "%s: %s\n", opt.profileFile.c_str(), error.c_str());
        return 1;
    }
    if (opt.profileKind == "decode") {
        for (Decoder d : bench::kDecoders) {
            // Here too "stb" is accepted beside the decoder's full name. --libraries plays no part
            // in this mode; the library is the one named after --profile.
            if (opt.profileLibrary != bench::name(d) &&
                !(d == Decoder::Stb && opt.profileLibrary == "stb")) {
                continue;
            }
            for (int i = 0; i < opt.repeat; ++i) bench::timedDecode(d, opt.profileFile.c_str());
            std::printf("pixels %zu calls %d\n", ref.pixelCount(), opt.repeat);
            return 0;
        }
    } else if (opt.profileKind == "encode") {
        bench::EncodeInput input(ref);
        for (Encoder k : bench::kEncoders) {
            if (opt.profileLibrary != bench::name(k)) continue;
            const std::string out = tmp + "/profile.gif";
            // Every call writes the same file, so the size printed afterwards is that of the last
            // one, not a sum over the calls.
            for (int i = 0; i < opt.repeat; ++i) input.encode(k, out.c_str());
            std::printf("pixels %zu calls %d bytes %ju\n", ref.pixelCount(), opt.repeat,
                        static_cast<std::uintmax_t>(fs::file_size(out)));
            return 0;
        }
    }
    std::fprintf(stderr, "unknown profile target: %s %s\n", opt.profileKind.c_str(),
                 opt.profileLibrary.c_str());
    return 2;
}

// ------------------------------------------------------------------ main

void usage() {
    std::printf(
        "usage: gif_bench [options] DIR\n"
        "  --passes N            passes over the folder (default 3)\n"
        "  --min-time S          seconds of calls per file, library and pass (default 0.3)\n"
        "  --per-file            print the table of every file\n"
        "  --only TEXT           only the files whose name contains TEXT\n"
        "  --category A,B        only these categories: photo, flat, icon, int, low (or\n"
        "                        low16, low2), sys, smile (the 48 x 48 smile file)\n"
        "  --libraries A,B       only these libraries beside giflib (dorvex, stb, FreeImage)\n"
        "  --decode-only, --encode-only\n"
        "  --no-linearity        skip the scaled-picture series\n"
        "  --linearity-source F  picture to scale (default: the largest photo_ file)\n"
        "  --convert PATH        ImageMagick's convert (default: convert)\n"
        "  --tmp DIR             where the scratch folder goes (default: /dev/shm if writable,\n"
        "                        else $TMPDIR or /tmp)\n"
        "  --profile decode|encode LIBRARY FILE [--repeat N]\n"
        "                        only run LIBRARY (giflib, dorvex, stb, FreeImage) N times on "
        "FILE\n");
}

// Options are handled in one run from left to right, and a later value usually replaces an earlier
// one. Returns false for an unknown option or when there is nothing to work on; main then prints
// the usage text and returns 2.
bool parse(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not see it as an argument of its own. It takes
        // whatever comes next, even text that begins with '-', and ends the program if nothing is
        // left.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--passes") {
            // atoi gives 0 for text that is not a number, and max turns that and negative values
            // into 1, since summarise needs at least one pass.
            opt.passes = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--min-time") {
            opt.minTime = std::atof(next().c_str());
        } else if (a == "--per-file") {
            opt.perFile = true;
        } else if (a == "--only") {
            opt.only = next();
        } else if (a == "--category") {
            // A second --category replaces the first list, whereas repeated --libraries options
            // add to one another.
            opt.categories.clear();
            std::string list = next();
            // Cuts the list at its commas. For "low,sys" the comma is at 3, which gives "low"; at
            // becomes 4, no comma follows, so the end, 7, is used and gives "sys"; at becomes 8
            // and the loop stops. Empty items, as in "a,,b", are dropped.
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) opt.categories.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--libraries") {
            std::string list = next();
            for (std::size_t at = 0; at <= list.size();) {
                std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at) opt.libraries.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--decode-only") {
            opt.encode = false;
        } else if (a == "--encode-only") {
            opt.decode = false;
        } else if (a == "--no-linearity") {
            opt.linearity = false;
        } else if (a == "--linearity-source") {
            opt.linearitySource = next();
        } else if (a == "--convert") {
            opt.convert = next();
        } else if (a == "--tmp") {
            opt.tmp = next();
        } else if (a == "--profile") {
            // Three values in a row, read by separate statements because each call of next() moves
            // on by one argument; in one expression their order might not be fixed.
            opt.profileKind = next();
            opt.profileLibrary = next();
            opt.profileFile = next();
        } else if (a == "--repeat") {
            opt.repeat = std::max(1, std::atoi(next().c_str()));
        } else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        } else {
            opt.corpus = a;
        }
    }
    // Profile mode names its own file and therefore needs no folder.
    return !opt.corpus.empty() || !opt.profileKind.empty();
}

std::string makeScratch(const Options& opt) {
    // Encoded files go to memory where the system has a folder for it: creating and
    // truncating a file on a disk file system can cost more than encoding an icon.
    std::string base = opt.tmp;
    // An explicit --tmp goes before everything else. Creating entries in a folder takes both write
    // and search permission, hence the two flags.
    if (base.empty() && access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    if (base.empty()) {
        const char* env = std::getenv("TMPDIR");
        // A TMPDIR that is set but empty counts as not set; otherwise the scratch folder would be
        // sought in the root folder.
        base = env && *env ? env : "/tmp";
    }
    std::string pattern = base + "/dorvex-bench-XXXXXX";
    // mkdtemp replaces the six X in place with characters that make the name unique, so it needs a
    // writable, null-terminated copy. The name is read back from that buffer, not from pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::perror(pattern.c_str());
        std::exit(1);
    }
    return buffer.data();
}

}  // namespace

// Checks all files first, then times them, then prints, because the tables need every pass. Status
// 0 means a normal end, 1 that no files were found or dorvex differed, and 2 a wrong command line;
// profile mode returns its own status.
int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        usage();
        return 2;
    }
    bench::initialisePeers();
    const std::string tmp = makeScratch(opt);
    // Runs at each return below, profile mode included, and removes whatever the encoders and the
    // scaling left behind. Only returning from main does this: std::exit does not destroy local
    // objects, so it should not be called after this point.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
            bench::releasePeers();
        }
    } cleanup{tmp};

    if (!opt.profileKind.empty()) return runProfile(opt, tmp);

    std::vector<Entry> entries;
    std::error_code ec;
    // With an error_code an unreadable folder gives an empty range and sets ec, which is reported
    // after the loop. Subfolders are not entered.
    for (const auto& item : fs::directory_iterator(opt.corpus, ec)) {
        const std::string name = item.path().filename().string();
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The length test comes before the subtraction, which would wrap round for names shorter
        // than four characters. The lower-case copy lets "A.GIF" through, while the filters and
        // tables use the name as it stands.
        if (!item.is_regular_file() || lower.size() < 4 ||
            lower.compare(lower.size() - 4, 4, ".gif") != 0) {
            continue;
        }
        if (!opt.only.empty() && name.find(opt.only) == std::string::npos) continue;
        if (!inCategories(name, opt.categories)) continue;
        Entry e;
        e.path = item.path().string();
        e.name = name;
        e.category = categoryOf(name);
        entries.push_back(std::move(e));
    }
    // Reached too when --only or --category leaves nothing over.
    if (ec || entries.empty()) {
        std::fprintf(stderr, "%s: no GIF files\n", opt.corpus.c_str());
        return 1;
    }
    // The order in which a folder is listed is not specified. Sorting gives every run the same
    // order of timing and of table rows.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    // Progress goes to stderr, so that stdout holds just the report and can be sent to a file.
    std::fprintf(stderr, "checking %zu files\n", entries.size());
    for (Entry& e : entries) {
        checkEntry(e, opt, tmp);
        // Depends on giflib's reading alone. A file on which another library differs is still
        // timed, and the difference is listed by printProblems.
        e.timed = e.excluded.empty();
    }
    // The passes form the outer loop, so the timings of one file lie a whole round of the folder
    // apart. A short disturbance of the machine then tends to hit one pass of a file, which the
    // median over the passes can absorb.
    for (int pass = 0; pass < opt.passes; ++pass) {
        std::fprintf(stderr, "pass %d of %d\n", pass + 1, opt.passes);
        for (Entry& e : entries) {
            if (e.timed) timeEntry(e, opt, tmp, pass);
        }
    }

    double megapixels = 0;
    int timed = 0;
    for (const Entry& e : entries) {
        if (e.timed) {
            megapixels += e.megapixels;
            ++timed;
        }
    }
    std::printf("## GIF codecs side by side\n\n");
    std::printf("- machine: %s, %ld logical CPUs\n", cpuModel().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("- peers: giflib %d.%d.%d, stb_image (GIF reader only), FreeImage %s\n",
                GIFLIB_MAJOR, GIFLIB_MINOR, GIFLIB_RELEASE, FreeImage_GetVersion());
    // The parent folder is shown, as the last part of tmp is a made-up name that differs in each
    // run.
    std::printf("- scratch folder for encoded files: %s\n", fs::path(tmp).parent_path().c_str());
    std::printf(
        "- corpus: %zu files, %d timed, %.1f MPix; %d passes, at least %.2f s of calls "
        "per file, library and pass\n",
        entries.size(), timed, megapixels, opt.passes, opt.minTime);

    if (opt.decode) printDecodeTable(entries, opt);
    if (opt.encode) printEncodeTable(entries, opt);
    printIcons(entries, opt);
    printSmile(entries, opt);
    printMemory(entries, opt);
    if (opt.perFile) printPerFile(entries, opt);
    printProblems(entries);
    // Sends the finished tables out before the scaled series, which starts other programs and can
    // take long.
    std::fflush(stdout);
    if (opt.linearity) runLinearity(entries, opt, tmp);

    // A difference on a file that giflib reads whole is a fault of ours.
    for (const Entry& e : entries) {
        // A library left out by --libraries has empty texts here, so a run without dorvex does not
        // fail on this account. Files that were not timed do not count either.
        if (e.timed && (!e.decodeDiff[kDorvex].empty() || !e.encodeDiff[kDorvex].empty())) {
            return 1;
        }
    }
    return 0;
}
