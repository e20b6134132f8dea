/* The checker's page tree: from the catalog's /Pages down the /Kids arrays,
 * as a reader walks it (ISO 32000-1, 7.7.3), and the page count of the
 * report taken from that walk, so that it counts what a reader opens and
 * what the repair writes, not the /Page names that stand anywhere.
 *
 * Each number is read in the copy a reader takes: the one the newest
 * cross-reference section names, where that copy was found (a plain object
 * at the entry's offset, or the member of the object stream it names);
 * otherwise the last plain object of the number in the file, or else its
 * last object-stream member. Texts are read as the repair reads them:
 * sanitized and cut to the first dictionary; the key names are corrected
 * where the reading without the correction finds no page and a misspelt
 * name may hide one (the correction is costly and rarely changes a key).
 *
 * What the walk reports is what a repair changes: an intermediate node
 * (one with /Kids) met again, whether it closes a cycle or is shared; a
 * page met again (a page has one /Parent) where the top's /Count does not
 * count the repeats; a kid that is no dictionary, or a dictionary with no
 * key of a page; a leaf whose /Type names something other than /Page (a
 * leaf without /Type is read as a page, as readers do); a catalog whose
 * /Pages names no node of a tree. Kids that name missing objects are the reference scan's.
 * In an encrypted file, objects inside object streams cannot be read:
 * those kids count for nothing and are not reported.
 *
 * The walk is iterative (one stack entry per node entered, each node
 * entered once), so deep trees cost no call stack and shared ones linear
 * time.
 */
#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "dictfix/dictfix.h"
#include "select/select.h"
#include "check/check.h"

enum : int64_t { TREE_FIRST_ROOM = 64 };

static int grow(void **p, int64_t *cap, int64_t need, size_t size)
{
    if (need <= *cap)
        return 1;
    int64_t n = *cap ? *cap : TREE_FIRST_ROOM;
    while (n < need)
        n *= 2;
    void *q = qv_realloc(*p, (size_t)n * size);
    if (!q)
        return 0;
    memset((char *)q + (size_t)*cap * size, 0, (size_t)(n - *cap) * size);
    *p = q;
    *cap = n;
    return 1;
}

/* "N G R" at t[q] (white space first): N, or -1. */
static int64_t ref_value(const uint8_t *t, int64_t n, int64_t q)
{
    q = skip_ws(t, q, n);
    if (q >= n || !is_digit(t[q]))
        return -1;
    int64_t num = parse_int_at(t, n, &q);
    if (num < 1)
        return -1;
    int64_t before = q;
    parse_int_at(t, n, &q);
    if (q == before)
        return -1;
    q = skip_ws(t, q, n);
    return q < n && t[q] == 'R' ? num : -1;
}

/* The elements of a /Kids array's content t[from, to) appended to the
 * pool as the record's kids. */
static void read_kids(tree_facts *tf, node_facts *f, const uint8_t *t, int64_t from, int64_t to)
{
    f->kid0 = tf->nkids;
    int64_t pos = from, at, stop, num;
    for (int k; (k = next_kid_elem(t, &pos, to, &at, &stop, &num)) != KID_NONE;) {
        if (!grow((void **)&tf->kids, &tf->kids_cap, tf->nkids + 1, sizeof(int64_t))) {
            tf->failed = 1;
            break;
        }
        tf->kids[tf->nkids++] = k == KID_REF ? num : -1;
    }
    f->nkids = (int32_t)(tf->nkids - f->kid0);
}

/* The first byte in [i, n) that may open or close a nested value ("(",
 * "[", "]", "<", ">"), or n; sixteen bytes a step. */
static int64_t next_bracket(const uint8_t *t, int64_t i, int64_t n)
{
    const __m128i op = _mm_set1_epi8('('), lb = _mm_set1_epi8('['), rb = _mm_set1_epi8(']');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    while (n - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(t + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, op), _mm_cmpeq_epi8(v, lb)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, rb),
                                                _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt))));
        int m = _mm_movemask_epi8(hit);
        if (m)
            return i + __builtin_ctz((unsigned)m);
        i += 16;
    }
    while (i < n && t[i] != '(' && t[i] != '[' && t[i] != ']' && t[i] != '<' && t[i] != '>')
        i++;
    return i;
}

/* The end of the value that starts at t[i] (white space skipped before):
 * a string, an array or a dictionary through its close, a name or any
 * other token to the next delimiter. */
static int64_t value_end(const uint8_t *t, int64_t n, int64_t i)
{
    if (i >= n)
        return n;
    if (t[i] == '(') {
        int64_t e = literal_string_end(t, n, i);
        return e < 0 ? n : e;
    }
    if (t[i] == '[' || (t[i] == '<' && i + 1 < n && t[i + 1] == '<')) {
        int64_t depth = 0;
        while (i < n) {
            i = next_bracket(t, i, n);
            if (i >= n)
                break;
            uint8_t c = t[i];
            if (c == '(') {
                i = value_end(t, n, i);
                continue;
            }
            if (c == '[' || (c == '<' && i + 1 < n && t[i + 1] == '<')) {
                depth++;
                i += c == '[' ? 1 : 2;
            } else if (c == ']' || (c == '>' && i + 1 < n && t[i + 1] == '>')) {
                i += c == ']' ? 1 : 2;
                if (--depth == 0)
                    return i;
            } else {
                i++;
            }
        }
        return n;
    }
    if (t[i] == '<') {
        while (i < n && t[i] != '>')
            i++;
        return i < n ? i + 1 : n;
    }
    int64_t j = i + 1;
    while (j < n && !is_name_end(t[j]))
        j++;
    return j;
}

static int name_is(const uint8_t *t, int64_t s, int64_t e, const char *name)
{
    int64_t l = (int64_t)strlen(name);
    return e - s == l && memcmp(t + s, name, (size_t)l) == 0;
}

/* The facts from the keys of the first dictionary of t[0..n), read in one
 * pass: each key at the top level and its value. */
static int read_facts(tree_facts *tf, node_facts *f, const uint8_t *t, int64_t n)
{
    f->kind = NODE_OTHER;
    int typed = 0, page = 0, pages = 0, kids = 0, keys = 0, digit_key = 0;
    int64_t i = skip_ws(t, 0, n) + 2;
    for (;;) {
        i = skip_ws(t, i, n);
        if (i >= n || (t[i] == '>' && i + 1 < n && t[i + 1] == '>'))
            break;
        if (t[i] != '/') {
            int64_t e = value_end(t, n, i);
            i = e > i ? e : i + 1;
            continue;
        }
        int64_t ks = i + 1, ke = value_end(t, n, i);
        keys++;
        for (int64_t j = ks; j < ke && !digit_key; j++)
            digit_key = is_digit(t[j]);
        int64_t v = skip_ws(t, ke, n), ve = value_end(t, n, v);
        /* A reference "N G R" is three tokens. */
        if (v < n && is_digit(t[v])) {
            int64_t r = skip_ws(t, ve, n);
            if (r < n && is_digit(t[r])) {
                int64_t r2 = skip_ws(t, value_end(t, n, r), n);
                if (r2 < n && t[r2] == 'R' && (r2 + 1 == n || is_name_end(t[r2 + 1])))
                    ve = r2 + 1;
            }
        }
        if (name_is(t, ks, ke, "Type") && v < n && t[v] == '/') {
            typed = 1;
            int64_t ne = value_end(t, n, v);
            page = name_is(t, v + 1, ne, "Page");
            pages = name_is(t, v + 1, ne, "Pages");
        } else if (name_is(t, ks, ke, "Kids") && !kids) {
            kids = 1;
            if (v < n && t[v] == '[') {
                f->kind = NODE_TREE;
                read_kids(tf, f, t, v + 1, ve - 1 > v ? ve - 1 : ve);
            } else if ((f->kids_ref = ref_value(t, n, v)) > 0) {
                f->kind = NODE_TREE; /* an indirect /Kids: the array is an object of its own */
            } else {
                kids = 0;
            }
        } else if (name_is(t, ks, ke, "Pages")) {
            f->pages_ref = ref_value(t, n, v);
        } else if (name_is(t, ks, ke, "Count")) {
            int64_t q = v;
            if (q < n && is_digit(t[q]))
                f->count = parse_int_at(t, n, &q);
        } else if (name_is(t, ks, ke, "Parent") || name_is(t, ks, ke, "MediaBox") ||
                   name_is(t, ks, ke, "Contents") || name_is(t, ks, ke, "Resources")) {
            f->page_keys = 1;
        }
        i = ve > ke ? ve : ke + 1;
    }
    if (f->kind == NODE_TREE)
        return digit_key;
    if (!keys) {
        /* No key at the top level, as in a dictionary that opens with
         * another one («<< << /Type /Page … >> >>»): the repair's readings
         * of the tree find the keys anywhere. */
        page = has_type_name(t, n, "Page");
        pages = !page && has_type_name(t, n, "Pages");
        typed = page || pages;
        if (!f->page_keys)
            f->page_keys = find_key(t, n, 0, n, "Parent") >= 0 || find_key(t, n, 0, n, "MediaBox") >= 0 ||
                           find_key(t, n, 0, n, "Contents") >= 0 || find_key(t, n, 0, n, "Resources") >= 0;
    }
    if (page)
        f->kind = NODE_PAGE;
    else if (pages)
        f->kind = NODE_EMPTY;
    else if (typed)
        f->kind = NODE_OTHER_TYPE;
    return digit_key;
}

static node_facts blank_facts(void)
{
    node_facts f;
    memset(&f, 0, sizeof f);
    f.read = 1;
    f.kind = NODE_NONE;
    f.pages_ref = -1;
    f.count = -1;
    f.kids_ref = -1;
    return f;
}

/* Facts the walk reads as no node, page or catalog: no kids, no /Pages,
 * no key of a page. Such a dictionary is met by the walk only as a kid
 * that is no page or a /Pages that is no tree, whether or not it has a
 * /Type; its /Count is read only of a node. */
static int plain_kind(const node_facts *f)
{
    if (f->nkids || f->kids_ref > 0 || f->pages_ref > 0 || f->page_keys)
        return -1;
    switch (f->kind) {
    case NODE_NONE:
        return NODE_NONE;
    case NODE_OTHER:
    case NODE_OTHER_TYPE:
        return NODE_OTHER;
    case NODE_ARRAY:
        return NODE_ARRAY;
    default:
        return -1;
    }
}

/* The facts of record idx, or null when they were not read. */
static const node_facts *facts_at(const tree_facts *tf, int32_t idx)
{
    if (idx < 0 || idx >= tf->slot_cap || tf->slot[idx] == 0)
        return nullptr;
    int32_t v = tf->slot[idx];
    if (v < 0)
        return &tf->plain[-1 - v];
    int64_t k = (int64_t)v - 1;
    return &tf->blocks[k / FACTS_BLOCK][k % FACTS_BLOCK];
}

/* Keep f as the facts of record idx, in the place its earlier facts took
 * when they were kept in the blocks. */
static void store_facts(tree_facts *tf, int32_t idx, const node_facts *f)
{
    if (idx < 0 || !grow((void **)&tf->slot, &tf->slot_cap, (int64_t)idx + 1, sizeof(int32_t))) {
        tf->failed = 1;
        return;
    }
    int pk = plain_kind(f);
    if (pk >= 0) {
        node_facts c = blank_facts();
        c.kind = (uint8_t)pk;
        tf->plain[pk] = c;
        tf->slot[idx] = -1 - pk;
        return;
    }
    int64_t k = tf->slot[idx] > 0 ? (int64_t)tf->slot[idx] - 1 : tf->nfacts;
    if (k == tf->nfacts) {
        if (k >= INT32_MAX - 1) {
            tf->failed = 1;
            return;
        }
        if (k / FACTS_BLOCK == tf->nblocks) {
            if (!grow((void **)&tf->blocks, &tf->blocks_cap, tf->nblocks + 1, sizeof(node_facts *))) {
                tf->failed = 1;
                return;
            }
            tf->blocks[tf->nblocks] = (node_facts *)qv_malloc((size_t)FACTS_BLOCK * sizeof(node_facts));
            if (!tf->blocks[tf->nblocks]) {
                tf->failed = 1;
                return;
            }
            tf->nblocks++;
        }
        tf->nfacts++;
    }
    tf->blocks[k / FACTS_BLOCK][k % FACTS_BLOCK] = *f;
    tf->slot[idx] = (int32_t)(k + 1);
}

static void store_kind(tree_facts *tf, int32_t idx, uint8_t kind)
{
    node_facts f = blank_facts();
    f.kind = kind;
    store_facts(tf, idx, &f);
}

/* The keys the walk reads. A text with none of them and only printable
 * ASCII and white space (which the sanitizer turns into no other name)
 * is a dictionary or value that is no node, page or catalog. */
int tree_facts_need_text(const uint8_t *text, int64_t n)
{
    static const char *const names[] = {"Kids", "Type", "Pages", "Count", "Parent", "MediaBox", "Contents",
                                        "Resources"};
    for (int64_t i = 0; i < n; i++)
        if (text[i] >= 0x7F || (text[i] < 0x20 && !is_space(text[i]) && text[i] != 0))
            return 1;
    for (const char *nm : names)
        if (memmem(text, (size_t)n, nm, strlen(nm)))
            return 1;
    return 0;
}

void tree_facts_plain(tree_facts *tf, int32_t idx, const uint8_t *text, int64_t n)
{
    uint8_t kind = NODE_NONE;
    int64_t s = text ? skip_ws(text, 0, n) : 0;
    if (text && s + 1 < n && text[s] == '<' && text[s + 1] == '<')
        kind = NODE_OTHER;
    else if (text && s < n && text[s] == '[')
        kind = NODE_ARRAY; /* no reference in it: no kid */
    store_kind(tf, idx, kind);
}

/* Whether the facts read from a text before its key correction might
 * change with it. Every key the walk reads is a short word, which the
 * correction restores only into a name that holds a digit: so a
 * dictionary with no /Type and no key of a page where some key holds a
 * digit («/Typ3»), or a /Type whose name holds one («/Pag3»). */
static int may_be_misspelt(const node_facts *f, const uint8_t *t, int64_t n, int digit_key)
{
    if (f->kind == NODE_OTHER && !f->page_keys)
        return digit_key;
    if (f->kind != NODE_OTHER_TYPE)
        return 0;
    int64_t k = find_key(t, n, 0, n, "Type");
    if (k < 0)
        return 0;
    int64_t v = skip_ws(t, k + 5, n);
    if (v >= n || t[v] != '/')
        return 0;
    for (int64_t j = v + 1; j < n && !is_name_end(t[j]); j++)
        if (is_digit(t[j]))
            return 1;
    return 0;
}

void tree_facts_from_cut(tree_facts *tf, int32_t idx, const char *s, int64_t cut)
{
    node_facts f = blank_facts();
    int digit_key = read_facts(tf, &f, (const uint8_t *)s, cut);
    if (!may_be_misspelt(&f, (const uint8_t *)s, cut, digit_key)) {
        store_facts(tf, idx, &f);
        return;
    }
    /* Read again as the writer writes it, keys corrected. */
    uint64_t cl = 0;
    char *c = clean_dict_text(s, &cl);
    if (c) {
        f = blank_facts();
        read_facts(tf, &f, (const uint8_t *)c, (int64_t)cl);
    }
    store_facts(tf, idx, &f);
    qv_free(c);
}

void tree_facts_read(tree_facts *tf, int32_t idx, const uint8_t *text, int64_t n, int64_t stream_at)
{
    if (!text || n < 1 || n > MAX_SANITIZE_LEN) {
        store_kind(tf, idx, NODE_NONE);
        return;
    }
    int64_t s = skip_ws(text, 0, n);
    if (s < n && text[s] == '[') {
        /* An array object, as an indirect /Kids names one: its elements
         * up to its "]". */
        node_facts f = blank_facts();
        int64_t e = s + 1;
        while (e < n && text[e] != ']')
            e++;
        f.kind = NODE_ARRAY;
        read_kids(tf, &f, text, s + 1, e);
        store_facts(tf, idx, &f);
        return;
    }
    if (s + 1 >= n || text[s] != '<' || text[s + 1] != '<') {
        store_kind(tf, idx, NODE_NONE);
        return;
    }
    if (!tree_facts_need_text(text, n)) {
        tree_facts_plain(tf, idx, text, n);
        return;
    }
    int64_t cut = 0;
    char *c = check_cut_span(text, n, stream_at, &cut);
    if (!c) {
        tf->failed = 1;
        store_kind(tf, idx, NODE_NONE);
        return;
    }
    tree_facts_from_cut(tf, idx, c, cut);
    qv_free(c);
}

void tree_facts_release(tree_facts *tf)
{
    for (int64_t b = 0; b < tf->nblocks; b++)
        qv_free(tf->blocks[b]);
    qv_free(tf->blocks);
    qv_free(tf->slot);
    qv_free(tf->kids);
    memset(tf, 0, sizeof *tf);
}

/* ---- Which record a number means ----------------------------------------- */

struct num_idx {
    int64_t num;
    int32_t idx;
};

static int by_num(const void *a, const void *b, void *)
{
    const num_idx *x = (const num_idx *)a, *y = (const num_idx *)b;
    if (x->num != y->num)
        return x->num < y->num ? -1 : 1;
    return x->idx < y->idx ? -1 : x->idx > y->idx;
}

struct tree_walk {
    const uint8_t *buf;
    int64_t len;
    objvec *t;
    const xref_chain *chain;
    const xref_info *x;
    tree_facts *tf;
    num_idx *order;   /* the records of numbers found more than once, by number then table order */
    int32_t n;
    uint8_t *state;   /* per record: 1 node entered, 2 page counted */
};

static int32_t lower(const tree_walk *w, int64_t num)
{
    int32_t lo = 0, hi = w->n;
    while (lo < hi) {
        int32_t m = lo + (hi - lo) / 2;
        if (w->order[m].num < num)
            lo = m + 1;
        else
            hi = m;
    }
    return lo;
}

/* The records of numbers that the table holds more than once: most
 * numbers are found once, and the table's index answers for them. 0 when
 * the list cannot be made. */
static int list_repeats(tree_walk *w)
{
    objvec *t = w->t;
    int64_t n = 0, cap = 0;
    for (int32_t i = 0; i < t->count; i++) {
        int32_t f = objvec_find(t, t->items[i].num);
        if (f < 0 || f == i)
            continue;
        if (!grow((void **)&w->order, &cap, n + 2, sizeof(num_idx)))
            return 0;
        w->order[n++] = num_idx{t->items[i].num, f};
        w->order[n++] = num_idx{t->items[i].num, i};
    }
    if (n > 0)
        sort_records(w->order, (size_t)n, sizeof(num_idx), by_num, nullptr);
    int64_t u = 0;
    for (int64_t k = 0; k < n; k++)
        if (u == 0 || w->order[u - 1].num != w->order[k].num || w->order[u - 1].idx != w->order[k].idx)
            w->order[u++] = w->order[k];
    w->n = (int32_t)u;
    return 1;
}

/* The record a reader takes for num, or -1 when none was found. */
static int32_t record_for(const tree_walk *w, int64_t num)
{
    int32_t lo = lower(w, num), hi = lo;
    while (hi < w->n && w->order[hi].num == num)
        hi++;
    if (lo == hi)
        return objvec_find(w->t, num); /* found once, or not at all */
    const chain_entry *e = w->chain ? chain_find(w->chain, num) : nullptr;
    int64_t table_at = -1;
    if (!w->chain && w->x && w->x->xref_ok && w->x->xref_used && num >= w->x->xref_first && num < w->x->xref_size &&
        w->x->xref_used[num])
        table_at = w->x->xref_offset[num];
    int32_t plain = -1, member = -1;
    for (int32_t k = lo; k < hi; k++) {
        int32_t i = w->order[k].idx;
        const objrec *r = &w->t->items[i];
        if (table_at >= 0 && !r->in_objstm && r->hdr_off == table_at)
            return i;
        if (e && e->type == CHAIN_USED && !r->in_objstm && r->hdr_off == e->at)
            return i;
        if (e && e->type == CHAIN_PACKED && r->in_objstm && r->stm_from > 0 &&
            w->t->items[r->stm_from - 1].num == e->at)
            return i;
        if (r->in_objstm)
            member = i;
        else
            plain = i;
    }
    return plain >= 0 ? plain : member;
}

/* The facts of record i: members were read as the expansion appended
 * them (or are read here when their bodies stayed), plain objects are
 * read on first need. */
static const node_facts *facts_of(tree_walk *w, int32_t i)
{
    if (const node_facts *f = facts_at(w->tf, i))
        return f;
    const objrec *r = &w->t->items[i];
    if (r->in_objstm) {
        tree_facts_read(w->tf, i, r->body, r->body && r->body_len ? (int64_t)r->body_len : 0, -1);
    } else if (r->dict_off >= 0 && r->dict_off < w->len) {
        int64_t end = r->endobj_off > 0 ? r->endobj_off : w->len;
        if (end > w->len)
            end = w->len;
        int64_t at = -1;
        if (r->has_stream && r->stream_off > r->dict_off && r->stream_off < end)
            at = r->stream_off - r->dict_off;
        tree_facts_read(w->tf, i, w->buf + r->dict_off, end - r->dict_off, at);
    } else if (r->dict_off < 0 && r->hdr_off >= 0 && r->hdr_off < w->len) {
        int64_t b = bare_content_start(w->buf, w->len, r->hdr_off);
        int64_t end = r->endobj_off > 0 && r->endobj_off <= w->len ? r->endobj_off : w->len;
        tree_facts_read(w->tf, i, b >= 0 && b < end ? w->buf + b : nullptr, b >= 0 && b < end ? end - b : 0, -1);
    } else {
        tree_facts_read(w->tf, i, nullptr, 0, -1);
    }
    return facts_at(w->tf, i);
}

/* A number the file keeps in an object stream that could not be read
 * (an encrypted one): the chain names it packed, and no member holds it. */
static int unreadable(const tree_walk *w, int64_t num, int32_t i)
{
    const chain_entry *e = w->chain ? chain_find(w->chain, num) : nullptr;
    return e && e->type == CHAIN_PACKED && (i < 0 || !w->t->items[i].in_objstm);
}

struct frame {
    int32_t idx;
    int32_t src;    /* the record whose kids are read: the node, or its /Kids array */
    int32_t next;   /* next kid of the node */
    uint8_t cuts;   /* a page named again in these kids is cut by the repair */
};

/* Where the kids of node i stand: in its own text, or in the array object
 * that its /Kids names (-1 when that cannot be read). */
static int32_t kids_source(tree_walk *w, int32_t i)
{
    int64_t ref = facts_at(w->tf, i)->kids_ref;
    if (ref <= 0)
        return i;
    int32_t a = record_for(w, ref);
    const node_facts *af = a >= 0 ? facts_of(w, a) : nullptr;
    return af && af->kind == NODE_ARRAY ? a : -1;
}

/* Enter node k: push its frame when its kids can be read. An indirect
 * /Kids that names no array object (readers treat it as empty) is an
 * issue when il is given. */
static void enter(tree_walk *w, frame *stack, int32_t *sp, int32_t k, issue_list *il)
{
    int32_t src = kids_source(w, k);
    if (src >= 0)
        stack[(*sp)++] = frame{k, src, 0, 0};
    else if (il)
        issue_add(il, "no /Kids array in obj %d", (int32_t)w->t->items[k].num);
}

/* The pages of the tree under top, each counted once, walked as below. */
/* Whether a kid of node nf counts as a page: a tree node aside, one
 * that is typed /Page or has a key of a page, or a dictionary that is all
 * the node names (the repair keeps such a kid, and readers take it for a
 * page). */
static int taken_as_page(const node_facts *nf, const node_facts *kf)
{
    if (kf->kind == NODE_TREE || kf->kind == NODE_PAGE || kf->page_keys)
        return 1;
    return (kf->kind == NODE_OTHER || kf->kind == NODE_OTHER_TYPE) && nf->nkids == 1;
}

static int64_t distinct_pages(tree_walk *w, int32_t top, frame *stack)
{
    int64_t n = 0;
    int32_t sp = 0;
    enter(w, stack, &sp, top, nullptr);
    w->state[top] = 1;
    while (sp > 0) {
        frame *fr = &stack[sp - 1];
        const node_facts *nf = facts_at(w->tf, fr->src);
        if (fr->next >= nf->nkids) {
            sp--;
            continue;
        }
        int64_t v = w->tf->kids[nf->kid0 + fr->next++];
        if (v < 0) {
            n++;
            continue;
        }
        int32_t k = record_for(w, v);
        const node_facts *kf = k >= 0 ? facts_of(w, k) : nullptr;
        if (!kf || w->state[k] || kf->kind == NODE_EMPTY || !taken_as_page(nf, kf))
            continue;
        if (kf->kind == NODE_TREE) {
            w->state[k] = 1;
            enter(w, stack, &sp, k, nullptr);
        } else {
            w->state[k] = 2;
            n++;
        }
    }
    return n;
}

/* The repair keeps a page that one /Kids names again only where the
 * node's /Count reaches the places of the array that are no node (the
 * repeats and the kids that are no page among them): a smaller /Count does
 * not count the repeats. */
static int cuts_repeats(tree_walk *w, const frame *fr)
{
    const node_facts *nf = facts_at(w->tf, fr->src);
    int64_t places = 0;
    for (int32_t j = 0; j < nf->nkids; j++) {
        int64_t v = w->tf->kids[nf->kid0 + j];
        int32_t k = v > 0 ? record_for(w, v) : -1;
        const node_facts *kf = k >= 0 && k != fr->idx ? facts_of(w, k) : nullptr;
        places += kf && kf->kind != NODE_TREE;
    }
    return facts_at(w->tf, fr->idx)->count < places;
}

int check_page_tree(const uint8_t *buf, int64_t len, objvec *t, const xref_chain *chain, const xref_info *x,
                    int64_t root_num, int encrypted, tree_facts *tf, issue_list *il, int64_t *pages)
{
    *pages = 0;
    if (root_num < 1 || t->count == 0)
        return 0;
    tree_walk w{buf, len, t, chain, x, tf, nullptr, 0, nullptr};
    w.state = (uint8_t *)qv_calloc((size_t)t->count, 1);
    frame *stack = (frame *)qv_malloc((size_t)t->count * sizeof(frame));
    int32_t *first_node = nullptr;
    int walked = 0;
    if (!w.state || !stack || !list_repeats(&w))
        goto done;
    {
        int32_t cat = record_for(&w, root_num);
        if (cat < 0)
            goto done;
        walked = 1;
        const node_facts *cf = facts_of(&w, cat);
        if (!cf)
            goto done;
        int64_t pages_ref = cf->pages_ref;
        int32_t top = pages_ref > 0 ? record_for(&w, pages_ref) : -1;
        const node_facts *top_f = top >= 0 ? facts_of(&w, top) : nullptr;
        if (!top_f || top_f->kind != NODE_TREE) {
            /* An empty tree is a tree; a top that cannot be read is
             * none that can be judged. */
            int empty = top_f && top_f->kind == NODE_EMPTY;
            if (!empty && !(encrypted && pages_ref > 0 && unreadable(&w, pages_ref, top)))
                issue_add(il, "catalog obj %d has no usable /Pages", (int32_t)root_num);
            goto done;
        }
        int keep_repeats = top_f->count > distinct_pages(&w, top, stack);
        /* Where repeats are kept, the node that first named each page
         * tells a repeat inside one /Kids from a page two nodes name. */
        if (keep_repeats && !(first_node = (int32_t *)qv_malloc((size_t)t->count * sizeof(int32_t))))
            goto done;
        memset(w.state, 0, (size_t)t->count);
        int32_t sp = 0;
        enter(&w, stack, &sp, top, il);
        w.state[top] = 1;
        while (sp > 0) {
            frame *fr = &stack[sp - 1];
            const node_facts *nf = facts_at(tf, fr->src);
            if (keep_repeats && fr->next == 0)
                fr->cuts = (uint8_t)cuts_repeats(&w, fr);
            if (fr->next >= nf->nkids) {
                sp--;
                continue;
            }
            int64_t v = tf->kids[nf->kid0 + fr->next++];
            if (v < 0) {
                (*pages)++; /* a page written in place */
                continue;
            }
            int32_t k = record_for(&w, v);
            if (k < 0 || (encrypted && unreadable(&w, v, k)))
                continue;
            const node_facts *kf = facts_of(&w, k);
            if (!kf)
                continue;
            if (kf->kind == NODE_TREE) {
                if (w.state[k]) {
                    issue_add(il, "page tree loop at obj %d", (int32_t)v);
                    continue;
                }
                w.state[k] = 1;
                enter(&w, stack, &sp, k, il);
            } else if (kf->kind == NODE_EMPTY) {
                continue;
            } else if (!taken_as_page(nf, kf)) {
                /* No dictionary, or one without a key of a page (a
                 * resources dictionary put into /Kids). */
                issue_add(il, "kid obj %d is no page", (int32_t)v);
            } else if (w.state[k]) {
                /* Readers copy a page that stands twice, and the repair
                 * keeps such repeats where the top's /Count counts them;
                 * otherwise it cuts them. */
                if (keep_repeats && !(fr->cuts && first_node[k] == fr->idx))
                    (*pages)++;
                else
                    issue_add(il, "page obj %d reached twice", (int32_t)v);
            } else {
                w.state[k] = 2;
                if (first_node)
                    first_node[k] = fr->idx;
                (*pages)++;
                /* A page without /Type is read as a page; one whose
                 * /Type names something else is written with /Page. */
                if (kf->kind == NODE_OTHER_TYPE)
                    issue_add(il, "page obj %d has wrong /Type", (int32_t)v);
            }
        }
    }
done:
    qv_free(first_node);
    qv_free(stack);
    qv_free(w.state);
    qv_free(w.order);
    return walked;
}
