/* Objects that no written text names, left out of the output.
 *
 * The prune before the writer judges the texts as they were read. The
 * writer then changes some of them: a dictionary is cut at its closing
 * ">>", a /Kids entry that would make a reader meet a node twice goes, a
 * reference to an object that is not written becomes null. What only such
 * a text named is then named by nothing in the output, and the next repair
 * of the output would drop it, so the output would not be a fixed point of
 * the repair. Here the same rule as the prune's (an object stays while some
 * object that stays names it; the root and the information dictionary
 * always stay) is applied to the texts as they will be written, until
 * nothing more goes: a chain of any length goes whole in one run.
 *
 * A stream's references are those of its dictionary as written and of the
 * data bytes written (the next repair reads them both; its /Length is the
 * measured number and names nothing), not of bytes past the data that
 * the first reading took into the object.
 */
#include <string.h>
#include "alloc.h"
#include "input.h"
#include "table.h"
#include "select/select.h"
#include "write/write.h"

/* The references of every record, read once: those naming a number up to
 * maxnum, in one array (a record's run at [start[i], start[i + 1])), as
 * 32-bit numbers. A list of its own for each record would cost a block
 * and its slack for each of half a million records. */
namespace {
struct named_refs {
    int32_t *nums;   /* owned */
    int64_t used, cap;
    int64_t *start;  /* by kept index, n + 1 of them; owned */
};
}

static void refs_release(named_refs *g)
{
    qv_free(g->nums);
    qv_free(g->start);
}

/* Append the in-range numbers of refs[0..n); 0 out of memory. */
static int refs_keep(named_refs *g, const int64_t *refs, int32_t n, int64_t maxnum)
{
    for (int32_t k = 0; k < n; k++) {
        int64_t v = refs[k];
        if (v < 0 || v > maxnum)
            continue;
        if (g->used == g->cap) {
            int64_t cap = g->cap ? g->cap * 2 : 1024;
            int32_t *p = (int32_t *)qv_realloc(g->nums, (size_t)cap * sizeof *p);
            if (!p)
                return 0;
            g->nums = p;
            g->cap = cap;
        }
        g->nums[g->used++] = (int32_t)v;
    }
    return 1;
}

static int is_stream_record(const objrec *r)
{
    return !r->in_objstm && r->has_stream;
}

int drop_unnamed(const objvec *kept, char *const *texts, const uint64_t *lens, const uint8_t *buf,
                 const int64_t *data_lens, int64_t root_num, int64_t info_num, int64_t maxnum, uint8_t *skip,
                 const input_bytes *pages)
{
    input_trail trail{pages, 0};
    int32_t n = kept->count;
    named_refs g;
    memset(&g, 0, sizeof g);
    size_t cells = (size_t)(n > 0 ? n : 1);
    g.start = (int64_t *)qv_malloc((cells + 1) * sizeof *g.start);
    int64_t *count = (int64_t *)qv_calloc((size_t)maxnum + 1, sizeof *count);
    int32_t *head = (int32_t *)qv_malloc(((size_t)maxnum + 1) * sizeof *head);
    int32_t *next = (int32_t *)qv_malloc(cells * sizeof *next);
    int32_t *work = (int32_t *)qv_malloc(cells * sizeof *work);
    /* One record's references at a time, before the in-range ones are kept. */
    int64_t *one = nullptr;
    int32_t none = 0, one_cap = 0;
    int ok = g.start && count && head && next && work;
    for (int64_t v = 0; ok && v <= maxnum; v++)
        head[v] = -1;
    for (int32_t i = 0; ok && i < n; i++) {
        const objrec *r = &kept->items[i];
        g.start[i] = g.used;
        if (skip[i] || r->num < 0 || r->num > maxnum)
            continue;
        next[i] = head[r->num];
        head[r->num] = i;
        none = 0;
        if (texts[i])
            ok = collect_refs(texts[i], (int64_t)lens[i], &one, &none, &one_cap);
        if (ok && is_stream_record(r) && data_lens[i] > 0) {
            trail_to(&trail, r->data_off);
            ok = collect_refs((const char *)buf + r->data_off, data_lens[i], &one, &none, &one_cap);
        }
        ok = ok && refs_keep(&g, one, none, maxnum);
        for (int64_t k = g.start[i]; ok && k < g.used; k++)
            count[g.nums[k]]++;
    }
    if (ok)
        g.start[n] = g.used;
    trail_to(&trail, INT64_MAX);
    qv_free(one);
    if (ok && root_num >= 0 && root_num <= maxnum)
        count[root_num]++;
    if (ok && info_num >= 0 && info_num <= maxnum)
        count[info_num]++;
    int32_t top = 0;
    for (int32_t i = 0; ok && i < n; i++) {
        const objrec *r = &kept->items[i];
        if (!skip[i] && r->num >= 0 && r->num <= maxnum && count[r->num] == 0) {
            skip[i] = 1;
            work[top++] = i;
        }
    }
    /* Each record enters the work list once, when it is marked to go, so
     * the list never holds more than the table. */
    while (ok && top > 0) {
        int32_t i = work[--top];
        for (int64_t k = g.start[i]; k < g.start[i + 1]; k++) {
            int64_t v = g.nums[k];
            if (count[v] == 0 || --count[v] > 0)
                continue;
            for (int32_t j = head[v]; j >= 0; j = next[j])
                if (!skip[j]) {
                    skip[j] = 1;
                    work[top++] = j;
                }
        }
    }
    refs_release(&g);
    qv_free(count);
    qv_free(head);
    qv_free(next);
    qv_free(work);
    return ok;
}
