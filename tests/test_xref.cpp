// The cross-reference and trailer reader: startxref, the classic table's
// subsections and entry lines, trailers, cross-reference stream chains and
// the header version.
#include "testutil.h"
#include "discover/discover.h"

namespace {

using qt::B;
using qt::L;

// Ties the parsed arrays to a scope, so a failed ASSERT, which returns from the test early, still
// releases them. Many tests pass a temporary string that is gone once the constructor's statement
// ends, so later checks read only x and not the file bytes.
struct Xref {
    xref_info x;
    explicit Xref(const std::string &s) { parse_xref(B(s), L(s), &x); }
    ~Xref() { xref_release(&x); }
    // Tests only the upper bound, so n must not be negative. The size is compared first, so the
    // array is not touched when the table is empty.
    bool used(int64_t n) const { return n < x.xref_size && x.xref_used[n]; }
};

// A 20-byte entry line.
std::string entry(long off, int gen, char type, const char *eol = " \n")
{
    // The layout is 10 + 1 + 5 + 1 + 1 bytes and a two-byte eol, 20 in all: entry(15, 0, 'n')
    // gives "0000000015 00000 n \n". The widths are minimums, so a longer number or eol would
    // break the 20-byte line.
    char s[32];
    snprintf(s, sizeof s, "%010ld %05d %c%s", off, gen, type, eol);
    return s;
}

// Objects, then "xref" with the given table text, a trailer and startxref.
std::string with_table(const std::string &objects, const std::string &table, const std::string &trailer)
{
    std::string s = objects;
    // Taken before "xref" is appended, so startxref names the first byte of that keyword. The
    // table text must bring its own line ends, while the trailer gets one here.
    size_t off = s.size();
    s += "xref\n" + table + "trailer\n" + trailer + "\nstartxref\n" + std::to_string(off) + "\n%%EOF\n";
    return s;
}

// 72 bytes long: object 1 starts at offset 9 and object 2 at 42. Tests below append to it and use
// its size as the offset of what follows, and the chain's classic table names 9 and 42.
const std::string kObjects = "%PDF-1.4\n1 0 obj <</Type/Catalog>> endobj\n2 0 obj <</Title (x)>> endobj\n";

TEST(Xref, ClassicTable)
{
    // Offsets 15 and 79 are not where the objects start (9 and 42). The expectations below
    // therefore show that the offsets are reported as written in the table, not checked against
    // the objects.
    std::string table = "0 3\n" + entry(0, 65535, 'f') + entry(15, 0, 'n') + entry(79, 0, 'n');
    Xref r(with_table(kObjects, table, "<</Root 1 0 R /Info 2 0 R /Size 3>>"));
    EXPECT_EQ(1, r.x.has_startxref);
    EXPECT_EQ(L(kObjects), r.x.startxref_off);
    EXPECT_EQ(1, r.x.xref_ok);
    EXPECT_EQ(3, r.x.xref_size);
    EXPECT_EQ(0, r.x.xref_first);
    EXPECT_FALSE(r.used(0));
    // A free entry leaves -1 here, not the 0 that its line holds.
    EXPECT_EQ(-1, r.x.xref_offset[0]);
    ASSERT_TRUE(r.used(1));
    ASSERT_TRUE(r.used(2));
    EXPECT_EQ(15, r.x.xref_offset[1]);
    EXPECT_EQ(79, r.x.xref_offset[2]);
    EXPECT_EQ(0, r.x.xref_gen[1]);
    EXPECT_EQ(1, r.x.root_num);
    EXPECT_EQ(2, r.x.info_num);
    EXPECT_EQ(1, r.x.has_header);
    EXPECT_STREQ("1.4", r.x.header_version);
}

// Entry lines: which are read, for which numbers, in which subsection.
TEST(Xref, EntryLines)
{
    // size is the first number plus the count of the first subsection: "4 2" gives 6. used lists
    // the complete set of entries expected in use, since the loop below also compares the total.
    struct Row {
        const char *name;
        std::string table;
        int64_t size;
        std::vector<std::pair<int64_t, int64_t>> used;  // number, offset
    };
    // In the blank-after-count row the rest of the header line stands for object 0, so 11 lands on
    // number 1, 22 on number 2, and the entry with 33 falls outside the size. A short or malformed
    // line also costs a number, but an empty line between entries does not.
    const Row rows[] = {
        {"generation kept", "0 2\n" + entry(0, 65535, 'f') + entry(40, 7, 'n'), 2, {{1, 40}}},
        {"first number not zero", "4 2\n" + entry(11, 0, 'n') + entry(22, 0, 'n'), 6, {{4, 11}, {5, 22}}},
        {"blank after the count takes object 0's line",
         "0 3 \n" + entry(11, 0, 'n') + entry(22, 0, 'n') + entry(33, 0, 'n'), 3, {{1, 11}, {2, 22}}},
        {"CR LF lines", "0 3\r\n" + entry(0, 65535, 'f', "\r\n") + entry(11, 0, 'n', "\r\n") + entry(22, 0, 'n', "\r\n"),
         3, {{1, 11}, {2, 22}}},
        {"CR alone: one long line", "0 3\r" + entry(11, 0, 'n', " \r") + entry(22, 0, 'n', " \r") + entry(33, 0, 'n', " \r"),
         3, {{0, 11}}},
        {"second subsection passed over",
         "0 2\n" + entry(0, 65535, 'f') + entry(11, 0, 'n') + "7 1\n" + entry(22, 0, 'n'), 2, {{1, 11}}},
        {"short line uses up a number", "0 3\n" + entry(0, 65535, 'f') + "0000000011 00000\n" + entry(22, 0, 'n'), 3,
         {{2, 22}}},
        {"malformed line", "0 3\n" + entry(0, 65535, 'f') + "00000000x1 00000 n \n" + entry(22, 0, 'n'), 3,
         {{2, 22}}},
        {"blank lines between entries are no entries",
         "0 3\n" + entry(0, 65535, 'f') + "\n \r\n" + entry(11, 0, 'n') + "\n" + entry(22, 0, 'n'), 3, {{1, 11}, {2, 22}}},
        {"free entries store nothing", "0 2\n" + entry(0, 65535, 'f') + entry(11, 0, 'f'), 2, {}},
        {"tab separators", "0 2\n" + entry(0, 65535, 'f') + "0000000011\t00000\tn\r\n", 2, {{1, 11}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The trailer says /Size 3 in all rows, yet the expected sizes are 2, 3 and 6: the size
        // comes from the subsection header, not from /Size.
        Xref r(with_table(kObjects, row.table, "<</Size 3>>"));
        EXPECT_EQ(1, r.x.xref_ok);
        ASSERT_EQ(row.size, r.x.xref_size);
        // Adding up the flags catches entries marked in use that the row does not name; the loop
        // after it only looks at the named ones.
        int64_t n_used = 0;
        for (int64_t n = 0; n < r.x.xref_size; n++)
            n_used += r.x.xref_used[n];
        EXPECT_EQ((int64_t)row.used.size(), n_used);
        for (auto &u : row.used) {
            ASSERT_TRUE(r.used(u.first)) << u.first;
            EXPECT_EQ(u.second, r.x.xref_offset[u.first]);
        }
    }
}

// Subsection headers that end the table before anything is recorded.
TEST(Xref, SubsectionHeaderLimits)
{
    struct Row {
        const char *name;
        std::string table;
        int xref_ok;
    };
    // The highest first number accepted is 2^23 itself, 8388608. The row with 400 entries would
    // need 8000 bytes at 20 bytes a line, far more than the file holds.
    const Row rows[] = {
        {"count 0", "0 0\n", 0},
        {"negative first", "-1 2\n" + entry(0, 0, 'n') + entry(0, 0, 'n'), 0},
        {"first above 2^23", "8388609 1\n" + entry(10, 0, 'n'), 0},
        {"first at 2^23", "8388608 1\n" + entry(10, 0, 'n'), 1},
        {"count beyond the bytes left", "0 400\n" + entry(10, 0, 'n'), 0},
        {"no numbers", "trailer\n", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Xref r(with_table(kObjects, row.table, "<</Size 3>>"));
        // A usable startxref is reported even when the table it leads to is refused, so the two
        // flags must be read separately.
        EXPECT_EQ(1, r.x.has_startxref);
        EXPECT_EQ(row.xref_ok, r.x.xref_ok);
    }
}

TEST(Xref, Startxref)
{
    std::string table = "0 2\n" + entry(0, 65535, 'f') + entry(9, 0, 'n');
    std::string good = with_table(kObjects, table, "<</Root 1 0 R>>");
    {
        // Two startxref keywords: the last one counts.
        std::string pre = kObjects + "startxref\n5\n";
        // The decoy names offset 5, which lies inside the file and would be accepted if it came
        // last. The expected offset is 84, the 72 bytes of kObjects and the 12 of the decoy.
        Xref r(with_table(pre, table, "<</Root 1 0 R>>"));
        EXPECT_EQ(1, r.x.xref_ok);
        EXPECT_EQ(L(pre), r.x.startxref_off);
    }
    {
        // A later, unusable startxref hides a good one.
        Xref r(good + "startxref\n999999\n");
        // The flag means that a usable offset was read, not that the keyword was seen. There is no
        // falling back to the earlier startxref.
        EXPECT_EQ(0, r.x.has_startxref);
        EXPECT_EQ(0, r.x.xref_ok);
        EXPECT_EQ(-1, r.x.startxref_off);
    }
    {
        // An offset equal to the file size is not in the file.
        std::string s = "%PDF-1.4\nstartxref\n";
        // The 5 is the length of "1000\n": 19 bytes of text, 976 blanks and those 5 make exactly
        // 1000. The blanks also show that the number may stand far behind the keyword.
        std::string pad(1000 - s.size() - 5, ' ');
        s += pad + "1000\n";
        ASSERT_EQ(1000u, s.size());
        Xref r(s);
        EXPECT_EQ(0, r.x.has_startxref);
        // Swaps the last five bytes for five others, so the size stays 1000 and 999 names the last
        // byte of the file.
        std::string t = s.substr(0, s.size() - 5) + "0999\n";
        Xref q(t);
        EXPECT_EQ(1, q.x.has_startxref);
        EXPECT_EQ(999, q.x.startxref_off);
    }
    {
        // "startxref" inside a word is not the keyword; "xref" inside
        // "startxref" is not a table.
        Xref r(kObjects + "xstartxref\n10\n");
        EXPECT_EQ(0, r.x.has_startxref);
        // "startxref" begins at 72, so 77 is where its "xref" part begins. The offset is in the
        // file and counts as a startxref, but no table is read there.
        Xref q(kObjects + "startxref\n" + std::to_string(kObjects.size() + 5) + "\n");
        EXPECT_EQ(1, q.x.has_startxref);
        EXPECT_EQ(0, q.x.xref_ok);
    }
    {
        Xref r("%PDF-1.7\n1 0 obj 1 endobj\n");
        EXPECT_EQ(0, r.x.has_startxref);
        EXPECT_EQ(0, r.x.xref_ok);
        EXPECT_EQ(-1, r.x.root_num);
        EXPECT_EQ(-1, r.x.info_num);
        EXPECT_EQ(nullptr, r.x.xref_used);
        EXPECT_STREQ("1.7", r.x.header_version);
    }
}

TEST(Xref, Trailers)
{
    // One free entry is enough to make xref_ok 1, so the rows differ only in what the trailers
    // give.
    std::string table = "0 1\n" + entry(0, 65535, 'f');
    struct Row {
        const char *name;
        std::string after;  // text after the table's "trailer" keyword
        int64_t root, info;
    };
    // An unusable value does not end the search for its key. Keys are replaced one by one: a later
    // trailer holding only /Root changes 3 to 6 and leaves /Info at 4.
    const Row rows[] = {
        {"plain", "<</Root 3 0 R /Info 4 0 R>>", 3, 4},
        {"unusable /Root first", "<</Root /X /Root 5 0 R>>", 5, -1},
        {"the byte right after the name is passed over", "<</Root/5 0 R /Info(7 0 R>>", 5, 7},
        {"name with a digit after it is another key", "<</Root5 0 R>>", -1, -1},
        {"no dictionary after the keyword", "/Root 3 0 R", -1, -1},
        {"later trailer overwrites", "<</Root 3 0 R /Info 4 0 R>>\ntrailer\n<</Root 6 0 R>>", 6, 4},
        {"later trailer without keys keeps", "<</Root 3 0 R>>\ntrailer\n<</Size 1>>", 3, -1},
        {"keys after the next startxref belong to no trailer", "<</Size 1>>\nstartxref\n0\n/Root 9 0 R", -1, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string s = kObjects;
        size_t off = s.size();
        // The real startxref is written last, so it is the one that counts even in the row whose
        // text holds a "startxref 0" of its own.
        s += "xref\n" + table + "trailer\n" + row.after + "\nstartxref\n" + std::to_string(off) + "\n%%EOF\n";
        Xref r(s);
        EXPECT_EQ(1, r.x.xref_ok);
        EXPECT_EQ(row.root, r.x.root_num);
        EXPECT_EQ(row.info, r.x.info_num);
    }
}

// A chain of cross-reference streams, each naming the one before by /Prev,
// ending at a classic table; count streams in front of the table.
std::string xref_stream_chain(int streams, bool classic_at_end, const char *root_in_first = nullptr)
{
    std::string s = kObjects;
    // -1 means that there is nothing older to point to, so the first stream written then gets no
    // /Prev.
    long prev = -1;
    if (classic_at_end) {
        prev = (long)s.size();
        s += "xref\n0 3\n" + entry(0, 65535, 'f') + entry(9, 0, 'n') + entry(42, 0, 'n') +
             "trailer\n<</Size 3>>\n";
    }
    // Written from oldest to newest, because a /Prev needs an offset that is already known.
    // Reading runs the other way, from the last stream written, which startxref names.
    for (int k = 0; k < streams; k++) {
        long here = (long)s.size();
        std::string dict = "<</Type /XRef";
        if (prev >= 0)
            dict += " /Prev " + std::to_string(prev);
        // The last stream written is the first one read, hence k == streams - 1 for the "first" in
        // the parameter's name.
        if (k == streams - 1 && root_in_first)
            dict += std::string(" /Root ") + root_in_first;
        dict += " /Length 4>>";
        s += std::to_string(100 + k) + " 0 obj\n" + dict + "stream\nxxxx\nendstream\nendobj\n";
        prev = here;
    }
    s += "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
    return s;
}

TEST(Xref, StreamChain)
{
    {
        Xref r(xref_stream_chain(1, false, "1 0 R"));
        EXPECT_EQ(1, r.x.has_startxref);
        // xref_ok stays 0 for a chain made of streams alone: it reports a classic table, although
        // /Root was taken from the stream.
        EXPECT_EQ(0, r.x.xref_ok);
        EXPECT_EQ(1, r.x.root_num);
    }
    {
        // 31 streams, then the classic table: read.
        Xref r(xref_stream_chain(31, true, "1 0 R"));
        // The table is the 32nd section read after 31 streams. One stream more uses up the 32
        // readings, as the next case shows. This table's trailer has no /Root, so the stream's
        // value stands.
        EXPECT_EQ(1, r.x.xref_ok);
        EXPECT_EQ(3, r.x.xref_size);
        EXPECT_EQ(1, r.x.root_num);
    }
    {
        // 32 streams are followed, the table behind them is not.
        Xref r(xref_stream_chain(32, true, "1 0 R"));
        EXPECT_EQ(0, r.x.xref_ok);
        EXPECT_EQ(1, r.x.root_num);
    }
    {
        // A stream whose /Prev names itself ends after 32 readings.
        std::string s = kObjects;
        long here = (long)s.size();
        s += "9 0 obj <</Type/XRef /Prev " + std::to_string(here) + " /Root 2 0 R>>stream\nxx\nendstream\nendobj\n";
        s += "startxref\n" + std::to_string(here) + "\n";
        Xref r(s);
        EXPECT_EQ(0, r.x.xref_ok);
        EXPECT_EQ(2, r.x.root_num);
    }
    {
        // The classic trailer's /Root replaces the stream's.
        std::string s = kObjects;
        long xo = (long)s.size();
        s += "xref\n0 1\n" + entry(0, 65535, 'f') + "trailer\n<</Root 2 0 R>>\n";
        long so = (long)s.size();
        // This dictionary has no /Type, and its /Prev is followed all the same.
        s += "9 0 obj <</Prev " + std::to_string(xo) + " /Root 1 0 R>>stream\nxx\nendstream\nendobj\n";
        s += "startxref\n" + std::to_string(so) + "\n";
        Xref r(s);
        EXPECT_EQ(1, r.x.xref_ok);
        EXPECT_EQ(2, r.x.root_num);
    }
    {
        // /Info is read like /Root: the newest stream that names one wins.
        std::string s = kObjects;
        long s1 = (long)s.size();
        s += "8 0 obj <</Type/XRef /Info 5 0 R /Root 1 0 R>>stream\nxx\nendstream\nendobj\n";
        long s2 = (long)s.size();
        // Reading goes s3, s2, s1. The newest names neither key, s2 gives /Info 2, which the /Info
        // 5 of s1 does not replace, and /Root comes from s1: the keys are settled separately.
        s += "9 0 obj <</Type/XRef /Prev " + std::to_string(s1) + " /Info 2 0 R>>stream\nxx\nendstream\nendobj\n";
        long s3 = (long)s.size();
        s += "10 0 obj <</Type/XRef /Prev " + std::to_string(s2) + ">>stream\nxx\nendstream\nendobj\n";
        s += "startxref\n" + std::to_string(s3) + "\n";
        Xref r(s);
        EXPECT_EQ(2, r.x.info_num);
        EXPECT_EQ(1, r.x.root_num);
        // Cutting at s2 drops both newer streams and leaves s1 at its old offset, so its /Info 5
        // now shows.
        Xref older(s.substr(0, (size_t)s2) + "startxref\n" + std::to_string(s1) + "\n");
        EXPECT_EQ(5, older.x.info_num);
    }
    {
        // No "obj" at the offset: nothing followed.
        Xref r(kObjects + "9 0 xx\nstartxref\n" + std::to_string(kObjects.size()) + "\n");
        EXPECT_EQ(1, r.x.has_startxref);
        EXPECT_EQ(0, r.x.xref_ok);
    }
}

TEST(Xref, Header)
{
    struct Row {
        const char *name;
        std::string data;
        int has_header;
        const char *version;
    };
    const std::string tail = "\n1 0 obj 1 endobj\n";
    // The version takes digits and at most one dot, and may be empty while has_header is 1. A
    // header is looked for at offsets 0 to 1023. A letter right before it rules it out, but a
    // blank, a line feed or the byte 0xff does not.
    const Row rows[] = {
        {"1.7", "%PDF-1.7" + tail, 1, "1.7"},
        {"1.10", "%PDF-1.10" + tail, 1, "1.10"},
        {"1.4.1", "%PDF-1.4.1" + tail, 1, "1.4"},
        {".5", "%PDF-.5" + tail, 1, ".5"},
        {"17", "%PDF-17" + tail, 1, "17"},
        {"x", "%PDF-x" + tail, 1, ""},
        {"1. then letters", "%PDF-1.x" + tail, 1, "1."},
        {"long version cut to 15", "%PDF-1.2345678901234567890" + tail, 1, "1.2345678901234"},
        {"after an LF", "junk\n%PDF-1.3" + tail, 1, "1.3"},
        {"after letters", "abc%PDF-1.3" + tail, 0, ""},
        {"after a high byte", "\xff%PDF-1.3" + tail, 1, "1.3"},
        {"at offset 1023", std::string(1023, ' ') + "%PDF-1.3" + tail, 1, "1.3"},
        {"at offset 1024", std::string(1024, ' ') + "%PDF-1.3" + tail, 0, ""},
        {"too close to the end", "%PDF-1.", 0, ""},
        {"eight bytes", "%PDF-1.6", 1, "1.6"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Xref r(row.data);
        EXPECT_EQ(row.has_header, r.x.has_header);
        EXPECT_STREQ(row.version, r.x.header_version);
    }
}

// "eight bytes": p + 7 < len with len 8 allows p = 0, so the header is
// found; the version text ends at the end of the data.

TEST(Xref, TableGrowthFailureKeepsTheFlag)
{
    std::string table = "0 3\n" + entry(0, 65535, 'f') + entry(15, 0, 'n') + entry(79, 0, 'n');
    std::string s = with_table(kObjects, table, "<</Root 1 0 R>>");
    // Fails the first, second and third allocation in turn; the outcome must be the same whichever
    // one is refused.
    for (uint64_t n = 1; n <= 3; n++) {
        SCOPED_TRACE(n);
        xref_info x;
        {
            // The inner block disarms the failure as soon as parsing returns, before the checks
            // and the release.
            qt::AllocFail f(n);
            parse_xref(B(s), L(s), &x);
        }
        EXPECT_EQ(1, x.xref_ok);
        // xref_ok can be 1 with no entries stored, so callers must go by xref_size before they
        // index the arrays. The trailer is still read after the failure.
        EXPECT_EQ(0, x.xref_size);
        EXPECT_EQ(1, x.root_num);
        xref_release(&x);
    }
}

TEST(Xref, ReleaseEmpties)
{
    std::string table = "0 2\n" + entry(0, 65535, 'f') + entry(15, 0, 'n');
    // A plain xref_info instead of the wrapper, because the fields are looked at after the
    // release.
    xref_info x;
    std::string s = with_table(kObjects, table, "<<>>");
    parse_xref(B(s), L(s), &x);
    // Proves that there was something to release; without it the null checks below could pass on a
    // table that was never filled.
    ASSERT_EQ(2, x.xref_size);
    xref_release(&x);
    EXPECT_EQ(nullptr, x.xref_offset);
    EXPECT_EQ(nullptr, x.xref_gen);
    EXPECT_EQ(nullptr, x.xref_used);
    EXPECT_EQ(0, x.xref_size);
}

}  // namespace
