/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

void extract_all_objstm(const uint8_t *, int64_t, objvec *) {}
