/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

void scan_pass1(const uint8_t *, int64_t, objvec *, const xref_info *) {}
