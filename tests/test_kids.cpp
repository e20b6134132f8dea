// Page tree count repair: references to objects missing from the table
// leave the first /Kids array that names one, and /Count follows.
#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "table.h"
#include "dictfix/dictfix.h"

namespace {

// Builds small object tables, runs fix_kids_counts over page tree texts and compares the rewritten
// bytes with the expected ones. A record with number n in the table is what makes "n 0 R" present;
// a reference without one is dropped from /Kids, and /Count becomes the number of kids kept. Null
// means the caller keeps its text, for instance because nothing was missing or an allocation
// failed. A returned text belongs to the test, which releases it with qv_free, while Table
// releases its records when it leaves scope.
struct Table {
    objvec t{};
    explicit Table(std::initializer_list<int64_t> nums)
    {
        // Setting the number on a blank record is enough, since the tests below need no offsets or
        // object text to make a reference present.
        for (int64_t n : nums) {
            objrec r = objrec_blank();
            r.num = n;
            objvec_push(&t, &r);
        }
    }
    ~Table() { objvec_release(&t); }
};

struct Case {
    const char *name;
    std::string in;
    // Numbers that get a record in the table; a reference in the text to a number not listed here
    // counts as missing.
    std::vector<int64_t> present;
    const char *out;  // null: no rewrite
};

// /Count is counted anew from the kids kept, not lowered by the number removed: "count grows in
// digits" starts at 1, loses 99R, keeps twelve references and ends at 12. Kept references keep
// their own bytes but are joined by one blank, so [1R2R3R] without object 2 becomes [1R 3R].
const Case kCases[] = {
    {"one kid missing", "<</Type /Pages /Kids [1 0 R 2 0 R 3 0 R] /Count 3>>", {1, 3},
     "<</Type /Pages /Kids [1 0 R 3 0 R] /Count 2>>"},
    {"all present", "<</Type /Pages /Kids [1 0 R 2 0 R 3 0 R] /Count 3>>", {1, 2, 3}, nullptr},
    {"count before kids", "<</Type /Pages /Count 3 /Kids [1 0 R 2 0 R 3 0 R]>>", {2},
     "<</Type /Pages /Count 1 /Kids [2 0 R]>>"},
    {"empty table", "<</Kids [4 0 R 5 0 R] /Count 12>>", {}, "<</Kids [] /Count 0>>"},
    {"nested arrays and short forms", "<</Kids[1 0 R [2 0 R] 3 R 4R]/Count 9>>", {1, 4},
     "<</Kids[1 0 R 4R]/Count 2>>"},
    {"object 0 is no reference", "<</Kids [0 0 R 1 0 R 2 0 R] /Count 3>>", {1}, "<</Kids [1 0 R] /Count 1>>"},
    {"unterminated, ending in a space", "<</Kids [1 0 R 2 0 R ", {1}, "<</Kids [1 0 R]"},
    {"unterminated, last R not examined", "<</Kids [1 0 R 2 0 R", {1}, nullptr},
    {"the first /Count with a value, replaced whole", "<</Count/Kids [1 0 R 2 0 R] /Count x /Count 5>>", {1},
     "<</Count/Kids [1 0 R] /Count 1 /Count 5>>"},
    {"a /Count whose value is a string is passed over", "<</Kids [1 0 R 2 0 R] /Count(3) /Count 7>>", {1},
     "<</Kids [1 0 R] /Count(3) /Count 1>>"},
    {"a name ends at a delimiter: /Count<</Kids...", "<</Kids [1 0 R 2 0 R]/Count 2/Type/Pages>>", {1},
     "<</Kids [1 0 R]/Count 1/Type/Pages>>"},
    {"a real count", "<</Kids [1 0 R 2 0 R] /Count 12.0>>", {1}, "<</Kids [1 0 R] /Count 1>>"},
    {"a count that reads as an object header", "<</Kids [1 0 R 2 0 R] /Count 2147483648 0 obj>>", {1},
     "<</Kids [1 0 R] /Count 1>>"},
    {"a malformed count", "<</Kids [1 0 R 2 0 R] /Count = 0 R /A 1>>", {1}, "<</Kids [1 0 R] /Count 1 /A 1>>"},
    {"an indirect count", "<</Kids [1 0 R 2 0 R] /Count 9 0 R>>", {1}, "<</Kids [1 0 R] /Count 1>>"},
    {"a signed count", "<</Kids [1 0 R 2 0 R] /Count -2>>", {1}, "<</Kids [1 0 R] /Count 1>>"},
    {"/KidsX passed over", "/KidsX [1 0 R 2 0 R] /Kids [1 0 R 2 0 R]", {1},
     "/KidsX [1 0 R 2 0 R] /Kids [1 0 R]"},
    {"text that is /Kids", "/Kids", {}, nullptr},
    {"four bytes or shorter", "/Kid", {}, nullptr},
    {"/Kids ending the text after a sound array", "<</Kids [1 0 R]/Kids", {1}, nullptr},
    {"search goes on after a sound array", "<</Kids [1 0 R] /Kids [2 0 R] /Count 1>>", {1},
     "<</Kids [1 0 R] /Kids [] /Count 0>>"},
    {"no [ after /Kids", "<</Kids 5 0 R /Count 1>>", {}, nullptr},
    {"/Kids followed by a letter", "<</Kidsx [1 0 R]>>", {}, nullptr},
    {"1 2 0 R holds no reference", "<</Kids [1 2 0 R 7 0 R] /Count 2>>", {}, "<</Kids [] /Count 0>>"},
    {"minus sign stepped over", "<</Kids [-3 0 R 4 0 R] /Count 2>>", {3}, "<</Kids [3 0 R] /Count 1>>"},
    {"references joined by single spaces", "<</Kids [1R2R3R] /Count 3>>", {1, 3}, "<</Kids [1R 3R] /Count 2>>"},
    {"blanks inside a reference kept", "<</Kids [1\n0\tR 2 0 R] /Count 2>>", {1}, "<</Kids [1\n0\tR] /Count 1>>"},
    {"count grows in digits", "<</Count 1 /Kids [1R2R3R4R5R6R7R8R9R10R11R12R 99R]>>",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "<</Count 12 /Kids [1R 2R 3R 4R 5R 6R 7R 8R 9R 10R 11R 12R]>>"},
    {"/Count without value", "<</Kids [1 0 R 2 0 R] /Count", {2}, "<</Kids [2 0 R] /Count"},
    {"[ as the last byte", "<</Kids [", {}, nullptr},
    // A direct dictionary in /Kids is one element, a kid when it is a page;
    // the references inside it are no kids.
    {"direct page kept, its references are no kids", "<</Kids [<</Type /Page /Parent 2 0 R /F 9 0 R>> 3 0 R 4 0 R] /Count 3>>",
     {3}, "<</Kids [<</Type /Page /Parent 2 0 R /F 9 0 R>> 3 0 R] /Count 2>>"},
    {"direct pages alone name nothing missing", "<</Kids [<</Type/Page/Parent 2 0 R>><</Type/Page/Parent 2 0 R>>] /Count 2>>",
     {}, nullptr},
    {"a direct dictionary that is no page goes with a rewrite", "<</Kids [<</A 5 0 R>> 3 0 R 4 0 R] /Count 3>>", {3, 5},
     "<</Kids [3 0 R] /Count 1>>"},
    {"a closer inside a string of a direct page", "<</Kids [<</Type /Page /T (>>) /P 7 0 R>> 4 0 R] /Count 2>>", {},
     "<</Kids [<</Type /Page /T (>>) /P 7 0 R>>] /Count 1>>"},
    {"a direct page that the array's end cuts", "<</Kids [4 0 R <</Type /Page /P 7 0 R", {}, "<</Kids [<</Type /Page /P 7 0 ]"},  // the last byte is no content
    {"huge number wraps, not above 0", "<</Kids [18446744073709551615 0 R 1 0 R] /Count 2>>", {1}, nullptr},
};

TEST(FixKidsCounts, Table)
{
    for (const Case &c : kCases) {
        // A fresh table for each row, so that records of an earlier row cannot make a reference
        // present in this one.
        Table tab({});
        for (int64_t n : c.present) {
            objrec r = objrec_blank();
            r.num = n;
            objvec_push(&tab.t, &r);
        }
        uint64_t n = 0;
        char *t = fix_kids_counts(c.in.c_str(), qt::L(c.in), &tab.t, &n);
        if (!c.out) {
            EXPECT_EQ(t, nullptr) << c.name << ": " << (t ? t : "");
        } else {
            // ASSERT leaves the test at once, because building a std::string from null on the next
            // line would be undefined.
            ASSERT_NE(t, nullptr) << c.name;
            EXPECT_EQ(std::string(t, n), c.out) << c.name;
            // The reported length must leave out the terminator; equality also shows that no NUL
            // sits inside the text.
            EXPECT_EQ(strlen(t), n) << c.name;
        }
        // Rows without a rewrite come here with null, so qv_free has to accept it.
        qv_free(t);
    }
}

// The reference names generation 0 and the record has 3, yet the kid stays: the match is by number
// alone.
TEST(FixKidsCounts, GenerationIgnoredAndAnyRecordCounts)
{
    Table tab({7});
    tab.t.items[0].gen = 3;
    std::string in = "<</Kids [7 0 R 8 0 R] /Count 2>>";
    // The length pointer may be null; the result is then compared as a C string and relies on its
    // terminator.
    char *t = fix_kids_counts(in.c_str(), qt::L(in), &tab.t, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "<</Kids [7 0 R] /Count 1>>");
    qv_free(t);
}

TEST(FixKidsCounts, LengthBoundsTheText)
{
    // Only len bytes are the text: the /Kids beyond them is not seen.
    Table tab({});
    std::string in = "<</A 1>> /Kids [1 0 R]";
    // The first 8 bytes are exactly "<</A 1>>". Reading further would meet object 1, which the
    // empty table lacks, so null shows that the bound is kept.
    EXPECT_EQ(fix_kids_counts(in.c_str(), 8, &tab.t, nullptr), nullptr);
}

// Object 2 is missing, so this text would be rewritten if memory allowed; null here therefore
// comes from the failed allocation.
TEST(FixKidsCounts, AllocationFailureGivesNullAndHoldsNothing)
{
    Table tab({1});
    objvec_find(&tab.t, 1);  // build the index before the switch is armed
    std::string in = "<</Kids [1 0 R 2 0 R] /Count 2>>";
    // Taken after the index is built, since the index stays with the table and would otherwise
    // appear as a difference at the end.
    int64_t live = g_alloc_live;
    {
        qt::AllocFail f(1);
        EXPECT_EQ(fix_kids_counts(in.c_str(), qt::L(in), &tab.t, nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
}

}  // namespace
