/* Dead page salvage: dictionaries that stay invalid syntax after every text
 * repair ("dead", see dict_is_dead) must not be written.
 *
 * A dead dictionary may be dropped only when nothing but page-tree nodes
 * (/Type /Pages) refers to it: then it is a lost page, the page tree is
 * corrected around the gap and whatever only that page used is pruned. If
 * anything else refers to it (an annotation, an outline item, an indirect
 * array such as a /Contents or /Annots array), dropping it would leave a
 * file that a checker passes while content in use was lost, so the repair
 * is refused. The phase ends with the last check before writing: the root
 * number must still name a kept object.
 *
 * clean_dict_text returns null only when its allocation fails; while the
 * dead dictionaries are looked for, that fails the repair instead of
 * letting a dead dictionary through unseen.
 */
#include "internal.h"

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
 * dead: they have no dictionary to judge. */
static int record_is_dead(const objrec *r)
{
    if (!r->dict_text)
        return 0;
    uint64_t cl = 0;
    char *c = clean_dict_text(r->dict_text, &cl);
    if (!c)
        return -1;
    int dead = dict_is_dead(c, (int64_t)cl) != 0;
    qv_free(c);
    return dead;
}

/* Is the key-corrected dictionary of r a page-tree node? */
static int is_pages_node(const objrec *r)
{
    uint64_t cl = 0;
    char *c = clean_dict_text(r->dict_text, &cl);
    if (!c)
        return 0;
    int pages = has_type_name((const uint8_t *)c, (int64_t)cl, "Pages");
    qv_free(c);
    return pages;
}

/* 1 when every kept record that refers to d is a /Pages node. An object
 * without a dictionary that names d is never one. */
static int only_pages_refer(objvec *kept, int64_t d)
{
    for (int32_t i = 0; i < kept->count; i++) {
        const objrec *r = &kept->items[i];
        for (int32_t k = 0; k < r->nrefs; k++) {
            if (r->refs[k] != d)
                continue;
            if (!r->dict_text || !is_pages_node(r))
                return 0;
        }
    }
    return 1;
}

static void remove_first(objvec *kept, int64_t num)
{
    int32_t at = objvec_find(kept, num);
    if (at < 0)
        return;
    qv_free(kept->items[at].refs);
    qv_free(kept->items[at].dict_text);
    for (int32_t i = at + 1; i < kept->count; i++)
        kept->items[i - 1] = kept->items[i];
    kept->count--;
    objvec_index_reset(kept);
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

static int salvage(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num, dead_list *dead)
{
    for (int32_t i = 0; i < kept->count; i++) {
        int st = record_is_dead(&kept->items[i]);
        if (st < 0 || (st > 0 && !dead_push(dead, kept->items[i].num))) {
            set_error("out of memory");
            return 0;
        }
    }
    if (dead->count == 0) {
        if (objvec_find(kept, root_num) < 0) {
            set_error("/Root does not resolve to a kept object - refusing to emit a false-green file");
            return 0;
        }
        return 1;
    }
    /* Each number is judged against the table as it stands: dead records
     * removed for earlier numbers no longer count as referrers. */
    for (int32_t k = 0; k < dead->count; k++) {
        int64_t d = dead->nums[k];
        if (!only_pages_refer(kept, d)) {
            set_error("obj %ld dict cannot be sanitized to valid PDF and is referenced by a non-page object - "
                      "refusing to emit a false-green file",
                      (long)d);
            return 0;
        }
        remove_first(kept, d);
    }
    int changed = 0;
    if (!rewrite_kids(kept, &changed)) {
        set_error("out of memory");
        return 0;
    }
    if (!prune_series(kept, max_num, root_num, info_num, "page salvage left no objects"))
        return 0;
    if (!prune_series(kept, max_num, root_num, info_num, "page salvage left no catalog - refusing"))
        return 0;
    if (objvec_find(kept, root_num) < 0) {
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
