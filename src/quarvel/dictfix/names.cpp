/* The words that key correction restores, and its rule: a name one edit
 * from a word of a fixed list of dictionary keys and name values becomes
 * that word. The correction is narrow on purpose: a short word (up to 9
 * bytes) is only restored into a name that holds a digit, the usual trace
 * of a damaged letter, and a name that is a word followed by digits
 * (/Font1, /Count1) is a name of its own and stays, and so does a name
 * that the PDF standard defines (/StructParent beside the word
 * StructParents). The key correction (dictfix/keys.cpp) and the plain key
 * reading (dictfix/stray.cpp) ask it of each name.
 */
#include <string.h>

#include "scan.h"
#include "dictfix/dictfix.h"

enum : int64_t {
    KEY_MAX_LEN = 128,   /* longest name or word ever compared */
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
    /* The first and the last bytes of the words of each list, as sets of
     * 256 bits: a name one edit from a word of at least two bytes shares
     * its first byte or its last byte with it. [0] the lists of all words,
     * [1] of the long ones. */
    uint64_t first[2][KEY_LONGEST + 2][4];
    uint64_t last[2][KEY_LONGEST + 2][4];
    constexpr key_index() : len(), words(), count(), long_words(), long_count(), first(), last()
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
                    note_ends(0, n, k);
                    if (len[k] > KEY_SHORT_LEN) {
                        long_words[n][long_count[n]++] = (int8_t)k;
                        note_ends(1, n, k);
                    }
                }
    }
    constexpr void note_ends(int kind, int n, int k)
    {
        uint8_t a = (uint8_t)keys[k][0], z = (uint8_t)keys[k][len[k] - 1];
        first[kind][n][a >> 6] |= 1ull << (a & 63);
        last[kind][n][z >> 6] |= 1ull << (z & 63);
    }
    /* Whether tok[0..n) (n within the lists) shares an end with a word of
     * its list. */
    constexpr int may_match(int kind, const uint8_t *tok, int64_t n) const
    {
        uint8_t a = tok[0], z = tok[n - 1];
        return ((first[kind][n][a >> 6] >> (a & 63)) & 1) || ((last[kind][n][z >> 6] >> (z & 63)) & 1);
    }
};

static constexpr key_index k_keys;
/* With every word three bytes or more, the shorter of a name and a word
 * one edit apart holds two bytes or more, so the edit leaves the first or
 * the last byte as it is (may_match). */
static constexpr int64_t shortest_word()
{
    int64_t m = KEY_MAX_LEN;
    for (int k = 0; k < KEY_COUNT; k++)
        m = k_keys.len[k] < m ? k_keys.len[k] : m;
    return m;
}
static_assert(shortest_word() >= 3, "may_match needs words of three bytes or more");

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
    if (n < 1 || !k_keys.may_match(has_digit ? 0 : 1, tok, n))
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

const char *name_correction(const uint8_t *t, int64_t s, int64_t cut, int64_t *end)
{
    int64_t i = s;
    int digit = 0;
    while (i < cut && is_token_byte(t[i]))
        digit |= is_digit(t[i++]);
    *end = i;
    /* Without a digit only the long words are restored, and no name
     * shorter than KEY_SHORT_LEN is within one edit of one. */
    if (!digit && i - s < KEY_SHORT_LEN)
        return nullptr;
    return choose_word(t + s, i - s);
}
