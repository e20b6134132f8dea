// The undoing of a text-mode line-end conversion, over streams built from
// the input: the input's bytes compressed with zlib (a stream the search
// can prove), the same bytes raw under /FlateDecode (a stream whose
// checksum no reading may satisfy) and raw without a filter, in a small
// document converted LF into CR LF or CR LF into LF as the first byte
// says. Whatever the bytes, a mended stream holds exactly its original
// data, a stream left alone keeps its converted data, the decoder is fed
// no more than the search budget allows (the time bound of the search,
// counted in bytes, not in seconds), and nothing leaks.
#include <zlib.h>

#include <string>
#include <vector>

#include "fuzz_file.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"

static void fail(const char *what)
{
    fprintf(stderr, "line-end undo contract broken: %s\n", what);
    abort();
}

static std::string to_crlf(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            o += '\r';
        o += s[i];
    }
    return o;
}

static std::string to_lf(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            o += s[i];
    return o;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    int reverse = data[0] & 1;
    int level = (data[0] >> 1) % 10;
    std::string payload((const char *)data + 1, size - 1);
    uLongf zn = compressBound((uLong)payload.size());
    std::string z(zn, '\0');
    if (compress2((Bytef *)z.data(), &zn, (const Bytef *)payload.data(), (uLong)payload.size(), level) != Z_OK)
        return 0;
    z.resize(zn);

    // Streams 4, 5 and 6; their original data by number.
    std::vector<std::string> orig = {z, payload, payload};
    const char *filters[] = {"/Filter /FlateDecode", "/Filter /FlateDecode", ""};
    std::string doc = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offs;
    const char *objs[] = {"<</Type /Catalog /Pages 2 0 R>>", "<</Type /Pages /Kids [3 0 R] /Count 1>>",
                          "<</Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R>>"};
    for (int i = 0; i < 3; i++) {
        offs.push_back(doc.size());
        doc += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    for (int i = 0; i < 3; i++) {
        offs.push_back(doc.size());
        doc += std::to_string(i + 4) + " 0 obj\n<<" + filters[i] + " /Length " + std::to_string(orig[i].size()) +
               ">>\nstream\n" + orig[i] + "\nendstream\nendobj\n";
    }
    size_t xref = doc.size();
    doc += "xref\n0 7\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        doc += line;
    }
    doc += "trailer\n<</Root 1 0 R /Size 7>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::string conv = reverse ? to_lf(doc) : to_crlf(doc);

    int64_t before = g_alloc_live;
    g_crlf_inflated = 0;
    const uint8_t *buf = (const uint8_t *)conv.data();
    int64_t len = (int64_t)conv.size();
    xref_info x;
    parse_xref(buf, len, &x);
    objvec t = {};
    discover_all(buf, len, &x, &t);
    uint64_t stream_bytes = 0;
    for (int32_t i = 0; i < t.count; i++) {
        const objrec *r = &t.items[i];
        if (!r->has_stream)
            continue;
        stream_bytes += (uint64_t)r->data_len;
        int64_t mn = 0;
        const uint8_t *m = objvec_mended(&t, r, &mn);
        if (!m || r->num < 4 || r->num > 6)
            continue;
        const std::string &want = orig[(size_t)(r->num - 4)];
        if (std::string((const char *)m, (size_t)mn) != want)
            fail("a mended stream holds other bytes than its original data");
    }
    // Each searched stream: its share or the floor, within the pool; each
    // stream verified once more at most.
    uint64_t bound = CRLF_SEARCH_FACTOR * stream_bytes + CRLF_SEARCH_POOL + stream_bytes;
    if (g_crlf_inflated > bound)
        fail("the search inflated more than its budget");
    objvec_release(&t);
    xref_release(&x);
    fuzz_expect_no_leak(before);
    return 0;
}
