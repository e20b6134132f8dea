/* Stream extent verification: where the data of each stream object begin
 * and end, measured in the file rather than taken from /Length.
 *
 * The data begin after the "stream" keyword and its end of line (LF or
 * CR LF, ISO 32000-1, 7.3.8.1). A declared /Length (direct, in an array, or
 * an indirect reference to an object holding a number) is believed only
 * when "endstream" really follows it; otherwise the data end at the first
 * "endstream" before the object's end, exact or with up to two letters
 * replaced by high bytes, one end of line trimmed; with none, the data run
 * to the end of the file and the stream is truncated. A stream without any
 * usable length is measured by the same searches from its first data byte
 * (so an empty stream measures 0) and marked as having a wrong length:
 * leaving it unmeasured would lose its data.
 *
 * Searches that many records repeat over the same bytes (nested headers,
 * a million streams without "endstream") are answered through memos.
 */
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

struct pass2_ctx {
    const uint8_t *buf;
    int64_t len;
    objvec *t;
    int plain;
    stream_memo stream;
    search_memo exact, tolerant, nonspace, endobj;
    search_memo xref, trailer, startxref;
    search_fact length; /* first /Length from a start: (from, ans) */
    int64_t *heads;     /* header starts of the table's file records, ascending */
    int32_t nheads;
    int heads_state;    /* 0 not built yet, 1 built, -1 could not be built */
};

static int cmp_off(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

static void build_heads(pass2_ctx *c)
{
    const objvec *t = c->t;
    c->heads_state = -1;
    int64_t *h = (int64_t *)qv_malloc((size_t)(t->count > 0 ? t->count : 1) * sizeof(int64_t));
    if (!h)
        return;
    int32_t n = 0;
    int sorted = 1;
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        if (r->in_objstm || r->hdr_off < 0)
            continue;
        if (n > 0 && r->hdr_off < h[n - 1])
            sorted = 0;
        h[n++] = r->hdr_off;
    }
    if (!sorted)
        qsort(h, (size_t)n, sizeof(int64_t), cmp_off);
    c->heads = h;
    c->nheads = n;
    c->heads_state = 1;
}

/* The first header of an object of the table (one found in the file) that
 * starts at or after pos, or -1. */
static int64_t first_header_from(pass2_ctx *c, int64_t pos)
{
    if (!c->plain && c->heads_state == 0)
        build_heads(c);
    if (c->plain || c->heads_state < 0) {
        int64_t best = -1;
        for (int32_t i = 0; i < c->t->count; i++) {
            const objrec *r = &c->t->items[i];
            if (!r->in_objstm && r->hdr_off >= pos && (best < 0 || r->hdr_off < best))
                best = r->hdr_off;
        }
        return best;
    }
    int32_t lo = 0, hi = c->nheads;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (c->heads[mid] < pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < c->nheads ? c->heads[lo] : -1;
}

/* "endstream" at x, at the place a declared length points to (space
 * skipped): whatever byte precedes it, data end there; after it, a
 * keyword's boundary. */
static int endstream_at(const uint8_t *buf, int64_t len, int64_t x)
{
    if (x < 0 || x + 9 > len || memcmp(buf + x, "endstream", 9) != 0)
        return 0;
    return x + 9 == len || !is_word(buf[x + 9]);
}

/* The first /Length name at or after start (its "/"), judged on the whole
 * buffer. Records nested in one another share the bytes up to their common
 * stream keyword; the last answer serves every start up to it. */
static int64_t first_length_name(pass2_ctx *c, int64_t start)
{
    search_fact *f = &c->length;
    if (!c->plain && f->ok && start >= f->from && (f->ans < 0 || start <= f->ans))
        return f->ans;
    int64_t r = find_name(c->buf, c->len, start, c->len, "Length");
    *f = search_fact{start, r, 1};
    return r;
}

/* The length an indirect /Length names: the object must be in the table,
 * not a stream itself, and be "n g obj" followed by a non-negative
 * integer. The generation in the reference is not compared. -1 when it
 * cannot be read. */
static int64_t resolve_length(pass2_ctx *c, int64_t num)
{
    const uint8_t *buf = c->buf;
    int64_t len = c->len;
    int32_t idx = objvec_find(c->t, num);
    if (idx < 0)
        return -1;
    const objrec *o = &c->t->items[idx];
    if (o->has_stream || o->hdr_off < 0)
        return -1;
    int64_t pos = o->hdr_off;
    int64_t q = pos;
    parse_int_at(buf, len, &q);
    if (q == pos)
        return -1;
    int64_t w = skip_ws(buf, q, len);
    if (w < len && is_digit(buf[w]))
        parse_int_at(buf, len, &w);
    w = skip_ws(buf, w, len);
    if (!kw_at(buf, w, len, "obj"))
        return -1;
    q = w + 3;
    int64_t n = parse_int_at(buf, len, &q);
    return n >= 0 ? n : -1;
}

/* The declared length of the stream whose dictionary starts at dict_off and
 * whose keyword is at s: the first /Length with a usable value. -1 when
 * there is none. */
static int64_t declared_length(pass2_ctx *c, int64_t dict_off, int64_t s)
{
    const uint8_t *buf = c->buf;
    int64_t len = c->len;
    /* The first occurrence is looked up on the whole buffer: a name cannot
     * end right at the keyword (which needs a non-word byte before it), so
     * the one found is the range's first when it lies before s. */
    int64_t L = c->plain ? find_name(buf, len, dict_off, s, "Length") : first_length_name(c, dict_off);
    if (L >= s)
        L = -1;
    for (; L >= 0; L = find_name(buf, len, L + 1, s, "Length")) {
        /* The byte right after the name is passed over whatever it is. */
        int64_t v = skip_ws(buf, L + 8, s);
        if (v >= s)
            return -1;
        uint8_t b = buf[v];
        if (b == '[') {
            /* The last non-negative integer inside the brackets. */
            int64_t cand = -1, pos = v + 1;
            while (pos < s && buf[pos] != ']') {
                int64_t q = pos;
                int64_t n = parse_int_at(buf, s, &q);
                if (q != pos) {
                    if (n >= 0)
                        cand = n;
                    pos = q;
                } else {
                    pos++;
                }
            }
            if (cand >= 0)
                return cand;
        } else if (is_digit(b) || b == '-') {
            int64_t q = v;
            int64_t n = parse_int_at(buf, len, &q);
            if (n < 0)
                continue;
            /* "n g R" makes n an object number. */
            int64_t w = skip_ws(buf, q, s);
            if (w < s && is_digit(buf[w])) {
                parse_int_at(buf, s, &w);
                w = skip_ws(buf, w, s);
                if (w < s && buf[w] == 'R' && (w + 1 == s || !is_word(buf[w + 1])))
                    return resolve_length(c, n);
            }
            return n;
        }
    }
    return -1;
}

/* One end of line in front of the keyword at q is not data. */
static int64_t trim_eol(const uint8_t *buf, int64_t data_start, int64_t q)
{
    if (data_start < q && buf[q - 1] == '\n') {
        if (data_start < q - 1 && buf[q - 2] == '\r')
            return q - 2;
        return q - 1;
    }
    if (data_start < q && buf[q - 1] == '\r')
        return q - 1;
    return q;
}

static void measure(pass2_ctx *c, objrec *o)
{
    const uint8_t *buf = c->buf;
    int64_t len = c->len;
    if (o->dict_off < 0) {
        o->has_stream = 0;
        return;
    }
    int64_t limit = o->endobj_off > 0 ? o->endobj_off : len;
    int64_t s = memo_stream_kw(&c->stream, buf, len, o->dict_off, limit);
    if (s < 0) {
        o->stream_off = -1;
        o->has_stream = 0;
        return;
    }
    int64_t data_start = stream_data_start(buf, len, s);
    int64_t n = declared_length(c, o->dict_off, s);
    int have_n = n >= 0;

    int64_t end = -1, declared_kw = -1;
    int truncated = 0;
    if (have_n && n <= len - data_start) {
        /* The declared end, when "endstream" follows it after space. It
         * may lie past the "endobj" the scan took as the object's end:
         * then the data hold that keyword (a copy of a damaged file does),
         * and the object ends at the first "endobj" after the data. */
        int64_t d = data_start + n;
        int64_t x = memo_first(&c->nonspace, buf, len, d);
        if (endstream_at(buf, len, x)) {
            end = d;
            declared_kw = x;
        }
    }
    /* The searches stop at the next object's header too: an "endstream"
     * past it is that object's (data that hold headers are found through
     * their declared length). */
    int64_t head = end < 0 ? first_header_from(c, data_start) : -1;
    int64_t bound = head >= 0 && head < limit ? head : limit;
    if (end < 0) {
        /* Without a declared length the search starts at the first data
         * byte, so that an empty stream is found empty. */
        int64_t q = memo_first(&c->exact, buf, len, have_n ? data_start + 1 : data_start);
        if (q >= 0 && q < bound) {
            end = trim_eol(buf, data_start, q);
        } else {
            int64_t j = memo_first(&c->tolerant, buf, len, data_start + 1);
            if (j >= 0 && j < bound)
                end = trim_eol(buf, data_start, j);
            else
                truncated = 1;
        }
    }
    if (truncated) {
        /* No "endstream": the data end where the object's text does, at
         * its "endobj" or at the first thing after the data start that the
         * file holds besides data: another object's header, "xref",
         * "trailer" or "startxref". One end of line before it is not data. */
        int64_t b = bound;
        search_memo *kws[3] = {&c->xref, &c->trailer, &c->startxref};
        for (search_memo *m : kws) {
            int64_t q = memo_first(m, buf, len, data_start);
            if (q >= 0 && q < b)
                b = q;
        }
        end = b < len ? trim_eol(buf, data_start, b) : len;
    }
    if (end < data_start)
        end = data_start;
    if (declared_kw >= 0 && end > limit) {
        int64_t e = memo_first(&c->endobj, buf, len, declared_kw + 9);
        o->endobj_off = e >= 0 ? e : declared_kw + 9;
        o->end_off = e >= 0 ? e + 6 : o->endobj_off;
    }
    /* The object's text ends at the next object's header when that comes
     * before its "endobj" (headers inside the data are data). */
    int64_t hn = first_header_from(c, end);
    if (hn >= 0 && hn < o->endobj_off) {
        o->endobj_off = hn;
        o->end_off = hn;
    }
    o->stream_off = s;
    o->has_stream = 1;
    o->data_off = data_start;
    o->data_end = end;
    o->data_len = end - data_start;
    if (!have_n || o->data_len != n)
        o->bad_length = 1;
    if (truncated)
        o->truncated = 1;
}

static void scan_pass2_run(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to, int plain)
{
    pass2_ctx c;
    c.buf = buf;
    c.len = len;
    c.t = t;
    c.plain = plain;
    c.length = search_fact{0, 0, 0};
    c.stream = stream_memo_make(plain);
    c.exact = memo_make(MEMO_KW, "endstream", plain);
    c.tolerant = memo_make(MEMO_ENDSTREAM_FLEX, nullptr, plain);
    c.nonspace = memo_make(MEMO_NONSPACE, nullptr, plain);
    c.endobj = memo_make(MEMO_ENDOBJ_FLEX, nullptr, plain);
    c.xref = memo_make(MEMO_KW, "xref", plain);
    c.trailer = memo_make(MEMO_KW, "trailer", plain);
    c.startxref = memo_make(MEMO_KW, "startxref", plain);
    c.heads = nullptr;
    c.nheads = 0;
    c.heads_state = 0;
    if (from < 0)
        from = 0;
    if (to > t->count)
        to = t->count;
    /* In table order: an indirect /Length may name an earlier record, seen
     * as the records before it left it. */
    for (int32_t i = from; i < to; i++)
        measure(&c, &t->items[i]);
    qv_free(c.heads);
}

void scan_pass2(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to)
{
    scan_pass2_run(buf, len, t, from, to, 0);
}

int64_t stream_declared_length(const uint8_t *buf, int64_t len, objvec *t, const objrec *o)
{
    if (!o->has_stream || o->dict_off < 0 || o->stream_off <= o->dict_off)
        return -1;
    pass2_ctx c;
    memset(&c, 0, sizeof c);
    c.buf = buf;
    c.len = len;
    c.t = t;
    c.plain = 1;
    return declared_length(&c, o->dict_off, o->stream_off);
}

#ifdef QUARVEL_TESTING
void scan_pass2_plain(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to)
{
    scan_pass2_run(buf, len, t, from, to, 1);
}
#endif
