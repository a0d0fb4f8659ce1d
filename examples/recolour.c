/* The library's own API from C: reads a GIF (a file name, or - for standard input),
 * swaps two colours of its palette and writes the picture back out as a GIF.
 *
 *   recolour IN.gif OUT.gif
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dorvex.h"

/* Standard input as a stream: the decoder reads it front to back, once. */
static ptrdiff_t read_stdin(void* user, void* buffer, size_t size) {
    size_t got = fread(buffer, 1, size, (FILE*)user);
    return got == 0 && ferror((FILE*)user) ? -1 : (ptrdiff_t)got;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: recolour IN.gif OUT.gif\n");
        return 2;
    }
    dorvex_decoder* decoder = dorvex_decoder_new();
    dorvex_encoder* encoder = dorvex_encoder_new();
    if (!decoder || !encoder) return 1;

    int status = strcmp(argv[1], "-") == 0 ? dorvex_decoder_set_stream(decoder, read_stdin, stdin)
                                           : dorvex_decoder_set_file(decoder, argv[1]);
    /* The init function sets the size: which fields this program knows. */
    dorvex_image_info info = dorvex_image_info_init();
    if (status == DORVEX_OK) status = dorvex_decoder_get_info(decoder, &info);

    uint8_t* pixels = NULL;
    if (status == DORVEX_OK) {
        /* The palette indices, top line first, lines packed. */
        size_t size = (size_t)info.width * info.height;
        pixels = malloc(size ? size : 1);
        status = pixels ? dorvex_decoder_decode_indices(decoder, pixels, size, info.width, 0)
                        : DORVEX_ERR_NO_MEMORY;
    }
    if (status == DORVEX_DAMAGED) {
        dorvex_damage damage = dorvex_damage_init();
        dorvex_decoder_get_damage(decoder, &damage);
        fprintf(stderr, "%s: damaged after %u lines, kept what was there\n", argv[1],
                (unsigned)damage.line);
        status = DORVEX_OK;
    }
    if (status == DORVEX_OK) {
        uint8_t first[4];
        memcpy(first, info.palette, 4);
        memcpy(info.palette, info.palette + 4, 4);
        memcpy(info.palette + 4, first, 4);

        dorvex_picture picture = dorvex_picture_init();
        picture.width = info.width;
        picture.height = info.height;
        picture.bits_per_pixel = 8; /* a 256-entry table: every index has a colour */
        picture.pixels = pixels;
        picture.stride = info.width;
        picture.bottom_up = 0;
        picture.palette = info.palette;
        status = dorvex_encoder_encode_file(encoder, &picture, argv[2]);
    }
    if (status != DORVEX_OK) fprintf(stderr, "recolour: %s\n", dorvex_status_text(status));

    free(pixels);
    dorvex_encoder_free(encoder);
    dorvex_decoder_free(decoder);
    return status == DORVEX_OK ? 0 : 1;
}
