/* The checker's view of the cross-reference data: whether the startxref
 * offset leads to a cross-reference stream, and whether each in-use entry
 * of the classic table names an object that starts where the entry says.
 *
 * A file written as PDF 1.5 or later often keeps its cross-reference data
 * only in a stream (ISO 32000-1, 7.5.8); its entries are not decoded, but
 * such a file is not "broken". An incrementally updated file (7.5.6) holds
 * an object more than once, and its last table names the newest copy: an
 * entry is sound when any copy found in the file starts at its offset, not
 * only the first copy in table order.
 */
#include <stdlib.h>

#include "internal.h"

int leads_to_xref_stream(const uint8_t *buf, int64_t len, int64_t off)
{
    if (off < 0 || off >= len)
        return 0;
    /* The object header "n g obj" at the offset, as the reader follows it. */
    int64_t i = skip_ws(buf, off, len);
    if (i >= len || !is_digit(buf[i]))
        return 0;
    while (i < len && is_digit(buf[i]))
        i++;
    i = skip_ws(buf, i, len);
    if (i < len && is_digit(buf[i])) {
        while (i < len && is_digit(buf[i]))
            i++;
        i = skip_ws(buf, i, len);
    }
    if (!kw_at(buf, i, len, "obj"))
        return 0;
    int64_t d = skip_ws(buf, i + 3, len);
    if (d >= len || buf[d] != '<')
        return 0;
    /* A cross-reference stream is a stream: its dictionary ends at the
     * "stream" keyword, before the object's "endobj". */
    int64_t e = find_endobj_flex(buf, len, d);
    int64_t s = find_stream_kw(buf, len, d, e > 0 ? e : len);
    if (s < 0)
        return 0;
    return has_type_name(buf + d, s - d, "XRef");
}

/* A record found in the file (not in an object stream): its number and
 * where its header starts. */
struct hdr_key {
    int64_t num;
    int64_t off;
};

static int hdr_cmp(const void *a, const void *b)
{
    const hdr_key *x = (const hdr_key *)a, *y = (const hdr_key *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}

struct hdr_index {
    hdr_key *keys;    /* sorted; null until first needed, or on failure */
    int32_t n;
    int built;
};

static int starts_at_walk(const objvec *t, int64_t num, int64_t off)
{
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        if (r->num == num && !r->in_objstm && r->hdr_off == off)
            return 1;
    }
    return 0;
}

/* Some record of this number found in the file starts at off. The index of
 * (number, header offset) pairs is built on the first question; without
 * memory for it the table is walked. */
static int starts_at(hdr_index *h, const objvec *t, int64_t num, int64_t off)
{
    if (g_check_literal)
        return starts_at_walk(t, num, off);
    if (!h->built) {
        h->built = 1;
        h->keys = (hdr_key *)qv_malloc((size_t)(t->count ? t->count : 1) * sizeof(hdr_key));
        if (h->keys) {
            for (int32_t i = 0; i < t->count; i++)
                if (!t->items[i].in_objstm)
                    h->keys[h->n++] = hdr_key{t->items[i].num, t->items[i].hdr_off};
            qsort(h->keys, (size_t)h->n, sizeof(hdr_key), hdr_cmp);
        }
    }
    if (!h->keys)
        return starts_at_walk(t, num, off);
    hdr_key k{num, off};
    return bsearch(&k, h->keys, (size_t)h->n, sizeof(hdr_key), hdr_cmp) != nullptr;
}

static int32_t find_first(objvec *t, int64_t num)
{
    if (!g_check_literal)
        return objvec_find(t, num);
    for (int32_t i = 0; i < t->count; i++)
        if (t->items[i].num == num)
            return i;
    return -1;
}

void check_xref_entries(objvec *t, const xref_info *x, issue_list *il)
{
    if (!x->xref_ok || !x->xref_used || !x->xref_offset)
        return;
    hdr_index h{nullptr, 0, 0};
    for (int64_t n = 0; n < x->xref_size && il->count < MAX_ISSUES; n++) {
        if (!x->xref_used[n])
            continue;
        int32_t i = find_first(t, n);
        if (i < 0) {
            issue_add(il, "xref entry for obj %d points nowhere", (int)n);
            continue;
        }
        const objrec *r = &t->items[i];
        if (r->hdr_off == x->xref_offset[n] && !r->in_objstm)
            continue;
        if (!starts_at(&h, t, n, x->xref_offset[n]))
            issue_add(il, "broken xref (obj %d offset mismatch)", (int)n);
    }
    qv_free(h.keys);
}
