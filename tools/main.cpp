// SPDX-License-Identifier: MIT
// dorvex: converts GIF files to Windows bitmaps and back, and describes both.
//
//   dorvex decode IN.gif... [--frames | --frame K] [--raw] [-o OUT.bmp | -d DIR] [-j N] [-q]
//   dorvex encode IN.bmp... [-o OUT.gif | -d DIR] [-j N] [-q]
//   dorvex encode IN.bmp... -o OUT.gif [--delay CS] [--loop N|once|forever]
//                 [--timing-from ANIM.gif] [--no-optimize]
//   dorvex encode IN... [--colours N] [--dither KIND[=S]] [--quality Q] [-j N]
//   dorvex encode - [--fps N] -o OUT.gif          (a YUV4MPEG2 stream)
//   dorvex info FILE...
//   dorvex help [COMMAND]
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "animate.h"
#include "batch.h"
#include "console.h"
#include "convert.h"
#include "dorvex.h"
#include "info.h"
#include "input.h"
#include "output_file.h"

namespace {

// "dorvex 1.0.0": the number of the library the tool runs on, as it reports it.
void printVersion() {
    // The number packs three parts in decimal: 10203 gives 10203 / 10000 = 1, 102 % 100 = 2 and
    // 10203 % 100 = 3, printed as 1.2.3.
    const std::uint32_t v = dorvex_version();
    std::printf("dorvex %u.%u.%u\n", static_cast<unsigned>(v / 10000),
                static_cast<unsigned>(v / 100 % 100), static_cast<unsigned>(v % 100));
}

using dvx::tool::Direction;

// Highest value -j accepts. parseJobs tests against it and the usage error prints it, so both
// follow a change here.
constexpr unsigned kMaxJobs = 1024;

// Goes to standard output with status 0 when asked for, and to standard error with status 2 when
// the tool is run without a command.
constexpr char kMainHelp[] =
    "Usage: dorvex COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Converts GIF files to Windows bitmaps (BMP) and back.\n"
    "\n"
    "Commands:\n"
    "  decode   GIF to BMP: the first image of each GIF as an 8-bit bitmap, or\n"
    "           every frame of an animation\n"
    "  encode   BMP, PNG or JPEG to GIF, reduced to 256 colours where they have\n"
    "           more; several as the frames of an animation, and a YUV4MPEG2 stream\n"
    "           (ffmpeg -f yuv4mpegpipe) as one\n"
    "  info     describe GIF and BMP files: sizes, colour tables, blocks, frames\n"
    "  help     show the help of a command\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Run 'dorvex COMMAND --help' for the options of a command.\n"
    "Exit status: 0 when every file was handled, 1 when some failed, 2 for bad usage.\n";

// Shown by "decode --help" and "help decode". parseOptions has its own list of the options, so an
// option added or changed there has to be changed in this text by hand.
constexpr char kDecodeHelp[] =
    "Usage: dorvex decode [OPTIONS] IN.gif...\n"
    "\n"
    "Writes the first image of each GIF file as an uncompressed BMP file of 8 bits\n"
    "per pixel with a 256-entry colour table, or as a palette PNG file. The bitmap\n"
    "is the image's own rectangle: its offset on the GIF's logical screen, and the\n"
    "rest of the screen, are dropped.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     write the bitmap to FILE (one input only; - for\n"
    "                        standard output)\n"
    "  -d, --directory DIR   write IN.bmp into DIR for each input (DIR is made if\n"
    "                        missing)\n"
    "  -j, --jobs N          convert N files at a time (default: one per core)\n"
    "  -q, --quiet           print errors only: no progress bar, no summary\n"
    "      --frames          write every frame of each GIF: IN-000.bmp, IN-001.bmp...\n"
    "      --frame K         write frame K alone (0 is the first) as IN-00K.bmp\n"
    "      --raw             with --frames or --frame: each frame's own rectangle\n"
    "      --format png|bmp  write PNG or BMP files (default: PNG when -o FILE ends\n"
    "                        in .png, in any case, else BMP)\n"
    "  -h, --help            show this help and exit\n"
    "\n"
    "Without -o or -d each output goes beside its input, named as the input with\n"
    "the extension .bmp (.png with --format png). An input of - is standard input\n"
    "(it needs -o).\n"
    "PNG files: the first image and --raw frames as palette PNGs (a frame's\n"
    "transparent index in tRNS), composited frames as RGBA PNGs: the pixels the\n"
    "BMP files have. -o f.png with --frames writes f-000.png, f-001.png...\n"
    "\n"
    "Frames: --frames writes each frame as the screen shows once the frame is drawn,\n"
    "as a web browser shows the animation: a 32-bit BMP with alpha, screen-sized,\n"
    "transparent where no frame has painted (the background colour is not painted).\n"
    "With --raw a frame is its own rectangle instead, an 8-bit BMP of its indices and\n"
    "its colour table, its offset on the screen dropped, like the first image above.\n"
    "A frame of no pixels has no such bitmap: it is left out, with a warning.\n"
    "The frame number has three digits, or as many as the last frame's number has\n"
    "when the animation has more than 1000 frames (IN-0000.bmp ... IN-1204.bmp).\n"
    "With --frames, -o NAME.bmp names the frames NAME-000.bmp, NAME-001.bmp... (not\n"
    "standard output); with --frame K, -o FILE is the one output (- for standard\n"
    "output). Files of an earlier run with more frames are left as they are.\n"
    "The input is read once, front to back (a pipe is not kept in memory), and\n"
    "what is written is what that walk finds: a damaged frame is written as\n"
    "decoded, with a warning, and ends the walk: the frames after it are not\n"
    "written. A file that ends before its trailer, or at a byte that starts no\n"
    "block, warns that frames may be lost; --frame K of a file whose walk ends\n"
    "before frame K fails. Either way the exit status is 1. A walk stops with an\n"
    "error, the frames before written, where its frames would come to more than\n"
    "the decoder's budget of 2^32 pixels (each frame's rectangle, and the screen\n"
    "of each frame written whole).\n"
    "\n"
    "An existing output is replaced only by a complete file: a conversion that\n"
    "fails leaves no output and the old file as it was.\n"
    "A GIF whose image data is damaged or cut short is still written, the lines\n"
    "after the damage zero, with a warning that says what was wrong and where.\n"
    "Several inputs are converted in parallel, the largest first, with a progress\n"
    "bar when standard error is a terminal and a summary line at the end.\n"
    "Exit status: 0 when every file was converted, 1 when some failed or were\n"
    "damaged, 2 for bad usage.\n";

// The ranges quoted here (2 to 256 colours, 1 to 100 for quality, strength and --fps, 0 to 65535
// for --delay) are repeated as numbers in parseOptions and parseDither and in the usage errors. A
// changed limit must be changed in all of these places.
constexpr char kEncodeHelp[] =
    "Usage: dorvex encode [OPTIONS] IN.bmp|IN.png|IN.jpg...\n"
    "       dorvex encode [ANIMATION OPTIONS] IN... -o OUT.gif\n"
    "       ffmpeg -i clip.mp4 -f yuv4mpegpipe - | dorvex encode - -o clip.gif\n"
    "\n"
    "Writes each BMP, PNG or JPEG file as a GIF file with one image, or the\n"
    "files, in the order given, as the frames of one animated GIF. The format is\n"
    "told by the file's first bytes, not its name.\n"
    "Bitmaps of 1, 2, 4 or 8 bits per pixel keep their colour indices; the GIF's\n"
    "colour table is the smallest power of two that holds every index the pixels\n"
    "use. Bitmaps of 16, 24 or 32 bits per pixel are encoded exactly when they have\n"
    "at most 256 different colours (in a single image alpha is ignored); with more\n"
    "they are reduced to a palette of 256 (see Colours below).\n"
    "Rows may be stored bottom-up or top-down; width and height are 0 to 32767.\n"
    "RLE8 and RLE4 bitmaps (stored bottom-up, as the format has them) are read\n"
    "too: pixels the runs do not reach are index 0, pixels a run puts past the end\n"
    "of its row or above the top row are dropped, and a stream that ends before its\n"
    "end-of-bitmap mark fails, the file named. Other BMP compressions (JPEG, PNG,\n"
    "RLE24, Huffman) are not supported.\n"
    "PNG files (grey, grey and alpha, RGB, RGBA, palette; 1 to 16 bits) and JPEG\n"
    "files are decoded to 8 bits a channel and encoded as 24- and 32-bit bitmaps\n"
    "are: exactly, when they have at most 256 different colours, else reduced (a\n"
    "JPEG often has more). A palette PNG keeps its indices and its table. In a\n"
    "single image alpha and tRNS are ignored, as for bitmaps (a one-frame\n"
    "animation, --loop once, keeps transparency: see below). They\n"
    "may have at most 2^28 pixels, checked before they are decoded; a file that is\n"
    "cut short or corrupt fails, named.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE     write the GIF to FILE (- for standard output); with\n"
    "                        several inputs, an animation of them\n"
    "  -d, --directory DIR   write IN.gif into DIR for each input (DIR is made if\n"
    "                        missing)\n"
    "  -j, --jobs N          convert N files at a time; for one animation, reduce\n"
    "                        and compress its frames on N threads (default: one\n"
    "                        per core; the bytes written are the same whatever N)\n"
    "  -q, --quiet           print errors only: no progress bar, no summary\n"
    "  -h, --help            show this help and exit\n"
    "\n"
    "Colour options (any of them reduces every picture, even one that fits):\n"
    "      --colours N       at most N colours, 2 to 256 (default 256; transparent\n"
    "                        pixels take one)\n"
    "      --dither KIND[=STRENGTH]\n"
    "                        how missing colours are made of those in the palette:\n"
    "                        none, fs (or floyd-steinberg), sierra, or ordered (a\n"
    "                        fixed pattern); STRENGTH 1 to 100 (default: error\n"
    "                        diffusion at the library's strength)\n"
    "      --quality Q       1 to 100: higher is closer to the source, larger and\n"
    "                        slower (default: the library's)\n"
    "\n"
    "Animation options:\n"
    "      --delay CS        an animation: each frame shown CS hundredths of a\n"
    "                        second (0 to 65535; default 10)\n"
    "      --loop N          an animation: played N more times after the first\n"
    "                        (1 to 65535); 0 or forever (the default): for ever;\n"
    "                        once: played once (no loop extension is written)\n"
    "      --timing-from ANIM.gif\n"
    "                        an animation: each frame shown as long as the same\n"
    "                        frame of ANIM.gif, and looped as ANIM.gif is (its\n"
    "                        frames must be as many as the inputs); --delay and\n"
    "                        --loop, given too, override it\n"
    "      --no-optimize     an animation: each frame written whole, as given,\n"
    "                        instead of the part that changes\n"
    "      --fps N           a YUV4MPEG2 stream: keep at most N frames a second,\n"
    "                        1 to 100, dropped evenly (default: every frame)\n"
    "\n"
    "Colours: a picture of more than 256 colours, or any with a colour option, is\n"
    "reduced to a palette by the library, deterministically, its pixels of alpha\n"
    "below 128 transparent. An animation is made of true-colour frames when a\n"
    "frame has more than 256 colours or a colour option is given; the library then\n"
    "chooses the palettes (one for all frames or one each) and keeps still regions\n"
    "still, with a progress bar of the frames written on a terminal. Every frame is\n"
    "kept in memory (4 bytes a pixel) until the animation is written.\n"
    "\n"
    "YUV4MPEG2: an input that starts 'YUV4MPEG2 ' (a file, or - for standard\n"
    "input) is an animation of its frames, given alone: 8-bit 420jpeg, 420paldv,\n"
    "420mpeg2, 420, 422, 444 or mono, progressive (interlaced streams are refused:\n"
    "deinterlace them first), BT.601 colours in the range XCOLORRANGE says\n"
    "(limited unless FULL). Each frame is shown as long as the stream's rate (F)\n"
    "says, rounded to hundredths on the stream's clock (25 a second when it has\n"
    "none; --delay overrides); delays below 0.02 s are shown as 0.10 s by web\n"
    "browsers, so --fps 50 or fewer. A stream that ends inside a frame gives the\n"
    "frames before it, with a warning, status 1. Ctrl-C while it is read stops the\n"
    "reading and writes the frames read (status 1); a second one ends the tool.\n"
    "To make the GIF smaller, scale before the pipe:\n"
    "  ffmpeg -i clip.mp4 -vf scale=480:-2 -f yuv4mpegpipe - |\n"
    "      dorvex encode - --fps 12 -o clip.gif\n"
    "\n"
    "Without -o or -d each output goes beside its input, named as the input with\n"
    "the extension .gif. An input of - is standard input (it needs -o).\n"
    "An existing output is replaced only by a complete file: a conversion that\n"
    "fails leaves no output and the old file as it was.\n"
    "\n"
    "Animations: several inputs with -o FILE, or any input with --delay, --loop,\n"
    "--timing-from or --no-optimize (which need -o FILE and cannot take -d), make\n"
    "one animation; without them each input is a GIF of its own, as above. To\n"
    "re-encode the frames of decode --frames with their timing:\n"
    "  dorvex decode --frames anim.gif -o f.bmp\n"
    "  dorvex encode f-*.bmp --timing-from anim.gif -o out.gif\n"
    "Every frame must have the first frame's size, which is the animation's\n"
    "screen; frames may be BMP, PNG and JPEG files mixed. A frame of more than 256\n"
    "colours makes them all true-colour frames (see Colours). A 32-bit (or 16-bit)\n"
    "bitmap with an alpha mask (BITMAPV4 or V5, BI_ALPHABITFIELDS, or what decode\n"
    "--frames writes), and a PNG with alpha, is transparent where alpha is below\n"
    "128 and opaque elsewhere (its colour kept, its alpha dropped); the transparent\n"
    "pixels count as one colour.\n"
    "A palette PNG with one entry below 128 in tRNS keeps its indices, that entry\n"
    "transparent; with more, it is numbered as an RGBA PNG is. The frames show\n"
    "exactly as given, in a web browser or any reader that\n"
    "composites frames: written optimised, each frame is stored as the rectangle\n"
    "where it differs from the frame before, in the first frame's colour table or\n"
    "in one of its own.\n"
    "The animation is written only when every frame has been read and encoded: a\n"
    "frame that fails leaves no output and the old file as it was.\n"
    "Exit status: 0 when every file was converted, 1 when some failed, 2 for bad\n"
    "usage.\n";

// parseOptions prints this text for a command that is neither decode nor encode, which with the
// present callers is info alone.
constexpr char kInfoHelp[] =
    "Usage: dorvex info FILE...\n"
    "\n"
    "Describes each GIF or BMP file on standard output.\n"
    "For a GIF: version, screen size, global colour table, the number of images,\n"
    "the first image's size, position, interlacing and local colour table, the\n"
    "extension blocks met, bytes that start no block before the first image\n"
    "(passed over, as decode does), and where the block structure is damaged; then the\n"
    "loop count, the total of the frames' delays, each frame (its rectangle,\n"
    "delay, disposal, transparent index, colour table and interlacing) and where\n"
    "the walk over the frames, which decodes each, ended or found damage (the\n"
    "same walk as decode --frames: at the trailer, a damaged frame, a byte that\n"
    "starts no block, or where the file ends).\n"
    "For a BMP: the header kind and its fields, the colour table and where the\n"
    "pixels start.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help and exit\n"
    "\n"
    "Exit status: 0 when every file was described, 1 when some could not be read\n"
    "or were neither GIF nor BMP, 2 for bad usage.\n";

// Reached only through "help help" and its -h and --help spellings: help is not a command that
// goes through parseOptions.
constexpr char kHelpHelp[] =
    "Usage: dorvex help [COMMAND]\n"
    "\n"
    "Shows the help of COMMAND (decode, encode, info or help), or without one the\n"
    "help of the program.\n";

// Filled by parseOptions from left to right, so a repeated option with a value keeps its last one.
// runConversion then derives further settings in it, such as the PNG choice and the thread count,
// before passing the parts on.
struct Options {
    // Kept in command-line order, which for an animation is the order of the frames.
    std::vector<std::string> inputs;
    // Empty means that -o was not given. That holds because parseOptions refuses an empty value.
    std::string output;
    std::string directory;
    // 0 means that -j was not given, and one job per available core is used. parseJobs refuses a 0
    // from the user, so the two cannot be confused.
    unsigned jobs = 0;
    bool quiet = false;
    dvx::tool::FrameChoice frames;         // decode only
    // Frame 0 is a valid choice, so this flag and not the number tells whether --frame was used.
    bool frameGiven = false;               // --frame K
    // When empty, the ending of the -o name decides between PNG and BMP.
    std::string format;                    // decode --format: "png", "bmp" or empty
    dvx::tool::AnimationChoice animation;  // encode only
    // Turns even a single input into an animation. The colour options and --fps do not set it.
    bool animationGiven = false;           // --delay, --loop, --timing-from or --no-optimize
    dvx::tool::ColourChoice colours;       // encode only
};

// Returns the exit status for bad usage, so that a caller can print the message and leave in one
// statement.
int usageError(const std::string& command, const std::string& message) {
    dvx::tool::printUsageError(command, message);
    return 2;
}

// Digits only, so signs, spaces and suffixes are refused. Six digits at most cannot overflow
// strtoul, which therefore needs no error check. "8" and "0008" give 8; "0" and "1025" fail, and
// `jobs` is then left as it was.
bool parseJobs(const std::string& text, unsigned& jobs) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n < 1 || n > kMaxJobs) return false;
    jobs = static_cast<unsigned>(n);
    return true;
}

// A frame number: 0 for the first frame, at most a GIF's largest frame count.
bool parseFrameNumber(const std::string& text, long& number) {
    // Nine digits give at most 999999999, which fits a long of 32 bits, so strtol cannot overflow.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    number = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// A number of 0 to 65535, as a GIF's delays and loop counts are.
bool parseWord(const std::string& text, unsigned& number) {
    // Five digits can still reach 99999, hence the test on return. `number` is written before that
    // test, so after a failure such as "70000" it must not be used.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    number = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    return number <= 65535;
}

// A number of `low` to `high`.
bool parseBetween(const std::string& text, unsigned low, unsigned high, unsigned& number) {
    // Both ends are included, and `number` is written only on success, so a default survives a
    // refused value. For 2 to 256, "256" passes while "1", "257" and "+5" fail.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n < low || n > high) return false;
    number = static_cast<unsigned>(n);
    return true;
}

// --dither KIND[=STRENGTH].
bool parseDither(const std::string& text, dvx::tool::ColourChoice& colours) {
    // Without an equals sign `find` gives npos, and substr then takes the whole text as the kind.
    // "fs=50" splits into "fs" and "50".
    const std::size_t equals = text.find('=');
    const std::string kind = text.substr(0, equals);
    static constexpr struct {
        const char* name;
        int dither;
    } kKinds[] = {{"none", DORVEX_DITHER_NONE},
                  {"fs", DORVEX_DITHER_FLOYD_STEINBERG},
                  {"floyd-steinberg", DORVEX_DITHER_FLOYD_STEINBERG},
                  {"sierra", DORVEX_DITHER_SIERRA},
                  {"ordered", DORVEX_DITHER_ORDERED}};
    for (const auto& k : kKinds) {
        if (kind != k.name) continue;
        colours.dither = k.dither;
        // 0 stands for no strength given. Setting it here also clears the strength of an earlier
        // --dither, so "fs=50" followed by "sierra" leaves 0.
        colours.strength = 0;
        if (equals == std::string::npos) return true;
        // "none" takes no strength, so "none=50" fails. An empty one, as in "fs=", fails in
        // parseBetween. The kind has been stored by then, which does not matter because the caller
        // stops with a usage error.
        return k.dither != DORVEX_DITHER_NONE &&
               parseBetween(text.substr(equals + 1), 1, 100, colours.strength);
    }
    return false;
}

// Parses the arguments of a command; -1 to go on, otherwise the exit status.
int parseOptions(const std::string& command, int argc, char** argv, bool conversion,
                 Options& options) {
    // Set by "--"; each argument after it is an input, even one that begins with a dash.
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // The size test lets a lone "-" through as an input, meaning standard input. An empty
        // argument also lands here, and runConversion refuses it later by name.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Acts as soon as it is met, so the arguments after it are not looked at, while a bad
        // option before it has already ended the parse with status 2.
        if (arg == "-h" || arg == "--help") {
            std::fputs(command == "decode"   ? kDecodeHelp
                       : command == "encode" ? kEncodeHelp
                                             : kInfoHelp,
                       stdout);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            printVersion();
            return 0;
        }
        // info takes no options beyond those handled above, so anything else with a dash ends
        // here.
        if (!conversion) return usageError(command, command + ": unknown option '" + arg + "'");
        // A long option with a value, "--NAME VALUE" or "--NAME=VALUE": whether `arg` is
        // NAME; its value goes to `value`, and `missing` says that none follows it.
        std::string value;
        bool missing = false;
        // Tests for a match and, on "--NAME VALUE", also moves `i` past the value, so it must be
        // called only where the option is allowed; the command is therefore tested first in each
        // condition. The equals sign is part of the comparison, so "--frames" does not match
        // "--frame".
        const auto valued = [&](const std::string& name) {
            missing = false;
            if (arg == name) {
                // Still counts as a match when the value is absent, so that the caller can say the
                // option needs a value instead of calling it unknown.
                missing = i + 1 >= argc;
                if (!missing) value = argv[++i];
                return true;
            }
            if (arg.compare(0, name.size() + 1, name + "=") != 0) return false;
            value = arg.substr(name.size() + 1);
            return true;
        };
        const auto needsValue = [&](const std::string& name) {
            return usageError(command, command + ": option '" + name + "' needs a value");
        };
        if (arg == "-q" || arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        if (command == "decode" && (arg == "--frames" || arg == "--raw")) {
            (arg == "--raw" ? options.frames.raw : options.frames.frames) = true;
            continue;
        }
        if (command == "decode" && valued("--frame")) {
            if (missing) return needsValue("--frame");
            // An empty value, from "--frame=", is refused here as not being a number.
            if (!parseFrameNumber(value, options.frames.only)) {
                return usageError(command,
                                  command + ": '" + value + "' is not a frame number (0, 1, ...)");
            }
            options.frameGiven = true;
            continue;
        }
        if (command == "decode" && valued("--format")) {
            if (missing) return needsValue("--format");
            if (value != "png" && value != "bmp") {
                return usageError(
                    command, command + ": '" + value + "' is not an output format (png or bmp)");
            }
            options.format = value;
            continue;
        }
        if (command == "encode" && arg == "--no-optimize") {
            options.animation.plain = true;
            options.animationGiven = true;
            continue;
        }
        if (command == "encode" && (valued("--delay") || valued("--loop"))) {
            // Either name may have matched, and `arg` is unchanged by the lambda, so its first
            // seven characters tell which one it was.
            const bool delay = arg.compare(0, 7, "--delay") == 0;
            if (missing) return needsValue(delay ? "--delay" : "--loop");
            unsigned number = 0;
            // The words belong to --loop alone: "--delay once" goes on to parseWord and is
            // refused.
            if (!delay && (value == "once" || value == "forever")) {
                // Loops of -1 mean played once and 0 means for ever, so "--loop 0" and "--loop
                // forever" store the same number, while "--loop 3" stores 3.
                options.animation.loops = value == "once" ? -1 : 0;
            } else if (!parseWord(value, number)) {
                return usageError(command,
                                  command + ": '" + value + "' is not " +
                                      (delay ? "a delay in hundredths of a second (0 to 65535)"
                                             : "a loop count (0 to 65535), once or forever"));
            } else if (delay) {
                options.animation.delay = number;
            } else {
                options.animation.loops = static_cast<int>(number);
            }
            (delay ? options.animation.delayGiven : options.animation.loopsGiven) = true;
            options.animationGiven = true;
            continue;
        }
        // The colour options, and --fps.
        static constexpr const char* kColourOptions[] = {"--colours", "--dither", "--quality",
                                                         "--fps"};
        const char* colourOption = nullptr;
        for (const char* name : kColourOptions) {
            // Once a name has matched, `valued` must not run again: each call resets `missing`,
            // and the error for an absent value would be lost.
            if (command == "encode" && !colourOption && valued(name)) colourOption = name;
        }
        if (colourOption) {
            const std::string name = colourOption;
            if (missing) return needsValue(name);
            dvx::tool::ColourChoice& colours = options.colours;
            // Stays null when the value is accepted; otherwise it holds the end of the message
            // that is built once below for all four options.
            const char* wanted = nullptr;
            if (name == "--colours") {
                if (!parseBetween(value, 2, 256, colours.colours))
                    wanted = "a number of colours (2 to 256)";
            } else if (name == "--dither") {
                if (!parseDither(value, colours)) {
                    wanted =
                        "a dithering (none, fs, floyd-steinberg, sierra or ordered, the last "
                        "three with =STRENGTH, 1 to 100)";
                }
            } else if (name == "--quality") {
                if (!parseBetween(value, 1, 100, colours.quality)) wanted = "a quality (1 to 100)";
            } else if (!parseBetween(value, 1, 100, options.animation.fps)) {
                wanted = "a number of frames a second (1 to 100)";
            }
            if (wanted) {
                return usageError(command,
                                  command + ": '" + value + "' is not " + std::string(wanted));
            }
            // --fps only drops frames, so it does not force the pictures to be reduced to a
            // palette as the colour options do.
            if (name != "--fps") colours.reduce = true;
            continue;
        }
        if (command == "encode" && valued("--timing-from")) {
            // Empty means not given in the animation settings, so "--timing-from=" has to be
            // refused rather than stored.
            if (missing || value.empty()) return needsValue("--timing-from");
            options.animation.timingFrom = value;
            options.animationGiven = true;
            continue;
        }
        // Options with a value: "-o X", "-oX", "--output X", "--output=X".
        struct Valued {
            const char* shortName;
            const char* longName;
        };
        static constexpr Valued kValued[] = {
            {"-o", "--output"}, {"-d", "--directory"}, {"-j", "--jobs"}};
        std::string jobsText;
        // Same order as kValued, since one index serves both arrays. The jobs value goes through a
        // string first because it still has to be parsed as a number.
        std::string* targets[] = {&options.output, &options.directory, &jobsText};
        std::string* target = nullptr;
        std::string name;
        value.clear();
        bool haveValue = false;
        // Stops at the first match. With "-o out.gif" the value is still to be fetched, while
        // "-oout.gif" and "--output=out.gif" bring it along and set `haveValue`.
        for (int k = 0; k < 3 && !target; ++k) {
            const std::string shortName = kValued[k].shortName;
            const std::string longName = kValued[k].longName;
            if (arg == shortName || arg == longName) {
                // The spelling the user typed is kept for the message about a missing value.
                name = arg;
            } else if (arg.compare(0, 2, shortName) == 0 && arg[1] != '-') {
                name = shortName;
                value = arg.substr(2);
                haveValue = true;
            } else if (arg.compare(0, longName.size() + 1, longName + "=") == 0) {
                name = longName;
                value = arg.substr(longName.size() + 1);
                haveValue = true;
            } else {
                continue;
            }
            target = targets[k];
        }
        // Each option known to this command has been tried by now.
        if (!target) return usageError(command, command + ": unknown option '" + arg + "'");
        if (!haveValue) {
            // The next argument is taken whatever it starts with, which is what lets "-o -" name
            // standard output.
            if (i + 1 >= argc) return needsValue(name);
            value = argv[++i];
        }
        // Refusing an empty value here lets the rest of the program read an empty output or
        // directory as not given.
        if (value.empty()) return needsValue(name);
        if (target == &jobsText) {
            if (!parseJobs(value, options.jobs)) {
                return usageError(command, command + ": '" + value +
                                               "' is not a number of jobs (1 to " +
                                               std::to_string(kMaxJobs) + ")");
            }
        } else {
            *target = value;
        }
    }
    // Exit statuses are 0 or more, so callers return a result of 0 or more at once; 0 after help
    // or version also ends the run.
    return -1;
}

// IN with its extension (if any) replaced by `extension`.
std::string withExtension(const std::string& path, const char* extension) {
    // A dot counts only after the first character of the last path component. With ".bmp",
    // "a/b.gif" gives "a/b.bmp", "dir.x/pic" gives "dir.x/pic.bmp" and ".hidden" gives
    // ".hidden.bmp". An empty extension gives the bare stem.
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    const std::string stem =
        dot != std::string::npos && dot > nameStart ? path.substr(0, dot) : path;
    return stem + extension;
}

// A path that ends in a slash would give an empty name; runConversion has refused such inputs
// before it calls this.
std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs in a fixed order: parse, refuse bad combinations, work out an output for each input, refuse
// clashes, then make the directory and convert. Each usage error comes before the directory is
// made, so a mistyped command leaves the disk as it was.
int runConversion(Direction direction, int argc, char** argv) {
    const std::string command = direction == Direction::Decode ? "decode" : "encode";
    Options options;
    // Help and version return 0 here, bad options 2; only -1 goes on.
    if (int status = parseOptions(command, argc, argv, true, options); status >= 0) return status;
    // PNG when asked for, or when the output's name ends in .png; BMP otherwise.
    std::string outputEnding = options.output.substr(
        options.output.size() - std::min<std::size_t>(4, options.output.size()));
    // The cast is needed because tolower is undefined for a negative char, which a byte of a UTF-8
    // name can be.
    for (char& c : outputEnding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // --format wins over the name: "-o x.png --format bmp" writes a BMP. Without it, "x.PNG"
    // selects PNG because the ending has been lowered. An output shorter than four characters,
    // such as "-", is compared whole and does not match.
    options.frames.png = options.format.empty() ? outputEnding == ".png" : options.format == "png";
    const char* extension = direction == Direction::Encode ? ".gif"
                            : options.frames.png           ? ".png"
                                                           : ".bmp";

    if (options.inputs.empty()) return usageError(command, command + ": no input files");
    dvx::tool::FrameChoice& frames = options.frames;
    // This test must run before --frame K sets `frames.frames` below, or each use of --frame would
    // look like both options together.
    if (frames.frames && options.frameGiven) {
        return usageError(command, command + ": --frames and --frame cannot be used together");
    }
    if (frames.raw && !frames.frames && !options.frameGiven) {
        return usageError(command, command + ": --raw needs --frames or --frame K");
    }
    if (frames.frames && options.output == dvx::tool::kStandardOutput) {
        return usageError(command, command +
                                       ": --frames writes a file a frame; it cannot "
                                       "write to standard output (use --frame K)");
    }
    // From here on a single frame is handled as --frames limited to one number. With -o the name
    // is then used exactly as given; without it, it is built from the input's stem.
    if (options.frameGiven) {
        frames.frames = true;
        frames.exactOutput = !options.output.empty();
    }
    if (!options.output.empty() && !options.directory.empty()) {
        return usageError(command, command + ": -o and -d cannot be used together");
    }
    // One animation of every input: with -o FILE and several inputs, or with an
    // animation option.
    if (direction == Direction::Encode &&
        (options.animationGiven || (!options.output.empty() && options.inputs.size() > 1))) {
        if (!options.directory.empty()) {
            return usageError(command, command +
                                           ": -d writes a GIF for each input; an animation is "
                                           "one file: name it with -o FILE");
        }
        // Reached only through an animation option, as several inputs alone lead here only when -o
        // was given.
        if (options.output.empty()) {
            return usageError(command, command +
                                           ": --delay, --loop, --timing-from and --no-optimize "
                                           "make one animation of the inputs: name it with -o "
                                           "FILE");
        }
        // Standard input can be consumed once, and the timing file is one more place it can be
        // named: "encode - --timing-from -" counts 2 and is refused.
        std::size_t fromStandardInput = 0;
        for (const std::string& input : options.inputs) {
            if (input.empty() || input.back() == '/') {
                return usageError(command, command + ": '" + input + "' is not a file name");
            }
            if (input == dvx::tool::kStandardInput) ++fromStandardInput;
        }
        if (options.animation.timingFrom == dvx::tool::kStandardInput) ++fromStandardInput;
        if (fromStandardInput > 1) {
            return usageError(command, command + ": standard input (-) can be read only once");
        }
        if (options.output == dvx::tool::kStandardOutput && isatty(STDOUT_FILENO)) {
            return usageError(command, command +
                                           ": standard output is a terminal; not writing an "
                                           "image to it");
        }
        // Comes before the encoder runs, so the cleanup is in place by the time an output is
        // written.
        dvx::tool::installOutputCleanup();
        // An animation is one job, so the value of -j sets the threads working on its frames and
        // not a number of files.
        options.colours.threads = options.jobs ? options.jobs : dvx::tool::availableCores();
        options.colours.quiet = options.quiet;
        return dvx::tool::encodeAnimation(options.inputs, options.output, options.animation,
                                          options.colours);
    }
    // Only decode gets here with several inputs and -o: for encode that combination has already
    // been taken as an animation.
    if (!options.output.empty() && options.inputs.size() > 1) {
        return usageError(command,
                          command + ": -o names one output; use -d DIR for several inputs");
    }
    for (const std::string& input : options.inputs) {
        if (input.empty() || input.back() == '/') {
            return usageError(command, command + ": '" + input + "' is not a file name");
        }
        // Standard input has no name from which an output could be derived. As -o and -d exclude
        // each other, this also refuses "-" together with -d.
        if (input == "-" && options.output.empty()) {
            return usageError(command,
                              command + ": reading standard input needs -o FILE (or -o -)");
        }
    }
    if (options.output == dvx::tool::kStandardOutput && isatty(STDOUT_FILENO)) {
        return usageError(command,
                          command + ": standard output is a terminal; not writing an image to it");
    }

    std::vector<dvx::tool::Task> tasks;
    // Trailing slashes are stripped so that joining adds exactly one, but a lone "/" stays:
    // "out//" becomes "out".
    std::string folder = options.directory;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const std::string& input : options.inputs) {
        std::string output;
        // Frames are named after a stem: the name without its extension.
        const char* ending = frames.frames ? "" : extension;
        // At most one input is left when -o is given. For --frames the name loses its extension
        // and serves as a stem, "f.png" giving "f"; with --frame K it is used as it stands.
        if (!options.output.empty()) {
            output = frames.frames && !frames.exactOutput ? withExtension(options.output, "")
                                                          : options.output;
        } else if (!folder.empty()) {
            // The root is replaced by nothing so that the join gives "/a.bmp" and not "//a.bmp".
            // Only the last component of the input is used, so inputs from different directories
            // can end up with one output name.
            output = (folder == "/" ? "" : folder) + "/" + baseName(withExtension(input, ending));
        } else {
            output = withExtension(input, ending);
        }
        tasks.push_back({input, output});
    }

    // Two inputs must not race for one output.
    std::map<std::string, const std::string*> outputs;
    // With "-d out", x/a.gif and y/a.gif both lead to out/a.bmp. The normal form also catches
    // spellings such as "./a.bmp" and "a.bmp". It works on the text alone, so links are not
    // followed.
    for (const dvx::tool::Task& task : tasks) {
        const std::string key = std::filesystem::path(task.output).lexically_normal().string();
        // Holding a pointer to the task's input is fine because `tasks` does not change while the
        // map lives. emplace keeps an existing entry, so `it` leads to the earlier input and the
        // message can name both.
        auto [it, fresh] = outputs.emplace(key, &task.input);
        if (!fresh) {
            // In this mode the output is only a stem, so the message adds "-NNN" and the extension
            // to show what the files would be called.
            const bool stem = frames.frames && !frames.exactOutput;
            return usageError(command, command + ": " + *it->second + " and " + task.input +
                                           " would both be written to " + task.output +
                                           (stem ? std::string("-NNN") + extension : ""));
        }
    }

    if (!folder.empty()) {
        std::error_code error;
        // Makes missing parents too, and a directory that is already there is no error, so
        // repeated runs into one directory work.
        std::filesystem::create_directories(folder, error);
        if (error || !std::filesystem::is_directory(folder)) {
            dvx::tool::printError(folder, "could not make the output directory" +
                                              (error ? ": " + error.message() : std::string()));
            // A failure on the disk and not bad usage, hence 1 instead of 2.
            return 1;
        }
    }

    dvx::tool::installOutputCleanup();
    // From here on `jobs` is the value given, from 1 to kMaxJobs, or the number of available
    // cores.
    const unsigned jobs = options.jobs ? options.jobs : dvx::tool::availableCores();
    options.colours.quiet = options.quiet;
    // With one file there is nothing to run side by side, so the jobs become threads inside the
    // conversion. In a batch they are the number of files handled at a time, and `colours.threads`
    // keeps its default, which avoids multiplying the two.
    if (tasks.size() == 1) {
        // A stream's frames on every thread asked for.
        options.colours.threads = jobs;
        return dvx::tool::runSingle(direction, tasks.front(), frames, options.animation,
                                    options.colours);
    }
    return dvx::tool::runBatch(direction, tasks, jobs, options.quiet, frames, options.animation,
                               options.colours);
}

// Passes false for `conversion`, so parseOptions accepts only inputs, "--", help and version.
int runInfo(int argc, char** argv) {
    Options options;
    if (int status = parseOptions("info", argc, argv, false, options); status >= 0) return status;
    if (options.inputs.empty()) return usageError("info", "info: no files");
    bool allDescribed = true;
    // A file that fails does not stop the others; it only turns the final status into 1.
    for (const std::string& path : options.inputs) {
        if (!dvx::tool::describeFile(path, stdout)) allDescribed = false;
    }
    // The output is buffered, so a failed write, on a full disk for example, may show up only at
    // this flush. Without the check a truncated report could end with status 0.
    if (std::fflush(stdout) != 0) {
        dvx::tool::printError("", "could not write standard output");
        return 1;
    }
    return allDescribed ? 0 : 1;
}

}  // namespace

// Only the first argument selects the command, so options such as --help and --version are matched
// here only when they stand first; after a command they belong to its own parser.
int main(int argc, char** argv) {
    // Without this test argv[1] would be the null pointer that ends the arguments, from which no
    // string can be made.
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return 2;
    }
    const std::string command = argv[1];
    // Skips the program name and the command, so index 0 in parseOptions is the first argument
    // after the command.
    if (command == "decode") return runConversion(Direction::Decode, argc - 2, argv + 2);
    if (command == "encode") return runConversion(Direction::Encode, argc - 2, argv + 2);
    if (command == "info") return runInfo(argc - 2, argv + 2);
    if (command == "-h" || command == "--help") {
        std::fputs(kMainHelp, stdout);
        return 0;
    }
    if (command == "help") {
        // A missing topic and an empty one both lead to the main help. Arguments after the topic
        // are ignored.
        const std::string topic = argc > 2 ? argv[2] : "";
        if (topic.empty()) {
            std::fputs(kMainHelp, stdout);
        } else if (topic == "decode") {
            std::fputs(kDecodeHelp, stdout);
        } else if (topic == "encode") {
            std::fputs(kEncodeHelp, stdout);
        } else if (topic == "info") {
            std::fputs(kInfoHelp, stdout);
        } else if (topic == "help" || topic == "-h" || topic == "--help") {
            std::fputs(kHelpHelp, stdout);
        } else {
            // The command is passed as empty because the mistake concerns the program as a whole
            // and not one command.
            return usageError("", "no command '" + topic + "'");
        }
        return 0;
    }
    if (command == "-V" || command == "--version") {
        printVersion();
        return 0;
    }
    // Decides only the wording, as both cases end with status 2. A lone "-" is reported as a
    // command that does not exist.
    if (command.size() > 1 && command[0] == '-') {
        return usageError("", "unknown option '" + command + "'");
    }
    return usageError("", "no command '" + command + "'");
}
