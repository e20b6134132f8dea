// Whole repairs: damaged files built here from readable pieces, repaired
// with quarvel_fix, and read back by qpdf, an independent reader; every
// failure message of the repair with the file it must not leave behind.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <zlib.h>

#include "testutil.h"
#include "testing.h"
#include "quarvel.h"

namespace {

// ---- Fixtures ---------------------------------------------------------------

const std::string kCatalog = "<</Type /Catalog /Pages 2 0 R>>";
// /Kids and /Count agree here. Cases that drop a page from this tree also expect /Count to come
// down with it.
const std::string kPages2 = "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>";
// Cases cut and splice this text by exact pieces such as "/Parent 2 0 R " and "/MediaBox", so a
// change in its spacing turns those replacements into no-ops. Page 4 differs only in its
// /Contents.
const std::string kPage3 = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R>>";
const std::string kPage4 = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R>>";
// These are 17 bytes, which is where the "/Length 17" that the cases search for comes from. Change
// this string and those pieces must change with it.
const std::string kDraw = "0 0 m 100 100 l S";

// A sound two-page document: catalog 1, pages 2, pages 3 and 4 with
// content streams 5 and 6.
qt::PdfBuilder two_pages(const std::string &page3 = kPage3, const std::string &page4 = kPage4)
{
    // Objects are numbered 1 to 6 without a gap, so with the free entry 0 the table header reads
    // "0 7", a text the cases below look for.
    qt::PdfBuilder b;
    b.obj(1, kCatalog).obj(2, kPages2).obj(3, page3).obj(4, page4).stream(5, "", kDraw).stream(6, "", kDraw);
    return b;
}

std::string sound_two_pages() { return two_pages().xref_trailer("/Root 1 0 R").data; }

// Replaces up to max matches, from left to right. The piece must not be empty: an empty one is
// found at each position, and only max would end the loop.
std::string replace_all(std::string s, const std::string &from, const std::string &to, int max = 1 << 30)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // piece is not replaced again.
    size_t p = 0;
    for (int n = 0; n < max && (p = s.find(from, p)) != std::string::npos; n++, p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

bool has(const std::string &s, const std::string &piece) { return s.find(piece) != std::string::npos; }

// One repair call on a file in its own directory.
struct Fix {
    // Kept as a member because the tests read the input and output after the constructor has
    // returned, so the directory object has to live as long as the paths built from it.
    qt::TempDir dir;
    std::string in, out;
    int ok = 0;
    // A copy taken right after the call, since the next library call may set or clear the message
    // that quarvel_last_error returns.
    std::string err;
    // The whole repair runs in the constructor, and a test then only reads the fields. An empty
    // out_name makes the output path equal to the input path.
    explicit Fix(const std::string &pdf, const std::string &out_name = "out.pdf")
    {
        in = dir.file("in.pdf");
        out = out_name.empty() ? in : dir.file(out_name);
        qt::write_file(in, pdf);
        quarvel_init();
        // Taken after quarvel_init, so that whatever the initialisation allocates is not counted
        // as memory kept by the repair.
        int64_t live = g_alloc_live;
        ok = quarvel_fix(in.c_str(), out.c_str());
        err = quarvel_last_error();
        // The count must return to its old value on success and on failure alike, so each test
        // that uses Fix is a leak test too. It has to be EXPECT: the fatal ASSERT macros return
        // from the function and do not compile in a constructor.
        EXPECT_EQ(g_alloc_live, live) << "the repair kept memory";
    }
    std::string output() const { return qt::read_file(out); }
};

// ---- Damaged files that repair into sound ones -------------------------------

struct RepairCase {
    const char *name;
    // A function rather than a finished string, so a file is built when the loop reaches its case
    // and not while the table is initialised. One case holds over 17 MB of pixels.
    std::function<std::string()> make;
    int pages;
    // Pieces are searched byte for byte in the whole output, so they depend on the exact spacing
    // the repair writes. The empty defaults let a case leave out either list.
    std::vector<std::string> present = {};  // pieces the output must hold
    std::vector<std::string> absent = {};   // pieces it must not
};

// Appends a second version of object 3 with its own one-entry table, chained to the first table
// through /Prev. Both versions stay in the file, and the box [0 0 300 400] tells the newer one
// from the older.
std::string incremental_update()
{
    qt::PdfBuilder b = two_pages();
    b.xref_trailer("/Root 1 0 R");
    // "startxref\n" is 10 bytes long, so this is the position of the first digit of the offset.
    // The next line takes the digits up to the line end.
    size_t first_xref = b.data.rfind("startxref\n") + 10;
    std::string prev = b.data.substr(first_xref, b.data.find('\n', first_xref) - first_xref);
    // Read before the object is appended, so it is the position at which "3 0 obj" will start.
    // xoff below is taken the same way for the new table.
    size_t off = b.data.size();
    b.data += "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 5 0 R>>\nendobj\n";
    size_t xoff = b.data.size();
    char entry[32];
    // An entry of a cross-reference table is exactly 20 bytes: 10 digits, a space, 5 digits, a
    // space, the letter, a space and the newline. With the ending zero it fits in the 32 bytes.
    snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    // The section "3 1" covers one object starting at number 3. The other objects are found
    // through /Prev, while /Size stays 7 because no new number is used.
    b.data += "xref\n3 1\n" + std::string(entry) + "trailer\n<</Size 7 /Root 1 0 R /Prev " + prev +
              ">>\nstartxref\n" + std::to_string(xoff) + "\n%%EOF\n";
    return b.data;
}

// An update appended right after "%%EOF", with no line break: its catalog
// ("%%EOF1 0 obj") stands where the update's table says it does, and holds
// the form that the older catalog lacks.
std::string glued_update()
{
    qt::PdfBuilder b = two_pages();
    b.xref_trailer("/Root 1 0 R");
    b.data.pop_back();  // "%%EOF" with no line end
    size_t first_xref = b.data.rfind("startxref\n") + 10;
    std::string prev = b.data.substr(first_xref, b.data.find('\n', first_xref) - first_xref);
    size_t off1 = b.data.size();
    b.data += "1 0 obj\n<</Type /Catalog /Pages 2 0 R /AcroForm 7 0 R>>\nendobj\n";
    size_t off7 = b.data.size();
    b.data += "7 0 obj\n<</Fields []>>\nendobj\n";
    size_t xoff = b.data.size();
    char e1[32], e7[32];
    snprintf(e1, sizeof e1, "%010zu 00000 n \n", off1);
    snprintf(e7, sizeof e7, "%010zu 00000 n \n", off7);
    b.data += "xref\n1 1\n" + std::string(e1) + "7 1\n" + e7 + "trailer\n<</Size 8 /Root 1 0 R /Prev " + prev +
              ">>\nstartxref\n" + std::to_string(xoff) + "\n%%EOF\n";
    return b.data;
}

const std::vector<RepairCase> kRepairs = {
    {"sound file", sound_two_pages, 2, {"%PDF-1.4\n", "/Root 1 0 R"}},
    {"broken xref entries",
     [] { return replace_all(sound_two_pages(), " 00000 n ", " 00000 x "); }, 2},
    {"xref keyword damaged",
     [] { return replace_all(sound_two_pages(), "xref\n0 7", "xrfe\n0 7"); }, 2},
    {"missing xref and trailer",
     [] {
         std::string s = sound_two_pages();
         // Cuts off table, trailer and startxref together. The /Root expected in the output
         // therefore has to come from finding the catalog among the objects.
         return s.substr(0, s.find("xref\n0 7"));
     },
     2, {"/Root 1 0 R"}},
    {"offsets shifted by inserted bytes",
     [] {
         std::string s = sound_two_pages();
         // The inserted line is a PDF comment, so it changes no object. It is 42 bytes long and
         // stands before object 1, so the recorded offsets of all six objects and of the table are
         // 42 too small.
         return s.insert(s.find("1 0 obj"), "% forty-two bytes of something inserted..\n");
     },
     2},
    {"wrong /Length",
     [] { return replace_all(sound_two_pages(), "/Length 17", "/Length 999", 1); }, 2, {"/Length 17>>"},
     {"/Length 999"}},
    {"/Length with a malformed value before 0 R",
     [] { return replace_all(sound_two_pages(), "/Length 17", "/Length = 0 R", 1); }, 2, {"/Length 17>>"},
     {"17 0 R", "= 0"}},
    {"/Length as a real number",
     [] { return replace_all(sound_two_pages(), "/Length 17", "/Length 17.0", 1); }, 2, {"/Length 17>>"},
     {".0"}},
    {"truncated final stream",
     [] {
         std::string s = sound_two_pages();
         // The search for the drawing starts at object 6 because object 5 holds the same bytes.
         // What is cut away includes endstream, endobj, the table and the trailer, so the stream's
         // /Length of 17 promises more than the 6 bytes left.
         return s.substr(0, s.find(kDraw, s.find("6 0 obj")) + 6);  // "0 0 m " and the end
     },
     2},
    {"damaged endobj and endstream keywords",
     [] {
         // One byte is exchanged for one byte, so the offsets in the table stay right and only the
         // keywords are damaged. The literals are split because a hex escape takes every hex digit
         // after it: "\xffbj" would swallow the b.
         std::string s = replace_all(sound_two_pages(), "endobj", "end\xff" "bj", 3);
         return replace_all(s, "endstream", "endst\xe5" "eam", 1);
     },
     2},
    {"binary garbage in a page dictionary",
     [] { return sound_two_pages().replace(sound_two_pages().find("/Parent 2 0 R"), 0, "\x80\xff\xfe\x80 "); },
     2},
    // Garbage bytes restored to printable text between two entries: the
    // run at key position goes, so readers see no stray key.
    {"printable garbage between page entries",
     [] {
         // The garbage goes into the page texts before the file is put together, so the table is
         // built over the damaged text and the dictionaries are the only thing wrong.
         return two_pages(replace_all(kPage3, "/Parent 2 0 R ", "/Parent 2 0 R 7:;\xa0W "),
                          replace_all(kPage4, "/MediaBox", "(junk) } x /MediaBox"))
             .xref_trailer("/Root 1 0 R")
             .data;
     },
     2, {"/Parent 2 0 R/MediaBox", "/Parent 2 0 R/MediaBox [0 0 612 792] /Contents 6 0 R"}, {"7:;", "junk"}},
    // The catalog names the page instead of the root of its tree: readers
    // that start at /Pages find a page there.
    {"catalog /Pages naming a page",
     [] {
         // Number 4 is left out because the shared page text names its content stream as 5 0 R.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 3 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, kPage3)
             .stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Type /Catalog /Pages 2 0 R>>"}, {"/Pages 3 0 R"}},
    {"inverted bytes in key names",
     [] {
         // An inverted byte is the complement of the original: "/" is 0x2F and becomes 0xD0, "T"
         // is 0x54 and becomes 0xAB. The lengths stay the same, so no offset moves. The first
         // replacement hits both pages, the second only the root of the page tree.
         std::string s = sound_two_pages();
         s = replace_all(s, "/Type /Page /Parent", "/Type /Page \xD0Parent");
         return replace_all(s, "/Type /Pages", "/\xAB\x86\x8F\x9A /Pages");
     },
     2},
    {"/Kids naming a missing page",
     [] {
         // Object 9 does not exist. Its entry has to go from /Kids, and a /Count left at 2 would
         // not match the one page that remains.
         qt::PdfBuilder b;
         b.obj(1, kCatalog).obj(2, "<</Type /Pages /Kids [3 0 R 9 0 R] /Count 2>>").obj(3, kPage3).stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R]"}, {"9 0 R"}},
    // The tree names only a missing object while the page points up to it:
    // the page goes back under its node instead of a tree without pages.
    {"/Kids naming only a missing object, the page pointing up",
     [] {
         // What saves this page is its /Parent, which names the existing node 2. In the failure
         // table a similar file, whose page names a missing parent, is refused.
         qt::PdfBuilder b;
         b.obj(1, kCatalog).obj(2, "<</Type /Pages /Kids [9 0 R] /Count 1>>").obj(3, kPage3).stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Kids [3 0 R]", "/Count 1", "5 0 obj"}, {"9 0 R"}},
    {"incremental update: the appended object wins", incremental_update, 2, {"[0 0 300 400]"}},
    {"update glued to the %%EOF before it", glued_update, 2, {"/AcroForm 7 0 R", "7 0 obj"}},
    {"unreferenced leftovers dropped",
     [] {
         qt::PdfBuilder b = two_pages();
         // Object 8 is named, but only by 7, which nothing names. Dropping has to be followed
         // through: once 7 is gone, 8 has no user left and goes too.
         b.obj(7, "<</Orphan 8 0 R>>").obj(8, "<</Leaf 1>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     2, {}, {"7 0 obj", "8 0 obj"}},
    // An indirect array (a /Contents array, an /Annots array) has no
    // dictionary but still names the objects it holds.
    {"objects named only by an indirect array survive",
     [] {
         // Streams 5 and 6 are named only inside array 4, and the annotation 9 only inside array
         // 8. If references in arrays did not count, all three would be dropped as unused and the
         // page would lose its drawing.
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots 8 0 R>>")
             .obj(4, "[5 0 R 6 0 R]")
             .stream(5, "", "0 0 m")
             .stream(6, "", "100 100 l S")
             .obj(8, "[9 0 R]")
             .obj(9, "<</Type /Annot /Subtype /Square /Rect [0 0 10 10]>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"4 0 obj", "5 0 obj", "6 0 obj", "8 0 obj", "9 0 obj"}},
    // A stream longer than the sanitizer's limit still has its dictionary.
    {"large image keeps its soft mask",
     [] {
         // The pixels take 2048 * 2900 * 3 = 17817600 bytes, matching the width, height and three
         // 8-bit colours in the dictionary. Mask 6 is named only there, so if the dictionary were
         // passed over along with the long data, the mask would be dropped as unused.
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                     " /Resources <</XObject <</Im1 5 0 R>>>>>>")
             .stream(4, "", "q 612 0 0 792 0 0 cm /Im1 Do Q")
             .stream(5, "/Type /XObject /Subtype /Image /Width 2048 /Height 2900 /BitsPerComponent 8"
                        " /ColorSpace /DeviceRGB /SMask 6 0 R",
                     std::string(2048u * 2900u * 3u, '\x7f'))
             .stream(6, "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8"
                        " /ColorSpace /DeviceGray",
                     "x");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"6 0 obj", "/SMask 6 0 R"}},
    // A trailer /Root naming a page would make the catalog look unused.
    {"trailer /Root naming a page",
     [] { return two_pages().xref_trailer("/Root 3 0 R").data; }, 2, {"/Root 1 0 R"}, {"/Root 3 0 R"}},
    // A name ends at any delimiter: "/Type/Catalog/Lang" names the catalog,
    // the only way to find it when the trailer cannot be read.
    {"compact catalog, startxref past the end of the file",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>")
             .obj(2, "<</Type/Pages/Kids[1 0 R]/Count 1>>")
             .obj(3, "<</Type/Catalog/Lang(en)/Pages 2 0 R>>")
             .xref_trailer("/Root 3 0 R");
         // Only the number after the last startxref is replaced. The table and trailer are still
         // in the file, but 99999 lies far behind its end and does not lead to them.
         size_t at = b.data.rfind("startxref\n") + 10;
         return b.data.substr(0, at) + "99999\n%%EOF\n";
     },
     1, {"/Root 3 0 R", "/Type/Catalog"}},
    // The trailer (naming the newer catalog) cannot be reached from a
    // startxref past the end and a broken table: the catalog is searched
    // for, and of two the one that an update appended last holds the
    // document, 30 pages; the older catalog names 22 of them.
    {"two catalogs, trailer and xref damaged",
     [] {
         qt::PdfBuilder b;
         std::string old_kids, new_kids;
         // Numbers 10 to 31 are the 22 pages of the older tree, 32 to 39 the 8 that the update
         // adds. The page count thus shows which catalog was chosen: 22 or 30.
         for (int p = 10; p < 40; p++)
             (p < 32 ? old_kids : new_kids) += std::to_string(p) + " 0 R ";
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [" + old_kids + "] /Count 22>>");
         for (int p = 10; p < 32; p++)
             b.obj(p, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>>");
         // The newer tree lists all 30 pages, although the 22 old ones still say /Parent 2 0 R, as
         // they were written before node 101 existed.
         b.obj(100, "<</Type /Catalog /Pages 101 0 R>>")
             .obj(101, "<</Type /Pages /Kids [" + old_kids + new_kids + "] /Count 30>>");
         for (int p = 32; p < 40; p++)
             b.obj(p, "<</Type /Page /Parent 101 0 R /MediaBox [0 0 200 200]>>");
         // The end of the file is written by hand, because the table has to be unreadable while
         // the trailer text behind it still looks whole.
         return b.data + "xref\n0 1\ngarbage\ntrailer\n<</Size 102 /Root 100 0 R>>\nstartxref\n99999\n%%EOF\n";
     },
     30, {"/Root 100 0 R"}},
    {"trailer /Info naming a missing object",
     [] { return two_pages().xref_trailer("/Root 1 0 R /Info 12 0 R").data; }, 2, {}, {"/Info"}},
    {"trailer /Info kept",
     [] {
         // Nothing but the trailer names object 7, so a reference from there must count as a use,
         // or the prune would take the object away.
         qt::PdfBuilder b = two_pages();
         b.obj(7, "<</Producer (test)>>");
         return b.xref_trailer("/Root 1 0 R /Info 7 0 R").data;
     },
     2, {"/Info 7 0 R", "7 0 obj"}},
    {"/Encrypt null is no encryption",
     [] { return two_pages().xref_trailer("/Root 1 0 R /Encrypt null").data; }, 2},
    {"/EncryptMetadata alone is no encryption",
     [] {
         qt::PdfBuilder b = two_pages();
         // The key starts with the same bytes as /Encrypt, so the search for encryption has to
         // compare the whole name. Naming the object as /Info keeps it in use.
         b.obj(7, "<</EncryptMetadata true>>");
         return b.xref_trailer("/Root 1 0 R /Info 7 0 R").data;
     },
     2},
    // A dead page dictionary that only its parent names is dropped with
    // what only it used; the parent's /Kids and /Count follow.
    {"dead page named only by its parent",
     [] { return two_pages(kPage3, "<</X <4G>>> /Contents 6 0 R").xref_trailer("/Root 1 0 R").data; }, 1,
     {"/Kids [3 0 R]", "/Count 1", "5 0 obj"}, {"4 0 obj", "6 0 obj", "<4G>"}},
    // A dead dictionary read entry by entry: the entry whose value cannot
    // be read goes, the page and what it names stay.
    {"dead page keeps its readable entries",
     [] {
         // "G" is not a hex digit, so <4G> is no valid hex string and the dictionary cannot be
         // written as sound PDF. Page 4 goes, stream 6 goes as its only user is gone, and /Count
         // falls from 2 to 1.
         return two_pages(kPage3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /X <4G>>>")
             .xref_trailer("/Root 1 0 R")
             .data;
     },
     2, {"/Kids [3 0 R 4 0 R]", "/Contents 6 0 R", "6 0 obj"}, {"<4G>"}},
    {"string opened by garbage in a page named by an annotation",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, kPages2)
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots [7 0 R]>>")
             .obj(4, "<</Type /Page /Parent 2 0 R /T (x /MediaBox [0 0 300 300] /Contents 6 0 R>>")
             .stream(5, "", kDraw)
             .stream(6, "", kDraw)
             .obj(7, "<</Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [4 0 R /Fit]>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     2, {"/MediaBox [0 0 300 300] /Contents 6 0 R", "/Dest [4 0 R /Fit]"}, {"(x"}},
    {"dead catalog over a sound page tree keeps its entries",
     [] {
         qt::PdfBuilder b = two_pages();
         b.data = replace_all(b.data, kCatalog, "<</Type /Catalog /Pages 2 0 R /X <4G>>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     2, {"<</Type /Catalog /Pages 2 0 R>>"}, {"<4G>"}},
    // A key written twice: the last entry is the one written, and what only
    // the earlier one named is not written either (the repair of the
    // output would drop it).
    {"a key written twice in the catalog",
     [] {
         qt::PdfBuilder b = two_pages();
         b.obj(7, "<</Fields []>>").obj(8, "<</Fields [] /DA (/Helv 0 Tf 0 g)>>");
         b.data = replace_all(b.data, kCatalog,
                              "<</Type /Catalog /Pages 2 0 R /AcroForm 7 0 R /PageMode /UseOutlines /AcroForm 8 0 R "
                              "/PageMode /UseNone>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     2, {"<</Type /Catalog /Pages 2 0 R /AcroForm 8 0 R /PageMode /UseNone>>", "8 0 obj"}, {"7 0 obj", "UseOutlines"}},
    // A key that lost its "/" in a font resource dictionary.
    {"a bare word as a font key",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
                     "/Resources <</Font <<F1 8 0 R>>>>>>")
             .stream(5, "", "BT /F1 12 Tf (x) Tj ET")
             .obj(8, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"/Font <</F1 8 0 R>>", "8 0 obj"}},
    // What survives of a dead catalog alone is a catalog without pages,
    // written as a sound one is: with an empty tree.
    {"dead catalog alone keeps its /Type",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /X <4G>>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     0, {"/Type /Catalog", "/Kids [] /Count 0"}, {"<4G>"}},
    {"dead font named by a resource dictionary",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
                     "/Resources <</Font <</F1 8 0 R>>>>>>")
             .stream(5, "", "BT /F1 12 Tf (x) Tj ET")
             .obj(8, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode <4G>>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"8 0 obj\n<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>"}, {"<4G>"}},
};

// Three things are compared for each row: the library reports success with an empty message, qpdf
// accepts the file and counts the pages, and the pieces are there or gone. qpdf alone would accept
// a sound file that had lost content.
TEST(RepairE2E, DamagedFilesRepairIntoSoundOnes)
{
    QV_REQUIRE_QPDF();
    for (const RepairCase &c : kRepairs) {
        Fix f(c.make());
        // Fatal, since without an output the checks below would say nothing. It ends the whole
        // test, so rows after a failing one do not run.
        ASSERT_EQ(f.ok, 1) << c.name << ": " << f.err;
        EXPECT_EQ(f.err, "") << c.name;
        qt::QpdfResult q = qt::qpdf_check(f.out);
        EXPECT_TRUE(q.ok) << c.name << ":\n" << q.output;
        EXPECT_EQ(q.pages, c.pages) << c.name;
        std::string out = f.output();
        for (const std::string &p : c.present)
            EXPECT_TRUE(has(out, p)) << c.name << ": missing " << p;
        for (const std::string &p : c.absent)
            EXPECT_FALSE(has(out, p)) << c.name << ": still holds " << p;
    }
}

// The checker reads the glued header too: every entry of the update's
// table names an object that starts there.
TEST(RepairE2E, GluedUpdateIsNoBrokenXref)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, glued_update());
    std::string report = quarvel_check(in.c_str());
    EXPECT_FALSE(has(report, "broken xref")) << report;
    EXPECT_FALSE(has(report, "points nowhere")) << report;
}

// Both entry points get the same damaged input and must write the same bytes. This also means that
// nothing in the output may depend on the output path or on the time of the run.
TEST(RepairE2E, RebuildXrefIsTheSameRepair)
{
    QV_REQUIRE_QPDF();
    qt::TempDir d;
    std::string in = d.file("in.pdf"), a = d.file("a.pdf"), b = d.file("b.pdf");
    qt::write_file(in, replace_all(sound_two_pages(), " 00000 n ", " 00000 x "));
    quarvel_init();
    ASSERT_EQ(quarvel_fix(in.c_str(), a.c_str()), 1);
    ASSERT_EQ(quarvel_rebuild_xref(in.c_str(), b.c_str()), 1);
    EXPECT_EQ(qt::read_file(a), qt::read_file(b));
}

// The input is read whole before the output is opened.
TEST(RepairE2E, OutputMayReplaceTheInput)
{
    QV_REQUIRE_QPDF();
    std::string damaged = replace_all(sound_two_pages(), "/Length 17", "/Length 999", 1);
    // The empty name makes Fix pass one path as both input and output.
    Fix f(damaged, "");
    ASSERT_EQ(f.ok, 1) << f.err;
    std::string out = f.output();
    // Without this, a call that reported success but wrote nothing would leave the damaged input
    // in place, and the comparison by pieces alone would be weaker.
    EXPECT_NE(out, damaged);
    EXPECT_TRUE(has(out, "/Length 17>>"));
    qt::QpdfResult q = qt::qpdf_check(f.out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 2);
}

// Page trees that readers walk differently from a naive reading of /Kids:
// pages written directly inside the array, a page named again and again, a
// node naming itself glued to its last page. The repaired file holds each
// page once, under a /Parent that names its node.
// A file that names objects it does not hold (a font, the page's /Parent
// of an older tree, an annotation list member) repairs into one that the
// checker calls valid: the dictionary values read as null and are written
// so, and a repair of the repair gives the same bytes.
TEST(RepairE2E, ValuesNamingMissingObjectsAreWrittenAsNull)
{
    // Objects 6, 7 and 9 do not exist. They are named at three depths: directly in the page, and
    // in the font and image dictionaries nested in its resources.
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R /Lang (en)>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources <</Font <</F1 9 0 R>> "
                "/XObject <</Im1 7 0 R>>>> /StructParents 0 /Group 6 0 R>>");
    Fix f(b.xref_trailer("/Root 1 0 R").data);
    ASSERT_EQ(f.ok, 1) << f.err;
    std::string out = f.output();
    // The key stays and its value becomes null, which in PDF means the same as a reference to a
    // missing object.
    EXPECT_TRUE(has(out, "<</F1 null>>")) << out;
    EXPECT_TRUE(has(out, "<</Im1 null>>")) << out;
    EXPECT_TRUE(has(out, "/Group null>>")) << out;
    std::string report = quarvel_check(f.out.c_str());
    EXPECT_NE(report.find("\"valid\":true"), std::string::npos) << report;
    // The output becomes the input of a second repair. Equal bytes show that the first one reached
    // a state in which nothing is left to change.
    Fix again(out);
    ASSERT_EQ(again.ok, 1) << again.err;
    EXPECT_EQ(again.output(), out);
}

TEST(RepairE2E, PageTreeKidsAsReadersReadThem)
{
    QV_REQUIRE_QPDF();
    // Resources name font 9, so the font stays in use only as long as a page that names it is
    // kept, whether that page is an object or is written inside /Kids.
    const std::string page = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources <</Font <</F1 9 0 R>>>>>>";
    const std::string font = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>";
    struct Case {
        const char *name;
        // The whole array with its brackets, put as it is behind /Kids. The node says /Count 4 in
        // each case, which is wrong for the one with two pages.
        std::string kids;
        int pages;
        std::string present;
    } cases[] = {
        {"two pages written inside /Kids", "[" + page + " " + page + "]", 2, "/Parent 2 0 R /MediaBox"},
        {"a page named four times among four", "[3 0 R 4 0 R 3 0 R 5 0 R 3 0 R 6 0 R 3 0 R]", 4,
         "/Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4"},
        {"the node itself glued to the fourth page", "[3 0 R 4 0 R 5 0 R 6 0 R2 0 R]", 4,
         "/Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4"},
    };
    for (const Case &c : cases) {
        qt::PdfBuilder b;
        b.obj(1, kCatalog).obj(2, "<</Type /Pages /Kids " + c.kids + " /Count 4>>");
        // The character after the opening bracket tells the two forms apart: "<" begins a page
        // dictionary written in place, and then there are no objects 3 to 6. Otherwise it is the
        // number of a reference, and the four pages are added.
        if (c.kids[1] != '<')
            for (int n = 3; n <= 6; n++)
                b.obj(n, page);
        b.obj(9, font);
        Fix f(b.xref_trailer("/Root 1 0 R").data);
        ASSERT_EQ(f.ok, 1) << c.name << ": " << f.err;
        std::string out = f.output();
        // The number of pages met by walking the tree. For "3 4 3 5 3 6 3" the seven entries must
        // shrink to four, each page at its first place.
        EXPECT_EQ(qt::qpdf_walked_pages(f.out), c.pages) << c.name;
        EXPECT_TRUE(has(out, c.present)) << c.name << ":\n" << out;
        // Turning a page written in place into an object of its own rewrites its /Parent, and
        // these two patterns catch a key left without its value.
        EXPECT_FALSE(has(out, "/Parent>>") || has(out, "/Parent /")) << c.name << ": a cut /Parent";
        EXPECT_TRUE(has(out, "9 0 obj")) << c.name << ": the font";
    }
}

TEST(RepairE2E, SuccessClearsAnEarlierError)
{
    // The first call must fail, so that there is a message for the second one to clear. It fails
    // on the missing input, before any output is opened.
    quarvel_init();
    EXPECT_EQ(quarvel_fix("/nonexistent/in.pdf", "/tmp/never.pdf"), 0);
    EXPECT_STRNE(quarvel_last_error(), "");
    Fix f(sound_two_pages());
    EXPECT_EQ(f.ok, 1);
    EXPECT_STREQ(quarvel_last_error(), "");
}

// ---- Object streams ------------------------------------------------------------

// An object stream (ISO 32000, 7.5.7) holding the given members, compressed.
void add_objstm(qt::PdfBuilder &b, int num, const std::vector<std::pair<int, std::string>> &members)
{
    // An object stream starts with pairs of object number and offset, and the objects follow.
    // /First is the length of the pairs, and the offsets count from there.
    std::string index, body;
    for (auto &m : members) {
        // The offset is the size of the body before the member is added. For the first case below,
        // the catalog takes 31 bytes and a newline, the page node 39 and a newline, so the index
        // is "1 0 2 32 3 72 " and /First is 14.
        index += std::to_string(m.first) + " " + std::to_string(body.size()) + " ";
        body += m.second + "\n";
    }
    std::string plain = index + body;
    // compressBound gives the largest size the result can have. compress2 takes n as the room
    // available and sets it to the bytes really written.
    uLongf n = compressBound(plain.size());
    std::string z(n, '\0');
    // ASSERT can stand here because the function returns void. A failure leaves only this
    // function: the caller goes on to build its file without the container.
    ASSERT_EQ(compress2((Bytef *)z.data(), &n, (const Bytef *)plain.data(), plain.size(), 9), Z_OK);
    // Without this cut, the unused zero bytes at the end of the buffer would be written as stream
    // data.
    z.resize(n);
    b.stream(num,
             "/Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(index.size()) +
                 " /Filter /FlateDecode",
             z);
}

// Same page as kPage3 except for the box, so the box found in the output shows which of two copies
// of object 3 was taken.
const std::string kSmallPage = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents 5 0 R>>";

struct ObjstmCase {
    const char *name;
    std::function<std::string()> make;
    int pages;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

const std::vector<ObjstmCase> kObjstm = {
    {"members written as plain objects, the container dropped",
     [] {
         qt::PdfBuilder b;
         // The catalog, the page node and the page exist only in compressed form, so everything
         // but the drawing has to be unpacked before the tree can be followed.
         add_objstm(b, 10, {{1, kCatalog}, {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {3, kPage3}});
         b.stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"1 0 obj", "2 0 obj", "3 0 obj", "/Type /Catalog"}, {"10 0 obj", "/ObjStm"}},
    {"a plain object beats a member of a later stream",
     [] {
         qt::PdfBuilder b;
         // The plain copy stands before the stream in the file and still wins, so between a plain
         // object and a member it is the kind that decides, not the position.
         b.obj(1, kCatalog).obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, kSmallPage);
         add_objstm(b, 10, {{3, kPage3}});
         b.stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"[0 0 300 400]"}, {"[0 0 612 792]"}},
    {"of two streams holding one object the later wins",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog).obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
         // Both copies are members here, so the order of the streams decides, and the small page
         // in stream 11 replaces the one in 10.
         add_objstm(b, 10, {{3, kPage3}});
         add_objstm(b, 11, {{3, kSmallPage}});
         b.stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1, {"[0 0 300 400]"}, {"[0 0 612 792]"}},
    {"members that are no dictionaries written whole",
     [] {
         qt::PdfBuilder b;
         // Objects 6, 7 and 8 are an array, an array of two dictionaries and a string that
         // contains << and >>. Taking just the part from the first << to its >> would lose the
         // array brackets, the second annotation and the tail of the string. The page names all
         // three, so none is pruned as unused.
         add_objstm(b, 10,
                    {{1, kCatalog},
                     {2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
                     {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots 7 0 R "
                         "/Resources <</ColorSpace <</CS1 6 0 R>>>> /X 8 0 R>>"},
                     {6, "[/CalRGB <</Gamma [2.2 2.2 2.2] /WhitePoint [0.9505 1 1.089]>>]"},
                     {7, "[<</Type /Annot /Subtype /Square /Rect [0 0 1 1]>> <</Type /Annot /Subtype /Square "
                         "/Rect [1 1 2 2]>>]"},
                     {8, "(<<not a dictionary>> tail)"}});
         b.stream(5, "", kDraw);
         return b.xref_trailer("/Root 1 0 R").data;
     },
     1,
     {"[/CalRGB <</Gamma [2.2 2.2 2.2] /WhitePoint [0.9505 1 1.089]>>]",
      "/Rect [0 0 1 1]>> <</Type /Annot /Subtype /Square /Rect [1 1 2 2]>>]", "(<<not a dictionary>> tail)"},
     {}},
};

TEST(RepairE2E, ObjectStreams)
{
    QV_REQUIRE_QPDF();
    for (const ObjstmCase &c : kObjstm) {
        Fix f(c.make());
        ASSERT_EQ(f.ok, 1) << c.name << ": " << f.err;
        qt::QpdfResult q = qt::qpdf_check(f.out);
        EXPECT_TRUE(q.ok) << c.name << ":\n" << q.output;
        EXPECT_EQ(q.pages, c.pages) << c.name;
        std::string out = f.output();
        for (const std::string &p : c.present)
            EXPECT_TRUE(has(out, p)) << c.name << ": missing " << p;
        for (const std::string &p : c.absent)
            EXPECT_FALSE(has(out, p)) << c.name << ": still holds " << p;
    }
}

// Page sizes that a reader takes from the page, an ancestor or an indirect
// array come back as they were: qpdf reads the same objects before and
// after, and no page gets the default box.
TEST(RepairE2E, MediaBoxesKeptAsReadersReadThem)
{
    QV_REQUIRE_QPDF();
    qt::PdfBuilder b;
    // Page 3 inherits the box of node 2, written over several lines, page 4 takes its box from
    // array 6, and page 7 has its own with fractions. None equals [0 0 612 792], so that text in
    // the output can only have been put in by the repair.
    b.obj(1, kCatalog)
        .obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R 7 0 R] /Count 3 /MediaBox [\n  0\n  0\n  595\n  842\n]>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /Contents 5 0 R>>")
        .obj(4, "<</Type /Page /Parent 2 0 R /Contents 5 0 R /MediaBox 6 0 R>>")
        .obj(6, "[0 0 595.275591 841.889764]")
        .obj(7, "<</Type /Page /Parent 2 0 R /Contents 5 0 R /MediaBox [124.582673 267.023621 487.417328 524.97638]>>")
        .stream(5, "", kDraw);
    std::string pdf = b.xref_trailer("/Root 1 0 R").data;
    Fix f(pdf);
    ASSERT_EQ(f.ok, 1) << f.err;
    EXPECT_FALSE(has(f.output(), "[0 0 612 792]"));
    // These are the objects that hold a box or depend on one. The same number is asked of both
    // files, so the repair has to keep the object numbers. What is compared is qpdf's own print of
    // each object, not the raw bytes.
    for (int n : {2, 3, 4, 6, 7}) {
        std::string a, o;
        qt::run("qpdf --show-object=" + std::to_string(n) + " '" + f.in + "' 2>&1", &a);
        qt::run("qpdf --show-object=" + std::to_string(n) + " '" + f.out + "' 2>&1", &o);
        EXPECT_EQ(o, a) << "object " << n;
    }
}

// Containers whose streams yield nothing leave nothing to write.
TEST(RepairE2E, OnlyEmptyContainersIsNotAPdf)
{
    qt::PdfBuilder b;
    // The filter says deflate but the data is not, so no member comes out. The container itself is
    // not written either, which leaves the same result as a file without objects.
    b.stream(10, "/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", "not deflate data");
    Fix f(b.xref_trailer("/Root 1 0 R").data);
    EXPECT_EQ(f.ok, 0);
    EXPECT_EQ(f.err, "no PDF objects found \xE2\x80\x94 not a PDF");
    EXPECT_FALSE(qt::file_exists(f.out));
}

// ---- Failures ------------------------------------------------------------------

const char kDeadRefused[] =
    "obj 4 dict cannot be sanitized to valid PDF and is referenced by a non-page object - refusing to emit a "
    "false-green file";

struct FailCase {
    const char *name;
    std::function<std::string()> make;
    std::string err;  // "%s" stands for the input path
};

const std::vector<FailCase> kFailures = {
    {"empty input", [] { return std::string(); }, "empty input file"},
    {"encrypted: trailer /Encrypt reference",
     [] { return two_pages().xref_trailer("/Root 1 0 R /Encrypt 7 0 R").data; },
     "encrypted PDFs are not supported: %s"},
    {"encrypted: /Encrypt dictionary inside stream data",
     [] {
         qt::PdfBuilder b = two_pages();
         b.stream(7, "", "% /Encrypt<</Filter /Standard>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "encrypted PDFs are not supported: %s"},
    {"encrypted: value after a comment",
     [] { return two_pages().xref_trailer("/Root 1 0 R /Encrypt %c\n 7 0 R").data; },
     "encrypted PDFs are not supported: %s"},
    {"no object anywhere", [] { return std::string("%PDF-1.4\nhello, world\n%%EOF\n"); },
     "no PDF objects found \xE2\x80\x94 not a PDF"},
    {"objects that nothing refers to, no catalog",
     [] {
         qt::PdfBuilder b;
         b.obj(2, "<</A 1>>").obj(3, "<</B 2>>");
         return b.data;
     },
     /* The catalog is settled before anything is pruned. */
     "/Root does not resolve to a kept object - refusing to emit a false-green file"},
    {"root naming nothing kept, no catalog",
     [] {
         qt::PdfBuilder b;
         b.obj(2, "<</Next 3 0 R>>").obj(3, "<</Next 2 0 R>>");
         return b.xref_trailer("/Root 9 0 R").data;
     },
     "/Root does not resolve to a kept object - refusing to emit a false-green file"},
    {"trailer /Root names a page and no catalog exists",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200]>>")
             .obj(2, "<</Type /Pages /Kids [1 0 R] /Count 1>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "/Root obj 1 is not a catalog - refusing to emit a false-green file"},
    {"no trailer, no catalog, object 1 is a page-tree node",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Pages /Kids [2 0 R] /Count 1>>")
             .obj(2, "<</Type /Page /Parent 1 0 R /MediaBox [0 0 200 200]>>");
         return b.data;
     },
     "/Root obj 1 is not a catalog - refusing to emit a false-green file"},
    {"no page can be put back into the tree",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [9 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 8 0 R /MediaBox [0 0 612 792]>>")
             .obj(4, "<</Type /Annot /P 3 0 R>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "no page of the document is left in its page tree - refusing to emit a false-green file"},
    {"the only page is dead",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</X <4G>>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "no page of the document is left in its page tree - refusing to emit a false-green file"},
    {"object 1, the root by default, is an array",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "[2 0 R]").obj(2, "<</Back 1 0 R>>");
         return b.data;
     },
     "/Root does not resolve to a kept object - refusing to emit a false-green file"},
    {"trailer /Root names a stream and no catalog exists",
     [] {
         qt::PdfBuilder b;
         b.stream(1, "/Pages 2 0 R", "xyz").obj(2, "<</Type /Pages /Kids [] /Count 0 /Up 1 0 R>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "/Root does not resolve to a kept object - refusing to emit a false-green file"},
    {"dead page named by an annotation",
     [] {
         qt::PdfBuilder b;
         b.obj(1, kCatalog)
             .obj(2, kPages2)
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Annots [7 0 R]>>")
             .obj(4, "<</X <4G>>>")
             .stream(5, "", kDraw)
             .obj(7, "<</Type /Annot /Subtype /Link /Rect [0 0 10 10] /Dest [4 0 R /Fit]>>");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     kDeadRefused},
    {"dead page named by an indirect array",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R /Extra 8 0 R>>")
             .obj(2, kPages2)
             .obj(3, kPage3)
             .obj(4, "<</X <4G>>>")
             .stream(5, "", kDraw)
             .obj(8, "[4 0 R]");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     kDeadRefused},
    // A catalog of which nothing can be read names no page tree; one whose
    // /Pages can be read keeps it (see the repaired files above).
    {"dead catalog over a sound page tree",
     [] {
         qt::PdfBuilder b = two_pages();
         b.data = replace_all(b.data, kCatalog, "<</X <4G>>> /Catalog /Pages 2 0 R");
         return b.xref_trailer("/Root 1 0 R").data;
     },
     "no page of the document is left in its page tree - refusing to emit a false-green file"},
};

// Puts the path in place of the first %s and returns a message without one unchanged.
std::string with_path(const std::string &msg, const std::string &path)
{
    size_t p = msg.find("%s");
    return p == std::string::npos ? msg : msg.substr(0, p) + path + msg.substr(p + 2);
}

// Fix uses a fresh directory for each case and an output name other than the input's, so a file
// found at f.out could only come from the failed call.
TEST(RepairE2E, FailuresSetOneMessageAndWriteNothing)
{
    for (const FailCase &c : kFailures) {
        Fix f(c.make());
        EXPECT_EQ(f.ok, 0) << c.name;
        EXPECT_EQ(f.err, with_path(c.err, f.in)) << c.name;
        EXPECT_FALSE(qt::file_exists(f.out)) << c.name;
    }
}

TEST(RepairE2E, ArgumentAndInputFailures)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(in, sound_two_pages());
    quarvel_init();
    EXPECT_EQ(quarvel_fix(in.c_str(), nullptr), 0);
    EXPECT_STREQ(quarvel_last_error(), "NULL path argument");
    EXPECT_EQ(quarvel_fix(nullptr, out.c_str()), 0);
    EXPECT_STREQ(quarvel_last_error(), "NULL path argument");

    std::string missing = d.file("missing.pdf");
    EXPECT_EQ(quarvel_fix(missing.c_str(), out.c_str()), 0);
    EXPECT_EQ(std::string(quarvel_last_error()), "cannot open " + missing);

    std::string longpath = "/nonexistent/" + std::string(1100, 'p');
    EXPECT_EQ(quarvel_fix(longpath.c_str(), out.c_str()), 0);
    EXPECT_EQ(strlen(quarvel_last_error()), 1023u);
    EXPECT_EQ(std::string(quarvel_last_error()).rfind("cannot open /nonexistent/", 0), 0u);

    {
        qt::AllocFail f(1);  // the mapping: the input is read instead
        EXPECT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    }
    EXPECT_TRUE(qt::file_exists(out));
    unlink(out.c_str());
    g_map_refused = 1;
    {
        qt::AllocFail f(1);  // the buffer for the whole input
        EXPECT_EQ(quarvel_fix(in.c_str(), out.c_str()), 0);
    }
    g_map_refused = 0;
    EXPECT_EQ(std::string(quarvel_last_error()), "out of memory");
    EXPECT_FALSE(qt::file_exists(out));
}

TEST(RepairE2E, OutputFailuresComeAfterTheWholeRepair)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, sound_two_pages());
    quarvel_init();
    // The directories do not exist, so the output cannot be opened. This gives a different message
    // from a failing write, which is tested next.
    std::string nodir = d.file("no/such/dir/out.pdf");
    EXPECT_EQ(quarvel_fix(in.c_str(), nodir.c_str()), 0);
    EXPECT_EQ(std::string(quarvel_last_error()), "cannot write " + nodir);
    EXPECT_FALSE(qt::file_exists(nodir));
    // The device exists on Linux but not everywhere. It can be opened, but writes to it fail as if
    // the disk were full, so the error shows up after the output was opened.
    if (qt::file_exists("/dev/full")) {
        EXPECT_EQ(quarvel_fix(in.c_str(), "/dev/full"), 0);
        EXPECT_STREQ(quarvel_last_error(), "write error on /dev/full");
    }
    // A failure before the writer leaves an existing output untouched.
    std::string existing = d.file("existing.pdf");
    qt::write_file(existing, "keep me");
    std::string enc = d.file("enc.pdf");
    // Encryption is found before the writer starts, so opening the output, which would empty the
    // existing file, must not have happened yet.
    qt::write_file(enc, two_pages().xref_trailer("/Root 1 0 R /Encrypt 7 0 R").data);
    EXPECT_EQ(quarvel_fix(enc.c_str(), existing.c_str()), 0);
    EXPECT_EQ(qt::read_file(existing), "keep me");
}

// Every allocation of a whole repair made to fail in turn: the call either
// fails with a message, leaving no output and no memory behind, or writes
// a file that qpdf accepts.
TEST(RepairE2E, EveryAllocationFailureIsReportedOrHarmless)
{
    QV_REQUIRE_QPDF();
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    // Page 4 is dead, so the repair also goes through the step that drops pages, and the
    // allocations made there are among those that fail.
    qt::write_file(in, two_pages(kPage3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /X <4G>>>")
                           .xref_trailer("/Root 1 0 R")
                           .data);
    quarvel_init();
    // Reset after quarvel_init, so the count starts with the repair and k below means the k-th
    // allocation of one call.
    qt::count_allocs_reset();
    ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    uint64_t total = g_alloc_count;
    // Guards the loop below: if allocations were not counted, total would be 0, no round would run
    // and the test would pass without testing anything.
    ASSERT_GT(total, 10u);
    // A failed allocation need not be reported as "out of memory": it may also show up as missing
    // objects or a refused page. Any message outside this list fails the test, so a new one has to
    // be added here.
    const std::vector<std::string> allowed = {
        "out of memory",
        "read error on " + in,
        "no PDF objects found \xE2\x80\x94 not a PDF",
        "no PDF objects remain after graph prune",
        "/Root does not resolve to a kept object - refusing to emit a false-green file",
        kDeadRefused,
        "page salvage left no objects",
        "page salvage left no catalog - refusing",
    };
    int failed = 0, oom = 0;
    for (uint64_t k = 1; k <= total; k++) {
        // Removes the output of the round before, so that the file checks below speak about this
        // call.
        unlink(out.c_str());
        int64_t live = g_alloc_live;
        int ok;
        {
            // The failure is in force only within this block. The reading of files and the run of
            // qpdf further down allocate normally.
            qt::AllocFail f(k);
            ok = quarvel_fix(in.c_str(), out.c_str());
        }
        EXPECT_EQ(g_alloc_live, live) << "allocation " << k;
        if (!ok) {
            failed++;
            std::string e = quarvel_last_error();
            oom += e == "out of memory";
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), e), allowed.end()) << "allocation " << k << ": " << e;
            // Even a failure late in the repair must not leave a partly written file behind.
            EXPECT_FALSE(qt::file_exists(out)) << "allocation " << k;
        } else {
            EXPECT_STREQ(quarvel_last_error(), "") << k;
            // A call can succeed although an allocation failed, for example when the mapping is
            // refused and the input is read instead. Then the result must be a file qpdf accepts,
            // with no message left.
            qt::QpdfResult q = qt::qpdf_check(out);
            EXPECT_TRUE(q.ok) << "allocation " << k << ":\n" << q.output;
        }
    }
    // Shows that the injected failures really reached the repair, and that at least one of them
    // was reported by its true name.
    EXPECT_GT(failed, 0);
    EXPECT_GT(oom, 0);
}

}  // namespace
