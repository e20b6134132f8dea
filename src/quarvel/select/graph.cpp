/* The document catalog and information dictionary, the reference graph of
 * the kept objects, and the prune that drops what nothing refers to.
 *
 * The trailer of a damaged file is trusted only as far as it names a kept
 * object that looks like a catalog; otherwise the catalog is found by its
 * /Catalog name. Each kept object gets the object numbers its text refers
 * to (refs) and, when it has a dictionary, its sanitized text (dict_text),
 * of which only the part that later phases read is kept: for a stream, as
 * a rule, its dictionary without the data.
 * Prune passes then keep exactly the objects that some kept object refers
 * to, plus the root and the information dictionary: this is not a walk from
 * the root, so objects that refer to each other survive together. Between
 * passes, page-tree nodes lose /Kids entries naming dropped objects, which
 * may free further objects.
 *
 * sanitize_dict_text returns null only above its 16 MiB limit or when its
 * allocation fails; every span handed to it here is within the limit, so a
 * null result is a shortage of memory and fails the repair rather than
 * silently dropping what the object refers to.
 */
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "testing.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

/* ---- The text of a record ------------------------------------------------
 * A member of an object stream is its body. An object from the file with a
 * dictionary runs from the dictionary to "endobj", over any stream data.
 * large_streams: a stream object too long for that span still has its
 * dictionary region (up to the stream keyword) read on its own, so that a
 * big image keeps its /SMask and colour profile. */
static const uint8_t *dict_span(const uint8_t *buf, int64_t len, const objrec *r, int large_streams, int64_t *n)
{
    if (r->in_objstm) {
        *n = (int64_t)r->body_len;
        if (!r->body || *n < 1 || *n > MAX_SANITIZE_LEN)
            return nullptr;
        return r->body;
    }
    if (r->dict_off < 0 || r->endobj_off > len || r->endobj_off <= r->dict_off)
        return nullptr;
    *n = r->endobj_off - r->dict_off;
    if (*n > MAX_SANITIZE_LEN && large_streams && r->stream_off > r->dict_off && r->stream_off <= len &&
        r->stream_off - r->dict_off <= MAX_SANITIZE_LEN)
        *n = r->stream_off - r->dict_off;
    if (*n > MAX_SANITIZE_LEN)
        return nullptr;
    return buf + r->dict_off;
}

/* An object from the file without a dictionary (an indirect array such as
 * a /Contents or /Annots array, [/ICCBased 12 0 R]) still refers to
 * objects: its content after the header, up to "endobj". */
static const uint8_t *bare_span(const uint8_t *buf, int64_t len, const objrec *r, int64_t *n)
{
    if (r->in_objstm || r->dict_off >= 0 || r->hdr_off < 0 || r->hdr_off >= len || r->endobj_off > len)
        return nullptr;
    int64_t start = bare_content_start(buf, len, r->hdr_off);
    if (start >= r->endobj_off)
        return nullptr;
    *n = r->endobj_off - start;
    if (*n > MAX_SANITIZE_LEN)
        return nullptr;
    return buf + start;
}

/* ---- Root and Info -------------------------------------------------------- */

/* The sanitized dictionary of a record; -1 no dictionary, 0 out of memory,
 * 1 with *out owned by the caller. */
static int sanitized_dict(const uint8_t *buf, int64_t len, const objrec *r, char **out, uint64_t *out_len)
{
    int64_t n = 0;
    const uint8_t *s = dict_span(buf, len, r, 0, &n);
    if (!s)
        return -1;
    *out = sanitize_dict_text(s, (uint64_t)n, out_len);
    return *out ? 1 : 0;
}

static int names_page_tree(const char *text, int64_t n);

/* Whether the sanitized dictionary of a record holds the name /Catalog in
 * any form, or names a page tree with /Pages as only a catalog does (a
 * /Root «<< /Pages 1 0 R /Type /Font >>» is the catalog all the same): 1
 * yes, 0 no (or no dictionary), -1 out of memory. */
static int holds_catalog_name(const uint8_t *buf, int64_t len, const objrec *r)
{
    char *t = nullptr;
    uint64_t tl = 0;
    int st = sanitized_dict(buf, len, r, &t, &tl);
    if (st == 0)
        return -1;
    int holds = st > 0 && (find_name((const uint8_t *)t, (int64_t)tl, 0, (int64_t)tl, "Catalog") >= 0 ||
                           names_page_tree(t, (int64_t)tl));
    qv_free(t);
    return holds;
}

/* The catalog is a dictionary, never a stream (ISO 32000-1, 7.7.2): a
 * "/Catalog" in stream data (page content, metadata, a stream that runs
 * over later objects) names no catalog. */
static int may_be_catalog(const objrec *r)
{
    return r->in_objstm || !r->has_stream;
}

/* How a sanitized text names the catalog: CAT_TYPED, its /Type is
 * /Catalog; CAT_NAMED, it holds the name /Catalog elsewhere; 0 neither. */
enum : uint8_t { CAT_NONE = 0, CAT_NAMED = 1, CAT_TYPED = 2 };

static uint8_t catalog_mark(const char *t, int64_t n)
{
    if (!names_catalog_value(t, n))
        return CAT_NONE;
    return has_type_name((const uint8_t *)t, n, "Catalog") ? CAT_TYPED : CAT_NAMED;
}

/* The catalog among the marks of the kept records: the last one whose
 * /Type is /Catalog, since an incremental update appends its catalog after
 * the one it replaces (with the trailer unreadable, the newest revision is
 * the last in the file); else the first that names /Catalog at all. Its
 * index, or -1. */
static int32_t pick_catalog(const uint8_t *mark, int32_t n)
{
    for (int32_t i = n - 1; i >= 0; i--)
        if (mark[i] == CAT_TYPED)
            return i;
    for (int32_t i = 0; i < n; i++)
        if (mark[i] == CAT_NAMED)
            return i;
    return -1;
}

/* The catalog by its name among the kept records that may be one
 * (pick_catalog): its num, -1 when none, -2 out of memory. */
static int64_t search_catalog(const uint8_t *buf, int64_t len, objvec *kept)
{
    uint8_t *mark = (uint8_t *)qv_calloc((size_t)kept->count + 1, 1);
    if (!mark)
        return -2;
    for (int32_t i = 0; i < kept->count; i++) {
        if (!may_be_catalog(&kept->items[i]))
            continue;
        char *t = nullptr;
        uint64_t tl = 0;
        int st = sanitized_dict(buf, len, &kept->items[i], &t, &tl);
        if (st == 0) {
            qv_free(mark);
            return -2;
        }
        if (st < 0)
            continue;
        mark[i] = catalog_mark(t, (int64_t)tl);
        qv_free(t);
    }
    int32_t at = pick_catalog(mark, kept->count);
    qv_free(mark);
    return at >= 0 ? kept->items[at].num : -1;
}

/* A dictionary text that may stand as the catalog although it does not
 * name /Catalog: its first dictionary has a /Pages entry naming an object
 * ("/Pages 2 0 R"), which a page-tree node ("/Type /Pages /Kids ...") or a
 * page does not have. */
static int names_page_tree(const char *text, int64_t n)
{
    const uint8_t *t = (const uint8_t *)text;
    int64_t cut = dict_cut_end(t, n);
    if (cut >= 0)
        n = cut;
    for (int64_t p = find_name(t, n, 0, n, "Pages"); p >= 0; p = find_name(t, n, p + 1, n, "Pages")) {
        int64_t q = p + 6;
        if (q < n && !is_name_end(t[q]))
            continue;
        q = skip_ws(t, q, n);
        int64_t before = q;
        if (parse_int_at(t, n, &q) < 1 || q == before)
            continue;
        q = skip_ws(t, q, n);
        before = q;
        parse_int_at(t, n, &q);
        if (q == before)
            continue;
        q = skip_ws(t, q, n);
        if (q < n && t[q] == 'R')
            return 1;
    }
    return 0;
}

/* When no kept object names /Catalog, the root (the trailer's, or object 1)
 * is written as the catalog all the same: a dictionary that is none (a
 * page, a font, a page-tree node) would give a file without pages that
 * passes as repaired. text is its sanitized dictionary; a root that is no
 * dictionary, a stream or not kept at all is refused later, by the final
 * check of the root. 1 to go on, 0 refused with the message set. */
static int root_may_stand(const objrec *r, const char *text, int64_t n)
{
    if (!r || (!r->in_objstm && (r->has_stream || r->dict_off < 0)) || !text)
        return 1;
    if (names_page_tree(text, n))
        return 1;
    set_error("/Root obj %ld is not a catalog - refusing to emit a false-green file", (long)r->num);
    return 0;
}

/* root_may_stand for the plain reading, from the record's own span. */
static int root_may_stand_span(const uint8_t *buf, int64_t len, objvec *kept, int64_t root)
{
    int32_t at = objvec_find(kept, root);
    if (at < 0)
        return 1;
    char *t = nullptr;
    uint64_t tl = 0;
    int st = sanitized_dict(buf, len, &kept->items[at], &t, &tl);
    if (st == 0) {
        set_error("out of memory");
        return 0;
    }
    int ok = root_may_stand(&kept->items[at], t, (int64_t)tl);
    qv_free(t);
    return ok;
}

int resolve_root_info(const uint8_t *buf, int64_t len, objvec *kept, const xref_info *x, int64_t *root_num,
                      int64_t *info_num)
{
    int searched_none = 0;
    int64_t root = -1;
    int32_t at = x->root_num >= 0 ? objvec_find(kept, x->root_num) : -1;
    if (at >= 0) {
        /* A trailer /Root that names a page or a font would make the real
         * catalog look unreferenced: trust it only when its dictionary holds
         * the name /Catalog in some form, or when no catalog is found. */
        int holds = holds_catalog_name(buf, len, &kept->items[at]);
        if (holds < 0) {
            set_error("out of memory");
            return 0;
        }
        root = x->root_num;
        if (!holds) {
            int64_t found = search_catalog(buf, len, kept);
            if (found == -2) {
                set_error("out of memory");
                return 0;
            }
            if (found >= 0)
                root = found;
            searched_none = found < 0;
        }
    } else {
        root = search_catalog(buf, len, kept);
        if (root == -2) {
            set_error("out of memory");
            return 0;
        }
        searched_none = root < 0;
        if (root < 0)
            root = 1;
    }
    if (searched_none && !root_may_stand_span(buf, len, kept, root))
        return 0;
    *root_num = root;
    if (x->info_num < 0)
        *info_num = x->info_num;
    else
        *info_num = objvec_find(kept, x->info_num) >= 0 ? x->info_num : -1;
    return 1;
}

/* ---- Reference collection ------------------------------------------------- */

static void drop_refs(objrec *r)
{
    qv_free(r->refs);
    r->refs = nullptr;
    r->nrefs = 0;
    r->refs_cap = 0;
}


static int64_t kept_text_length(const char *t, int64_t n)
{
    if (names_kids(t, n) || !text_opens_dict(t, n))
        return n;
    int64_t e = dict_cut_end((const uint8_t *)t, n);
    return e >= 0 ? e : n;
}

/* A buffer for the sanitized spans, grown to the longest one met. */
struct scratch {
    uint8_t *p;
    uint64_t cap;
};

static uint8_t *scratch_room(scratch *s, uint64_t need)
{
    if (need > s->cap) {
        uint64_t cap = s->cap * 2 > need ? s->cap * 2 : need;
        qv_free(s->p);
        s->p = (uint8_t *)qv_malloc((size_t)cap);
        s->cap = s->p ? cap : 0;
    }
    return s->p;
}

/* The span whose references a record gets: its dictionary span (large
 * streams by their dictionary region), else the content of an object
 * without a dictionary; *is_dict tells which. Null when it has neither. */
static const uint8_t *collected_span(const uint8_t *buf, int64_t len, const objrec *r, int64_t *n, int *is_dict)
{
    const uint8_t *s = dict_span(buf, len, r, 1, n);
    *is_dict = s != nullptr;
    return s ? s : bare_span(buf, len, r, n);
}

/* How much of a record's sanitized text its references come from. The
 * writer writes a dictionary only through the ">>" that closes it (the
 * cut), so what follows in the span (stray keys after a dictionary closed
 * early) names nothing in the output, and an object only it names would be
 * kept by this repair and dropped by the next. A stream object's span,
 * data included, and a text that is no dictionary count whole. */
static int64_t refs_extent(const objrec *r, const char *t, int64_t n)
{
    if (r->has_stream && !r->in_objstm)
        return n;
    if (r->in_objstm && !text_opens_dict(t, n))
        return n;
    int64_t e = dict_cut_end((const uint8_t *)t, n);
    return e >= 0 ? e : n;
}

/* Takes the first reference to v off r's list, if it holds one. */
static void drop_one_ref(objrec *r, int64_t v)
{
    for (int32_t k = 0; k < r->nrefs; k++)
        if (r->refs[k] == v) {
            memmove(r->refs + k, r->refs + k + 1, (size_t)(r->nrefs - k - 1) * sizeof *r->refs);
            r->nrefs--;
            return;
        }
}

/* A stream object from the file gets its /Length written as the measured
 * number, so an object its old value names ("/Length 8 0 R") is no longer
 * referred to from there: it is kept only when something else names it.
 * The value is read where the writer reads it, from the dictionary region
 * up to the stream keyword. Notes the number in r->length_ref and takes one
 * reference to it off the record's list. */
static void forget_length_ref(const uint8_t *buf, int64_t len, objrec *r)
{
    r->length_ref = 0;
    if (r->in_objstm || !r->has_stream || r->dict_off < 0)
        return;
    int64_t end = r->stream_off > 0 ? r->stream_off : r->endobj_off > 0 ? r->endobj_off : -1;
    if (end > len)
        end = len;
    if (end <= r->dict_off)
        return;
    const uint8_t *reg = buf + r->dict_off;
    int64_t n = end - r->dict_off;
    if (n > MAX_STREAM_DICT)
        n = MAX_STREAM_DICT;
    int64_t p = find_key(reg, n, 0, n, "Length");
    if (p < 0)
        return;
    int64_t q = skip_ws(reg, p + 7, n), num = 0;
    int64_t e = replaced_value_end(reg, n, q, &num);
    if (e <= q || reg[e - 1] != 'R' || !is_digit(reg[q]))
        return;
    int64_t v = 0;
    for (int64_t i = q; i < e && is_digit(reg[i]) && v <= MAX_OBJ_NUM; i++)
        v = v * 10 + (reg[i] - '0');
    if (v < 1 || v > MAX_OBJ_NUM)
        return;
    r->length_ref = v;
    drop_one_ref(r, v);
}

/* The plain reading: every sanitized span kept whole as its record's text. */
static int collect_kept_refs_plain(const uint8_t *buf, int64_t len, objvec *kept)
{
    for (int32_t i = 0; i < kept->count; i++) {
        objrec *r = &kept->items[i];
        int64_t n = 0;
        int is_dict = 0;
        const uint8_t *s = collected_span(buf, len, r, &n, &is_dict);
        if (!s)
            continue;
        uint64_t tl = 0;
        char *t = sanitize_dict_text(s, (uint64_t)n, &tl);
        char *plain = nullptr;
        uint64_t pl = 0;
        int stands = t && is_dict ? plain_reading_stands(s, (uint64_t)n, t, tl, &plain, &pl) : 0;
        if (stands > 0) {
            qv_free(t);
            t = plain;
            tl = pl;
        }
        if (!t || stands < 0) {
            qv_free(t);
            set_error("out of memory");
            return 0;
        }
        int ok = collect_refs(t, is_dict ? refs_extent(r, t, (int64_t)tl) : (int64_t)tl, &r->refs, &r->nrefs,
                              &r->refs_cap);
        if (ok)
            forget_length_ref(buf, len, r);
        if (is_dict) {
            r->dict_text = t;
            r->dict_text_len = tl;
        } else {
            qv_free(t);
        }
        if (!ok) {
            set_error("out of memory");
            return 0;
        }
    }
    return 1;
}

/* The decoded object-stream buffers of the table, each released as soon
 * as the last member whose body lies in it has been read. The buffers are
 * distinct allocations, so a body lies in the last buffer (by address)
 * that starts at or below it. Without room for these tables every buffer
 * simply stays to the end of the phase. */
struct buffer_uses {
    uintptr_t *start;  /* buffer addresses, ascending */
    int32_t *slot;     /* its index in the table's bufs */
    int32_t *left;     /* bodies in it not yet read */
    int32_t n;
};

static int32_t buffer_of(const buffer_uses *u, const objrec *r)
{
    if (!r->in_objstm || !r->body || u->n == 0)
        return -1;
    uintptr_t b = (uintptr_t)r->body;
    int32_t lo = 0, hi = u->n;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (u->start[mid] <= b)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo - 1;
}

static void uses_release(buffer_uses *u)
{
    qv_free(u->start);
    qv_free(u->slot);
    qv_free(u->left);
    u->start = nullptr;
    u->slot = nullptr;
    u->left = nullptr;
    u->n = 0;
}

static void drop_buffer(objvec *kept, buffer_uses *u, int32_t k)
{
    qv_free(kept->bufs[u->slot[k]]);
    kept->bufs[u->slot[k]] = nullptr;
}

static void uses_build(objvec *kept, buffer_uses *u)
{
    int32_t n = kept->nbufs;
    u->n = 0;
    if (n == 0)
        return;
    u->start = (uintptr_t *)qv_malloc((size_t)n * sizeof(uintptr_t));
    u->slot = (int32_t *)qv_malloc((size_t)n * sizeof(int32_t));
    u->left = (int32_t *)qv_calloc((size_t)n, sizeof(int32_t));
    if (!u->start || !u->slot || !u->left) {
        uses_release(u);
        return;
    }
    /* Insertion by address; the buffers come in the order they were
     * decoded, which is as a rule already ascending. */
    for (int32_t j = 0; j < n; j++) {
        uintptr_t a = (uintptr_t)kept->bufs[j];
        int32_t k = j;
        while (k > 0 && u->start[k - 1] > a) {
            u->start[k] = u->start[k - 1];
            u->slot[k] = u->slot[k - 1];
            k--;
        }
        u->start[k] = a;
        u->slot[k] = j;
    }
    u->n = n;
    for (int32_t i = 0; i < kept->count; i++) {
        int32_t k = buffer_of(u, &kept->items[i]);
        if (k >= 0)
            u->left[k]++;
    }
    for (int32_t k = 0; k < n; k++)
        if (u->left[k] == 0)
            drop_buffer(kept, u, k);
}

/* Sanitize the span of r into sc, collect its references from all of it,
 * and keep as its dict_text the part that later phases read. 1 ok, 0 out
 * of memory. */
static int collect_one(const uint8_t *buf, int64_t len, objrec *r, scratch *sc, uint8_t *catalog)
{
    int64_t n = 0;
    int is_dict = 0;
    const uint8_t *s = collected_span(buf, len, r, &n, &is_dict);
    if (!s)
        return 1;
    if (!may_be_catalog(r))
        catalog = nullptr;
    /* A stream's data is read only where it may hold a reference or
     * "/Kids". */
    int64_t whole = 0;
    int full_span = is_dict && dict_span(buf, len, r, 0, &whole);
    int32_t had = r->nrefs;
    if (full_span && !r->in_objstm && r->has_stream && r->data_off > r->dict_off &&
        n >= STREAM_REFS_MIN) {
        uint8_t *room = scratch_room(sc, sanitize_bound((uint64_t)n) + 16);
        if (!room)
            return 0;
        char *d = nullptr;
        uint64_t dl = 0;
        int st = stream_span_refs(s, (uint64_t)n, (uint64_t)(r->data_off - r->dict_off), room, &r->refs, &r->nrefs,
                                  &r->refs_cap, &d, &dl, catalog);
        if (st == 0)
            return 0;
        if (st > 0 && !reading_may_change(s, (uint64_t)(r->data_off - r->dict_off), d, dl)) {
            r->dict_text = d;
            r->dict_text_len = dl;
            return 1;
        }
        if (st > 0) {
            /* A dictionary that another reading may mend: the whole span
             * decides which reading stands. */
            qv_free(d);
            r->nrefs = had;
        }
    }
    char *t = (char *)scratch_room(sc, sanitize_bound((uint64_t)n) + 16);
    if (!t)
        return 0;
    int64_t tl = (int64_t)sanitize_dict_text_into(s, (uint64_t)n, (uint8_t *)t);
    char *plain = nullptr;
    uint64_t pl = 0;
    int stands = is_dict ? plain_reading_stands(s, (uint64_t)n, t, (uint64_t)tl, &plain, &pl) : 0;
    if (stands < 0)
        return 0;
    if (stands > 0) {
        /* The plain reading takes the scratch's place. */
        uint8_t *room = scratch_room(sc, pl + 1);
        if (!room) {
            qv_free(plain);
            return 0;
        }
        memcpy(room, plain, (size_t)pl + 1);
        qv_free(plain);
        t = (char *)room;
        tl = (int64_t)pl;
    }
    if (!collect_refs(t, is_dict ? refs_extent(r, t, tl) : tl, &r->refs, &r->nrefs, &r->refs_cap))
        return 0;
    /* The catalog search reads the same sanitized span. */
    if (catalog && full_span)
        *catalog = catalog_mark(t, tl);
    if (!is_dict)
        return 1;
    int64_t k = kept_text_length(t, tl);
    char *d = (char *)qv_malloc((size_t)k + 1);
    if (!d)
        return 0;
    memcpy(d, t, (size_t)k);
    d[k] = 0;
    r->dict_text = d;
    r->dict_text_len = (uint64_t)k;
    return 1;
}

/* Each span is sanitized into one reused buffer, its references collected
 * there from the whole of it, and only the part that later phases read
 * (kept_text_length) copied out as the record's text. A member's body is
 * read here for the last time: its dict_text is all that later phases
 * read of it, so each decoded buffer is released once its members are
 * done, and the texts made afterwards take its room. */
static int collect_kept(const uint8_t *buf, int64_t len, objvec *kept, uint8_t *catalog,
                        const input_bytes *pages = nullptr)
{
    scratch sc = {nullptr, 0};
    buffer_uses u = {nullptr, nullptr, nullptr, 0};
    uses_build(kept, &u);
    input_trail trail{pages, 0};
    int ok = 1;
    for (int32_t i = 0; ok && i < kept->count; i++) {
        objrec *r = &kept->items[i];
        if (!r->in_objstm && r->hdr_off >= 0)
            trail_to(&trail, r->hdr_off);
        int32_t k = buffer_of(&u, r);
        ok = collect_one(buf, len, r, &sc, catalog ? &catalog[i] : nullptr);
        if (ok)
            forget_length_ref(buf, len, r);
        if (k >= 0 && --u.left[k] == 0)
            drop_buffer(kept, &u, k);
    }
    trail_to(&trail, len);
    qv_free(sc.p);
    uses_release(&u);
    objvec_release_buffers(kept);
    if (!ok)
        set_error("out of memory");
    return ok;
}

int collect_kept_refs(const uint8_t *buf, int64_t len, objvec *kept)
{
    if (g_repair_literal)
        return collect_kept_refs_plain(buf, len, kept);
    return collect_kept(buf, len, kept, nullptr);
}

/* resolve_root_info needs the catalog search only when the trailer's root
 * is not kept or its dictionary does not hold the name /Catalog. The
 * search sanitizes the span of every record that may be a catalog, the
 * same spans that the collection sanitizes next; so the trailer's root is
 * judged first, and when a search is needed the collection notes for every
 * record how its span names /Catalog, and pick_catalog gives the answer
 * from those notes. */
int resolve_and_collect(const uint8_t *buf, int64_t len, objvec *kept, const xref_info *x, int64_t *root_num,
                        int64_t *info_num, const input_bytes *pages)
{
    if (g_repair_literal)
        return resolve_root_info(buf, len, kept, x, root_num, info_num) && collect_kept_refs(buf, len, kept);
    int64_t root = -1;
    int need = 1;
    int32_t at = x->root_num >= 0 ? objvec_find(kept, x->root_num) : -1;
    if (at >= 0) {
        int holds = holds_catalog_name(buf, len, &kept->items[at]);
        if (holds < 0) {
            set_error("out of memory");
            return 0;
        }
        need = !holds;
        root = x->root_num;
    }
    uint8_t *catalog = nullptr;
    if (need) {
        catalog = (uint8_t *)qv_calloc((size_t)kept->count + 1, 1);
        if (!catalog) {
            set_error("out of memory");
            return 0;
        }
    }
    int ok = collect_kept(buf, len, kept, catalog, pages);
    if (ok && need) {
        int32_t pick = pick_catalog(catalog, kept->count);
        int64_t found = pick >= 0 ? kept->items[pick].num : -1;
        if (found >= 0)
            root = found;
        else if (at < 0)
            root = 1;
        if (found < 0) {
            /* The kept text of a record begins with its sanitized span
             * through the first dictionary, all that is judged. */
            int32_t r = objvec_find(kept, root);
            const objrec *rr = r >= 0 ? &kept->items[r] : nullptr;
            if (rr && !root_may_stand(rr, rr->dict_text, (int64_t)rr->dict_text_len))
                ok = 0;
        }
    }
    qv_free(catalog);
    if (!ok)
        return 0;
    *root_num = root;
    if (x->info_num < 0)
        *info_num = x->info_num;
    else
        *info_num = objvec_find(kept, x->info_num) >= 0 ? x->info_num : -1;
    return 1;
}

/* ---- Prune ---------------------------------------------------------------- */

int prune_pass(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num, int *dropped)
{
    *dropped = 0;
    if (max_num < 0)
        max_num = 0;
    uint8_t *mark = (uint8_t *)qv_calloc((size_t)max_num + 1, 1);
    if (!mark)
        return 0;
    for (int32_t i = 0; i < kept->count; i++) {
        const objrec *r = &kept->items[i];
        for (int32_t k = 0; k < r->nrefs; k++) {
            int64_t v = r->refs[k];
            if (v >= 0 && v <= max_num)
                mark[v] = 1;
        }
    }
    if (root_num >= 0 && root_num <= max_num)
        mark[root_num] = 1;
    if (info_num >= 0 && info_num <= max_num)
        mark[info_num] = 1;
    int32_t w = 0;
    for (int32_t i = 0; i < kept->count; i++) {
        objrec *r = &kept->items[i];
        if (r->num >= 0 && r->num <= max_num && mark[r->num]) {
            kept->items[w++] = *r;
        } else {
            qv_free(r->refs);
            qv_free(r->dict_text);
            *dropped = 1;
        }
    }
    kept->count = w;
    qv_free(mark);
    if (*dropped)
        objvec_index_clear(kept);
    return 1;
}

/* Does some /Kids array of the text name an object that is not kept? The
 * array and reference rules are those of fix_kids_counts (a "/Kids" that
 * ends the text ends the search; the last byte of an unterminated array is
 * not read). fix_kids_counts returns null both when nothing needs to change
 * and when its allocation fails; asking this after a null tells the two
 * apart, so that a shortage of memory never leaves a /Kids entry naming a
 * dropped page in a file reported as repaired. */
int kids_name_missing(const char *text, int64_t len, objvec *kept)
{
    static const char kw[] = "/Kids";
    const int64_t k = (int64_t)sizeof kw - 1;
    const uint8_t *t = (const uint8_t *)text;
    int64_t pos = 0;
    while (pos + k <= len) {
        const void *hit = memmem(t + pos, (size_t)(len - pos), kw, (size_t)k);
        if (!hit)
            return 0;
        pos = (const uint8_t *)hit - t;
        if (pos + k == len)
            return 0;
        int64_t j = pos + k;
        if (!is_space(t[j]) && t[j] != '[') {
            pos++;
            continue;
        }
        while (j < len && is_space(t[j]))
            j++;
        if (j >= len || t[j] != '[') {
            pos++;
            continue;
        }
        int64_t end = j + 1, depth = 1;
        while (end < len && depth > 0) {
            if (t[end] == '[')
                depth++;
            else if (t[end] == ']')
                depth--;
            end++;
        }
        int64_t ce = end - 1; /* the matching "]", or the last byte */
        int64_t i = j + 1, es = 0, ee = 0, num = 0;
        for (int kind; (kind = next_kid_elem(t, &i, ce, &es, &ee, &num)) != KID_NONE;)
            if (kind == KID_REF && objvec_find(kept, num) < 0)
                return 1;
        pos = end;
    }
    return 0;
}

int rewrite_kids(objvec *kept, int *changed)
{
    *changed = 0;
    for (int32_t i = 0; i < kept->count; i++) {
        objrec *r = &kept->items[i];
        /* Without "/Kids" there is nothing to rewrite nor to miss. */
        if (!r->dict_text || (!g_repair_literal && !names_kids(r->dict_text, (int64_t)r->dict_text_len)))
            continue;
        uint64_t nl = 0;
        char *nt = fix_kids_counts(r->dict_text, (int64_t)r->dict_text_len, kept, &nl);
        if (!nt) {
            if (kids_name_missing(r->dict_text, (int64_t)r->dict_text_len, kept))
                return 0;
            continue;
        }
        *changed = 1;
        qv_free(r->dict_text);
        r->dict_text = nt;
        r->dict_text_len = nl;
        drop_refs(r);
        if (!collect_refs(nt, refs_extent(r, nt, (int64_t)nl), &r->refs, &r->nrefs, &r->refs_cap))
            return 0;
        if (r->length_ref)
            drop_one_ref(r, r->length_ref);
    }
    return 1;
}

int prune_graph(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num)
{
    int changed_before = 0;
    for (int pass = 0; pass < MAX_PRUNE_PASSES; pass++) {
        int dropped = 0, changed = 0;
        if (!prune_pass(kept, max_num, root_num, info_num, &dropped)) {
            set_error("out of memory");
            return 0;
        }
        if (kept->count == 0) {
            set_error("no PDF objects remain after graph prune");
            return 0;
        }
        /* A pass that dropped nothing after a rewrite that changed nothing
         * offers the same texts against the same table: every answer would
         * be the same "no change" again. */
        if (!g_repair_literal && pass > 0 && !dropped && !changed_before)
            break;
        if (!rewrite_kids(kept, &changed)) {
            set_error("out of memory");
            return 0;
        }
        changed_before = changed;
        if (!dropped && !changed)
            break;
    }
    return 1;
}
