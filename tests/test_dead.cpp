// Dead dictionary test: syntax that sanitizing and key correction could
// not mend.
#include <random>
#include <vector>

#include "testutil.h"
#include "alloc.h"
#include "dictfix/dictfix.h"
#include "reference/dead_ref.h"

namespace {

struct Case {
    const char *name;
    std::string in;
    int dead;
};

std::string S(const char *s, size_t n) { return std::string(s, n); }

const Case kCases[] = {
    {"empty", "", 0},
    {"one byte", "x", 0},
    {"sound page", "<</Type /Page>>", 0},
    {"hex string", "<</A <4142>>>", 0},
    {"blank in hex string", "<</A <41 42>>>", 1},
    {"non-hex digit", "<</A <4G>>>", 1},
    {"empty hex string", "<</A <>>>", 0},
    {"literal string", "<</A (x)>>", 0},
    {"nested parentheses", "<</A (a(b)c)>>", 0},
    {"string open at the end", "<</A (x>>", 1},
    {"escaped ) leaves it open", "<</A (x\\)>>", 1},
    {"( last", "<</A 1>>(", 1},
    {"high byte in a string", "<</A (\xFF)>>", 0},
    {"high byte outside strings", "<</A \xFF>>", 1},
    {"lone >", "<</A 1>", 1},
    {"lone > then blank", "<</A 1> >>", 1},
    {"last > alone", "<</A <41>>>>", 1},
    {"open dictionary", "<<", 1},
    {"counter only has to end at 0", ">><<", 0},
    {"< last", "x<", 1},
    {"hex string never closed", "<</A <41", 1},
    {"> last byte", ">", 1},
    {"dictionary marks in strings do not count", "<</A (<<)>>", 0},
    {"lone > in a string is fine", "<</A (>)>>", 0},
    {"escaped backslash closes", "<</A (x\\\\)>>", 0},
    {"escape at the very end", "<</A (x\\", 1},
    {"nested dictionaries", "<</A <</B [1 2]>> /C <ab>>>", 0},
    {"unbalanced dictionaries", "<</A <</B 1>>", 1},
    {"NUL is just a byte", S("<</A\0 1>>", 9), 0},
};

TEST(DictIsDead, Table)
{
    for (const Case &c : kCases)
        EXPECT_EQ(dict_is_dead(c.in.c_str(), qt::L(c.in)), c.dead) << c.name;
}

TEST(DictIsDead, LengthBoundsTheText)
{
    std::string in = "<</A 1>>\xFF";
    EXPECT_EQ(dict_is_dead(in.c_str(), 8), 0);
    EXPECT_EQ(dict_is_dead(in.c_str(), 9), 1);
    EXPECT_EQ(dict_is_dead(in.c_str(), 0), 0);
}

// The cut keeps a hex string before the dictionary's close whole, so the
// cleaned text of a sound dictionary is not dead.
TEST(DictIsDead, CleanedSoundDictionaryWithHexString)
{
    uint64_t n = 0;
    char *t = clean_dict_text("<</Type /Page /ID <4142>>>stream\nxx", &n);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<</Type /Page /ID <4142>>>");
    EXPECT_EQ(dict_is_dead(t, (int64_t)n), 0);
    qv_free(t);
}

// The one-pass judgement against the two plain passes, on texts built from
// the pieces the judgement looks at, with long runs between them so that
// the sixteen-byte steps are taken.
TEST(DictIsDead, OnePassAgreesWithTwoPasses)
{
    static const char *pieces[] = {"<<", ">>", "<", ">", "(", ")", "\\", "\xFF", "\x80", "41", "a", "g", " ",
                                   "/Type /Page /MediaBox [0 0 612 792] ", "(a string with \xE9 inside) ",
                                   "<0123456789abcdefABCDEF>"};
    std::mt19937_64 rng(2026);
    int dead = 0;
    for (int iter = 0; iter < 30000; iter++) {
        std::string s;
        size_t n = rng() % 24;
        for (size_t i = 0; i < n; i++)
            s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        std::vector<char> exact(s.begin(), s.end());  // no terminator after len
        const char *p = exact.empty() ? "" : exact.data();
        int want = dict_is_dead_ref(p, qt::L(s));
        ASSERT_EQ(dict_is_dead(p, qt::L(s)), want) << s;
        dead += want;
    }
    // Both outcomes are well represented.
    EXPECT_GT(dead, 3000);
    EXPECT_LT(dead, 27000);
}

// A dead dictionary read entry by entry: every entry whose value is
// complete stays, the one that cannot be read goes, and the reading picks
// up at the next key that begins a sound entry.
TEST(SalvageDictEntries, Table)
{
    const struct {
        const char *name;
        std::string in;
        std::string out;  // empty: nothing survives
    } rows[] = {
        {"bad hex string", "<</Type /Page /X <4G> /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
        {"bad hex string last", "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /X <4G>>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
        {"string opened by garbage", "<</Type /Page /T (x /Contents 6 0 R>>", "<</Type /Page /Contents 6 0 R>>"},
        {"nested dictionary read by the same rule", "<</R <</F1 5 0 R /X <4G> /F2 6 0 R>> /A 1>>",
         "<</R <</F1 5 0 R /F2 6 0 R>> /A 1>>"},
        {"an array with a bad element goes whole", "<</K [1 0 R <4G>] /A (s)>>", "<</A (s)>>"},
        {"what follows the dictionary stays", "<</A <4G> /B 1>>stream", "<</B 1>>stream"},
        {"garbage at key position", "<<<4G> /A 1>>", "<</A 1>>"},
        {"key without value", "<</A /B <4G> /C>>", "<</A /B>>"},
        {"no key survives", "<</X <4G>>>", ""},
        {"no dictionary", "[<4G>]", ""},
        {"no resync: the rest goes", "<</A 1 /B <4G (/C 1>>", "<</A 1>>"},
        {"a bad hex string ends at its closer", "<</A <4G>/B 2>>", "<</B 2>>"},
    };
    for (const auto &r : rows) {
        char *o = nullptr;
        uint64_t ol = 0;
        int st = salvage_dict_entries(r.in.c_str(), qt::L(r.in), &o, &ol);
        EXPECT_EQ(st, r.out.empty() ? 0 : 1) << r.name;
        EXPECT_EQ(o ? std::string(o, ol) : std::string(), r.out) << r.name;
        if (o)
            EXPECT_EQ(dict_is_dead(o, (int64_t)ol), 0) << r.name;
        qv_free(o);
    }
}

}  // namespace
