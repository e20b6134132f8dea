/* Transfer damage: a file that went through a text-mode channel (FTP in
 * ASCII mode, a repository or editor that converts line ends) has every LF
 * turned into CR LF, stream data included; or, the other way, every CR LF
 * turned into LF. The structure survives (the scan does not need offsets),
 * but compressed streams, images and fonts do not. The /Length that each
 * stream dictionary still declares says how many bytes its data had, and
 * the Adler-32 at the end of a zlib stream says whether a reading is right.
 *
 * LF to CR LF. A stream is damaged when its measured data are longer than
 * its /Length and hold at least as many CR LF pairs as the excess. The file
 * is taken as converted when it holds no LF that does not follow a CR and
 * damaged streams are the rule among the streams of wrong length (two of
 * them at least, or one when the offset that "startxref" gives falls short
 * of its target by no more than the CR LF pairs before it). Then, per
 * stream: with exactly as many pairs as the excess, the CR of every pair
 * goes. With more pairs, some CR LF were data of their own; for a stream
 * whose first filter is /FlateDecode the pairs to keep are searched for:
 * each reading is inflated, and one is taken only when it inflates to its
 * final block, the four bytes after it are the Adler-32 of what it gave,
 * and only white space follows. A failure met while inflating says that a
 * wrong choice lies before it, so the search tries the pairs before the
 * first failure, nearest first, keeping its choices in file order. Without
 * a checksum (DCT images, unfiltered data) only the count decides.
 *
 * CR LF to LF. In a file without any CR LF pair, a stream shorter than its
 * /Length by k bytes may have lost k CR bytes in front of LF bytes; they
 * are put back only where a Flate checksum proves the choice.
 *
 * The data may also have ended in a byte that formed a pair with the end
 * of line before "endstream" (a CR before a converted LF, a CR that the
 * other direction removed); the stream measuring trimmed that end of line,
 * so the reading one byte longer is tried too.
 *
 * Work: one pass over the file for the line-end census, one over each
 * stream's data for its pairs, and for each searched stream at most
 * CRLF_SEARCH_FACTOR times its length inflated (plus a share of a small
 * pool for short streams). A stream that is not decided keeps its data as
 * measured. The mended data live in buffers the table owns, found by
 * the data's offset (objvec_mended).
 */
#include <string.h>

#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "../../inflate/inflate.h"

enum : int64_t {
    CRLF_MIN_STREAMS = 2,          /* damaged streams that make a conversion the rule */
    CRLF_MAX_CHOICES = 64,         /* more data pairs (or lost CRs) than this: not searched */
    CRLF_MAX_DATA = 256 << 20,     /* longer stream data are not mended */
    CRLF_FIRST_OUT = 65536,        /* the first output buffer of a trial */
    CRLF_OUT_GROWTH = 4,
    CRLF_MAX_RATIO = 1032,         /* DEFLATE's largest expansion: 258 bytes from 2 bits */
};

enum : int { TRIAL_OK = 1, TRIAL_FAILED = 0, SEARCH_GIVE_UP = -1 };

/* What the census of the whole file found. */
struct line_census {
    int64_t crlf;    /* CR LF pairs */
    int64_t lone_lf; /* LF bytes not after a CR */
};

static line_census count_line_ends(const uint8_t *buf, int64_t len)
{
    line_census c = {0, 0};
    const uint8_t *p = buf, *end = buf + len;
    while (p < end) {
        const uint8_t *lf = (const uint8_t *)memchr(p, '\n', (size_t)(end - p));
        if (!lf)
            break;
        if (lf > buf && lf[-1] == '\r')
            c.crlf++;
        else
            c.lone_lf++;
        p = lf + 1;
    }
    return c;
}

/* The number of CR LF pairs (forward) or LF bytes (reverse) in r[0..n). */
static int64_t count_sites(const uint8_t *r, int64_t n, int forward)
{
    int64_t k = 0;
    const uint8_t *p = r, *end = r + n;
    while (p < end) {
        const uint8_t *lf = (const uint8_t *)memchr(p, '\n', (size_t)(end - p));
        if (!lf)
            break;
        if (!forward || (lf > r && lf[-1] == '\r'))
            k++;
        p = lf + 1;
    }
    return k;
}

/* The end of line that the stream measuring trimmed after the data, as
 * its length: 2 for CR LF, 1 for LF or CR, 0 for none. */
static int trimmed_eol(const uint8_t *buf, int64_t len, const objrec *o)
{
    int64_t e = o->data_end;
    if (e + 1 < len && buf[e] == '\r' && buf[e + 1] == '\n')
        return 2;
    if (e < len && (buf[e] == '\n' || buf[e] == '\r'))
        return 1;
    return 0;
}

/* The first filter of the stream dictionary is /FlateDecode (or its
 * abbreviation /Fl): then the data end in an Adler-32. */
static int first_filter_is_flate(const uint8_t *buf, int64_t len, const objrec *o)
{
    int64_t end = o->stream_off;
    int64_t p = find_name(buf, len, o->dict_off, end, "Filter");
    if (p < 0)
        return 0;
    int64_t v = skip_ws(buf, p + 7, end);
    if (v < end && buf[v] == '[')
        v = skip_ws(buf, v + 1, end);
    static const char *const names[] = {"FlateDecode", "Fl"};
    for (const char *nm : names) {
        int64_t k = (int64_t)strlen(nm);
        if (v + 1 + k <= end && buf[v] == '/' && memcmp(buf + v + 1, nm, (size_t)k) == 0 &&
            (v + 1 + k == end || !is_word(buf[v + 1 + k])))
            return 1;
    }
    return 0;
}

/* Adler-32 of RFC 1950, sums reduced every 5552 bytes (the most that
 * cannot overflow 32 bits). */
static uint32_t adler32_of(const uint8_t *p, uint64_t n)
{
    uint32_t a = 1, b = 0;
    while (n > 0) {
        uint64_t k = n < 5552 ? n : 5552;
        n -= k;
        while (k--) {
            a += *p++;
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

/* One stream's search: the data as measured (r, rlen), the choice sites
 * in it (the CR of each pair, or each LF), how many must take the other
 * choice (keep the CR, or put a CR back), and the buffers of the trials. */
struct crlf_search {
    const uint8_t *r;
    int64_t rlen;
    int forward;
    int append_cr;   /* a CR after the data (lost in front of the trimmed LF) */
    int64_t want;    /* the declared length */
    int64_t *sites;  /* offsets in r: the CR of a pair, or an LF */
    int64_t nsites;
    int64_t *dpos;   /* the offset of each site's LF in the last trial's data */
    int32_t need;    /* choices other than the default */
    int32_t alts[CRLF_MAX_CHOICES];
    uint8_t *data;   /* the trial's data */
    int64_t dlen;
    uint8_t *out;
    uint64_t out_cap;
    int64_t spent, budget;
    int oom;
};

/* The data of a reading: forward, the CR of every site goes except at
 * the chosen ones; reverse, a CR goes in front of the chosen LFs. alts
 * ascends. */
static void build_data(crlf_search *s, int32_t nalts)
{
    int64_t from = 0, d = 0;
    int32_t a = 0;
    for (int64_t i = 0; i < s->nsites; i++) {
        int chosen = a < nalts && s->alts[a] == i;
        if (chosen)
            a++;
        int64_t at = s->sites[i];
        /* Up to the site; then a CR when chosen. Forward the site is the
         * pair's CR, which is passed over; reverse it is the LF itself. */
        memcpy(s->data + d, s->r + from, (size_t)(at - from));
        d += at - from;
        if (chosen)
            s->data[d++] = '\r';
        from = s->forward ? at + 1 : at;
        s->dpos[i] = d;
    }
    memcpy(s->data + d, s->r + from, (size_t)(s->rlen - from));
    d += s->rlen - from;
    if (s->append_cr)
        s->data[d++] = '\r';
    s->dlen = d;
}

/* The first site whose LF lies after position f of the trial's data. */
static int64_t sites_before(const crlf_search *s, int64_t f)
{
    int64_t lo = 0, hi = s->nsites;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (s->dpos[mid] <= f)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Inflate the trial's data. TRIAL_OK when the reading is sound: it
 * inflates to its final block, the Adler-32 of the output follows, then
 * only white space, and the length is the declared one once the choices
 * still missing are placed on sites in that white space (the last ones).
 * Otherwise TRIAL_FAILED with *hi the sites before the first failure, or
 * SEARCH_GIVE_UP when the budget or the memory ran out. */
static int inflate_trial(crlf_search *s, int32_t nalts, int64_t *hi)
{
    build_data(s, nalts);
    *hi = s->nsites;
    for (;;) {
        if (s->spent + s->dlen > s->budget)
            return SEARCH_GIVE_UP;
        s->spent += s->dlen;
#ifdef QUARVEL_TESTING
        g_crlf_inflated += (uint64_t)s->dlen;
#endif
        uint64_t got = 0, used = 0, stored = 0;
        int rc = inflate_probe(s->data, (uint64_t)s->dlen, s->out, s->out_cap, &got, &used, &stored);
        /* Stored blocks copy bytes unchecked, and two readings that move a
         * CR within one of them have the same bytes in all: the Adler-32
         * then tells them apart by its second sum alone, too weak for a
         * search that tries many. Such data are left to the count. */
        if (stored > 0 && s->need > 0)
            return SEARCH_GIVE_UP;
        if (rc == INFLATE_FULL) {
            /* No reading inflates to more than DEFLATE's largest ratio. */
            uint64_t most = (uint64_t)s->dlen * CRLF_MAX_RATIO + CRLF_FIRST_OUT;
            if (most > (uint64_t)INFLATE_MAX_CAP)
                most = INFLATE_MAX_CAP;
            uint64_t cap = s->out_cap * CRLF_OUT_GROWTH;
            if (s->out_cap >= most)
                return SEARCH_GIVE_UP;
            if (cap > most)
                cap = most;
            uint8_t *o = (uint8_t *)qv_realloc(s->out, (size_t)cap);
            if (!o) {
                s->oom = 1;
                return SEARCH_GIVE_UP;
            }
            s->out = o;
            s->out_cap = cap;
            continue;
        }
        if (rc == INFLATE_BAD_HEADER)
            return SEARCH_GIVE_UP;
        if (rc != INFLATE_END) {
            *hi = sites_before(s, (int64_t)used);
            return TRIAL_FAILED;
        }
        int64_t u = (int64_t)used;
        if (u + 4 > s->dlen)
            return TRIAL_FAILED;
        const uint8_t *t = s->data + u;
        uint32_t want = (uint32_t)t[0] << 24 | (uint32_t)t[1] << 16 | (uint32_t)t[2] << 8 | t[3];
        if (adler32_of(s->out, got) != want)
            return TRIAL_FAILED;
        for (int64_t i = u + 4; i < s->dlen; i++)
            if (!is_pdfws(s->data[i]))
                return TRIAL_FAILED;
        /* Choices still missing can only lie in the white space after the
         * trailer, where no checksum sees them: the last sites there. */
        int32_t missing = s->need - nalts;
        int64_t first_free = sites_before(s, u + 4);
        int64_t last_alt = nalts > 0 ? s->alts[nalts - 1] : -1;
        if (missing < 0 || s->nsites - first_free < missing || (missing > 0 && first_free <= last_alt))
            return TRIAL_FAILED;
        for (int32_t k = 0; k < missing; k++)
            s->alts[nalts + k] = (int32_t)(s->nsites - missing + k);
        if (missing > 0)
            build_data(s, s->need);
        return s->dlen == s->want ? TRIAL_OK : TRIAL_FAILED;
    }
}

/* Depth-first over the choices in file order: with alts[0..nalts) taken
 * and the first failure before site hi, the next choice is one of the
 * sites [lo, hi), tried nearest to the failure first. */
static int search_from(crlf_search *s, int32_t nalts, int64_t lo, int64_t hi)
{
    if (nalts >= s->need)
        return TRIAL_FAILED;
    for (int64_t k = hi - 1; k >= lo; k--) {
        s->alts[nalts] = (int32_t)k;
        int64_t hi2 = 0;
        int rc = inflate_trial(s, nalts + 1, &hi2);
        if (rc != TRIAL_FAILED)
            return rc;
        if (nalts + 1 < s->need && hi2 > k + 1) {
            rc = search_from(s, nalts + 1, k + 1, hi2);
            if (rc != TRIAL_FAILED)
                return rc;
        }
    }
    return TRIAL_FAILED;
}

/* Search one reading of the data; TRIAL_OK leaves it in s->data. */
static int search_reading(crlf_search *s)
{
    if (s->need < 0 || s->need > CRLF_MAX_CHOICES || s->need > s->nsites)
        return TRIAL_FAILED;
    int64_t hi = 0;
    int rc = inflate_trial(s, 0, &hi);
    if (rc != TRIAL_FAILED)
        return rc;
    return search_from(s, 0, 0, hi);
}

/* The data as they stand inflate soundly (final block, Adler-32, then
 * only white space). */
static int flate_sound(const uint8_t *d, int64_t n)
{
    crlf_search s;
    memset(&s, 0, sizeof s);
    s.r = d;
    s.rlen = n;
    s.want = n;
    s.out_cap = (uint64_t)(n * 4 > CRLF_FIRST_OUT ? n * 4 : CRLF_FIRST_OUT);
    if (s.out_cap > (uint64_t)INFLATE_MAX_CAP)
        s.out_cap = INFLATE_MAX_CAP;
    s.out = (uint8_t *)qv_malloc((size_t)s.out_cap);
    s.data = (uint8_t *)qv_malloc((size_t)(n > 0 ? n : 1));
    int64_t hi = 0;
    s.budget = INT64_MAX / 2;
    int rc = s.out && s.data ? inflate_trial(&s, 0, &hi) : TRIAL_OK;
    qv_free(s.out);
    qv_free(s.data);
    return rc != TRIAL_FAILED;
}

struct crlf_ctx {
    const uint8_t *buf;
    int64_t len;
    objvec *t;
    int forward;
    int64_t pool;  /* what short streams may still take */
};

/* Hand the mended data of the record to the table; 0 when out of memory. */
static int give_mended(crlf_ctx *c, const objrec *o, const uint8_t *data, int64_t n)
{
    uint8_t *m = (uint8_t *)qv_malloc((size_t)(n > 0 ? n : 1));
    if (!m)
        return 0;
    if (n > 0)
        memcpy(m, data, (size_t)n);
    if (!objvec_attach_mended(c->t, o->data_off, m, n)) {
        qv_free(m);
        return 0;
    }
    return 1;
}

static int is_mended(const objvec *t, const objrec *o)
{
    int64_t n = 0;
    return objvec_mended(t, o, &n) != nullptr;
}

/* The sites of r[0..n) into a new array (the caller frees it). */
static int64_t *list_sites(const uint8_t *r, int64_t n, int forward, int64_t count)
{
    int64_t *v = (int64_t *)qv_malloc((size_t)(count > 0 ? count : 1) * sizeof(int64_t));
    if (!v)
        return nullptr;
    int64_t k = 0;
    for (int64_t i = 0; i < n && k < count; i++)
        if (r[i] == '\n' && (!forward || (i > 0 && r[i - 1] == '\r')))
            v[k++] = forward ? i - 1 : i;
    return v;
}

/* The readings of one stream, in order: the data as measured and, when
 * the trimmed end of line may have held the data's last byte, the data
 * with that byte. The first reading that the count (forward, without a
 * search) or a checksum decides is taken; with proof set, only a checksum
 * decides (a stream whose length looked sound, taken up because its
 * checksum failed as it stands). */
static void mend_stream(crlf_ctx *c, const objrec *o, int64_t n, int proof)
{
    const uint8_t *buf = c->buf;
    int64_t L = o->data_len;
    const uint8_t *r = buf + o->data_off;
    int eol = trimmed_eol(buf, c->len, o);
    int flate = first_filter_is_flate(buf, c->len, o);
    int64_t nsites = count_sites(r, L, c->forward);

    /* Forward readings: the data alone, or with the CR of a trimmed CR LF;
     * reverse: the data alone, or with a CR lost in front of a trimmed LF.
     * need is the number of sites that do not take the default. */
    struct reading {
        int64_t rlen;
        int append_cr;
        int64_t need;
    } rd[2];
    int nrd = 0;
    if (c->forward) {
        rd[nrd++] = {L, 0, nsites - (L - n)};
        if (eol == 2)
            rd[nrd++] = {L + 1, 0, nsites - (L + 1 - n)};
    } else {
        rd[nrd++] = {L, 0, n - L};
        if (eol == 1 && buf[o->data_end] == '\n')
            rd[nrd++] = {L, 1, n - L - 1};
    }
    /* The count alone decides a forward reading whose every pair goes, when
     * it is the data as measured: the reading one byte longer would then
     * need one pair less than there are. The longer reading needing none
     * leaves the shorter one possible too (a pair of the data's own), so
     * only a checksum decides between them. */
    if (c->forward && !proof)
        for (int i = 0; i < 1; i++)
            if (rd[i].need == 0) {
                crlf_search s;
                memset(&s, 0, sizeof s);
                s.r = r;
                s.rlen = rd[i].rlen;
                s.forward = 1;
                s.nsites = nsites;
                s.sites = list_sites(r, L, 1, nsites);
                s.dpos = (int64_t *)qv_malloc((size_t)(nsites > 0 ? nsites : 1) * sizeof(int64_t));
                s.data = (uint8_t *)qv_malloc((size_t)(s.rlen > 0 ? s.rlen : 1));
                if (s.sites && s.dpos && s.data) {
                    build_data(&s, 0);
                    if (s.dlen == n)
                        give_mended(c, o, s.data, s.dlen);
                }
                qv_free(s.sites);
                qv_free(s.dpos);
                qv_free(s.data);
                return;
            }
    if (!flate)
        return;
    int64_t *sites = list_sites(r, L, c->forward, nsites);
    int64_t *dpos = (int64_t *)qv_malloc((size_t)(nsites > 0 ? nsites : 1) * sizeof(int64_t));
    uint8_t *data = (uint8_t *)qv_malloc((size_t)(L + CRLF_MAX_CHOICES + 2));
    crlf_search s;
    memset(&s, 0, sizeof s);
    s.out_cap = (uint64_t)(L * 4 > CRLF_FIRST_OUT ? L * 4 : CRLF_FIRST_OUT);
    if (s.out_cap > (uint64_t)INFLATE_MAX_CAP)
        s.out_cap = INFLATE_MAX_CAP;
    s.out = (uint8_t *)qv_malloc((size_t)s.out_cap);
    /* The stream's own share, and what the pool adds for a short one. */
    int64_t own = CRLF_SEARCH_FACTOR * L;
    int64_t extra = own < CRLF_SEARCH_UNIT ? CRLF_SEARCH_UNIT - own : 0;
    if (extra > c->pool)
        extra = c->pool;
    s.budget = own + extra;
    if (sites && dpos && data && s.out) {
        /* The longer reading first: it needs one choice less, so its
         * search is the shorter. */
        for (int i = nrd - 1; i >= 0; i--) {
            if (rd[i].need < 0 || rd[i].need > CRLF_MAX_CHOICES || rd[i].need > nsites)
                continue;
            s.r = r;
            s.rlen = rd[i].rlen;
            s.forward = c->forward;
            s.append_cr = rd[i].append_cr;
            s.want = n;
            s.sites = sites;
            s.nsites = nsites;
            s.dpos = dpos;
            s.need = (int32_t)rd[i].need;
            s.data = data;
            int rc = search_reading(&s);
            if (rc == TRIAL_OK) {
                give_mended(c, o, s.data, s.dlen);
                break;
            }
            if (rc == SEARCH_GIVE_UP)
                break;
        }
    }
    int64_t over = s.spent - own;
    if (over > 0)
        c->pool -= over < c->pool ? over : c->pool;
    qv_free(sites);
    qv_free(dpos);
    qv_free(data);
    qv_free(s.out);
}

/* A stream the conversion of this direction would have damaged: measured,
 * of declared length, not truncated, not mended yet, its data within the
 * limit, and longer (forward) or shorter (reverse) than declared by no
 * more than its sites allow. */
static int is_damaged(const uint8_t *buf, int64_t len, const objvec *t, const objrec *o, int64_t n, int forward)
{
    if (o->in_objstm || !o->has_stream || o->truncated || n < 0 || is_mended(t, o) || o->data_off < 0 ||
        o->data_end > len || o->data_len <= 0 || o->data_len > CRLF_MAX_DATA)
        return 0;
    int64_t L = o->data_len;
    if (forward ? L <= n : L >= n)
        return 0;
    int64_t sites = count_sites(buf + o->data_off, L, forward);
    int64_t gap = forward ? L - n : n - L;
    /* One more for the byte a trimmed end of line may have held. */
    return sites + 1 >= gap;
}

/* The offset that "startxref" gives misses its target (the "xref"
 * keyword or an object header) by the line ends the conversion changed in
 * front of it: forward the target lies after the offset by no more than
 * the CR LF pairs before the target, reverse before it by no more than the
 * LF bytes before the offset. */
static int startxref_shifted(const uint8_t *buf, int64_t len, const xref_info *x, const objvec *t, int forward)
{
    if (!x->has_startxref || x->startxref_off < 0 || x->startxref_off >= len)
        return 0;
    int64_t v = x->startxref_off;
    if (forward) {
        int64_t target = find_kw(buf, len, v, "xref");
        for (int32_t i = 0; i < t->count; i++) {
            int64_t h = t->items[i].hdr_off;
            if (!t->items[i].in_objstm && h >= v && (target < 0 || h < target))
                target = h;
        }
        if (target <= v)
            return 0;
        return target - v <= count_line_ends(buf, target).crlf;
    }
    int64_t lfs = count_line_ends(buf, v).lone_lf;
    int64_t from = v - lfs > 0 ? v - lfs : 0;
    int64_t target = find_kw_range(buf, len, from, v, "xref");
    for (int32_t i = 0; i < t->count; i++) {
        int64_t h = t->items[i].hdr_off;
        if (!t->items[i].in_objstm && h >= from && h < v && (target < 0 || h > target))
            target = h;
    }
    return target >= 0 && target < v;
}

/* A stream that measures its declared length only because the end of
 * line before "endstream" made up for the conversion: reverse, the LF
 * before the keyword was taken into the data, one CR short; forward, the
 * data's one LF, their last byte, turned into CR LF and the declared end
 * fell between the two. Either way the data look sound by their length
 * and only a checksum can say, so such a stream is a candidate only when
 * it is Flate data whose checksum fails as it stands. It is then read as
 * the data without that LF (reverse) or with it (forward). */
static int eol_made_up(const uint8_t *buf, int64_t len, const objvec *t, const objrec *o, int forward)
{
    if (o->in_objstm || !o->has_stream || o->truncated || o->bad_length || o->data_len < 2 ||
        o->data_end + 10 > len || o->data_len > CRLF_MAX_DATA || is_mended(t, o))
        return 0;
    const uint8_t *e = buf + o->data_end;
    if (forward ? !(e[-1] == '\r' && e[0] == '\n') : !(e[-1] == '\n' && e[-2] != '\r' && e[0] == 'e'))
        return 0;
    return first_filter_is_flate(buf, len, o);
}

/* The declared length of a stream record: its measured length when the
 * two agree, else read from its dictionary (-1 when it has none). */
static int64_t declared_of(const uint8_t *buf, int64_t len, objvec *t, const objrec *o)
{
    if (!o->bad_length)
        return o->data_len;
    return stream_declared_length(buf, len, t, o);
}

void undo_crlf_conversion(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t, int scope)
{
    /* Cheap first: without any stream of wrong length there is nothing to
     * undo, whatever the line ends. */
    int64_t wrong = 0;
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *o = &t->items[i];
        if (o->has_stream && !o->in_objstm && !o->truncated && o->bad_length)
            wrong++;
    }
    if (wrong == 0)
        return;
    line_census all = count_line_ends(buf, len);
    int forward;
    if (all.lone_lf == 0 && all.crlf > 0)
        forward = 1;
    else if (all.crlf == 0 && all.lone_lf > 0)
        forward = 0;
    else
        return;
    int64_t *decl = (int64_t *)qv_malloc((size_t)t->count * sizeof(int64_t));
    if (!decl)
        return;
    int64_t damaged = 0;
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *o = &t->items[i];
        decl[i] = o->has_stream && !o->in_objstm ? declared_of(buf, len, t, o) : -1;
        if (is_damaged(buf, len, t, o, decl[i], forward))
            damaged++;
    }
    if (damaged == 0 || damaged * 2 <= wrong ||
        (damaged < CRLF_MIN_STREAMS && !startxref_shifted(buf, len, x, t, forward))) {
        qv_free(decl);
        return;
    }
    crlf_ctx c = {buf, len, t, forward, CRLF_SEARCH_POOL};
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *o = &t->items[i];
        if (scope == MEND_OBJECT_STREAMS && (!o->has_stream || o->in_objstm || o->stream_off <= o->dict_off ||
                                             find_name(buf, len, o->dict_off, o->stream_off, "ObjStm") < 0))
            continue;
        if (is_damaged(buf, len, t, o, decl[i], forward)) {
            mend_stream(&c, o, decl[i], 0);
        } else if (eol_made_up(buf, len, t, o, forward) && !flate_sound(buf + o->data_off, o->data_len)) {
            objrec as_laid = *o;
            as_laid.data_end += forward ? 1 : -1;
            as_laid.data_len += forward ? 1 : -1;
            mend_stream(&c, &as_laid, o->data_len, 1);
        }
    }
    qv_free(decl);
}
