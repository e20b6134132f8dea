// The document's whole cross-reference chain: classic tables with every
// subsection, cross-reference streams with their entries decoded, hybrid
// files, /Prev of both kinds, loops and unreadable sections; then the
// repair, which writes the newest revision of every object where the chain
// names it, leaves out what the chain freed, and repairs a file whose chain
// is stale exactly as the file order alone would. qpdf reads the input and
// the repair as the referee.
#include <functional>
#include <map>

#include "testutil.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "select/select.h"
#include "quarvel.h"

namespace {

using qt::B;
using qt::L;

// One entry of a section: 'n' in use at a (generation b), 'f' free (next
// free a, generation b), 'c' compressed in object stream a at place b.
struct Ent {
    // The object number is also the sort key from which the writers form their subsections.
    int num;
    // The meaning of a and b depends on this letter; a classic table prints it as it stands, and
    // xstream turns f, n and c into the types 0, 1 and 2.
    char type;
    int64_t a, b;
};

// The layers xstream puts on its rows. HEX_FLATE_UP applies the predictor, then deflate, then hex,
// so a reader has to undo hex first.
enum Enc { PLAIN, FLATE, FLATE_UP, HEX, HEX_FLATE_UP };

// A file written piece by piece; every piece returns the offset it starts
// at, so that sections can name what came before.
struct Doc {
    // The header takes 15 bytes, so the first piece of a file starts at offset 15.
    std::string data = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";

    int64_t obj(int num, const std::string &body, int gen = 0)
    {
        // Taken before anything is appended, this is the offset of the object number's first
        // digit, which is what an 'n' entry has to hold.
        int64_t at = L(data);
        data += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
        return at;
    }
    int64_t stream_obj(int num, const std::string &dict, const std::string &payload)
    {
        int64_t at = L(data);
        // /Length counts the payload alone; the newline before endstream is not part of it.
        data += std::to_string(num) + " 0 obj\n<<" + dict + " /Length " + std::to_string(payload.size()) +
                ">>\nstream\n" + payload + "\nendstream\nendobj\n";
        return at;
    }
    // An object stream holding the members in this order, compressed.
    int64_t objstm(int num, const std::vector<std::pair<int, std::string>> &members)
    {
        // The index holds pairs of object number and offset, and each offset counts from the start
        // of body. As body directly follows index, /First is the length of index: for one member
        // numbered 3 the index is "3 0 " and /First is 4.
        std::string index, body;
        for (auto &m : members) {
            index += std::to_string(m.first) + " " + std::to_string(body.size()) + " ";
            body += m.second + " ";
        }
        return stream_obj(num,
                          "/Type /ObjStm /N " + std::to_string(members.size()) + " /First " +
                              std::to_string(index.size()) + " /Filter /FlateDecode",
                          qt::zcompress(index + body));
    }
    // A classic table, consecutive numbers in one subsection each, and its
    // trailer.
    int64_t table(std::vector<Ent> es, const std::string &trailer)
    {
        // The offset of the word xref, to be used for startxref or for the /Prev of a newer
        // section.
        int64_t at = L(data);
        // Subsections are found by comparing neighbours, so the entries have to be in number
        // order; callers may list them in any order.
        std::sort(es.begin(), es.end(), [](const Ent &x, const Ent &y) { return x.num < y.num; });
        data += "xref\n";
        for (size_t i = 0; i < es.size();) {
            size_t j = i;
            // On leaving the loop j is the last entry of the run that starts at i. Numbers 0, 3
            // and 4 thus give the subsections "0 1" and "3 2".
            while (j + 1 < es.size() && es[j + 1].num == es[j].num + 1)
                j++;
            data += std::to_string(es[i].num) + " " + std::to_string(j - i + 1) + "\n";
            for (size_t k = i; k <= j; k++) {
                // An entry is 20 bytes: ten digits, a blank, five digits, a blank, the letter, a
                // blank and the newline. The buffer leaves room for the terminator.
                char line[32];
                snprintf(line, sizeof line, "%010lld %05lld %c \n", (long long)es[k].a, (long long)es[k].b,
                         es[k].type);
                data += line;
            }
            // The next run starts after this one, so i advances even when the run is a single
            // entry.
            i = j + 1;
        }
        data += "trailer\n<<" + trailer + ">>\n";
        return at;
    }
    // A cross-reference stream: /W [1 4 2], /Index from the runs of numbers.
    int64_t xstream(int num, std::vector<Ent> es, const std::string &extra, Enc enc = FLATE_UP)
    {
        // Sorting serves /Index and the rows alike: a row carries no object number, so its place
        // in the data has to match the runs.
        std::sort(es.begin(), es.end(), [](const Ent &x, const Ent &y) { return x.num < y.num; });
        std::string rows, index;
        for (size_t i = 0; i < es.size();) {
            size_t j = i;
            while (j + 1 < es.size() && es[j + 1].num == es[j].num + 1)
                j++;
            // The same runs as in a classic table, written as pairs of first number and count. An
            // empty list of entries gives an empty /Index.
            index += std::to_string(es[i].num) + " " + std::to_string(j - i + 1) + " ";
            i = j + 1;
        }
        for (const Ent &e : es) {
            // A row is seven bytes, as /W [1 4 2] says: the type, then a in four bytes and b in
            // two, high byte first. An offset of 123456 becomes 00 01 E2 40.
            uint8_t r[7] = {(uint8_t)(e.type == 'f' ? 0 : e.type == 'n' ? 1 : 2)};
            for (int k = 0; k < 4; k++)
                r[1 + k] = (uint8_t)(e.a >> (8 * (3 - k)));
            r[5] = (uint8_t)(e.b >> 8);
            r[6] = (uint8_t)e.b;
            rows.append((const char *)r, 7);
        }
        // /Size comes from the stream's own object number, not from the highest entry.
        std::string dict = "/Type /XRef /W [1 4 2] /Index [" + index + "] /Size " + std::to_string(num + 1) + " " +
                           extra;
        std::string payload = rows;
        if (enc == FLATE) {
            dict += " /Filter /FlateDecode";
            payload = qt::zcompress(rows);
        } else if (enc == FLATE_UP || enc == HEX_FLATE_UP) {
            // PNG "Up" rows: each byte less the one above it.
            std::string up;
            // Each row gets a leading tag byte 2, which names the Up filter, so a row takes eight
            // bytes in the deflated data. The first row has none above it and is stored as it is.
            // Differences wrap at 256: going from place 255 to 256 in one object stream changes
            // the last two bytes from 00 FF to 01 00, stored as 01 01.
            for (size_t i = 0; i < rows.size(); i += 7) {
                up += '\x02';
                for (size_t k = 0; k < 7; k++)
                    up += (char)(uint8_t)(rows[i + k] - (i ? rows[i - 7 + k] : 0));
            }
            payload = qt::zcompress(up);
            // /Columns counts the seven data bytes without the tag byte. In the two-filter form
            // the parameters are matched by place, so the hex filter, which has none, needs the
            // null.
            if (enc == FLATE_UP)
                dict += " /Filter /FlateDecode /DecodeParms <</Predictor 12 /Columns 7>>";
            else
                dict += " /Filter [/AHx /Fl] /DecodeParms [null <</Columns 7 /Predictor 12>>]";
        }
        // Hex is the outermost layer and is applied last, to bytes already deflated. For
        // HEX_FLATE_UP the filter array was written above, so only plain HEX adds its name here.
        if (enc == HEX || enc == HEX_FLATE_UP) {
            if (enc == HEX)
                dict += " /Filter /ASCIIHexDecode";
            std::string hex;
            for (unsigned char c : payload) {
                char h[4];
                // Two digits, a blank and the terminator fill the four bytes; the blanks make the
                // reader skip white space between pairs.
                snprintf(h, sizeof h, "%02X ", c);
                hex += h;
            }
            payload = hex + ">";
        }
        // The payload is in its final encoding by now, so the /Length that stream_obj writes is
        // the encoded size.
        return stream_obj(num, dict, payload);
    }
    Doc &startxref(int64_t off)
    {
        // Returning the document lets a case end with startxref(...).data in one expression.
        data += "startxref\n" + std::to_string(off) + "\n%%EOF\n";
        return *this;
    }
};

// Reads the chain in the constructor and releases it in the destructor, so the allocation counter
// can be compared once the enclosing block ends. Copying one would release the same chain twice.
struct Chain {
    xref_chain c;
    explicit Chain(const std::string &s) { read_xref_chain(B(s), L(s), &c); }
    ~Chain() { chain_release(&c); }
    // "n@off", "f", "c10.2", "?" (an entry naming nothing), or "-" for none.
    std::string at(int64_t num) const
    {
        // A null entry means that no section read names the object, which differs from an entry
        // that names it as free or with an unknown type.
        const chain_entry *e = chain_find(&c, num);
        if (!e)
            return "-";
        switch (e->type) {
        case CHAIN_FREE: return "f";
        case CHAIN_USED: return "n@" + std::to_string(e->at);
        case CHAIN_PACKED: return "c" + std::to_string(e->at) + "." + std::to_string(e->index);
        default: return "?";
        }
    }
};

// ---- The chain reader ---------------------------------------------------

struct ChainCase {
    const char *name;
    // The function builds the file and records offsets under short names; want can refer to them
    // because it is resolved only after the call.
    std::function<std::string(std::map<std::string, int64_t> &)> make;
    std::map<int, std::string> want;  // entry text by number, with @name for an offset
    // 1 when the chain was read to its end, 0 when a loop, a stale /Prev, an unread filter, short
    // stream data, the section bound or a missing startxref stopped it.
    int whole;
    // Sections read in full. A hybrid table and its stream count as one; a stream with too few
    // rows counts as none, although its rows are kept.
    int sections;
};

const std::string kCat = "<</Type /Catalog /Pages 2 0 R>>";

const std::vector<ChainCase> kChain = {
    {"classic table: every subsection, any line end",
     [](auto &o) {
         Doc d;
         o["one"] = d.obj(1, kCat);
         o["seven"] = d.obj(7, "<</A 1>>");
         int64_t x = L(d.data);
         // Only the entry of object 0 has the usual 20 bytes; the other three have 19, so a reader
         // stepping by a fixed width would lose its place. Object 0 is listed, yet the reader is
         // expected to report nothing for it.
         d.data += "xref\n0 2\r\n0000000000 65535 f\r\n" + std::string("0000000") + std::to_string(o["one"]) +
                   " 00000 n\r\n7 1\n" + "00000000" + std::to_string(o["seven"]) +
                   " 00000 n\n9 1\n0000000000 00001 f\ntrailer <</Size 10>>\n";
         d.startxref(x);
         return d.data;
     },
     {{1, "n@one"}, {7, "n@seven"}, {9, "f"}, {0, "-"}, {2, "-"}},
     1,
     1},
    {"cross-reference stream, FlateDecode with the PNG Up predictor",
     [](auto &o) {
         Doc d;
         o["one"] = d.obj(1, kCat);
         // The runs are 1, 3 to 4, and 20, so object 2 stays unnamed. Offset 123456 lies beyond
         // the end of this small file and is still expected back: reading the chain does not check
         // where an entry points.
         o["x"] = d.xstream(9, {{1, 'n', o["one"], 0}, {3, 'c', 8, 2}, {4, 'f', 0, 1}, {20, 'n', 123456, 0}},
                            "/Root 1 0 R");
         d.startxref(o["x"]);
         return d.data;
     },
     {{1, "n@one"}, {3, "c8.2"}, {4, "f"}, {20, "n@123456"}, {2, "-"}},
     1,
     1},
    {"cross-reference stream, FlateDecode without predictor",
     [](auto &o) {
         Doc d;
         int64_t x = d.xstream(9, {{5, 'c', 8, 0}}, "", FLATE);
         d.startxref(x);
         return d.data;
     },
     {{5, "c8.0"}},
     1,
     1},
    {"cross-reference stream, stored and ASCIIHexDecode",
     [](auto &o) {
         Doc d;
         // The older section names objects 5 and 6 and the newer one only 6, so 5 has to come
         // through /Prev while 6 keeps its newer place, 4 in stream 11.
         int64_t old = d.xstream(9, {{5, 'c', 8, 0}, {6, 'c', 8, 1}}, "", PLAIN);
         int64_t x = d.xstream(10, {{6, 'c', 11, 4}}, "/Prev " + std::to_string(old), HEX);
         d.startxref(x);
         return d.data;
     },
     {{5, "c8.0"}, {6, "c11.4"}},
     1,
     2},
    {"cross-reference stream, two filters with their parameters in an array",
     [](auto &o) {
         Doc d;
         // One entry of each type passes through both filters, so a wrong order or a parameter
         // matched to the wrong filter would spoil all three.
         int64_t x = d.xstream(9, {{5, 'c', 8, 0}, {6, 'n', 77, 0}, {7, 'f', 0, 2}}, "", HEX_FLATE_UP);
         d.startxref(x);
         return d.data;
     },
     {{5, "c8.0"}, {6, "n@77"}, {7, "f"}},
     1,
     1},
    {"newest section wins, /Prev of both kinds",
     [](auto &o) {
         Doc d;
         o["a"] = d.obj(3, "<</V 1>>");
         // Object 4 is in use here but freed by the newest table, so a free entry has to win over
         // an older one in use.
         int64_t t1 = d.table({{0, 'f', 0, 65535}, {3, 'n', o["a"], 0}, {4, 'n', o["a"], 0}}, "/Size 5");
         o["b"] = d.obj(3, "<</V 2>>");
         // Object 5 is given the offset of an object headed 3 and is still expected there; headers
         // are not compared at this stage. The links run from table to stream to table, which
         // tries /Prev in both kinds.
         int64_t s2 = d.xstream(9, {{3, 'n', o["b"], 0}, {5, 'n', o["b"], 0}}, "/Prev " + std::to_string(t1));
         int64_t t3 = d.table({{4, 'f', 0, 1}}, "/Size 10 /Prev " + std::to_string(s2));
         d.startxref(t3);
         return d.data;
     },
     {{3, "n@b"}, {4, "f"}, {5, "n@b"}},
     1,
     3},
    {"hybrid: the table's free entries give way to its stream",
     [](auto &o) {
         Doc d;
         o["one"] = d.obj(1, kCat);
         // The stream also marks object 1 free, but the table has it in use, and that entry
         // stands. Only the table's free entries, 2 and 3, are taken from the stream.
         int64_t s = d.xstream(9, {{2, 'c', 8, 0}, {3, 'c', 8, 1}, {1, 'f', 0, 0}}, "");
         int64_t t = d.table({{1, 'n', o["one"], 0}, {2, 'f', 0, 0}, {3, 'f', 0, 0}},
                             "/Size 10 /XRefStm " + std::to_string(s));
         d.startxref(t);
         return d.data;
     },
     {{1, "n@one"}, {2, "c8.0"}, {3, "c8.1"}},
     1,
     1},
    {"hybrid: a table's free entry gives way only to its own section's stream",
     [](auto &o) {
         Doc d;
         int64_t s = d.xstream(9, {{2, 'c', 8, 0}, {6, 'c', 8, 1}}, "");
         // This older table owns the stream, so its free entry for object 2 gives way. The newer
         // table's free entry for 6 does not, although the same stream names 6 as well.
         int64_t t1 = d.table({{2, 'f', 0, 0}}, "/Size 10 /XRefStm " + std::to_string(s));
         int64_t t2 = d.table({{6, 'f', 0, 1}}, "/Size 10 /Prev " + std::to_string(t1));
         d.startxref(t2);
         return d.data;
     },
     {{2, "c8.0"}, {6, "f"}},
     1,
     2},
    {"a /Prev back to a section read ends the chain",
     [](auto &o) {
         Doc d;
         o["a"] = d.obj(3, "<</V 1>>");
         // The older table's /Prev names the newer one, which names it.
         int64_t t1 = L(d.data);
         // The older table has to name the newer one before that is written, so the newer one is
         // given a set place 200 bytes further on.
         int64_t t2guess = t1 + 200;
         std::string t1text;
         {
             // A scratch document yields the table's text alone; its header is cleared first, as
             // only the table is to be copied.
             Doc tmp;
             tmp.data.clear();
             tmp.table({{3, 'n', o["a"], 0}}, "/Size 5 /Prev " + std::to_string(t2guess));
             t1text = tmp.data;
         }
         d.data += t1text;
         // Blanks fill the gap up to the promised offset. The table's text has to stay under 200
         // bytes, or this call would cut it instead.
         d.data.resize((size_t)t2guess, ' ');
         int64_t t2 = d.table({{4, 'n', o["a"], 0}}, "/Size 5 /Prev " + std::to_string(t1));
         d.startxref(t2);
         return d.data;
     },
     {{3, "n@a"}, {4, "n@a"}},
     0,
     2},
    {"a section whose /Prev names itself",
     [](auto &o) {
         Doc d;
         // The stream begins at the current end of the data, so its offset is known before it is
         // written and can serve as its own /Prev.
         int64_t at = L(d.data);
         std::string probe = std::to_string(at);
         d.xstream(9, {{5, 'c', 8, 0}}, "/Prev " + probe);
         d.startxref(at);
         return d.data;
     },
     {{5, "c8.0"}},
     0,
     1},
    {"a stale /Prev ends the chain, what was read stands",
     [](auto &o) {
         Doc d;
         o["a"] = d.obj(3, "<</V 1>>");
         // Offset 3 falls inside the file's header, where no section can start. The table itself
         // still counts as read.
         int64_t t = d.table({{3, 'n', o["a"], 0}}, "/Size 5 /Prev 3");
         d.startxref(t);
         return d.data;
     },
     {{3, "n@a"}},
     0,
     1},
    {"a filter not read here ends the chain",
     [](auto &o) {
         Doc d;
         o["a"] = d.obj(3, "<</V 1>>");
         int64_t t1 = d.table({{3, 'n', o["a"], 0}}, "/Size 5");
         int64_t s = L(d.data);
         // The /Prev in this dictionary leads to a good table, yet object 3 is expected to be
         // missing: a section that cannot be decoded is not followed either.
         d.data += "9 0 obj\n<</Type /XRef /W [1 4 2] /Size 10 /Filter /BrotliDecode /Prev " + std::to_string(t1) +
                   " /Length 3>>\nstream\nxyz\nendstream\nendobj\n";
         d.startxref(s);
         return d.data;
     },
     {{3, "-"}},
     0,
     0},
    {"stream data shorter than its /Index: the rows there stand",
     [](auto &o) {
         Doc d;
         // /Index promises three rows, 21 bytes, but the data holds one. Object 5 is taken from
         // that row and 6 stays unnamed. The length is passed to the string because the bytes
         // include zeros.
         std::string rows = std::string("\x02\x00\x00\x00\x08\x00\x00", 7);
         int64_t s = d.stream_obj(9, "/Type /XRef /W [1 4 2] /Index [5 3] /Size 10", rows);
         d.startxref(s);
         return d.data;
     },
     {{5, "c8.0"}, {6, "-"}},
     0,
     0},
    {"no type field: every entry in use; an unknown type names nothing",
     [](auto &o) {
         Doc d;
         // With /W [0 2 1] a row has three bytes and no type, which then counts as 1, in use. The
         // rows 00 10 00 and 00 20 00 give the offsets 16 and 32.
         std::string rows = std::string("\x00\x10\x00\x00\x20\x00", 6);
         int64_t s = d.stream_obj(9, "/Type /XRef /W [0 2 1] /Index [5 2] /Size 10", rows);
         // The row 07 00 01 has type 7. Object 7 is found in the chain, but its entry names
         // nothing, which at() shows as a question mark.
         int64_t t = d.stream_obj(10, "/Type /XRef /W [1 2 0] /Index [7 1] /Size 10 /Prev " + std::to_string(s),
                                  std::string("\x07\x00\x01", 3));
         d.startxref(t);
         return d.data;
     },
     {{5, "n@16"}, {6, "n@32"}, {7, "?"}},
     1,
     2},
    {"keys of nested dictionaries and strings are not the trailer's",
     [](auto &o) {
         Doc d;
         o["a"] = d.obj(3, "<</V 1>>");
         // In the string the escaped parentheses do not count and the inner pair nests, so it ends
         // at the last one. Offsets 9, 5 and 7 hold no section; following any of them would end
         // the chain early, and whole would not be 1.
         int64_t t = d.table({{3, 'n', o["a"], 0}},
                             "/Info (a \\) (/Prev 9\\))) /Foo <</Prev 5>> /Bar [/Prev 7] /Size 5");
         d.startxref(t);
         return d.data;
     },
     {{3, "n@a"}},
     1,
     1},
    {"a reference for /Length: the data runs to endstream",
     [](auto &o) {
         Doc d;
         int64_t s = L(d.data);
         std::string rows = std::string("\x02\x00\x00\x00\x08\x00\x01", 7);
         // No object 12 exists in this file, so the length cannot be looked up. The newline before
         // endstream is left over after the single seven-byte row and must not spoil it.
         d.data += "9 0 obj\n<</Type /XRef /W [1 4 2] /Index [5 1] /Size 10 /Length 12 0 R>>\nstream\n" + rows +
                   "\nendstream\nendobj\n";
         d.startxref(s);
         return d.data;
     },
     {{5, "c8.1"}},
     1,
     1},
    {"no startxref: no chain",
     [](auto &o) {
         Doc d;
         // The object itself is present and readable; it stays unnamed because the reader goes by
         // startxref and does not search the file for objects.
         d.obj(1, kCat);
         return d.data;
     },
     {{1, "-"}},
     0,
     0},
};

TEST(Chain, Reader)
{
    for (const ChainCase &row : kChain) {
        std::map<std::string, int64_t> offs;
        // Building the file fills offs, so this has to come before the expected texts are
        // resolved.
        std::string s = row.make(offs);
        int64_t live0 = g_alloc_live;
        {
            Chain c(s);
            for (auto &w : row.want) {
                std::string want = w.second;
                // A name after the @ is replaced by its recorded offset, so "n@one" becomes "n@15"
                // where object 1 directly follows the header. A literal number such as in "n@77"
                // is no key of the map and stays as written.
                size_t at = want.find('@');
                if (at != std::string::npos && offs.count(want.substr(at + 1)))
                    want = want.substr(0, at + 1) + std::to_string(offs[want.substr(at + 1)]);
                EXPECT_EQ(want, c.at(w.first)) << row.name << ": object " << w.first;
            }
            EXPECT_EQ(row.whole, c.c.whole) << row.name;
            EXPECT_EQ(row.sections, c.c.sections) << row.name;
        }
        // Checked after the inner block, when the destructor has released the chain.
        EXPECT_EQ(live0, g_alloc_live) << row.name;
    }
}

// A chain longer than the bound is read up to it.
TEST(Chain, SectionBound)
{
    Doc d;
    int64_t prev = -1;
    // Each table frees one object, numbered one above its place in the file, and names the table
    // before it. Objects 1 to CHAIN_MAX_SECTIONS + 3 are thus freed from oldest to newest.
    for (int k = 0; k < CHAIN_MAX_SECTIONS + 3; k++) {
        std::string tr = "/Size 2000";
        if (prev >= 0)
            tr += " /Prev " + std::to_string(prev);
        prev = d.table({{k + 1, 'f', 0, 1}}, tr);
    }
    d.startxref(prev);
    Chain c(d.data);
    EXPECT_EQ(CHAIN_MAX_SECTIONS, c.c.sections);
    EXPECT_EQ(0, c.c.whole);
    // Reading starts at the newest table, which frees this object. After CHAIN_MAX_SECTIONS tables
    // it has come down to object 4, so the tables of 3, 2 and 1 are not reached.
    EXPECT_EQ("f", c.at(CHAIN_MAX_SECTIONS + 3));
    EXPECT_EQ("f", c.at(4));
    EXPECT_EQ("-", c.at(3));
}

// Every allocation of the reader may fail: the chain then holds less, and
// nothing stays allocated.
TEST(Chain, AllocationFailures)
{
    Doc d;
    std::vector<Ent> es;
    // 599 entries, enough to make the chain's storage grow while it is read.
    for (int k = 1; k < 600; k++)
        es.push_back({k, 'c', 9000, k});
    int64_t s = d.xstream(9999, es, "");
    d.startxref(s);
    size_t full;
    {
        Chain c(d.data);
        full = (size_t)c.c.used;
        EXPECT_EQ(599u, full);
    }
    // Some n may exceed the number of allocations the reader makes. Nothing fails then and the
    // chain is complete, so the test asks for no more than full, not for less.
    for (uint64_t n = 1; n < 40; n++) {
        int64_t live0 = g_alloc_live;
        {
            // The failure has to be set before the Chain is made, as the reading happens in its
            // constructor.
            qt::AllocFail f(n);
            Chain c(d.data);
            EXPECT_LE((size_t)c.c.used, full);
        }
        EXPECT_EQ(live0, g_alloc_live) << "failing allocation " << n;
    }
}

// ---- The repair ----------------------------------------------------------

struct Fixed {
    std::string in, out;
    int ok = 0;
    std::string err;
    qt::TempDir dir;
    explicit Fixed(const std::string &data)
    {
        in = dir.file("in.pdf");
        out = dir.file("out.pdf");
        qt::write_file(in, data);
        // Without this quarvel_fix refuses the call; doing it here keeps each case independent of
        // tests that ran cleanup.
        quarvel_init();
        ok = quarvel_fix(in.c_str(), out.c_str());
        // The message is copied because the library keeps it in one buffer that the next call may
        // overwrite.
        err = quarvel_last_error();
    }
    std::string output() const { return qt::read_file(out); }
};

// qpdf's reading of one object (or "trailer") of a file.
std::string qpdf_object(const std::string &path, const std::string &which)
{
    // Only standard output is kept, so an object qpdf cannot read shows up as an empty string,
    // which the caller tests for.
    std::string s;
    qt::run("qpdf --show-object=" + which + " '" + path + "' 2>/dev/null", &s);
    return s;
}

// With kCat as object 1 and page() as object 3 this makes the smallest whole document; the cases
// therefore keep the numbers 1, 2 and 3 for these roles.
const std::string kPages = "<</Type /Pages /Kids [3 0 R] /Count 1>>";
// The box tells the revisions of page 3 apart in the output: each revision gets its own size.
std::string page(const char *box) { return std::string("<</Type /Page /Parent 2 0 R /MediaBox ") + box + ">>"; }

struct RepairCase {
    const char *name;
    std::function<std::string()> make;
    // Searched as plain text in the bytes of the output, so an absent text must not occur there at
    // all, not even in an object nothing refers to.
    std::vector<std::string> present, absent;
    std::vector<std::string> same;  // objects qpdf reads alike in input and output
};

const std::vector<RepairCase> kRepair = {
    {"updated twice: the newest version in an object stream beats an older plain one",
     [] {
         Doc d;
         // The declarators run from left to right, so the objects stand in the file in this order.
         int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages), o3 = d.obj(3, page("[0 0 100 100]"));
         int64_t t1 = d.table({{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}},
                              "/Size 4 /Root 1 0 R");
         int64_t u1 = d.obj(3, page("[0 0 200 200]"));
         int64_t t2 = d.table({{3, 'n', u1, 0}}, "/Size 4 /Root 1 0 R /Prev " + std::to_string(t1));
         int64_t c = d.objstm(10, {{3, page("[0 0 300 300]")}});
         // The offset given for object 11 is the stream's own: L(d.data) is evaluated before
         // xstream appends anything.
         int64_t x = d.xstream(11, {{3, 'c', 10, 0}, {10, 'n', c, 0}, {11, 'n', L(d.data), 0}},
                               "/Root 1 0 R /Prev " + std::to_string(t2));
         return d.startxref(x).data;
     },
     {"[0 0 300 300]"},
     {"[0 0 200 200]", "[0 0 100 100]"},
     {"3", "1"}},
    {"linearized style: the updated object stands before its old version",
     [] {
         Doc d;
         // The new page comes first in the file and the old one later, so choosing by file order
         // would bring back the 100 by 100 box.
         int64_t n3 = d.obj(3, page("[0 0 300 300]"));
         int64_t first = L(d.data);
         // The first section names the main one at the end; its offset is
         // patched once known.
         d.data += "xref\n3 1\n";
         char line[32];
         snprintf(line, sizeof line, "%010lld 00000 n \n", (long long)n3);
         d.data += line;
         d.data += "trailer\n<</Size 4 /Root 1 0 R /Prev 0000000000>>\n";
         int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages), o3 = d.obj(3, page("[0 0 100 100]"));
         int64_t main = d.table({{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}},
                                "/Size 4");
         std::string m = std::to_string(main);
         // The placeholder's digits start 6 bytes after the match and are 10 long. Only the last
         // ones are overwritten, so an offset of 512 becomes 0000000512, the length stays the same
         // and no recorded offset moves.
         d.data.replace(d.data.find("/Prev 0000000000") + 6 + 10 - m.size(), m.size(), m);
         return d.startxref(first).data;
     },
     {"[0 0 300 300]"},
     {"[0 0 100 100]"},
     {"3"}},
    {"an update that frees an object: the deleted outline is not written",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, "<</Type /Catalog /Pages 2 0 R /Outlines 4 0 R>>"), o2 = d.obj(2, kPages),
                 o3 = d.obj(3, page("[0 0 100 100]")), o4 = d.obj(4, "<</Type /Outlines /First 5 0 R /Last 5 0 R>>"),
                 o5 = d.obj(5, "<</Title (gone) /Parent 4 0 R>>");
         int64_t t1 = d.table(
             {{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}, {4, 'n', o4, 0}, {5, 'n', o5, 0}},
             "/Size 6 /Root 1 0 R");
         int64_t u1 = d.obj(1, kCat);
         // The free list runs from 0 to 4 to 5 and back to 0. Both freed objects carry generation
         // 1, which marks a real deletion, unlike free entries of generation 0.
         int64_t t2 = d.table({{0, 'f', 4, 65535}, {1, 'n', u1, 0}, {4, 'f', 5, 1}, {5, 'f', 0, 1}},
                              "/Size 6 /Root 1 0 R /Prev " + std::to_string(t1));
         return d.startxref(t2).data;
     },
     {"/Type /Catalog"},
     {"/Outlines", "(gone)"},
     {"1"}},
    {"a freed object the newest catalog still names: null, as a reader sees it",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, "<</Type /Catalog /Pages 2 0 R /Outlines 4 0 R>>"), o2 = d.obj(2, kPages),
                 o3 = d.obj(3, page("[0 0 100 100]")), o4 = d.obj(4, "<</Type /Outlines /Count 0>>");
         int64_t t1 = d.table({{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}, {4, 'n', o4, 0}},
                              "/Size 5 /Root 1 0 R");
         // The new catalog keeps its reference to the outline although object 4 is freed. The
         // reference may stay, but the old object must not be written for it.
         int64_t u1 = d.obj(1, "<</Type /Catalog /Pages 2 0 R /Outlines 4 0 R /PageMode /UseNone>>");
         int64_t t2 = d.table({{1, 'n', u1, 0}, {4, 'f', 0, 1}}, "/Size 5 /Root 1 0 R /Prev " + std::to_string(t1));
         return d.startxref(t2).data;
     },
     {"/PageMode /UseNone"},
     {"4 0 obj"},
     {"1"}},
    {"a free entry that records no deletion keeps what the catalog names",
     [] {
         // Object streams listed free by a classic table with no stream to
         // say where they went: the members are still written.
         Doc d;
         int64_t c = d.objstm(10, {{1, kCat}, {2, kPages}, {3, page("[0 0 100 100]")}});
         // The free entries have generation 0, so they are no proof of deletion. Obeying them
         // would drop the catalog, the page tree and the page, which exist only in object stream
         // 10.
         int64_t t = d.table({{0, 'f', 0, 65535}, {1, 'f', 0, 0}, {2, 'f', 0, 0}, {3, 'f', 0, 0}, {10, 'n', c, 0}},
                             "/Size 11 /Root 1 0 R");
         return d.startxref(t).data;
     },
     {"1 0 obj", "2 0 obj", "3 0 obj"},
     {"/ObjStm"},
     {}},
    {"a chain that would leave nothing to write is no guide",
     [] {
         // Every object but an object stream deleted: the file order alone.
         Doc d;
         int64_t c = d.objstm(5, {{4, "<</X 1>>"}});
         d.obj(1, kCat);
         d.obj(2, kPages);
         d.obj(3, page("[0 0 100 100]"));
         // All four ordinary objects are freed with generation 1, and the one still in use is an
         // object stream, which is only a container. Following the chain would leave no document.
         int64_t t = d.table({{1, 'f', 0, 1}, {2, 'f', 0, 1}, {3, 'f', 0, 1}, {4, 'f', 0, 1}, {5, 'n', c, 0}},
                             "/Size 6 /Root 1 0 R");
         return d.startxref(t).data;
     },
     {"1 0 obj", "2 0 obj", "3 0 obj"},
     {},
     {}},
    {"hybrid: members the table marks free and its stream names are written",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, kCat);
         int64_t c = d.objstm(10, {{2, kPages}, {3, page("[0 0 100 100]")}});
         int64_t s = d.xstream(11, {{2, 'c', 10, 0}, {3, 'c', 10, 1}}, "");
         // The table frees 2 and 3 with generation 1, which alone would read as deletion. The
         // stream named by /XRefStm has to be merged first for the two to survive.
         int64_t t = d.table({{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'f', 0, 1}, {3, 'f', 0, 1}, {10, 'n', c, 0},
                              {11, 'n', s, 0}},
                             "/Size 12 /Root 1 0 R /XRefStm " + std::to_string(s));
         return d.startxref(t).data;
     },
     {"2 0 obj", "3 0 obj", "[0 0 100 100]"},
     {},
     {"3"}},
    {"of two object streams numbered alike, the one the chain names",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages);
         // The newer stream is written first, so file order would prefer the other one. Only the
         // offset given for object 10 in the chain settles which page is right.
         int64_t cnew = d.objstm(10, {{3, page("[0 0 300 300]")}});
         int64_t cold = d.objstm(10, {{3, page("[0 0 100 100]")}});
         int64_t x = d.xstream(11,
                               {{1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'c', 10, 0}, {10, 'n', cnew, 0},
                                {11, 'n', L(d.data), 0}},
                               "/Root 1 0 R");
         (void)cold;
         return d.startxref(x).data;
     },
     {"[0 0 300 300]"},
     {"[0 0 100 100]"},
     {"3"}},
    // qpdf rebuilds the table of a file whose /Prev loops (and then takes
    // the last object in the file); MuPDF and Poppler, like the repair,
    // keep what the sections read say.
    {"a /Prev loop: the sections read still name the newest revision",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages);
         int64_t n3 = d.obj(3, page("[0 0 300 300]"));
         // The stream will start here, so the /Prev built from x leads back to the stream itself.
         int64_t x = L(d.data);
         std::vector<Ent> es = {{1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', n3, 0}};
         d.xstream(11, es, "/Root 1 0 R /Prev " + std::to_string(x));
         // This older page stands last in the file and no section names it; choosing by file order
         // would take it.
         d.obj(3, page("[0 0 100 100]"));
         return d.startxref(x).data;
     },
     {"[0 0 300 300]"},
     {"[0 0 100 100]"},
     {}},
    {"the /Info of a file with cross-reference streams is kept",
     [] {
         Doc d;
         int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages), o3 = d.obj(3, page("[0 0 100 100]"));
         int64_t o4 = d.obj(4, "<</Title (kept) /Producer (tests)>>");
         // Only the cross-reference stream's dictionary names /Root and /Info, as this file has no
         // classic trailer to take them from.
         int64_t x = d.xstream(
             9, {{1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}, {4, 'n', o4, 0}, {9, 'n', L(d.data), 0}},
             "/Root 1 0 R /Info 4 0 R");
         return d.startxref(x).data;
     },
     {"/Info 4 0 R", "(kept)"},
     {},
     {"4"}},
};

TEST(Chain, RepairWritesTheNewestRevision)
{
    for (const RepairCase &c : kRepair) {
        Fixed f(c.make());
        // A failed repair ends the whole test, so later cases do not run; the checks below only
        // record a failure and go on.
        ASSERT_EQ(1, f.ok) << c.name << ": " << f.err;
        std::string out = f.output();
        for (const std::string &p : c.present)
            EXPECT_NE(out.find(p), std::string::npos) << c.name << ": missing " << p;
        for (const std::string &p : c.absent)
            EXPECT_EQ(out.find(p), std::string::npos) << c.name << ": still holds " << p;
        // Without qpdf the text checks above still count; only the comparison with a second reader
        // is left out.
        if (!qt::have_qpdf())
            continue;
        qt::QpdfResult q = qt::qpdf_check(f.out);
        EXPECT_TRUE(q.ok) << c.name << ":\n" << q.output;
        for (const std::string &n : c.same) {
            // Input and output are asked for the same number, so the repair has to keep object
            // numbers for this to hold. The empty test comes first, as two failed reads would
            // compare equal.
            std::string a = qpdf_object(f.in, n), b = qpdf_object(f.out, n);
            EXPECT_FALSE(a.empty()) << c.name << ": qpdf cannot read object " << n;
            EXPECT_EQ(a, b) << c.name << ": object " << n;
        }
    }
}

// ---- A stale chain -------------------------------------------------------

// Selection with and without the chain over the same discovery: the kept
// records, compared whole. The repair's own selection, which moves the
// chosen records within the discovery table and takes it over, keeps the
// very records of the one with the chain, and leaves the discovery empty.
struct Selected {
    // These are copies of the records, but the tables behind them are released before the
    // constructor ends. Their pointers may be compared as values and must not be followed.
    std::vector<objrec> with, without;
    explicit Selected(const std::string &s)
    {
        xref_info x;
        parse_xref(B(s), L(s), &x);
        objvec disc{};
        discover_all(B(s), L(s), &x, &disc);
        xref_chain c;
        read_xref_chain(B(s), L(s), &c);
        objvec a{}, b{};
        int64_t ma = 0, mb = 0;
        // Both of these selections leave the discovery table in place, so they have to run before
        // the moving one, which empties it.
        EXPECT_EQ(1, select_objects_chain(B(s), L(s), &disc, &c, &a, &ma));
        EXPECT_EQ(1, select_objects(B(s), L(s), &disc, &b, &mb));
        with.assign(a.items, a.items + a.count);
        without.assign(b.items, b.items + b.count);
        // Noted now because the moving selection hands the buffers over and leaves this count at
        // 0.
        int32_t nbufs = disc.nbufs;
        objvec moved{};
        // Starting at -1 makes the comparison with ma fail if the call never sets it.
        int64_t mm = -1;
        EXPECT_EQ(1, select_objects_moving(B(s), L(s), &disc, &c, &moved, &mm));
        EXPECT_EQ(mm, ma);
        EXPECT_EQ(moved.count, a.count);
        // The bytes are compared, pointers included, so records match only when both selections
        // hold the very same texts and reference arrays, not merely equal ones.
        EXPECT_TRUE(moved.count == a.count &&
                    (a.count == 0 || memcmp(moved.items, a.items, (size_t)a.count * sizeof(objrec)) == 0));
        EXPECT_EQ(moved.nbufs, nbufs);
        EXPECT_EQ(disc.count, 0);
        EXPECT_EQ(disc.nbufs, 0);
        EXPECT_EQ(disc.items, nullptr);
        objvec_release(&moved);
        objvec_release(&a);
        objvec_release(&b);
        objvec_release(&disc);
        chain_release(&c);
        xref_release(&x);
    }
    bool same() const
    {
        // The empty case is decided first, as data() of an empty vector may be null and must not
        // go to memcmp.
        return with.size() == without.size() &&
               (with.empty() || memcmp(with.data(), without.data(), with.size() * sizeof(objrec)) == 0);
    }
};

// An updated file in which every offset after the header has moved by the
// given number of bytes (as when a damaged copy gained or lost bytes near
// its start), the startxref value moved with them or not.
std::string shifted_update(int shift, bool startxref_moves)
{
    Doc d;
    int64_t o1 = d.obj(1, kCat), o2 = d.obj(2, kPages), o3 = d.obj(3, page("[0 0 100 100]"));
    int64_t t1 = d.table({{0, 'f', 0, 65535}, {1, 'n', o1, 0}, {2, 'n', o2, 0}, {3, 'n', o3, 0}},
                         "/Size 4 /Root 1 0 R");
    // The plain object 3 and the member 3 have different boxes, so the choice shows in the result:
    // the chain names the member with 200, while file order takes the plain one with 300.
    int64_t n3 = d.obj(3, page("[0 0 300 300]"));
    int64_t c = d.objstm(10, {{3, page("[0 0 200 200]")}});
    // Object 2 is freed here so that a chain followed by mistake would also cost the document its
    // page tree.
    int64_t x = d.xstream(11, {{3, 'c', 10, 0}, {10, 'n', c, 0}, {2, 'f', 0, 1}},
                          "/Root 1 0 R /Prev " + std::to_string(t1));
    (void)n3;
    d.startxref(x);
    std::string s = d.data;
    // Bytes are added or removed just before object 1, so everything from there on moves while the
    // written offsets keep their old values. A shift of -3 takes the last three bytes of the
    // header, and 0 changes nothing.
    size_t at = s.find("1 0 obj");
    if (shift > 0)
        s.insert(at, std::string((size_t)shift, '\n'));
    else
        s.erase(at - (size_t)-shift, (size_t)-shift);
    if (startxref_moves) {
        // Ten is the length of the word startxref and its newline, so p is at the first digit. The
        // new value, x + shift, is where the section stands after the move; the offsets inside it
        // remain the old ones.
        size_t p = s.rfind("startxref\n") + 10;
        size_t e = s.find('\n', p);
        s.replace(p, e - p, std::to_string(x + shift));
    }
    return s;
}

TEST(Chain, StaleChainSelectsAsTheFileOrder)
{
    struct Row {
        const char *name;
        std::string data;
    };
    const Row rows[] = {
        {"every offset 7 bytes late, startxref too", shifted_update(7, true)},
        {"every offset 7 bytes late, startxref names the newest section", shifted_update(7, false)},
        {"every offset 3 bytes early", shifted_update(-3, true)},
    };
    for (const Row &r : rows) {
        // Two levels are checked: the selected records here, and the written file through the
        // whole repair below.
        Selected s(r.data);
        EXPECT_TRUE(s.same()) << r.name;
        Fixed f(r.data);
        ASSERT_EQ(1, f.ok) << r.name << ": " << f.err;
        // The last plain object of the file, as without a chain; and object
        // 2, which the stale chain frees, is still written.
        EXPECT_NE(f.output().find("[0 0 300 300]"), std::string::npos) << r.name;
        EXPECT_NE(f.output().find("2 0 obj"), std::string::npos) << r.name;
    }
    // The same file unshifted: its chain is right and picks the member.
    Selected s(shifted_update(0, false));
    // This shows that a right chain does change the selection for this very file, so the equal
    // results above come from setting the stale chain aside and not from a file on which both ways
    // agree.
    EXPECT_FALSE(s.same());
}

}  // namespace
