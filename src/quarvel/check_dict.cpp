/* The checker's dictionary byte scan: binary garbage in the dictionary of
 * an object found in the file. A dictionary holds PDF syntax, so a high
 * byte or a control byte other than the white space HT, LF, FF and CR
 * inside "<< >>" has no place there (NUL counts as white space and DEL is
 * let pass); a ">>" with no open "<<", or a "<<" still open where the
 * dictionary's region ends, is garbage as well. Bytes outside every
 * "<< >>" are not judged, so a damaged opener counts only through the
 * imbalance it leaves.
 *
 * The region runs from the dictionary to the stream keyword, or else to
 * "endobj". Where objects lack their "endobj", the regions of many objects
 * can run on to one far keyword, and walking each of them would cost the
 * square of the file. Two walks that stand at the same byte, at depth 0,
 * bound for the same end, go on alike, so the regions are walked from the
 * last start backwards, and a walk that reaches the start of a region
 * already judged (same end, depth 0) takes its verdict. The plain walk per
 * region stays for g_check_literal.
 */
#include <stdlib.h>

#include "internal.h"

static int is_garbage_byte(uint8_t c)
{
    if (c >= 0x80)
        return 1;
    return c >= 0x01 && c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
}

/* A region judged or to be judged. */
struct region {
    int64_t start;
    int64_t end;
    int32_t idx;      /* table index */
    int32_t garbage;
};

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

/* Walk [k, end) from depth 0. judged[0..n) are regions sorted by start,
 * all starting after k or at it, whose verdicts are known. */
static int walk(const uint8_t *buf, int64_t k, int64_t end, const region *judged, int32_t n)
{
    int64_t depth = 0;
    int32_t c = 0;
    while (k < end) {
        if (depth == 0 && c < n) {
            while (c < n && judged[c].start < k)
                c++;
            for (int32_t j = c; j < n && judged[j].start == k; j++)
                if (judged[j].end == end)
                    return judged[j].garbage;
        }
        if (k + 1 < end && buf[k] == '<' && buf[k + 1] == '<') {
            depth++;
            k += 2;
        } else if (k + 1 < end && buf[k] == '>' && buf[k + 1] == '>') {
            if (--depth < 0)
                return 1;
            k += 2;
        } else {
            if (depth > 0 && is_garbage_byte(buf[k]))
                return 1;
            k++;
        }
    }
    return depth != 0;
}

static int region_cmp(const void *a, const void *b)
{
    const region *x = (const region *)a, *y = (const region *)b;
    if (x->start != y->start)
        return x->start < y->start ? -1 : 1;
    return x->idx < y->idx ? -1 : x->idx > y->idx;
}

static void add_issue(issue_list *il, const objrec *r)
{
    issue_add(il, "binary garbage in obj %d dict", (int32_t)r->num);
}

/* One walk per region, in table order, until the issues are full. */
static void check_plain(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il)
{
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++) {
        int64_t s, e;
        if (region_of(len, &t->items[i], &s, &e) && walk(buf, s, e, nullptr, 0))
            add_issue(il, &t->items[i]);
    }
}

void check_dict_bytes(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il)
{
    if (il->count >= MAX_ISSUES)
        return;
    if (g_check_literal)
        return check_plain(buf, len, t, il);
    int32_t n = 0;
    int64_t s, e;
    for (int32_t i = 0; i < t->count; i++)
        n += region_of(len, &t->items[i], &s, &e);
    region *rg = (region *)qv_malloc((size_t)(n ? n : 1) * sizeof(region));
    uint8_t *flag = (uint8_t *)qv_calloc((size_t)(t->count ? t->count : 1), 1);
    if (!rg || !flag) {
        qv_free(rg);
        qv_free(flag);
        return check_plain(buf, len, t, il);
    }
    n = 0;
    for (int32_t i = 0; i < t->count; i++)
        if (region_of(len, &t->items[i], &s, &e))
            rg[n++] = region{s, e, i, 0};
    qsort(rg, (size_t)n, sizeof(region), region_cmp);
    for (int32_t i = n - 1; i >= 0; i--) {
        rg[i].garbage = walk(buf, rg[i].start, rg[i].end, rg + i + 1, n - i - 1);
        flag[rg[i].idx] = (uint8_t)rg[i].garbage;
    }
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++)
        if (flag[i])
            add_issue(il, &t->items[i]);
    qv_free(rg);
    qv_free(flag);
}
