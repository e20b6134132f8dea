/* Key name correction: the last text repair before a dictionary is written
 * or judged.
 *
 * The text is cut to its outermost dictionary (what follows the closing
 * ">>", such as a stream keyword and its data, is dropped), and every name
 * one edit away from a word of a fixed list of dictionary keys and name
 * values is corrected to that word (the words and the rule are in
 * dictfix/names.cpp).
 *
 * Last, stray tokens at key position are dropped (dictfix/stray.cpp).
 */
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

/* End of the hexadecimal string whose "<" is at i (just past its ">"), or
 * -1 when what follows is not hexadecimal digits and white space closed by
 * ">". A "<" inside a literal string followed by other text is no hex
 * string, so the cut passes over it byte by byte. */
static int64_t hex_string_end(const uint8_t *t, int64_t i, int64_t len)
{
    int64_t k = i + 1;
    while (k < len && (is_hex(t[k]) || is_pdfws(t[k]) || is_space(t[k])))
        k++;
    return k < len && t[k] == '>' ? k + 1 : -1;
}

/* The first position in [i, end) holding "<", ">" or "(", or end. */
static int64_t next_angle(const uint8_t *t, int64_t i, int64_t end)
{
#ifdef __SSE2__
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), op = _mm_set1_epi8('(');
    while (i + 16 <= end) {
        __m128i v = _mm_loadu_si128((const __m128i *)(t + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, op));
        unsigned m = (unsigned)_mm_movemask_epi8(hit);
        if (m)
            return i + __builtin_ctz(m);
        i += 16;
    }
#endif
    while (i < end && t[i] != '<' && t[i] != '>' && t[i] != '(')
        i++;
    return i;
}

/* Length of the text cut to its first complete outermost dictionary, or
 * -1 when that dictionary never closes. A string is one piece: the ">"
 * that ends a hex string is not taken for half of a ">>" (the cut of
 * "<</ID <4142>>>" keeps the dictionary's own ">>"), and a "<<" or ">>"
 * inside a literal string counts for nothing, so "<</T (a >> b)>>" is
 * kept whole. A literal string that never closes leaves the dictionary
 * open. */
int64_t dict_cut_end(const uint8_t *t, int64_t len)
{
    int64_t depth = 0, i = 0;
    while (i + 1 < len) {
        /* Only "<", ">" and "(" do anything: every other byte steps by one. */
        i = next_angle(t, i, len - 1);
        if (i + 1 >= len)
            break;
        if (t[i] == '(') {
            i = literal_string_end(t, len, i);
            if (i < 0)
                return -1;
        } else if (t[i] == '<' && t[i + 1] == '<') {
            depth++;
            i += 2;
        } else if (t[i] == '>' && t[i + 1] == '>' && depth > 0) {
            if (--depth == 0)
                return i + 2;
            i += 2;
        } else if (t[i] == '<') {
            int64_t e = hex_string_end(t, i, len);
            i = e > 0 ? e : i + 1;
        } else {
            i++;
        }
    }
    return -1;
}

/* The cut text's length: the whole text when the dictionary never closes. */
static int64_t cut_length(const uint8_t *t, int64_t len)
{
    int64_t e = dict_cut_end(t, len);
    return e >= 0 ? e : len;
}

/* The next "/" of a name in t[i, cut), or cut; *nest follows the literal
 * strings passed. A comment ("%" outside literal strings to the end of
 * its line) holds no name; names inside strings are corrected like the
 * others, and in a string "\\" takes the byte after it. */
static int64_t next_name(const uint8_t *t, int64_t cut, int64_t i, int64_t *nest)
{
    static const uint8_t outside[] = {'/', '%', '('}, in_string[] = {'/', '\\', '(', ')'}, eol[] = {'\r', '\n'};
    while (i < cut) {
        int64_t at = *nest > 0 ? (int64_t)first_of(t, (uint64_t)i, (uint64_t)cut, in_string, 4, 0)
                               : (int64_t)first_of(t, (uint64_t)i, (uint64_t)cut, outside, 3, 0);
        if (at < cut && t[at] == '%')
            at = (int64_t)first_of(t, (uint64_t)at, (uint64_t)cut, eol, 2, 0);
        if (at >= cut || t[at] == '/')
            return at < cut ? at : cut;
        int64_t k = t[at] == '\\' && at + 1 < cut ? 2 : 1;
        *nest += t[at] == '(' ? 1 : t[at] == ')' ? -1 : 0;
        i = at + k;
    }
    return cut;
}

int dict_corrected_name(const uint8_t *t, int64_t cut, int64_t *at, int64_t *len)
{
    int64_t nest = 0;
    for (int64_t i = next_name(t, cut, 0, &nest); i < cut; i = next_name(t, cut, i, &nest)) {
        int64_t s = i + 1;
        if (name_correction(t, s, cut, &i)) {
            *at = s;
            *len = i - s;
            return 1;
        }
    }
    return 0;
}

char *clean_dict_text(const char *text, uint64_t *out_len)
{
    const uint8_t *t = (const uint8_t *)(text ? text : "");
    int64_t cut = cut_length(t, (int64_t)strlen((const char *)t));
    /* A correction lengthens a name by at most one byte, and every name
     * starts with a "/". */
    int64_t slashes = 0;
    for (const uint8_t *p = t; (p = (const uint8_t *)memchr(p, '/', (size_t)(t + cut - p))) != nullptr; p++)
        slashes++;
    uint8_t *o = (uint8_t *)qv_malloc((size_t)(cut + slashes + 1));
    if (!o)
        return nullptr;
    int64_t w = 0, i = 0, nest = 0;
    while (i < cut) {
        int64_t at = next_name(t, cut, i, &nest);
        memcpy(o + w, t + i, (size_t)(at - i));
        w += at - i;
        i = at;
        if (i >= cut)
            break;
        o[w++] = '/';
        i++;
        int64_t s = i;
        const char *word = name_correction(t, s, cut, &i);
        if (word) {
            size_t wl = strlen(word);
            memcpy(o + w, word, wl);
            w += (int64_t)wl;
        } else {
            memcpy(o + w, t + s, (size_t)(i - s));
            w += i - s;
        }
    }
    o[w] = 0;
    /* Stray tokens go last, from a dictionary that is not dead: one that
     * is keeps its bytes for the judgements made of them. */
    /* A drop can leave a row of names paired anew, where another drop
     * follows; the text is taken to the point where nothing more goes, so
     * that the next reading of the written text finds nothing to drop. */
    for (int pass = 0; pass < MAX_STRAY_PASSES && text_opens_dict((const char *)o, w) &&
                       !dict_is_dead((const char *)o, w);
         pass++) {
        char *d = nullptr;
        uint64_t dl = 0;
        int r = drop_stray_tokens((const char *)o, w, &d, &dl);
        if (r < 0) {
            qv_free(o);
            return nullptr;
        }
        if (r == 0)
            break;
        qv_free(o);
        o = (uint8_t *)d;
        w = (int64_t)dl;
    }
    if (out_len)
        *out_len = (uint64_t)w;
    return (char *)o;
}

int64_t dict_start(const char *t, int64_t n)
{
    int64_t i = skip_ws((const uint8_t *)t, 0, n);
    return i + 1 < n && t[i] == '<' && t[i + 1] == '<' ? i : -1;
}

int text_opens_dict(const char *t, int64_t n)
{
    return dict_start(t, n) >= 0;
}
