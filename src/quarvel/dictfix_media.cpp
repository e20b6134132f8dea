/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

char *ensure_media_box(const char *, int64_t, uint64_t *) { return nullptr; }
char *fix_media(const char *, int64_t, int64_t, int64_t, uint64_t *) { return nullptr; }
