// The dictionary text sanitizer: copying, strings, "<<"/">>" balance, NUL
// bytes, the suspect-byte rules, the limits, and the fast reading compared
// with the byte-at-a-time one.
#include <algorithm>
#include <random>

#include "corpus_files.h"
#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"

namespace {

struct Case {
    const char *name;
    std::string in;
    std::string out;
};

std::string S(const char *s, size_t n) { return std::string(s, n); }

std::string run_fast(const std::string &in, uint64_t *len = nullptr)
{
    uint64_t n = 0;
    char *t = sanitize_dict_text(qt::B(in), in.size(), &n);
    if (!t)
        return "<null>";
    std::string r(t, n);
    EXPECT_EQ(strlen(t), n) << "a NUL before the end";
    qv_free(t);
    if (len)
        *len = n;
    return r;
}

std::string run_ref(const std::string &in)
{
    uint64_t n = 0;
    char *t = sanitize_dict_text_ref(qt::B(in), in.size(), &n);
    if (!t)
        return "<null>";
    std::string r(t, n);
    qv_free(t);
    return r;
}

const Case kCases[] = {
    // Copying and balance.
    {"sound dictionary unchanged", "<</Type /Page>>", "<</Type /Page>>"},
    {"empty input", "", ""},
    {"open dictionaries closed", "<<<<", "<<<< >> >>"},
    {"close after blank needs no space", "<</A 1 ", "<</A 1 >>"},
    {"unmatched close blanked", ">> /A 1", "   /A 1"},
    {"strings copied, extra close blanked", "<</A (x\\)y) /B <4142> >> >>", "<</A (x\\)y) /B <4142> >>   "},
    {"DEL and line ends copied", "a\x7F\r\n\t\x0C" "b", "a\x7F\r\n\t\x0C" "b"},
    {"literal string hides dictionary marks", "(<<)(>>)", "(<<)(>>)"},
    {"hex string ends at first >", "<ab>>", "<ab> "},
    {"hex string hides suspect bytes", "<\xFF\x01>", "<\xFF\x01>"},
    // Lone ">".
    {"lone > then high byte is a close", "<</A 1>\xFF", "<</A 1>>"},
    {"lone > then blank is stray", "<</A 1> >>", "<</A 1  >>"},
    {"lone > last byte", "x>", "x "},
    {"lone > then VT is a close, blanked at depth 0 like an unmatched >>", "a>\x0B" "b", "a  b"},
    {"lone > then VT closes an open dictionary", "<<a>\x0B" "b", "<<a>>b"},
    {"lone > then NUL is a close", S("<</A>\0", 6), "<</A>>"},
    {"lone > then tab is stray", "<</A 1>\t", "<</A 1 \t>>"},
    // NUL bytes: the escape \000 in literal strings, a space elsewhere.
    {"NUL in literal string keeps its value", S("(a\0b)", 5), "(a\\000b)"},
    {"UTF-16 text string", S("<</Title (\xFE\xFF\0A\0B)>>", 19), "<</Title (\xFE\xFF\\000A\\000B)>>"},
    {"NUL in a nested string", S("((\0))", 5), "((\\000))"},
    {"NUL at the end of an open string", S("(a\0", 3), "(a\\000"},
    {"NUL in hex string", S("<4\0" "1>", 5), "<4 1>"},
    {"NUL outside strings", S("/A\0" "1", 4), "/A 1"},
    {"escaped NUL", S("(\\\0)", 4), "(\\000)"},
    {"escaped backslash before NUL", S("(\\\\\0)", 5), "(\\\\\\000)"},
    // Literal strings nest: only the ")" that brings the count to zero ends one.
    {"controls and high bytes kept in strings", "(\xFF\x01)", "(\xFF\x01)"},
    {"nested parentheses stay in the string", "<</A (a(b)\xFF) >>", "<</A (a(b)\xFF) >>"},
    {"outline title with a nested pair", "<</Title (Outline (A) 1.2.2 -> 0)>>", "<</Title (Outline (A) 1.2.2 -> 0)>>"},
    {"escaped parentheses do not count", "<</A (a\\(b) \xFF>>", "<</A (a\\(b)  >>"},
    {"escaped close inside a nested pair", "((\\)) >>)", "((\\)) >>)"},
    {"string open to the end", "<</A (a(b) >>", "<</A (a(b) >> >>"},
    {"backslash last in a string", "<</A (x\\", "<</A (x\\ >>"},
    // Suspect bytes, group 1 (start, "(", ")", "<", "[", high byte).
    {"inverted slash at start", "\xD0Type", "/Type"},
    {"inverted name after slash", "/\xAB\x86\x8F\x9A", "/Type"},
    {"a suspect byte before a whole opener is blanked", "\xFF<</A 1>>", " <</A 1>>"},
    {"a suspect byte and one < make a damaged opener", "\xFF</A 1>>", "<</A 1>>"},
    {"restored < opens nothing", "\xC3\xC3/A 1 >>", "<</A 1   "},
    {"restored ( opens no string", "[\xD7\xFF", "[( "},
    {"name start before a letter", "[ \x01" "A", "[ /A"},
    {"restored digit before a digit", "[\xCE" "5", "[15"},
    {"nothing fits: space", "\x0B", " "},
    // Group 2 (after "/").
    {"after slash, no letter: dropped", "/\x01" "A", "/A"},
    {"after slash, dictionary opener", "/\x80<A", "/<<A >>"},
    {"VT is blank for the previous byte", "/\x0B\x9E", "/a"},
    // Group 3.
    {"second reference number", "[1 0 R \xCE 0 R]", "[1 0 R 1 0 R]"},
    {"inverted slash before a letter", "1 0 R\xD0Type", "1 0 R/Type"},
    {"token start before a letter", "/A 1 \x8C" "B", "/A 1 /B"},
    {"NUL makes a token start", S("/A\0\x8C" "B", 5), "/A /B"},
    {"FF is no token start", "A\x0C\x8C" "B", "A\x0CsB"},
    {"damaged digit in a number", "<</A 12\xCF" "5>>", "<</A 1205>>"},
    {"punctuation after a number", "<</W 1\xC3>>", "<</W 1<>>"},
    {"after a number, before a letter, no letter: dropped", "12\x01" "a", "12a"},
    {"after a number, nothing fits: space", "5\x80", "5 "},
    {"digit pair after a name", "/A \xCE" "5", "/A 15"},
    {"letter between letters", "Ty\x8F" "e", "Type"},
    {"non-letter between letters: dropped", "Ty\x01" "e", "Tye"},
    {"lone backslash outside strings", "a \\ b", "a   b"},
    {"previous byte taken from the input, not the output", "\xD0\xD2", "/-"},
    // The inverted last letter of a known key, which no next byte tells.
    {"last letter of a key before a blank", "/Content\x8C 5 0 R", "/Contents 5 0 R"},
    {"last letter of a key before a delimiter", "<</Kid\x8C[3 0 R]>>", "<</Kids[3 0 R]>>"},
    {"last letter of a key at the end", "/Resource\x8C", "/Resources"},
    {"a known key stays itself", "/Page\x8C 1", "/Page  1"},
    {"no known key: space", "/Conten\x8C 1", "/Conten  1"},
    {"no slash before the letters: space", "Content\x8C 1", "Content  1"},
};

TEST(Sanitize, Table)
{
    for (const Case &c : kCases) {
        EXPECT_EQ(run_fast(c.in), c.out) << c.name;
        EXPECT_EQ(run_ref(c.in), c.out) << c.name << " (reference)";
    }
}

TEST(Sanitize, NullOutLenAccepted)
{
    std::string in = "<</A 1>>";
    char *t = sanitize_dict_text(qt::B(in), in.size(), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<</A 1>>");
    qv_free(t);
}

TEST(Sanitize, LengthLimit)
{
    // Above 16 MiB: null without allocating; at the limit: a text.
    std::string big((size_t)MAX_SANITIZE_LEN + 1, 'a');
    qt::count_allocs_reset();
    EXPECT_EQ(sanitize_dict_text(qt::B(big), big.size(), nullptr), nullptr);
    EXPECT_EQ(sanitize_dict_text_ref(qt::B(big), big.size(), nullptr), nullptr);
    EXPECT_EQ(g_alloc_count, 0u);
    uint64_t n = 0;
    char *t = sanitize_dict_text(qt::B(big), big.size() - 1, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(n, (uint64_t)MAX_SANITIZE_LEN);
    qv_free(t);
}

TEST(Sanitize, AllocationFailureGivesNullAndHoldsNothing)
{
    std::string in = "<</Type /Page>>";
    int64_t live = g_alloc_live;
    {
        qt::AllocFail f(1);
        EXPECT_EQ(sanitize_dict_text(qt::B(in), in.size(), nullptr), nullptr);
    }
    {
        qt::AllocFail f(1);
        EXPECT_EQ(sanitize_dict_text_ref(qt::B(in), in.size(), nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
    {
        qt::AllocFail f(1);
        EXPECT_EQ(sanitize_dict_text(qt::B(""), 0, nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
}

TEST(Sanitize, WorstCaseFitsTwoAndAHalfTimes)
{
    // Every "<<" left open costs " >>" at the end: 2.5 times the input.
    for (size_t k : {1, 2, 7, 8, 9, 1000, 100001}) {
        std::string in;
        for (size_t i = 0; i < k; i++)
            in += "<<";
        uint64_t n = 0;
        std::string out = run_fast(in, &n);
        EXPECT_EQ(n, in.size() * 5 / 2) << k;
        EXPECT_EQ(out.substr(0, in.size()), in) << k;
        EXPECT_EQ(out.substr(out.size() - 3), " >>") << k;
    }
}

// NUL bytes inside a literal string are the one rule that writes more than
// it consumes: four bytes each, within the bound, for the plain text as for
// the pieces of the pass.
TEST(Sanitize, NulEscapesFitTheBound)
{
    for (size_t k : {1, 15, 16, 17, 1000, 100001}) {
        for (const char *head : {"(", "<<("}) {
            std::string in = head + std::string(k, '\0');
            uint64_t n = 0;
            std::string out = run_fast(in, &n);
            EXPECT_EQ(out, run_ref(in)) << k;
            EXPECT_LE(n + 1, sanitize_bound(in.size())) << k;
            std::string want = head;
            for (size_t i = 0; i < k; i++)
                want += "\\000";
            EXPECT_EQ(out.substr(0, want.size()), want) << k;
            uint64_t hl = 0;
            char *h = sanitize_dict_text_head(qt::B(in), in.size(), in.size() / 2 + 1, &hl);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(std::string(h, hl), out.substr(0, hl)) << k;
            qv_free(h);
        }
    }
}

// Random inputs over alphabets rich in the bytes the rules look at; the
// fast reading must agree with the reference byte for byte, hold no NUL
// and stay within its bound. Lengths cross the sixteen-byte blocks.
TEST(Sanitize, FastAgreesWithReference)
{
    std::mt19937_64 rng(20261222);
    const std::string special = std::string("<>()\\/[]R 0123456789\n\r\t\x0B\x0C", 25) + std::string(1, '\0') +
                                "\x80\xC3\xD0\xCE\xCF\xFF\x01\x7F" "AaTypeZ";
    const std::string ordinary = "/Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] ";
    for (int iter = 0; iter < 20000; iter++) {
        size_t len = (size_t)(rng() % (iter < 15000 ? 64 : 600));
        int flavour = (int)(rng() % 4);
        std::string in(len, ' ');
        for (size_t i = 0; i < len; i++) {
            uint64_t r = rng();
            if (flavour == 0)
                in[i] = (char)(r & 0xFF);
            else if (flavour == 1)
                in[i] = special[(r >> 8) % special.size()];
            else if (flavour == 2)
                in[i] = (r % 16 == 0) ? special[(r >> 8) % special.size()] : ordinary[(r >> 16) % ordinary.size()];
            else
                in[i] = (r % 3 == 0) ? (char)(0x80 | (r >> 8)) : ordinary[(r >> 16) % ordinary.size()];
        }
        uint64_t n = 0;
        std::string fast = run_fast(in, &n);
        std::string ref = run_ref(in);
        ASSERT_EQ(fast, ref) << "iteration " << iter << " flavour " << flavour;
        ASSERT_LE(n, 4 * len);
        ASSERT_EQ(fast.find('\0'), std::string::npos);
    }
}

// Long runs of each kind of byte take the block path of the fast reading
// and its ends at every offset within a block.
TEST(Sanitize, FastAgreesOnLongRuns)
{
    const char *fills[] = {"a", "(", "<", "\x0B", " ", "\x00", "\xFF"};
    for (const char *f : fills) {
        for (size_t run = 0; run < 70; run++) {
            for (const char *tail : {"\xD0Type>>", ")>", "><<\\", ">\xFF", "))>>"}) {
                std::string in = run % 2 ? "<</A " : "<</A (";
                in += std::string(run, *f == 0 ? '\0' : *f);
                in += tail;
                in += std::string(run % 17, 'x');
                ASSERT_EQ(run_fast(in), run_ref(in)) << "fill " << (int)(uint8_t)*f << " run " << run;
            }
        }
    }
}

// Blanks between suspect bytes: the previous significant byte is found
// across any number of them, VT and NUL included (a VT is itself suspect).
TEST(Sanitize, PreviousByteAcrossLongBlankRuns)
{
    std::string in = "/", want = "/";
    for (int i = 0; i < 3000; i++) {
        in += std::string("\x0B\x00 ", 3);
        want += "  ";  // each VT dropped after "/", NUL and SP blank
    }
    in += "\x9E";
    want += "a";
    EXPECT_EQ(run_fast(in), want);
    EXPECT_EQ(run_ref(in), want);
}

}  // namespace

// The sanitizer's output is its own sanitized text: a repaired file read
// again gives the text it was written from. Random texts of the pieces
// that move the pass (openers and closers, strings, escapes, suspect
// bytes, comments) and text windows of real files.
TEST(Sanitize, OutputIsAFixedPoint)
{
    static const char *pieces[] = {"<<", ">>", "<", ">", "(", ")", "\\", "/", "[", "]", " ", "\n", "0", "1", "R",
                                   "a", "/Type", "\x01", "\xFF", "\x80", "\xD0", "%", "stream", "endobj", "{"};
    std::mt19937 rng(27);
    std::vector<std::string> texts;
    for (int it = 0; it < 40000; it++) {
        std::string s;
        for (int k = 1 + (int)(rng() % 12); k > 0; k--)
            s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        texts.push_back(s);
    }
    std::vector<std::string> files = corpus_files();
    size_t random_texts = texts.size();
    for (size_t f = 0; f < files.size(); f += 3) {
        std::string d = qt::read_file(corpus_dir() + "/" + files[f]);
        for (int k = 0; k < 40 && d.size() > 16; k++) {
            size_t at = rng() % d.size(), n = 1 + rng() % 600;
            size_t open = d.find("<<", at);
            std::string w = d.substr(k % 2 && open != std::string::npos ? open : at, n);
            // Text windows only: the suspect-byte rules over binary data
            // still read some restored bytes otherwise the second time.
            auto text_byte = [](char c) {
                return ((unsigned char)c >= 32 && (unsigned char)c < 127) || c == '\n' || c == '\r' || c == '\t';
            };
            if (std::all_of(w.begin(), w.end(), text_byte))
                texts.push_back(w);
        }
    }
    int moved = 0, open_at_end = 0;
    for (const std::string &s : texts) {
        // A text that ends inside a string gets its ">>" closers inside
        // the string, and the dead-dictionary rules judge such a text as
        // it stands: not a fixed point yet, counted apart.
        san_state st = SAN_START;
        sanitize_skip(qt::B(s), s.size(), s.size(), &st);
        if (st.mode != 0) {
            open_at_end++;
            continue;
        }
        std::string once = run_fast(s), twice = run_fast(once);
        if (once != twice && moved++ < 5)
            ADD_FAILURE() << "input:  " << s << "\nonce:   " << once << "\ntwice:  " << twice;
    }
    EXPECT_EQ(moved, 0) << "of " << texts.size() - open_at_end << " texts";
    EXPECT_LT(open_at_end, (int)texts.size() / 2);
    EXPECT_GT(texts.size(), random_texts + 1000) << "too few text windows of the corpus";
}
