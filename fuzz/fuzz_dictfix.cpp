// The text repairs on arbitrary bytes, each held to its own contract: the
// bound on the length of what it returns, no NUL inside a text, agreement
// with the byte-at-a-time sanitizer, the shape of each rewrite, no read past
// the given length, and release of everything it allocated. Each repair sees
// both the sanitized text and the raw bytes (cut at their first NUL, as a
// text would be).
#include <ctype.h>
#include <vector>

#include "fuzz_file.h"
#include "alloc.h"
#include "testing.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"
#include "../tests/reference/dead_ref.h"

// memcmp that also takes the empty ranges of empty vectors (null pointers).
static int cmp_bytes(const void *a, const void *b, size_t n)
{
    return n ? memcmp(a, b, n) : 0;
}

static const char DEFAULT_BOX[] = "/MediaBox [0 0 612 792]";  // 23 bytes

static void fail(const char *what)
{
    fprintf(stderr, "contract broken: %s\n", what);
    abort();
}

static void check_text(const char *t, uint64_t n, uint64_t bound, const char *what)
{
    if (strlen(t) != n)
        fail(what);  // reported length matches, so no NUL before the end
    if (n > bound)
        fail(what);
}

// A heap copy of exactly len bytes and a terminator, so reads past the
// terminator are reported.
static char *copy_text(const char *t, uint64_t len)
{
    char *c = (char *)malloc(len + 1);
    if (len)
        memcpy(c, t, len);
    c[len] = 0;
    return c;
}

static uint64_t count_slashes(const char *t, uint64_t n)
{
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; i++)
        k += t[i] == '/';
    return k;
}

// Words that start with a letter: where a key that lost its "/" may get
// it back.
static uint64_t count_words(const char *t, uint64_t n)
{
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; i++)
        k += isalpha((unsigned char)t[i]) && (i == 0 || !isalnum((unsigned char)t[i - 1]));
    return k;
}

static void check_clean(const char *t, uint64_t n)
{
    uint64_t cn = 0;
    char *c = clean_dict_text(t, &cn);
    if (!c)
        fail("clean gave no text");
    // Cut to a prefix, then at most one more byte per corrected name, and
    // a "/" and a corrected byte for each bare word given one.
    check_text(c, cn, n + count_slashes(t, n) + 2 * count_words(t, n), "clean bound");
    // The bytes before the first name stay; of a dictionary, those up to
    // its "<<" (the stray tokens after it may go).
    const char *slash = strchr(t, '/');
    uint64_t before = slash ? (uint64_t)(slash - t) : n;
    if (text_opens_dict(t, (int64_t)n)) {
        uint64_t open = (uint64_t)(strstr(t, "<<") - t) + 2;
        if (open < before)
            before = open;
    }
    if (before > cn)
        before = cn;
    if (cmp_bytes(c, t, before) != 0)
        fail("clean keeps the bytes before the first name");
    // Stray tokens: nothing left for a second pass, and the checker's
    // question agrees with the drop.
    char *st = nullptr;
    uint64_t sn = 0;
    char *cc = copy_text(c, cn);
    int dropped = drop_stray_tokens(cc, (int64_t)cn, &st, &sn);
    if (dropped != 0 && !dict_is_dead(cc, (int64_t)cn))
        fail("stray tokens left after clean");
    free(cc);
    qv_free(st);
    // A stray token is always dropped; a change without one is the key
    // mending (a bare word given its "/", a key written twice), which the
    // checker's question leaves out.
    char *raw = copy_text(t, n);
    int has = dict_has_stray_token((const uint8_t *)raw, (int64_t)n);
    dropped = drop_stray_tokens(raw, (int64_t)n, &st, &sn);
    if (dropped < 0 || (has && !dropped))
        fail("stray test agrees with the drop");
    // One drop may pair a row of names anew for another; the drops the
    // key correction takes one after another come to an end.
    for (int pass = 1; dropped > 0; pass++) {
        char *d2 = nullptr;
        uint64_t d2n = 0;
        dropped = drop_stray_tokens(st, (int64_t)sn, &d2, &d2n);
        if (dropped < 0)
            fail("stray drop");
        if (dropped > 0) {
            if (pass >= MAX_STRAY_PASSES && !dict_is_dead(st, (int64_t)sn))
                fail("stray drops come to an end");
            qv_free(st);
            st = d2;
            sn = d2n;
        }
    }
    free(raw);
    qv_free(st);

    char *exact = (char *)malloc(cn ? cn : 1);
    if (cn)
        memcpy(exact, c, cn);
    int d = dict_is_dead(exact, (int64_t)cn);
    if (d != 0 && d != 1)
        fail("dead is 0 or 1");
    free(exact);
    qv_free(c);
}

static void check_kids(const char *t, uint64_t n)
{
    // A table holding the odd object numbers below 16.
    objvec tab = {};
    for (int64_t k = 1; k < 16; k += 2) {
        objrec r = objrec_blank();
        r.num = k;
        objvec_push(&tab, &r);
    }
    uint64_t kn = 0;
    char *k = fix_kids_counts(t, (int64_t)n, &tab, &kn);
    if (k && n <= 4)
        fail("kids: a text of 4 bytes or fewer is kept");
    // Retained references joined by single spaces (each reference holds at
    // least two bytes), and a /Count of up to 20 digits for one of at least 1.
    if (k)
        check_text(k, kn, n + n / 2 + 20, "kids bound");
    qv_free(k);
    objvec_release(&tab);
}

static bool starts(const char *s, uint64_t n, uint64_t at, const char *w)
{
    uint64_t wl = strlen(w);
    return at + wl <= n && cmp_bytes(s + at, w, wl) == 0;
}

static void check_media(const char *t, uint64_t n)
{
    int64_t b = -1, resume = -1;
    int state = media_box_state(t, (int64_t)n, &b, &resume);
    uint64_t mn = 0;
    char *m = ensure_media_box(t, (int64_t)n, &mn);
    if (state == MEDIA_VALID && m)
        fail("media: a valid entry is kept");
    if (state == MEDIA_BROKEN) {
        if (!m)
            fail("media: a broken entry is replaced");
        if (b < 0 || (uint64_t)b + 9 > n || resume < b + 9 || (uint64_t)resume > n)
            fail("media: replaced span");
        check_text(m, mn, n + 23 - 9, "media broken bound");
        if (cmp_bytes(m, t, b) != 0 || !starts(m, mn, b, DEFAULT_BOX) ||
            mn != b + 23 + (n - resume) || cmp_bytes(m + b + 23, t + resume, n - resume) != 0)
            fail("media: broken entry rewrite");
    }
    if (state == MEDIA_MISSING && m) {
        check_text(m, mn, n + 24, "media missing bound");
        uint64_t q = n;
        for (uint64_t i = n < 2 ? 0 : n - 1; i-- > 0;)
            if (t[i] == '>' && t[i + 1] == '>') {
                q = i;
                break;
            }
        if (q == n || mn != n + 24 || cmp_bytes(m, t, q) != 0 || !starts(m, mn, q, " /MediaBox [0 0 612 792]") ||
            cmp_bytes(m + q + 24, t + q, n - q) != 0)
            fail("media: insertion before the last >>");
    }
    qv_free(m);
}

// The bytes as a stream object's span whose data begins at a place taken
// from the first byte: the references and the kept text read from the
// dictionary and windows of the data are those of the whole span.
static void check_stream_span(const uint8_t *data, size_t size)
{
    if (size < 2)
        return;
    uint64_t at = 1 + data[0] % (size - 1);
    uint64_t n = 0;
    char *t = sanitize_dict_text(data, size, &n);
    int64_t *want = nullptr;
    int32_t nwant = 0, capw = 0;
    if (!t || !collect_refs(t, (int64_t)n, &want, &nwant, &capw))
        fail("whole span read");
    uint64_t kept = n;
    if (!names_kids(t, (int64_t)n)) {
        int64_t e = dict_cut_end((const uint8_t *)t, (int64_t)n);
        if (e >= 0)
            kept = (uint64_t)e;
    }
    std::vector<uint8_t> room(sanitize_bound(size) + 16);
    int64_t *got = nullptr;
    int32_t ngot = 0, capg = 0;
    char *text = nullptr;
    uint64_t tl = 0;
    uint8_t catalog = 9;
    int st = stream_span_refs(data, size, at, room.data(), &got, &ngot, &capg, &text, &tl, &catalog);
    if (st == 0)
        fail("stream span: out of memory without a shortage");
    if (st < 0 && ngot != 0)
        fail("stream span: nothing appended when declined");
    if (st > 0) {
        if (ngot != nwant || cmp_bytes(got, want, (size_t)ngot * sizeof(int64_t)) != 0)
            fail("stream span: references of the whole span");
        if (tl != kept || cmp_bytes(text, t, kept) != 0 || text[tl] != 0)
            fail("stream span: kept text of the whole span");
        if (catalog != names_catalog_value(t, (int64_t)n))
            fail("stream span: /Catalog of the whole span");
    }
    qv_free(text);
    qv_free(got);
    qv_free(want);
    qv_free(t);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = g_alloc_live;
    uint64_t n = 0;

    char *s = sanitize_dict_text(data, size, &n);
    if (!s)
        fail("sanitize gave no text");
    // A NUL inside a literal string becomes the four bytes "\000"; every
    // other rule writes at most what it consumes, and each dictionary left
    // open (it consumed two bytes) adds at most 3 bytes at the end.
    check_text(s, n, 4 * size, "sanitize bound");
    uint64_t rn = 0;
    char *ref = sanitize_dict_text_ref(data, size, &rn);
    if (!ref || rn != n || cmp_bytes(ref, s, n + 1) != 0)
        fail("sanitize agrees with its byte-at-a-time reading");
    qv_free(ref);

    // The plain reading: a text within the same bound. Another reading
    // stands only where the restored one is in doubt, and always where the
    // restored one is dead and the plain one lives; what stands then lives.
    uint64_t pn = 0;
    char *pt = sanitize_dict_text_plain(data, size, &pn);
    if (!pt)
        fail("plain reading gave no text");
    check_text(pt, pn, 4 * size, "plain reading bound");
    char *stood = nullptr;
    uint64_t stood_len = 0;
    int stands = plain_reading_stands(data, size, s, n, &stood, &stood_len);
    if (stands < 0)
        fail("plain reading stands");
    if (stands && !restored_reading_in_doubt(s, n))
        fail("another reading stands only where the restored one is in doubt");
    if (sanitized_is_dead(s, n) && !sanitized_is_dead(pt, pn) && (!stands || sanitized_is_dead(stood, stood_len)))
        fail("a dead restored reading gives way to one that lives");
    qv_free(stood);
    qv_free(pt);

    // Raw bytes as a text: up to the first NUL.
    uint64_t raw_len = strnlen((const char *)data, size);
    char *raw = copy_text((const char *)data, raw_len);
    char *st = copy_text(s, n);
    qv_free(s);

    for (int pass = 0; pass < 2; pass++) {
        const char *t = pass ? raw : st;
        uint64_t tl = pass ? raw_len : n;
        check_clean(t, tl);
        check_kids(t, tl);
        check_media(t, tl);
    }
    uint64_t cn = 0;
    char *c = clean_dict_text(st, &cn);
    if (c)
        check_media(c, cn);
    qv_free(c);

    // The dead page test on raw bytes, NULs included, in a buffer of exactly
    // their length.
    char *exact = (char *)malloc(size ? size : 1);
    if (size)
        memcpy(exact, data, size);
    int d = dict_is_dead(exact, (int64_t)size);
    if (d != 0 && d != 1)
        fail("dead is 0 or 1");
    if (size == 0 && d != 0)
        fail("an empty text is never dead");
    if (d != dict_is_dead_ref(exact, (int64_t)size))
        fail("dead agrees with its two-pass reading");
    free(exact);

    check_stream_span(data, size);

    free(st);
    free(raw);
    fuzz_expect_no_leak(live);
    return 0;
}
