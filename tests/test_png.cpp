// PNG row filter reversal: the rule cases, then a round trip against rows
// filtered here by a small encoder with every filter type.
#include <random>

#include "testutil.h"
#include "quarvel.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Case {
    const char *name;
    Bytes in;
    int row_len;
    int rc;
    Bytes out;  // the packed rows expected at the start of the buffer
};

TEST(PngUnfilter, Rules)
{
    const Case cases[] = {
        {"two_rows_type_none", {0, 1, 2, 3, 0, 4, 5, 6}, 3, 0, {1, 2, 3, 4, 5, 6}},
        {"first_row_up_sees_zeros", {2, 7, 8, 9}, 3, 0, {7, 8, 9}},
        {"sub", {1, 10, 1, 1}, 3, 0, {10, 11, 12}},
        {"sub_wraps", {1, 200, 100, 0}, 3, 0, {200, 44, 44}},
        {"up_second_row", {0, 1, 2, 3, 2, 10, 20, 255}, 3, 0, {1, 2, 3, 11, 22, 2}},
        {"average_first_row_left_only", {3, 10, 4, 4}, 3, 0, {10, 9, 8}},
        // Row 2: 125 + 250 / 2, then (250 + 250) / 2 = 250 (not 244 / 2).
        {"average_no_overflow", {0, 250, 250, 3, 125, 0}, 2, 0, {250, 250, 250, 250}},
        // Paeth on the first row is Sub (up and upper left are 0).
        {"paeth_first_row", {4, 5, 1, 1}, 3, 0, {5, 6, 7}},
        // Row 2: j0: a=0 b=10 c=0 -> b; j1: a=11 b=20 c=10 p=21 -> b (pb=1).
        {"paeth_second_row", {0, 10, 20, 4, 1, 2}, 2, 0, {10, 20, 11, 22}},
        {"type_5_in_second_row", {0, 1, 2, 5, 3, 4}, 2, -1, {1, 2}},
        {"trailing_incomplete_row", {0, 1, 2, 3, 4, 1, 1, 1, 1, 1, 9, 9}, 4, 0, {1, 2, 3, 4, 1, 2, 3, 4}},
        {"shorter_than_one_row", {1, 5, 5}, 3, 0, {1, 5, 5}},
        {"empty", {}, 3, 0, {}},
    };
    for (const Case &c : cases) {
        Bytes buf = c.in;
        EXPECT_EQ(inflate_png_unfilter(buf.data(), buf.size(), c.row_len), c.rc) << c.name;
        ASSERT_GE(buf.size(), c.out.size()) << c.name;
        EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + (long)c.out.size()) == c.out) << c.name;
    }
}

TEST(PngUnfilter, BadRowLengthChangesNothing)
{
    for (int row_len : {0, -3}) {
        Bytes buf = {1, 2, 3, 4, 5};
        EXPECT_EQ(inflate_png_unfilter(buf.data(), buf.size(), row_len), -1);
        EXPECT_TRUE(buf == Bytes({1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(inflate_png_unfilter(nullptr, 0, 4), 0);
    EXPECT_EQ(inflate_png_unfilter(nullptr, 10, 4), -1);
}

// ---- Round trip ---------------------------------------------------------

int paeth_ref(int a, int b, int c)
{
    int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Filter raw rows (row_len bytes each) with the given type per row.
Bytes png_filter(const Bytes &raw, int row_len, const std::vector<int> &types)
{
    Bytes out;
    size_t rows = raw.size() / (size_t)row_len;
    for (size_t i = 0; i < rows; i++) {
        const uint8_t *row = raw.data() + i * row_len;
        const uint8_t *up = i ? row - row_len : nullptr;
        int t = types[i % types.size()];
        out.push_back((uint8_t)t);
        for (int j = 0; j < row_len; j++) {
            int a = j ? row[j - 1] : 0, b = up ? up[j] : 0, c = (up && j) ? up[j - 1] : 0;
            int pred = t == 0 ? 0 : t == 1 ? a : t == 2 ? b : t == 3 ? (a + b) / 2 : paeth_ref(a, b, c);
            out.push_back((uint8_t)(row[j] - pred));
        }
    }
    return out;
}

TEST(PngUnfilter, RoundTripEveryFilterType)
{
    std::mt19937 g(3);
    const std::vector<std::vector<int>> plans = {{0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0, 2}};
    for (int row_len : {1, 2, 3, 7, 64, 301}) {
        for (size_t p = 0; p < plans.size(); p++) {
            int rows = 1 + (int)(g() % 20);
            Bytes raw((size_t)rows * row_len);
            for (size_t i = 0; i < raw.size(); i++)  // smooth with noise, like an image
                raw[i] = (uint8_t)(i * 3 + (g() % 9) + (i / row_len) * 5);
            Bytes f = png_filter(raw, row_len, plans[p]);
            size_t extra = g() % (size_t)(row_len + 1);  // a trailing incomplete row
            for (size_t k = 0; k < extra; k++)
                f.push_back((uint8_t)g());
            ASSERT_EQ(inflate_png_unfilter(f.data(), f.size(), row_len), 0);
            EXPECT_TRUE(Bytes(f.begin(), f.begin() + (long)raw.size()) == raw)
                << "row_len " << row_len << " plan " << p;
        }
    }
}

}  // namespace
