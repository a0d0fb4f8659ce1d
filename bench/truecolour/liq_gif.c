/* SPDX-License-Identifier: MIT */
/* The libimagequant peer of the true-colour benchmark: quantises each PNG given
 * with libimagequant at its default settings (speed 4, dithering 1.0, up to 256
 * colours) and writes each as a GIF of its own with giflib (one image, its own
 * colour table, no extensions).
 *
 *     liq_gif OUTDIR IN.png...      writes OUTDIR/<name of IN>.gif for each
 *
 * Build: cc -O2 liq_gif.c -o liq_gif -limagequant -lgif -lpng
 * An animation is put together from the frames by gifsicle afterwards. */
#include <gif_lib.h>
#include <libimagequant.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int write_gif(const char* path, const liq_palette* pal, const unsigned char* idx, int width,
                     int height) {
    int bits = 1;
    while ((1 << bits) < (int)pal->count) ++bits;
    GifColorType colours[256];
    memset(colours, 0, sizeof colours);
    for (unsigned i = 0; i < pal->count; ++i) {
        colours[i].Red = pal->entries[i].r;
        colours[i].Green = pal->entries[i].g;
        colours[i].Blue = pal->entries[i].b;
    }
    int err = 0;
    GifFileType* gif = EGifOpenFileName(path, false, &err);
    if (!gif) return -1;
    ColorMapObject* map = GifMakeMapObject(1 << bits, colours);
    int ok = map && EGifPutScreenDesc(gif, width, height, bits, 0, map) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, width, height, false, NULL) == GIF_OK;
    for (int y = 0; ok && y < height; ++y)
        ok = EGifPutLine(gif, (GifPixelType*)idx + (size_t)y * width, width) == GIF_OK;
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &err) != GIF_OK) ok = 0;
    return ok ? 0 : -1;
}

static int convert(const char* in, const char* outdir) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, in)) return -1;
    img.format = PNG_FORMAT_RGBA;
    size_t size = PNG_IMAGE_SIZE(img);
    unsigned char* rgba = malloc(size);
    unsigned char* idx = malloc((size_t)img.width * img.height);
    int rc = -1;
    if (rgba && idx && png_image_finish_read(&img, NULL, rgba, 0, NULL)) {
        liq_attr* attr = liq_attr_create();
        liq_image* image = liq_image_create_rgba(attr, rgba, (int)img.width, (int)img.height, 0);
        liq_result* res = NULL;
        if (image && liq_image_quantize(image, attr, &res) == LIQ_OK &&
            liq_write_remapped_image(res, image, idx, (size_t)img.width * img.height) == LIQ_OK) {
            const char* base = strrchr(in, '/');
            base = base ? base + 1 : in;
            char path[4096];
            size_t len = strlen(base);
            if (len > 4 && strcmp(base + len - 4, ".png") == 0) len -= 4;
            snprintf(path, sizeof path, "%s/%.*s.gif", outdir, (int)len, base);
            rc = write_gif(path, liq_get_palette(res), idx, (int)img.width, (int)img.height);
        }
        if (res) liq_result_destroy(res);
        if (image) liq_image_destroy(image);
        liq_attr_destroy(attr);
    } else {
        png_image_free(&img);
    }
    free(rgba);
    free(idx);
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: liq_gif OUTDIR IN.png...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i)
        if (convert(argv[i], argv[1]) != 0) {
            fprintf(stderr, "liq_gif: %s failed\n", argv[i]);
            return 1;
        }
    return 0;
}
