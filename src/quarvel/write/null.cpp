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
 * compared: the output holds one generation per number; only one that no
 * object header can carry is written as the one the object is given.
 *
 * A reference that stands as a dictionary's value, or as the whole text,
 * is replaced by null, except where the key says otherwise: the entry of a
 * /MediaBox naming nothing goes whole, so that the page inherits its box or
 * gets the default one (a null box leaves the page without any), and the
 * value of /Pages stays (a catalog whose page tree is missing holds no
 * page either way, and the repair points /Pages at a node before this).
 * In the arrays of /Kids, /Annots and /Contents an element naming nothing
 * goes: those arrays list objects, and a null among them is an error to
 * readers (qpdf calls a direct null in a page's /Contents array one). In
 * any other array the element becomes null, which keeps the places of the
 * others (name and number trees pair keys with values). A reference where
 * a dictionary key must stand names nothing a reader can use: it goes.
 * An "R" glued to the digits of the next token («157 0 R53 0 R») still
 * ends its reference: readers take "R53" for one junk token, and without
 * this reading neither reference would be seen.
 *
 * "null" and a blank are at most two bytes longer than the shortest
 * reference they replace («1 R», three bytes), so the result fits twice
 * the text's size.
 */
#include <stdio.h>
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

/* Where the "R" of a reference stands whose first token ends at e: blanks,
 * a generation of decimal digits, blanks, "R"; with bare, also blanks and
 * "R" alone (a generation lost); -1 when the tokens after e do not make
 * one. */
static int64_t reference_r(const uint8_t *t, int64_t n, int64_t e, int bare = 0)
{
    int64_t g = e;
    while (g < n && is_gap(t[g]))
        g++;
    if (g == e)
        return -1;
    if (bare && g < n && t[g] == 'R')
        return g;
    int64_t ge = token_end(t, n, g);
    if (!all_digits(t, g, ge))
        return -1;
    int64_t r = ge;
    while (r < n && is_gap(t[r]))
        r++;
    if (r == ge || r >= n || t[r] != 'R')
        return -1;
    return r;
}

/* The end of a reference whose "R" stands alone. */
static int64_t reference_end_plain(const uint8_t *t, int64_t n, int64_t e)
{
    int64_t r = reference_r(t, n, e);
    return r >= 0 && token_end(t, n, r) == r + 1 ? r + 1 : -1;
}

/* The end of the reference whose first token is the digit run [s, e), or
 * -1 when the tokens after it do not make one; bare as for reference_r. */
static int64_t reference_end(const uint8_t *t, int64_t n, int64_t e, int bare)
{
    int64_t r = reference_r(t, n, e, bare);
    if (r < 0)
        return -1;
    if (token_end(t, n, r) == r + 1)
        return r + 1;
    /* "R" glued to the next reference: the digits after it start one. */
    int64_t d = r + 1;
    while (d < n && is_digit(t[d]))
        d++;
    if (d == r + 1 || reference_end_plain(t, n, d) < 0)
        return -1;
    return r + 1;
}

/* The number [s, e) of decimal digits, or -1 above limit. */
static int64_t digits_value(const uint8_t *t, int64_t s, int64_t e, int64_t limit)
{
    int64_t v = 0;
    for (int64_t i = s; i < e; i++) {
        v = v * 10 + (t[i] - '0');
        if (v > limit)
            return -1;
    }
    return v;
}

/* Whether the output holds object [s, e) (decimal digits). */
static int held(objvec *kept, const uint8_t *t, int64_t s, int64_t e)
{
    int64_t v = digits_value(t, s, e, MAX_OBJ_NUM);
    return v >= 1 && objvec_find(kept, v) >= 0;
}

/* What a container open at some depth is. */
enum : uint8_t { IN_ARRAY = 0, IN_DICT = 1, IN_LIST = 2 /* an array whose missing elements go */ };

/* Whether the name [s, e) (its "/" included) is one of the given key. */
static int name_is(const uint8_t *t, int64_t s, int64_t e, const char *key)
{
    size_t k = strlen(key);
    return (size_t)(e - s) == k && memcmp(t + s, key, k) == 0;
}

static int lists_objects(const uint8_t *t, int64_t s, int64_t e)
{
    return name_is(t, s, e, "/Kids") || name_is(t, s, e, "/Annots") || name_is(t, s, e, "/Contents");
}

/* The rewrite in progress: o holds t[0, copied) rewritten, w bytes. */
struct null_out {
    char *o;
    int64_t w, copied;
};

/* Copy t[copied, to) into the output and skip to resume; 0 out of memory. */
static int take_until(null_out *x, const uint8_t *t, int64_t n, int64_t to, int64_t resume)
{
    if (!x->o) {
        x->o = (char *)qv_malloc(2 * (size_t)n + 1);
        if (!x->o)
            return 0;
    }
    memcpy(x->o + x->w, t + x->copied, (size_t)(to - x->copied));
    x->w += to - x->copied;
    x->copied = resume;
    return 1;
}

/* A reference to a held object whose generation is not the one the
 * object is written with: one no header can carry («2 4294967296 R»), or
 * another than the kept object's («5 0 R» for «5 2 obj», one object per
 * number being kept). It would name an object the file lacks, and readers
 * take null for it (a catalog's /Pages, a page's /Parent), so it takes the
 * written generation. Never longer than what it replaces: a generation
 * with fewer digits than the written one is left. */
static int write_held_gen(null_out *x, objvec *kept, const uint8_t *t, int64_t n, int64_t s, int64_t e)
{
    int64_t g = e;
    while (g < n && is_gap(t[g]))
        g++;
    int64_t ge = token_end(t, n, g);
    int32_t k = objvec_find(kept, digits_value(t, s, e, MAX_OBJ_NUM));
    int64_t want = written_gen(kept->items[k].gen), have = digits_value(t, g, ge, MAX_GEN);
    char num[8];
    int nl = snprintf(num, sizeof num, "%lld", (long long)want);
    if (have == want || (have >= 0 && nl > ge - g))
        return 1;
    if (!take_until(x, t, n, g, ge))
        return 0;
    memcpy(x->o + x->w, num, (size_t)nl);
    x->w += nl;
    return 1;
}

/* After something was cut out: the blanks before the cut go too, and a
 * blank keeps apart two tokens that the cut brought together. */
static void close_gap(null_out *x, const uint8_t *t, int64_t n, int64_t resume)
{
    while (x->w > 0 && is_gap((uint8_t)x->o[x->w - 1]))
        x->w--;
    if (x->w > 0 && (x->o[x->w - 1] == '[' || x->o[x->w - 1] == '<'))
        while (x->copied < n && is_gap(t[x->copied]))
            x->copied++;
    resume = x->copied;
    if (x->w > 0 && resume < n && !is_sep((uint8_t)x->o[x->w - 1]) && !is_delim((uint8_t)x->o[x->w - 1]) &&
        !is_sep(t[resume]) && !is_delim(t[resume]))
        x->o[x->w++] = ' ';
}

int null_missing_refs(const char *text, uint64_t len, objvec *kept, char **out, uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    const uint8_t *t = (const uint8_t *)text;
    int64_t n = (int64_t)len;
    null_out x = {nullptr, 0, 0};
    /* The containers open at i: kind[d] for depth d; depth above the
     * limit counts as an array. */
    uint8_t kind[MAX_NULL_NEST];
    int32_t depth = 0;
    int after_name = 0;   /* the last token was a name: a value may follow */
    int after_int = 0;    /* the last token was an integer: it may begin a reference */
    int64_t ns = -1, ne = -1; /* that name */
    int64_t i = 0;
    while (i < n) {
        uint8_t c = t[i];
        int was_name = after_name, was_int = after_int;
        if (!is_sep(c) && c != '%')
            after_name = after_int = 0;
        if (is_sep(c)) {
            i++;
        } else if (c == '(') {
            i = literal_end(t, n, i);
        } else if (c == '<') {
            if (i + 1 < n && t[i + 1] == '<') {
                if (depth < MAX_NULL_NEST)
                    kind[depth] = IN_DICT;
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
            ns = i;
            ne = e;
            after_name = 1;
            i = e;
        } else if (c == '[') {
            if (depth < MAX_NULL_NEST)
                kind[depth] = was_name && depth > 0 && kind[depth - 1] == IN_DICT && lists_objects(t, ns, ne)
                                  ? IN_LIST
                                  : IN_ARRAY;
            depth += depth < INT32_MAX;
            i++;
        } else if (c == ']' || (c == '>' && i + 1 < n && t[i + 1] == '>')) {
            depth -= depth > 0;
            i += c == ']' ? 1 : 2;
        } else if (is_delim(c)) {
            i++;
        } else {
            /* «26 R», a reference whose generation was lost, is one to
             * the checker (an object above 0); after a number it is the
             * end of a reference with its generation, or no reference. */
            int64_t e = token_end(t, n, i);
            int digits = all_digits(t, i, e);
            int bare = digits && !was_int && digits_value(t, i, e, MAX_OBJ_NUM) >= 1;
            int64_t r = digits ? reference_end(t, n, e, bare) : -1;
            after_int = digits || c == '+' || c == '-' || c == '.';
            if (r < 0) {
                i = e;
                continue;
            }
            int glued = r < n && is_digit(t[r]);
            uint8_t in = depth > 0 && depth <= MAX_NULL_NEST ? kind[depth - 1] : (uint8_t)IN_ARRAY;
            int as_value = depth == 0 || (in == IN_DICT && was_name);
            int at_key = in == IN_DICT && !was_name;
            if (held(kept, t, i, e)) {
                if (reference_r(t, n, e) >= 0 && !write_held_gen(&x, kept, t, n, i, e))
                    return 0;
                i = glued ? r : e;
                continue;
            }
            if (as_value && depth > 0 && name_is(t, ns, ne, "/Pages")) {
                i = glued ? r : e;
                continue;
            }
            after_int = 0;
            if (as_value && depth > 0 && name_is(t, ns, ne, "/MediaBox")) {
                /* The entry goes whole. */
                if (!take_until(&x, t, n, ns, r))
                    return 0;
                close_gap(&x, t, n, r);
            } else if (in == IN_LIST || at_key) {
                if (!take_until(&x, t, n, i, r))
                    return 0;
                close_gap(&x, t, n, r);
            } else {
                if (!take_until(&x, t, n, i, r))
                    return 0;
                memcpy(x.o + x.w, "null", 4);
                x.w += 4;
                if (glued)
                    x.o[x.w++] = ' ';
            }
            i = r;
        }
    }
    if (!x.o)
        return 1;
    memcpy(x.o + x.w, t + x.copied, (size_t)(n - x.copied));
    x.w += n - x.copied;
    x.o[x.w] = 0;
    *out = x.o;
    *out_len = (uint64_t)x.w;
    return 1;
}
