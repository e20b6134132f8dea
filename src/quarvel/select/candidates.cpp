/* The scan for the candidate bytes of stream data whose neighbours leave
 * them able to matter to the references, "/Kids" or "/Catalog" of the
 * text (see candidates.h and the windows of refs.cpp).
 *
 * The rules, for the byte c at j with the byte b before it and a after it
 * (a is 0 past the end, which closes everything):
 * - "R" or 0xAD: a hard b stands between the "R" and any number before
 *   it, and a hard a that is no delimiter fails the test of what follows
 *   a reference's "R" (a hard byte is never white space nor ">");
 * - "K" or 0xB4, "C" or 0xBC: the name needs a "/" just before, which
 *   only a "/" or a suspect byte (which may write "/" or nothing) gives,
 *   and a hard a is written as itself, so it must be the next letter of
 *   the name ("i", "a").
 * The fast scan computes the same tests for a whole vector of positions at
 * once from three loads (the bytes, the bytes before, the bytes after);
 * live_candidate_at is the byte-at-a-time reading that it is tested
 * against and that serves the last bytes.
 */
#include <emmintrin.h>
#include <immintrin.h>

#include "scan.h"
#include "dictfix/dictfix.h"
#include "select/candidates.h"

/* The delimiters that are hard bytes: what may follow an "R" among them. */
static int hard_delimiter(uint8_t c)
{
    return c == '(' || c == ')' || c == '<' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}

int live_candidate_at(const uint8_t *s, uint64_t j, uint64_t n, int catalog)
{
    uint8_t c = s[j], before = s[j - 1], after = j + 1 < n ? s[j + 1] : 0;
    if (c == 'R' || c == 0xAD)
        return !is_hard(before) && !(is_hard(after) && !hard_delimiter(after));
    uint8_t second;
    if (c == 'K' || c == 0xB4)
        second = 'i';
    else if (catalog && (c == 'C' || c == 0xBC))
        second = 'a';
    else
        return 0;
    return (before == '/' || sanitize_suspect(before)) && !(is_hard(after) && after != second);
}

/* The tests of the rules over the vector at s + i, as a bit mask of the
 * positions that pass; the bytes before and after the vector are there.
 * V is the vector type; the operations come as arguments so that the same
 * text serves both widths (see the two instances below). */
#define QV_CANDIDATE_BITS(V, SET1, LOAD, EQ, GT, AND, OR, ANDNOT, MOVEMASK)                                   \
    const V zero = SET1(0), ones = SET1(-1);                                                                \
    V v = LOAD(s + i);                                                                                      \
    V r = OR(EQ(v, SET1('R')), EQ(v, SET1(0xAD)));                                                          \
    V k = OR(EQ(v, SET1('K')), EQ(v, SET1(0xB4)));                                                          \
    V c = catalog ? OR(EQ(v, SET1('C')), EQ(v, SET1(0xBC))) : zero;                                         \
    if (MOVEMASK(OR(OR(r, k), c)) == 0)                                                                     \
        return 0;                                                                                           \
    V b = LOAD(s + i - 1), a = LOAD(s + i + 1);                                                             \
    /* hard: 0x21 to 0x7F (a signed comparison) but digits, ">" and "\" */                                  \
    V hb = ANDNOT(OR(OR(AND(GT(b, SET1('0' - 1)), GT(SET1('9' + 1), b)), EQ(b, SET1('>'))), EQ(b, SET1('\\'))), \
                  GT(b, SET1(0x20)));                                                                       \
    V ha = ANDNOT(OR(OR(AND(GT(a, SET1('0' - 1)), GT(SET1('9' + 1), a)), EQ(a, SET1('>'))), EQ(a, SET1('\\'))), \
                  GT(a, SET1(0x20)));                                                                       \
    V delim = OR(OR(OR(EQ(a, SET1('(')), EQ(a, SET1(')'))), OR(EQ(a, SET1('<')), EQ(a, SET1('[')))),        \
                 OR(OR(OR(EQ(a, SET1(']')), EQ(a, SET1('{'))), OR(EQ(a, SET1('}')), EQ(a, SET1('/')))),     \
                    EQ(a, SET1('%'))));                                                                     \
    /* suspect: 0x80 and above (negative), "\", controls but HT LF FF CR */                                 \
    V ctl = AND(GT(b, zero), GT(SET1(0x20), b));                                                            \
    V ws = OR(OR(EQ(b, SET1(9)), EQ(b, SET1(10))), OR(EQ(b, SET1(12)), EQ(b, SET1(13))));                   \
    V suspect = OR(OR(GT(zero, b), EQ(b, SET1('\\'))), ANDNOT(ws, ctl));                                    \
    V named = OR(EQ(b, SET1('/')), suspect);                                                                \
    V rl = ANDNOT(OR(hb, ANDNOT(delim, ha)), r);                                                            \
    V kl = AND(AND(k, named), ANDNOT(ANDNOT(EQ(a, SET1('i')), ha), ones));                                  \
    V cl = AND(AND(c, named), ANDNOT(ANDNOT(EQ(a, SET1('a')), ha), ones));                                  \
    return (uint32_t)MOVEMASK(OR(OR(rl, kl), cl));

static inline __m128i set1_16(int c) { return _mm_set1_epi8((char)c); }
static inline __m128i load_16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

static inline uint32_t bits_16(const uint8_t *s, uint64_t i, int catalog)
{
    QV_CANDIDATE_BITS(__m128i, set1_16, load_16, _mm_cmpeq_epi8, _mm_cmpgt_epi8, _mm_and_si128, _mm_or_si128,
                      _mm_andnot_si128, _mm_movemask_epi8)
}

/* Four vectors of sixteen. */
uint64_t live_bits_sse2(const uint8_t *s, uint64_t i, int catalog)
{
    return (uint64_t)bits_16(s, i, catalog) | (uint64_t)bits_16(s, i + 16, catalog) << 16 |
           (uint64_t)bits_16(s, i + 32, catalog) << 32 | (uint64_t)bits_16(s, i + 48, catalog) << 48;
}

QV_AVX2 static inline __m256i set1_32(int c) { return _mm256_set1_epi8((char)c); }
QV_AVX2 static inline __m256i load_32(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *)p); }

QV_AVX2 static inline uint32_t bits_32(const uint8_t *s, uint64_t i, int catalog)
{
    QV_CANDIDATE_BITS(__m256i, set1_32, load_32, _mm256_cmpeq_epi8, _mm256_cmpgt_epi8, _mm256_and_si256,
                      _mm256_or_si256, _mm256_andnot_si256, _mm256_movemask_epi8)
}

/* Two vectors of thirty-two. */
QV_AVX2 uint64_t live_bits_avx2(const uint8_t *s, uint64_t i, int catalog)
{
    return (uint64_t)bits_32(s, i, catalog) | (uint64_t)bits_32(s, i + 32, catalog) << 32;
}
#undef QV_CANDIDATE_BITS

live_scan live_scan_start(const uint8_t *s, uint64_t n, int catalog)
{
    live_scan ls{s, n, catalog, scan_wide(), 0, 0, 0};
    return ls;
}

uint64_t live_next(live_scan *ls, uint64_t i)
{
    if (i == 0)
        i = 1;
    if (i < ls->upto) {
        uint64_t bits = i > ls->base ? ls->bits & (~(uint64_t)0 << (i - ls->base)) : ls->bits;
        if (bits)
            return ls->base + (uint64_t)__builtin_ctzll(bits);
        i = ls->upto;
    }
    const uint8_t *s = ls->s;
    /* A block is read whole while the byte after its last position is
     * there. */
    while (i + LIVE_BLOCK < ls->n) {
        uint64_t bits = ls->avx2 ? live_bits_avx2(s, i, ls->catalog) : live_bits_sse2(s, i, ls->catalog);
        if (bits) {
            ls->base = i;
            ls->upto = i + LIVE_BLOCK;
            ls->bits = bits;
            return i + (uint64_t)__builtin_ctzll(bits);
        }
        i += LIVE_BLOCK;
    }
    for (; i < ls->n; i++)
        if (live_candidate_at(s, i, ls->n, ls->catalog))
            return i;
    return ls->n;
}
