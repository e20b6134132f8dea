/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

int do_fix(const char *, const char *) { set_error("repair not available"); return 0; }
