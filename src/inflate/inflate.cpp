/* PLACEHOLDER: filled in by its own change. */
#include "quarvel.h"
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
QV_EXPORT int inflate_decompress(const unsigned char *, uint64_t, unsigned char *, uint64_t, uint64_t *out_len) noexcept { *out_len = 0; return -1; }
QV_EXPORT int inflate_png_unfilter(unsigned char *, uint64_t, int) noexcept { return -1; }
