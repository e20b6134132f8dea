/* Google Benchmark cases for the hot scanning routines, on buffers made in
 * memory by the generator of pdfgen.h:
 *  - the keyword, name and tolerant "endobj" searches over a 64 MiB
 *    document, each walked from the first match to the last, and over
 *    hostile buffers where every byte starts a candidate;
 *  - scan_pass1 over the 64 MiB document (after its parse_xref), and over
 *    headers without "endobj" at two sizes 10x apart;
 *  - parse_xref over a classic table of 8 million entries.
 * Throughput is reported in bytes per second of the buffer passed over.
 */
#include <string.h>

#include <map>

#include <benchmark/benchmark.h>

#include "internal.h"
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

static void BM_find_endobj_flex_doc(benchmark::State &st) { walk_endobj(st, doc64()); }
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
BENCHMARK(BM_scan_pass1_doc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_pass1_objs_no_endobj)->Arg(20000)->Arg(200000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_xref_8M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
