// Helpers shared by the tests: temporary files, fixtures built from readable
// pieces, the allocation-failure switch, and the independent PDF reader.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

extern "C" {
#include "quarvel.h"
}
#include "error.h"
#include "testing.h"
#include "table.h"
#include "check/check.h"

namespace qt {

inline const uint8_t *B(const std::string &s) { return (const uint8_t *)s.data(); }
inline int64_t L(const std::string &s) { return (int64_t)s.size(); }

// A fresh directory under /tmp, removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/quarvel-test-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Run a shell command, returning its exit status and standard output.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline bool have_qpdf() { return run("command -v qpdf >/dev/null 2>&1") == 0; }

// qpdf --check on a file: true when it reports neither errors nor warnings
// (exit 0); the page count through qpdf --show-npages.
struct QpdfResult {
    bool ok = false;
    int pages = -1;
    std::string output;
};
inline QpdfResult qpdf_check(const std::string &path)
{
    QpdfResult r;
    int st = run("qpdf --check '" + path + "' 2>&1", &r.output);
    r.ok = (st == 0);
    std::string np;
    if (run("qpdf --show-npages '" + path + "' 2>/dev/null", &np) == 0)
        r.pages = atoi(np.c_str());
    return r;
}

#define QV_REQUIRE_QPDF()                                                        \
    do {                                                                         \
        if (!qt::have_qpdf())                                                    \
            GTEST_SKIP() << "qpdf is not installed: independent reading skipped"; \
    } while (0)

// Make the n-th allocation from now fail (1-based); 0 disarms. A failed
// allocation leaves "out of memory" in the error text, which the stages
// read as the call's answer; the entry points clear it when a call
// begins, and so does this for the stages that a test calls directly.
struct AllocFail {
    explicit AllocFail(uint64_t n)
    {
        g_alloc_count = 0;
        g_alloc_fail_at = n;
        g_err[0] = 0;
    }
    ~AllocFail() { g_alloc_fail_at = 0; }
};
// Each test starts as a call of the library does: no error text left by the
// test before it (a failed allocation's "out of memory" holds for the rest of
// its call, and a test that calls the stages directly is one call).
struct FreshCallState : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        g_err[0] = 0;
        g_alloc_fail_at = 0;
    }
};
inline const bool fresh_call_state_listened =
    (::testing::UnitTest::GetInstance()->listeners().Append(new FreshCallState), true);

inline uint64_t count_allocs_reset()
{
    g_alloc_fail_at = 0;
    g_alloc_count = 0;
    return 0;
}

// A PDF built from pieces: objects are appended in order, and xref() writes a
// classic table with the real offsets (or given ones).
struct PdfBuilder {
    std::string data;
    std::vector<std::pair<int, size_t>> offsets;  // object number, offset
    explicit PdfBuilder(const std::string &header = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n") : data(header) {}
    PdfBuilder &raw(const std::string &s)
    {
        data += s;
        return *this;
    }
    PdfBuilder &obj(int num, const std::string &body, int gen = 0)
    {
        offsets.push_back({num, data.size()});
        data += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
        return *this;
    }
    PdfBuilder &stream(int num, const std::string &dict_inner, const std::string &payload)
    {
        offsets.push_back({num, data.size()});
        data += std::to_string(num) + " 0 obj\n<<" + dict_inner + " /Length " + std::to_string(payload.size()) +
                ">>\nstream\n" + payload + "\nendstream\nendobj\n";
        return *this;
    }
    // Classic xref table over 0..max, trailer and startxref.
    PdfBuilder &xref_trailer(const std::string &trailer_inner)
    {
        int maxn = 0;
        for (auto &o : offsets)
            maxn = std::max(maxn, o.first);
        size_t xoff = data.size();
        data += "xref\n0 " + std::to_string(maxn + 1) + "\n";
        for (int n = 0; n <= maxn; n++) {
            long off = -1;
            for (auto &o : offsets)
                if (o.first == n)
                    off = (long)o.second;
            char line[32];
            if (off < 0)
                snprintf(line, sizeof line, "%010d %05d f \n", 0, n == 0 ? 65535 : 0);
            else
                snprintf(line, sizeof line, "%010ld %05d n \n", off, 0);
            data += line;
        }
        data += "trailer\n<<" + trailer_inner + " /Size " + std::to_string(maxn + 1) + ">>\nstartxref\n" +
                std::to_string(xoff) + "\n%%EOF\n";
        return *this;
    }
};

// The smallest sound document: catalog 1, pages 2, one page 3.
inline std::string minimal_pdf()
{
    PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
        .xref_trailer("/Root 1 0 R");
    return b.data;
}

// qpdf's own walk of the page tree (qpdf --show-pages): the number of pages
// it finds, not the /Count the file claims; -1 when qpdf gives up on the
// tree. Warnings (exit 3) are no failure.
inline int qpdf_walked_pages(const std::string &path)
{
    std::string out;
    int st = run("qpdf --show-pages '" + path + "' 2>/dev/null", &out);
    if (st != 0 && st != 3)
        return -1;
    int n = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("page ", 0) == 0)
            n++;
    return n;
}

// s compressed by zlib (a zlib stream, as /FlateDecode holds it).
inline std::string zcompress(const std::string &s, int level = 6)
{
    uLongf n = compressBound((uLong)s.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2((Bytef *)&out[0], &n, (const Bytef *)s.data(), (uLong)s.size(), level), Z_OK);
    out.resize(n);
    return out;
}

// The dictionary byte step of the checker over a table of the given
// records, after `prefill` issues already taken: the issues it adds.
inline std::vector<std::string> dict_scan(const std::string &bytes, const std::vector<objrec> &recs, int prefill = 0)
{
    objvec t{};
    for (const objrec &r : recs)
        objvec_push(&t, &r);
    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    for (int i = 0; i < prefill; i++)
        issue_add(&il, "earlier %d", i);
    check_dict_bytes(B(bytes), L(bytes), &t, &il);
    objvec_release(&t);
    return std::vector<std::string>(texts + prefill, texts + il.count);
}

}  // namespace qt
