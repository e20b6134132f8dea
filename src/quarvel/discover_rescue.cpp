/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

void rescue_xref_objects(const uint8_t *, int64_t, const xref_info *, objvec *) {}
