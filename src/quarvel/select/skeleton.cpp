/* The document's skeleton mended before the prune: the catalog, the page
 * tree's top and the nodes' /Kids, where damage left the pages in the file
 * but no longer reachable from the trailer.
 *
 * - An object whose whole value is a reference («7 0 obj 6 0 R endobj»)
 *   is no object a reader accepts ("expected endobj"): it takes a copy of
 *   the dictionary it names, which is what the reference stood for.
 * - An indirect /Kids array («/Kids 4 0 R», «4 0 obj [3 0 R] endobj») is
 *   valid PDF; it is written into its node, so the node has one /Kids that
 *   every repair of the tree reads. A /Kids naming a dictionary instead
 *   (the one kid without its array) becomes the array of that kid.
 * - A /Kids array that never closes («/Kids [3 0 R /Count 1 >>») is closed
 *   after its last reference, before the first token that no kid can be;
 *   bytes between its elements that are none (the rest of a damaged
 *   reference) go.
 * - A kid of a node that is a page in all but its /Type (its /Parent names
 *   the node and it has /MediaBox, /Contents or /Resources) is typed
 *   /Page. A kid no reader takes for a page leaves the array, unless it
 *   is all the node names: a stream (an image, a content stream), an
 *   object that is no dictionary («7 0 obj 44 endobj»), a dictionary with
 *   none of a page's keys and no /Parent (a resources dictionary put into
 *   /Kids), or one typed as something else whose /Parent is some other
 *   object (a widget naming its page). A leaf the array names again goes
 *   where the node's /Count, a number below the array's leaf places, does
 *   not count the repeats.
 * - A page that no /Kids names, whose /Parent is a node claiming more
 *   pages in /Count than it holds, fills the node's missing places in
 *   object-number order, never beyond its /Count: a page an incremental
 *   update removed stays removed, since the update lowered the /Count.
 * - The catalog is the trailer's /Root when that names a dictionary with
 *   /Pages, whatever its /Type says; a /Type naming something else is
 *   written /Catalog.
 *   When its /Pages names nothing that is kept (or is missing), it is
 *   pointed at the node at the top of the pages' /Parent chains; when
 *   that node is gone too, a new node is made over the pages no /Kids
 *   names, in object-number order, their /Parent set to it. When there
 *   is no catalog at all, one is made over the tree.
 * - After the pages lost from the tree are put back, the node at the top
 *   is typed /Pages: readers take only such a node for the root of the
 *   tree (its /Count follows in the writer).
 *
 * Texts are read and rewritten as sanitized (dict_text); every rewritten
 * text has its references collected anew.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

enum : int32_t {
    MAX_REF_HOPS = 32,        /* references followed from an object to the value it stands for */
};

/* A record whose text is a dictionary (a stream's included) */
static const char *text_of(const objrec *r, int64_t *n)
{
    *n = (int64_t)r->dict_text_len;
    return r->dict_text;
}

static int is_dict_text(const objrec *r)
{
    return r->dict_text && text_opens_dict(r->dict_text, (int64_t)r->dict_text_len);
}

/* The record's text with [at, end) replaced by ins[0..k), its references
 * collected anew. 0 out of memory. */
static int splice(objrec *r, int64_t at, int64_t end, const char *ins, int64_t k)
{
    int64_t n = (int64_t)r->dict_text_len;
    int64_t m = at + k + (n - end);
    char *o = (char *)qv_malloc((size_t)m + 1);
    if (!o)
        return 0;
    memcpy(o, r->dict_text, (size_t)at);
    memcpy(o + at, ins, (size_t)k);
    memcpy(o + at + k, r->dict_text + end, (size_t)(n - end));
    o[m] = 0;
    qv_free(r->dict_text);
    r->dict_text = o;
    r->dict_text_len = (uint64_t)m;
    qv_free(r->refs);
    r->refs = nullptr;
    r->nrefs = r->refs_cap = 0;
    return collect_refs(o, m, &r->refs, &r->nrefs, &r->refs_cap);
}

/* Just past the "<<" that opens the text's dictionary, or -1. */
static int64_t dict_open_end(const char *t, int64_t n)
{
    const char *p = (const char *)memmem(t, (size_t)n, "<<", 2);
    return p ? (p - t) + 2 : -1;
}

/* The value of key in the text's first dictionary level as a span
 * [*vs, *ve): a name, or what replaced_value_end reads. 1 found, 0 not. */
static int key_value(const char *t, int64_t n, const char *key, int64_t *ks, int64_t *vs, int64_t *ve)
{
    const uint8_t *u = (const uint8_t *)t;
    int64_t kl = (int64_t)strlen(key) + 1;
    for (int64_t p = find_key(u, n, 0, n, key); p >= 0; p = find_key(u, n, p + 1, n, key)) {
        int64_t q = skip_ws(u, p + kl, n);
        if (q >= n)
            return 0;
        int64_t e = -1, num = 0;
        if (u[q] == '/') {
            e = q + 1;
            while (e < n && !is_name_end(u[e]))
                e++;
        } else {
            e = replaced_value_end(u, n, q, &num);
        }
        if (e < 0)
            continue;
        *ks = p;
        *vs = q;
        *ve = e;
        return 1;
    }
    return 0;
}

/* Set the key's value to val (an entry put in after "<<" when there is
 * none). 0 out of memory. */
static int set_value(objrec *r, const char *key, const char *val)
{
    int64_t n = 0, ks = 0, vs = 0, ve = 0;
    const char *t = text_of(r, &n);
    char ins[96];
    if (key_value(t, n, key, &ks, &vs, &ve))
        return splice(r, vs, ve, val, (int64_t)strlen(val));
    int64_t at = dict_open_end(t, n);
    if (at < 0)
        return 1;
    int k = snprintf(ins, sizeof ins, "/%s %s ", key, val);
    return splice(r, at, at, ins, k);
}

static int set_ref(objrec *r, const char *key, const objrec *to)
{
    char ref[64];
    snprintf(ref, sizeof ref, "%lld %lld R", (long long)to->num, (long long)to->gen);
    return set_value(r, key, ref);
}

/* The kept index the key's reference value names; *named when the value
 * is a reference at all. -1 none. */
static int32_t key_ref(objvec *kept, const char *t, int64_t n, const char *key, int *named)
{
    int64_t ks = 0, vs = 0, ve = 0;
    if (named)
        *named = 0;
    if (!t || !key_value(t, n, key, &ks, &vs, &ve) || ve <= vs || t[ve - 1] != 'R')
        return -1;
    if (named)
        *named = 1;
    return ref_at(kept, (const uint8_t *)t, n, vs);
}

static int has_kids_array(const char *t, int64_t n)
{
    int64_t a = 0, b = 0;
    return find_kids(t, n, &a, &b);
}

/* A leaf of the tree typed /Page. */
static int is_page(const objrec *r)
{
    int64_t n = 0;
    const char *t = text_of(r, &n);
    /* Most texts name no /Page at all: asked first, and fast. */
    return t && !r->has_stream && memmem(t, (size_t)n, "/Page", 5) &&
           has_type_name((const uint8_t *)t, n, "Page") && !has_kids_array(t, n);
}

static int has_page_keys(const char *t, int64_t n)
{
    const uint8_t *u = (const uint8_t *)t;
    return find_key(u, n, 0, n, "MediaBox") >= 0 || find_key(u, n, 0, n, "Contents") >= 0 ||
           find_key(u, n, 0, n, "Resources") >= 0;
}

/* ---- Values that are references ----------------------------------------- */

/* The content of an object without a dictionary, from the file. */
static const uint8_t *bare_content(const uint8_t *buf, int64_t len, const objrec *r, int64_t *n)
{
    if (r->in_objstm || r->dict_off >= 0 || r->has_stream || r->hdr_off < 0 || r->endobj_off > len)
        return nullptr;
    int64_t s = bare_content_start(buf, len, r->hdr_off);
    if (s >= r->endobj_off)
        return nullptr;
    *n = r->endobj_off - s;
    return buf + s;
}

/* The kept index that a content made of one reference names, or -1. */
static int32_t whole_ref(objvec *kept, const uint8_t *s, int64_t n)
{
    int64_t q = skip_ws(s, 0, n), num = parse_int_at(s, n, &q);
    if (num < 1)
        return -1;
    int64_t before = q;
    q = skip_ws(s, q, n);
    parse_int_at(s, n, &q);
    if (q == before)
        return -1;
    q = skip_ws(s, q, n);
    if (q >= n || s[q] != 'R')
        return -1;
    if (skip_ws(s, q + 1, n) != n)
        return -1;
    return objvec_find(kept, num);
}

static int resolve_bare_refs(const uint8_t *buf, int64_t len, objvec *kept, const input_bytes *pages)
{
    input_trail trail{pages, 0};
    for (int32_t i = 0; i < kept->count; i++) {
        objrec *r = &kept->items[i];
        if (!r->dict_text && !r->in_objstm && r->hdr_off >= 0)
            trail_to(&trail, r->hdr_off);
        int64_t n = 0;
        const uint8_t *s = r->dict_text ? nullptr : bare_content(buf, len, r, &n);
        if (!s)
            continue;
        int32_t k = whole_ref(kept, s, n);
        for (int hop = 0; k >= 0 && k != i && hop < MAX_REF_HOPS && !kept->items[k].dict_text; hop++) {
            int64_t m = 0;
            const uint8_t *c = bare_content(buf, len, &kept->items[k], &m);
            k = c ? whole_ref(kept, c, m) : -1;
        }
        if (k < 0 || k == i || kept->items[k].has_stream || !is_dict_text(&kept->items[k]))
            continue;
        const objrec *to = &kept->items[k];
        char *d = (char *)qv_malloc((size_t)to->dict_text_len + 1);
        if (!d)
            return 0;
        memcpy(d, to->dict_text, (size_t)to->dict_text_len + 1);
        r->dict_text = d;
        r->dict_text_len = to->dict_text_len;
        qv_free(r->refs);
        r->refs = nullptr;
        r->nrefs = r->refs_cap = 0;
        if (!collect_refs(d, (int64_t)r->dict_text_len, &r->refs, &r->nrefs, &r->refs_cap))
            return 0;
    }
    trail_to(&trail, len);
    return 1;
}

/* ---- /Kids arrays ------------------------------------------------------- */

/* «/Kids N G R» naming a kept array: the array written in its place. */
static int inline_kids(const uint8_t *buf, int64_t len, objvec *kept, int32_t i)
{
    objrec *r = &kept->items[i];
    int64_t n = 0, ks = 0, vs = 0, ve = 0;
    const char *t = text_of(r, &n);
    if (!key_value(t, n, "Kids", &ks, &vs, &ve) || t[vs] == '[' || t[ve - 1] != 'R')
        return 1;
    int32_t k = ref_at(kept, (const uint8_t *)t, n, vs);
    if (k < 0 || k == i)
        return 1;
    const objrec *a = &kept->items[k];
    int64_t an = 0;
    const uint8_t *s = a->dict_text ? (const uint8_t *)a->dict_text : bare_content(buf, len, a, &an);
    if (a->dict_text)
        an = (int64_t)a->dict_text_len;
    if (!s)
        return 1;
    int64_t p = skip_ws(s, 0, an);
    if (p + 1 < an && s[p] == '<' && s[p + 1] == '<') {
        /* A kid named where its array should stand: the array of it. */
        char one[72];
        int m = snprintf(one, sizeof one, "[%lld %lld R]", (long long)a->num, (long long)a->gen);
        return splice(r, vs, ve, one, m);
    }
    if (p >= an || s[p] != '[')
        return 1;
    int64_t depth = 0, e = p;
    for (; e < an; e++) {
        if (s[e] == '[')
            depth++;
        else if (s[e] == ']' && --depth == 0)
            break;
    }
    if (e >= an)
        return 1;
    uint64_t sl = 0;
    char *arr = sanitize_dict_text(s + p, (uint64_t)(e + 1 - p), &sl);
    if (!arr)
        return 0;
    int ok = splice(r, vs, ve, arr, (int64_t)sl);
    qv_free(arr);
    return ok;
}

/* A /Kids array without its "]": closed after its last element that can
 * be a kid, before a name or the dictionary's closer. */
static int close_kids(objrec *r)
{
    int64_t n = 0;
    const char *t = text_of(r, &n);
    const uint8_t *u = (const uint8_t *)t;
    int64_t k = find_key(u, n, 0, n, "Kids");
    if (k < 0)
        return 1;
    int64_t j = skip_ws(u, k + 5, n);
    if (j >= n || u[j] != '[')
        return 1;
    int64_t depth = 0, stop = -1;
    for (int64_t e = j; e < n; e++) {
        if (u[e] == '[')
            depth++;
        else if (u[e] == ']' && --depth == 0)
            return 1;
        else if (depth == 1 && stop < 0 && (u[e] == '/' || (u[e] == '>' && e + 1 < n && u[e + 1] == '>')))
            stop = e;
    }
    if (stop < 0)
        return 1;
    int64_t at = stop;
    while (at > j + 1 && is_space(u[at - 1]))
        at--;
    return splice(r, at, at, "]", 1);
}

/* A node's /Kids content with bytes between its elements that are no
 * element (the rest of a damaged reference, «[3 0 \xC1 ]»), which readers
 * take for kids of their own: written as its elements alone, one blank
 * apart. */
static int tidy_kids(objrec *r)
{
    int64_t n = 0, cs = 0, ce = 0;
    const char *t = text_of(r, &n);
    if (!find_kids(t, n, &cs, &ce))
        return 1;
    const uint8_t *u = (const uint8_t *)t;
    int64_t pos = cs, s = 0, e = 0, num = 0, last = cs;
    int junk = 0;
    for (int kind; !junk && (kind = next_kid_elem(u, &pos, ce, &s, &e, &num)) != KID_NONE;) {
        for (int64_t j = last; j < s && !junk; j++)
            junk = !is_space(u[j]);
        last = e;
    }
    for (int64_t j = last; j < ce && !junk; j++)
        junk = !is_space(u[j]);
    if (!junk)
        return 1;
    char *o = (char *)qv_malloc((size_t)(ce - cs) + 1);
    if (!o)
        return 0;
    int64_t w = 0;
    pos = cs;
    for (int kind; (kind = next_kid_elem(u, &pos, ce, &s, &e, &num)) != KID_NONE;) {
        if (w > 0)
            o[w++] = ' ';
        memcpy(o + w, t + s, (size_t)(e - s));
        w += e - s;
    }
    int ok = splice(r, cs, ce, o, w);
    qv_free(o);
    return ok;
}

/* One element of a node's /Kids as type_kids judges it. */
struct kid_place {
    int64_t s, e;  /* its text */
    int32_t leaf;  /* the kept leaf it names (no node of the tree), else -1 */
    int32_t at;    /* its place in the array */
    uint8_t cut;
};

static int by_leaf(const void *a, const void *b, void *)
{
    const kid_place *x = (const kid_place *)a, *y = (const kid_place *)b;
    if (x->leaf != y->leaf)
        return x->leaf < y->leaf ? -1 : 1;
    return x->at < y->at ? -1 : x->at > y->at;
}

static int by_at(const void *a, const void *b, void *)
{
    const kid_place *x = (const kid_place *)a, *y = (const kid_place *)b;
    return x->at < y->at ? -1 : x->at > y->at;
}

/* A kept kid that no reader takes for a page whatever its keys: a stream,
 * or an object that is no dictionary («7 0 obj 44 endobj», an array). */
static int no_dict(const objrec *kid)
{
    if (kid->has_stream)
        return 1;
    if (kid->dict_text)
        return !text_opens_dict(kid->dict_text, (int64_t)kid->dict_text_len);
    if (kid->in_objstm)
        return kid->body && kid->body_len && !text_opens_dict((const char *)kid->body, (int64_t)kid->body_len);
    return kid->hdr_off >= 0 && kid->dict_off < 0;
}

static int64_t declared_count(const objrec *r);

/* A leaf the array names again, after its first place, is cut unless the
 * node's /Count counts the repeats: a page has one /Parent, and a reader
 * copies a repeated page only to match the /Count. A /Count below the
 * places the array gives leaves (repeats, and kids that are no page,
 * included: the file's own statement, before any cut) counts some of
 * them not at all, and then no repeat is a page of its own. The writer
 * names every leaf by its kept object, so repeats are the same kept
 * object whatever generation the reference gives. */
static void cut_repeats(const objrec *r, kid_place *kp, int32_t nk)
{
    int64_t places = 0;
    for (int32_t j = 0; j < nk; j++)
        places += kp[j].leaf >= 0;
    int64_t want = declared_count(r);
    if (want >= places)
        return;
    sort_records(kp, (size_t)nk, sizeof(kid_place), by_leaf, nullptr);
    for (int32_t j = 1; j < nk; j++)
        if (kp[j].leaf >= 0 && kp[j].leaf == kp[j - 1].leaf)
            kp[j].cut = 1;
    sort_records(kp, (size_t)nk, sizeof(kid_place), by_at, nullptr);
}

/* The node's /Kids content [cs, ce) written without the cut elements:
 * each goes with the blanks before it (or, first in the content, those
 * after it), and two elements it kept apart stay apart. 0 out of memory. */
static int drop_cut(objrec *r, int64_t cs, int64_t ce, const kid_place *kp, int32_t nk)
{
    const char *t = r->dict_text;
    char *o = (char *)qv_malloc((size_t)(ce - cs) + 1);
    if (!o)
        return 0;
    int64_t w = 0, cur = cs;
    for (int32_t j = 0; j < nk; j++) {
        if (!kp[j].cut)
            continue;
        memcpy(o + w, t + cur, (size_t)(kp[j].s - cur));
        w += kp[j].s - cur;
        int64_t e = kp[j].e;
        if (w > 0 && is_space((uint8_t)o[w - 1]))
            while (w > 0 && is_space((uint8_t)o[w - 1]))
                w--;
        else
            while (e < ce && is_space((uint8_t)t[e]))
                e++;
        if (w > 0 && e < ce && !is_space((uint8_t)o[w - 1]) && !is_space((uint8_t)t[e]))
            o[w++] = ' ';
        cur = e;
    }
    memcpy(o + w, t + cur, (size_t)(ce - cur));
    w += ce - cur;
    int ok = splice(r, cs, ce, o, w);
    qv_free(o);
    return ok;
}

/* The references of a node's /Kids to kept records that are no page:
 * typed /Page where they are one in all but the name, cut where no reader
 * takes them for a page (a stream, an object that is no dictionary, a
 * dictionary with no page key and no /Parent), and a reference the array
 * names again cut where the /Count does not count the repeats. */
static int type_kids(objvec *kept, int32_t i)
{
    objrec *r = &kept->items[i];
    int64_t n = 0, cs = 0, ce = 0;
    const char *t = text_of(r, &n);
    if (!find_kids(t, n, &cs, &ce))
        return 1;
    const uint8_t *u = (const uint8_t *)t;
    int64_t pos = cs, s = 0, e = 0, num = 0;
    int32_t nk = 0, cap = 0, ncut = 0;
    kid_place *kp = nullptr;
    for (int kind; (kind = next_kid_elem(u, &pos, ce, &s, &e, &num)) != KID_NONE;) {
        if (nk == cap) {
            if (cap > INT32_MAX / 4)
                break;
            cap = cap ? cap * 2 : 16;
            kid_place *g = (kid_place *)qv_realloc(kp, (size_t)cap * sizeof(kid_place));
            if (!g) {
                qv_free(kp);
                return 0;
            }
            kp = g;
        }
        kid_place *p = &kp[nk];
        *p = kid_place{s, e, -1, nk, 0};
        nk++;
        if (kind != KID_REF)
            continue;
        int32_t k = objvec_find(kept, num);
        if (k < 0 || k == i)
            continue;
        objrec *kid = &kept->items[k];
        if (no_dict(kid)) {
            p->leaf = k;
            p->cut = 1;
            continue;
        }
        int64_t kn = 0;
        const char *kt = text_of(kid, &kn);
        if (!kt || has_kids_array(kt, kn))
            continue;
        p->leaf = k;
        const uint8_t *ku = (const uint8_t *)kt;
        if (has_type_name(ku, kn, "Page") || has_type_name(ku, kn, "Pages"))
            continue;
        int keys = has_page_keys(kt, kn), up = parent_of(kept, kt, kn), typed = find_key(ku, kn, 0, kn, "Type") >= 0;
        if (keys && up == i && typed) {
            if (!set_value(kid, "Type", "/Page")) {
                qv_free(kp);
                return 0;
            }
            /* The text moved: the spans are read from r, which did not. */
        } else if (!keys && (find_key(ku, kn, 0, kn, "Parent") < 0 || (typed && up != i))) {
            /* Typed as something else, its /Parent some other object (a
             * widget's page, a field), it is that other thing. */
            p->cut = 1;
        }
    }
    if (nk > 0)
        cut_repeats(r, kp, nk);
    for (int32_t j = 0; j < nk; j++)
        ncut += kp[j].cut;
    /* A node left without kids says nothing more than one with a stray
     * kid: the tree is then judged as it stands. */
    int ok = ncut == 0 || ncut == nk || drop_cut(r, cs, ce, kp, nk);
    qv_free(kp);
    return ok;
}

/* ---- Orphan pages ------------------------------------------------------- */

/* One walk of the tree below node i, each node once: seen set to mark
 * on every record it reaches (mark 1), or back to 0 on every record a
 * marking walk reached (mark 0). The pages met, as a reader counts them. */
static int64_t walk_below(objvec *kept, int32_t i, uint8_t *seen, int32_t *stack, uint8_t mark)
{
    int32_t sp = 0;
    int64_t pages = 0;
    stack[sp++] = i;
    seen[i] = mark;
    while (sp > 0) {
        int32_t node = stack[--sp];
        int64_t n = 0, cs = 0, ce = 0;
        const char *t = text_of(&kept->items[node], &n);
        if (!t || !find_kids(t, n, &cs, &ce))
            continue;
        int64_t pos = cs, s = 0, e = 0, num = 0;
        for (int kind; (kind = next_kid_elem((const uint8_t *)t, &pos, ce, &s, &e, &num)) != KID_NONE;) {
            if (kind == KID_PAGE) {
                pages++;
                continue;
            }
            int32_t k = objvec_find(kept, num);
            if (k < 0 || seen[k] == mark)
                continue;
            seen[k] = mark;
            int64_t kn = 0;
            const char *kt = text_of(&kept->items[k], &kn);
            if (kt && has_kids_array(kt, kn))
                stack[sp++] = k;
            else if (kt)
                pages++;
        }
    }
    return pages;
}

/* Pages below node i as a reader counts them (each node once); seen is
 * left clear for the next node, at the cost of the walk and not of the
 * table. */
static int64_t pages_below(objvec *kept, int32_t i, uint8_t *seen, int32_t *stack)
{
    int64_t pages = walk_below(kept, i, seen, stack, 1);
    walk_below(kept, i, seen, stack, 0);
    return pages;
}

/* The node's declared /Count, -1 when none is a number. */
static int64_t declared_count(const objrec *r)
{
    int64_t n = 0, ks = 0, vs = 0, ve = 0;
    const char *t = text_of(r, &n);
    if (!key_value(t, n, "Count", &ks, &vs, &ve))
        return -1;
    int64_t q = vs;
    int64_t v = parse_int_at((const uint8_t *)t, ve, &q);
    return q == ve ? v : -1;
}

/* The places of a node's /Kids that a reader finds no page in: a
 * reference to an object that is not kept, to the node itself, or to a
 * page the array named before. Up to max of their starts into at. */
static int32_t open_places(objvec *kept, int32_t node, int64_t *at, int32_t max, uint8_t *seen)
{
    int64_t n = 0, cs = 0, ce = 0;
    const char *t = text_of(&kept->items[node], &n);
    int32_t k = 0;
    if (!find_kids(t, n, &cs, &ce))
        return 0;
    int64_t pos = cs, s = 0, e = 0, num = 0;
    for (int kind; k < max && (kind = next_kid_elem((const uint8_t *)t, &pos, ce, &s, &e, &num)) != KID_NONE;) {
        if (kind != KID_REF)
            continue;
        int32_t c = objvec_find(kept, num);
        if (c < 0 || c == node || seen[c])
            at[k++] = s;
        else if (is_page(&kept->items[c]))
            seen[c] = 1;
    }
    /* seen is left clear, as it came. */
    pos = cs;
    for (int kind; (kind = next_kid_elem((const uint8_t *)t, &pos, ce, &s, &e, &num)) != KID_NONE;) {
        int32_t c = kind == KID_REF ? objvec_find(kept, num) : -1;
        if (c >= 0)
            seen[c] = 0;
    }
    return k;
}

/* Put references to pages list[0..k) into the node's /Kids: the first
 * ones each before an open place (which the repairs of the tree then cut),
 * the rest at the end of the content. */
static int put_kids(objvec *kept, int32_t node, const int32_t *list, int32_t k, uint8_t *seen)
{
    objrec *r = &kept->items[node];
    int64_t n = 0, cs = 0, ce = 0;
    const char *t = text_of(r, &n);
    if (!find_kids(t, n, &cs, &ce))
        return 1;
    int64_t *at = (int64_t *)qv_malloc((size_t)k * sizeof(int64_t) + 1);
    char *ins = (char *)qv_malloc((size_t)k * 48 + 1);
    int ok = at && ins;
    int32_t places = ok ? open_places(kept, node, at, k, seen) : 0;
    /* From the end, so that the offsets before stay valid. */
    int64_t w = 0;
    for (int32_t j = places; ok && j < k; j++) {
        const objrec *p = &kept->items[list[j]];
        w += snprintf(ins + w, 48, " %lld %lld R", (long long)p->num, (long long)p->gen);
    }
    /* No blank right after the "[". */
    int64_t skip = w > 0 && ce > 0 && t[ce - 1] == '[';
    if (ok && w > 0)
        ok = splice(r, ce, ce, ins + skip, w - skip);
    for (int32_t j = places - 1; ok && j >= 0; j--) {
        const objrec *p = &kept->items[list[j]];
        int m = snprintf(ins, 48, "%lld %lld R ", (long long)p->num, (long long)p->gen);
        ok = splice(r, at[j], at[j], ins, m);
    }
    qv_free(at);
    qv_free(ins);
    return ok;
}

static int num_cmp(const void *a, const void *b, void *ctx)
{
    const objvec *kept = (const objvec *)ctx;
    int64_t x = kept->items[*(const int32_t *)a].num, y = kept->items[*(const int32_t *)b].num;
    return x < y ? -1 : x > y;
}

/* The kept records that some /Kids names, by kept index. */
static void mark_named(objvec *kept, uint8_t *named)
{
    for (int32_t i = 0; i < kept->count; i++) {
        int64_t n = 0, cs = 0, ce = 0;
        const char *t = text_of(&kept->items[i], &n);
        if (!t || !names_kids(t, n) || !find_kids(t, n, &cs, &ce))
            continue;
        int64_t pos = cs, s = 0, e = 0, num = 0;
        for (int kind; (kind = next_kid_elem((const uint8_t *)t, &pos, ce, &s, &e, &num)) != KID_NONE;) {
            int32_t k = kind == KID_REF ? objvec_find(kept, num) : -1;
            if (k >= 0)
                named[k] = 1;
        }
    }
}

/* Pages no /Kids names, under the node their /Parent names, up to the
 * places its /Count leaves open. Each node is settled once, in the order
 * of its lowest orphan, with its orphans in number order: they are
 * chained by node first, so the work is one walk of each such node and
 * not one for each orphan. */
static int fill_counted_places(objvec *kept, uint8_t *named, int32_t *list, uint8_t *seen, int32_t *stack)
{
    int32_t k = 0;
    for (int32_t i = 0; i < kept->count; i++)
        if (!named[i] && is_page(&kept->items[i]))
            list[k++] = i;
    if (k == 0)
        return 1;
    qsort_r(list, (size_t)k, sizeof(int32_t), num_cmp, kept);
    int32_t *par = (int32_t *)qv_malloc((size_t)k * sizeof(int32_t));
    int32_t *next = (int32_t *)qv_malloc((size_t)k * sizeof(int32_t));
    int32_t *head = (int32_t *)qv_malloc((size_t)kept->count * sizeof(int32_t));
    int ok = par && next && head;
    for (int32_t i = 0; ok && i < kept->count; i++)
        head[i] = -1;
    for (int32_t a = k - 1; ok && a >= 0; a--) {
        int64_t n = 0;
        const char *t = text_of(&kept->items[list[a]], &n);
        par[a] = parent_of(kept, t, n);
        if (par[a] >= 0) {
            next[a] = head[par[a]];
            head[par[a]] = a;
        }
    }
    for (int32_t a = 0; ok && a < k; a++) {
        int32_t node = par[a];
        if (node < 0 || head[node] != a)
            continue;
        head[node] = -1; /* settled */
        const objrec *nr = &kept->items[node];
        int64_t nn = 0;
        const char *nt = text_of(nr, &nn);
        int64_t want = nt && has_kids_array(nt, nn) ? declared_count(nr) : -1;
        if (want < 1)
            continue;
        int64_t have = pages_below(kept, node, seen, stack);
        int32_t m = 0;
        for (int32_t b = a; b >= 0 && have + m < want; b = next[b]) {
            named[list[b]] = 1;
            stack[m++] = list[b];
        }
        if (m > 0)
            ok = put_kids(kept, node, stack, m, seen);
    }
    qv_free(par);
    qv_free(next);
    qv_free(head);
    return ok;
}

/* ---- The catalog and the top of the tree -------------------------------- */

/* The node at the top of the /Parent chain from record i: the last kept
 * record with a /Kids array before the chain leaves the kept records or
 * comes round. -1 none. */
static int32_t chain_top(objvec *kept, int32_t i, uint8_t *seen, int32_t *path)
{
    int32_t top = -1, depth = 0;
    for (int32_t k = i; k >= 0 && !seen[k];) {
        seen[k] = 1;
        path[depth++] = k;
        int64_t n = 0;
        const char *t = text_of(&kept->items[k], &n);
        if (!t)
            break;
        if (k != i && has_kids_array(t, n))
            top = k;
        k = parent_of(kept, t, n);
    }
    while (depth > 0)
        seen[path[--depth]] = 0;
    return top;
}

/* A new dictionary object under the next free number. -1 out of memory. */
static int32_t add_object(objvec *kept, int64_t *max_num, const char *text, int64_t n)
{
    /* Above every number a kept text names as well: a reference to an
     * object that was lost («/Kids [3 0 R 4 0 R]» with 4 unreadable) must
     * not come to name the new object, which the next repair would then
     * read in its place. */
    int64_t top = *max_num;
    for (int32_t i = 0; i < kept->count; i++)
        for (int32_t k = 0; k < kept->items[i].nrefs; k++)
            if (kept->items[i].refs[k] > top && kept->items[i].refs[k] <= MAX_OBJ_NUM)
                top = kept->items[i].refs[k];
    if (top >= MAX_OBJ_NUM)
        top = *max_num; /* no number is left above them */
    if (top >= MAX_OBJ_NUM)
        return -1;
    objrec r = objrec_blank();
    r.num = top + 1;
    r.in_objstm = 1;
    r.dict_text = (char *)qv_malloc((size_t)n + 1);
    if (!r.dict_text)
        return -1;
    memcpy(r.dict_text, text, (size_t)n + 1);
    r.dict_text_len = (uint64_t)n;
    if (!collect_refs(r.dict_text, n, &r.refs, &r.nrefs, &r.refs_cap)) {
        qv_free(r.dict_text);
        qv_free(r.refs);
        return -1;
    }
    int32_t before = kept->count;
    objvec_push(kept, &r);
    if (kept->count == before) {
        qv_free(r.dict_text);
        qv_free(r.refs);
        return -1;
    }
    *max_num = r.num;
    return before;
}

/* A node over the pages that no /Kids names, their /Parent set to it. */
static int32_t make_node(objvec *kept, int64_t *max_num, const uint8_t *named, int32_t *list)
{
    int32_t k = 0;
    for (int32_t i = 0; i < kept->count; i++)
        if (!named[i] && is_page(&kept->items[i]))
            list[k++] = i;
    if (k == 0)
        return -2;
    qsort_r(list, (size_t)k, sizeof(int32_t), num_cmp, kept);
    char *t = (char *)qv_malloc((size_t)k * 48 + 64);
    if (!t)
        return -1;
    int64_t w = snprintf(t, 32, "<</Type /Pages /Kids [");
    for (int32_t j = 0; j < k; j++) {
        const objrec *p = &kept->items[list[j]];
        w += snprintf(t + w, 48, "%s%lld %lld R", j ? " " : "", (long long)p->num, (long long)p->gen);
    }
    w += snprintf(t + w, 32, "] /Count %d>>", k);
    int32_t node = add_object(kept, max_num, t, w);
    qv_free(t);
    if (node < 0)
        return -1;
    for (int32_t j = 0; j < k; j++)
        if (!set_ref(&kept->items[list[j]], "Parent", &kept->items[node]))
            return -1;
    return node;
}

/* The top of the tree the pages name, for a catalog whose /Pages reaches
 * none: the top of the first page's /Parent chain, else a new node. -1
 * out of memory, -2 none (no page). */
static int32_t find_top(objvec *kept, int64_t *max_num, uint8_t *named, uint8_t *seen, int32_t *list)
{
    for (int32_t i = 0; i < kept->count; i++) {
        if (!is_page(&kept->items[i]))
            continue;
        int32_t top = chain_top(kept, i, seen, list);
        if (top >= 0)
            return top;
    }
    return make_node(kept, max_num, named, list);
}

/* The catalog's tree: its /Pages reaching a kept node (or a page whose
 * chain leads to one), else pointed at the pages' top. *root_num may name a
 * new catalog. */
static int settle_catalog(objvec *kept, int64_t *max_num, int64_t *root_num, uint8_t *named, uint8_t *seen,
                          int32_t *list)
{
    int32_t c = objvec_find(kept, *root_num);
    int is_cat = c >= 0 && !kept->items[c].has_stream && is_dict_text(&kept->items[c]);
    if (is_cat) {
        int64_t n = 0;
        const char *t = text_of(&kept->items[c], &n);
        int32_t p = key_ref(kept, t, n, "Pages", nullptr);
        if (p >= 0 && p != c && kept->items[p].dict_text)
            return 1;
        /* A /Root that is some other dictionary with no tree is none. */
        if (!has_type_name((const uint8_t *)t, n, "Catalog") && find_key((const uint8_t *)t, n, 0, n, "Pages") < 0)
            return 1;
    }
    int32_t top = find_top(kept, max_num, named, seen, list);
    if (top == -1)
        return 0;
    if (top < 0)
        return 1;
    if (is_cat)
        return set_ref(&kept->items[c], "Pages", &kept->items[top]);
    char t[96];
    int n = snprintf(t, sizeof t, "<</Type /Catalog /Pages %lld %lld R>>", (long long)kept->items[top].num,
                     (long long)kept->items[top].gen);
    int32_t nc = add_object(kept, max_num, t, n);
    if (nc < 0)
        return 0;
    *root_num = kept->items[nc].num;
    return 1;
}

static int mend(const uint8_t *buf, int64_t len, objvec *kept, int64_t *max_num, int64_t *root_num,
                uint8_t *named, uint8_t *seen, int32_t *list, const input_bytes *pages)
{
    if (!resolve_bare_refs(buf, len, kept, pages))
        return 0;
    /* Name trees, number trees and form fields have /Kids too: only the
     * nodes of the page tree are mended, those typed /Pages and the node
     * the catalog names. */
    int32_t c0 = objvec_find(kept, *root_num), named_top = -1;
    if (c0 >= 0 && kept->items[c0].dict_text) {
        int64_t n = 0;
        const char *t = text_of(&kept->items[c0], &n);
        named_top = key_ref(kept, t, n, "Pages", nullptr);
    }
    for (int32_t i = 0; i < kept->count; i++) {
        objrec *r = &kept->items[i];
        if (!r->dict_text || r->has_stream || !names_kids(r->dict_text, (int64_t)r->dict_text_len))
            continue;
        if (i != named_top && !has_type_name((const uint8_t *)r->dict_text, (int64_t)r->dict_text_len, "Pages"))
            continue;
        if (!inline_kids(buf, len, kept, i) || !close_kids(r) || !tidy_kids(r) || !type_kids(kept, i))
            return 0;
    }
    int32_t c = objvec_find(kept, *root_num);
    if (c >= 0 && is_dict_text(&kept->items[c]) && !kept->items[c].has_stream) {
        int64_t n = 0;
        const char *t = text_of(&kept->items[c], &n);
        /* A /Type that names something else is what misleads readers; a
         * catalog without /Type is read as one. */
        if (!has_type_name((const uint8_t *)t, n, "Catalog") && find_key((const uint8_t *)t, n, 0, n, "Type") >= 0 &&
            key_ref(kept, t, n, "Pages", nullptr) >= 0 && !set_value(&kept->items[c], "Type", "/Catalog"))
            return 0;
    }
    mark_named(kept, named);
    if (!fill_counted_places(kept, named, list, seen, (int32_t *)(void *)(list + kept->count)))
        return 0;
    return settle_catalog(kept, max_num, root_num, named, seen, list);
}

int mend_skeleton(const uint8_t *buf, int64_t len, objvec *kept, int64_t *max_num, int64_t *root_num,
                  const input_bytes *pages)
{
    /* Room for two new objects beyond the records there are now. */
    size_t n = (size_t)kept->count + 2;
    uint8_t *named = (uint8_t *)qv_calloc(n, 1);
    uint8_t *seen = (uint8_t *)qv_calloc(n, 1);
    int32_t *list = (int32_t *)qv_malloc(2 * n * sizeof(int32_t));
    int ok = named && seen && list && mend(buf, len, kept, max_num, root_num, named, seen, list, pages);
    qv_free(named);
    qv_free(seen);
    qv_free(list);
    if (!ok)
        set_error("out of memory");
    return ok;
}

int type_tree_top(objvec *kept, int64_t *max_num, int64_t root_num, int had_pages)
{
    int32_t c = objvec_find(kept, root_num);
    if (c < 0 || !kept->items[c].dict_text)
        return 1;
    int64_t n = 0;
    const char *t = text_of(&kept->items[c], &n);
    int32_t top = key_ref(kept, t, n, "Pages", nullptr);
    if (top == c)
        return 1;
    int ok = 1;
    if (top < 0 || kept->items[top].has_stream || !is_dict_text(&kept->items[top])) {
        /* A document without pages whose catalog has no /Pages gets an
         * empty tree. A /Pages naming what is lost (a tree in an object
         * stream that cannot be read) may have held pages: the refusal
         * follows, as it does for a document with pages. */
        if (had_pages || find_key((const uint8_t *)t, n, 0, n, "Pages") >= 0)
            return 1;
        static const char empty[] = "<</Type /Pages /Kids [] /Count 0>>";
        int32_t e = add_object(kept, max_num, empty, (int64_t)sizeof empty - 1);
        ok = e >= 0 && set_ref(&kept->items[objvec_find(kept, root_num)], "Pages", &kept->items[e]);
        if (!ok)
            set_error("out of memory");
        return ok;
    }
    /* Up through kept parents, as the writer's walk starts. */
    for (int32_t hop = 0; hop < kept->count; hop++) {
        int64_t tn = 0;
        const char *tt = text_of(&kept->items[top], &tn);
        int32_t up = tt ? parent_of(kept, tt, tn) : -1;
        if (up < 0 || up == top || !kept->items[up].dict_text)
            break;
        int64_t un = 0;
        const char *ut = text_of(&kept->items[up], &un);
        if (!has_kids_array(ut, un))
            break;
        top = up;
    }
    objrec *r = &kept->items[top];
    int64_t tn = 0;
    const char *tt = text_of(r, &tn);
    if (!has_kids_array(tt, tn)) {
        /* A node without /Kids holds no page: in a document that has
         * none it is the empty tree; a page or a document with pages is
         * left to the refusal. */
        if (had_pages || is_page(r) || has_page_keys(tt, tn))
            return 1;
        int64_t at = dict_open_end(tt, tn);
        ok = at < 0 || splice(r, at, at, "/Kids [] ", 9);
        tt = text_of(r, &tn);
    }
    if (ok && has_kids_array(tt, tn) && !has_type_name((const uint8_t *)tt, tn, "Pages"))
        ok = set_value(&kept->items[top], "Type", "/Pages");
    /* Its kids are judged again: a node typed only now was not among
     * those whose kids were, and pages put back into a /Kids whose only
     * kid was no page leave that kid among others, where it is cut. The
     * next repair, finding the node typed and the pages in it, would make
     * these cuts. (Closing and tidying its array now, as for the others,
     * lost pages that the array reached.) */
    if (ok) {
        tt = text_of(&kept->items[top], &tn);
        ok = !has_kids_array(tt, tn) || type_kids(kept, top);
    }
    if (!ok)
        set_error("out of memory");
    return ok;
}
