// The repair's shortcuts against its plain reading (g_repair_literal): the
// stored texts cut to their first dictionary, the buffers and texts
// released early, the dead test asked without the key-corrected copy. Each
// file is repaired both ways and must give the same result, the same
// message and the same bytes. The text-level facts the shortcuts rest on
// are checked on their own over random texts.
#include <random>
#include <regex>

#include "gen_docs.h"
#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"
#include "quarvel.h"

namespace {

// What one repair run leaves behind for comparison. The output bytes stay empty when the repair is
// refused, so two refusals are told apart by their message alone.
struct Outcome {
    int ok;
    std::string msg, out;
};

// One repair of the file in the chosen mode. The mode is a global, so it is set just before the
// run and put back to 0 straight after, or later tests would run in the literal mode too.
Outcome repair(const std::string &in_path, const std::string &out_path, int literal)
{
    // Both modes write to the same path. Without the removal, a run that reported success but
    // wrote nothing would be compared using the bytes of the run before it.
    unlink(out_path.c_str());
    int64_t live = g_alloc_live;
    g_repair_literal = literal;
    quarvel_init();
    int ok = quarvel_fix(in_path.c_str(), out_path.c_str());
    g_repair_literal = 0;
    // The balance is taken around initialization and repair together, so a refused repair must
    // give back its memory just as a successful one does.
    EXPECT_EQ(g_alloc_live, live) << "leak, literal " << literal;
    Outcome o{ok, quarvel_last_error(), ok ? qt::read_file(out_path) : std::string()};
    return o;
}

// Asks only for agreement: a file that both modes refuse with the same message passes. A case's
// name may speak of a refusal, but nothing here checks that one happened.
void same_both_ways(const std::string &name, const std::string &pdf)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(in, pdf);
    // The fast run finishes first and its bytes are already held in memory when the plain run
    // removes the shared output file.
    Outcome fast = repair(in, out, 0), plain = repair(in, out, 1);
    EXPECT_EQ(fast.ok, plain.ok) << name;
    EXPECT_EQ(fast.msg, plain.msg) << name;
    // Compared as a plain truth value so that a mismatch reports the two sizes and does not print
    // whole binary files.
    EXPECT_TRUE(fast.out == plain.out) << name << ": output differs (" << fast.out.size() << " against "
                                       << plain.out.size() << " bytes)";
}

// Builds a compressed object stream as text, ready to append to a file. The members {1, "<</Type
// /Catalog /Pages 9 0 R>>"} and {2, "<</Old 1>>"} give the index "1 0 2 32 ": the first text is 31
// bytes plus a newline, so the second starts at 32. /First is then 9, the length of that index.
std::string compressed_objstm(int num, const std::vector<std::pair<int, std::string>> &members)
{
    std::string index, text;
    for (auto &m : members) {
        // The offset is read before the member is appended, so it counts from the start of the
        // texts; /First supplies the distance from the start of the stream.
        index += std::to_string(m.first) + " " + std::to_string(text.size()) + " ";
        text += m.second + "\n";
    }
    std::string raw = index + text;
    // /First counts in the uncompressed bytes, while /Length is the size after compression, so the
    // two must come from different strings.
    std::string z = pdfgen::deflate(raw);
    return std::to_string(num) + " 0 obj\n<</Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
           std::to_string(index.size()) + " /Filter /FlateDecode /Length " + std::to_string(z.size()) +
           ">>\nstream\n" + z + "\nendstream\nendobj\n";
}

// A case is a label and a function that builds its file on demand. The label is more than a
// message: the allocation test below picks its file by how the label begins.
struct Crafted {
    const char *name;
    std::string (*make)();
};

const Crafted kCrafted[] = {
    {"stream data naming /Kids and objects",
     [] {
         // Objects 5 and 6 are named only in the data of stream 4, and 7 only by 6. Objects 8 and
         // 9 do not exist, so both the real /Kids array and the one in the data hold a dangling
         // entry.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R 9 0 R] /Count 2>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R>>")
             .stream(4, "", "q /Kids [3 0 R 5 0 R 8 0 R] 6 0 R Q")
             .obj(5, "<</A 1>>")
             .obj(6, "<</B 7 0 R>>")
             .obj(7, "[1 2]");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"stream whose /Kids array is rewritten in the prune",
     [] {
         // The page tree node is itself a stream, with one /Kids array in its dictionary and
         // another in its data. Object 5 is named only by the data and carries a third array; each
         // array has one entry that leads nowhere (12, 13 and 14).
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .stream(2, "/Type /Pages /Kids [3 0 R 12 0 R] /Count 2", "data 5 0 R /Kids [5 0 R 13 0 R]")
             .obj(3, "<</Type /Page /Parent 2 0 R>>")
             .obj(5, "<</Type /Page /Parent 2 0 R /Kids [6 0 R 14 0 R]>>")
             .obj(6, "<</X 1>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"dead page named by its parent only",
     [] {
         // <4G> is no hexadecimal string, since G is not a hex digit, and that spoils page 4.
         // Stream 6 hangs on page 4 alone, and object 7 is named only in that stream's data.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /Contents 5 0 R /Typ3 /Pag3>>")
             .obj(4, "<</Type /Page /Parent 2 0 R /Annots <4G> /Contents 6 0 R>>")
             .stream(5, "", "BT ET")
             .stream(6, "", "q 7 0 R Q")
             .obj(7, "<</Only /Dead>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"dead dictionary named by an annotation",
     [] {
         // Object 5 is missing from /Kids and is named only by the annotation's /P. Its "(" never
         // closes, so the ">>" after it belongs to the string and does not end the dictionary.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /Annots [4 0 R]>>")
             .obj(4, "<</Type /Annot /P 5 0 R>>")
             .obj(5, "<</Type /Page /Parent 2 0 R /X (unclosed>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"dictionaries that the cut never closes, and hex strings across the closer",
     [] {
         // In object 1 the "<<" inside parentheses opens nothing. In object 2 the first ">" of
         // ">>>" ends the hex string and the other two end the dictionary. In object 5 the cut
         // falls before "6 0 R", so that reference lies outside the dictionary.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R /Names (<<) >>")
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1 /ID <4142>>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /A <41 /B 4 0 R>>")
             .stream(4, "/S <<", "<< 5 0 R >> trailing")
             .obj(5, "<</C <4>>> 6 0 R")
             .obj(6, "[7 0 R]")
             .obj(7, "<</D (x>> 8 0 R");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"damaged bytes and misspelt keys",
     [] {
         // The catalog misspells /Type, /Catalog and /Pages alike, so none of them matches until
         // the keys are corrected. The stray bytes sit at sensitive places: before a closer, in
         // place of a slash, before an opener and in place of the second ">".
         qt::PdfBuilder b;
         b.obj(1, "<</Typ3 /Catal0g /Page5 2 0 R>>")
             .obj(2, std::string("<</Type /Pages /K1ds [3 0 R 4 0 R] /Count 2 \xFF>>"))
             .obj(3, std::string("<</Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] \xD0Rotate 0>>"))
             .obj(4, std::string("\xC3<</Type /Page /Parent 2 0 R /Contents 5 0 R>\x01"))
             .stream(5, "/Filter /FlateDecode", std::string("\x78\x9c\xff\x00/Kids\x00<< 1 0 R", 15));
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"object stream members, a page tree inside it",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
         // The object is appended by hand, so its number and starting byte are recorded first;
         // after the append the size would point past it.
         b.offsets.push_back({10, b.data.size()});
         b.data += compressed_objstm(10, {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 11 0 R] /Count 3>>"},
                                          {3, "<</Type /Page /Parent 2 0 R /Contents 5 0 R>>"},
                                          {4, "<</Type /Page /Parent 2 0 R /Resources <</F1 6 0 R>>>>"},
                                          {6, "[/ICCBased 7 0 R]"},
                                          {8, "<</Unused 9 0 R>>"}});
         b.stream(5, "", "BT /F1 1 Tf ET").obj(7, "<</N 3>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"object stream members that are no dictionaries, one naming /Kids",
     [] {
         // Object 9 is named only by the second dictionary in array 6, beyond the end of the first
         // one. Member 8 starts with a parenthesis, so its "<<" and ">>" are string content and it
         // holds no dictionary at all.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
         b.offsets.push_back({10, b.data.size()});
         b.data += compressed_objstm(10, {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
                                          {3, "<</Type /Page /Parent 2 0 R /Annots 6 0 R /X 7 0 R /Y 8 0 R>>"},
                                          {6, "[<</Type /Annot /P 3 0 R>> <</Type /Annot /Popup 9 0 R>>]"},
                                          {7, "[/CalRGB <</Gamma 2.2>> /Kids [12 0 R]]"},
                                          {8, "(<<unclosed string>> tail)"},
                                          {9, "<</Type /Annot /Subtype /Popup>>"}});
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"two /Kids arrays in one node, rewritten in passes that drop nothing",
     [] {
         // Objects 7, 8 and 9 do not exist, so each /Kids array has an entry to lose, while pages
         // 3 and 4 both stay named. The text can therefore change in a pass that removes no
         // object.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R 8 0 R] /Kids [4 0 R 9 0 R] /Kids [3 0 R 7 0 R] /Count 3>>")
             .obj(3, "<</Type /Page /Parent 2 0 R>>")
             .obj(4, "<</Type /Page /Parent 2 0 R>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"object streams whose members are all replaced by plain objects, and one used in part",
     [] {
         // Both members of stream 10 appear again as plain objects, and the old catalog points to
         // a missing object 9, so choosing the wrong copy would break the page tree. Stream 11 is
         // still needed for page 3, though its member 5 is replaced.
         qt::PdfBuilder b;
         b.offsets.push_back({10, b.data.size()});
         b.data += compressed_objstm(10, {{1, "<</Type /Catalog /Pages 9 0 R>>"}, {2, "<</Old 1>>"}});
         b.offsets.push_back({11, b.data.size()});
         b.data += compressed_objstm(11, {{3, "<</Type /Page /Parent 2 0 R /Contents 4 0 R>>"},
                                          {5, "<</Font 6 0 R>>"}});
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(5, "<</Plain 1>>")
             .stream(4, "", "BT ET");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"no trailer: a compact catalog found by its name",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type/Page/Parent 2 0 R>>")
             .obj(2, "<</Type/Pages/Kids[1 0 R]/Count 1>>")
             .obj(3, "<</Type/Catalog/Lang(en)/Pages 2 0 R>>");
         return b.data;
     }},
    {"no trailer, no catalog: object 1, a page, is refused",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type/Page/Parent 2 0 R>>").obj(2, "<</Type/Pages/Kids[1 0 R]/Count 1>>");
         return b.data;
     }},
    {"trailer root without /Catalog, its /Pages after a /Kids-bearing text",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Pages 2 0 R /Kids [9 0 R]>>")
             .obj(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>")
             .obj(3, "<</Type/Page/Parent 2 0 R>>");
         return b.xref_trailer("/Root 2 0 R").data;
     }},
    {"pages put back under the node that lost them",
     [] {
         // Page 4 is written before page 3, so listing the restored pages by file position or by
         // number gives different /Kids arrays.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [9 0 R] /Count 2>>")
             .obj(4, "<</Type /Page /Parent 2 0 R /Contents 5 0 R>>")
             .obj(3, "<</Type/Page/Parent 2 0 R>>")
             .stream(5, "", "BT ET");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"pages put back under a node without /Kids whose text runs past its dictionary",
     [] {
         // Object 6 is named only after the ">>" that closes node 2, so it depends on how that
         // tail is treated when the node is rewritten.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Count 0>> /Extra 6 0 R")
             .obj(3, "<</Type /Page /Parent 2 0 R>>")
             .obj(6, "<</Only /Tail>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"a document whose last page is dead",
     [] {
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
             .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
             .obj(3, "<</Type /Page /Parent 2 0 R /X <4G>>>");
         b.xref_trailer("/Root 1 0 R");
         return b.data;
     }},
    {"no trailer: the catalog found by its name",
     [] {
         // The data of stream 3 holds the word /Catalog ahead of the real catalog, object 4, and
         // names the page tree beside it: a decoy for a search by name.
         qt::PdfBuilder b;
         b.obj(1, "<</Type /Pages /Kids [2 0 R] /Count 1>>")
             .obj(2, "<</Type /Page /Parent 1 0 R>>")
             .stream(3, "", "/Catalog 1 0 R")
             .obj(4, "<</Type /Catalog /Pages 1 0 R>>");
         return b.data;
     }},
};

}  // namespace

TEST(RepairPlain, CraftedFilesSameBothWays)
{
    for (const Crafted &c : kCrafted)
        same_both_ways(c.name, c.make());
}

// Every allocation of a whole repair failing in turn, for a file whose
// catalog must be searched for and whose members come from object streams:
// each run holds nothing afterwards and ends with a repair or one of the
// repair's messages (a failure in the discovery yields fewer objects, so
// another repair or message, as for any file).
TEST(RepairPlain, AllocationFailuresOfTheShortcuts)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    std::string pdf;
    // Two labels begin this way and the loop does not stop at the first, so the later one, with
    // the members that are no dictionaries, is used. If the labels were renamed, the text would
    // stay empty and the assertion on the table below would stop the test.
    for (const Crafted &c : kCrafted)
        if (std::string(c.name).find("object stream members") == 0)
            pdf = c.make();
    size_t at = pdf.find("xref\n");
    ASSERT_NE(at, std::string::npos);
    qt::write_file(in, pdf.substr(0, at));  // no table, no trailer: the catalog is searched for
    Outcome full = repair(in, out, 0);
    ASSERT_EQ(full.ok, 1) << full.msg;
    bool complete = false;
    int failures = 0;
    // Run k makes the k-th allocation fail. Once a run makes fewer than k allocations the failure
    // was never reached, so all positions have been tried: with 500 allocations, k = 501 ends the
    // loop. The bound of 2000 only prevents an endless loop, and reaching it fails the check after
    // the loop.
    for (uint64_t k = 1; k < 2000 && !complete; k++) {
        // The unlimited repair above left an output file here, which would break the later check
        // that a refused run leaves none.
        unlink(out.c_str());
        int64_t live = g_alloc_live;
        int ok;
        {
            // The failure is confined to this block, so the checks afterwards can allocate freely;
            // the allocation count is read before the block ends.
            qt::AllocFail f(k);
            quarvel_init();
            ok = quarvel_fix(in.c_str(), out.c_str());
            complete = g_alloc_count < k;
        }
        EXPECT_EQ(g_alloc_live, live) << k;
        std::string msg = quarvel_last_error();
        if (ok) {
            EXPECT_EQ(msg, "") << k;
            EXPECT_TRUE(qt::file_exists(out)) << k;
        } else {
            // Built once and reused by the later runs. The whole message must match, so a known
            // message with extra text around it is rejected.
            static const std::regex known(
                "out of memory|read error on .*|no PDF objects found \xE2\x80\x94 not a PDF|"
                "no PDF objects remain after graph prune|"
                "/Root does not resolve to a kept object - refusing to emit a false-green file|"
                "no page of the document is left in its page tree - refusing to emit a false-green file");
            EXPECT_TRUE(std::regex_match(msg, known)) << k << ": " << msg;
            EXPECT_FALSE(qt::file_exists(out)) << k;
            failures += msg == "out of memory";
        }
    }
    EXPECT_TRUE(complete);
    // Guards against a test that passes because the failures never reached the repair.
    EXPECT_GT(failures, 10);
}

// The benchmark documents, small: both layouts, every damage, with and
// without images.
TEST(RepairPlain, GeneratedDocumentsSameBothWays)
{
    for (const qt::GenDoc &d : qt::generated_documents(600u << 10, 7))
        same_both_ways(d.name, d.pdf);
}

namespace {

// Joins 0 to 47 pieces, so the empty text occurs too. Neighbouring pieces merge into new tokens,
// such as "<" and "<" into an opener. No piece holds a zero byte, which matters because the text
// is later passed on as a plain C string without its length.
std::string random_text(std::mt19937_64 &rng)
{
    static const char *pieces[] = {"<<", ">>", "<", ">", "[", "]", "(", ")", "\\", "/Kids", "/Count", " ",
                                   "/Type", "/Pag3", "/Typ3", "/FlateDecod", "/ColorSpac", "12", "0", "R",
                                   "<41>", "<4 1>", "<4G>", "\xFF", "\x80", "a", "F", "\n", "/", "+", "_",
                                   "<</A 12 0 R /B (x y z) /C [1 2 3]>>", "\t\v\f\r", "%"};
    std::string s;
    size_t n = rng() % 48;
    for (size_t i = 0; i < n; i++)
        s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    return s;
}

// The key-corrected text as a string, copied out before its buffer is freed. A null result becomes
// a marker, so it compares as different from an empty text.
std::string cleaned(const std::string &t)
{
    uint64_t n = 0;
    char *c = clean_dict_text(t.c_str(), &n);
    std::string r = c ? std::string(c, n) : "<null>";
    qv_free(c);
    return r;
}

}  // namespace

// dict_cut_end read byte by byte, as its rules say.
int64_t plain_cut_end(const std::string &t)
{
    int64_t len = (int64_t)t.size(), depth = 0, i = 0;
    // Recognizing a pair needs two bytes, so a text of zero or one byte ends at once with -1. The
    // length is signed to keep this comparison simple.
    while (i + 1 < len) {
        // Strings are tested before brackets and at depth 0 as well, so "(<<a>>)" contains no
        // dictionary and gives -1.
        if (t[i] == '(') {
            // A literal string: nested parentheses counted, "\" takes
            // the next byte; one that never closes leaves all open.
            int64_t nest = 1, k = i + 1;
            // A backslash as the last byte can carry k past the end. That does no harm, because
            // the string is then still open and k is not used.
            for (; k < len && nest > 0; k++) {
                if (t[k] == '\\')
                    k++;
                else if (t[k] == '(')
                    nest++;
                else if (t[k] == ')')
                    nest--;
            }
            if (nest > 0)
                return -1;
            i = k;
        } else if (t[i] == '<' && t[i + 1] == '<') {
            depth++;
            i += 2;
        } else if (t[i] == '>' && t[i + 1] == '>' && depth > 0) {
            // Only a closer at depth above 0 counts; a stray one is passed over byte by byte. In
            // "a>> <<>>" the first ">>" is ignored and the result is 8.
            if (--depth == 0)
                return i + 2;
            i += 2;
        } else if (t[i] == '<') {
            // A hex string is skipped as a unit so that its ">" cannot pair with the closer. "<</X
            // <41>>>" is cut at 11. "<</X <4G>>>" is cut at 10: G ends the run, only the "<" is
            // skipped, and the string's own ">" becomes half of the closer.
            int64_t k = i + 1;
            // The cast keeps bytes such as 0xFF, negative where char is signed, within the range
            // isxdigit accepts. Zero bytes count as blanks.
            while (k < len && (isxdigit((unsigned char)t[k]) || strchr(" \t\n\r\f\v", t[k]) || t[k] == 0))
                k++;
            i = k < len && t[k] == '>' ? k + 1 : i + 1;
        } else {
            i++;
        }
    }
    return -1;
}

// The cut against its plain reading; a text and its beginning through the
// ">>" that closes its first dictionary are cut at the same place, so they
// key-correct alike; and the dead test gives the same answer on the
// key-corrected text as on the text just cut.
TEST(RepairPlain, CutPrefixAndDeadTestFacts)
{
    // A fixed seed gives the same texts on each run, so a reported text can be reproduced.
    std::mt19937_64 rng(2026);
    int closed = 0;
    for (int iter = 0; iter < 50000; iter++) {
        std::string t = random_text(rng);
        int64_t e = dict_cut_end(qt::B(t), qt::L(t));
        EXPECT_EQ(e, plain_cut_end(t)) << t;
        // A text whose first dictionary never closes is judged at its full length.
        int64_t cut = e >= 0 ? e : qt::L(t);
        std::string c = cleaned(t);
        EXPECT_EQ(dict_is_dead(c.c_str(), (int64_t)c.size()), dict_is_dead(t.c_str(), cut)) << t;
        if (e < 0)
            continue;
        closed++;
        std::string prefix = t.substr(0, (size_t)e);
        // Nothing after the closer may influence where the cut falls, otherwise stored texts could
        // not be shortened to that point.
        EXPECT_EQ(dict_cut_end(qt::B(prefix), qt::L(prefix)), e) << t;
        EXPECT_EQ(cleaned(prefix), c) << t;
    }
    // The prefix checks are skipped for unclosed texts, so enough closed ones must turn up for
    // them to mean anything.
    EXPECT_GT(closed, 1000);
}
