// The zlib/DEFLATE decoder: against zlib's own compressor at every level,
// strategy, window size and memory level; truncated and corrupted streams;
// the capacity rules and measure mode; hand-built blocks for the header and
// code edge cases; and the table-driven decoder against the plain one on
// random and damaged input.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "reference/inflate_ref.h"
#include "testutil.h"
#include "quarvel.h"

namespace {

typedef std::vector<uint8_t> Bytes;
// An all-ones pointer that stands in for the output buffer and asks a decoder for the length
// alone. The tests pass it on and never read or write through it.
unsigned char *const MEASURE = (unsigned char *)-1;

// Compresses src in one deflate call and returns the whole zlib stream. A window size of 9 to 15
// makes zlib write its two-byte header and the four-byte Adler-32 trailer, and other tests count
// on both when they cut or damage a stream. The checks are EXPECT and not ASSERT because the
// function returns a value.
Bytes zlib_compress(const Bytes &src, int level, int strategy = Z_DEFAULT_STRATEGY, int wbits = 15, int memlevel = 8)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, wbits, memlevel, strategy), Z_OK);
    // deflateBound covers a single call with Z_FINISH, which is why one deflate call can be
    // expected to reach Z_STREAM_END.
    Bytes out(deflateBound(&z, src.size()) + 64);
    z.next_in = (Bytef *)src.data();
    z.avail_in = (uInt)src.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Drop the unused part of the bound, since callers find the trailer by counting back from the
    // end.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The outcome of one decode. Equality covers status, reported length and bytes together, so
// comparing two decoders needs a single check. In measure mode out stays empty and only rc and len
// say anything.
struct Result {
    int rc;
    uint64_t len;
    Bytes out;
    bool operator==(const Result &o) const { return rc == o.rc && len == o.len && out == o.out; }
};

// The signature both decoders share: input and its size, output and its capacity, then where the
// decoded length goes. The result is 0 for success and -1 for failure.
typedef int (*decoder_fn)(const unsigned char *, uint64_t, unsigned char *, uint64_t, uint64_t *);

// Decode into a buffer of cap bytes; out keeps the first len bytes.
Result run_decoder(decoder_fn fn, const Bytes &in, uint64_t cap)
{
    // One byte more than cap keeps the pointer non-null at capacity 0, so that case stays apart
    // from the null-buffer test. The decoder is still told cap.
    Bytes buf(cap + 1);
    Result r;
    // A value that a decoder has to overwrite: the failing cases expect 0 here, so a length left
    // untouched shows up.
    r.len = 12345;
    r.rc = fn(in.data(), in.size(), buf.data(), cap, &r.len);
    // Copy only when the reported length lies inside the buffer; a larger one stays visible in
    // r.len without reading past the end.
    if (r.rc == 0 && r.len <= cap)
        r.out.assign(buf.begin(), buf.begin() + (long)r.len);
    return r;
}
Result fast(const Bytes &in, uint64_t cap) { return run_decoder(inflate_decompress, in, cap); }
Result plain(const Bytes &in, uint64_t cap) { return run_decoder(inflate_ref_decompress, in, cap); }

// Asks for the length without a buffer. cap is passed through so that a test can show that it does
// not limit this mode.
Result measure(decoder_fn fn, const Bytes &in, uint64_t cap = 0)
{
    Result r;
    r.len = 12345;
    r.rc = fn(in.data(), in.size(), MEASURE, cap, &r.len);
    return r;
}

// ---- Test data ------------------------------------------------------------

Bytes data_random(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &c : b)
        c = (uint8_t)g();
    return b;
}

// Builds word soup that compresses well through both matches and uneven letter counts. Whole words
// are added until n is reached, then the last one is cut so the size is exactly n.
Bytes data_text(size_t n, uint32_t seed)
{
    static const char *words[] = {"obj",   "endobj", "stream", "/Type", "/Page", "<<",     ">>",    "the",
                                  "of",    "and",    "0 R",    "/Kids", "[",     "]",      "quick", "brown",
                                  "fox",   "jumps",  "over",   "lazy",  "dog",   "\n",     "1234",  "/Length",
                                  "/Font", "BT",     "ET",     "Tj",    "(Hello)", "q Q", "re f", "12 0 obj"};
    std::mt19937 g(seed);
    Bytes b;
    while (b.size() < n) {
        const char *w = words[g() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + strlen(w));
        b.push_back(g() % 7 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// Runs of one byte, 1 to 300 long. The longest exceed 258, the greatest match length, so a run can
// need more than one match.
Bytes data_runs(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes b;
    while (b.size() < n) {
        uint8_t c = (uint8_t)g();
        size_t run = 1 + g() % 300;
        b.insert(b.end(), run, c);
    }
    b.resize(n);
    return b;
}

// Repeats the first period letters, for example "abcabc" for 3. period must be 1 to 16, the number
// of letters there are. Matches then have a distance shorter than their length, so the copy reads
// bytes it has just written.
Bytes data_period(size_t n, size_t period)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)("abcdefghijklmnop"[i % period]);
    return b;
}

// Text with far repeats, so that matches reach across the whole window.
Bytes data_large(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    Bytes base = data_text(40000, seed);
    Bytes b;
    while (b.size() < n) {
        // at is at most 37999 and len at most 1999, so a slice ends by 39998, inside the 40000
        // bytes of base.
        size_t at = g() % (base.size() - 2000), len = 100 + g() % 1900;
        b.insert(b.end(), base.begin() + (long)at, base.begin() + (long)(at + len));
        // Up to 49 random bytes between slices break the matches up with literals.
        Bytes noise = data_random(g() % 50, g());
        b.insert(b.end(), noise.begin(), noise.end());
    }
    b.resize(n);
    return b;
}

struct Sample {
    const char *name;
    Bytes data;
};

// The shared inputs, built on the first call and kept for the whole run. Sizes and names matter to
// the callers: tests that skip data above 60000 bytes leave out "zeros" and "large" but keep
// "runs", and one test picks its samples by name.
const std::vector<Sample> &samples()
{
    static const std::vector<Sample> s = {
        {"empty", {}},
        {"one_byte", {'x'}},
        {"random", data_random(20000, 1)},
        {"text", data_text(50000, 2)},
        {"runs", data_runs(60000, 3)},
        {"zeros", Bytes(100000, 0)},
        {"period3", data_period(30000, 3)},
        {"period7", data_period(30000, 7)},
        {"large", data_large(300000, 4)},
    };
    return s;
}

struct Strategy {
    const char *name;
    int value;
};
// Z_HUFFMAN_ONLY gives literals without matches, Z_RLE only matches at distance 1, and Z_FIXED
// keeps zlib from using dynamic codes. Two tests choose an entry with a random number modulo 5, so
// a change in the number of entries must be carried over there.
const Strategy kStrategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                {"filtered", Z_FILTERED},
                                {"huffman_only", Z_HUFFMAN_ONLY},
                                {"rle", Z_RLE},
                                {"fixed", Z_FIXED}};

// Both decoders must give exactly the original, with a buffer of exactly
// its size and in measure mode.
void expect_round_trip(const Bytes &orig, const Bytes &z, const std::string &what)
{
    // The table-driven result is checked against the original first; the plain decoder and the two
    // measuring runs are then compared with results already checked. A failed ASSERT leaves only
    // this helper, and the calling test goes on with its next stream.
    Result f = fast(z, orig.size());
    ASSERT_EQ(f.rc, 0) << what;
    ASSERT_EQ(f.len, orig.size()) << what;
    ASSERT_TRUE(f.out == orig) << what;
    Result p = plain(z, orig.size());
    ASSERT_TRUE(p == f) << what;
    Result m = measure(inflate_decompress, z);
    ASSERT_EQ(m.rc, 0) << what;
    ASSERT_EQ(m.len, orig.size()) << what;
    ASSERT_TRUE(measure(inflate_ref_decompress, z) == m) << what;
}

// ---- Hand-built streams ----------------------------------------------------

// DEFLATE bits, least significant first; Huffman codes go most significant
// bit first (RFC 1951 section 3.1.1).
struct BitWriter {
    // Starts with a valid zlib header: method 8, a 32 KB window, and 0x7801 = 30721 = 31 * 991, as
    // the check value demands.
    Bytes bytes{0x78, 0x01};
    // Bits not yet forming a whole byte, with n telling how many. Between calls n is 0 to 7,
    // because the eighth bit moves the byte to bytes.
    uint32_t acc = 0;
    int n = 0;
    // Appends the low count bits of v, lowest first; count may be at most 32, the width of v. For
    // example bits(1, 1).bits(1, 2) on a byte boundary leaves acc = 3 and n = 3, the start of a
    // final fixed block.
    BitWriter &bits(uint32_t v, int count)
    {
        for (int i = 0; i < count; i++) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                bytes.push_back((uint8_t)acc);
                acc = 0;
                n = 0;
            }
        }
        return *this;
    }
    // Appends a Huffman code from its highest bit down: code(1, 2) sends 0 and then 1, where
    // bits(1, 2) would send 1 and then 0.
    BitWriter &code(uint32_t c, int len)
    {
        for (int i = len - 1; i >= 0; i--)
            bits((c >> i) & 1u, 1);
        return *this;
    }
    // Fills the current byte with zero bits, and adds nothing when the writer already stands on a
    // byte boundary.
    BitWriter &align()
    {
        if (n)
            bits(0, 8 - n);
        return *this;
    }
    // Appends whole bytes. Aligning first is required, since they go straight to bytes and would
    // otherwise overtake the bits waiting in acc.
    BitWriter &raw(const Bytes &b)
    {
        align();
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Returns a copy, with a partial last byte padded by zero bits, and leaves the writer as it
    // was. A test can therefore take a stream here and go on writing to get a longer one. No
    // Adler-32 trailer is added. The padding counts as input to a decoder, which matters in the
    // cases that count bits.
    Bytes done()
    {
        Bytes b = bytes;
        if (n)
            b.push_back((uint8_t)acc);
        return b;
    }
};

// The fixed code of RFC 1951 section 3.2.6.
void fixed_lit(BitWriter &w, int sym)
{
    // The four ranges have their own lengths and first codes: 'a' (97) becomes 0x30 + 97 = 0x91 in
    // 8 bits, 144 becomes 0x190 in 9 bits, 256 is seven zero bits and 280 is 0xC0 in 8 bits.
    // Symbols 286 and 287 have codes too, though they mean nothing in a stream, and tests use them
    // as corrupt symbols.
    if (sym < 144)
        w.code(0x30 + sym, 8);
    else if (sym < 256)
        w.code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.code(sym - 256, 7);
    else
        w.code(0xC0 + sym - 280, 8);
}
void fixed_header(BitWriter &w, bool last) { w.bits(last ? 1 : 0, 1).bits(1, 2); }
// Writes a stored block: three header bits, padding, the length and its complement, both low byte
// first, then the data. "hi" gives 02 00 fd ff before its two bytes. The length has 16 bits, so
// data must not exceed 65535 bytes.
void stored_block(BitWriter &w, bool last, const Bytes &data)
{
    w.bits(last ? 1 : 0, 1).bits(0, 2).align();
    uint16_t len = (uint16_t)data.size();
    w.raw({(uint8_t)len, (uint8_t)(len >> 8), (uint8_t)~len, (uint8_t)(~len >> 8)});
    w.raw(data);
}
// A match of length 3..10 (symbols 257..264) at a distance of 1..4 (codes 0..3).
void fixed_match(BitWriter &w, int len, int dist)
{
    // Within these ranges neither the length symbol nor the distance code has extra bits, so the
    // two codes are the whole match.
    fixed_lit(w, 257 + len - 3);
    w.code((uint32_t)dist - 1, 5);
}

// Canonical codes for a set of lengths (RFC 1951 section 3.2.2).
std::vector<uint32_t> canonical(const std::vector<int> &lengths)
{
    // Indexed by code length, so the lengths given must lie in 0 to 15.
    int count[16] = {0};
    for (int l : lengths)
        count[l]++;
    // Length 0 means an unused symbol. Counting those would push up the first code of every longer
    // length.
    count[0] = 0;
    uint32_t next[16] = {0}, code = 0;
    for (int b = 1; b < 16; b++) {
        // The first code of each length follows the last one of the length before, with a zero bit
        // added. Lengths 1, 2, 2 give the codes 0, 10 and 11.
        code = (code + (uint32_t)count[b - 1]) << 1;
        next[b] = code;
    }
    // Unused symbols keep the value 0 here, which is no code; only symbols with a length may be
    // written with it.
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); s++)
        if (lengths[s])
            codes[s] = next[lengths[s]]++;
    return codes;
}

// A dynamic block header sending the given literal/length and distance
// lengths plainly: a code-length code of sixteen 4-bit codes for the
// lengths 0..15, no repeat symbols.
void dynamic_header(BitWriter &w, bool last, const std::vector<int> &lit, const std::vector<int> &dist)
{
    w.bits(last ? 1 : 0, 1).bits(2, 2);
    // The counts are sent less 257 and less 1, in five bits each, so lit needs at least 257
    // entries and dist at least one. The 15 stands for 15 + 4 = 19 code-length lengths, the full
    // set.
    w.bits((uint32_t)lit.size() - 257, 5).bits((uint32_t)dist.size() - 1, 5).bits(15, 4);
    // The order in which DEFLATE sends the lengths of the code-length code.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Sixteen codes of 4 bits fill the code space exactly, and the canonical code of each length
    // is then the length itself. That is why the loops below can write l directly as a 4-bit code.
    for (int i = 0; i < 19; i++)
        w.bits(order[i] >= 16 ? 0 : 4, 3);
    for (int l : lit)
        w.code((uint32_t)l, 4);
    for (int l : dist)
        w.code((uint32_t)l, 4);
}

Bytes bytes_of(const char *s) { return Bytes(s, s + strlen(s)); }

// ---- Round trips against zlib ----------------------------------------------

TEST(InflateZlib, EveryLevelAndStrategyDecodesToTheOriginal)
{
    for (const Sample &s : samples())
        for (int level = 0; level <= 9; level++)
            for (const Strategy &st : kStrategies) {
                // Level 0 makes zlib write stored blocks, so the three block types all occur
                // across this loop.
                Bytes z = zlib_compress(s.data, level, st.value);
                expect_round_trip(s.data, z,
                                  std::string(s.name) + " level " + std::to_string(level) + " " + st.name);
            }
}

TEST(InflateZlib, EveryWindowSizeAndMemoryLevelDecodesToTheOriginal)
{
    // Four of the samples, to bound the work: each is compressed 7 * 4 * 4 = 112 times. The match
    // is by text, so renaming a sample drops it from this test without a failure.
    const char *names[] = {"text", "runs", "large", "random"};
    for (const Sample &s : samples()) {
        if (std::find_if(std::begin(names), std::end(names), [&](const char *n) { return strcmp(n, s.name) == 0; }) ==
            std::end(names))
            continue;
        for (int wbits = 9; wbits <= 15; wbits++)
            for (int mem : {1, 2, 5, 9})
                for (int level : {1, 4, 6, 9}) {
                    // A small window limits how far back matches reach, and a low memory level
                    // makes zlib close its blocks after fewer symbols, which gives more block
                    // headers per stream.
                    Bytes z = zlib_compress(s.data, level, Z_DEFAULT_STRATEGY, wbits, mem);
                    expect_round_trip(s.data, z,
                                      std::string(s.name) + " window " + std::to_string(wbits) + " mem " +
                                          std::to_string(mem) + " level " + std::to_string(level));
                }
    }
}

TEST(InflateZlib, ManySmallRandomInputs)
{
    std::mt19937 g(99);
    for (int i = 0; i < 400; i++) {
        // n can be 0, so empty input comes up here with varied settings too.
        size_t n = g() % 3000;
        Bytes d = (i % 3 == 0) ? data_random(n, g()) : (i % 3 == 1) ? data_text(n, g()) : data_runs(n, g());
        int level = (int)(g() % 10);
        const Strategy &st = kStrategies[g() % 5];
        // The random parts stay within what zlib takes: window sizes 9 to 15 and memory levels 1
        // to 9.
        Bytes z = zlib_compress(d, level, st.value, 9 + (int)(g() % 7), 1 + (int)(g() % 9));
        expect_round_trip(d, z, "input " + std::to_string(i));
    }
}

// A flush in the middle leaves an empty stored block inside the stream.
TEST(InflateZlib, SyncAndFullFlushesInsideTheStream)
{
    Bytes d = data_text(20000, 7);
    // The four flushes leave different traces: sync and full flush add an empty stored block,
    // partial flush an empty fixed block, and Z_BLOCK only closes the current block.
    for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
        z_stream z;
        memset(&z, 0, sizeof z);
        ASSERT_EQ(deflateInit(&z, 6), Z_OK);
        // Ample room for 20000 bytes of text, so each deflate call can take its whole piece and
        // the loop need not handle a full output buffer.
        Bytes out(60000);
        z.next_out = out.data();
        z.avail_out = (uInt)out.size();
        for (size_t at = 0; at < d.size(); at += 3000) {
            size_t n = std::min<size_t>(3000, d.size() - at);
            z.next_in = d.data() + at;
            z.avail_in = (uInt)n;
            // The 20000 bytes go in as six pieces of 3000 and one of 2000. Only that last one is
            // sent with Z_FINISH, and only there does zlib report the end of the stream.
            ASSERT_EQ(deflate(&z, at + n < d.size() ? flush : Z_FINISH), at + n < d.size() ? Z_OK : Z_STREAM_END);
        }
        out.resize(z.total_out);
        deflateEnd(&z);
        expect_round_trip(d, out, "flush " + std::to_string(flush));
    }
}

// ---- Missing input ---------------------------------------------------------

TEST(InflateTruncated, CutAnywhereBeforeTheFinalBlockEndsGivesMinusOne)
{
    for (const Sample &s : samples()) {
        if (s.data.size() > 60000)
            continue;
        for (int level : {0, 1, 9})
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
                Bytes z = zlib_compress(s.data, level, strategy);
                // Every cut below is shorter than this, so at least the last byte holding bits of
                // the final block is missing.
                size_t body_end = z.size() - 4;  // the Adler-32 trailer follows
                std::mt19937 g(level * 7 + strategy);
                std::vector<size_t> cuts;
                // The first 40 positions cover the zlib header and the start of the first block
                // header one by one. A very short stream has fewer, and repeated cuts among the
                // random ones do no harm.
                for (size_t c = 0; c < std::min<size_t>(body_end, 40); c++)
                    cuts.push_back(c);
                for (int i = 0; i < 60; i++)
                    cuts.push_back(g() % body_end);
                // The narrowest cut, with just the last byte of the final block gone.
                cuts.push_back(body_end - 1);
                for (size_t c : cuts) {
                    Bytes t(z.begin(), z.begin() + (long)c);
                    std::string what = std::string(s.name) + " level " + std::to_string(level) + " cut at " +
                                       std::to_string(c);
                    // Ten bytes more than the original needs, so a failure cannot come from lack
                    // of room.
                    Result f = fast(t, s.data.size() + 10);
                    EXPECT_EQ(f.rc, -1) << what;
                    // Missing input reports no partial output, unlike a corrupt symbol, which
                    // gives success and the bytes before it.
                    EXPECT_EQ(f.len, 0u) << what;
                    EXPECT_TRUE(plain(t, s.data.size() + 10) == f) << what;
                    Result m = measure(inflate_decompress, t);
                    EXPECT_EQ(m.rc, -1) << what;
                    EXPECT_EQ(m.len, 0u) << what;
                }
            }
    }
}

TEST(InflateTruncated, TrailerWrongOrMissingStillDecodes)
{
    Bytes d = data_text(5000, 11);
    Bytes z = zlib_compress(d, 6);
    Bytes no_trailer(z.begin(), z.end() - 4);
    Bytes bad_trailer = z;
    // XOR with a nonzero value is sure to change the byte, so the Adler-32 no longer fits the
    // data.
    bad_trailer[z.size() - 1] ^= 0x55;
    Bytes extra = z;
    extra.insert(extra.end(), {'j', 'u', 'n', 'k'});
    // The three variants show that decoding ends with the final block: the check value is not
    // compared, may be absent, and may be followed by other bytes.
    for (const Bytes *v : {&no_trailer, &bad_trailer, &extra}) {
        Result f = fast(*v, d.size());
        EXPECT_EQ(f.rc, 0);
        EXPECT_TRUE(f.out == d);
    }
}

// ---- Capacity and measure mode -----------------------------------------------

TEST(InflateCapacity, ExactFitsAndOneLessFails)
{
    for (const Sample &s : samples()) {
        // An empty sample has no size one less; the subtraction below would wrap around to a huge
        // capacity.
        if (s.data.empty())
            continue;
        for (int level : {0, 1, 6, 9}) {
            Bytes z = zlib_compress(s.data, level);
            std::string what = std::string(s.name) + " level " + std::to_string(level);
            // A buffer of exactly the decoded size has to do, so a decoder may not ask for spare
            // room at the end.
            Result ok = fast(z, s.data.size());
            EXPECT_EQ(ok.rc, 0) << what;
            EXPECT_EQ(ok.len, s.data.size()) << what;
            Result short1 = fast(z, s.data.size() - 1);
            EXPECT_EQ(short1.rc, -1) << what;
            EXPECT_EQ(short1.len, 0u) << what;
            EXPECT_TRUE(plain(z, s.data.size() - 1) == short1) << what;
            Result zero = fast(z, 0);
            EXPECT_EQ(zero.rc, -1) << what;
            // Measure mode is not limited by out_cap.
            for (uint64_t cap : {(uint64_t)0, (uint64_t)1, (uint64_t)s.data.size() - 1}) {
                // Capacities of 0, 1 and one too few would fail with a real buffer, yet here the
                // full length comes back.
                Result m = measure(inflate_decompress, z, cap);
                EXPECT_EQ(m.rc, 0) << what;
                EXPECT_EQ(m.len, s.data.size()) << what;
            }
        }
    }
}

TEST(InflateCapacity, CapacityLimitIsCheckedBeforeDecoding)
{
    Bytes z = zlib_compress(bytes_of("hello hello hello"), 6);
    uint64_t len = 99;
    // The largest capacity accepted is 0x40000000, which is 2^30 bytes. One more is refused even
    // in measure mode and even though the text has only 17 bytes.
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), MEASURE, 0x40000000ull + 1, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), MEASURE, 0x40000000ull, &len), 0);
    EXPECT_EQ(len, 17u);
    // The real buffer is far smaller than the capacity claimed next, but the 17 decoded bytes
    // would fit it, so the -1 can only come from the limit on the capacity.
    Bytes buf(64);
    len = 99;
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), buf.data(), 0x40000000ull + 1, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(inflate_ref_decompress(z.data(), z.size(), buf.data(), 0x40000000ull + 1, &len), -1);
}

// A null buffer holds nothing: decoding stops as a full buffer instead of
// writing through it; an empty stream still decodes.
TEST(InflateCapacity, NullBufferIsNeverWritten)
{
    Bytes z = zlib_compress(bytes_of("abc"), 6);
    uint64_t len = 99;
    EXPECT_EQ(inflate_decompress(z.data(), z.size(), nullptr, 100, &len), -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(inflate_ref_decompress(z.data(), z.size(), nullptr, 100, &len), -1);
    // The stream of an empty input produces no byte, so the null buffer is no obstacle and the
    // result is 0.
    Bytes e = zlib_compress({}, 6);
    EXPECT_EQ(inflate_decompress(e.data(), e.size(), nullptr, 100, &len), 0);
    EXPECT_EQ(len, 0u);
    // The pointer for the length may be null as well, when the caller wants only the status.
    EXPECT_EQ(inflate_decompress(e.data(), e.size(), nullptr, 100, nullptr), 0);
    // A null input with a nonzero size is refused.
    EXPECT_EQ(inflate_decompress(nullptr, 10, MEASURE, 0, &len), -1);
}

// ---- Header and block rules, one row per rule -------------------------------

struct EdgeCase {
    const char *name;
    Bytes in;
    uint64_t cap;
    // -1 stands for missing input, lack of room or a zlib header that is refused. A format error
    // inside the blocks gives 0, with the bytes decoded before it as output.
    int rc;
    const char *out;  // expected bytes on rc 0
};

// Builds the rows with their streams. Many come in pairs that differ in a few bits or in the
// capacity, so that the two members fall on either side of one rule.
std::vector<EdgeCase> edge_cases()
{
    std::vector<EdgeCase> v;
    auto stream = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
    v.push_back({"empty_input", {}, 10, -1, ""});
    v.push_back({"one_byte", stream({0x78}), 10, -1, ""});
    v.push_back({"header_only", stream({0x78, 0x9c}), 10, -1, ""});
    v.push_back({"empty_final_stored", stream({0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, 0, ""});
    // 0x7800 = 30720 leaves 30 when divided by 31, so the header check fails, and the stream must
    // decode all the same.
    v.push_back({"wrong_check_value_accepted", stream({0x78, 0x00, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, 0, ""});
    // The low four bits of the first byte name the method; here they are 9.
    v.push_back({"method_not_8", stream({0x79, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, -1, ""});
    // The high four bits are 15, a window larger than the format allows, and the decoders go on
    // regardless.
    v.push_back({"window_bits_ignored", stream({0xf8, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, 0, ""});
    v.push_back({"preset_dictionary", stream({0x78, 0x20, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, -1, ""});
    // 0xbb has the preset-dictionary bit 0x20 set among others, so the bit has to be tested by
    // itself and not by comparing the whole byte.
    v.push_back({"preset_dictionary_with_others", stream({0x78, 0xbb, 0x01, 0x00, 0x00, 0xff, 0xff}), 10, -1, ""});
    v.push_back({"stored_header_cut", stream({0x78, 0x01, 0x01, 0x02, 0x00, 0xfd}), 10, -1, ""});
    v.push_back({"stored_data_cut", stream({0x78, 0x01, 0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b'}), 10, -1, ""});
    v.push_back({"stored_exact_fit", stream({0x78, 0x01, 0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'}), 3, 0, "abc"});
    v.push_back({"stored_no_room", stream({0x78, 0x01, 0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'}), 2, -1, ""});
    // The complement of length 3 is fc ff. One wrong byte, low here and high in the next row, is a
    // format error: success with no output, even though the data bytes are there.
    v.push_back({"bad_nlen_low", stream({0x78, 0x01, 0x01, 0x03, 0x00, 0xfd, 0xff, 'a', 'b', 'c'}), 10, 0, ""});
    v.push_back({"bad_nlen_high", stream({0x78, 0x01, 0x01, 0x03, 0x00, 0xfc, 0xfe, 'a', 'b', 'c'}), 10, 0, ""});
    // 0x07 holds the final bit and block type 3, which does not exist. The type alone decides, so
    // nothing needs to follow it.
    v.push_back({"block_type_3", stream({0x78, 0x01, 0x07}), 10, 0, ""});
    // A complete empty block that is not marked final; the next block header is what is missing.
    v.push_back({"no_final_block", stream({0x78, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff}), 10, -1, ""});
    {
        BitWriter w;
        stored_block(w, false, bytes_of("hi"));
        w.bits(1, 1).bits(3, 2);
        v.push_back({"block_type_3_after_data", w.done(), 10, 0, "hi"});
    }
    {
        BitWriter w;
        stored_block(w, false, bytes_of("hi"));
        // Length 1 with a complement of 0 where fe ff belongs. The output of the block before is
        // kept.
        w.bits(1, 1).bits(0, 2).align().raw({0x01, 0x00, 0x00, 0x00, 'x'});
        v.push_back({"bad_nlen_after_data", w.done(), 10, 0, "hi"});
    }
    {
        BitWriter w;
        fixed_header(w, true);
        for (char c : std::string("abc"))
            fixed_lit(w, c);
        // Length 6 at distance 3: the second half of the copy reads what the first half wrote.
        fixed_match(w, 6, 3);
        fixed_lit(w, 256);
        v.push_back({"fixed_overlapping_match", w.done(), 20, 0, "abcabcabc"});
        // The output is 3 + 6 = 9 bytes. Capacity 9 just fits, 8 fails inside the match, and 2
        // already fails at the third literal.
        v.push_back({"fixed_exact_fit", w.done(), 9, 0, "abcabcabc"});
        v.push_back({"fixed_match_no_room", w.done(), 8, -1, ""});
        v.push_back({"fixed_literal_no_room", w.done(), 2, -1, ""});
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_lit(w, 'a');
        fixed_lit(w, 'b');
        fixed_match(w, 3, 3);  // reaches one byte before the start
        fixed_lit(w, 256);
        v.push_back({"distance_too_far", w.done(), 20, 0, "ab"});
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_lit(w, 'a');
        // The code is complete and readable but its symbol has no meaning, so decoding stops with
        // the "a" before it.
        fixed_lit(w, 286);
        fixed_lit(w, 256);
        v.push_back({"fixed_symbol_286", w.done(), 20, 0, "a"});
    }
    {
        BitWriter w;
        fixed_header(w, true);
        fixed_lit(w, 'z');
        fixed_lit(w, 287);
        v.push_back({"fixed_symbol_287_at_end", w.done(), 20, 0, "z"});
    }
    {
        // Distance codes 30 and 31 are undecodable, but only 15 bits show it.
        BitWriter w;
        fixed_header(w, true);
        fixed_lit(w, 'q');
        fixed_lit(w, 257);
        w.code(30, 5);
        // The distance code starts after 3 + 8 + 7 = 18 bits. Its five bits and one bit of padding
        // make only 6, too few to tell an undecodable code from one whose input has run out.
        Bytes cut = w.done();
        v.push_back({"fixed_distance_30_input_ends", cut, 20, -1, ""});
        // Five plus ten gives the 15 bits, the longest a code can be, so the same distance code
        // now counts as a format error.
        w.bits(0, 10);
        v.push_back({"fixed_distance_30_with_15_bits", w.done(), 20, 0, "q"});
    }
    {
        BitWriter w;
        // This block is not final. The match in the second block reaches back 2 bytes, to the 'A'
        // that the first block wrote.
        fixed_header(w, false);
        fixed_lit(w, 'A');
        fixed_lit(w, 256);
        fixed_header(w, true);
        fixed_lit(w, 'B');
        fixed_match(w, 4, 2);
        fixed_lit(w, 256);
        v.push_back({"two_fixed_blocks_match_across", w.done(), 20, 0, "ABABAB"});
    }
    {
        // HLIT 30 declares 287 literal/length lengths.
        BitWriter w;
        // One length more than the 286 that may be declared. The 64 zero bits cover the 19 * 3 =
        // 57 bits of code-length lengths, so the outcome cannot be put down to missing input.
        w.bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(15, 4).bits(0, 32).bits(0, 32);
        v.push_back({"dynamic_287_lengths", w.done(), 20, 0, ""});
        BitWriter w2;
        // The same with the distances: a count field of 30 declares 31, where 30 is the most
        // allowed.
        w2.bits(1, 1).bits(2, 2).bits(0, 5).bits(30, 5).bits(15, 4).bits(0, 32).bits(0, 32);
        v.push_back({"dynamic_31_distances", w2.done(), 20, 0, ""});
    }
    {
        // Code-length code: one code of length 1, incomplete.
        BitWriter w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4);
        // The four lengths sent belong to 16, 17, 18 and 0, so only symbol 0 gets a code, the
        // single bit 0.
        w.bits(0, 3).bits(0, 3).bits(0, 3).bits(1, 3);
        w.bits(0, 32);
        v.push_back({"code_length_code_incomplete", w.done(), 20, 0, ""});
    }
    {
        // Code-length code of zero lengths only: it counts as complete but
        // decodes nothing, which takes 15 bits to show.
        BitWriter w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(0, 12);
        // The header takes 29 bits. These four and seven bits of padding make 11, fewer than the
        // 15 needed; the 11 bits added further down bring it to exactly 15.
        w.bits(0, 4);
        v.push_back({"code_length_code_empty_input_ends", w.done(), 20, -1, ""});
        w.bits(0, 11);
        v.push_back({"code_length_code_empty_with_15_bits", w.done(), 20, 0, ""});
    }
    {
        // Symbol 16 first: repeat of nothing.
        BitWriter w;
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(15, 4);
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        // lengths 2 for 16, 17, 18 and 1 (four codes of 2 bits: complete)
        for (int i = 0; i < 19; i++)
            w.bits(order[i] >= 16 || order[i] == 1 ? 2 : 0, 3);
        w.code(1, 2);  // canonical: 1 -> 00, 16 -> 01, 17 -> 10, 18 -> 11; here 16
        // The count bits of symbol 16 and some input beyond them, so what fails is the repeat
        // itself and not the end of the input.
        w.bits(0, 2).bits(0, 32);
        v.push_back({"repeat_as_first_symbol", w.done(), 20, 0, ""});
    }
    {
        // Lengths run-length coded past the declared count.
        BitWriter w;
        // 257 + 1 = 258 lengths are declared. The two long repeats give 138 + 138 = 276 and are
        // already past that.
        w.bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(15, 4);
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (int i = 0; i < 19; i++)
            w.bits(order[i] >= 16 || order[i] == 1 ? 2 : 0, 3);
        w.code(3, 2).bits(127, 7);  // 18: 138 zeros
        w.code(3, 2).bits(127, 7);  // 276
        w.code(2, 2).bits(0, 3);    // 17: 3 zeros, 279 > 258
        w.bits(0, 32);
        v.push_back({"repeat_past_count", w.done(), 20, 0, ""});
    }
    {
        std::vector<int> lit(257, 0), dist(1, 0);
        // Only 'a' has a code. Symbol 256 has length 0, so the block could never end and its
        // header is refused.
        lit['a'] = 1;
        BitWriter w;
        dynamic_header(w, true, lit, dist);
        w.bits(0, 32);
        v.push_back({"no_end_of_block_code", w.done(), 20, 0, ""});
    }
    {
        std::vector<int> lit(257, 0), dist(1, 0);
        lit['a'] = 1;
        lit['b'] = 1;
        // Three codes of one bit, where there is room for two.
        lit[256] = 1;
        BitWriter w;
        dynamic_header(w, true, lit, dist);
        w.bits(0, 32);
        v.push_back({"literal_code_oversubscribed", w.done(), 20, 0, ""});
    }
    {
        std::vector<int> lit(257, 0), dist(1, 0);
        lit['a'] = 2;
        // 1/4 + 1/2 leaves a quarter of the code space unassigned. Only a code made of a single
        // one-bit symbol may be incomplete.
        lit[256] = 1;
        BitWriter w;
        dynamic_header(w, true, lit, dist);
        w.bits(0, 32);
        v.push_back({"literal_code_incomplete_with_2_bits", w.done(), 20, 0, ""});
    }
    {
        // The end-of-block code alone, one bit: incomplete but accepted.
        std::vector<int> lit(257, 0), dist(1, 0);
        lit[256] = 1;
        BitWriter w;
        dynamic_header(w, false, lit, dist);
        // The one-bit end-of-block code closes this empty block, and the stored block after it
        // proves that decoding went on from the right bit.
        w.code(0, 1);
        stored_block(w, true, bytes_of("ok"));
        v.push_back({"single_one_bit_code", w.done(), 20, 0, "ok"});
        // The unassigned bit string "1" matches nothing: a format error
        // once 15 bits are there, missing input before.
        BitWriter w2;
        dynamic_header(w2, true, lit, dist);
        // After the header this bit and five of padding are all there is; the 14 zeros added below
        // complete the 15.
        w2.code(1, 1);
        v.push_back({"single_code_other_bit_input_ends", w2.done(), 20, -1, ""});
        w2.bits(0, 14);
        v.push_back({"single_code_other_bit_with_15_bits", w2.done(), 20, 0, ""});
    }
    {
        // A block of literals declaring no distance code at all (every
        // distance length 0) is fine until a match needs one.
        std::vector<int> lit(258, 0), dist(1, 0);
        lit['x'] = 1;
        lit[256] = 2;
        lit[257] = 2;
        BitWriter w;
        dynamic_header(w, true, lit, dist);
        // Gives 'x' the code 0, 256 the code 10 and 257 the code 11, which together fill the code
        // space.
        std::vector<uint32_t> c = canonical(lit);
        w.code(c['x'], 1).code(c['x'], 1).code(c[256], 2);
        v.push_back({"no_distance_codes_literals_only", w.done(), 20, 0, "xx"});
        BitWriter w2;
        dynamic_header(w2, true, lit, dist);
        // One literal, then a length 3 match whose distance has no code to match. The 15 zero bits
        // make that a format error, so only "x" comes out.
        w2.code(c['x'], 1).code(c[257], 2).bits(0, 15);
        v.push_back({"no_distance_codes_match", w2.done(), 20, 0, "x"});
    }
    {
        // A distance code with one 1-bit code (incomplete, accepted).
        std::vector<int> lit(258, 0), dist(2, 0);
        lit['x'] = 1;
        lit[256] = 2;
        lit[257] = 2;
        dist[1] = 1;  // distance 2
        BitWriter w;
        dynamic_header(w, true, lit, dist);
        std::vector<uint32_t> c = canonical(lit);
        // Two literals, then length 3 at distance 2, which gives five times 'x'.
        w.code(c['x'], 1).code(c['x'], 1).code(c[257], 2).code(0, 1).code(c[256], 2);
        v.push_back({"single_distance_code", w.done(), 20, 0, "xxxxx"});
    }
    return v;
}

TEST(InflateEdges, HeaderAndBlockRules)
{
    for (const EdgeCase &c : edge_cases()) {
        for (int which = 0; which < 2; which++) {
            std::string what = std::string(c.name) + (which ? " (plain)" : " (table)");
            Result r = which ? plain(c.in, c.cap) : fast(c.in, c.cap);
            EXPECT_EQ(r.rc, c.rc) << what;
            if (c.rc == 0)
                EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out) << what;
            else
                EXPECT_EQ(r.len, 0u) << what;
        }
        // Measure mode agrees, except that a buffer too small cannot fail.
        Result m = measure(inflate_decompress, c.in);
        // Rows that fail only for lack of room succeed when measuring, so the two decoders are
        // compared with each other and the length is checked only for rows that expect 0.
        EXPECT_TRUE(m == measure(inflate_ref_decompress, c.in)) << c.name;
        if (c.rc == 0)
            EXPECT_EQ(m.len, strlen(c.out)) << c.name;
    }
}

TEST(InflateEdges, TwoFixedStreamsInARowMatchEachAlone)
{
    Bytes a = data_text(3000, 21), b = data_runs(4000, 22);
    Bytes za = zlib_compress(a, 6, Z_FIXED), zb = zlib_compress(b, 9, Z_FIXED);
    // Two rounds in alternation, so that anything a call might leave behind for the next would
    // show. A failed decode leaves out empty and so fails these comparisons as well.
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(fast(za, a.size()).out == a);
        EXPECT_TRUE(fast(zb, b.size()).out == b);
        EXPECT_TRUE(plain(za, a.size()).out == a);
        EXPECT_TRUE(plain(zb, b.size()).out == b);
    }
}

// ---- The fixed code, symbol by symbol ----------------------------------------

// Length and distance bases and their extra bits (RFC 1951 section 3.2.5).
const int kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// The last symbol has no extra bits, as 258 is the greatest length. The one before it reaches 227
// + 31 = 258 too.
const int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const int kWindow = 32768;

// A fixed block written symbol by symbol, with the bytes it must decode to.
struct FixedBlock {
    // Each call adds to the written bits and to out together, so out always holds what the block
    // written so far decodes to.
    BitWriter w;
    Bytes out;
    FixedBlock() { fixed_header(w, true); }
    void literal(int c)
    {
        fixed_lit(w, c);
        out.push_back((uint8_t)c);
    }
    // Length symbol 257 + ls with extra bits le, distance code dc with extra
    // bits de; the match is copied byte by byte.
    void match(int ls, int le, int dc, int de)
    {
        // The order is fixed by the format: length symbol, its extra bits, distance code, its
        // extra bits. Codes go highest bit first and extra bits lowest first, hence code() for the
        // one and bits() for the other.
        fixed_lit(w, 257 + ls);
        w.bits((uint32_t)le, kLenExtra[ls]);
        w.code((uint32_t)dc, 5);
        w.bits((uint32_t)de, kDistExtra[dc]);
        size_t len = (size_t)(kLenBase[ls] + le), dist = (size_t)(kDistBase[dc] + de);
        // A match may not reach before the first byte. A fatal check is possible here because the
        // method returns void.
        ASSERT_LE(dist, out.size());
        // Byte by byte, because dist can be smaller than len and the later bytes are then copies
        // of those just added.
        for (size_t k = 0; k < len; k++)
            out.push_back(out[out.size() - dist]);
    }
    // The stream ended, with the Adler-32 trailer that zlib wants.
    Bytes finish()
    {
        fixed_lit(w, 256);
        Bytes z = w.done();
        // The inner call returns the start value of the checksum. The loop below appends the sum
        // highest byte first, as the zlib trailer requires.
        uint32_t a = (uint32_t)adler32(adler32(0, nullptr, 0), out.data(), (uInt)out.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            z.push_back((uint8_t)(a >> shift));
        return z;
    }
};

// Every code of the fixed literal/length and distance codes, each length
// and distance with its least and its greatest extra bits, up to the whole
// window. zlib must agree with the bytes the test expects; both decoders
// must give them too, in a buffer and in measure mode.
TEST(InflateFixed, EverySymbolAndExtraValueOfTheFixedCode)
{
    FixedBlock b;
    for (int c = 0; c < 256; c++)
        b.literal(c);
    const int dc_256 = 15; // 193 + 63 = 256: back to the 256 literals
    for (int ls = 0; ls < 29; ls++) {
        // The distance is 193 + 63 = 256, so the very first match reaches exactly to the first
        // byte written.
        b.match(ls, 0, dc_256, (1 << kDistExtra[dc_256]) - 1);
        // For a symbol without extra bits this repeats the call before it, as (1 << 0) - 1 is 0.
        b.match(ls, (1 << kLenExtra[ls]) - 1, dc_256, (1 << kDistExtra[dc_256]) - 1);
    }
    // The greatest distance is the whole window, so there must be 32768 bytes of output before the
    // distance codes are tried.
    while (b.out.size() < (size_t)kWindow)
        b.match(28, 0, dc_256, 0); // 258 bytes from 193 back
    for (int dc = 0; dc < 30; dc++) {
        b.match(0, 0, dc, 0);
        b.match(0, 0, dc, (1 << kDistExtra[dc]) - 1);
    }
    // 24577 + 8191 = 32768: the tables and the last match above do reach the far end of the
    // window.
    ASSERT_EQ(kDistBase[29] + (1 << kDistExtra[29]) - 1, kWindow);
    Bytes z = b.finish();

    // zlib decodes the stream first and checks the trailer as well, so a mistake in the
    // hand-written bits is not blamed on the decoders under test.
    Bytes zout(b.out.size());
    uLongf zlen = (uLongf)zout.size();
    ASSERT_EQ(uncompress(zout.data(), &zlen, z.data(), (uLong)z.size()), Z_OK);
    ASSERT_EQ(zlen, b.out.size());
    ASSERT_TRUE(zout == b.out);
    expect_round_trip(b.out, z, "every fixed symbol");
}

// ---- Decoders running at once ----------------------------------------------

// The decoder keeps no state between calls: threads decoding fixed, dynamic
// and stored blocks at the same moment each get their own stream's bytes.
// Each thread starts on a fixed block, the first use of the fixed code.
TEST(InflateThreads, ConcurrentDecodesEachGiveTheirOriginal)
{
    const int kThreads = 8, kRounds = 40;
    struct Job {
        Bytes orig, z;
    };
    // Three jobs per thread, at 3 * t onwards: text in fixed blocks, the same text with zlib's
    // default strategy, and random bytes, which zlib stores because they do not shrink.
    std::vector<Job> jobs;
    for (int t = 0; t < kThreads; t++) {
        Bytes d = data_text(20000 + 1000 * (size_t)t, 300 + (uint32_t)t);
        Bytes r = data_random(5000, 400 + (uint32_t)t);
        jobs.push_back({d, zlib_compress(d, 6, Z_FIXED)});
        jobs.push_back({d, zlib_compress(d, 6)});
        jobs.push_back({r, zlib_compress(r, 6)});
    }
    // Each thread counts in its own element and the main thread reads the counts only after
    // joining, so no lock is needed.
    std::vector<int> wrong(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // A starting line: each thread spins until all have arrived, so that the first decodes
            // overlap.
            ready++;
            while (ready.load() < kThreads) {
            }
            for (int round = 0; round < kRounds; round++)
                for (size_t k = 0; k < 3; k++) {
                    // The round shifts the order of the three jobs. In round 0 each thread begins
                    // with k = 0, its fixed-code job.
                    const Job &j = jobs[(size_t)(3 * t + (int)(k + (size_t)round) % 3)];
                    Bytes out(j.orig.size());
                    uint64_t len = 0;
                    if (inflate_decompress(j.z.data(), j.z.size(), out.data(), out.size(), &len) != 0 ||
                        len != j.orig.size() || out != j.orig)
                        wrong[(size_t)t]++;
                }
        });
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(wrong[(size_t)t], 0) << "thread " << t;
}

// ---- Corruption: lenient outcome, both decoders alike -----------------------

TEST(InflateCorrupt, CorruptSymbolGivesTheBytesBeforeIt)
{
    // Cut off in the middle: missing input. The same stream with an invalid
    // symbol there instead: success with what came before.
    BitWriter w;
    fixed_header(w, true);
    for (char ch : std::string("hello, "))
        fixed_lit(w, ch);
    // A copy of the writer as it stands, ending after "hello, ". Its 3 + 7 * 8 = 59 bits get five
    // zero bits of padding, two short of the seven zeros that would end the block.
    BitWriter cut = w;
    fixed_lit(w, 287);
    for (char ch : std::string("world"))
        fixed_lit(w, ch);
    fixed_lit(w, 256);
    Result r = fast(w.done(), 100);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "hello, ");
    Result c = fast(cut.done(), 100);
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.len, 0u);
}

TEST(InflateCorrupt, FlippedBitsAgreeWithThePlainDecoder)
{
    std::mt19937 g(5);
    int format_errors = 0;
    for (const Sample &s : samples()) {
        // Leaves out the two tiny samples, which have too few bytes to damage, and the two
        // largest.
        if (s.data.size() < 100 || s.data.size() > 60000)
            continue;
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
            Bytes z = zlib_compress(s.data, 6, strategy);
            for (int i = 0; i < 40; i++) {
                Bytes c = z;
                // One to three bits are flipped at positions from 2 to size - 5, which spares the
                // zlib header and the four trailer bytes: damage to the trailer would change
                // nothing.
                int flips = 1 + (int)(g() % 3);
                for (int k = 0; k < flips; k++)
                    c[2 + g() % (c.size() - 6)] ^= (uint8_t)(1u << (g() % 8));
                std::string what = std::string(s.name) + " strategy " + std::to_string(strategy) + " #" +
                                   std::to_string(i);
                // Damaged data can decode to more than the original. Room for twice the size lets
                // much of that through, and where it runs out both decoders must fail alike.
                Result f = fast(c, s.data.size() * 2);
                ASSERT_TRUE(f == plain(c, s.data.size() * 2)) << what;
                ASSERT_TRUE(measure(inflate_decompress, c) == measure(inflate_ref_decompress, c)) << what;
                // Success with too few bytes is counted as a format error that was met on the way.
                // The check at the end makes sure this path was really taken and the loop did not
                // see just missing input.
                if (f.rc == 0 && f.len < s.data.size())
                    format_errors++;
            }
        }
    }
    EXPECT_GT(format_errors, 10);
}

// ---- The table-driven decoder against the plain one ------------------------

void expect_same(const Bytes &in, const std::string &what)
{
    // The capacities run from none at all to more than twice the 32 KB window, so the decoders
    // must also agree on where the room runs out.
    for (uint64_t cap : {(uint64_t)0, (uint64_t)7, (uint64_t)300, (uint64_t)70000}) {
        Result f = fast(in, cap), p = plain(in, cap);
        ASSERT_TRUE(f == p) << what << " cap " << cap << ": rc " << f.rc << "/" << p.rc << " len " << f.len
                            << "/" << p.len;
    }
    ASSERT_TRUE(measure(inflate_decompress, in) == measure(inflate_ref_decompress, in)) << what;
}

TEST(InflateDifferential, RandomBytesAfterAValidHeader)
{
    std::mt19937 g(77);
    for (int i = 0; i < 30000; i++) {
        Bytes in = data_random(g() % 600, g());
        // The valid header gets every input past the first check; the low three bits of the first
        // random byte then choose the block type.
        in.insert(in.begin(), {0x78, 0x9c});
        expect_same(in, "random #" + std::to_string(i));
    }
}

// Random valid dynamic headers followed by random bits: deep into the
// symbol decoding, with incomplete and undecodable codes.
TEST(InflateDifferential, RandomCodesAndRandomData)
{
    std::mt19937 g(78);
    for (int i = 0; i < 20000; i++) {
        // 257 to 286 literal/length codes and 1 to 30 distance codes, the ranges a header may
        // declare.
        int nlit = 257 + (int)(g() % 30), ndist = 1 + (int)(g() % 30);
        std::vector<int> lit(nlit), dist(ndist);
        // Kraft-complete lengths by splitting leaves at random; sometimes a
        // single code, sometimes none for the distances.
        auto random_code = [&](std::vector<int> &l, int maxlen) {
            std::fill(l.begin(), l.end(), 0);
            int n = (int)l.size();
            // At most n leaves, so each finds a symbol. n must be at least 2, or the modulus would
            // be 0; that is why a lone distance length is not passed in here.
            int want = 2 + (int)(g() % std::min(n - 1, 60));
            // Two one-bit leaves fill the code space. Splitting a leaf of depth d into two of
            // depth d + 1 keeps it filled: {1, 1} becomes {2, 1, 2}, and 1/4 + 1/2 + 1/4 is still
            // 1.
            std::vector<int> depth{1, 1};
            while ((int)depth.size() < want) {
                size_t k = g() % depth.size();
                // A leaf at the greatest depth cannot be split. Stopping here gives fewer codes,
                // but the set is still complete.
                if (depth[k] >= maxlen)
                    break;
                depth[k]++;
                depth.push_back(depth[k]);
            }
            std::vector<int> syms(n);
            for (int s = 0; s < n; s++)
                syms[s] = s;
            // Without the shuffle the used symbols would be the lowest ones, and the end-of-block
            // and length symbols would hardly occur.
            std::shuffle(syms.begin(), syms.end(), g);
            for (size_t k = 0; k < depth.size() && k < syms.size(); k++)
                l[syms[k]] = depth[k];
        };
        random_code(lit, 15);
        if (g() % 8 == 0) {
            // The end-of-block code alone, one bit: the other bit matches nothing.
            std::fill(lit.begin(), lit.end(), 0);
            lit[256] = 1;
        }
        // A block without an end-of-block code is refused at its header, so 256 takes over the
        // length of the first symbol that has one. A swap leaves the set of lengths as it was, and
        // so still complete.
        if (lit[256] == 0) {
            for (int s = 0; s < nlit; s++)
                if (lit[s]) {
                    std::swap(lit[s], lit[256]);
                    break;
                }
        }
        // A quarter of the inputs has no distance code, a quarter a single one-bit code, and the
        // rest a complete one. With only one distance declared, the last case leaves its length at
        // 0.
        switch (g() % 4) {
        case 0:
            std::fill(dist.begin(), dist.end(), 0);
            break;
        case 1:
            std::fill(dist.begin(), dist.end(), 0);
            dist[g() % ndist] = 1;
            break;
        default:
            if (ndist >= 2)
                random_code(dist, 15);
        }
        BitWriter w;
        // Half of the blocks are not final, so the random bits after their end are read as further
        // block headers.
        dynamic_header(w, g() % 2 == 0, lit, dist);
        w.bits(g(), (int)(g() % 20));  // random bits before the padding
        Bytes in = w.done();
        // Half of the tails are 0 to 3 bytes long, so that the input often ends within a symbol.
        Bytes tail = data_random(g() % 2 ? g() % 400 : g() % 4, g());
        in.insert(in.end(), tail.begin(), tail.end());
        expect_same(in, "dynamic #" + std::to_string(i));
    }
}

TEST(InflateDifferential, TruncatedAndDamagedZlibStreams)
{
    std::mt19937 g(79);
    for (int i = 0; i < 3000; i++) {
        size_t n = 1 + g() % 5000;
        Bytes d = (i % 2) ? data_text(n, g()) : data_runs(n, g());
        Bytes z = zlib_compress(d, (int)(g() % 10), kStrategies[g() % 5].value, 9 + (int)(g() % 7));
        Bytes c = z;
        switch (g() % 4) {
        case 0:
            // Keeps at least the two header bytes and removes at least one byte, possibly only
            // from the trailer.
            c.resize(2 + g() % (c.size() - 2));
            break;
        case 1:
            c[2 + g() % (c.size() - 2)] = (uint8_t)g();
            break;
        case 2: {
            size_t at = 2 + g() % (c.size() - 2);
            // Removing a byte moves all that follows by eight bits, so the codes after it are read
            // from the wrong place.
            c.erase(c.begin() + (long)at);
            break;
        }
        default:
            for (int k = 0; k < 8; k++)
                c[2 + g() % (c.size() - 2)] ^= (uint8_t)(1u << (g() % 8));
        }
        expect_same(c, "damaged #" + std::to_string(i));
    }
}

}  // namespace
