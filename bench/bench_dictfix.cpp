// Throughput of the dictionary text repairs over large realistic spans:
// page dictionaries, an uncompressed content stream, and a stream object
// whose span runs over compressed (binary) data, as the repair hands them
// to the sanitizer. The byte-at-a-time reference runs beside the fast
// reading for comparison.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>

#include "alloc.h"
#include "dictfix/dictfix.h"

namespace {

const size_t kSpan = 4u << 20;

std::string dict_span()
{
    static const std::string one =
        "<</Type /Page /Parent 3 0 R /Resources <</Font <</F1 5 0 R /F2 6 0 R>> "
        "/XObject <</Im1 7 0 R>> /ProcSet [/PDF /Text /ImageC]>>\n"
        "/MediaBox [0 0 612 792] /CropBox [0 0 612 792] /Contents 4 0 R /Rotate 0\n"
        "/Annots [8 0 R 9 0 R 10 0 R] /T (Page title \\(draft\\)) /ID <8A1F00FFC3>>>\n";
    std::string s;
    while (s.size() < kSpan)
        s += one;
    return s;
}

std::string content_span()
{
    std::string s = "<</Length 0>>\nstream\n";
    std::mt19937 rng(7);
    char line[160];
    while (s.size() < kSpan) {
        snprintf(line, sizeof line, "BT /F1 12 Tf %u %u Td (Quarterly figures, line %u) Tj ET\n%u %u m %u %u l S\n",
                 rng() % 600, rng() % 800, rng() % 1000, rng() % 600, rng() % 800, rng() % 600, rng() % 800);
        s += line;
    }
    return s + "\nendstream\n";
}

std::string stream_span()
{
    std::string text = content_span();
    uLongf n = compressBound((uLong)text.size());
    std::string z(n, '\0');
    compress2((Bytef *)&z[0], &n, (const Bytef *)text.data(), (uLong)text.size(), 6);
    z.resize(n);
    std::string s = "<</Length " + std::to_string(z.size()) + " /Filter /FlateDecode>>\nstream\n";
    while (s.size() < kSpan)
        s += z;
    return s + "\nendstream\n";
}

// Ordinary bytes only (names, numbers, blanks, line ends): the bulk copy.
std::string plain_span()
{
    static const std::string one = "/Type /Page /Parent 3 0 R /Rotate 0 /StructParents 12\n/Contents 4 0 R /Tabs /S\n";
    std::string s;
    while (s.size() < kSpan)
        s += one;
    return s;
}

// Blanks and suspect bytes only: every backward search crosses blanks.
std::string blank_span()
{
    std::string s = "/";
    while (s.size() < kSpan)
        s += std::string("\x0B\x00 \x0B", 4);
    return s;
}

template <char *(*F)(const uint8_t *, uint64_t, uint64_t *)>
void run(benchmark::State &state, const std::string &span)
{
    for (auto _ : state) {
        uint64_t n = 0;
        char *t = F((const uint8_t *)span.data(), span.size(), &n);
        benchmark::DoNotOptimize(t);
        qv_free(t);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)span.size());
}

void BM_SanitizeDictionaries(benchmark::State &s) { static std::string d = dict_span(); run<sanitize_dict_text>(s, d); }
void BM_SanitizeDictionariesRef(benchmark::State &s) { static std::string d = dict_span(); run<sanitize_dict_text_ref>(s, d); }
void BM_SanitizeContentStream(benchmark::State &s) { static std::string d = content_span(); run<sanitize_dict_text>(s, d); }
void BM_SanitizeContentStreamRef(benchmark::State &s) { static std::string d = content_span(); run<sanitize_dict_text_ref>(s, d); }
void BM_SanitizeCompressedStream(benchmark::State &s) { static std::string d = stream_span(); run<sanitize_dict_text>(s, d); }
void BM_SanitizeCompressedStreamRef(benchmark::State &s) { static std::string d = stream_span(); run<sanitize_dict_text_ref>(s, d); }
void BM_SanitizePlainText(benchmark::State &s) { static std::string d = plain_span(); run<sanitize_dict_text>(s, d); }
void BM_SanitizePlainTextRef(benchmark::State &s) { static std::string d = plain_span(); run<sanitize_dict_text_ref>(s, d); }
void BM_SanitizeBlankRuns(benchmark::State &s) { static std::string d = blank_span(); run<sanitize_dict_text>(s, d); }

// The floor: one allocation of the sanitizer's size and one copy into it
// (the fresh pages of a large allocation cost as much as the copy).
void BM_MemcpyFloor(benchmark::State &state)
{
    static std::string d = dict_span();
    for (auto _ : state) {
        char *out = (char *)qv_malloc(sanitize_bound(d.size()));
        memcpy(out, d.data(), d.size());
        benchmark::DoNotOptimize(out);
        qv_free(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}

// One large dictionary through the key correction.
void BM_CleanDictText(benchmark::State &state)
{
    static std::string d = "<<" + dict_span() + ">>";
    for (auto _ : state) {
        char *t = clean_dict_text(d.c_str(), nullptr);
        benchmark::DoNotOptimize(t);
        qv_free(t);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.size());
}

}  // namespace

BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizePlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizePlainTextRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeDictionaries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeDictionariesRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeContentStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeContentStreamRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeCompressedStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeCompressedStreamRef)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SanitizeBlankRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanDictText)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
