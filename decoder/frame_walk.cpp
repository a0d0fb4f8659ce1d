// SPDX-License-Identifier: MIT
// The images after the first: the data of an image that is not wanted is walked
// over without being expanded, and the data of one that was expanded is read on to
// its block terminator, so that the block walker finds the next image.
#include "decoder/gif_decoder.h"

namespace dvx::decoder {
namespace {

// Passes over `count` bytes; false when the input ends first.
bool skipBytes(InputStream& in, std::size_t count) {
    while (count > 0) {
        if (in.available() == 0 && !in.refill()) return false;
        const std::size_t n = in.available() < count ? in.available() : count;
        in.cursor += n;
        count -= n;
    }
    return true;
}

// Passes over sub-blocks up to the zero length; false when the input ends first.
bool skipToTerminator(InputStream& in) {
    for (;;) {
        const int length = in.getByte();
        if (length < 0) return false;
        if (length == 0) return true;
        if (!skipBytes(in, static_cast<std::size_t>(length))) return false;
    }
}

int endStatus(const InputStream& in, bool reached) {
    if (in.failed) return kReadFailed;
    return reached ? kOk : kTruncated;
}

}  // namespace

int skipImageData(DecoderState& s) {
    InputStream& in = s.in;
    // The minimum code size, then the sub-blocks.
    if (in.getByte() < 0) return endStatus(in, false);
    return endStatus(in, skipToTerminator(in));
}

int finishImageData(DecoderState& s) {
    InputStream& in = s.in;
    CodeReader& cr = s.codes;
    switch (cr.stream) {
        case CodeReader::Stream::Ended:
            return kOk;
        case CodeReader::Stream::Eof:
            return endStatus(in, false);
        case CodeReader::Stream::Open:
            break;
    }
    // The stage may hold bytes of the data not yet read as codes: they are spent
    // with it. What is left is the rest of the current sub-block and those after it.
    cr.stream = CodeReader::Stream::Ended;
    const bool reached = skipBytes(in, cr.blockBytesLeft) && skipToTerminator(in);
    cr.blockBytesLeft = 0;
    return endStatus(in, reached);
}

}  // namespace dvx::decoder
