// quarvel_check on a large generated document: 50,000 pages, each with an
// uncompressed content stream of about 2 KB full of numbers (which the
// reference scan must jump over), and references from every page to its
// parent, its content and the shared font: over 100 MB and 100,000
// objects. Beside it, the reference scan alone with its indexes and with
// the plain walks on small documents, whose cost grows with the square of
// the size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include "quarvel.h"
}
#include "quarvel.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "check/check.h"

namespace {

// A sound classic document with the given number of pages.
std::string make_doc(int pages, int content_lines)
{
    std::string s = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<long> off;
    auto obj = [&](int num, const std::string &body) {
        if ((int)off.size() <= num)
            off.resize(num + 1, -1);
        off[num] = (long)s.size();
        s += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    int font = 3 + 2 * pages;
    obj(1, "<</Type /Catalog /Pages 2 0 R>>");
    std::string kids;
    for (int i = 0; i < pages; i++)
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    obj(2, "<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + ">>");
    char line[128];
    for (int i = 0; i < pages; i++) {
        int page = 3 + 2 * i, content = page + 1;
        obj(page, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                      " 0 R /Resources <</Font <</F1 " + std::to_string(font) + " 0 R>>>>>>");
        std::string data;
        for (int l = 0; l < content_lines; l++) {
            snprintf(line, sizeof line, "BT /F1 12 Tf 72 %d Td (Line %d of page %d, see 12 0 R) Tj ET\n", 760 - l * 12,
                     l, i);
            data += line;
        }
        obj(content, "<</Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream");
    }
    obj(font, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>");
    long x = (long)s.size();
    s += "xref\n0 " + std::to_string(off.size()) + "\n";
    for (size_t n = 0; n < off.size(); n++) {
        snprintf(line, sizeof line, "%010ld %05d %c \n", n == 0 || off[n] < 0 ? 0L : off[n], n == 0 ? 65535 : 0,
                 n == 0 || off[n] < 0 ? 'f' : 'n');
        s += line;
    }
    s += "trailer\n<</Size " + std::to_string(off.size()) + " /Root 1 0 R>>\nstartxref\n" + std::to_string(x) +
         "\n%%EOF\n";
    return s;
}

struct BigFile {
    std::string dir, path;
    int64_t size = 0;
    BigFile()
    {
        char tmpl[] = "/tmp/quarvel-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/big.pdf";
        std::string doc = make_doc(50000, 34);
        size = (int64_t)doc.size();
        FILE *f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(doc.data(), 1, doc.size(), f);
            fclose(f);
        }
    }
    ~BigFile()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

BigFile &big()
{
    static BigFile f;
    return f;
}

void BM_CheckLarge(benchmark::State &state)
{
    BigFile &f = big();
    std::string r;
    for (auto _ : state) {
        r = quarvel_check(f.path.c_str());
        benchmark::DoNotOptimize(r.data());
    }
    if (r.find("\"valid\":true") == std::string::npos || r.find("\"objects\":100003") == std::string::npos)
        state.SkipWithError(("unexpected report: " + r.substr(0, 200)).c_str());
    state.SetBytesProcessed(state.iterations() * f.size);
    state.counters["MB"] = (double)f.size / 1e6;
}
BENCHMARK(BM_CheckLarge)->Unit(benchmark::kSecond)->Iterations(3);

// The reference scan alone over a discovered table, indexes or walks.
void ref_scan(benchmark::State &state, int literal)
{
    std::string doc = make_doc((int)state.range(0), 30);
    const uint8_t *buf = (const uint8_t *)doc.data();
    int64_t len = (int64_t)doc.size();
    xref_info x;
    objvec t{};
    parse_xref(buf, len, &x);
    discover_all(buf, len, &x, &t);
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    g_check_literal = literal;
    for (auto _ : state) {
        issue_list il{texts, 0};
        check_ref_scan(buf, len, &t, &x, &il);
        benchmark::DoNotOptimize(il.count);
    }
    g_check_literal = 0;
    state.SetBytesProcessed(state.iterations() * len);
    state.counters["objects"] = t.count;
    objvec_release(&t);
    xref_release(&x);
}

void BM_RefScanIndexed(benchmark::State &state) { ref_scan(state, 0); }
void BM_RefScanWalk(benchmark::State &state) { ref_scan(state, 1); }
BENCHMARK(BM_RefScanIndexed)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefScanWalk)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
