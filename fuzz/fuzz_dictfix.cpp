// The text repairs on arbitrary bytes, each held to its own contract: the
// bound on the length of what it returns, no NUL inside a text, and release
// of everything it allocated.
#include "fuzz_file.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = g_alloc_live;
    uint64_t n = 0;

    char *s = sanitize_dict_text(data, size, &n);
    if (!s)
        fail("sanitize gave no text");
    check_text(s, n, size * 5 / 2 + 3, "sanitize bound");

    uint64_t slashes = 0;
    for (uint64_t i = 0; i < n; i++)
        slashes += s[i] == '/';
    uint64_t cn = 0;
    char *c = clean_dict_text(s, &cn);
    if (!c)
        fail("clean gave no text");
    check_text(c, cn, n + slashes, "clean bound");

    if (dict_is_dead(c, (int64_t)cn) > 1 || dict_is_dead(c, (int64_t)cn) < 0)
        fail("dead is 0 or 1");

    // A table holding the odd object numbers below 16.
    objvec t = {};
    for (int64_t k = 1; k < 16; k += 2) {
        objrec r = objrec_blank();
        r.num = k;
        objvec_push(&t, &r);
    }
    uint64_t kn = 0;
    char *k = fix_kids_counts(s, (int64_t)n, &t, &kn);
    if (k)
        check_text(k, kn, 2 * n + 24, "kids bound");
    qv_free(k);
    objvec_release(&t);

    uint64_t mn = 0;
    char *m = ensure_media_box(c, (int64_t)cn, &mn);
    if (m)
        check_text(m, mn, cn + 24, "mediabox bound");
    qv_free(m);

    qv_free(c);
    qv_free(s);
    fuzz_expect_no_leak(live);
    return 0;
}
