/* Google Benchmark cases for the hot scanning routines, on buffers made in
 * memory by the generator of pdfgen.h:
 *  - the keyword, name and tolerant "endobj" searches over a 64 MiB
 *    document, each walked from the first match to the last, and over
 *    hostile buffers where every byte starts a candidate;
 *  - scan_pass1 over the 64 MiB document (after its parse_xref), and over
 *    headers without "endobj" at two sizes 10x apart;
 *  - parse_xref over a classic table of 8 million entries;
 *  - a candidate filter for the tolerant "endobj" search (a letter pair
 *    must stand exactly), beside find_endobj_flex and checked against it.
 * Throughput is reported in bytes per second of the buffer passed over.
 */
#include <string.h>

#include <emmintrin.h>
#include <stdlib.h>

#include <map>

#include <benchmark/benchmark.h>

#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "pdfgen.h"

using namespace pdfgen;

static const std::vector<uint8_t> &doc64()
{
    static std::vector<uint8_t> b = [] {
        Sink s;
        DocOpts o;
        o.target = 64u << 20;
        gen_document(s, o);
        return s.buf;
    }();
    return b;
}

static const std::vector<uint8_t> &patho(Patho kind, uint64_t units)
{
    static std::map<std::pair<int, uint64_t>, std::vector<uint8_t>> cache;
    std::vector<uint8_t> &b = cache[{(int)kind, units}];
    if (b.empty()) {
        Sink s;
        gen_patho(s, kind, units);
        b = s.buf;
    }
    return b;
}

/* 64 MiB of one byte repeated: every position is a first-byte candidate. */
static const std::vector<uint8_t> &filled(uint8_t c)
{
    static std::vector<uint8_t> b[256];
    if (b[c].empty())
        b[c].assign(64u << 20, c);
    return b[c];
}

/* 64 MiB of random bytes of 0x80 and above: every position passes the
 * tolerant comparison of the first two letters. */
static const std::vector<uint8_t> &high_noise()
{
    static std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(64u << 20);
        Rng r(7);
        r.fill(v.data(), v.size());
        for (uint8_t &c : v)
            c |= 0x80;
        return v;
    }();
    return b;
}

static void walk_kw(benchmark::State &st, const std::vector<uint8_t> &b, const char *kw)
{
    int64_t len = (int64_t)b.size();
    int64_t hits = 0;
    for (auto _ : st) {
        hits = 0;
        for (int64_t p = find_kw(b.data(), len, 0, kw); p >= 0; p = find_kw(b.data(), len, p + 1, kw))
            hits++;
        benchmark::DoNotOptimize(hits);
    }
    st.counters["hits"] = (double)hits;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

static void BM_find_kw_obj_doc(benchmark::State &st) { walk_kw(st, doc64(), "obj"); }
static void BM_find_kw_endstream_doc(benchmark::State &st) { walk_kw(st, doc64(), "endstream"); }
static void BM_find_kw_obj_all_o(benchmark::State &st) { walk_kw(st, filled('o'), "obj"); }

static void walk_name(benchmark::State &st, const std::vector<uint8_t> &b, const char *name)
{
    int64_t len = (int64_t)b.size();
    int64_t hits = 0;
    for (auto _ : st) {
        hits = 0;
        for (int64_t p = find_name(b.data(), len, 0, len, name); p >= 0;
             p = find_name(b.data(), len, p + 1, len, name))
            hits++;
        benchmark::DoNotOptimize(hits);
    }
    st.counters["hits"] = (double)hits;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

static void BM_find_name_Length_doc(benchmark::State &st) { walk_name(st, doc64(), "Length"); }
static void BM_find_name_ObjStm_all_slash(benchmark::State &st) { walk_name(st, filled('/'), "ObjStm"); }

static void walk_endobj(benchmark::State &st, const std::vector<uint8_t> &b)
{
    int64_t len = (int64_t)b.size();
    int64_t hits = 0;
    for (auto _ : st) {
        hits = 0;
        for (int64_t p = find_endobj_flex(b.data(), len, 0); p >= 0; p = find_endobj_flex(b.data(), len, p + 1))
            hits++;
        benchmark::DoNotOptimize(hits);
    }
    st.counters["hits"] = (double)hits;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

/* ---- A candidate filter for the tolerant "endobj" search ----------------
 * Of the six letters at most two may differ, so of the three letter pairs
 * "en", "do", "bj" at their offsets at least one stands exactly. Sixteen
 * positions at a time are tested for that (SSE2, which every x86-64 has);
 * only positions that pass get the full tolerant comparison. The results
 * are those of find_endobj_flex, checked below on every buffer measured. */
static int endobj_at(const uint8_t *buf, int64_t len, int64_t i)
{
    static const char kw[] = "endobj";
    int diff = 0;
    for (int j = 0; j < 6; j++) {
        uint8_t c = buf[i + j];
        if (c == (uint8_t)kw[j])
            continue;
        if (c < 0x80 || ++diff > 2)
            return 0;
    }
    if (i > 0 && is_word(buf[i - 1]))
        return 0;
    return !(i + 6 < len && is_word(buf[i + 6]));
}

static int64_t endobj_flex_pairs(const uint8_t *buf, int64_t len, int64_t start)
{
    int64_t i = start < 0 ? 0 : start;
    const __m128i e = _mm_set1_epi8('e'), n = _mm_set1_epi8('n'), d = _mm_set1_epi8('d');
    const __m128i o = _mm_set1_epi8('o'), b = _mm_set1_epi8('b'), j = _mm_set1_epi8('j');
    for (; i + 16 + 5 <= len; i += 16) {
        const uint8_t *p = buf + i;
        __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), e),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 1)), n));
        __m128i m1 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 2)), d),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 3)), o));
        __m128i m2 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 4)), b),
                                   _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p + 5)), j));
        unsigned mask = (unsigned)_mm_movemask_epi8(_mm_or_si128(m0, _mm_or_si128(m1, m2)));
        while (mask) {
            int64_t c = i + __builtin_ctz(mask);
            if (endobj_at(buf, len, c))
                return c;
            mask &= mask - 1;
        }
    }
    for (; i + 6 <= len; i++)
        if (endobj_at(buf, len, i))
            return i;
    return -1;
}

/* Both searches must give the same sequence of matches. */
static void same_endobj_results(const std::vector<uint8_t> &b)
{
    int64_t len = (int64_t)b.size();
    for (int64_t p = -1;;) {
        int64_t x = find_endobj_flex(b.data(), len, p + 1), y = endobj_flex_pairs(b.data(), len, p + 1);
        if (x != y) {
            fprintf(stderr, "endobj_flex_pairs differs from find_endobj_flex after %lld: %lld vs %lld\n",
                    (long long)p, (long long)x, (long long)y);
            abort();
        }
        if (x < 0)
            return;
        p = x;
    }
}

/* Bytes drawn from the letters of "endobj", high bytes, a boundary and a
 * word byte: near misses of every kind. */
static const std::vector<uint8_t> &near_misses()
{
    static std::vector<uint8_t> b = [] {
        static const uint8_t alphabet[] = {'e', 'n', 'd', 'o', 'b', 'j', 0x80, 0xff, ' ', 'a', 0xc3, '\n'};
        std::vector<uint8_t> v(16u << 20);
        Rng r(11);
        for (uint8_t &c : v)
            c = alphabet[r.below(sizeof alphabet)];
        return v;
    }();
    return b;
}

static void walk_endobj_pairs(benchmark::State &st, const std::vector<uint8_t> &b)
{
    same_endobj_results(b);
    int64_t len = (int64_t)b.size();
    int64_t hits = 0;
    for (auto _ : st) {
        hits = 0;
        for (int64_t p = endobj_flex_pairs(b.data(), len, 0); p >= 0; p = endobj_flex_pairs(b.data(), len, p + 1))
            hits++;
        benchmark::DoNotOptimize(hits);
    }
    st.counters["hits"] = (double)hits;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

static void BM_find_endobj_flex_doc(benchmark::State &st) { walk_endobj(st, doc64()); }
static void BM_endobj_pairs_doc(benchmark::State &st) { walk_endobj_pairs(st, doc64()); }
static void BM_endobj_pairs_none(benchmark::State &st) { walk_endobj_pairs(st, patho(P_OBJS, 1500000)); }
static void BM_endobj_pairs_high_noise(benchmark::State &st) { walk_endobj_pairs(st, high_noise()); }
static void BM_find_endobj_flex_near_misses(benchmark::State &st) { walk_endobj(st, near_misses()); }
static void BM_endobj_pairs_near_misses(benchmark::State &st) { walk_endobj_pairs(st, near_misses()); }
/* No "endobj" at all: one search runs over the whole buffer. */
static void BM_find_endobj_flex_none(benchmark::State &st) { walk_endobj(st, patho(P_OBJS, 1500000)); }
static void BM_find_endobj_flex_high_noise(benchmark::State &st) { walk_endobj(st, high_noise()); }

static void BM_scan_pass1_doc(benchmark::State &st)
{
    const std::vector<uint8_t> &b = doc64();
    int64_t len = (int64_t)b.size();
    xref_info x;
    memset(&x, 0, sizeof x);
    parse_xref(b.data(), len, &x);
    int32_t records = 0;
    for (auto _ : st) {
        objvec t;
        memset(&t, 0, sizeof t);
        scan_pass1(b.data(), len, &t, &x);
        records = t.count;
        objvec_release(&t);
    }
    xref_release(&x);
    st.counters["records"] = records;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

/* Headers without "endobj" at two sizes 10x apart: the fitted complexity
 * shows whether the tolerant searches are answered without rescanning the
 * rest of the file per header. */
static void BM_scan_pass1_objs_no_endobj(benchmark::State &st)
{
    const std::vector<uint8_t> &b = patho(P_OBJS, (uint64_t)st.range(0));
    int64_t len = (int64_t)b.size();
    xref_info x;
    memset(&x, 0, sizeof x);
    parse_xref(b.data(), len, &x);
    int32_t records = 0;
    for (auto _ : st) {
        objvec t;
        memset(&t, 0, sizeof t);
        scan_pass1(b.data(), len, &t, &x);
        records = t.count;
        objvec_release(&t);
    }
    xref_release(&x);
    st.counters["records"] = records;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
    st.SetComplexityN(st.range(0));
}

static void BM_parse_xref_8M(benchmark::State &st)
{
    const std::vector<uint8_t> &b = patho(P_XREF, 8000000);
    int64_t len = (int64_t)b.size();
    int64_t entries = 0;
    for (auto _ : st) {
        xref_info x;
        memset(&x, 0, sizeof x);
        parse_xref(b.data(), len, &x);
        entries = x.xref_size;
        xref_release(&x);
    }
    st.counters["entries"] = (double)entries;
    st.SetBytesProcessed((int64_t)st.iterations() * len);
}

BENCHMARK(BM_find_kw_obj_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_kw_endstream_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_kw_obj_all_o)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_name_Length_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_name_ObjStm_all_slash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_endobj_flex_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_endobj_flex_none)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_endobj_flex_high_noise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find_endobj_flex_near_misses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_endobj_pairs_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_endobj_pairs_none)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_endobj_pairs_high_noise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_endobj_pairs_near_misses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_pass1_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_pass1_objs_no_endobj)->Arg(20000)->Arg(200000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_xref_8M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
