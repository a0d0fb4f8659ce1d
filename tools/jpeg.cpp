// SPDX-License-Identifier: MIT
#include "jpeg.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstring>

#include "bmp.h"
#include "console.h"
#include "convert.h"
#include "png.h"

namespace dvx::tool {
namespace {

// The library's errors, and its warnings of corrupt data, end the decode: they jump
// back to readJpeg with the message.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void stopDecoding(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    errors->manager.format_message(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void onMessage(j_common_ptr info, int level) {
    if (level < 0) stopDecoding(info);  // a warning: the data is corrupt
}

struct Decompression {
    jpeg_decompress_struct info{};
    ~Decompression() { jpeg_destroy_decompress(&info); }
};

}  // namespace

bool isJpeg(const std::uint8_t* file, std::size_t size) {
    return size >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

bool readJpeg(const std::uint8_t* file, std::size_t size, ReadBuffer& bitmap, std::string& reason) {
    // Nothing here with a destructor is made after setjmp, and the jump leaves only
    // the library's own frames.
    JpegErrors errors{};
    Decompression d;
    d.info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = stopDecoding;
    errors.manager.emit_message = onMessage;
    if (setjmp(errors.jump) != 0) {
        reason = std::string("not a valid JPEG file: ") + errors.message;
        return false;
    }
    jpeg_create_decompress(&d.info);
    jpeg_mem_src(&d.info, file, static_cast<unsigned long>(size));
    jpeg_read_header(&d.info, TRUE);
    const std::uint32_t width = d.info.image_width, height = d.info.image_height;
    if (std::uint64_t{width} * height > kMaxReadPixels) {
        reason = "the image is " + pixelsText(width, height) + ", more than the limit of " +
                 std::to_string(kMaxReadPixels) + " pixels";
        return false;
    }
    if (width > kMaxEncodeSide || height > kMaxEncodeSide) {
        reason = "the image is " + pixelsText(width, height) + "; a GIF's sides are at most " +
                 std::to_string(kMaxEncodeSide) + " pixels";
        return false;
    }
    d.info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&d.info);
    std::uint8_t* palette = nullptr;
    std::size_t rowBytes = 0;
    std::uint8_t* rows = makeBitmapFile(bitmap, width, height, 32, 0, palette, rowBytes);
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = rows + rowBytes * d.info.output_scanline;
        jpeg_read_scanlines(&d.info, &row, 1);
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

}  // namespace dvx::tool
