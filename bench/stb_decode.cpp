// SPDX-License-Identifier: MIT
// stb_image, compiled here with its implementation and only its GIF reader.
//
// stbi_load gives the first frame composed on the logical screen as RGBA, so its
// work includes the palette lookup that the other decoders leave to the caller.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb/stb_image.h>

#include <string>

#include "codecs.h"

namespace bench {

int stbDecode(const char* path, std::size_t* outBytes) {
    int w = 0, h = 0, n = 0;
    stbi_uc* rgba = stbi_load(path, &w, &h, &n, 4);
    if (!rgba) return 0;
    if (outBytes) *outBytes = std::size_t(w) * std::size_t(h) * 4;
    stbi_image_free(rgba);
    return 1;
}

// Every pixel of the image must carry its palette colour at full opacity, or no
// opacity where it has the transparent index. Pixels of the screen outside the
// image are not looked at.
std::string checkStb(const std::string& path, const Picture& ref) {
    int w = 0, h = 0, n = 0;
    stbi_uc* rgba = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!rgba) return std::string("no image: ") + stbi_failure_reason();
    if (w != ref.screenWidth || h != ref.screenHeight) {
        stbi_image_free(rgba);
        return "screen " + std::to_string(w) + "x" + std::to_string(h);
    }
    std::string diff;
    long differing = 0;
    for (int y = 0; y < ref.height && ref.top + y < h; ++y) {
        if (!ref.rowDone[y]) continue;
        const int sy = ref.top + y;
        for (int x = 0; x < ref.width && ref.left + x < w; ++x) {
            const int index = ref.pixels[std::size_t(y) * ref.width + x];
            const stbi_uc* px = rgba + (std::size_t(sy) * w + ref.left + x) * 4;
            bool same = index == ref.transparent ? px[3] == 0
                                                 : px[3] == 255 && px[0] == ref.rgb[3 * index] &&
                                                       px[1] == ref.rgb[3 * index + 1] &&
                                                       px[2] == ref.rgb[3 * index + 2];
            if (!same && differing++ == 0) {
                diff = "pixel (" + std::to_string(x) + "," + std::to_string(y) +
                       ") is not the colour of index " + std::to_string(index);
            }
        }
    }
    if (differing > 1) diff += " (" + std::to_string(differing) + " pixels differ)";
    stbi_image_free(rgba);
    return diff;
}

}  // namespace bench
