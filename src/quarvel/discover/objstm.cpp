/* Object stream expansion, the last discovery phase: the objects that a
 * PDF 1.5 file keeps inside compressed object streams (ISO 32000-1, 7.5.7)
 * are invisible to the linear scan, so each stream whose dictionary names
 * /ObjStm is decoded, its index of object numbers and offsets read, and one
 * record appended per member, its text a view into the decoded data.
 *
 * Nothing is judged or removed here: the containers stay in the table and
 * duplicates are left to the consumers. Relies on the stream extents of the
 * stream measuring (has_stream, data_off, data_end) and on
 * inflate_decompress. A decoded buffer from which a member was taken is
 * handed to the table, which releases it with its records; every other
 * buffer is released here. A caller that reads each member text once (the
 * checker) passes a visitor instead: it reads the members of each buffer
 * as they are appended, and no buffer outlives the expansion. Failures of
 * any kind only mean fewer records.
 */
#include <string.h>

#include "quarvel.h"
#include "alloc.h"
#include "testing.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"


enum : int64_t {
    OBJSTM_GUESS_FACTOR = 8, /* first buffer: eight times the compressed data */
    OBJSTM_GUESS_SLACK = 64,
    OBJSTM_GROWTH = 4,       /* each retry: four times the buffer before */
    OBJSTM_PAIR_MIN = 4,     /* bytes of the shortest index pair and its space, "1 0 " */
};

/* End of the dictionary range of a stream record: its stream keyword, or the
 * end of the file when none was recorded. */
static int64_t dict_range_end(const objrec *r, int64_t len)
{
    return r->stream_off > 0 ? r->stream_off : len;
}

/* The first value read after an occurrence of /name in the range that
 * satisfies the minimum, or -1. Occurrences that fail are passed over. */
static int64_t dict_int_at_least(const uint8_t *buf, int64_t len, int64_t from, int64_t to, const char *name,
                                 int64_t min)
{
    int64_t n = (int64_t)strlen(name);
    for (int64_t p = find_name(buf, len, from, to, name); p >= 0; p = find_name(buf, len, p + 1, to, name)) {
        int64_t pos = p + 1 + n;
        int64_t v = parse_int_at(buf, len, &pos);
        if (v >= min)
            return v;
    }
    return -1;
}

/* Whether the record r is an object stream to decode: a stream of the
 * file whose dictionary names /ObjStm, with an /N of at least 1 (*n) and a
 * /First of at least 0 (*first). */
static int objstm_header(const uint8_t *buf, int64_t len, const objrec *r, int64_t *n, int64_t *first)
{
    if (r->in_objstm || !r->has_stream || r->dict_off < 0)
        return 0;
    int64_t end = dict_range_end(r, len);
    if (find_name(buf, len, r->dict_off, end, "ObjStm") < 0)
        return 0;
    /* /N and /First come from the dictionary alone; a container that they
     * rule out is not worth decoding. */
    *n = dict_int_at_least(buf, len, r->dict_off, end, "N", 1);
    *first = dict_int_at_least(buf, len, r->dict_off, end, "First", 0);
    return *n >= 1 && *first >= 0;
}

/* Decode the stream data into a new buffer: stored data when flate is 0
 * (the dictionary names no /FlateDecode, whatever other filter it names),
 * otherwise inflated, as far as the data goes when it is damaged. The rule
 * for inflating is a sequence of buffers: eight times the compressed size
 * plus 64 bytes, each retry four times the one before, until a buffer
 * above MAX_OBJSTM_BUF has failed. The decoder fails on a buffer only when
 * the output would overflow it, or whatever the buffer when the input ends
 * early or the header is bad; so the decoded size is measured first
 * without a buffer, a failed measure ends the attempt (every buffer would
 * fail), and otherwise the outcome is the first buffer of the sequence that
 * holds the measured size. Only that many bytes are allocated, and the data
 * is decoded once more into them. Returns the buffer (the caller owns it)
 * and its decoded length, or null (*oom set when for want of memory). */
static uint8_t *decode_container(const uint8_t *buf, int64_t len, const objvec *t, const objrec *r, int flate,
                                 int64_t *decoded, int *oom)
{
    *oom = 0;
    int64_t data_len = r->data_end - r->data_off;
    if (data_len < 0 || data_len > MAX_OBJSTM_DATA || r->data_off < 0 || r->data_end > len)
        return nullptr;
    const uint8_t *data = buf + r->data_off;
    int64_t mended_len = 0;
    if (const uint8_t *m = objvec_mended(t, r, &mended_len)) {
        data = m;
        data_len = mended_len;
    }

    if (!flate) {
        uint8_t *out = (uint8_t *)qv_malloc((size_t)(data_len > 0 ? data_len : 1));
        if (!out) {
            *oom = 1;
            return nullptr;
        }
        if (data_len > 0)
            memcpy(out, data, (size_t)data_len);
        *decoded = data_len;
        return out;
    }

    uint64_t needed = 0;
    QV_TEST_COUNT(g_objstm_inflate_runs);
    if (inflate_decompress(data, (uint64_t)data_len, (unsigned char *)-1, 0, &needed) != 0)
        return nullptr;
    /* The decoder takes at most INFLATE_MAX_CAP; a larger first guess could
     * never be used. */
    int64_t size = data_len * OBJSTM_GUESS_FACTOR + OBJSTM_GUESS_SLACK;
    if (size > INFLATE_MAX_CAP)
        size = INFLATE_MAX_CAP;
    while ((uint64_t)size < needed) {
        if (size > MAX_OBJSTM_BUF)
            return nullptr;
        size *= OBJSTM_GROWTH;
    }
    uint8_t *out = (uint8_t *)qv_malloc((size_t)(needed > 0 ? needed : 1));
    if (!out) {
        *oom = 1;
        return nullptr;
    }
    uint64_t got = 0;
    QV_TEST_COUNT(g_objstm_inflate_runs);
    if (inflate_decompress(data, (uint64_t)data_len, out, needed, &got) != 0) {
        qv_free(out);
        return nullptr;
    }
    *decoded = (int64_t)got;
    return out;
}

/* Containers that share their stream data (many headers of a damaged file
 * can reach the same "stream" keyword) share one decode: the outcome
 * depends only on the data range and on whether it is inflated. Decoded
 * buffers stay here until the end of the expansion, those handed to the
 * table included, so that a later container with the same data takes its
 * members from the same bytes; buffers that no container took members from
 * (with a visitor: every buffer, its members once read) are kept only up
 * to OBJSTM_HELD_BYTES in all (none at all when no two streams can share
 * their data), and dropped ones are decoded again when needed, into the
 * same bytes. */
enum : int64_t { OBJSTM_HELD_BYTES = 64 << 20 };

enum : uint8_t { DEC_EMPTY, DEC_FAILED, DEC_HELD, DEC_DROPPED };

struct decode_entry {
    int64_t off, end;
    int64_t dlen;
    uint8_t *dec;
    uint8_t flate;
    uint8_t state;
    uint8_t attached; /* dec belongs to the table */
};

struct decode_cache {
    decode_entry *slots;
    int64_t cap, used;
    int64_t held; /* bytes of unattached buffers kept */
};

static uint64_t decode_hash(int64_t off, int64_t end, int flate)
{
    uint64_t h = (uint64_t)off * 0x9e3779b97f4a7c15ull;
    h ^= ((uint64_t)end + (uint64_t)flate) * 0xc2b2ae3d27d4eb4full;
    return h ^ (h >> 29);
}

/* The entry of the data range, made empty when new; null when the cache
 * cannot grow (the container is then decoded without it). */
static decode_entry *decode_slot(decode_cache *c, int64_t off, int64_t end, int flate)
{
    if ((c->used + 1) * 2 > c->cap) {
        int64_t ncap = c->cap ? c->cap * 2 : 64;
        decode_entry *ns = (decode_entry *)qv_calloc((size_t)ncap, sizeof(decode_entry));
        if (!ns)
            return nullptr;
        for (int64_t i = 0; i < c->cap; i++) {
            decode_entry *e = &c->slots[i];
            if (e->state == DEC_EMPTY)
                continue;
            uint64_t h = decode_hash(e->off, e->end, e->flate) & (uint64_t)(ncap - 1);
            while (ns[h].state != DEC_EMPTY)
                h = (h + 1) & (uint64_t)(ncap - 1);
            ns[h] = *e;
        }
        qv_free(c->slots);
        c->slots = ns;
        c->cap = ncap;
    }
    uint64_t h = decode_hash(off, end, flate) & (uint64_t)(c->cap - 1);
    for (;;) {
        decode_entry *e = &c->slots[h];
        if (e->state == DEC_EMPTY) {
            e->off = off;
            e->end = end;
            e->flate = (uint8_t)flate;
            c->used++;
            return e;
        }
        if (e->off == off && e->end == end && e->flate == (uint8_t)flate)
            return e;
        h = (h + 1) & (uint64_t)(c->cap - 1);
    }
}

static void decode_cache_free(decode_cache *c)
{
    for (int64_t i = 0; i < c->cap; i++)
        if (c->slots[i].state == DEC_HELD && !c->slots[i].attached)
            qv_free(c->slots[i].dec);
    qv_free(c->slots);
    memset(c, 0, sizeof *c);
}

/* The index at the start of the decoded data: n pairs of object number
 * and offset (relative to /First), read from position 0 whatever /First
 * says. 0 when any number cannot be read: the whole index is rejected. */
static int read_index(const uint8_t *dec, int64_t dlen, int64_t n, int64_t *nums, int64_t *offs)
{
    int64_t pos = 0;
    for (int64_t k = 0; k < n; k++) {
        nums[k] = read_int_adv(dec, dlen, &pos);
        offs[k] = read_int_adv(dec, dlen, &pos);
        if (nums[k] < 0 || offs[k] < 0)
            return 0;
    }
    return 1;
}

static int32_t lost_count(int64_t n)
{
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

/* Append the members of one decoded container, the record at table index
 * from; returns the number of records appended, and in *lost the entries
 * of /N that name an object and were not (an entry naming object 0 or the
 * container itself names nothing a reader could take). Each member records
 * its container and its place in the index, which a cross-reference stream
 * names. A member runs to the next member's offset (the last one
 * to the end of the data); members with number 0, with an empty or
 * over-long text, or reaching past the data are left out. Offsets need not
 * ascend: a descending pair only loses its entry. */
static int32_t append_members(objvec *t, const uint8_t *dec, int64_t dlen, int64_t n, int64_t first, int32_t from,
                              int64_t *lost)
{
    *lost = n;
    /* /N is bounded by what the data can hold, not by a count: the index
     * alone takes OBJSTM_PAIR_MIN bytes a member (the last pair one less).
     * A larger /N cannot be true; the pairs that are there are read (an
     * index that runs into the members' text is rejected as a whole). */
    if (n > (dlen + 1) / OBJSTM_PAIR_MIN)
        n = (dlen + 1) / OBJSTM_PAIR_MIN;
    if (n < 1)
        return 0;
    int64_t *nums = (int64_t *)qv_malloc((size_t)n * sizeof(int64_t));
    int64_t *offs = (int64_t *)qv_malloc((size_t)n * sizeof(int64_t));
    int32_t added = 0;
    if (nums && offs && read_index(dec, dlen, n, nums, offs)) {
        *lost -= n;
        const int64_t self = t->items[from].num;
        for (int64_t k = 0; k < n; k++) {
            int names = nums[k] > 0 && nums[k] != self;
            *lost += names;
            if (nums[k] <= 0 || offs[k] > dlen)
                continue;
            int64_t start = first + offs[k];
            int64_t length = k + 1 < n ? offs[k + 1] - offs[k] : dlen - start;
            if (length < 1 || length > MAX_MEMBER_LEN || start + length > dlen)
                continue;
            *lost -= names;
            objrec r = objrec_blank();
            r.num = nums[k];
            r.gen = 0;
            r.in_objstm = 1;
            r.body = dec + start;
            r.body_len = (uint64_t)length;
            r.stm_from = from + 1;
            r.stm_pos = (int32_t)k;
            int32_t before = t->count;
            objvec_push(t, &r);
            added += t->count - before;
        }
    }
    qv_free(nums);
    qv_free(offs);
    return added;
}

/* The visitor's turn: the members [from, t->count) are read, then their
 * texts no longer point anywhere. */
static void visit_members(objvec *t, int32_t from, const member_visitor *v)
{
    v->visit(v->ctx, t, from, t->count);
    for (int32_t i = from; i < t->count; i++) {
        t->items[i].body = nullptr;
        t->items[i].body_len = 0;
    }
}

/* Whether two of the streams t->items[0..count) could share their data:
 * not when the data starts strictly increase in table order, as in every
 * file whose objects do not overlap (the plain records stand in file
 * order). */
static int data_may_be_shared(const objvec *t, int32_t count)
{
    int64_t last = -1;
    for (int32_t i = 0; i < count; i++) {
        const objrec *r = &t->items[i];
        if (!r->has_stream || r->dict_off < 0)
            continue;
        if (r->data_off <= last)
            return 1;
        last = r->data_off;
    }
    return 0;
}

void extract_all_objstm(const uint8_t *buf, int64_t len, objvec *t, const member_visitor *v,
                        const input_bytes *pages)
{
    input_trail trail{pages, 0};
    decode_cache cache;
    memset(&cache, 0, sizeof cache);
    /* Only the records present at entry can be containers: members appended
     * here are never decoded again, whatever their text says. */
    int32_t count = t->count;
    /* Where no later container can take its members from the same data, a
     * buffer that the table does not take is of no further use. */
    const int64_t hold = data_may_be_shared(t, count) ? (int64_t)OBJSTM_HELD_BYTES : 0;
    for (int32_t i = 0; i < count; i++) {
        objrec c = t->items[i];
        if (c.has_stream && !c.in_objstm && c.hdr_off >= 0)
            trail_to(&trail, c.hdr_off);
        int64_t n = 0, first = 0;
        if (!objstm_header(buf, len, &c, &n, &first))
            continue;
        /* Until its members are read, none of them is. */
        t->items[i].stm_lost = lost_count(n);
        int64_t end = dict_range_end(&c, len);
        int flate = find_name(buf, len, c.dict_off, end, "FlateDecode") >= 0;
        decode_entry *e = decode_slot(&cache, c.data_off, c.data_end, flate);
        if (e && (e->state == DEC_FAILED || (e->state == DEC_DROPPED && first > e->dlen)))
            continue;
        int64_t dlen = 0;
        uint8_t *dec = nullptr;
        if (e && e->state == DEC_HELD) {
            dec = e->dec;
            dlen = e->dlen;
        } else {
            int oom = 0;
            dec = decode_container(buf, len, t, &c, flate, &dlen, &oom);
            if (e && !dec && !oom) {
                e->state = DEC_FAILED;
                continue;
            }
            if (!dec)
                continue;
            if (e) {
                e->dec = dec;
                e->dlen = dlen;
                e->attached = 0;
                e->state = DEC_HELD;
                cache.held += dlen;
            }
        }
        int32_t before = t->count;
        int32_t added = 0;
        if (first <= dlen) {
            int64_t lost = 0;
            added = append_members(t, dec, dlen, n, first, i, &lost);
            t->items[i].stm_lost = lost_count(lost);
        }
        if (added > 0 && v) {
            visit_members(t, before, v);
        } else if (added > 0 && e && e->attached) {
            continue;
        } else if (added > 0 && objvec_attach_buffer(t, dec)) {
            if (e) {
                e->attached = 1;
                cache.held -= dlen;
            }
            continue;
        } else if (added > 0) {
            /* The table cannot take the buffer: the records pointing into
             * it go with it. */
            t->count = before;
            if (t->idx_done > t->count)
                objvec_index_reset(t);
        }
        /* No member, members already read by the visitor, or none kept:
         * the buffer is the cache's, or nobody's. */
        if (!e) {
            qv_free(dec);
        } else if (!e->attached && cache.held > hold) {
            qv_free(dec);
            e->dec = nullptr;
            e->state = DEC_DROPPED;
            cache.held -= dlen;
        }
    }
    decode_cache_free(&cache);
}

/* ---- Reference reading ----------------------------------------------------
 * Every container decoded on its own, into the buffer sequence tried in
 * turn (a failed decode measured once, so that a truncated stream does not
 * try every size); the tests compare the expansion above with it. */

#ifdef QUARVEL_TESTING
static uint8_t *decode_container_plain(const uint8_t *buf, int64_t len, const objrec *r, int64_t *decoded)
{
    int64_t data_len = r->data_end - r->data_off;
    if (data_len < 0 || data_len > MAX_OBJSTM_DATA || r->data_off < 0 || r->data_end > len)
        return nullptr;
    int64_t end = dict_range_end(r, len);
    const uint8_t *data = buf + r->data_off;

    if (find_name(buf, len, r->dict_off, end, "FlateDecode") < 0) {
        uint8_t *out = (uint8_t *)qv_malloc((size_t)(data_len > 0 ? data_len : 1));
        if (!out)
            return nullptr;
        if (data_len > 0)
            memcpy(out, data, (size_t)data_len);
        *decoded = data_len;
        return out;
    }

    /* The decoder takes at most INFLATE_MAX_CAP; a larger first guess could
     * never be used. */
    int64_t size = data_len * OBJSTM_GUESS_FACTOR + OBJSTM_GUESS_SLACK;
    if (size > INFLATE_MAX_CAP)
        size = INFLATE_MAX_CAP;
    int measured = 0;
    uint64_t needed = 0;
    for (;;) {
        uint8_t *out = (uint8_t *)qv_malloc((size_t)size);
        if (!out)
            return nullptr;
        uint64_t got = 0;
        QV_TEST_COUNT(g_objstm_inflate_runs);
        if (inflate_decompress(data, (uint64_t)data_len, out, (uint64_t)size, &got) == 0) {
            *decoded = (int64_t)got;
            return out;
        }
        qv_free(out);
        if (!measured) {
            measured = 1;
            QV_TEST_COUNT(g_objstm_inflate_runs);
            if (inflate_decompress(data, (uint64_t)data_len, (unsigned char *)-1, 0, &needed) != 0)
                return nullptr;
        }
        do {
            if (size > MAX_OBJSTM_BUF)
                return nullptr;
            size *= OBJSTM_GROWTH;
        } while ((uint64_t)size < needed);
    }
}

void extract_all_objstm_plain(const uint8_t *buf, int64_t len, objvec *t)
{
    /* Only the records present at entry can be containers: members appended
     * here are never decoded again, whatever their text says. */
    int32_t count = t->count;
    for (int32_t i = 0; i < count; i++) {
        objrec c = t->items[i];
        int64_t n = 0, first = 0;
        if (!objstm_header(buf, len, &c, &n, &first))
            continue;
        /* Until its members are read, none of them is. */
        t->items[i].stm_lost = lost_count(n);
        int64_t dlen = 0;
        uint8_t *dec = decode_container_plain(buf, len, &c, &dlen);
        if (!dec)
            continue;
        int32_t before = t->count;
        int32_t added = 0;
        if (first <= dlen) {
            int64_t lost = 0;
            added = append_members(t, dec, dlen, n, first, i, &lost);
            t->items[i].stm_lost = lost_count(lost);
        }
        if (added > 0 && objvec_attach_buffer(t, dec))
            continue;
        /* No member, or the table cannot take the buffer: the records
         * pointing into it go with it. */
        if (added > 0) {
            t->count = before;
            if (t->idx_done > t->count)
                objvec_index_reset(t);
        }
        qv_free(dec);
    }
}
#endif
