/* The checker's dictionary byte scan: binary garbage in the dictionary of
 * an object found in the file. A dictionary holds PDF syntax, so a high
 * byte or a control byte other than the white space HT, LF, FF and CR
 * inside "<< >>" has no place there (NUL counts as white space and DEL is
 * let pass); a ">>" with no open "<<", or a "<<" still open where the
 * dictionary's region ends, is garbage as well. Bytes outside every
 * "<< >>" are not judged, so a damaged opener counts only through the
 * imbalance it leaves. Strings are stepped over: a literal string (its
 * parentheses nest, a backslash takes the byte after it) and a hexadecimal
 * string (from a lone "<" to its ">") hold text, not syntax, so the high
 * bytes of "(Microsoft\xAE Word)" and the NUL and control bytes of a UTF-16
 * string are not garbage, and brackets inside them count for nothing.
 *
 * A dictionary that passes the byte scan is garbage as well when a token
 * that is no name stands where a key must stand (see flag_stray_tokens).
 *
 * The region runs from the dictionary to the stream keyword, or else to
 * "endobj". Where objects lack their "endobj", or where many object
 * headers stand inside one open dictionary, the regions of many objects
 * overlap, and walking each of them would cost the square of the file.
 * So all regions are judged in one sweep over the bytes.
 *
 * Why one sweep suffices: a walk pairs brackets only inside a run of one
 * bracket byte ("<<<<" or ">>>"), so every walk that reaches a byte that
 * is no bracket, or the first byte of a run, or the end of the file,
 * reaches it (a walk entering a run of L bytes at its first byte takes
 * L/2 pairs and, for odd L, one lone bracket, and leaves at the run's end).
 * At these meeting points the depth of any walk is the depth G of one
 * running count taken from the sweep's start, minus a constant of that
 * walk, its base. A walk
 *   - meets garbage at a judged byte exactly when G > base there,
 *   - goes below 0 exactly when G < base at the end of a run of ">",
 *   - ends in balance exactly when G == base where its region ends.
 * Walks that start inside a run or end inside one are counted by hand for
 * that run. The open walks are kept sorted by base (each one joins with a
 * base no lower than all others), so the walks that a garbage byte
 * condemns are the lowest ones and those that a run of ">" condemns are
 * the highest ones: each walk is added and taken out once. The plain walk
 * per region stays for g_check_literal.
 *
 * Strings: the walks of one count read the same strings, since they read
 * the same bytes from the same state. A walk that starts where that
 * reading is inside a string reads its own way from there: it is walked by
 * hand up to where the reading's string ends and, when it stands there in
 * the same state (outside strings, at that step), it joins the count with
 * its depth; otherwise it is walked by hand to its end. When no walk of
 * the count reaches the string's end, they are all judged at once (their
 * depth no longer changes) and the count starts afresh with the new walk.
 * A walk that starts inside a run of "<" an odd number of bytes from its
 * end, unlike the count, reads a lone "<" differently and is walked by
 * hand.
 */
#include <emmintrin.h>
#include <stdlib.h>

#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "check/check.h"

static int is_garbage_byte(uint8_t c)
{
    if (c >= 0x80)
        return 1;
    return c >= 0x01 && c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
}

/* The first byte in [i, stop) that is a bracket byte, "(" or garbage, or
 * stop; sixteen bytes a step. A signed compare below 0x20 takes in the high
 * bytes and the control bytes, of which NUL, HT, LF, FF and CR are let go. */
static int64_t next_notable(const uint8_t *buf, int64_t i, int64_t stop)
{
    const __m128i ctl = _mm_set1_epi8(0x20), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    const __m128i op = _mm_set1_epi8('(');
    const __m128i nul = _mm_setzero_si128(), ht = _mm_set1_epi8(0x09), lf = _mm_set1_epi8(0x0A);
    const __m128i ff = _mm_set1_epi8(0x0C), cr = _mm_set1_epi8(0x0D);
    while (stop - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(buf + i));
        __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, ht)),
                                  _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, ff)),
                                               _mm_cmpeq_epi8(v, cr)));
        __m128i bad = _mm_andnot_si128(ws, _mm_cmplt_epi8(v, ctl));
        __m128i hit = _mm_or_si128(_mm_or_si128(bad, _mm_cmpeq_epi8(v, op)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
        int m = _mm_movemask_epi8(hit);
        if (m)
            return i + __builtin_ctz((unsigned)m);
        i += 16;
    }
    while (i < stop && buf[i] != '<' && buf[i] != '>' && buf[i] != '(' && !is_garbage_byte(buf[i]))
        i++;
    return i;
}

/* The region of a file object's dictionary, or 0 when it has none. */
static int region_of(int64_t len, const objrec *r, int64_t *start, int64_t *end)
{
    if (r->in_objstm || r->dict_off < 0)
        return 0;
    int64_t e = r->stream_off > 0 ? r->stream_off : r->endobj_off > 0 ? r->endobj_off : len;
    if (e > len)
        e = len;
    if (r->dict_off >= e)
        return 0;
    *start = r->dict_off;
    *end = e;
    return 1;
}

enum { LEX_NORMAL = 0, LEX_LITERAL = 1, LEX_HEX = 2 };

/* Where a walk stands: its position, depth, and string state. */
struct walk_pos {
    int64_t k;
    int64_t depth;
    int64_t nest;   /* open parentheses inside a literal string */
    int mode;
};

/* Step the walk of a region ending at end from *w until it stands at or
 * past stop (stop <= end); 1 when it meets garbage (*w is then left
 * where it met it). */
static int walk_steps(const uint8_t *buf, int64_t end, int64_t stop, walk_pos *w)
{
    int64_t k = w->k, depth = w->depth, nest = w->nest;
    int mode = w->mode, bad = 0;
    while (k < stop) {
        uint8_t c = buf[k];
        if (mode == LEX_LITERAL) {
            if (c == '\\') {
                k += 2;
                continue;
            }
            if (c == '(')
                nest++;
            else if (c == ')' && --nest == 0)
                mode = LEX_NORMAL;
            k++;
        } else if (mode == LEX_HEX) {
            if (c == '>')
                mode = LEX_NORMAL;
            k++;
        } else if (c == '(') {
            mode = LEX_LITERAL;
            nest = 1;
            k++;
        } else if (k + 1 < end && c == '<' && buf[k + 1] == '<') {
            depth++;
            k += 2;
        } else if (k + 1 < end && c == '>' && buf[k + 1] == '>') {
            if (--depth < 0) {
                bad = 1;
                break;
            }
            k += 2;
        } else if (c == '<') {
            mode = LEX_HEX;
            k++;
        } else {
            if (depth > 0 && is_garbage_byte(c)) {
                bad = 1;
                break;
            }
            k++;
        }
    }
    *w = walk_pos{k, depth, nest, mode};
    return bad;
}

/* Walk [k, end) from depth 0 outside strings; 1 on garbage. */
static int walk(const uint8_t *buf, int64_t k, int64_t end)
{
    walk_pos w{k, 0, 0, LEX_NORMAL};
    return walk_steps(buf, end, end, &w) || w.depth != 0;
}

/* Where a string read from i in mode (literal with nest open parentheses,
 * esc when the byte at i is escaped, or hexadecimal) ends: the position
 * after its closing byte, or len + 1 when the bytes end first. */
static int64_t string_exit(const uint8_t *buf, int64_t len, int64_t i, int mode, int64_t nest, int esc)
{
    static const uint8_t in_literal[] = {'\\', '(', ')'}, in_hex[] = {'>'};
    if (mode == LEX_HEX) {
        int64_t p = (int64_t)first_of(buf, (uint64_t)i, (uint64_t)len, in_hex, 1, 0);
        return p < len ? p + 1 : len + 1;
    }
    for (int64_t k = esc ? i + 1 : i;; k++) {
        k = (int64_t)first_of(buf, (uint64_t)k, (uint64_t)len, in_literal, 3, 0);
        if (k >= len)
            return len + 1;
        if (buf[k] == '\\')
            k++;
        else if (buf[k] == '(')
            nest++;
        else if (--nest == 0)
            return k + 1;
    }
}

/* A region and the state of its walk in the sweep. */
struct region {
    int64_t start;
    int64_t end;
    int64_t base;     /* while open: depth of the walk = G - base */
    int32_t idx;      /* table index */
    int32_t state;
    int32_t garbage;
};

static int by_start(const void *a, const void *b, void *)
{
    const region *x = (const region *)a, *y = (const region *)b;
    if (x->start != y->start)
        return x->start < y->start ? -1 : 1;
    return x->idx < y->idx ? -1 : x->idx > y->idx;
}

/* A dictionary whose bytes pass the byte scan can still hold a token that
 * is no name where a key must stand (printable garbage between entries,
 * "/Parent 2 0 R 7:; W /MediaBox"), or a word that lost its "/": that is
 * garbage too. It is judged as the repair drops or mends it, so a
 * dictionary the repair writes passes; the same reading notes keys
 * written twice and misspelt names into m. Regions
 * that overlap another are left to the byte scan, so no byte is read
 * twice; dead dictionaries are left as the repair leaves them. */
static void flag_stray_tokens(const uint8_t *buf, int64_t len, const objvec *t, uint8_t *flag, mend_list *m)
{
    int32_t n = 0;
    int64_t s, e;
    for (int32_t i = 0; i < t->count; i++)
        n += region_of(len, &t->items[i], &s, &e);
    if (n == 0)
        return;
    region *k = (region *)qv_calloc((size_t)n, sizeof(region));
    if (!k)
        return;
    n = 0;
    for (int32_t i = 0; i < t->count; i++)
        if (region_of(len, &t->items[i], &s, &e)) {
            k[n].start = s;
            k[n].end = e;
            k[n++].idx = i;
        }
    sort_records(k, (size_t)n, sizeof(region), by_start, nullptr);
    int64_t reach = -1;
    for (int32_t i = 0; i < n; i++) {
        int alone = k[i].start >= reach && (i + 1 == n || k[i + 1].start >= k[i].end);
        if (k[i].end > reach)
            reach = k[i].end;
        if (!alone || flag[k[i].idx])
            continue;
        const uint8_t *r = buf + k[i].start;
        int64_t rl = k[i].end - k[i].start;
        int64_t cut = dict_cut_end(r, rl);
        if (cut <= 0 || dict_is_dead((const char *)r, cut))
            continue;
        if (m ? mend_note_dict(m, t->items[k[i].idx].num, r, cut, 1) : dict_has_stray_token(r, cut))
            flag[k[i].idx] = 1;
    }
    qv_free(k);
}

static void add_issue(issue_list *il, const objrec *r)
{
    issue_add(il, "binary garbage in obj %d dict", (int32_t)r->num);
}

/* One walk per region, in table order, until the issues are full. */
static void check_plain(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il, mend_list *m)
{
    uint8_t *flag = (uint8_t *)qv_calloc((size_t)t->count + 1, 1);
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++) {
        int64_t s, e;
        int bad = region_of(len, &t->items[i], &s, &e) && walk(buf, s, e);
        if (flag)
            flag[i] = (uint8_t)bad;
        else if (bad)
            add_issue(il, &t->items[i]);
    }
    if (!flag)
        return;
    flag_stray_tokens(buf, len, t, flag, m);
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++)
        if (flag[i])
            add_issue(il, &t->items[i]);
    qv_free(flag);
}

enum { WALK_WAITING = 0, WALK_OPEN = 1, WALK_DONE = 2 };

/* A region's end with its place in the start order. */
struct endkey {
    int64_t end;
    int32_t i;
};

/* The open walks, sorted by base from head to tail; walks that ended by
 * their region stay in place until they reach an end of the queue. open
 * counts the walks still open. */
struct openq {
    int32_t *at;
    int32_t head;
    int32_t tail;
    int32_t open;
};

static void finish(openq *q, region *r, int garbage)
{
    if (r->state == WALK_OPEN)
        q->open--;
    r->state = WALK_DONE;
    r->garbage = garbage;
}

/* A garbage byte where the count is g: walks deeper than 0 are condemned. */
static void condemn_low(openq *q, region *rg, int64_t g)
{
    while (q->head < q->tail) {
        region *r = &rg[q->at[q->head]];
        if (r->state == WALK_OPEN) {
            if (r->base >= g)
                return;
            finish(q, r, 1);
        }
        q->head++;
    }
}

/* The count fell to g after ">>": walks below 0 are condemned. */
static void condemn_high(openq *q, region *rg, int64_t g)
{
    while (q->head < q->tail) {
        region *r = &rg[q->at[q->tail - 1]];
        if (r->state == WALK_OPEN) {
            if (r->base <= g)
                return;
            finish(q, r, 1);
        }
        q->tail--;
    }
}

static void open_walk(openq *q, region *rg, int32_t i, int64_t base)
{
    rg[i].state = WALK_OPEN;
    rg[i].base = base;
    q->at[q->tail++] = i;
    q->open++;
}

/* Put walk i into the count at the place its base takes in the order;
 * the queue has room for it. */
static void join_walk(openq *q, region *rg, int32_t i, int64_t base)
{
    int32_t lo = q->head, hi = q->tail;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (rg[q->at[mid]].base <= base)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (int32_t k = q->tail; k > lo; k--)
        q->at[k] = q->at[k - 1];
    q->tail++;
    q->at[lo] = i;
    rg[i].state = WALK_OPEN;
    rg[i].base = base;
    q->open++;
}

/* The walks waiting for the count's string to end, with their depth. */
struct pending {
    int32_t *idx;
    int64_t *depth;
    int32_t n;
    int64_t at;       /* where the count's string ends */
};

/* Judge every region; rg[0..n) sorted by start, order[0..n) the same
 * regions by end; qroom and pend have room for n. */
/* The next place the sweep must stop at: the next walk's start, the next
 * walk's end, and (when pend is given) where the count's string ends. */
static int64_t next_meeting(int64_t len, const region *rg, int32_t sp, int32_t n, const endkey *order, int32_t ep,
                            const pending *pend)
{
    int64_t stop = len;
    if (sp < n && rg[sp].start < stop)
        stop = rg[sp].start;
    if (order[ep].end < stop)
        stop = order[ep].end;
    if (pend && pend->n > 0 && pend->at < stop)
        stop = pend->at;
    return stop;
}

static void sweep(const uint8_t *buf, int64_t len, region *rg, const endkey *order, int32_t n,
                  int32_t *qroom, pending *pend)
{
    openq q{qroom, 0, 0, 0};
    int32_t sp = 0, ep = 0;
    /* The count's string state, and the furthest end of a walk it holds. */
    int mode = LEX_NORMAL, esc = 0;
    int64_t nest = 0, exit_at = -1, far_end = 0;
    pend->n = 0;
    /* Begin at the run holding the first start, so the count meets every
     * walk. */
    int64_t i = rg[0].start;
    if (buf[i] == '<' || buf[i] == '>')
        while (i > 0 && buf[i - 1] == buf[i])
            i--;
    int64_t g = 0;
    for (;;) {
        /* i is a meeting point: every walk started before i is here. */
        while (ep < n && order[ep].end == i) {
            region *r = &rg[order[ep++].i];
            if (r->state == WALK_OPEN)
                finish(&q, r, g != r->base);
        }
        if (pend->n > 0 && i == pend->at) {
            /* The count's string ended here: the walks that stand here
             * outside strings as well join it. */
            for (int32_t k = 0; k < pend->n; k++)
                if (rg[pend->idx[k]].state == WALK_WAITING) {
                    join_walk(&q, rg, pend->idx[k], g - pend->depth[k]);
                    if (rg[pend->idx[k]].end > far_end)
                        far_end = rg[pend->idx[k]].end;
                }
            pend->n = 0;
        }
        if (ep == n || i >= len)
            break;
        if (q.open == 0 && pend->n == 0) {
            mode = LEX_NORMAL;
            esc = 0;
            exit_at = -1;
            far_end = 0;
            /* No walk is open, so nothing before the next start matters:
             * go to the run that holds it. The regions ending on the way
             * all started before and are judged. */
            if (sp == n)
                break;
            int64_t to = rg[sp].start;
            uint8_t c = buf[to];
            if (c == '<' || c == '>')
                while (to > i && buf[to - 1] == c)
                    to--;
            if (to > i) {
                while (ep < n && order[ep].end < to)
                    ep++;
                i = to;
                continue;
            }
        }
        while (sp < n && rg[sp].start == i) {
            region *r = &rg[sp++];
            if (mode != LEX_NORMAL && pend->n == 0) {
                if (exit_at < 0)
                    exit_at = string_exit(buf, len, i, mode, nest, esc);
                if (exit_at >= far_end) {
                    /* No walk of the count leaves the string: nothing
                     * changes their depth before their ends. */
                    for (int32_t k = q.head; k < q.tail; k++)
                        if (rg[q.at[k]].state == WALK_OPEN)
                            finish(&q, &rg[q.at[k]], g != rg[q.at[k]].base);
                    q.head = q.tail;
                    mode = LEX_NORMAL;
                    esc = 0;
                    exit_at = -1;
                    far_end = 0;
                }
            }
            if (mode == LEX_NORMAL) {
                open_walk(&q, rg, (int32_t)(r - rg), g);
                if (r->end > far_end)
                    far_end = r->end;
                continue;
            }
            if (exit_at < 0)
                exit_at = string_exit(buf, len, i, mode, nest, esc);
            walk_pos w{i, 0, 0, LEX_NORMAL};
            int64_t upto = exit_at < r->end ? exit_at : r->end;
            if (walk_steps(buf, r->end, upto, &w)) {
                r->state = WALK_DONE;
                r->garbage = 1;
            } else if (upto == r->end) {
                r->state = WALK_DONE;
                r->garbage = w.depth != 0;
            } else if (w.k == exit_at && w.mode == LEX_NORMAL) {
                pend->at = exit_at;
                pend->idx[pend->n] = (int32_t)(r - rg);
                pend->depth[pend->n++] = w.depth;
            } else {
                r->state = WALK_DONE;
                r->garbage = walk_steps(buf, r->end, r->end, &w) || w.depth != 0;
            }
        }
        uint8_t c = buf[i];
        if (mode == LEX_LITERAL) {
            /* Up to the next byte that moves the string's state, a start
             * or an end. */
            static const uint8_t in_literal[] = {'\\', '(', ')'};
            if (esc) {
                esc = 0;
                i++;
                continue;
            }
            int64_t stop = next_meeting(len, rg, sp, n, order, ep, pend);
            int64_t p = (int64_t)first_of(buf, (uint64_t)i, (uint64_t)stop, in_literal, 3, 0);
            if (p >= stop) {
                i = stop;
                continue;
            }
            if (buf[p] == '\\')
                esc = 1;
            else if (buf[p] == '(')
                nest++;
            else if (--nest == 0) {
                mode = LEX_NORMAL;
                exit_at = -1;
            }
            i = p + 1;
            continue;
        }
        if (mode == LEX_HEX) {
            static const uint8_t in_hex[] = {'>'};
            int64_t stop = next_meeting(len, rg, sp, n, order, ep, pend);
            int64_t p = (int64_t)first_of(buf, (uint64_t)i, (uint64_t)stop, in_hex, 1, 0);
            if (p >= stop) {
                i = stop;
                continue;
            }
            mode = LEX_NORMAL;
            exit_at = -1;
            i = p + 1;
            continue;
        }
        if (c == '(') {
            mode = LEX_LITERAL;
            nest = 1;
            i++;
            continue;
        }
        if (c != '<' && c != '>') {
            /* Up to the next bracket, start or end, garbage condemning
             * the walks deeper than 0. */
            int64_t stop = next_meeting(len, rg, sp, n, order, ep, nullptr);
            /* Only garbage matters on the way; the bytes between are
             * skipped. */
            for (;;) {
                if (is_garbage_byte(c))
                    condemn_low(&q, rg, g);
                i = next_notable(buf, i + 1, stop);
                if (i >= stop)
                    break;
                c = buf[i];
                if (c == '<' || c == '>' || c == '(')
                    break;
            }
            continue;
        }
        /* A run [i, b) of one bracket byte. */
        int64_t b = i + 1;
        while (b < len && buf[b] == c)
            b++;
        int64_t pairs = (b - i) / 2;
        int32_t inner = sp;
        /* Walks starting inside the run: by hand up to the run's end or
         * their own. */
        for (; sp < n && rg[sp].start < b; sp++) {
            region *r = &rg[sp];
            int64_t stop = r->end < b ? r->end : b;
            int64_t k = (stop - r->start) / 2;
            if (r->end <= b)
                finish(&q, r, k != 0);
            else if (c == '>' && k > 0)
                finish(&q, r, 1);
            else if (c == '<' && ((b - r->start) & 1) != ((b - i) & 1))
                finish(&q, r, walk(buf, r->start, r->end)); /* its lone "<" is elsewhere */
        }
        /* Walks ending inside the run, open at its first byte. */
        while (ep < n && order[ep].end < b) {
            region *r = &rg[order[ep++].i];
            if (r->state != WALK_OPEN)
                continue;
            int64_t d = g - r->base;
            int64_t k = (r->end - i) / 2;
            finish(&q, r, c == '<' ? d + k != 0 : d - k != 0);
        }
        if (c == '<') {
            g += pairs;
            if ((b - i) & 1)
                mode = LEX_HEX; /* the run's last "<" stands alone */
        } else {
            g -= pairs;
            condemn_high(&q, rg, g);
        }
        /* The walks from inside the run join at b with the depth they
         * gathered; later starts gathered less, so the bases rise. */
        for (int32_t j = inner; j < sp; j++)
            if (rg[j].state == WALK_WAITING) {
                open_walk(&q, rg, j, c == '<' ? g - (b - rg[j].start) / 2 : g);
                if (rg[j].end > far_end)
                    far_end = rg[j].end;
            }
        i = b;
    }
}

static int by_end(const void *a, const void *b, void *)
{
    const endkey *x = (const endkey *)a, *y = (const endkey *)b;
    if (x->end != y->end)
        return x->end < y->end ? -1 : 1;
    return x->i < y->i ? -1 : x->i > y->i;
}

void check_dict_bytes(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il, mend_list *m)
{
    if (il->count >= MAX_ISSUES)
        return;
    if (g_check_literal)
        return check_plain(buf, len, t, il, m);
    int32_t n = 0;
    int64_t s, e;
    for (int32_t i = 0; i < t->count; i++)
        n += region_of(len, &t->items[i], &s, &e);
    if (n == 0)
        return;
    region *rg = (region *)qv_malloc((size_t)n * sizeof(region));
    endkey *order = (endkey *)qv_malloc((size_t)n * sizeof(endkey));
    int32_t *qroom = (int32_t *)qv_malloc((size_t)n * sizeof(int32_t));
    uint8_t *flag = (uint8_t *)qv_calloc((size_t)t->count, 1);
    pending pend{(int32_t *)qv_malloc((size_t)n * sizeof(int32_t)), (int64_t *)qv_malloc((size_t)n * sizeof(int64_t)),
                 0, -1};
    if (!rg || !order || !qroom || !flag || !pend.idx || !pend.depth) {
        qv_free(rg);
        qv_free(order);
        qv_free(qroom);
        qv_free(flag);
        qv_free(pend.idx);
        qv_free(pend.depth);
        return check_plain(buf, len, t, il, m);
    }
    n = 0;
    for (int32_t i = 0; i < t->count; i++)
        if (region_of(len, &t->items[i], &s, &e))
            rg[n++] = region{s, e, 0, i, WALK_WAITING, 0};
    sort_records(rg, (size_t)n, sizeof(region), by_start, nullptr);
    for (int32_t i = 0; i < n; i++)
        order[i] = endkey{rg[i].end, i};
    sort_records(order, (size_t)n, sizeof(endkey), by_end, nullptr);
    sweep(buf, len, rg, order, n, qroom, &pend);
    for (int32_t i = 0; i < n; i++)
        flag[rg[i].idx] = (uint8_t)rg[i].garbage;
    flag_stray_tokens(buf, len, t, flag, m);
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++)
        if (flag[i])
            add_issue(il, &t->items[i]);
    qv_free(rg);
    qv_free(order);
    qv_free(qroom);
    qv_free(flag);
    qv_free(pend.idx);
    qv_free(pend.depth);
}
