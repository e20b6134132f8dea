// MediaBox judgement, insertion into pages that lack it, and replacement of
// a broken entry together with its value.
#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"

namespace {

// Checks how a dictionary gets a usable /MediaBox. ensure_media_box returns a new text when it
// adds or replaces the entry, and null when the caller's text stands or memory runs out;
// media_box_state tells valid, broken and missing entries apart and reports where a broken one
// begins; fix_media does the bare splice between two offsets. Tables of texts go through the
// ensure helper, which releases the result and turns null into "<null>". This default entry has no
// leading blank: insertion puts one before it, replacement does not.
const std::string kDef = "/MediaBox [0 0 612 792]";

std::string ensure(const std::string &in)
{
    uint64_t n = 0;
    char *t = ensure_media_box(in.c_str(), qt::L(in), &n);
    if (!t)
        return "<null>";
    // Copied by length before the release, so the comparison covers the reported bytes and not
    // just those up to a NUL.
    std::string r(t, n);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(strlen(t), n);
    qv_free(t);
    return r;
}

struct Case {
    const char *name;
    std::string in;
    std::string out;  // "<null>" when the caller keeps its text
};

// An insertion needs a page, no entry that the detection accepts and a >> to go before; where one
// of these fails, the row expects "<null>". The new entry goes directly before the last >>, even
// if that is not the one closing the page, as the row with two closers shows.
const Case kInsert[] = {
    {"page without entry", "<</Type /Page>>", "<</Type /Page /MediaBox [0 0 612 792]>>"},
    {"page with parent", "<</Type /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
    {"not a page", "<</Type /Pages>>", "<null>"},
    {"no >> to insert before", "<</Type /Page", "<null>"},
    {"before the last >>", "<</Type/Page>>\n>>", "<</Type/Page>>\n /MediaBox [0 0 612 792]>>"},
    {"entry without blank counts as missing", "<</Type /Page /MediaBox[0 0 612 792]>>",
     "<</Type /Page /MediaBox[0 0 612 792] /MediaBox [0 0 612 792]>>"},
    // A name ends at any delimiter, so this is a page; the entry glued to
    // its value is passed over by the detection and another is added (the
    // writer asks only about pages that name no /MediaBox in any form).
    {"passed over on a compact page", "<</Type/Page/MediaBox(x)>>", "<</Type/Page/MediaBox(x) /MediaBox [0 0 612 792]>>"},
    {"compact page without entry", "<</Type/Page/Parent 2 0 R>>", "<</Type/Page/Parent 2 0 R /MediaBox [0 0 612 792]>>"},
    {"passed over, then a valid one", "<</Type /Page /MediaBox/Foo /MediaBox [1 1 1 1]>>", "<null>"},
    {"no type at all", "<</Parent 2 0 R>>", "<null>"},
};

TEST(MediaBox, Insertion)
{
    for (const Case &c : kInsert)
        EXPECT_EQ(ensure(c.in), c.out) << c.name;
}

struct Entry {
    const char *name;
    // Includes the white space after the name, which matters: "/MediaBox[0 0 1 1]" without it is
    // judged missing, whatever the array holds.
    std::string value;  // the bytes after "/MediaBox"
};

// An array is valid with four numbers from -1000000 to 1000000, both ends included. A reference
// counts as one number, so [0 0 7 0 R 792] holds four: 0, 0, 7 0 R and 792. A value that is a bare
// reference or a number such as -5 also passes without an array.
const Entry kValid[] = {
    {"plain", " [0 0 612 792]"},
    {"negative", " [-1 -1 1 1]"},
    {"decimals", " [0 0 612.5 792.25]"},
    {"inner blanks", " [ 0 0 612 792 ]"},
    {"blanks before ]", std::string(" [0 0 612 792 \n ]")},
    {"at the limit", " [0 0 1000000 792]"},
    {"what follows ] is not examined", " [0 0 612 792]]"},
    {"reference", " 12 0 R"},
    {"number", " -5"},
    {"tab after the name", "\t[0 0 612 792]"},
    {"several blanks between numbers", " [0  0 \t612 \n792]"},
    // Numbers are judged by their value, white space by PDF's rules.
    {"digits together over the limit, value under it", " [0 0 595.275591 841.889764]"},
    {"every number real", " [124.582673 267.023621 487.417328 524.97638]"},
    {"small value with many digits", " [0 0 1000.0001 792]"},
    {"plus sign", " [0 0 +5 792]"},
    {"point first and last", " [.5 -.5 5. 792]"},
    {"negative at the limit", " [-1000000 0 612 792]"},
    {"at the limit with zero decimals", " [0 0 1000000.000 792]"},
    {"leading zeros", " [0 0 0001000000 792]"},
    {"tab after a number", " [0\t0 612 792]"},
    {"one number a line", " [\n    0\n    0\n    595\n    842\n  ]"},
    {"line feed before ]", " [0 0 612 792\n]"},
    {"carriage returns", " [0\r0\r\n612\r792\r]"},
    {"form feed and NUL", std::string(" [0\f0") + '\0' + "612 792]"},
    {"comments between numbers", " [0 %x\n0 612%y\r792%z\n]"},
    {"comment after the name", " %c\n[0 0 612 792]"},
    {"reference to a number", " [0 0 7 0 R 792]"},
    {"reference last", " [0 0 612 8 0 R]"},
};

TEST(MediaBox, ValidEntriesGiveNull)
{
    for (const Entry &e : kValid) {
        std::string in = "<</Type /Page /MediaBox" + e.value + " /Rotate 0>>";
        EXPECT_EQ(ensure(in), "<null>") << e.name;
        // Null from ensure has several causes, so the state is asked as well to pin it to a valid
        // entry. Both offset pointers may be null.
        EXPECT_EQ(media_box_state(in.c_str(), qt::L(in), nullptr, nullptr), MEDIA_VALID) << e.name;
    }
}

// A broken entry is replaced, with its value, in any dictionary; the text
// before it stays byte for byte, and what follows the value is kept.
struct Broken {
    const char *name;
    std::string value;  // after "/MediaBox"
    // Also decides how the test completes the input, so a new row must use one of the two common
    // endings or carry its whole tail in value.
    std::string rest;   // what must follow the default entry
};

// The limit applies to the value, so 1000000.5 fails where 1000000.000 passes. [0 0 7 0 R] fails
// because the reference takes three tokens but gives one number, three in all. An unclosed array
// loses its numbers up to the next key or closer, which keeps /Rotate in the last row.
const Broken kBroken[] = {
    {"number over the limit", " [0 0 1000001 792]", " /Rotate 0>>"},
    {"three numbers", " [0 0 612]", " /Rotate 0>>"},
    {"five numbers", " [0 0 612 792 1]", " /Rotate 0>>"},
    {"empty array", " []", " /Rotate 0>>"},
    {"letter", " [0 0 a 792]", " /Rotate 0>>"},
    {"exponent", " [0 0 1e5 792]", " /Rotate 0>>"},
    {"value over the limit by a fraction", " [0 0 1000000.5 792]", " /Rotate 0>>"},
    {"negative over the limit", " [-1000001 0 612 792]", " /Rotate 0>>"},
    {"two points", " [0 0 1.2.3 792]", " /Rotate 0>>"},
    {"sign inside a number", " [0 0 5-3 792]", " /Rotate 0>>"},
    {"sign alone", " [0 0 + 792]", " /Rotate 0>>"},
    {"sign and point alone", " [0 0 -. 792]", " /Rotate 0>>"},
    {"two signs", " [0 0 --5 792]", " /Rotate 0>>"},
    {"number runs into a name", " [0 0 612/A 792]", " /Rotate 0>>"},
    {"R without a generation", " [0 0 7 R 792]", " /Rotate 0>>"},
    {"reference counts as one number", " [0 0 7 0 R]", " /Rotate 0>>"},
    {"comment hides the ]", " [0 0 612 792 %]", ">>"},
    {"minus alone", " [0 0 - 792]", " /Rotate 0>>"},
    {"nested array removed whole", " [0 [1] 612 792]", " /Rotate 0>>"},
    {"name value", " /Foo", " /Rotate 0>>"},
    {"string value", " (x)", " /Rotate 0>>"},
    {"dictionary value", " <</A 1>>", " /Rotate 0>>"},
    {"keyword value", " null", " /Rotate 0>>"},
    {"point start", " .5", " /Rotate 0>>"},
    {"array not closed before the dictionary ends: its numbers go", " [0 0 612", ">>"},
    {"array not closed, then a key", " [0 0 612 /Rotate 0>>", "/Rotate 0>>"},
};

TEST(MediaBox, BrokenEntriesReplacedWithTheirValue)
{
    // A /Pages dictionary on purpose: a missing entry would not be added here, but a broken one is
    // still replaced.
    const std::string before = "<</Type /Pages /Kids [] ";
    for (const Broken &b : kBroken) {
        std::string in = before + "/MediaBox" + b.value;
        // The common endings are appended to the input. The remaining row, with rest "/Rotate
        // 0>>", already has that tail inside its value, so nothing is added.
        if (b.rest == " /Rotate 0>>")
            in += b.rest;
        else if (b.rest == ">>")
            in += ">>";
        // Start from -1, which is no valid offset, so a start that is never written fails the
        // check below.
        int64_t s = -1, r = -1;
        EXPECT_EQ(media_box_state(in.c_str(), qt::L(in), &s, &r), MEDIA_BROKEN) << b.name;
        // The reported start is the slash of /MediaBox, which comes right after the text before
        // it.
        EXPECT_EQ(s, qt::L(before)) << b.name;
        EXPECT_EQ(ensure(in), before + kDef + b.rest) << b.name;
    }
}

// Where the value is missing, nothing after the name is removed.
const Case kMissingValue[] = {
    {"> after the name", "<</A 1 /MediaBox>>", "<</A 1 /MediaBox [0 0 612 792]>>"},
    {"] after the name", "[/MediaBox]", "[/MediaBox [0 0 612 792]]"},
    {"} after the name", "{/MediaBox}", "{/MediaBox [0 0 612 792]}"},
    {"name ends the text", "<</A 1 /MediaBox", "<</A 1 /MediaBox [0 0 612 792]"},
    {"blanks end the text", "<</A 1 /MediaBox  ", "<</A 1 /MediaBox [0 0 612 792]  "},
    {"blank then >>", "<</A 1 /MediaBox >>", "<</A 1 /MediaBox [0 0 612 792] >>"},
    {"array that the text ends in", "<</MediaBox [0 0 612", "<</MediaBox [0 0 612 792]"},
};

// The default takes the place of the name, and a closer or blanks after it stay: "/MediaBox >>"
// becomes the default followed by " >>". The last row differs, as its cut array goes along with
// the name.
TEST(MediaBox, MissingValue)
{
    for (const Case &c : kMissingValue)
        EXPECT_EQ(ensure(c.in), c.out) << c.name;
}

// Missing covers a dictionary without the name, an entry glued to its array and an empty text of
// length 0.
TEST(MediaBox, StateOfMissingEntry)
{
    std::string in = "<</Type /Pages>>";
    EXPECT_EQ(media_box_state(in.c_str(), qt::L(in), nullptr, nullptr), MEDIA_MISSING);
    in = "<</MediaBox[0 0 1 1]>>";
    EXPECT_EQ(media_box_state(in.c_str(), qt::L(in), nullptr, nullptr), MEDIA_MISSING);
    EXPECT_EQ(media_box_state("", 0, nullptr, nullptr), MEDIA_MISSING);
}

TEST(MediaBox, FixMediaSplices)
{
    std::string in = "<</A 1 /MediaBox /X /B 2>>";
    uint64_t n = 0;
    // Offset 7 is the slash of /MediaBox and 19 the blank after /X, so the end is exclusive: 12
    // bytes go and " /B 2>>" stays.
    char *t = fix_media(in.c_str(), qt::L(in), 7, 19, &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, n), "<</A 1 " + kDef + " /B 2>>");
    qv_free(t);
    // With start and end both at the length nothing is removed and the default is appended,
    // without a blank of its own.
    t = fix_media(in.c_str(), qt::L(in), qt::L(in), qt::L(in), &n);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t, n), in + kDef);
    qv_free(t);
}

TEST(MediaBox, AllocationFailureGivesNullAndHoldsNothing)
{
    int64_t live = g_alloc_live;
    // The first text needs an insertion, the second a replacement because [1 2] has two numbers,
    // so both paths meet the failure.
    for (const char *in : {"<</Type /Page>>", "<</Type /Page /MediaBox [1 2]>>"}) {
        // Declared inside the loop so that the failure is armed anew for each text.
        qt::AllocFail f(1);
        EXPECT_EQ(ensure_media_box(in, (int64_t)strlen(in), nullptr), nullptr) << in;
    }
    {
        qt::AllocFail f(1);
        EXPECT_EQ(fix_media("abc", 3, 1, 2, nullptr), nullptr);
    }
    EXPECT_EQ(g_alloc_live, live);
}

}  // namespace
