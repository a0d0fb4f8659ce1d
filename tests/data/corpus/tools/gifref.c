/* SPDX-License-Identifier: MIT */
/* giflib's decoding of the first image of a GIF, written as NAME.ref (the layout is
 * in ../README.md): width, height, the 256-entry RGB table that applies to the image,
 * then its indices top row first, de-interlaced. Rows giflib does not finish stay 0.
 *
 *   gifref IN.gif OUT.ref     prints ok, empty, partial:N or fail (no OUT.ref then)
 *
 * Built against Debian's libgif-dev: cc -O2 gifref.c -lgif -o gifref */
#include <gif_lib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void put32(FILE* f, uint32_t v) {
    const unsigned char b[4] = {v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24};
    fwrite(b, 1, 4, f);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gifref IN.gif OUT.ref\n");
        return 2;
    }
    int error = 0;
    GifFileType* gif = DGifOpenFileName(argv[1], &error);
    if (!gif) {
        printf("fail E%d\n", error);
        return 1;
    }
    /* Walk to the first image descriptor, skipping extensions. */
    GifRecordType type;
    for (;;) {
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) goto failed;
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == TERMINATE_RECORD_TYPE) goto failed;
        if (type == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* block;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) goto failed;
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) goto failed;
        }
    }
    if (DGifGetImageDesc(gif) == GIF_ERROR) goto failed;

    const uint32_t w = (uint32_t)gif->Image.Width, h = (uint32_t)gif->Image.Height;
    unsigned char table[768] = {0};
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    for (int i = 0; map && i < map->ColorCount && i < 256; ++i) {
        table[3 * i] = map->Colors[i].Red;
        table[3 * i + 1] = map->Colors[i].Green;
        table[3 * i + 2] = map->Colors[i].Blue;
    }
    unsigned char* pixels = calloc((size_t)w * h + 1, 1);
    GifPixelType* line = malloc((size_t)w + 1);
    if (!pixels || !line) return 3;

    /* Rows in decode order: four passes when interlaced, each row kept only once
     * giflib has read it whole. */
    static const uint32_t start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    const int passes = gif->Image.Interlace ? 4 : 1;
    uint32_t done = 0;
    int complete = 1;
    for (int p = 0; p < passes && complete; ++p) {
        const uint32_t y0 = passes == 1 ? 0 : start[p], dy = passes == 1 ? 1 : step[p];
        for (uint32_t y = y0; y < h; y += dy) {
            if (DGifGetLine(gif, line, (int)w) == GIF_ERROR) {
                complete = 0;
                break;
            }
            memcpy(pixels + (size_t)y * w, line, w);
            ++done;
        }
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out) return 3;
    put32(out, w);
    put32(out, h);
    fwrite(table, 1, sizeof table, out);
    fwrite(pixels, 1, (size_t)w * h, out);
    fclose(out);
    if (w == 0 || h == 0)
        printf("empty\n");
    else if (complete)
        printf("ok\n");
    else
        printf("partial:%u E%d\n", done, gif->Error);
    DGifCloseFile(gif, &error);
    return 0;

failed:
    printf("fail E%d\n", gif->Error);
    DGifCloseFile(gif, &error);
    return 1;
}
