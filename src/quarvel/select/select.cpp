/* Object selection: one record per object number, from the discovery table
 * into the kept table that the rest of the repair works on.
 *
 * A file updated incrementally defines an object once per revision, and an
 * object may exist both as a plain object and inside an object stream. The
 * reader of ISO 32000 takes the newest definition, the one the newest
 * cross-reference section names. Where the document's chain of sections
 * names a record that the discovery found (a plain object whose header
 * stands at the entry's offset, or the member at the entry's place in the
 * object stream the chain names), that record is kept. Where the chain
 * frees a number, the older records of it are not written unless an
 * object in use still refers to them (drop_freed_records, once the
 * references are known); and not even then when the chain holds whole
 * (every section read, every entry that names an object naming one found)
 * and the free entry records the deletion of the record's generation, as
 * a reader of the file finds nothing there. A chain that would leave
 * nothing to write is no guide at all.
 *
 * Everywhere else, as in a damaged file whose offsets have moved, the
 * newest plain object is the last one in the file, and the discovery table
 * lists plain objects in file order before all object-stream members. So:
 * the last plain object of a number wins; a member of an object stream is
 * used only when no plain object has that number, and then the last one
 * wins. Object-stream containers are dropped, since their members are
 * written as plain objects.
 *
 * Kept records are copies by value: body still points into a decoded
 * buffer owned by the discovery table. refs and dict_text are filled only
 * in the kept copies (later phases), so each table releases only its own.
 * The repair itself moves the chosen records within the discovery table
 * instead (select_objects_moving), which then becomes the kept table.
 */
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "select/select.h"

/* A stream from the file whose dictionary names /ObjStm anywhere up to its
 * stream keyword (or to the end of the input when that is unknown). The
 * name is not tied to /Type: a damaged /Type key still marks a container. */
static int is_container(const uint8_t *buf, int64_t len, const objrec *r)
{
    if (r->in_objstm || !r->has_stream || r->dict_off < 0)
        return 0;
    int64_t end = r->stream_off > 0 ? r->stream_off : len;
    if (end > len)
        end = len;
    return find_name(buf, len, r->dict_off, end, "ObjStm") >= 0;
}

/* Where the chosen records go: appended to a kept table, or (kept null)
 * moved down within the discovery table itself, to its first `at` places.
 * A record is moved only after every one before it has been judged, and
 * the judging of a record reads only that record, so nothing not yet
 * judged is overwritten. */
struct sink {
    objvec *kept;
    objvec *disc;
    int32_t at;
};

/* Append a copy (or move it down); 0 when the kept table cannot grow. A
 * silently dropped record would lose an object while the repair reports
 * success. */
static int keep(sink *k, const objrec *r, int64_t *max_num)
{
    if (!k->kept) {
        k->disc->items[k->at++] = *r;
    } else {
        int32_t before = k->kept->count;
        objvec_push(k->kept, r);
        if (k->kept->count == before)
            return 0;
    }
    if (r->num > *max_num)
        *max_num = r->num;
    return 1;
}

static int32_t sink_count(const sink *k)
{
    return k->kept ? k->kept->count : k->at;
}

/* Without the index tables: every non-container plain object is kept, and
 * a member of an object stream whenever no record from the file, container
 * or not, has its number. The discovery table lists every record from the
 * file before the first member, so the first record of a number tells. */
static int select_fallback(const uint8_t *buf, int64_t len, objvec *disc, sink *kept, int64_t *max_num)
{
    for (int32_t i = 0; i < disc->count; i++) {
        const objrec *r = &disc->items[i];
        if (r->num < 0 || r->num > MAX_OBJ_NUM)
            continue;
        int take;
        if (!r->in_objstm) {
            take = !is_container(buf, len, r);
        } else {
            int32_t first = objvec_find(disc, r->num);
            take = first >= 0 && disc->items[first].in_objstm;
        }
        if (take && !keep(kept, r, max_num))
            return 0;
    }
    return 1;
}

enum : int32_t {
    PICK_RULE = -1,  /* the chain decides nothing: the rule of the file order */
    PICK_NONE = -2,  /* nothing of this number is written */
    PICK_FREED = -3, /* the records of generations the chain deleted are not written */
};

/* The generations a free entry gives when an update deleted an object:
 * the deleted generation plus one. 0 is what a table gives a number never
 * used (or one whose writer marked a live object free), 65535 a number
 * never to be used again; neither says which revision went. */
enum : int32_t { FREE_GEN_LAST = 65534 };

/* Does the chain's entry for r's number name r? A plain record matches an
 * entry in use at its header's offset; a member matches an entry naming
 * its container's number and its place there, when the chain's own entry
 * for the container names that container. */
static int chain_names(const objvec *disc, const xref_chain *chain, const objrec *r)
{
    const chain_entry *e = chain_find(chain, r->num);
    if (!e)
        return 0;
    if (!r->in_objstm)
        return e->type == CHAIN_USED && r->hdr_off >= 0 && e->at == r->hdr_off;
    if (e->type != CHAIN_PACKED || r->stm_from < 1 || r->stm_from > disc->count || e->index != r->stm_pos)
        return 0;
    const objrec *c = &disc->items[r->stm_from - 1];
    if (c->num != e->at)
        return 0;
    const chain_entry *ce = chain_find(chain, c->num);
    return ce && ce->type == CHAIN_USED && c->hdr_off >= 0 && ce->at == c->hdr_off;
}

/* pick[n] for n in 0..m: the table position of the record the chain names
 * for n; PICK_NONE when that record is a container (never written);
 * PICK_FREED when the chain holds whole and its newest entry for n records
 * a deletion (a generation 1 to 65534: what the rule of the file order
 * would take of an older generation goes, even when something refers to
 * it, as a reader of the file finds nothing there); PICK_RULE otherwise. */
static void chain_picks(const uint8_t *buf, int64_t len, const objvec *disc, const xref_chain *chain, int64_t m,
                        int32_t *pick, const input_bytes *pages)
{
    int64_t named = 0;
    input_trail trail{pages, 0};
    for (int32_t i = 0; i < disc->count; i++) {
        const objrec *r = &disc->items[i];
        if (r->num < 1 || r->num > m || pick[r->num] != PICK_RULE || !chain_names(disc, chain, r))
            continue;
        if (!r->in_objstm && r->hdr_off >= 0)
            trail_to(&trail, r->hdr_off);
        pick[r->num] = !r->in_objstm && is_container(buf, len, r) ? PICK_NONE : i;
        named++;
    }
    trail_to(&trail, len);
    if (!chain->whole || named == 0 || named != chain->live)
        return;
    for (uint32_t k = 0; k < chain->cap; k++) {
        const chain_entry *e = &chain->slots[k];
        if (e->type == CHAIN_FREE && e->num <= m && e->index >= 1 && e->index <= FREE_GEN_LAST)
            pick[e->num] = PICK_FREED;
    }
}

/* Keep, in table order, the record each number's pick names; where the
 * chain decides nothing (or pick is null), the last plain object of the
 * number, else its last member. 0 when the kept table cannot grow. */
static int choose(const objvec *disc, const int32_t *file_idx, const int32_t *strm_idx, const xref_chain *chain,
                  const int32_t *pick, int64_t m, sink *kept, int64_t *max_num)
{
    for (int32_t i = 0; i < disc->count; i++) {
        const objrec *r = &disc->items[i];
        if (r->num < 0 || r->num > m)
            continue;
        int32_t p = pick ? pick[r->num] : PICK_RULE;
        int take;
        if (p >= 0 || p == PICK_NONE)
            take = p == i;
        else if (p == PICK_FREED && r->gen < chain_find(chain, r->num)->index)
            take = 0;
        else
            take = r->in_objstm ? file_idx[r->num] == -1 && strm_idx[r->num] == i : file_idx[r->num] == i;
        if (take && !keep(kept, r, max_num))
            return 0;
    }
    return 1;
}

int select_objects(const uint8_t *buf, int64_t len, objvec *disc, objvec *kept, int64_t *max_num)
{
    return select_objects_chain(buf, len, disc, nullptr, kept, max_num);
}

/* The selection into k; 0 with the message set. */
static int select_into(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, sink *kept,
                       int64_t *max_num, const input_bytes *pages = nullptr)
{
    *max_num = 0;
    if (disc->count > 0) {
        int64_t m = 0;
        for (int32_t i = 0; i < disc->count; i++) {
            int64_t n = disc->items[i].num;
            if (n <= MAX_OBJ_NUM && n > m)
                m = n;
        }
        int32_t *file_idx = (int32_t *)qv_malloc((size_t)(m + 1) * sizeof(int32_t));
        int32_t *strm_idx = file_idx ? (int32_t *)qv_malloc((size_t)(m + 1) * sizeof(int32_t)) : nullptr;
        int ok;
        if (!file_idx || !strm_idx) {
            qv_free(file_idx);
            /* The fallback reads the first record of a number, which a
             * move may have overwritten; the failed allocation has made
             * the answer "out of memory" anyway. */
            ok = kept->kept ? select_fallback(buf, len, disc, kept, max_num) : 0;
        } else {
            memset(file_idx, 0xff, (size_t)(m + 1) * sizeof(int32_t));
            memset(strm_idx, 0xff, (size_t)(m + 1) * sizeof(int32_t));
            input_trail trail{pages, 0};
            for (int32_t i = 0; i < disc->count; i++) {
                const objrec *r = &disc->items[i];
                if (r->num < 0 || r->num > m)
                    continue;
                if (r->in_objstm) {
                    strm_idx[r->num] = i;
                } else {
                    trail_to(&trail, r->hdr_off);
                    if (!is_container(buf, len, r))
                        file_idx[r->num] = i;
                }
            }
            trail_to(&trail, len);
            /* Without room for the chain's picks, the rule of the file
             * order alone. */
            int32_t *pick = nullptr;
            if (chain && chain->used > 0)
                pick = (int32_t *)qv_malloc((size_t)(m + 1) * sizeof(int32_t));
            if (pick) {
                for (int64_t n = 0; n <= m; n++)
                    pick[n] = PICK_RULE;
                chain_picks(buf, len, disc, chain, m, pick, pages);
            }
            ok = choose(disc, file_idx, strm_idx, chain, pick, m, kept, max_num);
            /* A chain that would leave nothing to write is no guide: the
             * file order alone, as without it. */
            if (ok && pick && sink_count(kept) == 0)
                ok = choose(disc, file_idx, strm_idx, chain, nullptr, m, kept, max_num);
            qv_free(pick);
            qv_free(file_idx);
            qv_free(strm_idx);
        }
        if (!ok) {
            set_error("out of memory");
            return 0;
        }
    }
    if (sink_count(kept) == 0) {
        set_error("no PDF objects found \xE2\x80\x94 not a PDF");
        return 0;
    }
    return 1;
}

int select_objects_chain(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, objvec *kept,
                         int64_t *max_num)
{
    sink k = {kept, disc, 0};
    return select_into(buf, len, disc, chain, &k, max_num);
}

/* The chosen records are a subsequence of the discovery table in table
 * order, so they are moved down within it and the table, its buffers
 * included, becomes the kept one: no second table of half a million
 * records is ever alive beside the first. */
int select_objects_moving(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, objvec *kept,
                          int64_t *max_num, const input_bytes *pages)
{
    sink k = {nullptr, disc, 0};
    int ok = select_into(buf, len, disc, chain, &k, max_num, pages);
    if (ok) {
        disc->count = k.at;
        objvec_index_reset(disc);
        *kept = *disc;
        memset(disc, 0, sizeof *disc);
    }
    return ok;
}

/* A kept record whose number the chain frees, for the search by number. */
struct freed_rec {
    int64_t num;
    int32_t at;     /* kept index */
    int32_t pushed; /* found alive and followed */
};

static int freed_cmp(const void *a, const void *b)
{
    const freed_rec *x = (const freed_rec *)a, *y = (const freed_rec *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->at < y->at ? -1 : x->at > y->at;
}

/* The first freed record of number v in fr[0..n), sorted, or n. */
static int32_t freed_first(const freed_rec *fr, int32_t n, int64_t v)
{
    int32_t lo = 0, hi = n;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (fr[mid].num < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Push the freed records of number v not yet followed. */
static void push_freed(freed_rec *fr, int32_t n, int64_t v, int32_t *stack, int32_t *top)
{
    for (int32_t k = freed_first(fr, n, v); k < n && fr[k].num == v; k++)
        if (!fr[k].pushed) {
            fr[k].pushed = 1;
            stack[(*top)++] = k;
        }
}

/* The kept records whose number the chain frees stay only when something
 * alive refers to them: a record of a number not freed, the root or the
 * info number, or a freed record that stays for that reason (so a freed
 * outline item survives with the outline that an object in use still
 * names, while freed records that name only each other go). */
void drop_freed_records(objvec *kept, const xref_chain *chain, int64_t max_num, int64_t root_num, int64_t info_num)
{
    if (!chain || chain->used == 0 || kept->count == 0)
        return;
    int32_t nf = 0;
    for (int32_t i = 0; i < kept->count; i++) {
        const chain_entry *e = chain_find(chain, kept->items[i].num);
        nf += e && e->type == CHAIN_FREE;
    }
    if (nf == 0)
        return;
    if (max_num < 0)
        max_num = 0;
    uint8_t *alive = (uint8_t *)qv_calloc((size_t)max_num + 1, 1);
    freed_rec *fr = (freed_rec *)qv_malloc((size_t)nf * sizeof(freed_rec));
    int32_t *stack = (int32_t *)qv_malloc((size_t)nf * sizeof(int32_t));
    uint8_t *drop = (uint8_t *)qv_calloc((size_t)kept->count, 1);
    if (alive && fr && stack && drop) {
        int32_t n = 0;
        for (int32_t i = 0; i < kept->count; i++) {
            const objrec *r = &kept->items[i];
            const chain_entry *e = chain_find(chain, r->num);
            if (e && e->type == CHAIN_FREE) {
                fr[n++] = freed_rec{r->num, i, 0};
                continue;
            }
            for (int32_t k = 0; k < r->nrefs; k++)
                if (r->refs[k] >= 0 && r->refs[k] <= max_num)
                    alive[r->refs[k]] = 1;
        }
        if (root_num >= 0 && root_num <= max_num)
            alive[root_num] = 1;
        if (info_num >= 0 && info_num <= max_num)
            alive[info_num] = 1;
        qsort(fr, (size_t)n, sizeof *fr, freed_cmp);
        int32_t top = 0;
        for (int32_t k = 0; k < n; k++)
            if (fr[k].num <= max_num && alive[fr[k].num] && !fr[k].pushed) {
                fr[k].pushed = 1;
                stack[top++] = k;
            }
        while (top > 0) {
            const objrec *r = &kept->items[fr[stack[--top]].at];
            for (int32_t k = 0; k < r->nrefs; k++) {
                int64_t v = r->refs[k];
                if (v < 0 || v > max_num || alive[v])
                    continue;
                alive[v] = 1;
                push_freed(fr, n, v, stack, &top);
            }
        }
        int32_t ndrop = 0;
        for (int32_t k = 0; k < n; k++) {
            drop[fr[k].at] = !fr[k].pushed;
            ndrop += !fr[k].pushed;
        }
        /* Nothing at all left to write: the chain is no guide here. */
        if (ndrop == kept->count)
            memset(drop, 0, (size_t)kept->count);
        int32_t w = 0;
        for (int32_t i = 0; i < kept->count; i++) {
            objrec *r = &kept->items[i];
            if (drop[i]) {
                qv_free(r->refs);
                qv_free(r->dict_text);
            } else {
                kept->items[w++] = *r;
            }
        }
        if (w != kept->count) {
            kept->count = w;
            objvec_index_clear(kept);
        }
    }
    qv_free(alive);
    qv_free(fr);
    qv_free(stack);
    qv_free(drop);
}
