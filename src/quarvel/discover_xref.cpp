/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

void parse_xref(const uint8_t *, int64_t, xref_info *x) { *x = xref_info{}; x->startxref_off = x->root_num = x->info_num = -1; }
void xref_release(xref_info *x) { qv_free(x->xref_offset); qv_free(x->xref_gen); qv_free(x->xref_used); x->xref_offset = nullptr; x->xref_gen = nullptr; x->xref_used = nullptr; x->xref_size = 0; }
