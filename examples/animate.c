/* Making an animation from C: a ball rolling over a striped floor, written frame by
 * frame. Every frame is given whole, as a program draws it; the encoder writes each
 * as the rectangle that changed, and a reader shows exactly the frames drawn.
 *
 *   animate OUT.gif
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "dorvex.h"

enum { WIDTH = 160, HEIGHT = 90, FRAMES = 24 };

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: animate OUT.gif\n");
        return 2;
    }
    /* 16 colours as RGBQUADs (blue, green, red, 0): a floor of two greys, a sky of
     * blues, and the ball in red. */
    uint8_t palette[16][4] = {{0}};
    for (int i = 0; i < 8; ++i) {
        palette[i][0] = (uint8_t)(255 - 8 * i);
        palette[i][1] = (uint8_t)(160 + 8 * i);
        palette[i][2] = (uint8_t)(100 + 8 * i);
    }
    memcpy(palette[8], (uint8_t[4]){110, 110, 110, 0}, 4);
    memcpy(palette[9], (uint8_t[4]){150, 150, 150, 0}, 4);
    memcpy(palette[10], (uint8_t[4]){30, 30, 220, 0}, 4);

    dorvex_encoder* encoder = dorvex_encoder_new();
    if (!encoder) return 1;
    dorvex_animation_options setup = dorvex_animation_options_init();
    setup.screen_width = WIDTH;
    setup.screen_height = HEIGHT;
    setup.loop_count = 0; /* for ever */
    setup.global_bits = 4;
    setup.global_palette = &palette[0][0];
    int status = dorvex_encoder_begin_animation_file(encoder, &setup, argv[1]);

    static uint8_t pixels[HEIGHT][WIDTH];
    dorvex_picture picture = dorvex_picture_init();
    picture.width = WIDTH;
    picture.height = HEIGHT;
    picture.bits_per_pixel = 4;
    picture.pixels = &pixels[0][0];
    picture.stride = WIDTH;
    picture.palette = &palette[0][0]; /* the global table: no local one */
    dorvex_frame_options frame = dorvex_frame_options_init();
    frame.delay = 6;        /* hundredths of a second */
    frame.transparent = -1; /* every pixel painted */

    for (int k = 0; k < FRAMES && status == DORVEX_OK; ++k) {
        const int cx = 12 + k * (WIDTH - 24) / (FRAMES - 1), cy = 60, r = 10;
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                const int dx = x - cx, dy = y - cy;
                uint8_t v = y < 70 ? (uint8_t)(y / 9) : (uint8_t)(8 + (x / 10 + y / 5) % 2);
                if (dx * dx + dy * dy <= r * r) v = 10;
                pixels[y][x] = v;
            }
        }
        status = dorvex_encoder_add_frame(encoder, &picture, &frame);
    }
    if (status == DORVEX_OK) {
        status = dorvex_encoder_finish_animation(encoder, NULL, NULL); /* renamed into place here */
    } else {
        dorvex_encoder_cancel_animation(encoder); /* the target is left as it was */
    }
    dorvex_encoder_free(encoder);
    if (status != DORVEX_OK) {
        fprintf(stderr, "animate: %s\n", dorvex_status_text(status));
        return 1;
    }
    return 0;
}
