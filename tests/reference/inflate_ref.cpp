/* The plain zlib/DEFLATE decoder that the table-driven one in
 * src/inflate/inflate.cpp is tested against. It is built into the tests,
 * the benchmark and the fuzz target only; the shared library does not
 * carry it.
 *
 * It reads each Huffman code one bit at a time through count and symbol
 * arrays, in the manner of Mark Adler's puff.c, and leaves by longjmp when
 * the input runs out. It obeys the rules of inflate_decompress: a two-byte
 * RFC 1950 header, then an RFC 1951 DEFLATE body; a format error inside the
 * DEFLATE data ends decoding but counts as success, with the bytes decoded
 * up to that point; missing input, a full output buffer and a bad header
 * are failures; the Adler-32 trailer and anything after the final block
 * are never read. Nothing is allocated and nothing is kept between calls:
 * the fixed code is built at compile time.
 *
 * It shares no code with the library: the tables and the code construction
 * are written out here again, so that a mistake in one is not copied into
 * the decoder that checks it.
 */
#include "inflate_ref.h"

#include <setjmp.h>
#include <string.h>

enum : uint64_t { OUT_LIMIT = 0x40000000 };  /* largest out_cap: 1 GiB */

enum {
    MAXBITS = 15,    /* longest code */
    MAXLCODES = 286, /* literal/length lengths a dynamic block may give */
    MAXDCODES = 30,  /* distance lengths a dynamic block may give */
    MAXCODES = MAXLCODES + MAXDCODES,
    FIXLCODES = 288, /* symbols of the fixed literal/length code */
    NCLCODES = 19,   /* code-length code symbols */
};

/* Decoder outcomes inside a block. A format error ends decoding with the
 * bytes so far; OUT_FULL and IN_END make the call fail. */
enum { BLOCK_OK = 0, OUT_FULL = 1, IN_END = 2, BAD_SYMBOL = -10, BAD_DISTANCE = -11, BAD_FORMAT = -1 };

static inline int is_measure(const unsigned char *out) { return (uintptr_t)out == UINTPTR_MAX; }

/* Length base and extra bits for symbols 257..285, distance base and extra
 * bits for codes 0..29 (RFC 1951 section 3.2.5); the order in which the
 * code-length code lengths arrive (section 3.2.7). */
static constexpr uint16_t lens[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static constexpr uint16_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static constexpr uint16_t dists[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                       1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
static constexpr uint16_t dext[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const uint16_t order[NCLCODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* ---- Canonical Huffman codes as count and symbol arrays ----------------
 * count[len] is the number of symbols with a code of len bits (count[0]
 * those without a code); symbol[] lists the coded symbols in canonical
 * order: by length, then by symbol value (RFC 1951 section 3.2.2). */
struct huffman {
    const uint16_t *count;
    const uint16_t *symbol;
};

/* Build a code from n lengths (each 0..15) into count and symbol. Result 0
 * for a complete code, positive for an incomplete one (that many codes of
 * 15 bits left unassigned, scaled), negative for an over-subscribed one. A
 * set of all zero lengths gives 0 and a code that decodes nothing: the
 * dynamic header may legitimately declare no distance codes for a block of
 * literals. */
static constexpr int construct(uint16_t *count, uint16_t *symbol, const uint16_t *length, int n)
{
    uint16_t offs[MAXBITS + 1];
    for (int len = 0; len <= MAXBITS; len++)
        count[len] = 0;
    for (int s = 0; s < n; s++)
        count[length[s]]++;
    if (count[0] == n)
        return 0;
    int left = 1;
    for (int len = 1; len <= MAXBITS; len++) {
        left <<= 1;
        left -= count[len];
        if (left < 0)
            return left;
    }
    offs[1] = 0;
    for (int len = 1; len < MAXBITS; len++)
        offs[len + 1] = (uint16_t)(offs[len] + count[len]);
    for (int s = 0; s < n; s++)
        if (length[s] != 0)
            symbol[offs[length[s]]++] = (uint16_t)s;
    return left;
}

/* ---- The fixed code (RFC 1951 section 3.2.6), built at compile time ----
 * Literal/length lengths 8 for 0..143, 9 for 144..255, 7 for 256..279 and
 * 8 for 280..287 (the last two symbols are coded but invalid); 30 distance
 * codes of 5 bits, which leaves the 5-bit strings 30 and 31 undecodable. */
enum { FIXED_DIST_BITS = 5 };

struct fixed_code {
    uint16_t lencnt[MAXBITS + 1], lensym[FIXLCODES];
    uint16_t distcnt[MAXBITS + 1], distsym[MAXDCODES];
    int lit_err, dist_err;
    constexpr fixed_code() : lencnt(), lensym(), distcnt(), distsym(), lit_err(), dist_err()
    {
        uint16_t lengths[FIXLCODES] = {};
        int s = 0;
        for (; s < 144; s++)
            lengths[s] = 8;
        for (; s < 256; s++)
            lengths[s] = 9;
        for (; s < 280; s++)
            lengths[s] = 7;
        for (; s < FIXLCODES; s++)
            lengths[s] = 8;
        lit_err = construct(lencnt, lensym, lengths, FIXLCODES);
        for (s = 0; s < MAXDCODES; s++)
            lengths[s] = FIXED_DIST_BITS;
        dist_err = construct(distcnt, distsym, lengths, MAXDCODES);
    }
};
static constexpr fixed_code k_fixed;
/* The literal/length code is complete; the distance code lacks two codes. */
static_assert(k_fixed.lit_err == 0 && k_fixed.dist_err > 0, "the fixed code as RFC 1951 gives it");

/* A dynamic literal/length or distance code may be incomplete only when it
 * is a single code of one bit (every length 0 or 1); zlib's deflate makes
 * such codes for blocks with one distance. Over-subscribed codes are always
 * errors. */
static int code_acceptable(int err, const uint16_t *count, int n)
{
    return err == 0 || (err > 0 && n == count[0] + count[1]);
}

/* =========================================================================
 * The plain decoder
 * ========================================================================= */

struct ref_state {
    unsigned char *out;
    uint64_t outlen;
    uint64_t outcnt;
    int measure;
    const unsigned char *in;
    uint64_t inlen;
    uint64_t incnt;
    uint32_t bitbuf;
    int bitcnt;
    jmp_buf env;
};

/* The next need bits, least significant bit first (RFC 1951 section
 * 3.1.1). Bytes are taken only as they are needed, so at most 7 bits stay
 * buffered between calls; running out of input leaves by longjmp. */
static uint32_t ref_bits(ref_state *s, int need)
{
    uint32_t val = s->bitbuf;
    while (s->bitcnt < need) {
        if (s->incnt == s->inlen)
            longjmp(s->env, 1);
        val |= (uint32_t)s->in[s->incnt++] << s->bitcnt;
        s->bitcnt += 8;
    }
    s->bitbuf = need < 32 ? val >> need : 0;
    s->bitcnt -= need;
    return val & ((1u << need) - 1);
}

/* Stored block: LEN and its complement NLEN at the next byte boundary, then
 * LEN bytes copied as they are. */
static int ref_stored(ref_state *s)
{
    s->bitbuf = 0;
    s->bitcnt = 0;
    if (s->inlen - s->incnt < 4)
        longjmp(s->env, 1);
    uint32_t len = s->in[s->incnt] | ((uint32_t)s->in[s->incnt + 1] << 8);
    if (s->in[s->incnt + 2] != (~len & 0xff) || s->in[s->incnt + 3] != ((~len >> 8) & 0xff))
        return BAD_FORMAT;
    s->incnt += 4;
    if (s->inlen - s->incnt < len)
        longjmp(s->env, 1);
    if (s->measure) {
        s->outcnt += len;
    } else {
        if (s->outcnt + len > s->outlen)
            return OUT_FULL;
        if (len) /* an empty block may meet an empty (null) buffer */
            memcpy(s->out + s->outcnt, s->in + s->incnt, len);
        s->outcnt += len;
    }
    s->incnt += len;
    return BLOCK_OK;
}

/* One code, one bit at a time: code holds the bits read so far, first the
 * first code of the current length, index the symbol index of that first
 * code. A string that matches no code within 15 bits gives BAD_SYMBOL; an
 * incomplete code reaches that only after reading all 15 bits, so input
 * that ends sooner is missing input, not a format error. */
static int ref_decode(ref_state *s, const huffman *h)
{
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAXBITS; len++) {
        code |= (int)ref_bits(s, 1);
        int count = h->count[len];
        if (code - count < first)
            return h->symbol[index + (code - first)];
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return BAD_SYMBOL;
}

/* The symbols of one compressed block up to its end-of-block code. A
 * distance may reach back over everything produced so far but not beyond
 * it; a match is copied byte by byte, so a distance shorter than the length
 * repeats bytes (run-length coding). */
static int ref_codes(ref_state *s, const huffman *lencode_, const huffman *distcode_)
{
    for (;;) {
        int symbol = ref_decode(s, lencode_);
        if (symbol < 0)
            return symbol;
        if (symbol < 256) {
            if (!s->measure) {
                if (s->outcnt == s->outlen)
                    return OUT_FULL;
                s->out[s->outcnt] = (unsigned char)symbol;
            }
            s->outcnt++;
        } else if (symbol > 256) {
            symbol -= 257;
            if (symbol >= 29)
                return BAD_SYMBOL;
            uint64_t len = lens[symbol] + ref_bits(s, lext[symbol]);
            symbol = ref_decode(s, distcode_);
            if (symbol < 0)
                return symbol;
            uint64_t dist = dists[symbol] + ref_bits(s, dext[symbol]);
            if (dist > s->outcnt)
                return BAD_DISTANCE;
            if (s->measure) {
                s->outcnt += len;
            } else {
                if (s->outcnt + len > s->outlen)
                    return OUT_FULL;
                while (len--) {
                    s->out[s->outcnt] = s->out[s->outcnt - dist];
                    s->outcnt++;
                }
            }
        } else {
            return BLOCK_OK;
        }
    }
}

static int ref_fixed(ref_state *s)
{
    const huffman lc = {k_fixed.lencnt, k_fixed.lensym}, dc = {k_fixed.distcnt, k_fixed.distsym};
    return ref_codes(s, &lc, &dc);
}

/* Dynamic block: the code-length code, then the literal/length and
 * distance lengths as one run-length coded sequence, then the data. */
static int ref_dynamic(ref_state *s)
{
    uint16_t lengths[MAXCODES];
    uint16_t lencnt[MAXBITS + 1], lensym[MAXLCODES];
    uint16_t distcnt[MAXBITS + 1], distsym[MAXDCODES];
    const huffman lc = {lencnt, lensym}, dc = {distcnt, distsym};

    int nlen = (int)ref_bits(s, 5) + 257;
    int ndist = (int)ref_bits(s, 5) + 1;
    int ncode = (int)ref_bits(s, 4) + 4;
    if (nlen > MAXLCODES || ndist > MAXDCODES)
        return BAD_FORMAT;
    int index = 0;
    for (; index < ncode; index++)
        lengths[order[index]] = (uint16_t)ref_bits(s, 3);
    for (; index < NCLCODES; index++)
        lengths[order[index]] = 0;
    if (construct(lencnt, lensym, lengths, NCLCODES) != 0)
        return BAD_FORMAT;

    index = 0;
    while (index < nlen + ndist) {
        int symbol = ref_decode(s, &lc);
        if (symbol < 0)
            return BAD_FORMAT;
        if (symbol < 16) {
            lengths[index++] = (uint16_t)symbol;
            continue;
        }
        uint16_t len = 0;
        if (symbol == 16) {
            if (index == 0)
                return BAD_FORMAT;
            len = lengths[index - 1];
            symbol = 3 + (int)ref_bits(s, 2);
        } else if (symbol == 17) {
            symbol = 3 + (int)ref_bits(s, 3);
        } else {
            symbol = 11 + (int)ref_bits(s, 7);
        }
        if (index + symbol > nlen + ndist)
            return BAD_FORMAT;
        while (symbol--)
            lengths[index++] = len;
    }
    if (lengths[256] == 0)
        return BAD_FORMAT;
    int err = construct(lencnt, lensym, lengths, nlen);
    if (!code_acceptable(err, lencnt, nlen))
        return BAD_FORMAT;
    err = construct(distcnt, distsym, lengths + nlen, ndist);
    if (!code_acceptable(err, distcnt, ndist))
        return BAD_FORMAT;
    return ref_codes(s, &lc, &dc);
}

/* The entry checks, the same as inflate_decompress makes: -1 when the call cannot start,
 * else 0. The window size and the header's check value (a multiple of 31)
 * are not examined; a preset dictionary cannot be honoured. */
static int entry_checks(const unsigned char *in, uint64_t in_len, uint64_t out_cap)
{
    if (in == nullptr || in_len < 2)
        return -1;
    if (out_cap > OUT_LIMIT)
        return -1;
    if ((in[0] & 0x0f) != 8)
        return -1;
    if (in[1] & 0x20)
        return -1;
    return 0;
}

int inflate_ref_decompress(const unsigned char *in, uint64_t in_len, unsigned char *out, uint64_t out_cap,
                           uint64_t *out_len) noexcept
{
    if (out_len)
        *out_len = 0;
    if (entry_checks(in, in_len, out_cap) != 0)
        return -1;
    ref_state s;
    s.measure = is_measure(out);
    s.out = out;
    /* A null buffer holds nothing: any output at all is a full buffer. */
    s.outlen = out == nullptr ? 0 : out_cap;
    s.outcnt = 0;
    s.in = in + 2;
    s.inlen = in_len - 2;
    s.incnt = 0;
    s.bitbuf = 0;
    s.bitcnt = 0;
    /* Only trivially destructible objects live between here and the jumps. */
    if (setjmp(s.env) != 0)
        return -1;
    int last, err;
    do {
        last = (int)ref_bits(&s, 1);
        int type = (int)ref_bits(&s, 2);
        err = type == 0 ? ref_stored(&s) : type == 1 ? ref_fixed(&s) : type == 2 ? ref_dynamic(&s) : BAD_FORMAT;
        if (err != BLOCK_OK)
            break;
    } while (!last);
    if (err == OUT_FULL)
        return -1;
    if (out_len)
        *out_len = s.outcnt;
    return 0;
}
