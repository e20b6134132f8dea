/* Page-tree repairs that need the whole kept set, made by the writer on the
 * texts exactly as they will be written.
 *
 * MediaBox: a page may inherit its /MediaBox from any ancestor /Pages node
 * (ISO 32000-1, 7.7.3.4), so a page gets the default box only when neither
 * it nor an ancestor, followed through /Parent, names /MediaBox in any
 * form; a page that names it in a form the detection passes over
 * («/MediaBox[0 0 595 842]») would otherwise get a second key. A broken
 * entry is still replaced.
 *
 * Loops: the page tree must be a tree (ISO 32000-1, 7.7.3.2: every node
 * has one /Parent). Readers walk it from the catalog's /Pages and give up
 * on the whole document when they meet an intermediate node (one with a
 * /Kids array) a second time, whether it closes a cycle («2 0 obj
 * <</Kids [2 0 R]>>») or is shared by two parents; qpdf calls both "Loop
 * detected in /Pages structure". So the walk from the root, in the order
 * such a reader takes (depth first, kids in array order), removes from the
 * written /Kids every reference to an intermediate node it has already
 * entered. A page leaf named again is cut as well when the tree's top
 * does not count it: a page has one /Parent, and readers report the top's
 * /Count. When the top's /Count is above the number of distinct pages the
 * repeats stay: readers copy such a page, and it counts once for each
 * place it stands. Nothing is removed from a tree without such a
 * reference, and nodes the root does not reach are not touched.
 *
 * /Count: readers trust a /Pages node's /Count for the number of leaf
 * pages below it, so it is set to the true number of what remains: the
 * kept kids summed, each intermediate node by its own true count, a kid
 * met again on the same path (a cycle, left only among nodes the root does
 * not reach) by 0. The walks are iterative with one count kept per node,
 * so deep and shared trees cost linear time and no stack.
 *
 * The /Kids array, its references and /Count are read as fix_kids_counts
 * reads them; only the texts of objects that are not streams take part.
 */
#include <stdio.h>
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"
#include "write/write.h"

/* The next /Kids element of t[*pos..e) (next_kid_elem): its kind, with
 * *num the object a reference names, *at and *stop its span. */
static int next_kid(const char *t, int64_t *pos, int64_t e, int64_t *at, int64_t *stop, int64_t *num)
{
    return next_kid_elem((const uint8_t *)t, pos, e, at, stop, num);
}

enum : uint8_t { MB_UNKNOWN = 0, MB_NONE = 1, MB_HELD = 2 };

struct media_walk {
    objvec *kept;
    char **texts;
    uint64_t *lens;
    uint8_t *own;      /* the text names /MediaBox */
    uint8_t *inh;      /* MB_*: the text or an ancestor's names it */
    int32_t *stamp;    /* walk that last passed the node, for cycles */
    int32_t *path;
};

/* Whether node k or one of its ancestors names /MediaBox. The chain is
 * walked upwards until a node already settled, a missing or unreadable
 * parent, or a node met earlier in this walk; every node passed is settled
 * on the way back, so each chain is walked once. */
static int chain_holds(media_walk *m, int32_t k, int32_t walk)
{
    int32_t depth = 0;
    int held = 0;
    while (k >= 0) {
        if (m->inh[k] != MB_UNKNOWN) {
            held = m->inh[k] == MB_HELD;
            break;
        }
        if (m->stamp[k] == walk)
            break;
        m->stamp[k] = walk;
        m->path[depth++] = k;
        if (m->own[k]) {
            held = 1;
            break;
        }
        k = m->texts[k] ? parent_of(m->kept, m->texts[k], (int64_t)m->lens[k]) : -1;
    }
    for (int32_t d = depth - 1; d >= 0; d--) {
        if (m->own[m->path[d]])
            held = 1;
        m->inh[m->path[d]] = held ? MB_HELD : MB_NONE;
    }
    return held;
}

/* A box put in for a broken entry can leave what followed the entry's
 * broken value («[0 0 612/First/Contents 4 0 R») at key position, where
 * the next reading of the written text drops it as a stray token; it is
 * dropped here as the key correction drops the others, to the point where
 * nothing more goes. 0 when out of memory. */
int drop_strays_to_end(char **text, uint64_t *len)
{
    for (int pass = 0; pass < MAX_STRAY_PASSES && text_opens_dict(*text, (int64_t)*len) &&
                       !dict_is_dead(*text, (int64_t)*len);
         pass++) {
        char *d = nullptr;
        uint64_t dl = 0;
        int r = drop_stray_tokens(*text, (int64_t)*len, &d, &dl);
        if (r < 0)
            return 0;
        if (r == 0)
            break;
        qv_free(*text);
        *text = d;
        *len = dl;
    }
    return 1;
}

int settle_media_boxes(objvec *kept, char **texts, uint64_t *lens, const uint8_t *eligible)
{
    int32_t n = kept->count;
    size_t cnt = (size_t)(n > 0 ? n : 1);
    media_walk m;
    m.kept = kept;
    m.texts = texts;
    m.lens = lens;
    m.own = (uint8_t *)qv_calloc(cnt, 1);
    m.inh = (uint8_t *)qv_calloc(cnt, 1);
    m.stamp = (int32_t *)qv_calloc(cnt, sizeof(int32_t));
    m.path = (int32_t *)qv_malloc(cnt * sizeof(int32_t));
    int ok = m.own && m.inh && m.stamp && m.path;
    for (int32_t i = 0; ok && i < n; i++)
        m.own[i] = texts[i] && find_name((const uint8_t *)texts[i], (int64_t)lens[i], 0, (int64_t)lens[i],
                                         "MediaBox") >= 0;
    int32_t walk = 0;
    for (int32_t i = 0; ok && i < n; i++) {
        if (!eligible[i] || !texts[i])
            continue;
        int state = media_box_state(texts[i], (int64_t)lens[i], nullptr, nullptr);
        if (state == MEDIA_VALID)
            continue;
        /* A broken entry is replaced whatever the ancestors hold; only the
         * addition of a missing one depends on inheritance. */
        if (state == MEDIA_MISSING) {
            int held = m.own[i];
            if (!held) {
                int32_t parent = parent_of(kept, texts[i], (int64_t)lens[i]);
                m.stamp[i] = ++walk;
                held = parent >= 0 && parent != i && chain_holds(&m, parent, walk);
            }
            if (held)
                continue;
        }
        uint64_t rl = 0;
        char *r = ensure_media_box(texts[i], (int64_t)lens[i], &rl);
        if (!r)
            continue;
        qv_free(texts[i]);
        texts[i] = r;
        lens[i] = rl;
        ok = drop_strays_to_end(&texts[i], &lens[i]);
    }
    qv_free(m.own);
    qv_free(m.inh);
    qv_free(m.stamp);
    qv_free(m.path);
    return ok;
}

/* The /Count entry as fix_kids_counts finds it: the first "/Count" (the
 * name ended by white space or a delimiter) whose value does not begin
 * with a delimiter, and that whole value (replaced_value_end): a number, a
 * reference, a malformed run. 1 with the value's span [*vs, *ve) and *num
 * (-1 for anything but one integer); -1 when there is none. */
static int find_count(const char *t, int64_t n, int64_t *vs, int64_t *ve, int64_t *num)
{
    const uint8_t *u = (const uint8_t *)t;
    for (int64_t i = 0; i + 6 <= n; i++) {
        if (t[i] != '/' || memcmp(t + i, "/Count", 6) != 0)
            continue;
        if (i + 6 == n)
            return -1;
        if (!is_name_end(u[i + 6]))
            continue;
        int64_t j = skip_ws(u, i + 6, n);
        if (j >= n)
            return -1;
        int64_t e = replaced_value_end(u, n, j, num);
        if (e < 0)
            continue;
        *vs = j;
        *ve = e;
        return 1;
    }
    return -1;
}

/* The text with [vs, ve) replaced by the decimal count. */
static char *put_count(const char *t, uint64_t n, int64_t vs, int64_t ve, const char *num, uint64_t *out_len)
{
    uint64_t k = strlen(num);
    uint64_t m = (uint64_t)vs + k + (n - (uint64_t)ve);
    char *r = (char *)qv_malloc((size_t)m + 1);
    if (!r)
        return nullptr;
    memcpy(r, t, (size_t)vs);
    memcpy(r + vs, num, (size_t)k);
    memcpy(r + vs + k, t + ve, (size_t)(n - (uint64_t)ve));
    r[m] = 0;
    *out_len = m;
    return r;
}

struct count_frame {
    int32_t node;
    int64_t pos, end;   /* the rest of its /Kids content */
    uint64_t sum;
};

static uint64_t add_sat(uint64_t a, uint64_t b)
{
    return a > (uint64_t)INT64_MAX - b ? (uint64_t)INT64_MAX : a + b;
}

/* The node where a reader starts the page tree: the first /Pages
 * reference of the catalog, followed up through /Parent while there is a
 * kept parent, as readers do when the catalog names an inner node, until
 * a node comes round again. -1 when the catalog or its /Pages is not a
 * kept text. mark is all 0 on entry and on return; path holds the chain. */
static int32_t tree_top(objvec *kept, char **texts, uint64_t *lens, int64_t root_num, uint8_t *mark,
                        int32_t *path)
{
    int32_t c = objvec_find(kept, root_num);
    if (c < 0 || !texts[c])
        return -1;
    const uint8_t *u = (const uint8_t *)texts[c];
    int64_t n = (int64_t)lens[c];
    int32_t top = -1;
    for (int64_t p = find_name(u, n, 0, n, "Pages"); p >= 0 && top < 0; p = find_name(u, n, p + 1, n, "Pages"))
        top = ref_at(kept, u, n, p + 6);
    if (top < 0 || !texts[top])
        return -1;
    int32_t depth = 0;
    for (;;) {
        mark[top] = 1;
        path[depth++] = top;
        int32_t up = parent_of(kept, texts[top], (int64_t)lens[top]);
        if (up < 0 || !texts[up] || mark[up])
            break;
        top = up;
    }
    while (depth > 0)
        mark[path[--depth]] = 0;
    return top;
}

/* A catalog whose /Pages names a page (a leaf with /Type /Page, its
 * /Parent a node of the tree) is read from the top of that page's tree by
 * the walk above, but readers that take /Pages as the root find a page
 * there ("doesn't point to the root of the page tree"). The reference is
 * then pointed at the top, a node with /Kids. 0 when out of memory. */
static int point_pages_at_top(objvec *kept, char **texts, uint64_t *lens, int64_t root_num, int32_t top,
                              const uint8_t *state)
{
    int32_t c = objvec_find(kept, root_num);
    if (c < 0 || !texts[c])
        return 1;
    const uint8_t *u = (const uint8_t *)texts[c];
    int64_t n = (int64_t)lens[c], at = -1;
    int32_t named = -1;
    for (int64_t p = find_name(u, n, 0, n, "Pages"); p >= 0 && named < 0; p = find_name(u, n, p + 1, n, "Pages")) {
        named = ref_at(kept, u, n, p + 6);
        at = p + 6;
    }
    if (named < 0 || named == top || state[named] != 3 || !texts[named] ||
        !has_type_name((const uint8_t *)texts[named], (int64_t)lens[named], "Page"))
        return 1;
    int64_t q = skip_ws(u, at, n), num = 0;
    int64_t e = replaced_value_end(u, n, q, &num);
    if (e < 0)
        return 1;
    char ref[64];
    int rl = snprintf(ref, sizeof ref, "%lld %lld R", (long long)kept->items[top].num,
                      (long long)written_gen(kept->items[top].gen));
    uint64_t nl = (uint64_t)(q + rl + (n - e));
    char *t = (char *)qv_malloc((size_t)nl + 1);
    if (!t)
        return 0;
    memcpy(t, u, (size_t)q);
    memcpy(t + q, ref, (size_t)rl);
    memcpy(t + q + rl, u + e, (size_t)(n - e));
    t[nl] = 0;
    qv_free(texts[c]);
    texts[c] = t;
    lens[c] = nl;
    return 1;
}

/* What the walk of the tree from its top changes in a node's /Kids: a
 * reference to cut [at, stop), or a glue point at where a reference's "R"
 * is followed directly by the digit of the next one ("6 0 R2 0 R", which
 * other readers take for one token "R2") or follows its generation
 * directly ("19 0R", read as the number 19 and the token "0R"): a blank
 * goes in there. Events
 * of one node come in ascending order and are chained through next. */
struct kid_event {
    int64_t at, stop;   /* stop < 0: a glue point at "at" */
    int32_t next;
};

struct kid_events {
    kid_event *ev;
    int32_t n, cap;
    int32_t *head, *tail;  /* by kept index, -1 none */
};

static int event_add(kid_events *k, int32_t node, int64_t at, int64_t stop)
{
    if (k->n == k->cap) {
        if (k->cap > INT32_MAX / 2)
            return 0;
        int32_t cap = k->cap ? k->cap * 2 : 64;
        kid_event *p = (kid_event *)qv_realloc(k->ev, (size_t)cap * sizeof(kid_event));
        if (!p)
            return 0;
        k->ev = p;
        k->cap = cap;
    }
    k->ev[k->n] = {at, stop, -1};
    if (k->tail[node] >= 0)
        k->ev[k->tail[node]].next = k->n;
    else
        k->head[node] = k->n;
    k->tail[node] = k->n++;
    return 1;
}

/* The node's text rewritten once with its events: each cut reference goes
 * with the blanks before it (or, when nothing of the content stands before
 * it, the blanks after it), two tokens that it kept apart stay apart, and
 * a glue point gets a blank; «[3 0 R 2 0 R]» without 2 is «[3 0 R]». The
 * content runs from cs to ce. Null when out of memory. */
static char *apply_events(const char *t, uint64_t len, int64_t cs, int64_t ce, const kid_events *k, int32_t first,
                          uint64_t *out_len)
{
    uint64_t extra = 0;
    for (int32_t e = first; e >= 0; e = k->ev[e].next)
        extra++;
    char *o = (char *)qv_malloc((size_t)(len + extra + 1));
    if (!o)
        return nullptr;
    int64_t w = 0, cur = 0;
    for (int32_t x = first; x >= 0; x = k->ev[x].next) {
        const kid_event *ev = &k->ev[x];
        memcpy(o + w, t + cur, (size_t)(ev->at - cur));
        w += ev->at - cur;
        cur = ev->at;
        if (ev->stop < 0) {
            o[w++] = ' ';
            continue;
        }
        int64_t e = ev->stop;
        if (w > cs && is_space((uint8_t)o[w - 1])) {
            while (w > cs && is_space((uint8_t)o[w - 1]))
                w--;
        } else {
            while (e < ce && is_space((uint8_t)t[e]))
                e++;
        }
        if (w > cs && e < ce && !is_space((uint8_t)o[w - 1]) && !is_space((uint8_t)t[e]))
            o[w++] = ' ';
        cur = e;
    }
    memcpy(o + w, t + cur, (size_t)((int64_t)len - cur));
    w += (int64_t)len - cur;
    o[w] = 0;
    *out_len = (uint64_t)w;
    return o;
}

/* The walk of a reader from the tree's top, depth first, kids in array
 * order: every intermediate node is entered once, so a /Kids reference to
 * an intermediate node already met, on the current path or elsewhere, is
 * cut, a node's own reference included. A page met again is cut too unless
 * keep_repeats is set (see cut_page_loops). With k null the walk only
 * counts: *pages is the number of pages it meets, each page once. kids[c]
 * is 0 for a node with a /Kids array; entered is all 0 on entry and is left
 * marked. 0 when out of memory. */
static int walk_tree(objvec *kept, char **texts, const int64_t *ks, const int64_t *ke, const uint8_t *kids,
                     int32_t start, uint8_t *entered, count_frame *stack, kid_events *k, int keep_repeats,
                     uint64_t *pages)
{
    int ok = 1;
    int32_t top = 0;
    uint64_t met = 0;
    stack[0] = {start, ks[start], ke[start], 0};
    entered[start] = 1;
    while (ok && top >= 0) {
        count_frame *f = &stack[top];
        int64_t at = 0, stop = 0, kid = 0;
        int kind = next_kid(texts[f->node], &f->pos, f->end, &at, &stop, &kid);
        if (kind == KID_NONE) {
            top--;
            continue;
        }
        if (kind == KID_PAGE) {
            met = add_sat(met, 1);
            continue;
        }
        int32_t node = f->node;
        int32_t c = objvec_find(kept, kid);
        if (c < 0)
            continue;                  /* not kept: not in the output */
        int glued = stop < f->end && is_digit((uint8_t)texts[node][stop]);
        int tight = stop - at >= 2 && is_digit((uint8_t)texts[node][stop - 2]);
        if (entered[c]) {
            if (k && kids[c] != 0 && keep_repeats)
                ok = (!tight || event_add(k, node, stop - 1, -1)) && (!glued || event_add(k, node, stop, -1));
            else if (k)
                ok = event_add(k, node, at, stop);
            continue;
        }
        entered[c] = 1;
        if (k && tight)
            ok = event_add(k, node, stop - 1, -1);
        if (k && glued && ok)
            ok = event_add(k, node, stop, -1);
        if (kids[c] == 0)
            stack[++top] = {c, ks[c], ke[c], 0};
        else
            met = add_sat(met, 1);
    }
    *pages = met;
    return ok;
}

static int find_count(const char *t, int64_t n, int64_t *vs, int64_t *ve, int64_t *num);

/* The walk's cuts made in the texts. A page has a single /Parent (ISO
 * 32000-1, 7.7.3.3), yet a page named twice is read by every reader as two
 * pages (qpdf copies it) when the tree's top counts it twice: readers
 * report the top's /Count. So the repeats of pages are cut only when the
 * top's /Count does not count them, that is when it is not an integer
 * above the number of distinct pages; otherwise they stay and count once
 * for each place they stand. Each node's text is rewritten once at the end
 * with all its cuts (a node naming itself 400,000 times costs one pass).
 * entered is all 0 on entry. 0 when out of memory. */
static int cut_page_loops(objvec *kept, char **texts, uint64_t *lens, int64_t *ks, int64_t *ke,
                          const uint8_t *kids, int32_t start, uint8_t *entered, count_frame *stack)
{
    int32_t n = kept->count;
    uint64_t distinct = 0, ignored = 0;
    if (!walk_tree(kept, texts, ks, ke, kids, start, entered, stack, nullptr, 0, &distinct))
        return 0;
    memset(entered, 0, (size_t)n);
    int64_t vs = 0, ve = 0, declared = -1;
    if (find_count(texts[start], (int64_t)lens[start], &vs, &ve, &declared) != 1)
        declared = -1;
    int keep_repeats = declared >= 0 && (uint64_t)declared > distinct;

    kid_events k = {nullptr, 0, 0, nullptr, nullptr};
    k.head = (int32_t *)qv_malloc((size_t)n * sizeof(int32_t));
    k.tail = (int32_t *)qv_malloc((size_t)n * sizeof(int32_t));
    int ok = k.head && k.tail;
    for (int32_t i = 0; ok && i < n; i++)
        k.head[i] = k.tail[i] = -1;
    if (ok)
        ok = walk_tree(kept, texts, ks, ke, kids, start, entered, stack, &k, keep_repeats, &ignored);
    for (int32_t i = 0; ok && i < n; i++) {
        if (k.head[i] < 0)
            continue;
        uint64_t nl = 0;
        char *r = apply_events(texts[i], lens[i], ks[i], ke[i], &k, k.head[i], &nl);
        if (!r) {
            ok = 0;
            break;
        }
        qv_free(texts[i]);
        texts[i] = r;
        lens[i] = nl;
        if (!find_kids(r, (int64_t)nl, &ks[i], &ke[i]))
            ks[i] = ke[i] = 0;
    }
    qv_free(k.ev);
    qv_free(k.head);
    qv_free(k.tail);
    return ok;
}

/* Where the value at u[q] of a /Type entry ends: a name, an array through
 * its matching "]", else what replaced_value_end reads. -1 none. */
static int64_t type_value_end(const uint8_t *u, int64_t n, int64_t q)
{
    int64_t num = 0;
    if (u[q] == '/') {
        int64_t e = q + 1;
        while (e < n && !is_name_end(u[e]))
            e++;
        return e;
    }
    if (u[q] != '[')
        return replaced_value_end(u, n, q, &num);
    int64_t depth = 0;
    for (int64_t e = q; e < n; e++) {
        if (u[e] == '[')
            depth++;
        else if (u[e] == ']' && --depth == 0)
            return e + 1;
    }
    return -1;
}

/* Where the literal string or comment that starts at p ends: its closing
 * ")", or the end of line after the comment; n when the text ends first. */
static int64_t string_or_comment_end(const uint8_t *u, int64_t n, int64_t p)
{
    if (u[p] == '%') {
        while (p < n && u[p] != '\r' && u[p] != '\n')
            p++;
        return p;
    }
    int64_t e = literal_string_end(u, n, p);
    return e < 0 ? n : e - 1;
}

/* The object typed as the text will be written: the first /Type entry of
 * its outer dictionary whose value reads gets the type, and every later
 * one goes (readers take the last of a key named twice); without one, and
 * with insert, "/Type " and the type go in after the opening "<<", as the
 * selection types what it finds. The tree's top is typed /Pages: readers
 * take the walk's start for the root only with that type, and its /Count
 * is set below only then. A catalog whose /Pages reaches the tree and
 * whose /Type names something else is typed /Catalog, as the selection
 * does before it knows the tree. The next repair then finds both typed
 * and leaves them. 0 when out of memory. */
static int set_type(char **texts, uint64_t *lens, int32_t i, const char *type, int insert)
{
    const uint8_t *u = (const uint8_t *)texts[i];
    int64_t n = (int64_t)lens[i], tl = (int64_t)strlen(type);
    char *r = (char *)qv_malloc((size_t)(n + tl + 8));
    if (!r)
        return 0;
    /* One walk over the text: the /Type keys of the outer dictionary (not
     * those of a direct kid, nor in a string or a comment) are rewritten
     * as they are met. */
    uint64_t w = 0;
    int64_t from = 0, keys = 0, changed = 0, dict = 0, arr = 0, open_end = -1;
    for (int64_t p = 0; p < n; p++) {
        uint8_t c = u[p];
        if (c == '(' || c == '%') {
            p = string_or_comment_end(u, n, p);
        } else if (c == '<' && p + 1 < n && u[p + 1] == '<') {
            if (++dict == 1 && open_end < 0)
                open_end = p + 2;
            p++;
        } else if (c == '>' && p + 1 < n && u[p + 1] == '>') {
            dict--;
            p++;
        } else if (c == '<') {
            while (p < n && u[p] != '>')
                p++;
        } else if (c == '[') {
            arr++;
        } else if (c == ']') {
            arr--;
        } else if (c == '/' && dict == 1 && arr == 0 && p + 5 <= n && memcmp(u + p, "/Type", 5) == 0 &&
                   (p + 5 == n || is_name_end(u[p + 5]))) {
            int64_t q = skip_ws(u, p + 5, n);
            int64_t e = q < n ? type_value_end(u, n, q) : -1;
            if (e < 0)
                continue;
            if (keys++ == 0) {
                /* The first entry keeps its place and gets the value. */
                if (e - q == tl && memcmp(u + q, type, (size_t)tl) == 0) {
                    p = e - 1;
                    continue;
                }
                memcpy(r + w, u + from, (size_t)(q - from));
                w += (uint64_t)(q - from);
                memcpy(r + w, type, (size_t)tl);
                w += (uint64_t)tl;
            } else {
                memcpy(r + w, u + from, (size_t)(p - from));
                w += (uint64_t)(p - from);
            }
            changed = 1;
            from = e;
            p = e - 1;
        }
    }
    if (!changed && keys > 0) {
        qv_free(r);
        return 1;
    }
    if (keys == 0) {
        if (open_end < 0 || !insert) {
            qv_free(r);
            return 1;
        }
        memcpy(r, u, (size_t)open_end);
        w = (uint64_t)open_end;
        memcpy(r + w, "/Type ", 6);
        memcpy(r + w + 6, type, (size_t)tl);
        r[w + 6 + tl] = ' ';
        w += (uint64_t)(7 + tl);
        from = open_end;
    }
    memcpy(r + w, u + from, (size_t)(n - from));
    w += (uint64_t)(n - from);
    r[w] = 0;
    qv_free(texts[i]);
    texts[i] = r;
    lens[i] = w;
    return 1;
}

/* An array of the outer dictionary that is still open at the dictionary's
 * closer («/Extra [9 0 /yes 2 0 R >>»): readers take the closer for an
 * element, never find the dictionary's end and lose the object, and with
 * the catalog or the tree's top every page. A "]" goes in before the
 * closer, unless the open array holds the name the page tree is found by
 * (key, /Kids or /Pages), which closing it there would hide. Strings,
 * hex strings and comments are stepped over. 0 when out of memory. */
static int close_open_arrays(char **texts, uint64_t *lens, int32_t i, const char *key)
{
    const uint8_t *u = (const uint8_t *)texts[i];
    int64_t n = (int64_t)lens[i];
    int64_t dict = 0, arr = 0, first_open = -1;
    for (int64_t p = 0; p < n; p++) {
        uint8_t c = u[p];
        if (c == '(' || c == '%') {
            p = string_or_comment_end(u, n, p);
        } else if (c == '<' && p + 1 < n && u[p + 1] == '<') {
            if (arr > 0)
                return 1;              /* a dictionary inside the array: leave it */
            dict++;
            p++;
        } else if (c == '>' && p + 1 < n && u[p + 1] == '>') {
            if (dict == 1 && arr > 0) {
                if (find_name(u, p, first_open, p, key + 1) >= 0)
                    return 1;
                char *r = (char *)qv_malloc((size_t)(n + arr + 1));
                if (!r)
                    return 0;
                memcpy(r, u, (size_t)p);
                memset(r + p, ']', (size_t)arr);
                memcpy(r + p + arr, u + p, (size_t)(n - p));
                r[n + arr] = 0;
                qv_free(texts[i]);
                texts[i] = r;
                lens[i] = (uint64_t)(n + arr);
                return 1;
            }
            if (--dict <= 0)
                return 1;
            p++;
        } else if (c == '<') {
            while (p < n && u[p] != '>')
                p++;
        } else if (c == '[' && dict == 1) {
            if (arr++ == 0)
                first_open = p;
        } else if (c == ']' && dict == 1 && arr > 0) {
            arr--;
        }
    }
    return 1;
}

int settle_page_counts(objvec *kept, char **texts, uint64_t *lens, int64_t root_num)
{
    int32_t n = kept->count;
    size_t cnt = (size_t)(n > 0 ? n : 1);
    int64_t *ks = (int64_t *)qv_malloc(cnt * sizeof(int64_t));
    int64_t *ke = (int64_t *)qv_malloc(cnt * sizeof(int64_t));
    uint8_t *state = (uint8_t *)qv_calloc(cnt, 1); /* 0 none, 1 on path, 2 counted, 3 no /Kids */
    uint64_t *count = (uint64_t *)qv_calloc(cnt, sizeof(uint64_t));
    count_frame *stack = (count_frame *)qv_malloc(cnt * sizeof(count_frame));
    int ok = ks && ke && state && count && stack;
    int32_t start = -1;
    for (int32_t i = 0; ok && i < n; i++)
        if (!texts[i] || !find_kids(texts[i], (int64_t)lens[i], &ks[i], &ke[i]))
            state[i] = 3;
    if (ok) {
        uint8_t *mark = (uint8_t *)qv_calloc(cnt, 1);
        int32_t *path = (int32_t *)qv_malloc(cnt * sizeof(int32_t));
        ok = mark && path;
        start = ok ? tree_top(kept, texts, lens, root_num, mark, path) : -1;
        if (start >= 0 && state[start] == 0)
            ok = cut_page_loops(kept, texts, lens, ks, ke, state, start, mark, stack);
        if (ok && start >= 0 && state[start] == 0)
            ok = point_pages_at_top(kept, texts, lens, root_num, start, state);
        qv_free(mark);
        qv_free(path);
    }

    for (int32_t i = 0; ok && i < n; i++) {
        if (state[i] != 0)
            continue;
        int32_t top = 0;
        stack[0] = {i, ks[i], ke[i], 0};
        state[i] = 1;
        while (top >= 0) {
            count_frame *f = &stack[top];
            int64_t at = 0, stop = 0, kid = 0;
            int kind = next_kid(texts[f->node], &f->pos, f->end, &at, &stop, &kid);
            if (kind == KID_PAGE) {
                f->sum = add_sat(f->sum, 1);
                continue;
            }
            if (kind == KID_NONE) {
                count[f->node] = f->sum;
                state[f->node] = 2;
                top--;
                if (top >= 0)
                    stack[top].sum = add_sat(stack[top].sum, count[f->node]);
                continue;
            }
            int32_t k = objvec_find(kept, kid);
            if (k < 0)
                continue;              /* not kept: not in the output */
            if (state[k] == 3)
                f->sum = add_sat(f->sum, 1);
            else if (state[k] == 2)
                f->sum = add_sat(f->sum, count[k]);
            else if (state[k] == 0) {
                state[k] = 1;
                stack[++top] = {k, ks[k], ke[k], 0};
            }
            /* state 1: the kid is on the current path, a cycle adds 0 */
        }
    }

    if (ok && start >= 0 && state[start] == 2)
        ok = set_type(texts, lens, start, "/Pages", 1);
    int32_t cat = start >= 0 ? objvec_find(kept, root_num) : -1;
    if (ok && cat >= 0 && cat != start && texts[cat])
        ok = set_type(texts, lens, cat, "/Catalog", 0);
    if (ok && start >= 0 && texts[start])
        ok = close_open_arrays(texts, lens, start, "/Kids");
    if (ok && cat >= 0 && cat != start && texts[cat])
        ok = close_open_arrays(texts, lens, cat, "/Pages");
    for (int32_t i = 0; ok && i < n; i++) {
        if (state[i] != 2 || !has_type_name((const uint8_t *)texts[i], (int64_t)lens[i], "Pages"))
            continue;
        const char *t = texts[i];
        int64_t tl = (int64_t)lens[i];
        char num[32];
        snprintf(num, sizeof num, "%lld", (long long)count[i]);
        int64_t vs = 0, ve = 0, have = 0;
        int found = find_count(t, tl, &vs, &ve, &have);
        char *r = nullptr;
        uint64_t rl = 0;
        if (found == 1) {
            if (have == (int64_t)count[i])
                continue;
            r = put_count(t, (uint64_t)tl, vs, ve, num, &rl);
        } else if (found == -1 && find_name((const uint8_t *)t, tl, 0, tl, "Count") < 0) {
            /* No /Count in any form: add one before the closer. */
            int64_t at = -1;
            for (int64_t j = tl - 2; j >= 0 && at < 0; j--)
                if (t[j] == '>' && t[j + 1] == '>')
                    at = j;
            if (at < 0)
                continue;
            char ins[48];
            snprintf(ins, sizeof ins, " /Count %s", num);
            r = put_count(t, (uint64_t)tl, at, at, ins, &rl);
        } else {
            continue;                  /* a /Count this reading cannot take */
        }
        if (!r) {
            ok = 0;
            break;
        }
        qv_free(texts[i]);
        texts[i] = r;
        lens[i] = rl;
    }
    qv_free(ks);
    qv_free(ke);
    qv_free(state);
    qv_free(count);
    qv_free(stack);
    return ok;
}
