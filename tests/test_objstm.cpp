// Object stream expansion: containers found by their dictionaries, decoded
// (or copied when stored), their index read, members appended as records
// whose text points into the decoded data; the /N, /First and member
// limits; the buffer guesses and retries; allocation failures. Then whole
// files through the discovery, the repair and the checker.
#include <zlib.h>

#include <random>
#include <regex>

#include "testutil.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "quarvel.h"

namespace {

using qt::B;
using qt::L;

typedef std::pair<int64_t, std::string> Member;

using qt::zcompress;

// Decoded object-stream data: the index "num off num off ..." then the
// member texts one after another; *first receives the offset of the first.
std::string objstm_data(const std::vector<Member> &members, int64_t *first)
{
    std::string index, texts;
    for (const Member &m : members) {
        index += std::to_string(m.first) + " " + std::to_string(texts.size()) + " ";
        texts += m.second;
    }
    index += "\n";
    *first = (int64_t)index.size();
    return index + texts;
}

// A file built from stream objects, with the records the linear scan and
// the stream measuring would make for them, made here by hand.
struct Fixture {
    std::string bytes = "%PDF-1.5\n";
    std::vector<objrec> recs;

    // "num 0 obj <<dict>> stream payload endstream endobj"
    Fixture &stream(int64_t num, const std::string &dict, const std::string &payload)
    {
        objrec r = objrec_blank();
        r.num = num;
        r.hdr_off = L(bytes);
        bytes += std::to_string(num) + " 0 obj\n";
        r.dict_off = L(bytes);
        bytes += dict + "\n";
        r.stream_off = L(bytes);
        bytes += "stream\n";
        r.data_off = L(bytes);
        bytes += payload;
        r.data_end = L(bytes);
        r.data_len = r.data_end - r.data_off;
        r.has_stream = 1;
        bytes += "\nendstream\n";
        r.endobj_off = L(bytes);
        r.end_off = r.endobj_off + 6;
        bytes += "endobj\n";
        recs.push_back(r);
        return *this;
    }
    // A compressed object stream holding the members.
    Fixture &objstm(int64_t num, const std::vector<Member> &members, const std::string &extra = "")
    {
        int64_t first;
        std::string data = objstm_data(members, &first);
        std::string z = zcompress(data);
        return stream(num,
                      "<</Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(first) +
                          " /Filter /FlateDecode /Length " + std::to_string(z.size()) + extra + ">>",
                      z);
    }
};

struct Table {
    objvec t{};
    ~Table() { objvec_release(&t); }
    int32_t size() const { return t.count; }
    const objrec &operator[](int i) const { return t.items[i]; }
};

void expand(const Fixture &f, Table &t)
{
    for (const objrec &r : f.recs)
        objvec_push(&t.t, &r);
    extract_all_objstm(B(f.bytes), L(f.bytes), &t.t);
}

std::string body(const objrec &r) { return std::string((const char *)r.body, r.body_len); }

// The members appended after the containers, as "num:text" lines.
std::string members_of(const Table &t, int32_t from)
{
    std::string s;
    for (int32_t i = from; i < t.size(); i++)
        s += std::to_string(t[i].num) + ":" + body(t[i]) + "\n";
    return s;
}

// ---- The basic case -------------------------------------------------------

TEST(ObjStm, ThreeMembersInIndexOrder)
{
    Fixture f;
    f.objstm(1, {{10, "<</A 1>>"}, {11, "(text)"}, {12, "[1 2 3]"}});
    // The index "10 0 11 8 12 14 \n" ends at offset 17: /First 17.
    ASSERT_NE(f.bytes.find("/N 3 /First 17"), std::string::npos);
    Table t;
    expand(f, t);
    ASSERT_EQ(t.size(), 4);
    EXPECT_EQ(members_of(t, 1), "10:<</A 1>>\n11:(text)\n12:[1 2 3]\n");
    for (int i = 1; i < 4; i++) {
        const objrec &r = t[i];
        EXPECT_EQ(r.in_objstm, 1);
        EXPECT_EQ(r.gen, 0);
        EXPECT_EQ(r.hdr_off, -1);
        EXPECT_EQ(r.dict_off, -1);
        EXPECT_EQ(r.stream_off, -1);
        EXPECT_EQ(r.data_off, -1);
        EXPECT_EQ(r.data_end, -1);
        EXPECT_EQ(r.endobj_off, -1);
        EXPECT_EQ(r.end_off, -1);
        EXPECT_EQ(r.data_len, -1);
        EXPECT_EQ(r.has_stream, 0);
        EXPECT_EQ(r.refs, nullptr);
        EXPECT_EQ(r.dict_text, nullptr);
    }
    // The container stays; the members share one buffer owned by the table.
    EXPECT_EQ(t[0].num, 1);
    EXPECT_EQ(t.t.nbufs, 1);
    EXPECT_EQ(t[2].body, t[1].body + 8);
}

// ---- One row per rule ------------------------------------------------------

struct Case {
    const char *name;
    Fixture file;
    std::string members;  // expected "num:text" lines appended
};

Fixture stored(const std::string &dict_extra, const std::string &data)
{
    Fixture f;
    f.stream(1, "<</Type /ObjStm" + dict_extra + " /Length " + std::to_string(data.size()) + ">>", data);
    return f;
}

Fixture flate(const std::string &dict_extra, const std::string &data)
{
    Fixture f;
    std::string z = zcompress(data);
    f.stream(1, "<</Type /ObjStm" + dict_extra + " /Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>",
             z);
    return f;
}

std::vector<Case> cases()
{
    std::vector<Case> v;
    const std::string two = "5 0 6 4\n<<>>[1]";  // members at First 8
    v.push_back({"stored_without_filter", stored(" /N 2 /First 8", two), "5:<<>>\n6:[1]\n"});
    v.push_back({"other_filter_read_as_stored", stored(" /N 2 /First 8 /Filter /LZWDecode", two), "5:<<>>\n6:[1]\n"});
    v.push_back({"flate_in_an_array", flate(" /N 2 /First 8 /Filter [/FlateDecode]", two), "5:<<>>\n6:[1]\n"});
    v.push_back({"n_zero", stored(" /N 0 /First 8", two), ""});
    v.push_back({"n_missing", stored(" /First 8", two), ""});
    v.push_back({"n_negative", stored(" /N -2 /First 8", two), ""});
    v.push_back({"n_first_positive_occurrence", stored(" /N 0 /N 2 /First 8", two), "5:<<>>\n6:[1]\n"});
    v.push_back({"n_one_reads_one_pair", stored(" /N 1 /First 8", two), "5:<<>>[1]\n"});
    v.push_back({"n_more_than_index", stored(" /N 3 /First 8", two), ""});
    v.push_back({"first_missing", stored(" /N 2", two), ""});
    v.push_back({"first_negative_then_valid", stored(" /N 2 /First -1 /First 8", two), "5:<<>>\n6:[1]\n"});
    v.push_back({"first_zero_members_from_start", stored(" /N 1 /First 0", "7 0 "), "7:7 0 \n"});
    v.push_back({"first_beyond_data", stored(" /N 2 /First 16", two), ""});
    v.push_back({"first_at_data_end", stored(" /N 1 /First 15", two), ""});
    v.push_back({"first_inside_index", stored(" /N 2 /First 6", two), "5:4\n<<\n6:>>[1]\n"});
    v.push_back({"object_number_zero_left_out", stored(" /N 3 /First 12", "0 0 5 2 6 6\n[]<<>>[1]"),
                 "5:<<>>\n6:[1]\n"});
    v.push_back({"non_numeric_token", stored(" /N 2 /First 8", "5 0 x 4\n<<>>[1]"), ""});
    v.push_back({"minus_sign_passed_over", stored(" /N 2 /First 9", "5 0 6 -4\n<<>>[1]"), "5:<<>>\n6:[1]\n"});
    v.push_back({"descending_offsets", stored(" /N 3 /First 12", "5 4 6 0 7 2\n<<>>[1]"), "6:<<\n7:>>[1]\n"});
    v.push_back({"repeated_number", stored(" /N 2 /First 8", "5 0 5 4\n<<>>[1]"), "5:<<>>\n5:[1]\n"});
    v.push_back({"empty_member_left_out", stored(" /N 3 /First 12", "5 0 6 0 7 4\n<<>>[1]"), "6:<<>>\n7:[1]\n"});
    v.push_back({"last_member_empty", stored(" /N 2 /First 8", "5 0 6 7\n<<>>[1]"), "5:<<>>[1]\n"});
    v.push_back({"offset_past_data", stored(" /N 2 /First 8", "5 0 6 99\n<<>>[1]"), ""});
    v.push_back({"huge_offset_no_overflow", stored(" /N 2 /First 8", "5 0 6 9223372036854775807 <<>>[1]"), ""});
    v.push_back({"index_past_first_reads_on", stored(" /N 3 /First 4", "5 0 6 1 7 2"), "5:6\n6: \n7:1 7 2\n"});
    v.push_back({"objstm_name_anywhere",
                 [&] {
                     Fixture f;
                     f.stream(1, "<</Note [/ObjStm] /N 2 /First 8 /Length 15>>", two);
                     return f;
                 }(),
                 "5:<<>>\n6:[1]\n"});
    v.push_back({"objstmx_is_another_name",
                 [] {
                     Fixture f;
                     f.stream(1, "<</Type /ObjStmX /N 2 /First 8 /Length 15>>", "5 0 6 4\n<<>>[1]");
                     return f;
                 }(),
                 ""});
    {
        Fixture f;
        f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Length 15>>", two);
        f.recs[0].has_stream = 0;
        v.push_back({"stream_not_measured", f, ""});
    }
    {
        // Without a recorded stream keyword the dictionary range runs to the
        // end of the file.
        Fixture f;
        f.stream(1, "<</N 2 /First 8 /Length 15>>", two);
        f.recs[0].stream_off = -1;
        f.bytes += "% /ObjStm\n";
        v.push_back({"range_to_end_of_file", f, "5:<<>>\n6:[1]\n"});
        Fixture g;
        g.stream(1, "<</N 2 /First 8 /Length 15>>", two);
        g.bytes += "% /ObjStm\n";
        v.push_back({"name_after_stream_keyword_ignored", g, ""});
    }
    {
        Fixture f;
        f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Length 15>>", two);
        f.recs[0].data_end = f.recs[0].data_off - 1;
        v.push_back({"negative_data_length", f, ""});
    }
    v.push_back({"undecodable_stream",
                 [] {
                     Fixture f;
                     f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Filter /FlateDecode /Length 15>>",
                              "5 0 6 4\n<<>>[1]");
                     return f;
                 }(),
                 ""});
    {
        std::string z = zcompress("5 0 6 4\n<<>>[1]");
        Fixture f;
        f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Filter /FlateDecode>>", z.substr(0, z.size() - 8));
        v.push_back({"truncated_stream", f, ""});
    }
    {
        // Decoding stops at a format error; what came before is used: a
        // stored block with the index and the first member, then a block of
        // the reserved type 3.
        std::string data = "5 0 6 4\n<<>>[1";
        std::string raw = "\x78\x01";
        raw += '\x00';  // not final, stored
        raw += (char)data.size();
        raw += '\x00';
        raw += (char)~data.size();
        raw += '\xff';
        raw += data;
        raw += '\x07';  // final, type 3
        Fixture f;
        f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Filter /FlateDecode>>", raw);
        v.push_back({"partly_decoded_stream_used", f, "5:<<>>\n6:[1\n"});
    }
    {
        // Members are not containers, even with /ObjStm in their text.
        Fixture f;
        f.objstm(1, {{20, "<</Type /ObjStm /N 1 /First 4>>"}});
        v.push_back({"members_never_containers", f, "20:<</Type /ObjStm /N 1 /First 4>>\n"});
    }
    {
        Fixture f;
        f.objstm(1, {{20, "(a)"}, {21, "(b)"}});
        f.stream(2, "<</Length 3>>", "abc");
        f.objstm(3, {{30, "(c)"}, {20, "(d)"}});
        v.push_back({"containers_in_table_order", f, "20:(a)\n21:(b)\n30:(c)\n20:(d)\n"});
    }
    return v;
}

TEST(ObjStm, Rules)
{
    for (const Case &c : cases()) {
        Table t;
        expand(c.file, t);
        EXPECT_EQ(members_of(t, (int32_t)c.file.recs.size()), c.members) << c.name;
        // A buffer is kept exactly when members point into it.
        EXPECT_EQ(t.t.nbufs > 0, !c.members.empty()) << c.name;
        for (int32_t i = (int32_t)c.file.recs.size(); i < t.size(); i++) {
            EXPECT_EQ(t[i].in_objstm, 1) << c.name;
            EXPECT_EQ(t[i].gen, 0) << c.name;
        }
    }
}

// ---- Limits -----------------------------------------------------------------

std::string many_members(int64_t n, int64_t *first)
{
    std::vector<Member> m;
    for (int64_t k = 0; k < n; k++)
        m.push_back({k + 1, "1"});
    return objstm_data(m, first);
}

// No fixed count below what valid files hold: 120,000 members are read
// like 100,000. /N is bounded only by what the data can hold (four bytes
// of index a member); a larger /N reads no member that is not there.
TEST(ObjStmLimits, MembersBoundedByTheData)
{
    for (int64_t n : {100000, 100001, 120000}) {
        int64_t first;
        std::string data = many_members(n, &first);
        Fixture f = flate(" /N " + std::to_string(n) + " /First " + std::to_string(first), data);
        Table t;
        expand(f, t);
        ASSERT_EQ(t.size() - 1, n) << "N " << n;
        EXPECT_EQ(t[(int)n].num, n);
        EXPECT_EQ(body(t[(int)n]), "1");
    }
    struct Case {
        const char *name;
        std::string n;
    } cases[] = {
        {"one more than the index holds", "4"},
        {"far more than the data can hold", "4611686018427387904"},
    };
    for (const Case &c : cases) {
        int64_t first;
        std::string data = objstm_data({{7, "(a)"}, {8, "(b)"}, {9, "(c)"}}, &first);
        Fixture f = flate(" /N " + c.n + " /First " + std::to_string(first), data);
        Table t;
        expand(f, t);
        EXPECT_EQ(t.size(), 1) << c.name;  // the index is rejected whole, as before
    }
}

TEST(ObjStmLimits, MemberTextUpTo1MiB)
{
    for (int64_t len : {(int64_t)1048576, (int64_t)1048577}) {
        std::string big = "(" + std::string((size_t)len - 2, 'x') + ")";
        // The long member ends at the next offset, or at the end of the data.
        for (int last = 0; last < 2; last++) {
            std::vector<Member> m = {{3, "[0]"}};
            if (last)
                m.push_back({4, big});
            else
                m.insert(m.begin(), Member{4, big});
            int64_t first;
            std::string data = objstm_data(m, &first);
            Fixture f = flate(" /N 2 /First " + std::to_string(first), data);
            Table t;
            expand(f, t);
            std::string what = "length " + std::to_string(len) + (last ? " last" : " first");
            std::string lines = members_of(t, 1);
            if (len <= 1048576)
                EXPECT_EQ(lines, last ? "3:[0]\n4:" + big + "\n" : "4:" + big + "\n3:[0]\n") << what;
            else
                EXPECT_EQ(lines, "3:[0]\n") << what;
        }
    }
}

// ---- Buffer sizes ----------------------------------------------------------

// Members twenty times their compressed size: mostly "a" with a random
// letter now and then.
std::string twentyfold_text(size_t n)
{
    std::mt19937 g(12);
    std::string s(n, 'a');
    for (auto &c : s)
        if (g() % 100 < 3)
            c = (char)('a' + g() % 26);
    return s;
}

// The first buffer (eight times the data plus 64) is too small for data
// twenty times as large; the retry, four times that, is enough.
TEST(ObjStmBuffers, TwentyfoldDataDecodedAfterOneRetry)
{
    std::vector<Member> m = {{7, "(" + twentyfold_text(40000) + ")"}, {8, "<</K 1>>"}};
    int64_t first;
    std::string data = objstm_data(m, &first);
    std::string z = zcompress(data, 9);
    double ratio = (double)data.size() / (double)z.size();
    ASSERT_GT(ratio, 16.0);
    ASSERT_LT(ratio, 28.0);
    Fixture f = flate(" /N 2 /First " + std::to_string(first), data);
    Table t;
    for (const objrec &r : f.recs)
        objvec_push(&t.t, &r);
    qt::count_allocs_reset();
    extract_all_objstm(B(f.bytes), L(f.bytes), &t.t);
    // The table of decoded ranges, one buffer of the decoded size (measured
    // first, not guessed and retried), the two index arrays and the table's
    // list of buffers.
    EXPECT_EQ(g_alloc_count, 5u);
    ASSERT_EQ(t.size(), 3);
    EXPECT_EQ(body(t[1]), m[0].second);
    EXPECT_EQ(body(t[2]), m[1].second);

    // Without the table of decoded ranges the container is read all the
    // same; failing the buffer or an index array leaves it unread.
    for (uint64_t n = 1; n <= 4; n++) {
        Table u;
        for (const objrec &r : f.recs)
            objvec_push(&u.t, &r);
        qt::AllocFail fail(n);
        extract_all_objstm(B(f.bytes), L(f.bytes), &u.t);
        EXPECT_EQ(u.size(), n == 1 ? 3 : 1) << "allocation " << n;
        EXPECT_EQ(u.t.nbufs, n == 1 ? 1 : 0) << "allocation " << n;
    }
}

TEST(ObjStmBuffers, DataTheDecoderCannotReadAddsNothing)
{
    // A bad header: no buffer size helps.
    Fixture f;
    f.stream(1, "<</Type /ObjStm /N 1 /First 4 /Filter /FlateDecode>>", std::string("\x79\x9c\x03\x00", 4));
    Table t;
    expand(f, t);
    EXPECT_EQ(t.size(), 1);
    EXPECT_EQ(t.t.nbufs, 0);
}

// ---- Allocation failures -------------------------------------------------------

Fixture two_containers()
{
    Fixture f;
    f.objstm(1, {{10, "<</A 1>>"}, {11, "(x)"}});
    f.stream(2, "<</Type /ObjStm /N 2 /First 8 /Length 15>>", "5 0 6 4\n<<>>[1]");
    return f;
}

TEST(ObjStmAlloc, EveryFailureGivesFewerRecordsAndNoLeak)
{
    Fixture f = two_containers();
    Table full;
    expand(f, full);
    ASSERT_EQ(full.size(), 6);
    std::string all = members_of(full, 2);
    for (uint64_t n = 1; n <= 40; n++) {
        Table t;
        for (const objrec &r : f.recs)
            objvec_push(&t.t, &r);
        {
            qt::AllocFail fail(n);
            extract_all_objstm(B(f.bytes), L(f.bytes), &t.t);
        }
        std::string got = members_of(t, 2);
        EXPECT_LE(t.size(), 6) << "allocation " << n;
        // Whatever survives is a whole container's members, in order.
        EXPECT_TRUE(got == all || got == "" || got == "10:<</A 1>>\n11:(x)\n" || got == "5:<<>>\n6:[1]\n")
            << "allocation " << n << ": " << got;
        // Reading the member texts above touches their buffers: under the
        // sanitizers a record left pointing into a released buffer fails.
        EXPECT_EQ(t.t.nbufs, (got == all) ? 2 : got.empty() ? 0 : 1) << "allocation " << n;
    }
}

// The table cannot take the decoded buffer: the records pointing into it are
// removed again and the buffer is released.
TEST(ObjStmAlloc, BufferListCannotGrow)
{
    Fixture f;
    f.stream(1, "<</Type /ObjStm /N 2 /First 8 /Length 15>>", "5 0 6 4\n<<>>[1]");
    Table t;
    for (const objrec &r : f.recs)
        objvec_push(&t.t, &r);
    // Allocations: the copied data, the two index arrays, the buffer list.
    qt::AllocFail fail(4);
    extract_all_objstm(B(f.bytes), L(f.bytes), &t.t);
    EXPECT_EQ(t.size(), 1);
    EXPECT_EQ(t.t.nbufs, 0);
    EXPECT_EQ(objvec_find(&t.t, 5), -1);
}

// ---- Through the discovery -----------------------------------------------------

// A PDF 1.5 file: catalog and page tree inside an object stream, a page
// content stream as a plain object, and a cross-reference stream.
std::string compact_pdf(int pages)
{
    std::string out = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<int64_t> offs(pages + 5, -1);
    // Object numbers: 1 catalog, 2 pages, 3.. page objects (in the stream),
    // C = pages + 3 content stream, S = pages + 4 the object stream,
    // X = pages + 5 the cross-reference stream.
    int content = pages + 3, stm = pages + 4, xref = pages + 5;
    std::vector<Member> m;
    m.push_back({1, "<</Type /Catalog /Pages 2 0 R>>"});
    std::string kids;
    for (int p = 0; p < pages; p++)
        kids += std::to_string(3 + p) + " 0 R ";
    m.push_back({2, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + ">>"});
    for (int p = 0; p < pages; p++)
        m.push_back({3 + p, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                                std::to_string(content) + " 0 R>>"});
    int64_t first;
    std::string data = objstm_data(m, &first);
    std::string z = zcompress(data);

    std::string cs = "BT /F1 12 Tf 20 100 Td (Hi) Tj ET";
    int64_t content_off = (int64_t)out.size();
    out += std::to_string(content) + " 0 obj\n<</Length " + std::to_string(cs.size()) + ">>\nstream\n" + cs +
           "\nendstream\nendobj\n";
    int64_t stm_off = (int64_t)out.size();
    out += std::to_string(stm) + " 0 obj\n<</Type /ObjStm /N " + std::to_string(m.size()) + " /First " +
           std::to_string(first) + " /Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>\nstream\n" + z +
           "\nendstream\nendobj\n";

    // Cross-reference stream: /W [1 4 2], entries 0..xref.
    std::string rows;
    auto row = [&](int type, uint32_t f2, uint16_t f3) {
        rows += (char)type;
        for (int s = 24; s >= 0; s -= 8)
            rows += (char)((f2 >> s) & 0xff);
        rows += (char)(f3 >> 8);
        rows += (char)(f3 & 0xff);
    };
    int64_t xref_off = (int64_t)out.size();
    row(0, 0, 65535);
    for (int n = 1; n <= xref; n++) {
        if (n == content)
            row(1, (uint32_t)content_off, 0);
        else if (n == stm)
            row(1, (uint32_t)stm_off, 0);
        else if (n == xref)
            row(1, (uint32_t)xref_off, 0);
        else
            row(2, (uint32_t)stm, (uint16_t)(n == 1 ? 0 : n == 2 ? 1 : n - 1));
    }
    std::string zx = zcompress(rows);
    out += std::to_string(xref) + " 0 obj\n<</Type /XRef /Size " + std::to_string(xref + 1) +
           " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(zx.size()) + ">>\nstream\n" + zx +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_off) + "\n%%EOF\n";
    return out;
}

TEST(ObjStmFile, DiscoveryAppendsTheMembersAfterTheScannedObjects)
{
    std::string pdf = compact_pdf(3);
    xref_info x;
    memset(&x, 0, sizeof x);
    parse_xref(B(pdf), L(pdf), &x);
    Table t;
    discover_all(B(pdf), L(pdf), &x, &t.t);
    xref_release(&x);
    // Scanned: the content stream 6, the object stream 7, the xref stream 8;
    // then the members 1 to 5 in index order.
    ASSERT_EQ(t.size(), 8);
    EXPECT_EQ(t[0].num, 6);
    EXPECT_EQ(t[1].num, 7);
    EXPECT_EQ(t[2].num, 8);
    for (int i = 3; i < 8; i++) {
        EXPECT_EQ(t[i].num, i - 2);
        EXPECT_EQ(t[i].in_objstm, 1);
    }
    EXPECT_EQ(body(t[3]), "<</Type /Catalog /Pages 2 0 R>>");
}

}  // namespace

namespace {

// The repair writes every member as a plain object of a PDF 1.4 file with a
// classic cross-reference table; qpdf reads it back without errors and
// with the same pages; the checker counts containers and members alike.
TEST(ObjStmFile, RepairWritesMembersAsPlainObjects)
{
    QV_REQUIRE_QPDF();
    qt::TempDir d;
    std::string in = d.file("compact.pdf"), out = d.file("fixed.pdf");
    qt::write_file(in, compact_pdf(4));
    qt::QpdfResult before = qt::qpdf_check(in);
    ASSERT_TRUE(before.ok) << before.output;  // the fixture itself is sound
    ASSERT_EQ(before.pages, 4);

    quarvel_init();
    ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    std::string fixed = qt::read_file(out);
    EXPECT_EQ(fixed.rfind("%PDF-1.4", 0), 0u);
    for (int n = 1; n <= 6; n++)
        EXPECT_NE(fixed.find("\n" + std::to_string(n) + " 0 obj"), std::string::npos) << "object " << n;
    EXPECT_EQ(fixed.find("/ObjStm"), std::string::npos);
    EXPECT_NE(fixed.find("\nxref\n"), std::string::npos);
    qt::QpdfResult after = qt::qpdf_check(out);
    EXPECT_TRUE(after.ok) << after.output;
    EXPECT_EQ(after.pages, 4);

    // Scanned: the content stream, the object stream and the cross-reference
    // stream; then its six members.
    std::string report = quarvel_check(in.c_str());
    EXPECT_NE(report.find("\"objects\":9,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"pages\":4,"), std::string::npos) << report;
    quarvel_cleanup();
}

}  // namespace

namespace {

// Members that are not dictionaries come back whole: an array holding a
// dictionary (a CalRGB colour space), a number and a string. The fixture is
// a classic file that qpdf itself packs into object streams; qpdf reads the
// three values from the page of the packed file and of the repair alike.
TEST(ObjStmFile, MembersThatAreNotDictionariesComeBackWhole)
{
    QV_REQUIRE_QPDF();
    qt::TempDir d;
    std::string classic = d.file("classic.pdf"), in = d.file("packed.pdf"), out = d.file("fixed.pdf");
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /ColorSpace << /CS1 4 0 R >> "
                ">> /Rotate 5 0 R /PieceInfo << /X << /Private 6 0 R >> >> >>")
        .obj(4, "[/CalRGB << /Gamma [2.2 2.2 2.2] /WhitePoint [0.9505 1 1.089] >>]")
        .obj(5, "90")
        .obj(6, "(text)")
        .xref_trailer("/Root 1 0 R");
    qt::write_file(classic, b.data);
    ASSERT_EQ(qt::run("qpdf --object-streams=generate '" + classic + "' '" + in + "'"), 0);
    ASSERT_NE(qt::read_file(in).find("/ObjStm"), std::string::npos);

    quarvel_init();
    ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    quarvel_cleanup();

    // qpdf's text of the object that the page names after key, in file f.
    auto named = [](const std::string &f, const std::string &key) {
        std::string pages, page, obj;
        qt::run("qpdf --show-pages '" + f + "'", &pages);
        std::smatch m;
        if (!std::regex_search(pages, m, std::regex("page 1: ([0-9]+) 0 R")))
            return std::string("no page");
        qt::run("qpdf --show-object=" + m[1].str() + " '" + f + "'", &page);
        if (!std::regex_search(page, m, std::regex(key + " ([0-9]+) 0 R")))
            return std::string("no ") + key;
        qt::run("qpdf --show-object=" + m[1].str() + " '" + f + "'", &obj);
        return obj;
    };
    for (const char *key : {"/CS1", "/Rotate", "/Private"}) {
        std::string want = named(in, key);
        EXPECT_EQ(named(out, key), want) << key;
        EXPECT_EQ(want.find("no "), std::string::npos) << key;
    }
}

}  // namespace
