/* quarvel: examine damaged PDF files and write repaired copies.
 *
 * One library call at a time per process: the report, the error text and a
 * few decoding tables live in static storage of the library.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stdint.h>

#ifdef __cplusplus
#define QUARVEL_NOEXCEPT noexcept
extern "C" {
#else
#define QUARVEL_NOEXCEPT
#endif

/* Enter the initialised state that the repair calls need; clears the error
 * text. Always returns 1; calling it again is harmless. */
int quarvel_init(void) QUARVEL_NOEXCEPT;

/* Leave the initialised state and clear the error text. Frees nothing: the
 * library holds no memory between calls. */
void quarvel_cleanup(void) QUARVEL_NOEXCEPT;

/* The last error text (empty when none). Static storage owned by the
 * library: never null, do not free, valid until the next library call. */
const char *quarvel_last_error(void) QUARVEL_NOEXCEPT;

/* Read the PDF file in_path whole and write a repaired PDF 1.4 file to
 * out_path (which may name the same file). Returns 1 when the file was
 * written, 0 on failure with the reason in quarvel_last_error(). Needs
 * quarvel_init() first. */
int quarvel_fix(const char *in_path, const char *out_path) QUARVEL_NOEXCEPT;

/* Another name for quarvel_fix: the same operation, step for step. */
int quarvel_rebuild_xref(const char *in_path, const char *out_path) QUARVEL_NOEXCEPT;

/* Examine the PDF file input_path and return a one-line JSON report. The
 * text is static storage owned by the library: never null, do not free,
 * overwritten by the next quarvel_check. An empty text means the file could
 * not be loaded (see quarvel_last_error). Needs no initialisation. */
const char *quarvel_check(const char *input_path) QUARVEL_NOEXCEPT;

/* Decode a zlib stream (in, in_len) into out (out_cap bytes, at most 1 GiB).
 * Pass out = (unsigned char *)-1 to only measure the decoded size. Returns 0
 * when decoded (a format error inside the data ends decoding early and still
 * counts: *out_len holds the bytes produced so far), -1 on missing input, a
 * full buffer or a bad header (*out_len is then 0). *out_len is always
 * written. Allocates nothing. */
int inflate_decompress(const unsigned char *in, uint64_t in_len, unsigned char *out,
                       uint64_t out_cap, uint64_t *out_len) QUARVEL_NOEXCEPT;

/* Undo PNG row filters in place: data holds rows of one filter type byte and
 * row_len data bytes; the decoded rows end up packed at the start of data
 * (complete rows only). Returns 0, or -1 when row_len <= 0 or a row has a
 * filter type above 4 (the rows before it are decoded). */
int inflate_png_unfilter(unsigned char *data, uint64_t data_len, int row_len) QUARVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
