// The text repairs over random texts built from dictionary syntax: each
// reads only the bytes it is given (the buffers here have no terminator
// beyond len, so the sanitizer build catches any read past them) and keeps
// to its length bound.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "table.h"
#include "dictfix/dictfix.h"

namespace {

std::string random_text(std::mt19937_64 &rng)
{
    static const char *pieces[] = {"<<", ">>", "<", ">", "[", "]", "(", ")", "\\", "/Kids", "/Count", " ",
                                   "/MediaBox", "/Type", "/Page", "/Pages", "12", "0", "R", "-", ".", "\n",
                                   "\t", "{", "}", "/Typ3", "/Kid5", "1000001", "\xFF", "a", "<41>", "%"};
    std::string s;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; i++)
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    return s;
}

TEST(DictfixRandom, BoundsAndReadsWithinLength)
{
    std::mt19937_64 rng(99);
    objvec t = {};
    for (int64_t k = 1; k < 16; k += 2) {
        objrec r = objrec_blank();
        r.num = k;
        objvec_push(&t, &r);
    }
    objvec_find(&t, 1);  // the table's number index, held by the table
    int64_t live = g_alloc_live;
    for (int iter = 0; iter < 20000; iter++) {
        std::string s = random_text(rng);
        std::vector<char> exact(s.begin(), s.end());  // no terminator after len
        const char *p = exact.empty() ? "" : exact.data();
        int64_t len = (int64_t)exact.size();

        uint64_t n = 0;
        char *k = fix_kids_counts(p, len, &t, &n);
        if (k) {
            ASSERT_EQ(strlen(k), n) << s;
            ASSERT_LE(n, (uint64_t)(2 * len + 24)) << s;
        }
        qv_free(k);

        char *m = ensure_media_box(p, len, &n);
        if (m) {
            ASSERT_LE(n, (uint64_t)len + 24) << s;
        }
        qv_free(m);

        int d = dict_is_dead(p, len);
        ASSERT_TRUE(d == 0 || d == 1) << s;

        uint64_t slashes = 0;
        for (char c : s)
            slashes += c == '/';
        char *c = clean_dict_text(s.c_str(), &n);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(strlen(c), n) << s;
        ASSERT_LE(n, s.size() + slashes) << s;
        qv_free(c);
    }
    EXPECT_EQ(g_alloc_live, live);
    objvec_release(&t);
}

// A broken entry keeps everything before it, byte for byte, and the
// default entry follows it.
TEST(DictfixRandom, BrokenMediaBoxKeepsTheTextBefore)
{
    std::mt19937_64 rng(7);
    int broken = 0;
    for (int iter = 0; iter < 20000; iter++) {
        std::string s = random_text(rng);
        int64_t st = -1, re = -1;
        if (media_box_state(s.c_str(), qt::L(s), &st, &re) != MEDIA_BROKEN)
            continue;
        broken++;
        ASSERT_GE(st, 0);
        ASSERT_GE(re, st + 9) << s;
        ASSERT_LE(re, qt::L(s)) << s;
        uint64_t n = 0;
        char *m = ensure_media_box(s.c_str(), qt::L(s), &n);
        ASSERT_NE(m, nullptr);
        std::string out(m, n);
        qv_free(m);
        EXPECT_EQ(out, s.substr(0, (size_t)st) + "/MediaBox [0 0 612 792]" + s.substr((size_t)re)) << s;
    }
    EXPECT_GT(broken, 100);
}

}  // namespace
