// Throughput of inflate_decompress, the plain bit-at-a-time decoder and
// zlib's uncompress on the same zlib streams. Bytes per second count the
// decoded output.
#include <benchmark/benchmark.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/reference/inflate_ref.h"
#include "quarvel.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Page content and object text much like that inside PDF object streams.
Bytes pdf_text(size_t n)
{
    // The fixed seed keeps the generated data the same from run to run, so timings of one build
    // can be compared.
    std::mt19937 g(1);
    Bytes b;
    char line[160];
    // The loop stops only once n is reached or passed, and the final resize cuts the surplus, so
    // the last line may end in the middle.
    while (b.size() < n) {
        // k runs from 0 to 5, and both 4 and 5 fall to the last branch, so image-drawing lines
        // come up about twice as often as the other kinds.
        int k = (int)(g() % 6);
        int len;
        if (k == 0)
            len = snprintf(line, sizeof line, "<</Type /Page /Parent %u 0 R /MediaBox [0 0 612 792] /Contents %u 0 R>>\n",
                           g() % 5000, g() % 90000);
        else if (k == 1)
            len = snprintf(line, sizeof line, "BT /F%u %u Tf %u %u Td (Lorem ipsum %u dolor) Tj ET\n", g() % 9,
                           8 + g() % 6, g() % 600, g() % 800, g() % 100000);
        else if (k == 2)
            len = snprintf(line, sizeof line, "%u.%02u %u.%02u m %u %u l S\n", g() % 612, g() % 100, g() % 792,
                           g() % 100, g() % 612, g() % 792);
        else if (k == 3)
            len = snprintf(line, sizeof line, "<</Font <</F1 %u 0 R /F2 %u 0 R>> /ProcSet [/PDF /Text]>>\n",
                           g() % 1000, g() % 1000);
        else
            len = snprintf(line, sizeof line, "q %u 0 0 %u %u %u cm /Im%u Do Q\n", g() % 500, g() % 500, g() % 100,
                           g() % 100, g() % 40);
        b.insert(b.end(), line, line + len);
    }
    b.resize(n);
    return b;
}

Bytes random_bytes(size_t n)
{
    std::mt19937 g(2);
    Bytes b(n);
    for (auto &c : b)
        c = (unsigned char)g();
    return b;
}

// An 8-bit grey image with smooth gradients and noise, as in PDF images.
Bytes image(size_t n)
{
    std::mt19937 g(3);
    Bytes b(n);
    // Each row has 1024 pixels: a ramp from 0 to 255, a row offset from 0 to 63 and noise from 0
    // to 4. Pixel 8 of row 3 gives 2 + 3 plus noise, so 5 to 9. Sums above 255 wrap in the cast:
    // 322 becomes 66.
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)((i % 1024) / 4 + (i / 1024) % 64 + (g() % 5));
    return b;
}

struct Data {
    Bytes orig;
    Bytes z;
};

Data make(Bytes orig, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    Data d;
    d.orig = std::move(orig);
    z_stream s;
    // Zeroed allocator fields make zlib use its default allocation functions.
    memset(&s, 0, sizeof s);
    deflateInit2(&s, level, Z_DEFLATED, 15, 8, strategy);
    // The bound depends on the parameters set by deflateInit2, so it is taken afterwards. With
    // that much room a single Z_FINISH call completes the stream.
    d.z.resize(deflateBound(&s, d.orig.size()));
    s.next_in = d.orig.data();
    s.avail_in = (uInt)d.orig.size();
    s.next_out = d.z.data();
    s.avail_out = (uInt)d.z.size();
    deflate(&s, Z_FINISH);
    d.z.resize(s.total_out);
    deflateEnd(&s);
    return d;
}

// The sets are built and compressed on the first call, which the benchmarks make before their
// timed loops. The index must be 0 to 6, in the order of kNames.
const Data &dataset(int which)
{
    static const Data sets[] = {
        make(pdf_text(8 << 20), 6),
        make(pdf_text(8 << 20), 1),
        make(image(8 << 20), 6),
        make(random_bytes(4 << 20), 6),
        make(pdf_text(8 << 20), 6, Z_FIXED),
        make(Bytes(16 << 20, 'x'), 9),
        make(pdf_text(16 << 10), 6), // the size of a typical object stream
    };
    return sets[which];
}
// Labels by dataset index. The set at index 5 is a run of the byte 'x'.
const char *const kNames[] = {"pdf_text_l6", "pdf_text_l1", "image_l6", "random", "pdf_text_fixed", "zeros", "pdf_text_16k"};

void finish(benchmark::State &state, const Data &d)
{
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.orig.size());
    state.SetLabel(kNames[state.range(0)]);
}

void BM_inflate_decompress(benchmark::State &state)
{
    const Data &d = dataset((int)state.range(0));
    Bytes out(d.orig.size());
    for (auto _ : state) {
        uint64_t n = 0;
        int rc = inflate_decompress(d.z.data(), d.z.size(), out.data(), out.size(), &n);
        if (rc != 0 || n != d.orig.size())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, d);
}

void BM_inflate_measure(benchmark::State &state)
{
    const Data &d = dataset((int)state.range(0));
    for (auto _ : state) {
        uint64_t n = 0;
        // The capacity is zero and only the length is kept. The rate still counts the decoded
        // size, so it compares directly with the decoding runs.
        inflate_decompress(d.z.data(), d.z.size(), (unsigned char *)-1, 0, &n);
        benchmark::DoNotOptimize(n);
    }
    finish(state, d);
}

void BM_inflate_plain(benchmark::State &state)
{
    const Data &d = dataset((int)state.range(0));
    Bytes out(d.orig.size());
    for (auto _ : state) {
        uint64_t n = 0;
        inflate_ref_decompress(d.z.data(), d.z.size(), out.data(), out.size(), &n);
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, d);
}

void BM_zlib_uncompress(benchmark::State &state)
{
    const Data &d = dataset((int)state.range(0));
    Bytes out(d.orig.size());
    for (auto _ : state) {
        // uncompress reads n as the capacity and overwrites it with the decoded size, so it is set
        // again for each iteration.
        uLongf n = out.size();
        if (uncompress(out.data(), &n, d.z.data(), d.z.size()) != Z_OK)
            state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out.data());
    }
    finish(state, d);
}

BENCHMARK(BM_inflate_decompress)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib_uncompress)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_inflate_measure)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so this covers only the first three datasets, while the other
// benchmarks run all seven.
BENCHMARK(BM_inflate_plain)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
