// The sanitizer's pass in pieces (run and skip), and the references of a
// stream object read from its dictionary and small windows of its data,
// against the whole span sanitized and read.
#include <random>
#include <string>
#include <vector>

#include "testutil.h"
#include "alloc.h"
#include "testing.h"
#include "dictfix/dictfix.h"
#include "select/select.h"

namespace {

// Bytes that the sanitizer and the reference scan react to, with runs of
// plain text and of binary data between them.
std::string random_bytes(std::mt19937_64 &rng, size_t n, bool kids = true)
{
    static const char *pieces[] = {"R", "R", "K", "\xAD", "\xB4", " ", "  ", "\n", "\r", "\t", "0", "12", "7 0 ",
                                   "5 0 R", "9R", "(", ")", "\\", "<", ">", "<<", ">>", "/", "/Kids", "/K", "ids",
                                   "]", "[", "\x80", "\xC9", "\xD0", "\xCE", "\x0B", "\x01", std::string(1, '\0').c_str(),
                                   "abc", "/Type /XObject ", "(string 3 0 R)", "<4142>", "/Catalog", "C",
                                   "\xBC", "atalog", "/Catalog>>", "/Catalog]", "\xD0" "Catalog ", "{", "}", "%",
                                   "8 0 R(", "4 R<<", "\x96", "\x9B", "\x8C", "K\x96" "ds", "\xB4\x96\x9B\x8C",
                                   "K\x80i\x81\x9B\x8Cs", "K\x96i", "\x9E\x8B\x9E\x93\x90\x98", "C\x9Eta\x80log",
                                   "Ki\x80" "d", "Kis", "Cat\x01" "alog"};
    std::string s;
    while (s.size() < n) {
        int k = (int)(rng() % 4);
        if (k == 0) {
            size_t m = rng() % 40;
            for (size_t i = 0; i < m; i++)
                s += (char)(rng() % 256);
        } else {
            size_t idx = rng() % (sizeof pieces / sizeof pieces[0]);
            if (!kids && (idx == 23 || idx == 24))
                continue;
            if (idx == 34)
                s += std::string(1, '\0');
            else
                s += pieces[idx];
        }
    }
    return s;
}

struct PassState {
    uint64_t i, nest;
    uint32_t depth;
    int mode;
    bool operator==(const PassState &o) const
    {
        return i == o.i && nest == o.nest && depth == o.depth && mode == o.mode;
    }
};

// Runs to random limits, some of them skipped, reach the states that runs
// alone reach, and what the runs write is the whole pass's text there.
TEST(SanitizePieces, SkipAndRunFollowThePass)
{
    std::mt19937_64 rng(11);
    for (int round = 0; round < 3000; round++) {
        std::string in = random_bytes(rng, 1 + rng() % 300);
        uint64_t n = in.size();
        std::vector<uint64_t> lims;
        for (int k = (int)(rng() % 12); k > 0; k--)
            lims.push_back(rng() % (n + 1));
        lims.push_back(n);
        std::sort(lims.begin(), lims.end());

        std::vector<uint8_t> whole(sanitize_bound(n) + 16);
        uint64_t wl = sanitize_dict_text_into(qt::B(in), n, whole.data());

        std::vector<uint8_t> out(4 * n + 16);
        san_state run_only = SAN_START, mixed = SAN_START;
        uint64_t w_run = 0;
        for (uint64_t lim : lims) {
            uint64_t wrote = sanitize_run(qt::B(in), n, lim, out.data(), &run_only);
            ASSERT_EQ(std::string((char *)out.data(), wrote), std::string((char *)whole.data() + w_run, wrote))
                << "round " << round;
            w_run += wrote;
            if (rng() % 2)
                sanitize_skip(qt::B(in), n, lim, &mixed);
            else
                sanitize_run(qt::B(in), n, lim, out.data(), &mixed);
            ASSERT_EQ((PassState{mixed.i, mixed.mode ? mixed.nest : 0, mixed.depth, mixed.mode}),
                      (PassState{run_only.i, run_only.mode ? run_only.nest : 0, run_only.depth, run_only.mode}))
                << "round " << round << " lim " << lim;
        }
        std::vector<uint8_t> all(whole.begin(), whole.begin() + (long)w_run);
        all.resize(w_run + 3 * (size_t)run_only.depth + 1);
        uint64_t closed = sanitize_close(all.data(), w_run, run_only.depth);
        EXPECT_EQ(std::string((char *)all.data(), closed), std::string((char *)whole.data(), wl)) << "round " << round;
    }
}

// What the repair keeps of a sanitized span: all of it when it names
// /Kids, else the dictionary through its closing ">>", else all of it.
uint64_t kept_length(const char *t, uint64_t n)
{
    if (names_kids(t, (int64_t)n))
        return n;
    int64_t e = dict_cut_end((const uint8_t *)t, (int64_t)n);
    return e >= 0 ? (uint64_t)e : n;
}

struct Read {
    std::vector<int64_t> refs;
    std::string text;
    int catalog = -1;
};

Read read_whole(const std::string &span)
{
    Read r;
    uint64_t tl = 0;
    char *t = sanitize_dict_text(qt::B(span), span.size(), &tl);
    EXPECT_NE(t, nullptr);
    int64_t *refs = nullptr;
    int32_t nrefs = 0, cap = 0;
    EXPECT_EQ(collect_refs(t, (int64_t)tl, &refs, &nrefs, &cap), 1);
    r.refs.assign(refs, refs + nrefs);
    r.text.assign(t, kept_length(t, tl));
    r.catalog = names_catalog_value(t, (int64_t)tl);
    qv_free(refs);
    qv_free(t);
    return r;
}

// 1 when the windows took the span, with *r filled; with_catalog asks for
// the catalog answer too.
int read_windows(const std::string &span, uint64_t data_at, Read *r, bool with_catalog = false)
{
    uint8_t cat = 9;
    std::vector<uint8_t> room(sanitize_bound(span.size()) + 16);
    int64_t *refs = nullptr;
    int32_t nrefs = 0, cap = 0;
    char *text = nullptr;
    uint64_t tl = 0;
    int st = stream_span_refs(qt::B(span), span.size(), data_at, room.data(), &refs, &nrefs, &cap, &text, &tl,
                              with_catalog ? &cat : nullptr);
    if (with_catalog && st == 1)
        r->catalog = cat;
    if (st != 1)
        EXPECT_EQ(nrefs, 0);
    if (st == 1) {
        r->refs.assign(refs, refs + nrefs);
        r->text.assign(text, tl);
        EXPECT_EQ(strlen(text), tl);
    }
    qv_free(refs);
    qv_free(text);
    return st;
}

TEST(StreamSpanRefs, WindowsReadWhatTheWholeSpanGives)
{
    static const char *heads[] = {"<</Length 10/Filter/FlateDecode>>\nstream\n",
                                  "<</Type/XObject/Subtype/Image/SMask 7 0 R/ColorSpace[/ICCBased 8 0 R]>>\nstream\r\n",
                                  "<</Length 3 0 R /ID <4142>>>stream\n",
                                  "<</Kids [4 0 R]/Count 1>>\nstream\n",
                                  "\x86<</A 1 0 R>>stream\n",
                                  "<</A (unclosed >>\nstream\n",
                                  "<</A <41\nstream\n",
                                  "<</A 1 0 R\nstream\n"};
    std::mt19937_64 rng(2026);
    int taken = 0, refs_seen = 0, catalogs = 0, rounds = 6000;
    for (int round = 0; round < rounds; round++) {
        std::string head = heads[rng() % (sizeof heads / sizeof heads[0])];
        std::string data = random_bytes(rng, rng() % 2 ? 20 + rng() % 200 : 300 + rng() % 3000, rng() % 8 == 0);
        std::string span = head + data + (rng() % 4 ? "\nendstream\n" : "");
        Read want = read_whole(span), got;
        bool with_catalog = rng() % 2;
        int st = read_windows(span, head.size(), &got, with_catalog);
        ASSERT_NE(st, 0);
        if (st == 1) {
            taken++;
            refs_seen += !want.refs.empty();
            catalogs += want.catalog == 1;
            ASSERT_EQ(got.refs, want.refs) << "round " << round;
            ASSERT_EQ(got.text, want.text) << "round " << round;
            if (with_catalog)
                ASSERT_EQ(got.catalog, want.catalog) << "round " << round;
        }
    }
    // Three of the heads never close before the data or name /Kids; of the
    // others most spans are taken, and their references are no formality.
    EXPECT_GT(taken, rounds / 3);
    EXPECT_GT(refs_seen, taken / 2);
    EXPECT_GT(catalogs, 50);
}

// Long runs without a hard byte (blanks, digits, high bytes) make windows
// that run into each other; they must still be read once each.
TEST(StreamSpanRefs, RunsWithoutHardBytes)
{
    std::mt19937_64 rng(5);
    static const char soft[] = {' ', '\n', '0', '1', '7', '\x80', '\xAD', '\xCE', '>', '\\', '\xB4', '\x0B'};
    for (int round = 0; round < 2000; round++) {
        std::string data;
        size_t n = 50 + rng() % 2000;
        while (data.size() < n) {
            if (rng() % 16 == 0)
                data += (rng() % 2) ? "R" : "/";
            else
                data += soft[rng() % sizeof soft];
        }
        std::string head = "<</Length 5>>stream\n";
        std::string span = head + data + "\nendstream\n";
        Read want = read_whole(span), got;
        int st = read_windows(span, head.size(), &got);
        ASSERT_NE(st, 0);
        if (st == 1) {
            ASSERT_EQ(got.refs, want.refs) << "round " << round;
            ASSERT_EQ(got.text, want.text) << "round " << round;
        }
    }
}

// Before an "R", digits written by complemented bytes (0xC6 to 0xCF, next
// to a digit) and by NUL (which a literal string writes as "\000"), among
// bytes that write no digit: the windows find what the whole span gives.
TEST(StreamSpanRefs, DigitsFromOtherBytes)
{
    std::mt19937_64 rng(17);
    static const char soft[] = {' ', '\n', '\x80', '\xAD', '\xC6', '\xCF', '\xC9', '\0', '>',
                                '\\', '(', ')', 'x', '<', '\x01', '3'};
    int refs_seen = 0;
    for (int round = 0; round < 3000; round++) {
        std::string data;
        size_t n = 20 + rng() % 600;
        while (data.size() < n) {
            if (rng() % 6 == 0)
                data += "R";
            else
                data += soft[rng() % sizeof soft];
        }
        std::string head = "<</Length 5>>stream\n";
        std::string span = head + data + "\nendstream\n";
        Read want = read_whole(span), got;
        int st = read_windows(span, head.size(), &got);
        ASSERT_NE(st, 0);
        if (st == 1) {
            refs_seen += !want.refs.empty();
            ASSERT_EQ(got.refs, want.refs) << "round " << round;
            ASSERT_EQ(got.text, want.text) << "round " << round;
        }
    }
    EXPECT_GT(refs_seen, 100);
}

TEST(StreamSpanRefs, AllocationFailureIsReported)
{
    std::string span = "<</Length 9>>\nstream\n" + std::string(400, '.') + "\nendstream\n";
    std::vector<uint8_t> room(sanitize_bound(span.size()) + 16);
    int64_t *refs = nullptr;
    int32_t nrefs = 0, cap = 0;
    char *text = nullptr;
    uint64_t tl = 0;
    uint64_t live = g_alloc_live;
    g_alloc_fail_at = g_alloc_count + 1;
    EXPECT_EQ(stream_span_refs(qt::B(span), span.size(), 21, room.data(), &refs, &nrefs, &cap, &text, &tl, nullptr), 0);
    g_alloc_fail_at = 0;
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(g_alloc_live, live);
}

}  // namespace
