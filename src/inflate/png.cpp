/* Reversal of the PNG row filters that a PDF stream's /DecodeParms asks for
 * with /Predictor 10 to 15, on data already inflated.
 *
 * Each input row is one filter type byte followed by row_len filtered
 * bytes. Rows are decoded in place and packed: row i lands at offset
 * i * row_len, right behind the decoded row before it, without its type
 * byte. Pixels are taken as one byte wide (one colour component of 8 bits),
 * so the left neighbour of a byte is the byte before it in the same row;
 * neighbours outside the data (left of a row, above the first row) count
 * as 0. Nothing is allocated.
 */
#include <string.h>

#include "quarvel.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

enum { PNG_NONE = 0, PNG_SUB = 1, PNG_UP = 2, PNG_AVERAGE = 3, PNG_PAETH = 4 };

/* The Paeth predictor of PNG (ISO/IEC 15948): whichever of left, up and upper
 * left is closest to left + up - upper left, ties going in that order. */
static inline int paeth(int a, int b, int c)
{
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

QV_EXPORT int inflate_png_unfilter(unsigned char *data, uint64_t data_len, int row_len) noexcept
{
    if (row_len <= 0)
        return -1;
    if (data == nullptr)
        return data_len == 0 ? 0 : -1;
    uint64_t w = (uint64_t)row_len;
    uint64_t rows = data_len / (w + 1);
    for (uint64_t i = 0; i < rows; i++) {
        const unsigned char *src = data + i * (w + 1);
        unsigned char *row = data + i * w;
        const unsigned char *up = i > 0 ? row - w : nullptr;
        int type = src[0];
        if (type > PNG_PAETH)
            return -1;
        /* The row moves one byte forward per row before it; the decoded row
         * above lies wholly before it, so the move cannot disturb it. */
        memmove(row, src + 1, w);
        switch (type) {
        case PNG_NONE:
            break;
        case PNG_SUB:
            for (uint64_t j = 1; j < w; j++)
                row[j] = (unsigned char)(row[j] + row[j - 1]);
            break;
        case PNG_UP:
            if (up)
                for (uint64_t j = 0; j < w; j++)
                    row[j] = (unsigned char)(row[j] + up[j]);
            break;
        case PNG_AVERAGE:
            for (uint64_t j = 0; j < w; j++) {
                int a = j > 0 ? row[j - 1] : 0;
                int b = up ? up[j] : 0;
                row[j] = (unsigned char)(row[j] + (a + b) / 2);
            }
            break;
        case PNG_PAETH:
            for (uint64_t j = 0; j < w; j++) {
                int a = j > 0 ? row[j - 1] : 0;
                int b = up ? up[j] : 0;
                int c = up && j > 0 ? up[j - 1] : 0;
                row[j] = (unsigned char)(row[j] + paeth(a, b, c));
            }
            break;
        }
    }
    return 0;
}
