/* Pages that the page tree lost, and the refusal of a file without pages.
 *
 * A damaged /Kids array may name only objects that are gone (a missing
 * page, a number off by one) while the pages themselves are still there,
 * each pointing up to its node with /Parent. Nothing then refers to the
 * pages: the prune would drop them and the writer emit «/Kids [] /Count 0»,
 * a file that passes for repaired and shows nothing. So before the prune,
 * when the tree under the catalog holds no page, the kept page dictionaries
 * whose /Parent names a node of that tree are put back under it, in
 * object-number order (qpdf and MuPDF keep such pages too). A
 * tree that still holds a page is left as it is: an incremental update may
 * have removed the other pages on purpose.
 *
 * A repair that keeps no page of a document that had pages is refused,
 * before the prune when no page can be put back and after the salvage when
 * the dead pages it removed were the last ones; so is one whose catalog
 * reaches no node with a /Kids array, which readers take for a file
 * without a page tree.
 *
 * The tree is read as the writer reads it (write/tree.cpp): the
 * key-corrected texts, the catalog's first /Pages reference followed up
 * through /Parent, /Kids elements by next_kid_elem. Only the texts that the
 * walk reaches are corrected, so a sound tree costs the few nodes down to
 * its first page.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

/* The key-corrected texts of the kept records, made when first asked for.
 * A stream from the file and a record without dict_text have none. */
struct tree_texts {
    objvec *kept;
    char **text;
    uint64_t *len;
    uint8_t *made;
    uint8_t *mark;     /* nodes met by the walk */
    int32_t *stack;
    int failed;        /* out of memory */
};

static int texts_open(tree_texts *v, objvec *kept)
{
    size_t n = (size_t)(kept->count > 0 ? kept->count : 1);
    v->kept = kept;
    v->text = (char **)qv_calloc(n, sizeof(char *));
    v->len = (uint64_t *)qv_calloc(n, sizeof(uint64_t));
    v->made = (uint8_t *)qv_calloc(n, 1);
    v->mark = (uint8_t *)qv_calloc(n, 1);
    v->stack = (int32_t *)qv_malloc(n * sizeof(int32_t));
    v->failed = 0;
    return v->text && v->len && v->made && v->mark && v->stack;
}

static void texts_close(tree_texts *v)
{
    if (v->text)
        for (int32_t i = 0; i < v->kept->count; i++)
            qv_free(v->text[i]);
    qv_free(v->text);
    qv_free(v->len);
    qv_free(v->made);
    qv_free(v->mark);
    qv_free(v->stack);
}

static const char *text_of(tree_texts *v, int32_t i, int64_t *n)
{
    if (!v->made[i]) {
        v->made[i] = 1;
        const objrec *r = &v->kept->items[i];
        /* A member whose text does not open a dictionary is written as
         * it stands, and a reader takes it for no dictionary at all: it
         * is neither node nor page. */
        int readable = r->dict_text && (!r->in_objstm || text_opens_dict(r->dict_text, (int64_t)r->dict_text_len));
        if (readable && (r->in_objstm || !r->has_stream)) {
            v->text[i] = clean_dict_text(r->dict_text, &v->len[i]);
            if (!v->text[i])
                v->failed = 1;
        }
    }
    *n = (int64_t)v->len[i];
    return v->text[i];
}

/* A leaf of the tree (a dictionary without /Kids) that is a page, as
 * readers take it, and so a lost page where its /Parent names a node of
 * the tree: its /Type is /Page, or it has none that reads as a name of
 * letters (a value a mutation took, «/Type /P\x95\x90age»). */
static int is_page_leaf(const char *t, int64_t n)
{
    const uint8_t *u = (const uint8_t *)t;
    if (has_type_name(u, n, "Page"))
        return 1;
    int64_t s = find_key(u, n, 0, n, "Type");
    if (s < 0)
        return 1;
    int64_t j = s + 5;
    while (j < n && is_space(u[j]))
        j++;
    if (j >= n || u[j] != '/')
        return 1;
    int64_t e = j + 1;
    while (e < n && ((u[e] | 0x20) >= 'a' && (u[e] | 0x20) <= 'z'))
        e++;
    return e == j + 1 || (e < n && !is_name_end(u[e]));
}

/* The node where the writer's walk starts: the catalog's first /Pages
 * reference, followed up through kept parents until one comes round. */
static int32_t walk_top(tree_texts *v, int64_t root_num)
{
    int32_t c = objvec_find(v->kept, root_num);
    int64_t n = 0;
    const char *t = c >= 0 ? text_of(v, c, &n) : nullptr;
    if (!t)
        return -1;
    const uint8_t *u = (const uint8_t *)t;
    int32_t top = -1;
    for (int64_t p = find_name(u, n, 0, n, "Pages"); p >= 0 && top < 0; p = find_name(u, n, p + 1, n, "Pages"))
        top = ref_at(v->kept, u, n, p + 6);
    if (top < 0 || !text_of(v, top, &n))
        return -1;
    int32_t depth = 0;
    for (;;) {
        v->mark[top] = 1;
        v->stack[depth++] = top;
        const char *tt = text_of(v, top, &n);
        int32_t up = parent_of(v->kept, tt, n);
        int64_t un = 0;
        if (up < 0 || !text_of(v, up, &un) || v->mark[up])
            break;
        top = up;
    }
    while (depth > 0)
        v->mark[v->stack[--depth]] = 0;
    return top;
}

/* Walk the tree from its top, marking every node met, until a page is
 * found: 1 a page, 0 none (every node of the tree then marked), -1 no tree
 * at all. *named (when not null) is set when some /Kids of the tree names
 * a kid at all, kept or not. Out of memory sets v->failed. */
static int tree_has_page(tree_texts *v, int64_t root_num, int *named = nullptr)
{
    int32_t top = walk_top(v, root_num);
    if (top < 0)
        return -1;
    int32_t sp = 0;
    v->stack[sp++] = top;
    v->mark[top] = 1;
    while (sp > 0 && !v->failed) {
        int32_t node = v->stack[--sp];
        int64_t n = 0, cs = 0, ce = 0;
        const char *t = text_of(v, node, &n);
        if (!t || !find_kids(t, n, &cs, &ce))
            continue;
        int64_t pos = cs, s = 0, e = 0, num = 0;
        for (int kind; (kind = next_kid_elem((const uint8_t *)t, &pos, ce, &s, &e, &num)) != KID_NONE;) {
            if (named)
                *named = 1;
            if (kind == KID_PAGE)
                return 1;
            int32_t k = objvec_find(v->kept, num);
            int64_t kn = 0;
            const char *kt = k >= 0 ? text_of(v, k, &kn) : nullptr;
            if (!kt || v->mark[k])
                continue;
            int64_t a = 0, b = 0;
            if (!find_kids(kt, kn, &a, &b)) {
                if (is_page_leaf(kt, kn))
                    return 1;
                continue;
            }
            v->mark[k] = 1;
            v->stack[sp++] = k;
        }
    }
    return 0;
}

/* One page to put back: its kept index and the node it goes under. */
struct lost_page {
    int64_t num;
    int32_t rec, node;
};

static int lost_cmp(const void *a, const void *b)
{
    const lost_page *x = (const lost_page *)a, *y = (const lost_page *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->rec < y->rec ? -1 : x->rec > y->rec;
}

/* The node's dict_text with " N G R" put in for each page of list[0..k)
 * (those whose node it is): at the end of its /Kids content, or as a new
 * /Kids array before the closer of its first dictionary. The references
 * put in are appended to its refs (the rest of its text is unchanged, and
 * its refs were collected from more than the part of a text without /Kids
 * that is kept). 1 ok, 0 out of memory. */
static int put_back(objrec *node, const objvec *kept, const lost_page *list, int32_t k)
{
    const char *t = node->dict_text;
    int64_t n = (int64_t)node->dict_text_len, cs = 0, ce = 0, at = -1;
    int fresh = 0;
    if (find_kids(t, n, &cs, &ce)) {
        at = ce;
    } else {
        int64_t cut = dict_cut_end((const uint8_t *)t, n);
        if (cut < 2)
            return 1;
        at = cut - 2;
        fresh = 1;
    }
    uint64_t add = fresh ? 9 : 0;  /* " /Kids [" and "]" */
    for (int32_t i = 0; i < k; i++)
        add += 48;
    char *o = (char *)qv_malloc((size_t)((uint64_t)n + add + 1));
    if (!o)
        return 0;
    memcpy(o, t, (size_t)at);
    int64_t w = at;
    if (fresh) {
        memcpy(o + w, " /Kids [", 8);
        w += 8;
    }
    for (int32_t i = 0; i < k; i++) {
        const objrec *p = &kept->items[list[i].rec];
        char ref[48];
        int m = snprintf(ref, sizeof ref, "%s%lld %lld R", !fresh || i > 0 ? " " : "", (long long)p->num,
                         (long long)p->gen);
        memcpy(o + w, ref, (size_t)m);
        w += m;
    }
    if (fresh)
        o[w++] = ']';
    memcpy(o + w, t + at, (size_t)(n - at));
    w += n - at;
    o[w] = 0;
    int64_t added = w - n;
    qv_free(node->dict_text);
    node->dict_text = o;
    node->dict_text_len = (uint64_t)w;
    return collect_refs(o + at, added, &node->refs, &node->nrefs, &node->refs_cap);
}

static const char k_no_page[] = "no page of the document is left in its page tree - refusing to emit a false-green file";

/* The tree holds no page: find the kept pages whose /Parent is a node of
 * the tree (marked by the walk) and put them back. *found is how many. */
static int restore(tree_texts *v, int *had_pages, int32_t *found)
{
    objvec *kept = v->kept;
    *found = 0;
    lost_page *list = (lost_page *)qv_malloc((size_t)(kept->count > 0 ? kept->count : 1) * sizeof(lost_page));
    if (!list)
        return 0;
    int32_t k = 0;
    for (int32_t i = 0; i < kept->count && !v->failed; i++) {
        int64_t n = 0;
        const char *t = text_of(v, i, &n);
        const objrec *r = &kept->items[i];
        int64_t a = 0, b = 0;
        if (!t && !v->failed && r->in_objstm && r->dict_text &&
            has_type_name((const uint8_t *)r->dict_text, (int64_t)r->dict_text_len, "Page") &&
            !find_kids(r->dict_text, (int64_t)r->dict_text_len, &a, &b))
            *had_pages = 1;  /* a page no reader can take: lost, not absent */
        if (!t || !is_page_leaf(t, n))
            continue;
        if (find_kids(t, n, &a, &b))
            continue;
        if (has_type_name((const uint8_t *)t, n, "Page"))
            *had_pages = 1;
        int32_t up = parent_of(kept, t, n);
        if (up >= 0 && v->mark[up] && kept->items[up].dict_text)
            list[k++] = lost_page{kept->items[i].num, i, up};
    }
    int ok = !v->failed;
    if (ok && k > 0) {
        qsort(list, (size_t)k, sizeof(lost_page), lost_cmp);
        /* Node by node, each with its pages in number order. */
        for (int32_t i = 0; ok && i < k; i++) {
            if (list[i].node < 0)
                continue;
            int32_t node = list[i].node, m = 0;
            lost_page *mine = (lost_page *)qv_malloc((size_t)(k - i) * sizeof(lost_page));
            if (!mine) {
                ok = 0;
                break;
            }
            for (int32_t j = i; j < k; j++)
                if (list[j].node == node) {
                    mine[m++] = list[j];
                    list[j].node = -1;
                }
            ok = put_back(&kept->items[node], kept, mine, m);
            qv_free(mine);
        }
        *found = k;
    }
    qv_free(list);
    return ok;
}

int restore_lost_pages(objvec *kept, int64_t root_num, int *had_pages)
{
    *had_pages = 0;
    tree_texts v;
    memset(&v, 0, sizeof v);
    int ok = texts_open(&v, kept);
    int named = 0;
    int state = ok ? tree_has_page(&v, root_num, &named) : 0;
    int32_t found = 0;
    if (ok && !v.failed && state == 1)
        *had_pages = 1;
    else if (ok && !v.failed)
        ok = restore(&v, had_pages, &found);  /* without a tree nothing is marked */
    ok = ok && !v.failed;
    texts_close(&v);
    if (!ok) {
        set_error("out of memory");
        return 0;
    }
    /* A tree whose /Kids name pages that were all lost (a page whose
     * header could not be read) had pages as much as one whose pages are
     * kept but unreachable. */
    if (state == 0 && named)
        *had_pages = 1;
    if (state != 1 && *had_pages && found == 0) {
        set_error("%s", k_no_page);
        return 0;
    }
    return 1;
}

/* Whether the catalog's tree has a node at its top with a /Kids array:
 * without one a reader finds no page tree at all. */
static int tree_top_stands(tree_texts *v, int64_t root_num)
{
    int32_t top = walk_top(v, root_num);
    int64_t n = 0, cs = 0, ce = 0;
    const char *t = top >= 0 ? text_of(v, top, &n) : nullptr;
    return t && find_kids(t, n, &cs, &ce);
}

int keep_some_page(objvec *kept, int64_t root_num, int had_pages)
{
    tree_texts v;
    memset(&v, 0, sizeof v);
    int ok = texts_open(&v, kept);
    int stands = ok ? tree_top_stands(&v, root_num) : 0;
    int state = ok && had_pages ? tree_has_page(&v, root_num) : 1;
    ok = ok && !v.failed;
    texts_close(&v);
    if (!ok) {
        set_error("out of memory");
        return 0;
    }
    if (state != 1 || !stands) {
        set_error("%s", k_no_page);
        return 0;
    }
    return 1;
}

/* The first "/Kids" followed (after space-class bytes) by "[": the span of
 * its content, from after "[" to the byte before the array's end (its
 * matching "]", or the text's last byte when it runs to the end). */
int find_kids(const char *t, int64_t n, int64_t *cs, int64_t *ce)
{
    for (int64_t i = 0; i + 5 <= n; i++) {
        if (t[i] != '/' || memcmp(t + i, "/Kids", 5) != 0)
            continue;
        if (i + 5 == n)
            return 0;
        uint8_t c = (uint8_t)t[i + 5];
        if (!is_space(c) && c != '[')
            continue;
        int64_t j = i + 5;
        while (j < n && is_space((uint8_t)t[j]))
            j++;
        if (j >= n || t[j] != '[')
            continue;
        int64_t depth = 1, k = j + 1;
        for (; k < n && depth > 0; k++) {
            if (t[k] == '[')
                depth++;
            else if (t[k] == ']')
                depth--;
        }
        *cs = j + 1;
        *ce = k - 1;
        return 1;
    }
    return 0;
}

/* The kept index that a reference "N G R" read from q names, or -1. */
int32_t ref_at(objvec *kept, const uint8_t *u, int64_t n, int64_t q)
{
    int64_t num = parse_int_at(u, n, &q);
    if (num < 1)
        return -1;
    int64_t before = q;
    parse_int_at(u, n, &q);
    if (q == before)
        return -1;
    q = skip_ws(u, q, n);
    if (q >= n || u[q] != 'R')
        return -1;
    return objvec_find(kept, num);
}

/* The kept index that the first /Parent reference of t names, or -1. */
int32_t parent_of(objvec *kept, const char *t, int64_t n)
{
    const uint8_t *u = (const uint8_t *)t;
    int64_t p = find_name(u, n, 0, n, "Parent");
    return p < 0 ? -1 : ref_at(kept, u, n, p + 7);
}
