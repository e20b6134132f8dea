/* The checker's reference scan: every "n R" or "n g R" in the raw bytes of
 * the file, outside located stream data, names an object that must exist
 * and must not be marked free in the cross-reference table.
 *
 * The scan reads the file as text from the first byte forward. Stream data
 * whose extent was measured is jumped over; the stream that decides is the
 * first record in table order whose data cover the position (streams may
 * overlap when one object's header stood inside another's data). Each
 * object number is judged once, at its first reference in the file.
 *
 * Two questions are asked per byte and per reference: which stream covers
 * this position, and was this number seen before. Walking the table and the
 * list each time is quadratic on large files, so both are answered from
 * indexes built once per call: a sweep over the stream intervals sorted by
 * start with a heap of the intervals entered so far, keyed by table order
 * (the position only moves forward, so an interval that has ended never
 * covers again), and a hash set of the numbers seen. The plain walks stay
 * beside them (g_check_literal) and must give the same answers.
 */
#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "check/check.h"


/* ---- Which located stream data cover a position ------------------------ */

struct span {
    int64_t start;
    int64_t end;
    int32_t idx;    /* table index: the smaller wins */
};

struct stream_cover {
    const objrec *items;
    int32_t count;
    span *spans;      /* sorted by start; null: walk the table */
    int32_t nspans;
    int32_t next;     /* first span not yet entered */
    int32_t *heap;    /* span indices, min-heap on their table index */
    int32_t nheap;
};

static int covers(const objrec *r, int64_t p)
{
    return r->has_stream && r->data_off >= 0 && r->data_off <= p && p < r->data_end;
}

/* The literal rule: the first record in table order whose data cover p. */
static int64_t cover_walk(const stream_cover *c, int64_t p)
{
    for (int32_t i = 0; i < c->count; i++)
        if (covers(&c->items[i], p))
            return c->items[i].data_end;
    return -1;
}

static int span_cmp(const void *a, const void *b, void *)
{
    const span *x = (const span *)a, *y = (const span *)b;
    if (x->start != y->start)
        return x->start < y->start ? -1 : 1;
    return x->idx < y->idx ? -1 : x->idx > y->idx;
}

static int heap_less(const stream_cover *c, int32_t a, int32_t b)
{
    return c->spans[a].idx < c->spans[b].idx;
}

static void heap_push(stream_cover *c, int32_t s)
{
    int32_t i = c->nheap++;
    c->heap[i] = s;
    while (i > 0) {
        int32_t up = (i - 1) / 2;
        if (!heap_less(c, c->heap[i], c->heap[up]))
            break;
        int32_t t = c->heap[i];
        c->heap[i] = c->heap[up];
        c->heap[up] = t;
        i = up;
    }
}

static void heap_pop(stream_cover *c)
{
    c->heap[0] = c->heap[--c->nheap];
    int32_t i = 0;
    for (;;) {
        int32_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < c->nheap && heap_less(c, c->heap[l], c->heap[m]))
            m = l;
        if (r < c->nheap && heap_less(c, c->heap[r], c->heap[m]))
            m = r;
        if (m == i)
            return;
        int32_t t = c->heap[i];
        c->heap[i] = c->heap[m];
        c->heap[m] = t;
        i = m;
    }
}

/* Build the sweep; without memory for it the cover walks the table. */
static void cover_init(stream_cover *c, const objvec *t)
{
    memset(c, 0, sizeof *c);
    c->items = t->items;
    c->count = t->count;
    if (g_check_literal || t->count == 0)
        return;
    int32_t n = 0;
    for (int32_t i = 0; i < t->count; i++)
        if (covers(&t->items[i], t->items[i].data_off))
            n++;
    c->spans = (span *)qv_malloc((size_t)(n ? n : 1) * sizeof(span));
    c->heap = (int32_t *)qv_malloc((size_t)(n ? n : 1) * sizeof(int32_t));
    if (!c->spans || !c->heap) {
        qv_free(c->spans);
        qv_free(c->heap);
        c->spans = nullptr;
        c->heap = nullptr;
        return;
    }
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        if (covers(r, r->data_off))
            c->spans[c->nspans++] = span{r->data_off, r->data_end, i};
    }
    sort_records(c->spans, (size_t)c->nspans, sizeof(span), span_cmp, nullptr);
}

static void cover_release(stream_cover *c)
{
    qv_free(c->spans);
    qv_free(c->heap);
    c->spans = nullptr;
    c->heap = nullptr;
}

/* data_end of the first record in table order whose data cover p, or -1.
 * With the sweep, p must not decrease from one call to the next. */
static int64_t cover_end(stream_cover *c, int64_t p)
{
    if (!c->spans)
        return cover_walk(c, p);
    while (c->next < c->nspans && c->spans[c->next].start <= p)
        heap_push(c, c->next++);
    /* An interval that ended before p never covers a later position. */
    while (c->nheap > 0 && c->spans[c->heap[0]].end <= p)
        heap_pop(c);
    return c->nheap > 0 ? c->spans[c->heap[0]].end : -1;
}

/* After cover_end(p) gave -1, the positions from p up to the returned one
 * are covered by no stream data: no interval entered so far reaches past
 * p, and the next one starts there. The table walk vouches for p alone. */
static int64_t cover_free_until(const stream_cover *c, int64_t p, int64_t limit)
{
    if (!c->spans)
        return p + 1 < limit ? p + 1 : limit;
    if (c->next < c->nspans && c->spans[c->next].start < limit)
        return c->spans[c->next].start;
    return limit;
}

/* ---- The numbers seen -------------------------------------------------- */

/* The reference list holds each number once; it has room for 64 numbers
 * at first and doubles when full. As a hash set it keeps two slots per
 * number of room, so it grows at the same moments as the list would.
 * Numbers are above 0, so 0 marks an empty slot. Numbers below REF_BITS,
 * as good as all of them, are kept as bits instead: the hash of dense
 * numbers lands all over a large table, the bits of nearby numbers share
 * a cache line. The slots still grow at the list's moments, so running
 * out of memory ends the scan where the list would. */
enum : int64_t { REF_BITS = (int64_t)1 << 23 };

struct ref_set {
    int64_t *slots;   /* literal: the list itself */
    int64_t room;     /* numbers it can hold before growing */
    int64_t used;
    uint64_t *bits;   /* numbers below REF_BITS; null: all in the slots */
};

static uint64_t hash_ref(int64_t v)
{
    return ((uint64_t)v * 0x9E3779B97F4A7C15ull) >> 17;
}

static int set_init(ref_set *s)
{
    s->room = REF_LIST_FIRST;
    s->used = 0;
    s->bits = nullptr;
    if (g_check_literal) {
        s->slots = (int64_t *)qv_malloc((size_t)s->room * sizeof(int64_t));
        return s->slots != nullptr;
    }
    s->slots = (int64_t *)qv_calloc((size_t)s->room * 2, sizeof(int64_t));
    if (s->slots)
        s->bits = (uint64_t *)qv_calloc((size_t)(REF_BITS / 64), sizeof(uint64_t));
    return s->slots != nullptr;
}

static void set_release(ref_set *s)
{
    qv_free(s->slots);
    qv_free(s->bits);
    s->slots = nullptr;
    s->bits = nullptr;
}

static int in_bits(const ref_set *s, int64_t v)
{
    return s->bits && v < REF_BITS;
}

static int64_t *set_slot(int64_t *slots, int64_t nslots, int64_t v)
{
    uint64_t mask = (uint64_t)nslots - 1;
    for (uint64_t i = hash_ref(v) & mask;; i = (i + 1) & mask)
        if (slots[i] == 0 || slots[i] == v)
            return &slots[i];
}

/* 1 when v was in the set before. */
static int set_contains(const ref_set *s, int64_t v)
{
    if (g_check_literal) {
        for (int64_t i = 0; i < s->used; i++)
            if (s->slots[i] == v)
                return 1;
        return 0;
    }
    if (in_bits(s, v))
        return (int)((s->bits[v >> 6] >> (v & 63)) & 1);
    return *set_slot(s->slots, s->room * 2, v) == v;
}

/* Add v (not in the set); 0 when the set could not grow. */
static int set_add(ref_set *s, int64_t v)
{
    if (s->used == s->room) {
        int64_t room = s->room * 2;
        if (g_check_literal) {
            int64_t *list = (int64_t *)qv_realloc(s->slots, (size_t)room * sizeof(int64_t));
            if (!list)
                return 0;
            s->slots = list;
        } else {
            int64_t *slots = (int64_t *)qv_calloc((size_t)room * 2, sizeof(int64_t));
            if (!slots)
                return 0;
            for (int64_t i = 0; i < s->room * 2; i++)
                if (s->slots[i])
                    *set_slot(slots, room * 2, s->slots[i]) = s->slots[i];
            qv_free(s->slots);
            s->slots = slots;
        }
        s->room = room;
    }
    if (g_check_literal)
        s->slots[s->used] = v;
    else if (in_bits(s, v))
        s->bits[v >> 6] |= (uint64_t)1 << (v & 63);
    else
        *set_slot(s->slots, s->room * 2, v) = v;
    s->used++;
    return 1;
}

/* ---- The scan ---------------------------------------------------------- */

/* The first record in table order with this number, or -1. */
static int32_t find_first(objvec *t, int64_t num)
{
    if (!g_check_literal)
        return objvec_find(t, num);
    for (int32_t i = 0; i < t->count; i++)
        if (t->items[i].num == num)
            return i;
    return -1;
}

/* A reference "v R" or "v g R" starting at the digit run [p, q): the
 * position after its "R", or -1 when the number is not a reference. The
 * generation and the blanks are optional ("5R" names object 5). */
static int64_t ref_end(const uint8_t *buf, int64_t len, int64_t q)
{
    int64_t r = q;
    while (r < len && is_space(buf[r]))
        r++;
    if (r >= len)
        return -1;
    if (is_digit(buf[r])) {
        while (r < len && is_digit(buf[r]))
            r++;
        while (r < len && is_space(buf[r]))
            r++;
        if (r >= len)
            return -1;
    }
    if (buf[r] != 'R' || (r + 1 < len && !ends_reference(buf[r + 1])))
        return -1;
    return r + 1;
}

static void judge_ref(objvec *t, const xref_info *x, issue_list *il, int64_t v, const xref_chain *sealed)
{
    if (il->count >= MAX_ISSUES)
        return;
    if (sealed) {
        const chain_entry *e = chain_find(sealed, v);
        if (e && e->type == CHAIN_PACKED)
            return;
    }
    int32_t i = t->count > 0 ? find_first(t, v) : -1;
    if (i < 0) {
        issue_add(il, "dangling ref %ld", (long)v);
        return;
    }
    /* The table speaks only from its first subsection's first number on:
     * an incremental update whose section starts at "10 1" says nothing of
     * objects 1 to 9. */
    if (!t->items[i].in_objstm && x->xref_ok && v >= x->xref_first && v < x->xref_size && x->xref_used &&
        !x->xref_used[v])
        issue_add(il, "free object still referenced (obj %ld)", (long)v);
}

/* Whether the digit at p stands inside a name ("/L2R", "/F1"): the run of
 * regular characters before it begins right after a "/". A name holds no
 * reference, while a number after other text ("12R" after garbage) is
 * still read. Names are at most MAX_NAME_LOOK bytes long here. */
static int in_name(const uint8_t *buf, int64_t p)
{
    int64_t i = p - 1, stop = p > MAX_NAME_LOOK ? p - MAX_NAME_LOOK : 0;
    while (i >= stop && !is_name_end(buf[i]))
        i--;
    return i >= 0 && buf[i] == '/';
}

/* The first decimal digit in [p, stop), or stop; sixteen bytes a step. */
static int64_t next_digit(const uint8_t *buf, int64_t p, int64_t stop)
{
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    while (stop - p >= 16) {
        __m128i d = _mm_sub_epi8(_mm_loadu_si128((const __m128i *)(buf + p)), zero);
        int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d));
        if (m)
            return p + __builtin_ctz((unsigned)m);
        p += 16;
    }
    while (p < stop && !is_digit(buf[p]))
        p++;
    return p;
}

void check_ref_scan(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x, issue_list *il,
                    const xref_chain *sealed)
{
    if (len <= 1)
        return;
    ref_set seen;
    if (!set_init(&seen))
        return;
    stream_cover cover;
    cover_init(&cover, t);
    /* The last byte never starts a number. */
    int64_t p = 0, last = len - 1;
    while (p < last) {
        int64_t free_to = last;
        if (t->count > 0) {
            int64_t e = cover_end(&cover, p);
            if (e >= 0) {
                p = e;
                continue;
            }
            free_to = cover_free_until(&cover, p, last);
        }
        /* Bytes that are no digit start nothing: on to the first digit
         * before the next stream data. */
        p = next_digit(buf, p, free_to);
        if (p >= free_to)
            continue;
        uint64_t v = 0;
        int64_t q = p;
        while (q < len && is_digit(buf[q]))
            v = v * 10 + (uint64_t)(buf[q++] - '0');
        if (in_name(buf, p)) {
            p = q;
            continue;
        }
        int64_t r = (int64_t)v > 0 ? ref_end(buf, len, q) : -1;
        if (r < 0) {
            /* The next number is tried as an object number of its own. */
            p = q;
            continue;
        }
        p = r;
        if (set_contains(&seen, (int64_t)v))
            continue;
        if (!set_add(&seen, (int64_t)v))
            break;
        judge_ref(t, x, il, (int64_t)v, sealed);
    }
    cover_release(&cover);
    set_release(&seen);
}
