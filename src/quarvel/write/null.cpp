/* References to objects the output does not hold, written as null.
 *
 * A reference to an object that does not exist reads as null (ISO 32000-1,
 * 7.3.10), so writing the keyword null in its place keeps the document
 * the same, and the repaired file names no object it lacks.
 *
 * The text is read as a PDF reader tokenizes it: literal strings (nested
 * parentheses, a backslash escaping the next byte), hexadecimal strings,
 * names and comments are passed over whole, so no digit inside them is
 * ever read as a number. A reference is three tokens: an integer of
 * decimal digits above 0, an integer of decimal digits, the keyword "R",
 * each standing alone (ended by white space or a delimiter) and separated
 * by blanks that every reading of this library and every reader takes for
 * white space (HT LF FF CR SP). Glued forms («5 0R», «5R») are one junk
 * token to a reader and are left as they stand. The generation is not
 * compared: the output holds one generation per number.
 *
 * Only references that stand as a dictionary's value, or as the whole
 * text, are replaced. An array element stays: a null in an array is not
 * read as kindly as a reference that resolves to nothing (qpdf calls a
 * direct null in a page's /Contents array an error, and the same array
 * with a missing stream a warning). Arrays nested deeper than
 * MAX_NULL_NEST stand for arrays too. The value of /Pages stays as well:
 * a catalog whose page tree is missing holds no page either way, and qpdf
 * calls a direct null there an error where it calls the missing tree a
 * warning.
 *
 * "null" is never longer than the reference it replaces, so the result
 * fits the text's own size.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "write/write.h"

enum : int32_t { MAX_NULL_NEST = 256 };  /* containers followed in depth */

static int is_sep(uint8_t c)
{
    return (qv_class[c] & (CL_PDFWS | CL_SPACE)) != 0;
}

static int is_delim(uint8_t c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

/* A blank between the tokens of a reference. */
static int is_gap(uint8_t c)
{
    return is_pdfws(c) && is_space(c);
}

/* The end of the regular token that starts at i. */
static int64_t token_end(const uint8_t *t, int64_t n, int64_t i)
{
    while (i < n && !is_sep(t[i]) && !is_delim(t[i]))
        i++;
    return i;
}

static int all_digits(const uint8_t *t, int64_t s, int64_t e)
{
    for (int64_t i = s; i < e; i++)
        if (!is_digit(t[i]))
            return 0;
    return e > s;
}

/* Just past the literal string that opens at i, or n. */
static int64_t literal_end(const uint8_t *t, int64_t n, int64_t i)
{
    int64_t depth = 0;
    for (; i < n; i++) {
        if (t[i] == '\\')
            i++;
        else if (t[i] == '(')
            depth++;
        else if (t[i] == ')' && --depth == 0)
            return i + 1;
    }
    return n;
}

/* The end of the reference whose first token is the digit run [s, e), or
 * -1 when the tokens after it do not make one. */
static int64_t reference_end(const uint8_t *t, int64_t n, int64_t e)
{
    int64_t g = e;
    while (g < n && is_gap(t[g]))
        g++;
    if (g == e)
        return -1;
    int64_t ge = token_end(t, n, g);
    if (!all_digits(t, g, ge))
        return -1;
    int64_t r = ge;
    while (r < n && is_gap(t[r]))
        r++;
    if (r == ge || r >= n || t[r] != 'R' || token_end(t, n, r) != r + 1)
        return -1;
    return r + 1;
}

/* Whether the output holds object [s, e) (decimal digits). */
static int held(objvec *kept, const uint8_t *t, int64_t s, int64_t e)
{
    int64_t v = 0;
    for (int64_t i = s; i < e; i++) {
        v = v * 10 + (t[i] - '0');
        if (v > MAX_OBJ_NUM)
            return 0;
    }
    return v >= 1 && objvec_find(kept, v) >= 0;
}

int null_missing_refs(const char *text, uint64_t len, objvec *kept, char **out, uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    const uint8_t *t = (const uint8_t *)text;
    int64_t n = (int64_t)len;
    char *o = nullptr;
    int64_t w = 0, copied = 0;  /* o holds t[0, copied) rewritten, w bytes */
    /* The containers open at i: in_dict[d] for depth d; depth above the
     * limit counts as an array. */
    uint8_t in_dict[MAX_NULL_NEST];
    int32_t depth = 0;
    int after_pages = 0;  /* the last token was the name /Pages */
    int after_name = 0;   /* the last token was a name: a value may follow */
    int64_t i = 0;
    while (i < n) {
        uint8_t c = t[i];
        int was_pages = after_pages, was_name = after_name;
        if (!is_sep(c) && c != '%')
            after_pages = after_name = 0;
        if (is_sep(c)) {
            i++;
        } else if (c == '(') {
            i = literal_end(t, n, i);
        } else if (c == '<') {
            if (i + 1 < n && t[i + 1] == '<') {
                if (depth < MAX_NULL_NEST)
                    in_dict[depth] = 1;
                depth += depth < INT32_MAX;
                i += 2;
            } else {
                while (i < n && t[i] != '>')
                    i++;
                i += i < n;
            }
        } else if (c == '%') {
            while (i < n && t[i] != '\r' && t[i] != '\n')
                i++;
        } else if (c == '/') {
            int64_t e = token_end(t, n, i + 1);
            after_pages = e - i == 6 && memcmp(t + i, "/Pages", 6) == 0;
            after_name = 1;
            i = e;
        } else if (c == '[') {
            if (depth < MAX_NULL_NEST)
                in_dict[depth] = 0;
            depth += depth < INT32_MAX;
            i++;
        } else if (c == ']' || (c == '>' && i + 1 < n && t[i + 1] == '>')) {
            depth -= depth > 0;
            i += c == ']' ? 1 : 2;
        } else if (is_delim(c)) {
            i++;
        } else {
            int64_t e = token_end(t, n, i);
            int64_t r = all_digits(t, i, e) ? reference_end(t, n, e) : -1;
            /* A dictionary's value follows its key; a reference where a
             * key must stand is another repair's business. */
            int as_value = !was_pages && (depth == 0 || (depth <= MAX_NULL_NEST && in_dict[depth - 1] && was_name));
            if (r < 0 || !as_value || held(kept, t, i, e)) {
                i = e;
                continue;
            }
            if (!o) {
                o = (char *)qv_malloc((size_t)n + 1);
                if (!o)
                    return 0;
            }
            memcpy(o + w, t + copied, (size_t)(i - copied));
            w += i - copied;
            memcpy(o + w, "null", 4);
            w += 4;
            copied = i = r;
        }
    }
    if (!o)
        return 1;
    memcpy(o + w, t + copied, (size_t)(n - copied));
    w += n - copied;
    o[w] = 0;
    *out = o;
    *out_len = (uint64_t)w;
    return 1;
}
