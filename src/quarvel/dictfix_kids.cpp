/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

char *fix_kids_counts(const char *, int64_t, objvec *, uint64_t *) { return nullptr; }
