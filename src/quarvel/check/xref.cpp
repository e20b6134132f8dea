/* The checker's view of the cross-reference data: whether the startxref
 * offset leads to a cross-reference stream (directly, or through the
 * /XRefStm of a hybrid file's last trailer), and whether each in-use entry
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
#include <string.h>

#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "check/check.h"

/* Where a PDF name ends (ISO 32000-1, 7.2.2): white space or a delimiter. */
static int ends_name(uint8_t c)
{
    return is_pdfws(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

/* The dictionary text [from, to) holds /Type with the value /name. Writers
 * of cross-reference streams often leave out every blank, as in
 * "/Type/XRef/W[1 3 1]", so the name may end at any delimiter. */
static int names_type(const uint8_t *buf, int64_t from, int64_t to, const char *name)
{
    int64_t n = (int64_t)strlen(name);
    for (int64_t s = find_name(buf, to, from, to, "Type"); s >= 0; s = find_name(buf, to, s + 1, to, "Type")) {
        int64_t j = s + 5;
        while (j < to && is_pdfws(buf[j]))
            j++;
        if (j + 1 + n > to || buf[j] != '/' || memcmp(buf + j + 1, name, (size_t)n) != 0)
            continue;
        if (j + 1 + n == to || ends_name(buf[j + 1 + n]))
            return 1;
    }
    return 0;
}

/* ASCII base-85 data (ISO 32000-1, 7.4.3) hold only "!" to "u", "z" and
 * white space up to their "~>": a stream whose dictionary [d, s) names
 * that filter and whose data from the keyword at s hold another byte
 * first cannot be decoded by any reader. */
static int ascii85_undecodable(const uint8_t *buf, int64_t len, int64_t d, int64_t s)
{
    if (find_name(buf, len, d, s, "ASCII85Decode") < 0 && find_name(buf, len, d, s, "A85") < 0)
        return 0;
    int64_t p = stream_data_start(buf, len, s);
    if (p < 0)
        return 0;
    for (; p < len; p++) {
        uint8_t c = buf[p];
        if (c == '~')
            return 0;
        if (!(c >= '!' && c <= 'u') && c != 'z' && !is_pdfws(c))
            return 1;
    }
    return 0;
}

/* The object at off is a cross-reference stream that can be read: its
 * data are not ASCII base-85 that cannot be decoded. */
static int is_xref_stream_at(const uint8_t *buf, int64_t len, int64_t off)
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
    return names_type(buf, d, s, "XRef") && !ascii85_undecodable(buf, len, d, s);
}

/* A hybrid-reference file (ISO 32000-1, 7.5.8.4) may end with a classic
 * section that lists nothing ("xref 0 0") and leaves its entries to the
 * stream that its trailer names by /XRefStm. */
static int names_xref_stream(const uint8_t *buf, int64_t len, int64_t off)
{
    int64_t i = skip_ws(buf, off, len);
    if (!kw_at(buf, i, len, "xref"))
        return 0;
    int64_t t = find_kw(buf, len, i + 4, "trailer");
    if (t < 0)
        return 0;
    int64_t end = find_kw(buf, len, t + 7, "startxref");
    if (end < 0)
        end = len;
    int64_t k = find_name(buf, len, t + 7, end, "XRefStm");
    if (k < 0)
        return 0;
    int64_t pos = k + 8;
    int64_t v = parse_int_at(buf, end, &pos);
    return v >= 0 && is_xref_stream_at(buf, len, v);
}

/* The "trailer" keyword of the classic section at off, or -1 where off
 * holds no classic table or its table has no trailer. */
static int64_t classic_trailer_at(const uint8_t *buf, int64_t len, int64_t off)
{
    if (off < 0 || off >= len)
        return -1;
    int64_t i = skip_ws(buf, off, len);
    if (!kw_at(buf, i, len, "xref"))
        return -1;
    return find_kw(buf, len, i + 4, "trailer");
}

int single_classic_section(const uint8_t *buf, int64_t len, int64_t off)
{
    int64_t t = classic_trailer_at(buf, len, off);
    if (t < 0)
        return 0;
    int64_t end = find_kw(buf, len, t + 7, "startxref");
    if (end < 0)
        return 0;
    return find_name(buf, len, t + 7, end, "Prev") < 0 && find_name(buf, len, t + 7, end, "XRefStm") < 0;
}

int leads_to_xref_stream(const uint8_t *buf, int64_t len, int64_t off)
{
    if (off < 0 || off >= len)
        return 0;
    return is_xref_stream_at(buf, len, off) || names_xref_stream(buf, len, off);
}

/* The trailer dictionary of the classic section at off reads as one
 * dictionary: its "<<" and "[" close in order ("/Key[>>" does not), strings
 * and comments stepped over, before "startxref". A section that is no
 * classic table, or has no trailer, says nothing here. */
int trailer_is_sound(const uint8_t *buf, int64_t len, int64_t off)
{
    int64_t t = classic_trailer_at(buf, len, off);
    if (t < 0)
        return 1;
    int64_t p = skip_ws(buf, t + 7, len);
    if (p + 1 >= len || buf[p] != '<' || buf[p + 1] != '<')
        return 1;
    uint8_t open[TRAILER_MAX_DEPTH];
    int depth = 0;
    while (p < len) {
        uint8_t c = buf[p];
        if (c == '(') {
            int64_t e = literal_string_end(buf, len, p);
            p = e < 0 ? len : e;
            continue;
        }
        if (c == '%') {
            while (p < len && buf[p] != '\n' && buf[p] != '\r')
                p++;
            continue;
        }
        if (c == '<' && p + 1 < len && buf[p + 1] == '<') {
            if (depth == TRAILER_MAX_DEPTH)
                return 1;
            open[depth++] = '<';
            p += 2;
            continue;
        }
        if (c == '[') {
            if (depth == TRAILER_MAX_DEPTH)
                return 1;
            open[depth++] = '[';
            p++;
            continue;
        }
        if ((c == '>' && p + 1 < len && buf[p + 1] == '>') || c == ']') {
            if (depth == 0 || open[depth - 1] != (c == ']' ? '[' : '<'))
                return 0;
            depth--;
            p += c == ']' ? 1 : 2;
            if (depth == 0)
                return 1;
            continue;
        }
        if (kw_at(buf, p, len, "startxref"))
            return 0;
        p++;
    }
    return 0;
}

/* A record found in the file (not in an object stream): its number and
 * where its header starts. */
struct hdr_key {
    int64_t num;
    int64_t off;
};

static int hdr_order(const void *a, const void *b)
{
    const hdr_key *x = (const hdr_key *)a, *y = (const hdr_key *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}

static int hdr_cmp(const void *a, const void *b, void *)
{
    return hdr_order(a, b);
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
            sort_records(h->keys, (size_t)h->n, sizeof(hdr_key), hdr_cmp, nullptr);
        }
    }
    if (!h->keys)
        return starts_at_walk(t, num, off);
    hdr_key k{num, off};
    return bsearch(&k, h->keys, (size_t)h->n, sizeof(hdr_key), hdr_order) != nullptr;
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

/* The bytes at off read as the header "num g obj" of that number. */
static int header_names(const uint8_t *buf, int64_t len, int64_t off, int64_t num)
{
    if (off < 0 || off >= len || !is_digit(buf[off]))
        return 0;
    int64_t p = off, v = parse_int_at(buf, len, &p);
    if (v != num)
        return 0;
    p = skip_ws(buf, p, len);
    if (p >= len || !is_digit(buf[p]))
        return 0;
    parse_int_at(buf, len, &p);
    return kw_at(buf, skip_ws(buf, p, len), len, "obj");
}

void check_xref_entries(objvec *t, const xref_info *x, issue_list *il, const uint8_t *buf, int64_t len)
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
        int sound = (r->hdr_off == x->xref_offset[n] && !r->in_objstm) || starts_at(&h, t, n, x->xref_offset[n]);
        if (sound && buf && !header_names(buf, len, x->xref_offset[n], n))
            sound = 0;
        if (!sound)
            issue_add(il, "broken xref (obj %d offset mismatch)", (int)n);
    }
    qv_free(h.keys);
}

/* The entries of cross-reference streams, read with the whole chain: the
 * newest entry of each number that is in use at an offset, in ascending
 * number, judged as the classic table's entries are. Readers step over
 * white space at an entry's offset, so an entry that points at the blank
 * before a header is sound. The entry of a cross-reference stream for
 * itself is never followed (a reader finds the stream by startxref or
 * /Prev), so it is not judged. */
void check_chain_entries(const uint8_t *buf, int64_t len, objvec *t, const xref_chain *c, issue_list *il)
{
    if (!c->slots || il->count >= MAX_ISSUES)
        return;
    int64_t n = 0;
    for (uint32_t i = 0; i < c->cap; i++)
        if (c->slots[i].type == CHAIN_USED && !c->slots[i].from_table)
            n++;
    if (n == 0)
        return;
    hdr_key *e = (hdr_key *)qv_malloc((size_t)n * sizeof(hdr_key));
    if (!e)
        return;
    int32_t k = 0;
    for (uint32_t i = 0; i < c->cap; i++)
        if (c->slots[i].type == CHAIN_USED && !c->slots[i].from_table)
            e[k++] = hdr_key{c->slots[i].num, c->slots[i].at};
    sort_records(e, (size_t)k, sizeof(hdr_key), hdr_cmp, nullptr);
    hdr_index h{nullptr, 0, 0};
    for (int32_t j = 0; j < k && il->count < MAX_ISSUES; j++) {
        int64_t num = e[j].num, at = e[j].off;
        int32_t i = find_first(t, num);
        if (i < 0) {
            issue_add(il, "xref entry for obj %d points nowhere", (int)num);
            continue;
        }
        /* The first record of the number is nearly always the one the
         * entry names; the index of every header is built only when it
         * is not. */
        const objrec *first = &t->items[i];
        if ((!first->in_objstm && first->hdr_off == at) || starts_at(&h, t, num, at))
            continue;
        int64_t q = at;
        while (q >= 0 && q < len && is_pdfws(buf[q]))
            q++;
        if (q != at && starts_at(&h, t, num, q))
            continue;
        if (!t->items[i].in_objstm && is_xref_stream_at(buf, len, t->items[i].hdr_off))
            continue;
        issue_add(il, "broken xref (obj %d offset mismatch)", (int)num);
    }
    qv_free(h.keys);
    qv_free(e);
}
