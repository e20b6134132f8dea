// Stray tokens where a dictionary key must stand: dropped by the key
// correction, reported by the checker, and nothing else touched.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "dictfix/dictfix.h"

namespace {

std::string clean(const std::string &in)
{
    uint64_t n = 0;
    char *t = clean_dict_text(in.c_str(), &n);
    if (!t)
        return "<null>";
    std::string r(t, n);
    qv_free(t);
    return r;
}

bool stray(const std::string &in) { return dict_has_stray_token(qt::B(in), qt::L(in)) != 0; }

struct Case {
    const char *name;
    std::string in;
    std::string out;  // empty: the text comes back unchanged
};

const Case kCases[] = {
    // Valid dictionaries come back as they are.
    {"page", "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R>>", ""},
    {"compact page", "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Rotate 90>>", ""},
    {"nested dictionaries", "<</Resources <</Font <</F1 9 0 R>> /ProcSet [/PDF /Text]>> /Annots [<</A 1>>]>>", ""},
    {"strings", "<</T (a (b) \\) >> c) /ID [<4142> <43 44>] /U <>>>", ""},
    {"a name value before a key", "<</A /B /C 1>>", ""},
    {"name value then a number", "<</A /B 1>>", ""},
    {"name value then a number and more", "<</A /B 1 x /C 2>>", "<</A /B/C 2>>"},
    {"numbers and keywords", "<</A true /B false /C null /D -.5 /E +3 /F 4. /G -12>>", ""},
    {"comments", "<</A 1 % x y 7 )\n/B 2 %z\r>>", ""},
    {"empty", "<<>>", ""},
    {"blanks", "<<\n /A\t1\r\n/B [ ] >>", ""},
    {"no dictionary", "[1 2 x]", ""},
    {"inside arrays nothing is dropped", "<</A [1 ) x 2]>>", ""},
    {"stream data is cut, not read", "<</Length 4>>stream\nx y \nendstream", "<</Length 4>>"},
    // Tokens that are no name where a key must stand.
    {"printable garbage between page entries", "<</Type/Page/Parent 2 0 R 7:; W /MediaBox[0 0 200 200]>>",
     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>"},
    {"right after <<", "<< x /A 1>>", "<</A 1>>"},
    {"before >>", "<</A 1 x y>>", "<</A 1>>"},
    {"a number after a number", "<</A 1 2 /B 3>>", "<</A 1/B 3>>"},
    {"text of an object header", "<</Count 5 0 obj>>", "<</Count 5>>"},
    {"a literal string", "<</A 1 (junk) /B 2>>", "<</A 1/B 2>>"},
    {"delimiters", "<</A 1 ) } { ]/B 2>>", "<</A 1/B 2>>"},
    {"inside a nested dictionary", "<</R <</A 1 ; /B 2>> /C 3>>", "<</R <</A 1/B 2>> /C 3>>"},
    {"inside a dictionary in an array", "<</K [<</A 1 ; >>]>>", "<</K [<</A 1>>]>>"},
    {"a word after a name value", "<</A /B x 1 /C 2>>", "<</A /B/C 2>>"},
    {"a comment ends the run and stays", "<</A 1 x %c /T /Page\n/B 2>>", "<</A 1 %c /T /Page\n/B 2>>"},
    {"an R before a comment stays an R before a blank", "<</C 9R 4%c\n/B 2>>", "<</C 9R %c\n/B 2>>"},
    {"a run after a comment", "<</A 1 %c\n x /B 2>>", "<</A 1 %c\n/B 2>>"},
    {"a line end before the run stays", "<</A 1 %c\nx /B 2>>", "<</A 1 %c\n/B 2>>"},
    // An entry whose value is a word that is no value goes whole.
    {"a word value", "<</Type/Page /D PS6l /Contents 6 0 R>>", "<</Type/Page /Contents 6 0 R>>"},
    {"a word value, then a run", "<</Type /Pages / 1Ksd i[0 R] /C 1>>", "<</Type /Pages i[0 R] /C 1>>"},
    {"a word value before >>", "<</Type /Page\n/@ G# >>", "<</Type /Page\n >>"},
    {"a word value, then a number", "<</Type CA 0.50 /BM /Normal>>", "<</BM /Normal>>"},
    {"R alone is no value", "<</A R /B 1>>", "<< /B 1>>"},
    // After a name value, a value at key position belongs to that name;
    // the key before it lost its own and goes.
    {"a name made of garbage before a key", "<</Type/Page /W  /Parent 2 0 R/MediaBox[0 0 9 9]>>",
     "<</Type/Page/Parent 2 0 R/MediaBox[0 0 9 9]>>"},
    {"before a dictionary", "<</Type /Page\n/o /Resources <</Font <</F1 5 0 R>>>>>>",
     "<</Type /Page\n/Resources <</Font <</F1 5 0 R>>>>>>"},
    {"before an array", "<</g /MediaBox [0 0 1 1] /Rotate 0>>", "<</MediaBox [0 0 1 1] /Rotate 0>>"},
    {"before a string", "<</x /Title (t) /A 1>>", "<</Title (t) /A 1>>"},
    {"in a row of names the likeliest pairing", "<</Rotate 0 /I /Type /Page /Annots [1 0 R]>>",
     "<</Rotate 0/Type /Page /Annots [1 0 R]>>"},
    {"in a row of names, a pair that reads well stays", "<</Type/Page /W /Parent 2 0 R>>", "<</Type/Page/Parent 2 0 R>>"},
    {"a tie keeps the row", "<</a /b /c /d 1 0 R>>", ""},
    {"a word after a row of names", "<</Rotate 0 /HOvI /Type /Page !x7 >>", "<</Rotate 0/Type /Page>>"},
    {"a word after a row of names, more after it", "<</HOvI /Type /Page !x7 5 /A 1>>", "<</Type /Page/A 1>>"},
    {"an entry that goes leaves the row as it was", "<</Type /Catalog /Page obj\n<</Type /Page>>>>",
     "<</Catalog\n<</Type /Page>>>>"},
    {"a key without value", "<</A 1 /C>>", "<</A 1>>"},
    {"a key without value alone", "<< /C >>", "<< >>"},
    {"a key without value after a row of names", "<</Rotate 0\n /f /Type /Page\n>>", "<</Rotate 0\n/Type /Page\n>>"},
    {"a key without value, a tie keeps the row", "<</a /b /c>>", ""},
    // Bytes that begin no value where a value is due.
    {"before the value", "<</A ) 1 /B 2>>", "<</A 1 /B 2>>"},
    {"between a key and its value, without blanks", "<</K7]0 /B 2>>", "<</K7 0 /B 2>>"},
    {"after the empty name", "<</]0 /B 2>>", "<</ 0 /B 2>>"},
    {"no value after them: the key goes too", "<</A ] /B 2>>", "<</B 2>>"},
    {"no value before >>", "<</B 2 /A }>>", "<</B 2 >>"},
    // In doubt, kept.
    {"a reference", "<</A 1 2 0 R /B 2>>", ""},
    {"a reference after a dictionary", "<</A <<>> 2 0 R>>", ""},
    {"a reference glued to garbage", "<</Contents 4 0 R0xX /Group 1>>", ""},
    {"a reference with its generation lost", "<</A 1 /B 2 R x /C 1>>", ""},
    {"object 0 is no reference", "<</X 0 R /Kids 2>>", "<</X 0/Kids 2>>"},
    {"an object number inside a word value", "<</P 2x1 0 R /S 6>>", ""},
    {"a dictionary", "<< <</Type /Page /Parent 2 0 R>> >>", ""},
    {"an array", "<</A 1 [2] /B 2>>", ""},
    {"a hex string", "<</A 1 <41> /B 2>>", ""},
    {"a number after a name value", "<</g /Rotate 0 /BM /Normal>>", ""},
    {"a string never closed", "<</A 1 x (abc>>", ""},
    {"a dictionary closed only in a comment", "<</A 1 x % >>", ""},
    {"a dictionary never closed", "<</A 1 x", ""},
    {"a dead dictionary", "<</A 1 x > /B 2>>", ""},
    // One drop pairs a row of names anew and a second one follows: the
    // correction goes on until nothing more goes.
    {"a drop after a drop", "<</KiTyp3/ 3/ ga 04 R 4R]/Count 9 >>", "<</ 3 04 R 4R]/Count 9 >>"},
};

TEST(StrayTokens, Table)
{
    for (const Case &c : kCases) {
        std::string want = c.out.empty() ? c.in : c.out;
        EXPECT_EQ(clean(c.in), want) << c.name;
        EXPECT_EQ(clean(want), want) << c.name << ": not a fixed point";
    }
}

// The checker's question reads the same runs: it finds one exactly where
// the correction drops one (the dead dictionary is left to the caller).
TEST(StrayTokens, CheckerAgrees)
{
    for (const Case &c : kCases) {
        if (std::string(c.name) == "a dead dictionary" || std::string(c.name).find("cut") != std::string::npos)
            continue;
        EXPECT_EQ(stray(c.in), !c.out.empty()) << c.name;
    }
    EXPECT_TRUE(stray("<</A 1 x > /B 2>>"));
}

// Keys that lost their "/" get it back, and a key written twice is written
// once, its last entry kept (as qpdf reads it). Neither is garbage to the
// checker, and the mended text is mended no further.
const Case kMends[] = {
    {"bare key in a font resource", "<</Font <<F1 5 0 R>>>>", "<</Font <</F1 5 0 R>>>>"},
    {"two bare keys", "<<F1 5 0 R F2 6 0 R /F3 7 0 R>>", "<</F1 5 0 R /F2 6 0 R /F3 7 0 R>>"},
    {"bare key with an array and a number", "<</Type /Page MediaBox [0 0 1 1] Rotate 90>>",
     "<</Type /Page /MediaBox [0 0 1 1] /Rotate 90>>"},
    {"a keyword is no key", "<<R 5 0 R /A 1>>", ""},
    {"a word before a name stays garbage", "<</A 1 W /B 2>>", "<</A 1/B 2>>"},
    {"a bare word of one letter takes no number", "<<W 5 /B 2>>", "<</B 2>>"},
    {"a key written twice: the last one stays", "<</Type /Catalog /PageMode /UseOutlines /Pages 2 0 R /PageMode /UseNone>>",
     "<</Type /Catalog /Pages 2 0 R /PageMode /UseNone>>"},
    {"three times, in a nested dictionary", "<</R <</A 1 /A 2 /B 3 /A 4>> /A 5>>", "<</R <</B 3 /A 4>> /A 5>>"},
    {"the same key in two dictionaries stays", "<</A 1 /D <</A 2>>>>", ""},
    {"names that differ are no duplicate", "<</A 1 /AB 2 /a 3>>", ""},
    {"a duplicate after a bare key", "<<F1 5 0 R /F1 6 0 R>>", "<</F1 6 0 R>>"},
    // Past eight entries the names are found by hash: the same answers.
    {"a key written twice among many", "<</A1 1 /A2 2 /A3 3 /A4 4 /A5 5 /A6 6 /A7 7 /A8 8 /A9 9 /A10 10 /A3 33>>",
     "<</A1 1 /A2 2 /A4 4 /A5 5 /A6 6 /A7 7 /A8 8 /A9 9 /A10 10 /A3 33>>"},
    {"among many, three times", "<</B 0 /A1 1 /A2 2 /A3 3 /A4 4 /A5 5 /A6 6 /A7 7 /A8 8 /B 1 /A9 9 /B 2>>",
     "<</A1 1 /A2 2 /A3 3 /A4 4 /A5 5 /A6 6 /A7 7 /A8 8 /A9 9 /B 2>>"},
};

TEST(StrayTokens, BareKeysAndDuplicates)
{
    for (const Case &c : kMends) {
        std::string want = c.out.empty() ? c.in : c.out;
        std::string got = clean(c.in);
        EXPECT_EQ(got, want) << c.name;
        EXPECT_EQ(clean(got), got) << c.name << " (again)";
        if (std::string(c.name).find("garbage") == std::string::npos &&
            std::string(c.name).find("no number") == std::string::npos)
            EXPECT_FALSE(stray(c.in)) << c.name;
    }
}

// A random valid value of PDF syntax, nested up to depth.
std::string random_value(std::mt19937_64 &rng, int depth);

std::string random_dict(std::mt19937_64 &rng, int depth)
{
    static const char *keys[] = {"/Type", "/A", "/Kids", "/F1", "/Length", "/x#20y", "/"};
    static const char *gaps[] = {" ", "", "\n", " % note ) x\n", "\t"};
    std::string s = "<<";
    int n = (int)(rng() % 5);
    unsigned used = 0;  // a valid dictionary holds each key once
    for (int i = 0; i < n; i++) {
        int k = (int)(rng() % 7);
        while (used & (1u << k))
            k = (k + 1) % 7;
        used |= 1u << k;
        s += gaps[rng() % 5];
        s += keys[k];
        s += (rng() % 2) ? " " : "";
        std::string v = random_value(rng, depth);
        if (v[0] != '/' && v[0] != '(' && v[0] != '<' && v[0] != '[')
            s += " ";
        s += v;
    }
    return s + gaps[rng() % 5] + ">>";
}

std::string random_value(std::mt19937_64 &rng, int depth)
{
    static const char *atoms[] = {"12", "-3.5", ".5", "true", "false", "null", "7 0 R", "/Name", "(s)", "(a (b) \\))",
                                  "<4142>", "<>", "0"};
    int k = (int)(rng() % (depth > 0 ? 16 : 13));
    if (k < 13)
        return atoms[k];
    if (k == 13)
        return random_dict(rng, depth - 1);
    std::string s = "[";
    int n = (int)(rng() % 4);
    for (int i = 0; i < n; i++)
        s += random_value(rng, depth - 1) + " ";
    return s + "]";
}

TEST(StrayTokens, ValidDictionariesUnchanged)
{
    std::mt19937_64 rng(15);
    for (int iter = 0; iter < 20000; iter++) {
        std::string d = random_dict(rng, 3);
        ASSERT_EQ(clean(d), d) << d;
        ASSERT_FALSE(stray(d)) << d;
    }
}

// Garbage put at key position of a valid dictionary is gone after the
// correction, and the correction of its output changes nothing.
TEST(StrayTokens, GarbageAtKeyPositionGoes)
{
    std::mt19937_64 rng(16);
    static const char *junk[] = {"7:;", "W", "x y", ")", "}{", "(junk)", "1.5", "-"};
    for (int iter = 0; iter < 5000; iter++) {
        std::string d = random_dict(rng, 2);
        std::string g = "<< " + std::string(junk[rng() % 8]) + " " + d.substr(2);
        std::string c = clean(g);
        ASSERT_FALSE(stray(c)) << g << " -> " << c;
        ASSERT_EQ(clean(c), c) << g;
    }
}

}  // namespace
