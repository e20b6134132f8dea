// Allocation-failure sweep over whole calls: a check and a repair of a file
// that goes through every phase are run once to count their allocations,
// then once for every k with the k-th allocation failing. Each run must
// release everything it took and end with a report, the empty text and
// "out of memory", a repair, or one of the repair's messages.
#include <dirent.h>
#include <zlib.h>

#include <regex>

#include "testutil.h"
#include "testing.h"
#include "quarvel.h"

// Catalog, page tree with four kids (one page dead in one entry, which
// the repair reads around, one dead kid of which nothing survives, one page
// without a MediaBox), a content stream with an indirect /Length, garbage in a font
// dictionary, a misspelt key, members of a compressed object stream, an
// object whose header is destroyed but whose xref entry is right, and an
// information dictionary.
static std::string every_phase_pdf()
{
    std::string index = "11 0 12 53 ";
    std::string members = "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica>> <</ProcSet [/PDF /Text]>>";
    std::string plain = index + members;
    uLongf clen = compressBound(plain.size());
    std::string comp(clen, '\0');
    compress((Bytef *)comp.data(), &clen, (const Bytef *)plain.data(), plain.size());
    comp.resize(clen);

    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R 6 0 R 10 0 R 14 0 R] /Count 4>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotat3 0 /Contents 4 0 R "
                "/Resources <</Font <</F1 5 0 R /F2 11 0 R>> /ProcSet 12 0 R>>>>")
        .raw("");
    b.offsets.push_back({4, b.data.size()});
    b.data += "4 0 obj\n<</Length 8 0 R>>\nstream\nBT /F1 12 Tf (hello) Tj ET\nendstream\nendobj\n";
    b.obj(5, std::string("<</Type /Font /Subtype /Type1 \xFF /BaseFont /Courier\x01>>"))
        .obj(6, "<</Type /Page /Parent 2 0 R /Contents 13 0 R>>");
    b.offsets.push_back({7, b.data.size()});
    b.data += "7 0 obj\n<</Type /ObjStm /N 2 /First " + std::to_string(index.size()) +
              " /Filter /FlateDecode /Length " + std::to_string(comp.size()) + ">>\nstream\n" + comp +
              "\nendstream\nendobj\n";
    b.obj(8, "26").obj(9, "<</Title (sweep) /Producer (tests)>>");
    b.obj(10, "<</Type /Page /Parent 2 0 R /Annots <4G>>>");
    b.obj(14, "<</X <4G>>>");
    b.offsets.push_back({13, b.data.size()});
    b.data += "13\xFF" "0 obj\n<</Length 5>>\nstream\nq Q q\nendstream\nendobj\n";
    b.xref_trailer("/Root 1 0 R /Info 9 0 R");
    return b.data;
}

static bool repair_message(const std::string &m)
{
    static const std::regex re(
        "out of memory|no PDF objects found \xE2\x80\x94 not a PDF|no PDF objects remain after graph prune|"
        "page salvage left no objects|page salvage left no catalog - refusing|"
        "/Root does not resolve to a kept object - refusing to emit a false-green file|"
        "no page of the document is left in its page tree - refusing to emit a false-green file|"
        "/Root obj [0-9]+ is not a catalog - refusing to emit a false-green file|"
        "read error on .*|obj [0-9]+ dict cannot be sanitized to valid PDF and is referenced by a non-page "
        "object - refusing to emit a false-green file");
    return std::regex_match(m, re);
}

// Entries of a directory, "." and ".." aside: no temporary file may stay.
static size_t dir_size(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}

static bool report_shape(const std::string &r)
{
    static const std::regex re(
        "\\{\"valid\":(true|false),\"issues\":\\[.*\\],\"objects\":[0-9]+,\"pages\":[0-9]+,\"header\":\"[0-9.]*\"\\}");
    return std::regex_match(r, re);
}

TEST(AllocSweep, FixtureGoesThroughEveryPhase)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(in, every_phase_pdf());
    std::string r = quarvel_check(in.c_str());
    EXPECT_NE(r.find("dead page dict (unrepairable) - will be pruned"), std::string::npos) << r;
    EXPECT_NE(r.find("binary garbage in obj 5 dict"), std::string::npos) << r;
    quarvel_init();
    ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
    std::string o = qt::read_file(out);
    EXPECT_NE(o.find("/Rotate 0"), std::string::npos);                   // key corrected
    EXPECT_NE(o.find("/MediaBox [0 0 612 792]"), std::string::npos);     // default box
    EXPECT_NE(o.find("11 0 obj\n<</Type /Font"), std::string::npos);     // member written plain
    EXPECT_NE(o.find("13 0 obj"), std::string::npos);                    // rescued
    EXPECT_EQ(o.find("/Annots <4G>"), std::string::npos);                // dead entry dropped
    EXPECT_NE(o.find("10 0 obj\n<</Type /Page /Parent 2 0 R"), std::string::npos); // its page kept
    EXPECT_EQ(o.find("14 0 obj"), std::string::npos);                    // dead kid dropped
    if (qt::have_qpdf()) {
        qt::QpdfResult q = qt::qpdf_check(out);
        EXPECT_TRUE(q.ok) << q.output;
        EXPECT_EQ(q.pages, 3);
    }
}

// The input is mapped, or read where the mapping is refused; the output
// goes to an unnamed file, or to a named temporary file where the file
// system refuses those. Each way is swept.
struct IoWay {
    const char *name;
    int map_refused;
    int tmpfile_refused;
};
static const IoWay io_ways[] = {
    {"mapped input, unnamed output", 0, 0},
    {"input read, unnamed output", 1, 0},
    {"mapped input, named temporary output", 0, 1},
};

struct UseIoWay {
    explicit UseIoWay(const IoWay &w)
    {
        g_map_refused = w.map_refused;
        g_tmpfile_refused = w.tmpfile_refused;
    }
    ~UseIoWay()
    {
        g_map_refused = 0;
        g_tmpfile_refused = 0;
    }
};

TEST(AllocSweep, CheckReleasesEverythingAtEveryFailure)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, every_phase_pdf());
    for (const IoWay &way : io_ways) {
        if (way.tmpfile_refused)
            continue;  // a check writes nothing
        UseIoWay use(way);
        qt::count_allocs_reset();
        int64_t live = g_alloc_live;
        std::string full = quarvel_check(in.c_str());
        uint64_t n = g_alloc_count;
        ASSERT_GT(n, 10u);
        for (uint64_t k = 1; k <= n; k++) {
            std::string r;
            {
                qt::AllocFail f(k);
                r = quarvel_check(in.c_str());
            }
            ASSERT_EQ(g_alloc_live, live) << way.name << ", allocation " << k << " of " << n;
            if (r.empty())
                EXPECT_STREQ(quarvel_last_error(), "out of memory") << way.name << ", allocation " << k;
            else
                EXPECT_TRUE(report_shape(r)) << way.name << ", allocation " << k << ": " << r;
        }
        EXPECT_EQ(quarvel_check(in.c_str()), full) << way.name;
    }
}

TEST(AllocSweep, RepairReleasesEverythingAtEveryFailure)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(in, every_phase_pdf());
    quarvel_init();
    for (const IoWay &way : io_ways) {
        UseIoWay use(way);
        qt::count_allocs_reset();
        int64_t live = g_alloc_live;
        ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
        std::string full = qt::read_file(out);
        uint64_t n = g_alloc_count;
        ASSERT_GT(n, 10u);
        int repaired = 0, refused = 0;
        for (uint64_t k = 1; k <= n; k++) {
            unlink(out.c_str());
            int ok;
            {
                qt::AllocFail f(k);
                ok = quarvel_fix(in.c_str(), out.c_str());
            }
            ASSERT_EQ(g_alloc_live, live) << way.name << ", allocation " << k << " of " << n;
            if (ok) {
                repaired++;
                EXPECT_STREQ(quarvel_last_error(), "");
                std::string o = qt::read_file(out);
                EXPECT_EQ(o.rfind("%PDF-1.4\n", 0), 0u) << way.name << ", allocation " << k;
                EXPECT_EQ(o.substr(o.size() - 6), "%%EOF\n") << way.name << ", allocation " << k;
            } else {
                refused++;
                EXPECT_TRUE(repair_message(quarvel_last_error()))
                    << way.name << ", allocation " << k << ": " << quarvel_last_error();
                EXPECT_FALSE(qt::file_exists(out)) << way.name << ", allocation " << k;
            }
            EXPECT_EQ(dir_size(d.path), ok ? 2u : 1u) << way.name << ", allocation " << k;
        }
        EXPECT_GT(refused, 0) << way.name;
        // The first allocation is the mapping, whose failure only makes the
        // repair read the file.
        if (!way.map_refused) {
            unlink(out.c_str());
            qt::AllocFail f(1);
            EXPECT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
            EXPECT_TRUE(qt::read_file(out) == full) << way.name;
        }
    }
}
