// inflate_png_unfilter on arbitrary rows: the packed result equals a plain
// row-by-row reversal written here, in 64-bit arithmetic over row lengths up
// to INT_MAX. The first byte picks the row length: 0xFF takes it from the
// next four bytes (any int), anything else is read as a signed byte.
#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "fuzz_file.h"
#include "quarvel.h"

// memcmp that also takes the empty ranges of empty vectors (null pointers).
static int cmp_bytes(const void *a, const void *b, size_t n)
{
    return n ? memcmp(a, b, n) : 0;
}

static int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

static void fail(const char *what)
{
    fprintf(stderr, "png contract broken: %s\n", what);
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int row_len;
    size_t skip = 1;
    if (data[0] == 0xFF && size >= 5) {
        uint32_t v = (uint32_t)data[1] | (uint32_t)data[2] << 8 | (uint32_t)data[3] << 16 | (uint32_t)data[4] << 24;
        memcpy(&row_len, &v, 4);
        skip = 5;
    } else {
        row_len = (int)(int8_t)data[0];
    }
    // A buffer of exactly the data, so that any access past it is reported.
    std::vector<uint8_t> orig(data + skip, data + size);
    uint8_t *buf = (uint8_t *)malloc(orig.size() ? orig.size() : 1);
    if (!orig.empty())
        memcpy(buf, orig.data(), orig.size());
    int r = inflate_png_unfilter(buf, orig.size(), row_len);
    if (row_len <= 0) {
        if (r != -1 || cmp_bytes(buf, orig.data(), orig.size()) != 0)
            fail("a row length below 1 fails and changes nothing");
        free(buf);
        return 0;
    }
    uint64_t rl = (uint64_t)row_len;
    uint64_t rows = orig.size() / (rl + 1);
    std::vector<uint8_t> want(rows * rl);
    int want_r = 0;
    uint64_t done = 0;
    for (uint64_t i = 0; i < rows; i++, done++) {
        uint8_t t = orig[i * (rl + 1)];
        if (t > 4) {
            want_r = -1;
            break;
        }
        for (uint64_t j = 0; j < rl; j++) {
            int x = orig[i * (rl + 1) + 1 + j];
            int a = j ? want[i * rl + j - 1] : 0;
            int b = i ? want[(i - 1) * rl + j] : 0;
            int c = i && j ? want[(i - 1) * rl + j - 1] : 0;
            int v = t == 0 ? x : t == 1 ? x + a : t == 2 ? x + b : t == 3 ? x + (a + b) / 2 : x + paeth(a, b, c);
            want[i * rl + j] = (uint8_t)v;
        }
    }
    if (r != want_r)
        fail("result");
    if (cmp_bytes(buf, want.data(), done * rl) != 0)
        fail("decoded rows");
    if (rows == 0 && cmp_bytes(buf, orig.data(), orig.size()) != 0)
        fail("no complete row leaves the buffer unchanged");
    free(buf);
    return 0;
}
