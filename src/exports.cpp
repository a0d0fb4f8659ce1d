// The module's exported entry points. Each runs under the library lock on the one
// shared encoder or decoder state, so a call runs to completion before the next
// starts, whatever threads the host uses.
#include "decoder/gif_decoder.h"
#include "dorvex_legacy.h"
#include "encoder/gif_encoder.h"
#include "platform/platform.h"

namespace {

dvx::encoder::EncoderState& sharedEncoder() {
    static dvx::encoder::EncoderState state;
    return state;
}

dvx::decoder::DecoderState& sharedDecoder() {
    static dvx::decoder::DecoderState state;
    return state;
}

}  // namespace

extern "C" {

DORVEX_EXPORT int DORVEX_API GIFENCODE(const char* fileName, const void* dib) {
    dvx::platform::LibraryLock lock;
    return dvx::encoder::gifEncode(sharedEncoder(), fileName, dib);
}

DORVEX_EXPORT HGLOBAL DORVEX_API GIF_FILE_TO_DIB(const char* fileName) {
    dvx::platform::LibraryLock lock;
    return static_cast<HGLOBAL>(dvx::decoder::gifFileToDib(sharedDecoder(), fileName));
}

DORVEX_EXPORT int DORVEX_API WEP(int) {
    return 1;
}

DORVEX_EXPORT int DORVEX_API ___EXPORTEDSTUB(void) {
    return 0;
}

}  // extern "C"
