// Where a stream's data and an object's text end in damaged files, seen
// through whole checks and repairs: "endstream" written right after the
// last data byte, stream data that hold "endobj" (as a copy of a damaged
// file does), streams without "endstream", objects without "endobj"; and
// that a repaired file repairs into the same bytes.
#include "testutil.h"
#include "table.h"
#include "discover/discover.h"
#include "quarvel.h"

namespace {

using qt::B;
using qt::L;

const std::string kCatalog = "<</Type /Catalog /Pages 2 0 R>>";
const std::string kPages = "<</Type /Pages /Kids [3 0 R] /Count 1>>";
const std::string kPage = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R>>";

// A one-page document whose content stream 4 is written by hand: the
// text from its dictionary to its "endobj".
std::string one_page(const std::string &stream_obj, const std::string &after = "")
{
    qt::PdfBuilder b;
    b.obj(1, kCatalog).obj(2, kPages).obj(3, kPage);
    b.offsets.push_back({4, b.data.size()});
    b.raw("4 0 obj\n" + stream_obj + "\n");
    b.raw(after);
    b.xref_trailer("/Root 1 0 R");
    return b.data;
}

struct Repaired {
    int ok = 0;
    std::string out, again, msg;
};

// Repair the bytes, then repair the repair.
Repaired repair_twice(const std::string &pdf)
{
    qt::TempDir d;
    qt::write_file(d.file("in.pdf"), pdf);
    quarvel_init();
    Repaired r;
    r.ok = quarvel_fix(d.file("in.pdf").c_str(), d.file("out.pdf").c_str());
    r.msg = quarvel_last_error();
    if (!r.ok)
        return r;
    r.out = qt::read_file(d.file("out.pdf"));
    if (quarvel_fix(d.file("out.pdf").c_str(), d.file("again.pdf").c_str()))
        r.again = qt::read_file(d.file("again.pdf"));
    return r;
}

std::string check(const std::string &pdf)
{
    qt::TempDir d;
    qt::write_file(d.file("in.pdf"), pdf);
    return quarvel_check(d.file("in.pdf").c_str());
}

// The data of object num's stream in a file the repair wrote.
std::string written_data(const std::string &out, int num)
{
    size_t h = out.find("\n" + std::to_string(num) + " 0 obj\n");
    if (h == std::string::npos)
        return "<no object>";
    size_t s = out.find(">>stream\n", h);
    size_t e = out.find("\nendstream\nendobj\n", s);
    if (s == std::string::npos || e == std::string::npos)
        return "<no stream>";
    return out.substr(s + 9, e - s - 9);
}

// ---- Stream ends ----------------------------------------------------------

struct EndCase {
    const char *name;
    std::string stream_obj;  // object 4 from its dictionary to its "endobj"
    std::string after;       // what follows object 4 before the table
    const char *data;        // the data the repair writes for object 4
    bool valid;              // what the check says of the input
};

TEST(StreamExtents, WholeRepairs)
{
    const std::string draw = "0 0 m 190 190 l S";
    const EndCase cases[] = {
        {"endstream right after the last data byte",
         "<</Length 17>>\nstream\n" + draw + "endstream\nendobj", "", "0 0 m 190 190 l S", true},
        {"endstream right after the last byte, CR LF",
         "<</Length 17>>\nstream\r\n" + draw + "endstream\r\nendobj", "", "0 0 m 190 190 l S", true},
        {"data holding endobj and a header, length exact",
         "<</Length 37>>\nstream\n" + draw + "\nendobj\n9 0 obj\n<<>>endstream\nendobj", "",
         "0 0 m 190 190 l S\nendobj\n9 0 obj\n<<>>", true},
        {"no endstream, the next object's header follows", "<</Length 99>>\nstream\n" + draw, "5 0 obj\n(x)\nendobj\n",
         "0 0 m 190 190 l S", false},
        {"no endstream, the next object is a stream",
         "<</Length 99>>\nstream\n" + draw, "5 0 obj\n<</Length 1>>\nstream\nx\nendstream\nendobj\n",
         "0 0 m 190 190 l S", false},
        {"no endstream before endobj", "<</Length 99>>\nstream\n" + draw + "\nendobj", "5 0 obj\n(x)\nendobj\n",
         "0 0 m 190 190 l S", false},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pdf = one_page(c.stream_obj, c.after);
        std::string rep = check(pdf);
        EXPECT_EQ(c.valid, rep.find("\"valid\":true") != std::string::npos) << rep;
        EXPECT_EQ(rep.find("truncated stream") == std::string::npos, c.valid) << rep;
        Repaired r = repair_twice(pdf);
        ASSERT_TRUE(r.ok) << r.msg;
        EXPECT_EQ(c.data, written_data(r.out, 4));
        EXPECT_NE(r.out.find("/Length " + std::to_string(strlen(c.data))), std::string::npos) << r.out;
        EXPECT_EQ(r.out, r.again) << "a repaired file repairs into other bytes";
        std::string again = check(r.out);
        EXPECT_EQ(0u, again.find("{\"valid\":true,\"issues\":[],")) << again;
        EXPECT_NE(again.find("\"pages\":1,"), std::string::npos) << again;
    }
}

// The sample file with a truncated content stream: repairs into a file
// that checks valid and stays as it is when repaired again.
TEST(StreamExtents, TruncatedSampleIsAFixedPoint)
{
    std::string in = qt::read_file(std::string(QV_SOURCE_DIR) + "/examples/truncated-stream.pdf");
    ASSERT_FALSE(in.empty());
    Repaired r = repair_twice(in);
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.out, r.again);
    EXPECT_EQ("BT /F1 24 Tf 72 720 ", written_data(r.out, 4));
    EXPECT_NE(check(r.out).find("\"valid\":true"), std::string::npos) << check(r.out);
}

// ---- Object texts ---------------------------------------------------------

// Headers without "endobj": each record's text ends at the next header, so
// that the texts never overlap.
TEST(ObjectSpans, EndAtTheNextHeader)
{
    struct Case {
        const char *name;
        std::string body;  // object texts after the header line
        bool closed;       // the dictionaries close
    } cases[] = {
        {"bare headers and one endobj", "", false},
        {"unclosed dictionaries and one endobj", "<</Type /Page /Parent 2 0 R\n", false},
        {"closed dictionaries and one endobj", "<</A 1>>\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = "%PDF-1.4\n";
        std::vector<int64_t> heads;
        for (int k = 1; k <= 50; k++) {
            heads.push_back(L(s));
            s += std::to_string(k) + " 0 obj\n" + c.body;
        }
        s += "endobj\n";
        objvec t{};
        scan_pass1(B(s), L(s), &t, nullptr);
        scan_pass2(B(s), L(s), &t, 0, t.count);
        ASSERT_EQ(50, t.count);
        for (int32_t i = 0; i + 1 < t.count; i++) {
            // A closed dictionary ends just past its ">>" (and there is
            // nothing but a line end between it and the next header).
            int64_t want = heads[(size_t)i + 1] - (c.closed ? 1 : 0);
            EXPECT_EQ(want, t.items[i].endobj_off) << i;
        }
        EXPECT_EQ(L(s) - 7, t.items[t.count - 1].endobj_off);
        objvec_release(&t);
    }
}

// Kept whole: a header inside a string of a dictionary that closes after
// it, and a stream whose data hold a header.
TEST(ObjectSpans, HeadersInsideAnObjectDoNotEndIt)
{
    std::string s = "%PDF-1.4\n1 0 obj\n<</T (see 2 0 obj here)>>\nendobj\n"
                    "3 0 obj\n<</Length 12>>\nstream\n4 0 obj (x)\nendstream\nendobj\n";
    objvec t{};
    scan_pass1(B(s), L(s), &t, nullptr);
    scan_pass2(B(s), L(s), &t, 0, t.count);
    ASSERT_EQ(4, t.count);
    EXPECT_EQ(1, t.items[0].num);
    EXPECT_EQ((int64_t)s.find("endobj"), t.items[0].endobj_off);
    EXPECT_EQ(3, t.items[2].num);
    EXPECT_EQ(1, t.items[2].has_stream);
    EXPECT_EQ(12, t.items[2].data_len);
    EXPECT_EQ((int64_t)s.rfind("endobj"), t.items[2].endobj_off);
    objvec_release(&t);
}

// A stream keyword after the next header is that object's: an object
// without "endobj" before it does not take it.
TEST(ObjectSpans, StreamKeywordOfTheNextObject)
{
    std::string s = "%PDF-1.4\n1 0 obj\n<</A 1>>\n2 0 obj\n<</Length 3>>\nstream\nabc\nendstream\nendobj\n";
    objvec t{};
    scan_pass1(B(s), L(s), &t, nullptr);
    scan_pass2(B(s), L(s), &t, 0, t.count);
    ASSERT_EQ(2, t.count);
    EXPECT_EQ(0, t.items[0].has_stream);
    EXPECT_EQ((int64_t)s.find("2 0 obj"), t.items[0].endobj_off);
    EXPECT_EQ(1, t.items[1].has_stream);
    objvec_release(&t);
}

// The repair of many headers with almost no "endobj" writes a file of
// about the input's size, not of the square of it.
TEST(ObjectSpans, RepairOutputStaysSmall)
{
    // Each body as the text of objects 3 to 2999, none with an "endobj" of
    // its own; the page the tree names is object 3 (an open page
    // dictionary) or, where the bodies are no pages, object 3000 after them.
    for (const std::string body : {"", "<</Type /Page /Parent 2 0 R\n", "<</Length 5>>\nstream\nabcde\n"}) {
        bool pages = body.find("/Page") != std::string::npos;
        std::string s = "%PDF-1.4\n1 0 obj\n" + kCatalog + "\nendobj\n2 0 obj\n<</Type /Pages /Kids [" +
                        (pages ? "3" : "3000") + " 0 R] /Count 1>>\nendobj\n";
        for (int k = 3; k < 3000; k++)
            s += std::to_string(k) + " 0 obj\n" + body;
        s += pages ? "endobj\n" : "3000 0 obj\n<</Type /Page /Parent 2 0 R>>\nendobj\n";
        s += "trailer\n<</Root 1 0 R>>\n";
        Repaired r = repair_twice(s);
        ASSERT_TRUE(r.ok) << r.msg;
        EXPECT_LT(r.out.size(), 4 * s.size()) << body;
        EXPECT_EQ(r.out, r.again) << body;
    }
}

// A tree that names a page of which nothing is left: no page dictionary
// at all (bare headers) or a stream in its place. The repair is refused
// rather than written without pages.
TEST(ObjectSpans, TreeNamingOnlyLostPagesIsRefused)
{
    for (const std::string body : {"", "<</Length 5>>\nstream\nabcde\n"}) {
        std::string s = "%PDF-1.4\n1 0 obj\n" + kCatalog + "\nendobj\n2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n";
        for (int k = 3; k < 30; k++)
            s += std::to_string(k) + " 0 obj\n" + body;
        s += "endobj\ntrailer\n<</Root 1 0 R>>\n";
        Repaired r = repair_twice(s);
        EXPECT_FALSE(r.ok) << body;
        EXPECT_EQ(r.msg, "no page of the document is left in its page tree - refusing to emit a false-green file")
            << body;
    }
}

// Headers after the last "endobj" have no end of their own and make no
// record, but the repair writes an "endobj" after the text that holds
// them: they bound the texts before them all the same, so that the repair
// of the repair reads the same objects.
TEST(ObjectSpans, HeadersWithoutAnEndBoundTheTextsBefore)
{
    std::string s = "%PDF-1.4\n1 0 obj\n" + kCatalog + "\nendobj\n2 0 obj\n" + kPages +
                    "\nendobj\n3 0 obj\n<</Type /Page /Parent 2 0 R /K 4 0 R>>\nendobj\n"
                    "4 0 obj\n<</bj\n[5 0 R]\n5 0 obj\n[5 0 R]\n6 0 obj\n[6 0 R] >>\n"
                    "trailer\n<</Root 1 0 R>>\n";
    objvec t{};
    scan_pass1(B(s), L(s), &t, nullptr);
    ASSERT_EQ(4, t.count);
    EXPECT_EQ(4, t.items[3].num);
    EXPECT_EQ((int64_t)s.find("5 0 obj"), t.items[3].endobj_off);
    objvec_release(&t);
    Repaired r = repair_twice(s);
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(r.out, r.again);
    EXPECT_EQ(std::string::npos, r.out.find("5 0 obj")) << r.out;
}

}  // namespace
