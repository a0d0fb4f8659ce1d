/* The frames of an animation from C: walks every frame of a GIF (a file name, or -
 * for standard input), prints what each frame says of itself and, given a stem,
 * writes each frame as the screen shows once it is drawn: STEM-000.bmp, ... as
 * 32-bit BMP files with alpha.
 *
 *   frames IN.gif [STEM]
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dorvex.h"

static ptrdiff_t read_stdin(void* user, void* buffer, size_t size) {
    size_t got = fread(buffer, 1, size, (FILE*)user);
    return got == 0 && ferror((FILE*)user) ? -1 : (ptrdiff_t)got;
}

static void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* A frame DIB behind the 14-byte header that makes it a BMP file: its pixels follow
 * the 124-byte BITMAPV5HEADER (the masks are inside it, and there is no colour
 * table). */
static int write_bmp(const char* path, const void* dib, size_t size) {
    uint8_t head[14] = {'B', 'M'};
    put32(head + 2, (uint32_t)(sizeof head + size));
    put32(head + 10, (uint32_t)sizeof head + 124);
    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    int ok = fwrite(head, 1, sizeof head, f) == sizeof head && fwrite(dib, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: frames IN.gif [STEM]\n");
        return 2;
    }
    const char* stem = argc == 3 ? argv[2] : NULL;
    dorvex_decoder* decoder = dorvex_decoder_new();
    if (!decoder) return 1;
    int status = strcmp(argv[1], "-") == 0 ? dorvex_decoder_set_stream(decoder, read_stdin, stdin)
                                           : dorvex_decoder_set_file(decoder, argv[1]);

    /* The init function sets the size: which fields this program knows. */
    dorvex_frame_info frame = dorvex_frame_info_init();
    int damaged = 0;
    while (status == DORVEX_OK &&
           (status = dorvex_decoder_next_frame(decoder, &frame)) == DORVEX_OK) {
        printf("frame %u: %ux%u at %u,%u, delay %u/100 s, disposal %d, transparent %d\n",
               frame.index, frame.width, frame.height, frame.left, frame.top, frame.delay,
               frame.disposal, frame.transparent);
        if (!stem) continue; /* the frame's data is walked over, not decoded */
        void* dib = NULL;
        size_t size = 0;
        int decoded = dorvex_decoder_decode_frame_dib(decoder, &dib, &size);
        if (decoded < 0) {
            status = decoded;
            break;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s-%03u.bmp", stem, frame.index);
        if (!write_bmp(path, dib, size)) {
            fprintf(stderr, "frames: could not write %s\n", path);
            status = DORVEX_ERR_WRITE;
        }
        dorvex_free(dib);
        if (decoded == DORVEX_DAMAGED) damaged = 1; /* and the walk ends */
    }

    dorvex_animation_info animation = dorvex_animation_info_init();
    if (status == DORVEX_END && dorvex_decoder_get_animation(decoder, &animation) == DORVEX_OK) {
        printf("%u frames on a %ux%u screen, loop count %d%s\n", animation.frames,
               animation.screen_width, animation.screen_height, animation.loop_count,
               animation.trailer ? "" : " (the walk ended before the trailer)");
        status = damaged || !animation.trailer ? DORVEX_DAMAGED : DORVEX_OK;
    } else {
        fprintf(stderr, "frames: %s\n", dorvex_status_text(status));
    }
    dorvex_decoder_free(decoder);
    return status == DORVEX_OK ? 0 : 1;
}
