/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

char *sanitize_dict_text(const uint8_t *, uint64_t, uint64_t *) { return nullptr; }
