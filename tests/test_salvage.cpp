// Dead page salvage: which dead dictionaries may be dropped, the page-tree
// correction and prune after a removal, and every refusal.
#include "repair_fixtures.h"
#include "error.h"
#include "testing.h"
#include "table.h"
#include "select/select.h"

namespace {

using V = std::vector<int64_t>;

// A dictionary that stays invalid after every text repair and of which no
// entry can be read (its one value a hexadecimal string holding a non-hex
// letter); the rest of its object's text names what it names.
std::string dead(const std::string &inner) { return "<</X <4G>>> " + inner; }

// The tests combine these records with a page tree they write themselves as object 2 and, as a
// rule, a dead page as object 3. The good page names content 6 and a dead page may name content 5,
// so a successful salvage of such a document keeps 1, 2, 4 and 6.
const rf::Rec kCatalog = {1, "<</Type /Catalog /Pages 2 0 R>>"};
const rf::Rec kGoodPage = {4, "<</Type /Page /Parent 2 0 R /Contents 6 0 R>>"};
const rf::Rec kContent5 = {5, "<</Length 0>>"};
const rf::Rec kContent6 = {6, "<</Length 0>>"};

// Holds copies, not pointers, because the table they come from is released before the helper
// returns.
struct Outcome {
    int ok;
    std::string err;
    V kept;
};

// Builds a fresh table, salvages it once and reads the results out before the release. The highest
// object number is computed from the table, so a test never passes it. With the defaults the root
// is object 1 and the info number is -1.
Outcome run_salvage(const std::vector<rf::Rec> &objs, int64_t root = 1, int64_t info = -1,
                    std::string *pages_text = nullptr)
{
    // Taken before the table is built, so the comparison after the release covers the fixture's
    // own allocations as well as those of the salvage, on success and on refusal alike.
    int64_t live = g_alloc_live;
    objvec t = rf::table(objs);
    // The error buffer is global and keeps its text between calls. Without this reset, the tests
    // that expect an empty message after a success could see the message of an earlier refusal.
    g_err[0] = 0;
    Outcome o;
    o.ok = salvage_dead_pages(&t, rf::max_num(t), root, info);
    o.err = g_err;
    o.kept = rf::nums(t);
    // The text of object 2 is copied while the table is still alive. A missing object and a
    // missing text both read as an empty string.
    if (pages_text) {
        const objrec *p = rf::find(t, 2);
        *pages_text = p && p->dict_text ? p->dict_text : "";
    }
    objvec_release(&t);
    EXPECT_EQ(g_alloc_live, live);
    return o;
}

// The message carries the number of the dead object, not that of the object referring to it. Two
// tests share this text, and both have their dead page as object 3.
const char kRefusal3[] =
    "obj 3 dict cannot be sanitized to valid PDF and is referenced by a non-page object - refusing to emit a "
    "false-green file";

// With nothing dead there is nothing to remove, yet the root is still checked: number 1 passes and
// all four objects stay, while 9 names no object in the same table and is refused.
TEST(Salvage, NoDeadDictionaryNeedsAKeptRoot)
{
    std::vector<rf::Rec> doc = {kCatalog, {2, "<</Type /Pages /Kids [4 0 R] /Count 1>>"}, kGoodPage, kContent6};
    Outcome a = run_salvage(doc);
    EXPECT_EQ(a.ok, 1);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.kept, V({1, 2, 4, 6}));
    Outcome b = run_salvage(doc, 9);
    EXPECT_EQ(b.ok, 0);
    EXPECT_EQ(b.err, "/Root does not resolve to a kept object - refusing to emit a false-green file");
}

// The root must name a kept dictionary object: a /Root naming an array,
// a bare value or a stream gives a file no reader can open.
TEST(Salvage, RootMustBeAKeptDictionary)
{
    // Object 1 is left out on purpose, since each case supplies its own root.
    const std::vector<rf::Rec> tree = {{2, "<</Type /Pages /Kids [4 0 R] /Count 1>>"}, kGoodPage, kContent6};
    struct Case {
        const char *name;
        rf::Rec root;
        bool stream;
        int ok;
    };
    // Blanks before the opening marks are accepted and /Type is not needed. An array text is
    // refused although it names the page tree, and so is a sound dictionary once its record
    // carries a stream.
    const std::vector<Case> cases = {
        {"dictionary", {1, "<</Pages 2 0 R>>"}, false, 1},
        {"dictionary after blanks", {1, "\n <</Pages 2 0 R>>"}, false, 1},
        {"no dictionary", {1, "", true, {2}}, false, 0},
        {"array text", {1, "[2 0 R]"}, false, 0},
        {"stream", {1, "<</Pages 2 0 R /Length 0>>"}, true, 0},
    };
    for (const Case &c : cases) {
        int64_t live = g_alloc_live;
        objvec t = rf::table(tree);
        rf::add(&t, c.root);
        // The root was added last, so the last item is the one whose stream flag has to be set.
        t.items[t.count - 1].has_stream = c.stream;
        EXPECT_EQ(salvage_dead_pages(&t, rf::max_num(t), 1, -1), c.ok) << c.name;
        if (!c.ok)
            EXPECT_STREQ(g_err, "/Root does not resolve to a kept object - refusing to emit a false-green file")
                << c.name;
        // The same check closes a salvage that removed a dead page.
        objvec u = rf::table({{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                              {3, dead("/Type /Page /Parent 2 0 R")}, kGoodPage, kContent6});
        rf::add(&u, c.root);
        u.items[u.count - 1].has_stream = c.stream;
        EXPECT_EQ(salvage_dead_pages(&u, rf::max_num(u), 1, -1), c.ok) << c.name;
        // The message differs from the one above because this check runs after a removal.
        // Comparing it shows that the dead page really was taken out first.
        if (!c.ok)
            EXPECT_STREQ(g_err, "page salvage left no catalog - refusing") << c.name;
        objvec_release(&t);
        objvec_release(&u);
        EXPECT_EQ(g_alloc_live, live);
    }
}

// Three effects of one removal: /Kids loses the entry for 3, /Count goes from 2 to 1, and content
// 5 is pruned because only the dead page named it. Content 6 stays because page 4 names it.
TEST(Salvage, DeadPageUnderItsParentIsDroppedWithWhatOnlyItUsed)
{
    std::string pages;
    Outcome o = run_salvage({kCatalog,
                             {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                             {3, dead("/Type /Page /Parent 2 0 R /Contents 5 0 R")},
                             kGoodPage,
                             kContent5,
                             kContent6},
                            1, -1, &pages);
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6}));
    EXPECT_EQ(pages, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
}

// The referrer test looks at the key-corrected text: a misspelt /Typ3 is
// still a page-tree node.
TEST(Salvage, MisspeltPagesParentStillCounts)
{
    Outcome o = run_salvage({kCatalog,
                             {2, "<</Typ3 /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                             {3, dead("/Type /Page /Parent 2 0 R")},
                             kGoodPage,
                             kContent6});
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6}));
}

struct RefusalCase {
    const char *name;
    rf::Rec referrer;  // object 7, named from the good page's /Annots
};

TEST(Salvage, DeadPageNamedByAnythingButThePageTreeIsRefused)
{
    // The third case has no dictionary text, so its reference to 3 comes from the list given with
    // the record. The last one shows that having /Kids is not enough: the referrer must be of type
    // /Pages.
    const std::vector<RefusalCase> cases = {
        {"annotation", {7, "<</Type /Annot /Subtype /Link /P 3 0 R>>"}},
        {"outline item", {7, "<</Title (x) /Dest [3 0 R /Fit]>>"}},
        {"object without a dictionary", {7, "", true, {3}}},
        {"a /Page, not /Pages", {7, "<</Type /Page /Kids [3 0 R]>>"}},
    };
    for (const RefusalCase &c : cases) {
        // The good page names object 7 in /Annots, so the referrer is itself in use and cannot be
        // dismissed as an orphan.
        Outcome o = run_salvage({kCatalog,
                                 {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                                 {3, dead("/Type /Page /Parent 2 0 R")},
                                 {4, "<</Type /Page /Parent 2 0 R /Contents 6 0 R /Annots [7 0 R]>>"},
                                 kContent6,
                                 c.referrer});
        EXPECT_EQ(o.ok, 0) << c.name;
        EXPECT_EQ(o.err, kRefusal3) << c.name;
    }
}

// Each dead number is judged against the table as it stands: a dead page
// already removed no longer refers to anything.
TEST(Salvage, RemovedDeadDictionariesStopBeingReferrers)
{
    // The records are the same in both runs and only their order in the table changes. With 3
    // before 8, page 3 goes first because only the page tree names it, and then 8 has no referrer
    // left.
    const rf::Rec pages = {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"};
    const rf::Rec page3 = {3, dead("/Type /Page /Parent 2 0 R /Thumb 8 0 R")};
    const rf::Rec thumb8 = {8, dead("/Width 1")};
    Outcome a = run_salvage({kCatalog, pages, page3, kGoodPage, kContent6, thumb8});
    EXPECT_EQ(a.ok, 1) << a.err;
    EXPECT_EQ(a.kept, V({1, 2, 4, 6}));
    // With the thumbnail found first, the dead page still refers to it.
    Outcome b = run_salvage({kCatalog, pages, thumb8, page3, kGoodPage, kContent6});
    EXPECT_EQ(b.ok, 0);
    EXPECT_EQ(b.err,
              "obj 8 dict cannot be sanitized to valid PDF and is referenced by a non-page object - refusing to "
              "emit a false-green file");
}

// Object 9 is named by no dictionary, only by the info argument, and that does not keep it or
// cause a refusal.
TEST(Salvage, UnreferencedDeadDictionaryIsRemovedWithoutCheck)
{
    Outcome o = run_salvage({kCatalog, {2, "<</Type /Pages /Kids [4 0 R] /Count 1>>"}, kGoodPage, kContent6,
                             {9, dead("/Producer (p)")}},
                            1, 9);
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6}));
}

// The dead catalog is named by nothing, so it is removed. The rest survives the prune because 2
// and 4 name each other and 4 names 6, hence the complaint is about the catalog and not about an
// empty table.
TEST(Salvage, DeadCatalogLeavesNoCatalog)
{
    Outcome o = run_salvage({{1, dead("/Type /Catalog /Pages 2 0 R")},
                             {2, "<</Type /Pages /Kids [4 0 R] /Count 1>>"},
                             kGoodPage,
                             kContent6});
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.err, "page salvage left no catalog - refusing");
}

TEST(Salvage, NothingLeftAfterRemoval)
{
    // An empty table also lacks a catalog, so this message shows that emptiness is tested first.
    // In the second document the prune does the emptying: without 1 nothing names 3, and without 3
    // nothing names 4.
    Outcome o = run_salvage({{1, dead("/Type /Catalog")}});
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.err, "page salvage left no objects");
    Outcome p = run_salvage({{1, dead("/Type /Catalog /A 3 0 R")}, {3, "<</N 4 0 R>>"}, {4, "<<>>"}});
    EXPECT_EQ(p.ok, 0);
    EXPECT_EQ(p.err, "page salvage left no objects");
}

// Every dead dictionary is handled, not only the first 64.
TEST(Salvage, MoreThanSixtyFourDeadPages)
{
    std::vector<rf::Rec> objs = {kCatalog};
    std::string kids;
    // Numbers 100 to 169 make seventy dead pages, six above 64. With page 4 that gives the /Count
    // of 71, which has to come down to 1.
    for (int n = 100; n < 170; n++)
        kids += std::to_string(n) + " 0 R ";
    objs.push_back({2, "<</Type /Pages /Kids [" + kids + "4 0 R] /Count 71>>"});
    objs.push_back(kGoodPage);
    objs.push_back(kContent6);
    for (int n = 100; n < 170; n++)
        objs.push_back({n, dead("/Type /Page /Parent 2 0 R")});
    std::string pages;
    Outcome o = run_salvage(objs, 1, -1, &pages);
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6}));
    EXPECT_EQ(pages, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
}

// Two kept records of one number (the selection fallback keeps both): each
// dead one is removed in turn.
TEST(Salvage, DeadDuplicatesOfOneNumberAreAllRemoved)
{
    std::string pages;
    // Both records of number 3 share a single /Kids entry, so /Count must drop once, from 2 to 1,
    // and not once for each record removed.
    Outcome o = run_salvage({kCatalog,
                             {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                             {3, dead("/Type /Page /Parent 2 0 R")},
                             kGoodPage,
                             {3, dead("/Type /Page /Parent 2 0 R /Rotate 90")},
                             kContent6},
                            1, -1, &pages);
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6}));
    EXPECT_EQ(pages, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
}

// After a removal the prune runs up to eight passes, then a second series
// of eight: a chain only the dead page used loses sixteen layers.
TEST(Salvage, PruneAfterRemovalRunsTwoSeries)
{
    std::vector<rf::Rec> objs = {kCatalog, {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                                 {3, dead("/Type /Page /Parent 2 0 R /R 10 0 R")}, kGoodPage, kContent6};
    // Twenty objects, 10 to 29, each naming the next; the last names 30, which is not in the
    // table. A pass can only take the head of the chain, since the others are still named, so
    // sixteen passes remove 10 to 25 and leave 26 to 29.
    for (int n = 10; n < 30; n++)
        objs.push_back({n, "<</Next " + std::to_string(n + 1) + " 0 R>>"});
    Outcome o = run_salvage(objs);
    EXPECT_EQ(o.ok, 1) << o.err;
    EXPECT_EQ(o.kept, V({1, 2, 4, 6, 26, 27, 28, 29}));
}

TEST(Salvage, AllocationFailures)
{
    std::vector<rf::Rec> doc = {kCatalog,
                                {2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
                                {3, dead("/Type /Page /Parent 2 0 R /Contents 5 0 R")},
                                kGoodPage,
                                kContent5,
                                kContent6};
    int failures = 0;
    // The point of failure moves one allocation further each round. Once k exceeds the number of
    // allocations made, nothing fails and the salvage has to succeed.
    for (uint64_t k = 1; k <= 40; k++) {
        int64_t live = g_alloc_live;
        objvec t = rf::table(doc);
        int ok;
        {
            // The inner scope ends the injected failure before the checks and the release run, so
            // only the salvage is affected.
            qt::AllocFail f(k);
            ok = salvage_dead_pages(&t, rf::max_num(t), 1, -1);
        }
        if (!ok) {
            failures++;
            // A failed allocation may also surface as the refusal of object 3, so both messages
            // are accepted. A success, in contrast, must give the complete result and not a partly
            // pruned table.
            EXPECT_TRUE(strcmp(g_err, "out of memory") == 0 || strcmp(g_err, kRefusal3) == 0) << k << ": " << g_err;
        } else {
            EXPECT_EQ(rf::nums(t), V({1, 2, 4, 6})) << k;
        }
        objvec_release(&t);
        EXPECT_EQ(g_alloc_live, live) << k;
    }
    // Guards the test itself: if the injection stopped working, each round would succeed and the
    // loop would prove nothing.
    EXPECT_GT(failures, 3);
}

}  // namespace
