/* The object table: a growable array of objrec in the order the discovery
 * phases appended them, plus the decoded object-stream buffers its members
 * point into.
 *
 * "The record with number n" always means the first record in table order
 * with that num. objvec_find answers it from an open-addressing index that
 * is extended lazily over the records appended since the last lookup, so a
 * lookup costs O(1) expected and a phase that looks up every record stays
 * linear. Object numbers are as a rule small and dense, so those below
 * INDEX_DIRECT are kept by number in pages of INDEX_PAGE entries, made as
 * numbers in them turn up: nearby numbers share a page, where the hash of
 * the slots would spread them over the whole index. When the index cannot
 * be allocated the lookup answers "not found": the failed allocation has
 * made the call's answer "out of memory" (error.h), and a walk per lookup
 * would only make that answer quadratic in coming.
 */
#include <string.h>

#include "alloc.h"
#include "table.h"

/* Half a million records in a text-heavy file of 100 MB: every byte of
 * the record counts half a megabyte, once in the discovery table and once
 * in the kept one. */
static_assert(sizeof(objrec) <= 136, "objrec grew");

enum : uint32_t { TABLE_FIRST_CAP = 128, INDEX_FIRST_CAP = 256 };
enum : int64_t { INDEX_PAGE_BITS = 12, INDEX_PAGE = (int64_t)1 << INDEX_PAGE_BITS, INDEX_DIRECT = (int64_t)1 << 23 };

int table_outweighs_input(const objvec *t, int64_t len)
{
    return (int64_t)t->capacity * (int64_t)sizeof(objrec) * TABLE_INPUT_SHARE >= len;
}

objrec objrec_blank(void)
{
    objrec r;
    memset(&r, 0, sizeof r);
    r.hdr_off = r.dict_off = r.stream_off = -1;
    r.data_off = r.data_end = r.endobj_off = r.end_off = r.data_len = -1;
    return r;
}

void objvec_push(objvec *t, const objrec *r)
{
    if ((uint32_t)t->count == t->capacity) {
        uint32_t cap = t->count == 0 ? TABLE_FIRST_CAP : (uint32_t)t->count * 2;
        if (t->count >= INT32_MAX / 2)
            return;
        objrec *items = (objrec *)qv_realloc(t->items, (size_t)cap * sizeof(objrec));
        if (!items)
            return;
        t->items = items;
        t->capacity = cap;
    }
    t->items[t->count++] = *r;
}

/* Fibonacci hashing: the top bits of the product are the well mixed ones,
 * so the slot is taken from them (cap is a power of two, at least 2). */
static uint32_t hash_num(int64_t num, uint32_t cap)
{
    uint64_t h = (uint64_t)num * 0x9E3779B97F4A7C15ull;
    return (uint32_t)(h >> (64 - __builtin_ctz(cap)));
}

/* Each slot holds two int32: the record index + 1 (0 = empty) and a tag of
 * the number. A number in [0, 2^31) is its own tag; any other number gets
 * its low 31 bits with the top bit set, and only such tags need the record
 * itself to confirm a match. A lookup thus touches the records only for
 * numbers far out of range, not on every probe. */
static int32_t num_tag(int64_t num)
{
    if (num >= 0 && num <= INT32_MAX)
        return (int32_t)num;
    return (int32_t)(((uint32_t)num & 0x7FFFFFFFu) | 0x80000000u);
}

static int slot_matches(const objvec *t, uint32_t s, int64_t num, int32_t tag)
{
    if (t->idx_slots[2 * s + 1] != tag)
        return 0;
    return tag >= 0 || t->items[t->idx_slots[2 * s] - 1].num == num;
}

static void pages_release(objvec *t)
{
    if (t->idx_pages)
        for (int64_t k = 0; k < INDEX_DIRECT / INDEX_PAGE; k++)
            qv_free(t->idx_pages[k]);
    qv_free(t->idx_pages);
    t->idx_pages = nullptr;
}

/* The page entry of num, made when missing; null when num is not kept by
 * pages or its page cannot be made. */
static int32_t *page_entry(objvec *t, int64_t num)
{
    if (num < 0 || num >= INDEX_DIRECT || t->idx_no_pages)
        return nullptr;
    if (!t->idx_pages) {
        t->idx_pages = (int32_t **)qv_calloc((size_t)(INDEX_DIRECT / INDEX_PAGE), sizeof(int32_t *));
        if (!t->idx_pages)
            return nullptr;
    }
    int32_t **pg = &t->idx_pages[num >> INDEX_PAGE_BITS];
    if (!*pg) {
        *pg = (int32_t *)qv_calloc((size_t)INDEX_PAGE, sizeof(int32_t));
        if (!*pg)
            return nullptr;
    }
    return &(*pg)[num & (INDEX_PAGE - 1)];
}

/* Insert record i unless its number is indexed already (the earlier record
 * stays, which keeps "first in table order"). */
static void index_insert(objvec *t, int32_t i)
{
    uint32_t mask = t->idx_cap - 1;
    int64_t num = t->items[i].num;
    int32_t tag = num_tag(num);
    for (uint32_t s = hash_num(num, t->idx_cap);; s = (s + 1) & mask) {
        if (t->idx_slots[2 * s] == 0) {
            t->idx_slots[2 * s] = i + 1;
            t->idx_slots[2 * s + 1] = tag;
            t->idx_used++;
            return;
        }
        if (slot_matches(t, s, num, tag))
            return;
    }
}

/* Bring the index up to date; 0 when it cannot be allocated. Without
 * a page for a number, the pages go and the index is built anew in the
 * slots alone. */
static int index_extend(objvec *t)
{
    while (t->idx_done < t->count) {
        int64_t num = t->items[t->idx_done].num;
        if (num >= 0 && num < INDEX_DIRECT && !t->idx_no_pages) {
            int32_t *e = page_entry(t, num);
            if (e) {
                if (*e == 0)
                    *e = t->idx_done + 1;
                t->idx_done++;
                continue;
            }
            pages_release(t);
            t->idx_no_pages = 1;
            qv_free(t->idx_slots);
            t->idx_slots = nullptr;
            t->idx_cap = 0;
            t->idx_used = 0;
            t->idx_done = 0;
            continue;
        }
        if ((uint64_t)(t->idx_used + 1) * 2 > t->idx_cap) {
            uint32_t cap = t->idx_cap ? t->idx_cap * 2 : INDEX_FIRST_CAP;
            int32_t *slots = (int32_t *)qv_calloc((size_t)cap * 2, sizeof(int32_t));
            if (!slots)
                return 0;
            int32_t *old = t->idx_slots;
            uint32_t old_cap = t->idx_cap;
            t->idx_slots = slots;
            t->idx_cap = cap;
            t->idx_used = 0;
            /* The old slots hold one record per number, each already the
             * first of its number, so their order does not matter here. */
            for (uint32_t s = 0; s < old_cap; s++)
                if (old[2 * s])
                    index_insert(t, old[2 * s] - 1);
            qv_free(old);
        }
        index_insert(t, t->idx_done++);
    }
    return 1;
}

int32_t objvec_find(objvec *t, int64_t num)
{
    if (t->count == 0)
        return -1;
    if (!index_extend(t))
        return -1;
    if (num >= 0 && num < INDEX_DIRECT && !t->idx_no_pages) {
        const int32_t *pg = t->idx_pages ? t->idx_pages[num >> INDEX_PAGE_BITS] : nullptr;
        return pg ? pg[num & (INDEX_PAGE - 1)] - 1 : -1;
    }
    if (!t->idx_slots)
        return -1;
    uint32_t mask = t->idx_cap - 1;
    int32_t tag = num_tag(num);
    for (uint32_t s = hash_num(num, t->idx_cap);; s = (s + 1) & mask) {
        int32_t v = t->idx_slots[2 * s];
        if (v == 0)
            return -1;
        if (slot_matches(t, s, num, tag))
            return v - 1;
    }
}

void objvec_index_reset(objvec *t)
{
    qv_free(t->idx_slots);
    t->idx_slots = nullptr;
    t->idx_cap = 0;
    t->idx_done = 0;
    t->idx_used = 0;
    pages_release(t);
    t->idx_no_pages = 0;
}

void objvec_index_clear(objvec *t)
{
    if (t->idx_slots)
        memset(t->idx_slots, 0, (size_t)t->idx_cap * 2 * sizeof(int32_t));
    if (t->idx_pages)
        for (int64_t k = 0; k < INDEX_DIRECT / INDEX_PAGE; k++)
            if (t->idx_pages[k])
                memset(t->idx_pages[k], 0, (size_t)INDEX_PAGE * sizeof(int32_t));
    t->idx_done = 0;
    t->idx_used = 0;
}

int objvec_attach_buffer(objvec *t, uint8_t *buf)
{
    if (t->nbufs == t->bufs_cap) {
        int32_t cap = t->bufs_cap ? t->bufs_cap * 2 : 8;
        uint8_t **bufs = (uint8_t **)qv_realloc(t->bufs, (size_t)cap * sizeof(uint8_t *));
        if (!bufs)
            return 0;
        t->bufs = bufs;
        t->bufs_cap = cap;
    }
    t->bufs[t->nbufs++] = buf;
    return 1;
}

/* Mends arrive in table order, which is file order but for the rescued
 * records: the new one goes in its place, as a rule at the end. */
int objvec_attach_mended(objvec *t, int64_t data_off, uint8_t *buf, int64_t len)
{
    if (t->nmends == t->mends_cap) {
        int32_t cap = t->mends_cap ? t->mends_cap * 2 : 16;
        mended_data *m = (mended_data *)qv_realloc(t->mends, (size_t)cap * sizeof(mended_data));
        if (!m)
            return 0;
        t->mends = m;
        t->mends_cap = cap;
    }
    int32_t at = t->nmends;
    while (at > 0 && t->mends[at - 1].data_off > data_off)
        at--;
    memmove(t->mends + at + 1, t->mends + at, (size_t)(t->nmends - at) * sizeof(mended_data));
    t->mends[at] = mended_data{data_off, buf, len};
    t->nmends++;
    return 1;
}

const uint8_t *objvec_mended(const objvec *t, const objrec *r, int64_t *n)
{
    if (t->nmends == 0 || r->in_objstm || !r->has_stream)
        return nullptr;
    int32_t lo = 0, hi = t->nmends;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (t->mends[mid].data_off < r->data_off)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == t->nmends || t->mends[lo].data_off != r->data_off)
        return nullptr;
    *n = t->mends[lo].len;
    return t->mends[lo].data;
}

void objvec_release_buffers(objvec *t)
{
    for (int32_t i = 0; i < t->nbufs; i++)
        qv_free(t->bufs[i]);
    qv_free(t->bufs);
    t->bufs = nullptr;
    t->nbufs = 0;
    t->bufs_cap = 0;
    for (int32_t i = 0; i < t->count; i++) {
        objrec *r = &t->items[i];
        if (r->body)
            r->body = r->body_len == 0 ? (const uint8_t *)"" : nullptr;
    }
}

void objvec_release_texts(objvec *t)
{
    objvec_release_buffers(t);
    for (int32_t i = 0; i < t->count; i++) {
        objrec *r = &t->items[i];
        qv_free(r->refs);
        qv_free(r->dict_text);
        r->refs = nullptr;
        r->nrefs = 0;
        r->refs_cap = 0;
        r->dict_text = nullptr;
        r->dict_text_len = 0;
    }
}

void objvec_release(objvec *t)
{
    for (int32_t i = 0; i < t->nbufs; i++)
        qv_free(t->bufs[i]);
    qv_free(t->bufs);
    for (int32_t i = 0; i < t->nmends; i++)
        qv_free(t->mends[i].data);
    qv_free(t->mends);
    for (int32_t i = 0; i < t->count; i++) {
        qv_free(t->items[i].refs);
        qv_free(t->items[i].dict_text);
    }
    qv_free(t->items);
    objvec_index_reset(t);
    memset(t, 0, sizeof *t);
}
