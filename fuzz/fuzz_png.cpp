// inflate_png_unfilter on arbitrary rows: the packed result equals a plain
// row-by-row reversal written here.
#include <stdlib.h>

#include <vector>

#include "fuzz_file.h"

static int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int row_len = (int)(int8_t)data[0];
    std::vector<uint8_t> buf(data + 1, data + size);
    std::vector<uint8_t> orig = buf;
    int r = inflate_png_unfilter(buf.data(), buf.size(), row_len);
    if (row_len <= 0) {
        if (r != -1 || buf != orig)
            abort();
        return 0;
    }
    size_t rows = orig.size() / (row_len + 1);
    std::vector<uint8_t> want(rows * row_len);
    int want_r = 0;
    size_t done = 0;
    for (size_t i = 0; i < rows; i++, done++) {
        uint8_t t = orig[i * (row_len + 1)];
        if (t > 4) {
            want_r = -1;
            break;
        }
        for (int j = 0; j < row_len; j++) {
            int x = orig[i * (row_len + 1) + 1 + j];
            int a = j ? want[i * row_len + j - 1] : 0;
            int b = i ? want[(i - 1) * row_len + j] : 0;
            int c = i && j ? want[(i - 1) * row_len + j - 1] : 0;
            int v = t == 0 ? x : t == 1 ? x + a : t == 2 ? x + b : t == 3 ? x + (a + b) / 2 : x + paeth(a, b, c);
            want[i * row_len + j] = (uint8_t)v;
        }
    }
    if (r != want_r || memcmp(buf.data(), want.data(), done * row_len) != 0)
        abort();
    return 0;
}
