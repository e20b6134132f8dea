// The dictionary byte scan of the checker: the sweep that judges all
// regions at once against the plain walk per region, over hand-made cases,
// thousands of random tables and files dense in brackets, and the hostile
// shape of many headers inside one open dictionary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quarvel.h"
#include "quarvel.h"
#include "testing.h"
#include "table.h"
#include "check/check.h"
#include "testutil.h"

namespace {

struct Rec {
    int64_t num, dict, stream, endobj;
    int objstm;
};

std::vector<std::string> scan(const std::string &bytes, const std::vector<Rec> &recs, int literal,
                              int prefilled = 0)
{
    std::vector<objrec> rs;
    for (const Rec &x : recs) {
        objrec r = objrec_blank();
        r.num = x.num;
        r.dict_off = x.dict;
        r.stream_off = x.stream;
        r.endobj_off = x.endobj;
        r.in_objstm = x.objstm;
        rs.push_back(r);
    }
    g_check_literal = literal;
    std::vector<std::string> got = qt::dict_scan(bytes, rs, prefilled);
    g_check_literal = 0;
    return got;
}

std::string flagged(int n) { return "binary garbage in obj " + std::to_string(n) + " dict"; }

std::string check_file(const std::string &data, int literal)
{
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    qt::write_file(p, data);
    g_check_literal = literal;
    std::string j = quarvel_check(p.c_str());
    g_check_literal = 0;
    return j;
}

}  // namespace

// One record over the whole text; the verdict worked out by hand from the
// pairing rule: brackets pair from the walk's own start, within the region.
TEST(CheckStep6, HandMadeRegions)
{
    struct Row {
        const char *name;
        std::string text;
        int64_t dict, end;  // end 0: to the end of the text
        bool garbage;
    };
    const std::vector<Row> rows = {
        {"balanced", "<</A 1>>", 0, 0, false},
        {"high byte inside", "<</A \x80>>", 0, 0, true},
        {"control byte inside", "<</A \x01>>", 0, 0, true},
        {"white space, NUL and DEL pass", std::string("<</A\x7f 1\t\n\f\r\0>>", 14), 0, 0, false},
        {"high byte outside", "<<>>\x80", 0, 0, false},
        {"close without open", ">>", 0, 0, true},
        {"open at the end", "<</A<<>>", 0, 0, true},
        // A lone "<" opens a hexadecimal string, which the next ">" closes.
        {"three opens pair as one and a lone hex opener", "<<<>>", 0, 0, true},
        {"empty hex string, then the close", "<</A<>>>", 0, 0, false},
        {"from the second byte of three opens", "x<<<>>", 2, 0, false},
        {"from the first of four opens", "<<<<>>", 0, 0, true},
        {"from the second of four opens", "<<<<>>", 1, 0, true},
        {"from the third of four opens", "<<<<>>", 2, 0, false},
        {"end cuts a pair of opens", "<<x<<", 0, 4, true},
        {"end cuts a pair of closes", "<<x>>", 0, 4, true},
        {"end leaves a lone close", "<</x 1>>>", 0, 8, false},
        // Printable garbage where a key must stand is garbage too.
        {"token at key position", "<</A 1 7:; W /B 2>>", 0, 0, true},
        {"DEL alone at key position", "<<\x7f>>", 0, 0, true},
        {"name value then number at key position", "<</A /B 1>>", 0, 0, false},
        {"name value then a word at key position", "<</A /B x 1>>", 0, 0, true},
        {"name value before a key", "<</A /B /C 1>>", 0, 0, false},
        {"key without value", "<</A 1 /C>>", 0, 0, true},
        {"key without value after a name value, a tie", "<</A /B /C>>", 0, 0, false},
        {"reference kept at key position", "<</A 1 2 0 R>>", 0, 0, false},
        {"start on the last byte of a close run", "<<>>>x\x80", 4, 0, false},
        {"start at a close run", "x>>>", 1, 0, true},
        {"start inside a close run", "x>>>>", 2, 0, true},
        {"garbage after depth returns to zero", "<<>>\x80<<>>", 0, 0, false},
        {"garbage after a nested open", "<<[1 0 obj <<]\x80>>", 0, 0, true},
        // Strings hold text: their bytes are not judged, their brackets do
        // not count.
        {"high byte in a literal string", "<</Producer (Microsoft\xAE Word)>>", 0, 0, false},
        {"UTF-16 literal string", std::string("<</T (\xFE\xFF\0A\x01\x1F)>>", 15), 0, 0, false},
        {"open inside a literal string", "<</T (a << b)>>", 0, 0, false},
        {"close inside a literal string", "<</T (a >> b)>>", 0, 0, false},
        {"nested parentheses", "<</T (a (b >> c) \x80)>>", 0, 0, false},
        {"escaped parenthesis", "<</T (a \\) \x80)>>", 0, 0, false},
        {"garbage after an escaped close", "<</T (a \\)) \x80>>", 0, 0, true},
        {"literal string never closed", "<</T (a>>", 0, 0, true},
        {"high byte in a hex string", "<</ID <\x80>>>", 0, 0, false},
        {"hex string holds the close", "<</ID <41>>", 0, 0, true},
        {"string at depth zero", "<<>>(>>)", 0, 0, false},
        {"region starts inside a string", "(<</A 1>> \x80)", 1, 0, false},
        {"region starts inside a string, garbage", "(<</A \x80>>)", 1, 0, true},
    };
    for (const Row &r : rows)
        for (int literal : {0, 1}) {
            std::vector<Rec> recs = {{7, r.dict, r.end, 0, 0}};
            std::vector<std::string> got = scan(r.text, recs, literal);
            std::vector<std::string> want;
            if (r.garbage)
                want.push_back(flagged(7));
            EXPECT_EQ(got, want) << r.name << " (literal " << literal << ")";
        }
}

// The room rule: the scan visits the table in order and adds while there is
// room; skipped records (object-stream members, no dictionary, empty region)
// add nothing.
TEST(CheckStep6, TableOrderAndRoom)
{
    std::string f = "<<\x80>> <<>> <<\x80>> <<";
    //               0     6    11    17
    std::vector<Rec> recs = {
        {5, 11, 16, 0, 0},  // garbage
        {1, 6, 10, 0, 0},   // sound
        {9, 0, 0, 5, 0},    // garbage, up to its endobj
        {4, 0, 5, 0, 1},    // in an object stream: skipped
        {3, -1, 0, 0, 0},   // no dictionary
        {6, 17, 17, 0, 0},  // empty region
        {2, 17, 0, 0, 0},   // open at the end of the file
    };
    for (int literal : {0, 1}) {
        EXPECT_EQ(scan(f, recs, literal), (std::vector<std::string>{flagged(5), flagged(9), flagged(2)}))
            << literal;
        EXPECT_EQ(scan(f, recs, literal, 30), (std::vector<std::string>{flagged(5), flagged(9)})) << literal;
        EXPECT_TRUE(scan(f, recs, literal, 32).empty()) << literal;
    }
}

// Random texts dense in brackets and garbage, random regions (overlapping,
// shared, nested, cut inside runs, past the end), random room: the sweep
// reports what the plain walks report.
TEST(CheckStep6, SweepMatchesPlainWalkOnRandomTables)
{
    std::mt19937 rng(20261222);
    const char *pieces[] = {"<", ">", "<<", ">>", "<<<", ">>>", "(", ")", "obj", " ", "\n",
                            "\x01", "\x80", "", "0 obj <<", "x", "\\", "(\x80)", "<41>"};
    const int npieces = (int)(sizeof pieces / sizeof pieces[0]);
    int flagged_total = 0, clean_total = 0;
    for (int round = 0; round < 6000; round++) {
        std::string text;
        int np = 1 + (int)(rng() % 60);
        for (int i = 0; i < np; i++) {
            int k = (int)(rng() % npieces);
            if (k == 13)  // NUL
                text.push_back('\0');
            else
                text += pieces[k];
        }
        int64_t len = (int64_t)text.size();
        auto pos = [&]() -> int64_t {
            switch (rng() % 8) {
            case 0: return -1;
            case 1: return 0;
            case 2: return len + (int64_t)(rng() % 3);
            default: return (int64_t)(rng() % (uint64_t)(len + 1));
            }
        };
        std::vector<Rec> recs;
        int nr = 1 + (int)(rng() % 40);
        for (int i = 0; i < nr; i++) {
            Rec r{(int64_t)(rng() % 50), pos(), pos(), pos(), rng() % 10 == 0};
            if (i > 0 && rng() % 5 == 0) {  // share a start or a whole region
                const Rec &o = recs[rng() % recs.size()];
                r.dict = o.dict;
                if (rng() % 2)
                    r.stream = o.stream, r.endobj = o.endobj;
            }
            recs.push_back(r);
        }
        int room = rng() % 4 == 0 ? (int)(rng() % 33) : 0;
        std::vector<std::string> plain = scan(text, recs, 1, room);
        std::vector<std::string> fast = scan(text, recs, 0, room);
        ASSERT_EQ(fast, plain) << "round " << round << " text \"" << text << "\"";
        flagged_total += (int)plain.size();
        clean_total += nr - (int)plain.size();
    }
    // Both verdicts are well represented.
    EXPECT_GT(flagged_total, 10000);
    EXPECT_GT(clean_total, 10000);
}

// Whole files of headers, dictionaries, streams and garbage through the
// checker: the reports of both modes agree.
TEST(CheckStep6, SweepMatchesPlainWalkOnRandomFiles)
{
    std::mt19937 rng(7);
    int garbage_reports = 0;
    for (int round = 0; round < 400; round++) {
        std::string f = "%PDF-1.4\n";
        int np = 1 + (int)(rng() % 40);
        for (int i = 0; i < np; i++) {
            switch (rng() % 12) {
            case 0: f += std::to_string(1 + rng() % 30) + " 0 obj "; break;
            case 1: f += "<<"; break;
            case 2: f += ">>"; break;
            case 3: f += "<<<"; break;
            case 4: f += ">>>"; break;
            case 5: f += "\nendobj\n"; break;
            case 6: f += "stream\r\n\x80\x01 data\r\nendstream"; break;
            case 7: f += "\x80"; break;
            case 8: f += "\x02"; break;
            case 9: f += "/Type/Page"; break;
            case 10: f += "(" + std::to_string(rng() % 9) + " 0 obj <<)"; break;
            default: f += " "; break;
            }
        }
        if (rng() % 2)
            f += "\ntrailer\n<</Root 1 0 R>>\n%%EOF\n";
        std::string plain = check_file(f, 1);
        std::string fast = check_file(f, 0);
        ASSERT_EQ(fast, plain) << "round " << round;
        garbage_reports += plain.find("binary garbage") != std::string::npos;
    }
    EXPECT_GT(garbage_reports, 100);
}

// Many headers inside one open dictionary: every dictionary from its own
// "<<" stays open to the end of the file but for the last, whose ">>" the
// file's one closer answers. The sweep agrees with the plain walk at 10k
// headers and stays linear at 100k (the times are printed, not judged).
// Discovery finds the headers when each stands after a "(": then the later
// ones are inside literal strings for the earlier dictionaries, and a high
// byte after each string condemns every dictionary open there. The byte
// scan alone takes the regions as given, each header after a "[".
TEST(CheckStep6, HeadersInsideOneOpenDictionary)
{
    auto shape = [](int n, const char *open, const char *close) {
        std::string f = "%PDF-1.4\n<<";
        for (int i = 1; i <= n; i++)
            f += open + std::to_string(i) + " 0 obj <<" + close;
        f += ">>\n";
        return f;
    };
    std::string small = shape(10000, "(", ")\x80");
    std::string fast = check_file(small, 0);
    EXPECT_EQ(fast, check_file(small, 1));
    EXPECT_NE(fast.find("\"binary garbage in obj 1 dict\""), std::string::npos);
    EXPECT_EQ(fast.find("\"binary garbage in obj 10000 dict\""), std::string::npos);
    double secs[2];
    int sizes[2] = {10000, 100000};
    for (int k = 0; k < 2; k++) {
        std::string f = shape(sizes[k], "(", ")\x80");
        qt::TempDir d;
        std::string p = d.file("in.pdf");
        qt::write_file(p, f);
        auto t0 = std::chrono::steady_clock::now();
        std::string j = quarvel_check(p.c_str());
        secs[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_NE(j.find("\"binary garbage in obj 1 dict\""), std::string::npos);
    }
    printf("headers in one open dictionary, whole check: 10k %.4f s, 100k %.4f s, ratio %.1f\n", secs[0],
           secs[1], secs[1] / secs[0]);
    // The scan alone over one region per header, from its "<<" to the end
    // of the file.
    auto regions = [](const std::string &f) {
        std::vector<Rec> recs;
        for (size_t at = f.find("obj <<"); at != std::string::npos; at = f.find("obj <<", at + 1))
            recs.push_back(Rec{(int64_t)recs.size() + 1, (int64_t)at + 4, 0, 0, 0});
        return recs;
    };
    std::string brackets = shape(10000, "[", "]");
    EXPECT_EQ(scan(brackets, regions(brackets), 0), scan(brackets, regions(brackets), 1));
    for (int k = 0; k < 2; k++) {
        std::string f = shape(sizes[k], "[", "]");
        std::vector<Rec> recs = regions(f);
        ASSERT_EQ((int)recs.size(), sizes[k]);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> got = scan(f, recs, 0);
        secs[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ((int)got.size(), MAX_ISSUES);
        EXPECT_EQ(got.back(), flagged(MAX_ISSUES));
    }
    printf("headers in one open dictionary, byte scan alone: 10k %.4f s, 100k %.4f s, ratio %.1f\n", secs[0],
           secs[1], secs[1] / secs[0]);
}

// Headers inside literal strings: each dictionary from its own "<<" (which
// stands inside the string of the one before) reads the later headers as
// strings and is closed by the file's one ">>". Every walk but the first
// starts inside a string of the count, walks by hand to that string's end
// and joins there: the sweep agrees with the plain walk and stays linear.
TEST(CheckStep6, HeadersInsideStrings)
{
    auto shape = [](int n, const char *tail) {
        std::string f = "%PDF-1.4\n<<";
        for (int i = 1; i <= n; i++)
            f += "(" + std::to_string(i) + " 0 obj <<)";
        f += tail;
        return f;
    };
    for (const char *tail : {">>\n", "\x80>>\n", "(>>\n"}) {
        std::string small = shape(3000, tail);
        std::string fast = check_file(small, 0);
        EXPECT_EQ(fast, check_file(small, 1)) << tail;
    }
    std::string sound = check_file(shape(3000, ">>\n"), 0);
    EXPECT_EQ(sound.find("binary garbage"), std::string::npos) << sound;
    double secs[2];
    int sizes[2] = {10000, 100000};
    for (int k = 0; k < 2; k++) {
        std::string f = shape(sizes[k], "\x80>>\n");
        std::vector<Rec> recs;
        for (size_t at = f.find("obj <<"); at != std::string::npos; at = f.find("obj <<", at + 1))
            recs.push_back(Rec{(int64_t)recs.size() + 1, (int64_t)at + 4, 0, 0, 0});
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> got = scan(f, recs, 0);
        secs[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_EQ((int)got.size(), MAX_ISSUES);
        EXPECT_EQ(got.front(), flagged(1));
    }
    printf("headers inside strings, byte scan alone: 10k %.4f s, 100k %.4f s, ratio %.1f\n", secs[0], secs[1],
           secs[1] / secs[0]);
}
