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
 * buffer is released here. Failures of any kind only mean fewer records.
 */
#include <string.h>

#include "internal.h"

enum : int64_t {
    OBJSTM_GUESS_FACTOR = 8, /* first buffer: eight times the compressed data */
    OBJSTM_GUESS_SLACK = 64,
    OBJSTM_GROWTH = 4,       /* each retry: four times the buffer before */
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

/* Decode the stream data into a new buffer: stored data when the
 * dictionary names no /FlateDecode (whatever other filter it names),
 * otherwise inflated, as far as the data goes when it is damaged. The
 * first buffer holds eight times the compressed size plus 64 bytes, each
 * retry four times the one before, until a buffer above MAX_OBJSTM_BUF
 * has failed. A failed decode is first measured: when even an unlimited
 * buffer would fail (truncated or undecodable data), no size can help and
 * the retries are not made; otherwise the sizes known to be too small are
 * passed over. Either way the outcome is that of trying every size in
 * turn. Returns the buffer (the caller owns it) and its decoded length,
 * or null. */
static uint8_t *decode_container(const uint8_t *buf, int64_t len, const objrec *r, int64_t *decoded)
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
        if (inflate_decompress(data, (uint64_t)data_len, out, (uint64_t)size, &got) == 0) {
            *decoded = (int64_t)got;
            return out;
        }
        qv_free(out);
        if (!measured) {
            measured = 1;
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

/* Append the members of one decoded container; returns the number of
 * records appended. A member runs to the next member's offset (the last one
 * to the end of the data); members with number 0, with an empty or
 * over-long text, or reaching past the data are left out. Offsets need not
 * ascend: a descending pair only loses its entry. */
static int32_t append_members(objvec *t, const uint8_t *dec, int64_t dlen, int64_t n, int64_t first)
{
    int64_t *nums = (int64_t *)qv_malloc((size_t)n * sizeof(int64_t));
    int64_t *offs = (int64_t *)qv_malloc((size_t)n * sizeof(int64_t));
    int32_t added = 0;
    if (nums && offs && read_index(dec, dlen, n, nums, offs)) {
        for (int64_t k = 0; k < n; k++) {
            if (nums[k] <= 0 || offs[k] > dlen)
                continue;
            int64_t start = first + offs[k];
            int64_t length = k + 1 < n ? offs[k + 1] - offs[k] : dlen - start;
            if (length < 1 || length > MAX_MEMBER_LEN || start + length > dlen)
                continue;
            objrec r = objrec_blank();
            r.num = nums[k];
            r.gen = 0;
            r.in_objstm = 1;
            r.body = dec + start;
            r.body_len = (uint64_t)length;
            int32_t before = t->count;
            objvec_push(t, &r);
            added += t->count - before;
        }
    }
    qv_free(nums);
    qv_free(offs);
    return added;
}

void extract_all_objstm(const uint8_t *buf, int64_t len, objvec *t)
{
    /* Only the records present at entry can be containers: members appended
     * here are never decoded again, whatever their text says. */
    int32_t count = t->count;
    for (int32_t i = 0; i < count; i++) {
        objrec c = t->items[i];
        if (!c.has_stream || c.dict_off < 0)
            continue;
        int64_t end = dict_range_end(&c, len);
        if (find_name(buf, len, c.dict_off, end, "ObjStm") < 0)
            continue;

        /* /N and /First come from the dictionary alone; a container that
         * they rule out is not worth decoding. */
        int64_t n = dict_int_at_least(buf, len, c.dict_off, end, "N", 1);
        int64_t first = dict_int_at_least(buf, len, c.dict_off, end, "First", 0);
        if (n < 1 || n > MAX_OBJSTM_MEMBERS || first < 0)
            continue;
        int64_t dlen = 0;
        uint8_t *dec = decode_container(buf, len, &c, &dlen);
        if (!dec)
            continue;
        int32_t before = t->count;
        int32_t added = 0;
        if (first <= dlen)
            added = append_members(t, dec, dlen, n, first);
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
