// The candidate bytes of stream data that the reference windows look at:
// the rules for one byte and its neighbours, and the vector scans (both
// widths, and the scan that keeps the mask of its last block) against the
// byte-by-byte reading over every neighbourhood, random data and the
// bytes of every corpus file.
#include <random>

#include "testutil.h"
#include "corpus_files.h"
#include "select/candidates.h"

namespace {

bool have_avx2() { return __builtin_cpu_supports("avx2"); }

struct Rule {
    const char *name;
    const char *bytes;  // the candidate is the middle byte of three
    int catalog;
    int live;
};

const Rule kRules[] = {
    {"R after a blank, before a blank", " R ", 0, 1},
    {"R after a digit, before a delimiter", "0R/", 0, 1},
    {"R after a letter", "xR ", 0, 0},
    {"R after a hard delimiter", "[R ", 0, 0},
    {"R before a letter", " Rx", 0, 0},
    {"R before a digit", " R7", 0, 1},
    {"R before a high byte", " R\xE0", 0, 1},
    {"R after a high byte", "\xE0R ", 0, 1},
    {"R after a backslash (no hard byte)", "\\R ", 0, 1},
    {"complement of R before a bracket", " \xAD]", 0, 1},
    {"K after a slash, before i", "/Ki", 0, 1},
    {"K after a slash, before another letter", "/Kx", 0, 0},
    {"K after a slash, before a blank", "/K ", 0, 1},
    {"K after a letter", "aKi", 0, 0},
    {"K after a suspect byte", "\x01Ki", 0, 1},
    {"K after a tab (no suspect byte)", "\tKi", 0, 0},
    {"K after a vertical tab (a suspect byte)", "\x0BKi", 0, 1},
    {"complement of K after a high byte", "\x90\xB4i", 0, 1},
    {"C without the catalog asked", "/Ca", 0, 0},
    {"C with the catalog asked", "/Ca", 1, 1},
    {"C before another letter", "/Cx", 1, 0},
    {"complement of C after a slash", "/\xBC ", 1, 1},
    {"no candidate", "/x ", 1, 0},
};

TEST(Candidates, Rules)
{
    for (const Rule &r : kRules) {
        const uint8_t *s = (const uint8_t *)r.bytes;
        EXPECT_EQ(live_candidate_at(s, 1, 3, r.catalog), r.live) << r.name;
    }
    // Past the end nothing follows, which closes a reference and fails no name.
    EXPECT_EQ(live_candidate_at((const uint8_t *)" R", 1, 2, 0), 1);
    EXPECT_EQ(live_candidate_at((const uint8_t *)"/K", 1, 2, 0), 1);
}

// Every position of s (from 1) judged by each vector width, block by
// block, and by the keeping scan from several starts, against the plain
// reading.
void expect_scans_agree(const std::vector<uint8_t> &s, const std::string &what)
{
    const uint64_t n = s.size();
    for (int cat = 0; cat < 2; cat++) {
        std::vector<uint8_t> plain(n, 0);
        for (uint64_t j = 1; j < n; j++)
            plain[j] = (uint8_t)live_candidate_at(s.data(), j, n, cat);
        for (uint64_t i = 1; i + LIVE_BLOCK < n; i += LIVE_BLOCK) {
            uint64_t want = 0;
            for (uint64_t k = 0; k < LIVE_BLOCK; k++)
                want |= (uint64_t)plain[i + k] << k;
            ASSERT_EQ(live_bits_sse2(s.data(), i, cat), want) << what << " sse2 block at " << i << " catalog " << cat;
            if (have_avx2())
                ASSERT_EQ(live_bits_avx2(s.data(), i, cat), want)
                    << what << " avx2 block at " << i << " catalog " << cat;
        }
        for (uint64_t start : {(uint64_t)1, (uint64_t)2, (uint64_t)37, n / 2}) {
            if (start >= n)
                continue;
            g_sse2_only = start % 2;  // the keeping scan in both widths
            live_scan ls = live_scan_start(s.data(), n, cat);
            g_sse2_only = 0;
            uint64_t j = live_next(&ls, start);
            for (uint64_t k = start; k < n; k++) {
                if (!plain[k])
                    continue;
                ASSERT_EQ(j, k) << what << " scan from " << start << " catalog " << cat;
                j = live_next(&ls, j + 1);
            }
            ASSERT_EQ(j, n) << what << " scan from " << start << " catalog " << cat;
        }
    }
}

// Each candidate byte between every pair of neighbours, at every offset
// in a vector (the triples are four bytes apart, so that blocks cut them
// at every place).
TEST(Candidates, EveryNeighbourhood)
{
    const uint8_t cands[] = {'R', 0xAD, 'K', 0xB4, 'C', 0xBC, 'x'};
    std::vector<uint8_t> s;
    s.push_back(' ');
    for (uint8_t c : cands)
        for (int b = 0; b < 256; b++)
            for (int a = 0; a < 256; a++) {
                s.push_back((uint8_t)b);
                s.push_back(c);
                s.push_back((uint8_t)a);
                s.push_back((uint8_t)((a + b) & 0xFF));
            }
    expect_scans_agree(s, "neighbourhoods");
}

// Random bytes, uniform and drawn mostly from the bytes the rules name, in
// lengths around the block sizes so that every tail is met.
TEST(Candidates, RandomData)
{
    std::mt19937 rng(2027);
    const uint8_t named[] = {'R', 0xAD, 'K', 0xB4, 'C', 0xBC, 'i', 'a', '/', ' ', '0', '9', '>', '\\',
                             '(', '%', 0x01, 0x0B, '\t', 0x80, 0xFF, 0x00, 'x', '['};
    for (int round = 0; round < 200; round++) {
        uint64_t n = round < 140 ? (uint64_t)round : 1000 + rng() % 5000;
        std::vector<uint8_t> s(n);
        for (auto &b : s)
            b = round % 2 ? named[rng() % sizeof named] : (uint8_t)rng();
        expect_scans_agree(s, "random round " + std::to_string(round));
    }
}

// The bytes of every corpus file read as stream data.
TEST(Candidates, CorpusBytes)
{
    std::vector<std::string> files = corpus_files();
    ASSERT_FALSE(files.empty());
    for (const std::string &f : files) {
        std::string d = qt::read_file(corpus_dir() + "/" + f);
        expect_scans_agree(std::vector<uint8_t>(d.begin(), d.end()), f);
    }
}

}  // namespace
