/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

int dict_is_dead(const char *, int64_t) { return 0; }
