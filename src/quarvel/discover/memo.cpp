/* Memoised searches over the file's bytes: "endobj" and "endstream" with
 * up to two damaged letters, a keyword, the first ">>", the first byte that
 * is no space, and the "stream" keyword after a dictionary. The discovery
 * phases ask each of them once per object, and a file of a million headers
 * would repeat the same search a million times; a memo answers a query from
 * what earlier queries found, with exactly the result of searching afresh
 * (the memo's plain mode searches afresh every time, for the tests).
 */
#include <string.h>
#include <immintrin.h>

#include "scan.h"
#include "discover/discover.h"

/* A keyword of n letters with at most two of them replaced by high bytes
 * (0x80 and above) at i, bounded by non-word bytes (a high byte counts as
 * one). */
static int flex_at(const uint8_t *buf, int64_t len, int64_t i, const char *kw, int64_t n)
{
    int diff = 0;
    for (int64_t j = 0; j < n; j++) {
        uint8_t c = buf[i + j];
        if (c == (uint8_t)kw[j])
            continue;
        if (c < 0x80 || ++diff > 2)
            return 0;
    }
    if (i > 0 && is_word(buf[i - 1]))
        return 0;
    return i + n >= len || !is_word(buf[i + n]);
}

/* The first tolerant match of kw (six letters or more) at a candidate in
 * [s, stop). With at most two letters replaced, one of the three pairs of
 * letters at offsets 0, 2 and 4 stands whole in any match; so only the
 * positions where one of them does are tried, and in binary data a pair
 * in place is rare where a single letter is not. They are found sixteen
 * positions a step: the three pairs are compared at once; where one is in
 * place, the block is narrowed to the positions where every byte is its
 * letter or a high byte, and those are tried in ascending order
 * (thirty-two positions a step where the processor has AVX2). The loads
 * stay below len: a candidate lies below len - n + 1 and every offset
 * below n. */
/* The block search of flex_range thirty-two positions a step from *c
 * while stop - *c >= 32 (the same loads, twice as wide). */
QV_AVX2 static int64_t flex_blocks_32(const uint8_t *buf, int64_t len, int64_t *c, int64_t stop, const char *kw, int64_t n)
{
    __m256i k[6];
    for (int j = 0; j < 6; j++)
        k[j] = _mm256_set1_epi8(kw[j]);
    for (; stop - *c >= 32; *c += 32) {
        const uint8_t *b = buf + *c;
        __m256i m = _mm256_setzero_si256();
        for (int j = 0; j < 6; j += 2)
            m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(b + j)), k[j]),
                                                    _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(b + j + 1)), k[j + 1])));
        unsigned bits = (unsigned)_mm256_movemask_epi8(m);
        if (!bits)
            continue;
        __m256i all = _mm256_set1_epi8((char)0x80);
        for (int64_t j = 0; j < n; j++) {
            __m256i v = _mm256_loadu_si256((const __m256i *)(b + j));
            all = _mm256_and_si256(all, _mm256_or_si256(v, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(kw[j]))));
        }
        for (bits &= (unsigned)_mm256_movemask_epi8(all); bits; bits &= bits - 1) {
            int64_t p = *c + __builtin_ctz(bits);
            if (flex_at(buf, len, p, kw, n))
                return p;
        }
    }
    return -1;
}

static int64_t flex_range(const uint8_t *buf, int64_t len, int64_t s, int64_t stop, const char *kw)
{
    int64_t n = (int64_t)strlen(kw);
    if (s < 0)
        s = 0;
    if (stop > len - n + 1)
        stop = len - n + 1;
    if (s >= stop)
        return -1;
    int64_t c = s;
    if (scan_wide()) {
        int64_t p = flex_blocks_32(buf, len, &c, stop, kw, n);
        if (p >= 0)
            return p;
    }
    __m128i k[6];
    for (int j = 0; j < 6; j++)
        k[j] = _mm_set1_epi8(kw[j]);
    for (; stop - c >= 16; c += 16) {
        const uint8_t *b = buf + c;
        __m128i m = _mm_setzero_si128();
        for (int j = 0; j < 6; j += 2)
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(b + j)), k[j]),
                                              _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(b + j + 1)), k[j + 1])));
        unsigned bits = (unsigned)_mm_movemask_epi8(m);
        if (!bits)
            continue;
        /* The sign bit of (byte | byte == letter): a high byte or the letter. */
        __m128i all = _mm_set1_epi8((char)0x80);
        for (int64_t j = 0; j < n; j++) {
            __m128i v = _mm_loadu_si128((const __m128i *)(b + j));
            all = _mm_and_si128(all, _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_set1_epi8(kw[j]))));
        }
        for (bits &= (unsigned)_mm_movemask_epi8(all); bits; bits &= bits - 1) {
            int64_t p = c + __builtin_ctz(bits);
            if (flex_at(buf, len, p, kw, n))
                return p;
        }
    }
    for (; c < stop; c++)
        if (flex_at(buf, len, c, kw, n))
            return c;
    return -1;
}

static int64_t endstream_flex_range(const uint8_t *buf, int64_t len, int64_t s, int64_t stop)
{
    return flex_range(buf, len, s, stop, "endstream");
}

int64_t find_endstream_flex(const uint8_t *buf, int64_t len, int64_t start)
{
    return endstream_flex_range(buf, len, start, len);
}

static int64_t endobj_flex_range(const uint8_t *buf, int64_t len, int64_t s, int64_t stop)
{
    return flex_range(buf, len, s, stop, "endobj");
}

static int64_t dict_close_range(const uint8_t *buf, int64_t len, int64_t s, int64_t stop)
{
    if (stop > len - 1)
        stop = len - 1;
    int64_t p = s;
    while (p < stop) {
        const uint8_t *hit = (const uint8_t *)memchr(buf + p, '>', (size_t)(stop - p));
        if (!hit)
            return -1;
        p = hit - buf;
        if (buf[p + 1] == '>')
            return p;
        p++;
    }
    return -1;
}

/* The first non-space byte in [s, stop), or -1. */
static int64_t nonspace_range(const uint8_t *buf, int64_t len, int64_t s, int64_t stop)
{
    if (stop > len)
        stop = len;
    for (int64_t p = s; p < stop; p++)
        if (!is_space(buf[p]))
            return p;
    return -1;
}

static int64_t memo_scan(const search_memo *m, const uint8_t *buf, int64_t len, int64_t s, int64_t stop)
{
    switch (m->kind) {
    case MEMO_ENDOBJ_FLEX:
        return endobj_flex_range(buf, len, s, stop);
    case MEMO_ENDSTREAM_FLEX:
        return endstream_flex_range(buf, len, s, stop);
    case MEMO_KW:
        return find_kw_range(buf, len, s, stop, m->kw);
    case MEMO_DICT_CLOSE:
        return dict_close_range(buf, len, s, stop);
    default:
        return nonspace_range(buf, len, s, stop);
    }
}

search_memo memo_make(uint8_t kind, const char *kw, int plain)
{
    search_memo m;
    memset(&m, 0, sizeof m);
    m.kind = kind;
    m.kw = kw;
    m.plain = (uint8_t)(plain != 0);
    return m;
}

static int fact_covers(const search_fact *f, int64_t s)
{
    return f->ok && s >= f->from && (f->ans < 0 || s <= f->ans);
}

/* The answer from the facts, or by searching as little as they allow. */
static int64_t memo_lookup(search_memo *m, const uint8_t *buf, int64_t len, int64_t s)
{
    if (m->plain)
        return memo_scan(m, buf, len, s, len);
    if (fact_covers(&m->f, s))
        return m->f.ans;
    if (fact_covers(&m->l, s))
        return m->l.ans;
    /* The nearest fact that starts after s: nothing before its start means
     * its answer. */
    const search_fact *above = nullptr;
    if (m->f.ok && m->f.from > s)
        above = &m->f;
    if (m->l.ok && m->l.from > s && (!above || m->l.from < above->from))
        above = &m->l;
    int64_t r;
    if (above) {
        r = memo_scan(m, buf, len, s, above->from);
        if (r < 0)
            r = above->ans;
        m->l = search_fact{s, r, 1};
    } else {
        r = memo_scan(m, buf, len, s, len);
        m->f = search_fact{s, r, 1};
    }
    return r;
}

int64_t memo_first(search_memo *m, const uint8_t *buf, int64_t len, int64_t s)
{
    if (s < 0)
        s = 0;
    int64_t r = memo_lookup(m, buf, len, s);
    if (m->kind == MEMO_NONSPACE && r < 0)
        return len > s ? len : s;
    return r;
}

stream_memo stream_memo_make(int plain)
{
    stream_memo m;
    memset(&m, 0, sizeof m);
    m.plain = (uint8_t)(plain != 0);
    return m;
}

/* The last non-space byte before the keyword at p: the ">" that made it
 * acceptable. */
static int64_t stream_anchor(const uint8_t *buf, int64_t p)
{
    int64_t k = p - 1;
    while (k >= 0 && is_space(buf[k]))
        k--;
    return k;
}

static stream_fact stream_fact_make(const uint8_t *buf, int64_t from, int64_t ans)
{
    stream_fact f;
    f.from = from;
    f.ans = ans;
    f.anchor = ans >= 0 ? stream_anchor(buf, ans) : -1;
    f.w = -1;
    f.ok = 1;
    return f;
}

static int stream_covers(const stream_fact *f, int64_t start)
{
    return f->ok && start >= f->from && (f->ans < 0 || start < f->anchor);
}

/* The keyword find_stream_kw(start, len) would give, from the facts or by
 * searching. A keyword whose anchor lies after a fact's start is accepted
 * for any start before it; one whose anchor lies at or before the fact's
 * start sits behind nothing but space bytes from there on, so below the
 * first non-space byte after the fact's start w. Searching [start, w]
 * decides what the fact does not. */
static int64_t stream_unbounded(stream_memo *m, const uint8_t *buf, int64_t len, int64_t start)
{
    if (stream_covers(&m->f, start))
        return m->f.ans;
    if (stream_covers(&m->l, start))
        return m->l.ans;
    stream_fact *above = nullptr;
    if (m->f.ok && m->f.from > start)
        above = &m->f;
    if (m->l.ok && m->l.from > start && (!above || m->l.from < above->from))
        above = &m->l;
    int64_t r;
    if (above) {
        if (above->w < 0) {
            int64_t w = above->from + 1;
            while (w < len && is_space(buf[w]))
                w++;
            above->w = w;
        }
        int64_t stop = above->w + 1 < len ? above->w + 1 : len;
        r = find_stream_kw(buf, len, start, stop);
        if (r < 0)
            r = above->ans;
        m->l = stream_fact_make(buf, start, r);
    } else {
        r = find_stream_kw(buf, len, start, len);
        m->f = stream_fact_make(buf, start, r);
    }
    return r;
}

int64_t memo_stream_kw(stream_memo *m, const uint8_t *buf, int64_t len, int64_t start, int64_t end)
{
    if (m->plain)
        return find_stream_kw(buf, len, start, end);
    if (start < 0)
        start = 0;
    /* The bounded search gives the first accepted keyword when it lies
     * before end, else nothing. */
    int64_t r = stream_unbounded(m, buf, len, start);
    return r >= 0 && r < end ? r : -1;
}
