// The discovery phases: the linear object scan, the stream measuring, the
// xref-guided rescue and the whole discovery on small files; and the
// memoised searches against the plain ones on random damaged inputs.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "error.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

namespace {

using qt::B;
using qt::L;

// A cross-reference table made by hand: entries in use at given offsets.
struct FakeXref {
    xref_info x;
    // Prepares a table in which nothing is in use: each offset is -1, and each generation and
    // in-use mark is 0. Valid numbers run from 0 to size - 1, so a test picks a size above its
    // highest object number, such as 20 for object 12.
    explicit FakeXref(int64_t size)
    {
        // Zeroes the fields that are not assigned below. It has to come first, because run later
        // it would wipe the -1 marks and the array pointers.
        memset(&x, 0, sizeof x);
        x.startxref_off = x.root_num = x.info_num = -1;
        x.xref_ok = 1;
        x.xref_size = size;
        // Unlike the two zeroed arrays, this memory starts with undefined contents, which is why
        // the loop below fills it. Zero would not do as a default, since 0 is a real file offset.
        x.xref_offset = (int64_t *)qv_malloc((size_t)size * sizeof(int64_t));
        x.xref_gen = (int64_t *)qv_calloc((size_t)size, sizeof(int64_t));
        x.xref_used = (int32_t *)qv_calloc((size_t)size, sizeof(int32_t));
        for (int64_t i = 0; i < size; i++)
            x.xref_offset[i] = -1;
    }
    // Marks entry n as in use and returns the object, so that calls can be chained. n is not
    // checked against the size. A second call for the same n replaces the first. An offset of -1
    // gives an entry that is in use but leads nowhere.
    FakeXref &use(int64_t n, int64_t off, int64_t gen = 0)
    {
        x.xref_offset[n] = off;
        x.xref_gen[n] = gen;
        x.xref_used[n] = 1;
        return *this;
    }
    // The arrays belong to this object, and tests only lend out the address of x. The object
    // therefore has to outlive every scan or rescue that reads the table.
    ~FakeXref() { xref_release(&x); }
};

// Owns a record table for the length of a test and releases it on every way out, including the
// early return of a failed ASSERT.
struct Table {
    // The braces zero the vector, so the count is 0 before the first scan fills it.
    objvec t{};
    ~Table() { objvec_release(&t); }
    int32_t size() const { return t.count; }
    // No range check is made here, so tests ASSERT the size before they index.
    const objrec &operator[](int i) const { return t.items[i]; }
    // Gives the first record with the number, so a later duplicate is not seen, or null if there
    // is none. The pointer leads into the table: use it before the table is filled further or goes
    // out of scope.
    const objrec *num(int64_t n) const
    {
        for (int32_t i = 0; i < t.count; i++)
            if (t.items[i].num == n)
                return &t.items[i];
        return nullptr;
    }
};

// Spells out a record as text, so that two records can be compared with one string comparison and
// a failure shows the differing field. A field left out here would escape every fast-against-plain
// check in these tests.
std::string rec_text(const objrec &r)
{
    // Ten 64-bit numbers of at most 20 characters, three ints of at most 11 and under 100
    // characters of labels stay well below 512, so nothing is cut off.
    char s[512];
    snprintf(s, sizeof s,
             "num %lld gen %lld hdr %lld dict %lld stream %lld data %lld..%lld len %lld endobj %lld end %lld "
             "has %d bad %d trunc %d",
             (long long)r.num, (long long)r.gen, (long long)r.hdr_off, (long long)r.dict_off,
             (long long)r.stream_off, (long long)r.data_off, (long long)r.data_end, (long long)r.data_len,
             (long long)r.endobj_off, (long long)r.end_off, r.has_stream, r.bad_length, r.truncated);
    return s;
}

// Puts one record on each line in table order, so a comparison notices a different order or count
// as well as different fields.
std::string table_text(const objvec &t)
{
    std::string s;
    for (int32_t i = 0; i < t.count; i++)
        s += rec_text(t.items[i]) + "\n";
    return s;
}

// Both scans over the same bytes; the fast one must agree with the plain.
void scan_both(const std::string &s, const xref_info *x, Table &out)
{
    // The fast scan's records stay in out for the caller's own checks, while the plain scan's live
    // only for the comparison. Callers pass an empty table. x may be null, which means no
    // cross-reference table at all.
    scan_pass1(B(s), L(s), &out.t, x);
    Table ref;
    scan_pass1_plain(B(s), L(s), &ref.t, x);
    // A mismatch is reported without stopping, so the caller's checks still run and show which
    // rule the fast scan broke.
    EXPECT_EQ(table_text(ref.t), table_text(out.t)) << "fast and plain scans differ";
}

// Returns -1 for a missing text, the same value the records use for a missing offset, so results
// can be compared with record fields directly.
int64_t at(const std::string &s, const std::string &piece, size_t from = 0)
{
    size_t p = s.find(piece, from);
    return p == std::string::npos ? -1 : (int64_t)p;
}

// ---- Linear scan ---------------------------------------------------------

TEST(ScanPass1, ShortFilesAndTheLastThreeBytes)
{
    // The last input is a complete header, but its "obj" takes up the final three bytes of the
    // file. With nothing behind it there is no object to record.
    for (const char *s : {"", "obj", "1 0", "1 0 obj"}) {
        Table t;
        scan_both(s, nullptr, t);
        EXPECT_EQ(0, t.size()) << "input: " << s;
    }
}

TEST(ScanPass1, DictionaryObject)
{
    std::string s = "1 0 obj\n<</Type/Catalog>>\nendobj";
    Table t;
    scan_both(s, nullptr, t);
    ASSERT_EQ(1, t.size());
    EXPECT_EQ(1, t[0].num);
    EXPECT_EQ(0, t[0].gen);
    EXPECT_EQ(0, t[0].hdr_off);
    // The header and its line end take bytes 0 to 7, so the dictionary starts at 8. It is 17 bytes
    // long and a newline follows at 25, which puts "endobj" at 26 and the end of the object at 32,
    // the file size.
    EXPECT_EQ(8, t[0].dict_off);
    EXPECT_EQ(-1, t[0].stream_off);
    EXPECT_EQ(at(s, "endobj"), t[0].endobj_off);
    EXPECT_EQ(at(s, "endobj") + 6, t[0].end_off);
    // The linear scan only notes where things stand. The data fields keep -1 and has_stream keeps
    // 0 until the measuring pass has run.
    EXPECT_EQ(-1, t[0].data_off);
    EXPECT_EQ(-1, t[0].data_end);
    EXPECT_EQ(-1, t[0].data_len);
    EXPECT_EQ(0, t[0].has_stream);
}

// One row per rule: the records expected, as "num:hdr:dict:stream:endobj"
// with offsets given by the text that stands there.
struct Expect {
    int64_t num, gen;
    const char *hdr;        // text at the header start (searched from 0)
    const char *dict;       // text at dict_off, null for -1
    const char *stream;     // text at stream_off, null for -1
    const char *endobj;     // text at endobj_off (searched after the header)
    // Needed when the object ends where no "endobj" stands. For "3 0 obj <</A (x>>) >>\n4 0 obj"
    // the text " >>\n4" is found at 18, and a shift of 3 gives 21, the byte just past the closing
    // brackets.
    int endobj_shift;       // added to the position of endobj
};

struct ScanCase {
    const char *name;
    std::string input;
    std::vector<Expect> recs;
};

// Each row is a whole small file with the records it must give, in file order. An empty list means
// that the scan must find nothing.
TEST(ScanPass1, Rules)
{
    // With stray high bytes directly before the dictionary, dict_off names the last stray byte and
    // not the "<<", hence texts like "\xf4<<". A line end between them moves it to the "<<"
    // itself. The two objects numbered 5 need the longer texts "5 0 obj 1" and "5 0 obj 2",
    // because a plain "5 0 obj" would find the first header both times.
    const ScanCase cases[] = {
        {"object number zero", "0 0 obj <<>> endobj", {}},
        {"neither endobj nor dictionary", "1 0 obj 5\n", {}},
        // Without an "endobj" anywhere after it, an object with a
        // dictionary runs to the end of the file.
        {"open dictionary without endobj", "1 0 obj <</A 1\n", {{1, 0, "1 0", "<<", nullptr, "\n", 1}}},
        {"stream without endobj", "1 0 obj <</Length 1>>\nstream\nx\nendstream\n",
         {{1, 0, "1 0", "<<", "stream", "endstream\n", 10}}},
        {"bare object", "2 0 obj\n42\nendobj\n", {{2, 0, "2 0", nullptr, nullptr, "endobj", 0}}},
        {"generation kept", "7 3 obj <<>>\nendobj", {{7, 3, "7 3", "<<", nullptr, "endobj", 0}}},
        {"string hides a dictionary end",
         "3 0 obj <</A (x>>) >>\n4 0 obj <<>> endobj",
         {{3, 0, "3 0", "<</A", nullptr, " >>\n4", 3}, {4, 0, "4 0", "<<>>", nullptr, "endobj", 0}}},
        {"escaped parenthesis in a string",
         "3 0 obj <</A (a\\) >>) >>\n4 0 obj 1 endobj",
         {{3, 0, "3 0", "<</A", nullptr, " >>\n4", 3}, {4, 0, "4 0", nullptr, nullptr, "endobj", 0}}},
        {"nested dictionary closes at depth one",
         "3 0 obj <</A <</B 1>> >>\n4 0 obj 1 endobj",
         {{3, 0, "3 0", "<</A", nullptr, " >>\n4", 3}, {4, 0, "4 0", nullptr, nullptr, "endobj", 0}}},
        {"endobj of the object itself is kept",
         "3 0 obj <</A 1>> endobj\n4 0 obj 1 endobj",
         {{3, 0, "3 0", "<</A", nullptr, "endobj", 0}, {4, 0, "4 0", nullptr, nullptr, "endobj", 0}}},
        {"no endobj at all ends past the dictionary",
         "3 0 obj <</A 1>> trailing",
         {{3, 0, "3 0", "<</A", nullptr, " trailing", 0}}},
        {"damaged endobj still ends the object",
         "3 0 obj <</A 1>>\nendo\xe9j\n",
         {{3, 0, "3 0", "<</A", nullptr, "endo\xe9j", 0}}},
        {"endobj right after the dictionary start", "1 0 obj <endobj", {{1, 0, "1 0", "<e", nullptr, "endobj", 0}}},
        {"stray byte before the dictionary",
         "1 0 obj \x93<</A 1>> endobj",
         {{1, 0, "1 0", "\x93<<", nullptr, "endobj", 0}}},
        {"stray high bytes before the dictionary",
         "1 0 obj \xf4\xf4\xf4<</A 1>> endobj",
         {{1, 0, "1 0", "\xf4<<", nullptr, "endobj", 0}}},
        {"stray high bytes, a line end, the dictionary",
         "1 0 obj\xf4\xf4\xf4\n<</A 1>> endobj",
         {{1, 0, "1 0", "<<", nullptr, "endobj", 0}}},
        {"stream object ends at the endobj after its keyword",
         "1 0 obj\n<</Length 10>>\nstream\r\n0123456789\r\nendstream\nendobj",
         {{1, 0, "1 0", "<<", "stream\r", "endobj", 0}}},
        {"stream keyword followed by a blank is not one",
         "1 0 obj\n<</Length 3>>\nstream abc\nendstream\nendobj",
         {{1, 0, "1 0", "<<", nullptr, "endobj", 0}}},
        {"two headers of one number",
         "5 0 obj 1 endobj\n5 0 obj 2 endobj",
         {{5, 0, "5 0 obj 1", nullptr, nullptr, "endobj", 0}, {5, 0, "5 0 obj 2", nullptr, nullptr, "endobj", 0}}},
        {"header inside a string of another object",
         "1 0 obj <</A (2 0 obj 3)>> endobj",
         {{1, 0, "1 0", "<</A", nullptr, "endobj", 0}, {2, 0, "2 0", nullptr, nullptr, "endobj", 0}}},
        {"letter before the number", "a12 0 obj 1 endobj", {}},
        {"obj inside a word", "1 0 objects endobj", {}},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        scan_both(c.input, nullptr, t);
        // Stops here on a wrong count, as the loop below indexes the table by the expected
        // records.
        ASSERT_EQ((int)c.recs.size(), t.size()) << table_text(t.t);
        for (size_t k = 0; k < c.recs.size(); k++) {
            const Expect &e = c.recs[k];
            const objrec &r = t[(int)k];
            EXPECT_EQ(e.num, r.num);
            EXPECT_EQ(e.gen, r.gen);
            // The header text is searched from the start of the file and the other texts from the
            // header on. Otherwise an "endobj" or "<<" of an earlier object would be taken for
            // this one's.
            int64_t hdr = at(c.input, e.hdr);
            EXPECT_EQ(hdr, r.hdr_off);
            EXPECT_EQ(e.dict ? at(c.input, e.dict, (size_t)hdr) : -1, r.dict_off);
            EXPECT_EQ(e.stream ? at(c.input, e.stream, (size_t)hdr) : -1, r.stream_off);
            // The end is checked even where no "endobj" exists, because the scan then stores the
            // place where the object stops in the same field.
            EXPECT_EQ(at(c.input, e.endobj, (size_t)hdr) + e.endobj_shift, r.endobj_off);
            // An object that runs to the end of the file ends there.
            EXPECT_EQ(r.endobj_off == (int64_t)c.input.size() ? r.endobj_off : r.endobj_off + 6, r.end_off);
        }
    }
}

// The stray-byte header is read only when the table vouches for it.
TEST(ScanPass1, StrayByteHeader)
{
    // The input always has its damaged header at offset 0. A row therefore varies either the
    // header's bytes or the entry that should confirm them.
    struct Row {
        const char *name;
        std::string input;
        int64_t xref_num, xref_off;  // entry in use (-1: none)
        int xref_ok;
        int64_t want_num, want_gen;  // 0: no record
    };
    // Number, offset and the table's ok mark must all agree before the header is accepted: entry
    // 12 at offset 1, entry 11 at offset 0 and a table not read each give nothing. Digits before
    // the stray byte become the generation, so "12 7" gives 7, while "12 x" falls back to 0. A
    // single run of digits, as in "12\x93obj", is not enough, since the number has to stand before
    // the generation.
    const Row rows[] = {
        {"vouched", "12 0 \x93obj <</A 1>> endobj", 12, 0, 1, 12, 0},
        {"high byte before blanks", "12 0\x93 obj 5 endobj", 12, 0, 1, 12, 0},
        {"generation read", "12 7\x93obj 5 endobj", 12, 0, 1, 12, 7},
        {"no generation digits", "12 x\x93obj 5 endobj", 12, 0, 1, 12, 0},
        {"entry at another offset", "12 0 \x93obj 5 endobj", 12, 1, 1, 0, 0},
        {"no entry for the number", "12 0 \x93obj 5 endobj", 11, 0, 1, 0, 0},
        {"table not read", "12 0 \x93obj 5 endobj", 12, 0, 0, 0, 0},
        {"low byte is no stray byte", "12 0 \x13obj 5 endobj", 12, 0, 1, 0, 0},
        {"generation run at offset 0", "12\x93obj 5 endobj", 12, 0, 1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Size 20 allows numbers 0 to 19, which covers the entries 11 and 12 used by the rows.
        FakeXref x(20);
        x.use(r.xref_num, r.xref_off);
        // The entry itself stays in place, so a row with 0 here shows that the mark alone is
        // enough to keep the table from being believed.
        x.x.xref_ok = r.xref_ok;
        Table t;
        scan_both(r.input, &x.x, t);
        // Zero can stand for "no record" because the scan never records object number 0.
        if (r.want_num == 0) {
            EXPECT_EQ(0, t.size()) << table_text(t.t);
            continue;
        }
        ASSERT_EQ(1, t.size());
        EXPECT_EQ(r.want_num, t[0].num);
        EXPECT_EQ(r.want_gen, t[0].gen);
        EXPECT_EQ(0, t[0].hdr_off);
    }
}

TEST(ScanPass1, StrayByteHeaderNotWhenNumberAlreadyFound)
{
    // An intact header of 12 comes first; the damaged one later is not read,
    // even though the table names its offset.
    std::string s = "12 0 obj 1 endobj\n";
    // Taken before the damaged header is appended, so it is exactly that header's offset, here 18.
    int64_t off = L(s);
    s += "12 0 \x93obj 2 endobj";
    FakeXref x(20);
    x.use(12, off);
    Table t;
    scan_both(s, &x.x, t);
    ASSERT_EQ(1, t.size());
    EXPECT_EQ(0, t[0].hdr_off);

    // Without the first one it is read.
    std::string s2 = "99 0 obj 1 endobj\n";
    // The first line is as long as before, so this offset is 18 again. Only the number of the
    // intact header differs from the first half of the test, and that alone decides whether the
    // damaged one is read.
    int64_t off2 = L(s2);
    s2 += "12 0 \x93obj 2 endobj";
    FakeXref x2(20);
    x2.use(12, off2);
    Table t2;
    scan_both(s2, &x2.x, t2);
    ASSERT_EQ(2, t2.size());
    EXPECT_EQ(off2, t2[1].hdr_off);
}

// ---- Stream measuring ----------------------------------------------------

struct StreamCase {
    const char *name;
    std::string input;  // the stream object is number 1
    int has_stream;
    const char *data;   // the measured bytes; null: to the end of the file
    int bad_length;
    int truncated;
};

// Runs both passes with the fast and the plain code and compares the outcome. The linear scan has
// to come first, since measuring works on the records it found. The result points into t, so the
// caller keeps t alive, and is null when no object has the number.
const objrec *measured(Table &t, const std::string &s, int64_t num)
{
    scan_pass1(B(s), L(s), &t.t, nullptr);
    Table ref;
    scan_pass1_plain(B(s), L(s), &ref.t, nullptr);
    scan_pass2_plain(B(s), L(s), &ref.t, 0, ref.t.count);
    scan_pass2(B(s), L(s), &t.t, 0, t.t.count);
    EXPECT_EQ(table_text(ref.t), table_text(t.t)) << "fast and plain measuring differ";
    return t.num(num);
}

TEST(ScanPass2, Measuring)
{
    const std::string tail = "\nendstream\nendobj\n";
    // In the first row the data start at 28 and Length 5 leads to 33, where a newline and
    // "endstream" follow, so the length is believed. Length 3 leads to 31, in the middle of
    // "hello"; the keyword is then searched, and the newline before it is dropped, which gives 33
    // again with bad_length set. The data "ab endobj cd" show the same split: Length 12 is
    // confirmed by "endstream" and keeps all, while Length 2 is not, and the object is cut at the
    // inner "endobj".
    const StreamCase cases[] = {
        {"declared length believed", "1 0 obj <</Length 5>>stream\nhello\nendstream\nendobj", 1, "hello", 0, 0},
        {"short declared length found by search", "1 0 obj <</Length 3>>stream\nhello\nendstream\nendobj", 1,
         "hello", 1, 0},
        {"CR LF data and too long a length", "1 0 obj <</Length 99>>stream\r\nabc\r\nendstream\nendobj", 1, "abc",
         1, 0},
        {"space before endstream after the declared end",
         "1 0 obj <</Length 5>>stream\nhello  \r\n endstream\nendobj", 1, "hello", 0, 0},
        {"array length", "1 0 obj <</Length [ 12 ]>>stream\n0123456789ab\nendstream\nendobj", 1, "0123456789ab",
         0, 0},
        {"last number of the array", "1 0 obj <</Length [3 -1 5]>>stream\nhello\nendstream\nendobj", 1, "hello", 0,
         0},
        {"negative length passed over", "1 0 obj <</Length -4 /Length 5>>stream\nhello\nendstream\nendobj", 1,
         "hello", 0, 0},
        {"name value passed over", "1 0 obj <</Length /X /Length 5>>stream\nhello\nendstream\nendobj", 1, "hello",
         0, 0},
        {"/Length1 is another key", "1 0 obj <</Length1 9 /Length 5>>stream\nhello\nendstream\nendobj", 1, "hello",
         0, 0},
        {"indirect length", "1 0 obj <</Length 8 0 R>>stream\nabcd\nendstream\nendobj\n8 0 obj 4 endobj", 1, "abcd",
         0, 0},
        {"indirect generation not compared",
         "1 0 obj <</Length 8 5 R>>stream\nabcd\nendstream\nendobj\n8 0 obj 4 endobj", 1, "abcd", 0, 0},
        {"R followed by a letter is no reference",
         "1 0 obj <</Length 4 0 Rx>>stream\nabcd\nendstream\nendobj", 1, "abcd", 0, 0},
        {"tolerant endstream", "1 0 obj <</Length 3>>stream\nhello\nend\xc3tream\nendobj", 1, "hello", 1, 0},
        {"two damaged letters", "1 0 obj <</Length 3>>stream\nhello\n\xc3nd\xc3tream\nendobj", 1, "hello", 1, 0},
        {"three damaged letters: truncated at endobj",
         "1 0 obj <</Length 3>>stream\nhello\n\xc3n\xc3\xc3tream\nendobj", 1, "hello\n\xc3n\xc3\xc3tream", 1, 1},
        {"no endstream: truncated at endobj", "1 0 obj <</Length 3>>stream\nhello\nendobj\n", 1, "hello", 1, 1},
        {"endobj inside the data cuts the object",
         "1 0 obj <</Length 2>>stream\nab endobj cd\nendstream\nendobj\n", 1, "ab ", 1, 1},
        {"declared end past an endobj inside the data",
         "1 0 obj <</Length 12>>stream\nab endobj cd\nendstream\nendobj\n", 1, "ab endobj cd", 0, 0},
        {"endstream right after a letter at the declared end",
         "1 0 obj <</Length 17>>stream\n0 0 m 190 190 l Sendstream\nendobj", 1, "0 0 m 190 190 l S", 0, 0},
        {"endstream after a letter elsewhere is not found",
         "1 0 obj <</Length 3>>stream\n0 0 m Sendstream\nendobj", 1, "0 0 m Sendstream", 1, 1},
        {"no endstream: truncated at the next header",
         "1 0 obj <</Length 50>>stream\nBT 72 720\n2 0 obj\n<</A 1>>\nendobj\n", 1, "BT 72 720", 1, 1},
        {"no endstream: truncated at xref", "1 0 obj <</Length 50>>stream\nBT\r\nxref\n0 1\nendobj", 1, "BT", 1, 1},
        {"no endstream: truncated at trailer", "1 0 obj <</Length 50>>stream\nBT\ntrailer <<>>\nendobj", 1, "BT",
         1, 1},
        {"no endstream: truncated at startxref", "1 0 obj <</Length 50>>stream\nBT startxref\n9\nendobj", 1, "BT ",
         1, 1},
        {"empty stream with length 0", "1 0 obj <</Length 0>>stream\nendstream\nendobj", 1, "", 0, 0},
        {"empty stream with a wrong length is not found empty",
         "1 0 obj <</Length 3>>stream\nendstream\nendobj", 1, "endstream", 1, 1},
        {"length past the end of the file",
         "1 0 obj <</Length 99999999999999999999>>stream\nhello\nendstream\nendobj", 1, "hello", 1, 0},
        {"keyword followed by a blank", "1 0 obj <</Length 5>>stream hello\nendstream\nendobj", 0, "", 0, 0},
        {"keyword followed by a lone CR", "1 0 obj <</Length 5>>stream\rhello\nendstream\nendobj", 1, "hello", 0, 0},
        {"keyword, blanks, then LF", "1 0 obj <</Length 5>>stream  \nhello\nendstream\nendobj", 1, "hello", 0, 0},
        {"keyword, a blank, then CR LF", "1 0 obj <</Length 5>>stream \r\nhello\nendstream\nendobj", 1, "hello", 0,
         0},
        {"no dictionary", "1 0 obj 5 stream\nhello\nendstream\nendobj", 0, "", 0, 0},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        const objrec *r = measured(t, c.input, 1);
        // A null record would crash the checks below, so the row ends here if the object was not
        // found.
        ASSERT_TRUE(r);
        EXPECT_EQ(c.has_stream, r->has_stream) << rec_text(*r);
        // Without a stream only data_off is checked, and the other expected values in such a row
        // have no effect.
        if (!c.has_stream) {
            EXPECT_EQ(-1, r->data_off);
            continue;
        }
        EXPECT_EQ(at(c.input, "stream"), r->stream_off);
        // The data begin after the keyword's end of line.
        size_t d = (size_t)at(c.input, "stream") + 6;
        // Blanks between the keyword and its line end are not data.
        while (c.input[d] == ' ')
            d++;
        // CR LF counts as one line end of two bytes; a lone LF or a lone CR is one byte. For
        // "stream \r\nhello" the blank is skipped first and then two bytes, so the data start at
        // the "h".
        d += c.input.compare(d, 2, "\r\n") == 0 ? 2 : 1;
        EXPECT_EQ((int64_t)d, r->data_off);
        // The length comes from strlen, so the expected data in a row cannot contain a zero byte.
        int64_t end = c.data ? r->data_off + (int64_t)strlen(c.data) : L(c.input);
        EXPECT_EQ(end, r->data_end);
        EXPECT_EQ(r->data_end - r->data_off, r->data_len);
        if (c.data)
            EXPECT_EQ(std::string(c.data), c.input.substr((size_t)r->data_off, (size_t)r->data_len));
        EXPECT_EQ(c.bad_length, r->bad_length);
        EXPECT_EQ(c.truncated, r->truncated);
    }
}

// Streams without a usable length are measured anyway, from their first
// data byte, and marked as having a wrong length.
TEST(ScanPass2, WithoutUsableLength)
{
    // Here an empty stream is recognised, because no declared length competes with the search at
    // the first data byte. In the table above, the same empty data with Length 3 come out as
    // "endstream", cut at "endobj". Every row expects bad_length 1, also where the end was found
    // without trouble.
    const StreamCase cases[] = {
        {"no /Length", "1 0 obj <</Filter /X>>stream\nabc\nendstream\nendobj", 1, "abc", 1, 0},
        {"empty stream", "1 0 obj <</Filter /X>>stream\nendstream\nendobj", 1, "", 1, 0},
        {"empty stream, CR LF", "1 0 obj <<>>stream\r\nendstream\nendobj", 1, "", 1, 0},
        {"value missing before the keyword", "1 0 obj <</Length>>stream\nabc\nendstream\nendobj", 1, "abc", 1, 0},
        {"only unusable values", "1 0 obj <</Length /X /Length -2>>stream\nabc\nendstream\nendobj", 1, "abc", 1, 0},
        {"empty array", "1 0 obj <</Length []>>stream\nabc\nendstream\nendobj", 1, "abc", 1, 0},
        {"reference to a missing object", "1 0 obj <</Length 8 0 R>>stream\nabcd\nendstream\nendobj", 1, "abcd", 1,
         0},
        {"reference to a stream",
         "8 0 obj <</Length 1>>stream\nx\nendstream\nendobj\n1 0 obj <</Length 8 0 R>>stream\nabcd\nendstream\nendobj",
         1, "abcd", 1, 0},
        {"reference to an object without a number",
         "1 0 obj <</Length 8 0 R>>stream\nabcd\nendstream\nendobj\n8 0 obj <</N 4>> endobj", 1, "abcd", 1, 0},
        {"reference to itself", "1 0 obj <</Length 1 0 R>>stream\nabcd\nendstream\nendobj", 1, "abcd", 1, 0},
        {"damaged endstream", "1 0 obj <<>>stream\nabc\nend\xfftream\nendobj", 1, "abc", 1, 0},
        {"no endstream", "1 0 obj <<>>stream\nabc\nendobj", 1, "abc", 1, 1},
        {"no endstream nor endobj", "1 0 obj <<>>stream\nabc\n2 0 obj 5 endobj", 1, "abc", 1, 1},
        {"no endstream before the end of the file", "1 0 obj <<>>stream\nabc endobj\nxyz", 1, "abc ", 1, 1},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        // Looked up by number and not by position, since in the row with the reference to a stream
        // object 8 comes first in the file.
        const objrec *r = measured(t, c.input, 1);
        ASSERT_TRUE(r);
        ASSERT_EQ(1, r->has_stream) << rec_text(*r);
        // Counted from the record's own data_off. Searching for the word "stream" would find the
        // keyword of object 8 in the row where that object stands first.
        int64_t end = c.data ? r->data_off + (int64_t)strlen(c.data) : L(c.input);
        EXPECT_EQ(end, r->data_end);
        EXPECT_EQ(c.bad_length, r->bad_length);
        EXPECT_EQ(c.truncated, r->truncated);
    }
}

TEST(ScanPass2, OnlyTheGivenRange)
{
    std::string s = "1 0 obj <</Length 1>>stream\na\nendstream\nendobj\n2 0 obj <</Length 1>>stream\nb\nendstream\nendobj";
    Table t;
    scan_pass1(B(s), L(s), &t.t, nullptr);
    ASSERT_EQ(2, t.size());
    // The range is half open: 1 to 2 measures the second record only. The first must stay as the
    // linear scan left it, which is what allows newly added records to be measured without
    // touching the earlier ones.
    scan_pass2(B(s), L(s), &t.t, 1, 2);
    EXPECT_EQ(0, t[0].has_stream);
    EXPECT_EQ(-1, t[0].data_off);
    EXPECT_EQ(1, t[1].has_stream);
    EXPECT_EQ("b", s.substr((size_t)t[1].data_off, (size_t)t[1].data_len));
}

// ---- Rescue --------------------------------------------------------------

TEST(Rescue, Rules)
{
    // Entry 5 always points at the bytes in object. scan 0 leaves the table empty before the
    // rescue, so that nothing counts as already known.
    struct Row {
        const char *name;
        std::string object;  // bytes at the entry's offset
        std::string known;   // objects after it, found by the scan, or ""
        int scan;            // run the linear scan first
        int rescued;
    };
    const std::string pad = "%PDF-1.4\n";
    // "5\xff" and "0" are separate literals because a hex escape takes in all hex digits that
    // follow it, and the 0 would become part of it. The two rows with blanks mark the limit for
    // the keyword: three bytes and 10 blanks put "obj" at offset 13 from the entry, its 14th byte,
    // which is accepted; 12 blanks put it at 15, which is too far.
    const Row rows[] = {
        {"damaged keyword", "5 0 xbj <</A 1>> endobj\n", "", 1, 0},
        {"garbled header", "5\xff" "0 obj <</A 1>> endobj\n", "", 1, 1},
        {"offset leads to a known object", "7 0 obj <</A 1>> endobj\n", "", 1, 0},
        {"offset leads to a number not in the table", "7 0 obj <</A 1>> endobj\n", "", 0, 1},
        {"offset leads to its own number", "5 0 obj <</A 1>> endobj\n", "", 0, 1},
        {"high byte before obj, number known", "9 0 \x85obj <</A 1>> endobj\n", "9 0 obj 1 endobj\n", 1, 0},
        {"high byte before obj, number not known", "9 0 \x85obj <</A 1>> endobj\n", "", 1, 1},
        {"no endobj", "5\xff" "0 obj <</A 1>>\n", "", 1, 0},
        {"keyword beyond 14 bytes", "5\xff" "0" + std::string(12, ' ') + "obj 1 endobj\n", "", 1, 0},
        {"keyword at the 14th byte", "5\xff" "0" + std::string(10, ' ') + "obj 1 endobj\n", "", 1, 1},
        {"bare object", "5\xff" "0 obj 12 endobj\n", "", 1, 1},
        {"stream keyword seen, data not measured", "5\xff" "0 obj <</Length 1>>stream\nx\nendstream\nendobj\n", "",
         1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The text at the end keeps the entry well away from the end of the file, where no rescue
        // takes place, so a row fails or passes for its own reason only.
        std::string s = pad + r.object + r.known + "%%EOF padding\n";
        int64_t off = L(pad);
        FakeXref x(12);
        // Generation 3 appears in none of the headers. Finding it in the record proves that the
        // generation was taken from the entry.
        x.use(5, off, 3);
        Table t, ref;
        if (r.scan) {
            scan_pass1(B(s), L(s), &t.t, &x.x);
            scan_pass1_plain(B(s), L(s), &ref.t, &x.x);
        }
        // Rescued records are appended, so those from this index on are the rescue's and the
        // earlier ones are the scan's.
        int32_t before = t.size();
        rescue_xref_objects(B(s), L(s), &x.x, &t.t);
        rescue_xref_objects_plain(B(s), L(s), &x.x, &ref.t);
        EXPECT_EQ(table_text(ref.t), table_text(t.t));
        int rescued = 0;
        // Only number 5 has an entry, and a rescued object takes the entry's number even if its
        // header says another, such as 7.
        for (int32_t i = before; i < t.size(); i++) {
            if (t[i].num != 5)
                continue;
            rescued = 1;
            EXPECT_EQ(3, t[i].gen);
            EXPECT_EQ(off, t[i].hdr_off);
            int64_t d = at(s, "<<", (size_t)off);
            // The search may run on into the text after the object, so a hit outside the object's
            // own bytes counts as none and -1 is expected.
            EXPECT_EQ(d >= 0 && d < off + L(r.object) ? d : -1, t[i].dict_off);
            int64_t sk = at(s, "stream\n", (size_t)off);
            EXPECT_EQ(sk >= 0 && sk < off + L(r.object) ? sk : -1, t[i].stream_off);
            EXPECT_EQ(at(s, "endobj", (size_t)off), t[i].endobj_off);
            EXPECT_EQ(t[i].endobj_off + 6, t[i].end_off);
            // The rescue notes where the stream keyword stands but leaves the data unmeasured;
            // that takes a run of scan_pass2 over the new records.
            EXPECT_EQ(0, t[i].has_stream);
            EXPECT_EQ(-1, t[i].data_off);
        }
        EXPECT_EQ(r.rescued, rescued) << table_text(t.t);
    }
}

TEST(Rescue, EntriesNeverRescued)
{
    std::string obj = "5\xff" "0 obj 1 endobj\n";
    std::string s = "%PDF-1.4\n" + obj + obj + "tail";
    // The length of "%PDF-1.4\n", and so the start of the first garbled object. Its bytes could be
    // rescued, which means that only the state of the entries keeps the table empty.
    int64_t off = 9;
    {
        // Entry 0, an entry without offset, a free entry.
        FakeXref x(8);
        x.use(0, off).use(2, -1);
        // Written directly, because use() would also set the in-use mark that this entry has to
        // lack.
        x.x.xref_offset[3] = off;  // free: offset without the in-use mark
        Table t;
        rescue_xref_objects(B(s), L(s), &x.x, &t.t);
        EXPECT_EQ(0, t.size()) << table_text(t.t);
    }
    {
        // The offset must lie more than 15 bytes before the end.
        std::string e = "xx5\xff" "0 obj 1 endobj";
        // The exact size matters for the limit. Offset 2 leaves 16 bytes and is rescued, offset 3
        // leaves 15 and is not. The bytes from offset 3 on still hold an "obj" near enough, so the
        // distance alone decides.
        ASSERT_EQ(18, L(e));
        FakeXref y(8);
        y.use(5, 2);
        Table u;
        rescue_xref_objects(B(e), L(e), &y.x, &u.t);
        EXPECT_EQ(1, u.size());
        FakeXref x(8);
        x.use(5, 3);
        Table t;
        rescue_xref_objects(B(e), L(e), &x.x, &t.t);
        EXPECT_EQ(0, t.size());
    }
    {
        // An object the scan found is not rescued again, whatever its entry.
        std::string f = "%PDF-1.4\n6 0 obj 1 endobj\n" + obj + "tail";
        FakeXref x(8);
        // The entry for 6 leads to the garbled object, which no scan has found. Number 6 itself is
        // already in the table, and that is enough to pass the entry over.
        x.use(6, L("%PDF-1.4\n6 0 obj 1 endobj\n"));
        Table t;
        scan_pass1(B(f), L(f), &t.t, &x.x);
        ASSERT_EQ(1, t.size());
        rescue_xref_objects(B(f), L(f), &x.x, &t.t);
        EXPECT_EQ(1, t.size());
    }
}

TEST(Rescue, AscendingAfterTheScan)
{
    std::string a = "%PDF-1.4\n";
    int64_t o7 = L(a);
    a += "7\xff" "0 obj 7 endobj\n";
    int64_t o3 = L(a);
    a += "3\xff" "0 obj 3 endobj\n";
    a += "1 0 obj 1 endobj\ntrailing bytes";
    FakeXref x(10);
    // Number 7 stands at offset 9 and number 3 at 26, so order by number and order by offset
    // differ. The rescued records must follow the scanned object 1 as 3 and then 7.
    x.use(7, o7).use(3, o3);
    Table t;
    scan_pass1(B(a), L(a), &t.t, &x.x);
    rescue_xref_objects(B(a), L(a), &x.x, &t.t);
    ASSERT_EQ(3, t.size());
    EXPECT_EQ(1, t[0].num);
    EXPECT_EQ(3, t[1].num);
    EXPECT_EQ(7, t[2].num);
}

// Without memory for its helper tables the rescue gives the same records.
TEST(Rescue, SameWithoutMemory)
{
    std::string a = "%PDF-1.4\n";
    int64_t o2 = L(a);
    a += "2\xff" "0 obj 2 endobj\n";
    int64_t o4 = L(a);
    a += "4 0 obj 4 endobj\n";
    a += "1 0 obj 1 endobj\ntrailing bytes";
    FakeXref x(10);
    // Entries 2 and 5 share one garbled object, and both are rescued, each under its own number.
    // Entries 3 and 4 share an intact one: 4 comes from the scan, so 3 leads to a known object and
    // is dropped.
    x.use(2, o2).use(3, o4).use(5, o2).use(4, o4);
    Table ref;
    scan_pass1(B(a), L(a), &ref.t, &x.x);
    rescue_xref_objects(B(a), L(a), &x.x, &ref.t);
    ASSERT_EQ(4, ref.size()) << table_text(ref.t);  // 4 and 1 scanned; 2 and 5 rescued, 3 leads to 4
    // Each round starts from a newly scanned table and lets a different allocation of the rescue
    // fail.
    for (uint64_t k = 1; k <= 3; k++) {
        Table t;
        scan_pass1(B(a), L(a), &t.t, &x.x);
        {
            // The scan is already done, and the inner block ends f before the checks, so only the
            // rescue runs short of memory.
            qt::AllocFail f(k);
            rescue_xref_objects(B(a), L(a), &x.x, &t.t);
        }
        // Each failure makes the call's answer "out of memory"; the bit
        // table's fallback still reads the same table.
        if (g_alloc_count >= k)
            EXPECT_STREQ(g_err, "out of memory") << "allocation " << k;
        // Only the first failure has a fallback that must give the same records. For the later
        // ones the error message is all that is checked.
        if (k == 1)
            EXPECT_EQ(table_text(ref.t), table_text(t.t)) << "allocation " << k;
        // Clears the message, or the next round could pass its check on the text left by this one.
        g_err[0] = 0;
    }
}

// ---- Whole discovery -----------------------------------------------------

TEST(DiscoverAll, MinimalFile)
{
    std::string s = qt::minimal_pdf();
    xref_info x;
    parse_xref(B(s), L(s), &x);
    Table t;
    discover_all(B(s), L(s), &x, &t.t);
    // The records are read after the cross-reference table is gone, so they must not depend on it.
    xref_release(&x);
    ASSERT_EQ(3, t.size());
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(i + 1, t[i].num);
        EXPECT_EQ(0, t[i].has_stream);
        EXPECT_EQ(at(s, std::to_string(i + 1) + " 0 obj"), t[i].hdr_off);
    }
}

// A stream whose header is destroyed is found through its entry and its
// data are measured like the scan's streams.
TEST(DiscoverAll, RescuedStreamIsMeasured)
{
    qt::PdfBuilder b;
    // The builder gets all objects before the table is written, as the entries need their final
    // offsets.
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [] /Count 0>>");
    b.stream(3, "/Filter /X", "payload bytes");
    b.xref_trailer("/Root 1 0 R");
    std::string s = b.data;
    size_t h = s.find("3 0 obj");
    // Overwrites the blank after the 3 with one byte of another value. Nothing moves, so every
    // offset in the table stays correct, including the entry that has to lead to this header.
    s[h + 1] = '\xff';  // "3\xff" "0 obj": no header for the scan
    xref_info x;
    parse_xref(B(s), L(s), &x);
    // Without a readable table there would be no entry to rescue from, and the checks below would
    // fail for the wrong reason.
    ASSERT_EQ(1, x.xref_ok);
    Table t;
    discover_all(B(s), L(s), &x, &t.t);
    xref_release(&x);
    const objrec *r = t.num(3);
    ASSERT_TRUE(r) << table_text(t.t);
    EXPECT_EQ((int64_t)h, r->hdr_off);
    EXPECT_EQ(1, r->has_stream);
    // The declared length was confirmed, which shows that measuring also ran over the record added
    // after the scan.
    EXPECT_EQ(0, r->bad_length);
    EXPECT_EQ("payload bytes", s.substr((size_t)r->data_off, (size_t)r->data_len));
}

TEST(DiscoverAll, DuplicatesAndUpdates)
{
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [] /Count 0>>");
    // A second definition of object 2. Both stay in the table in file order, as no step of the
    // discovery merges them.
    b.obj(2, "<</Type /Pages /Kids [] /Count 0 /X 1>>");
    b.xref_trailer("/Root 1 0 R");
    std::string s = b.data;
    xref_info x;
    parse_xref(B(s), L(s), &x);
    Table t;
    discover_all(B(s), L(s), &x, &t.t);
    xref_release(&x);
    ASSERT_EQ(3, t.size());
    EXPECT_EQ(2, t[1].num);
    EXPECT_EQ(2, t[2].num);
    // The result is an index. In the order 1, 2, 2 it names the earlier of the two records, so a
    // caller that wants the newer definition has to look further.
    EXPECT_EQ(1, objvec_find(&t.t, 2));
}

// ---- Fast against plain ----------------------------------------------------

// Pieces that make the rules fire: headers, keywords whole and damaged,
// dictionary brackets, strings, comments, lengths and stray bytes.
const char *const kPieces[] = {
    "1 0 obj", "2 0 obj", "12 0 obj", "3 1 obj", "0 0 obj", "12 0 \x93obj", "7 0\x85 obj", "obj", " ", "\n",
    "\r\n", "\r", "<<", ">>", "<", ">", "(", ")", "\\", "%", "endobj", "end\xffobj", "\xe5ndob\xea", "endo",
    "stream\n", "stream\r\n", "stream", "endstream", "end\xc3tream", "\xc3nd\xc3tream", "/Length 5",
    "/Length 0", "/Length 3 0 R", "/Length 12 0 R", "/Length [2]", "/Length -1", "/Length", "abc", "hello",
    "12", "5", "R", "\x93", "\x00", "/Type/Page", "[", "]", "xref", "trailer",
};

// Joins randomly chosen pieces, so that neighbours form headers, keywords and near misses by
// chance. The generator is passed by reference and moves on, giving each round a different file
// from one fixed seed.
std::string random_file(std::mt19937 &rng, int pieces)
{
    std::string s;
    // Both bounds are inclusive, hence the - 1. The distribution's algorithm is left to the
    // standard library, so the same seed may give other files on another platform.
    std::uniform_int_distribution<size_t> pick(0, sizeof kPieces / sizeof kPieces[0] - 1);
    for (int i = 0; i < pieces; i++) {
        const char *p = kPieces[pick(rng)];
        // The piece "\x00" looks like an empty C string and would add nothing. It is the only
        // piece that starts with a zero byte, so it can stand for one such byte in the file.
        s += (*p == 0) ? std::string(1, '\0') : std::string(p);
    }
    return s;
}

TEST(FastAgainstPlain, Phases)
{
    // A fixed seed makes a failing round repeat, and the round number in the message leads back to
    // its file.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        std::string s = random_file(rng, 5 + (int)(rng() % 120));
        // A table that names a few offsets of header starts.
        FakeXref x(16);
        // Numbers from 1 to 15 fit the table of 16. The offsets are arbitrary, so most entries
        // lead into the middle of something, which the rescue has to cope with.
        for (int k = 0; k < 4; k++) {
            int64_t n = 1 + (int64_t)(rng() % 15);
            x.use(n, s.empty() ? 0 : (int64_t)(rng() % s.size()));
        }
        // Confirms about half of the damaged headers of object 12. There is one entry for 12, so a
        // later choice replaces an earlier one, and the headers passed over must stay unread.
        for (size_t p = s.find("12 0 \x93obj"); p != std::string::npos; p = s.find("12 0 \x93obj", p + 1))
            if (rng() % 2)
                x.use(12, (int64_t)p);
        Table fast, plain;
        scan_pass1(B(s), L(s), &fast.t, &x.x);
        scan_pass1_plain(B(s), L(s), &plain.t, &x.x);
        // Comparing after each phase shows which one differs first, before the next builds on its
        // records.
        ASSERT_EQ(table_text(plain.t), table_text(fast.t)) << "round " << round;
        scan_pass2(B(s), L(s), &fast.t, 0, fast.t.count);
        scan_pass2_plain(B(s), L(s), &plain.t, 0, plain.t.count);
        ASSERT_EQ(table_text(plain.t), table_text(fast.t)) << "round " << round;
        // Marks where the rescued records begin, so the second measuring covers these alone and
        // the earlier ones are not measured twice.
        int32_t from = fast.t.count;
        rescue_xref_objects(B(s), L(s), &x.x, &fast.t);
        rescue_xref_objects_plain(B(s), L(s), &x.x, &plain.t);
        scan_pass2(B(s), L(s), &fast.t, from, fast.t.count);
        scan_pass2_plain(B(s), L(s), &plain.t, from, plain.t.count);
        ASSERT_EQ(table_text(plain.t), table_text(fast.t)) << "round " << round;
    }
}

// Makes a fresh memo for every call, so no answer can depend on an earlier query.
int64_t plain_search(uint8_t kind, const char *kw, const std::string &s, int64_t q)
{
    search_memo m = memo_make(kind, kw, 1);
    return memo_first(&m, B(s), L(s), q);
}

// Gives the answer that a memo must match, found without any memory of former queries. The
// bracket, blank and tolerant "endstream" rules are written out here; the other two kinds rely on
// the library's direct searches. In the rules written out, a negative start counts as 0.
int64_t reference_search(uint8_t kind, const char *kw, const std::string &s, int64_t q)
{
    const uint8_t *b = B(s);
    int64_t n = L(s);
    switch (kind) {
    case MEMO_ENDOBJ_FLEX:
        return find_endobj_flex(b, n, q);
    case MEMO_ENDSTREAM_FLEX:
        // The tolerant rule read literally: every position in turn.
        for (int64_t j = q < 0 ? 0 : q; j + 9 <= n; j++) {
            // Up to two letters may be replaced by bytes of 0x80 or above; a wrong byte below that
            // ends the match at once. "\xc3nd\xc3tream" has two such bytes and matches, while
            // "\xc3n\xc3\xc3tream" fails at the third.
            int diff = 0, k = 0;
            for (; k < 9; k++)
                if (b[j + k] != (uint8_t)"endstream"[k] && (b[j + k] < 0x80 || ++diff > 2))
                    break;
            // k reaches 9 only if the inner loop did not break off. The keyword must also stand
            // alone, and the start and the end of the file count as boundaries.
            if (k == 9 && (j == 0 || !is_word(b[j - 1])) && (j + 9 == n || !is_word(b[j + 9])))
                return j;
        }
        return -1;
    case MEMO_KW:
        return find_kw(b, n, q, kw);
    case MEMO_DICT_CLOSE:
        for (int64_t p = q < 0 ? 0 : q; p + 1 < n; p++)
            if (b[p] == '>' && b[p + 1] == '>')
                return p;
        return -1;
    // This search never answers -1. If only blanks follow, the result is n, and a start beyond the
    // end comes back unchanged.
    default: {
        int64_t p = q < 0 ? 0 : q;
        while (p < n && is_space(b[p]))
            p++;
        return p;
    }
    }
}

// Query orders: rising, falling and random, over the same bytes.
TEST(FastAgainstPlain, Memos)
{
    std::mt19937 rng(777);
    const uint8_t kinds[] = {MEMO_ENDOBJ_FLEX, MEMO_ENDSTREAM_FLEX, MEMO_KW, MEMO_DICT_CLOSE, MEMO_NONSPACE};
    for (int round = 0; round < 400; round++) {
        std::string s = random_file(rng, 5 + (int)(rng() % 80));
        for (uint8_t kind : kinds) {
            const char *kw = kind == MEMO_KW ? (rng() % 2 ? "obj" : "endstream") : nullptr;
            for (int order = 0; order < 3; order++) {
                // One memo serves all 40 queries of an order, so later answers can draw on what
                // earlier ones left behind. Wrongly kept facts show up as a difference from the
                // reference.
                search_memo m = memo_make(kind, kw, 0);
                std::vector<int64_t> qs;
                // The starts run from -1 to two past the last byte, so both ends are overstepped.
                for (int k = 0; k < 40; k++)
                    qs.push_back((int64_t)(rng() % (s.size() + 3)) - 1);
                if (order == 0)
                    std::sort(qs.begin(), qs.end());
                // Sorting through reverse iterators gives falling starts. The third order keeps
                // the random sequence.
                if (order == 1)
                    std::sort(qs.rbegin(), qs.rend());
                for (int64_t q : qs) {
                    int64_t want = reference_search(kind, kw, s, q);
                    ASSERT_EQ(want, plain_search(kind, kw, s, q)) << "kind " << (int)kind << " start " << q;
                    ASSERT_EQ(want, memo_first(&m, B(s), L(s), q)) << "kind " << (int)kind << " start " << q;
                }
            }
        }
        for (int order = 0; order < 3; order++) {
            stream_memo m = stream_memo_make(0);
            std::vector<std::pair<int64_t, int64_t>> qs;
            for (int k = 0; k < 40; k++) {
                int64_t a = (int64_t)(rng() % (s.size() + 1));
                // The end is never before the start but often lies past the end of the file, and
                // both searches have to agree on that case too.
                int64_t e = a + (int64_t)(rng() % (s.size() + 8));
                qs.push_back({a, e});
            }
            if (order == 0)
                std::sort(qs.begin(), qs.end());
            if (order == 1)
                std::sort(qs.rbegin(), qs.rend());
            for (auto &q : qs)
                ASSERT_EQ(find_stream_kw(B(s), L(s), q.first, q.second),
                          memo_stream_kw(&m, B(s), L(s), q.first, q.second))
                    << "start " << q.first << " end " << q.second;
        }
    }
}

// Headers nested in dictionaries that stay open, close late or hide their
// brackets in strings: the walks that find where a dictionary ends are
// shared between headers, and must end where each would end alone.
TEST(FastAgainstPlain, DictionaryWalks)
{
    std::mt19937 rng(2024);
    // ">>" is listed twice so that dictionaries close more often. The position in the list
    // matters: the rare pieces have to be the last three, and the first seven are the headers,
    // "<<" and one ">>".
    const char *const pieces[] = {"1 0 obj <<", "2 0 obj\n<<", "3 0 obj <</A ", "4 0 obj \x93<<", "5 0 obj <a",
                                  "<<", ">>", ">>", "(", ")", "\\", "/A 1 ", " ", "6 0 obj (", "endobj",
                                  "stream\n", "<<>>stream\n"};
    const size_t np = sizeof pieces / sizeof pieces[0];
    for (int round = 0; round < 3000; round++) {
        std::string s;
        int n = 5 + (int)(rng() % 150);
        for (int i = 0; i < n; i++) {
            size_t k = rng() % np;
            // With 17 pieces, this concerns indexes 14 to 16. Three times out of four they are
            // replaced by one of the first seven, which leaves each a chance of about 1 in 68.
            // Frequent "endobj" or streams would end the objects before their dictionaries could
            // nest deeply.
            if (k >= np - 3 && rng() % 4)  // keep "endobj" and streams rare
                k = rng() % 7;
            s += pieces[k];
        }
        Table fast, plain;
        scan_pass1(B(s), L(s), &fast.t, nullptr);
        scan_pass1_plain(B(s), L(s), &plain.t, nullptr);
        ASSERT_EQ(table_text(plain.t), table_text(fast.t)) << "round " << round << ": " << s;
    }
}

// A truncated file: every page dictionary left open, a trailer closing one.
TEST(FastAgainstPlain, OpenDictionariesInARow)
{
    // The long run matters most: with 3000 open dictionaries the walks from all headers cover the
    // same bytes, so shared results are used heavily.
    for (int n : {1, 2, 50, 3000}) {
        std::string s = "%PDF-1.4\n";
        for (int k = 1; k <= n; k++)
            s += std::to_string(k) + " 0 obj\n<</Type/Page/Parent 2 0 R\n";
        // Seen from the last page, depth goes from 1 to 2 at the trailer's "<<", back to 1, and to
        // 0 at the extra ">>". For the page before it, the last page's own "<<" adds one level, so
        // it is still at depth 1 when the file ends.
        s += "trailer\n<</Size 3 /Root 1 0 R>>\n>>\n";
        Table fast, plain;
        scan_pass1(B(s), L(s), &fast.t, nullptr);
        scan_pass1_plain(B(s), L(s), &plain.t, nullptr);
        ASSERT_EQ(table_text(plain.t), table_text(fast.t)) << n;
        // The extra ">>" closes the last page's dictionary only; every
        // other one runs on without an "endobj" and ends at the next header.
        ASSERT_EQ(n, fast.size()) << n;
        for (int k = 0; k < n; k++)
            EXPECT_EQ(k + 1, fast[k].num) << n;
    }
}

// The keyword searches over bytes drawn from the keywords' letters, high
// bytes and boundaries, where near misses are everywhere.
TEST(FastAgainstPlain, DenseNearMisses)
{
    std::mt19937 rng(99);
    // Holds all letters of both keywords, a foreign letter, blanks and brackets as boundaries, and
    // three high bytes that the tolerant rules accept in place of a letter.
    const std::string alphabet = std::string("endobjstramx \n<>") + "\x80\xc3\xff";
    for (int round = 0; round < 2000; round++) {
        std::string s;
        // Lengths from 0 to 199, so the empty file is covered as well.
        size_t n = rng() % 200;
        for (size_t i = 0; i < n; i++)
            s += alphabet[rng() % alphabet.size()];
        for (uint8_t kind : {MEMO_ENDOBJ_FLEX, MEMO_ENDSTREAM_FLEX}) {
            search_memo m = memo_make(kind, nullptr, 0);
            for (int k = 0; k < 20; k++) {
                // Goes up to one past the end of the file, and negative starts are left to the
                // test above.
                int64_t q = (int64_t)(rng() % (s.size() + 2));
                ASSERT_EQ(reference_search(kind, nullptr, s, q), memo_first(&m, B(s), L(s), q))
                    << "kind " << (int)kind << " start " << q;
            }
        }
    }
}

// Memos whose facts are reached from below must respect the stream
// keyword's anchor: "> stream" is accepted for a start before the ">" only.
TEST(FastAgainstPlain, StreamAnchor)
{
    std::string s = "<<>>   stream\n<<>>stream\n";
    stream_memo m = stream_memo_make(0);
    // The first dictionary's last ">" is at 3 and its keyword at 7; the second pair is at 17 and
    // 18. Asking 4 before 3 and 0, and then returning to 5, 10 and 4, checks that an answer
    // remembered for a start on one side of the ">" at 3 is not handed to a start on the other.
    for (int64_t a : {4, 3, 0, 5, 2, 10, 4, 1}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(find_stream_kw(B(s), L(s), a, L(s)), memo_stream_kw(&m, B(s), L(s), a, L(s)));
    }
}

}  // namespace
