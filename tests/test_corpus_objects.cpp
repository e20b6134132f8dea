// Valid files of the corpus (../shared/corpus, read in place) whose named
// objects the repair must write unchanged. The repair keeps every object
// under its own number, so qpdf's reading of object N (--show-object) of
// the input and of the repaired file must be the same text. Each row names
// the value that a fault of the repair changed or lost there.
#include <filesystem>

#include "testutil.h"
#include "quarvel.h"

namespace {

struct ObjectsCase {
    const char *file;
    std::vector<int> objects;
    const char *why;
};

const ObjectsCase kCases[] = {
    {"pypdf/bytes.pdf", {6}, "a page's /MediaBox of reals whose digits together pass 1,000,000"},
    {"pypdf/missing_info.pdf", {4}, "a page's /MediaBox of long reals with blanks inside the brackets"},
    {"pdfjs/issue5946.pdf", {13}, "a page's /MediaBox of four reals"},
    {"qpdf/sample-form.pdf", {45, 22}, "/MediaBox arrays written one number a line"},
    {"pdfjs/bug1978317.pdf", {4}, "/StructParent, a standard key one edit from StructParents"},
    {"pdfbox/AcroFormsBasicFields.pdf", {58, 59, 60, 61},
     "a JavaScript name tree «(key)59 0 R(key)60 0 R» in an object stream and the actions it names"},
    {"pdfium/embedded_attachments.pdf", {25, 26}, "embedded-file dictionaries named from an embedded-files name tree"},
};

std::string show_object(const std::string &path, int num)
{
    std::string out;
    qt::run("qpdf --show-object=" + std::to_string(num) + " '" + path + "' 2>/dev/null", &out);
    return out;
}

TEST(CorpusObjects, ValidFilesKeepTheirObjects)
{
    QV_REQUIRE_QPDF();
    if (!std::filesystem::is_directory(QV_CORPUS_DIR))
        GTEST_SKIP() << "no corpus at " << QV_CORPUS_DIR;
    quarvel_init();
    for (const ObjectsCase &c : kCases) {
        std::string in = std::string(QV_CORPUS_DIR) + "/" + c.file;
        qt::TempDir d;
        std::string out = d.file("out.pdf");
        ASSERT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << c.file << ": " << quarvel_last_error();
        for (int n : c.objects) {
            std::string a = show_object(in, n);
            ASSERT_FALSE(a.empty() || a == "null\n") << c.file << " has no object " << n;
            EXPECT_EQ(show_object(out, n), a) << c.file << ", object " << n << ": " << c.why;
        }
    }
}

}  // namespace
