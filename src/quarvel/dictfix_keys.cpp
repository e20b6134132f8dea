/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

char *clean_dict_text(const char *, uint64_t *) { return nullptr; }
