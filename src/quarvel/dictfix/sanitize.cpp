/* Dictionary text sanitizer: the raw bytes of one object (a dictionary, a
 * stream object over its data, an object-stream member) made into a clean
 * NUL-terminated text that the later text repairs work on.
 *
 * One pass copies ordinary syntax, and the contents of literal and
 * hexadecimal strings, unchanged; it keeps "<<" and ">>" balanced (an
 * unmatched ">>" is blanked, every open "<<" is closed at the end); NUL
 * becomes a space, except inside a literal string, where it keeps its value
 * as the escape "\000" (every UTF-16 text string holds NUL bytes); and
 * every byte that cannot stand in dictionary syntax
 * (a byte of 0x80 and above, a backslash outside strings, a control byte
 * other than HT, LF, FF and CR) is replaced. Damaged files often hold
 * characters with all eight bits inverted, so a suspect byte is judged by
 * its complement and by its neighbours: the complement is restored, or "/"
 * or "<<" put in its place, or a space, or the byte is dropped.
 *
 * Literal strings nest (ISO 32000 7.3.4.2: balanced parentheses need no
 * escape): inside one, "(" raises a count and only the ")" that brings it
 * back to zero ends the string; a backslash takes the byte after it.
 *
 * Two forms of the same pass live here: sanitize_dict_text, which copies
 * runs of ordinary bytes sixteen at a time, decides suspect bytes from a
 * table built at compile time and remembers where its last backward search
 * stopped, and sanitize_dict_text_ref, the byte-at-a-time reading of the
 * rules kept as the reference the tests compare it with.
 */
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

/* Sanitizer byte classes, ASCII only. */
enum : uint8_t {
    SK_PLAIN = 1,     /* normal mode: copied unchanged, no rule looks at it */
    SK_LITPLAIN = 2,  /* literal string: anything but NUL, "\", "(" and ")" */
    SK_HEXPLAIN = 4,  /* hexadecimal string: anything but NUL and ">" */
    SK_SUSPECT = 8,   /* >= 0x80, "\", controls other than HT LF FF CR */
    SK_TOKSTART = 16, /* a suspect byte after one of these starts a token */
    SK_BLANK = 32,    /* space class or NUL: never a significant byte */
    SK_BADNEXT = 64,  /* after a lone ">", makes the pair a damaged ">>" */
};

static constexpr uint8_t san_class_of(int c)
{
    uint8_t k = 0;
    bool ctl_ws = c == 9 || c == 10 || c == 12 || c == 13;
    bool suspect = c >= 0x80 || c == '\\' || (c >= 1 && c <= 0x1F && !ctl_ws);
    if (suspect)
        k |= SK_SUSPECT;
    if (!suspect && c != 0 && c != '<' && c != '>' && c != '(')
        k |= SK_PLAIN;
    if (c != 0 && c != '\\' && c != '(' && c != ')')
        k |= SK_LITPLAIN;
    if (c != 0 && c != '>')
        k |= SK_HEXPLAIN;
    if (c == 0 || c == 9 || c == 10 || c == 13 || c == 32 || c >= 0x80)
        k |= SK_TOKSTART;
    if (c == 0 || c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32)
        k |= SK_BLANK;
    if (c >= 0x80 || (c <= 0x1F && !ctl_ws))
        k |= SK_BADNEXT;
    return k;
}

struct san_table {
    uint8_t v[256];
    constexpr san_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = san_class_of(c);
    }
};
static constexpr san_table k_san_tab;
#define SAN(c) (k_san_tab.v[(uint8_t)(c)])

/* Room for the worst case: a NUL inside a literal string becomes the four
 * bytes "\000" (an escaped NUL the same four for its two), every other
 * rule writes at most as many bytes as it consumes, and the end adds at
 * most " >>" for every "<<" still open, which consumed two bytes and wrote
 * two: never more than four bytes for each input byte. */
uint64_t sanitize_bound(uint64_t len)
{
    return 4 * len + 1;
}

/* The escape that a NUL inside a literal string is written as: the byte
 * keeps its value and the text stays free of NUL bytes. */
static inline uint64_t put_nul_escape(uint8_t *o)
{
    o[0] = '\\';
    o[1] = '0';
    o[2] = '0';
    o[3] = '0';
    return 4;
}

enum : uint64_t { KEY_TAIL_MAX = 17 }; /* the longest word key correction knows */

/* Whether the complement of the suspect byte at in[i] is the last letter
 * of a known key whose other letters stand right before it ("/Content"
 * and 0x8C, the complement of "s"): a key whose last byte was inverted,
 * which no next byte can tell from a word end. A name that is a known key
 * without it stays as it is ("/Page" before 0x8C is no "/Pages"). */
static int completes_key(const uint8_t *in, uint64_t i, uint8_t comp)
{
    uint64_t j = i;
    while (j > 0 && i - j < KEY_TAIL_MAX && (qv_class[in[j - 1]] & (CL_LETTER | CL_DIGIT)))
        j--;
    if (j == 0 || j == i || in[j - 1] != '/' || i - j >= KEY_TAIL_MAX)
        return 0;
    uint8_t w[KEY_TAIL_MAX];
    memcpy(w, in + j, (size_t)(i - j));
    w[i - j] = comp;
    return is_known_key(w, (int64_t)(i - j + 1)) && !is_known_key(in + j, (int64_t)(i - j));
}

/* What a suspect byte becomes. prev is the previous significant input byte
 * (-1 when there is none), next and after the two input bytes that follow
 * (NUL past the end), tok whether it starts a token. Returns the number of
 * input bytes consumed (1, or 2 for "<<"); *wrote receives the 0 to 2
 * bytes written at out, *opened whether a dictionary was opened. */
static inline int suspect_byte(uint8_t c, int prev, uint8_t next, uint8_t after, int tok, int key_tail,
                               uint8_t *out, int *wrote, int *opened)
{
    uint8_t comp = (uint8_t)(255 - c);
    /* A backslash is never restored outside a string: it is itself a
     * byte the next reading would replace. */
    uint8_t kc = comp == '\\' ? 0 : qv_class[comp];
    uint8_t kn = qv_class[next];
    *opened = 0;
    *wrote = 1;
    if (prev < 0 || prev == '(' || prev == ')' || prev == '<' || prev == '[' || prev >= 0x80) {
        /* After a delimiter that opens or closes, or at the start: a
         * dictionary opener, a name, or a restored character. Before a
         * whole "<<" the byte is no half of one: it is blanked, or the
         * next reading would take the "<<<" written for a dictionary
         * opened twice. */
        if (next == '<' && after == '<') {
            out[0] = ' ';
            return 1;
        }
        if (next == '<') {
            out[0] = '<';
            out[1] = '<';
            *wrote = 2;
            *opened = 1;
            return 2;
        }
        if (comp == '/' || (kc & CL_LETTER))
            out[0] = comp;
        else if ((kn & CL_LETTER) && tok)
            out[0] = '/';
        else if ((kc & CL_DIGIT) && (kn & CL_DIGIT))
            out[0] = comp;
        else if (kc & CL_PUNCT)
            out[0] = comp;
        else
            out[0] = ' ';
        return 1;
    }
    if (prev == '/') {
        /* Inside a name: only a letter can continue it. */
        if (next == '<' && after == '<') {
            out[0] = ' ';
            return 1;
        }
        if (next == '<') {
            out[0] = '<';
            out[1] = '<';
            *wrote = 2;
            *opened = 1;
            return 2;
        }
        if (kc & CL_LETTER)
            out[0] = comp;
        else
            *wrote = 0;
        return 1;
    }
    if ((kn & CL_LETTER) && (comp == '/' || tok)) {
        out[0] = '/';
        return 1;
    }
    if (qv_class[prev] & CL_DIGIT) {
        /* After a number: a damaged digit, or the start of the next token. */
        if (kc & CL_DIGIT)
            out[0] = comp;
        else if (kn & CL_LETTER) {
            if (kc & CL_LETTER)
                out[0] = comp;
            else
                *wrote = 0;
        } else if (kc & CL_PUNCT)
            out[0] = comp;
        else
            out[0] = ' ';
        return 1;
    }
    if ((kc & CL_DIGIT) && (kn & CL_DIGIT))
        out[0] = comp;
    else if ((kc & CL_DIGIT) && (kn & CL_SPACE) && (qv_class[after] & CL_DIGIT) && prev == 'R')
        out[0] = comp; /* the object number of a second reference, "1 0 R 2 0 R" */
    else if ((qv_class[prev] & CL_LETTER) && (kn & CL_LETTER)) {
        if (kc & CL_LETTER)
            out[0] = comp;
        else
            *wrote = 0;
    } else
        out[0] = key_tail ? comp : ' ';
    return 1;
}

/* Close every dictionary still open, each ">>" after a space unless the
 * text already ends in one. Returns the new output length. */
static uint64_t close_open(uint8_t *o, uint64_t w, uint32_t depth)
{
    for (; depth > 0; depth--) {
        if (w > 0 && !(qv_class[o[w - 1]] & CL_SPACE))
            o[w++] = ' ';
        o[w++] = '>';
        o[w++] = '>';
    }
    return w;
}

enum { MODE_NORMAL, MODE_LITERAL, MODE_HEX };

/* ---- The reference reading (test build) ------------------------------ */

#ifdef QUARVEL_TESTING
char *sanitize_dict_text_ref(const uint8_t *in, uint64_t len, uint64_t *out_len)
{
    if (len > (uint64_t)MAX_SANITIZE_LEN)
        return nullptr;
    uint8_t *o = (uint8_t *)qv_malloc(sanitize_bound(len));
    if (!o)
        return nullptr;
    uint64_t i = 0, w = 0;
    uint32_t depth = 0, nest = 0;
    int mode = MODE_NORMAL;
    while (i < len) {
        uint8_t c = in[i];
        if (mode == MODE_LITERAL) {
            if (c == '\\') {
                if (i + 1 < len && in[i + 1] == 0) {
                    w += put_nul_escape(o + w);
                    i += 2;
                    continue;
                }
                o[w++] = '\\';
                if (i + 1 < len) {
                    o[w++] = in[i + 1];
                    i += 2;
                } else
                    i++;
                continue;
            }
            if (c == 0) {
                w += put_nul_escape(o + w);
                i++;
                continue;
            }
            o[w++] = c;
            if (c == '(')
                nest++;
            else if (c == ')' && --nest == 0)
                mode = MODE_NORMAL;
            i++;
            continue;
        }
        if (mode == MODE_HEX) {
            o[w++] = c == 0 ? ' ' : c;
            if (c == '>')
                mode = MODE_NORMAL;
            i++;
            continue;
        }
        int has_next = i + 1 < len;
        uint8_t next = has_next ? in[i + 1] : 0;
        if (c == '<' && next == '<') {
            o[w++] = '<';
            o[w++] = '<';
            depth++;
            i += 2;
        } else if (c == '>' && next == '>') {
            if (depth > 0) {
                o[w++] = '>';
                o[w++] = '>';
                depth--;
            } else {
                o[w++] = ' ';
                o[w++] = ' ';
            }
            i += 2;
        } else if (SAN(c) & SK_SUSPECT) {
            int prev = -1;
            for (uint64_t j = i; j > 0; j--) {
                uint8_t b = in[j - 1];
                if (!is_space(b) && b != 0) {
                    prev = b;
                    break;
                }
            }
            uint8_t after = i + 2 < len ? in[i + 2] : 0;
            uint8_t before = i > 0 ? in[i - 1] : 0;
            int tok = i == 0 || before == 0 || before == 9 || before == 10 || before == 13 || before == 32 ||
                      before >= 0x80;
            int key_tail = prev >= 0 && prev < 0x80 && (qv_class[prev] & CL_LETTER) &&
                           (qv_class[255 - c] & CL_LETTER) && completes_key(in, i, (uint8_t)(255 - c));
            int wrote, opened;
            i += (uint64_t)suspect_byte(c, prev, next, after, tok, key_tail, o + w, &wrote, &opened);
            w += (uint64_t)wrote;
            depth += (uint32_t)opened;
        } else if (c == '(') {
            o[w++] = '(';
            mode = MODE_LITERAL;
            nest = 1;
            i++;
        } else if (c == '<') {
            o[w++] = '<';
            mode = MODE_HEX;
            i++;
        } else if (c == '>') {
            if (has_next && (next >= 0x80 || (next <= 0x1F && next != 9 && next != 10 && next != 12 && next != 13))) {
                /* A damaged ">>" closes what a ">>" closes: with no
                 * dictionary open it is blanked like one. */
                uint8_t f = depth > 0 ? '>' : ' ';
                o[w++] = f;
                o[w++] = f;
                if (depth > 0)
                    depth--;
                i += 2;
            } else {
                o[w++] = ' ';
                i++;
            }
        } else {
            o[w++] = c == 0 ? ' ' : c;
            i++;
        }
    }
    w = close_open(o, w, depth);
    o[w] = 0;
    if (out_len)
        *out_len = w;
    return (char *)o;
}
#endif

/* ---- The fast reading -------------------------------------------------- */

/* Copy the run of bytes at in + i that the mode copies unchanged, stopping
 * at the first byte a rule must look at. The sixteen-byte stores reach at
 * most len - i bytes past out, so a pass that has written at most four
 * bytes for each byte it consumed still stores within four bytes for each
 * byte up to len. Returns the length of the run. */
static inline uint64_t copy_run(const uint8_t *in, uint64_t i, uint64_t len, uint8_t *out, int mode)
{
    uint64_t s = i;
#ifdef __SSE2__
    const __m128i lt = _mm_set1_epi8(0x20);
    while (i + 16 <= len) {
        __m128i v = _mm_loadu_si128((const __m128i *)(in + i));
        _mm_storeu_si128((__m128i *)(out + (i - s)), v);
        __m128i stop;
        if (mode == MODE_NORMAL) {
            /* Signed compare: controls and bytes >= 0x80 alike. */
            __m128i ctl = _mm_cmplt_epi8(v, lt);
            __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(9)),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(10))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(12)),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(13))));
            __m128i del = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('(')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
            stop = _mm_or_si128(_mm_andnot_si128(ws, ctl), del);
        } else if (mode == MODE_LITERAL) {
            stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('('))),
                                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8(')'))));
        } else {
            stop = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
        }
        unsigned m = (unsigned)_mm_movemask_epi8(stop);
        if (m)
            return i - s + (uint64_t)__builtin_ctz(m);
        i += 16;
    }
#endif
    uint8_t want = mode == MODE_NORMAL ? SK_PLAIN : mode == MODE_LITERAL ? SK_LITPLAIN : SK_HEXPLAIN;
    while (i < len && (SAN(in[i]) & want)) {
        out[i - s] = in[i];
        i++;
    }
    return i - s;
}

/* The suspect-byte rules as one table. The rules look at the bytes only
 * through a few categories: of the previous significant byte (the group,
 * and within the third group digit, "R", other letter, anything else), of
 * the complement ("/", letter, digit, other punctuation, none of these),
 * of the next byte ("<", letter, digit, space, other), whether the byte
 * starts a token and whether the after-next byte is a digit. The decision
 * for every combination is made once, at compile time, so the pass over
 * binary stream data takes no unpredictable branch per byte. */
enum : uint8_t { ACT_COMP, ACT_SLASH, ACT_SPACE, ACT_OPEN, ACT_DROP };
enum { PC_GROUP1, PC_SLASH, PC_DIGIT, PC_R, PC_LETTER, PC_OTHER, PC_N };
enum { CC_SLASH, CC_LETTER, CC_DIGIT, CC_PUNCT, CC_NONE, CC_N };
enum { NC_LT, NC_LETTER, NC_DIGIT, NC_SPACE, NC_OTHER, NC_N };

static constexpr uint8_t decide(int pc, int cc, int nc, int tok, int after_digit)
{
    bool c_letter = cc == CC_LETTER, c_digit = cc == CC_DIGIT, c_punct = cc == CC_SLASH || cc == CC_PUNCT;
    bool n_letter = nc == NC_LETTER;
    if (pc == PC_GROUP1) {
        if (nc == NC_LT)
            return ACT_OPEN;
        if (cc == CC_SLASH || c_letter)
            return ACT_COMP;
        if (n_letter && tok)
            return ACT_SLASH;
        if ((c_digit && nc == NC_DIGIT) || c_punct)
            return ACT_COMP;
        return ACT_SPACE;
    }
    if (pc == PC_SLASH) {
        if (nc == NC_LT)
            return ACT_OPEN;
        return c_letter ? ACT_COMP : ACT_DROP;
    }
    if (n_letter && (cc == CC_SLASH || tok))
        return ACT_SLASH;
    if (pc == PC_DIGIT) {
        if (c_digit)
            return ACT_COMP;
        if (n_letter)
            return c_letter ? ACT_COMP : ACT_DROP;
        return c_punct ? ACT_COMP : ACT_SPACE;
    }
    if (c_digit && nc == NC_DIGIT)
        return ACT_COMP;
    if (c_digit && nc == NC_SPACE && after_digit && pc == PC_R)
        return ACT_COMP;
    if ((pc == PC_R || pc == PC_LETTER) && n_letter)
        return c_letter ? ACT_COMP : ACT_DROP;
    return ACT_SPACE;
}

static constexpr int prev_cat(int b)
{
    if (b < 0 || b >= 0x80 || b == '(' || b == ')' || b == '<' || b == '[')
        return PC_GROUP1;
    if (b == '/')
        return PC_SLASH;
    if (b >= '0' && b <= '9')
        return PC_DIGIT;
    if (b == 'R')
        return PC_R;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
        return PC_LETTER;
    return PC_OTHER;
}

static constexpr int comp_cat(int c)
{
    int k = 255 - c;
    if (k == '/')
        return CC_SLASH;
    if (k == '\\')
        return CC_NONE; /* as suspect_byte: never restored */
    if ((k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z'))
        return CC_LETTER;
    if (k >= '0' && k <= '9')
        return CC_DIGIT;
    if (k > 32 && k < 127)
        return CC_PUNCT;
    return CC_NONE;
}

static constexpr int next_cat(int c)
{
    if (c == '<')
        return NC_LT;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return NC_LETTER;
    if (c >= '0' && c <= '9')
        return NC_DIGIT;
    if (c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32)
        return NC_SPACE;
    return NC_OTHER;
}

struct suspect_tables {
    uint8_t act[PC_N][CC_N][NC_N][2][2];
    uint8_t prev[256];  /* prev_cat */
    uint8_t comp[256];  /* comp_cat */
    uint8_t next[256];  /* next_cat */
    constexpr suspect_tables() : act(), prev(), comp(), next()
    {
        for (int a = 0; a < PC_N; a++)
            for (int b = 0; b < CC_N; b++)
                for (int c = 0; c < NC_N; c++)
                    for (int t = 0; t < 2; t++)
                        for (int d = 0; d < 2; d++)
                            act[a][b][c][t][d] = decide(a, b, c, t, d);
        for (int c = 0; c < 256; c++) {
            prev[c] = (uint8_t)prev_cat(c);
            comp[c] = (uint8_t)comp_cat(c);
            next[c] = (uint8_t)next_cat(c);
        }
    }
};
static constexpr suspect_tables k_sus;

/* The previous significant input byte of position i: the nearest byte
 * before it that is neither blank nor NUL, or -1. The state remembers
 * where the last backward search began, and what it found, so that the
 * next search stops there: every run of blanks is crossed once. */
static inline int prev_significant(const uint8_t *in, uint64_t i, san_state *st)
{
    if (i > 0 && !(SAN(in[i - 1]) & SK_BLANK))
        return in[i - 1];
    int prev = st->memo_prev;
    for (uint64_t j = i; j > st->memo_pos; j--) {
        if (!(SAN(in[j - 1]) & SK_BLANK)) {
            prev = in[j - 1];
            break;
        }
    }
    st->memo_pos = i;
    st->memo_prev = prev;
    return prev;
}

/* The pass over in[0..len) from the state st, run while the position is
 * below lim (lim <= len): every step looks ahead into in[0..len) exactly
 * as the whole pass does, and the loop leaves at the first step boundary
 * at or past lim, so what it writes at o is exactly what the whole pass
 * writes for those steps. Returns the number of bytes written; st is left
 * at that boundary. o holds at least 4 * (lim - st->i) + 2 bytes: no step
 * writes more than four bytes for each byte it consumes (a NUL in a
 * literal string becomes "\000"), a step begun below lim ends at lim + 1
 * at the latest, and a sixteen-byte copy is only made within in[0..lim). */
static inline __attribute__((always_inline)) uint64_t sanitize_pass(const uint8_t *in, uint64_t len, uint64_t lim,
                                                                    uint8_t *o, san_state *st)
{
    uint64_t i = st->i, w = 0;
    uint32_t depth = st->depth, nest = st->nest;
    int mode = st->mode;
    while (i < lim) {
        uint8_t c = in[i];
        uint8_t k = SAN(c);
        if (mode == MODE_LITERAL) {
            uint64_t n = copy_run(in, i, lim, o + w, mode);
            i += n;
            w += n;
            if (i >= lim)
                break;
            c = in[i];
            if (c == '\\') {
                if (i + 1 < len && in[i + 1] == 0) {
                    w += put_nul_escape(o + w);
                    i += 2;
                } else if (i + 1 < len) {
                    o[w++] = '\\';
                    o[w++] = in[i + 1];
                    i += 2;
                } else {
                    o[w++] = '\\';
                    i++;
                }
                continue;
            }
            if (c == 0) {
                w += put_nul_escape(o + w);
            } else {
                o[w++] = c;
                if (c == '(')
                    nest++;
                else if (--nest == 0)
                    mode = MODE_NORMAL; /* the ")" that closes the string */
            }
            i++;
            continue;
        }
        if (mode == MODE_HEX) {
            uint64_t n = copy_run(in, i, lim, o + w, mode);
            i += n;
            w += n;
            if (i >= lim)
                break;
            c = in[i];
            o[w++] = c == 0 ? ' ' : c;
            if (c != 0)
                mode = MODE_NORMAL; /* ">" */
            i++;
            continue;
        }
        if (k & SK_SUSPECT) {
            int prev = prev_significant(in, i, st);
            uint8_t next = i + 1 < len ? in[i + 1] : 0;
            int after_digit = i + 2 < len && is_digit(in[i + 2]);
            int tok = i == 0 || (SAN(in[i - 1]) & SK_TOKSTART);
            int pc = prev < 0 ? (int)PC_GROUP1 : (int)k_sus.prev[prev];
            uint8_t act = k_sus.act[pc][k_sus.comp[c]][k_sus.next[next]][tok != 0][after_digit];
            if (act == ACT_SPACE && (pc == PC_LETTER || pc == PC_R) && k_sus.comp[c] == CC_LETTER &&
                completes_key(in, i, (uint8_t)(255 - c)))
                act = ACT_COMP;
            if (act == ACT_OPEN && i + 2 < len && in[i + 2] == '<')
                act = ACT_SPACE; /* before a whole "<<" */
            if (act == ACT_OPEN) {
                o[w++] = '<';
                o[w++] = '<';
                depth++;
                i += 2;
                continue;
            }
            /* One byte or none, written without a branch: the position
             * does not wait for the table, so the loop runs ahead. */
            static const uint8_t fixed[5] = {0, '/', ' ', '<', 0};
            o[w] = (uint8_t)(fixed[act] | (act == ACT_COMP ? 255 - c : 0));
            w += act != ACT_DROP;
            i++;
            continue;
        }
        if (k & SK_PLAIN) {
            uint64_t n = copy_run(in, i, lim, o + w, MODE_NORMAL);
            i += n;
            w += n;
            continue;
        }
        int has_next = i + 1 < len;
        uint8_t next = has_next ? in[i + 1] : 0;
        if (c == '<') {
            o[w++] = '<';
            if (next == '<') {
                o[w++] = '<';
                depth++;
                i += 2;
            } else {
                mode = MODE_HEX;
                i++;
            }
        } else if (c == '>') {
            if (next == '>' && has_next) {
                uint8_t f = depth > 0 ? '>' : ' ';
                o[w++] = f;
                o[w++] = f;
                if (depth > 0)
                    depth--;
                i += 2;
            } else if (has_next && (SAN(next) & SK_BADNEXT)) {
                uint8_t f = depth > 0 ? '>' : ' ';
                o[w++] = f;
                o[w++] = f;
                if (depth > 0)
                    depth--;
                i += 2;
            } else {
                o[w++] = ' ';
                i++;
            }
        } else if (c == '(') {
            o[w++] = '(';
            mode = MODE_LITERAL;
            nest = 1;
            i++;
        } else {
            o[w++] = ' '; /* NUL */
            i++;
        }
    }
    st->i = i;
    st->depth = depth;
    st->nest = nest;
    st->mode = mode;
    return w;
}

uint64_t sanitize_suspect_at(const uint8_t *in, uint64_t len, uint64_t i, uint8_t *out, int *consumed, int *opened,
                             san_state *st)
{
    uint8_t c = in[i];
    int prev = prev_significant(in, i, st);
    uint8_t next = i + 1 < len ? in[i + 1] : 0;
    uint8_t after = i + 2 < len ? in[i + 2] : 0;
    int tok = i == 0 || (SAN(in[i - 1]) & SK_TOKSTART);
    int key_tail = prev >= 0 && prev < 0x80 && (qv_class[prev] & CL_LETTER) && (qv_class[255 - c] & CL_LETTER) &&
                   completes_key(in, i, (uint8_t)(255 - c));
    int wrote = 0;
    *consumed = suspect_byte(c, prev, next, after, tok, key_tail, out, &wrote, opened);
    return (uint64_t)wrote;
}

uint64_t sanitize_run(const uint8_t *in, uint64_t len, uint64_t lim, uint8_t *out, san_state *st)
{
    return sanitize_pass(in, len, lim, out, st);
}

int sanitize_suspect(uint8_t c)
{
    return (SAN(c) & SK_SUSPECT) != 0;
}

uint64_t sanitize_close(uint8_t *out, uint64_t w, uint32_t depth)
{
    return close_open(out, w, depth);
}

/* Only "(", "<" and ">" change the mode or the depth outside strings, and
 * a suspect byte just before a "<" that takes the "<" with it to make
 * "<<"; inside a literal string only "\" (which takes the next byte), "("
 * and ")", which move the nesting count; inside a hexadecimal string only
 * ">". Every other step consumes
 * one byte and changes neither, so the skip goes from one of these bytes
 * to the next. A byte found at p is a step boundary unless the suspect
 * byte before it takes it, which is asked only when that byte was itself
 * a step of its own (it lies at or after the position the skip began
 * from, or the last byte handled). */
void sanitize_skip(const uint8_t *in, uint64_t len, uint64_t lim, san_state *st)
{
    static const uint8_t in_literal[] = {'\\', '(', ')'}, in_hex[] = {'>'}, outside[] = {'(', '<', '>'};
    uint64_t i = st->i;
    uint32_t depth = st->depth, nest = st->nest;
    int mode = st->mode;
    while (i < lim) {
        if (mode == MODE_LITERAL) {
            uint64_t p = first_of(in, i, len, in_literal, 3, 0);
            if (p >= lim) {
                i = lim;
                break;
            }
            if (in[p] == '\\')
                i = p + 1 < len ? p + 2 : p + 1;
            else {
                if (in[p] == '(')
                    nest++;
                else if (--nest == 0)
                    mode = MODE_NORMAL;
                i = p + 1;
            }
            continue;
        }
        if (mode == MODE_HEX) {
            uint64_t p = first_of(in, i, len, in_hex, 1, 0);
            if (p >= lim) {
                i = lim;
                break;
            }
            mode = MODE_NORMAL;
            i = p + 1;
            continue;
        }
        uint64_t p = first_of(in, i, len, outside, 3, 0);
        if (p > lim) {
            /* No step before lim takes two bytes: a suspect byte at lim - 1
             * could only do so with a "<" at lim, which p would be. */
            i = lim;
            break;
        }
        uint8_t c = in[p];
        uint8_t next = p + 1 < len ? in[p + 1] : 0;
        int has_next = p + 1 < len;
        if (c == '<' && p > i && (SAN(in[p - 1]) & SK_SUSPECT) && !(p + 1 < len && in[p + 1] == '<')) {
            int prev = prev_significant(in, p - 1, st);
            int pc = prev < 0 ? (int)PC_GROUP1 : (int)k_sus.prev[prev];
            if (pc == PC_GROUP1 || pc == PC_SLASH) {
                depth++; /* the suspect byte and this "<" make "<<" */
                i = p + 1;
                continue;
            }
        }
        if (p == lim) {
            i = lim; /* a boundary: the step there is not taken */
            break;
        }
        if (c == '<') {
            if (next == '<') {
                depth++;
                i = p + 2;
            } else {
                mode = MODE_HEX;
                i = p + 1;
            }
        } else if (c == '>') {
            if (has_next && (next == '>' || (SAN(next) & SK_BADNEXT))) {
                if (depth > 0)
                    depth--;
                i = p + 2;
            } else {
                i = p + 1;
            }
        } else {
            mode = MODE_LITERAL;
            nest = 1;
            i = p + 1;
        }
    }
    st->i = i;
    st->depth = depth;
    st->nest = nest;
    st->mode = mode;
}

uint64_t sanitize_dict_text_into(const uint8_t *in, uint64_t len, uint8_t *out)
{
    san_state st = {0, 0, MODE_NORMAL, 0, -1, 0};
    uint64_t w = sanitize_pass(in, len, len, out, &st);
    w = close_open(out, w, st.depth);
    out[w] = 0;
    return w;
}

char *sanitize_dict_text(const uint8_t *in, uint64_t len, uint64_t *out_len)
{
    if (len > (uint64_t)MAX_SANITIZE_LEN)
        return nullptr;
    uint8_t *o = (uint8_t *)qv_malloc(sanitize_bound(len));
    if (!o)
        return nullptr;
    uint64_t w = sanitize_dict_text_into(in, len, o);
    if (out_len)
        *out_len = w;
    return (char *)o;
}

char *sanitize_dict_text_head(const uint8_t *in, uint64_t len, uint64_t lim, uint64_t *out_len)
{
    if (len > (uint64_t)MAX_SANITIZE_LEN)
        return nullptr;
    if (lim > len)
        lim = len;
    uint8_t *o = (uint8_t *)qv_malloc(4 * lim + 2);
    if (!o)
        return nullptr;
    san_state st = {0, 0, MODE_NORMAL, 0, -1, 0};
    uint64_t w = sanitize_pass(in, len, lim, o, &st);
    o[w] = 0;
    if (out_len)
        *out_len = w;
    return (char *)o;
}
