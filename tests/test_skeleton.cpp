// The document's skeleton rebuilt where damage left the pages in the file
// but cut them off from the trailer: the trailer, the catalog, the page
// tree's nodes and kids, and references that name nothing. Each case is a
// small damaged file, repaired, then read back by qpdf where it is there:
// the output must hold the pages, with the texts that show the mend.
#include <functional>

#include "testutil.h"
#include "quarvel.h"

namespace {

// Plain path operators. The data hold no "endstream" or "endobj", so damage in a case comes from
// its structure and not from this stream.
const std::string kContent = "0 0 m 99 99 l S";
// These keys name objects 4 and 9, so a build that uses page() also has to call common(), or it
// adds lost references to the damage it means to test.
const std::string kPageKeys = "/MediaBox [0 0 612 792] /Contents 4 0 R /Resources <</Font <</F1 9 0 R>>>>";

// The parent number is not checked against the objects of the file, so cases can leave it naming a
// lost node. /Type comes first and /Parent next, an order that texts such as "<</Type /Page
// /Parent 2 0 R" rely on.
std::string page(int parent, const std::string &type = "/Page")
{
    return "<</Type " + type + " /Parent " + std::to_string(parent) + " 0 R " + kPageKeys + ">>";
}

// Objects 4 (content) and 9 (a font) that every page uses.
qt::PdfBuilder &common(qt::PdfBuilder &b)
{
    // Object 9 also sets the number that a made object gets. Where nothing higher is in the file,
    // the cases expect 10 for a new node or catalog, so another common object above 9 would change
    // those texts.
    return b.stream(4, "", kContent).obj(9, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
}

// The startxref of the file pointed at its header.
std::string wrong_startxref(std::string s)
{
    // The search runs from the end, so the last startxref counts. The 10 is the length of
    // "startxref\n": with "startxref\n512\n%%EOF" the digits between p + 10 and e go and
    // "startxref\n7\n%%EOF" is left. The text has to hold such a line, since neither search result
    // is tested.
    size_t p = s.rfind("startxref\n");
    size_t e = s.find('\n', p + 10);
    return s.substr(0, p + 10) + "7" + s.substr(e);
}

// One damaged file and what its repair must give. The sign of pages selects the checks: below 0
// the written texts are sought in the error message, from 0 up in the output file.
struct Case {
    const char *name;
    std::function<std::string()> build;
    int pages;                           // pages of the output; -1 refused
    std::vector<std::string> written;    // texts the output holds (or the message)
    std::vector<std::string> absent;     // texts it must not hold
};

// The texts are compared byte for byte as substrings of the whole output, blanks and key order
// included. An absent text must therefore be narrow enough not to match an object that rightly
// stays.
const Case kCases[] = {
    {"trailer found by scanning when startxref is wrong",
     [] {
         // Object 5 has no /Type, so just the trailer's /Root marks it as the catalog.
         qt::PdfBuilder b;
         b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2)).obj(5, "<</Pages 2 0 R>>");
         return wrong_startxref(common(b).xref_trailer("/Root 5 0 R").data);
     },
     1, {"5 0 obj\n<</Pages 2 0 R>>", "/Root 5 0 R"}, {}},
    {"a cross-reference stream's /Root counts when startxref is wrong",
     [] {
         qt::PdfBuilder b;
         b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2)).obj(5, "<</Pages 2 0 R>>");
         // Written raw so that no classic trailer follows: the stream's dictionary is the one
         // place that names the root. Its data are empty, and startxref gives 9, which is not
         // where object 6 begins.
         common(b).raw("6 0 obj\n<</Type /XRef /Root 5 0 R /Size 10 /W [1 2 1] /Length 0>>\nstream\n\nendstream\n"
                       "endobj\nstartxref\n9\n%%EOF\n");
         return b.data;
     },
     1, {"/Root 5 0 R"}, {}},
    {"a /Root with /Pages is the catalog whatever its /Type",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<< /Pages 2 0 R /Type /Font >>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2));
         // A decoy: it has the right /Type, but its /Pages names object 7, which does not exist.
         // The root must stay object 1, with its /Type corrected in place.
         b.obj(8, "<</Type /Catalog /Pages 7 0 R>>");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"1 0 obj\n<< /Pages 2 0 R /Type /Catalog >>", "/Root 1 0 R"}, {"/Font >>"}},
    {"the catalog's /Pages names a missing object beside an intact tree",
     [] {
         qt::PdfBuilder b;
         // Node 2 is whole and page 3 names it as /Parent, so the change expected is one number in
         // the catalog, 7 to 2.
         b.obj(1, "<</Type /Catalog /Pages 7 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"<</Type /Catalog /Pages 2 0 R>>"}, {}},
    {"the catalog has no /Pages",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /PageMode /UseNone>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
         b.obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Pages 2 0 R"}, {}},
    {"the node is gone: a new one over the pages, in number order",
     [] {
         qt::PdfBuilder b;
         // Page 5 is put in before page 3, so file order and number order differ and the expected
         // [3 0 R 5 0 R] proves the sort. Both pages must also get the new node 10 as /Parent in
         // place of the lost 2.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(5, page(2)).obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     2, {"<</Type /Catalog /Pages 10 0 R>>", "10 0 obj\n<</Type /Pages /Kids [3 0 R 5 0 R] /Count 2>>",
         "/Parent 10 0 R"},
     {"/Parent 2 0 R"}},
    {"no catalog at all: one is made over the tree",
     [] {
         qt::PdfBuilder b;
         // The trailer's /Root 1 0 R names nothing here, so the trailer has to change along with
         // the new catalog 10.
         b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"10 0 obj\n<</Type /Catalog /Pages 2 0 R>>", "/Root 10 0 R"}, {}},
    {"a kid that is a page in all but its /Type",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
         // The page keys and the /Parent naming node 2 outweigh the wrong /Type. The absent text
         // goes on to /Parent because font object 9 rightly keeps "/Type /Font /Subtype".
         b.obj(3, page(2, "/Font"));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"<</Type /Page /Parent 2 0 R"}, {"/Type /Font /Parent"}},
    {"a kid with no page keys leaves /Kids",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [6 0 R 3 0 R] /Count 2>>");
         // Object 6 looks like a resource dictionary. Its text must be gone from the output as
         // well, not just its place in /Kids.
         b.obj(3, page(2)).obj(6, "<</Font <</F1 9 0 R>> /ProcSet [/PDF]>>");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R] /Count 1"}, {"6 0 obj"}},
    {"kids that are streams or no dictionary leave /Kids, keys or not",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
         // Of five kids one is a page: 4 and 8 are streams, 6 is a number and 7 an array. Object 8
         // has /Resources, a key pages have too, yet being a stream rules it out. Object 4 is not
         // among the absent texts, since page 3 still draws from it.
         b.obj(2, "<</Type /Pages /Kids [4 0 R 3 0 R 6 0 R 7 0 R 8 0 R] /Count 5>>").obj(3, page(2));
         b.obj(6, "44").obj(7, "[3 0 R]").stream(8, "/Type /XObject /Subtype /Form /Resources <<>>", kContent);
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R] /Count 1"}, {"6 0 obj", "7 0 obj", "8 0 obj"}},
    {"every kid with no page keys leaves /Kids, however many",
     [] {
         qt::PdfBuilder b;
         std::string kids;
         // Thirty objects, 10 to 39, and page 3 make the /Count of 31. The absent texts test the
         // first and the last of them.
         for (int n = 10; n < 40; n++) {
             b.obj(n, "<</ProcSet [/PDF] /N " + std::to_string(n) + ">>");
             kids += std::to_string(n) + " 0 R ";
         }
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [" + kids + "3 0 R] /Count 31>>");
         b.obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R] /Count 1"}, {"10 0 obj", "39 0 obj"}},
    {"a kid typed as something else whose /Parent is not the node leaves /Kids",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R 6 0 R] /Count 2>>");
         // Unlike the page typed /Font above, this kid's /Parent names page 3 and not node 2, so
         // nothing ties it to the tree as a page.
         b.obj(3, page(2)).obj(6, "<</Type /Annot /Subtype /Widget /FT /Tx /Parent 3 0 R /Rect [0 0 9 9]>>");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R] /Count 1"}, {"6 0 obj"}},
    {"kids named again that the /Count does not count are kept once, though kids that are no page fall away",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
         // The seven entries hold four different numbers, 3, 6, 5 and 7, which is the /Count of 4,
         // so the repeats were not counted. Once 6 (a number) and 7 (no object) leave, the 4 must
         // not be read as room for 3 or 5 a second time.
         b.obj(2, "<</Type /Pages /Kids [3 0 R 6 0 R 5 0 R 7 0 R 3 0 R 5 0 R 3 0 R] /Count 4>>");
         b.obj(3, page(2)).obj(5, page(2)).obj(6, "44");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     2, {"/Kids [3 0 R 5 0 R] /Count 2"}, {"6 0 obj"}},
    {"an orphan page fills the place its node's /Count claims",
     [] {
         qt::PdfBuilder b;
         // The node names itself as its first kid, which cannot be a page. That leaves kid 6 for a
         // /Count of 2, so one place is free, and page 3, whose /Parent is this node, takes it.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [2 0 R 6 0 R] /Count 2>>");
         b.obj(3, page(2)).obj(6, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     2, {"/Kids [3 0 R 6 0 R] /Count 2", "3 0 obj"}, {"2 0 R 6"}},
    {"never beyond the /Count: a page an update removed stays removed",
     [] {
         qt::PdfBuilder b;
         // The same file as in the case before except for /Count 1. Kid 6 already fills it, so
         // page 3 must stay out although its /Parent names the node.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [2 0 R 6 0 R] /Count 1>>");
         b.obj(3, page(2)).obj(6, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [6 0 R] /Count 1"}, {"3 0 obj"}},
    {"an indirect /Kids array is followed, one /Kids written",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids 6 0 R /Count 1>>").obj(3, page(2));
         b.obj(6, "[3 0 R]");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {"/Kids 6 0 R"}},
    {"an object whose value is a reference holds what it names",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page(2));
         // Object 7 holds just "6 0 R". The output must give it the dictionary itself, while the
         // trailer goes on naming 7.
         b.obj(6, "<</Producer (fixture)>>").obj(7, "6 0 R");
         return common(b).xref_trailer("/Root 1 0 R /Info 7 0 R").data;
     },
     1, {"7 0 obj\n<</Producer (fixture)>>", "/Info 7 0 R"}, {"obj\n6 0 R"}},
    {"a trailer /Root naming a missing object, no catalog and no page left: the catalog is refused first",
     [] {
         qt::PdfBuilder b;
         // Both refusals could apply, as there is no object 8 for the root and no page 3 for the
         // tree. The expected message settles which one is reported.
         b.obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(5, "<</A 2 0 R>>");
         return b.xref_trailer("/Root 8 0 R").data;
     },
     -1, {"/Root does not resolve to a kept object - refusing to emit a false-green file"}, {}},
    {"a /MediaBox naming a missing object gives the default size",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
         // The page stays in spite of its lost box, and the box is written out directly; neither a
         // null nor the reference may remain.
         b.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox 8 0 R /Contents 4 0 R>>");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/MediaBox [0 0 612 792]"}, {"/MediaBox null", "8 0 R"}},
    {"missing references in /Contents and /Annots arrays go, glued ones too",
     [] {
         qt::PdfBuilder b;
         // Neither 157 nor 53 exists. A lost reference that is a dictionary value turns into null,
         // so the key keeps a value, and the glued "R53 0 R" goes with it.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R /Outlines 157 0 R53 0 R /PageMode /UseOutlines>>");
         b.obj(2, "<</Type /Pages /Kids [3 0 R 8 0 R] /Count 2>>");
         // In arrays lost references are taken out instead: /Contents shrinks to [4 0 R] and
         // /Annots to an empty array. The same holds for kid 8 above, which brings /Count from 2
         // to 1.
         b.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [4 0 R 10 0 R] /Annots [11 0 R]>>");
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Outlines null /PageMode", "/Contents [4 0 R]", "/Annots []", "/Kids [3 0 R] /Count 1"},
     {"R53", "10 0 R", "11 0 R", "8 0 R"}},
    {"/Kids naming the one kid without its array",
     [] {
         qt::PdfBuilder b;
         // The reference leads to a page dictionary and not to an array as in the indirect case
         // above, so it becomes the single entry of a new array.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids 3 0 R /Count 1>>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {}},
    {"a document without pages whose node has no /Kids gets the empty tree",
     [] {
         qt::PdfBuilder b;
         // The document's substance is its form data, so no pages is an accepted result here. The
         // claimed /Count 1 must still drop to 0.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</XFA 5 0 R>>>>").obj(2, "<</Type /Pages /Count 1>>");
         b.stream(5, "", "<xdp:xdp/>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     0, {"/Kids []", "/Count 0"}, {"/Count 1"}},
    {"a document without pages whose catalog has no /Pages gets a new empty tree",
     [] {
         qt::PdfBuilder b;
         // The highest number is 5, so the new node is 6.
         b.obj(1, "<</Type /Catalog /AcroForm <</XFA 5 0 R>>>>").stream(5, "", "<xdp:xdp/>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     0, {"/Pages 6 0 R", "6 0 obj\n<</Type /Pages /Kids [] /Count 0>>"}, {}},
    {"a catalog whose /Pages names a lost object, no page found: refused",
     [] {
         qt::PdfBuilder b;
         // The difference from the case before is that /Pages does name a node, and it is lost.
         // Pages may have been lost with it, so the repair refuses instead of writing an empty
         // tree.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R /AcroForm <</XFA 5 0 R>>>>").stream(5, "", "<xdp:xdp/>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     -1, {"no page of the document is left in its page tree - refusing to emit a false-green file"}, {}},
    {"the rest of a damaged reference in /Kids goes, and the page its node's /Parent names comes back once",
     [] {
         qt::PdfBuilder b;
         // The byte C1 stands where the R should be, and the blank after it ends the hex escape.
         // Page 3 can return through the broken entry or through its /Parent, but must appear
         // once, and /Count falls from 3 to 1.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Count 3 /Kids [3 0 \xC1 ]>>");
         b.obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Count 1 /Kids [3 0 R]"}, {"3 0 R 3 0 R"}},
    {"a /Kids array that never closes",
     [] {
         qt::PdfBuilder b;
         // Without the "]" the array would run on over /Count and the closing ">>", so it has to
         // end at the key.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R /Count 1 >>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R] /Count 1"}, {}},
    {"the top node typed /Cat",
     [] {
         qt::PdfBuilder b;
         // The absent text is "/Cat /Kids" because "/Cat" alone would also match the catalog's
         // /Catalog.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Cat /Kids [3 0 R] /Count 1>>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {"/Cat /Kids"}},
    {"the top node without /Type and /Count",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Kids [3 0 R]>>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Type /Pages", "/Count 1"}, {}},
    {"/Pages naming an empty dictionary",
     [] {
         qt::PdfBuilder b;
         // Nothing in the node points to a page, so the /Parent of page 3 is the one link from
         // which /Kids can be refilled.
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<< >>").obj(3, page(2));
         return common(b).xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Type /Pages", "/Kids [3 0 R]", "/Count 1"}, {}},
};

// Each case is built, written, repaired and then judged by its texts, by qpdf, by the checker and
// by a second repair. EXPECT is used throughout, so a failing case does not keep the later ones
// from running.
TEST(Skeleton, RebuiltWhereThePagesSurvive)
{
    quarvel_init();
    for (const Case &c : kCases) {
        qt::TempDir dir;
        std::string in = dir.file("in.pdf"), out = dir.file("out.pdf");
        qt::write_file(in, c.build());
        int ok = quarvel_fix(in.c_str(), out.c_str());
        // Taken before the checker and the second repair call into the library again, so that it
        // belongs to this repair.
        std::string err = quarvel_last_error();
        if (c.pages < 0) {
            EXPECT_EQ(ok, 0) << c.name;
            // A refusal has to leave no output file behind, not even a partial one.
            EXPECT_FALSE(qt::file_exists(out)) << c.name;
            for (const std::string &w : c.written)
                EXPECT_NE(err.find(w), std::string::npos) << c.name << ": " << err;
            continue;
        }
        EXPECT_EQ(ok, 1) << c.name << ": " << err;
        // Without an output there is nothing to read back, and the checks below would only add
        // noise to the failure already noted.
        if (!ok)
            continue;
        std::string got = qt::read_file(out);
        for (const std::string &w : c.written)
            EXPECT_NE(got.find(w), std::string::npos) << c.name << ": wants " << w << "\n" << got;
        for (const std::string &a : c.absent)
            EXPECT_EQ(got.find(a), std::string::npos) << c.name << ": holds " << a << "\n" << got;
        // The exact page count is tested here alone. Where qpdf is not installed, a wrong number
        // of pages shows up just through the texts.
        if (qt::have_qpdf()) {
            EXPECT_EQ(qt::qpdf_walked_pages(out), c.pages) << c.name;
            qt::QpdfResult q = qt::qpdf_check(out);
            EXPECT_TRUE(q.ok) << c.name << ": " << q.output;
        }
        // What the repair writes, the checker has nothing to say about.
        if (c.pages > 0) {
            // Documents with no pages skip this, so for them validity rests on the texts and on
            // qpdf.
            std::string report = quarvel_check(out.c_str());
            EXPECT_NE(report.find("\"valid\":true"), std::string::npos) << c.name << ": " << report;
        }
        // A second repair of the output writes it again unchanged.
        std::string again = dir.file("again.pdf");
        // The first output is the input now, so a repair that keeps renumbering or rewriting its
        // own result fails here, even if each output is valid.
        EXPECT_EQ(quarvel_fix(out.c_str(), again.c_str()), 1) << c.name << ": " << quarvel_last_error();
        EXPECT_EQ(qt::read_file(again), got) << c.name;
    }
    quarvel_cleanup();
}

}  // namespace
