/* The drop-in entry points from C: reads a GIF into a packed DIB and prints its
 * size and top-left pixel.
 *
 *   legacy_read IN.gif
 */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dorvex_legacy.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HGLOBAL h = GIF_FILE_TO_DIB(argv[1]);
    if (!h) return 1; /* the reason has been reported */

    const unsigned char* dib = (const unsigned char*)GlobalLock(h);
    int32_t width, height;
    memcpy(&width, dib + 4, 4);
    memcpy(&height, dib + 8, 4);
    const unsigned char* rows = dib + 40 + 4 * 256;   /* bottom row first */
    size_t stride = ((size_t)width + 3) & ~(size_t)3; /* rows padded to 4 bytes */
    printf("%dx%d, top-left pixel %d\n", (int)width, (int)height,
           height > 0 && width > 0 ? rows[(size_t)(height - 1) * stride] : 0);
    GlobalUnlock(h);
    GlobalFree(h); /* the block is the caller's */
    return 0;
}
