/* Writes a generated 8-bit picture as a GIF file, reads it back and compares.
 *
 *   write_sample [OUT.gif]     (default: sample.gif)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex_legacy.h"

enum { WIDTH = 320, HEIGHT = 200, COLOURS = 256, HEADER = 40 };

int main(int argc, char** argv) {
    const char* out = argc > 1 ? argv[1] : "sample.gif";
    size_t pixelsAt = HEADER + 4 * COLOURS;
    unsigned char* dib = calloc(1, pixelsAt + (size_t)WIDTH * HEIGHT);
    if (!dib) return 1;

    /* BITMAPINFOHEADER: size, width, height, planes, bits per pixel. */
    dib[0] = HEADER;
    dib[4] = WIDTH & 0xFF;
    dib[5] = WIDTH >> 8;
    dib[8] = HEIGHT & 0xFF;
    dib[9] = HEIGHT >> 8;
    dib[12] = 1;
    dib[14] = 8;
    for (int i = 0; i < COLOURS; ++i) { /* blue, green, red, reserved */
        dib[HEADER + 4 * i + 0] = (unsigned char)(255 - i);
        dib[HEADER + 4 * i + 1] = (unsigned char)(i / 2);
        dib[HEADER + 4 * i + 2] = (unsigned char)i;
    }
    /* Rings around the centre; rows are stored bottom-up, exactly WIDTH bytes each. */
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            int dx = x - WIDTH / 2, dy = y - HEIGHT / 2;
            dib[pixelsAt + (size_t)(HEIGHT - 1 - y) * WIDTH + x] =
                (unsigned char)((dx * dx + dy * dy) / 64);
        }
    }

    if (!GIFENCODE(out, dib)) {
        free(dib);
        return 1;
    }

    HGLOBAL back = GIF_FILE_TO_DIB(out);
    if (!back) {
        free(dib);
        return 1;
    }
    const unsigned char* read = GlobalLock(back);
    size_t stride = (WIDTH + 3) & ~3u;
    int same = 1;
    for (int row = 0; row < HEIGHT && same; ++row) {
        same = memcmp(read + HEADER + 4 * 256 + row * stride, dib + pixelsAt + row * WIDTH,
                      WIDTH) == 0;
    }
    printf("%s: %dx%d, 256 colours, %s\n", out, WIDTH, HEIGHT,
           same ? "reads back to the same pixels" : "READS BACK DIFFERENTLY");
    GlobalUnlock(back);
    GlobalFree(back);
    free(dib);
    return same ? 0 : 1;
}
