// Reference syntax, reference collection from the kept objects' own bytes,
// and the prune passes with the /Kids rewrite between them.
#include <memory>

#include "corpus_files.h"
#include "repair_fixtures.h"
#include "alloc.h"
#include "error.h"
#include "scan.h"
#include "testing.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

namespace {

using V = std::vector<int64_t>;

std::vector<int64_t> refs_in(const std::string &text)
{
    int64_t *refs = nullptr;
    int32_t n = 0, cap = 0;
    EXPECT_EQ(collect_refs(text.data(), (int64_t)text.size(), &refs, &n, &cap), 1) << text;
    V v(refs, refs + n);
    qv_free(refs);
    return v;
}

struct RefCase {
    const char *name;
    std::string text;
    V want;
};

const std::vector<RefCase> kRefs = {
    {"full reference", "12 0 R", {12}},
    {"no blank before R", "12 0R", {12}},
    {"no generation", "12 R", {12}},
    {"number and R alone", "12R", {12}},
    {"digit in a name starts a failing candidate", "/F1 2 0 R", {2}},
    {"object header is no reference", "1 0 obj", {}},
    {"object 0 not recorded", "0 0 R", {}},
    {"/Parent 0 0 R", "<</Parent 0 0 R>>", {}},
    {"kids array", "/Kids [3 0 R 4 0 R]", {3, 4}},
    {"R followed by a letter", "12 0 Rx", {}},
    {"R before ) / > ]", "(12 0 R)[1 0 R]/3 0 R/4 0 R>>", {12, 1, 3, 4}},
    // Any delimiter ends the R, as it ends any token.
    {"name tree entries glued to their keys", "/Names[(a)59 0 R(b)60 0 R(c)61 0 R]", {59, 60, 61}},
    {"R before <<", "[3 0 R<</A 4 0 R>>]", {3, 4}},
    {"R before < of a hex string", "[5 0 R<41>]", {5}},
    {"R before [", "/A 6 0 R[7 0 R]", {6, 7}},
    {"R before { and }", "{8 0 R}9 0 R{", {8, 9}},
    {"R before a comment", "10 0 R%c\n", {10}},
    {"R before NUL", std::string("11 0 R\0", 7), {11}},
    {"inside a string", "(see 5 0 R )", {5}},
    {"dictionary openers stepped over", "<<3 0 R>><>5 R", {3, 5}},
    {"number at the end", "x 12", {}},
    {"blanks at the end", "12   ", {}},
    {"generation at the end", "12 0", {}},
    {"three numbers", "1 2 0 R", {2}},
    {"R glued to the next reference", "1 0 R2 0 R", {1, 2}},
    {"R glued to a number that is no reference", "1 0 R2", {1}},
    {"all blank classes, VT included", "7\n0\rR 8\x0b" "0\tR 9\x0c" "0 R", {7, 8, 9}},
    {"NUL is no blank", std::string("12\0" "0 R", 6), {}},
    {"duplicates kept in text order", "4 0 R 3 0 R 4 0 R", {4, 3, 4}},
    {"leading zeros", "007 0 R", {7}},
    {"negative reads its digits", "-3 0 R", {3}},
    {"generation without blank after", "5 0R]", {5}},
    {"rr", "12 0 RR", {}},
};

TEST(CollectRefs, Syntax)
{
    for (const RefCase &c : kRefs)
        EXPECT_EQ(refs_in(c.text), c.want) << c.name;
}

// The rule read forwards, as the syntax above states it: every run of
// digits is tried as a number, blanks and an optional generation after it,
// then an "R" that ends a token; a generation taken into a reference is
// not tried again. The library reads the same text back from each "R".
V forward_refs(const std::string &text)
{
    const uint8_t *t = (const uint8_t *)text.data();
    int64_t len = qt::L(text), i = 0;
    V v;
    auto ends = [](uint8_t c) { return ends_reference(c) || is_digit(c); };
    while (i < len) {
        if (!is_digit(t[i])) {
            i++;
            continue;
        }
        uint64_t n = 0;
        while (i < len && is_digit(t[i]))
            n = n * 10 + (uint64_t)(t[i++] - '0');
        int64_t after_num = i, j = i;
        while (j < len && is_space(t[j]))
            j++;
        int gen = 0;
        if (j < len && is_digit(t[j])) {
            gen = 1;
            while (j < len && is_digit(t[j]))
                j++;
            while (j < len && is_space(t[j]))
                j++;
        }
        if (j < len && t[j] == 'R' && (j + 1 == len || ends(t[j + 1]))) {
            if ((int64_t)n > 0)
                v.push_back((int64_t)n);
            i = gen ? j + 1 : after_num;
            continue;
        }
        i = after_num;
    }
    return v;
}

// The backward reading gives the forward one's references in its order,
// on texts made of the bytes the rule names (long runs of digits, blanks
// of every class, "R" before every kind of byte) and on whole files.
TEST(CollectRefs, SameAsForwardReading)
{
    static const char *const pieces[] = {"R", "R", "RR", " ", "  ", "\n", "\r", "\t", "\x0b", "\x0c", "0", "7",
                                         "12", "99999999999999999999999", "0 ", "5 0 R", "1 2 3 R", "9R", "<",
                                         "<<", ">>", "/", "(", ")", "[", "]", "%", "x", "-", ".", "\x80", "\xAD"};
    uint32_t seed = 20270104;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 3000; round++) {
        std::string in;
        size_t len = next() % 120;
        while (in.size() < len) {
            if (next() % 8 == 0)
                in += (char)(next() % 256);
            else
                in += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        }
        if (next() % 5 == 0)
            in += std::string(1, '\0');
        ASSERT_EQ(refs_in(in), forward_refs(in)) << "round " << round << ": " << in;
    }
    for (const std::string &f : corpus_files()) {
        std::string in = qt::read_file(corpus_dir() + "/" + f);
        ASSERT_EQ(refs_in(in), forward_refs(in)) << f;
    }
}

TEST(CollectRefs, TextIsDictionary)
{
    struct Row {
        const char *name;
        std::string text;
        int want;
    } rows[] = {
        {"dictionary", "<</A 1>>", 1},
        {"after blanks and a comment", " \r\n%c\n\t<</A 1>>", 1},
        {"array holding a dictionary", "[/CalRGB <</Gamma 2.2>>]", 0},
        {"string holding a dictionary", "(<<x>>)", 0},
        {"hexadecimal string", "<41>", 0},
        {"number", "42", 0},
        {"empty", "", 0},
        {"a lone <", "<", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(text_opens_dict(r.text.c_str(), qt::L(r.text)), r.want) << r.name;
}

TEST(CollectRefs, AppendsAndGrowsByDoubling)
{
    int64_t *refs = nullptr;
    int32_t n = 0, cap = 0;
    std::string t;
    for (int i = 1; i <= 20; i++)
        t += std::to_string(i) + " 0 R ";
    ASSERT_EQ(collect_refs(t.data(), (int64_t)t.size(), &refs, &n, &cap), 1);
    EXPECT_EQ(n, 20);
    EXPECT_EQ(cap, 32);
    ASSERT_EQ(collect_refs("99 R", 4, &refs, &n, &cap), 1);  // appends, never empties
    EXPECT_EQ(n, 21);
    EXPECT_EQ(refs[0], 1);
    EXPECT_EQ(refs[20], 99);
    qv_free(refs);
}

TEST(CollectRefs, FailedGrowthKeepsWhatWasAppended)
{
    int64_t *refs = nullptr;
    int32_t n = 0, cap = 0;
    std::string t;
    for (int i = 1; i <= 9; i++)
        t += std::to_string(i) + " 0 R ";
    {
        qt::AllocFail f(2);  // the growth from 8 to 16
        EXPECT_EQ(collect_refs(t.data(), (int64_t)t.size(), &refs, &n, &cap), 0);
    }
    EXPECT_EQ(n, 8);
    EXPECT_EQ(cap, 8);
    EXPECT_EQ(refs[7], 8);
    qv_free(refs);
    refs = nullptr;
    n = cap = 0;
    {
        qt::AllocFail f(1);
        EXPECT_EQ(collect_refs("1 0 R", 5, &refs, &n, &cap), 0);
    }
    EXPECT_EQ(refs, nullptr);
    EXPECT_EQ(n, 0);
}

// ---- Collection from the file's bytes --------------------------------------

// A file body and the records discovery would give for it.
struct Body {
    std::string buf;
    objvec t;
    Body() { memset(&t, 0, sizeof t); }
    ~Body() { objvec_release(&t); }
    // An object with a dictionary, optionally a stream of n data bytes.
    objrec &obj(int64_t num, const std::string &dict, int64_t stream_bytes = -1)
    {
        objrec r = objrec_blank();
        r.num = num;
        r.hdr_off = (int64_t)buf.size();
        buf += std::to_string(num) + " 0 obj\n";
        r.dict_off = (int64_t)buf.size();
        buf += dict;
        if (stream_bytes >= 0) {
            r.stream_off = (int64_t)buf.size();
            buf += "stream\n";
            r.data_off = (int64_t)buf.size();
            buf += std::string((size_t)stream_bytes, 'x');
            buf += "77 0 R";  // stream data that reads as a reference
            r.data_end = (int64_t)buf.size();
            r.data_len = r.data_end - r.data_off;
            r.has_stream = 1;
            buf += "\nendstream\n";
        } else {
            buf += "\n";
        }
        r.endobj_off = (int64_t)buf.size();
        r.end_off = r.endobj_off + 6;
        buf += "endobj\n";
        objvec_push(&t, &r);
        return t.items[t.count - 1];
    }
    // An object without a dictionary: an indirect array or number.
    void bare(int64_t num, const std::string &content)
    {
        objrec r = objrec_blank();
        r.num = num;
        r.hdr_off = (int64_t)buf.size();
        buf += std::to_string(num) + " 0 obj\n" + content + "\n";
        r.endobj_off = (int64_t)buf.size();
        r.end_off = r.endobj_off + 6;
        buf += "endobj\n";
        objvec_push(&t, &r);
    }
    int collect() { return collect_kept_refs(qt::B(buf), qt::L(buf), &t); }
};

TEST(CollectKept, DictionariesGetTextAndRefs)
{
    Body b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    b.obj(4, "<</Length 5 0 R /F 6 0 R>>", 3);  // the span runs over the data
    ASSERT_EQ(b.collect(), 1);
    const objrec *r1 = rf::find(b.t, 1);
    ASSERT_NE(r1->dict_text, nullptr);
    EXPECT_NE(std::string(r1->dict_text).find("/Pages 2 0 R"), std::string::npos);
    EXPECT_EQ(rf::refs_of(r1), V({2}));
    // The stream's /Length is written as the measured number: its object 5
    // is no reference of the output.
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 4)), V({6, 77}));
}

// A dictionary is written through the ">>" that closes it: what follows
// in its span (stray keys after a dictionary closed early) names nothing
// in the output, so it keeps no object alive. A stream's span counts
// whole, its data included.
TEST(CollectKept, ReferencesAfterTheDictionaryCloseNameNothing)
{
    Body b;
    b.obj(1, "<</A 2 0 R>> /B 3 0 R");
    b.obj(4, "<</A 2 0 R>> /B 3 0 R\n", 3);
    b.obj(5, "<</A 2 0 R /B 3 0 R");  // never closed: the whole text
    ASSERT_EQ(b.collect(), 1);
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 1)), V({2}));
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 4)), V({2, 3, 77}));
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 5)), V({2, 3}));
}

// The object an indirect /Length names is kept only when something other
// than that /Length refers to it: the writer replaces the reference by the
// measured number, and a second repair would drop the object otherwise.
// (Each stream's data ends in "77 0 R", which the span's reading counts.)
TEST(CollectKept, IndirectLengthIsNoReference)
{
    struct Case {
        const char *name;
        std::string dict;
        std::vector<int64_t> refs;
    } cases[] = {
        {"indirect /Length", "<</Length 5 0 R>>", {77}},
        {"named once more", "<</Length 5 0 R /F 5 0 R>>", {5, 77}},
        {"named before the /Length", "<</F 5 0 R /Length 5 0 R>>", {5, 77}},
        {"direct /Length", "<</Length 5 /F 6 0 R>>", {6, 77}},
        {"/Length only in a comment", "<</F 6 0 R %/Length 5 0 R\n>>", {6, 5, 77}},
    };
    for (const Case &c : cases) {
        Body b;
        b.obj(4, c.dict, 3);
        ASSERT_EQ(b.collect(), 1) << c.name;
        std::vector<int64_t> got = rf::refs_of(rf::find(b.t, 4));
        EXPECT_EQ(got, std::vector<int64_t>(c.refs.begin(), c.refs.end())) << c.name;
    }
}

// An indirect array names its objects even though it has no dictionary;
// it still gets no dict_text.
TEST(CollectKept, ObjectWithoutDictionaryReferencesItsContent)
{
    Body b;
    b.bare(8, "[9 0 R 10 0 R]");
    b.bare(11, "[/ICCBased 12 0 R]");
    b.bare(13, "42");
    ASSERT_EQ(b.collect(), 1);
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 8)), V({9, 10}));
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 11)), V({12}));
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 13)), V({}));
    for (int32_t i = 0; i < b.t.count; i++)
        EXPECT_EQ(b.t.items[i].dict_text, nullptr);
}

// A stream too long to sanitize whole keeps the references of its
// dictionary region; a dictionary region itself too long gets nothing.
TEST(CollectKept, LargeStreamKeepsItsDictionaryReferences)
{
    Body b;
    b.obj(20, "<</Type /XObject /SMask 21 0 R /ColorSpace 22 0 R /Length 5>>", MAX_SANITIZE_LEN);
    b.obj(23, "<</A 24 0 R>>", MAX_SANITIZE_LEN - 40);  // whole span within the limit
    ASSERT_EQ(b.collect(), 1);
    const objrec *big = rf::find(b.t, 20);
    EXPECT_EQ(rf::refs_of(big), V({21, 22}));
    ASSERT_NE(big->dict_text, nullptr);
    EXPECT_EQ(std::string(big->dict_text).find("stream"), std::string::npos);
    EXPECT_EQ(rf::refs_of(rf::find(b.t, 23)), V({24, 77}));  // the whole span
}

TEST(CollectKept, AllocationFailureIsOutOfMemory)
{
    auto fill = [](Body &b) {
        b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
        b.bare(2, "[3 0 R 4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R 11 0 R]");
        b.obj(3, "<</A 4 0 R>>");
    };
    // The allocations of a whole run: room for the sanitized spans, the two
    // dictionary texts kept, the reference arrays (one of them grown).
    uint64_t total;
    {
        Body b;
        fill(b);
        uint64_t before = g_alloc_count;
        ASSERT_EQ(b.collect(), 1);
        total = g_alloc_count - before;
    }
    EXPECT_GE(total, 7u);
    for (uint64_t k = 1; k <= total + 1; k++) {
        int64_t live = g_alloc_live;
        auto b = std::make_unique<Body>();
        fill(*b);
        int ok;
        {
            qt::AllocFail f(k);
            ok = b->collect();
        }
        EXPECT_EQ(ok, k <= total ? 0 : 1) << k;
        if (!ok)
            EXPECT_STREQ(g_err, "out of memory") << k;
        b.reset();
        EXPECT_EQ(g_alloc_live, live) << k;
    }
}

// ---- Prune passes ----------------------------------------------------------

struct PruneCase {
    const char *name;
    std::vector<rf::Rec> objs;
    int64_t root, info;
    V kept;
};

const std::vector<PruneCase> kPrune = {
    {"unreferenced object dropped",
     {{1, "<</Pages 2 0 R>>"}, {2, "<<>>"}, {3, "<</Orphan 1>>"}}, 1, -1, {1, 2}},
    {"mutual references survive",
     {{1, "<<>>"}, {4, "<</N 5 0 R>>"}, {5, "<</N 4 0 R>>"}}, 1, -1, {1, 4, 5}},
    {"self reference survives", {{1, "<<>>"}, {6, "<</Me 6 0 R>>"}}, 1, -1, {1, 6}},
    {"info survives without referrers", {{1, "<<>>"}, {7, "<</Producer (p)>>"}, {8, "<<>>"}}, 1, 7, {1, 7}},
    {"referred only from an object without a dictionary",
     {{1, "<</Contents 8 0 R>>"}, {8, "", true, {9}}, {9, "<</Length 0>>"}}, 1, -1, {1, 8, 9}},
    {"references above the highest number ignored", {{1, "<</X 99999999 0 R>>"}, {2, "<<>>"}}, 1, -1, {1}},
    {"a layer per pass",
     {{1, "<<>>"}, {10, "<</N 11 0 R>>"}, {11, "<</N 12 0 R>>"}, {12, "<<>>"}}, 1, -1, {1}},
};

TEST(Prune, Rules)
{
    for (const PruneCase &c : kPrune) {
        objvec t = rf::table(c.objs);
        g_err[0] = 0;
        EXPECT_EQ(prune_graph(&t, rf::max_num(t), c.root, c.info), 1) << c.name;
        EXPECT_EQ(rf::nums(t), c.kept) << c.name;
        objvec_release(&t);
    }
}

// Eight passes remove eight layers of an unreferenced chain; the rest of
// the chain is written.
TEST(Prune, ChainLongerThanThePassesIsShortenedByEight)
{
    std::vector<rf::Rec> objs = {{1, "<<>>"}};
    for (int n = 10; n < 22; n++)
        objs.push_back({n, "<</Next " + std::to_string(n + 1) + " 0 R>>"});
    objvec t = rf::table(objs);
    ASSERT_EQ(prune_graph(&t, rf::max_num(t), 1, -1), 1);
    EXPECT_EQ(rf::nums(t), V({1, 18, 19, 20, 21}));
    objvec_release(&t);
}

TEST(Prune, NothingLeftFails)
{
    objvec t = rf::table({{2, "<<>>"}, {3, "<<>>"}});
    EXPECT_EQ(prune_graph(&t, rf::max_num(t), 1, 9), 0);  // root 1 and info 9 are not kept
    EXPECT_STREQ(g_err, "no PDF objects remain after graph prune");
    EXPECT_EQ(t.count, 0);
    objvec_release(&t);
}

// Records dropped by a pass take their refs and dict_text with them;
// lookups see the compacted table.
TEST(Prune, DroppedRecordsAreReleasedAndLookupsFollow)
{
    int64_t live = g_alloc_live;
    objvec t = rf::table({{3, "<</A 1>>"}, {1, "<</P 2 0 R>>"}, {2, "<<>>"}});
    EXPECT_EQ(objvec_find(&t, 2), 2);
    int dropped = 0;
    ASSERT_EQ(prune_pass(&t, 3, 1, -1, &dropped), 1);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(rf::nums(t), V({1, 2}));
    EXPECT_EQ(objvec_find(&t, 2), 1);
    EXPECT_EQ(objvec_find(&t, 3), -1);
    ASSERT_EQ(prune_pass(&t, 3, 1, -1, &dropped), 1);
    EXPECT_EQ(dropped, 0);
    objvec_release(&t);
    EXPECT_EQ(g_alloc_live, live);
}

TEST(Prune, MarkTableFailureIsOutOfMemory)
{
    int64_t live = g_alloc_live;
    objvec t = rf::table({{1, "<<>>"}});
    {
        qt::AllocFail f(1);
        EXPECT_EQ(prune_graph(&t, 1, 1, -1), 0);
    }
    EXPECT_STREQ(g_err, "out of memory");
    objvec_release(&t);
    EXPECT_EQ(g_alloc_live, live);
}

// A page-tree node whose /Kids names an object that is not kept is
// rewritten with a matching /Count, and its refs follow the new text.
TEST(Prune, KidsNamingMissingObjectsAreRewritten)
{
    objvec t = rf::table({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                          {2, "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3>>"},
                          {3, "<</Type /Page /Parent 2 0 R>>"},
                          {5, "<</Type /Page /Parent 2 0 R>>"}});
    ASSERT_EQ(prune_graph(&t, rf::max_num(t), 1, -1), 1);
    EXPECT_EQ(rf::nums(t), V({1, 2, 3, 5}));
    const objrec *p = rf::find(t, 2);
    EXPECT_STREQ(p->dict_text, "<</Type /Pages /Kids [3 0 R 5 0 R] /Count 2>>");
    EXPECT_EQ(p->dict_text_len, strlen(p->dict_text));
    EXPECT_EQ(rf::refs_of(p), V({3, 5}));
    objvec_release(&t);
}

}  // namespace

namespace {

// The detector that tells a failed /Kids rewrite from one that had nothing
// to do must agree with fix_kids_counts: null exactly when it finds no
// /Kids entry naming a missing object.
TEST(KidsNameMissing, AgreesWithTheRewrite)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<int64_t> table;
        int missing;
    };
    const std::vector<Case> cases = {
        {"one of three missing", "<</Type /Pages /Kids [1 0 R 2 0 R 3 0 R] /Count 3>>", {1, 3}, 1},
        {"all present", "<</Type /Pages /Kids [1 0 R 2 0 R 3 0 R] /Count 3>>", {1, 2, 3}, 0},
        {"count before kids", "<</Type /Pages /Count 3 /Kids [1 0 R 2 0 R 3 0 R]>>", {2}, 1},
        {"empty table", "<</Kids [4 0 R 5 0 R] /Count 12>>", {}, 1},
        {"nested arrays and short forms", "<</Kids[1 0 R [2 0 R] 3 R 4R]/Count 9>>", {1, 4}, 1},
        {"object 0 is not counted", "<</Kids [0 0 R 1 0 R] /Count 2>>", {1}, 0},
        {"unterminated, trailing space", "<</Kids [1 0 R 2 0 R ", {1}, 1},
        {"unterminated, last R not read", "<</Kids [1 0 R 2 0 R", {1}, 0},
        {"/KidsX passed over", "/KidsX [1 0 R 2 0 R] /Kids [1 0 R]", {1}, 0},
        {"second array", "/KidsX [1 0 R 2 0 R] /Kids [1 0 R 2 0 R]", {1}, 1},
        {"text is /Kids", "/Kids", {}, 0},
        {"/Kids ending the text stops the search", "<</Kids [1 0 R] /Kids", {1}, 0},
        {"three numbers", "<</Kids [1 2 0 R]>>", {}, 0},
        {"no kids", "<</Type /Page /Parent 9 0 R>>", {}, 0},
        {"references inside a direct page are no kids", "<</Kids [<</Type /Page /Parent 9 0 R>>]>>", {}, 0},
        {"a reference beside a direct page", "<</Kids [<</Type /Page /Parent 9 0 R>> 8 0 R]>>", {}, 1},
        {"glued references are two kids", "<</Kids [1 0 R8 0 R]>>", {1}, 1},
        {"second array after a sound first", "<</Kids [1 0 R] /A <</Kids [7 0 R]>>>>", {1}, 1},
    };
    for (const Case &c : cases) {
        objvec t;
        memset(&t, 0, sizeof t);
        for (int64_t n : c.table) {
            objrec r = objrec_blank();
            r.num = n;
            objvec_push(&t, &r);
        }
        EXPECT_EQ(kids_name_missing(c.text.c_str(), (int64_t)c.text.size(), &t), c.missing) << c.name;
        uint64_t nl = 0;
        char *nt = fix_kids_counts(c.text.c_str(), (int64_t)c.text.size(), &t, &nl);
        EXPECT_EQ(nt != nullptr, c.missing == 1) << c.name;
        qv_free(nt);
        objvec_release(&t);
    }
}

// A rewrite whose allocation fails is a failure, not a page tree that
// still names a dropped page.
TEST(KidsNameMissing, FailedRewriteIsOutOfMemory)
{
    objvec t = rf::table({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                          {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                          {3, "<</Type /Page /Parent 2 0 R>>"}});
    objvec_find(&t, 1);  // the number index exists before the failure
    int changed = 0, ok;
    {
        qt::AllocFail f(1);
        ok = rewrite_kids(&t, &changed);
    }
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(rf::find(t, 2)->dict_text, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>");
    ASSERT_EQ(rewrite_kids(&t, &changed), 1);
    EXPECT_EQ(changed, 1);
    EXPECT_STREQ(rf::find(t, 2)->dict_text, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    objvec_release(&t);
}

}  // namespace

namespace {

// Pages that the tree lost are put back under the node their /Parent names,
// only when the tree under the catalog holds no page; a document that had
// pages and can keep none is refused.
TEST(RestoreLostPages, Rules)
{
    const std::string cat = "<</Type /Catalog /Pages 2 0 R>>";
    const char *refused = "no page of the document is left in its page tree - refusing to emit a false-green file";
    struct Case {
        const char *name;
        std::vector<rf::Rec> objs;
        std::string node2;        // the text of object 2 afterwards
        int had_pages;
        const char *err = nullptr;
    } cases[] = {
        {"the only kid is missing: the page goes back",
         {{1, cat}, {2, "<</Type /Pages /Kids [7 0 R] /Count 1>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         "<</Type /Pages /Kids [7 0 R 3 0 R] /Count 1>>", 1},
        {"in object-number order, not table order",
         {{1, cat}, {2, "<</Type /Pages /Kids [] /Count 0>>"}, {5, "<</Type /Page /Parent 2 0 R>>"},
          {3, "<</Type/Page/Parent 2 0 R>>"}, {4, "<</Type /Pages /Parent 2 0 R>>"}},
         "<</Type /Pages /Kids [ 3 0 R 5 0 R] /Count 0>>", 1},
        {"a node without /Kids gets one",
         {{1, cat}, {2, "<</Type /Pages /Count 0>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         "<</Type /Pages /Count 0 /Kids [3 0 R]>>", 1},
        {"a tree that holds a page is left alone",
         {{1, cat}, {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Page /Parent 2 0 R>>"}},
         "<</Type /Pages /Kids [3 0 R] /Count 1>>", 1},
        {"a direct page is a page",
         {{1, cat}, {2, "<</Type /Pages /Kids [<</Type /Page>>] /Count 1>>"}, {4, "<</Type /Page /Parent 2 0 R>>"}},
         "<</Type /Pages /Kids [<</Type /Page>>] /Count 1>>", 1},
        {"a document without pages stays so",
         {{1, cat}, {2, "<</Type /Pages /Kids [] /Count 0>>"}}, "<</Type /Pages /Kids [] /Count 0>>", 0},
        {"a page whose parent is outside the tree: refused",
         {{1, cat}, {2, "<</Type /Pages /Kids [7 0 R] /Count 1>>"}, {3, "<</Type /Page /Parent 8 0 R>>"},
          {8, "<</Type /Pages /Kids [] /Count 0>>"}},
         "<</Type /Pages /Kids [7 0 R] /Count 1>>", 1, refused},
        {"no tree at all and a page: refused",
         {{1, "<</Type /Catalog /Pages 9 0 R>>"}, {2, "<</Type /Pages /Kids [] /Count 0>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}},
         "<</Type /Pages /Kids [] /Count 0>>", 1, refused},
        {"the kids of a deeper node: back under it",
         {{1, cat}, {2, "<</Type /Pages /Kids [4 0 R] /Count 1>>"}, {4, "<</Type /Pages /Parent 2 0 R /Kids [9 0 R]>>"},
          {3, "<</Type /Page /Parent 4 0 R>>"}},
         "<</Type /Pages /Kids [4 0 R] /Count 1>>", 1},
    };
    for (const Case &c : cases) {
        objvec t = rf::table(c.objs);
        int had = -1;
        g_err[0] = 0;
        int ok = restore_lost_pages(&t, 1, &had);
        EXPECT_EQ(ok, c.err ? 0 : 1) << c.name;
        if (c.err)
            EXPECT_STREQ(g_err, c.err) << c.name;
        else
            EXPECT_EQ(had, c.had_pages) << c.name;
        EXPECT_EQ(std::string(rf::find(t, 2)->dict_text), c.node2) << c.name;
        objvec_release(&t);
    }
}

// The page put back is referred to by its node, so the prune keeps it and
// the /Kids rewrite drops only the missing kid.
TEST(RestoreLostPages, ThePruneThenKeepsThePage)
{
    objvec t = rf::table({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                          {2, "<</Type /Pages /Kids [7 0 R] /Count 1>>"},
                          {3, "<</Type /Page /Parent 2 0 R /Contents 4 0 R>>"},
                          {4, "<</Length 0>>"}});
    int had = 0;
    ASSERT_EQ(restore_lost_pages(&t, 1, &had), 1);
    EXPECT_EQ(rf::refs_of(rf::find(t, 2)), V({7, 3}));
    ASSERT_EQ(prune_graph(&t, rf::max_num(t), 1, -1), 1);
    EXPECT_EQ(rf::nums(t), V({1, 2, 3, 4}));
    EXPECT_STREQ(rf::find(t, 2)->dict_text, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    EXPECT_EQ(keep_some_page(&t, 1, had), 1);
    objvec_release(&t);
}

TEST(RestoreLostPages, AllocationFailures)
{
    auto make = [] {
        objvec t = rf::table({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                              {2, "<</Type /Pages /Kids [7 0 R] /Count 1>>"},
                              {3, "<</Type /Page /Parent 2 0 R>>"}});
        objvec_find(&t, 1);  // the number index stands before the switch
        return t;
    };
    uint64_t total;
    {
        objvec t = make();
        int had = 0;
        uint64_t before = g_alloc_count;
        ASSERT_EQ(restore_lost_pages(&t, 1, &had), 1);
        total = g_alloc_count - before;
        objvec_release(&t);
    }
    EXPECT_GE(total, 6u);
    for (uint64_t k = 1; k <= total; k++) {
        int64_t live = g_alloc_live;
        objvec t = make();
        int had = 0, ok;
        {
            qt::AllocFail f(k);
            ok = restore_lost_pages(&t, 1, &had);
        }
        EXPECT_EQ(ok, 0) << k;
        EXPECT_STREQ(g_err, "out of memory") << k;
        objvec_release(&t);
        EXPECT_EQ(g_alloc_live, live) << k;
    }
}

}  // namespace
