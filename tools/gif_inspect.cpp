// SPDX-License-Identifier: MIT
#include "gif_inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace dvx::tool {
namespace {

// Walks the blocks of a GIF without decoding pixels and puts what it finds, or where the data ran
// out, into a record or a sentence. Both walks, the full inspection and the shorter search for a
// truncation, draw on a reader whose position moves only forward, so the fields must be consumed
// in file order: header, global colour table, then blocks. A file that breaks off after its
// signature still counts as a GIF, and the break is described in the result. The remaining
// functions turn the decoder's damage records and limits into message text.
constexpr int kImageSeparator = 0x2C;
constexpr int kExtensionIntroducer = 0x21;
constexpr int kTrailer = 0x3B;

// Bytes of a file in order, through a buffer, counting where it is.
class Reader {
  public:
    // Serves `count` bytes already read from `f` first (and nothing more when `f` is
    // null).
    Reader(std::FILE* f, const std::uint8_t* bytes, std::size_t count) : file_(f) {
        std::memcpy(buffer_, bytes, std::min(count, sizeof buffer_));
        end_ = std::min(count, sizeof buffer_);
    }

    // Gives 0 to 255, or -1 at the end, so a 0xFF byte can't be mistaken for the end. The offset
    // moves only when a byte is delivered.
    int byte() {
        if (pos_ == end_ && !fill()) return -1;
        ++offset_;
        return buffer_[pos_++];
    }
    // Reads up to `count` bytes; the number read.
    std::size_t read(std::uint8_t* dst, std::size_t count) {
        std::size_t done = 0;
        // A request may span refills: with 5 bytes left in the buffer, a read of 13 copies 5,
        // refills and copies 8.
        while (done < count) {
            if (pos_ == end_ && !fill()) break;
            std::size_t n = std::min(count - done, end_ - pos_);
            // A null `dst` discards the bytes but still reads them, which is how skipping works on
            // input that can't seek.
            if (dst) std::memcpy(dst + done, buffer_ + pos_, n);
            pos_ += n;
            done += n;
        }
        // Short reads are counted too, so the offset stays true when the file ends inside a field.
        offset_ += done;
        return done;
    }
    bool skip(std::size_t count) { return read(nullptr, count) == count; }
    // Skips data sub-blocks up to the zero length that ends them; false when the
    // file ends first. `payload` gets the bytes the sub-blocks hold, those of a
    // sub-block the file cuts short among them.
    bool skipSubBlocks(std::uint64_t* payload = nullptr) {
        // The bytes 3, a, b, c, 0 add 3 to `payload` and leave the reader just behind the zero.
        for (;;) {
            const int length = byte();
            if (length < 0) return false;
            if (length == 0) return true;
            const std::size_t got = read(nullptr, static_cast<std::size_t>(length));
            if (payload) *payload += got;
            if (got != static_cast<std::size_t>(length)) return false;
        }
    }
    std::uint64_t offset() const { return offset_; }

  private:
    // Overwrites the buffer, so it may be called only once `pos_` has reached `end_`. On failure
    // both are 0, and the next read comes here again.
    bool fill() {
        pos_ = 0;
        end_ = file_ ? std::fread(buffer_, 1, sizeof buffer_, file_) : 0;
        return end_ > 0;
    }

    std::FILE* file_;
    std::uint8_t buffer_[65536];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
};

// GIF stores 16-bit values low byte first: 0x40 0x01 is 320.
unsigned word(const std::uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// Control and non-ASCII bytes become '?', so text taken from the file can't disturb the messages
// it is put into.
std::string printable(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
    return s;
}

// Reads the 13 bytes of header and logical screen descriptor. False with `reason`
// when the file is not a GIF; `complete` says whether all 13 were there.
bool readHead(Reader& in, std::uint8_t head[13], bool& complete, std::string& reason) {
    const std::size_t got = in.read(head, 13);
    // The length is tested first because `head` is not initialised: only the first `got` bytes may
    // be looked at.
    if (got < 3 || std::memcmp(head, "GIF", 3) != 0) {
        reason = got >= 2 && head[0] == 'B' && head[1] == 'M'
                     ? "not a GIF file (it is a BMP file: use 'dorvex encode')"
                     : "not a GIF file";
        return false;
    }
    complete = got == 13;
    return true;
}

// A linear search over a vector rather than a map, which keeps the names in the order they were
// first met.
void countExtension(GifInfo& info, const std::string& name) {
    for (auto& [known, count] : info.extensions) {
        if (known == name) {
            ++count;
            return;
        }
    }
    info.extensions.emplace_back(name, 1);
}

// The name of the extension with `label`. For an application extension it reads the
// first sub-block; `ended` is set when that was already the terminator.
std::string extensionName(int label, Reader& in, bool& ok, bool& ended) {
    ok = true;
    ended = false;
    switch (label) {
        case 0xF9:
            return "graphic control";
        case 0xFE:
            return "comment";
        case 0x01:
            return "plain text";
        case 0xFF: {
            // The first sub-block holds the application's identifier and code.
            const int length = in.byte();
            // Zero is the terminator and leaves `ok` true; -1 is the end of the file. Either way
            // the caller must not skip sub-blocks afterwards, or it would take the following block
            // for extension data.
            if (length <= 0) {
                ok = length == 0;
                ended = true;
                return "application";
            }
            // 255 is the most a length byte can announce, so the read below fits.
            std::uint8_t id[255];
            if (in.read(id, static_cast<std::size_t>(length)) != std::size_t(length)) {
                ok = false;
                return "application";
            }
            // The identifier is 8 bytes and the code 3; anything longer in the sub-block is read
            // but not shown.
            return "application " + printable(id, std::min(length, 11));
        }
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "unknown 0x%02X", label);
            return text;
        }
    }
}

}  // namespace

namespace {

// The walk itself; it stops right behind the trailer, or where the file ends or
// its blocks go wrong (a byte that starts no block, once an image has been met).
bool walkGif(Reader* in, GifInfo& info, std::string& reason) {
    std::uint8_t head[13];
    bool complete = false;
    if (!readHead(*in, head, complete, reason)) return false;
    // A successful readHead has consumed at least 3 bytes, so the subtraction can't wrap. A file
    // of 5 bytes gives a version of 2 characters.
    info.version = printable(head + 3, std::min<std::size_t>(3, in->offset() - 3));
    if (!complete) {
        info.problem = "file ends inside the GIF header";
        return true;
    }
    info.screenWidth = word(head + 6);
    info.screenHeight = word(head + 8);
    info.background = head[11];
    info.aspect = head[12];
    if (head[10] & 0x80) {
        // The low three bits n stand for 2^(n+1) entries: 7 gives 2 << 7 = 256 colours, 768 bytes.
        info.globalColours = 2u << (head[10] & 7);
        if (!in->skip(3 * info.globalColours)) {
            info.problem = "file ends inside the global colour table";
            return true;
        }
    }

    for (;;) {
        // Taken before the byte is read, so a stray byte is reported at its own offset.
        const std::uint64_t at = in->offset();
        const int b = in->byte();
        if (b < 0) {
            info.problem = "file ends without a trailer";
            break;
        }
        if (b == kTrailer) {
            info.trailer = true;
            break;
        }
        if (b == kExtensionIntroducer) {
            const int label = in->byte();
            bool ok = label >= 0;
            if (ok) {
                bool ended = false;
                countExtension(info, extensionName(label, *in, ok, ended));
                if (ok && !ended) ok = in->skipSubBlocks();
            }
            if (!ok) {
                info.problem = "file ends inside an extension block";
                break;
            }
            continue;
        }
        if (b == kImageSeparator) {
            const std::string which = "image " + std::to_string(info.images + 1);
            std::uint8_t d[9];
            if (in->read(d, 9) != 9) {
                info.problem = "file ends inside the descriptor of " + which;
                break;
            }
            // Counted only once the descriptor is whole, which is why `which` above adds 1.
            ++info.images;
            GifImageInfo image;
            image.left = word(d);
            image.top = word(d + 2);
            image.width = word(d + 4);
            image.height = word(d + 6);
            image.interlaced = (d[8] & 0x40) != 0;
            if (d[8] & 0x80) image.localColours = 2u << (d[8] & 7);
            // Without a local table this skips 0 bytes and succeeds.
            bool ok = in->skip(3 * image.localColours);
            // -1 stands for a table cut short as well as a missing code size, so one test covers
            // both.
            const int codeSize = ok ? in->byte() : -1;
            ok = codeSize >= 0;
            image.codeSize = ok ? static_cast<unsigned>(codeSize) : 0;
            if (ok) ok = in->skipSubBlocks(&image.dataBytes);
            // Stored before `ok` is checked, so a first image that is cut short still reports its
            // size and the data bytes present.
            if (info.images == 1) info.first = image;
            if (!ok) {
                info.problem = "file ends inside the data of " + which;
                break;
            }
            continue;
        }
        if (info.images == 0) {
            // Passed over: the next byte is read as the start of a block.
            if (info.strayBeforeImage++ == 0) info.strayBeforeImageOffset = at;
            continue;
        }
        char text[96];
        std::snprintf(text, sizeof text, "byte 0x%02X at offset %llu starts no block", b,
                      static_cast<unsigned long long>(at));
        info.problem = text;
        info.stray = b;
        info.strayOffset = at;
        break;
    }
    return true;
}

}  // namespace

bool inspectGif(std::FILE* file, const std::uint8_t* start, std::size_t startBytes,
                std::uint64_t fileBytes, GifInfo& info, std::string& reason) {
    info = GifInfo{};
    auto in = std::make_unique<Reader>(file, start, startBytes);
    if (!walkGif(in.get(), info, reason)) return false;
    // Must be taken before the drain below moves the offset on.
    const std::uint64_t walked = in->offset();
    if (fileBytes == 0) {
        // A stream: its length is what it holds.
        while (in->skip(65536)) {
        }
        fileBytes = in->offset();
    }
    info.fileBytes = fileBytes;
    // With a trailer, `walked` is the offset right behind it. The comparison keeps the unsigned
    // difference from wrapping.
    if (info.trailer && fileBytes > walked) info.bytesAfterTrailer = fileBytes - walked;
    return true;
}

std::string damageWhat(const dorvex_damage& damage, bool* lines) {
    if (lines) *lines = damage.kind == DORVEX_DAMAGE_CUT || damage.kind == DORVEX_DAMAGE_BAD_CODE;
    const std::string line = std::to_string(damage.line);
    switch (damage.kind) {
        case DORVEX_DAMAGE_CUT:
            return "cut short at line " + line;
        case DORVEX_DAMAGE_BAD_CODE:
            return "a code beyond the table at line " + line;
        case DORVEX_DAMAGE_NO_DATA:
            return "no image data";
        case DORVEX_DAMAGE_CODE_SIZE:
            return "minimum code size " + std::to_string(damage.code_size);
        default:
            return "damaged image data";
    }
}

std::string walkEnd(const dorvex_damage& end, std::uint32_t frames) {
    // Frames are numbered from 0, so 3 frames end at frame 2; the test keeps 0 frames from
    // wrapping.
    const std::string last = "frame " + std::to_string(frames > 0 ? frames - 1 : 0);
    return end.kind == DORVEX_DAMAGE_STRAY
               ? "the walk ends after " + last + " at a byte that starts no block"
               : "the file ends after " + last + ", before its trailer";
}

std::string budgetText() {
    return "decoding it would take the walk past the decoder's budget of " +
           std::to_string(DORVEX_DEFAULT_MAX_WALK_PIXELS) +
           " pixels (each frame decoded counts its rectangle, and each frame written whole the "
           "canvas too)";
}

std::string explainTruncation(const std::uint8_t* data, std::size_t size) {
    std::string reason;
    // With no file behind it, the reader ends where `data` ends.
    auto in = std::make_unique<Reader>(nullptr, data, size);
    std::uint8_t head[13];
    bool complete = false;
    if (!readHead(*in, head, complete, reason)) return reason;
    if (!complete) return "file ends inside the GIF header";
    if ((head[10] & 0x80) && !in->skip(3 * (2u << (head[10] & 7)))) {
        return "file ends inside the global colour table";
    }
    for (;;) {
        const int b = in->byte();
        if (b < 0) return "file ends before the image data";
        if (b == kTrailer) return "no image in file";
        if (b == kImageSeparator) break;
        // Any other byte falls through to the next turn of the loop and is passed over.
        if (b == kExtensionIntroducer && (in->byte() < 0 || !in->skipSubBlocks())) {
            return "file ends before the image data";
        }
    }
    std::uint8_t d[9];
    if (in->read(d, 9) != 9) return "file ends inside the image descriptor";
    if ((d[8] & 0x80) && !in->skip(3 * (2u << (d[8] & 7)))) {
        return "file ends inside the local colour table";
    }
    // Everything up to the image's colour table is there, so the end lies further on than this
    // search looks.
    return "";
}

}  // namespace dvx::tool
