// The checker: loading and its fixed reports, the issue catalogue in its
// order with the 32-issue room, the JSON layout, the two tolerances for
// sound files (cross-reference streams, incremental updates), and the
// indexes of the reference scan against the plain walks.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "testutil.h"
#include "error.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "check/check.h"
#include "quarvel.h"

namespace {

std::string check_path(const std::string &path) { return quarvel_check(path.c_str()); }

std::string check_data(const std::string &data)
{
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    qt::write_file(p, data);
    return check_path(p);
}

// The report with the given fields, written out by hand.
std::string report(bool valid, const std::vector<std::string> &issues, int objects, int pages,
                   const std::string &header)
{
    std::string s = std::string("{\"valid\":") + (valid ? "true" : "false") + ",\"issues\":[";
    for (size_t i = 0; i < issues.size(); i++)
        s += (i ? ",\"" : "\"") + issues[i] + "\"";
    return s + "],\"objects\":" + std::to_string(objects) + ",\"pages\":" + std::to_string(pages) +
           ",\"header\":\"" + header + "\"}";
}

// One classic cross-reference entry line of 20 bytes.
std::string entry(long off, int gen, char type)
{
    char line[32];
    snprintf(line, sizeof line, "%010ld %05d %c \n", off, gen, type);
    return line;
}

// A PDF from objects with a classic table over 0..max whose offsets are
// the real ones, with room to bend single entries.
struct Doc {
    std::string data;
    std::map<int, long> off;      // object number -> header offset
    std::map<int, char> type;     // forced entry type ('f' marks a free entry)
    std::map<int, long> bend;     // forced entry offset
    explicit Doc(const std::string &header = "%PDF-1.4\n") : data(header) {}
    Doc &obj(int num, const std::string &body)
    {
        off[num] = (long)data.size();
        data += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
        return *this;
    }
    Doc &raw(const std::string &s)
    {
        data += s;
        return *this;
    }
    std::string xref_table(int first, int last) const
    {
        std::string s;
        for (int n = first; n <= last; n++) {
            long o = bend.count(n) ? bend.at(n) : off.count(n) ? off.at(n) : 0;
            char t = type.count(n) ? type.at(n) : (off.count(n) || bend.count(n)) ? 'n' : 'f';
            s += entry(n == 0 ? 0 : o, n == 0 ? 65535 : 0, n == 0 ? 'f' : t);
        }
        return s;
    }
    int max_num() const
    {
        int m = 0;
        for (auto &o : off)
            m = std::max(m, o.first);
        for (auto &o : bend)
            m = std::max(m, o.first);
        return m;
    }
    std::string with_xref(const std::string &trailer = "/Root 1 0 R") const
    {
        std::string s = data;
        long x = (long)s.size();
        int m = max_num();
        s += "xref\n0 " + std::to_string(m + 1) + "\n" + xref_table(0, m);
        s += "trailer\n<<" + trailer + " /Size " + std::to_string(m + 1) + ">>\nstartxref\n" + std::to_string(x) +
             "\n%%EOF\n";
        return s;
    }
};

// Catalog 1, page tree 2 and the pages given.
Doc three_objects(const std::string &header = "%PDF-1.4\n",
                  const std::string &page = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
{
    Doc d(header);
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page);
    return d;
}

// A report in the order of the catalogue for each named fixture.
struct CatalogueCase {
    const char *name;
    std::string file;
    std::string expected;
};

std::vector<CatalogueCase> catalogue_cases()
{
    std::vector<CatalogueCase> v;
    v.push_back({"sound_file", three_objects().with_xref(), report(true, {}, 3, 1, "1.4")});
    v.push_back({"missing_header", three_objects("%ABC-1.4\n").with_xref(),
                 report(false, {"missing header"}, 3, 1, "")});
    v.push_back({"header_after_1023_bytes", three_objects("%" + std::string(1024, 'x') + "\n%PDF-1.4\n").with_xref(),
                 report(false, {"missing header"}, 3, 1, "")});
    v.push_back({"missing_startxref", three_objects().data, report(false, {"missing startxref"}, 3, 1, "1.4")});
    v.push_back({"missing_header_and_startxref", three_objects("%ABC\n").data,
                 report(false, {"missing header", "missing startxref"}, 3, 1, "")});
    {
        // A classic table whose subsection header cannot be read.
        Doc d = three_objects();
        long x = (long)d.data.size();
        d.raw("xref\nabc\ntrailer\n<</Root 1 0 R>>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n");
        v.push_back({"broken_xref_unreadable_subsection", d.data, report(false, {"broken xref"}, 3, 1, "1.4")});
    }
    {
        // startxref names a place where neither a table nor an object is.
        Doc d = three_objects();
        d.raw("trailer\n<</Root 1 0 R>>\nstartxref\n3\n%%EOF\n");
        v.push_back({"broken_xref_offset_to_nothing", d.data,
                     report(false, {"broken xref", "missing /Root"}, 3, 1, "1.4")});
    }
    v.push_back({"missing_root", three_objects().with_xref(""), report(false, {"missing /Root"}, 3, 1, "1.4")});
    {
        Doc d = three_objects();
        d.bend[9] = 0;  // in use, but no object 9 anywhere
        v.push_back({"entry_points_nowhere", d.with_xref(),
                     report(false, {"xref entry for obj 9 points nowhere"}, 3, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(7, "<</Producer (x)>>");
        d.bend[7] = d.off[7] + 2;
        v.push_back({"entry_offset_mismatch", d.with_xref(),
                     report(false, {"broken xref (obj 7 offset mismatch)"}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(12, "<</Length 3>>\nstream\nhello\nendstream");
        v.push_back({"wrong_length", d.with_xref(), report(false, {"wrong /Length at obj 12"}, 4, 1, "1.4")});
    }
    {
        // No "endstream" anywhere: the data run to the end of the file, and
        // the wrong length is not reported besides.
        Doc d = three_objects();
        d.obj(12, "<</Length 3>>\nstream\nhello");
        v.push_back({"truncated_stream", d.with_xref(), report(false, {"truncated stream at obj 12"}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(4, "<</A \x01 1>>");
        v.push_back({"garbage_control_byte", d.with_xref(),
                     report(false, {"binary garbage in obj 4 dict"}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(4, "<</Title (caf) \xC3>>");
        v.push_back({"garbage_high_byte", d.with_xref(),
                     report(false, {"binary garbage in obj 4 dict"}, 4, 1, "1.4")});
    }
    {
        // Strings hold text: a high byte, a UTF-16 string with its NUL and
        // control bytes, brackets inside a nested literal string and a
        // hexadecimal string are no garbage.
        Doc d = three_objects();
        d.obj(4, std::string("<</Producer (Microsoft\xAE Word) /T (\xFE\xFF\0\x01\0A) /S (a (<<) b) /ID <4142>>>",
                             68));
        v.push_back({"no_garbage_in_strings", d.with_xref(), report(true, {}, 4, 1, "1.4")});
    }
    {
        // Printable garbage where a key must stand.
        Doc d = three_objects();
        d.obj(4, "<</A 1 7:; W /B 2>>");
        v.push_back({"garbage_token_at_key_position", d.with_xref(),
                     report(false, {"binary garbage in obj 4 dict"}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(4, "<</A 1>> >>");
        v.push_back({"garbage_unmatched_close", d.with_xref(),
                     report(false, {"binary garbage in obj 4 dict"}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(4, "<</A <</B 1>>");
        v.push_back({"garbage_unclosed_dict", d.with_xref(),
                     report(false, {"binary garbage in obj 4 dict"}, 4, 1, "1.4")});
    }
    {
        // Nested dictionaries, a NUL and a DEL are no garbage.
        Doc d = three_objects("%PDF-1.4\n", "<</Type /Page /Parent 2 0 R /Resources<</Font<</F1 5 0 R>>>>>>");
        d.obj(5, std::string("<</Type /Font /X (a\x7F) ") + '\0' + ">>");
        v.push_back({"no_garbage_nested", d.with_xref(), report(true, {}, 4, 1, "1.4")});
    }
    v.push_back({"dangling_once",
                 three_objects("%PDF-1.4\n", "<</Type /Page /Parent 2 0 R /Annots [4 0 R 4 0 R 4 0 R]>>").with_xref(),
                 report(false, {"dangling ref 4"}, 3, 1, "1.4")});
    {
        Doc d = three_objects("%PDF-1.4\n", "<</Type /Page /Parent 2 0 R /Contents 5 0 R>>");
        d.obj(5, "<</X 1>>");
        d.type[5] = 'f';
        v.push_back({"free_object_referenced", d.with_xref(),
                     report(false, {"free object still referenced (obj 5)"}, 4, 1, "1.4")});
    }
    {
        Doc d;
        d.obj(1, "<</Type /Catalog>>");
        v.push_back({"no_pages", d.with_xref(),
                     report(false, {"catalog obj 1 has no usable /Pages", "no pages found"}, 1, 0, "1.4")});
    }
    {
        // Both pages keep a hexadecimal string with a blank in it: neither the
        // sanitizer nor the key correction can mend that, so both are dead,
        // and the issue stands once.
        Doc d;
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
            .obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>")
            .obj(3, "<</Type /Page /Parent 2 0 R /A <41 42>>>")
            .obj(4, "<</Type/Page /Parent 2 0 R /B <4G>>>");
        v.push_back({"dead_pages_once", d.with_xref(),
                     report(false, {"dead page dict (unrepairable) - will be pruned"}, 4, 2, "1.4")});
    }
    {
        // The pages are those the tree from the catalog reaches: /Type/Page
        // and /Type /Page once each, a /Page in a string not at all.
        Doc d;
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
            .obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>")
            .obj(3, "<</Type/Page /Parent 2 0 R>>")
            .obj(4, "<</Type /Page /Parent 2 0 R /T (/Page)>>");
        v.push_back({"pages_of_the_tree", d.with_xref(), report(true, {}, 4, 2, "1.4")});
    }
    {
        // Several issues in the order of the steps.
        Doc d("%XYZ\n");
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
            .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
            .obj(3, "<</Type /Page /Parent 2 0 R /Contents 12 0 R /Annots [40 0 R]>>")
            .obj(12, "<</Length 2>>\nstream\nhello\nendstream")
            .obj(13, "<</A \x02>>");
        d.bend[9] = 0;
        v.push_back({"steps_in_order", d.with_xref(""),
                     report(false,
                            {"missing header", "missing /Root", "xref entry for obj 9 points nowhere",
                             "wrong /Length at obj 12", "binary garbage in obj 13 dict", "dangling ref 40"},
                            5, 1, "")});
    }
    return v;
}

TEST(CheckCatalogue, EachIssueText)
{
    for (const CatalogueCase &c : catalogue_cases())
        EXPECT_EQ(check_data(c.file), c.expected) << c.name;
}

// The catalogue's texts for what the repair changes in the skeleton of a
// document: each fault alone in a file that is sound otherwise, and the
// near cases that are no fault.
std::vector<CatalogueCase> skeleton_cases()
{
    const std::string page = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>";
    auto tree = [&](const std::string &kids, const std::string &p3 = "") {
        Doc d;
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages " + kids + ">>").obj(3, p3.empty() ? page : p3);
        return d;
    };
    std::vector<CatalogueCase> v;
    v.push_back({"encrypted", three_objects().with_xref("/Root 1 0 R /Encrypt <</Filter /Standard>>"),
                 report(false, {"encrypted"}, 3, 1, "1.4")});
    v.push_back({"encrypt_null_is_none", three_objects().with_xref("/Root 1 0 R /Encrypt null"),
                 report(true, {}, 3, 1, "1.4")});
    v.push_back({"node_names_itself", tree("/Kids [3 0 R 2 0 R] /Count 1").with_xref(),
                 report(false, {"page tree loop at obj 2"}, 3, 1, "1.4")});
    {
        Doc d = tree("/Kids [4 0 R 5 0 R] /Count 2");
        d.obj(4, "<</Type /Pages /Parent 2 0 R /Kids [3 0 R] /Count 1>>").obj(5, "<</Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1>>");
        v.push_back({"node_shared_by_two_parents", d.with_xref(), report(false, {"page tree loop at obj 4"}, 5, 1, "1.4")});
    }
    {
        Doc d = tree("/Kids 4 0 R /Count 1");
        d.obj(4, "[3 0 R]");
        v.push_back({"kids_in_an_array_object", d.with_xref(), report(true, {}, 4, 1, "1.4")});
    }
    v.push_back({"kids_naming_a_page", tree("/Kids 3 0 R /Count 1").with_xref(),
                 report(false, {"no /Kids array in obj 2", "no pages found"}, 3, 0, "1.4")});
    v.push_back({"page_twice_not_counted", tree("/Kids [3 0 R 3 0 R] /Count 1").with_xref(),
                 report(false, {"page obj 3 reached twice"}, 3, 1, "1.4")});
    v.push_back({"page_twice_counted", tree("/Kids [3 0 R 3 0 R] /Count 2").with_xref(), report(true, {}, 3, 2, "1.4")});
    // A /Count above the distinct pages but below the places of one /Kids
    // does not count its repeats: the repair cuts them.
    v.push_back({"page_thrice_counted_twice", tree("/Kids [3 0 R 3 0 R 3 0 R] /Count 2").with_xref(),
                 report(false, {"page obj 3 reached twice", "page obj 3 reached twice"}, 3, 1, "1.4")});
    v.push_back({"page_thrice_counted", tree("/Kids [3 0 R 3 0 R 3 0 R] /Count 3").with_xref(), report(true, {}, 3, 3, "1.4")});
    {
        Doc d = tree("/Kids [3 0 R 4 0 R] /Count 2");
        d.obj(4, "<</ProcSet [/PDF /Text]>>");
        v.push_back({"kid_without_page_keys", d.with_xref(), report(false, {"kid obj 4 is no page"}, 4, 1, "1.4")});
    }
    {
        // A dictionary that is all its node names stays in the tree (the
        // repair keeps it, readers take it for a page); no dictionary
        // is never a page.
        Doc d = tree("/Kids [4 0 R] /Count 1");
        d.obj(4, "<</ProcSet [/PDF /Text]>>");
        v.push_back({"the_only_kid_without_page_keys", d.with_xref(), report(true, {}, 4, 1, "1.4")});
        Doc e = tree("/Kids [4 0 R] /Count 1");
        e.obj(4, "[1 2 3]");
        v.push_back({"the_only_kid_no_dictionary", e.with_xref(),
                     report(false, {"kid obj 4 is no page", "no pages found"}, 4, 0, "1.4")});
    }
    {
        Doc d = tree("/Kids [3 0 R 4 0 R] /Count 2");
        d.obj(4, "[1 2 3]");
        v.push_back({"kid_no_dictionary", d.with_xref(), report(false, {"kid obj 4 is no page"}, 4, 1, "1.4")});
    }
    v.push_back({"page_typed_as_font",
                 tree("/Kids [3 0 R] /Count 1", "<</Type /Font /Parent 2 0 R /MediaBox [0 0 612 792]>>").with_xref(),
                 report(false, {"page obj 3 has wrong /Type"}, 3, 1, "1.4")});
    v.push_back({"page_without_type", tree("/Kids [3 0 R] /Count 1", "<</Parent 2 0 R /MediaBox [0 0 9 9]>>").with_xref(),
                 report(true, {}, 3, 1, "1.4")});
    {
        Doc d;
        d.obj(1, "<</Type /Catalog /Pages 3 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>").obj(3, page);
        v.push_back({"catalog_pages_names_a_page", d.with_xref(),
                     report(false, {"catalog obj 1 has no usable /Pages", "no pages found"}, 3, 0, "1.4")});
    }
    {
        Doc d;
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [] /Count 0>>");
        v.push_back({"empty_tree_is_a_tree", d.with_xref(), report(false, {"no pages found"}, 2, 0, "1.4")});
    }
    {
        // The page count follows the tree, not the /Page names: a page that
        // no node names does not count.
        Doc d = three_objects();
        d.obj(4, "<</Type /Page /Parent 2 0 R>>");
        v.push_back({"page_outside_the_tree", d.with_xref(), report(true, {}, 4, 1, "1.4")});
    }
    {
        Doc d = three_objects();
        d.obj(4, "<</Length 3>>stream abc\nendstream");
        v.push_back({"stream_keyword_without_end_of_line", d.with_xref(),
                     report(false, {"unreadable stream at obj 4"}, 4, 1, "1.4")});
    }
    for (const char *eol : {"\r", " \n", "\t\r\n"}) {
        Doc d = three_objects();
        d.obj(4, std::string("<</Length 3>>stream") + eol + "abc\nendstream");
        v.push_back({"stream_keyword_lone_cr_or_blanks", d.with_xref(), report(true, {}, 4, 1, "1.4")});
    }
    {
        // The table's entry stands where the rescue takes object 3 from, but
        // its header there names no object 3.
        Doc d = three_objects();
        d.data.replace((size_t)d.off[3], 1, "x");
        v.push_back({"entry_at_a_header_of_no_number", d.with_xref(),
                     report(false, {"broken xref (obj 3 offset mismatch)"}, 3, 1, "1.4")});
    }
    v.push_back({"trailer_array_closed_by_dict_end", three_objects().with_xref("/Root 1 0 R /Something[>>"),
                 report(false, {"broken trailer"}, 3, 1, "1.4")});
    {
        Doc d = three_objects();
        v.push_back({"prev_back_to_itself", d.with_xref("/Root 1 0 R /Prev " + std::to_string(d.data.size())),
                     report(false, {"broken xref"}, 3, 1, "1.4")});
    }
    return v;
}

TEST(CheckCatalogue, SkeletonTexts)
{
    for (const CatalogueCase &c : skeleton_cases())
        EXPECT_EQ(check_data(c.file), c.expected) << c.name;
}

// What the repair mends that is no byte damage: a key that lost its "/",
// a key written twice, a misspelt name, an object whose value is a
// reference. Each alone in a file sound otherwise is reported, and its
// repair, which mends it, checks valid; the near cases are no fault.
std::vector<CatalogueCase> mend_cases()
{
    auto with_page = [](const std::string &p3) { return three_objects("%PDF-1.4\n", p3); };
    const std::string box = "/Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]";
    std::vector<CatalogueCase> v;
    v.push_back({"bare_key", with_page("<<" + box + " /Resources <</Font <<F1 5 0 R>>>>>>").obj(5, "<</Type /Font>>").with_xref(),
                 report(false, {"binary garbage in obj 3 dict"}, 4, 1, "1.4")});
    v.push_back({"key_with_its_slash", with_page("<<" + box + " /Resources <</Font <</F1 5 0 R>>>>>>").obj(5, "<</Type /Font>>").with_xref(),
                 report(true, {}, 4, 1, "1.4")});
    v.push_back({"duplicate_key", with_page("<<" + box + " /Rotate 90 /Rotate 180>>").with_xref(),
                 report(false, {"duplicate key /Rotate in obj 3"}, 3, 1, "1.4")});
    v.push_back({"duplicate_key_nested", with_page("<<" + box + " /Resources <</ProcSet [/PDF] /ProcSet [/Text]>>>>").with_xref(),
                 report(false, {"duplicate key /ProcSet in obj 3"}, 3, 1, "1.4")});
    v.push_back({"same_key_in_two_dictionaries", with_page("<<" + box + " /Resources <</Type /X>>>>").with_xref(),
                 report(true, {}, 3, 1, "1.4")});
    v.push_back({"misspelt_filter", with_page("<<" + box + " /Contents 4 0 R>>").obj(4, "<</Length 0 /Filter /PlateDecode>>\nstream\n\nendstream").with_xref(),
                 report(false, {"misspelt name /PlateDecode in obj 4"}, 4, 1, "1.4")});
    v.push_back({"misspelt_key", with_page("<</Type /Page /Parent 2 0 R /MediaB0x [0 0 612 792]>>").with_xref(),
                 report(false, {"misspelt name /MediaB0x in obj 3"}, 3, 1, "1.4")});
    v.push_back({"word_and_number_is_a_name", with_page("<<" + box + " /Resources <</Font <</Font1 5 0 R>>>>>>").obj(5, "<</Type /Font>>").with_xref(),
                 report(true, {}, 4, 1, "1.4")});
    v.push_back({"standard_name_next_to_a_word", with_page("<<" + box + " /StructParent 0>>").with_xref(),
                 report(true, {}, 3, 1, "1.4")});
    v.push_back({"bare_reference", with_page("<<" + box + " /Resources 7 0 R>>").obj(7, "6 0 R").obj(6, "<</ProcSet [/PDF]>>").with_xref(),
                 report(false, {"obj 7 is a bare reference"}, 5, 1, "1.4")});
    {
        // The same faults in object-stream members: each reported, the
        // member's stray and bare keys as garbage.
        Doc d("%PDF-1.5\n");
        std::string m5 = "<</ProcSet [/PDF] /ProcSet [/Text]>>", m6 = "<</F1 8 0 R F2 8 0 R>>", m8 = "<</Type /F0nt>>";
        std::string index = "5 0 6 " + std::to_string(m5.size()) + " 8 " + std::to_string(m5.size() + m6.size()) + "\n";
        std::string data = index + m5 + m6 + m8;
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
            .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
            .obj(3, "<<" + box + " /Resources <</ExtGState 5 0 R /Font 6 0 R>>>>")
            .obj(4, "<</Type /ObjStm /N 3 /First " + std::to_string(index.size()) + " /Length " +
                        std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream");
        v.push_back({"members", d.with_xref(),
                     report(false, {"binary garbage in obj 6 dict", "duplicate key /ProcSet in obj 5",
                                    "misspelt name /F0nt in obj 8"},
                            7, 1, "1.5")});
    }
    {
        // Readers look for startxref in the last 1024 bytes.
        std::string sound = three_objects().with_xref();
        v.push_back({"junk_after_eof", sound + std::string(1100, 'w'),
                     report(false, {"startxref not in the last 1024 bytes"}, 3, 1, "1.4")});
        v.push_back({"little_junk_after_eof", sound + std::string(900, 'w'), report(true, {}, 3, 1, "1.4")});
    }
    // A reference whose generation was lost names a missing object: the
    // repair writes null for it too.
    v.push_back({"generation_lost_missing_object",
                 with_page("<<" + box + " /Annots [4 0 R]>>").obj(4, "<</Subtype /Text /Rect [0 0 1 1] /P 9  R>>").with_xref(),
                 report(false, {"dangling ref 9"}, 4, 1, "1.4")});
    v.push_back({"number_object_is_no_reference", with_page("<<" + box + " /Rotate 7 0 R>>").obj(7, "90").with_xref(),
                 report(true, {}, 4, 1, "1.4")});
    return v;
}

TEST(CheckCatalogue, RepairMendTexts)
{
    quarvel_init();
    for (const CatalogueCase &c : mend_cases()) {
        EXPECT_EQ(check_data(c.file), c.expected) << c.name;
        qt::TempDir t;
        std::string in = t.file("in.pdf"), out = t.file("out.pdf");
        qt::write_file(in, c.file);
        ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << c.name << ": " << quarvel_last_error();
        std::string again = check_path(out);
        EXPECT_EQ(again.find("\"valid\":true"), 1u) << c.name << ": the repair leaves " << again;
    }
}

// A file whose cross-reference data is one uncompressed stream (/W [1 4 1]):
// its entries are judged as a classic table's are. Objects 1 to 3 are the
// catalog, the tree and a page; entries[n] is (type, field 2) for n.
std::string with_xref_stream(const Doc &d, std::map<int, std::pair<int, long>> entries, const std::string &extra = "",
                             const std::function<std::string(const std::string &)> &encode = nullptr)
{
    std::string s = d.data;
    long x = (long)s.size();
    int size = entries.rbegin()->first + 1;
    if (size < 5)
        size = 5;
    if (!entries.count(4))
        entries[4] = {1, x};
    std::string data;
    for (int n = 0; n < size; n++) {
        auto e = entries.count(n) ? entries[n] : std::make_pair(0, 0L);
        data += (char)e.first;
        for (int k = 3; k >= 0; k--)
            data += (char)((e.second >> (8 * k)) & 0xFF);
        data += (char)0;
    }
    if (encode)
        data = encode(data);
    s += "4 0 obj\n<</Type /XRef /W [1 4 1] /Size " + std::to_string(size) + " /Root 1 0 R" + extra +
         " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(x) + "\n%%EOF\n";
    return s;
}

TEST(CheckXrefStream, EntriesJudged)
{
    Doc d = three_objects("%PDF-1.5\n");
    auto sound = [&]() {
        std::map<int, std::pair<int, long>> e;
        for (int n = 1; n <= 3; n++)
            e[n] = {1, d.off[n]};
        return e;
    };
    struct Row {
        const char *name;
        std::map<int, std::pair<int, long>> entries;
        std::string want;
    };
    std::vector<Row> rows;
    rows.push_back({"sound", sound(), report(true, {}, 4, 1, "1.5")});
    {
        auto e = sound();
        e[3].second += 2;
        rows.push_back({"offset inside a header", e, report(false, {"broken xref (obj 3 offset mismatch)"}, 4, 1, "1.5")});
    }
    {
        auto e = sound();
        e[2].second -= 1;  // the line break before the header
        rows.push_back({"offset at the blank before a header", e, report(true, {}, 4, 1, "1.5")});
    }
    {
        auto e = sound();
        e[6] = {1, d.off[3]};
        rows.push_back({"entry of a number no object has", e,
                        report(false, {"xref entry for obj 6 points nowhere"}, 4, 1, "1.5")});
    }
    {
        auto e = sound();
        e[4] = {1, 7};
        rows.push_back({"the stream's own entry is never followed", e, report(true, {}, 4, 1, "1.5")});
    }
    {
        // An entry in an object stream names no offset to judge.
        auto e = sound();
        e[3] = {2, 6};
        e[2].second = 0;
        rows.push_back({"offset at the file's start; a packed entry", e,
                        report(false, {"broken xref (obj 2 offset mismatch)"}, 4, 1, "1.5")});
    }
    for (const Row &r : rows)
        EXPECT_EQ(check_data(with_xref_stream(d, r.entries)), r.want) << r.name;
}

// ASCII base-85 (ISO 32000-1, 7.4.3): four bytes to five digits from
// "!", "z" for four zero bytes, "~>" at the end.
std::string a85(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i += 4) {
        size_t n = std::min<size_t>(4, in.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++)
            v = v * 256 + (k < n ? (uint8_t)in[i + k] : 0);
        if (n == 4 && v == 0) {
            out += 'z';
            continue;
        }
        char digits[5];
        for (int k = 4; k >= 0; k--, v /= 85)
            digits[k] = (char)('!' + v % 85);
        out.append(digits, n + 1);
    }
    return out + "~>";
}

// A cross-reference stream in base-85 that no reader can decode (a high
// byte among its digits) is a broken section; sound digits are not.
TEST(CheckXrefStream, UndecodableBase85)
{
    Doc d = three_objects("%PDF-1.5\n");
    std::map<int, std::pair<int, long>> e{{1, {1, d.off[1]}}, {2, {1, d.off[2]}}, {3, {1, d.off[3]}}};
    const std::string filter = " /Filter /ASCII85Decode";
    EXPECT_EQ(check_data(with_xref_stream(d, e, filter, a85)), report(true, {}, 4, 1, "1.5"));
    EXPECT_EQ(check_data(with_xref_stream(d, e, " /Filter [/A85]", a85)), report(true, {}, 4, 1, "1.5"));
    auto damaged = [](const std::string &in) {
        std::string s = a85(in);
        s[3] = (char)0xB1;
        return s;
    };
    EXPECT_EQ(check_data(with_xref_stream(d, e, filter, damaged)), report(false, {"broken xref"}, 4, 1, "1.5"));
    EXPECT_EQ(check_data(with_xref_stream(d, e, " /Filter [/A85]", damaged)), report(false, {"broken xref"}, 4, 1, "1.5"));
}

// An update appended right after "%%EOF" with no line break, whose own
// cross-reference stream names its page at the first digit of
// "%%EOF3 0 obj": that is the page's header, for the check and the repair.
TEST(CheckXrefStream, HeaderGluedToEofMarker)
{
    Doc d = three_objects("%PDF-1.5\n");
    d.raw("%%EOF");
    long glued = (long)d.data.size();
    d.raw("3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate 90>>\nendobj\n");
    std::map<int, std::pair<int, long>> e{{1, {1, d.off[1]}}, {2, {1, d.off[2]}}, {3, {1, glued}}};
    std::string file = with_xref_stream(d, e);
    EXPECT_EQ(check_data(file), report(true, {}, 5, 1, "1.5"));
    qt::TempDir t;
    std::string in = t.file("in.pdf"), out = t.file("out.pdf");
    qt::write_file(in, file);
    quarvel_init();
    ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    EXPECT_NE(qt::read_file(out).find("/Rotate 90"), std::string::npos) << "the update's page is lost";
}

// In an encrypted file the objects inside object streams cannot be read:
// references to them are not dangling, and pages inside them are not
// missing. Here the tree and the page sit in object stream 6, whose data
// cannot be decoded.
TEST(CheckXrefStream, EncryptedObjectStreams)
{
    Doc d("%PDF-1.5\n");
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(6, "<</Type /ObjStm /N 2 /First 8 /Filter /FlateDecode /Length 8>>\nstream\n"
                                                       "\x93\x11\xc2\x07\x5a\xe1\x01\x42\nendstream");
    d.obj(5, "<</Filter /Standard /V 1 /R 2 /O <00> /U <00> /P -4>>");
    std::map<int, std::pair<int, long>> e{{1, {1, d.off[1]}}, {2, {2, 6}}, {3, {2, 6}}, {5, {1, d.off[5]}}, {6, {1, d.off[6]}}};
    std::string enc = check_data(with_xref_stream(d, e, " /Encrypt 5 0 R"));
    EXPECT_EQ(enc, report(false, {"encrypted"}, 4, 0, "1.5"));
    // Not encrypted, the same references are missing objects.
    std::string plain = check_data(with_xref_stream(d, e));
    EXPECT_NE(plain.find("dangling ref 2"), std::string::npos) << plain;
}

// More than 32 problems: the first steps stand, later ones are cut, and
// "no pages found", which applies, finds no room.
TEST(CheckCatalogue, ThirtyTwoIssuesEarliestFirst)
{
    Doc d("%XYZ\n");
    d.obj(12, "<</Length 2>>\nstream\nhello\nendstream");
    std::string refs;
    for (int n = 100; n < 140; n++)
        refs += std::to_string(n) + " 0 R ";
    d.obj(13, "<</Refs [" + refs + "]>>");
    std::vector<std::string> want = {"missing header", "missing startxref", "wrong /Length at obj 12"};
    for (int n = 100; want.size() < 32; n++)
        want.push_back("dangling ref " + std::to_string(n));
    EXPECT_EQ(check_data(d.data), report(false, want, 2, 0, ""));
}

// An object stream holds the page: its text counts for the pages, the
// container and its member both count as objects.
TEST(CheckCatalogue, ObjectStreamMembersCount)
{
    std::string members = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>";
    std::string index = "3 0 ";
    std::string plain = index + members;
    uLongf zl = compressBound(plain.size());
    std::string z(zl, '\0');
    ASSERT_EQ(compress((Bytef *)z.data(), &zl, (const Bytef *)plain.data(), plain.size()), Z_OK);
    z.resize(zl);
    Doc d("%PDF-1.5\n");
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    d.obj(5, "<</Type /ObjStm /N 1 /First " + std::to_string(index.size()) + " /Filter /FlateDecode /Length " +
                 std::to_string(z.size()) + ">>\nstream\n" + z + "\nendstream");
    EXPECT_EQ(check_data(d.with_xref()), report(true, {}, 4, 1, "1.5"));
}

// Without a catalog to walk from, the page count is the /Page names found,
// members of object streams included, wherever the members stand: before
// or after a member that takes the /Root's number elsewhere, and in a
// file whose /Root names no object at all. The plain reading, which
// holds every member to the end, counts the same.
TEST(CheckCatalogue, PageNamesCountedWithoutCatalog)
{
    auto objstm = [](const std::string &index, const std::string &members) {
        std::string plain = index + members;
        uLongf zl = compressBound(plain.size());
        std::string z(zl, '\0');
        EXPECT_EQ(compress((Bytef *)z.data(), &zl, (const Bytef *)plain.data(), plain.size()), Z_OK);
        z.resize(zl);
        int n = 0;
        for (size_t k = 0; k < index.size(); k++)
            n += index[k] == ' ';
        return "<</Type /ObjStm /N " + std::to_string(n / 2) + " /First " + std::to_string(index.size()) +
               " /Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>\nstream\n" + z + "\nendstream";
    };
    const std::string page = "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>";
    struct Row {
        const char *name;
        std::string root;  // the trailer's /Root
        int64_t pages;     // the count in the report
    };
    for (const Row &row : {Row{"root_missing", "9 0 R", 3}, Row{"root_zero", "0 0 R", 3},
                           Row{"root_is_second_member", "7 0 R", 0}, Row{"root_is_first_member", "3 0 R", 0}}) {
        Doc d("%PDF-1.5\n");
        d.obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>");
        std::string idx = "3 0 4 " + std::to_string(page.size()) + " ";
        d.obj(5, objstm(idx, page + page));
        d.obj(6, objstm("7 0 ", page));
        std::string file = d.with_xref("/Root " + row.root);
        std::string fast = check_data(file);
        g_check_literal = 1;
        std::string plain = check_data(file);
        g_check_literal = 0;
        EXPECT_EQ(fast, plain) << row.name;
        EXPECT_NE(fast.find("\"pages\":" + std::to_string(row.pages) + ","), std::string::npos)
            << row.name << " " << fast;
    }
}

// A tree of more pages than one block of kept facts holds, each page
// followed by an annotation (a dictionary that is no node, kept as a
// plain kind): every page is counted once, and the repeat of the first
// page at the end, which /Count does not count, is still found.
TEST(CheckCatalogue, PageTreeAcrossFactBlocks)
{
    const int pages = 2 * (int)FACTS_BLOCK + 5;
    Doc d("%PDF-1.4\n");
    std::string kids;
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    for (int i = 0; i < pages; i++) {
        int page = 3 + 2 * i;
        d.obj(page, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" + std::to_string(page + 1) +
                        " 0 R]>>");
        d.obj(page + 1, "<</Type /Annot /Subtype /Link /Rect [0 0 1 1]>>");
        kids += std::to_string(page) + " 0 R ";
    }
    d.obj(2, "<</Type /Pages /Kids [" + kids + "3 0 R] /Count " + std::to_string(pages) + ">>");
    EXPECT_EQ(check_data(d.with_xref()), report(false, {"page obj 3 reached twice"}, 2 + 2 * pages, pages, "1.4"));
}

// The members that an object stream's index names but the expansion cannot
// read are lost to the repair, and the report says so; an index entry that
// names object 0 or the stream itself names nothing a reader could take.
TEST(CheckCatalogue, ObjectStreamMembersNotReadAreReported)
{
    auto deflate = [](const std::string &plain) {
        uLongf zl = compressBound(plain.size());
        std::string z(zl, '\0');
        compress((Bytef *)z.data(), &zl, (const Bytef *)plain.data(), plain.size());
        z.resize(zl);
        return z;
    };
    const std::string big = "<</Big (" + std::string(1048576, 'x') + ")>>";
    const std::string lost = "object stream obj 5 holds fewer objects than /N";
    struct Row {
        const char *name;
        std::string n, index, members;
        bool deflated;
        std::vector<std::string> issues;
    } rows[] = {
        {"every member read", "2", "7 0 8 6 ", "<</A 1>><</B 2>>", true, {}},
        {"/N one past the index", "3", "7 0 8 6 ", "<</A 1>><</B 2>>", true, {lost}},
        {"/N beyond what the data can hold", "1000000", "7 0 8 6 ", "<</A 1>><</B 2>>", true, {lost}},
        {"an offset past the data", "2", "7 0 8 60 ", "<</A 1>><</B 2>>", true, {lost}},
        {"descending offsets", "2", "7 6 8 0 ", "<</A 1>><</B 2>>", true, {lost}},
        {"a member over the length limit", "2", "7 0 8 6 ", "<</A 1>>" + big, true, {lost}},
        {"an entry for object 0", "2", "0 0 8 0 ", "<</B 2>>", true, {}},
        {"an entry for the stream itself", "2", "5 0 8 0 ", "<</B 2>>", true, {}},
        {"data that cannot be decoded", "2", "7 0 8 6 ", "<</A 1>><</B 2>>", false, {lost}},
    };
    for (const Row &r : rows) {
        std::string plain = r.index + r.members;
        std::string data = r.deflated ? deflate(plain) : "x\x9c\xff\xff" + plain;
        Doc d("%PDF-1.5\n");
        d.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>");
        d.obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>");
        d.obj(5, "<</Type /ObjStm /N " + r.n + " /First " + std::to_string(r.index.size()) +
                     " /Filter /FlateDecode /Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
                     "\nendstream");
        std::string got = check_data(d.with_xref());
        EXPECT_NE(got.find("\"issues\":" + std::string(r.issues.empty() ? "[]" : "[\"" + lost + "\"]")),
                  std::string::npos)
            << r.name << ": " << got;
        EXPECT_EQ(got.rfind(r.issues.empty() ? "{\"valid\":true," : "{\"valid\":false,", 0), 0u) << r.name;
    }
}

// ---- Loading and the fixed reports -------------------------------------

TEST(CheckLoad, FixedReports)
{
    qt::TempDir d;
    std::string missing = d.file("no-such.pdf");
    std::string empty = d.file("empty.pdf");
    qt::write_file(empty, "");
    struct Row {
        const char *name;
        const char *path;
        std::string json;
        std::string error;  // empty: the earlier text stays
    } rows[] = {
        {"null_path", nullptr, report(false, {"input_path is NULL"}, 0, 0, ""), "input_path is NULL"},
        {"cannot_open", missing.c_str(), report(false, {"cannot open file"}, 0, 0, ""), "cannot open " + missing},
        {"empty_file", empty.c_str(), "{\"valid\":false,\"issues\":[\"empty file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
         ""},
    };
    // Every report of a thread is returned in the thread's one buffer.
    const char *buffer = quarvel_check(nullptr);
    for (const Row &r : rows) {
        set_error("earlier");
        const char *j = quarvel_check(r.path);
        EXPECT_EQ(j, buffer) << r.name;
        EXPECT_EQ(std::string(j), r.json) << r.name;
        EXPECT_STREQ(quarvel_last_error(), r.error.empty() ? "earlier" : r.error.c_str()) << r.name;
    }
}

// A mapping that cannot be made is no failure: the file is read instead.
// Where the buffer for reading cannot be had either, the report is the
// empty text with "out of memory".
TEST(CheckLoad, OutOfMemoryLeavesEmptyText)
{
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    qt::write_file(p, qt::minimal_pdf());
    std::string full = check_path(p);
    const char *buffer = quarvel_check(p.c_str());
    int64_t live = g_alloc_live;
    {
        qt::AllocFail f(1);  // the mapping
        EXPECT_EQ(check_path(p), full);
    }
    EXPECT_EQ(g_alloc_live, live);
    const char *j;
    g_map_refused = 1;
    {
        qt::AllocFail f(1);  // the buffer the file is read into
        j = quarvel_check(p.c_str());
    }
    g_map_refused = 0;
    EXPECT_EQ(j, buffer);
    EXPECT_STREQ(j, "");
    EXPECT_STREQ(quarvel_last_error(), "out of memory");
    EXPECT_EQ(g_alloc_live, live);
}

// A file whose size says more than a read gives: sysfs files claim a page.
TEST(CheckLoad, ShortReadLeavesEmptyText)
{
    const char *p = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(p, &st) != 0 || st.st_size <= (off_t)qt::read_file(p).size())
        GTEST_SKIP() << "no file here whose size exceeds its content";
    int64_t live = g_alloc_live;
    const char *j = quarvel_check(p);
    EXPECT_STREQ(j, "");
    EXPECT_EQ(std::string(quarvel_last_error()), std::string("read error on ") + p);
    EXPECT_EQ(g_alloc_live, live);
}

// A pipe has no size: it is read to its end, and the check sees what a
// file of the same bytes shows.
TEST(CheckLoad, PipeIsReadToItsEnd)
{
    std::string pdf = qt::minimal_pdf();
    qt::TempDir d;
    std::string file = d.file("in.pdf");
    qt::write_file(file, pdf);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], pdf.data(), pdf.size()), (ssize_t)pdf.size());
    close(fds[1]);
    std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
    set_error("earlier");
    std::string j = check_path(path);
    close(fds[0]);
    EXPECT_EQ(j, check_path(file));
    EXPECT_EQ(j.rfind("{\"valid\":true,", 0), 0u) << j;
    EXPECT_STREQ(quarvel_last_error(), "earlier");
}

// A check needs no quarvel_init, leaves the flag and the error text alone,
// writes nothing and leaves its input as it was.
TEST(CheckLoad, TouchesNothing)
{
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    std::string data = three_objects("%PDF-1.4\n", "<</Type /Page /Annots [9 0 R]>>").with_xref();
    qt::write_file(p, data);
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    std::string listing_before;
    qt::run("ls -A --full-time '" + d.path + "'", &listing_before);
    quarvel_cleanup();
    set_error("from an earlier call");
    EXPECT_EQ(check_path(p), report(false, {"dangling ref 9"}, 3, 1, "1.4"));
    EXPECT_STREQ(quarvel_last_error(), "from an earlier call");
    EXPECT_EQ(qt::read_file(p), data);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    std::string listing_after;
    qt::run("ls -A --full-time '" + d.path + "'", &listing_after);
    EXPECT_EQ(listing_after, listing_before);
    // Repair calls still refuse: the check did not initialise anything.
    EXPECT_EQ(quarvel_fix(p.c_str(), d.file("out.pdf").c_str()), 0);
    EXPECT_STREQ(quarvel_last_error(), "call quarvel_init first");
}

TEST(CheckLoad, SecondCheckOverwritesTheFirst)
{
    const char *a = quarvel_check(nullptr);
    std::string first = a;
    std::string second = check_data(qt::minimal_pdf());
    EXPECT_EQ(std::string(a), second);
    EXPECT_NE(first, second);
}

// Every allocation of a check may fail: the call keeps nothing, and answers
// the full report or the empty text with "out of memory".
TEST(CheckLoad, AllocationFailuresReleaseEverything)
{
    Doc d = three_objects("%PDF-1.4\n", "<</Type /Page /Parent 2 0 R /Annots [8 0 R 9 0 R]>>");
    d.obj(12, "<</Length 2>>\nstream\nhello\nendstream");
    qt::TempDir t;
    std::string p = t.file("in.pdf");
    qt::write_file(p, d.with_xref());
    int64_t live = g_alloc_live;
    // Mapped, the first allocation is the mapping, whose failure makes the
    // check read the file; read, it is the buffer, whose failure ends it.
    for (int refused : {0, 1}) {
        g_map_refused = refused;
        qt::count_allocs_reset();
        std::string full = check_path(p);
        uint64_t n = g_alloc_count;
        for (uint64_t k = 1; k <= n; k++) {
            std::string r;
            {
                qt::AllocFail f(k);
                r = check_path(p);
            }
            EXPECT_EQ(g_alloc_live, live) << "allocation " << k;
            if (k == 1 && !refused) {
                EXPECT_EQ(r, full);  // the mapping: the file is read instead
            } else {
                EXPECT_EQ(r, "") << "allocation " << k << ": " << r;
                EXPECT_STREQ(quarvel_last_error(), "out of memory") << "allocation " << k;
            }
        }
        EXPECT_EQ(check_path(p), full);
    }
    g_map_refused = 0;
}

// ---- The report layout --------------------------------------------------

TEST(CheckReport, Layout)
{
    struct Row {
        const char *name;
        int valid;
        std::vector<std::string> issues;
        int objects, pages;
        const char *header;
        const char *json;
    } rows[] = {
        {"valid", 1, {}, 3, 1, "1.4", "{\"valid\":true,\"issues\":[],\"objects\":3,\"pages\":1,\"header\":\"1.4\"}"},
        {"two_issues", 0, {"missing startxref", "dangling ref 12"}, 5, 2, "1.7",
         "{\"valid\":false,\"issues\":[\"missing startxref\",\"dangling ref 12\"],\"objects\":5,\"pages\":2,"
         "\"header\":\"1.7\"}"},
        {"no_header", 0, {"missing header"}, 3, 1, "",
         "{\"valid\":false,\"issues\":[\"missing header\"],\"objects\":3,\"pages\":1,\"header\":\"\"}"},
        {"escapes_quote_and_backslash", 0, {"a\"b\\c/d\te"}, 0, 0, "",
         "{\"valid\":false,\"issues\":[\"a\\\"b\\\\c/d\te\"],\"objects\":0,\"pages\":0,\"header\":\"\"}"},
        {"negative_and_large", 0, {}, -1, 2147483647, "1.10",
         "{\"valid\":false,\"issues\":[],\"objects\":-1,\"pages\":2147483647,\"header\":\"1.10\"}"},
    };
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    for (const Row &r : rows) {
        issue_list il{texts, 0};
        for (const std::string &s : r.issues)
            issue_add(&il, "%s", s.c_str());
        char out[MAX_JSON];
        write_report(out, r.valid, &il, r.objects, r.pages, r.header);
        EXPECT_STREQ(out, r.json) << r.name;
    }
}

// 32 texts of 255 characters, every one a quote: the longest report there
// can be stays whole.
TEST(CheckReport, LongestReportIsWhole)
{
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    std::string q(255, '"');
    for (int i = 0; i < 40; i++)
        issue_add(&il, "%s", q.c_str());
    EXPECT_EQ(il.count, 32);
    static char out[MAX_JSON];
    write_report(out, 0, &il, 1, 1, "1.4");
    std::string j = out;
    std::string esc;
    for (int i = 0; i < 255; i++)
        esc += "\\\"";
    const std::string closing = "],\"objects\":1,\"pages\":1,\"header\":\"1.4\"}";
    ASSERT_EQ(j.size(), 25 + 32 * (2 + 510) + 31 + closing.size());
    EXPECT_EQ(j.substr(25, 512), "\"" + esc + "\"");
    EXPECT_EQ(j.substr(25 + 512, 1), ",");
    EXPECT_EQ(j.substr(j.size() - closing.size()), closing);
}

TEST(CheckReport, IssueTextsAreCutAt255)
{
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    std::string s(400, 'a');
    EXPECT_EQ(issue_add(&il, "%s", s.c_str()), 1);
    EXPECT_EQ(strlen(texts[0]), 255u);
}

// ---- The two tolerances for sound files ---------------------------------

// A PDF 1.5 file whose only cross-reference data is a stream (rows of
// type, offset and generation by /W [1 2 1]), stored plain or compressed.
// With hybrid, the file ends as a hybrid-reference file: an empty classic
// section whose trailer names the stream by /XRefStm (at xrefstm_off when
// that is given).
std::string xref_stream_pdf(bool compressed, const std::string &type = "/XRef", bool hybrid = false,
                            long xrefstm_off = -1)
{
    Doc d("%PDF-1.5\n");
    d.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>");
    long xoff = (long)d.data.size();
    std::string rows;
    auto row = [&](int t, long off, int gen) {
        rows += (char)t;
        rows += (char)((off >> 8) & 0xFF);
        rows += (char)(off & 0xFF);
        rows += (char)gen;
    };
    row(0, 0, (char)0xFF);
    for (int n = 1; n <= 3; n++)
        row(1, d.off[n], 0);
    row(1, xoff, 0);
    std::string data = rows, filter;
    if (compressed) {
        uLongf zl = compressBound(rows.size());
        data.assign(zl, '\0');
        compress((Bytef *)data.data(), &zl, (const Bytef *)rows.data(), rows.size());
        data.resize(zl);
        filter = " /Filter /FlateDecode";
    }
    d.raw("4 0 obj\n<</Type " + type + " /Size 5 /W [1 2 1] /Root 1 0 R" + filter + " /Length " +
          std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream\nendobj\n");
    if (hybrid) {
        long classic = (long)d.data.size();
        d.raw("xref\n0 0\ntrailer\n<</Size 5 /Root 1 0 R /XRefStm " +
              std::to_string(xrefstm_off >= 0 ? xrefstm_off : xoff) + ">>\nstartxref\n" + std::to_string(classic) +
              "\n%%EOF\n");
        return d.data;
    }
    d.raw("startxref\n" + std::to_string(xoff) + "\n%%EOF\n");
    return d.data;
}

TEST(CheckTolerance, CrossReferenceStreamIsNotBroken)
{
    for (bool z : {false, true}) {
        qt::TempDir t;
        std::string p = t.file("xrefstm.pdf");
        qt::write_file(p, xref_stream_pdf(z));
        if (qt::have_qpdf()) {
            qt::QpdfResult q = qt::qpdf_check(p);
            ASSERT_TRUE(q.ok) << "fixture is not sound: " << q.output;
        }
        EXPECT_EQ(check_path(p), report(true, {}, 4, 1, "1.5")) << (z ? "compressed" : "plain");
    }
}

TEST(CheckTolerance, HybridFileIsNotBroken)
{
    qt::TempDir t;
    std::string p = t.file("hybrid.pdf");
    qt::write_file(p, xref_stream_pdf(true, "/XRef", true));
    if (qt::have_qpdf()) {
        qt::QpdfResult q = qt::qpdf_check(p);
        ASSERT_TRUE(q.ok) << "fixture is not sound: " << q.output;
    }
    EXPECT_EQ(check_path(p), report(true, {}, 4, 1, "1.5"));
    // /XRefStm naming the catalog instead.
    std::string f = xref_stream_pdf(true, "/XRef", true, 9);
    ASSERT_EQ(f.compare(9, 7, "1 0 obj"), 0);
    EXPECT_EQ(check_data(f), report(false, {"broken xref"}, 4, 1, "1.5"));
}

TEST(CheckTolerance, OtherStreamAtStartxrefIsBroken)
{
    EXPECT_EQ(check_data(xref_stream_pdf(false, "/Metadata")), report(false, {"broken xref"}, 4, 1, "1.5"));
    EXPECT_EQ(check_data(xref_stream_pdf(false, "/XRefStm")), report(false, {"broken xref"}, 4, 1, "1.5"));
}

TEST(CheckTolerance, LeadsToXrefStream)
{
    struct Row {
        const char *name;
        std::string bytes;
        int64_t off;
        int want;
    } rows[] = {
        {"stream", "4 0 obj\n<</Type /XRef /Size 5 /Length 0>>\nstream\n\nendstream\nendobj", 0, 1},
        {"blanks_before", "\n\n  4 0 obj <</Type /XRef /Length 0>>\nstream\n\nendstream\nendobj", 0, 1},
        {"no_blanks", "4 0 obj<</Type/XRef/W[1 2 1]/Length 0>>\nstream\n\nendstream\nendobj", 0, 1},
        {"dictionary_ends_at_name", "4 0 obj <</Length 0/Type/XRef>>\nstream\n\nendstream\nendobj", 0, 1},
        {"no_generation", "4 obj\n<</Type /XRef>>\nstream\n\nendstream\nendobj", 0, 1},
        {"no_stream", "4 0 obj\n<</Type /XRef /Size 5>>\nendobj", 0, 0},
        {"type_after_stream", "4 0 obj\n<</Size 5>>\nstream\n/Type /XRef\nendstream\nendobj", 0, 0},
        {"xrefstm_type", "4 0 obj\n<</Type /XRefStm>>\nstream\n\nendstream\nendobj", 0, 0},
        {"xref_as_other_value", "4 0 obj\n<</Subtype /XRef>>\nstream\n\nendstream\nendobj", 0, 0},
        {"not_an_object", "xref\n0 1\n", 0, 0},
        {"no_dictionary", "4 0 obj\n[/Type /XRef]\nstream\n\nendstream", 0, 0},
        {"offset_past_end", "4 0 obj\n<</Type /XRef>>\nstream\n\nendstream", 100, 0},
        {"negative_offset", "4 0 obj\n<</Type /XRef>>\nstream\n\nendstream", -1, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(leads_to_xref_stream(qt::B(r.bytes), qt::L(r.bytes), r.off), r.want) << r.name;
}

// A sound file updated once: object 3 replaced, the update's table names
// the new copy, either in a subsection of its own or in a full table.
std::string updated_pdf(long bend = 0)
{
    Doc d = three_objects();
    std::string base = d.with_xref();
    long prev = (long)base.rfind("\nxref\n") + 1;
    long new3 = (long)base.size();
    std::string upd = "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]>>\nendobj\n";
    long x = new3 + (long)upd.size();
    upd += "xref\n0 4\n" + entry(0, 65535, 'f') + entry(d.off[1], 0, 'n') + entry(d.off[2], 0, 'n') +
           entry(bend ? bend : new3, 0, 'n');
    upd += "trailer\n<</Size 4 /Root 1 0 R /Prev " + std::to_string(prev) + ">>\nstartxref\n" + std::to_string(x) +
           "\n%%EOF\n";
    return base + upd;
}

std::string updated_pdf_own_subsection(long bend = 0)
{
    Doc d = three_objects();
    std::string base = d.with_xref();
    long prev = (long)base.rfind("\nxref\n") + 1;
    long new3 = (long)base.size();
    std::string upd = "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]>>\nendobj\n";
    long x = new3 + (long)upd.size();
    upd += "xref\n3 1\n" + entry(bend ? bend : new3, 0, 'n');
    upd += "trailer\n<</Size 4 /Root 1 0 R /Prev " + std::to_string(prev) + ">>\nstartxref\n" + std::to_string(x) +
           "\n%%EOF\n";
    return base + upd;
}

TEST(CheckTolerance, IncrementalUpdateHasNoMismatch)
{
    struct Row {
        const char *name;
        std::string file;
    } rows[] = {
        {"full_table", updated_pdf()},
        {"own_subsection", updated_pdf_own_subsection()},
    };
    for (const Row &r : rows) {
        qt::TempDir t;
        std::string p = t.file("upd.pdf");
        qt::write_file(p, r.file);
        if (qt::have_qpdf()) {
            qt::QpdfResult q = qt::qpdf_check(p);
            ASSERT_TRUE(q.ok) << r.name << ": fixture is not sound: " << q.output;
        }
        EXPECT_EQ(check_path(p).find("offset mismatch"), std::string::npos) << r.name;
    }
    // Two copies of object 3, each a /Page: the tree reaches the newer one.
    EXPECT_EQ(check_data(updated_pdf()), report(true, {}, 4, 1, "1.4"));
}

TEST(CheckTolerance, UpdateEntryAtNeitherCopyIsAMismatch)
{
    std::string f = updated_pdf();
    long wrong = (long)f.find("3 0 obj") + 1;
    EXPECT_EQ(check_data(updated_pdf(wrong)),
              report(false, {"broken xref (obj 3 offset mismatch)"}, 4, 1, "1.4"));
}

// The entry judgement over a table made by hand: any record of the number
// found in the file may start at the offset; object-stream members never do.
TEST(CheckTolerance, EntriesAgainstHandMadeTable)
{
    for (int literal : {0, 1}) {
        g_check_literal = literal;
        objvec t{};
        auto add = [&](int64_t num, int64_t hdr, int objstm) {
            objrec r = objrec_blank();
            r.num = num;
            r.hdr_off = objstm ? -1 : hdr;
            r.in_objstm = objstm;
            objvec_push(&t, &r);
        };
        add(3, 100, 0);
        add(5, 200, 0);
        add(3, 300, 0);  // the newer copy
        add(6, -1, 1);   // only in an object stream
        add(5, -1, 1);
        int64_t off[8] = {0, -1, -1, 300, 400, 200, 0, 500};
        int64_t gen[8] = {0};
        int32_t used[8] = {0, 0, 0, 1, 1, 1, 1, 0};
        xref_info x{};
        x.xref_ok = 1;
        x.xref_offset = off;
        x.xref_gen = gen;
        x.xref_used = used;
        x.xref_size = 8;
        char texts[MAX_ISSUES][MAX_ISSUE_LEN];
        issue_list il{texts, 0};
        check_xref_entries(&t, &x, &il);
        std::vector<std::string> got(texts, texts + il.count);
        std::vector<std::string> want = {"xref entry for obj 4 points nowhere", "broken xref (obj 6 offset mismatch)"};
        EXPECT_EQ(got, want) << "literal " << literal;
        objvec_release(&t);
    }
    g_check_literal = 0;
}

// The valid files of the shared corpus that keep their cross-reference
// data in streams only are not "broken xref".
TEST(CheckTolerance, CorpusCrossReferenceStreams)
{
    std::ifstream idx(std::string(QV_CORPUS_DIR) + "/INDEX.tsv");
    if (!idx)
        GTEST_SKIP() << "no corpus";
    std::string line;
    int seen = 0;
    while (std::getline(idx, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t'))
            f.push_back(cell);
        if (f.size() < 11 || f[5].rfind("exit 0", 0) != 0 || f[10].find("xrefstm") == std::string::npos ||
            f[10].find("encrypted") != std::string::npos)
            continue;
        std::string data = qt::read_file(std::string(QV_CORPUS_DIR) + "/" + f[0]);
        if (data.find("\nxref") != std::string::npos || data.find("\rxref") != std::string::npos)
            continue;  // a classic section as well
        std::string r = check_data(data);
        EXPECT_EQ(r.find("\"broken xref\""), std::string::npos) << f[0] << ": " << r;
        seen++;
    }
    EXPECT_GT(seen, 0);
}

// ---- The dictionary byte scan ------------------------------------------

// A record with a dictionary region by hand.
objrec dict_rec(int64_t num, int64_t dict_off, int64_t stream_off, int64_t endobj_off, int objstm = 0)
{
    objrec r = objrec_blank();
    r.num = num;
    r.hdr_off = 0;
    r.dict_off = dict_off;
    r.stream_off = stream_off;
    r.endobj_off = endobj_off;
    r.end_off = endobj_off >= 0 ? endobj_off + 6 : -1;
    r.in_objstm = objstm;
    return r;
}

TEST(CheckDictBytes, Regions)
{
    // Offsets: "<</A 1>>" 0-7, "<</B " 9-13, 0x01 at 14, ">>" 15-16,
    // ">>" 18-19, "<<<<" 21-24, "/C>>" 25-28, "x" 30, 0xFF 31.
    const std::string bytes = "<</A 1>> <</B \x01>> >> <<<</C>> x\xFF";
    struct Row {
        const char *name;
        std::vector<objrec> recs;
        std::vector<std::string> want;
    } rows[] = {
        {"clean_to_stream", {dict_rec(1, 0, 8, -1)}, {}},
        {"garbage_before_endobj", {dict_rec(2, 9, -1, 20)}, {"binary garbage in obj 2 dict"}},
        {"stream_keyword_ends_first", {dict_rec(2, 9, 14, 30)}, {"binary garbage in obj 2 dict"}},
        {"close_without_open", {dict_rec(3, 17, -1, 20)}, {"binary garbage in obj 3 dict"}},
        {"open_at_end", {dict_rec(4, 21, -1, 29)}, {"binary garbage in obj 4 dict"}},
        {"to_end_of_file", {dict_rec(5, 21, -1, -1)}, {"binary garbage in obj 5 dict"}},
        {"high_byte_at_depth_0", {dict_rec(6, 29, -1, -1)}, {}},
        {"empty_region", {dict_rec(7, 9, 9, -1), dict_rec(8, 32, -1, -1)}, {}},
        {"member_skipped", {dict_rec(9, -1, -1, -1, 1)}, {}},
        // Regions that run on to one far end share their walks; each still
        // answers for itself, in table order.
        {"shared_end", {dict_rec(10, 0, -1, 20), dict_rec(11, 9, -1, 20), dict_rec(12, 3, -1, 20), dict_rec(13, 0, -1, 8)},
         {"binary garbage in obj 10 dict", "binary garbage in obj 11 dict", "binary garbage in obj 12 dict"}},
        {"same_start_other_end", {dict_rec(14, 0, -1, 8), dict_rec(15, 0, -1, 20)}, {"binary garbage in obj 15 dict"}},
    };
    for (int literal : {0, 1}) {
        g_check_literal = literal;
        for (const Row &r : rows)
            EXPECT_EQ(qt::dict_scan(bytes, r.recs), r.want) << r.name << " literal " << literal;
        EXPECT_EQ(qt::dict_scan(bytes, {dict_rec(2, 9, -1, 20), dict_rec(3, 17, -1, 20)}, 31),
                  std::vector<std::string>{"binary garbage in obj 2 dict"});
    }
    g_check_literal = 0;
}

TEST(CheckDictBytes, SharedWalksAgreeWithPlainWalks)
{
    std::mt19937 rng(99);
    // The long pieces make runs that the scan crosses sixteen bytes at a time.
    const char *pieces[] = {"<<", ">>", "<", ">", " ", "/A", "1", "\x01", "\xC3", "\t", "x",
                            "/Type /Annot /Subtype /Link /Border [0 0 0] ", "/A (a long string of text)\xC3 /B"};
    for (int round = 0; round < 500; round++) {
        std::string bytes;
        int n = 5 + (int)(rng() % 200);
        while ((int)bytes.size() < n)
            bytes += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::vector<objrec> recs;
        int nrec = (int)(rng() % 25);
        int64_t ends[3] = {(int64_t)(rng() % bytes.size()), (int64_t)(rng() % bytes.size()), -1};
        for (int i = 0; i < nrec; i++) {
            int64_t d = rng() % 8 == 0 ? -1 : (int64_t)(rng() % bytes.size());
            int64_t e = ends[rng() % 3];
            int64_t so = rng() % 4 == 0 ? (int64_t)(rng() % bytes.size()) : -1;
            recs.push_back(dict_rec(1 + rng() % 40, d, so, e, rng() % 10 == 0));
        }
        int prefill = rng() % 4 == 0 ? (int)(rng() % 33) : 0;
        g_check_literal = 1;
        std::vector<std::string> plain = qt::dict_scan(bytes, recs, prefill);
        g_check_literal = 0;
        ASSERT_EQ(qt::dict_scan(bytes, recs, prefill), plain) << "round " << round;
    }
}

// ---- The reference scan -------------------------------------------------

struct ScanCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> want;
};

std::vector<std::string> scan(const std::string &bytes, objvec *t, const xref_info *x, int prefill = 0)
{
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    for (int i = 0; i < prefill; i++)
        issue_add(&il, "earlier %d", i);
    check_ref_scan(qt::B(bytes), qt::L(bytes), t, x, &il);
    return std::vector<std::string>(texts + prefill, texts + il.count);
}

TEST(CheckRefScan, ReferenceSyntax)
{
    ScanCase rows[] = {
        {"with_generation", "[5 0 R]", {"dangling ref 5"}},
        {"no_generation", "/A 5 R ", {"dangling ref 5"}},
        {"no_blank", "/A 5R ", {"dangling ref 5"}},
        {"line_breaks", "7\r\n0\tR\n", {"dangling ref 7"}},
        {"closers", "(6 0 R)/A 7 0 R/B 8 0 R>9 0 R]", {"dangling ref 6", "dangling ref 7", "dangling ref 8", "dangling ref 9"}},
        {"openers_and_comment", "[(a)6 0 R(b)7 0 R<</A 8 0 R[9 0 R{3 0 R}4 0 R%c\n",
         {"dangling ref 6", "dangling ref 7", "dangling ref 8", "dangling ref 9", "dangling ref 3", "dangling ref 4"}},
        {"NUL_after_R", std::string("5 0 R\0", 6), {"dangling ref 5"}},
        {"letter_after_R", "5 0 RG 6 0 R0 ", {}},
        {"R_last_byte", "x 5 0 R", {"dangling ref 5"}},
        {"number_is_last_byte", "R 5", {}},
        {"zero_is_no_object", "0 0 R 00 R ", {}},
        {"number_then_reference", "12 5 0 R ", {"dangling ref 5"}},
        {"once_each", "4 0 R 4 0 R 3 0 R 4 R ", {"dangling ref 4", "dangling ref 3"}},
        {"end_during_blanks", "5 0  ", {}},
        {"three_numbers", "1 2 3 R ", {"dangling ref 2"}},
        {"wrapping_digits", "18446744073709551621 0 R ", {"dangling ref 5"}},
        {"wraps_to_negative", "9223372036854775808 0 R ", {}},
        {"high_bytes_around", "\xFF" "5 0 R\xFF", {}},
        // A name holds no reference: /L2R names no object 2, /F1 2 0 R
        // names object 2 after the name; after other text a number counts.
        {"digit_inside_a_name", "/Direction/L2R /F1 2 0 R ", {"dangling ref 2"}},
        {"name_of_digits", "/3R /A#205R ", {}},
        {"number_after_text", "x5 0 R ", {"dangling ref 5"}},
    };
    xref_info x{};
    for (int literal : {0, 1}) {
        g_check_literal = literal;
        for (const ScanCase &c : rows) {
            objvec t{};
            EXPECT_EQ(scan(c.bytes, &t, &x), c.want) << c.name << " literal " << literal;
        }
    }
    g_check_literal = 0;
}

// A table of records by hand, with located stream data where given.
struct Rec {
    int64_t num;
    int64_t data_off = -1, data_end = -1;
    int has_stream = 0, in_objstm = 0;
};

void fill(objvec *t, const std::vector<Rec> &recs)
{
    for (const Rec &r : recs) {
        objrec o = objrec_blank();
        o.num = r.num;
        o.has_stream = r.has_stream;
        o.data_off = r.data_off;
        o.data_end = r.data_end;
        o.in_objstm = r.in_objstm;
        o.hdr_off = r.in_objstm ? -1 : 0;
        objvec_push(t, &o);
    }
}

TEST(CheckRefScan, StreamDataIsNotRead)
{
    //                         0         1         2         3         4
    //                         01234567890123456789012345678901234567890
    const std::string bytes = "1 0 R 21 0 R 22 0 R 23 0 R 24 0 R 25 0 R x";
    struct Row {
        const char *name;
        std::vector<Rec> recs;
        std::vector<std::string> want;
    } rows[] = {
        {"no_streams", {{1}}, {"dangling ref 21", "dangling ref 22", "dangling ref 23", "dangling ref 24", "dangling ref 25"}},
        {"one_stream", {{1}, {2, 6, 20, 1}}, {"dangling ref 23", "dangling ref 24", "dangling ref 25"}},
        {"stream_ends_before_reference", {{1}, {2, 6, 13, 1}}, {"dangling ref 22", "dangling ref 23", "dangling ref 24", "dangling ref 25"}},
        {"not_located", {{1}, {2, 6, 13, 0}}, {"dangling ref 21", "dangling ref 22", "dangling ref 23", "dangling ref 24", "dangling ref 25"}},
        // Overlapping data: the scan resumes past all of them, whichever
        // record covers first.
        {"inner_starts_later", {{1}, {2, 13, 20, 1}, {3, 6, 30, 1}}, {"dangling ref 25"}},
        {"earlier_ends_first", {{1}, {2, 6, 13, 1}, {3, 0, 27, 1}}, {"dangling ref 24", "dangling ref 25"}},
        {"earlier_ends_last", {{1}, {2, 0, 27, 1}, {3, 6, 13, 1}}, {"dangling ref 24", "dangling ref 25"}},
        {"chain", {{1}, {2, 6, 15, 1}, {3, 14, 22, 1}, {4, 21, 27, 1}}, {"dangling ref 24", "dangling ref 25"}},
        {"empty_data", {{1}, {2, 6, 6, 1}}, {"dangling ref 21", "dangling ref 22", "dangling ref 23", "dangling ref 24", "dangling ref 25"}},
        // The reference read from 13 runs into data that start at 16.
        {"data_inside_reference", {{1}, {2, 16, 27, 1}}, {"dangling ref 21", "dangling ref 22", "dangling ref 24", "dangling ref 25"}},
        {"data_to_end", {{1}, {2, 20, 42, 1}}, {"dangling ref 21", "dangling ref 22"}},
    };
    xref_info x{};
    for (int literal : {0, 1}) {
        g_check_literal = literal;
        for (const Row &r : rows) {
            objvec t{};
            fill(&t, r.recs);
            EXPECT_EQ(scan(bytes, &t, &x), r.want) << r.name << " literal " << literal;
            objvec_release(&t);
        }
    }
    g_check_literal = 0;
}

TEST(CheckRefScan, FreeAndKnownObjects)
{
    const std::string bytes = "1 0 R 2 0 R 3 0 R 4 0 R 9 0 R x";
    int64_t off[4] = {0, 0, 0, 0};
    int64_t gen[4] = {0};
    int32_t used[4] = {0, 1, 0, 0};
    xref_info x{};
    x.xref_ok = 1;
    x.xref_offset = off;
    x.xref_gen = gen;
    x.xref_used = used;
    x.xref_size = 4;
    objvec t{};
    // 1 in use; 2 free; 3 free but only in an object stream; 4 beyond the
    // table; 9 missing.
    fill(&t, {{1}, {2}, {3, -1, -1, 0, 1}, {4}});
    EXPECT_EQ(scan(bytes, &t, &x), (std::vector<std::string>{"free object still referenced (obj 2)", "dangling ref 9"}));
    // A table whose first subsection starts at 3 says nothing of 1 and 2.
    x.xref_first = 3;
    EXPECT_EQ(scan(bytes, &t, &x), (std::vector<std::string>{"dangling ref 9"}));
    x.xref_first = 2;
    EXPECT_EQ(scan(bytes, &t, &x), (std::vector<std::string>{"free object still referenced (obj 2)", "dangling ref 9"}));
    x.xref_first = 0;
    x.xref_ok = 0;
    EXPECT_EQ(scan(bytes, &t, &x), (std::vector<std::string>{"dangling ref 9"}));
    objvec_release(&t);
}

TEST(CheckRefScan, RoomAndLength)
{
    xref_info x{};
    objvec t{};
    EXPECT_EQ(scan("5 0 R 6 0 R ", &t, &x, 31), (std::vector<std::string>{"dangling ref 5"}));
    EXPECT_EQ(scan("5 0 R 6 0 R ", &t, &x, 32), std::vector<std::string>{});
    EXPECT_EQ(scan("5", &t, &x), std::vector<std::string>{});
    EXPECT_EQ(scan("", &t, &x), std::vector<std::string>{});
}

// The list holds 64 numbers at first: when that allocation fails the scan
// does not run; when its growth fails the scan stops at the 65th number.
TEST(CheckRefScan, ListAllocationFailures)
{
    std::string bytes;
    for (int n = 1; n <= 64; n++)
        bytes += std::to_string(n) + " 0 R ";
    bytes += "100 0 R 101 0 R x";
    std::vector<Rec> recs;
    for (int n = 1; n <= 64; n++)
        recs.push_back({n});
    xref_info x{};
    for (int literal : {0, 1}) {
        g_check_literal = literal;
        objvec t{};
        fill(&t, recs);
        EXPECT_EQ(scan(bytes, &t, &x), (std::vector<std::string>{"dangling ref 100", "dangling ref 101"}));
        objvec_index_reset(&t);
        int64_t live = g_alloc_live;
        qt::count_allocs_reset();
        scan(bytes, &t, &x);
        uint64_t n = g_alloc_count;  // the growth is the last allocation
        objvec_index_reset(&t);
        {
            qt::AllocFail f(n);
            EXPECT_EQ(scan(bytes, &t, &x), std::vector<std::string>{}) << "literal " << literal;
        }
        objvec_index_reset(&t);
        {
            qt::AllocFail f(1);
            EXPECT_EQ(scan(bytes, &t, &x), std::vector<std::string>{}) << "literal " << literal;
        }
        objvec_index_reset(&t);
        EXPECT_EQ(g_alloc_live, live);
        objvec_release(&t);
    }
    g_check_literal = 0;
}

// The indexes against the plain walks: random bytes full of references,
// random tables with overlapping stream data, random free entries.
TEST(CheckRefScan, IndexesAgreeWithWalks)
{
    std::mt19937 rng(20261222);
    const char *pieces[] = {"1", "2", "3", "7", "12", "40", " ", " ", "0 ", "R", "R ", ">", "]", "\n", "x", "/", "99999",
                            "/Type /Annot /Subtype /Link /Border [", "\x80\xff (no digits in this run) R "};
    for (int round = 0; round < 400; round++) {
        std::string bytes;
        int n = 10 + (int)(rng() % 400);
        while ((int)bytes.size() < n)
            bytes += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::vector<Rec> recs;
        int nrec = (int)(rng() % 30);
        for (int i = 0; i < nrec; i++) {
            Rec r{(int64_t)(1 + rng() % 45)};
            if (rng() % 2) {
                r.has_stream = rng() % 4 != 0;
                r.data_off = (int64_t)(rng() % bytes.size());
                r.data_end = std::min<int64_t>((int64_t)bytes.size(), r.data_off + (int64_t)(rng() % 60));
            }
            r.in_objstm = rng() % 5 == 0;
            recs.push_back(r);
        }
        std::vector<int64_t> off(50, 0), gen(50, 0);
        std::vector<int32_t> used(50);
        for (auto &u : used)
            u = rng() % 3 != 0;
        xref_info x{};
        x.xref_ok = rng() % 2;
        x.xref_offset = off.data();
        x.xref_gen = gen.data();
        x.xref_used = used.data();
        x.xref_size = (int64_t)(rng() % 50);
        int prefill = rng() % 4 == 0 ? (int)(rng() % 32) : 0;
        std::vector<std::string> got[2];
        for (int literal : {0, 1}) {
            g_check_literal = literal;
            objvec t{};
            fill(&t, recs);
            got[literal] = scan(bytes, &t, &x, prefill);
            objvec_release(&t);
        }
        g_check_literal = 0;
        ASSERT_EQ(got[0], got[1]) << "round " << round << ": " << bytes;
    }
}

// Whole checks with the indexes and with the walks give the same report,
// on sound files and on files damaged at random.
TEST(CheckRefScan, ReportsAgreeOnDamagedFiles)
{
    std::mt19937 rng(7);
    std::vector<std::string> bases = {qt::minimal_pdf(), updated_pdf(), xref_stream_pdf(true),
                                      xref_stream_pdf(false, "/XRef", true)};
    for (const CatalogueCase &c : catalogue_cases())
        bases.push_back(c.file);
    qt::TempDir t;
    std::string p = t.file("in.pdf");
    for (int round = 0; round < 300; round++) {
        std::string f = bases[rng() % bases.size()];
        int edits = (int)(rng() % 6);
        for (int e = 0; e < edits && !f.empty(); e++) {
            size_t at = rng() % f.size();
            switch (rng() % 4) {
            case 0: f[at] = (char)(rng() % 256); break;
            case 1: f.erase(at, rng() % 40); break;
            case 2: f.insert(at, f.substr(rng() % f.size(), rng() % 80)); break;
            default: f.resize(at); break;
            }
        }
        qt::write_file(p, f);
        g_check_literal = 1;
        std::string plain = check_path(p);
        g_check_literal = 0;
        std::string fast = check_path(p);
        ASSERT_EQ(fast, plain) << "round " << round;
    }
}

}  // namespace
