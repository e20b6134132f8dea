/* Stray tokens in dictionaries: what stands where a key must stand.
 *
 * A dictionary is a run of key and value pairs, every key a name. Where a
 * key is expected (after "<<", or after a complete value), a token that is
 * not a name is no part of the dictionary: typically bytes restored from
 * binary garbage between two entries ("/Parent 2 0 R 7:; W /MediaBox").
 * Such a token, and everything after it up to the next name or the ">>"
 * that closes the dictionary, is dropped. Nothing else is: a name at key
 * position is taken as a key and the next object as its value (in
 * "/A /B 1" the value of /A is the name /B, and 1 stands at key position),
 * since which names were meant as keys cannot be known. But after a name
 * value, a value at key position tells: a reference, a dictionary, an
 * array or a string there is the value of that name, and the key before it
 * lost its own ("/W /Parent 2 0 R": /W goes, as a key whose value is
 * null); in a longer row of names ("/I /Type /Page /Annots [...]") the
 * key that goes is the one that leaves the likeliest pairing, judged by
 * names that only ever stand as keys or as values, and none goes when
 * that leaves a tie. A number or true, false or null there is kept as it
 * stands. A key right before
 * ">>" has no value and goes. An entry
 * whose value is a word that is no value (no number, true, false or null:
 * "/D PS6l") goes whole, as an entry whose value is null.
 *
 * The reading of values: a name; a literal string (parentheses nest, a
 * backslash takes the byte after it); a hexadecimal string (a "<" with
 * hexadecimal digits and white space up to its ">", else a lone "<"); a
 * dictionary, read by the same rule; an array, whose elements are kept as
 * they are (dictionaries inside it are read by the rule); a reference
 * "N G R"; any other token (numbers, true, false, null) up to its end.
 * A ">>" inside an array closes the dictionary around it, as the cut of
 * the text reads it.
 *
 * When in doubt nothing is dropped: a string that never closes, a
 * dictionary that never closes, nesting deeper than a fixed limit. A run
 * that holds a reference "N G R", a dictionary, an array or a hexadecimal
 * string is kept as well: it may be an entry whose key was lost (a page
 * dictionary written inside "<< >>"), and references are collected from
 * the text before this step, so dropping one would leave its object
 * written but not reached.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

enum : int64_t {
    STRAY_MAX_DEPTH = 64,  /* nesting of dictionaries and arrays read */
    STRAY_MAX_ROW = 16,    /* entries with a name value in a row, weighed */
};

/* Names that stand as keys and hardly ever as values, and names that
 * stand as values and never as keys: they tell which pairing of a row of
 * names is the one written. */
static const char *const key_names[] = {
    "Type", "Subtype", "Parent", "Kids", "Count", "Contents", "Resources", "MediaBox", "CropBox", "BleedBox",
    "TrimBox", "ArtBox", "Annots", "Length", "Filter", "DecodeParms", "Rotate", "ProcSet", "ExtGState",
    "ColorSpace", "StructParents", "Group", "Tabs", "BaseFont", "Encoding", "Width", "Height",
    "BitsPerComponent", "Metadata", "Thumb", "UserUnit", nullptr,
};
static const char *const value_names[] = {
    "Page", "Pages", "Catalog", "FlateDecode", "DCTDecode", "DeviceRGB", "DeviceGray", "DeviceCMYK", "Type1",
    "TrueType", "Type0", "Image", "Form", "Annot", "Link", "Widget", "WinAnsiEncoding", "Normal",
    "Transparency", "PDF", "Text", "ImageB", "ImageC", "ImageI", nullptr,
};

/* The drop spans found; a key found to have lost its value comes after
 * spans behind it, so they are put in text order at the end. */
struct stray_spans {
    int64_t *at;   /* start and end of each span, pairs */
    int64_t n;
    int64_t cap;
    int oom;
    /* What the reading also mends that is no garbage (MEND_ bits): a key
     * that lost its "/", a key written twice. */
    int mend;
    /* Whether a run at key position counts even where it stays (it may
     * hold a reference): the faults of a reading, not what goes. */
    int strict;
    int64_t dups;  /* entries that go for a later one of the same key */
    int64_t *ins;  /* where a "/" goes in, ascending */
    int64_t nins;
    int64_t ins_cap;
    int64_t dup_at, dup_len; /* the name of the first entry that goes for a later one */
};

enum { MEND_BARE = 1, MEND_DUPS = 2, MEND_ALL = 3 };

static int add_insert(stray_spans *s, int64_t a)
{
    if (s->nins == s->ins_cap) {
        int64_t nc = s->ins_cap ? s->ins_cap * 2 : 8;
        int64_t *p = (int64_t *)qv_realloc(s->ins, (size_t)nc * sizeof(int64_t));
        if (!p) {
            s->oom = 1;
            return 0;
        }
        s->ins = p;
        s->ins_cap = nc;
    }
    s->ins[s->nins++] = a;
    return 1;
}

static void spans_free(stray_spans *s)
{
    qv_free(s->at);
    qv_free(s->ins);
}

static int add_span(stray_spans *s, int64_t a, int64_t b)
{
    if (s->n == s->cap) {
        int64_t nc = s->cap ? s->cap * 2 : 8;
        int64_t *p = (int64_t *)qv_realloc(s->at, (size_t)nc * 2 * sizeof(int64_t));
        if (!p) {
            s->oom = 1;
            return 0;
        }
        s->at = p;
        s->cap = nc;
    }
    s->at[2 * s->n] = a;
    s->at[2 * s->n + 1] = b;
    s->n++;
    return 1;
}

static int is_regular(uint8_t c)
{
    return !is_name_end(c);
}

enum : int64_t {
    DOUBT = -1,    /* the reading gives up: nothing is dropped */
    NO_VALUE = -2, /* the byte cannot begin a value */
};

static int64_t read_dict(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s);
static int64_t hex_end(const uint8_t *t, int64_t n, int64_t i);

/* Whether the byte at t[i] can begin no value: ")", "]", "{", "}", a lone
 * ">" and a "<" that begins neither a dictionary nor a hexadecimal
 * string. */
static int begins_no_value(const uint8_t *t, int64_t n, int64_t i)
{
    uint8_t c = t[i];
    if (c == ')' || c == ']' || c == '{' || c == '}')
        return 1;
    if (c == '>')
        return !(i + 1 < n && t[i + 1] == '>');
    if (c == '<')
        return !(i + 1 < n && t[i + 1] == '<') && hex_end(t, n, i) < 0;
    return 0;
}

static int64_t token_end(const uint8_t *t, int64_t n, int64_t i)
{
    while (i < n && is_regular(t[i]))
        i++;
    return i;
}

static int64_t literal_end(const uint8_t *t, int64_t n, int64_t i)
{
    int64_t e = literal_string_end(t, n, i);
    return e < 0 ? DOUBT : e;
}

/* Past the ">" of the hexadecimal string at t[i] ("<"), or -1. */
static int64_t hex_end(const uint8_t *t, int64_t n, int64_t i)
{
    int64_t k = i + 1;
    while (k < n && (is_hex(t[k]) || is_pdfws(t[k]) || is_space(t[k])))
        k++;
    return k < n && t[k] == '>' ? k + 1 : -1;
}

static int is_uint_token(const uint8_t *t, int64_t a, int64_t b)
{
    if (a >= b)
        return 0;
    for (int64_t i = a; i < b; i++)
        if (!is_digit(t[i]))
            return 0;
    return 1;
}

/* Whether the token t[a, b) is a number or true, false or null. */
static int is_value_word(const uint8_t *t, int64_t a, int64_t b)
{
    int64_t l = b - a;
    if ((l == 4 && (memcmp(t + a, "true", 4) == 0 || memcmp(t + a, "null", 4) == 0)) ||
        (l == 5 && memcmp(t + a, "false", 5) == 0))
        return 1;
    int64_t i = a;
    if (i < b && (t[i] == '+' || t[i] == '-'))
        i++;
    int64_t digits = 0, dots = 0;
    for (; i < b; i++) {
        if (is_digit(t[i]))
            digits++;
        else if (t[i] == '.' && dots == 0)
            dots++;
        else
            return 0;
    }
    return digits > 0;
}

/* When the integer token t[a, b) begins a reference "N G R", the end of
 * its "R"; otherwise -1. */
/* skip_ws, with the blanks between the tokens of a reference stepped over
 * here: a comment is rare there. */
static inline int64_t skip_ws_near(const uint8_t *t, int64_t i, int64_t n)
{
    while (i < n && is_pdfws(t[i]))
        i++;
    return i < n && t[i] == '%' ? skip_ws(t, i, n) : i;
}

static int64_t ref_end(const uint8_t *t, int64_t n, int64_t a, int64_t b)
{
    if (!is_uint_token(t, a, b))
        return -1;
    int64_t g = skip_ws_near(t, b, n);
    if (g >= n || !is_digit(t[g]))
        return -1;
    int64_t ge = token_end(t, n, g);
    if (!is_uint_token(t, g, ge))
        return -1;
    int64_t r = skip_ws_near(t, ge, n);
    return r < n && t[r] == 'R' && token_end(t, n, r) == r + 1 ? r + 1 : -1;
}

/* The end of the array whose "[" is at t[p]: past its "]", or at the ">>"
 * that closes the dictionary around it when it meets one first. */
static int64_t read_array(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s);

/* The end of the value at t[i] (not white space), NO_VALUE when the byte
 * cannot begin one, DOUBT when the reading gives up. */
static int64_t read_value(const uint8_t *t, int64_t n, int64_t i, int depth, stray_spans *s)
{
    uint8_t c = t[i];
    if (c == '/')
        return token_end(t, n, i + 1);
    if (c == '(')
        return literal_end(t, n, i);
    if (c == '<' && i + 1 < n && t[i + 1] == '<')
        return read_dict(t, n, i, depth + 1, s);
    if (c == '<') {
        int64_t e = hex_end(t, n, i);
        return e > 0 ? e : NO_VALUE;
    }
    if (c == '[')
        return read_array(t, n, i, depth + 1, s);
    if (!is_regular(c))
        return NO_VALUE;
    int64_t e = token_end(t, n, i);
    int64_t r = ref_end(t, n, i, e);
    return r > 0 ? r : e;
}

static int64_t read_array(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s)
{
    if (depth > STRAY_MAX_DEPTH)
        return DOUBT;
    int64_t i = p + 1;
    for (;;) {
        i = skip_ws(t, i, n);
        if (i >= n)
            return DOUBT;
        if (t[i] == ']')
            return i + 1;
        if (t[i] == '>' && i + 1 < n && t[i + 1] == '>')
            return i;
        int64_t e = read_value(t, n, i, depth, s);
        if (e == DOUBT)
            return DOUBT;
        /* A byte that begins no value stays where it is. */
        i = e == NO_VALUE ? i + 1 : e;
    }
}

/* One unit at key position that is no name: a token, a string, a
 * dictionary or an array as a whole, or one byte. Its end, or DOUBT. The
 * spans inside a unit are not wanted. *keep is set for a unit that may
 * hold data (a reference, a dictionary, an array, a hexadecimal string):
 * its run stays. */
static int64_t stray_unit_end(const uint8_t *t, int64_t n, int64_t i, int depth, int *keep)
{
    stray_spans inner{nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0};
    int64_t e = read_value(t, n, i, depth, &inner);
    spans_free(&inner);
    if (e == NO_VALUE)
        return i + 1;
    if (e > 0 && (t[i] == '[' || t[i] == '<' || (is_regular(t[i]) && ref_end(t, n, i, token_end(t, n, i)) > 0)))
        *keep = 1;
    return e;
}

static int is_blank(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\f' || c == 0;
}

/* Past the white space at t[i], comments not skipped. */
static int64_t skip_blanks(const uint8_t *t, int64_t i, int64_t n)
{
    while (i < n && is_pdfws(t[i]))
        i++;
    return i;
}

/* Whether the name at t[i] ("/" and its token) is one of list. */
static int name_in(const uint8_t *t, int64_t n, int64_t i, const char *const *list)
{
    int64_t e = token_end(t, n, i + 1), l = e - i - 1;
    for (int k = 0; list[k]; k++)
        if ((int64_t)strlen(list[k]) == l && memcmp(t + i + 1, list[k], (size_t)l) == 0)
            return 1;
    return 0;
}

/* How many of the pairs (key, value) read as a key and its value look
 * unlike one: a key that is only ever a value, or a value that is only
 * ever a key. value is -1 for a value that is no name. */
static int pair_cost(const uint8_t *t, int64_t n, int64_t key, int64_t value)
{
    return name_in(t, n, key, value_names) + (value >= 0 && name_in(t, n, value, key_names));
}

/* A row of entries with name values, [key, value] pairs key[0..rows),
 * ended by a sure value at key position (last -1) or by a key right before
 * ">>" (at last): one key lost its value. The key whose dropping leaves
 * the likeliest pairing, or -1 when no one key is the likeliest. Dropping
 * key j keeps the pairs before j and pairs each later value with the next
 * key, the last value with what ends the row; dropping the key at last
 * (j = rows) keeps every pair as read. */
static int64_t lost_value_key(const uint8_t *t, int64_t n, const int64_t *key, const int64_t *val, int64_t rows,
                              int64_t last)
{
    int64_t best = -1, best_cost = 0, ties = 0;
    for (int64_t j = 0; j < rows + (last >= 0); j++) {
        int64_t cost = 0;
        for (int64_t k = 0; k < j && k < rows; k++)
            cost += pair_cost(t, n, key[k], val[k]);
        for (int64_t k = j; k + 1 < rows; k++)
            cost += pair_cost(t, n, val[k], key[k + 1]);
        if (j < rows)
            cost += pair_cost(t, n, val[rows - 1], last);
        if (best < 0 || cost < best_cost) {
            best = j;
            best_cost = cost;
            ties = 0;
        } else if (cost == best_cost) {
            ties++;
        }
    }
    return ties ? -1 : best;
}

/* Whether t[a, b) holds a part of a reference as the reference
 * collection reads one: an "R" that ends its token (or stands before a
 * digit), after an object number above 0 and an optional generation
 * (blanks between optional); either the "R" or the object number inside
 * the span. Such a span stays, so that every object the collection found
 * named is still named in the output. */
static int span_holds_ref(const uint8_t *t, int64_t n, int64_t a, int64_t b)
{
    for (int64_t k = a; k < b; k++) {
        if (t[k] != 'R')
            continue;
        uint8_t c = k + 1 < n ? t[k + 1] : ' ';
        if (!(is_space(c) || c == ')' || c == '/' || c == '>' || c == ']' || is_digit(c)))
            continue;
        /* The number right before the "R", and the one before that. */
        int64_t j = k, nonzero = 0, found = 0;
        for (int num = 0; num < 2; num++) {
            int64_t m = j;
            while (m > 0 && is_space(t[m - 1]))
                m--;
            if (m == 0 || !is_digit(t[m - 1]))
                break;
            int z = 1;
            while (m > 0 && is_digit(t[m - 1])) {
                z &= t[m - 1] == '0';
                m--;
            }
            nonzero = !z; /* the first number of the two read is the object */
            found = 1;
            j = m;
        }
        if (found && nonzero)
            return 1;
    }
    /* An object number inside the span whose "R" comes after it
     * ("...\xd41" then " 0 R"). */
    for (int64_t k = a; k < b; k++) {
        if (!is_digit(t[k]) || (k > 0 && is_digit(t[k - 1]) && k > a))
            continue;
        int64_t d = k;
        while (d > 0 && is_digit(t[d - 1]))
            d--;
        int z = 1;
        int64_t j = d;
        while (j < n && is_digit(t[j]))
            z &= t[j++] == '0';
        if (z)
            continue;
        while (j < n && is_space(t[j]))
            j++;
        if (j < n && is_digit(t[j])) {
            while (j < n && is_digit(t[j]))
                j++;
            while (j < n && is_space(t[j]))
                j++;
        }
        if (j >= b && j < n && t[j] == 'R') {
            uint8_t c = j + 1 < n ? t[j + 1] : ' ';
            if (is_space(c) || c == ')' || c == '/' || c == '>' || c == ']' || is_digit(c))
                return 1;
        }
    }
    return 0;
}

/* Whether t[i] begins a value that garbage hardly ever makes: a
 * reference, a dictionary, an array, a string. */
static int begins_sure_value(const uint8_t *t, int64_t n, int64_t i)
{
    uint8_t c = t[i];
    if (c == '(' || c == '[' || (c == '<' && i + 1 < n && t[i + 1] == '<'))
        return 1;
    if (c == '<')
        return hex_end(t, n, i) > 0;
    return is_regular(c) && ref_end(t, n, i, token_end(t, n, i)) > 0;
}

/* Where a dropped span that begins at a may begin instead: the blanks
 * before it go with it, back to the "<<" at p; a line end stays, as it may
 * end a comment. */
static int64_t blank_start(const uint8_t *t, int64_t p, int64_t a)
{
    while (a > p + 2 && is_blank(t[a - 1]))
        a--;
    return a;
}

/* Words that are PDF syntax of their own, never a key that lost its "/". */
static int is_pdf_keyword(const uint8_t *t, int64_t a, int64_t b)
{
    static const char *const words[] = {"true", "false", "null", "R", "obj", "endobj", "stream", "endstream",
                                        "xref", "trailer", "startxref", nullptr};
    for (int k = 0; words[k]; k++)
        if ((int64_t)strlen(words[k]) == b - a && memcmp(t + a, words[k], (size_t)(b - a)) == 0)
            return 1;
    return 0;
}

enum : int64_t { BARE_KEY_MAX = 127 }; /* the longest word taken for a key */

/* A key that lost its "/" ("<<F1 5 0 R>>" in a font resource): a word at
 * key position, made of letters, digits and "-", "_", ".", "+" and begun
 * by a letter, that is no PDF keyword and is followed by a value and then
 * by what may stand after an entry (a name, ">>", another such word). The
 * value is a reference, a dictionary, an array, a string, or, after a word
 * of two bytes or more, a number, true, false or null; a name is not
 * taken, as garbage before a key reads the same way. Where the value
 * starts, or -1. */
static int64_t bare_key_value(const uint8_t *t, int64_t n, int64_t i, int depth)
{
    if (!is_letter(t[i]))
        return -1;
    int64_t we = i;
    while (we < n && we - i <= BARE_KEY_MAX &&
           (is_letter(t[we]) || is_digit(t[we]) || t[we] == '-' || t[we] == '_' || t[we] == '.' || t[we] == '+'))
        we++;
    if (we - i > BARE_KEY_MAX || token_end(t, n, i) != we || is_pdf_keyword(t, i, we))
        return -1;
    int64_t v = skip_ws(t, we, n);
    if (v >= n || v == we)
        return -1;
    int sure = begins_sure_value(t, n, v);
    if (!sure && !(we - i >= 2 && is_regular(t[v]) && is_value_word(t, v, token_end(t, n, v))))
        return -1;
    stray_spans probe{nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0};
    int64_t e = read_value(t, n, v, depth, &probe);
    spans_free(&probe);
    if (e <= v)
        return -1;
    int64_t a = skip_ws(t, e, n);
    if (a >= n || !(t[a] == '/' || (t[a] == '>' && a + 1 < n && t[a + 1] == '>') || is_letter(t[a])))
        return -1;
    return v;
}

/* The entries of one dictionary that the reading keeps, for keys written
 * twice: where each key starts and its value ends, and its name's hash;
 * an entry that went is kept with value end -1. Past ENTRY_LIST_MAX entries a
 * table of slots, by hash, finds an entry by its name, so a dictionary of
 * many keys is read in linear time. */
enum : int64_t { ENTRY_LIST_MAX = 8 };
struct dict_entries {
    int64_t *at; /* key start, value end, name hash: triples; first in small */
    int64_t n, cap;
    int32_t *slot; /* entry index + 1 by hash, 0 empty */
    int64_t nslots;
    int64_t small[3 * ENTRY_LIST_MAX];
};

static uint64_t name_hash(const uint8_t *t, int64_t a, int64_t b)
{
    uint64_t h = 1469598103934665603ull;
    for (int64_t k = a; k < b; k++)
        h = (h ^ t[k]) * 1099511628211ull;
    return h ^ (uint64_t)(b - a);
}

/* The name of the key at t[k]: "/" and its token, or a word that lost
 * its "/". */
static void key_name(const uint8_t *t, int64_t n, int64_t k, int64_t *a, int64_t *b)
{
    *a = t[k] == '/' ? k + 1 : k;
    *b = token_end(t, n, *a);
}

static int same_name(const uint8_t *t, int64_t n, const dict_entries *d, int64_t k, int64_t a, int64_t b)
{
    int64_t c, e;
    key_name(t, n, d->at[3 * k], &c, &e);
    return e - c == b - a && memcmp(t + a, t + c, (size_t)(b - a)) == 0;
}

/* The slots for the entries, twice as many as there is room for. */
static int build_slots(dict_entries *d)
{
    int64_t want = 16;
    while (want < 2 * d->cap)
        want *= 2;
    int32_t *sl = (int32_t *)qv_calloc((size_t)want, sizeof(int32_t));
    if (!sl)
        return 0;
    qv_free(d->slot);
    d->slot = sl;
    d->nslots = want;
    for (int64_t k = 0; k < d->n; k++) {
        uint64_t i = (uint64_t)d->at[3 * k + 2] & (uint64_t)(want - 1);
        while (sl[i])
            i = (i + 1) & (uint64_t)(want - 1);
        sl[i] = (int32_t)(k + 1);
    }
    return 1;
}

/* The entry of the name [a, b) with hash h, or -1; the slot where it
 * would go in *free_slot. */
static int64_t entry_of(const uint8_t *t, int64_t n, const dict_entries *d, int64_t h, int64_t a, int64_t b,
                        uint64_t *free_slot)
{
    if (!d->slot) {
        for (int64_t k = 0; k < d->n; k++)
            if (d->at[3 * k + 2] == h && same_name(t, n, d, k, a, b))
                return k;
        return -1;
    }
    uint64_t mask = (uint64_t)d->nslots - 1;
    for (uint64_t i = (uint64_t)h & mask;; i = (i + 1) & mask) {
        if (!d->slot[i]) {
            *free_slot = i;
            return -1;
        }
        int64_t k = d->slot[i] - 1;
        if (d->at[3 * k + 2] == h && same_name(t, n, d, k, a, b))
            return k;
    }
}

/* Note the entry [key, end): an earlier entry of the same key goes, as
 * the last of a key written twice is the one readers take. 0 when out of
 * memory. */
static int note_entry(const uint8_t *t, int64_t n, dict_entries *d, int64_t key, int64_t end,
                      stray_spans *s)
{
    if (!(s->mend & MEND_DUPS))
        return 1;
    int64_t a, b;
    key_name(t, n, key, &a, &b);
    int64_t h = (int64_t)name_hash(t, a, b);
    uint64_t free_slot = 0;
    int64_t k = entry_of(t, n, d, h, a, b, &free_slot);
    if (k >= 0) {
        if (d->at[3 * k + 1] >= 0) {
            /* The blanks after the entry go with it, those before it stay. */
            int64_t to = d->at[3 * k + 1];
            while (to < n && is_pdfws(t[to]))
                to++;
            if (!add_span(s, d->at[3 * k], to))
                return 0;
            if (s->dups++ == 0) {
                s->dup_at = a;
                s->dup_len = b - a;
            }
        }
        d->at[3 * k] = key;
        d->at[3 * k + 1] = end;
        return 1;
    }
    if (d->n == d->cap) {
        int64_t nc = d->cap * 2;
        int64_t *q = (int64_t *)qv_realloc(d->at == d->small ? nullptr : d->at, (size_t)nc * 3 * sizeof(int64_t));
        if (!q) {
            s->oom = 1;
            return 0;
        }
        if (d->at == d->small)
            memcpy(q, d->small, sizeof d->small);
        d->at = q;
        d->cap = nc;
        if ((d->slot || nc > ENTRY_LIST_MAX) && !build_slots(d)) {
            s->oom = 1;
            return 0;
        }
        if (d->slot)
            entry_of(t, n, d, h, a, b, &free_slot);
    }
    d->at[3 * d->n] = key;
    d->at[3 * d->n + 1] = end;
    d->at[3 * d->n + 2] = h;
    d->n++;
    if (d->slot)
        d->slot[free_slot] = (int32_t)d->n;
    return 1;
}

/* A key that goes after all (it lost its value) is no entry. */
static void forget_entry(const uint8_t *t, int64_t n, dict_entries *d, int64_t key)
{
    int64_t a, b;
    key_name(t, n, key, &a, &b);
    uint64_t free_slot = 0;
    int64_t k = entry_of(t, n, d, (int64_t)name_hash(t, a, b), a, b, &free_slot);
    if (k >= 0 && d->at[3 * k] == key)
        d->at[3 * k + 1] = -1;
}

static int64_t read_dict_entries(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s,
                                 dict_entries *d);

static int64_t read_dict(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s)
{
    /* The first entries stand on the stack: most dictionaries hold few. */
    dict_entries d;
    d.at = d.small;
    d.n = 0;
    d.cap = ENTRY_LIST_MAX;
    d.slot = nullptr;
    d.nslots = 0;
    int64_t e = read_dict_entries(t, n, p, depth, s, &d);
    if (d.at != d.small)
        qv_free(d.at);
    qv_free(d.slot);
    return e;
}

static int64_t read_dict_entries(const uint8_t *t, int64_t n, int64_t p, int depth, stray_spans *s,
                                 dict_entries *d)
{
    if (depth > STRAY_MAX_DEPTH)
        return DOUBT;
    int64_t i = p + 2;
    /* Whether the last value was a name: then it may have been a key that
     * lost its value, and a value at key position may be a real one. */
    int loose = 0;
    /* The entries with a name value since the last value that is no
     * name; rows above the limit are not weighed. */
    int64_t row_key[STRAY_MAX_ROW], row_val[STRAY_MAX_ROW], rows = 0;
    for (;;) {
        i = skip_ws(t, i, n);
        if (i >= n)
            return DOUBT;
        if (t[i] == '>' && i + 1 < n && t[i + 1] == '>')
            return i + 2;
        if (t[i] == '/') {
            /* An entry that goes leaves the reading as it was before it. */
            int loose0 = loose;
            loose = 0;
            int64_t key = i;
            i = token_end(t, n, i + 1);
            int64_t v = skip_ws(t, i, n);
            if (v >= n)
                return DOUBT;
            if (t[v] == '>' && v + 1 < n && t[v + 1] == '>') {
                /* A key without its value goes, as one whose value is
                 * null; after a row of names, the key that leaves the
                 * likeliest pairing ("/f /Type /Page >>": /f). */
                int64_t lost = rows <= STRAY_MAX_ROW ? lost_value_key(t, n, row_key, row_val, rows, key) : -1;
                if (lost >= 0 && lost < rows && !add_span(s, blank_start(t, p, row_key[lost]), row_val[lost]))
                    return DOUBT;
                if (lost >= 0 && lost < rows)
                    forget_entry(t, n, d, row_key[lost]);
                if (lost == rows && !add_span(s, blank_start(t, p, key), i))
                    return DOUBT;
                i = v;
                continue;
            }
            int64_t e = read_value(t, n, v, depth, s);
            if (e == NO_VALUE) {
                /* Bytes that begin no value before the value: dropped.
                 * When no value follows them, the key goes too, or the
                 * next name would be read as its value. */
                int64_t j = v;
                while (j < n && begins_no_value(t, n, j))
                    j = skip_blanks(t, j + 1, n);
                int64_t w = skip_ws(t, j, n);
                if (w >= n)
                    return DOUBT;
                int bare = t[w] == '/' || (t[w] == '>' && w + 1 < n && t[w + 1] == '>');
                if (!add_span(s, bare ? key : v, j))
                    return DOUBT;
                if (bare) {
                    loose = loose0;
                    i = j;
                    continue;
                }
                v = w;
                e = read_value(t, n, v, depth, s);
            }
            if (e == DOUBT)
                return DOUBT;
            if (is_regular(t[v]) && e == token_end(t, n, v) && !is_value_word(t, v, e) &&
                !span_holds_ref(t, n, v, e)) {
                /* After a row of names the word may stand at key position
                 * ("/HOvI /Type /Page !x7 >>"): when dropping one key of
                 * the row makes this key the value of the last name, and
                 * that pairing is the likeliest, that key goes and the
                 * word is read again at key position. */
                int64_t lost = loose0 && rows > 0 && rows <= STRAY_MAX_ROW
                                   ? lost_value_key(t, n, row_key, row_val, rows, key)
                                   : -1;
                if (lost >= 0 && lost < rows) {
                    if (!add_span(s, blank_start(t, p, row_key[lost]), row_val[lost]))
                        return DOUBT;
                    forget_entry(t, n, d, row_key[lost]);
                    for (int64_t k = lost; k < rows; k++) {
                        row_key[k] = row_val[k];
                        row_val[k] = k + 1 < rows ? row_key[k + 1] : key;
                    }
                    loose = 1;
                    i = v;
                    continue;
                }
                /* A word that is no value (no number, true, false or
                 * null): the entry holds nothing a reader can use, and
                 * goes whole, as an entry whose value is null. */
                /* The blanks after the word stay: what follows may be a
                 * token that would join the one before the key. */
                if (!add_span(s, blank_start(t, p, key), e))
                    return DOUBT;
                loose = loose0;
                i = e;
                continue;
            }
            if (!note_entry(t, n, d, key, e, s))
                return DOUBT;
            loose = t[v] == '/';
            if (!loose)
                rows = 0;
            else if (rows < STRAY_MAX_ROW) {
                row_key[rows] = key;
                row_val[rows] = v;
                rows++;
            } else {
                rows = STRAY_MAX_ROW + 1;
            }
            i = e;
            continue;
        }
        /* No name where a key must stand: up to the next name or ">>". */
        int64_t bv = (s->mend & MEND_BARE) ? bare_key_value(t, n, i, depth) : -1;
        if (bv > 0) {
            /* A key that lost its "/" gets it back, with its value. */
            if (!add_insert(s, i))
                return DOUBT;
            int64_t e = read_value(t, n, bv, depth, s);
            if (e < 0 || !note_entry(t, n, d, i, e, s))
                return DOUBT;
            loose = 0;
            rows = 0;
            i = e;
            continue;
        }
        int64_t a = i;
        /* A lone number or true, false or null after a name value may be
         * the value of a key whose value was lost; with more in the run
         * it is garbage like the rest. */
        int lone_value = loose && is_regular(t[i]) && is_value_word(t, i, token_end(t, n, i));
        int keep = 0;
        int64_t units = 0;
        int64_t lost = loose && rows <= STRAY_MAX_ROW && begins_sure_value(t, n, i)
                           ? lost_value_key(t, n, row_key, row_val, rows, -1)
                           : -1;
        if (lost >= 0) {
            /* "/W /Parent 2 0 R": a reference, a dictionary, an array or
             * a string after a name value is a value, so a key before it
             * lost its own (a name made of garbage, as a rule): that key
             * goes. */
            if (!add_span(s, blank_start(t, p, row_key[lost]), row_val[lost]))
                return DOUBT;
            forget_entry(t, n, d, row_key[lost]);
            int64_t e = read_value(t, n, i, depth, s);
            if (e < 0)
                return DOUBT;
            loose = 0;
            rows = 0;
            i = e;
            continue;
        }
        /* A comment ends the run and stays: what it holds is no part of
         * the dictionary, and readers differ on what they make of it. */
        while (i < n && t[i] != '/' && t[i] != '%' && !(t[i] == '>' && i + 1 < n && t[i + 1] == '>')) {
            int64_t e = stray_unit_end(t, n, i, depth, &keep);
            if (e == DOUBT)
                return DOUBT;
            units++;
            i = skip_blanks(t, e, n);
        }
        keep |= (lone_value && units == 1) || span_holds_ref(t, n, a, i);
        if (i >= n)
            return DOUBT;
        /* A run that goes leaves the reading as it was; one that stays
         * ends the row of names. */
        if ((!keep || s->strict) && !add_span(s, blank_start(t, p, a), i))
            return DOUBT;
        if (keep) {
            loose = 0;
            rows = 0;
        }
    }
}

/* The spans of the dictionary that text[0..n) opens with (after white
 * space and comments); 0 when it opens none or the reading gives up. */
static int find_spans(const uint8_t *t, int64_t n, stray_spans *s)
{
    int64_t p = skip_ws(t, 0, n);
    if (p + 1 >= n || t[p] != '<' || t[p + 1] != '<')
        return 0;
    int64_t e = read_dict(t, n, p, 0, s);
    return e >= 0;
}

static int by_span_start(const void *x, const void *y, void *)
{
    const int64_t *a = (const int64_t *)x, *b = (const int64_t *)y;
    if (a[0] != b[0])
        return a[0] < b[0] ? -1 : 1;
    return a[1] < b[1] ? -1 : a[1] > b[1];
}

/* The spans in text order, those that touch or overlap merged. */
static void order_spans(stray_spans *s)
{
    sort_records(s->at, (size_t)s->n, 2 * sizeof(int64_t), by_span_start, nullptr);
    int64_t w = 0;
    for (int64_t k = 0; k < s->n; k++) {
        if (w > 0 && s->at[2 * k] <= s->at[2 * w - 1]) {
            if (s->at[2 * k + 1] > s->at[2 * w - 1])
                s->at[2 * w - 1] = s->at[2 * k + 1];
            continue;
        }
        s->at[2 * w] = s->at[2 * k];
        s->at[2 * w + 1] = s->at[2 * k + 1];
        w++;
    }
    s->n = w;
}

/* text[a, b) copied to o + *w with a "/" put in at each insertion point
 * in it; *j walks the ascending insertion points. */
static void copy_inserting(const uint8_t *t, int64_t a, int64_t b, char *o, int64_t *w, const stray_spans *s,
                           int64_t *j)
{
    while (*j < s->nins && s->ins[*j] < a)
        (*j)++; /* inside a dropped span */
    for (; *j < s->nins && s->ins[*j] < b; (*j)++) {
        int64_t q = s->ins[*j];
        memcpy(o + *w, t + a, (size_t)(q - a));
        *w += q - a;
        o[(*w)++] = '/';
        a = q;
    }
    memcpy(o + *w, t + a, (size_t)(b - a));
    *w += b - a;
}

int drop_stray_tokens(const char *text, int64_t n, char **out, uint64_t *out_len)
{
    *out = nullptr;
    const uint8_t *t = (const uint8_t *)text;
    stray_spans s{nullptr, 0, 0, 0, MEND_ALL, 0, 0, nullptr, 0, 0, 0, 0};
    int found = find_spans(t, n, &s);
    if (s.oom) {
        spans_free(&s);
        return -1;
    }
    if (!found || (s.n == 0 && s.nins == 0)) {
        spans_free(&s);
        return 0;
    }
    char *o = (char *)qv_malloc((size_t)(n + s.nins) + 1);
    if (!o) {
        spans_free(&s);
        return -1;
    }
    order_spans(&s);
    /* Where a span would join two tokens ("/K792]0" without its "]", or
     * the empty name in "/]0"), or leave a token right before a byte that
     * the reference collection does not take as the end of an "R" ("9R"
     * before "%" or "("), one space stands for it. */
    int64_t w = 0, from = 0, j = 0;
    for (int64_t k = 0; k < s.n; k++) {
        copy_inserting(t, from, s.at[2 * k], o, &w, &s, &j);
        from = s.at[2 * k + 1];
        if (w == 0 || from >= n || from == s.at[2 * k])
            continue;
        uint8_t prev = (uint8_t)o[w - 1], next = t[from];
        if ((is_regular(prev) && !is_pdfws(next) && next != '/' && next != '>') || (prev == '/' && is_regular(next)))
            o[w++] = ' ';
    }
    copy_inserting(t, from, n, o, &w, &s, &j);
    o[w] = 0;
    spans_free(&s);
    *out = o;
    *out_len = (uint64_t)w;
    return 1;
}

int dict_has_stray_token(const uint8_t *t, int64_t n)
{
    stray_spans s{nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0};
    int found = find_spans(t, n, &s);
    int has = found && s.n > 0 && !s.oom;
    spans_free(&s);
    return has;
}

int64_t dict_entry_faults(const uint8_t *t, int64_t n)
{
    stray_spans s{nullptr, 0, 0, 0, 0, 1, 0, nullptr, 0, 0, 0, 0};
    int found = find_spans(t, n, &s);
    int64_t faults = !found || s.oom ? 1 : s.n;
    spans_free(&s);
    return faults;
}

/* Whether some name of t[0..n) stands twice, at any depth, keys and
 * values alike: without one no key can be written twice. Names past the
 * first DUP_SEEN_MAX count as a repeat. */
static int repeats_a_name(const uint8_t *t, int64_t n)
{
    enum { DUP_SEEN_MAX = 256 };
    uint64_t seen[DUP_SEEN_MAX], bloom[4] = {0, 0, 0, 0};
    int count = 0;
    for (int64_t i = 0; i < n; i++) {
        if (t[i] != '/')
            continue;
        int64_t e = token_end(t, n, i + 1);
        uint64_t h = name_hash(t, i + 1, e);
        uint64_t bit = 1ull << (h & 63), &word = bloom[(h >> 6) & 3];
        if (word & bit) {
            for (int k = 0; k < count; k++)
                if (seen[k] == h)
                    return 1;
        }
        word |= bit;
        if (count == DUP_SEEN_MAX)
            return 1;
        seen[count++] = h;
        i = e - 1;
    }
    return 0;
}

int dict_has_duplicate_key(const uint8_t *t, int64_t n)
{
    if (!repeats_a_name(t, n))
        return 0;
    stray_spans s{nullptr, 0, 0, 0, MEND_ALL, 0, 0, nullptr, 0, 0, 0, 0};
    int found = find_spans(t, n, &s);
    int has = found && s.dups > 0 && !s.oom;
    spans_free(&s);
    return has;
}

int dict_key_mends(const uint8_t *t, int64_t n, int64_t *dup_at, int64_t *dup_len)
{
    stray_spans s{nullptr, 0, 0, 0, MEND_ALL, 0, 0, nullptr, 0, 0, 0, 0};
    int found = find_spans(t, n, &s);
    int r = 0;
    if (found && !s.oom) {
        r |= s.n > s.dups ? KEY_MEND_STRAY : 0;
        r |= s.nins > 0 ? KEY_MEND_BARE : 0;
        if (s.dups > 0) {
            r |= KEY_MEND_DUP;
            *dup_at = s.dup_at;
            *dup_len = s.dup_len;
        }
    }
    spans_free(&s);
    return r;
}

/* The plain reading: most dictionaries are written by a program and hold
 * nothing that the reading above mends, yet that reading keeps spans, a
 * table of entries and a hash of each key. A dictionary read here takes
 * none of its branches that change the text: at key position only a name
 * or ">>", after a key a value that is whole (a name, a closed string, a
 * dictionary or an array read by the same rule, a reference, a number,
 * true, false or null), no key twice in one dictionary, no comment. In an
 * array every token is as good as the reading above finds it; a byte that
 * begins no value or a ">>" there gives up. Every name, also inside a
 * literal string, is asked whether the key correction rewrites it, so a
 * plain dictionary is one that dict_corrected_name finds nothing in
 * either. Whatever this reading does not take it leaves to the full ones. */
enum : int64_t {
    PLAIN_MAX_DEPTH = 32, /* nesting read plainly */
    PLAIN_MAX_KEYS = 32,  /* keys of one dictionary compared pairwise */
};

/* Past the white space at t[i]; -1 at a comment or at the end. */
static int64_t plain_skip(const uint8_t *t, int64_t n, int64_t i)
{
    while (i < n && is_pdfws(t[i]))
        i++;
    return i < n && t[i] != '%' ? i : -1;
}

/* The name at t[i] ("/"): past its token, or -1 when it is corrected. The
 * correction reads a part of the token from its start; a token without a
 * digit and shorter than KEY_SHORT_LEN leaves it nothing to correct. */
static int64_t plain_name(const uint8_t *t, int64_t n, int64_t i)
{
    int64_t e = i + 1;
    int digit = 0;
    while (e < n && is_regular(t[e]))
        digit |= is_digit(t[e++]);
    if (!digit && e - i - 1 < KEY_SHORT_LEN)
        return e;
    int64_t c = 0;
    return name_correction(t, i + 1, n, &c) ? -1 : e;
}

/* The literal string at t[i] ("("), its names asked as the correction
 * reads them: past its ")", or -1. */
static int64_t plain_literal(const uint8_t *t, int64_t n, int64_t i)
{
    static const uint8_t in_string[] = {'\\', '(', ')', '/'};
    int64_t nest = 0;
    for (;; i++) {
        i = (int64_t)first_of(t, (uint64_t)i, (uint64_t)n, in_string, 4, 0);
        if (i >= n)
            return -1;
        uint8_t c = t[i];
        if (c == '\\') {
            i++;
        } else if (c == '(') {
            nest++;
        } else if (c == ')') {
            if (--nest == 0)
                return i + 1;
        } else if (c == '/') {
            int64_t e = 0;
            if (name_correction(t, i + 1, n, &e))
                return -1;
            i = e - 1;
        }
    }
}

static int64_t plain_dict(const uint8_t *t, int64_t n, int64_t p, int depth);
static int64_t plain_array(const uint8_t *t, int64_t n, int64_t p, int depth);

/* The value at t[i] (no white space): its end, or -1. A word in a
 * dictionary's value must be a reference or a value word; in an array
 * any token stands. */
static int64_t plain_value(const uint8_t *t, int64_t n, int64_t i, int depth, int in_dict)
{
    uint8_t c = t[i];
    if (c == '/')
        return plain_name(t, n, i);
    if (c == '(')
        return plain_literal(t, n, i);
    if (c == '<' && i + 1 < n && t[i + 1] == '<')
        return plain_dict(t, n, i, depth + 1);
    if (c == '<')
        return hex_end(t, n, i);
    if (c == '[')
        return plain_array(t, n, i, depth + 1);
    if (!is_regular(c))
        return -1;
    int64_t e = token_end(t, n, i);
    /* In an array a reference read as its three tokens ends where it
     * ends. */
    if (!in_dict)
        return e;
    int64_t r = ref_end(t, n, i, e);
    if (r > 0)
        return r;
    return is_value_word(t, i, e) ? e : -1;
}

static int64_t plain_array(const uint8_t *t, int64_t n, int64_t p, int depth)
{
    if (depth > PLAIN_MAX_DEPTH)
        return -1;
    int64_t i = p + 1;
    for (;;) {
        /* Numbers, words and white space stand as they are: only a
         * delimiter begins something to read. */
        while (i < n && !(qv_class[t[i]] & CL_DELIM))
            i++;
        if (i >= n || t[i] == '%' || (t[i] == '>' && i + 1 < n && t[i + 1] == '>'))
            return -1;
        if (t[i] == ']')
            return i + 1;
        i = plain_value(t, n, i, depth, 0);
        if (i < 0)
            return -1;
    }
}

static int64_t plain_dict(const uint8_t *t, int64_t n, int64_t p, int depth)
{
    if (depth > PLAIN_MAX_DEPTH)
        return -1;
    /* Each key's place and a word of its length and end bytes, compared
     * before the bytes. */
    int64_t key_at[PLAIN_MAX_KEYS];
    uint64_t key_sig[PLAIN_MAX_KEYS];
    int64_t keys = 0, i = p + 2;
    for (;;) {
        i = plain_skip(t, n, i);
        if (i < 0)
            return -1;
        if (t[i] == '>' && i + 1 < n && t[i + 1] == '>')
            return i + 2;
        if (t[i] != '/' || keys == PLAIN_MAX_KEYS)
            return -1;
        int64_t e = plain_name(t, n, i);
        if (e < 0)
            return -1;
        int64_t a = i + 1, l = e - a;
        uint64_t sig = (uint64_t)l << 16 | (l > 0 ? (uint64_t)t[a] << 8 | t[e - 1] : 0);
        for (int64_t k = 0; k < keys; k++)
            if (key_sig[k] == sig && memcmp(t + key_at[k], t + a, (size_t)l) == 0)
                return -1;
        key_at[keys] = a;
        key_sig[keys++] = sig;
        int64_t v = plain_skip(t, n, e);
        if (v < 0 || (t[v] == '>' && v + 1 < n && t[v + 1] == '>'))
            return -1;
        i = plain_value(t, n, v, depth, 1);
        if (i < 0)
            return -1;
    }
}

int dict_keys_plain(const uint8_t *t, int64_t n)
{
    int64_t p = plain_skip(t, n, 0);
    if (p < 0 || p + 1 >= n || t[p] != '<' || t[p + 1] != '<')
        return 0;
    int64_t e = plain_dict(t, n, p, 0);
    if (e < 0)
        return 0;
    while (e < n && is_pdfws(t[e]))
        e++;
    return e == n;
}
