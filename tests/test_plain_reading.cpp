// The plain reading of dictionaries that the restoring sanitizer leaves
// dead: its rules, when it stands, and whole files whose page or font the
// restoration used to lose, repaired and checked in both readings of the
// repair and of the checker, and read back by qpdf.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"
#include "quarvel.h"

namespace {

struct Case {
    const char *name;
    std::string in;
    std::string out;
};

std::string plain(const std::string &in)
{
    uint64_t n = 0;
    char *t = sanitize_dict_text_plain(qt::B(in), in.size(), &n);
    if (!t)
        return "<null>";
    std::string r(t, n);
    EXPECT_EQ(strlen(t), n) << "a NUL before the end";
    qv_free(t);
    return r;
}

const Case kCases[] = {
    {"sound dictionary unchanged", "<</Type /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
    {"garbage between entries becomes spaces", "<</Parent 16 0 R \x0F\xDB\xF6\xC1/Resources 7 0 R>>",
     "<</Parent 16 0 R     /Resources 7 0 R>>"},
    {"high bytes in a name escaped", "<</BaseFont/UNIDOCS@@\xBB\xEA-M-Identity-H>>",
     "<</BaseFont/UNIDOCS@@#BB#EA-M-Identity-H>>"},
    {"high byte right after the slash", "/\xE9t\xE9", "/#E9t#E9"},
    {"a control byte ends the name", "/A\x01\xC3", "/A  "},
    {"a blank ends the name", "/A \xC3", "/A  "},
    {"a delimiter ends the name", "/A[\xC3]", "/A[ ]"},
    {"backslash outside strings", "/A\\B", "/A B"},
    {"no restored opener", "\xFF<</A 1>>", " <</A 1>>"},
    {"strings as the sanitizer reads them", std::string("(a(\xC3)\0)", 7), "(a(\xC3)\\000)"},
    {"hex string copied", "<\xC3\x41>", "<\xC3\x41>"},
    {"damaged close kept", "<</A 1>\xFF", "<</A 1>>"},
    {"unmatched close blanked, open closed", ">> <</A 1", "   <</A 1 >>"},
    {"NUL outside strings", std::string("/A\0/B", 5), "/A /B"},
};

TEST(PlainReading, Table)
{
    for (const Case &c : kCases)
        EXPECT_EQ(plain(c.in), c.out) << c.name;
}

// The plain reading stands only where the restored one is dead and it is
// not.
TEST(PlainReading, StandsOnlyWhenItLives)
{
    struct Row {
        const char *name;
        std::string in;
        int stands;
    } rows[] = {
        {"restored reading lives", "<</Type /Page /A \xD0" "B>>", 0},
        {"restored reading dead, plain lives", "<</Parent 16 0 R \x0F\xDB\xF6\xC1/Resources 7 0 R>>", 1},
        {"both dead", "<</A <4G> \xC1>>", 0},
        {"font name", "<</BaseFont/UNIDOCS@@\xBB\xEA\xB5\xB9\xB8\xED\xC1\xB6-M-Identity-H>>", 1},
    };
    for (const Row &r : rows) {
        uint64_t tl = 0;
        char *t = sanitize_dict_text(qt::B(r.in), r.in.size(), &tl);
        ASSERT_NE(t, nullptr);
        char *p = nullptr;
        uint64_t pl = 0;
        EXPECT_EQ(plain_reading_stands(qt::B(r.in), r.in.size(), t, tl, &p, &pl), r.stands) << r.name;
        if (r.stands) {
            ASSERT_NE(p, nullptr) << r.name;
            EXPECT_EQ(std::string(p, pl), plain(r.in)) << r.name;
            EXPECT_TRUE(sanitized_is_dead(t, tl)) << r.name;
        } else {
            EXPECT_EQ(p, nullptr) << r.name;
        }
        qv_free(p);
        qv_free(t);
    }
    {
        std::string in = "<</Parent 16 0 R \x0F\xDB\xF6\xC1/Resources 7 0 R>>";
        uint64_t tl = 0;
        char *t = sanitize_dict_text(qt::B(in), in.size(), &tl);
        char *p = nullptr;
        uint64_t pl = 0;
        qt::AllocFail f(1);
        EXPECT_EQ(plain_reading_stands(qt::B(in), in.size(), t, tl, &p, &pl), -1);
        EXPECT_EQ(p, nullptr);
        qv_free(t);
    }
}

// The reading that stands, each run of suspect bytes read the way that
// leaves the dictionary well formed, as the key correction then writes it.
std::string chosen(const std::string &in)
{
    uint64_t tl = 0;
    char *t = sanitize_dict_text(qt::B(in), in.size(), &tl);
    char *p = nullptr;
    uint64_t pl = 0;
    int r = plain_reading_stands(qt::B(in), in.size(), t, tl, &p, &pl);
    EXPECT_GE(r, 0);
    char *c = clean_dict_text(r > 0 ? p : t, nullptr);
    std::string out = c ? c : "<null>";
    qv_free(c);
    qv_free(p);
    qv_free(t);
    return out;
}

TEST(PlainReading, EachRunReadTheWayThatLeavesTheDictionaryWellFormed)
{
    const Case rows[] = {
        // A restored reading that leaves stray tokens is not used.
        {"high bytes inside a font name", "<</Type /Font /BaseFont/UNIDOCS@@\xBB\xEA\xB5\xB9-M-Identity-H /Encoding /Identity-H>>",
         "<</Type /Font /BaseFont/UNIDOCS@@#BB#EA#B5#B9-M-Identity-H /Encoding /Identity-H>>"},
        // Random bytes restored to an array and a comment that hide the
        // rest of the line.
        {"random bytes between entries", "<</Type /Page /Parent 2 0 R \xEC\xA4\xDA\xC8\x91/MediaBox [0 0 612 792] /Contents 5 0 R>>",
         "<</Type /Page /Parent 2 0 R      /MediaBox [0 0 612 792] /Contents 5 0 R>>"},
        // Runs that make a known key whole stay restored beside them.
        {"inverted keys beside random bytes",
         "<</Type /Page /Parent 2 0 R \xEC\xA4\xDA\xC8\x91/MediaBox [0 0 612 792] /Content\x8C 5 0 R \xD0Resources 6 0 R "
         "/\xAB\x86\x8F\x9A" "1 7>>",
         "<</Type /Page /Parent 2 0 R      /MediaBox [0 0 612 792] /Contents 5 0 R /Resources 6 0 R /Type1 7>>"},
        {"a damaged digit beside random bytes", "<</Kids [1 0 R \xCE 0 R] \xEC\xA4\xDA\xC8\x91/Count 2>>",
         "<</Kids [1 0 R 1 0 R]      /Count 2>>"},
        // Two inverted letters in a row: their complements make the key.
        {"a key whose last two letters were inverted", "<</Type /Page /Pare\x91\x8B 2 0 R /Contents 4 0 R>>",
         "<</Type /Page /Parent 2 0 R /Contents 4 0 R>>"},
        {"a key with two letters inverted inside", "<</Type /Page /Pa\x8D\x9Ant 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
        // A restoration that leaves the dictionary well formed stands.
        {"inverted key bytes alone", "<</\xAB\x86\x8F\x9A /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
        {"garbage the restoration reads as a dropped word", "<</Parent 2 0 R 7:;\xa0W /MediaBox [0 0 1 1]>>",
         "<</Parent 2 0 R/MediaBox [0 0 1 1]>>"},
    };
    for (const Case &c : rows)
        EXPECT_EQ(chosen(c.in), c.out) << c.name;
}

// A reading in parts: every run restored is the sanitizer's reading, every
// run plain the plain one, and a reading of the dictionary alone begins the
// sanitizer's reading.
TEST(PlainReading, MixedReadingsAgreeWithTheWholeOnes)
{
    std::mt19937_64 rng(22);
    static const char *pieces[] = {"<<", ">>", "/Type", " ", "/", "(a(b)c)", "<41>", "[1 0 R]", "\xD0", "\xAB",
                                   "\x8C", "\xFF", "\x01", "\\", "%", "\n", "12", "R", "<", ">", std::string("\0", 1).c_str()};
    for (int iter = 0; iter < 3000; iter++) {
        std::string in;
        int n = (int)(rng() % 24);
        for (int k = 0; k < n; k++) {
            size_t j = rng() % (sizeof pieces / sizeof pieces[0]);
            in += j + 1 == sizeof pieces / sizeof pieces[0] ? std::string(1, '\0') : std::string(pieces[j]);
        }
        reading_plan all = {nullptr, nullptr, 0, 1};
        uint64_t ml = 0, sl = 0;
        char *m = sanitize_dict_text_mixed(qt::B(in), in.size(), &all, TAIL_RESTORED, nullptr, &ml);
        char *t = sanitize_dict_text(qt::B(in), in.size(), &sl);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(m, ml), std::string(t, sl)) << in;
        qv_free(m);
        reading_plan none = {nullptr, nullptr, 0, 0};
        m = sanitize_dict_text_mixed(qt::B(in), in.size(), &none, TAIL_PLAIN, nullptr, &ml);
        EXPECT_EQ(std::string(m, ml), plain(in)) << in;
        qv_free(m);
        m = sanitize_dict_text_mixed(qt::B(in), in.size(), &all, TAIL_NONE, nullptr, &ml);
        EXPECT_EQ(std::string(m, ml), std::string(t, ml)) << in;
        qv_free(m);
        qv_free(t);
    }
}

std::string three_objects(const std::string &page, const std::string &font)
{
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, page)
        .obj(4, "<</Font <</F1 5 0 R>>>>")
        .obj(5, font)
        .xref_trailer("/Root 1 0 R");
    return b.data;
}

const std::string kPage = "<</Type /Page /Parent 2 0 R /Resources 4 0 R /MediaBox [0 0 200 200]>>";
const std::string kFont = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>";

struct Repaired {
    int ok = 0;
    std::string err, out, check;
};

Repaired repair_and_check(const std::string &pdf, qt::TempDir &d, int literal)
{
    Repaired r;
    std::string in = d.file("in.pdf"), out = d.file(literal ? "plain.pdf" : "fast.pdf");
    qt::write_file(in, pdf);
    quarvel_init();
    g_repair_literal = literal;
    g_check_literal = literal;
    r.ok = quarvel_fix(in.c_str(), out.c_str());
    r.err = quarvel_last_error();
    r.check = quarvel_check(in.c_str());
    g_repair_literal = 0;
    g_check_literal = 0;
    if (r.ok)
        r.out = qt::read_file(out);
    return r;
}

// Random bytes between a page's entries: the restored reading holds a lone
// ">" and is dead, the plain one keeps the page with its /Parent and
// /Resources, and the checker counts no dead page.
TEST(PlainReading, PageWithGarbageBetweenEntriesIsKept)
{
    std::string pdf = three_objects(
        "<</Type /Page /Parent 2 0 R \x0F\xDB\xF6\xC1/Resources 4 0 R /MediaBox [0 0 200 200]>>", kFont);
    qt::TempDir d;
    Repaired fast = repair_and_check(pdf, d, 0), lit = repair_and_check(pdf, d, 1);
    ASSERT_TRUE(fast.ok) << fast.err;
    EXPECT_EQ(fast.out, lit.out);
    EXPECT_EQ(fast.check, lit.check);
    EXPECT_NE(fast.out.find("/Type /Page /Parent 2 0 R     /Resources 4 0 R"), std::string::npos) << fast.out;
    EXPECT_EQ(fast.check.find("dead page"), std::string::npos) << fast.check;
    QV_REQUIRE_QPDF();
    std::string out = d.file("fast.pdf");
    qt::QpdfResult q = qt::qpdf_check(out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 1);
}

// A font name of raw high bytes is legal in a valid file: the repair no
// longer refuses the file, and the name comes back as the same name.
TEST(PlainReading, FontNameOfHighBytesKeepsTheFile)
{
    std::string pdf = three_objects(
        kPage, "<</Type /Font /Subtype /Type0 /BaseFont/UNIDOCS@@\xBB\xEA\xB5\xB9\xB8\xED\xC1\xB6-M-Identity-H "
               "/Encoding /Identity-H>>");
    qt::TempDir d;
    Repaired fast = repair_and_check(pdf, d, 0), lit = repair_and_check(pdf, d, 1);
    ASSERT_TRUE(fast.ok) << fast.err;
    EXPECT_EQ(fast.out, lit.out);
    EXPECT_EQ(fast.check, lit.check);
    EXPECT_NE(fast.out.find("/BaseFont/UNIDOCS@@#BB#EA#B5#B9#B8#ED#C1#B6-M-Identity-H"), std::string::npos);
    QV_REQUIRE_QPDF();
    std::string in = d.file("in.pdf"), out = d.file("fast.pdf");
    std::string a, b;
    ASSERT_EQ(qt::run("qpdf --show-object=5 '" + in + "' 2>/dev/null", &a), 0);
    ASSERT_EQ(qt::run("qpdf --show-object=5 '" + out + "' 2>/dev/null", &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(qt::qpdf_check(out).pages, 1);
}

// Random bytes that the restoration made into an array and a comment, and
// a key whose last letter was inverted: the page keeps its box, its
// resources and its content stream, in both readings of the repair.
TEST(PlainReading, PageKeepsWhatTheRestorationHid)
{
    const struct {
        const char *name;
        std::string page;
        std::string want;
    } rows[] = {
        {"random bytes before an entry",
         "<</Type /Page /Parent 2 0 R \xEC\xA4\xDA\xC8\x91/MediaBox [0 0 200 200] /Resources 4 0 R>>",
         "/MediaBox [0 0 200 200] /Resources 4 0 R"},
        {"inverted last letter of /Contents",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources 4 0 R /Content\x8C 6 0 R>>",
         "/Contents 6 0 R"},
    };
    for (const auto &r : rows) {
        qt::PdfBuilder b;
        b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
            .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
            .obj(3, r.page)
            .obj(4, "<</Font <</F1 5 0 R>>>>")
            .obj(5, kFont)
            .stream(6, "", "0 0 m 100 100 l S")
            .xref_trailer("/Root 1 0 R");
        qt::TempDir d;
        Repaired fast = repair_and_check(b.data, d, 0), lit = repair_and_check(b.data, d, 1);
        ASSERT_TRUE(fast.ok) << r.name << ": " << fast.err;
        EXPECT_EQ(fast.out, lit.out) << r.name;
        EXPECT_NE(fast.out.find(r.want), std::string::npos) << r.name << "\n" << fast.out;
    }
}

// A restoration that does not end dead is unchanged, and a dictionary dead
// in both readings stays dead: the page is still counted and dropped.
TEST(PlainReading, OtherOutcomesUnchanged)
{
    qt::TempDir d;
    {
        std::string pdf = three_objects("<</Type /Page /Parent 2 0 R /Resources 4 0 R \xD0MediaBox [0 0 200 200]>>",
                                        kFont);
        Repaired fast = repair_and_check(pdf, d, 0);
        ASSERT_TRUE(fast.ok) << fast.err;
        EXPECT_NE(fast.out.find("/Resources 4 0 R /MediaBox [0 0 200 200]"), std::string::npos) << fast.out;
    }
    {
        std::string pdf = three_objects("<</Type /Page /Parent 2 0 R /X <4G> \xC1/Resources 4 0 R>>", kFont);
        Repaired fast = repair_and_check(pdf, d, 0), lit = repair_and_check(pdf, d, 1);
        EXPECT_EQ(fast.check, lit.check);
        EXPECT_NE(fast.check.find("dead page dict (unrepairable) - will be pruned"), std::string::npos)
            << fast.check;
    }
}

}  // namespace
