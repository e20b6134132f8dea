/* Page tree count repair: a /Kids array loses every reference to an object
 * that is not in the table, and /Count becomes the number of kids left.
 *
 * The repair works on the dictionary text alone. A /Kids element is a
 * reference or a direct dictionary. A reference is a digit run (the object
 * number, above 0), optionally space and a second digit run (the
 * generation, not looked at), optionally space, then "R": "12 0 R",
 * "12 0R", "12 R" and "12R" all name object 12. A direct dictionary is one
 * element, a page when its /Type is /Page, and the references inside it
 * (its /Parent, its fonts) are no kids. Whatever else cannot be read as a
 * reference is stepped over, so references in nested arrays count too.
 * Only the first /Kids array that loses a reference is rewritten.
 */
#include <stdio.h>
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"

enum : int64_t { KIDS_MIN_TEXT = 5 };  /* shorter texts cannot hold "/Kids" */

/* Just past the direct dictionary that opens with "<<" at p, nesting and
 * strings followed (a ">>" inside a string closes nothing), or end. */
static int64_t direct_dict_end(const uint8_t *t, int64_t p, int64_t end)
{
    int64_t depth = 0;
    while (p < end) {
        uint8_t c = t[p];
        if (c == '<' && p + 1 < end && t[p + 1] == '<') {
            depth++;
            p += 2;
        } else if (c == '>' && p + 1 < end && t[p + 1] == '>') {
            p += 2;
            if (--depth == 0)
                return p;
        } else if (c == '(') {
            int64_t sd = 1;
            for (p++; p < end && sd > 0; p++) {
                if (t[p] == '\\')
                    p++;
                else if (t[p] == '(')
                    sd++;
                else if (t[p] == ')')
                    sd--;
            }
        } else if (c == '<') {
            while (p < end && t[p] != '>')
                p++;
            p++;
        } else {
            p++;
        }
    }
    return end;
}

int next_kid_elem(const uint8_t *t, int64_t *pos, int64_t end, int64_t *start, int64_t *stop, int64_t *num)
{
    int64_t j = *pos;
    for (;;) {
        while (j < end && !is_digit(t[j]) && !(t[j] == '<' && j + 1 < end && t[j + 1] == '<'))
            j++;
        if (j >= end)
            break;
        int64_t s = j;
        if (t[j] == '<') {
            /* A direct dictionary is one element: a page when its /Type
             * is /Page, and the references inside it are no kids. */
            j = direct_dict_end(t, j, end);
            if (has_type_name(t + s, j - s, "Page")) {
                *start = s;
                *stop = j;
                *num = -1;
                *pos = j;
                return KID_PAGE;
            }
            continue;
        }
        uint64_t n = 0;
        while (j < end && is_digit(t[j]))
            n = n * 10 + (uint64_t)(t[j++] - '0');
        if (j >= end)
            break;
        while (j < end && is_space(t[j]))
            j++;
        if (j >= end)
            break;
        if (is_digit(t[j])) {
            while (j < end && is_digit(t[j]))
                j++;
            if (j >= end)
                break;
            while (j < end && is_space(t[j]))
                j++;
            if (j >= end)
                break;
        }
        if (t[j] == 'R' && (int64_t)n > 0) {
            *start = s;
            *stop = j + 1;
            *num = (int64_t)n;
            *pos = j + 1;
            return KID_REF;
        }
        j++;
    }
    *pos = end;
    return KID_NONE;
}

static int table_has(objvec *table, int64_t num)
{
    return table && objvec_find(table, num) >= 0;
}

static int is_delimiter(uint8_t c)
{
    return is_name_end(c) && !is_pdfws(c);
}

/* The end of a run of regular bytes (neither white space nor delimiter). */
static int64_t regular_end(const uint8_t *t, int64_t n, int64_t i)
{
    while (i < n && !is_name_end(t[i]))
        i++;
    return i;
}

/* A keyword kw (regular bytes) standing as a whole token at i. */
static int token_at(const uint8_t *t, int64_t n, int64_t i, const char *kw, int64_t k)
{
    return i + k <= n && memcmp(t + i, kw, (size_t)k) == 0 && regular_end(t, n, i) == i + k;
}

int64_t replaced_value_end(const uint8_t *t, int64_t n, int64_t q, int64_t *num)
{
    *num = -1;
    if (q >= n || is_name_end(t[q]))
        return -1;
    int64_t e = regular_end(t, n, q);
    uint8_t c = t[q];
    if (!is_digit(c) && c != '-' && c != '+' && c != '.') {
        /* A malformed run ("=", "null", "= 0 R"): up to the next
         * delimiter, without the blanks before it. */
        while (e < n && !is_delimiter(t[e]))
            e++;
        while (e > q && is_pdfws(t[e - 1]))
            e--;
        return e;
    }
    int64_t s = q + (c == '-' || c == '+');
    int all_digits = s < e;
    uint64_t v = 0;
    for (int64_t i = s; i < e && all_digits; i++) {
        if (!is_digit(t[i]) || v > ((uint64_t)INT64_MAX - 9) / 10)
            all_digits = 0;
        else
            v = v * 10 + (uint64_t)(t[i] - '0');
    }
    if (!all_digits)
        return e;  /* "12.0", "1e5", a number too long: one token */
    *num = c == '-' ? -(int64_t)v : (int64_t)v;
    if (c != '-' && c != '+') {
        /* "N G R" is one value; "N G obj" reads as an object header,
         * which must not be left behind a new first number. */
        int64_t g = skip_ws(t, e, n);
        int64_t ge = g < n && is_digit(t[g]) ? regular_end(t, n, g) : g;
        int digits = ge > g;
        for (int64_t i = g; i < ge && digits; i++)
            digits = is_digit(t[i]);
        if (digits) {
            int64_t k = skip_ws(t, ge, n);
            if (token_at(t, n, k, "R", 1) || token_at(t, n, k, "obj", 3)) {
                *num = -1;
                return regular_end(t, n, k);
            }
        }
    }
    return e;
}

/* Set the first /Count entry with a value to the given number, in place;
 * the buffer has room for the longest number. Returns the new length. The
 * name ends as every name ends; a /Count whose value begins with a
 * delimiter (a name, a string, an array) is passed over, and one that ends
 * the text stops the search. The whole old value is replaced. */
static int64_t set_count(uint8_t *t, int64_t len, int64_t count)
{
    static const char kw[] = "/Count";
    const int64_t n = (int64_t)sizeof kw - 1;
    for (int64_t p = 0; p + n <= len; p++) {
        if (t[p] != '/' || memcmp(t + p, kw, (size_t)n) != 0)
            continue;
        if (p + n == len)
            return len;
        if (!is_name_end(t[p + n]))
            continue;
        int64_t j = skip_ws(t, p + n, len);
        if (j >= len)
            return len;
        int64_t have = 0;
        int64_t e = replaced_value_end(t, len, j, &have);
        if (e < 0)
            continue;
        char num[24];
        int64_t k = (int64_t)snprintf(num, sizeof num, "%lld", (long long)count);
        memmove(t + j + k, t + e, (size_t)(len - e));
        memcpy(t + j, num, (size_t)k);
        return len - (e - j) + k;
    }
    return len;
}

char *fix_kids_counts(const char *text, int64_t len, objvec *table, uint64_t *out_len)
{
    if (!text || len < KIDS_MIN_TEXT)
        return nullptr;
    const uint8_t *t = (const uint8_t *)text;
    for (int64_t p = 0; p + 5 <= len; p++) {
        const uint8_t *hit = (const uint8_t *)memmem(t + p, (size_t)(len - p), "/Kids", 5);
        if (!hit)
            return nullptr;
        p = hit - t;
        if (p + 5 == len)
            return nullptr;
        if (!is_space(t[p + 5]) && t[p + 5] != '[')
            continue;
        int64_t lb = p + 5;
        while (lb < len && is_space(t[lb]))
            lb++;
        if (lb >= len || t[lb] != '[')
            continue;
        /* The array's end: just past its matching "]", or the end of the
         * text. The content stops one byte short of it. */
        int64_t depth = 1, ae = lb + 1;
        while (ae < len && depth > 0) {
            if (t[ae] == '[')
                depth++;
            else if (t[ae] == ']')
                depth--;
            ae++;
        }
        int64_t cs = lb + 1, ce = ae - 1 > cs ? ae - 1 : cs;

        int64_t missing = 0, kept = 0, kept_bytes = 0;
        int64_t j = cs, rs, re, num;
        for (int k; (k = next_kid_elem(t, &j, ce, &rs, &re, &num)) != KID_NONE;) {
            if (k == KID_PAGE || table_has(table, num)) {
                kept++;
                kept_bytes += re - rs;
            } else {
                missing++;
            }
        }
        if (missing == 0) {
            p = ae - 1;
            continue;
        }

        /* Before the "[", the kept elements (references and direct pages)
         * joined by single spaces in brackets, the rest after the array;
         * room for a longer /Count. */
        int64_t size = lb + 1 + kept_bytes + (kept > 0 ? kept - 1 : 0) + 1 + (len - ae) + 24;
        uint8_t *o = (uint8_t *)qv_malloc((size_t)size);
        if (!o)
            return nullptr;
        memcpy(o, t, (size_t)(lb + 1));
        int64_t w = lb + 1, left = kept;
        j = cs;
        for (int k; left > 0 && (k = next_kid_elem(t, &j, ce, &rs, &re, &num)) != KID_NONE;) {
            if (k == KID_REF && !table_has(table, num))
                continue;
            memcpy(o + w, t + rs, (size_t)(re - rs));
            w += re - rs;
            if (--left > 0)
                o[w++] = ' ';
        }
        o[w++] = ']';
        memcpy(o + w, t + ae, (size_t)(len - ae));
        w += len - ae;
        w = set_count(o, w, kept);
        o[w] = 0;
        if (out_len)
            *out_len = (uint64_t)w;
        return (char *)o;
    }
    return nullptr;
}
