/* The references of a stream object without sanitizing its data whole.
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

#include "internal.h"

static constexpr bool hard_byte(int c)
{
    return c > 0x20 && c < 0x80 && !(c >= '0' && c <= '9') && c != '>' && c != '\\';
}

struct hard_table {
    uint8_t v[256];
    constexpr hard_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = hard_byte(c);
    }
};
static constexpr hard_table k_hard;

static inline int is_hard(uint8_t c)
{
    return k_hard.v[c];
}

/* The first hard byte in [i, end) that is no letter, or end. */
static uint64_t next_hard_nonletter(const uint8_t *s, uint64_t i, uint64_t end)
{
    while (i < end && !(is_hard(s[i]) && !is_letter(s[i])))
        i++;
    return i;
}

/* The bytes that may write "R" or "K", then "C" of "/Catalog". */
static const uint8_t k_candidates[] = {'R', 0xAD, 'K', 0xB4, 'C', 0xBC};

/* The first candidate in [i, end), or end; the "C"s only with catalog. */
static uint64_t next_candidate(const uint8_t *s, uint64_t i, uint64_t end, int catalog)
{
    return catalog ? first_of(s, i, end, k_candidates, 6, 0) : first_of(s, i, end, k_candidates, 4, 0);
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

/* Whether the byte at j can write an "R" that ends a reference, or a "K"
 * of "/Kids" (a "C" of "/Catalog"). A hard byte writes itself, so a hard
 * byte before an "R" stands between it and any number, and a hard byte
 * after it that is no delimiter fails the test of what follows; a
 * "K" needs a "/" before it, which only a "/" or a suspect byte (which may
 * write "/" or nothing) can give, and an "i" after it (a "C" an "a"). The windows of the bytes let go here can
 * hold no reference nor "/Kids", also when another window begins next to
 * them. */
static int may_matter(const uint8_t *s, uint64_t j, uint64_t n)
{
    uint8_t before = s[j - 1], after = j + 1 < n ? s[j + 1] : 0;
    if (s[j] == 'R' || s[j] == 0xAD)
        return !is_hard(before) && !(is_hard(after) && !ends_reference(after));
    int suspect = sanitize_suspect(before);
    uint8_t second = s[j] == 'K' || s[j] == 0xB4 ? 'i' : 'a';
    return (before == '/' || suspect) && !(is_hard(after) && after != second);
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
 * been a candidate whose window reaches further: only candidates let go by
 * may_matter end a window, and for them the next byte closes nothing. t
 * has room for the one byte more. */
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
    for (uint64_t j = next_candidate(s, t + 1, n, cat); ok && j < n; j = next_candidate(s, j + 1, n, cat)) {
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
        if (!may_matter(s, j, n))
            continue;
        if ((s[j] == 'R' || s[j] == 0xAD) && !digit_between(s, hp, j))
            continue;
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
