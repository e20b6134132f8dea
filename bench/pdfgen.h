/* Generators of large and hostile PDF files for the benchmarks.
 *
 * Two document layouts, both valid PDF when intact (qpdf --check passes):
 *  - classic: every object in the body, a classic "xref" table and trailer;
 *  - compact: dictionaries packed 100 to a compressed object stream, the
 *    streams as plain objects, and a cross-reference stream at the end.
 * A document has pages with a compressed content stream, two link
 * annotations, a shared font and, on every fourth page, a compressed image
 * of 18 to 115 KiB. Pages hang under leaf nodes of 100 pages each.
 *
 * Damage applied while writing: offsets shifted (a stray block after the
 * header that the cross-reference entries do not count, while startxref
 * still finds the table), tail cut off (the last 3% of the
 * bytes, the xref and trailer with them), no startxref.
 *
 * Pathological shapes, sized by a unit count so that two sizes 10x apart
 * show whether a phase is linear: headers without "endobj", streams
 * without "endstream", one object stream with many members, a classic
 * table with millions of entries, deeply nested dictionaries.
 *
 * Bench code, not library code: std containers and stdio are fine here.
 */
#ifndef QV_BENCH_PDFGEN_H
#define QV_BENCH_PDFGEN_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zlib.h>

namespace pdfgen {

/* Output: buffered into memory, flushed to a file when one is given.
 * skew counts bytes that the offsets written into the file leave out. */
struct Sink {
    FILE *f = nullptr;
    std::vector<uint8_t> buf;
    uint64_t flushed = 0;
    uint64_t skew = 0;

    uint64_t phys() const { return flushed + buf.size(); }
    uint64_t off() const { return phys() - skew; }
    void put(const void *p, size_t n)
    {
        const uint8_t *b = (const uint8_t *)p;
        buf.insert(buf.end(), b, b + n);
        if (f && buf.size() >= (8u << 20))
            flush();
    }
    void puts(const char *s) { put(s, strlen(s)); }
    void puts(const std::string &s) { put(s.data(), s.size()); }
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[4096];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n >= (int)sizeof tmp) {
            std::string big((size_t)n + 1, '\0');
            va_start(ap, fmt);
            vsnprintf(&big[0], big.size(), fmt, ap);
            va_end(ap);
            put(big.data(), (size_t)n);
        } else if (n > 0) {
            put(tmp, (size_t)n);
        }
    }
    void flush()
    {
        if (f && !buf.empty()) {
            fwrite(buf.data(), 1, buf.size(), f);
            flushed += buf.size();
            buf.clear();
        }
    }
    /* Keep only the first n physical bytes. */
    void cut(uint64_t n)
    {
        if (!f) {
            if (n < buf.size())
                buf.resize(n);
            return;
        }
        flush();
        fflush(f);
        if (ftruncate(fileno(f), (off_t)n) == 0)
            flushed = n;
    }
};

static inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
static inline std::string fmt(const char *f, ...)
{
    char tmp[1024];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(tmp, sizeof tmp, f, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    if (n < (int)sizeof tmp)
        return std::string(tmp, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    va_start(ap, f);
    vsnprintf(&big[0], big.size(), f, ap);
    va_end(ap);
    big.resize((size_t)n);
    return big;
}

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint64_t below(uint64_t n) { return next() % n; }
    void fill(uint8_t *p, size_t n)
    {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v = next();
            memcpy(p + i, &v, 8);
        }
        if (i < n) {
            uint64_t v = next();
            memcpy(p + i, &v, n - i);
        }
    }
};

static inline std::string deflate(const std::string &in, int level = 6)
{
    uLongf cap = compressBound((uLong)in.size());
    std::string out(cap, '\0');
    if (compress2((Bytef *)&out[0], &cap, (const Bytef *)in.data(), (uLong)in.size(), level) != Z_OK)
        return std::string();
    out.resize(cap);
    return out;
}

/* ---- Documents ---------------------------------------------------------- */

enum Damage { DMG_NONE, DMG_SHIFT, DMG_CUT, DMG_NOSTARTXREF };

struct DocOpts {
    int compact = 0;
    uint64_t target = 10u << 20;  /* bytes, approximately */
    Damage damage = DMG_NONE;
    uint64_t seed = 1;
    int image_every = 4;          /* a page in this many has an image; 0: none */
};

/* Where each object went: type 1 at an offset, or type 2 inside an
 * object stream at an index. */
struct XEntry {
    uint8_t type = 0;
    uint64_t a = 0;
    uint32_t b = 0;
};

struct DocWriter {
    Sink &out;
    const DocOpts &o;
    std::vector<XEntry> x;
    uint64_t next = 1;
    /* pending members of the open object stream (compact layout) */
    std::vector<uint64_t> pend_num;
    std::string pend_text;
    std::vector<uint64_t> pend_off;

    DocWriter(Sink &s, const DocOpts &opts) : out(s), o(opts) {}

    uint64_t alloc() { return next++; }
    void mark(uint64_t num, uint8_t type, uint64_t a, uint32_t b)
    {
        if (x.size() <= num)
            x.resize(num + 1);
        x[num].type = type;
        x[num].a = a;
        x[num].b = b;
    }
    void plain(uint64_t num, const std::string &body)
    {
        mark(num, 1, out.off(), 0);
        out.printf("%llu 0 obj\n", (unsigned long long)num);
        out.puts(body);
        out.puts("\nendobj\n");
    }
    /* A dictionary object: packed into an object stream when compact. */
    void dict(uint64_t num, const std::string &body)
    {
        if (!o.compact) {
            plain(num, body);
            return;
        }
        pend_num.push_back(num);
        pend_off.push_back(pend_text.size());
        pend_text += body;
        pend_text += '\n';
        if (pend_num.size() >= 100)
            flush_objstm();
    }
    void stream(uint64_t num, const std::string &dict_keys, const void *data, size_t n,
                uint64_t len_obj = 0)
    {
        mark(num, 1, out.off(), 0);
        if (len_obj)
            out.printf("%llu 0 obj\n<<%s/Length %llu 0 R>>\nstream\n", (unsigned long long)num,
                       dict_keys.c_str(), (unsigned long long)len_obj);
        else
            out.printf("%llu 0 obj\n<<%s/Length %zu>>\nstream\n", (unsigned long long)num,
                       dict_keys.c_str(), n);
        out.put(data, n);
        out.puts("\nendstream\nendobj\n");
    }
    void flush_objstm()
    {
        if (pend_num.empty())
            return;
        uint64_t num = alloc();
        std::string index;
        for (size_t k = 0; k < pend_num.size(); k++) {
            index += fmt("%llu %llu ", (unsigned long long)pend_num[k], (unsigned long long)pend_off[k]);
            mark(pend_num[k], 2, num, (uint32_t)k);
        }
        index += '\n';
        std::string raw = index + pend_text;
        std::string z = deflate(raw);
        stream(num, fmt("/Type/ObjStm/N %zu/First %zu/Filter/FlateDecode", pend_num.size(), index.size()),
               z.data(), z.size());
        pend_num.clear();
        pend_off.clear();
        pend_text.clear();
    }
};

static inline std::string content_text(Rng &r, uint64_t page)
{
    std::string t;
    int lines = 40 + (int)r.below(40);
    for (int k = 0; k < lines; k++)
        t += fmt("BT /F1 11 Tf 72 %d Td (Page %llu line %d: the quick brown fox %llu jumps over the lazy dog) Tj ET\n",
                 760 - k * 9, (unsigned long long)page, k, (unsigned long long)r.below(100000));
    t += "0.5 w 72 72 m 540 72 l S\n";
    return t;
}

/* Write a whole document of about o.target bytes. Returns the page count. */
static inline uint64_t gen_document(Sink &out, const DocOpts &o)
{
    Rng r(o.seed);
    DocWriter w(out, o);
    out.puts(o.compact ? "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n" : "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    if (o.damage == DMG_SHIFT) {
        /* Bytes that the table does not know about: every offset after
         * them is 48 bytes short. */
        const char junk[] = "% a stray block that shifts every offset ......\n";
        out.put(junk, sizeof junk - 1);
        out.skew += sizeof junk - 1;
    }
    uint64_t catalog = w.alloc(), root = w.alloc(), font = w.alloc(), info = w.alloc();
    w.dict(catalog, fmt("<</Type/Catalog/Pages %llu 0 R>>", (unsigned long long)root));
    w.dict(font, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding/WinAnsiEncoding>>");
    w.dict(info, "<</Producer (quarvel bench generator)/Title (Benchmark document)/CreationDate (D:20260101000000Z)>>");

    /* A few hundred content streams, compressed once and reused. */
    std::vector<std::string> contents;
    for (int k = 0; k < 256; k++)
        contents.push_back(deflate(content_text(r, (uint64_t)k)));
    /* Images: 64 RGB pictures of 256 pixels by 32 to 200 rows, noise
     * over a gradient (deflate keeps about three quarters), compressed
     * once and reused. */
    struct Image {
        int rows;
        std::string z;
    };
    std::vector<Image> images;
    if (o.image_every > 0) {
        for (int k = 0; k < 64; k++) {
            Image im;
            im.rows = 32 + (int)r.below(169);
            std::string raw((size_t)im.rows * 768, '\0');
            for (size_t b = 0; b < raw.size(); b++)
                raw[b] = (char)(((b / 768) & 0x7f) + (r.next() >> 58));
            im.z = deflate(raw, 1);
            images.push_back(im);
        }
    }

    std::vector<uint64_t> leaves, kids;
    uint64_t leaf = 0, pages = 0;
    /* Room kept for the page tree, the xref and the trailer at the end. */
    uint64_t reserve = o.compact ? 64 * 1024 : 64 * 1024;
    while (out.phys() + reserve < o.target || pages == 0) {
        if (pages % 100 == 0) {
            leaf = w.alloc();
            leaves.push_back(leaf);
            kids.clear();
        }
        uint64_t page = w.alloc(), content = w.alloc(), a1 = w.alloc(), a2 = w.alloc();
        uint64_t image = (o.image_every > 0 && pages % (uint64_t)o.image_every == 0) ? w.alloc() : 0;
        uint64_t lenobj = (!o.compact && pages % 16 == 5) ? w.alloc() : 0;

        const std::string &c = contents[r.below(contents.size())];
        w.stream(content, "/Filter/FlateDecode", c.data(), c.size(), lenobj);
        if (lenobj)
            w.plain(lenobj, fmt("%zu", c.size()));
        if (image) {
            const Image &im = images[r.below(images.size())];
            w.stream(image,
                     fmt("/Type/XObject/Subtype/Image/Width 256/Height %d/ColorSpace/DeviceRGB/BitsPerComponent 8/Filter/FlateDecode",
                         im.rows),
                     im.z.data(), im.z.size());
        }
        for (int k = 0; k < 2; k++)
            w.dict(k ? a2 : a1,
                   fmt("<</Type/Annot/Subtype/Link/Rect [%d 100 %d 120]/Border [0 0 0]/A <</S/URI/URI (https://example.org/p%llu/%d)>>>>",
                       72 + k * 200, 200 + k * 200, (unsigned long long)pages, k));
        std::string res = image ? fmt("<</Font <</F1 %llu 0 R>>/XObject <</Im1 %llu 0 R>>/ProcSet [/PDF/Text/ImageC]>>",
                                      (unsigned long long)font, (unsigned long long)image)
                                : fmt("<</Font <</F1 %llu 0 R>>/ProcSet [/PDF/Text]>>", (unsigned long long)font);
        w.dict(page, fmt("<</Type/Page/Parent %llu 0 R/MediaBox [0 0 612 792]/Resources %s/Contents %llu 0 R/Annots [%llu 0 R %llu 0 R]>>",
                         (unsigned long long)leaf, res.c_str(), (unsigned long long)content,
                         (unsigned long long)a1, (unsigned long long)a2));
        kids.push_back(page);
        pages++;
        bool last = !(out.phys() + reserve < o.target);
        if (kids.size() == 100 || last) {
            std::string k;
            for (uint64_t p : kids)
                k += fmt("%llu 0 R ", (unsigned long long)p);
            w.dict(leaf, fmt("<</Type/Pages/Parent %llu 0 R/Kids [%s]/Count %zu>>", (unsigned long long)root,
                             k.c_str(), kids.size()));
        }
    }
    {
        std::string k;
        for (uint64_t l : leaves)
            k += fmt("%llu 0 R ", (unsigned long long)l);
        w.dict(root, fmt("<</Type/Pages/Kids [%s]/Count %llu>>", k.c_str(), (unsigned long long)pages));
    }
    w.flush_objstm();

    uint64_t xref_at;
    if (!o.compact) {
        uint64_t size = w.next;
        w.x.resize(size);
        xref_at = out.phys();
        out.printf("xref\n0 %llu\n0000000000 65535 f \n", (unsigned long long)size);
        for (uint64_t n = 1; n < size; n++) {
            if (w.x[n].type == 1)
                out.printf("%010llu 00000 n \n", (unsigned long long)w.x[n].a);
            else
                out.puts("0000000000 00000 f \n");
        }
        out.printf("trailer\n<</Size %llu/Root %llu 0 R/Info %llu 0 R>>\n", (unsigned long long)size,
                   (unsigned long long)catalog, (unsigned long long)info);
    } else {
        uint64_t xs = w.alloc();
        uint64_t size = w.next;
        w.mark(xs, 1, out.off(), 0);
        w.x.resize(size);
        std::string rows;
        rows.reserve(size * 7);
        for (uint64_t n = 0; n < size; n++) {
            const XEntry &e = w.x[n];
            uint8_t row[7];
            uint64_t a = e.type ? e.a : 0;
            uint32_t b = n == 0 ? 65535 : e.b;
            row[0] = e.type;
            row[1] = (uint8_t)(a >> 24);
            row[2] = (uint8_t)(a >> 16);
            row[3] = (uint8_t)(a >> 8);
            row[4] = (uint8_t)a;
            row[5] = (uint8_t)(b >> 8);
            row[6] = (uint8_t)b;
            rows.append((const char *)row, 7);
        }
        std::string z = deflate(rows);
        xref_at = out.phys();
        out.printf("%llu 0 obj\n<</Type/XRef/Size %llu/W [1 4 2]/Root %llu 0 R/Info %llu 0 R/Filter/FlateDecode/Length %zu>>\nstream\n",
                   (unsigned long long)xs, (unsigned long long)size, (unsigned long long)catalog,
                   (unsigned long long)info, z.size());
        out.put(z.data(), z.size());
        out.puts("\nendstream\nendobj\n");
    }
    if (o.damage != DMG_NOSTARTXREF)
        out.printf("startxref\n%llu\n", (unsigned long long)xref_at);
    out.puts("%%EOF\n");
    if (o.damage == DMG_CUT)
        out.cut(out.phys() - out.phys() * 3 / 100);
    out.flush();
    return pages;
}

/* ---- Pathological shapes ----------------------------------------------- */

enum Patho { P_OBJS, P_STREAMS, P_OBJSTM, P_XREF, P_NEST, P_KIDS };

/* Catalog 1 (with an extra key), page tree 2 and page 3, all intact. */
static inline void patho_head(Sink &out, std::vector<uint64_t> &offs, const std::string &extra)
{
    out.puts("%PDF-1.5\n%\xe2\xe3\xcf\xd3\n");
    offs.assign(4, 0);
    offs[1] = out.off();
    out.printf("1 0 obj\n<</Type/Catalog/Pages 2 0 R%s>>\nendobj\n", extra.c_str());
    offs[2] = out.off();
    out.puts("2 0 obj\n<</Type/Pages/Kids [3 0 R]/Count 1>>\nendobj\n");
    offs[3] = out.off();
    out.puts("3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox [0 0 612 792]>>\nendobj\n");
}

static inline void patho_tail_trailer(Sink &out, uint64_t size)
{
    out.printf("trailer\n<</Size %llu/Root 1 0 R>>\n%%%%EOF\n", (unsigned long long)size);
}

/* units:
 *  P_OBJS     headers «k 0 obj <</Type/Chain/Next k+1 0 R>>» without "endobj",
 *             all chained from the catalog;
 *  P_STREAMS  stream objects with "endobj" but without "endstream";
 *  P_OBJSTM   members of one object stream (at most 100,000), chained from
 *             the catalog; cross-reference stream at the end;
 *  P_XREF     entries of one classic subsection: one in eight names a real
 *             object, three point at a damaged header, four at the real
 *             object of a different number;
 *  P_NEST     levels of "<<" in two dictionaries, one closed, one never
 *             closed;
 *  P_KIDS     references of the page-tree node to itself in its /Kids,
 *             before its one page. */
static inline void gen_patho(Sink &out, Patho kind, uint64_t units)
{
    std::vector<uint64_t> offs;
    switch (kind) {
    case P_OBJS: {
        patho_head(out, offs, "/Chain 4 0 R");
        for (uint64_t k = 4; k < units + 4; k++) {
            if (k + 1 < units + 4)
                out.printf("%llu 0 obj\n<</Type/Chain/Next %llu 0 R>>\n", (unsigned long long)k,
                           (unsigned long long)(k + 1));
            else
                out.printf("%llu 0 obj\n<</Type/Chain>>\n", (unsigned long long)k);
        }
        patho_tail_trailer(out, units + 4);
        break;
    }
    case P_KIDS: {
        out.puts("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
        out.puts("1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n");
        out.puts("2 0 obj\n<</Type/Pages/Count 1/Kids [");
        for (uint64_t k = 0; k < units; k++)
            out.puts("2 0 R ");
        out.puts("3 0 R]>>\nendobj\n");
        out.puts("3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox [0 0 612 792]>>\nendobj\n");
        patho_tail_trailer(out, 4);
        break;
    }
    case P_STREAMS: {
        patho_head(out, offs, "");
        for (uint64_t k = 4; k < units + 4; k++)
            out.printf("%llu 0 obj\n<</Length 16>>\nstream\n0123456789abcdef\nendobj\n", (unsigned long long)k);
        patho_tail_trailer(out, units + 4);
        break;
    }
    case P_OBJSTM: {
        if (units > 100000)
            units = 100000;
        patho_head(out, offs, "/Chain 5 0 R");
        std::string index, text;
        for (uint64_t m = 0; m < units; m++) {
            uint64_t num = 5 + m;
            index += fmt("%llu %zu ", (unsigned long long)num, text.size());
            if (m + 1 < units)
                text += fmt("<</Type/Chain/Next %llu 0 R>>\n", (unsigned long long)(num + 1));
            else
                text += "<</Type/Chain>>\n";
        }
        index += '\n';
        std::string z = deflate(index + text);
        uint64_t objstm_off = out.off();
        out.printf("4 0 obj\n<</Type/ObjStm/N %llu/First %zu/Filter/FlateDecode/Length %zu>>\nstream\n",
                   (unsigned long long)units, index.size(), z.size());
        out.puts(z);
        out.puts("\nendstream\nendobj\n");
        uint64_t size = 5 + units + 1, xs = 5 + units;
        std::string rows;
        for (uint64_t n = 0; n < size; n++) {
            uint8_t type = n == 0 ? 0 : n <= 4 || n == xs ? 1 : 2;
            uint64_t a = n == 0 ? 0 : n <= 3 ? offs[n] : n == 4 ? objstm_off : n == xs ? out.off() : 4;
            uint32_t b = n == 0 ? 65535 : type == 2 ? (uint32_t)(n - 5) : 0;
            uint8_t row[7] = {type, (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a,
                              (uint8_t)(b >> 8), (uint8_t)b};
            rows.append((const char *)row, 7);
        }
        std::string zx = deflate(rows);
        uint64_t xref_at = out.off();
        out.printf("%llu 0 obj\n<</Type/XRef/Size %llu/W [1 4 2]/Root 1 0 R/Filter/FlateDecode/Length %zu>>\nstream\n",
                   (unsigned long long)xs, (unsigned long long)size, zx.size());
        out.puts(zx);
        out.printf("\nendstream\nendobj\nstartxref\n%llu\n%%%%EOF\n", (unsigned long long)xref_at);
        break;
    }
    case P_XREF: {
        if (units > 8388608)
            units = 8388608;
        patho_head(out, offs, "");
        uint64_t junk = out.off();
        /* No "obj" within 14 bytes of the offset. */
        out.puts("999 0 xbj\n%%%%%%%%%%%%%%%%%%%%%%%%\n");
        offs.resize(units > 4 ? units : 4, 0);
        for (uint64_t k = 8; k < units; k += 8) {
            offs[k] = out.off();
            out.printf("%llu 0 obj\n<</K %llu>>\nendobj\n", (unsigned long long)k, (unsigned long long)k);
        }
        uint64_t xref_at = out.off();
        out.printf("xref\n0 %llu\n0000000000 65535 f \n", (unsigned long long)units);
        char line[21];
        for (uint64_t n = 1; n < units; n++) {
            uint64_t a;
            if (n <= 3)
                a = offs[n];
            else if (n % 8 == 0)
                a = offs[n];
            else if (n % 8 <= 3 || n < 8)
                a = junk;
            else
                a = offs[n & ~(uint64_t)7];
            snprintf(line, sizeof line, "%010llu 00000 n \n", (unsigned long long)a);
            out.put(line, 20);
        }
        out.printf("trailer\n<</Size %llu/Root 1 0 R>>\nstartxref\n%llu\n%%%%EOF\n", (unsigned long long)units,
                   (unsigned long long)xref_at);
        break;
    }
    case P_NEST: {
        patho_head(out, offs, "/Deep [4 0 R 5 0 R]");
        uint64_t size = 6;
        offs.resize(size);
        offs[4] = out.off();
        out.puts("4 0 obj\n<<");
        std::string open, close;
        for (uint64_t d = 0; d < units; d++)
            open += "/A <<";
        out.puts(open);
        out.puts("/Leaf 1");
        for (uint64_t d = 0; d <= units; d++)
            close += ">>";
        out.puts(close);
        out.puts("\nendobj\n");
        offs[5] = out.off();
        out.puts("5 0 obj\n<<");
        out.puts(open);
        out.puts("/Leaf 2\nendobj\n");
        uint64_t xref_at = out.off();
        out.printf("xref\n0 %llu\n0000000000 65535 f \n", (unsigned long long)size);
        for (uint64_t n = 1; n < size; n++)
            out.printf("%010llu 00000 n \n", (unsigned long long)offs[n]);
        out.printf("trailer\n<</Size %llu/Root 1 0 R>>\nstartxref\n%llu\n%%%%EOF\n", (unsigned long long)size,
                   (unsigned long long)xref_at);
        break;
    }
    }
    out.flush();
}

} // namespace pdfgen

#endif
