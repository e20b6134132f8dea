/* MediaBox insertion: a page dictionary without /MediaBox gets the default
 * entry "/MediaBox [0 0 612 792]" (US Letter) before its last ">>", and a
 * broken /MediaBox entry in any dictionary is replaced by it.
 *
 * An entry is valid when the name is followed by white space and then a
 * number or reference (nothing more is examined), or by an array of exactly
 * four numbers as a PDF reader reads them: integers or reals (an optional
 * sign, digits, at most one point) of magnitude at most 1,000,000, or
 * references «N G R» to such numbers, with any PDF white space and comments
 * around and between them, so «[0 0 595.275591 841.889764]» and an array
 * written one number a line stay as they are. A name followed directly by
 * anything but white space, a comment or a closing delimiter
 * (/MediaBox[...], /MediaBox/Foo) is passed over.
 *
 * A broken entry is replaced together with its value, read as one PDF
 * value, so the dictionary keeps its key and value pairing: an array up to
 * its matching "]" inside the dictionary, a name, a string, a nested
 * dictionary or a keyword; where the value is missing nothing is removed.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

static const char k_default_entry[] = "/MediaBox [0 0 612 792]";
enum : int64_t {
    MEDIA_ENTRY_LEN = sizeof k_default_entry - 1,  /* 23 */
    MEDIA_NAME_LEN = 9,                            /* "/MediaBox" */
    MEDIA_MAX_VALUE = 1000000,                     /* magnitude of one number of the array */
};

/* Whether byte c may end a number or a reference inside the array: PDF
 * white space, the start of a comment, or the closing "]". */
static int box_token_end(uint8_t c)
{
    return is_pdfws(c) || c == '%' || c == ']';
}

/* One number of a MediaBox array at i, judged by its value as a PDF reader
 * reads it: an optional sign, digits with at most one point among them (at
 * least one digit), magnitude at most 1,000,000, ended by white space, a
 * comment or "]". Returns the position after it, or -1. *whole (when not
 * null) is set to 1 for an unsigned integer, which may begin a reference. */
static int64_t box_number(const uint8_t *t, int64_t i, int64_t len, int *whole)
{
    int64_t s = i;
    if (i < len && (t[i] == '+' || t[i] == '-'))
        i++;
    int64_t digits = 0, points = 0;
    uint64_t ipart = 0;
    int frac_nonzero = 0;
    for (; i < len && (is_digit(t[i]) || t[i] == '.'); i++) {
        if (t[i] == '.') {
            if (++points > 1)
                return -1;
            continue;
        }
        digits++;
        if (points)
            frac_nonzero |= t[i] != '0';
        else if (ipart <= (uint64_t)MEDIA_MAX_VALUE)
            ipart = ipart * 10 + (uint64_t)(t[i] - '0');
    }
    if (digits == 0 || i >= len || !box_token_end(t[i]))
        return -1;
    if (ipart > (uint64_t)MEDIA_MAX_VALUE || (ipart == (uint64_t)MEDIA_MAX_VALUE && frac_nonzero))
        return -1;
    if (whole)
        *whole = points == 0 && is_digit(t[s]);
    return i;
}

/* Just past an unsigned integer at i that white space, a comment or "]"
 * ends, or -1. */
static int64_t box_integer(const uint8_t *t, int64_t i, int64_t len)
{
    int64_t s = i;
    while (i < len && is_digit(t[i]))
        i++;
    return i > s && i < len && box_token_end(t[i]) ? i : -1;
}

/* An element that begins with the unsigned integer ending at e may be an
 * indirect reference «N G R» to the number; just past its "R" when it is,
 * else -1. */
static int64_t box_reference(const uint8_t *t, int64_t e, int64_t len)
{
    int64_t g = skip_ws(t, e, len);
    if (g == e)
        return -1;
    int64_t ge = box_integer(t, g, len);
    if (ge < 0)
        return -1;
    int64_t r = skip_ws(t, ge, len);
    if (r == ge || r >= len || t[r] != 'R' || r + 1 >= len || !box_token_end(t[r + 1]))
        return -1;
    return r + 1;
}

/* The array whose "[" is at lb: exactly four numbers (or references to
 * them) with PDF white space and comments around and between them, then
 * "]". 1 when it is sound. */
static int box_array_ok(const uint8_t *t, int64_t lb, int64_t len)
{
    int64_t i = skip_ws(t, lb + 1, len);
    for (int k = 0; k < 4; k++) {
        int whole = 0;
        int64_t e = box_number(t, i, len, &whole);
        if (e < 0)
            return 0;
        int64_t r = whole ? box_reference(t, e, len) : -1;
        i = skip_ws(t, r > 0 ? r : e, len);
    }
    return i < len && t[i] == ']';
}

/* Just past the literal string whose "(" is at i (nested parentheses
 * counted, escapes skipped), or -1 when the text ends first. */
static int64_t skip_literal(const uint8_t *t, int64_t i, int64_t len)
{
    int64_t depth = 1;
    for (int64_t k = i + 1; k < len; k++) {
        if (t[k] == '\\')
            k++;
        else if (t[k] == '(')
            depth++;
        else if (t[k] == ')' && --depth == 0)
            return k + 1;
    }
    return -1;
}

/* Just past the "]" that matches the "[" at lb, when it lies before the
 * end of the dictionary holding the entry (the first ">>" not matched by a
 * "<<" met on the way); -1 otherwise. Strings are stepped over. */
static int64_t array_end_in_dict(const uint8_t *t, int64_t lb, int64_t len)
{
    int64_t arrays = 1, dicts = 0, k = lb + 1;
    while (k < len) {
        uint8_t c = t[k];
        if (c == '(') {
            k = skip_literal(t, k, len);
            if (k < 0)
                return -1;
        } else if (c == '<' && k + 1 < len && t[k + 1] == '<') {
            dicts++;
            k += 2;
        } else if (c == '>' && k + 1 < len && t[k + 1] == '>') {
            if (dicts == 0)
                return -1;
            dicts--;
            k += 2;
        } else if (c == '[') {
            arrays++;
            k++;
        } else if (c == ']') {
            if (--arrays == 0)
                return k + 1;
            k++;
        } else {
            k++;
        }
    }
    return -1;
}

static int is_delim(uint8_t c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

/* Just past a run of regular characters (not blank, not delimiter). */
static int64_t skip_regular(const uint8_t *t, int64_t i, int64_t len)
{
    while (i < len && !is_pdfws(t[i]) && !is_space(t[i]) && !is_delim(t[i]))
        i++;
    return i;
}

/* Where the replaced span of a broken entry ends. e is just past the name,
 * v the first byte of the value after the blanks (v >= len: none). */
static int64_t broken_value_end(const uint8_t *t, int64_t e, int64_t v, int64_t len)
{
    if (v >= len)
        return e;
    uint8_t c = t[v];
    if (c == '[') {
        int64_t ae = array_end_in_dict(t, v, len);
        if (ae > 0)
            return ae;
        /* An array that never closes inside the dictionary: take the "["
         * and the numbers after it, so no stray number is left for a key. */
        int64_t i = v + 1;
        for (;;) {
            while (i < len && is_space(t[i]))
                i++;
            if (i >= len || !(is_digit(t[i]) || t[i] == '-' || t[i] == '+' || t[i] == '.'))
                return i;
            i = skip_regular(t, i, len);
        }
    }
    if (c == '/')
        return skip_regular(t, v + 1, len);
    if (c == '(') {
        int64_t le = skip_literal(t, v, len);
        return le > 0 ? le : e;
    }
    if (c == '<' && v + 1 < len && t[v + 1] == '<') {
        int64_t depth = 0;
        for (int64_t k = v; k + 1 < len; k++) {
            if (t[k] == '<' && t[k + 1] == '<') {
                depth++;
                k++;
            } else if (t[k] == '>' && t[k + 1] == '>') {
                k++;
                if (--depth == 0)
                    return k + 1;
            }
        }
        return e;
    }
    if (c == '<') {
        const uint8_t *gt = (const uint8_t *)memchr(t + v, '>', (size_t)(len - v));
        return gt ? gt - t + 1 : e;
    }
    if (is_delim(c))
        return e; /* ">", "]", "}", ")": the value is missing */
    return skip_regular(t, v, len);
}

/* The bytes that may separate the name from its value: the space class
 * and PDF white space (NUL), and a comment. */
static int is_blank_or_comment(uint8_t c)
{
    return is_space(c) || is_pdfws(c) || c == '%';
}

static int64_t skip_blanks(const uint8_t *t, int64_t i, int64_t len)
{
    for (;;) {
        int64_t s = i;
        while (i < len && is_space(t[i]))
            i++;
        i = skip_ws(t, i, len);
        if (i == s)
            return i;
    }
}

int media_box_state(const char *text, int64_t len, int64_t *start, int64_t *resume)
{
    const uint8_t *t = (const uint8_t *)text;
    if (!t || len <= 0)
        return MEDIA_MISSING;
    for (int64_t b = find_name(t, len, 0, len, "MediaBox"); b >= 0; b = find_name(t, len, b + 1, len, "MediaBox")) {
        int64_t e = b + MEDIA_NAME_LEN;
        int64_t v = e;
        int broken = 0;
        if (e >= len || t[e] == ']' || t[e] == '}' || t[e] == '>') {
            broken = 1;
        } else if (!is_blank_or_comment(t[e])) {
            continue;
        } else {
            v = skip_blanks(t, e, len);
            if (v >= len)
                broken = 1;
            else if (is_digit(t[v]) || t[v] == '-')
                return MEDIA_VALID;
            else if (t[v] == '[' && box_array_ok(t, v, len))
                return MEDIA_VALID;
            else
                broken = 1;
        }
        if (broken) {
            if (start)
                *start = b;
            if (resume)
                *resume = v == e ? e : broken_value_end(t, e, v, len);
            return MEDIA_BROKEN;
        }
    }
    return MEDIA_MISSING;
}

char *fix_media(const char *text, int64_t len, int64_t start, int64_t resume, uint64_t *out_len)
{
    if (!text || len < 0)
        return nullptr;
    if (start < 0)
        start = 0;
    if (start > len)
        start = len;
    if (resume < start)
        resume = start;
    if (resume > len)
        resume = len;
    uint64_t n = (uint64_t)(start + MEDIA_ENTRY_LEN + (len - resume));
    char *o = (char *)qv_malloc(n + 1);
    if (!o)
        return nullptr;
    memcpy(o, text, (size_t)start);
    memcpy(o + start, k_default_entry, MEDIA_ENTRY_LEN);
    memcpy(o + start + MEDIA_ENTRY_LEN, text + resume, (size_t)(len - resume));
    o[n] = 0;
    if (out_len)
        *out_len = n;
    return o;
}

char *ensure_media_box(const char *text, int64_t len, uint64_t *out_len)
{
    if (!text || len < 0)
        return nullptr;
    int64_t start = 0, resume = 0;
    int state = media_box_state(text, len, &start, &resume);
    if (state == MEDIA_VALID)
        return nullptr;
    if (state == MEDIA_BROKEN)
        return fix_media(text, len, start, resume, out_len);
    const uint8_t *t = (const uint8_t *)text;
    if (!has_type_name(t, len, "Page"))
        return nullptr;
    /* The last ">>" of the text, which ends at its terminator. */
    int64_t end = (int64_t)strnlen(text, (size_t)len);
    int64_t p = end - 2;
    while (p >= 0 && !(t[p] == '>' && t[p + 1] == '>'))
        p--;
    if (p < 0)
        return nullptr;
    uint64_t n = (uint64_t)(len + 1 + MEDIA_ENTRY_LEN);
    char *o = (char *)qv_malloc(n + 1);
    if (!o)
        return nullptr;
    memcpy(o, text, (size_t)p);
    o[p] = ' ';
    memcpy(o + p + 1, k_default_entry, MEDIA_ENTRY_LEN);
    memcpy(o + p + 1 + MEDIA_ENTRY_LEN, text + p, (size_t)(len - p));
    o[n] = 0;
    if (out_len)
        *out_len = n;
    return o;
}
