// The dead page count sanitizes only the head of a long span when the cut
// closes inside it. These tests hold the shortcut to the plain reading: the
// head pass writes exactly the beginning of the whole pass's text, and the
// cleaned text and both judgements of random and damaged spans (stream
// objects, strings holding ">>" and "<<", hex strings, suspect and
// inverted bytes, dictionaries that never close or close inside the data)
// are the same on both roads, as are the reports of whole damaged files.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "dictfix/dictfix.h"
#include "check/check.h"
#include "quarvel.h"

namespace {

std::string sanitized(const std::string &in)
{
    uint64_t n = 0;
    char *s = sanitize_dict_text(qt::B(in), in.size(), &n);
    EXPECT_NE(s, nullptr);
    std::string r = s ? std::string(s, n) : std::string();
    qv_free(s);
    return r;
}

std::string head(const std::string &in, uint64_t lim)
{
    uint64_t n = 0;
    char *s = sanitize_dict_text_head(qt::B(in), in.size(), lim, &n);
    EXPECT_NE(s, nullptr);
    std::string r = s ? std::string(s, n) : std::string();
    EXPECT_EQ(strlen(s ? s : ""), r.size());
    qv_free(s);
    return r;
}

// Pieces of dictionary syntax and of its damage.
const char *const kPieces[] = {
    "<<", ">>", "<", ">", "(", ")", "\\", " ", "\n", "\r\n", "/Type", "/Page", "/Pages", "/Pag3", "/Typ3",
    " /Length 12 ", "[1 0 R]", " 3 0 R", "<4142>", "<41 42>", "<4G>", "<>", "(a>>b<<c)", "(x\\)y)",
    "/Filter/FlateDecode", "stream\r\n", "endstream", "12", "R", "/", "[", "]",
};

char inverted(char c) { return (char)(255 - (uint8_t)c); }

// A random piece, a random byte, or a byte of "/Type", "<" or "/Page"
// with its bits inverted.
void add_piece(std::mt19937 &rng, std::string &s)
{
    switch (rng() % 8) {
    case 0:
        s += (char)(rng() % 256);
        break;
    case 1: {
        static const char inv[] = "/Type<Page";
        s += inverted(inv[rng() % (sizeof inv - 1)]);
        break;
    }
    case 2: {
        static const char ctl[] = {0, 1, 0x0B, 0x1F, 0x7F, (char)0x80, (char)0xFF, (char)0xC3};
        s += ctl[rng() % sizeof ctl];
        break;
    }
    default:
        s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    }
}

// A span from a dictionary to "endobj": a dictionary of random pieces,
// mostly closed, then often a stream keyword and data. *stream_at gets
// where the keyword stands, or -1.
std::string random_span(std::mt19937 &rng, int64_t *stream_at)
{
    std::string s;
    if (rng() % 6 == 0)
        s += (char)(0x80 + rng() % 128);  // a damaged opener
    s += rng() % 8 ? "<<" : "<";
    s += rng() % 2 ? "/Type /Page" : "/Type /XObject";
    int n = (int)(rng() % 24);
    for (int i = 0; i < n; i++)
        add_piece(rng, s);
    if (rng() % 5)
        s += rng() % 4 ? ">>" : "> >";
    *stream_at = -1;
    int kind = (int)(rng() % 4);
    if (kind == 0)
        return s;
    // Damage near the stream keyword.
    for (int i = (int)(rng() % 3); i > 0; i--)
        add_piece(rng, s);
    *stream_at = (int64_t)s.size();
    s += rng() % 4 ? "stream\n" : "str\xe5\x9a" "am\r\n";
    size_t data = rng() % 6000;
    for (size_t i = 0; i < data;) {
        if (kind == 1 || rng() % 4 == 0) {
            s += (char)(rng() % 256);
            i++;
        } else {
            size_t before = s.size();
            add_piece(rng, s);
            i += s.size() - before;
        }
    }
    if (rng() % 4)
        s += "\nendstream\n";
    if (rng() % 8 == 0)
        *stream_at = (int64_t)(rng() % (s.size() + 1));  // a keyword found elsewhere
    if (rng() % 8 == 0)
        *stream_at = -1;
    return s;
}

struct Judged {
    std::string text;
    int dead;
    int page;
    bool operator==(const Judged &o) const { return text == o.text && dead == o.dead && page == o.page; }
};

Judged judge(const std::string &span, int64_t stream_at, int literal)
{
    g_check_literal = literal;
    uint64_t n = 0;
    char *c = check_clean_span(qt::B(span), qt::L(span), stream_at, &n);
    g_check_literal = 0;
    EXPECT_NE(c, nullptr);
    Judged j{c ? std::string(c, n) : std::string(), c ? dict_is_dead(c, (int64_t)n) : -1,
             c ? has_type_name((const uint8_t *)c, (int64_t)n, "Page") : -1};
    qv_free(c);
    return j;
}

// The plain reading spelled out: the whole span sanitized, then cleaned.
std::string plain_clean(const std::string &span)
{
    std::string s = sanitized(span);
    uint64_t n = 0;
    char *c = clean_dict_text(s.c_str(), &n);
    std::string r = c ? std::string(c, n) : std::string();
    qv_free(c);
    return r;
}

// Whether the checker's first head would decide, measured as it does.
bool head_decides(const std::string &span, int64_t stream_at)
{
    int64_t lim = stream_at >= 0 ? stream_at + CHECK_HEAD_MARGIN : CHECK_HEAD_FIRST;
    if (lim >= qt::L(span))
        return false;
    std::string h = head(span, (uint64_t)lim);
    return dict_cut_end(qt::B(h), qt::L(h)) >= 0;
}

// The head pass, stopped at any position, has written the beginning of
// the whole pass's text, however the stop falls on strings, "<<", ">>",
// suspect bytes and their look-ahead.
TEST(CheckStep9, HeadIsBeginningOfWholeText)
{
    std::mt19937 rng(9);
    for (int iter = 0; iter < 4000; iter++) {
        std::string in;
        int n = (int)(rng() % 24);
        for (int i = 0; i < n; i++)
            add_piece(rng, in);
        std::string whole = sanitized(in);
        for (uint64_t lim = 0; lim <= in.size() + 1; lim++) {
            std::string h = head(in, lim);
            ASSERT_LE(h.size(), whole.size());
            ASSERT_EQ(whole.compare(0, h.size(), h), 0) << "lim " << lim << " of " << in.size();
            // Run to the end, the head lacks only the closers of open
            // dictionaries.
            if (lim >= in.size()) {
                std::string rest = whole.substr(h.size());
                for (char c : rest)
                    ASSERT_TRUE(c == ' ' || c == '>') << "lim " << lim;
            }
        }
    }
}

// Stops that fall inside a pair the pass takes in one step, and just before
// a byte whose neighbour decides it.
TEST(CheckStep9, HeadStopsAtStepBoundaries)
{
    struct Row {
        const char *name;
        std::string in;
        uint64_t lim;
        std::string want;
    };
    const Row rows[] = {
        {"inside <<", "a<<b", 2, "a<<"},
        {"inside >>", "<<a>>b", 4, "<<a>>"},
        {"lone > before a control byte", std::string("<<a>\x01") + "b", 4, "<<a>>"},
        {"suspect before <", std::string("\xff<a"), 1, "<<"},
        {"backslash pair in a string", "(a\\)b)", 3, "(a\\)"},
        {"inverted slash before a letter", std::string("\xd0Type"), 1, "/"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(head(r.in, r.lim), r.want) << r.name;
        std::string whole = sanitized(r.in);
        EXPECT_EQ(whole.compare(0, r.want.size(), r.want), 0) << r.name;
    }
}

// Random and damaged spans give the same cleaned text and the same
// judgements on both roads, and the head decides often enough that the
// comparison means something, while every kind of fallback occurs.
TEST(CheckStep9, CleanedSpansMatchPlainReading)
{
    std::mt19937 rng(1709);
    int decided = 0, fell_back = 0, dead_pages = 0;
    for (int iter = 0; iter < 6000; iter++) {
        int64_t at;
        std::string span = random_span(rng, &at);
        Judged fast = judge(span, at, 0);
        Judged lit = judge(span, at, 1);
        ASSERT_EQ(fast.text, lit.text) << "span " << iter;
        ASSERT_EQ(fast.dead, lit.dead) << "span " << iter;
        ASSERT_EQ(fast.page, lit.page) << "span " << iter;
        ASSERT_EQ(lit.text, plain_clean(span)) << "span " << iter;
        if (head_decides(span, at))
            decided++;
        else if (at >= 0 && at + CHECK_HEAD_MARGIN < qt::L(span))
            fell_back++;
        dead_pages += fast.dead && fast.page;
    }
    EXPECT_GT(decided, 2000);
    EXPECT_GT(fell_back, 300);
    EXPECT_GT(dead_pages, 100);
}

// The dead page judgement that corrects keys only for a dead text gives the
// judgement of the cleaned text, on random spans and on spans where the
// correction decides the type or could seem to touch the dead test.
TEST(CheckStep9, DeadPageJudgedBeforeKeyCorrection)
{
    // A dead restored reading counts unless the plain reading lives.
    auto plain = [](const std::string &span) {
        std::string c = plain_clean(span);
        uint64_t pl = 0;
        char *p = sanitize_dict_text_plain(qt::B(span), span.size(), &pl);
        bool lives = p && !sanitized_is_dead(p, pl);
        qv_free(p);
        return dict_is_dead(c.c_str(), qt::L(c)) && !lives && has_type_name(qt::B(c), qt::L(c), "Page");
    };
    auto both = [](const std::string &span, int64_t at) {
        int fast = check_dead_page_span(qt::B(span), qt::L(span), at);
        g_check_literal = 1;
        int lit = check_dead_page_span(qt::B(span), qt::L(span), at);
        g_check_literal = 0;
        EXPECT_EQ(fast, lit) << span;
        return fast;
    };
    struct Row {
        const char *name;
        std::string span;
        int dead_page;
    };
    const Row rows[] = {
        {"sound page", "<</Type /Page /Parent 2 0 R>>", 0},
        {"dead page", "<</Type /Page /T <4G>>>", 1},
        {"dead, type spelt with a digit", "<</Typ3 /Page /T <4G>>>", 1},
        {"dead, value spelt with a digit", "<</Type /Pag3 /T <4G>>>", 1},
        {"dead, not a page", "<</Type /XObject /T <4G>>>", 0},
        {"name inside a hex string", "<</Type /Page /T </Typ3>>>", 1},
        {"name inside a literal string", "<</Type /Page /T (/Typ3 <<) >>", 0},
        {"open literal string", "<</Type /Pag3 /T (abc >>", 1},
        {"lone closer", "<</Typ3 /Page > /A 1>>", 0},
        {"restored into a lone closer, plain reading lives", "<</Type /Page /Parent 2 0 R \x0F\xDB\xF6\xC1/A 1>>", 0},
        {"dead in both readings", "<</Type /Page /T <4G> \xC1/A 1>>", 1},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(plain(r.span), r.dead_page) << r.name;
        EXPECT_EQ(both(r.span, -1), r.dead_page) << r.name;
    }
    std::mt19937 rng(5150);
    int dead_pages = 0;
    for (int iter = 0; iter < 6000; iter++) {
        int64_t at;
        std::string span = random_span(rng, &at);
        int want = plain(span);
        ASSERT_EQ(both(span, at), want) << "span " << iter;
        dead_pages += want;
    }
    EXPECT_GT(dead_pages, 100);
}

// Spans made to catch a head that ends at the wrong place: the first
// dictionary closes inside the data, a hex string runs over the end of
// the head, a literal string hides the ">>", the dictionary never closes.
TEST(CheckStep9, SpansClosingNearOrPastTheHead)
{
    std::string data(200, 'x');
    std::string hexrun(300, 'A');
    struct Row {
        const char *name;
        std::string span;
        int64_t stream_at;
        int dead;
        int page;
    };
    const Row rows[] = {
        {"closed before the keyword", "<</Type /Page /Length 200>>stream\n" + data + "\nendstream\n", 27, 0, 1},
        {"closes inside the data", "<</Type /Page /Length 200 stream\n" + data + ">>" + data, 26, 0, 1},
        // The sanitizer closes the dictionary at the end of the span.
        {"never closes", "<</Type /Page /A [1 2 stream\n" + data, 22, 0, 1},
        {"hex string over the head's end", "<</Type /Page /ID <" + hexrun + ">>>" + data, 1, 0, 1},
        {"hex string broken past the head", "<</Type /Page /ID <" + hexrun + "x>>" + data, 1, 1, 1},
        // The cut steps over literal strings: the ">>" inside one is no end.
        {"string hides the end", "<</Type /Page /T (a>>b) >>stream\n" + data, 26, 0, 1},
        {"nested string hides the end", "<</Type /Page /T (a(>>)b) >>stream\n" + data, 28, 0, 1},
        {"damaged closer at the keyword", std::string("<</Type /Page>\x01stream\n") + data, 15, 0, 1},
        {"inverted closer at the end", "<</Type /Page stream\n" + data + inverted('>') + ">", 14, 0, 1},
        {"not a page", "<</Type /Pages /Kids [1 0 R>>stream\n" + data, 29, 0, 0},
        {"no keyword, long dictionary", "<</Type /Page /A [" + std::string(5000, '1') + "]>>" + data, -1, 0, 1},
    };
    for (const Row &r : rows) {
        Judged fast = judge(r.span, r.stream_at, 0);
        Judged lit = judge(r.span, r.stream_at, 1);
        EXPECT_TRUE(fast == lit) << r.name << "\n" << fast.text << "\n" << lit.text;
        EXPECT_EQ(lit.text, plain_clean(r.span)) << r.name;
        EXPECT_EQ(lit.dead, r.dead) << r.name;
        EXPECT_EQ(lit.page, r.page) << r.name;
    }
}

// A damaged file of page objects that carry stream data, content streams
// and image streams.
std::string random_file(std::mt19937 &rng)
{
    std::string f = "%PDF-1.4\n";
    f += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    f += "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
    int n = 3 + (int)(rng() % 12);
    for (int k = 3; k < 3 + n; k++) {
        int64_t at;
        std::string span = random_span(rng, &at);
        f += std::to_string(k) + " 0 obj\n" + span;
        if (rng() % 6)
            f += "endobj\n";
    }
    f += "trailer\n<< /Root 1 0 R /Size " + std::to_string(n + 3) + " >>\nstartxref\n0\n%%EOF\n";
    // Damage anywhere: flipped, inverted and removed bytes.
    int hits = (int)(rng() % 6);
    for (int i = 0; i < hits && !f.empty(); i++) {
        size_t p = rng() % f.size();
        switch (rng() % 3) {
        case 0:
            f[p] = (char)(rng() % 256);
            break;
        case 1:
            f[p] = inverted(f[p]);
            break;
        default:
            f.erase(p, 1);
        }
    }
    return f;
}

// Whole reports agree on random damaged files.
TEST(CheckStep9, ReportsOfDamagedFilesMatch)
{
    std::mt19937 rng(4242);
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    int dead_reports = 0;
    for (int iter = 0; iter < 300; iter++) {
        qt::write_file(p, random_file(rng));
        g_check_literal = 1;
        std::string lit = quarvel_check(p.c_str());
        g_check_literal = 0;
        std::string fast = quarvel_check(p.c_str());
        ASSERT_EQ(fast, lit) << "file " << iter;
        dead_reports += lit.find("dead page dict") != std::string::npos;
    }
    EXPECT_GT(dead_reports, 20);
}

}  // namespace
