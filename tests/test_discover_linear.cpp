// The discovery phases that share work between records, against the plain
// readings that do every record's work afresh: the object-stream expansion
// (containers sharing their stream data share one decode) and the scan's
// dictionary-end walk (answered from an index of the whole file).
#include <zlib.h>

#include <filesystem>
#include <random>

#include "testutil.h"
#include "testing.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

namespace {

using qt::B;
using qt::L;

using qt::zcompress;

std::string rec_text(const objrec &r)
{
    char s[512];
    snprintf(s, sizeof s,
             "num %lld gen %lld hdr %lld dict %lld stream %lld data %lld..%lld len %lld endobj %lld end %lld "
             "has %d bad %d trunc %d in %d body ",
             (long long)r.num, (long long)r.gen, (long long)r.hdr_off, (long long)r.dict_off,
             (long long)r.stream_off, (long long)r.data_off, (long long)r.data_end, (long long)r.data_len,
             (long long)r.endobj_off, (long long)r.end_off, r.has_stream, r.bad_length, r.truncated, r.in_objstm);
    std::string t = s;
    if (r.body)
        t += "[" + std::string((const char *)r.body, (size_t)r.body_len) + "]";
    return t;
}

std::string table_text(const objvec &t)
{
    std::string s;
    for (int32_t i = 0; i < t.count; i++)
        s += rec_text(t.items[i]) + "\n";
    return s;
}

struct Table {
    objvec t{};
    ~Table() { objvec_release(&t); }
};

// The records the scan and the stream measuring make, expanded both ways.
// Returns the decoder runs of the shared expansion and of the plain one.
std::pair<uint64_t, uint64_t> expand_both(const std::string &s, const std::string &what)
{
    Table scanned;
    scan_pass1(B(s), L(s), &scanned.t, nullptr);
    scan_pass2(B(s), L(s), &scanned.t, 0, scanned.t.count);
    Table fast, plain;
    for (int32_t i = 0; i < scanned.t.count; i++) {
        objvec_push(&fast.t, &scanned.t.items[i]);
        objvec_push(&plain.t, &scanned.t.items[i]);
    }
    uint64_t r0 = g_objstm_inflate_runs;
    extract_all_objstm(B(s), L(s), &fast.t);
    uint64_t r1 = g_objstm_inflate_runs;
    extract_all_objstm_plain(B(s), L(s), &plain.t);
    uint64_t r2 = g_objstm_inflate_runs;
    EXPECT_EQ(table_text(plain.t), table_text(fast.t)) << what;
    return {r1 - r0, r2 - r1};
}

// An object stream's decoded data: "num off ..." then the member texts.
std::string objstm_data(const std::vector<std::string> &texts, int64_t base, int64_t *first)
{
    std::string index, body;
    for (size_t k = 0; k < texts.size(); k++) {
        index += std::to_string(base + (int64_t)k) + " " + std::to_string(body.size()) + " ";
        body += texts[k];
    }
    index += "\n";
    *first = (int64_t)index.size();
    return index + body;
}

// Random files of containers: dictionaries with and without /ObjStm,
// /FlateDecode, good and bad /N and /First, stored and compressed data,
// cut short or ended, headers nested in other objects so that several
// records reach the same stream keyword.
TEST(SharedDecode, RandomContainersAgainstPlain)
{
    std::mt19937 rng(4242);
    uint64_t shared = 0, each = 0;
    for (int round = 0; round < 400; round++) {
        std::string s = "%PDF-1.5\n";
        int pieces = 1 + (int)(rng() % 8);
        for (int k = 0; k < pieces; k++) {
            int64_t num = 1 + (int64_t)(rng() % 9);
            std::vector<std::string> texts;
            int members = 1 + (int)(rng() % 4);
            for (int m = 0; m < members; m++)
                texts.push_back(rng() % 2 ? "<</K " + std::to_string(m) + ">>" : "(" + std::string(rng() % 40, 'x') + ")");
            int64_t first;
            std::string data = objstm_data(texts, 10 * (k + 1), &first);
            bool flate = rng() % 3 != 0;
            std::string payload = flate ? zcompress(data) : data;
            if (rng() % 4 == 0)
                payload.resize(rng() % (payload.size() + 1));
            int64_t n = rng() % 5 == 0 ? 0 : members - 1 + (int64_t)(rng() % 3);
            int64_t fst = rng() % 5 == 0 ? -1 : first + (int64_t)(rng() % 3) - 1;
            s += std::to_string(num) + " 0 obj\n";
            // Headers opened inside this dictionary reach the same keyword.
            int nested = (int)(rng() % 3);
            s += "<<";
            for (int q = 0; q < nested; q++)
                s += " " + std::to_string(num + q + 1) + " 0 obj <</Type /ObjStm /N " + std::to_string(n) + " ";
            s += std::string(rng() % 2 ? "/Type /ObjStm" : "/Type /XObject") + " /N " + std::to_string(n) +
                 " /First " + std::to_string(fst) + (flate ? " /Filter /FlateDecode" : "") + ">>\nstream\n" +
                 payload;
            int end = (int)(rng() % 3);
            if (end == 0)
                s += "\nendstream\nendobj\n";
            else if (end == 1)
                s += "\nendobj\n";
        }
        auto runs = expand_both(s, "round " + std::to_string(round));
        shared += runs.first;
        each += runs.second;
    }
    // Headers nested in a dictionary no longer reach the stream keyword
    // after the next header (that belongs to the last of them), so these
    // containers do not share their data; both expansions still decode.
    EXPECT_GT(shared, 100u);
    EXPECT_GT(each, 100u);
}

// Many headers inside one open dictionary before one stream whose
// "endstream" is missing: the stream keyword lies past the next header of
// all but the last, so only the last is a container, decoded once.
TEST(SharedDecode, OneDecodePerStream)
{
    int64_t first;
    std::string data = objstm_data({"<</A 1>>", "(two)", "[3]"}, 20, &first);
    std::string s = "%PDF-1.5\n1 0 obj\n<<";
    for (int k = 2; k < 200; k++)
        s += " " + std::to_string(k) + " 0 obj <</Type /ObjStm /N 3 /First " + std::to_string(first) + "\n";
    s += "/Filter /FlateDecode>>\nstream\n" + zcompress(data) + "\nendobj\n";
    auto runs = expand_both(s, "nested headers");
    EXPECT_LE(runs.first, 2u);
    EXPECT_EQ(runs.second, 1u);
    Table t;
    scan_pass1(B(s), L(s), &t.t, nullptr);
    scan_pass2(B(s), L(s), &t.t, 0, t.t.count);
    int streams = 0;
    for (int32_t i = 0; i < t.t.count; i++)
        streams += t.t.items[i].has_stream;
    EXPECT_EQ(1, streams);
    EXPECT_EQ(199, t.t.items[t.t.count - 1].num);
    EXPECT_EQ(1, t.t.items[t.t.count - 1].has_stream);
}

TEST(SharedDecode, RegressionAndCorpusAgainstPlain)
{
    std::vector<std::string> files = {std::string(QV_SOURCE_DIR) + "/tests/regress/objstm-unterminated-streams.pdf"};
    std::error_code ec;
    namespace fs = std::filesystem;
    if (fs::is_directory(QV_CORPUS_DIR, ec))
        for (auto &e : fs::recursive_directory_iterator(QV_CORPUS_DIR, ec))
            if (e.is_regular_file() && e.path().extension() == ".pdf" && e.file_size() < (2u << 20))
                files.push_back(e.path().string());
    ASSERT_TRUE(qt::file_exists(files[0]));
    for (const std::string &f : files)
        expand_both(qt::read_file(f), f);
}

}  // namespace

namespace {

// Bytes dense in the walk's tokens and in headers: strings nested and
// escaped, brackets split across pieces ("<" "<" makes "<<", "<<<" reads
// from the left), headers inside strings, "endobj" rare so that most
// dictionaries end by their walk.
TEST(WalkIndex, RandomBytesAgainstPlain)
{
    std::mt19937 rng(8080);
    const char *const pieces[] = {"(", ")", "\\", "<<", ">>", "<", ">", " 1 0 obj <<", " 2 0 obj", "obj", " ",
                                  "(3 0 obj <<)", "\\(", "\\)", "/A", "endobj"};
    const size_t np = sizeof pieces / sizeof pieces[0];
    for (int round = 0; round < 6000; round++) {
        std::string s;
        int n = 3 + (int)(rng() % (round % 10 == 0 ? 600 : 120));
        for (int i = 0; i < n; i++) {
            size_t k = rng() % np;
            if (k == np - 1 && rng() % 3)
                k = rng() % 7;
            s += pieces[k];
        }
        objvec fast{}, plain{};
        scan_pass1(B(s), L(s), &fast, nullptr);
        scan_pass1_plain(B(s), L(s), &plain, nullptr);
        std::string a = table_text(plain), b = table_text(fast);
        objvec_release(&fast);
        objvec_release(&plain);
        ASSERT_EQ(a, b) << "round " << round << ": " << s;
    }
}

// The quadratic pattern: an open dictionary, then headers each inside its
// own string, then one ">>" that every header's walk reaches.
TEST(WalkIndex, HeadersInStringsInOneDictionary)
{
    for (int n : {1, 2, 3, 100, 5000}) {
        std::string s = "%PDF-1.4\n1 0 obj\n<<";
        for (int k = 2; k < n + 2; k++)
            s += "(" + std::to_string(k) + " 0 obj <<)";
        s += ">>\n";
        objvec fast{}, plain{};
        scan_pass1(B(s), L(s), &fast, nullptr);
        scan_pass1_plain(B(s), L(s), &plain, nullptr);
        EXPECT_EQ(table_text(plain), table_text(fast)) << n;
        // Every header, the outer one included, ends just past the one ">>"
        // (its end is then taken as an "endobj" there, six bytes long).
        int64_t close = (int64_t)s.size() - 3;
        EXPECT_EQ(fast.count, n + 1) << n;
        for (int32_t i = 0; i < fast.count; i++)
            EXPECT_EQ(fast.items[i].endobj_off, close + 2) << n;
        objvec_release(&fast);
        objvec_release(&plain);
    }
}

}  // namespace

namespace {

// The keyword test read literally: the letters in place, no word byte on
// either side.
int naive_kw_at(const std::string &s, int64_t p, const std::string &kw)
{
    int64_t n = (int64_t)kw.size(), len = (int64_t)s.size();
    if (p < 0 || p + n > len || s.compare((size_t)p, (size_t)n, kw) != 0)
        return 0;
    if (p > 0 && is_word((uint8_t)s[(size_t)p - 1]))
        return 0;
    return p + n == len || !is_word((uint8_t)s[(size_t)(p + n)]);
}

TEST(KeywordTests, DenseRunsAgainstNaive)
{
    std::mt19937 rng(31337);
    const std::string alphabet = std::string("oobjjes \n1") + "\x80";
    const char *const kws[] = {"obj", "o", "endstream", "ob"};
    for (int round = 0; round < 3000; round++) {
        std::string s;
        size_t n = rng() % 60;
        for (size_t i = 0; i < n; i++)
            s += alphabet[rng() % alphabet.size()];
        for (const char *kw : kws) {
            for (int64_t p = -1; p <= (int64_t)s.size(); p++)
                ASSERT_EQ(naive_kw_at(s, p, kw), kw_at(B(s), p, L(s), kw)) << kw << " at " << p << ": " << s;
            int64_t start = (int64_t)(rng() % (s.size() + 2)) - 1;
            int64_t want = -1;
            for (int64_t p = start < 0 ? 0 : start; p < (int64_t)s.size() && want < 0; p++)
                if (naive_kw_at(s, p, kw))
                    want = p;
            ASSERT_EQ(want, find_kw(B(s), L(s), start, kw)) << kw << " from " << start << ": " << s;
        }
    }
}

}  // namespace
