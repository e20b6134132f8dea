/* The checker's JSON report: one line, no blank outside the issue texts,
 * the keys valid, issues, objects, pages and header in that order.
 *
 * Issue texts are escaped for JSON only as far as they can need it: a
 * double quote and a backslash get a backslash in front; nothing else is
 * escaped, since every text of the catalogue is plain printable ASCII. The
 * header text is digits and "." only (the version read from "%PDF-"), so it
 * goes in as it is.
 */
#include <stdarg.h>
#include <stdio.h>

#include "check/check.h"

/* Append a formatted piece at pos of out (MAX_JSON bytes) with a bound of
 * what is left. A piece that does not fit is cut, and the position never
 * passes the last byte, which stays the terminator. */
static int64_t put(char *out, int64_t pos, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static int64_t put(char *out, int64_t pos, const char *fmt, ...)
{
    if (pos >= MAX_JSON - 1)
        return pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + pos, (size_t)(MAX_JSON - pos), fmt, ap);
    va_end(ap);
    if (n < 0)
        return pos;
    pos += n;
    return pos < MAX_JSON - 1 ? pos : MAX_JSON - 1;
}

/* One byte at pos; the caller keeps pos below the last byte. */
static int64_t put_byte(char *out, int64_t pos, char c)
{
    out[pos] = c;
    out[pos + 1] = 0;
    return pos + 1;
}

void write_report(char *out, int valid, const issue_list *il, int32_t objects, int32_t pages, const char *header)
{
    int64_t pos = 0;
    out[0] = 0;
    pos = put(out, pos, "{\"valid\":%s,\"issues\":[", valid ? "true" : "false");
    for (int32_t i = 0; i < il->count; i++) {
        if (i > 0)
            pos = put(out, pos, ",");
        pos = put(out, pos, "\"");
        /* Two bytes stay free for the closing quote and the terminator. */
        const char *s = il->texts[i];
        for (int k = 0; k < MAX_ISSUE_LEN && s[k] && pos < MAX_JSON - 2; k++) {
            if (s[k] == '"' || s[k] == '\\') {
                pos = put_byte(out, pos, '\\');
                if (pos >= MAX_JSON - 2)
                    break;
            }
            pos = put_byte(out, pos, s[k]);
        }
        pos = put(out, pos, "\"");
    }
    put(out, pos, "],\"objects\":%d,\"pages\":%d,\"header\":\"%s\"}", (int)objects, (int)pages, header);
}

int issue_add(issue_list *il, const char *fmt, ...)
{
    if (il->count >= MAX_ISSUES)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(il->texts[il->count], MAX_ISSUE_LEN, fmt, ap);
    va_end(ap);
    il->count++;
    return 1;
}
