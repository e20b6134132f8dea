/* The cross-reference and trailer reader: what a file says about itself at
 * its end (the last "startxref", the classic cross-reference table there,
 * the trailer's /Root and /Info) and at its start (the "%PDF-" header and
 * its version).
 *
 * Only classic tables are read (ISO 32000-1, 7.5.4): their fixed 20-byte
 * entry lines "oooooooooo ggggg n". A cross-reference stream (7.5.8) is
 * followed only through /Prev, /Root and /Info, at most 32 times, so a
 * /Prev that leads back to itself ends. Only the first subsection of the
 * table is recorded. Nothing here fails: what cannot be read stays empty.
 */
#include <string.h>

#include "alloc.h"
#include "input.h"
#include "scan.h"
#include "discover/discover.h"

enum : int64_t {
    XREF_ENTRY_MIN = 18,  /* bytes of an entry line up to its type letter */
    HEADER_WINDOW = 1024, /* "%PDF-" must begin within this many bytes */
    VERSION_MAX = 15,     /* characters of the version text */
};

/* The value of a key found at k: looked for from the second byte after the
 * name, so the byte right after it is passed over whatever it is. */
static int64_t key_value(const uint8_t *buf, int64_t len, int64_t k, int64_t name_len)
{
    int64_t pos = skip_ws(buf, k + 1 + name_len + 1, len);
    return parse_int_at(buf, len, &pos);
}

/* Grow the three per-object tables to n entries; new entries are absent.
 * On failure the size stays, and any table already grown keeps the extra
 * room unused. */
static void grow_tables(xref_info *x, int64_t n)
{
    if (n <= x->xref_size)
        return;
    int64_t *off = (int64_t *)qv_realloc(x->xref_offset, (size_t)n * sizeof(int64_t));
    if (!off)
        return;
    x->xref_offset = off;
    int64_t *gen = (int64_t *)qv_realloc(x->xref_gen, (size_t)n * sizeof(int64_t));
    if (!gen)
        return;
    x->xref_gen = gen;
    int32_t *used = (int32_t *)qv_realloc(x->xref_used, (size_t)n * sizeof(int32_t));
    if (!used)
        return;
    x->xref_used = used;
    for (int64_t i = x->xref_size; i < n; i++) {
        off[i] = -1;
        gen[i] = 0;
        used[i] = 0;
    }
    x->xref_size = n;
}

static int64_t digits10(const uint8_t *p, int n)
{
    int64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

static int all_digits(const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++)
        if (!is_digit(p[i]))
            return 0;
    return 1;
}

/* The classic section whose "xref" keyword is at i. Only the first
 * subsection is recorded; later ones are read past. An entry line is
 * taken up to its LF, so a table whose lines end in CR alone reads as one
 * long first line. */
static void read_classic(const uint8_t *buf, int64_t len, int64_t i, xref_info *x)
{
    int64_t pos = skip_ws(buf, i + 4, len);
    int64_t done = 0;
    while (pos < len && !kw_at(buf, pos, len, "trailer")) {
        int64_t p = pos;
        int64_t first = parse_int_at(buf, len, &p);
        int64_t count = parse_int_at(buf, len, &p);
        if (count < 1 || count > XREF_MAX_COUNT || count > (len - p) / XREF_ENTRY_MIN + 1)
            return;
        if (first < 0 || first > XREF_MAX_FIRST)
            return;
        if (done == 0) {
            x->xref_ok = 1;
            x->xref_first = first;
            grow_tables(x, first + count);
        }
        /* Only CR and LF end the subsection header: a blank after the count
         * starts the first entry line. */
        while (p < len && (buf[p] == '\r' || buf[p] == '\n'))
            p++;
        if (p >= len)
            return;
        for (int64_t n = first; n < first + count; n++) {
            /* A blank line between entries is no entry: readers pass it.
             * (A blank right after the count still starts the first
             * entry's line.) */
            while (n > first && p < len) {
                const uint8_t *nl = (const uint8_t *)memchr(buf + p, '\n', (size_t)(len - p));
                int64_t k = p, stop = nl ? nl - buf : len;
                while (k < stop && is_space(buf[k]))
                    k++;
                if (k < stop || !nl)
                    break;
                p = stop + 1;
            }
            if (p >= len)
                break;
            const uint8_t *lf = (const uint8_t *)memchr(buf + p, '\n', (size_t)(len - p));
            int64_t e = lf ? lf - buf : len;
            if (e - p >= XREF_ENTRY_MIN) {
                const uint8_t *l = buf + p;
                if (all_digits(l, 10) && is_space(l[10]) && all_digits(l + 11, 5) && is_space(l[16]) &&
                    l[17] == 'n' && done == 0 && n < x->xref_size) {
                    x->xref_offset[n] = digits10(l, 10);
                    x->xref_gen[n] = digits10(l + 11, 5);
                    x->xref_used[n] = 1;
                }
            }
            p = lf ? e + 1 : len;
        }
        done++;
        pos = skip_ws(buf, p, len);
    }
}

/* First /Root (or /Info) at or after h whose value reads as a number >= 0.
 * Every trailer looks for its keys up to the next "startxref"; trailers in
 * a row share that range, so the answer for one start serves every start
 * up to it. A name cannot end right at a "startxref" keyword (that keyword
 * needs a non-word byte before it), so searching the whole buffer and then
 * comparing with the range end finds what the range would. */
struct key_memo {
    const char *name;
    search_fact f;
};

static int64_t key_first(key_memo *m, const uint8_t *buf, int64_t len, int64_t h, int64_t *value)
{
    int64_t nl = (int64_t)strlen(m->name);
    int64_t r = -1;
    if (m->f.ok && h >= m->f.from && (m->f.ans < 0 || h <= m->f.ans)) {
        r = m->f.ans;
    } else {
        for (int64_t k = find_name(buf, len, h, len, m->name); k >= 0; k = find_name(buf, len, k + 1, len, m->name))
            if (key_value(buf, len, k, nl) >= 0) {
                r = k;
                break;
            }
        m->f = search_fact{h, r, 1};
    }
    if (r >= 0)
        *value = key_value(buf, len, r, nl);
    return r;
}

/* Every "trailer" after the table, in file order; a later readable /Root or
 * /Info overwrites an earlier one. */
static void read_trailers(const uint8_t *buf, int64_t len, int64_t from, xref_info *x)
{
    search_memo sx = memo_make(MEMO_KW, "startxref", 0);
    key_memo root = {"Root", {0, 0, 0}}, info = {"Info", {0, 0, 0}};
    for (int64_t t = find_kw(buf, len, from, "trailer"); t >= 0; t = find_kw(buf, len, t + 7, "trailer")) {
        int64_t h = skip_ws(buf, t + 7, len);
        int64_t end = memo_first(&sx, buf, len, h);
        if (end < 0)
            end = len;
        if (!(h < end && buf[h] == '<'))
            continue;
        int64_t v = -1;
        int64_t k = key_first(&root, buf, len, h, &v);
        if (k >= 0 && k < end)
            x->root_num = v;
        k = key_first(&info, buf, len, h, &v);
        if (k >= 0 && k < end)
            x->info_num = v;
    }
}

/* The first /name of [d, end) names the object number *num when none is
 * known yet: the newest cross-reference stream that names it wins. */
static void stream_key(const uint8_t *buf, int64_t len, int64_t d, int64_t end, const char *name, int64_t *num)
{
    int64_t r = find_name(buf, len, d, end, name);
    if (r >= 0 && *num == -1) {
        int64_t v = key_value(buf, len, r, (int64_t)strlen(name));
        if (v >= 0)
            *num = v;
    }
}

/* A cross-reference stream's dictionary after the "obj" at o: its /Root
 * and /Info when none is known yet, and the offset its /Prev names (-1
 * when none). */
static int64_t read_xref_stream(const uint8_t *buf, int64_t len, int64_t o, xref_info *x)
{
    int64_t d = skip_ws(buf, o + 3, len);
    int64_t end = len;
    if (d < len && buf[d] == '<') {
        int64_t s = find_stream_kw(buf, len, d, len);
        if (s >= 0)
            end = s;
    }
    stream_key(buf, len, d, end, "Root", &x->root_num);
    stream_key(buf, len, d, end, "Info", &x->info_num);
    int64_t p = find_name(buf, len, d, end, "Prev");
    if (p < 0)
        return -1;
    /* /Prev is read from the byte right after the name. */
    int64_t pos = p + 5;
    int64_t e = parse_int_at(buf, len, &pos);
    return e >= 0 && e < len ? e : -1;
}

/* The /Root and /Info of the last dictionary in the file that has them,
 * trailer or cross-reference stream, for a file whose startxref led to no
 * trailer. */
enum : int64_t { XREF_OBJ_BACK = 4096 };  /* from /XRef back to its object's "obj" */

struct found_key {
    int64_t at;   /* where the dictionary holding it begins */
    int64_t num;
};

static void take_key(const uint8_t *buf, int64_t len, int64_t d, int64_t end, const char *name, found_key *f)
{
    int64_t r = find_name(buf, len, d, end, name);
    if (r < 0 || d < f->at)
        return;
    int64_t v = key_value(buf, len, r, (int64_t)strlen(name));
    if (v >= 0)
        *f = found_key{d, v};
}

/* find_kw(buf, len, start, kw), searched a step of INPUT_TRAIL_STEP
 * candidates at a time with the pages behind each step given back. */
static int64_t find_kw_trailing(const uint8_t *buf, int64_t len, int64_t start, const char *kw, input_trail *trail)
{
    for (int64_t p = start < 0 ? 0 : start; p < len; p += INPUT_TRAIL_STEP) {
        trail_to(trail, p);
        int64_t stop = len - p > INPUT_TRAIL_STEP ? p + INPUT_TRAIL_STEP : len;
        int64_t r = find_kw_range(buf, len, p, stop, kw);
        if (r >= 0)
            return r;
        trail_to(trail, stop);
    }
    return -1;
}

/* find_name(buf, len, start, len, name) for a name of one letter or more,
 * its candidates searched a step at a time as find_kw_trailing does. */
static int64_t find_name_trailing(const uint8_t *buf, int64_t len, int64_t start, const char *name, input_trail *trail)
{
    int64_t n = (int64_t)strlen(name);
    int64_t p = start < 0 ? 0 : start;
    while (p < len - n) {
        trail_to(trail, p);
        int64_t stop = len - n - p > INPUT_TRAIL_STEP ? p + INPUT_TRAIL_STEP : len - n;
        int64_t q = find_pair(buf, p, stop, '/', (uint8_t)name[0]);
        if (q < 0) {
            trail_to(trail, stop);
            p = stop;
            continue;
        }
        if (memcmp(buf + q + 1, name, (size_t)n) == 0 && (q + 1 + n == len || !is_word(buf[q + 1 + n])))
            return q;
        p = q + 1;
    }
    return -1;
}

void scan_trailers(const uint8_t *buf, int64_t len, xref_info *x, const input_bytes *pages)
{
    if (x->root_num >= 0)
        return;
    found_key root = {-1, -1}, info = {-1, -1};
    search_memo sx = memo_make(MEMO_KW, "startxref", 0);
    input_trail trail{pages, 0};
    for (int64_t t = find_kw_trailing(buf, len, 0, "trailer", &trail); t >= 0;
         t = find_kw_trailing(buf, len, t + 7, "trailer", &trail)) {
        int64_t h = skip_ws(buf, t + 7, len);
        int64_t end = memo_first(&sx, buf, len, h);
        if (end < 0)
            end = len;
        if (h < end && buf[h] == '<') {
            take_key(buf, len, h, end, "Root", &root);
            take_key(buf, len, h, end, "Info", &info);
        }
    }
    trail = input_trail{pages, 0};
    for (int64_t p = find_name_trailing(buf, len, 0, "XRef", &trail); p >= 0;
         p = find_name_trailing(buf, len, p + 5, "XRef", &trail)) {
        /* The dictionary runs from its object's "obj" to its "stream". */
        int64_t d = -1;
        for (int64_t q = p - 3; q >= 0 && q >= p - XREF_OBJ_BACK && d < 0; q--)
            if (buf[q] == 'o' && kw_at(buf, q, len, "obj"))
                d = q + 3;
        if (d < 0)
            continue;
        int64_t end = find_stream_kw(buf, len, p, len);
        if (end < 0)
            continue;
        take_key(buf, len, d, end, "Root", &root);
        take_key(buf, len, d, end, "Info", &info);
    }
    trail_to(&trail, len);
    if (root.num >= 0) {
        x->root_num = root.num;
        if (info.num >= 0 && x->info_num < 0)
            x->info_num = info.num;
    }
}

/* The "%PDF-" header within the first 1024 bytes, not preceded by a letter
 * or digit, and its version: a digit, a ".", then digits. */
static void read_header(const uint8_t *buf, int64_t len, xref_info *x)
{
    for (int64_t p = 0; p + 7 < len && p < HEADER_WINDOW; p++) {
        if (p > 0 && is_word(buf[p - 1]))
            continue;
        if (memcmp(buf + p, "%PDF-", 5) != 0)
            continue;
        x->has_header = 1;
        int64_t q = p + 5;
        int n = 0;
        if (q < len && is_digit(buf[q]))
            x->header_version[n++] = (char)buf[q++];
        if (q < len && buf[q] == '.')
            x->header_version[n++] = (char)buf[q++];
        while (q < len && n < VERSION_MAX && is_digit(buf[q]))
            x->header_version[n++] = (char)buf[q++];
        x->header_version[n] = 0;
        return;
    }
}

void parse_xref(const uint8_t *buf, int64_t len, xref_info *x)
{
    memset(x, 0, sizeof *x);
    x->startxref_off = -1;
    x->root_num = -1;
    x->info_num = -1;

    int64_t last = find_kw_last(buf, len, "startxref");
    x->startxref_kw = last;
    if (last >= 0) {
        int64_t pos = last + 9;
        int64_t e = parse_int_at(buf, len, &pos);
        if (e >= 0 && e < len) {
            x->startxref_off = e;
            x->has_startxref = 1;
            int streams = 0;
            while (e >= 0 && e < len && streams < XREF_MAX_STREAMS) {
                int64_t i = skip_ws(buf, e, len);
                if (i >= len)
                    break;
                if (kw_at(buf, i, len, "xref")) {
                    /* The /Prev of a classic trailer is not followed. */
                    read_classic(buf, len, i, x);
                    read_trailers(buf, len, i + 4, x);
                    break;
                }
                if (!is_digit(buf[i]))
                    break;
                while (i < len && is_digit(buf[i]))
                    i++;
                i = skip_ws(buf, i, len);
                if (i < len && is_digit(buf[i]))
                    parse_int_at(buf, len, &i);
                i = skip_ws(buf, i, len);
                streams++;
                if (!kw_at(buf, i, len, "obj"))
                    break;
                e = read_xref_stream(buf, len, i, x);
            }
        }
    }
    read_header(buf, len, x);
}

void xref_release(xref_info *x)
{
    qv_free(x->xref_offset);
    qv_free(x->xref_gen);
    qv_free(x->xref_used);
    x->xref_offset = nullptr;
    x->xref_gen = nullptr;
    x->xref_used = nullptr;
    x->xref_size = 0;
}
