// inflate_decompress into a real buffer of a capacity chosen by the input,
// and in measure mode. The two modes agree with each other, a buffer of
// exactly the measured size is just large enough, and whenever zlib decodes
// the input completely the decoder agrees with it byte for byte. The
// table-driven decoder also agrees with the plain bit-at-a-time one on every
// input, in both modes.
#include <zlib.h>

#include <vector>

#include "fuzz_file.h"
#include "../tests/reference/inflate_ref.h"
#include "quarvel.h"

// memcmp that also takes the empty ranges of empty vectors (null pointers).
static int cmp_bytes(const void *a, const void *b, size_t n)
{
    return n ? memcmp(a, b, n) : 0;
}

static const unsigned char *const MEASURE = (const unsigned char *)-1;

static void fail(const char *what)
{
    fprintf(stderr, "inflate contract broken: %s\n", what);
    abort();
}

// One call into a buffer of exactly cap bytes (null for 0), so that a write
// past the capacity is an out-of-bounds write the sanitizer reports.
static int run(const uint8_t *in, uint64_t in_len, uint64_t cap, std::vector<uint8_t> *out, uint64_t *got)
{
    out->assign(cap, 0);
    *got = 7;
    int r = inflate_decompress(in, in_len, cap ? out->data() : nullptr, cap, got);
    if (r != 0 && r != -1)
        fail("result is 0 or -1");
    if (r == -1 && *got != 0)
        fail("a failed call leaves the count at 0");
    if (r == 0 && *got > cap)
        fail("count within the capacity");
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint64_t cap = ((uint64_t)data[0] << 8 | data[1]) * 4;
    const uint8_t *in = data + 2;
    uint64_t in_len = size - 2;

    std::vector<uint8_t> out;
    uint64_t got = 0;
    int r = run(in, in_len, cap, &out, &got);

    uint64_t measured = 7;
    int rm = inflate_decompress(in, in_len, (unsigned char *)MEASURE, 0, &measured);
    if ((rm != 0 && rm != -1) || (rm == -1 && measured != 0))
        fail("measure: result is 0 or -1, count 0 on failure");
    // The capacity does not limit measuring, up to its own maximum.
    uint64_t m2 = 7;
    if (inflate_decompress(in, in_len, (unsigned char *)MEASURE, cap, &m2) != rm || m2 != measured)
        fail("measure does not depend on the capacity");
    m2 = 7;
    if (inflate_decompress(in, in_len, (unsigned char *)MEASURE, 0x40000001ull, &m2) != -1 || m2 != 0)
        fail("capacity above the maximum in measure mode");
    {
        std::vector<uint8_t> ro(cap, 0);
        uint64_t rg = 7, rmg = 7;
        int rr = inflate_ref_decompress(in, in_len, cap ? ro.data() : nullptr, cap, &rg);
        if (rr != r || rg != got || (r == 0 && cmp_bytes(ro.data(), out.data(), got) != 0))
            fail("table-driven and plain decoders agree into a buffer");
        if (inflate_ref_decompress(in, in_len, (unsigned char *)MEASURE, 0, &rmg) != rm || rmg != measured)
            fail("table-driven and plain decoders agree in measure mode");
    }
    if (r == 0 && (rm != 0 || measured != got))
        fail("what fits in a buffer measures the same");
    if (rm == -1 && r != -1)
        fail("input that cannot be measured cannot be decoded");
    if (r == -1 && rm == 0 && measured <= cap)
        fail("a buffer as large as the measure suffices");

    // Exactly the measured size fits, with the same bytes; one byte less fails.
    if (rm == 0 && measured <= (1u << 22)) {
        std::vector<uint8_t> exact;
        uint64_t eg = 0;
        if (run(in, in_len, measured, &exact, &eg) != 0 || eg != measured)
            fail("a buffer of the measured size");
        if (r == 0 && cmp_bytes(exact.data(), out.data(), got) != 0)
            fail("same bytes at any sufficient capacity");
        if (measured > 0) {
            std::vector<uint8_t> less;
            if (run(in, in_len, measured - 1, &less, &eg) != -1)
                fail("a buffer one byte short of the measure");
        }
        out.swap(exact);
        got = measured;
        r = 0;
    }

    // zlib as the referee, on inputs it decodes completely.
    static std::vector<uint8_t> ref(1 << 22);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return 0;
    zs.next_in = (Bytef *)in;
    zs.avail_in = (uInt)in_len;
    zs.next_out = ref.data();
    zs.avail_out = (uInt)ref.size();
    int zr = inflate(&zs, Z_FINISH);
    uint64_t zlen = zs.total_out;
    inflateEnd(&zs);
    if (zr != Z_STREAM_END)
        return 0;
    if (rm != 0 || measured != zlen)
        fail("measure agrees with zlib");
    if (r != 0 || got != zlen || cmp_bytes(out.data(), ref.data(), zlen) != 0)
        fail("bytes agree with zlib");
    return 0;
}
