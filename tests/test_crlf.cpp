// Transfer damage: files whose line ends a text-mode channel converted
// (every LF not after a CR into CR LF, or every CR LF into LF) come back
// with each stream's original bytes where the count of line ends or a
// Flate checksum decides, and stay as measured where nothing decides.
// Fixtures are built here with zlib; the corpus files are converted in the
// test and their repairs compared stream by stream with the repairs of the
// originals.
#include <map>
#include <random>

#include "testutil.h"
#include "corpus_files.h"
#include "discover/discover.h"
#include "../src/inflate/inflate.h"

namespace {

// Every LF that does not follow a CR becomes CR LF.
std::string to_crlf(const std::string &s)
{
    std::string o;
    o.reserve(s.size() + s.size() / 16);
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            o += '\r';
        o += s[i];
    }
    return o;
}

// Every CR LF becomes LF.
std::string to_lf(const std::string &s)
{
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            o += s[i];
    return o;
}

std::string deflate(const std::string &s)
{
    uLongf n = compressBound((uLong)s.size());
    std::string o(n, '\0');
    EXPECT_EQ(compress2((Bytef *)o.data(), &n, (const Bytef *)s.data(), (uLong)s.size(), 6), Z_OK);
    o.resize(n);
    return o;
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t k = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        k++;
    return k;
}

// Payload bytes that compress poorly (so the compressed data hold every byte
// value), of n bytes, from a seed.
std::string noisy(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i % 7 == 0 ? 'a' + rng() % 4 : rng() & 0xff);
    return s;
}

// The compressed form of a noisy payload of n bytes whose bytes satisfy
// want, the first seed from start that gives one.
template <class Pred>
std::string compressed_where(size_t n, uint32_t start, Pred want)
{
    for (uint32_t seed = start; seed < start + 20000; seed++) {
        std::string z = deflate(noisy(n, seed));
        if (want(z))
            return z;
    }
    ADD_FAILURE() << "no payload found";
    return deflate(noisy(n, start));
}

// The stream data of each stream object of a repaired file, by number. The
// writer gives every stream a direct /Length.
std::map<long, std::string> stream_data(const std::string &pdf)
{
    std::map<long, std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t h = pdf.find(" obj\n", pos);
        if (h == std::string::npos)
            break;
        size_t b = h;
        while (b > 0 && pdf[b - 1] != '\n')
            b--;
        long num = atol(pdf.c_str() + b);
        size_t e = pdf.find("endobj\n", h);
        size_t s = pdf.find("stream\n", h);
        if (s == std::string::npos || (e != std::string::npos && e < s)) {
            pos = h + 5;
            continue;
        }
        size_t l = pdf.rfind("/Length ", s);
        if (l == std::string::npos || l < h) {
            pos = s + 7;
            continue;
        }
        size_t n = (size_t)atol(pdf.c_str() + l + 8);
        out[num] = pdf.substr(s + 7, n);
        pos = s + 7 + n;
    }
    return out;
}

// Repair a file given as bytes; the output bytes, or "" when refused.
std::string repair(const qt::TempDir &dir, const std::string &in, const std::string &tag)
{
    std::string ip = dir.file(tag + "-in.pdf"), op = dir.file(tag + "-out.pdf");
    qt::write_file(ip, in);
    quarvel_init();
    int ok = quarvel_fix(ip.c_str(), op.c_str());
    quarvel_cleanup();
    return ok ? qt::read_file(op) : std::string();
}

struct Stream {
    std::string filter;  // the dictionary's /Filter entry ("" for none)
    std::string data;
};

// A one-page document whose page draws each stream as a form (streams from
// object 4 on); the content stream is the first.
std::string document(const std::vector<Stream> &streams)
{
    qt::PdfBuilder b;
    std::string xobj;
    for (size_t i = 1; i < streams.size(); i++)
        xobj += "/X" + std::to_string(i) + " " + std::to_string(4 + i) + " 0 R";
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources <</XObject <<" +
                    xobj + ">>>>>>");
    for (size_t i = 0; i < streams.size(); i++) {
        std::string d = i ? "/Type /XObject /Subtype /Form /BBox [0 0 1 1]" : "";
        if (!streams[i].filter.empty())
            d += " /Filter " + streams[i].filter;
        b.stream(4 + (int)i, d, streams[i].data);
    }
    b.xref_trailer("/Root 1 0 R");
    return b.data;
}

// The repair of the converted document gives each stream the bytes it had
// in the original (expect_same), or the bytes as measured in the converted
// file (the CR LF pairs left in).
struct Case {
    const char *name;
    std::vector<Stream> streams;
    std::vector<bool> expect_same;
    bool reverse;  // CR LF into LF, not LF into CR LF
};

std::vector<Case> cases()
{
    auto has_lf_no_pair = [](const std::string &z) { return count_of(z, "\n") >= 3 && count_of(z, "\r\n") == 0; };
    auto own_pairs = [](size_t k) {
        return [k](const std::string &z) { return count_of(z, "\r\n") == k && count_of(z, "\n") > k + 2; };
    };
    auto ends_cr = [](const std::string &z) { return z.back() == '\r' && count_of(z, "\r\n") == 0; };
    std::string plain = compressed_where(3000, 1, has_lf_no_pair);
    std::string one_pair = compressed_where(3000, 100, own_pairs(1));
    std::string two_pairs = compressed_where(5000, 500, own_pairs(2));
    std::string cr_last = compressed_where(2000, 900, ends_cr);
    std::string dct = one_pair; // any bytes: no checksum is read for them
    std::string content = "q\n1 0 0 1 0 0 cm\r\n/X1 Do\nQ\n";
    std::vector<Case> v;
    v.push_back({"count decides every stream",
                 {{"/FlateDecode", deflate(content)}, {"/FlateDecode", plain}, {"", "0 0 m\n1 1 l\nS\n"}},
                 {true, true, true},
                 false});
    v.push_back({"one pair of the data's own: the checksum chooses",
                 {{"/FlateDecode", deflate(content)}, {"/FlateDecode", one_pair}, {"/FlateDecode", plain}},
                 {true, true, true},
                 false});
    v.push_back({"two pairs of the data's own, in an array of filters",
                 {{"/FlateDecode", deflate(content)}, {"[/FlateDecode]", two_pairs}, {"/FlateDecode", plain}},
                 {true, true, true},
                 false});
    v.push_back({"data ending in CR before the converted end of line",
                 {{"/FlateDecode", deflate(content)}, {"/FlateDecode", cr_last}, {"/FlateDecode", plain}},
                 {true, true, true},
                 false});
    v.push_back({"no checksum: a DCT image with pairs of its own stays",
                 {{"/FlateDecode", deflate(content)}, {"/DCTDecode", dct}, {"/FlateDecode", plain}},
                 {true, false, true},
                 false});
    v.push_back({"no Flate data ending in CR before the end of line: no checksum proves a mend, they stay",
                 {{"/FlateDecode", deflate(content)}, {"/FlateDecode", std::string("\x08\x09\0\xbb\xbb %\r", 8)},
                  {"/FlateDecode", plain}},
                 {true, true, true},
                 false});
    v.push_back({"CR LF into LF: lost CRs put back where the checksum proves them",
                 {{"/FlateDecode", deflate(content)}, {"/FlateDecode", one_pair}, {"/FlateDecode", two_pairs}},
                 {true, true, true},
                 true});
    return v;
}

TEST(CrlfUndo, ConvertedFixturesComeBackAsTheOriginals)
{
    qt::TempDir dir;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        std::string orig = document(c.streams);
        std::string conv = c.reverse ? to_lf(orig) : to_crlf(orig);
        ASSERT_NE(conv, orig);
        std::map<long, std::string> want = stream_data(repair(dir, orig, "o"));
        std::map<long, std::string> got = stream_data(repair(dir, conv, "c"));
        ASSERT_EQ(want.size(), c.streams.size());
        ASSERT_EQ(got.size(), c.streams.size());
        for (size_t i = 0; i < c.streams.size(); i++) {
            long num = 4 + (long)i;
            SCOPED_TRACE("stream " + std::to_string(num));
            EXPECT_EQ(want[num], c.streams[i].data);
            const std::string &w = c.expect_same[i] ? c.streams[i].data
                                   : c.reverse          ? to_lf(c.streams[i].data)
                                                        : to_crlf(c.streams[i].data);
            EXPECT_TRUE(got[num] == w) << "size " << got[num].size() << ", want " << w.size() << ", first difference at "
                                       << std::mismatch(w.begin(), w.end(), got[num].begin(), got[num].end()).first -
                                              w.begin();
        }
    }
}

// Files that are not converted keep their streams as today: a valid file
// whose streams hold CR LF pairs and match their /Length, a file with one
// stream of wrong /Length (LF line ends elsewhere), and a file whose line
// ends are all CR LF with one stream of wrong length.
TEST(CrlfUndo, OtherFilesAreLeftAlone)
{
    qt::TempDir dir;
    std::string one_pair = compressed_where(20000, 300, [](const std::string &z) {
        return count_of(z, "\r\n") >= 1 && count_of(z, "\n") > 3;
    });
    std::string content = "q\r\n1 0 0 1 0 0 cm\r\nQ\r\n";
    {
        SCOPED_TRACE("valid file with pairs in its streams");
        std::string doc = document({{"/FlateDecode", deflate(content)}, {"/FlateDecode", one_pair}});
        auto got = stream_data(repair(dir, doc, "v"));
        EXPECT_EQ(got[5], one_pair);
    }
    {
        SCOPED_TRACE("one stream of wrong length among LF line ends");
        // The stream's data gain CR before each LF, the rest of the file
        // keeps its LFs.
        std::string damaged = to_crlf(one_pair);
        std::string doc = document({{"/FlateDecode", deflate(content)}, {"/FlateDecode", one_pair}});
        size_t at = doc.find(one_pair);
        doc.replace(at, one_pair.size(), damaged);
        auto got = stream_data(repair(dir, doc, "w"));
        EXPECT_EQ(got[5], damaged);
    }
    {
        SCOPED_TRACE("line ends all CR LF, one stream of wrong length, offsets right");
        std::string z = compressed_where(3000, 1, [](const std::string &z) {
            return count_of(z, "\n") >= 3 && count_of(z, "\r\n") == 0;
        });
        std::string damaged = to_crlf(z);
        std::vector<std::string> objs = {
            "<</Type /Catalog /Pages 2 0 R>>",
            "<</Type /Pages /Kids [3 0 R] /Count 1>>",
            "<</Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents 4 0 R /Resources <<>>>>",
            "<</Filter /FlateDecode /Length " + std::to_string(z.size()) + ">>stream\r\n" + damaged + "\r\nendstream",
        };
        std::string doc = "%PDF-1.4\r\n%\xE2\xE3\xCF\xD3\r\n";
        std::vector<size_t> offs;
        for (size_t i = 0; i < objs.size(); i++) {
            offs.push_back(doc.size());
            doc += std::to_string(i + 1) + " 0 obj\r\n" + objs[i] + "\r\nendobj\r\n";
        }
        size_t xref = doc.size();
        doc += "xref\r\n0 5\r\n0000000000 65535 f\r\n";
        for (size_t o : offs) {
            char line[32];
            snprintf(line, sizeof line, "%010zu 00000 n\r\n", o);
            doc += line;
        }
        doc += "trailer\r\n<</Root 1 0 R /Size 5>>\r\nstartxref\r\n" + std::to_string(xref) + "\r\n%%EOF\r\n";
        auto got = stream_data(repair(dir, doc, "x"));
        EXPECT_EQ(got[4], damaged);
    }
}

// The search is bounded: every byte it inflates is counted, and a stream
// whose data hold more pairs of their own than the search may choose, or
// whose checksum no reading satisfies, costs at most the budget and stays
// as measured.
TEST(CrlfUndo, SearchStaysWithinItsBudget)
{
    qt::TempDir dir;
    std::string many = compressed_where(300000, 700, [](const std::string &z) {
        return count_of(z, "\r\n") >= 3 && count_of(z, "\n") > 10;
    });
    // A wrong checksum: no reading can be proved.
    std::string bad = many;
    bad[bad.size() - 1] ^= 0x55;
    std::string content = deflate("q\nQ\n");
    std::string doc = document({{"/FlateDecode", content}, {"/FlateDecode", bad}});
    std::string conv = to_crlf(doc);
    g_crlf_inflated = 0;
    auto got = stream_data(repair(dir, conv, "b"));
    EXPECT_EQ(got[5], to_crlf(bad));
    EXPECT_EQ(got[4], content);
    // The stream's own share, or the floor of a short stream; and one
    // verification of the content stream at most.
    uint64_t n = to_crlf(bad).size();
    uint64_t bound = std::max<uint64_t>(CRLF_SEARCH_FACTOR * n, CRLF_SEARCH_UNIT) + to_crlf(content).size();
    EXPECT_GT(g_crlf_inflated, 0u);
    EXPECT_LE(g_crlf_inflated, bound);
}

// The decoder's own account of a stream: where its compressed data end,
// and whether they end normally.
TEST(CrlfUndo, ProbeTellsWhereTheDataEnd)
{
    std::string z = deflate(noisy(5000, 3));
    std::string out(20000, '\0');
    uint64_t got = 0, used = 0, stored = 0;
    unsigned char *o = (unsigned char *)out.data();
    EXPECT_EQ(inflate_probe(qt::B(z), z.size(), o, out.size(), &got, &used, &stored), INFLATE_END);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(used, z.size() - 4);  // the Adler-32 follows
    EXPECT_EQ(stored, 0u);
    std::string cut = z.substr(0, z.size() / 2);
    EXPECT_EQ(inflate_probe(qt::B(cut), cut.size(), o, out.size(), &got, &used, &stored), INFLATE_SHORT);
    EXPECT_EQ(inflate_probe(qt::B(z), z.size(), o, 100, &got, &used, &stored), INFLATE_FULL);
    // A format error: block type 3 right after the header.
    std::string bad = std::string("\x78\x9c\x07", 3) + std::string(8, '\0');
    EXPECT_EQ(inflate_probe(qt::B(bad), bad.size(), o, out.size(), &got, &used, &stored), INFLATE_BROKEN);
    // Level 0: stored blocks, counted.
    uLongf n = 6000;
    std::string st(n, '\0');
    std::string raw = noisy(5000, 4);
    ASSERT_EQ(compress2((Bytef *)st.data(), &n, qt::B(raw), raw.size(), 0), Z_OK);
    st.resize(n);
    EXPECT_EQ(inflate_probe(qt::B(st), st.size(), o, out.size(), &got, &used, &stored), INFLATE_END);
    EXPECT_EQ(stored, 5000u);
    EXPECT_EQ(used, st.size() - 4);
}

}  // namespace

namespace {

struct found_stream {
    std::string data;
    bool mended;
    bool operator==(const found_stream &o) const { return data == o.data && mended == o.mended; }
};

// The data of the streams of a file (those that measure their declared
// /Length when only_sound), by object number (the first record of each
// number), as discovery finds them; mended data where it mended them.
std::map<int64_t, found_stream> file_streams(const std::string &file, bool only_sound)
{
    std::map<int64_t, found_stream> out;
    const uint8_t *buf = qt::B(file);
    int64_t len = qt::L(file);
    xref_info x;
    parse_xref(buf, len, &x);
    objvec t = {};
    discover_all(buf, len, &x, &t);
    for (int32_t i = 0; i < t.count; i++) {
        const objrec *r = &t.items[i];
        if (!r->has_stream || r->in_objstm || out.count(r->num) || objvec_find(&t, r->num) != i)
            continue;
        if (only_sound && (r->bad_length || r->truncated))
            continue;
        int64_t mn = 0;
        const uint8_t *m = objvec_mended(&t, r, &mn);
        out[r->num] = {m ? std::string((const char *)m, (size_t)mn)
                         : file.substr((size_t)r->data_off, (size_t)r->data_len),
                       m != nullptr};
    }
    objvec_release(&t);
    xref_release(&x);
    return out;
}

}  // namespace

// Each corpus file converted LF into CR LF: a stream that comes back
// mended holds exactly the bytes it had in the original, wherever the
// original measured its declared length; the files that no conversion
// changes are read as before, nothing mended. The share of files whose
// every such stream comes back is reported (the page images are compared
// by crlf_pixels.py).
TEST(CrlfUndo, ConvertedCorpusFilesComeBack)
{
    std::vector<std::string> files = corpus_files();
    if (files.empty())
        GTEST_SKIP() << "no corpus";
    int with_streams = 0, back = 0, mended = 0;
    for (const std::string &rel : files) {
        std::string orig = qt::read_file(corpus_dir() + "/" + rel);
        std::string conv = to_crlf(orig);
        auto want = file_streams(orig, true);
        if (conv == orig) {
            auto again = file_streams(conv, false);
            for (auto &[num, f] : again)
                EXPECT_FALSE(f.mended) << rel << " object " << num;
            continue;
        }
        if (want.empty())
            continue;
        with_streams++;
        auto got = file_streams(conv, false);
        bool all = true;
        for (auto &[num, f] : want) {
            auto it = got.find(num);
            bool same = it != got.end() && it->second.data == f.data;
            if (it != got.end() && it->second.mended) {
                mended++;
                EXPECT_TRUE(same) << rel << " object " << num << ": mended into other bytes than the original's";
            }
            all = all && same;
        }
        back += all;
    }
    EXPECT_GT(mended, 0);
    printf("%d of %d converted files with sound streams come back whole; %d streams mended\n", back, with_streams,
           mended);
}

// The checker reads the members of a converted file's object streams as
// the repair does: from the mended data. Other streams it leaves as
// measured, so its report of the file is that of the damage.
TEST(CrlfUndo, CheckerReadsMendedObjectStreams)
{
    qt::TempDir dir;
    std::string m5 = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>>\n";
    std::string m6 = "<</Producer (line\nends)>>\n";
    std::string objstm;
    // An object stream whose compressed form holds LFs and no CR LF: a
    // third member of noise, as hex, that compresses poorly.
    for (uint32_t seed = 1; seed < 5000; seed++) {
        std::string n = noisy(3000, seed);
        std::string hex;
        for (unsigned char ch : n) {
            static const char *d = "0123456789ABCDEF";
            hex += d[ch >> 4];
            hex += d[ch & 15];
        }
        std::string m7 = "<</Noise <" + hex + ">>>";
        std::string idx = "5 0 6 " + std::to_string(m5.size()) + " 7 " + std::to_string(m5.size() + m6.size()) + " ";
        idx += std::string(32 - idx.size(), ' ');
        std::string plain = idx + m5 + m6 + m7;
        std::string z = deflate(plain);
        if (count_of(z, "\n") >= 2 && count_of(z, "\r\n") == 0) {
            objstm = z;
            break;
        }
    }
    ASSERT_FALSE(objstm.empty());
    std::string doc = document({{"/FlateDecode", deflate("q\nQ\n")},
                                {"/FlateDecode", compressed_where(2000, 1, [](const std::string &z) {
                                     return count_of(z, "\n") >= 2 && count_of(z, "\r\n") == 0;
                                 })}});
    // The object stream goes in as object 9, before the table.
    size_t x = doc.find("xref\n");
    std::string os = "9 0 obj\n<</Type /ObjStm /N 3 /First 32 /Filter /FlateDecode /Length " +
                     std::to_string(objstm.size()) + ">>\nstream\n" + objstm + "\nendstream\nendobj\n";
    doc.insert(x, os);
    std::string conv = to_crlf(doc);
    std::string po = dir.file("o.pdf"), pc = dir.file("c.pdf");
    qt::write_file(po, doc);
    qt::write_file(pc, conv);
    auto objects = [](const char *json) {
        const char *p = strstr(json, "\"objects\":");
        return p ? atoi(p + 10) : -1;
    };
    int want = objects(quarvel_check(po.c_str()));
    int got = objects(quarvel_check(pc.c_str()));
    EXPECT_GT(want, 0);
    EXPECT_EQ(got, want) << "the members of the converted object stream are found";
    std::string report = quarvel_check(pc.c_str());
    EXPECT_NE(report.find("wrong /Length"), std::string::npos) << report;
}
