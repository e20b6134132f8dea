// inflate_decompress into a real buffer of a capacity chosen by the input,
// and in measure mode. Whenever zlib decodes the input completely, the
// decoder must agree with it byte for byte.
#include <zlib.h>

#include <vector>

#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint64_t cap = ((uint64_t)data[0] << 8 | data[1]) * 4;
    const uint8_t *in = data + 2;
    uint64_t in_len = size - 2;

    std::vector<uint8_t> out(cap + 1);
    uint64_t got = 7;
    int r = inflate_decompress(in, in_len, out.data(), cap, &got);
    if ((r != 0 && r != -1) || (r == -1 && got != 0) || got > cap)
        abort();

    uint64_t measured = 7;
    int rm = inflate_decompress(in, in_len, (unsigned char *)-1, 0, &measured);
    if ((rm != 0 && rm != -1) || (rm == -1 && measured != 0))
        abort();
    if (r == 0 && (rm != 0 || measured != got))
        abort();  // what fits in a buffer measures the same

    // zlib as the referee, on inputs it decodes completely.
    std::vector<uint8_t> ref(1 << 20);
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
        abort();
    if (cap >= zlen) {
        if (r != 0 || got != zlen || memcmp(out.data(), ref.data(), zlen) != 0)
            abort();
    } else if (r != -1) {
        abort();
    }
    return 0;
}
