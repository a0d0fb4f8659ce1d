// SPDX-License-Identifier: MIT
// DORVEX.dll as a Windows program meets it: loaded with LoadLibrary, its entry points
// found by name and by ordinal, GIF files written and compared byte for byte, GIF
// files read and compared with giflib's decoding, the result blocks handled with
// Windows' own memory functions, and the dorvex_ functions, found by name, checked
// against the drop-in face (api_checks.c).
//
// The module's message boxes are caught by replacing MessageBoxA in its import
// table, so no box is ever shown and every report can be checked.
//
// Usage: dorvex_dll_test <data folder> [<path of DORVEX.dll>]
// (the module defaults to DORVEX.dll beside this program). Exit status 0 only when
// every check passed; each failed check is printed.
#include <fcntl.h>
#include <windows.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api_checks.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Failed checks so far; main turns a nonzero count into exit status 1. fail() adds one at a time
// and checkApi adds the number run_api_checks returns. threadMain does not touch it, but leaves
// its results in its ThreadJob for checkThreads to report.
int failures = 0;
// Printed in brackets by each fail() line. The check functions set it before their first check,
// and checkSmallEntries changes it between its parts, so a new check function has to set it too or
// its failures appear under the previous group's name.
std::string currentGroup;

// Takes a printf format and returns to the caller, so a check goes on after a failure unless the
// caller itself leaves.
void fail(const char* format, ...) {
    ++failures;
    std::va_list args;
    va_start(args, format);
    std::printf("FAIL [%s] ", currentGroup.c_str());
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
    // Flushed at once, so that the line is not lost in the buffer if a later call into the module
    // brings the process down.
    std::fflush(stdout);
}

// The message arguments are evaluated only when the condition is false. A call among them, such as
// m.wep(code) in checkSmallEntries, is therefore made a second time on failure and not at all on
// success. The do/while makes the macro a single statement, usable as a loop body without braces.
#define CHECK(cond, ...)                \
    do {                                \
        if (!(cond)) fail(__VA_ARGS__); \
    } while (0)

// ---- the module's entry points ----------------------------------------------------

using WepFn = int(WINAPI*)(int);
using StubFn = int(WINAPI*)(void);
using DecodeFn = HGLOBAL(WINAPI*)(const char*);
using EncodeFn = int(WINAPI*)(const char*, const void*);

// Filled by loadModule and passed as const to the checks. The pointers hold only while the DLL is
// loaded, so main calls FreeLibrary after the last check.
struct Module {
    HMODULE handle = nullptr;
    WepFn wep = nullptr;
    DecodeFn decode = nullptr;
    StubFn stub = nullptr;
    EncodeFn encode = nullptr;
    ApiTable api{};  // the dorvex_ functions, found by name
};

// Gives an address from GetProcAddress the function type F. FARPROC carries neither the real
// parameters nor the calling convention, so F has to state both exactly; a wrong F would still
// compile here.
template <class F>
F entry(FARPROC p) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// ---- reports ----------------------------------------------------------------------

struct Report {
    // Only whether the owner was null is kept, as expectReports asks for nothing more of it.
    bool ownerNull;
    std::string text;
    // Tells a null caption from an empty one, since both leave `caption` empty.
    bool hasCaption;
    std::string caption;
    UINT style;
};
// The boxes caught since the last clear, in order. expectReports compares and empties the list; a
// few places clear it without looking, where the reports are checked elsewhere or do not matter.
std::vector<Report> reports;

// Stands in the module's import table in place of MessageBoxA, so it must keep that function's
// parameters and WINAPI convention: on 32-bit Windows another convention would leave the caller's
// stack wrong.
int WINAPI captureMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    // The strings are copied into the report, so it stays valid after the module's call has
    // returned. Null pointers are replaced first, as a std::string cannot be built from one.
    reports.push_back({owner == nullptr, text ? text : "(null text)", caption != nullptr,
                       caption ? caption : "", style});
    // The module sees the answer of a user who pressed OK, and gets it without waiting.
    return IDOK;
}

// Checks that exactly the `expected` reports came since the last call, and forgets them.
struct ExpectedReport {
    // Compared whole and exactly, spaces included.
    const char* text;
    const char* caption;  // null: no caption passed
    UINT style;
};
// Compares by position, so the order of the reports matters as well. An empty `expected` states
// that no box was tried. When the counts differ, the caught reports are listed and none is
// compared, since the pairs would no longer match up.
void expectReports(const char* what, std::vector<ExpectedReport> expected) {
    if (reports.size() != expected.size()) {
        fail("%s: %zu reports, expected %zu", what, reports.size(), expected.size());
        for (const Report& r : reports)
            std::printf("    report \"%s\", caption %s, style 0x%04X\n", r.text.c_str(),
                        r.hasCaption ? ("\"" + r.caption + "\"").c_str() : "(none)", r.style);
    } else {
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Report& r = reports[i];
            const ExpectedReport& e = expected[i];
            CHECK(r.ownerNull, "%s: report %zu has an owner window", what, i);
            CHECK(r.text == e.text, "%s: report text \"%s\", expected \"%s\"", what, r.text.c_str(),
                  e.text);
            // First both sides must agree on whether a caption was passed, then the texts are
            // compared. With an expected null, !e.caption ends the test before r.caption is
            // compared with a null pointer.
            CHECK(r.hasCaption == (e.caption != nullptr) && (!e.caption || r.caption == e.caption),
                  "%s: report caption %s, expected %s", what,
                  r.hasCaption ? ("\"" + r.caption + "\"").c_str() : "(none)",
                  e.caption ? e.caption : "(none)");
            CHECK(r.style == e.style, "%s: report style 0x%04X, expected 0x%04X", what, r.style,
                  e.style);
        }
    }
    // Done after a mismatch as well, so that one wrong report does not fail the following checks
    // too.
    reports.clear();
}

// ---- files ------------------------------------------------------------------------

std::string tempFolder;

// Returns false when the file cannot be opened; an empty file gives true and an empty `out`.
bool readFile(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // Callers reuse one buffer for several files, as checkReplacement does with `now`, so the old
    // contents must go first.
    out.clear();
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

// Judges by the attributes alone, without opening anything, so a folder counts as existing too.
bool fileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Prints at most 24 bytes, and just the label line when `from` is at or past the end.
void printHex(const char* label, const Bytes& b, std::size_t from) {
    std::printf("    %s (%zu bytes) from %zu:", label, b.size(), from);
    for (std::size_t i = from; i < b.size() && i < from + 24; ++i) std::printf(" %02X", b[i]);
    std::printf("\n");
}

// When one side is a prefix of the other, the first difference is the shorter length: 34 correct
// bytes out of 35 are reported as offset 34.
void compareBytes(const char* what, const Bytes& actual, const Bytes& expected) {
    if (actual == expected) return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    fail("%s: %zu bytes, expected %zu; first difference at offset %zu", what, actual.size(),
         expected.size(), at);
    // The dumps begin eight bytes before the difference for context, or at 0 when it comes
    // earlier. A difference at offset 20 shows bytes 12 to 35 of both sides.
    std::size_t from = at > 8 ? at - 8 : 0;
    printHex("written ", actual, from);
    printHex("expected", expected, from);
}

// ---- DIBs -------------------------------------------------------------------------

void putLe(Bytes& b, std::size_t at, std::uint32_t v, int bytes) {
    // Least significant byte first whatever the host: 301 in four bytes becomes 2D 01 00 00. The
    // vector must already reach at + bytes, as nothing is appended.
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The reverse of putLe, for up to four bytes. It starts at the highest byte and shifts: 2D 01 00
// 00 goes through 0, 0 and 1 to 0x12D, which is 301.
std::uint32_t getLe(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The DIB the encoder reads: header, 2^bpp RGBQUADs from RGB triples, then the pixel
// bytes as they lie in memory (rows of exactly `width` bytes, bottom row first).
Bytes encoderDib(int width, int height, int bpp, const Bytes& rgb, const Bytes& memoryPixels) {
    std::size_t colours = std::size_t{1} << bpp;
    // The zero fill supplies the header fields from offset 16 on and the reserved byte of each
    // RGBQUAD, as neither is written below. At 1 bit the pixels begin at 40 + 4 * 2 = 48, at 8
    // bits at 1064.
    Bytes dib(40 + 4 * colours, 0);
    putLe(dib, 0, 40, 4);
    putLe(dib, 4, static_cast<std::uint32_t>(width), 4);
    putLe(dib, 8, static_cast<std::uint32_t>(height), 4);
    putLe(dib, 12, 1, 2);
    putLe(dib, 14, static_cast<std::uint32_t>(bpp), 2);
    for (std::size_t i = 0; i < colours; ++i) {
        // The triples come as red, green, blue and an RGBQUAD holds blue first, so the order is
        // turned round. `rgb` must hold 3 * 2^bpp bytes.
        dib[40 + 4 * i + 0] = rgb[3 * i + 2];
        dib[40 + 4 * i + 1] = rgb[3 * i + 1];
        dib[40 + 4 * i + 2] = rgb[3 * i + 0];
    }
    // One byte per pixel whatever bpp is, and no padding at the end of a row. The result of
    // GIF_FILE_TO_DIB differs in this: its rows are padded to four bytes.
    dib.insert(dib.end(), memoryPixels.begin(), memoryPixels.end());
    return dib;
}

// A picture: palette indices top row first, and its colours as RGB triples.
struct Picture {
    int width;
    int height;
    int bpp;
    // 3 * 2^bpp bytes, so 6 at 1 bit and 768 at 8 bits.
    Bytes rgb;
    Bytes pixels;
};

// The same arguments give the same picture on each run, so a failure can be repeated. The colours
// are drawn before the pixels from one sequence; changing the order or number of draws changes the
// pictures.
Picture makePicture(int width, int height, int bpp, std::uint32_t seed) {
    Picture p{width, height, bpp, Bytes(3 * (std::size_t{1} << bpp)),
              Bytes(static_cast<std::size_t>(width) * height)};
    // The + 1 makes seed 0 start at 1. A start of 0 would stay 0 for good, as shifts and exclusive
    // ors of zero give zero.
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (auto& c : p.rgb) c = static_cast<std::uint8_t>(next());
    // Runs of one colour mixed with noise, so that the compressor's strings both grow
    // and break.
    std::uint32_t mask = (1u << bpp) - 1;
    // Pixels before the first draw divisible by 5 take index 0, unless they are noise.
    std::uint8_t run = 0;
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        // One draw decides both things from different bits, and the mask keeps each index below
        // 2^bpp. With bpp 2, r = 520 is divisible by 5 but not by 3: run becomes (520 >> 8) & 3 =
        // 2 and the pixel is 2. Then r = 65538, divisible by 3 but not by 5, writes (65538 >> 16)
        // & 3 = 1 for one pixel and leaves run at 2.
        std::uint32_t r = next();
        if (r % 5 == 0) run = static_cast<std::uint8_t>((r >> 8) & mask);
        p.pixels[i] = (r % 3 == 0) ? static_cast<std::uint8_t>((r >> 16) & mask) : run;
    }
    return p;
}

// Turns the picture's top-down rows into the bottom-up order of a DIB, then leaves header and
// colours to the overload above.
Bytes encoderDib(const Picture& p) {
    Bytes memory;
    for (int row = p.height - 1; row >= 0; --row) {
        auto first = p.pixels.begin() + static_cast<std::ptrdiff_t>(row) * p.width;
        memory.insert(memory.end(), first, first + p.width);
    }
    return encoderDib(p.width, p.height, p.bpp, p.rgb, memory);
}

// What a decoded DIB must hold for a picture of these indices and colours: a movable,
// unlocked global block with the header, 256 RGBQUADs (the colours, then zeros) and
// rows bottom-up padded to four bytes with zeros. Frees the block.
void checkDecoded(const char* what, HGLOBAL block, std::uint32_t width, std::uint32_t height,
                  std::uint32_t tableColours, const std::uint8_t* rgb768,
                  const std::uint8_t* topDownPixels) {
    // Callers pass the decoder's result straight in, so a failed decode is reported here and there
    // is nothing to free.
    if (!block) {
        fail("%s: GIF_FILE_TO_DIB returned 0", what);
        return;
    }
    // Rounds up to a multiple of four: width 13 gives 16, 301 gives 304, and 4 stays 4.
    std::uint32_t stride = (width + 3) & ~3u;
    // 1064 is the 40-byte header plus 256 RGBQUADs of four bytes. A 301 x 250 picture needs 1064 +
    // 304 * 250 = 77064 bytes.
    std::size_t total = 1064 + std::size_t{stride} * height;
    // Read before the GlobalLock below, which would raise the lock count itself.
    CHECK((GlobalFlags(block) & GMEM_LOCKCOUNT) == 0, "%s: block returned locked (flags 0x%X)",
          what, GlobalFlags(block));
    // At least, not exactly, because GlobalSize may give more than was asked for when the block
    // was allocated.
    CHECK(GlobalSize(block) >= total, "%s: block of %zu bytes, expected at least %zu", what,
          static_cast<std::size_t>(GlobalSize(block)), total);
    auto* dib = static_cast<const std::uint8_t*>(GlobalLock(block));
    if (!dib) {
        fail("%s: GlobalLock of the result failed", what);
    } else {
        // For a fixed block the handle is the pointer itself, while a movable block has a handle
        // distinct from its address.
        CHECK(static_cast<const void*>(dib) != static_cast<const void*>(block),
              "%s: the handle is the block's address: not a movable block", what);
        struct Field {
            const char* name;
            int at, bytes;
            std::uint32_t expected;
        };
        // Offsets and sizes in bytes of the BITMAPINFOHEADER fields. biClrUsed is expected to be 0
        // although biClrImportant carries the number of colours in the file's table, so the two
        // must not be set alike. biSizeImage counts the padding: 13 x 7 gives 16 * 7 = 112.
        const Field fields[] = {{"biSize", 0, 4, 40},
                                {"biWidth", 4, 4, width},
                                {"biHeight", 8, 4, height},
                                {"biPlanes", 12, 2, 1},
                                {"biBitCount", 14, 2, 8},
                                {"biCompression", 16, 4, 0},
                                {"biSizeImage", 20, 4, stride * height},
                                {"biXPelsPerMeter", 24, 4, 0},
                                {"biYPelsPerMeter", 28, 4, 0},
                                {"biClrUsed", 32, 4, 0},
                                {"biClrImportant", 36, 4, tableColours}};
        for (const Field& f : fields) {
            std::uint32_t v = getLe(dib + f.at, f.bytes);
            CHECK(v == f.expected, "%s: %s = %u, expected %u", what, f.name, v, f.expected);
        }
        // Counts every wrong colour but prints the first three, so a wholly wrong table does not
        // flood the output. rowErrors does the same for the rows.
        int tableErrors = 0;
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t* q = dib + 40 + 4 * i;
            // Entries past the file's own colours are compared as well; `rgb768` must hold zeros
            // there.
            const std::uint8_t* c = rgb768 + 3 * i;
            if ((q[0] != c[2] || q[1] != c[1] || q[2] != c[0] || q[3] != 0) && tableErrors++ < 3)
                fail("%s: colour %d is (r %u g %u b %u res %u), expected (%u %u %u 0)", what, i,
                     q[2], q[1], q[0], q[3], c[0], c[1], c[2]);
        }
        int rowErrors = 0;
        for (std::uint32_t r = 0; r < height; ++r) {
            // Image row r, counted from the top, lies height - 1 - r rows into the pixel data.
            // With height 7, row 0 is the last one stored, 6 * stride bytes in.
            const std::uint8_t* row = dib + 1064 + std::size_t{height - 1 - r} * stride;
            const std::uint8_t* want = topDownPixels + std::size_t{r} * width;
            // The picture's bytes and the padding are compared apart, as `topDownPixels` has no
            // padding.
            bool same = std::memcmp(row, want, width) == 0;
            for (std::uint32_t x = width; x < stride; ++x) same = same && row[x] == 0;
            if (!same && rowErrors++ < 3) {
                std::uint32_t x = 0;
                while (x < width && row[x] == want[x]) ++x;
                // When every picture byte agrees, x has reached width and the difference can lie
                // only in the padding.
                if (x < width)
                    fail("%s: image row %u differs at column %u (%u, expected %u)", what, r, x,
                         row[x], want[x]);
                else
                    fail("%s: image row %u has nonzero padding", what, r);
            }
        }
        GlobalUnlock(block);
    }
    // GlobalFree gives null on success. It stands outside the branches above, so the block is
    // released even when it could not be locked.
    CHECK(GlobalFree(block) == nullptr, "%s: GlobalFree of the result failed", what);
}

// ---- the checks -------------------------------------------------------------------

bool loadModule(const std::string& path, Module& m) {
    // On false main runs none of the checks, but the failure has been counted and the exit status
    // is still 1.
    currentGroup = "exports";
    m.handle = LoadLibraryA(path.c_str());
    if (!m.handle) {
        fail("LoadLibrary(\"%s\") failed, error %lu", path.c_str(), GetLastError());
        return false;
    }
    // Each export is looked up in both ways, so a program linked by ordinal and one that asks by
    // name are both covered.
    struct Export {
        const char* name;
        WORD ordinal;
        FARPROC byName, byOrdinal;
    };
    Export exports[] = {{"WEP", 1, nullptr, nullptr},
                        {"GIF_FILE_TO_DIB", 2, nullptr, nullptr},
                        {"___EXPORTEDSTUB", 3, nullptr, nullptr},
                        {"GIFENCODE", 4, nullptr, nullptr},
                        // The library's own API, in the order of DORVEX.def.
                        {"dorvex_status_text", 5, nullptr, nullptr},
                        {"dorvex_free", 6, nullptr, nullptr},
                        {"dorvex_decoder_new", 7, nullptr, nullptr},
                        {"dorvex_decoder_free", 8, nullptr, nullptr},
                        {"dorvex_decoder_set_max_pixels", 9, nullptr, nullptr},
                        {"dorvex_decoder_set_file", 10, nullptr, nullptr},
                        {"dorvex_decoder_set_memory", 11, nullptr, nullptr},
                        {"dorvex_decoder_set_stream", 12, nullptr, nullptr},
                        {"dorvex_decoder_get_info", 13, nullptr, nullptr},
                        {"dorvex_decoder_decode_dib", 14, nullptr, nullptr},
                        {"dorvex_decoder_decode_indices", 15, nullptr, nullptr},
                        {"dorvex_decoder_get_damage", 16, nullptr, nullptr},
                        {"dorvex_encoder_new", 17, nullptr, nullptr},
                        {"dorvex_encoder_free", 18, nullptr, nullptr},
                        {"dorvex_encoder_encode_file", 19, nullptr, nullptr},
                        {"dorvex_encoder_encode_memory", 20, nullptr, nullptr},
                        {"dorvex_encoder_encode_stream", 21, nullptr, nullptr},
                        {"dorvex_decoder_get_animation", 22, nullptr, nullptr},
                        {"dorvex_decoder_next_frame", 23, nullptr, nullptr},
                        {"dorvex_decoder_decode_frame_indices", 24, nullptr, nullptr},
                        {"dorvex_decoder_decode_frame_canvas", 25, nullptr, nullptr},
                        {"dorvex_decoder_decode_frame_dib", 26, nullptr, nullptr},
                        {"dorvex_encoder_begin_animation_file", 27, nullptr, nullptr},
                        {"dorvex_encoder_begin_animation_memory", 28, nullptr, nullptr},
                        {"dorvex_encoder_begin_animation_stream", 29, nullptr, nullptr},
                        {"dorvex_encoder_add_frame", 30, nullptr, nullptr},
                        {"dorvex_encoder_finish_animation", 31, nullptr, nullptr},
                        {"dorvex_encoder_cancel_animation", 32, nullptr, nullptr},
                        {"dorvex_decoder_set_max_walk_pixels", 33, nullptr, nullptr},
                        {"dorvex_version", 34, nullptr, nullptr},
                        {"dorvex_reduce_colours", 35, nullptr, nullptr},
                        {"dorvex_encoder_encode_rgba_file", 36, nullptr, nullptr},
                        {"dorvex_encoder_encode_rgba_memory", 37, nullptr, nullptr},
                        {"dorvex_encoder_encode_rgba_stream", 38, nullptr, nullptr},
                        {"dorvex_encoder_add_rgba_frame", 39, nullptr, nullptr}};
    // Must grow with the table: the check after the loop fails when the DLL exports a function at
    // the next ordinal, which catches a new export that was not entered here.
    constexpr WORD kLastOrdinal = 39;
    bool ok = true;
    // Goes through the whole table before giving up, so that all missing exports are listed in one
    // run.
    for (Export& e : exports) {
        e.byName = GetProcAddress(m.handle, e.name);
        // MAKEINTRESOURCEA puts the number in the low word of the name pointer, which
        // GetProcAddress takes as an ordinal instead of a string.
        e.byOrdinal = GetProcAddress(m.handle, MAKEINTRESOURCEA(e.ordinal));
        if (!e.byName) fail("no export named %s", e.name);
        if (!e.byOrdinal) fail("no export with ordinal %u (%s)", e.ordinal, e.name);
        // Compared only when both were found, as a missing one has already been reported.
        if (e.byName && e.byOrdinal && e.byName != e.byOrdinal)
            fail("%s and ordinal %u are different functions", e.name, e.ordinal);
        ok = ok && e.byName && e.byOrdinal;
    }
    CHECK(GetProcAddress(m.handle, MAKEINTRESOURCEA(kLastOrdinal + 1)) == nullptr,
          "an export with ordinal %u", kLastOrdinal + 1);
    if (!ok) return false;
    // The calls below go through the ordinals, as an old import library would have them.
    m.wep = entry<WepFn>(exports[0].byOrdinal);
    // These indexes rely on the first four rows of the table keeping their places.
    m.decode = entry<DecodeFn>(exports[1].byOrdinal);
    m.stub = entry<StubFn>(exports[2].byOrdinal);
    m.encode = entry<EncodeFn>(exports[3].byOrdinal);
// Builds the exported name from the list entry and gives the address the type of the ApiTable
// member. A miss is not reported here, so each name in DORVEX_API_FUNCTIONS needs its row in the
// table above, where it is.
#define DORVEX_API_BY_NAME(name) \
    m.api.name = entry<decltype(m.api.name)>(GetProcAddress(m.handle, "dorvex_" #name));
    DORVEX_API_FUNCTIONS(DORVEX_API_BY_NAME)
#undef DORVEX_API_BY_NAME
    m.api.gif_file_to_dib = m.decode;
    // The same two functions the checks here call directly; run_api_checks compares the results of
    // the dorvex_ functions with them.
    m.api.gifencode = m.encode;

    // Must come before the first call into the module that may report something: a real box would
    // wait for a user. Only this module's import slot changes, so a failure here ends the run.
    if (!replace_module_import(m.handle, "USER32.dll", "MessageBoxA",
                               reinterpret_cast<void*>(&captureMessageBox))) {
        fail("the module does not import MessageBoxA from USER32.dll by name");
        return false;
    }
    return true;
}

#if defined(__i386__)
// Calls the one-argument entry `fn` the way any 32-bit caller does and gives the
// number of argument bytes the callee took off the stack (4 for WINAPI).
int argumentBytesPopped(void* fn, std::uintptr_t argument, std::uintptr_t* result) {
    // Works with any callee, whichever side clears the stack, because the saved stack pointer is
    // put back at the end.
    std::uintptr_t before, after;
    std::uintptr_t eax = reinterpret_cast<std::uintptr_t>(fn);
    // The stack pointer is saved in esi before the push and read into edi after the call. Callees
    // preserve esi, edi and ebx, so the saved value survives the call. The argument waits in ebx;
    // eax brings in the function and takes out its result. The outputs are marked early-clobbered
    // because esi is written before ebx has been read. Restoring esp from esi undoes the push if
    // the callee left it.
    asm volatile(
        "movl %%esp, %1\n\t"
        "pushl %3\n\t"
        "call *%0\n\t"
        "movl %%esp, %2\n\t"
        "movl %1, %%esp"
        : "+a"(eax), "=&S"(before), "=&D"(after)
        : "b"(argument)
        : "ecx", "edx", "memory", "cc");
    *result = eax;
    // before - 4 is the stack pointer just after the push. A WINAPI callee of one argument returns
    // with esp equal to before, which gives 4; a __cdecl callee leaves it at before - 4, which
    // gives 0.
    return static_cast<int>(after - (before - 4));
}
#endif

void checkSmallEntries(const Module& m) {
    currentGroup = "WEP and ___EXPORTEDSTUB";
    // The result must be 1 whatever the code is.
    for (int code : {0, 1, -1}) CHECK(m.wep(code) == 1, "WEP(%d) = %d", code, m.wep(code));
    CHECK(m.stub() == 0, "___EXPORTEDSTUB() = %d", m.stub());
    expectReports("WEP and ___EXPORTEDSTUB", {});
#if defined(__i386__)
    currentGroup = "WINAPI calling convention";
    std::uintptr_t result = 0;
    int popped = argumentBytesPopped(reinterpret_cast<void*>(m.wep), 0, &result);
    CHECK(popped == 4 && result == 1, "WEP took %d argument bytes off the stack (returned %u)",
          popped, static_cast<unsigned>(result));
    // A file that does not exist is enough here: the call returns 0 soon, and the stack is what
    // matters.
    std::string missing = tempFolder + "\\missing.gif";
    popped = argumentBytesPopped(reinterpret_cast<void*>(m.decode),
                                 reinterpret_cast<std::uintptr_t>(missing.c_str()), &result);
    CHECK(popped == 4 && result == 0,
          "GIF_FILE_TO_DIB took %d argument bytes off the stack (returned %u)", popped,
          static_cast<unsigned>(result));
    // The missing file has left a report, whose text is checked in checkReports.
    reports.clear();

    // The library's own API is __cdecl: the caller takes the arguments off again.
    currentGroup = "__cdecl calling convention";
    // Besides the 0 bytes, the result must equal that of an ordinary call with the same status.
    // The pointers are compared, not the texts.
    popped = argumentBytesPopped(reinterpret_cast<void*>(m.api.status_text),
                                 static_cast<std::uintptr_t>(DORVEX_ERR_OPEN), &result);
    CHECK(popped == 0 &&
              result == reinterpret_cast<std::uintptr_t>(m.api.status_text(DORVEX_ERR_OPEN)),
          "dorvex_status_text took %d argument bytes off the stack", popped);
#endif
}

// One picture with the file GIFENCODE must write for it, down to the last byte.
struct EncodeCase {
    const char* name;
    int width, height, bpp;
    Bytes rgb;           // 2^bpp colours as RGB triples
    Bytes memoryPixels;  // bottom row first, rows of exactly `width` bytes
    Bytes expected;      // the whole file
};

// Lets byte lists be written as plain int literals, where building Bytes from an int such as
// `pixel7` in braces would be a narrowing conversion. Values are cut to their low eight bits.
Bytes bytesOf(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// The 12 x 1 example at 8 bits: header, screen, 256 colours, descriptor, then the
// given image data (minimum code size to block terminator), then the trailer.
EncodeCase eightBitCase(const char* name, int pixel7, const Bytes& data) {
    // Each component runs differently over the index, so swapped components or shifted entries
    // show up. The blue value wraps: i = 37 gives 259, stored as 3.
    Bytes rgb(768);
    for (int i = 0; i < 256; ++i) {
        rgb[3 * i] = static_cast<std::uint8_t>(i);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(255 - i);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(i * 7);
    }
    // The cases of this shape differ only in `data`. With its 18 bytes, the first one comes to 13
    // + 768 + 10 + 18 + 1 = 810 bytes.
    Bytes file =
        bytesOf({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x0C, 0x00, 0x01, 0x00, 0xF7, 0x00, 0x00});
    file.insert(file.end(), rgb.begin(), rgb.end());
    Bytes descriptor = bytesOf({0x2C, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00});
    file.insert(file.end(), descriptor.begin(), descriptor.end());
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(0x3B);
    // With a single row, bottom-up and top-down order are the same. `pixel7` is the eighth pixel,
    // counted from 0.
    return {name, 12, 1, 8, rgb, bytesOf({16, 1, 0, 0, 5, 156, 21, pixel7, 0, 0, 0, 0}), file};
}

void checkEncoderBytes(const Module& m) {
    currentGroup = "GIFENCODE exact bytes";
    // The two 8-bit cases differ in one pixel, 157 against 99, so their expected files differ in
    // the image data alone.
    const EncodeCase cases[] = {
        {"1x1 bpp 1", 1, 1, 1, bytesOf({1, 2, 3, 4, 5, 6}), bytesOf({0}),
         bytesOf({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x2C, 0x00, 0x00, 0x00, 0x00,
                  0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B})},
        {"2x2 bpp 1", 2, 2, 1, bytesOf({0, 0, 0, 255, 255, 255}), bytesOf({0, 1, 1, 0}),
         bytesOf({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x2C, 0x00, 0x00, 0x00, 0x00,
                  0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x03, 0x0C, 0x10, 0x05, 0x00, 0x3B})},
        eightBitCase("12x1 bpp 8", 157,
                     bytesOf({0x08, 0x0F, 0x00, 0x21, 0x04, 0x00, 0x00, 0xA0, 0x00, 0xA7, 0x0A,
                              0x9D, 0x00, 0x28, 0x04, 0x10, 0x10, 0x00})),
        eightBitCase("12x1 bpp 8, 99 for 157", 99,
                     bytesOf({0x08, 0x0E, 0x00, 0x21, 0x04, 0x00, 0x00, 0xA0, 0x00, 0xA7, 0x0A,
                              0x63, 0x08, 0x12, 0x0C, 0x08, 0x00})),
    };
    int n = 0;
    for (const EncodeCase& c : cases) {
        std::string path = tempFolder + "\\exact" + std::to_string(n++) + ".gif";
        Bytes dib = encoderDib(c.width, c.height, c.bpp, c.rgb, c.memoryPixels);
        int result = m.encode(path.c_str(), dib.data());
        CHECK(result == 1, "%s: GIFENCODE returned %d", c.name, result);
        // Read even when GIFENCODE reported failure, so that a file left behind is compared too.
        Bytes written;
        if (!readFile(path, written))
            fail("%s: no file written", c.name);
        else
            compareBytes(c.name, written, c.expected);
        expectReports(c.name, {});
        DeleteFileA(path.c_str());
    }
}

// Encodes pictures and decodes the files again: the DIB must hold the same picture.
// Covers widths that are not a multiple of four and a block beyond 64 KiB.
void checkRoundTrips(const Module& m) {
    currentGroup = "GIFENCODE then GIF_FILE_TO_DIB";
    struct Shape {
        int width, height, bpp;
    };
    // None of the widths is a multiple of four, so each decoded row has padding: width 5 is stored
    // as 8 bytes, 2 as 4. The last shape gives a result of 77064 bytes.
    const Shape shapes[] = {{1, 1, 1}, {5, 3, 4}, {13, 7, 8}, {2, 9, 2}, {301, 250, 8}};
    std::uint32_t seed = 1;
    for (const Shape& s : shapes) {
        // A new seed for each shape gives different colours and pixels each time.
        Picture p = makePicture(s.width, s.height, s.bpp, seed++);
        char what[64];
        std::snprintf(what, sizeof what, "%dx%d bpp %d", s.width, s.height, s.bpp);
        // One name serves all shapes. It is deleted at the end of each pass, so if an encode makes
        // no file, the decode cannot pick up the previous picture.
        std::string path = tempFolder + "\\round.gif";
        Bytes dib = encoderDib(p);
        CHECK(m.encode(path.c_str(), dib.data()) == 1, "%s: GIFENCODE failed", what);
        // The colours are filled up with zeros to 256 entries, which is what checkDecoded expects
        // of the rest of the table. At 4 bits 48 bytes come from the picture and 720 stay zero.
        Bytes rgb768(768, 0);
        std::memcpy(rgb768.data(), p.rgb.data(), p.rgb.size());
        checkDecoded(what, m.decode(path.c_str()), static_cast<std::uint32_t>(s.width),
                     static_cast<std::uint32_t>(s.height), 1u << s.bpp, rgb768.data(),
                     p.pixels.data());
        expectReports(what, {});
        DeleteFileA(path.c_str());
    }
}

// The expected picture comes from the .ref file beside each GIF, so the decoder is measured
// against stored results and not against this library's own encoder.
void checkCorpus(const Module& m, const std::string& dataFolder) {
    currentGroup = "GIF_FILE_TO_DIB on corpus files";
    const char* names[] = {"giflib_fire", "giflib_treescap-interlaced",
                           "giflib_whatsinagif_sample_1", "wuffs_pjw-thumbnail"};
    for (const char* name : names) {
        std::string gifPath = dataFolder + "\\" + name + ".gif";
        Bytes gif, ref;
        // A file that cannot be read counts as a failure, and the loop goes on with the next name.
        if (!readFile(gifPath, gif) || !readFile(dataFolder + "\\" + name + ".ref", ref)) {
            fail("%s: cannot read %s.gif or %s.ref in %s", name, name, name, dataFolder.c_str());
            continue;
        }
        // A .ref holds width and height in four bytes each, little-endian, then 768 bytes of
        // colours, then one index per pixel, top row first and without padding.
        std::uint32_t width = getLe(ref.data(), 4), height = getLe(ref.data() + 4, 4);
        // 13 bytes cover the GIF header and screen descriptor, where byte 10 is read below. The
        // .ref must have exactly the length its own width and height call for.
        if (gif.size() < 13 || ref.size() != 8 + 768 + std::size_t{width} * height) {
            fail("%s: the .gif or .ref is cut short", name);
            continue;
        }
        // The files have a global table and no local one: its size is in the screen
        // descriptor's packed byte.
        std::uint32_t tableColours = 1u << ((gif[10] & 7) + 1);
        // The colours start at offset 8 of the .ref and the pixels at 776. The number of colours
        // is a power of two from the low three bits: 4 gives 1 << 5 = 32.
        checkDecoded(name, m.decode(gifPath.c_str()), width, height, tableColours, ref.data() + 8,
                     ref.data() + 8 + 768);
        expectReports(name, {});
    }
}

void checkReports(const Module& m) {
    currentGroup = "reports";
    std::string missing = tempFolder + "\\no such file.gif";
    HGLOBAL block = m.decode(missing.c_str());
    CHECK(block == nullptr, "GIF_FILE_TO_DIB of a missing file returned a block");
    // Reached with a block only when the check above has failed; it is freed so that nothing is
    // leaked.
    if (block) GlobalFree(block);
    // The null states that this report comes without a caption, unlike the one for GIFENCODE
    // below. The two spaces in the text are part of what is compared.
    expectReports("missing input", {{"file  opening error gifdecod", nullptr, 0x1010}});

    // The folder is never created, so no file can be opened under it for writing.
    std::string unwritable = tempFolder + "\\no such folder\\out.gif";
    Bytes dib = encoderDib(1, 1, 1, bytesOf({1, 2, 3, 4, 5, 6}), bytesOf({0}));
    CHECK(m.encode(unwritable.c_str(), dib.data()) == 0,
          "GIFENCODE into a missing folder did not return 0");
    CHECK(!fileExists(unwritable), "GIFENCODE into a missing folder made a file");
    expectReports("unwritable output",
                  {{"error: could not open output file", "File Error", 0x1010}});
}

// ---- GIFENCODE over an existing file ----------------------------------------------

// The module's own calls of the C runtime's _open and _write pass through these, so
// that a folder where no new file can be made, or a disk that takes no more bytes,
// can be had at will.
using OpenFn = int(__cdecl*)(const char*, int, ...);
using WriteFn = int(__cdecl*)(int, const void*, unsigned);
// Both are set by checkReplacement before the hooks go in, as the hooks call through them. The
// hooks stay in the import table until the module is unloaded, so checkThreads and checkApi run
// through them as well.
OpenFn realOpen = nullptr;
WriteFn realWrite = nullptr;
// This flag and the next are turned on for a single call and must be off again afterwards, or
// later encodes would fail too.
bool refuseNewFiles = false;  // _open of a new temporary fails as in a closed folder
bool refuseWrites = false;    // every _write fails as on a full disk
int temporariesMade = 0;      // new files made under a temporary name

// Has the variadic __cdecl form of _open, since the module calls it through its import slot.
int __cdecl hookedOpen(const char* name, int flags, ...) {
    // The third argument exists only when _O_CREAT is set; reading it otherwise would fetch
    // whatever lies there. Without that flag _open ignores the 0 passed on.
    int mode = 0;
    if (flags & _O_CREAT) {
        std::va_list args;
        va_start(args, flags);
        mode = va_arg(args, int);
        va_end(args);
    }
    // Only the last part of the path is tested, so a folder whose name began the same way would
    // not count. A name without a backslash is taken whole.
    const char* slash = std::strrchr(name, '\\');
    const bool temporary = std::strncmp(slash ? slash + 1 : name, ".dvx-", 5) == 0;
    // Opening the target itself always goes through to the real function, which is what makes
    // writing in place possible while temporaries are refused.
    if (temporary && (flags & _O_CREAT)) {
        if (refuseNewFiles) {
            // errno is set as well, so that the caller sees what a real failure of _open leaves
            // behind.
            errno = EACCES;
            return -1;
        }
        // Counted before the real call, so a temporary that then fails to open is included.
        ++temporariesMade;
    }
    return realOpen(name, flags, mode);
}

int __cdecl hookedWrite(int fd, const void* data, unsigned count) {
    // Refuses every descriptor alike; the file itself is still opened and closed for real.
    if (refuseWrites) {
        errno = ENOSPC;
        return -1;
    }
    return realWrite(fd, data, count);
}

// An unreadable or missing folder gives an empty list, the same as an empty one.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        // FindFirstFileA has already delivered the first entry, hence the do/while. The entries
        // for the folder itself and its parent are left out, so that a folder with one file gives
        // one name.
        if (std::strcmp(found.cFileName, ".") != 0 && std::strcmp(found.cFileName, "..") != 0)
            names.push_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
}

// GIFENCODE writes beside an existing file and puts the new file in its place when
// complete: a failed write leaves the old file; where nothing can be made beside
// it, the file is written in place; a read-only file is refused.
void checkReplacement(const Module& m) {
    currentGroup = "GIFENCODE over an existing file";
    // Gives the runtime that is already loaded, or null if there is none; it loads nothing and
    // adds no reference.
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    realOpen = runtime ? reinterpret_cast<OpenFn>(
                             reinterpret_cast<void (*)()>(GetProcAddress(runtime, "_open")))
                       : nullptr;
    realWrite = runtime ? reinterpret_cast<WriteFn>(
                              reinterpret_cast<void (*)()>(GetProcAddress(runtime, "_write")))
                        : nullptr;
    // The order matters: the import slots are changed only when both real functions are known, so
    // that a hook never calls through a null pointer.
    if (!realOpen || !realWrite ||
        !replace_module_import(m.handle, "msvcrt.dll", "_open",
                               reinterpret_cast<void*>(&hookedOpen)) ||
        !replace_module_import(m.handle, "msvcrt.dll", "_write",
                               reinterpret_cast<void*>(&hookedWrite))) {
        fail("the module does not import _open and _write from msvcrt.dll by name");
        return;
    }
    // A folder of its own, so that the listing at the end shows just what GIFENCODE left beside
    // the target.
    const std::string folder = tempFolder + "\\replace";
    if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        fail("cannot create %s", folder.c_str());
        return;
    }
    const std::string target = folder + "\\picture.gif";
    const Bytes old = bytesOf({'o', 'l', 'd'});
    // Puts the three bytes of the old file back before each case, because the case before may have
    // replaced them. The attributes are reset first, as a read-only file could not be opened for
    // writing.
    auto putOld = [&] {
        SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        std::FILE* f = std::fopen(target.c_str(), "wb");
        if (f) {
            std::fwrite(old.data(), 1, old.size(), f);
            std::fclose(f);
        }
    };
    const Bytes dib = encoderDib(makePicture(301, 250, 8, 42));
    const std::string reference = tempFolder + "\\reference.gif";
    Bytes expected, now;
    // Encoded to a name where no file exists, this gives the bytes the later cases compare with.
    // It relies on the same DIB giving the same file each time.
    CHECK(m.encode(reference.c_str(), dib.data()) == 1 && readFile(reference, expected),
          "the reference encode failed");
    DeleteFileA(reference.c_str());
    reports.clear();

    // A good encode goes through a temporary.
    putOld();
    // The reference encode may have made a temporary, so the count starts afresh.
    temporariesMade = 0;
    CHECK(m.encode(target.c_str(), dib.data()) == 1, "GIFENCODE over a file returned 0");
    CHECK(readFile(target, now) && now == expected, "the file does not hold the new GIF");
    CHECK(temporariesMade == 1, "%d temporaries made for one encode", temporariesMade);
    expectReports("replaced", {});

    // The disk takes nothing: the old file stays, one report, nothing beside it.
    putOld();
    refuseWrites = true;
    // The result is kept and the flag turned off before anything is checked, so that the refusal
    // covers this one call.
    const int full = m.encode(target.c_str(), dib.data());
    refuseWrites = false;
    CHECK(full == 0, "GIFENCODE onto a full disk returned %d", full);
    // The old bytes must be there unchanged: an encoder that opened the target directly would
    // already have emptied it before the first write failed.
    CHECK(readFile(target, now) && now == old, "a failed write did not leave the old file");
    expectReports("full disk", {{"Error writing to gif file", "GIF write error", 0x1010}});

    // Nothing can be made beside the file: it is written in place.
    putOld();
    refuseNewFiles = true;
    // Returning 1 with no report shows that a refused temporary is not an error for the caller.
    const int inPlace = m.encode(target.c_str(), dib.data());
    refuseNewFiles = false;
    CHECK(inPlace == 1, "GIFENCODE in place returned %d", inPlace);
    CHECK(readFile(target, now) && now == expected, "the file written in place is wrong");
    expectReports("in place", {});

    // A read-only file is refused and left as it was.
    putOld();
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY);
    CHECK(m.encode(target.c_str(), dib.data()) == 0, "GIFENCODE over a read-only file returned 1");
    // Made writable again so that the file can be deleted at the end.
    SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    CHECK(readFile(target, now) && now == old, "a read-only file was changed");
    expectReports("read-only", {{"error: could not open output file", "File Error", 0x1010}});

    // Looks back over all four cases: a temporary left by any of them would show up as a second
    // name here.
    const std::vector<std::string> names = namesIn(folder);
    CHECK(names.size() == 1 && names[0] == "picture.gif", "%zu files left in %s", names.size(),
          folder.c_str());
    DeleteFileA(target.c_str());
    // Works only on an empty folder, so the target is deleted first.
    RemoveDirectoryA(folder.c_str());
}

// Several threads encode and decode at once; the library's lock must keep the shared
// codec state to one call at a time, so every thread gets its own picture back.
struct ThreadJob {
    // Each thread writes to its own job alone, and checkThreads reads the counters after all
    // threads have ended, so they need no lock.
    const Module* module;
    int index;
    int mismatches;
    int failedCalls;
};

// Reports nothing itself, because fail(), the failure count and the group name are shared without
// a lock.
DWORD WINAPI threadMain(LPVOID parameter) {
    auto* job = static_cast<ThreadJob*>(parameter);
    // Size, depth and seed all depend on the index, so a picture that came from another thread's
    // call cannot pass for this one. Index 0 gives 17 x 11 at 3 bits, index 3 gives 35 x 14 at 6
    // bits.
    Picture p = makePicture(17 + 6 * job->index, 11 + job->index, 3 + job->index, 100 + job->index);
    Bytes dib = encoderDib(p);
    // Each thread has its own file, so the threads meet in the module and not on the disk.
    std::string path = tempFolder + "\\thread" + std::to_string(job->index) + ".gif";
    std::uint32_t stride = (static_cast<std::uint32_t>(p.width) + 3) & ~3u;
    // Repeated so that the calls of different threads have many chances to overlap.
    for (int i = 0; i < 40; ++i) {
        // After a failed encode the file may be missing or old, so decoding it would say nothing.
        if (job->module->encode(path.c_str(), dib.data()) != 1) {
            ++job->failedCalls;
            continue;
        }
        HGLOBAL block = job->module->decode(path.c_str());
        if (!block) {
            ++job->failedCalls;
            continue;
        }
        auto* d = static_cast<const std::uint8_t*>(GlobalLock(block));
        // The size is compared before the rows, since a block of another size would be read with
        // the wrong stride or past its end. A null from GlobalLock ends the test first.
        bool same = d && getLe(d + 4, 4) == static_cast<std::uint32_t>(p.width) &&
                    getLe(d + 8, 4) == static_cast<std::uint32_t>(p.height);
        // Same layout as in checkDecoded: rows from the bottom up after 1064 bytes. The loop ends
        // at the first row that differs, and the padding is not looked at.
        for (int r = 0; same && r < p.height; ++r)
            same = std::memcmp(d + 1064 + std::size_t(p.height - 1 - r) * stride,
                               p.pixels.data() + std::size_t(r) * p.width, p.width) == 0;
        if (!same) ++job->mismatches;
        GlobalUnlock(block);
        GlobalFree(block);
    }
    DeleteFileA(path.c_str());
    return 0;
}

void checkThreads(const Module& m) {
    currentGroup = "calls from several threads";
    constexpr int kThreads = 4;
    ThreadJob jobs[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        jobs[i] = {&m, i, 0, 0};
        threads[i] = CreateThread(nullptr, 0, threadMain, &jobs[i], 0, nullptr);
        if (!threads[i]) {
            fail("CreateThread failed");
            return;
        }
    }
    // Waits for all threads and without a limit, so threads that block each other in the library
    // would show as a program that does not end.
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int i = 0; i < kThreads; ++i) {
        CloseHandle(threads[i]);
        CHECK(jobs[i].mismatches == 0 && jobs[i].failedCalls == 0,
              "thread %d: %d pictures came back different, %d calls failed", i, jobs[i].mismatches,
              jobs[i].failedCalls);
    }
    // None of the calls may have tried to show a box, as each thread reads only the file it has
    // written.
    expectReports("threads", {});
}

// The callback run_api_checks takes to see whether a dorvex_ call has tried to show a box. It
// counts since the last clear, so only the growth between two calls carries meaning.
long messageBoxesSoFar() {
    return static_cast<long>(reports.size());
}

// The dorvex_ functions as GetProcAddress found them, in a folder of their own.
void checkApi(const Module& m, const std::string& dataFolder) {
    // run_api_checks wants an existing, empty folder and must leave it empty, hence the new one
    // made here.
    currentGroup = "dorvex_ functions";
    std::string folder = tempFolder + "\\api";
    if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        fail("cannot create %s", folder.c_str());
        return;
    }
    // The failures are already printed by run_api_checks; only their number is taken over.
    failures += run_api_checks(&m.api, "GetProcAddress", dataFolder.c_str(), folder.c_str(),
                               messageBoxesSoFar);
    // Doubles as the check that nothing was left behind, since RemoveDirectoryA refuses a folder
    // that still holds something.
    CHECK(RemoveDirectoryA(folder.c_str()), "files left in %s", folder.c_str());
    // Calls of the two drop-in functions made during those checks may have left reports that are
    // of no interest here.
    reports.clear();
}

// The null module stands for this program's own file. The last slash is kept, so
// C:\t\dorvex_dll_test.exe leads to C:\t\DORVEX.dll; without a slash the bare name is returned.
std::string besideThisProgram(const char* file) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    std::size_t slash = s.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : s.substr(0, slash + 1)) + file;
}

}  // namespace

int main(int argc, char** argv) {
    // Status 2 is kept for wrong usage; failed checks and a failed set-up give 1.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <data folder> [<DORVEX.dll>]\n", argv[0]);
        return 2;
    }
    std::string dataFolder = argv[1];
    std::string dllPath = argc > 2 ? argv[2] : besideThisProgram("DORVEX.dll");

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // GetTempPathA ends its result with a backslash, so none is added. The process id keeps two
    // runs at the same time, such as the 32- and 64-bit programs, out of each other's files.
    tempFolder = std::string(temp) + "dorvex-dll-test-" + std::to_string(GetCurrentProcessId());
    // Fails when the folder already exists, so the checks start from an empty one.
    if (!CreateDirectoryA(tempFolder.c_str(), nullptr)) {
        std::printf("FAIL cannot create %s\n", tempFolder.c_str());
        return 1;
    }

    Module m;
    // Four-byte pointers give 32 and eight-byte ones 64, which tells the two builds apart in the
    // output.
    std::printf("DORVEX.dll: %s (%d-bit)\n", dllPath.c_str(), static_cast<int>(8 * sizeof(void*)));
    // All checks need the message boxes caught, which loadModule arranges last. checkReplacement
    // leaves its hooks in the module, so the checks after it run with both refusal flags off.
    if (loadModule(dllPath, m)) {
        checkSmallEntries(m);
        checkEncoderBytes(m);
        checkRoundTrips(m);
        checkCorpus(m, dataFolder);
        checkReports(m);
        checkReplacement(m);
        checkThreads(m);
        checkApi(m, dataFolder);
        FreeLibrary(m.handle);
    }
    // Removes the folder only if it is empty, so files a failed check has left stay there to be
    // looked at.
    RemoveDirectoryA(tempFolder.c_str());

    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
