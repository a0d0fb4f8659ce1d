/*
 * dorvex: the drop-in face of the original module, for its callers.
 *
 *   GIFENCODE(file, dib)     writes a packed DIB held by the caller as a GIF89a file.
 *   GIF_FILE_TO_DIB(file)    reads the first image of a GIF file into a new packed DIB.
 *
 * Both write and read exactly what the dorvex_ functions of dorvex.h do for the same
 * picture and file. Their calls are serialised inside the library, so one runs to
 * completion before the next starts, and their failures are reported to the user
 * once, where they are found (on Windows in a message box, elsewhere through the
 * message handler below), after which the call returns 0.
 *
 * On Windows the memory blocks are the system's (<windows.h>: HGLOBAL, GlobalLock,
 * GlobalFree...). Elsewhere this header gives the few a caller needs, as
 * dorvex_global_ functions exported by the library, with the original names mapped
 * onto them so that a caller's source builds unchanged.
 */
#ifndef DORVEX_LEGACY_H
#define DORVEX_LEGACY_H

#include "dorvex.h"

#ifdef _WIN32
#include <windows.h>
#define DORVEX_API WINAPI
#else
#define DORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef _WIN32
/* Handle of a movable memory block. It is not the block's address: lock it to get that. */
typedef void* HGLOBAL;

/* Allocation flags; the library's blocks are always movable and zero-filled (0x0042). */
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u

/* Message styles used in reports: errors are 0x1010, notices about the decoder's
 * header block are 0x1040. */
#define MB_ICONHAND 0x0010u
#define MB_ICONASTERISK 0x0040u
#define MB_SYSTEMMODAL 0x1000u
#endif

/*
 * Writes the packed DIB at `dib` to the file `fileName` as a GIF89a file with one
 * global colour table of 2^biBitCount entries and one image.
 *
 * The DIB is only read: biWidth and biHeight (0..32767, rows stored bottom-up),
 * biBitCount (1..8), then 2^biBitCount RGBQUADs starting 40 bytes in, then one byte
 * per pixel with rows of exactly biWidth bytes (not padded to four).
 *
 * The file is written as dorvex_encoder_encode_file writes it, beside an existing file and
 * put in its place when complete, so that a failed write leaves the old file as it
 * was; where nothing can be made beside an existing file the caller may write (a
 * folder it may not write), that file is written in place.
 *
 * Returns 1 when the whole file was written; 0 when the file could not be created
 * or is read-only ("error: could not open output file"), a write failed ("Error
 * writing to gif file"), or the header is outside the range above (no file is
 * created then).
 */
DORVEX_EXPORT int DORVEX_API GIFENCODE(const char* fileName, const void* dib);

/*
 * Reads the first image of the GIF file `fileName` and returns the handle of a new
 * movable global block holding a packed DIB: BITMAPINFOHEADER (8 bits per pixel,
 * positive height), 256 RGBQUADs and the rows bottom-up, each padded to four bytes.
 *
 * The block belongs to the caller: GlobalLock it to read it, GlobalFree it when done.
 * Returns 0 when the file cannot be opened, memory cannot be had, or the file is not
 * a GIF or holds no image. Damaged image data is not an error: the rows decoded
 * before the damage are kept, the rest are zero.
 */
DORVEX_EXPORT HGLOBAL DORVEX_API GIF_FILE_TO_DIB(const char* fileName);

/* Exit procedure of the module: returns 1. */
DORVEX_EXPORT int DORVEX_API WEP(int exitCode);

/* Placeholder entry of the module: returns 0. */
DORVEX_EXPORT int DORVEX_API ___EXPORTEDSTUB(void);

#ifndef _WIN32
/*
 * The block operations a caller needs for a DIB that GIF_FILE_TO_DIB returned.
 * A stale, freed or foreign handle is harmless: the call then gives 0 or NULL.
 */

/* Address of the block's first byte, or NULL. Each lock should be paired with an unlock. */
DORVEX_EXPORT void* dorvex_global_lock(HGLOBAL block);
/* Undoes one lock; the block keeps its contents. Returns nonzero while still locked. */
DORVEX_EXPORT int dorvex_global_unlock(HGLOBAL block);
/* Releases the block. Returns NULL on success, the handle itself when it was not valid. */
DORVEX_EXPORT HGLOBAL dorvex_global_free(HGLOBAL block);
/* Size of the block in bytes, or 0. */
DORVEX_EXPORT size_t dorvex_global_size(HGLOBAL block);

/* The names a caller of the original module uses for them. */
#define GlobalLock dorvex_global_lock
#define GlobalUnlock dorvex_global_unlock
#define GlobalFree dorvex_global_free
#define GlobalSize dorvex_global_size

/*
 * Receives every report the library makes: the text, the caption (NULL when the
 * report has none) and the style (0x1010 error, 0x1040 notice). It runs on the
 * calling thread while the library's lock is held, so it must not call the
 * library's conversions itself.
 */
typedef void (*dorvex_message_handler)(const char* text, const char* caption, unsigned style,
                                       void* context);

/*
 * Installs `handler` (with `context` passed back to it) for all later reports and
 * returns the previous handler; `*previous_context` receives the previous handler's
 * context when `previous_context` is not NULL, so that a handler installed for a
 * while can be put back as it was. NULL restores the default, which writes one line
 * "<caption>: <text>" to standard error ("Error" standing in for a missing caption).
 */
DORVEX_EXPORT dorvex_message_handler dorvex_set_message_handler(dorvex_message_handler handler,
                                                                void* context,
                                                                void** previous_context);
#endif

#ifdef __cplusplus
}
#endif

#endif /* DORVEX_LEGACY_H */
