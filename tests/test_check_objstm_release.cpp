// The checker reads each object-stream member's text as its container is
// expanded (its /Page names and whether it is a dead page) and lets the
// decoded buffer go then, instead of holding every buffer to the end. The
// expansion with such a reader keeps every record of the plain expansion
// and shows the reader exactly the texts the table would have held; and
// the reports equal those of g_check_literal, which holds every buffer and
// reads the members in the passes over the table, on random files (shared
// stream data, containers that fail to decode, dead pages and /Page names
// among the members, repeated numbers), on generated documents and on
// named cases, one of them a buffer too large to be kept for the container
// that shares it.
#include <zlib.h>

#include <map>
#include <random>

#include "gen_docs.h"
#include "testutil.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "quarvel.h"

namespace {

using qt::B;
using qt::L;

using qt::zcompress;

// A member list's decoded data: "num off ..." then, after `pad` spaces,
// the texts; *first receives where the texts start.
std::string objstm_data(const std::vector<std::pair<int64_t, std::string>> &members, int64_t *first,
                        size_t pad = 0)
{
    std::string index, texts;
    for (const auto &m : members) {
        index += std::to_string(m.first) + " " + std::to_string(texts.size()) + " ";
        texts += m.second;
    }
    index += "\n";
    *first = (int64_t)(index.size() + pad);
    return index + std::string(pad, ' ') + texts;
}

// A record's fields, its body left out.
std::string rec_fields(const objrec &r)
{
    char s[512];
    snprintf(s, sizeof s, "num %lld gen %lld hdr %lld dict %lld stream %lld data %lld..%lld len %lld endobj %lld "
             "end %lld has %d bad %d trunc %d in %d",
             (long long)r.num, (long long)r.gen, (long long)r.hdr_off, (long long)r.dict_off,
             (long long)r.stream_off, (long long)r.data_off, (long long)r.data_end, (long long)r.data_len,
             (long long)r.endobj_off, (long long)r.end_off, r.has_stream, r.bad_length, r.truncated, r.in_objstm);
    return s;
}

// Member texts that the two answers read: pages, dead pages (also after
// the key correction), a dead dictionary that is no page, /Page names in
// strings and arrays, and damaged pieces.
const char *const kMembers[] = {
    "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>",
    "<</Type /Page /Parent 2 0 R /T <4G>>>",
    "<</Typ3 /Pag3 /T <4G>>>",
    "<</Type /XObject /T <4G>>>",
    "(a /Page in a string)",
    "[/Page /Page /Pages]",
    "<</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>>",
    "<</Type /Page /Annots [7 0 R] \xFF\x01>>",
    "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>",
    "<</Type /Page /Contents (<<) >>",
    "6 0 R",
    "<</Type/Page",
    "<</A 1>> /Page",
    "<</Type /Page /Rotate 90 /Rotate 0>>",
    "<</Font <<F1 5 0 R>> /Filter /PlateDecode>>",
};

std::string random_member(std::mt19937 &rng)
{
    std::string s = kMembers[rng() % (sizeof kMembers / sizeof kMembers[0])];
    if (rng() % 6 == 0)
        s[rng() % s.size()] = (char)(rng() % 256);
    return s;
}

// A file of a catalog, perhaps a page tree and a dead page of its own, and
// containers: compressed or stored, /N and /First good or off by one,
// data cut short or a byte changed (partly decoded or not at all), headers
// nested in the dictionary so that several records reach one stream, and
// member numbers drawn from a small range so that they repeat.
std::string random_file(std::mt19937 &rng)
{
    std::string s = "%PDF-1.5\n1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n";
    if (rng() % 2)
        s += "2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n";
    if (rng() % 4 == 0)
        s += "3 0 obj\n<</Type /Page /Parent 2 0 R /X <4G>>>\nendobj\n";
    int containers = 1 + (int)(rng() % 6);
    for (int k = 0; k < containers; k++) {
        int64_t num = 10 + 4 * k;
        std::vector<std::pair<int64_t, std::string>> members;
        int count = 1 + (int)(rng() % 5);
        for (int m = 0; m < count; m++)
            members.push_back({rng() % 9 == 0 ? 0 : 1 + (int64_t)(rng() % 12), random_member(rng)});
        int64_t first;
        std::string data = objstm_data(members, &first);
        bool flate = rng() % 4 != 0;
        std::string payload = flate ? zcompress(data) : data;
        switch (rng() % 8) {
        case 0:
            payload.resize(rng() % (payload.size() + 1));
            break;
        case 1:
            payload[rng() % payload.size()] ^= (char)(1 + rng() % 255);
            break;
        case 2:
            if (flate)
                payload[0] = 'x';  // no zlib header: fails to decode
            break;
        }
        int64_t n = rng() % 6 == 0 ? count + 1 : count;
        int64_t fst = rng() % 6 == 0 ? first + 1 : first;
        s += std::to_string(num) + " 0 obj\n<<";
        for (int q = (int)(rng() % 3); q > 0; q--)
            s += " " + std::to_string(num + q) + " 0 obj <</Type /ObjStm /N " + std::to_string(count) + " ";
        s += "/Type /ObjStm /N " + std::to_string(n) + " /First " + std::to_string(fst) +
             (flate ? " /Filter /FlateDecode" : "") + " /Length " + std::to_string(payload.size()) +
             ">>\nstream\n" + payload;
        s += rng() % 5 ? "\nendstream\nendobj\n" : "\nendobj\n";
    }
    if (rng() % 3)
        s += "trailer\n<</Root 1 0 R>>\nstartxref\n0\n%%EOF\n";
    return s;
}

// What a visitor saw: each call's range, and the texts of the records in it.
struct Seen {
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<std::pair<int32_t, std::string>> texts;
};

void record_members(void *ctx, const objvec *t, int32_t from, int32_t to)
{
    Seen *s = (Seen *)ctx;
    s->ranges.push_back({from, to});
    for (int32_t i = from; i < to; i++) {
        const objrec &r = t->items[i];
        s->texts.push_back({i, r.body ? std::string((const char *)r.body, (size_t)r.body_len) : "<null>"});
    }
}

struct Table {
    objvec t{};
    ~Table() { objvec_release(&t); }
};

// The discovery of a file with and without a visitor: same records, the
// visitor shown every member once with the text the table holds without
// it, and nothing left behind in the visited table but the records.
// Returns the number of members seen.
size_t compare_discovery(const std::string &pdf, const std::string &what)
{
    int64_t live = g_alloc_live;
    size_t seen_count = 0;
    {
        xref_info x1, x2;
        Table plain, visited;
        parse_xref(B(pdf), L(pdf), &x1);
        discover_all(B(pdf), L(pdf), &x1, &plain.t);
        Seen seen;
        member_visitor v{record_members, &seen};
        parse_xref(B(pdf), L(pdf), &x2);
        discover_all(B(pdf), L(pdf), &x2, &visited.t, &v);
        xref_release(&x1);
        xref_release(&x2);

        EXPECT_EQ(visited.t.nbufs, 0) << what;
        EXPECT_EQ(plain.t.count, visited.t.count) << what;
        std::vector<std::pair<int32_t, std::string>> expected;
        for (int32_t i = 0; i < plain.t.count && i < visited.t.count; i++) {
            const objrec &p = plain.t.items[i], &q = visited.t.items[i];
            EXPECT_EQ(rec_fields(p), rec_fields(q)) << what << " record " << i;
            if (p.in_objstm)
                expected.push_back({i, std::string((const char *)p.body, (size_t)p.body_len)});
            else
                EXPECT_EQ(p.body, q.body) << what << " record " << i;
            if (q.in_objstm) {
                EXPECT_EQ(q.body, nullptr) << what << " record " << i;
                EXPECT_EQ(q.body_len, 0u) << what << " record " << i;
            }
        }
        EXPECT_EQ(seen.texts, expected) << what;
        int32_t next = -1;
        for (const auto &r : seen.ranges) {
            EXPECT_LT(r.first, r.second) << what;
            EXPECT_GE(r.first, next) << what;
            next = r.second;
        }
        if (!seen.ranges.empty())
            EXPECT_EQ(next, visited.t.count) << what;
        seen_count = seen.texts.size();
    }
    EXPECT_EQ(g_alloc_live, live) << what;
    return seen_count;
}

// The check's report, and the report of g_check_literal, of one file.
std::pair<std::string, std::string> both_reports(const std::string &pdf)
{
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    qt::write_file(p, pdf);
    int64_t live = g_alloc_live;
    std::string fast = quarvel_check(p.c_str());
    g_check_literal = 1;
    std::string lit = quarvel_check(p.c_str());
    g_check_literal = 0;
    EXPECT_EQ(g_alloc_live, live);
    return {fast, lit};
}

TEST(CheckObjStmRelease, RandomFilesDiscoverTheSameRecords)
{
    std::mt19937 rng(2718);
    size_t members = 0;
    for (int round = 0; round < 300; round++)
        members += compare_discovery(random_file(rng), "round " + std::to_string(round));
    EXPECT_GT(members, 1000u);
}

TEST(CheckObjStmRelease, RandomFilesReportTheSame)
{
    std::mt19937 rng(2718);
    int dead = 0, paged = 0;
    for (int round = 0; round < 300; round++) {
        std::string pdf = random_file(rng);
        auto r = both_reports(pdf);
        ASSERT_EQ(r.first, r.second) << "round " << round;
        dead += r.first.find("dead page dict") != std::string::npos;
        paged += r.first.find("\"pages\":0,") == std::string::npos;
    }
    // The files do reach both answers.
    EXPECT_GT(dead, 50);
    EXPECT_GT(paged, 200);
}

// The benchmark documents, small: both layouts, every damage.
TEST(CheckObjStmRelease, GeneratedDocumentsReportTheSame)
{
    for (const qt::GenDoc &d : qt::generated_documents(300u << 10, 11)) {
        size_t members = compare_discovery(d.pdf, d.name);
        if (d.compact && d.damage == pdfgen::DMG_NONE)
            EXPECT_GT(members, 20u) << d.name;
        auto r = both_reports(d.pdf);
        EXPECT_EQ(r.first, r.second) << d.name;
    }
}

// A container at `num` holding the members, compressed, after `pad`
// spaces of decoded data; `shared` more headers in its dictionary reach
// the same stream.
std::string container(int64_t num, const std::vector<std::pair<int64_t, std::string>> &members, int shared = 0,
                      size_t pad = 0)
{
    int64_t first;
    std::string z = zcompress(objstm_data(members, &first, pad));
    // Containers that share the data: a header the scan cannot read, and
    // cross-reference entries of num and the numbers after it naming it
    // (with_catalog writes them), each rescued as an object of its own.
    std::string s = shared ? "%shared " + std::to_string(num) + " " + std::to_string(shared) + "\nx 0 obj\n<<"
                           : std::to_string(num) + " 0 obj\n<<";
    return s + "/Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(first) +
           " /Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>\nstream\n" + z +
           "\nendstream\nendobj\n";
}

std::string with_catalog(const std::string &objects)
{
    std::string body = "%PDF-1.5\n1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n" + objects;
    std::map<int64_t, size_t> offs;
    for (size_t p = body.find("%shared "); p != std::string::npos; p = body.find("%shared ", p + 1)) {
        size_t h = body.find('\n', p) + 1;
        char *e = nullptr;
        int64_t num = strtoll(body.c_str() + p + 8, &e, 10), k = strtoll(e, nullptr, 10);
        for (int64_t q = 0; q <= k; q++)
            offs[num + q] = h;
    }
    if (offs.empty())
        return body + "trailer\n<</Root 1 0 R>>\nstartxref\n0\n%%EOF\n";
    offs[1] = 9;
    int64_t size = offs.rbegin()->first + 1;
    std::string x = "xref\n0 " + std::to_string(size) + "\n";
    for (int64_t n = 0; n < size; n++) {
        char e[32];
        auto it = offs.find(n);
        snprintf(e, sizeof e, it == offs.end() ? "0000000000 65535 f \n" : "%010zu 00000 n \n",
                 it == offs.end() ? (size_t)0 : it->second);
        x += e;
    }
    return body + x + "trailer\n<</Size " + std::to_string(size) + " /Root 1 0 R>>\nstartxref\n" +
           std::to_string(body.size()) + "\n%%EOF\n";
}

TEST(CheckObjStmRelease, NamedCases)
{
    const std::string page = "<</Type /Page /Parent 2 0 R>>";
    const std::string dead = "<</Type /Page /Parent 2 0 R /T <4G>>>";
    const std::string tree = "<</Type /Pages /Kids [3 0 R] /Count 1>>";
    struct Row {
        const char *name;
        std::string pdf;
        const char *pages;  // the report's "pages" entry
        bool dead;          // the dead page issue stands
    } rows[] = {
        {"pages only among members", with_catalog(container(10, {{2, tree}, {3, page}, {4, page}})),
         "\"pages\":2,", false},
        {"dead page only among members", with_catalog(container(10, {{2, tree}, {3, dead}})), "\"pages\":1,", true},
        {"dead page in the second container", with_catalog(container(10, {{2, tree}}) + container(20, {{3, dead}})),
         "\"pages\":1,", true},
        {"/Page names in strings", with_catalog(container(10, {{2, "(/Page /Page)"}, {3, "[(x /Page)]"}})),
         "\"pages\":3,", false},
        {"repeated numbers", with_catalog(container(10, {{3, page}, {3, dead}, {3, page}})), "\"pages\":3,", true},
        {"shared data read by each container",
         with_catalog(container(10, {{2, tree}, {3, page}}, 2)), "\"pages\":1,", false},
        {"a container that does not decode beside one that does",
         with_catalog("10 0 obj\n<</Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length 9>>\nstream\n"
                      "xx 0 0 <<\nendstream\nendobj\n" +
                      container(20, {{3, page}})),
         "\"pages\":1,", false},
        {"no page anywhere", with_catalog(container(10, {{2, "<</A 1>>"}})), "\"pages\":0,", false},
    };
    for (const Row &r : rows) {
        compare_discovery(r.pdf, r.name);
        auto rep = both_reports(r.pdf);
        EXPECT_EQ(rep.first, rep.second) << r.name;
        EXPECT_NE(rep.first.find(r.pages), std::string::npos) << r.name << ": " << rep.first;
        EXPECT_EQ(rep.first.find("dead page dict") != std::string::npos, r.dead) << r.name << ": " << rep.first;
    }
}

// A decoded buffer above what the expansion keeps for later containers
// goes once its members are read, and the container that shares its data
// decodes it again: the same members, the same report. Held to the end
// (g_check_literal), it is decoded once.
TEST(CheckObjStmRelease, LargeSharedBufferDecodedAgain)
{
    const std::string pdf =
        with_catalog(container(10, {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"}, {3, "<</Type /Page /X <4G>>>"}}, 1,
                               (size_t)80 << 20));
    EXPECT_EQ(compare_discovery(pdf, "large"), 4u);
    uint64_t r0 = g_objstm_inflate_runs;
    auto rep = both_reports(pdf);
    uint64_t runs = g_objstm_inflate_runs - r0;
    EXPECT_EQ(rep.first, rep.second);
    EXPECT_NE(rep.first.find("\"pages\":1,"), std::string::npos) << rep.first;
    EXPECT_NE(rep.first.find("dead page dict"), std::string::npos) << rep.first;
    EXPECT_EQ(runs, 4u + 2u);  // measure and decode, twice, then once
}

// Where no two streams can share their data, each decoded buffer goes as
// soon as the reader has its members: the blocks alive at every visit are
// those of the first (one buffer, not one more per container). Where
// headers share a stream, the buffer stays for the containers that share
// it, and the data is decoded once.
void live_at_visit(void *ctx, const objvec *, int32_t, int32_t)
{
    ((std::vector<int64_t> *)ctx)->push_back(g_alloc_live);
}

TEST(CheckObjStmRelease, UnsharedBuffersGoAtOnce)
{
    struct Row {
        const char *name;
        std::string pdf;
        size_t visits;
        bool one_buffer;  // the same blocks alive at every visit
    } rows[] = {
        {"five containers of their own",
         with_catalog(container(10, {{2, "<</A 1>>"}}) + container(20, {{3, "<</B 2>>"}, {4, "<</C 3>>"}}) +
                      container(30, {{5, "<</D 4>>"}}) + container(40, {{6, "<</E 5>>"}}) +
                      container(50, {{7, "<</F 6>>"}})),
         5, true},
        {"two headers on one stream", with_catalog(container(10, {{2, "<</A 1>>"}, {3, "<</B 2>>"}}, 1)), 2, false},
    };
    for (const Row &r : rows) {
        xref_info x;
        Table t;
        parse_xref(B(r.pdf), L(r.pdf), &x);
        std::vector<int64_t> live;
        member_visitor v{live_at_visit, &live};
        uint64_t r0 = g_objstm_inflate_runs;
        discover_all(B(r.pdf), L(r.pdf), &x, &t.t, &v);
        uint64_t runs = g_objstm_inflate_runs - r0;
        xref_release(&x);
        ASSERT_EQ(live.size(), r.visits) << r.name;
        for (size_t k = 1; r.one_buffer && k < live.size(); k++)
            EXPECT_EQ(live[k], live[0]) << r.name << " visit " << k;
        if (!r.one_buffer)
            EXPECT_EQ(runs, 2u) << r.name;  // measured and decoded once, for both
        compare_discovery(r.pdf, r.name);
    }
}

// Allocation failures through a check whose members are read during the
// expansion: everything released, a report or "out of memory".
TEST(CheckObjStmRelease, AllocationFailuresReleaseEverything)
{
    const std::string pdf = with_catalog(container(10, {{2, "<</Type /Pages /Kids [3 0 R] /Count 1>>"},
                                                        {3, "<</Type /Page /X <4G>>>"}},
                                                   1) +
                                         container(20, {{4, "<</Type /Page>>"}}));
    qt::TempDir d;
    std::string p = d.file("in.pdf");
    qt::write_file(p, pdf);
    int64_t live = g_alloc_live;
    qt::count_allocs_reset();
    std::string full = quarvel_check(p.c_str());
    uint64_t n = g_alloc_count;
    ASSERT_GT(n, 10u);
    for (uint64_t k = 1; k <= n; k++) {
        std::string r;
        {
            qt::AllocFail f(k);
            r = quarvel_check(p.c_str());
        }
        ASSERT_EQ(g_alloc_live, live) << "allocation " << k;
        if (r.empty())
            EXPECT_STREQ(quarvel_last_error(), "out of memory") << "allocation " << k;
        else
            EXPECT_EQ(r.rfind("{\"valid\":", 0), 0u) << "allocation " << k << ": " << r;
    }
    EXPECT_EQ(quarvel_check(p.c_str()), full);
}

}  // namespace
