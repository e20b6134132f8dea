// Real files from public PDF test suites (../shared/corpus, read in place):
// the check answers with a well-formed report, the repair writes a file that
// qpdf reads without errors or refuses with one of its messages, the repair
// of a file with pages checks valid, and no call leaks. Each file is one test; a summary line per file goes to
// corpus-summary.tsv in the working directory for the figures of a run:
// file, check verdict, repair outcome, qpdf's reading, and the page counts
// pdfinfo gives for the input and for the repair (-1 where it cannot).
// The check's report is also held to the checker's plain reading, and the
// repair's output and message to the repair's plain reading.
#include <filesystem>
#include <future>
#include <regex>

#include "testutil.h"
#include "corpus_files.h"

namespace fs = std::filesystem;

// Always there: without the corpus it is the one test that says why none of
// the per-file tests ran.
TEST(CorpusFolder, HoldsPdfFiles)
{
    const std::string dir = corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        GTEST_SKIP() << "no corpus folder at " << dir
                     << ": set the CMake cache variable QUARVEL_CORPUS_DIR (or the environment variable of that "
                        "name) to the folder of the PDF corpus";
    EXPECT_FALSE(corpus_files().empty()) << "the corpus folder " << dir << " holds no .pdf files";
}

static bool known_failure(const std::string &msg)
{
    static const char *exact[] = {
        "no PDF objects found \xE2\x80\x94 not a PDF",
        "no PDF objects remain after graph prune",
        "out of memory",
        "page salvage left no objects",
        "page salvage left no catalog - refusing",
        "/Root does not resolve to a kept object - refusing to emit a false-green file",
        "no page of the document is left in its page tree - refusing to emit a false-green file",
    };
    for (const char *e : exact)
        if (msg == e)
            return true;
    static const std::regex patterns(
        "(encrypted PDFs are not supported: .*)|"
        "(obj -?[0-9]+ dict cannot be sanitized to valid PDF and is referenced by a non-page object - "
        "refusing to emit a false-green file)|"
        "(/Root obj -?[0-9]+ is not a catalog - refusing to emit a false-green file)");
    return std::regex_match(msg, patterns);
}

// pdfinfo's page count for the summary, -1 where it gives none. pdfinfo
// reads the document's form along with its pages, and poppler walks a field
// tree whose nodes name each kid twice in time that doubles with every level
// (qpdf's shared-unnamed-field.pdf: 2^N visits, never done). Every reading
// of the corpus that ends at all ends in well under a second, so one that
// takes PDFINFO_SECONDS is given up.
enum { PDFINFO_SECONDS = 2 };
static int pdfinfo_pages(const std::string &path)
{
    std::string out;
    if (qt::run("timeout " + std::to_string(PDFINFO_SECONDS) + " pdfinfo '" + path + "' 2>/dev/null", &out) != 0)
        return -1;
    std::smatch m;
    static const std::regex re("Pages:\\s+([0-9]+)");
    return std::regex_search(out, m, re) ? atoi(m[1].str().c_str()) : -1;
}

// The ERROR lines of a qpdf --check output.
static std::vector<std::string> qpdf_errors(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ERROR: ", 0) == 0)
            v.push_back(line);
    return v;
}

// qpdf reads the repair without errors: exit 0, or 3 (warnings only). The
// one kind of error the repair cannot mend is stream data that is damaged in
// the input itself: the repair copies stream data unchanged, by design, so a
// content stream that cannot be decoded in the input cannot be decoded in
// the copy either. That is accepted when the input shows the same error.
static bool qpdf_reads_repair(const std::string &in, const std::string &out, std::string *state, std::string *why)
{
    int st = qt::run("timeout 60 qpdf --check '" + out + "' 2>&1", why);
    if (st == 0 || st == 3) {
        *state = st == 0 ? "clean" : "warnings";
        return true;
    }
    std::vector<std::string> errs = qpdf_errors(*why);
    if (errs.empty())
        return false;
    for (auto &e : errs)
        if (e.find("errors while decoding content stream") == std::string::npos)
            return false;
    std::string in_out;
    qt::run("timeout 60 qpdf --check '" + in + "' 2>&1", &in_out);
    if (in_out.find("errors while decoding content stream") == std::string::npos)
        return false;
    *state = "input-stream-data";
    return true;
}

// Files for which a repair that qpdf reads without errors is out of reach,
// with what qpdf says and why. Each must keep failing the same way (so that
// a change is noticed), and nothing else may fail at all.
struct known_case {
    const char *file;
    const char *qpdf_says;
    const char *why;
};
static const known_case k_known[] = {
    {"qpdf/fuzz-68374.pdf", "unable to find /Root dictionary",
     "the catalog's dictionary is a run of unclosed arrays; the dead dictionary test judges only dictionary "
     "delimiters, strings and high bytes, so the catalog is kept and written as it stands"},
    {"qpdf/fuzz-70306b.pdf", "errors while decoding content stream",
     "two pages share a content stream whose dictionary names a filter that does not exist (\"/ASC/Procecode "
     "/LZWDecode\"); the stream is copied unchanged, and qpdf finds no page in the input to show the same "
     "error"},
    {"pdfjs/poppler-395-0-fuzzed.pdf", "errors while decoding content stream",
     "the page whose node an object of the same number hides is put back under a new node; its content "
     "stream's data is damaged in the input and copied unchanged, and qpdf finds no page in the input to "
     "show the same error"},
    {"qpdf/issue-1503.pdf", "errors while decoding content stream",
     "a content stream whose data is damaged in the input, copied unchanged; qpdf cannot open the input "
     "itself to show the same error"},
};

static const known_case *known_for(const std::string &file)
{
    for (const known_case &k : k_known)
        if (file == k.file)
            return &k;
    return nullptr;
}

// A repair is a fixed point: the repair of the repaired file writes the
// same bytes. Files where it is not yet are listed with the cause; each
// must keep changing (so that a mend is noticed) and nothing else may
// change at all.
#include "corpus_fixed_points.h"
#include "testing.h"
#include "quarvel.h"

static const char *known_moving(const std::string &file)
{
    for (const auto &k : k_moving)
        if (file == k.first)
            return k.second;
    return nullptr;
}

// Pages a reader finds in a file: the larger of pdfinfo's and qpdf's
// counts, -1 when neither reads it.
static int reader_pages(const std::string &path)
{
    int n = pdfinfo_pages(path);
    std::string out;
    int st = qt::run("timeout 20 qpdf --show-npages '" + path + "' 2>/dev/null", &out);
    if ((st == 0 || st == 3) && !out.empty() && isdigit((unsigned char)out[0]))
        n = std::max(n, atoi(out.c_str()));
    return n;
}

// Every repair of a file with pages (by some reader) checks valid: what the
// repair writes, the checker has nothing to say about. Files where the
// repair still writes something the checker reports, with the issue it
// reports and the cause on the repair's side. Each must keep failing with
// that issue (so that a mend is noticed), and nothing else may fail.
struct unchecked_case {
    const char *file;
    const char *issue;  // a text the output's report holds
    const char *cause;
};
static const unchecked_case k_unchecked[] = {
    // It must stay: the checker cannot call the output valid without
    // calling something a page that is none.
    {"pdfium/bug_216.pdf", "no pages found",
     "no page object exists: its only /Pages node has /Count 1 and no /Kids (an XFA form), readers report that "
     "/Count, and the repair writes the empty tree the document holds"},
};

static const unchecked_case *unchecked_for(const std::string &file)
{
    for (const unchecked_case &k : k_unchecked)
        if (file == k.file)
            return &k;
    return nullptr;
}

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, CheckAndRepair)
{
    const std::string path = corpus_dir() + "/" + GetParam();
    const std::string before = qt::read_file(path);
    // The input's page count is read while the library works.
    std::future<int> in_pages_reading = std::async(std::launch::async, pdfinfo_pages, path);

    int64_t live = g_alloc_live;
    std::string report = quarvel_check(path.c_str());
    EXPECT_EQ(g_alloc_live, live) << "check leaked";
    static const std::regex layout(
        "\\{\"valid\":(true|false),\"issues\":\\[(\"([^\"\\\\]|\\\\.)*\"(,\"([^\"\\\\]|\\\\.)*\")*)?\\],"
        "\"objects\":[0-9]+,\"pages\":[0-9]+,\"header\":\"[0-9.]*\"\\}");
    EXPECT_TRUE(std::regex_match(report, layout)) << report;
    // The checker's shortcuts report what its plain reading reports; the
    // plain readings read the input instead of mapping it, and the plain
    // repair writes through a named temporary file, so that every way to
    // the bytes and to the disk meets every file.
    g_check_literal = 1;
    g_map_refused = 1;
    std::string literal = quarvel_check(path.c_str());
    g_map_refused = 0;
    g_check_literal = 0;
    EXPECT_EQ(report, literal) << "the plain reading differs";

    qt::TempDir d;
    std::string out = d.file("out.pdf");
    quarvel_init();
    int ok = quarvel_fix(path.c_str(), out.c_str());
    std::string msg = quarvel_last_error();
    EXPECT_EQ(g_alloc_live, live) << "repair leaked";
    EXPECT_EQ(qt::read_file(path), before) << "input changed";
    // The repair's shortcuts write what its plain reading writes.
    {
        std::string plain_out = d.file("plain.pdf");
        g_repair_literal = 1;
        g_map_refused = 1;
        g_tmpfile_refused = 1;
        int plain_ok = quarvel_fix(path.c_str(), plain_out.c_str());
        g_tmpfile_refused = 0;
        g_map_refused = 0;
        g_repair_literal = 0;
        EXPECT_EQ(plain_ok, ok) << "the plain reading differs";
        EXPECT_EQ(std::string(quarvel_last_error()), msg) << "the plain reading differs";
        EXPECT_TRUE(qt::read_file(plain_out) == (ok ? qt::read_file(out) : std::string()))
            << "the plain reading writes other bytes";
        EXPECT_EQ(g_alloc_live, live) << "plain repair leaked";
    }

    std::string qpdf_state = "-";
    int out_pages = -1;
    if (ok) {
        EXPECT_EQ(msg, "");
        if (qt::have_qpdf()) {
            std::string why;
            bool read = qpdf_reads_repair(path, out, &qpdf_state, &why);
            if (!read)
                qpdf_state = "errors";
            if (const known_case *k = known_for(GetParam())) {
                EXPECT_FALSE(read) << GetParam() << " now reads cleanly: take it off the list of known cases";
                EXPECT_NE(why.find(k->qpdf_says), std::string::npos) << why.substr(0, 2000);
                read = true;
                qpdf_state = "known";
            }
            EXPECT_TRUE(read) << "qpdf finds errors in the repair of " << GetParam() << ":\n" << why.substr(0, 2000);
        }
        out_pages = pdfinfo_pages(out);
        std::string out_report = quarvel_check(out.c_str());
        bool out_valid = out_report.find("\"valid\":true") == 1;
        if (const unchecked_case *k = unchecked_for(GetParam())) {
            EXPECT_FALSE(out_valid) << GetParam() << " now repairs into a file that checks valid: take it off the list";
            EXPECT_NE(out_report.find(k->issue), std::string::npos) << out_report;
        } else if (!out_valid && reader_pages(path) > 0) {
            ADD_FAILURE() << "the repair of " << GetParam() << ", which has pages, does not check valid: " << out_report;
        }
        std::string again = d.file("again.pdf");
        int ok2 = quarvel_fix(out.c_str(), again.c_str());
        EXPECT_TRUE(ok2) << "the repaired file is refused: " << quarvel_last_error();
        bool same = ok2 && qt::read_file(again) == qt::read_file(out);
        if (const char *why = known_moving(GetParam()))
            EXPECT_FALSE(same) << GetParam() << " is now a fixed point: take it off the list (" << why << ")";
        else
            EXPECT_TRUE(same) << "the repair of the repaired file writes other bytes";
        EXPECT_EQ(g_alloc_live, live) << "second repair leaked";
    } else {
        EXPECT_FALSE(qt::file_exists(out));
        EXPECT_TRUE(known_failure(msg)) << "unexpected message: " << msg;
    }
    int in_pages = in_pages_reading.get();
    FILE *f = fopen("corpus-summary.tsv", "a");
    if (f) {
        fprintf(f, "%s\t%s\t%s\t%s\t%d\t%d\n", GetParam().c_str(), report.find("\"valid\":true") == 1 ? "valid" : "invalid",
                ok ? "repaired" : msg.c_str(), qpdf_state.c_str(), in_pages, out_pages);
        fclose(f);
    }
}

static std::string test_name(const testing::TestParamInfo<std::string> &info)
{
    std::string s;
    for (char c : info.param)
        s += isalnum((unsigned char)c) ? c : '_';
    return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_files()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Corpus);
