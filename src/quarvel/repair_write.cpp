/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

int64_t bare_content_start(const uint8_t *buf, int64_t len, int64_t hdr_off)
{
    int64_t p = hdr_off;
    parse_int_at(buf, len, &p);
    p = skip_ws(buf, p, len);
    if (p < len && is_digit(buf[p]))
        parse_int_at(buf, len, &p);
    p = skip_ws(buf, p, len);
    p += 3; /* the keyword "obj" */
    return skip_ws(buf, p, len);
}

void buf_bytes(outbuf *, const void *, uint64_t) {}
int write_output(const uint8_t *, int64_t, objvec *, int64_t, int64_t, const char *) { return 0; }
