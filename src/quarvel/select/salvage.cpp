/* Dead page salvage: dictionaries that stay invalid syntax after every text
 * repair ("dead", see dict_is_dead) must not be written.
 *
 * A dead dictionary is first read entry by entry (salvage_dict_entries):
 * when some entries can be read, they stay, and so does the object. Only
 * a dictionary of which nothing survives is dead here.
 *
 * A dead dictionary may be dropped only when nothing but page-tree nodes
 * (/Type /Pages) refers to it: then it is a lost page, the page tree is
 * corrected around the gap and whatever only that page used is pruned. If
 * anything else refers to it (an annotation, an outline item, an indirect
 * array such as a /Contents or /Annots array), dropping it would leave a
 * file that a checker passes while content in use was lost, so the repair
 * is refused. The phase ends with the last check before writing: the root
 * number must still name a kept object, and that object a dictionary.
 *
 * clean_dict_text returns null only when its allocation fails; while the
 * dead dictionaries are looked for, that fails the repair instead of
 * letting a dead dictionary through unseen.
 */
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

enum : int32_t { DEAD_FIRST_CAP = 64 };

/* The dead list grows as needed: every dead dictionary is handled, not only
 * the first 64, so none is ever written. */
struct dead_list {
    int64_t *nums;
    int32_t count;
    int32_t cap;
};

static int dead_push(dead_list *d, int64_t num)
{
    if (d->count == d->cap) {
        if (d->cap > INT32_MAX / 2)
            return 0;
        int32_t cap = d->cap ? d->cap * 2 : DEAD_FIRST_CAP;
        int64_t *p = (int64_t *)qv_realloc(d->nums, (size_t)cap * sizeof(int64_t));
        if (!p)
            return 0;
        d->nums = p;
        d->cap = cap;
    }
    d->nums[d->count++] = num;
    return 1;
}

/* 1 dead, 0 not, -1 out of memory. Records without dict_text are never
 * dead: they have no dictionary to judge; nor is an object-stream member
 * whose text is no dictionary (an array, a string), which is written as it
 * stands.
 *
 * The dead test reads only "(", ")", "\", "<", ">", whether the bytes of
 * a hexadecimal string are hexadecimal digits, and bytes of 0x80 and
 * above. The key correction changes nothing but the name tokens after a
 * "/" (letters, digits, "+", "-", "_"), which it replaces by letters and
 * digits: none of those bytes is one the test looks for, and a name inside
 * a hexadecimal string is dead either way by its "/". So the corrected
 * text is dead exactly when the text cut where clean_dict_text cuts is,
 * and the test is asked about that cut without making the copy. */
static int record_is_dead(const objrec *r)
{
    if (!r->dict_text || (r->in_objstm && !text_opens_dict(r->dict_text, (int64_t)r->dict_text_len)))
        return 0;
    if (!g_repair_literal) {
        int64_t n = (int64_t)strlen(r->dict_text);
        int64_t cut = dict_cut_end((const uint8_t *)r->dict_text, n);
        return dict_is_dead(r->dict_text, cut >= 0 ? cut : n) != 0;
    }
    uint64_t cl = 0;
    char *c = clean_dict_text(r->dict_text, &cl);
    if (!c)
        return -1;
    int dead = dict_is_dead(c, (int64_t)cl) != 0;
    qv_free(c);
    return dead;
}

/* Is the key-corrected dictionary of r a page-tree node? A text that
 * cannot be key-corrected is not one. */
static int is_pages_node(const objrec *r)
{
    if (!r->dict_text)
        return 0;
    uint64_t cl = 0;
    char *c = clean_dict_text(r->dict_text, &cl);
    if (!c)
        return 0;
    int pages = has_type_name((const uint8_t *)c, (int64_t)cl, "Pages");
    qv_free(c);
    return pages;
}

/* One reference to a dead number: which record holds it. */
struct dead_ref {
    int64_t num;
    int32_t rec;
};

static int dead_ref_cmp(const void *a, const void *b)
{
    const dead_ref *x = (const dead_ref *)a, *y = (const dead_ref *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->rec < y->rec ? -1 : x->rec > y->rec;
}

/* Working tables of the referrer check, released together. */
struct referrers {
    uint8_t *is_dead;  /* by object number */
    dead_ref *refs;    /* every reference to a dead number, by number */
    int64_t nrefs;
    int8_t *pages;     /* by record: -1 not yet asked, else is_pages_node */
    uint8_t *removed;  /* by record */
};

static void referrers_release(referrers *w)
{
    qv_free(w->is_dead);
    qv_free(w->refs);
    qv_free(w->pages);
    qv_free(w->removed);
}

/* The references to dead numbers, sorted by number, so that each dead
 * number finds its referrers without walking every record. 0 out of memory. */
static int referrers_build(objvec *kept, int64_t max_num, const dead_list *dead, referrers *w)
{
    w->is_dead = (uint8_t *)qv_calloc((size_t)max_num + 1, 1);
    w->pages = (int8_t *)qv_malloc((size_t)kept->count + 1);
    w->removed = (uint8_t *)qv_calloc((size_t)kept->count + 1, 1);
    if (!w->is_dead || !w->pages || !w->removed)
        return 0;
    memset(w->pages, -1, (size_t)kept->count + 1);
    for (int32_t k = 0; k < dead->count; k++)
        if (dead->nums[k] >= 0 && dead->nums[k] <= max_num)
            w->is_dead[dead->nums[k]] = 1;
    int64_t n = 0;
    for (int32_t i = 0; i < kept->count; i++)
        for (int32_t k = 0; k < kept->items[i].nrefs; k++) {
            int64_t v = kept->items[i].refs[k];
            n += v >= 0 && v <= max_num && w->is_dead[v];
        }
    w->refs = (dead_ref *)qv_malloc((size_t)n * sizeof(dead_ref) + 1);
    if (!w->refs)
        return 0;
    for (int32_t i = 0; i < kept->count; i++)
        for (int32_t k = 0; k < kept->items[i].nrefs; k++) {
            int64_t v = kept->items[i].refs[k];
            if (v >= 0 && v <= max_num && w->is_dead[v])
                w->refs[w->nrefs++] = dead_ref{v, i};
        }
    qsort(w->refs, (size_t)w->nrefs, sizeof(dead_ref), dead_ref_cmp);
    return 1;
}

/* 1 when every record still present that refers to d is a /Pages node.
 * An object without a dictionary that names d is never one. */
static int only_pages_refer(objvec *kept, referrers *w, int64_t d)
{
    int64_t lo = 0, hi = w->nrefs;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (w->refs[mid].num < d)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (int64_t p = lo; p < w->nrefs && w->refs[p].num == d; p++) {
        int32_t i = w->refs[p].rec;
        if (w->removed[i])
            continue;
        if (w->pages[i] < 0)
            w->pages[i] = (int8_t)is_pages_node(&kept->items[i]);
        if (!w->pages[i])
            return 0;
    }
    return 1;
}

/* Mark the first record still present whose num is d as removed. */
static void remove_first(objvec *kept, referrers *w, int64_t d)
{
    int32_t at = objvec_find(kept, d);
    if (at < 0)
        return;
    while (at < kept->count && (kept->items[at].num != d || w->removed[at]))
        at++;
    if (at < kept->count)
        w->removed[at] = 1;
}

/* Drop the records marked removed, keeping the order of the others. */
static void compact_removed(objvec *kept, const referrers *w)
{
    int32_t out = 0;
    for (int32_t i = 0; i < kept->count; i++) {
        if (w->removed[i]) {
            qv_free(kept->items[i].refs);
            qv_free(kept->items[i].dict_text);
        } else {
            kept->items[out++] = kept->items[i];
        }
    }
    kept->count = out;
    objvec_index_reset(kept);
}

/* The referrer check and removal, dead number by dead number in list
 * order. Each number is judged against the table as it stands: dead
 * records removed for earlier numbers no longer count as referrers. */
static int remove_dead(objvec *kept, int64_t max_num, const dead_list *dead)
{
    referrers w = {nullptr, nullptr, 0, nullptr, nullptr};
    if (!referrers_build(kept, max_num, dead, &w)) {
        referrers_release(&w);
        set_error("out of memory");
        return 0;
    }
    for (int32_t k = 0; k < dead->count; k++) {
        int64_t d = dead->nums[k];
        if (!only_pages_refer(kept, &w, d)) {
            referrers_release(&w);
            set_error("obj %ld dict cannot be sanitized to valid PDF and is referenced by a non-page object - "
                      "refusing to emit a false-green file",
                      (long)d);
            return 0;
        }
        remove_first(kept, &w, d);
    }
    compact_removed(kept, &w);
    referrers_release(&w);
    return 1;
}

/* Prune passes without the /Kids rewrite, while a pass drops something,
 * at most MAX_PRUNE_PASSES; 0 with the error text set. */
static int prune_series(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num, const char *empty_msg)
{
    for (int pass = 0; pass < MAX_PRUNE_PASSES; pass++) {
        int dropped = 0;
        if (!prune_pass(kept, max_num, root_num, info_num, &dropped)) {
            set_error("out of memory");
            return 0;
        }
        if (kept->count == 0) {
            set_error("%s", empty_msg);
            return 0;
        }
        if (!dropped)
            break;
    }
    return 1;
}

/* The trailer's /Root must name a kept dictionary: the catalog is a
 * dictionary object, never a stream, an array or a bare value (ISO 32000,
 * 7.7.2), and a /Root naming one of those gives a file that no reader can
 * open although the repair would report success. */
int root_is_kept_dict(objvec *kept, int64_t root_num)
{
    int32_t at = objvec_find(kept, root_num);
    if (at < 0)
        return 0;
    const objrec *r = &kept->items[at];
    if (r->has_stream || !r->dict_text)
        return 0;
    const uint8_t *p = (const uint8_t *)r->dict_text;
    while (is_space(*p))
        p++;
    return p[0] == '<' && p[1] == '<';
}

/* The references of r taken again from text[0..n), for a dictionary that
 * lost entries: what only those entries named is no longer reached, and
 * goes with the prune that follows, as the next repair of the written
 * file would drop it. A stream keeps the references of its data. 0 out of
 * memory. */
static int recollect_refs(objrec *r, const char *text, int64_t n)
{
    if (r->has_stream && !r->in_objstm)
        return 1;
    r->nrefs = 0;
    return collect_refs(text, n, &r->refs, &r->nrefs, &r->refs_cap);
}

/* A dead dictionary keeps the entries that can be read, and its object
 * stays: 1 when that leaves it alive, 0 when nothing of it survives, -1
 * out of memory. */
static int salvage_entries(objrec *r)
{
    char *s = nullptr;
    uint64_t sl = 0;
    int st = salvage_dict_entries(r->dict_text, (int64_t)strlen(r->dict_text), &s, &sl);
    if (st <= 0)
        return st;
    qv_free(r->dict_text);
    r->dict_text = s;
    r->dict_text_len = sl;
    if (!recollect_refs(r, s, (int64_t)sl))
        return -1;
    st = record_is_dead(r);
    return st < 0 ? -1 : !st;
}

/* A key written twice is written once, the last entry kept: the earlier
 * entries' references go with them. 1 when r lost references, 0 when not,
 * -1 out of memory. */
static int drop_duplicate_refs(objrec *r)
{
    if (!r->dict_text || (r->has_stream && !r->in_objstm) || !text_opens_dict(r->dict_text, (int64_t)r->dict_text_len) ||
        !dict_has_duplicate_key((const uint8_t *)r->dict_text, (int64_t)r->dict_text_len))
        return 0;
    uint64_t cl = 0;
    char *c = clean_dict_text(r->dict_text, &cl);
    if (!c)
        return -1;
    int32_t before = r->nrefs;
    int ok = recollect_refs(r, c, (int64_t)cl);
    qv_free(c);
    return ok ? r->nrefs != before : -1;
}

static int salvage(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num, dead_list *dead)
{
    int lost_refs = 0;
    for (int32_t i = 0; i < kept->count; i++) {
        int st = record_is_dead(&kept->items[i]);
        if (st > 0) {
            int saved = salvage_entries(&kept->items[i]);
            st = saved < 0 ? -1 : !saved;
            lost_refs |= saved > 0;
        }
        if (st == 0) {
            int lost = drop_duplicate_refs(&kept->items[i]);
            st = lost < 0 ? -1 : 0;
            lost_refs |= lost > 0;
        }
        if (st < 0 || (st > 0 && !dead_push(dead, kept->items[i].num))) {
            set_error("out of memory");
            return 0;
        }
    }
    if (dead->count == 0 && lost_refs &&
        !prune_series(kept, max_num, root_num, info_num, "page salvage left no objects"))
        return 0;
    if (dead->count == 0) {
        if (!root_is_kept_dict(kept, root_num)) {
            set_error("/Root does not resolve to a kept object - refusing to emit a false-green file");
            return 0;
        }
        return 1;
    }
    if (!remove_dead(kept, max_num, dead))
        return 0;
    int changed = 0;
    if (!rewrite_kids(kept, &changed)) {
        set_error("out of memory");
        return 0;
    }
    if (!prune_series(kept, max_num, root_num, info_num, "page salvage left no objects"))
        return 0;
    if (!prune_series(kept, max_num, root_num, info_num, "page salvage left no catalog - refusing"))
        return 0;
    if (!root_is_kept_dict(kept, root_num)) {
        set_error("page salvage left no catalog - refusing");
        return 0;
    }
    return 1;
}

int salvage_dead_pages(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num)
{
    dead_list dead = {nullptr, 0, 0};
    int ok = salvage(kept, max_num, root_num, info_num, &dead);
    qv_free(dead.nums);
    return ok;
}
