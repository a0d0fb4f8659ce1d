/* SPDX-License-Identifier: MIT */
/* Checks of the library's own API (the dorvex_ functions) in DORVEX.dll, run on a
 * table of its functions however the table was filled: by the import library
 * (import_lib_test.c) or by GetProcAddress (dll_test.cpp). Both programs are built
 * for 32- and 64-bit Windows, so the functions are called with the calling
 * convention of the header on both. */
#ifndef DORVEX_TESTS_WINDOWS_API_CHECKS_H
#define DORVEX_TESTS_WINDOWS_API_CHECKS_H

#include "dorvex_legacy.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every dorvex_ function of the header, without its prefix. */
#define DORVEX_API_FUNCTIONS(X)       \
    X(status_text)                    \
    X(free)                           \
    X(decoder_new)                    \
    X(decoder_free)                   \
    X(decoder_set_max_pixels)         \
    X(decoder_set_file)               \
    X(decoder_set_memory)             \
    X(decoder_set_stream)             \
    X(decoder_get_info)               \
    X(decoder_decode_dib)             \
    X(decoder_decode_indices)         \
    X(decoder_get_damage)             \
    X(encoder_new)                    \
    X(encoder_free)                   \
    X(encoder_encode_file)            \
    X(encoder_encode_memory)          \
    X(encoder_encode_stream)          \
    X(encoder_begin_animation_file)   \
    X(encoder_begin_animation_memory) \
    X(encoder_begin_animation_stream) \
    X(encoder_add_frame)              \
    X(encoder_finish_animation)       \
    X(encoder_cancel_animation)       \
    X(decoder_get_animation)          \
    X(decoder_next_frame)             \
    X(decoder_decode_frame_indices)   \
    X(decoder_decode_frame_canvas)    \
    X(decoder_decode_frame_dib)       \
    X(decoder_set_max_walk_pixels)    \
    X(version)                        \
    X(reduce_colours)                 \
    X(encoder_encode_rgba_file)       \
    X(encoder_encode_rgba_memory)     \
    X(encoder_encode_rgba_stream)     \
    X(encoder_add_rgba_frame)

/* The functions, each of the type the header gives it (so of its calling convention),
 * and the two conversions of the drop-in face that the results are compared with. */
typedef struct ApiTable {
#define DORVEX_API_MEMBER(name) __typeof__(&dorvex_##name) name;
    DORVEX_API_FUNCTIONS(DORVEX_API_MEMBER)
#undef DORVEX_API_MEMBER
    __typeof__(&GIF_FILE_TO_DIB) gif_file_to_dib;
    __typeof__(&GIFENCODE) gifencode;
} ApiTable;

/* Runs every check on `api`, printing each failure with `label`; files are read from
 * `data_folder` (the corpus files of tests/windows/data) and written in `temp_folder`
 * (an existing, empty folder, left empty). `message_boxes` gives how many message
 * boxes the module has tried to show so far: none may come from a dorvex_ call.
 * Returns the number of failed checks. */
int run_api_checks(const ApiTable* api, const char* label, const char* data_folder,
                   const char* temp_folder, long (*message_boxes)(void));

/* Points the import of `function` from `dll` in `module`'s import table at
 * `replacement`; 0 when the module does not import it by name. */
int replace_module_import(HMODULE module, const char* dll, const char* function, void* replacement);

#ifdef __cplusplus
}
#endif

#endif /* DORVEX_TESTS_WINDOWS_API_CHECKS_H */
