// The output writer: exact bytes of the file built from hand-made kept
// tables over the test's own input bytes, the output buffer, the page-tree
// passes (loops cut, true /Count, inherited /MediaBox), the trailer's /Info,
// and how the file reaches the disk (replacement of an existing file,
// failures).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <map>
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "error.h"
#include "testing.h"
#include "table.h"
#include "select/select.h"
#include "write/write.h"
#include "quarvel.h"

namespace {

// Copies s into memory from qv_malloc with a zero byte at the end, for use as a record's
// dict_text. Callers hang the copy on a record in WDoc::kept and never free it themselves; the
// table's release in ~WDoc is the only clean-up the fixture has. The allocation is used at once,
// so build documents outside a qt::AllocFail scope, as AllocationFailures does.
char *lib_text(const std::string &s)
{
    char *p = (char *)qv_malloc(s.size() + 1);
    memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

// Input bytes and a kept table describing objects in them, as selection
// and the prune leave it.
struct WDoc {
    // Each offset in a record is in.size() at the moment its text is appended, so this string may
    // only grow. It starts with nine bytes, so the first object's header stands at offset 9. The
    // version here differs from the 1.4 that Expect demands, which shows that the header is the
    // writer's own and not a copy of the input's.
    std::string in = "%PDF-1.7\n";
    // Records point straight into these strings through body. A deque leaves its elements where
    // they are on push_back; a vector could move them, and the text of a short string moves with
    // its string object, which would leave body pointing at freed memory.
    std::deque<std::string> bodies;  // object-stream member texts
    objvec kept;
    // All zero bytes is the empty table that objvec_push, objvec_find and objvec_release then work
    // on, so this must run before the first object is added.
    WDoc() { memset(&kept, 0, sizeof kept); }
    ~WDoc() { objvec_release(&kept); }
    // A copy would share the table's memory and release it a second time, and its records would
    // still point into the bodies of the document it was copied from.
    WDoc(const WDoc &) = delete;

    // Starts an object that lies in the input: notes where its header begins, then appends the
    // header. The record is not in the table until close pushes it, so the caller can fill in its
    // own offsets between the two calls. A non-empty header replaces the whole header line, which
    // lets a test damage the keyword while num and gen in the record stay right.
    objrec head(int64_t num, int64_t gen, const std::string &header = "")
    {
        objrec r = objrec_blank();
        r.num = num;
        r.gen = gen;
        r.hdr_off = (int64_t)in.size();
        in += header.empty() ? std::to_string(num) + " " + std::to_string(gen) + " obj\n" : header;
        return r;
    }
    // Ends the object and enters it in the table; it comes last because the record has to be
    // complete when pushed. For dict(1, "<<>>") on a fresh document the header stands at 9,
    // dict_off is 17, endobj_off is 22 and end_off is 28: six bytes for the keyword, with the
    // newline after it left outside.
    void close(objrec &r)
    {
        r.endobj_off = (int64_t)in.size();
        r.end_off = r.endobj_off + 6;
        in += "endobj\n";
        objvec_push(&kept, &r);
    }
    // A dictionary object with its dict_text (as the prune sanitized it).
    WDoc &dict(int64_t num, const std::string &d, int64_t gen = 0)
    {
        // The dictionary is kept twice, as bytes in the input at dict_off and as a separate
        // dict_text. A stream made by stream() has only the first, so the two methods reach the
        // writer through different records.
        objrec r = head(num, gen);
        r.dict_off = (int64_t)in.size();
        in += d + "\n";
        r.dict_text = lib_text(d);
        r.dict_text_len = d.size();
        close(r);
        return *this;
    }
    // An object without a dictionary: an array, a number, a string.
    WDoc &bare(int64_t num, const std::string &content, int64_t gen = 0, const std::string &header = "")
    {
        // Leaves dict_off and dict_text as objrec_blank set them, so the writer has to find the
        // content itself, starting from hdr_off and stepping over the header. That is why the
        // damaged and shortened headers in BodyCases are made with this method.
        objrec r = head(num, gen, header);
        in += content + "\n";
        close(r);
        return *this;
    }
    WDoc &stream(int64_t num, const std::string &d, const std::string &data, int64_t gen = 0)
    {
        // Gives the dictionary by offset only, with no dict_text, so the writer must work from the
        // raw input bytes between dict_off and the stream keyword.
        objrec r = head(num, gen);
        r.dict_off = (int64_t)in.size();
        in += d + "\n";
        r.stream_off = (int64_t)in.size();
        in += "stream\n";
        r.data_off = (int64_t)in.size();
        in += data;
        // Taken before the newline and endstream are appended, so data_len counts the data alone.
        // For "abc" it is 3, which is the /Length that the tests expect whatever number the
        // dictionary gave.
        r.data_end = (int64_t)in.size();
        r.data_len = r.data_end - r.data_off;
        r.has_stream = 1;
        in += "\nendstream\n";
        close(r);
        return *this;
    }
    // An object-stream member; with_dict gives it the text as dict_text.
    WDoc &member(int64_t num, const std::string &text, bool with_dict)
    {
        // A member has no place of its own in the input, so no offset is set and its text is
        // reached through body. The text must be stored in bodies before the address is taken,
        // since the parameter itself ends with the call.
        objrec r = objrec_blank();
        r.num = num;
        r.in_objstm = 1;
        bodies.push_back(text);
        r.body = (const uint8_t *)bodies.back().data();
        r.body_len = text.size();
        if (with_dict) {
            r.dict_text = lib_text(text);
            r.dict_text_len = text.size();
        }
        objvec_push(&kept, &r);
        return *this;
    }
    // The number must be in the table, because the result of objvec_find is used as an index
    // without a check. Use the reference before adding another object: a push may move the items.
    objrec &rec(int64_t num) { return kept.items[objvec_find(&kept, num)]; }

    // Returns the writer's own result, 1 for a written file and 0 for a failure with its text in
    // g_err. An info of -1 means that the document has no /Info.
    int write(const std::string &path, int64_t root, int64_t info = -1)
    {
        // The table's number index is the table's own memory; build it
        // first so that what the writer leaves allocated can be counted.
        if (kept.count)
            objvec_find(&kept, kept.items[0].num);
        return write_output(qt::B(in), qt::L(in), &kept, root, info, path.c_str());
    }
    // Write to a fresh file and return its bytes; fails the test on error.
    std::string out(int64_t root, int64_t info = -1)
    {
        // The directory goes away with this object when the function returns, so the bytes are
        // read first and only they are handed back. Tests that look at the file itself, its mode
        // or its neighbours call write with a path of their own instead.
        qt::TempDir d;
        std::string p = d.file("out.pdf");
        EXPECT_EQ(write(p, root, info), 1) << g_err;
        return qt::read_file(p);
    }
};

// The file the rules give, assembled independently: header, objects as
// given, then the cross-reference section and trailer.
struct Expect {
    // Fifteen bytes: nine for the version line and six for the comment line with four high bytes.
    // The first object therefore starts at offset 15, and each later offset follows from the
    // length of what stands before it.
    std::string s = std::string("%PDF-1.4\n") + "%\xE2\xE3\xCF\xD3\n";
    // Ordered by number, so the last key is the highest number written. A second obj call with the
    // same number overwrites the first offset, which is how the expected entry comes to name the
    // later of two objects.
    std::map<int64_t, std::pair<size_t, int64_t>> at;  // num -> offset, gen
    // Call it in the order in which the objects should stand in the file. The body is appended as
    // it is, right after the header line, so it must bring its own "endobj\n" and any line break
    // before that.
    Expect &obj(int64_t num, int64_t gen, const std::string &body)
    {
        at[num] = {s.size(), gen};
        s += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body;
        return *this;
    }
    // The cross-reference section: a subsection runs over written numbers
    // and single unused ones; two or more unused numbers in a row end it.
    std::string finish(int64_t root, int64_t info = -1, bool gens = true)
    {
        // With no objects the highest number is 0 and the section holds just the entry for object
        // 0. The text so far is copied before the section is added, so s stays as it was and
        // finish may be called more than once.
        int64_t maxn = at.empty() ? 0 : at.rbegin()->first;
        size_t x = s.size();
        std::string r = s + "xref\n";
        // Number 0 counts as used although no object carries it, so the first subsection always
        // begins at 0.
        auto used = [&](int64_t n) { return n == 0 || at.count(n) > 0; };
        for (int64_t from = 0; from <= maxn;) {
            int64_t to = from;
            // Steps over one unused number only when the number after it is used. With 1, 2 and 4
            // written, to goes 1, 2, then jumps to 4, giving "0 5". With 1, 2 and 11 it stops at
            // 2, since 3 and 4 are both unused; the result is "0 3" and then "11 1".
            while (to + 1 <= maxn && (used(to + 1) || (to + 2 <= maxn && used(to + 2))))
                to += used(to + 1) ? 1 : 2;
            r += std::to_string(from) + " " + std::to_string(to - from + 1) + "\n";
            for (int64_t n = from; n <= to; n++) {
                char line[32];
                auto it = at.find(n);
                if (it == at.end()) {
                    // The same line serves object 0 and a single unused number inside a
                    // subsection. Like the line for a used object it is 20 bytes long: ten digits,
                    // a blank, five digits, a blank, the letter, a blank and the newline.
                    snprintf(line, sizeof line, "%010d 65535 f \n", 0);
                } else {
                    int64_t g = gens ? it->second.second : 0;
                    snprintf(line, sizeof line, "%010zu %05lld n \n", it->second.first,
                             (long long)(g >= 0 && g <= 65535 ? g : 0));
                }
                r += line;
            }
            // The next subsection starts at the next number that was written, so a gap of two or
            // more leaves no entries at all.
            from = to + 1;
            while (from <= maxn && !used(from))
                from++;
        }
        // The count is asked first because at[n] on a number that is absent would insert it with
        // offset 0 and change what a second finish writes.
        auto gen = [&](int64_t n) { return gens && at.count(n) ? at[n].second : 0; };
        // /Size is one more than the highest number, not the number of objects: with 1, 2 and 4
        // written it is 5. The reference takes the generation recorded for the root, so that it
        // agrees with that object's header.
        r += "trailer\n<</Size " + std::to_string(maxn + 1) + "/Root " + std::to_string(root) + " " +
             std::to_string(gen(root)) + " R";
        if (info >= 0)
            r += "/Info " + std::to_string(info) + " " + std::to_string(gen(info)) + " R";
        r += ">>\nstartxref " + std::to_string(x) + "\n%%EOF\n";
        return r;
    }
};

// The body of object num as written: from after its header to the first
// "endobj" after it.
std::string body_of(const std::string &out, int64_t num, int64_t gen = 0)
{
    // The newline in front ties the match to the start of a line; without it a search for object 2
    // would also stop inside "12 0 obj". The generation is part of the text searched for, so an
    // object written with another generation is reported as missing.
    std::string h = "\n" + std::to_string(num) + " " + std::to_string(gen) + " obj\n";
    size_t p = out.find(h);
    if (p == std::string::npos)
        return "<missing>";
    p += h.size();
    size_t e = out.find("endobj", p);
    return out.substr(p, e - p);
}

// Lists what stands in a directory, to show that a write left nothing beside its target. The names
// are sorted because readdir gives them in no fixed order. A directory that cannot be opened gives
// an empty list, the same as an empty one.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return v;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// A small sound document: catalog 1, pages 2, page 3 with its own box.
void sound_doc(WDoc &w)
{
    // The count is true and the page has its own box, so the page-tree passes have nothing to
    // change here. Tests about reaching the disk use it for that reason, and qpdf reads the result
    // as one page.
    w.dict(1, "<</Type /Catalog /Pages 2 0 R>>")
        .dict(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .dict(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>");
}

// ---- Whole-file bytes ---------------------------------------------------

TEST(Writer, HeaderObjectsXrefAndTrailerForKeptOneTwoFour)
{
    // The objects are added as 4, 1, 2 and expected as 1, 2, 4: the writer orders by number, not
    // by place in the table. Number 3 is left out to get a single unused entry.
    WDoc w;
    w.dict(4, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
        .dict(1, "<</Type /Catalog /Pages 2 0 R>>")
        .dict(2, "<</Type /Pages /Kids [4 0 R] /Count 1>>");
    std::string got = w.out(1);
    Expect e;
    e.obj(1, 0, "<</Type /Catalog /Pages 2 0 R>>endobj\n")
        .obj(2, 0, "<</Type /Pages /Kids [4 0 R] /Count 1>>endobj\n")
        .obj(4, 0, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>endobj\n");
    EXPECT_EQ(got, e.finish(1));
    // The section as the rules spell it out.
    size_t x = got.find("xref\n");
    ASSERT_NE(x, std::string::npos);
    // Five bytes for "xref\n", four for "0 5\n" and five entries of 20 bytes each. Entry k thus
    // begins at 9 + 20k in this piece.
    std::string sec = got.substr(x, 5 + 4 + 5 * 20);
    EXPECT_EQ(sec.substr(0, 9), "xref\n0 5\n");
    EXPECT_EQ(sec.substr(9, 20), "0000000000 65535 f \n");
    // Entry 3, the unused number between 2 and 4, reads just like the entry of object 0.
    EXPECT_EQ(sec.substr(9 + 3 * 20, 20), "0000000000 65535 f \n");
    // In entry 1 the letter comes after ten digits, a blank, five digits and a blank, which is 17
    // bytes.
    EXPECT_EQ(sec.substr(9 + 20 + 17, 3), "n \n");
    EXPECT_NE(got.find("trailer\n<</Size 5/Root 1 0 R>>\nstartxref " + std::to_string(x) + "\n%%EOF\n"),
              std::string::npos);
}

TEST(Writer, GenerationsInHeaderEntriesAndTrailer)
{
    // 65535 is the highest generation that is kept; GenerationOutsideTheRangeIsWrittenAsZero has
    // 65536 turn into 0. The three objects carry different generations, so one taken from the
    // wrong object would show.
    WDoc w;
    w.dict(1, "<</Type /Catalog>>", 65535).dict(2, "<</A 1>>", 7).dict(11, "<</Title (t)>>", 3);
    Expect e;
    e.obj(1, 65535, "<</Type /Catalog>>endobj\n").obj(2, 7, "<</A 1>>endobj\n").obj(11, 3, "<</Title (t)>>endobj\n");
    std::string got = w.out(1, 11);
    EXPECT_EQ(got, e.finish(1, 11));
    // 65535 stands in the header, the entry and the trailer alike.
    EXPECT_NE(got.find("\n1 65535 obj\n"), std::string::npos);
    // Unused entries also carry 65535 but end in f, so only the entry of object 1 can match this
    // text.
    EXPECT_NE(got.find(" 65535 n \n"), std::string::npos);
    EXPECT_NE(got.find("/Root 1 65535 R/Info 11 3 R>>"), std::string::npos);
    // Numbers 3 to 10 are unused: the section has two subsections.
    EXPECT_NE(got.find("xref\n0 3\n"), std::string::npos);
    EXPECT_NE(got.find("\n11 1\n"), std::string::npos);
}

// A generation that no reader takes is written as 0 in the header, the
// entry and the trailer: the three always agree.
TEST(Writer, GenerationOutsideTheRangeIsWrittenAsZero)
{
    // The values lie just below the range, just above it, and far beyond what 32 bits hold. Object
    // 2 keeps its generation 3 in the same file, so one bad generation must not reset the others,
    // and /Info must still say "2 3 R".
    for (int64_t g : {(int64_t)-1, (int64_t)65536, (int64_t)4294967296, INT64_MIN}) {
        WDoc w;
        w.dict(1, "<</Type /Catalog>>", g).dict(2, "<</A 1>>", 3);
        Expect e;
        e.obj(1, 0, "<</Type /Catalog>>endobj\n").obj(2, 3, "<</A 1>>endobj\n");
        EXPECT_EQ(w.out(1, 2), e.finish(1, 2)) << "generation " << g;
    }
}

TEST(Writer, TrailerInfo)
{
    // The document holds only objects 1 and 3. Number 2 is thus a gap below the highest number and
    // 40 lies beyond it, and the writer must leave out /Info for both just as it does for -1.
    struct Case {
        const char *name;
        int64_t info;
        bool written;
    } cases[] = {
        {"info kept and written", 3, true},
        {"no info", -1, false},
        {"info names no written object (dropped by the salvage)", 2, false},
        {"info above the highest number", 40, false},
    };
    for (const Case &c : cases) {
        WDoc w;
        w.dict(1, "<</Type /Catalog>>").dict(3, "<</Title (x)>>");
        std::string got = w.out(1, c.info);
        Expect e;
        e.obj(1, 0, "<</Type /Catalog>>endobj\n").obj(3, 0, "<</Title (x)>>endobj\n");
        EXPECT_EQ(got, e.finish(1, c.written ? c.info : -1)) << c.name;
    }
    // With highest number 11, root 1 and info 11.
    WDoc w;
    w.dict(1, "<</Type /Catalog>>").dict(11, "<</Title (x)>>");
    EXPECT_NE(w.out(1, 11).find("trailer\n<</Size 12/Root 1 0 R/Info 11 0 R>>\nstartxref "), std::string::npos);
}

TEST(Writer, SameNumberTwiceKeepsKeptOrderAndTheLaterEntry)
{
    // Both copies of object 2 are written, in table order, after object 1. There is one entry per
    // number, and Expect's map has kept the offset of the second copy, so a reader that follows
    // the section gets "<</B 2>>".
    WDoc w;
    w.dict(2, "<</B 1>>").dict(1, "<</Type /Catalog>>").dict(2, "<</B 2>>");
    Expect e;
    e.obj(1, 0, "<</Type /Catalog>>endobj\n").obj(2, 0, "<</B 1>>endobj\n").obj(2, 0, "<</B 2>>endobj\n");
    EXPECT_EQ(w.out(1), e.finish(1));

    // The comparator itself: by number, then by index.
    int a = 0, b = 2, c = 1;
    // The arguments are indices into the table, where 0 and 2 hold the two copies of object 2 and
    // 1 holds object 1. The first pair has equal numbers, so the index decides; the comparator
    // never calls two different records equal, and the order does not rest on the sort being
    // stable.
    EXPECT_LT(order_cmp(&a, &b, &w.kept), 0);
    EXPECT_GT(order_cmp(&b, &a, &w.kept), 0);
    EXPECT_EQ(order_cmp(&c, &a, &w.kept), -1);
    EXPECT_EQ(order_cmp(&a, &c, &w.kept), 1);
}

// ---- The four body cases ------------------------------------------------

TEST(Writer, BodyCases)
{
    // Each case builds a document whose only object is number 1, so a reference to any other
    // number names something that is not written. That is why "[1 0 R 2 0 R]" comes out as "[1 0 R
    // null]", while the catalog's /Pages 2 0 R stays, as the page tree is exempt.
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing. In
        // the expected bodies a dictionary is followed directly by endobj, whereas an array,
        // number or string gets a newline first.
        void (*build)(WDoc &);
        std::string body;  // after "1 0 obj\n"
    } cases[] = {
        {"member with dict_text", [](WDoc &w) { w.member(1, "<</Type /Catalog>> trailing", true); },
         "<</Type /Catalog>>endobj\n"},
        {"member without dict_text: body sanitized and cut",
         [](WDoc &w) { w.member(1, std::string("<</A 1>> 9 0 R \0", 16), false); }, "<</A 1>>endobj\n"},
        {"member without dict_text, an array", [](WDoc &w) { w.member(1, "[1 0 R 2 0 R]", false); },
         "[1 0 R null]\nendobj\n"},
        {"member with dict_text, an array holding a dictionary",
         [](WDoc &w) { w.member(1, "[/CalRGB <</Gamma [2.2 2.2 2.2]>>]", true); },
         "[/CalRGB <</Gamma [2.2 2.2 2.2]>>]\nendobj\n"},
        {"member without dict_text, an array holding a dictionary",
         [](WDoc &w) { w.member(1, "[/Indexed /DeviceRGB 1 <</A 1>>]", false); },
         "[/Indexed /DeviceRGB 1 <</A 1>>]\nendobj\n"},
        {"member with dict_text, a dictionary after white space",
         [](WDoc &w) { w.member(1, " \n<</A 1>> 2 0 R", true); }, "<</A 1>>endobj\n"},
        {"member without body: as the next reading of the output writes it", [](WDoc &w) {
             // member always sets a body, so the case enters one and then clears the pointer and
             // the length together in the table's own record.
             w.member(1, "x", false);
             w.rec(1).body = nullptr;
             w.rec(1).body_len = 0;
         },
         "endobj\n"},
        {"member that is no dictionary, white space in front passed over",
         [](WDoc &w) { w.member(1, " \r\n[1 2]", false); }, "[1 2]\nendobj\n"},
        {"bare object whose content begins with a stray byte: no white space after the header",
         [](WDoc &w) { w.bare(1, "\x01[1 2]"); }, "[1 2]\nendobj\n"},
        {"bare object that is a dictionary followed by more: cut at its >>",
         [](WDoc &w) { w.bare(1, "<</A 1>> 5 6"); }, "<</A 1>>endobj\n"},
        {"file object with dict_text", [](WDoc &w) { w.dict(1, "<</Type /Catalog /Pages 2 0 R>>"); },
         "<</Type /Catalog /Pages 2 0 R>>endobj\n"},
        {"file object without dictionary: content sanitized, not cut",
         [](WDoc &w) { w.bare(1, std::string("[1 0 R >> 2\0 0 R]", 17)); }, "[1 0 R    null]\nendobj\n"},
        {"bare object, header without generation",
         [](WDoc &w) { w.bare(1, "42", 0, "1 obj "); }, "42\nendobj\n"},
        {"bare object, comment after the keyword",
         [](WDoc &w) { w.bare(1, "(s)", 0, "1 0 obj % note\n  "); }, "(s)\nendobj\n"},
        {"bare object, damaged keyword stepped over by length",
         [](WDoc &w) { w.bare(1, "true", 0, "1 0 \xF8" "bj\n"); }, "true\nendobj\n"},
        {"bare object with empty content", [](WDoc &w) { w.bare(1, ""); }, "endobj\n"},
        {"stream: /Length replaced, data copied", [](WDoc &w) { w.stream(1, "<</Length 99>>", "abc"); },
         "<</Length 3>>stream\nabc\nendstream\nendobj\n"},
        {"stream without a dictionary offset", [](WDoc &w) {
             // With dict_off at -1 the writer has no dictionary to write, though its text is still
             // in the input. The expected body begins at once with the stream keyword, and no
             // /Length is made up for it.
             w.stream(1, "<</Length 3>>", "abc");
             w.rec(1).dict_off = -1;
         },
         "stream\nabc\nendstream\nendobj\n"},
        {"stream with empty data", [](WDoc &w) { w.stream(1, "<</Length 0>>", ""); },
         "<</Length 0>>stream\n\nendstream\nendobj\n"},
    };
    for (const Case &c : cases) {
        WDoc w;
        c.build(w);
        Expect e;
        e.obj(1, 0, c.body);
        EXPECT_EQ(w.out(1), e.finish(1)) << c.name;
    }
}

// A dictionary value that names an object the output does not hold reads
// as null, and is written so; nothing inside a string, a hexadecimal
// string, a name or a comment is a reference, and array elements stay.
TEST(Writer, MissingObjectsGoOrAreWrittenAsNull)
{
    // These texts go straight to null_missing_refs, without the rest of the writer. Only 1, 2 and
    // 3 are held, each under generation 0, so 9, 53 and 157 are missing, and "3 5 R" becomes "3 0
    // R" because the held generation wins over the one in the reference.
    struct Case {
        const char *name;
        std::string text;
        std::string written;  // empty: unchanged
    } cases[] = {
        {"a value", "<</A 9 0 R /B 1 0 R>>", "<</A null /B 1 0 R>>"},
        {"glued to the next key", "<</A 9 0 R/B 9 0 R>>", "<</A null/B null>>"},
        {"a nested dictionary", "<</R <</Font <</F1 9 0 R>>>>>>", "<</R <</Font <</F1 null>>>>>>"},
        {"line breaks and tabs between the tokens", "<</A 9\n0\tR>>", "<</A null>>"},
        {"a vertical tab is no blank to every reader", "<</A 9\v0 R>>", ""},
        {"the whole text", "9 0 R", "null"},
        {"an object number held, with its generation", "<</A 2 0 R /B 3 0 R>>", ""},
        {"an object number held under another generation takes the written one", "<</A 2 0 R /B 3 5 R>>",
         "<</A 2 0 R /B 3 0 R>>"},
        {"above the highest number", "<</A 99999999999999999999 0 R>>", "<</A null>>"},
        {"a dictionary inside an array", "[<</A 9 0 R>> 9 0 R]", "[<</A null>> null]"},
        {"in the arrays of /Contents, /Annots and /Kids the element goes, elsewhere it is null",
         "<</Contents [9 0 R 1 0 R] /K [[9 0 R]]>>", "<</Contents [1 0 R] /K [[null]]>>"},
        {"the last element of /Annots", "<</Annots [1 0 R 9 0 R] /A 1>>", "<</Annots [1 0 R] /A 1>>"},
        {"/Kids alone", "<</Kids [9 0 R]>>", "<</Kids []>>"},
        {"a name tree keeps its pairs", "<</Names [(a) 9 0 R (b) 1 0 R]>>", "<</Names [(a) null (b) 1 0 R]>>"},
        {"a /MediaBox naming nothing goes whole", "<</MediaBox 9 0 R /A 1>>", "<</A 1>>"},
        {"R glued to the next reference ends its own", "<</O 157 0 R53 0 R>>", "<</O null>>"},
        {"a kept reference glued to a missing one", "<</O 2 0 R53 0 R>>", "<</O 2 0 R>>"},
        {"a missing reference glued to a kept one", "<</O 9 0 R3 0 R>>", "<</O null 3 0 R>>"},
        {"after an array, a value again", "<</K [9 0 R] /A 9 0 R>>", "<</K [null] /A null>>"},
        {"the page tree of a catalog stays", "<</Type /Catalog /Pages 9 0 R /Outlines 9 0 R>>",
         "<</Type /Catalog /Pages 9 0 R /Outlines null>>"},
        {"/PagesX is another key", "<</PagesX 9 0 R>>", "<</PagesX null>>"},
        {"a literal string", "<</T (see 9 0 R) /A 9 0 R>>", "<</T (see 9 0 R) /A null>>"},
        {"nested parentheses and escapes", "<</T (a (b 9 0 R) \\) 9 0 R \\( 9 0 R)>>", ""},
        {"an escaped backslash ends no string", "<</T (a\\\\) /A 9 0 R>>", "<</T (a\\\\) /A null>>"},
        {"a missing reference where a key must stand goes", "<</A 1 9 0 R /B 9 0 R>>", "<</A 1 /B null>>"},
        {"a held reference where a key must stand stays", "<</A 1 2 0 R /B 9 0 R>>", "<</A 1 2 0 R /B null>>"},
        {"an escaped closer", "<</T (a\\) 9 0 R) /A 9 0 R>>", "<</T (a\\) 9 0 R) /A null>>"},
        {"a string cut by the end", "<</T (9 0 R", ""},
        {"a hexadecimal string", "<</T <39203020 52> /A 9 0 R>>", "<</T <39203020 52> /A null>>"},
        {"a name with digits", "<</N9 0 R /A 1>>", ""},
        {"a comment", "<</A 1 % 9 0 R\n/B 9 0 R>>", "<</A 1 % 9 0 R\n/B null>>"},
        {"glued forms are no references", "<</A 9 0R /B 9R /D 9 0 R0>>", ""},
        // A generation lost («9 R») leaves a reference, as the checker
        // reads it; after an integer the two are a reference's end.
        {"a reference without its generation", "<</C 9 R /E [9  R 1 0 R]>>", "<</C null /E [null 1 0 R]>>"},
        {"a held one without its generation stays", "<</C 2 R>>", ""},
        {"a generation after a held number makes its reference, under the written generation",
         "<</C 2 9 R /D 3 0 R>>", "<</C 2 0 R /D 3 0 R>>"},
        {"a number glued to a letter", "<</A x9 0 R>>", ""},
        {"a long word of bytes below the digits is no number", "<</A ,,,,,,,,,,,,,,,,,,,,,,,,,, /B 9 0 R>>",
         "<</A ,,,,,,,,,,,,,,,,,,,,,,,,,, /B null>>"},
        {"three numbers: the last two stand where a key must", "<</A 1 9 0 R>>", "<</A 1>>"},
        {"a sign", "<</A +9 0 R /B -9 0 R>>", ""},
        {"a stream keyword is no token of a reference", "<</A 9 0 Rx>>", ""},
        {"object 0", "<</A 0 0 R>>", "<</A null>>"},
    };
    WDoc w;
    for (int64_t num : {1, 2, 3})
        w.dict(num, "<<>>");
    for (const Case &c : cases) {
        const std::string &text = c.text, &want = c.written;
        char *out = nullptr;
        // On return out tells whether anything changed: it stays null when the text can stand as
        // it is, and otherwise points to a new text of length ol. The function returns 1 in both
        // cases, so the return value alone does not show which it was.
        uint64_t ol = 0;
        ASSERT_EQ(null_missing_refs(text.c_str(), text.size(), &w.kept, &out, &ol), 1) << c.name;
        if (want.empty()) {
            EXPECT_EQ(out, nullptr) << c.name << ": " << (out ? out : "");
        } else {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(std::string(out, ol), want) << c.name;
        }
        // The new text belongs to the caller and goes back through the library's own qv_free, not
        // free.
        qv_free(out);
    }
}

TEST(Writer, ContentStartOfObjectsWithoutDictionary)
{
    // start is the index of the first content byte, counted from the header at offset 0. In "12 0
    // obj [1]" the keyword ends at 8 and the bracket stands at 9. With comments between, the three
    // lines end at 6, 11 and 18, and 18 is the answer. When nothing follows the header the answer
    // is the length of the input.
    struct Case {
        const char *name;
        std::string bytes;
        int64_t start;
    } cases[] = {
        {"number, generation, obj", "12 0 obj [1]", 9},
        {"no generation", "12 obj [1]", 7},
        {"comments between", "12 %a\n0 %b\nobj %c\n[1]", 18},
        {"keyword damaged", "12 0 0bj\n[1]", 9},
        {"header at the end", "12 0 obj", 8},
        {"keyword cut short", "12 0 ob", 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bare_content_start(qt::B(c.bytes), qt::L(c.bytes), 0), c.start) << c.name;
}

// ---- Stream dictionaries --------------------------------------------------

TEST(Writer, StreamDictionaryLength)
{
    // The data is always "hello", so 5 is the right length in every row, and a row shows how much
    // of the old value is taken away with it. Where there is no real /Length key, one is put
    // directly before the closing ">>": in "<</ID <4142>>>" the first ">" still ends the
    // hexadecimal string, so the key goes after it.
    struct Case {
        const char *name;
        std::string dict;
        std::string written;
    } cases[] = {
        {"direct", "<</Length 1234 /Filter /FlateDecode>>", "<</Length 5 /Filter /FlateDecode>>"},
        {"indirect", "<</Length 9 0 R>>", "<</Length 5>>"},
        {"indirect, no space before the next key", "<</Length 9 0 R/Filter /FlateDecode>>",
         "<</Length 5/Filter /FlateDecode>>"},
        {"array", "<</Length [10 20]>>", "<</Length 5>>"},
        {"array right after the name", "<</Length[10 20] /A 1>>", "<</Length 5 /A 1>>"},
        {"unterminated array swallows the rest", "<</Length [10 20 /Filter /FlateDecode>>", "<</Length 5 >>"},
        {"comment before the value", "<</Length %c\n 7 /A 1>>", "<</Length 5 /A 1>>"},
        {"negative", "<</Length -3>>", "<</Length 5>>"},
        {"a lone R", "<</Length R /A 1>>", "<</Length 5 /A 1>>"},
        // The whole old value goes: no piece of it is left to pair with
        // the new number.
        {"a malformed run before a reference", "<</Length = 0 R>>", "<</Length 5>>"},
        {"a malformed run up to the next key", "<</Length = 0 R/A 1>>", "<</Length 5/A 1>>"},
        {"a real number", "<</Length 12.0>>", "<</Length 5>>"},
        {"a real number before a key", "<</Length 12.0 /A 1>>", "<</Length 5 /A 1>>"},
        {"a number that reads as an object header", "<</Length 2147483648 0 obj /A 1>>", "<</Length 5 /A 1>>"},
        {"an exponent", "<</Length 1e3>>", "<</Length 5>>"},
        {"a name value is consumed", "<</Length /X /Filter /FlateDecode>>", "<</Length 5 /Filter /FlateDecode>>"},
        {"a keyword value is consumed", "<</Length null>>", "<</Length 5>>"},
        {"a string value is consumed", "<</Length (5) /A [1 2]>>", "<</Length 5 /A [1 2]>>"},
        {"a name before a reference value is consumed", "<</Length /X /Resources 5 0 R>>",
         "<</Length 5 /Resources null>>"},  // object 5 is not written
        {"a missing value takes nothing", "<</Length /Filter /FlateDecode>>", "<</Length 5/Filter /FlateDecode>>"},
        {"a missing value at the end", "<</Length>>", "<</Length 5>>"},
        {"no /Length: one is added before the closer", "<</Filter /FlateDecode>>",
         "<</Filter /FlateDecode/Length 5>>"},
        {"no /Length, nested dictionary", "<</DecodeParms <</K 1>> /A 2>>", "<</DecodeParms <</K 1>> /A 2/Length 5>>"},
        {"no /Length, hex string before the closer", "<</ID <4142>>>", "<</ID <4142>/Length 5>>"},
        {"no /Length, only /LengthX", "<</LengthX 1>>", "<</LengthX 1/Length 5>>"},
        {"/Length only in a comment", "<</Filter /FlateDecode % /Length 5\n>>",
         "<</Filter /FlateDecode % /Length 5\n/Length 5>>"},
        {"/Length in a comment before the key", "<<% /Length 9\n/Length 12>>", "<<% /Length 9\n/Length 5>>"},
        {"/Length only in a string", "<</T (/Length 9)>>", "<</T (/Length 9)/Length 5>>"},
        {"kids pruned to kept objects", "<</Kids [1 0 R 99 0 R] /Count 2 /Length 5>>",
         "<</Kids [1 0 R] /Count 1 /Length 5>>"},
        {"keys corrected", "<</Typ3 /XObject /Length 5>>", "<</Type /XObject /Length 5>>"},
    };
    for (const Case &c : cases) {
        WDoc w;
        // The stream is object 1 and the only object, which decides what happens to references in
        // its dictionary. In the /Kids row 1 0 R names the stream itself and stays, while 99 0 R
        // goes and /Count falls from 2 to 1.
        w.stream(1, c.dict, "hello");
        Expect e;
        e.obj(1, 0, c.written + "stream\nhello\nendstream\nendobj\n");
        EXPECT_EQ(w.out(1), e.finish(1)) << c.name;
    }
}

TEST(Writer, IndirectLengthObjectIsStillWritten)
{
    // Writing the length directly leaves object 9 with no reference to it. The writer still writes
    // it, because what goes out is decided by the kept table and not by who refers to an object.
    WDoc w;
    std::string data(120, 'x');
    w.dict(1, "<</Type /Catalog>>").stream(5, "<</Length 9 0 R>>", data).bare(9, "120");
    std::string got = w.out(1);
    EXPECT_EQ(body_of(got, 5), "<</Length 120>>stream\n" + data + "\nendstream\n");
    EXPECT_EQ(body_of(got, 9), "120\n");
    // The capital R matters: the header of object 9 has "9 0 obj", so only a reference left behind
    // could match.
    EXPECT_EQ(got.find(" 9 0 R"), std::string::npos);
}

TEST(Writer, StreamDictionaryCutAtOneMebibyte)
{
    // The filler runs at least 100 bytes past the limit, so the cut falls inside the array of ones
    // and both its closing bracket and /Filter lie beyond it. /Length already has the true value
    // 3, so the kept part must come out byte for byte.
    std::string d = "<</Length 3 /Pad [";
    while (d.size() < (size_t)MAX_STREAM_DICT + 100)
        d += "1 ";
    d += "] /Filter /FlateDecode>>";
    WDoc w;
    w.stream(1, d, "abc");
    std::string got = w.out(1);
    std::string region = d.substr(0, (size_t)MAX_STREAM_DICT);
    // The cut may fall after a blank or after a digit. The closer is set apart by one blank in
    // either case, so a blank is added only when the kept part does not already end in one.
    std::string expect = region + (region.back() == ' ' ? ">>" : " >>");
    EXPECT_EQ(body_of(got, 1), expect + "stream\nabc\nendstream\n");
    EXPECT_EQ(got.find("/Filter"), std::string::npos);
}

// ---- The output buffer --------------------------------------------------

// Small appends gather in a buffer of fixed size that is written out
// when full; an append of OUTBUF_DIRECT bytes or more goes out at once,
// after what was buffered. len counts every byte, and nothing stands at
// the path until the file is finished.
TEST(Writer, OutbufStreamsThroughABoundedBuffer)
{
    qt::TempDir d;
    // The out_file decides where the bytes finally go and the outbuf gathers them on the way. The
    // order of use is out_init, appends through the outbuf, buf_flush, buf_release, and then
    // out_finish or out_abandon.
    std::string p = d.file("out.bin");
    out_file f;
    out_init(&f, p.c_str());
    outbuf b;
    memset(&b, 0, sizeof b);
    b.file = &f;
    std::string want;
    // Adds the same bytes to the buffer and to want, so want.size() is what b.len must be at any
    // moment and want is the whole file at the end.
    auto put = [&](const std::string &s) {
        buf_bytes(&b, s.data(), s.size());
        want += s;
    };
    // Even an empty append allocates the buffer, at its full size. This makes capacity known
    // before any data arrives, and the later check shows that it has not grown.
    put("");
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(b.capacity, (uint64_t)OUTBUF_CAP);
    // A fixed seed gives the same lengths and letters on each run, so a failure can be repeated.
    std::mt19937 rng(16);
    // Three times the capacity must pass through, so the buffer has to empty itself more than
    // once. In each round fill, the bytes still waiting, stays within capacity, while len goes on
    // counting those already handed to the file.
    while (want.size() < 3 * (size_t)OUTBUF_CAP) {
        put(std::string(rng() % 4000, (char)('a' + rng() % 26)));
        EXPECT_LE(b.fill, b.capacity);
        EXPECT_EQ(b.len, want.size());
    }
    put("tail before a long run");
    // There must be something waiting here, or the fill of 0 after the long run would prove
    // nothing. That the waiting bytes went out before the run and not after it is shown by the
    // comparison with want at the end.
    uint64_t before = b.fill;
    EXPECT_GT(before, 0u);
    put(std::string((size_t)OUTBUF_DIRECT, 'L'));
    EXPECT_EQ(b.fill, 0u);  // written through, with what was buffered
    put("end");
    EXPECT_EQ(b.capacity, (uint64_t)OUTBUF_CAP);
    EXPECT_EQ(b.len, want.size());
    EXPECT_FALSE(qt::file_exists(p));
    // The bytes of "end" are still only in the buffer, so the flush has to come before the
    // release, and both before out_finish gives the file its name.
    buf_flush(&b);
    EXPECT_EQ(b.fill, 0u);
    buf_release(&b);
    ASSERT_EQ(out_finish(&f), 1) << g_err;
    // Compared inside EXPECT_TRUE, so a mismatch does not print both texts in full.
    EXPECT_TRUE(qt::read_file(p) == want);
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"out.bin"});
}

TEST(Writer, OutbufFailedStateDropsEverything)
{
    qt::TempDir d;
    std::string p = d.file("out.bin");
    out_file f;
    out_init(&f, p.c_str());
    outbuf b;
    memset(&b, 0, sizeof b);
    b.file = &f;
    int64_t live = g_alloc_live;
    {
        // The inner scope limits the failure to this one append, whose first allocation is the
        // buffer itself. Memory is available again for the appends that follow, so if data stays
        // null there it is the failed flag that stops them and not another failed allocation.
        qt::AllocFail fail(1);
        buf_bytes(&b, "x", 1);
    }
    EXPECT_EQ(b.failed, 1);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(g_alloc_live, live);
    buf_bytes(&b, "later", 5);
    // A run of this size would go out without using the buffer, so it is tried as well as a short
    // one: the failed state must stop both ways, and len must stay 0.
    std::string big((size_t)OUTBUF_DIRECT, 'L');
    buf_bytes(&b, big.data(), big.size());
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    buf_release(&b);
    // Takes the place of out_finish when the output is given up; nothing may appear at the path.
    out_abandon(&f);
    EXPECT_FALSE(qt::file_exists(p));
}

// Every allocation of the writer made to fail in turn: each failure
// reports "out of memory" and creates nothing, except two that the rules
// let pass: the generation table, whose loss writes every generation as 0,
// and the MediaBox insertion, whose loss leaves the page as it was.
// Nothing is left allocated.
TEST(Writer, AllocationFailures)
{
    qt::TempDir d;
    std::string p = d.file("out.pdf");
    // Gives many parts of the writer something to allocate for: generations other than 0, a page
    // without a box, a /Count of 1 over two kids, a member without dict_text, a stream without
    // /Length and a bare array. If one of these were dropped, the failures on its path would no
    // longer be tried.
    auto build = [](WDoc &w) {
        w.dict(1, "<</Type /Catalog /Pages 2 0 R>>", 2)
            .dict(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 1>>", 5)
            .dict(3, "<</Type /Page /Parent 2 0 R>>")
            .member(4, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 1 1]>>", false)
            .stream(6, "<</Filter /FlateDecode>>", "data")
            .bare(7, "[1 0 R]");
    };
    std::string full;
    {
        WDoc w;
        build(w);
        // The file from a run with no failure is the standard for the runs below. The check for
        // "/Root 1 2 R" makes sure that it carries a generation other than 0, so that a file
        // written without generations could not pass as equal.
        full = w.out(1);
    }
    ASSERT_FALSE(full.empty());
    ASSERT_NE(full.find("/Root 1 2 R"), std::string::npos);

    // Each failure gives the whole file or "out of memory" and no file:
    // never one written without the generations or without a page's box.
    int oom = 0;
    bool complete = false;
    // Round k makes the k-th allocation fail. When a write needs fewer than k, none has failed and
    // the round counts as complete: if it needed 30, rounds 1 to 30 would fail and round 31 would
    // end the loop. The limit of 400 ends the loop if that never happens, and the check after the
    // loop then fails.
    for (uint64_t k = 1; k < 400 && !complete; k++) {
        WDoc w;
        build(w);
        // Removes any file from an earlier round, so that what stands at the path afterwards comes
        // from this round alone.
        unlink(p.c_str());
        // Builds the number index before the live count is taken and before failures begin.
        // WDoc::write asks for it too, but inside the failing scope, where the index would be
        // counted as memory that the writer left behind.
        objvec_find(&w.kept, 1);
        int64_t live = g_alloc_live;
        int ok;
        {
            qt::AllocFail f(k);
            ok = w.write(p, 1);
            // Read inside the scope, while g_alloc_count still belongs to this round's AllocFail.
            complete = g_alloc_count < k;
        }
        EXPECT_EQ(g_alloc_live, live) << "allocation " << k;
        if (!ok) {
            EXPECT_STREQ(g_err, "out of memory") << "allocation " << k;
            EXPECT_FALSE(qt::file_exists(p)) << "allocation " << k;
            oom++;
            continue;
        }
        EXPECT_EQ(qt::read_file(p), full) << "allocation " << k << " changed the file";
        // A file may be written only in the round where no allocation failed. One that comes out
        // after a failure is an error here even if its bytes are right.
        EXPECT_TRUE(complete) << "allocation " << k << " failed and the file was written";
    }
    EXPECT_TRUE(complete);
    EXPECT_GT(oom, 5);
}

// ---- Page counts ----------------------------------------------------------

TEST(Writer, TruePageCounts)
{
    struct Node {
        int64_t num;
        std::string dict;
    };
    // The count of a node is the number of pages below it, worked out from the bottom up. In the
    // first case node 4 holds pages 5 and 6 and counts 2, and node 2 holds page 3 and node 4 and
    // counts 1 + 2 = 3. In the shared case node 15 counts 2 under 13 and again under 14, so 12
    // gets 4.
    struct Case {
        const char *name;
        std::vector<Node> nodes;               // besides catalog 1
        // Lists only tree nodes. The pages in these cases have no /MediaBox and inherit none, so
        // the writer adds one to them, which is the subject of other tests.
        std::map<int64_t, std::string> expect; // written bodies
        int pages;                             // qpdf's page count, -1: not a sound tree
    } cases[] = {
        {"intermediate node counts its pages",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2>>"},
          {5, "<</Type /Page /Parent 4 0 R>>"},
          {6, "<</Type /Page /Parent 4 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 3>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2>>"}},
         3},
        {"a count that was already wrong",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 7>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1},
        {"missing count is added",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R]>>"}, {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"}},
         2},
        {"negative and indirect counts are replaced",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count -1>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 8 0 R>>"},
          {5, "<</Type /Page /Parent 4 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1>>"}},
         2},
        {"kids that were not kept add nothing",
         {{2, "<</Type /Pages /Kids [3 0 R 40 0 R] /Count 2>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         -1},
        {"a cycle that the root does not reach adds nothing and ends",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"},
          {8, "<</Type /Pages /Kids [9 0 R 10 0 R] /Count 9>>"},
          {9, "<</Type /Page /Parent 8 0 R>>"},
          {10, "<</Type /Pages /Parent 8 0 R /Kids [8 0 R 11 0 R] /Count 9>>"},
          {11, "<</Type /Page /Parent 10 0 R>>"}},
         {{8, "<</Type /Pages /Kids [9 0 R 10 0 R] /Count 2>>"},
          {10, "<</Type /Pages /Parent 8 0 R /Kids [8 0 R 11 0 R] /Count 1>>"}},
         1},
        {"a node without /Kids is left alone",
         {{2, "<</Type /Pages /Count 4>>"}},
         {{2, "<</Type /Pages /Count 4>>"}},
         -1},
        {"a count written against the name is not read, nothing added",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count/Foo>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count/Foo>>"}},
         -1},
        {"a subtree shared outside the root's tree counts under each parent",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"},
          {12, "<</Type /Pages /Kids [13 0 R 14 0 R] /Count 0>>"},
          {13, "<</Type /Pages /Kids [15 0 R] /Count 0>>"},
          {14, "<</Type /Pages /Kids [15 0 R] /Count 0>>"},
          {15, "<</Type /Pages /Kids [16 0 R 17 0 R] /Count 0>>"},
          {16, "<</Type /Page>>"},
          {17, "<</Type /Page>>"}},
         {{12, "<</Type /Pages /Kids [13 0 R 14 0 R] /Count 4>>"},
          {13, "<</Type /Pages /Kids [15 0 R] /Count 2>>"},
          {14, "<</Type /Pages /Kids [15 0 R] /Count 2>>"},
          {15, "<</Type /Pages /Kids [16 0 R 17 0 R] /Count 2>>"}},
         1},
        {"compact names: /Type/Pages/Kids[...]/Count",
         {{2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 5>>"}, {3, "<</Type/Page/Parent 2 0 R>>"},
          {4, "<</Type/Page/Parent 2 0 R>>"}},
         {{2, "<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>"}},
         2},
        {"a real count is replaced whole",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 12.0>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1},
        {"a count that reads as an object header is replaced whole",
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 2147483648 0 obj>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1},
        // "=" is a word that is no value: the entry goes with the stray
        // "0 R" after it, and the true count is added.
        {"a malformed count is replaced",
         {{2, "<</Type /Pages /Count = 0 R /Kids [3 0 R]>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages/Kids [3 0 R] /Count 1>>"}},
         1},
        {"misspelt keys are corrected before counting",
         {{2, "<</Typ3 /Pages /K1ds [3 0 R 4 0 R] /C0unt 1>>"}, {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"}},
         2},
    };
    for (const Case &c : cases) {
        WDoc w;
        w.dict(1, "<</Type /Catalog /Pages 2 0 R>>");
        for (const Node &n : c.nodes)
            w.dict(n.num, n.dict);
        qt::TempDir d;
        std::string p = d.file("out.pdf");
        ASSERT_EQ(w.write(p, 1), 1) << c.name << ": " << g_err;
        std::string got = qt::read_file(p);
        for (auto &kv : c.expect)
            EXPECT_EQ(body_of(got, kv.first), kv.second) << c.name << ", object " << kv.first;
        // The exact bytes have been checked by now; qpdf adds the view of an independent reader
        // where it is installed. Cases marked -1 skip it.
        if (c.pages >= 0 && qt::have_qpdf()) {
            qt::QpdfResult q = qt::qpdf_check(p);
            EXPECT_TRUE(q.ok) << c.name << "\n" << q.output;
            EXPECT_EQ(q.pages, c.pages) << c.name;
        }
    }
}

TEST(Writer, PageCountOfADeepTreeNeedsNoRecursion)
{
    // One chain of 200000 nodes, objects 2 to 200001, with a single page, object 200002, at the
    // bottom. A pass that called itself once per level would need that many stack frames.
    const int64_t depth = 200000;
    WDoc w;
    w.dict(1, "<</Type /Catalog /Pages 2 0 R>>");
    auto ref = [](int64_t n) { return std::to_string(n) + " 0 R"; };
    w.dict(2, "<</Type /Pages /Kids [3 0 R]>>");
    for (int64_t k = 3; k < depth + 2; k++)
        w.dict(k, "<</Type /Pages /Parent " + ref(k - 1) + " /Kids [" + ref(k + 1) + "]>>");
    w.dict(depth + 2, "<</Type /Page /Parent " + ref(depth + 1) + ">>");
    std::string got = w.out(1);
    // No node has a /Count to begin with. The 1 at the top shows that the single page was counted
    // through every level between.
    EXPECT_EQ(body_of(got, 2), "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    EXPECT_EQ(body_of(got, depth + 1),
              "<</Type /Pages /Parent " + ref(depth) + " /Kids [" + ref(depth + 2) + "] /Count 1>>");
    // The whole parent chain was walked for the page's MediaBox.
    EXPECT_EQ(body_of(got, depth + 2), "<</Type /Page /Parent " + ref(depth + 1) + " /MediaBox [0 0 612 792]>>");
}

// ---- Loops in the page tree ----------------------------------------------

// A reader walks the tree from the catalog's /Pages, depth first, and gives
// up on the document when it enters an intermediate node (one with /Kids) a
// second time, through a cycle or from a second parent. Those references
// are cut from the written /Kids, and so is every later reference to a page
// already met, unless the tree's top counts the repeats.
TEST(Writer, PageTreeLoopsAreCut)
{
    struct Node {
        int64_t num;
        std::string dict;
    };
    // Whether repeated pages stay is decided by the top /Count against the number of distinct
    // pages. In [3 4 3 3] there are two; a count of 3 is above that, so all four references stay
    // and the count becomes 4. In [3 4 3] with a count of 1 the repeat goes and the count becomes
    // 2. An intermediate node met again is cut in either case.
    struct Case {
        const char *name;
        std::vector<Node> nodes;               // besides catalog 1
        std::map<int64_t, std::string> expect; // written bodies
        int pages;                             // pages that qpdf's walk finds
        bool warnings;                         // qpdf warns (and still reads)
        // Only the last case gives another catalog, one that names node 3 although 3 has the
        // parent 2. The expected bodies show 2 treated as the top: the reference from 3 back to 2
        // is cut, not the one from 2 down to 3.
        std::string catalog = "<</Type /Catalog /Pages 2 0 R>>";
    } cases[] = {
        {"a node naming itself",
         {{2, "<</Type /Pages /Kids [3 0 R 2 0 R] /Count 2>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1, false},
        {"a node naming only itself",
         {{2, "<</Type /Pages /Kids [2 0 R] /Count 1>>"}},
         {{2, "<</Type /Pages /Kids [] /Count 0>>"}},
         0, false},
        {"the first kid closes the loop",
         {{2, "<</Type /Pages /Kids [2 0 R 3 0 R]>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1, false},
        {"one reference a line",
         {{2, "<<\n  /Count 1\n  /Kids [\n    3 0 R\n    2 0 R\n  ]\n  /Type /Pages\n>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<<\n  /Count 1\n  /Kids [\n    3 0 R\n  ]\n  /Type /Pages\n>>"}},
         1, false},
        {"two nodes naming each other",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 9>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R] /Count 9>>"},
          {5, "<</Type /Page /Parent 4 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1>>"}},
         2, false},
        {"a loop back to an intermediate node",
         {{2, "<</Type /Pages /Kids [4 0 R]>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R]>>"},
          {5, "<</Type /Pages /Parent 4 0 R /Kids [6 0 R 4 0 R 7 0 R]>>"},
          {6, "<</Type /Page /Parent 5 0 R>>"},
          {7, "<</Type /Page /Parent 5 0 R>>"}},
         {{2, "<</Type /Pages /Kids [4 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 2>>"},
          {5, "<</Type /Pages /Parent 4 0 R /Kids [6 0 R 7 0 R] /Count 2>>"}},
         2, false},
        {"an intermediate node shared by two parents",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 4>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 2>>"},
          {5, "<</Type /Pages /Parent 3 0 R /Kids [6 0 R 7 0 R] /Count 2>>"},
          {6, "<</Type /Page /Parent 5 0 R>>"},
          {7, "<</Type /Page /Parent 5 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [] /Count 0>>"},
          {5, "<</Type /Pages /Parent 3 0 R /Kids [6 0 R 7 0 R] /Count 2>>"}},
         2, false},
        {"an intermediate node named twice, its page three times",
         {{2, "<</Type /Pages /Kids [3 0 R 3 0 R]>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [4 0 R 4 0 R 4 0 R]>>"},
          {4, "<</Type /Page /Parent 3 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1>>"}},
         1, false},
        // A page has one /Parent: it stands once in the tree, where the walk
        // first meets it.
        {"a page named twice stands once",
         {{2, "<</Type /Pages /Kids [3 0 R 3 0 R] /Count 1>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1, false},
        {"a page named four times among four",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 5 0 R 3 0 R 6 0 R 3 0 R] /Count 4>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"},
          {5, "<</Type /Page /Parent 2 0 R>>"}, {6, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4>>"}},
         4, false},
        // When the tree's top counts the repeats, readers copy the page
        // for each place it stands: the repeats stay and are counted.
        {"a page named twice, counted twice, stays twice",
         {{2, "<</Type /Pages /Kids [3 0 R 3 0 R] /Count 2>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 3 0 R] /Count 2>>"}},
         2, true},
        {"a page named four times among four, counted seven times",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 5 0 R 3 0 R 6 0 R 3 0 R] /Count 7>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"},
          {5, "<</Type /Page /Parent 2 0 R>>"}, {6, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 5 0 R 3 0 R 6 0 R 3 0 R] /Count 7>>"}},
         7, true},
        {"a top /Count above the distinct pages keeps every repeat",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 3 0 R] /Count 3>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 3 0 R] /Count 4>>"}},
         4, true},
        {"a top /Count below the distinct pages drops the repeats",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R] /Count 1>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"}},
         2, false},
        {"a top /Count that is no integer drops the repeats",
         {{2, "<</Type /Pages /Kids [3 0 R 3 0 R] /Count 2.0>>"}, {3, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}},
         1, false},
        // The shape of a page shared by two inner nodes and named twice in
        // the first, which the top counts four times.
        {"a page repeated across inner nodes that the top counts",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 4>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 5 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2>>"},
          {5, "<</Type /Page /Parent 2 0 R>>"}, {6, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 4>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 5 0 R] /Count 2>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2>>"}},
         4, true},
        {"a kept repeat glued to the next kid gets a blank",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R4 0 R] /Count 4>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 3 0 R 4 0 R] /Count 4>>"}},
         4, true},
        {"a page under two parents stays under the first met",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R]>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R]>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [6 0 R 5 0 R]>>"},
          {5, "<</Type /Page /Parent 3 0 R>>"}, {6, "<</Type /Page /Parent 4 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1>>"},
          {4, "<</Type /Pages /Parent 2 0 R /Kids [6 0 R] /Count 1>>"}},
         2, false},
        // "6 0 R2 0 R": the page-tree repairs read two kids there, and other
        // readers one token "R2"; the written tree has a blank between them.
        {"a node naming itself glued to its fourth page",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R2 0 R] /Count 5>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"},
          {5, "<</Type /Page /Parent 2 0 R>>"}, {6, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4>>"}},
         4, false},
        {"glued kids get a blank",
         {{2, "<</Type /Pages /Kids [3 0 R4 0 R] /Count 2>>"},
          {3, "<</Type /Page /Parent 2 0 R>>"}, {4, "<</Type /Page /Parent 2 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"}},
         2, false},
        // A page written directly inside /Kids is one kid: its /Parent is
        // no loop and its font no page.
        {"pages written directly inside /Kids",
         {{2, "<</Type /Pages /Kids [<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>>>>>> "
              "<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>>>>>>] /Count 2>>"},
          {3, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>"}},
         {{2, "<</Type /Pages /Kids [<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>>>>>> "
              "<</Type /Page /Parent 2 0 R /Resources <</Font <</F1 3 0 R>>>>>>] /Count 2"
              " /MediaBox [0 0 612 792]>>"}},
         2, true},
        {"the catalog names an inner node: the walk starts at its top",
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R 2 0 R] /Count 2>>"},
          {4, "<</Type /Page /Parent 2 0 R>>"},
          {5, "<</Type /Page /Parent 3 0 R>>"}},
         {{2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>"},
          {3, "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1>>"}},
         2, true, "<</Type /Catalog /Pages 3 0 R>>"},
    };
    for (const Case &c : cases) {
        WDoc w;
        w.dict(1, c.catalog);
        for (const Node &n : c.nodes)
            w.dict(n.num, n.dict);
        qt::TempDir d;
        std::string p = d.file("out.pdf");
        ASSERT_EQ(w.write(p, 1), 1) << c.name << ": " << g_err;
        std::string got = qt::read_file(p);
        for (auto &kv : c.expect)
            EXPECT_EQ(body_of(got, kv.first), kv.second) << c.name << ", object " << kv.first;
        // Without qpdf the comparison of bytes above is the whole test of the case.
        if (!qt::have_qpdf())
            continue;
        qt::QpdfResult q = qt::qpdf_check(p);
        // Repeated pages kept on purpose and pages written inside /Kids make qpdf warn, so q.ok is
        // not asked for there. The output must still say that the check succeeded and must hold no
        // error.
        if (c.warnings) {
            EXPECT_EQ(q.output.find("ERROR"), std::string::npos) << c.name << "\n" << q.output;
            EXPECT_NE(q.output.find("succeeded with warnings"), std::string::npos) << c.name << "\n" << q.output;
        } else {
            EXPECT_TRUE(q.ok) << c.name << "\n" << q.output;
        }
        EXPECT_EQ(qt::qpdf_walked_pages(p), c.pages) << c.name;
    }
}

TEST(Writer, LoopAtTheBottomOfADeepTreeIsCutWithoutRecursion)
{
    // The nodes are objects 2 to 200001 and the page is 200002. The last node also names object 2,
    // so the loop runs through the whole chain and is found only at its far end.
    const int64_t depth = 200000;
    WDoc w;
    w.dict(1, "<</Type /Catalog /Pages 2 0 R>>");
    auto ref = [](int64_t n) { return std::to_string(n) + " 0 R"; };
    w.dict(2, "<</Type /Pages /Kids [3 0 R]>>");
    for (int64_t k = 3; k < depth + 1; k++)
        w.dict(k, "<</Type /Pages /Parent " + ref(k - 1) + " /Kids [" + ref(k + 1) + "]>>");
    w.dict(depth + 1, "<</Type /Pages /Parent " + ref(depth) + " /Kids [" + ref(depth + 2) + " 2 0 R]>>");
    // The page has its own box, so it needs no search up the chain for one;
    // PageCountOfADeepTreeNeedsNoRecursion covers that search.
    w.dict(depth + 2, "<</Type /Page /Parent " + ref(depth + 1) + " /MediaBox [0 0 612 792]>>");
    std::string got = w.out(1);
    EXPECT_EQ(body_of(got, 2), "<</Type /Pages /Kids [3 0 R] /Count 1>>");
    // Only the reference back to the top is gone. The page beside it stays, and the count is 1 as
    // it would be without the loop.
    EXPECT_EQ(body_of(got, depth + 1),
              "<</Type /Pages /Parent " + ref(depth) + " /Kids [" + ref(depth + 2) + "] /Count 1>>");
}

// ---- MediaBox ---------------------------------------------------------

TEST(Writer, MediaBoxOnlyWhereNothingIsInherited)
{
    // A box is added only when neither the page nor a node above it has one. An entry of the
    // page's own that is broken, such as [0 0 a 792], is replaced by the default even where the
    // parent has a good one. A box in an unusual but readable form must be left alone, since a
    // second key would compete with it.
    struct Case {
        const char *name;
        std::string pages;        // object 2
        std::string page;         // object 3
        std::string written_page; // object 3 as written
    } cases[] = {
        {"inherited from the parent", "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
         "<</Type /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
        {"inherited in a form the detection passes over",
         "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox[0 0 595 842]>>", "<</Type /Page /Parent 2 0 R>>",
         "<</Type /Page /Parent 2 0 R>>"},
        {"nothing to inherit", "<</Type /Pages /Kids [3 0 R] /Count 1>>", "<</Type /Page /Parent 2 0 R>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
        {"own entry without a blank gets no second key", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R /MediaBox[0 0 595 842]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox[0 0 595 842]>>"},
        {"misspelt key corrected first, no second key", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R /MediaB0x [0 0 595 842]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595 842]>>"},
        {"misspelt type corrected first, box added", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Typ3 /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
        {"broken entry replaced although the parent has one",
         "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 a 792]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
        {"parent in a cycle without a box", "<</Type /Pages /Parent 4 0 R /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>"},
        {"parent not kept", "", "<</Type /Page /Parent 2 0 R>>",
         "<</Type /Page /Parent null /MediaBox [0 0 612 792]>>"},
        {"real numbers kept", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595.275591 841.889764]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [0 0 595.275591 841.889764]>>"},
        {"one number a line kept", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [\n 0\n 0\n 595\n 842\n ]>>",
         "<</Type /Page /Parent 2 0 R /MediaBox [\n 0\n 0\n 595\n 842\n ]>>"},
        {"inherited from a parent that writes one number a line",
         "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [\n 0\n 0\n 595\n 842\n ]>>",
         "<</Type /Page /Parent 2 0 R>>", "<</Type /Page /Parent 2 0 R>>"},
        {"reference to the array kept", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
         "<</Type /Page /Parent 2 0 R /MediaBox 4 0 R>>", "<</Type /Page /Parent 2 0 R /MediaBox 4 0 R>>"},
    };
    for (const Case &c : cases) {
        WDoc w;
        w.dict(1, "<</Type /Catalog /Pages 2 0 R>>");
        // An empty text leaves object 2 out of the table altogether. The page's /Parent then names
        // nothing and is written as null, and with no parent to inherit from the page gets the
        // default box.
        if (!c.pages.empty())
            w.dict(2, c.pages);
        // Object 4 is there in every case but matters in two. It has the parent 2, so it closes
        // the cycle when object 2 names it as parent, and it is the object that "/MediaBox 4 0 R"
        // refers to, which keeps that reference from being dropped as missing.
        w.dict(3, c.page).dict(4, "<</Type /Pages /Parent 2 0 R /Kids [] /Count 0>>");
        std::string got = w.out(1);
        EXPECT_EQ(body_of(got, 3), c.written_page) << c.name;
    }
}

TEST(Writer, MediaBoxInheritedFromAGrandparentReadBack)
{
    WDoc w;
    // The box stands two levels above the pages. One page lies in the file and the other is an
    // object-stream member, so both kinds of record have to find it. A box added by mistake would
    // hide the 595 by 842 of the grandparent.
    w.dict(1, "<</Type /Catalog /Pages 2 0 R>>")
        .dict(2, "<</Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 595 842]>>")
        .dict(3, "<</Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2>>")
        .dict(4, "<</Type /Page /Parent 3 0 R>>")
        .member(5, "<</Type /Page /Parent 3 0 R>>", true);
    qt::TempDir d;
    std::string p = d.file("out.pdf");
    ASSERT_EQ(w.write(p, 1), 1) << g_err;
    std::string got = qt::read_file(p);
    EXPECT_EQ(body_of(got, 4), "<</Type /Page /Parent 3 0 R>>");
    EXPECT_EQ(body_of(got, 5), "<</Type /Page /Parent 3 0 R>>");
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(p);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 2);
    std::string info;
    // The page sizes are compared only when pdfinfo runs and ends with 0, so a machine without it
    // skips this part and does not fail.
    if (qt::run("pdfinfo -f 1 -l 2 '" + p + "' 2>/dev/null", &info) == 0) {
        EXPECT_NE(info.find("Page    1 size:  595 x 842"), std::string::npos) << info;
        EXPECT_NE(info.find("Page    2 size:  595 x 842"), std::string::npos) << info;
    }
}

// ---- Reaching the disk ------------------------------------------------------

TEST(Writer, ReplacesAnExistingFileKeepingItsPermissions)
{
    qt::TempDir d;
    std::string p = d.file("doc.pdf");
    qt::write_file(p, "old contents");
    // Set with chmod, so the mode is exact whatever the umask is. With 0640 the group may read and
    // others may not, and the check after the write asks for the same bits on the new file.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    WDoc w;
    sound_doc(w);
    ASSERT_EQ(w.write(p, 1), 1) << g_err;
    std::string got = qt::read_file(p);
    EXPECT_EQ(got.substr(0, 9), "%PDF-1.4\n");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"doc.pdf"});
    if (qt::have_qpdf()) {
        qt::QpdfResult q = qt::qpdf_check(p);
        EXPECT_TRUE(q.ok) << q.output;
        EXPECT_EQ(q.pages, 1);
    }
}

TEST(Writer, SymbolicLinkStaysALinkAndItsTargetIsReplaced)
{
    qt::TempDir d;
    // The link and its target stand in different directories. The target's directory is the one
    // listed at the end, since that is where the replacement would leave a temporary file.
    ASSERT_EQ(mkdir(d.file("real").c_str(), 0755), 0);
    std::string target = d.file("real/doc.pdf"), link = d.file("link.pdf");
    qt::write_file(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    WDoc w;
    sound_doc(w);
    ASSERT_EQ(w.write(link, 1), 1) << g_err;
    struct stat lst;
    // lstat looks at the link itself; stat would follow it and could not tell a link from a file
    // put in its place.
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    EXPECT_EQ(qt::read_file(target).substr(0, 9), "%PDF-1.4\n");
    EXPECT_EQ(dir_entries(d.file("real")), std::vector<std::string>{"doc.pdf"});
}

// Run f in a child process; its exit status is the result.
template <class F> int in_child(F f)
{
    // Flushes the output streams before the fork, so that the child does not start with a copy of
    // text the parent has yet to write and print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // The child leaves with _exit, so it neither returns into the test runner nor runs exit
    // handlers. What f changes, g_err included, is lost with it, so f must do its own checks and
    // report them as a small number.
    if (pid == 0)
        _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal gives 100 plus the signal's number, for example 111 for signal
    // 11. That cannot be mistaken for the small codes which the callers return.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// A document well over the size limit of the failing-write tests.
void large_doc(WDoc &w)
{
    sound_doc(w);
    // 65536 bytes of data against a limit of 8192, so the write is bound to fail partway through
    // and not at its start.
    w.stream(4, "<</Length 1>>", std::string(65536, 'd'));
}

TEST(Writer, FailedReplacementLeavesTheOriginalAndNoTemporaryFile)
{
    qt::TempDir d;
    std::string p = d.file("doc.pdf");
    qt::write_file(p, "ORIGINAL");
    WDoc w;
    large_doc(w);
    // The size limit and the signal setting hold for the whole process, and a lowered hard limit
    // cannot be raised again by an ordinary user. In a child they cannot reach the other tests.
    // The codes mean: 2, the limit could not be set; 3, the write succeeded; 4, another error
    // text.
    int rc = in_child([&] {
        // Going over the limit sends SIGXFSZ, which would end the process. With the signal ignored
        // the write call fails instead, and the writer gets to report it.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 2;
        if (w.write(p, 1))
            return 3;
        // Compared inside the child, since g_err is set there and the parent's copy does not
        // change.
        return strcmp(g_err, ("write error on " + p).c_str()) == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(qt::read_file(p) == "ORIGINAL") << "the original was changed";
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"doc.pdf"});
}

// A new file is written unnamed and takes its name only when complete, so
// a write that fails halfway leaves nothing at the path.
TEST(Writer, FailedWriteOfANewFileLeavesNoFile)
{
    qt::TempDir d;
    std::string p = d.file("new.pdf");
    WDoc w;
    large_doc(w);
    int rc = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 2;
        // The same limit as for a replacement, but nothing stood at the path before, so success
        // would mean code 3 here and a failure must leave the directory as empty as it was.
        if (w.write(p, 1))
            return 3;
        return strcmp(g_err, ("write error on " + p).c_str()) == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(qt::file_exists(p));
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{});
}

TEST(Writer, WriteFailureMessages)
{
    // The message tells two kinds of failure apart. /dev/full can be opened but refuses the data,
    // which gives "write error on"; the other two paths cannot be opened as an output file at all,
    // which gives "cannot write".
    qt::TempDir d;
    ASSERT_EQ(mkdir(d.file("adir").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::string path;
        std::string message;
    } cases[] = {
        {"a full device", "/dev/full", "write error on /dev/full"},
        {"a directory that does not exist", d.file("nodir/out.pdf"), "cannot write " + d.file("nodir/out.pdf")},
        {"a directory", d.file("adir"), "cannot write " + d.file("adir")},
    };
    for (const Case &c : cases) {
        WDoc w;
        sound_doc(w);
        // The index would otherwise be built inside WDoc::write, after the live count is taken,
        // and would look like memory left behind by the failed write.
        objvec_find(&w.kept, 1);
        int64_t live = g_alloc_live;
        EXPECT_EQ(w.write(c.path, 1), 0) << c.name;
        EXPECT_EQ(std::string(g_err), c.message) << c.name;
        EXPECT_EQ(g_alloc_live, live) << c.name;
    }
    EXPECT_FALSE(qt::file_exists(d.file("nodir")));
}

// Standard output redirected to a regular file: the file is written
// through the descriptor, not replaced by another one.
TEST(Writer, StandardOutputIsWrittenThroughItsDescriptor)
{
    qt::TempDir d;
    std::string p = d.file("stdout.pdf");
    // The file has to exist beforehand so that its inode can be noted. A writer that made a new
    // file and renamed it over this one would leave a different inode at the path.
    qt::write_file(p, "");
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    WDoc w;
    sound_doc(w);
    int rc = in_child([&] {
        // The child puts the file in place of descriptor 1, so the parent's own standard output is
        // untouched. Code 2 means that this could not be set up, and 3 that the write failed.
        int fd = open(p.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, 1) < 0)
            return 2;
        return w.write("/dev/stdout", 1) ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(qt::read_file(p).substr(0, 9), "%PDF-1.4\n");
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"stdout.pdf"});
}

// A target the caller may not write is refused before anything is made
// beside it, even where the directory would allow a rename over it. As
// root, which may write anything, the caller becomes an ordinary user in
// a child process.
TEST(Writer, ReadOnlyTargetIsNotReplaced)
{
    qt::TempDir d;
    std::string p = d.file("ro.pdf");
    qt::write_file(p, "READ ONLY");
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    // Anyone may create and rename files in this directory, so a refusal can come only from the
    // mode of the file itself. It also lets the ordinary user of the child reach the path at all.
    ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
    WDoc w;
    sound_doc(w);
    int rc = in_child([&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. A caller who is not root goes on as itself.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        // If the file can still be written there is nothing to refuse and the rest would prove
        // nothing, so this has a code of its own, 5.
        if (access(p.c_str(), W_OK) == 0)
            return 5;
        if (w.write(p, 1))
            return 3;
        return strcmp(g_err, ("cannot write " + p).c_str()) == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qt::read_file(p), "READ ONLY");
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"ro.pdf"});
}

TEST(Writer, RepairOverItsOwnInput)
{
    qt::TempDir d;
    std::string p = d.file("doc.pdf");
    qt::write_file(p, qt::minimal_pdf());
    // An unusual mode, so finding it again afterwards shows that it was taken over from the old
    // file and is not a default.
    ASSERT_EQ(chmod(p.c_str(), 0604), 0);
    quarvel_init();
    // The same path is input and output. A repair that emptied the output before it had finished
    // with the input would lose the document, and the page count below would not come out as 1.
    ASSERT_EQ(quarvel_fix(p.c_str(), p.c_str()), 1) << quarvel_last_error();
    quarvel_cleanup();
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(qt::read_file(p).substr(0, 15), "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"doc.pdf"});
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(p);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 1);
}

}  // namespace

// ---- Through the whole repair ---------------------------------------------

namespace {

// Runs one document through the public calls, in the order init, fix, cleanup, and returns the
// path of the result, not its bytes. The file lives in the caller's directory d, so d must last as
// long as the path is used. A failure is noted with EXPECT because the ASSERT macros cannot be
// used in a function that returns a value.
std::string repair(const std::string &pdf, qt::TempDir &d)
{
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(in, pdf);
    quarvel_init();
    int ok = quarvel_fix(in.c_str(), out.c_str());
    EXPECT_EQ(ok, 1) << quarvel_last_error();
    quarvel_cleanup();
    return out;
}

TEST(WriterRepair, InheritedPageSizesAndTrueCountsSurvive)
{
    qt::PdfBuilder b;
    // Both counts are 1 although node 3 has two pages. Page 4 relies on the box of node 2, and
    // page 5 has a smaller box of its own written without a blank after the key. After the repair
    // the count is 2, page 4 still has no box, and page 5 keeps its single one.
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842]>>")
        .obj(3, "<</Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 1>>")
        .obj(4, "<</Type /Page /Parent 3 0 R>>")
        .obj(5, "<</Type /Page /Parent 3 0 R /MediaBox[0 0 300 400]>>")
        .xref_trailer("/Root 1 0 R");
    qt::TempDir d;
    std::string out = repair(b.data, d);
    std::string got = qt::read_file(out);
    EXPECT_EQ(body_of(got, 2), "<</Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 595 842]>>");
    EXPECT_EQ(body_of(got, 4), "<</Type /Page /Parent 3 0 R>>");
    EXPECT_EQ(body_of(got, 5), "<</Type /Page /Parent 3 0 R /MediaBox[0 0 300 400]>>");
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 2);
    std::string info;
    if (qt::run("pdfinfo -f 1 -l 2 '" + out + "' 2>/dev/null", &info) == 0) {
        EXPECT_NE(info.find("Page    1 size:  595 x 842"), std::string::npos) << info;
        EXPECT_NE(info.find("Page    2 size:  300 x 400"), std::string::npos) << info;
    }
}

TEST(WriterRepair, PageTreeLoopIsCutAndCounted)
{
    qt::PdfBuilder b;
    // Node 4 names its parent, then a page, then itself. Both loops go and only page 5 is left, so
    // node 4 counts 1 and the top counts that page and page 3, which makes 2.
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
        .obj(4, "<</Type /Pages /Parent 2 0 R /Kids [2 0 R 5 0 R 4 0 R] /Count 1>>")
        .obj(5, "<</Type /Page /Parent 4 0 R /MediaBox [0 0 612 792]>>")
        .xref_trailer("/Root 1 0 R");
    qt::TempDir d;
    std::string out = repair(b.data, d);
    std::string got = qt::read_file(out);
    EXPECT_EQ(body_of(got, 2), "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>");
    EXPECT_EQ(body_of(got, 4), "<</Type /Pages /Parent 2 0 R /Kids [5 0 R] /Count 1>>");
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 2);
    EXPECT_EQ(qt::qpdf_walked_pages(out), 2);
}

TEST(WriterRepair, StreamWithoutLengthGetsOne)
{
    qt::PdfBuilder b;
    // The data line is 15 bytes long: fourteen hexadecimal digits and the closing ">". The newline
    // before endstream is not part of it, so the /Length added is 15.
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R>>")
        .obj(4, "<</Filter /ASCIIHexDecode>>\nstream\n3020302054640a>\nendstream")
        .xref_trailer("/Root 1 0 R");
    qt::TempDir d;
    std::string out = repair(b.data, d);
    std::string got = qt::read_file(out);
    EXPECT_EQ(body_of(got, 4), "<</Filter /ASCIIHexDecode/Length 15>>stream\n3020302054640a>\nendstream\n");
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 1);
}

// A /Length that stands only in a comment is no key: the stream gets a real
// one, and an independent reader finds the data.
TEST(WriterRepair, LengthOnlyInACommentGetsARealOne)
{
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R>>")
        .obj(4, "<</Filter /ASCIIHexDecode % /Length 15\n>>\nstream\n3020302054640a>\nendstream")
        .xref_trailer("/Root 1 0 R");
    qt::TempDir d;
    std::string out = repair(b.data, d);
    std::string got = qt::read_file(out);
    // The new key stands after the newline that ends the comment. On the comment's own line it
    // would be part of the comment, and the stream would still have no length.
    EXPECT_EQ(body_of(got, 4),
              "<</Filter /ASCIIHexDecode % /Length 15\n/Length 15>>stream\n3020302054640a>\nendstream\n");
    QV_REQUIRE_QPDF();
    qt::QpdfResult q = qt::qpdf_check(out);
    EXPECT_TRUE(q.ok) << q.output;
    EXPECT_EQ(q.pages, 1);
}

// The hand-formatted object lines against printf, over the boundaries of
// every width and sign and random values.
TEST(Writer, ObjectLinesAsPrintfWritesThem)
{
    // The values sit on both sides of a change in width: 99999 and 100000 for a field of five
    // digits, 9999999999 and 10000000000 for one of ten, and negative ones because the sign takes
    // up a place in the padding. Beyond its width a number is written in full, as printf does it.
    std::vector<int64_t> v = {0, 1, 9, 10, 99999, 100000, 65534, 65535, 9999999999LL, 10000000000LL,
                              INT64_MAX, INT64_MIN, -1, -9, -10, -9999, -10000, -123456789012LL};
    std::mt19937_64 rng(64);
    // The random shift spreads the values over all bit lengths; without it nearly all of them
    // would have 18 digits or more and short numbers would hardly be tried.
    for (int i = 0; i < 2000; i++)
        v.push_back((int64_t)(rng() >> (rng() % 64)) * (rng() % 2 ? 1 : -1));
    char got[FMT_LINE_MAX], want[FMT_LINE_MAX];
    for (int64_t a : v)
        for (int64_t b : {v[rng() % v.size()], v[rng() % v.size()], (int64_t)0, (int64_t)65534}) {
            // FMT_LINE_MAX must hold the longest line with its zero byte: two numbers of 20
            // characters, the blank between them and " obj\n" come to 46 bytes, so 47 in all.
            int n = snprintf(want, sizeof want, "%lld %lld obj\n", (long long)a, (long long)b);
            // The functions return the length they wrote and the comparison uses just that many
            // bytes, so it does not depend on a zero byte after the line.
            ASSERT_EQ(std::string(got, (size_t)fmt_obj_header(got, a, b)), std::string(want, (size_t)n));
            n = snprintf(want, sizeof want, "%010lld %05lld n \n", (long long)a, (long long)b);
            ASSERT_EQ(std::string(got, (size_t)fmt_xref_entry(got, a, b)), std::string(want, (size_t)n));
        }
}

}  // namespace
