/* The decoder as the library itself uses it beyond the exported
 * inflate_decompress: a caller that must know whether a zlib stream is
 * sound to its end, and where its compressed data stop.
 */
#ifndef QUARVEL_INFLATE_INFLATE_H
#define QUARVEL_INFLATE_INFLATE_H

#include <stdint.h>

enum {
    INFLATE_END = 0,        /* the final block ended normally */
    INFLATE_BROKEN = 1,     /* a format error in the DEFLATE data */
    INFLATE_SHORT = 2,      /* the input ended before the final block did */
    INFLATE_FULL = 3,       /* the output buffer is too small */
    INFLATE_BAD_HEADER = 4, /* the entry checks of inflate_decompress failed */
};

/* Decode as inflate_decompress does (out may be the measure value) and
 * tell how it ended. *out_len: the bytes produced up to the end or the
 * failure. *in_used: the input bytes the decoding took, the two header
 * bytes included: at INFLATE_END those up to the byte that holds the final
 * block's last bit, so the Adler-32 trailer follows there; at a failure
 * about where it was met. *stored: the bytes of stored blocks among those
 * produced, which no code checks (only the Adler-32 does). */
int inflate_probe(const unsigned char *in, uint64_t in_len, unsigned char *out, uint64_t out_cap,
                  uint64_t *out_len, uint64_t *in_used, uint64_t *stored);

#endif
