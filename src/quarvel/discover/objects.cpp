/* The linear object scan: every "obj" keyword of the file is tried as the
 * end of an object header ("12 0 obj"), read backwards from the keyword;
 * each accepted header yields one record with where its dictionary, its
 * stream keyword and its "endobj" lie. The cross-reference table is not
 * trusted, only consulted to accept a header whose generation and "obj"
 * are separated by a stray high byte ("12 0 \x93obj").
 *
 * Headers inside other objects (in strings, in stream data) are read like
 * any other; every header searches forward for its "endobj" and "stream",
 * so a file of a million headers and no "endobj" would repeat the same
 * search a million times. The searches are therefore answered through
 * memos (memo.cpp), which give exactly the results of searching afresh.
 */
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

/* ---- The scan ------------------------------------------------------------ */

/* The dictionary walk (dict_end_rule below) read as three functions of a
 * position, each the same for every walk that reaches the position:
 *   W_CLOSE(y): walking from y with one dictionary open, the ">>" that
 *               closes it, or -1;
 *   W_UP(y):    walking from y with none open, the position just after the
 *               "<<" that opens one (a ">>" first takes the depth below
 *               zero, and it must climb back), or -1;
 *   W_STR(y):   inside a literal string at nesting one, the position after
 *               the ")" that closes it (len or beyond when none does).
 * A walk from p ends at W_CLOSE(W_UP(p)), searched to the end of the file;
 * a walk bounded by a limit ends there too when that ">>" and the byte
 * after it lie before the limit, and otherwise runs to the limit, since
 * the bounded walk reads the same tokens as far as the limit. The values
 * are kept per position as they are found, so headers whose walks meet
 * (headers in strings inside one open dictionary, a truncated file of a
 * million pages) share the rest of the walk instead of repeating it. The
 * evaluation keeps its own stack; past WALK_INDEX_MAX kept values nothing
 * more is kept, and past WALK_STACK_MAX frames the walk is made plainly. */
enum : int64_t {
    WALK_INDEX_MAX = 1 << 22, /* positions whose values are kept */
    WALK_STACK_MAX = 1 << 22, /* frames of one evaluation */
};

enum : uint8_t { W_CLOSE, W_UP, W_STR };

struct walk_slot {
    int64_t key; /* 4 * position + function + 1; 0 for an empty slot */
    int64_t val;
};

struct walk_frame {
    int64_t y; /* where the function was asked, then the token there */
    uint8_t fn, stage;
};

struct walk_index {
    walk_slot *slots;
    int64_t cap, used;
    int full; /* no more values kept */
    walk_frame *stack;
    int64_t scap;
};

static void walk_index_free(walk_index *w)
{
    qv_free(w->slots);
    qv_free(w->stack);
    memset(w, 0, sizeof *w);
}

static uint64_t walk_hash(int64_t key)
{
    uint64_t h = (uint64_t)key * 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 29);
}

static int walk_get(const walk_index *w, uint8_t fn, int64_t y, int64_t *v)
{
    if (!w->cap)
        return 0;
    int64_t key = y * 4 + fn + 1;
    uint64_t mask = (uint64_t)w->cap - 1;
    for (uint64_t h = walk_hash(key) & mask;; h = (h + 1) & mask) {
        if (w->slots[h].key == 0)
            return 0;
        if (w->slots[h].key == key) {
            *v = w->slots[h].val;
            return 1;
        }
    }
}

static void walk_put(walk_index *w, uint8_t fn, int64_t y, int64_t v)
{
    if (w->full)
        return;
    if ((w->used + 1) * 2 > w->cap) {
        if (w->used >= WALK_INDEX_MAX) {
            w->full = 1;
            return;
        }
        int64_t ncap = w->cap ? w->cap * 2 : 1024;
        walk_slot *ns = (walk_slot *)qv_calloc((size_t)ncap, sizeof(walk_slot));
        if (!ns) {
            w->full = 1;
            return;
        }
        uint64_t nmask = (uint64_t)ncap - 1;
        for (int64_t i = 0; i < w->cap; i++) {
            if (w->slots[i].key == 0)
                continue;
            uint64_t h = walk_hash(w->slots[i].key) & nmask;
            while (ns[h].key != 0)
                h = (h + 1) & nmask;
            ns[h] = w->slots[i];
        }
        qv_free(w->slots);
        w->slots = ns;
        w->cap = ncap;
    }
    int64_t key = y * 4 + fn + 1;
    uint64_t mask = (uint64_t)w->cap - 1;
    uint64_t h = walk_hash(key) & mask;
    while (w->slots[h].key != 0 && w->slots[h].key != key)
        h = (h + 1) & mask;
    if (w->slots[h].key == 0)
        w->used++;
    w->slots[h].key = key;
    w->slots[h].val = v;
}

static int walk_push(walk_index *w, int64_t *n, uint8_t fn, int64_t y)
{
    if (*n == w->scap) {
        if (w->scap >= WALK_STACK_MAX)
            return 0;
        int64_t ncap = w->scap ? w->scap * 2 : 256;
        walk_frame *ns = (walk_frame *)qv_realloc(w->stack, (size_t)ncap * sizeof(walk_frame));
        if (!ns)
            return 0;
        w->stack = ns;
        w->scap = ncap;
    }
    walk_frame f;
    f.y = y;
    f.fn = fn;
    f.stage = 0;
    w->stack[(*n)++] = f;
    return 1;
}

/* Keep the value of a frame that had to evaluate others; one found at its
 * token at once (a ")" in a string, a "<<" from depth zero, a ">>" from
 * depth one) costs no more to find again than to look up. */
static void walk_done(walk_index *w, const walk_frame *f, int64_t v)
{
    if (f->stage != 0)
        walk_put(w, f->fn, f->y, v);
}

/* The value of fn at y0; 0 when the evaluation could not be made. */
static int walk_eval(walk_index *w, const uint8_t *buf, int64_t len, uint8_t fn0, int64_t y0, int64_t *out)
{
    int64_t n = 0, ret = -1;
    if (!walk_push(w, &n, fn0, y0))
        return 0;
    while (n > 0) {
        walk_frame *f = &w->stack[n - 1];
        uint8_t fn = f->fn;
        if (f->stage == 0) {
            /* Pass the bytes that are no token of the function. */
            int64_t y = f->y;
            if (fn == W_STR) {
                while (y < len) {
                    uint8_t b = buf[y];
                    if (b == '\\')
                        y += 2;
                    else if (b == '(' || b == ')')
                        break;
                    else
                        y++;
                }
                if (y >= len) {
                    ret = len;
                    n--;
                    continue;
                }
            } else {
                while (y + 1 < len) {
                    uint8_t b = buf[y];
                    if (b == '(' || (b == '<' && buf[y + 1] == '<') || (b == '>' && buf[y + 1] == '>'))
                        break;
                    y++;
                }
                if (y + 1 >= len) {
                    ret = -1;
                    n--;
                    continue;
                }
            }
            f->y = y;
            int64_t v;
            if (walk_get(w, fn, y, &v)) {
                ret = v;
                n--;
                continue;
            }
            uint8_t b = buf[y];
            if (fn == W_STR) {
                if (b == ')') {
                    ret = y + 1;
                    walk_done(w, f, ret);
                    n--;
                    continue;
                }
                f->stage = 1; /* a nested string */
                if (!walk_push(w, &n, W_STR, y + 1))
                    return 0;
            } else if (b == '(') {
                f->stage = 3;
                if (!walk_push(w, &n, W_STR, y + 1))
                    return 0;
            } else if (b == '<') {
                if (fn == W_UP) {
                    ret = y + 2;
                    walk_done(w, f, ret);
                    n--;
                    continue;
                }
                f->stage = 1; /* one more open: its ">>" first */
                if (!walk_push(w, &n, W_CLOSE, y + 2))
                    return 0;
            } else {
                if (fn == W_CLOSE) {
                    ret = y;
                    walk_done(w, f, ret);
                    n--;
                    continue;
                }
                f->stage = 1; /* below zero: climb back first */
                if (!walk_push(w, &n, W_UP, y + 2))
                    return 0;
            }
            continue;
        }
        if (f->stage == 1) {
            if (fn == W_STR ? ret >= len : ret < 0) {
                walk_done(w, f, ret);
                n--;
                continue;
            }
            f->stage = 2;
            if (!walk_push(w, &n, fn, fn == W_CLOSE ? ret + 2 : ret))
                return 0;
            continue;
        }
        if (f->stage == 3) {
            /* After the string, at the same depth. */
            f->stage = 2;
            if (!walk_push(w, &n, fn, ret))
                return 0;
            continue;
        }
        walk_done(w, f, ret);
        n--;
    }
    *out = ret;
    return 1;
}

/* The ">>" at which the walk from p bounded by limit ends: 1 with *k set,
 * 0 when it runs to the limit, -1 when the index cannot tell. */
static int walk_lookup(walk_index *w, const uint8_t *buf, int64_t len, int64_t p, int64_t limit, int64_t *k)
{
    int64_t up = 0, close = -1;
    if (!walk_eval(w, buf, len, W_UP, p, &up))
        return -1;
    if (up >= 0 && !walk_eval(w, buf, len, W_CLOSE, up, &close))
        return -1;
    if (close < 0 || close + 1 >= limit)
        return 0;
    *k = close;
    return 1;
}

/* The walk read literally, bounded by limit: the closing ">>" or -1. */
static int64_t walk_plain(const uint8_t *buf, int64_t p, int64_t limit)
{
    int64_t depth = 0;
    int64_t k = p;
    while (k + 1 < limit) {
        uint8_t b = buf[k];
        if (b == '(') {
            int64_t j = k + 1, sd = 1;
            while (j < limit) {
                uint8_t ch = buf[j];
                if (ch == '\\') {
                    j += 2;
                    continue;
                }
                j++;
                if (ch == '(') {
                    sd++;
                } else if (ch == ')') {
                    if (--sd == 0)
                        break;
                }
            }
            k = j;
        } else if (b == '<' && buf[k + 1] == '<') {
            depth++;
            k += 2;
        } else if (b == '>' && buf[k + 1] == '>') {
            if (depth == 1)
                return k;
            depth--;
            k += 2;
        } else {
            k++;
        }
    }
    return -1;
}

struct scan_ctx {
    const uint8_t *buf;
    int64_t len;
    objvec *t;
    const xref_info *x;
    int plain;
    search_memo endobj, objkw, close;
    stream_memo stream;
    walk_index walk;
    /* By record index: just past the ">>" that closes the record's
     * dictionary when its walk found one, else -1 (see bound_spans). */
    int64_t *closes;
    int32_t ncloses, closes_cap;
    int closes_lost; /* the list could not grow: every dictionary counts as open */
    /* Every header read, whether or not its object's end was found: the
     * repair writes an "endobj" after each object, so each could be one. */
    int64_t *heads;
    int64_t nheads, heads_cap;
    int heads_lost;
};

/* Append v to a growable list; 0 when it cannot grow. */
static int list_push(int64_t **list, int64_t *n, int64_t *cap, int64_t v)
{
    if (*n == *cap) {
        int64_t ncap = *cap ? *cap * 2 : 128;
        int64_t *nl = (int64_t *)qv_realloc(*list, (size_t)ncap * sizeof(int64_t));
        if (!nl)
            return 0;
        *list = nl;
        *cap = ncap;
    }
    (*list)[(*n)++] = v;
    return 1;
}

static int is_gap_byte(uint8_t c)
{
    return c == ' ' || c == '\n' || c == '\0' || c == '\t' || c == '\r';
}

/* A header whose generation and "obj" are separated by a stray high byte,
 * as in "12 0 \x93obj" or "12 0\x93 obj". It is read only when the
 * cross-reference table names an object of that number starting exactly at
 * the number, and no record of the number was made yet: the stray byte is
 * damage only when the table confirms the object. */
static int64_t stray_head(scan_ctx *c, int64_t i, int64_t *num_out, int64_t *gen_out)
{
    const uint8_t *buf = c->buf;
    int64_t j = i - 1;
    while (j > 0 && is_gap_byte(buf[j]))
        j--;
    if (j < 1 || buf[j] < 0x80)
        return -1;
    int64_t k = j - 1;
    while (k >= 0 && is_space(buf[k]))
        k--;
    if (k < 0)
        return -1;
    uint64_t gen = 0;
    if (is_digit(buf[k])) {
        int64_t e = k + 1;
        while (k > 0 && is_digit(buf[k - 1]))
            k--;
        if (k == 0)
            return -1;
        for (int64_t q = k; q < e; q++)
            gen = gen * 10 + (uint64_t)(buf[q] - '0');
        /* The byte in front of the generation is passed over whatever it is. */
        k -= 2;
    } else {
        /* No generation: the byte there is passed over. */
        k -= 1;
    }
    if (k < 0)
        return -1;
    while (k >= 0 && is_space(buf[k]))
        k--;
    if (k < 0 || !is_digit(buf[k]))
        return -1;
    int64_t e = k + 1;
    while (k > 0 && is_digit(buf[k - 1]))
        k--;
    uint64_t n = 0;
    for (int64_t q = k; q < e; q++)
        n = n * 10 + (uint64_t)(buf[q] - '0');
    int64_t num = (int64_t)n;
    if (num < 1)
        return -1;
    const xref_info *x = c->x;
    if (!x || !x->xref_ok || num >= x->xref_size || !x->xref_used[num] || x->xref_offset[num] != k)
        return -1;
    if (objvec_find(c->t, num) >= 0)
        return -1;
    *num_out = num;
    *gen_out = (int64_t)gen;
    return k;
}

/* A header glued to the token before it, as in "%%EOF1 0 obj" (an update
 * appended with no line break after the last one): its number follows a
 * letter, so parse_obj_head does not read it. It is a header when the
 * cross-reference table names an object of that number starting exactly
 * at its first digit; the number is then the digits from there, also when
 * more digits stand before them. Right after "%%EOF" the digits are the
 * number whole, with or without a table: the marker ends in a letter, so
 * nothing else can have been meant, and the update's own cross-reference
 * stream, which this scan does not read, names the object there. */
static int64_t glued_head(scan_ctx *c, int64_t i, int64_t *num_out, int64_t *gen_out)
{
    const xref_info *x = c->x;
    const uint8_t *buf = c->buf;
    if (i < 4)
        return -1;
    int64_t k = i - 1;
    while (k > 0 && is_space(buf[k]))
        k--;
    if (!is_digit(buf[k]))
        return -1;
    int64_t gend = k + 1;
    while (k > 0 && is_digit(buf[k - 1]))
        k--;
    int64_t gstart = k;
    if (gstart < 2 || !is_space(buf[gstart - 1]))
        return -1;
    k = gstart - 1;
    while (k > 0 && is_space(buf[k]))
        k--;
    if (!is_digit(buf[k]))
        return -1;
    int64_t nend = k + 1;
    while (k > 0 && is_digit(buf[k - 1]) && nend - k < 20)
        k--;
    int after_eof = k >= 5 && nend - k <= 7 && memcmp(buf + k - 5, "%%EOF", 5) == 0;
    for (int64_t s = k; s < nend; s++) {
        uint64_t n = 0;
        for (int64_t q = s; q < nend; q++)
            n = n * 10 + (uint64_t)(buf[q] - '0');
        int64_t num = (int64_t)n;
        int named = x && x->xref_ok && num >= 1 && num < x->xref_size && x->xref_used[num] &&
                    x->xref_offset[num] == s;
        if (!named && !(after_eof && s == k && num >= 1 && num <= MAX_OBJ_NUM))
            continue;
        uint64_t g = 0;
        for (int64_t q = gstart; q < gend && q - gstart < 19; q++)
            g = g * 10 + (uint64_t)(buf[q] - '0');
        *num_out = num;
        *gen_out = (int64_t)g;
        return s;
    }
    return -1;
}

/* Where a dictionary-only object ends when its "endobj" is missing or
 * belongs to a later object: just past the ">>" that closes the dictionary
 * at p, found by a walk that counts "<<" and ">>" and skips literal strings
 * (a ">>" inside a string does not close anything). Hex strings, names and
 * comments are passed byte by byte. e is the first "endobj" after p. */
static int64_t dict_end_rule(scan_ctx *c, int64_t p, int64_t e, int64_t *closed)
{
    const uint8_t *buf = c->buf;
    int64_t len = c->len;
    *closed = -1;
    if (e > 0 && e <= p + 1)
        return e;
    if (!c->plain) {
        /* The walk's result matters only when no "endobj" was found or
         * another "obj" keyword stands before it; and it can end only at a
         * ">>" before the limit. Both are looked up before walking. */
        if (e > 0) {
            int64_t g0 = memo_first(&c->objkw, buf, len, p);
            if (g0 < 0 || g0 >= e)
                return e;
        }
        int64_t lim0 = e > 0 ? e : len;
        int64_t cl = memo_first(&c->close, buf, len, p);
        if (cl < 0 || cl + 1 >= lim0)
            return e;
    }
    int64_t limit = e > 0 ? e : len;
    int64_t kend = -1;
    int known = c->plain ? -1 : walk_lookup(&c->walk, buf, len, p, limit, &kend);
    if (known < 0) {
        /* The index could not be had: the call's answer is "out of memory"
         * now, and reading to the limit from every header would only make
         * it late. */
        if (out_of_memory())
            return e;
        kend = walk_plain(buf, p, limit);
        known = kend >= 0;
    }
    if (!known)
        return e;
    int64_t d = kend + 2;
    *closed = d;
    int64_t g = c->plain ? find_kw(buf, len, d, "obj") : memo_first(&c->objkw, buf, len, d);
    if (e < 0 || (g > 0 && g < e))
        return d;
    return e;
}

static int64_t flex(scan_ctx *c, int64_t s)
{
    return memo_first(&c->endobj, c->buf, c->len, s);
}

/* Where an object's dictionary opens when stray high bytes stand between
 * "obj" and its "<<" (a damaged file; the repair writes the object without
 * them, and the next reading must find the same dictionary): the "<<", or
 * the last high byte before it (the damaged opener the sanitizer mends).
 * Any other text after "obj" is returned as it stands. */
static int64_t dict_opener(const uint8_t *buf, int64_t len, int64_t p)
{
    int64_t q = p;
    while (q < len && q - p < MAX_OPENER_JUNK && buf[q] >= 0x80)
        q++;
    if (q == p || q - p >= MAX_OPENER_JUNK)
        return p;
    int64_t d = skip_ws(buf, q, len);
    if (d == q && d < len && buf[d] == '<')
        return q - 1; /* the last high byte before "<", as a single one stands */
    if (d + 1 < len && buf[d] == '<' && buf[d + 1] == '<')
        return d;
    return p;
}

/* Try the "obj" keyword at i; append a record when a header is accepted
 * and the object's end is found. */
static void try_header(scan_ctx *c, int64_t i)
{
    const uint8_t *buf = c->buf;
    int64_t len = c->len;
    int64_t num = 0, gen = 0;
    int64_t h = parse_obj_head(buf, i, &num, &gen);
    if (h < 0)
        h = glued_head(c, i, &num, &gen);
    if (h < 0) {
        h = stray_head(c, i, &num, &gen);
        if (h < 0)
            return;
    }
    if (!c->heads_lost && !list_push(&c->heads, &c->nheads, &c->heads_cap, h))
        c->heads_lost = 1;
    objrec r = objrec_blank();
    r.num = num;
    r.gen = gen;
    r.hdr_off = h;
    int64_t closed = -1;
    int64_t p = dict_opener(buf, len, skip_ws(buf, i + 3, len));
    if (p < len && (buf[p] == '<' || (buf[p] >= 0x80 && p + 1 < len && buf[p + 1] == '<'))) {
        r.dict_off = p;
        int64_t e1 = flex(c, p);
        int64_t s = memo_stream_kw(&c->stream, buf, len, p, e1 > 0 ? e1 : len);
        r.stream_off = s;
        if (s > 0)
            r.endobj_off = flex(c, s);
        else
            r.endobj_off = dict_end_rule(c, p, e1, &closed);
    } else {
        r.endobj_off = flex(c, i + 3);
    }
    if (r.endobj_off >= 0) {
        r.end_off = r.endobj_off + 6;
    } else if (r.dict_off >= 0) {
        /* No "endobj" anywhere after it (a file cut short, an update that
         * lost its keywords): the object runs to the end of the file, and
         * the next header, when there is one, ends it (bound_spans). */
        r.endobj_off = r.end_off = len;
    } else {
        return;
    }
    int32_t before = c->t->count;
    objvec_push(c->t, &r);
    if (c->t->count == before || c->closes_lost)
        return;
    int64_t n = c->ncloses, cap = c->closes_cap;
    if (!list_push(&c->closes, &n, &cap, closed))
        c->closes_lost = 1;
    c->ncloses = (int32_t)n;
    c->closes_cap = (int32_t)cap;
}

/* The header that follows the one at own in the file: the least header
 * start above it, or -1. Headers are read in the file order of their "obj"
 * keywords, and a header lies between its keyword and the previous one, so
 * the list is ascending and the records visit it in order: *at walks it
 * once. The plain reading looks at every header. */
static int64_t next_header(const scan_ctx *c, int64_t own, int64_t *at)
{
    if (!c->plain) {
        while (*at < c->nheads && c->heads[*at] <= own)
            (*at)++;
        return *at < c->nheads ? c->heads[*at] : -1;
    }
    int64_t best = -1;
    for (int64_t j = 0; j < c->nheads; j++) {
        int64_t h = c->heads[j];
        if (h > own && (best < 0 || h < best))
            best = h;
    }
    return best;
}

/* Whether position h, walking from p, lies inside a literal string
 * (nested parentheses, backslash escapes). */
static int in_string_at(const uint8_t *buf, int64_t p, int64_t h)
{
    int64_t k = p;
    while (k < h) {
        if (buf[k] != '(') {
            k++;
            continue;
        }
        int64_t depth = 1;
        for (k++; depth > 0; k++) {
            if (k >= h)
                return 1;
            if (buf[k] == '\\')
                k++;
            else if (buf[k] == '(')
                depth++;
            else if (buf[k] == ')')
                depth--;
        }
    }
    return 0;
}

/* An object whose "endobj" is missing takes the next one found, which
 * belongs to a later object; its text then ends where the next object's
 * header begins, so that no two texts overlap. Kept as they are: a
 * dictionary whose walk closes past that header, the header standing in
 * one of its strings, and a stream object whose keyword comes before it
 * (its data are measured next, and may hold headers of their own). A
 * stream keyword past the next header is another object's. The strings
 * are read from the dictionary to the next header only, so the work stays
 * within the object's own bytes. */
static void bound_spans(scan_ctx *c)
{
    objvec *t = c->t;
    int32_t n = t->count;
    if (c->heads_lost)
        return;
    int64_t at = 0;
    for (int32_t i = 0; i < n; i++) {
        objrec *r = &t->items[i];
        int64_t h = next_header(c, r->hdr_off, &at);
        if (h < 0 || h >= r->endobj_off)
            continue;
        if (r->stream_off > 0) {
            if (r->stream_off < h)
                continue;
            r->stream_off = -1;
        } else if (r->dict_off >= 0) {
            int64_t closed = !c->closes_lost && i < c->ncloses ? c->closes[i] : -1;
            if (closed > h && in_string_at(c->buf, r->dict_off, h))
                continue;
        }
        r->endobj_off = h;
        r->end_off = h;
    }
}

static void scan_pass1_run(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x, int plain)
{
    if (len < 4)
        return;
    scan_ctx c;
    c.buf = buf;
    c.len = len;
    c.t = t;
    c.x = x;
    c.plain = plain;
    c.endobj = memo_make(MEMO_ENDOBJ_FLEX, nullptr, plain);
    c.objkw = memo_make(MEMO_KW, "obj", plain);
    c.close = memo_make(MEMO_DICT_CLOSE, nullptr, plain);
    c.stream = stream_memo_make(plain);
    memset(&c.walk, 0, sizeof c.walk);
    c.closes = nullptr;
    c.ncloses = c.closes_cap = 0;
    c.closes_lost = 0;
    c.heads = nullptr;
    c.nheads = c.heads_cap = 0;
    c.heads_lost = 0;
    int32_t first = t->count;
    if (plain) {
        for (int64_t i = 0; i <= len - 4; i++)
            if (kw_at(buf, i, len, "obj"))
                try_header(&c, i);
        if (first == 0)
            bound_spans(&c);
        qv_free(c.closes);
        qv_free(c.heads);
        return;
    }
    /* "obj" at i means a "j" at i + 2, a rare letter: skip to each one.
     * The keyword may start at len - 4 at the latest. */
    int64_t q = 2;
    while (q <= len - 2) {
        const uint8_t *hit = (const uint8_t *)memchr(buf + q, 'j', (size_t)(len - 1 - q));
        if (!hit)
            break;
        q = hit - buf;
        int64_t i = q - 2;
        if (buf[i] == 'o' && buf[i + 1] == 'b' && kw_at_len(buf, i, len, "obj", 3)) {
            try_header(&c, i);
            if (out_of_memory())
                break;
        }
        q++;
    }
    walk_index_free(&c.walk);
    if (first == 0)
        bound_spans(&c);
    qv_free(c.closes);
    qv_free(c.heads);
}

void scan_pass1(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x)
{
    scan_pass1_run(buf, len, t, x, 0);
}

#ifdef QUARVEL_TESTING
void scan_pass1_plain(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x)
{
    scan_pass1_run(buf, len, t, x, 1);
}
#endif
