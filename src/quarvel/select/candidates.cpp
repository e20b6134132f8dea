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
 * The fast scan finds the candidate bytes of a whole vector of positions at
 * once and judges only those, by tables of the same tests;
 * live_candidate_at is the byte-at-a-time reading that it is tested
 * against and that serves the last bytes.
 */
#include <emmintrin.h>
#include <immintrin.h>

#include "scan.h"
#include "dictfix/dictfix.h"
#include "select/candidates.h"

/* The delimiters that are hard bytes: what may follow an "R" among them. */
static constexpr bool hard_delimiter(int c)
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

/* The rules as three tables: which rule a byte is the candidate of
 * (kind), and which rules the byte before and the byte after let pass.
 * One bit for each rule: R_RULE for "R" and 0xAD, K_RULE for "K" and 0xB4,
 * C_RULE for "C" and 0xBC. */
enum : uint8_t { R_RULE = 1, K_RULE = 2, C_RULE = 4 };

struct rule_tables {
    uint8_t kind[256], before[256], after[256];
    constexpr rule_tables() : kind(), before(), after()
    {
        for (int c = 0; c < 256; c++) {
            kind[c] = c == 'R' || c == 0xAD ? R_RULE : c == 'K' || c == 0xB4 ? K_RULE : c == 'C' || c == 0xBC ? C_RULE : 0;
            bool named = c == '/' || suspect_before(c);
            before[c] = (uint8_t)((!hard_byte(c) ? R_RULE : 0) | (named ? K_RULE | C_RULE : 0));
            after[c] = (uint8_t)((!(hard_byte(c) && !hard_delimiter(c)) ? R_RULE : 0) |
                                 (!(hard_byte(c) && c != 'i') ? K_RULE : 0) | (!(hard_byte(c) && c != 'a') ? C_RULE : 0));
        }
    }
};
static constexpr rule_tables k_rules{};

/* The candidates of the mask m (bit k for the byte at s + i + k) that
 * their neighbours leave open. A block holds about one candidate byte in
 * binary data, so each is judged by itself from the tables. */
static inline uint64_t judge(const uint8_t *s, uint64_t i, uint64_t m)
{
    uint64_t keep = 0;
    for (; m; m &= m - 1) {
        unsigned k = (unsigned)__builtin_ctzll(m);
        const uint8_t *p = s + i + k;
        keep |= (uint64_t)((k_rules.kind[p[0]] & k_rules.before[p[-1]] & k_rules.after[p[1]]) != 0) << k;
    }
    return keep;
}

/* The candidate bytes of the vector at s + i as a bit mask; V is the
 * vector type, the operations come as arguments so that one text serves
 * both widths. */
#define QV_CANDIDATE_BYTES(V, SET1, LOAD, EQ, OR, MOVEMASK)                                                     \
    V v = LOAD(s + i);                                                                                      \
    V m = OR(OR(EQ(v, SET1('R')), EQ(v, SET1(0xAD))), OR(EQ(v, SET1('K')), EQ(v, SET1(0xB4))));             \
    if (catalog)                                                                                            \
        m = OR(m, OR(EQ(v, SET1('C')), EQ(v, SET1(0xBC))));                                                 \
    return (uint32_t)MOVEMASK(m);

static inline __m128i set1_16(int c) { return _mm_set1_epi8((char)c); }
static inline __m128i load_16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

static inline uint32_t bytes_16(const uint8_t *s, uint64_t i, int catalog)
{
    QV_CANDIDATE_BYTES(__m128i, set1_16, load_16, _mm_cmpeq_epi8, _mm_or_si128, _mm_movemask_epi8)
}

/* Four vectors of sixteen. */
uint64_t live_bits_sse2(const uint8_t *s, uint64_t i, int catalog)
{
    uint64_t m = (uint64_t)bytes_16(s, i, catalog) | (uint64_t)bytes_16(s, i + 16, catalog) << 16 |
                 (uint64_t)bytes_16(s, i + 32, catalog) << 32 | (uint64_t)bytes_16(s, i + 48, catalog) << 48;
    return m ? judge(s, i, m) : 0;
}

QV_AVX2 static inline __m256i set1_32(int c) { return _mm256_set1_epi8((char)c); }
QV_AVX2 static inline __m256i load_32(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *)p); }

QV_AVX2 static inline uint32_t bytes_32(const uint8_t *s, uint64_t i, int catalog)
{
    QV_CANDIDATE_BYTES(__m256i, set1_32, load_32, _mm256_cmpeq_epi8, _mm256_or_si256, _mm256_movemask_epi8)
}

/* Two vectors of thirty-two. */
QV_AVX2 uint64_t live_bits_avx2(const uint8_t *s, uint64_t i, int catalog)
{
    uint64_t m = (uint64_t)bytes_32(s, i, catalog) | (uint64_t)bytes_32(s, i + 32, catalog) << 32;
    return m ? judge(s, i, m) : 0;
}
#undef QV_CANDIDATE_BYTES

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
