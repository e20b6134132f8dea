// Inputs found by the fuzz targets (fuzz/), each reduced to the few bytes
// that matter, with the outcome the library owes them.
#include "reference/inflate_ref.h"
#include "testutil.h"
#include "testing.h"
#include "quarvel.h"

namespace {

typedef int (*inflate_fn)(const unsigned char *, uint64_t, unsigned char *, uint64_t, uint64_t *);

struct Decoder {
    const char *name;
    inflate_fn fn;
};

const Decoder k_decoders[] = {
    {"table-driven", [](const unsigned char *i, uint64_t n, unsigned char *o, uint64_t c, uint64_t *l) {
         return inflate_decompress(i, n, o, c, l);
     }},
    {"plain", [](const unsigned char *i, uint64_t n, unsigned char *o, uint64_t c, uint64_t *l) {
         return inflate_ref_decompress(i, n, o, c, l);
     }},
};

// An empty buffer may be passed as null with capacity 0. A final stored
// block of length 0 then fits and must not touch the buffer at all (the
// copy of its zero bytes once went to the null pointer); a block of one
// byte does not fit.
TEST(FuzzRegress, InflateEmptyStoredBlockIntoNullBuffer)
{
    const uint8_t empty[] = {0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff};
    const uint8_t one[] = {0x78, 0x01, 0x01, 0x01, 0x00, 0xfe, 0xff, 'x'};
    for (const Decoder &d : k_decoders) {
        SCOPED_TRACE(d.name);
        uint64_t got = 7;
        EXPECT_EQ(d.fn(empty, sizeof empty, nullptr, 0, &got), 0);
        EXPECT_EQ(got, 0u);
        got = 7;
        EXPECT_EQ(d.fn(one, sizeof one, nullptr, 0, &got), -1);
        EXPECT_EQ(got, 0u);
    }
}

}  // namespace

namespace {

// 456 object headers, 72 stream keywords with no endstream anywhere and 39
// /ObjStm names (44 KB found by fuzz_check, where it took over 10 seconds).
// Every stream runs to the end of the file, and many headers reach the same
// stream keyword, so the records naming /ObjStm decoded the same data again
// and again (653 decoder runs). Containers sharing their data must share
// the decode: at most a measuring run and a decoding run per stream
// keyword, whose count the occurrences of "stream" bound from above.
TEST(FuzzRegress, ObjStmUnterminatedStreamsDecodeOnce)
{
    std::string path = std::string(QV_SOURCE_DIR) + "/tests/regress/objstm-unterminated-streams.pdf";
    ASSERT_TRUE(qt::file_exists(path));
    std::string bytes = qt::read_file(path);
    uint64_t keywords = 0;
    for (size_t p = bytes.find("stream"); p != std::string::npos; p = bytes.find("stream", p + 1))
        keywords++;
    uint64_t runs = g_objstm_inflate_runs;
    const char *r = quarvel_check(path.c_str());
    runs = g_objstm_inflate_runs - runs;
    EXPECT_EQ(strncmp(r, "{\"valid\":false,", 15), 0) << r;
    EXPECT_GT(runs, 0u);
    EXPECT_LE(runs, 2 * keywords);
}

}  // namespace
