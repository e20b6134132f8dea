/* The references of an object's text: the reference syntax that every
 * later phase reads (collect_refs), the names that decide how much of a
 * text is kept (/Kids, /Catalog), where a bare object's content starts,
 * and the references of a stream object without sanitizing its data whole.
 *
 *
 * A stream object's span runs from its dictionary over its data to
 * "endobj", and the repair collects its references from all of that span
 * sanitized: image and compressed data, often most of the file, pass
 * through the sanitizer although what is kept of the text is as a rule
 * the dictionary alone. This reading gives the same references and the
 * same kept text while sanitizing only the dictionary and small windows
 * of the data.
 *
 * Why windows suffice. A reference in the sanitized text ends at an "R"
 * that the end, white space, a delimiter or a digit follows; before the "R"
 * stand only blanks and digits back to the number. An "R" comes from an
 * input "R" or from 0xAD (whose complement is "R"), and nothing else. A
 * hard byte is printable ASCII other than a digit, ">" and "\": whatever
 * the mode, it is written as itself (a "<" may be joined by the suspect
 * byte before it into "<<", which still writes it), so it is neither blank
 * nor digit in the text (a NUL inside a literal string writes "\000", whose
 * backslash keeps the digits after it from joining a number before it).
 * The scan for references, started at such a byte,
 * finds from there on exactly what the scan over the whole text finds,
 * since no reference reaches back over it. So the references whose "R"
 * comes from the byte at j all lie between the hard byte before j and the
 * hard byte after it, and sanitizing from the step boundary just before
 * the first up to the step boundary past the second, with the mode and
 * depth the pass has there, shows them. Between windows the pass is only
 * followed in its mode and depth (sanitize_skip). Likewise "/Kids", which
 * makes the whole text kept: its "K" comes from "K" or 0xB4, its "/" is
 * the byte of text just before, and three hard bytes after the "K" cover
 * "ids"; and "/Catalog", which the search for a catalog asks about, the
 * same way from its "C" (or 0xBC) with seven hard bytes after it.
 *
 * The dictionary part is sanitized up to the first hard byte at or past
 * the data that is no letter and stands at a step boundary: that byte
 * writes itself next, so the references and "/Kids" of the part before it
 * are those of the part with that one byte appended, and none reaches
 * across it. The kept text is that part's cut when the cut closes inside
 * it; otherwise, or when "/Kids" turns up, the caller takes the whole span.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"
#include "select/candidates.h"
#include "select/select.h"

enum : int32_t { REFS_FIRST_CAP = 8 };

/* ---- Reference syntax ----------------------------------------------------
 * An indirect reference is "N G R" (ISO 32000, 7.3.10); damaged files also
 * give "N GR", "N R" and "NR", so the generation and the blanks are
 * optional. The R must end a token: followed by the end, white space or a
 * delimiter (ends_reference), or by the digit of a next reference glued to
 * it ("6 0 R2 0 R", which the page-tree repairs read as two kids). Names
 * and strings are not skipped as a whole, so a digit inside them starts a
 * candidate ("/F1 2 0 R" tries 1 before it finds 2). */

static int refs_append(int64_t **refs, int32_t *nrefs, int32_t *refs_cap, int64_t v)
{
    if (*nrefs == *refs_cap) {
        if (*refs_cap > INT32_MAX / 2)
            return 0;
        int32_t cap = *refs_cap ? *refs_cap * 2 : REFS_FIRST_CAP;
        int64_t *p = (int64_t *)qv_realloc(*refs, (size_t)cap * sizeof(int64_t));
        if (!p)
            return 0;
        *refs = p;
        *refs_cap = cap;
    }
    (*refs)[(*nrefs)++] = v;
    return 1;
}

static int ends_ref(uint8_t c)
{
    return ends_reference(c) || is_digit(c);
}

/* The scan reads the text from each "R" back. Read forwards, every
 * maximal run of digits is tried as a number, except a generation just
 * taken into a reference; a run is followed by blanks and either an "R"
 * or another run, so the reference an "R" closes is decided by the one or
 * two runs before it: "N G R" when two runs stand before it with blanks
 * between, "N R" when one does. Each run is read back at most once, so
 * the work stays linear, and a text without "R" costs one memchr. */
int collect_refs(const char *text, int64_t len, int64_t **refs, int32_t *nrefs, int32_t *refs_cap)
{
    const uint8_t *t = (const uint8_t *)text;
    int64_t from = 0;
    while (from < len) {
        const uint8_t *hit = (const uint8_t *)memchr(t + from, 'R', (size_t)(len - from));
        if (!hit)
            break;
        int64_t j = hit - t;
        from = j + 1;
        if (j + 1 < len && !ends_ref(t[j + 1]))
            continue;
        int64_t k = j;
        while (k > 0 && is_space(t[k - 1]))
            k--;
        if (k == 0 || !is_digit(t[k - 1]))
            continue;
        int64_t b = k;
        while (k > 0 && is_digit(t[k - 1]))
            k--;
        int64_t a = k;
        int64_t g = k;
        while (g > 0 && is_space(t[g - 1]))
            g--;
        if (g < a && g > 0 && is_digit(t[g - 1])) {
            /* Two runs: the first is the number, the second its generation. */
            b = g;
            while (g > 0 && is_digit(t[g - 1]))
                g--;
            a = g;
        }
        uint64_t n = 0;
        for (int64_t q = a; q < b; q++)
            n = n * 10 + (uint64_t)(t[q] - '0');
        int64_t v = (int64_t)n;
        if (v > 0 && !refs_append(refs, nrefs, refs_cap, v))
            return 0;
    }
    return 1;
}


/* The first hard byte in [i, end) that is no letter, or end. */
static uint64_t next_hard_nonletter(const uint8_t *s, uint64_t i, uint64_t end)
{
    while (i < end && !(is_hard(s[i]) && !is_letter(s[i])))
        i++;
    return i;
}

/* The first candidate from i that may matter, or the end; the "C"s only
 * when the scan was started with catalog. A candidate let go here has a window that can hold no
 * reference nor "/Kids" (nor "/Catalog"), also when another window begins
 * next to it (see live_candidate_at). */
static uint64_t next_candidate(live_scan *ls, uint64_t i)
{
    return live_next(ls, i);
}

/* The hard bytes after the candidates, found by one forward walk: the
 * queries come in ascending order, so the walk never goes back. */
struct hard_ahead {
    const uint8_t *s;
    uint64_t end;
    uint64_t walked;   /* bytes below this are looked at */
    uint64_t pos[7];   /* hard bytes found, ascending, all below walked */
    int n;
};

/* The k-th hard byte after j (k from 1 to 7), or end when there are fewer. */
static uint64_t hard_after(hard_ahead *h, uint64_t j, int k)
{
    int drop = 0;
    while (drop < h->n && h->pos[drop] <= j)
        drop++;
    for (int a = drop; a < h->n; a++)
        h->pos[a - drop] = h->pos[a];
    h->n -= drop;
    if (h->walked <= j)
        h->walked = j + 1;
    while (h->n < k && h->walked < h->end) {
        uint64_t p = h->walked;
        while (p < h->end && !is_hard(h->s[p]))
            p++;
        h->walked = p < h->end ? p + 1 : h->end;
        if (p < h->end)
            h->pos[h->n++] = p;
    }
    return h->n >= k ? h->pos[k - 1] : h->end;
}

/* Whether a byte may write a digit: a digit itself, a suspect byte whose
 * complement is one (0xC6 to 0xCF), and NUL, which inside a literal
 * string becomes "\000". Every other byte writes no digit in any mode. */
static inline int may_write_digit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 0xC6 && c <= 0xCF) || c == 0;
}

/* Whether an "R" at j may close a reference, given the hard byte hp
 * before it: a reference needs a number before its "R" with only blanks
 * between, and the text between the hard byte's own (which it writes as
 * itself) and the "R" comes from the bytes between them alone. Without a
 * byte there that may write a digit, the "R" closes nothing. */
static int digit_between(const uint8_t *s, uint64_t hp, uint64_t j)
{
    for (uint64_t k = hp + 1; k < j; k++)
        if (may_write_digit(s[k]))
            return 1;
    return 0;
}

/* Whether the bytes from i on may write the letters of word (n of them,
 * at most 8) next in the text, as the rest of "/Kids" or "/Catalog" after
 * the candidate's letter. A letter is written by itself or by the suspect
 * byte that is its complement; the only bytes that may write nothing are
 * suspect ones; every other byte writes first itself, a blank or a "\",
 * none of them a letter but itself. So the letters stand next only on a
 * path through the bytes that takes each letter from the byte that may
 * write it and passes over suspect bytes alone; the paths are followed
 * together, one bit for each letter reached. Past the data the question
 * stays open. */
static int may_spell(const uint8_t *s, uint64_t i, uint64_t n, const char *word, int len)
{
    uint32_t at = 1; /* bit k: a path has written the first k letters */
    for (; i < n; i++) {
        uint8_t b = s[i];
        uint32_t next = suspect_before(b) ? at : 0;
        for (int k = 0; k < len; k++)
            if ((at >> k & 1) && (b == (uint8_t)word[k] || b == (uint8_t)~(uint8_t)word[k]))
                next |= 1u << (k + 1);
        if (next >> len & 1)
            return 1;
        if (!next)
            return 0;
        at = next;
    }
    return 1;
}

/* Hard bytes after a candidate that its window must take in: one closes
 * what follows an "R"; three hold "ids" after a "K"; seven hold "atalog"
 * and the byte after it. */
static int hard_needed(uint8_t c)
{
    if (c == 'R' || c == 0xAD)
        return 1;
    return c == 'K' || c == 0xB4 ? 3 : 7;
}

struct span_refs {
    int64_t **refs;
    int32_t *nrefs;
    int32_t *cap;
    int kids;
    int want_catalog;
    int catalog;
};

/* Read one piece of the text for references, "/Kids" and (when asked)
 * "/Catalog"; 0 out of memory. */
static int read_piece(span_refs *sr, const uint8_t *t, uint64_t n)
{
    if (names_kids((const char *)t, (int64_t)n))
        sr->kids = 1;
    if (sr->want_catalog && !sr->catalog)
        sr->catalog = names_catalog_value((const char *)t, (int64_t)n);
    return collect_refs((const char *)t, (int64_t)n, sr->refs, sr->nrefs, sr->cap);
}

/* A window that ends before the data does ends at a hard byte, or just
 * past one, and what the text holds next is not known here. It matters
 * only to a final "R" (is a reference closed there?), a final "/Ki" or a
 * final "/Catalog"; a byte that closes none of them stands in for it. Were
 * the text after it one that closes one of them, the byte there would have
 * been a candidate whose window reaches further: only candidates that
 * next_candidate lets go end a window, and for them the next byte closes
 * nothing. t has room for the one byte more. */
static int read_window(span_refs *sr, uint8_t *t, uint64_t n)
{
    t[n] = 'x';
    return read_piece(sr, t, n + 1);
}

int stream_span_refs(const uint8_t *s, uint64_t n, uint64_t data_at, uint8_t *room, int64_t **refs,
                     int32_t *nrefs, int32_t *refs_cap, char **text, uint64_t *text_len, uint8_t *catalog)
{
    if (data_at == 0 || data_at >= n)
        return -1;
    int32_t had = *nrefs;
    san_state st = SAN_START;
    uint64_t w = sanitize_run(s, n, data_at, room, &st);
    /* The dictionary part ends at a hard byte, no letter, at a boundary. */
    uint64_t t;
    for (;;) {
        t = next_hard_nonletter(s, st.i, n);
        if (t >= n)
            return -1;
        w += sanitize_run(s, n, t, room + w, &st);
        if (st.i == t)
            break;
    }
    int64_t cut = dict_cut_end(room, (int64_t)w);
    if (cut < 0)
        return -1;
    span_refs sr{refs, nrefs, refs_cap, 0, catalog != nullptr, 0};
    room[w] = s[t];
    if (!read_piece(&sr, room, w + 1))
        return 0;
    if (sr.kids) {
        *nrefs = had;
        return -1;
    }
    /* The kept text now, the room after it for the windows. */
    char *d = (char *)qv_malloc((size_t)cut + 1);
    if (!d)
        return 0;
    memcpy(d, room, (size_t)cut);
    d[cut] = 0;

    uint8_t *win = room + w + 1;
    uint64_t wl = 0;
    int open = 0;
    hard_ahead ha{s, n, t + 1, {0, 0, 0, 0, 0, 0, 0}, 0};
    uint64_t prev_cand = t, prev_hard = t;
    int ok = 1;
    int cat = catalog != nullptr;
    live_scan ls = live_scan_start(s, n, cat);
    for (uint64_t j = next_candidate(&ls, t + 1); ok && j < n; j = next_candidate(&ls, j + 1)) {
        /* The hard byte before j: found walking back no further than the
         * candidate before, whose own answer holds otherwise. */
        uint64_t hp = is_hard(s[prev_cand]) ? prev_cand : prev_hard;
        for (uint64_t k = j - 1; k > prev_cand; k--)
            if (is_hard(s[k])) {
                hp = k;
                break;
            }
        prev_cand = j;
        prev_hard = hp;
        if (s[j] == 'R' || s[j] == 0xAD) {
            if (!digit_between(s, hp, j))
                continue;
        } else if (s[j] == 'K' || s[j] == 0xB4) {
            if (!may_spell(s, j + 1, n, "ids", 3))
                continue;
        } else if (!may_spell(s, j + 1, n, "atalog", 6)) {
            continue;
        }
        uint64_t he = hard_after(&ha, j, hard_needed(s[j]));
        uint64_t lim = he < n ? he + 1 : n;
        if (!open || hp - 1 > st.i) {
            if (open)
                ok = read_window(&sr, win, wl);
            if (hp - 1 > st.i)
                sanitize_skip(s, n, hp - 1, &st);
            wl = 0;
            open = 1;
        }
        if (lim > st.i)
            wl += sanitize_run(s, n, lim, win + wl, &st);
    }
    if (ok && open) {
        if (st.i >= n)
            ok = read_piece(&sr, win, sanitize_close(win, wl, st.depth));
        else
            ok = read_window(&sr, win, wl);
    }
    if (!ok || sr.kids) {
        qv_free(d);
        *nrefs = had;
        return ok ? -1 : 0;
    }
    *text = d;
    *text_len = (uint64_t)cut;
    if (catalog)
        *catalog = (uint8_t)sr.catalog;
    return 1;
}

/* The name /Catalog anywhere in the text: "/Catalog" ended as every name
 * ends, by white space, a delimiter or the end of the text, so that
 * "/Type/Catalog/Pages 2 0 R" holds it and "/CatalogX" does not. */
int names_catalog_value(const char *t, int64_t n)
{
    static const char cat[] = "/Catalog";
    const int64_t k = (int64_t)sizeof cat - 1;
    for (const char *p = t; (p = (const char *)memchr(p, '/', (size_t)(n - (p - t)))) != nullptr; p++) {
        int64_t at = p - t;
        if (at + k > n)
            return 0;
        if (memcmp(p, cat, (size_t)k) == 0 && (at + k == n || is_name_end((uint8_t)p[k])))
            return 1;
    }
    return 0;
}

/* How much of a record's sanitized text t[0..n) the later phases need. The
 * page-tree rewrite searches the whole text for "/Kids" and collects the
 * references of a rewritten text anew from all of it, so a text that holds
 * "/Kids" anywhere is kept whole. Every other reader (the key correction
 * before the dead page test, the /Pages test and the writer, and the test
 * of the catalog's opener) starts at the beginning and ends at the ">>"
 * that closes the first dictionary, where clean_dict_text cuts; the cut of
 * that prefix falls at the same place, since the closer pair lies inside
 * it and no hexadecimal string that the cut steps over reaches past it. A
 * text without "/Kids" therefore keeps just that prefix: for a stream
 * object, its dictionary without the stream data. An object-stream member
 * that is no dictionary («[/CalRGB <<...>>]», an array of annotations) is
 * written as it stands, so its text is kept whole. */
int names_kids(const char *t, int64_t n)
{
    const uint8_t *b = (const uint8_t *)t;
    for (int64_t p = 0; p < n - 4; p++) {
        p = find_pair(b, p, n - 4, '/', 'K');
        if (p < 0)
            return 0;
        if (memcmp(b + p + 1, "Kids", 4) == 0)
            return 1;
    }
    return 0;
}

/* An object without a dictionary (an array, a number, a string) starts
 * after "N G obj". The generation is read only when a digit is there, and
 * the keyword is stepped over by its length whatever its bytes are, since
 * the scan that found the header tolerated a damaged one. */
int64_t bare_content_start(const uint8_t *buf, int64_t len, int64_t hdr_off)
{
    int64_t p = hdr_off;
    parse_int_at(buf, len, &p);
    p = skip_ws(buf, p, len);
    if (p < len && is_digit(buf[p]))
        parse_int_at(buf, len, &p);
    p = skip_ws(buf, p, len);
    p += 3; /* the keyword "obj" */
    p = skip_ws(buf, p, len);
    return p < len ? p : len;
}
