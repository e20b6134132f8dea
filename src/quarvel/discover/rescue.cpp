/* Xref-guided rescue: objects whose header the linear scan could not read
 * ("5\xff0 obj", a number run into garbage) but whose classic
 * cross-reference entry names an "obj" keyword within a few bytes of its
 * offset. The entry is trusted for the number and generation; the extent
 * is read from the keyword as the scan reads it, without the correction
 * for a missing "endobj". Entries whose offset leads to the header of
 * another object already found are passed over.
 *
 * The rescued records are appended in ascending object number after the
 * scan's records; their stream data are measured afterwards by the caller.
 */
#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

enum : int64_t {
    RESCUE_MIN_TAIL = 15,    /* the entry's offset must lie this far before the end */
    RESCUE_KW_WINDOW = 14,   /* positions tried for "obj" from the offset */
    RESCUE_HEAD_CACHE = 256, /* headers read, kept by keyword position */
};

struct head_seen {
    int64_t p;   /* keyword position, -1 for none */
    int64_t num; /* number read in front of it */
    int read;    /* a number was read */
};

static int is_gap_byte(uint8_t c)
{
    return c == ' ' || c == '\n' || c == '\0' || c == '\t' || c == '\r';
}

/* The header shape "9 0 \x85obj" in front of the keyword at p: two digit
 * runs separated by space bytes, space bytes, one high byte, then only SP,
 * LF, NUL, HT or CR. parse_obj_head rejects it for the high byte. 1 with
 * the object number read there, 0 when the bytes have another shape. */
static int high_byte_head(const uint8_t *buf, int64_t p, int64_t *num)
{
    int64_t j = p - 1;
    while (j >= 0 && is_gap_byte(buf[j]))
        j--;
    if (j < 0 || buf[j] < 0x80)
        return 0;
    int64_t k = j - 1;
    while (k >= 0 && is_space(buf[k]))
        k--;
    if (k < 0 || !is_digit(buf[k]))
        return 0;
    while (k >= 0 && is_digit(buf[k]))
        k--;
    if (k < 0 || !is_space(buf[k]))
        return 0;
    while (k >= 0 && is_space(buf[k]))
        k--;
    if (k < 0 || !is_digit(buf[k]))
        return 0;
    int64_t e = k + 1;
    while (k >= 0 && is_digit(buf[k]))
        k--;
    uint64_t n = 0;
    for (int64_t q = k + 1; q < e; q++)
        n = n * 10 + (uint64_t)(buf[q] - '0');
    *num = (int64_t)n;
    return 1;
}

static int is_obj_at(const uint8_t *buf, int64_t len, int64_t p)
{
    if (p + 3 > len || buf[p] != 'o' || buf[p + 1] != 'b' || buf[p + 2] != 'j')
        return 0;
    if (p > 0 && is_word(buf[p - 1]))
        return 0;
    return p + 3 >= len || !is_word(buf[p + 3]);
}

/* Which numbers below the table size the object table holds, one bit
 * each: the entries ask about every number in turn, and the bits answer
 * from cache where the index would miss it. Null when plain or without
 * memory; then the index answers. */
struct known_set {
    uint64_t *bits;
    int64_t size;
};

static int known_has(const known_set *k, objvec *t, int64_t n)
{
    if (k->bits && n >= 0 && n < k->size)
        return (int)((k->bits[n >> 6] >> (n & 63)) & 1);
    return objvec_find(t, n) >= 0;
}

static void known_add(known_set *k, int64_t n)
{
    if (k->bits && n >= 0 && n < k->size)
        k->bits[n >> 6] |= 1ull << (n & 63);
}

static void rescue_run(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t, int plain)
{
    if (!x || !x->xref_used || !x->xref_offset || !x->xref_gen)
        return;
    search_memo endobj = memo_make(MEMO_ENDOBJ_FLEX, nullptr, plain);
    known_set known = {nullptr, x->xref_size};
    if (!plain)
        known.bits = (uint64_t *)qv_calloc((size_t)((x->xref_size + 63) / 64), sizeof(uint64_t));
    for (int32_t r = 0; known.bits && r < t->count; r++)
        known_add(&known, t->items[r].num);
    head_seen seen[RESCUE_HEAD_CACHE];
    for (int64_t k = 0; k < RESCUE_HEAD_CACHE; k++)
        seen[k].p = -1;
    stream_memo stream = stream_memo_make(plain);
    for (int64_t i = 1; i < x->xref_size; i++) {
        int64_t off = x->xref_offset[i];
        if (!x->xref_used[i] || off < 0)
            continue;
        if (!(off + RESCUE_MIN_TAIL < len))
            continue;
        int64_t p = -1;
        for (int64_t q = off; q < off + RESCUE_KW_WINDOW; q++)
            if (is_obj_at(buf, len, q)) {
                p = q;
                break;
            }
        if (p < 0)
            continue;
        /* Looked up after the cheap tests: the order of the tests does not
         * change which entries are rescued. */
        if (known_has(&known, t, i))
            continue;
        /* The number read in front of the keyword: an intact header, or
         * "9 0 \x85obj", which reads as an intact header would. Many entries
         * may name one offset; the reading is kept per keyword. */
        head_seen *hs = &seen[(uint64_t)p % RESCUE_HEAD_CACHE];
        if (plain || hs->p != p) {
            int64_t gen2 = 0;
            hs->p = p;
            hs->num = 0;
            hs->read = parse_obj_head(buf, p, &hs->num, &gen2) >= 0 || high_byte_head(buf, p, &hs->num);
        }
        if (hs->read && hs->num != i && known_has(&known, t, hs->num))
            continue;
        objrec r = objrec_blank();
        r.num = i;
        r.gen = x->xref_gen[i];
        r.hdr_off = off;
        int64_t q = skip_ws(buf, p + 3, len);
        if (q < len && (buf[q] == '<' || (buf[q] >= 0x80 && q + 1 < len && buf[q + 1] == '<'))) {
            r.dict_off = q;
            int64_t e1 = memo_first(&endobj, buf, len, q);
            /* Without an "endobj" after the dictionary there is none after
             * a stream keyword either: nothing would be appended. */
            if (e1 < 0 && !plain)
                continue;
            int64_t s = memo_stream_kw(&stream, buf, len, q, e1 > 0 ? e1 : len);
            r.stream_off = s;
            r.endobj_off = memo_first(&endobj, buf, len, s > 0 ? s : q);
        } else {
            r.endobj_off = memo_first(&endobj, buf, len, p + 3);
        }
        if (r.endobj_off < 0)
            continue;
        r.end_off = r.endobj_off + 6;
        int32_t before = t->count;
        objvec_push(t, &r);
        if (t->count > before)
            known_add(&known, i);
    }
    qv_free(known.bits);
}

void rescue_xref_objects(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t)
{
    rescue_run(buf, len, x, t, 0);
}

#ifdef QUARVEL_TESTING
void rescue_xref_objects_plain(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t)
{
    rescue_run(buf, len, x, t, 1);
}
#endif
