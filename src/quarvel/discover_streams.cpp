/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

void scan_pass2(const uint8_t *, int64_t, objvec *, int32_t, int32_t) {}
