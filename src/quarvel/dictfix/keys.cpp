/* Key name correction: the last text repair before a dictionary is written
 * or judged.
 *
 * The text is cut to its outermost dictionary (what follows the closing
 * ">>", such as a stream keyword and its data, is dropped), and every name
 * one edit away from a word of a fixed list of dictionary keys and name
 * values is corrected to that word. The correction is narrow on purpose: a
 * short word (up to 9 bytes) is only restored into a name that holds a
 * digit, the usual trace of a damaged letter, and a name that is a word
 * followed by digits (/Font1, /Count1) is a name of its own and stays, and
 * so does a name that the PDF standard defines (/StructParent beside the
 * word StructParents).
 *
 * Last, stray tokens at key position are dropped (dictfix/stray.cpp).
 *
 * The edit distances use one static matrix, so the function is not
 * reentrant; the library runs one call at a time.
 */
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

enum : int64_t {
    KEY_MAX_LEN = 128,   /* longest name or word ever compared */
    KEY_SHORT_LEN = 9,   /* words up to this long need a digit in the name */
};

static constexpr const char *keys[] = {
    "Catalog", "Pages", "Page", "Parent", "Kids",
    "Count", "MediaBox", "CropBox", "TrimBox", "BleedBox",
    "ArtBox", "Contents", "Resources", "ProcSet", "XObject",
    "Image", "Font", "FontDescriptor", "Type", "Subtype",
    "Length", "Filter", "FlateDecode", "ASCII85Decode", "ASCIIHexDecode",
    "LZWDecode", "DCTDecode", "JBIG2Decode", "JPXDecode", "Width",
    "Height", "ColorSpace", "ICCBased", "DeviceRGB", "DeviceGray",
    "DeviceCMYK", "CalRGB", "CalGray", "Pattern", "Separation",
    "DeviceN", "Indexed", "BitsPerComponent", "First", "Size",
    "Root", "Info", "Name", "BBox", "Matrix",
    "Form", "Shading", "ExtGState", "Group", "SMask",
    "Rotate", "ViewerPreferences", "PageLabels", "OpenAction", "MarkInfo",
    "StructTreeRoot", "Lang", "URI", "Border", "StructParents",
    nullptr,
};

enum { KEY_COUNT = sizeof keys / sizeof keys[0] - 1 };

enum { KEY_LONGEST = 17 };  /* BitsPerComponent, ViewerPreferences */

/* Names that the PDF standard (ISO 32000-1 and -2) itself defines as keys
 * or name values and that lie one edit from a word above: they are never
 * corrected, whatever the rules below would say. The list holds every such
 * name, also those that the digit rules already leave alone, so that it
 * stays true if those rules change. Sorted by bytes for the binary search.
 *   Box        transition style (/S /Box), one from BBox
 *   FFilter    stream key (filters of an external file), one from Filter
 *   Height2, Width2  type 16 halftone keys
 *   ImageB, ImageC, ImageI  procedure set names, one from Image
 *   Length1, Length2, Length3  embedded font stream keys
 *   Mask       image key (explicit or colour key mask), one from SMask
 *   Named, Names  action type; catalog and name tree key
 *   PageLabel  /Type of a page label dictionary, one from PageLabels
 *   RI         rendering intent key of images and graphics states
 *   StructParent  annotation and XObject key, one from StructParents
 *   Subtype2   PostScript pass-through form XObject key
 *   Type0, Type1, Type3  font subtypes
 *   UR, UR3    usage rights signatures of the /Perms dictionary
 *   URL        file system name of a URL file reference (/FS /URL)
 *   Widths     font key
 *   XHeight    font descriptor key */
static constexpr const char *k_std_names[] = {
    "Box", "FFilter", "Height2", "ImageB", "ImageC", "ImageI", "Length1", "Length2", "Length3",
    "Mask", "Named", "Names", "PageLabel", "RI", "StructParent", "Subtype2", "Type0",
    "Type1", "Type3", "UR", "UR3", "URL", "Width2", "Widths", "XHeight",
};
enum { STD_NAME_COUNT = sizeof k_std_names / sizeof k_std_names[0] };

const char *const *standard_names(int *count)
{
    *count = STD_NAME_COUNT;
    return k_std_names;
}

/* Byte order of a token against a NUL-terminated name, as strcmp. */
static int name_cmp(const uint8_t *tok, int64_t n, const char *name)
{
    int64_t i = 0;
    for (; i < n && name[i]; i++)
        if (tok[i] != (uint8_t)name[i])
            return tok[i] < (uint8_t)name[i] ? -1 : 1;
    if (i < n)
        return 1;
    return name[i] ? -1 : 0;
}

static constexpr bool std_names_sorted()
{
    for (int k = 1; k < STD_NAME_COUNT; k++) {
        const char *a = k_std_names[k - 1], *b = k_std_names[k];
        int64_t i = 0;
        while (a[i] && a[i] == b[i])
            i++;
        if ((uint8_t)a[i] >= (uint8_t)b[i])
            return false;
    }
    return true;
}
static_assert(std_names_sorted(), "the standard names must be sorted for the binary search");

int is_standard_name(const uint8_t *tok, int64_t n)
{
    int lo = 0, hi = STD_NAME_COUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = name_cmp(tok, n, k_std_names[mid]);
        if (c == 0)
            return 1;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

int is_known_key(const uint8_t *tok, int64_t n)
{
    if (n < 1 || n > KEY_LONGEST)
        return 0;
    for (int k = 0; k < KEY_COUNT; k++)
        if (name_cmp(tok, n, keys[k]) == 0)
            return 1;
    return is_standard_name(tok, n);
}

/* For every name length up to one past the longest word, the words whose
 * length is within one of it, in table order: a name is compared with
 * those alone, and no word is measured at run time. */
struct key_index {
    int64_t len[KEY_COUNT];
    int8_t words[KEY_LONGEST + 2][KEY_COUNT];
    int8_t count[KEY_LONGEST + 2];
    /* The same lists cut to the words longer than KEY_SHORT_LEN, the only
     * ones a name without a digit can become. */
    int8_t long_words[KEY_LONGEST + 2][KEY_COUNT];
    int8_t long_count[KEY_LONGEST + 2];
    constexpr key_index() : len(), words(), count(), long_words(), long_count()
    {
        for (int k = 0; k < KEY_COUNT; k++) {
            int64_t n = 0;
            while (keys[k][n])
                n++;
            len[k] = n;
        }
        for (int n = 0; n <= KEY_LONGEST + 1; n++)
            for (int k = 0; k < KEY_COUNT; k++)
                if (len[k] - n <= 1 && n - len[k] <= 1) {
                    words[n][count[n]++] = (int8_t)k;
                    if (len[k] > KEY_SHORT_LEN)
                        long_words[n][long_count[n]++] = (int8_t)k;
                }
    }
};
static constexpr key_index k_keys;

/* Levenshtein distance over bytes, case-sensitive, every edit costing 1.
 * Row r of the matrix needs only row r - 1, so two rows on the stack hold
 * it (both strings are at most KEY_MAX_LEN bytes). */
static int64_t edit_distance(const uint8_t *a, int64_t na, const uint8_t *b, int64_t nb)
{
    int64_t rows[2][KEY_MAX_LEN + 1];
    int64_t *prev = rows[0], *cur = rows[1];
    for (int64_t c = 0; c <= nb; c++)
        prev[c] = c;
    for (int64_t r = 1; r <= na; r++) {
        cur[0] = r;
        for (int64_t c = 1; c <= nb; c++) {
            int64_t best = prev[c - 1] + (a[r - 1] != b[c - 1]);
            if (prev[c] + 1 < best)
                best = prev[c] + 1;
            if (cur[c - 1] + 1 < best)
                best = cur[c - 1] + 1;
            cur[c] = best;
        }
        int64_t *t = prev;
        prev = cur;
        cur = t;
    }
    return prev[nb];
}

/* Whether two byte strings are exactly one edit apart: of equal length
 * with one differing byte (a substitution), or the longer one the shorter
 * with one byte put in. Exact, and cheap enough to run against every word
 * of a length within one, so the matrix is filled only for the rare
 * names that are candidates. */
static int one_edit_apart(const uint8_t *a, int64_t na, const uint8_t *b, int64_t nb)
{
    if (na == nb) {
        int64_t diff = 0;
        for (int64_t i = 0; i < na && diff < 2; i++)
            diff += a[i] != b[i];
        return diff == 1;
    }
    if (na < nb) {
        const uint8_t *t = a;
        a = b;
        b = t;
        int64_t tn = na;
        na = nb;
        nb = tn;
    }
    if (na != nb + 1)
        return 0;
    int64_t p = 0;
    while (p < nb && a[p] == b[p])
        p++;
    int64_t q = 0;
    while (q < nb - p && a[na - 1 - q] == b[nb - 1 - q])
        q++;
    return p + q >= nb;
}

/* Page, Pages, Image and Form are close to many damaged names of other
 * words; they win only where nothing else is as close. */
static int word_cost(const char *w)
{
    return (strcmp(w, "Page") == 0 || strcmp(w, "Pages") == 0 || strcmp(w, "Image") == 0 ||
            strcmp(w, "Form") == 0)
               ? 2
               : 1;
}

/* The word a name token should become, or null to leave it. */
static const char *choose_word(const uint8_t *tok, int64_t n)
{
    int has_letter = 0, has_digit = 0;
    for (int64_t i = 0; i < n; i++) {
        has_letter |= is_letter(tok[i]);
        has_digit |= is_digit(tok[i]);
    }
    /* No word is within one edit of a name longer than the longest + 1. */
    if (!has_letter || n > KEY_MAX_LEN || n > KEY_LONGEST + 1)
        return nullptr;
    const char *best = nullptr;
    int best_cost = 0;
    const int8_t *list = has_digit ? k_keys.words[n] : k_keys.long_words[n];
    int count = has_digit ? k_keys.count[n] : k_keys.long_count[n];
    for (int i = 0; i < count; i++) {
        int k = list[i];
        const char *w = keys[k];
        int64_t wl = k_keys.len[k];
        if (wl > KEY_MAX_LEN || wl - n > 1 || n - wl > 1)
            continue;
        if (!has_digit && wl <= KEY_SHORT_LEN)
            continue;
        if (n > wl && has_digit && memcmp(tok, w, (size_t)wl) == 0) {
            int64_t j = wl;
            while (j < n && is_digit(tok[j]))
                j++;
            if (j == n)
                continue; /* the word and a number: a name of its own */
        }
        if (!one_edit_apart(tok, n, (const uint8_t *)w, wl) || edit_distance(tok, n, (const uint8_t *)w, wl) != 1)
            continue;
        int cost = word_cost(w);
        if (!best || cost < best_cost) {
            best = w;
            best_cost = cost;
        }
    }
    /* Asked only of the rare names that would change. */
    if (best && is_standard_name(tok, n))
        return nullptr;
    return best;
}

static int is_token_byte(uint8_t c)
{
    return is_word(c) || c == '+' || c == '-' || c == '_';
}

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

/* Position just past the ")" that closes the literal string whose "(" is
 * at i, or -1 when the text ends first. Parentheses nest and a backslash
 * takes the byte after it, as in the sanitizer. */
static int64_t literal_string_end(const uint8_t *t, int64_t i, int64_t len)
{
    static const uint8_t in_string[] = {'\\', '(', ')'};
    int64_t nest = 1;
    for (int64_t k = i + 1;; k++) {
        k = (int64_t)first_of(t, (uint64_t)k, (uint64_t)len, in_string, 3, 0);
        if (k >= len)
            return -1;
        if (t[k] == '\\')
            k++;
        else if (t[k] == '(')
            nest++;
        else if (--nest == 0)
            return k + 1;
    }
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
            i = literal_string_end(t, i, len);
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
        int64_t s = ++i;
        int digit = 0;
        while (i < cut && is_token_byte(t[i]))
            digit |= is_digit(t[i++]);
        /* Without a digit only the long words are restored, and no name
         * shorter than KEY_SHORT_LEN is within one edit of one. */
        if (!digit && i - s < KEY_SHORT_LEN)
            continue;
        if (choose_word(t + s, i - s)) {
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
        while (i < cut && is_token_byte(t[i]))
            i++;
        const char *word = choose_word(t + s, i - s);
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
