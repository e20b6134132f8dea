/* zlib stream decoder: a two-byte RFC 1950 header, then an RFC 1951 DEFLATE
 * body, decoded into a buffer the caller provides (or only measured).
 *
 * The decoder is lenient in one chosen way: a format error inside the
 * DEFLATE data ends decoding but counts as success, with the bytes decoded
 * up to that point. Missing input, a full output buffer and a bad header
 * are failures. The Adler-32 trailer and anything after the final block are
 * never read. Nothing is allocated and nothing is kept between calls: all
 * state lives in the call's frame, and the fixed Huffman tables are built
 * at compile time into constant storage, so calls may run in any number of
 * threads at once.
 *
 * Codes are decoded through lookup tables indexed by the next bits of a
 * 64-bit bit buffer; running out of input is reported by result codes. The
 * outcome on every input is that of a plain decoder that reads each code
 * one bit at a time through count and symbol arrays, in the manner of Mark
 * Adler's puff.c, including where the two could differ: a code that is not
 * complete, a bit string that matches no code, input that ends inside a
 * code. That plain decoder lives in the tests (tests/reference/), which
 * compare the two on random and damaged streams.
 */
#include <string.h>

#include "quarvel.h"
#include "inflate.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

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
    uint16_t *count;
    uint16_t *symbol;
};

/* Build a code from n lengths (each 0..15). Result 0 for a complete code,
 * positive for an incomplete one (that many codes of 15 bits left
 * unassigned, scaled), negative for an over-subscribed one. A set of all
 * zero lengths gives 0 and a code that decodes nothing: the dynamic header
 * may legitimately declare no distance codes for a block of literals. */
static int construct(huffman *h, const uint16_t *length, int n)
{
    uint16_t offs[MAXBITS + 1];
    for (int len = 0; len <= MAXBITS; len++)
        h->count[len] = 0;
    for (int s = 0; s < n; s++)
        h->count[length[s]]++;
    if (h->count[0] == n)
        return 0;
    int left = 1;
    for (int len = 1; len <= MAXBITS; len++) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0)
            return left;
    }
    offs[1] = 0;
    for (int len = 1; len < MAXBITS; len++)
        offs[len + 1] = (uint16_t)(offs[len] + h->count[len]);
    for (int s = 0; s < n; s++)
        if (length[s] != 0)
            h->symbol[offs[length[s]]++] = (uint16_t)s;
    return left;
}

/* ---- Lookup tables for the table-driven decoder ------------------------
 * An entry is 32 bits: bits 0-7 the whole code length, bits 8-11 the extra
 * bits that follow the code, bits 12-15 the kind, bits 16-31 the value (a
 * literal byte, a length or distance base, a code-length symbol, or for a
 * subtable pointer the subtable's offset, its index width then sitting in
 * the extra field). A root table is indexed by the next ROOT bits; codes
 * longer than that go through a subtable indexed by the bits after them.
 * Entries that no code reaches are K_INVALID: the bit string there matches
 * no code. */
enum : uint32_t { K_LIT, K_LEN, K_EOB, K_BADSYM, K_DIST, K_SYM, K_SUB, K_INVALID };

static constexpr uint32_t mk(uint32_t kind, uint32_t extra, uint32_t value)
{
    return (value << 16) | (kind << 12) | (extra << 8);
}
static constexpr uint32_t e_len(uint32_t e) { return e & 0xff; }
static constexpr uint32_t e_extra(uint32_t e) { return (e >> 8) & 0xf; }
static constexpr uint32_t e_kind(uint32_t e) { return (e >> 12) & 0xf; }
static constexpr uint32_t e_value(uint32_t e) { return e >> 16; }

enum {
    LIT_ROOT = 10,
    DIST_ROOT = 8,
    CL_ROOT = 7,
    /* A complete code's subtable of 2^k entries covers a subtree holding at
     * least k + 1 codes, so the subtables need at most n * max(2^k / (k+1))
     * entries: 5.34 per symbol for k <= 5, 16 per symbol for k <= 7. The
     * only incomplete codes accepted (a single 1-bit code, the fixed
     * distance code) need no subtable. */
    LIT_ENOUGH = (1 << LIT_ROOT) + FIXLCODES * 32 / 6 + 1,
    DIST_ENOUGH = (1 << DIST_ROOT) + 32 * 16,
    CL_ENOUGH = 1 << CL_ROOT,
};

/* What each symbol decodes to, for the three alphabets. */
struct payloads {
    uint32_t lit[FIXLCODES];
    uint32_t dist[32];
    uint32_t cl[NCLCODES];
    constexpr payloads() : lit(), dist(), cl()
    {
        for (int s = 0; s < FIXLCODES; s++) {
            if (s < 256)
                lit[s] = mk(K_LIT, 0, (uint32_t)s);
            else if (s == 256)
                lit[s] = mk(K_EOB, 0, 0);
            else if (s <= 285)
                lit[s] = mk(K_LEN, lext[s - 257], lens[s - 257]);
            else
                lit[s] = mk(K_BADSYM, 0, 0);
        }
        for (int s = 0; s < 32; s++)
            dist[s] = s < 30 ? mk(K_DIST, dext[s], dists[s]) : mk(K_INVALID, 0, 0);
        for (int s = 0; s < NCLCODES; s++)
            cl[s] = mk(K_SYM, 0, (uint32_t)s);
    }
};
static constexpr payloads k_pay;

static constexpr uint32_t reverse_bits(uint32_t code, int len)
{
    uint32_t r = 0;
    for (int i = 0; i < len; i++, code >>= 1)
        r = (r << 1) | (code & 1);
    return r;
}

/* Fill a lookup table for n code lengths already judged acceptable by
 * construct (not over-subscribed). Codes are assigned in canonical order,
 * so the codes sharing one root prefix follow each other, shortest first,
 * and the last of them gives the subtable its width. Returns 0 only if the
 * table would not fit in cap entries, which the bound above rules out. Run
 * at compile time for the fixed code, at run time for each dynamic block. */
static constexpr int build_table(const uint16_t *length, int n, const uint32_t *pay, uint32_t *table, int root, int cap)
{
    uint16_t count[MAXBITS + 1] = {0};
    uint16_t offs[MAXBITS + 2];
    uint16_t sorted[FIXLCODES];
    uint16_t rev[FIXLCODES];
    uint8_t len_of[FIXLCODES];
    for (int s = 0; s < n; s++)
        count[length[s]]++;
    offs[1] = 0;
    for (int len = 1; len <= MAXBITS; len++)
        offs[len + 1] = (uint16_t)(offs[len] + count[len]);
    int total = offs[MAXBITS + 1];
    for (int s = 0; s < n; s++)
        if (length[s] != 0)
            sorted[offs[length[s]]++] = (uint16_t)s;
    uint32_t code = 0;
    for (int len = 1, i = 0; len <= MAXBITS; len++, code <<= 1)
        for (int c = 0; c < count[len]; c++, i++, code++) {
            rev[i] = (uint16_t)reverse_bits(code, len);
            len_of[i] = (uint8_t)len;
        }

    uint32_t invalid = mk(K_INVALID, 0, 0);
    uint32_t rsize = 1u << root, rmask = rsize - 1;
    for (uint32_t i = 0; i < rsize; i++)
        table[i] = invalid;
    int next = (int)rsize;
    for (int i = 0; i < total; i++) {
        int len = len_of[i];
        uint32_t entry = pay[sorted[i]] | (uint32_t)len;
        if (len <= root) {
            for (uint32_t k = rev[i]; k < rsize; k += 1u << len)
                table[k] = entry;
            continue;
        }
        uint32_t low = rev[i] & rmask;
        if (e_kind(table[low]) != K_SUB) {
            int j = i;
            while (j + 1 < total && (rev[j + 1] & rmask) == low)
                j++;
            int sub_bits = len_of[j] - root;
            if (next + (1 << sub_bits) > cap)
                return 0;
            for (int k = 0; k < (1 << sub_bits); k++)
                table[next + k] = invalid;
            table[low] = mk(K_SUB, (uint32_t)sub_bits, (uint32_t)next);
            next += 1 << sub_bits;
        }
        uint32_t sub = table[low];
        uint32_t base = e_value(sub), width = 1u << e_extra(sub);
        for (uint32_t k = (uint32_t)rev[i] >> root; k < width; k += 1u << (len - root))
            table[base + k] = entry;
    }
    return 1;
}

/* ---- The fixed code (RFC 1951 section 3.2.6), built at compile time ----
 * Literal/length lengths 8 for 0..143, 9 for 144..255, 7 for 256..279 and
 * 8 for 280..287 (the last two symbols are coded but invalid); 30 distance
 * codes of 5 bits, which leaves the 5-bit strings 30 and 31 undecodable.
 * No fixed code is longer than its root table's index, so the tables are
 * root tables only. */
enum {
    FIXED_DIST_BITS = 5,
    FIXED_LIT_SIZE = 1 << LIT_ROOT,
    FIXED_DIST_SIZE = 1 << DIST_ROOT,
};

struct fixed_tables {
    uint32_t lit[FIXED_LIT_SIZE];
    uint32_t dist[FIXED_DIST_SIZE];
    int built;
    constexpr fixed_tables() : lit(), dist(), built()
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
        int lit_ok = build_table(lengths, FIXLCODES, k_pay.lit, lit, LIT_ROOT, FIXED_LIT_SIZE);
        for (s = 0; s < MAXDCODES; s++)
            lengths[s] = FIXED_DIST_BITS;
        int dist_ok = build_table(lengths, MAXDCODES, k_pay.dist, dist, DIST_ROOT, FIXED_DIST_SIZE);
        built = lit_ok && dist_ok;
    }
};
static constexpr fixed_tables k_fixed;
static_assert(k_fixed.built, "the fixed code needs no subtable");

/* A dynamic literal/length or distance code may be incomplete only when it
 * is a single code of one bit (every length 0 or 1); zlib's deflate makes
 * such codes for blocks with one distance. Over-subscribed codes are always
 * errors. */
static int code_acceptable(int err, const huffman *h, int n)
{
    return err == 0 || (err > 0 && n == h->count[0] + h->count[1]);
}

/* The entry checks: -1 when the call cannot start, else 0. The window size
 * and the header's check value (a multiple of 31) are not examined; a preset
 * dictionary cannot be honoured. */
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

/* =========================================================================
 * The table-driven decoder
 *
 * The bit buffer holds up to 63 bits; bitcnt counts those taken from input
 * bytes already passed. After a refill either bitcnt >= 56 or every input
 * byte has been taken, so one refill covers a whole match (15 + 5 + 15 + 13
 * = 48 bits) and a code needing more bits than bitcnt means the input has
 * ended exactly where the plain decoder would run out. Bits above bitcnt
 * are zero or the very bits the next refill will put there, so a lookup
 * near the end sees the input followed by zeros.
 * ========================================================================= */

struct fast_state {
    const uint8_t *in;
    const uint8_t *in_end;
    uint64_t bitbuf;
    uint32_t bitcnt;
    uint8_t *out;
    uint64_t cap;
    uint64_t cnt;
    uint64_t stored; /* bytes of stored blocks passed */
};

static inline void refill(uint64_t &bb, uint32_t &bc, const uint8_t *&in, const uint8_t *in_end)
{
    if (in_end - in >= 8) {
        uint64_t w;
        memcpy(&w, in, 8); /* x86-64: little-endian, as DEFLATE's bit order wants */
        bb |= w << bc;
        in += (63 - bc) >> 3;
        bc |= 56;
    } else {
        while (bc < 56 && in < in_end) {
            bb |= (uint64_t)*in++ << bc;
            bc += 8;
        }
    }
}

/* n bits (n <= 32) into *v; IN_END when the input does not hold them. */
static int fast_bits(fast_state *s, uint32_t n, uint32_t *v)
{
    refill(s->bitbuf, s->bitcnt, s->in, s->in_end);
    if (n > s->bitcnt)
        return IN_END;
    *v = (uint32_t)(s->bitbuf & ((1ull << n) - 1));
    s->bitbuf >>= n;
    s->bitcnt -= n;
    return BLOCK_OK;
}

/* The entry for the next code. A string that no code matches is a format
 * error only once 15 bits are there to show it, as in the plain decoder. */
static inline uint32_t lookup(const uint32_t *t, int root, uint64_t bb)
{
    uint32_t e = t[bb & ((1u << root) - 1)];
    if (e_kind(e) == K_SUB)
        e = t[e_value(e) + ((uint32_t)(bb >> root) & ((1u << e_extra(e)) - 1))];
    return e;
}

/* Copy a match of len bytes from dist back, as byte-by-byte copying would
 * (a distance shorter than the length repeats the pattern), writing no byte
 * past the match. */
static inline void copy_match(uint8_t *d, uint64_t dist, uint64_t len)
{
    const uint8_t *p = d - dist;
    uint8_t *e = d + len;
    if (dist >= 8) {
        if (len >= 8) {
            while (e - d >= 8) {
                uint64_t w;
                memcpy(&w, p, 8);
                memcpy(d, &w, 8);
                d += 8;
                p += 8;
            }
            if (d < e) {
                uint64_t w;
                memcpy(&w, e - 8 - dist, 8);
                memcpy(e - 8, &w, 8);
            }
            return;
        }
    } else if (dist == 1) {
        memset(d, d[-1], len);
        return;
    }
    while (d < e)
        *d++ = *p++;
}

template <bool MEASURE>
static int fast_codes(fast_state *s, const uint32_t *lt, const uint32_t *dt)
{
    const uint8_t *in = s->in, *in_end = s->in_end;
    uint64_t bb = s->bitbuf;
    uint32_t bc = s->bitcnt;
    uint8_t *out = s->out;
    uint64_t cnt = s->cnt, cap = s->cap;
    int ret;
    for (;;) {
        refill(bb, bc, in, in_end);
        uint32_t e = lookup(lt, LIT_ROOT, bb);
        uint32_t n = e_len(e);
        uint32_t kind = e_kind(e);
        if (kind == K_LIT) {
            if (n > bc) {
                ret = IN_END;
                break;
            }
            bb >>= n;
            bc -= n;
            if (!MEASURE) {
                if (cnt == cap) {
                    ret = OUT_FULL;
                    break;
                }
                out[cnt] = (uint8_t)e_value(e);
            }
            cnt++;
            continue;
        }
        if (kind != K_LEN) {
            if (kind == K_INVALID)
                ret = bc < MAXBITS ? IN_END : BAD_SYMBOL;
            else if (n > bc)
                ret = IN_END;
            else if (kind == K_EOB) {
                bb >>= n;
                bc -= n;
                ret = BLOCK_OK;
            } else
                ret = BAD_SYMBOL; /* 286 and 287 of the fixed code */
            break;
        }
        /* A length: its code, its extra bits, then a distance and its
         * extra bits, each checked against the bits the input still has. */
        uint32_t x = e_extra(e);
        if (n + x > bc) {
            ret = IN_END;
            break;
        }
        bb >>= n;
        uint64_t len = e_value(e) + (bb & ((1u << x) - 1));
        bb >>= x;
        bc -= n + x;
        e = lookup(dt, DIST_ROOT, bb);
        n = e_len(e);
        if (e_kind(e) == K_INVALID) {
            ret = bc < MAXBITS ? IN_END : BAD_SYMBOL;
            break;
        }
        x = e_extra(e);
        if (n + x > bc) {
            ret = IN_END;
            break;
        }
        bb >>= n;
        uint64_t dist = e_value(e) + (bb & ((1u << x) - 1));
        bb >>= x;
        bc -= n + x;
        if (dist > cnt) {
            ret = BAD_DISTANCE;
            break;
        }
        if (!MEASURE) {
            if (cnt + len > cap) {
                ret = OUT_FULL;
                break;
            }
            copy_match(out + cnt, dist, len);
        }
        cnt += len;
    }
    s->in = in;
    s->bitbuf = bb;
    s->bitcnt = bc;
    s->cnt = cnt;
    return ret;
}

/* An input that ends inside a code gives IN_END whichever way the code is
 * split between extra bits and distance; checking n + x together above is
 * the same as checking n then x, since both run out on the same input. */

static int fast_run(fast_state *s, int measure, const uint32_t *lt, const uint32_t *dt)
{
    return measure ? fast_codes<true>(s, lt, dt) : fast_codes<false>(s, lt, dt);
}

static int fast_stored(fast_state *s, int measure)
{
    /* Back to the byte boundary: the whole bytes still in the buffer go
     * back to the input. */
    s->in -= s->bitcnt >> 3;
    s->bitbuf = 0;
    s->bitcnt = 0;
    if (s->in_end - s->in < 4)
        return IN_END;
    uint32_t len = s->in[0] | ((uint32_t)s->in[1] << 8);
    if (s->in[2] != (~len & 0xff) || s->in[3] != ((~len >> 8) & 0xff))
        return BAD_FORMAT;
    s->in += 4;
    if ((uint64_t)(s->in_end - s->in) < len)
        return IN_END;
    if (!measure) {
        if (s->cnt + len > s->cap)
            return OUT_FULL;
        if (len) /* an empty block may meet an empty (null) buffer */
            memcpy(s->out + s->cnt, s->in, len);
    }
    s->cnt += len;
    s->in += len;
    s->stored += len;
    return BLOCK_OK;
}

/* One code-length symbol; negative (BAD_FORMAT) or IN_END on failure. */
static int fast_cl_symbol(fast_state *s, const uint32_t *ct, int *sym)
{
    refill(s->bitbuf, s->bitcnt, s->in, s->in_end);
    uint32_t e = ct[s->bitbuf & (CL_ENOUGH - 1)];
    if (e_kind(e) == K_INVALID)
        return s->bitcnt < MAXBITS ? IN_END : BAD_FORMAT;
    uint32_t n = e_len(e);
    if (n > s->bitcnt)
        return IN_END;
    s->bitbuf >>= n;
    s->bitcnt -= n;
    *sym = (int)e_value(e);
    return BLOCK_OK;
}

#define TRY(call)                      \
    do {                               \
        int r_ = (call);               \
        if (r_ != BLOCK_OK)            \
            return r_;                 \
    } while (0)

static int fast_dynamic(fast_state *s, int measure)
{
    uint16_t lengths[MAXCODES];
    uint16_t cnt[MAXBITS + 1], sym[MAXLCODES];
    huffman h = {cnt, sym};
    uint32_t ct[CL_ENOUGH];
    uint32_t lt[LIT_ENOUGH];
    uint32_t dt[DIST_ENOUGH];
    uint32_t v;

    TRY(fast_bits(s, 5, &v));
    int nlen = (int)v + 257;
    TRY(fast_bits(s, 5, &v));
    int ndist = (int)v + 1;
    TRY(fast_bits(s, 4, &v));
    int ncode = (int)v + 4;
    if (nlen > MAXLCODES || ndist > MAXDCODES)
        return BAD_FORMAT;
    int index = 0;
    for (; index < ncode; index++) {
        TRY(fast_bits(s, 3, &v));
        lengths[order[index]] = (uint16_t)v;
    }
    for (; index < NCLCODES; index++)
        lengths[order[index]] = 0;
    if (construct(&h, lengths, NCLCODES) != 0)
        return BAD_FORMAT;
    if (!build_table(lengths, NCLCODES, k_pay.cl, ct, CL_ROOT, CL_ENOUGH))
        return BAD_FORMAT;

    index = 0;
    while (index < nlen + ndist) {
        int symbol;
        TRY(fast_cl_symbol(s, ct, &symbol));
        if (symbol < 16) {
            lengths[index++] = (uint16_t)symbol;
            continue;
        }
        uint16_t len = 0;
        if (symbol == 16) {
            if (index == 0)
                return BAD_FORMAT;
            len = lengths[index - 1];
            TRY(fast_bits(s, 2, &v));
            symbol = 3 + (int)v;
        } else if (symbol == 17) {
            TRY(fast_bits(s, 3, &v));
            symbol = 3 + (int)v;
        } else {
            TRY(fast_bits(s, 7, &v));
            symbol = 11 + (int)v;
        }
        if (index + symbol > nlen + ndist)
            return BAD_FORMAT;
        while (symbol--)
            lengths[index++] = len;
    }
    if (lengths[256] == 0)
        return BAD_FORMAT;
    int err = construct(&h, lengths, nlen);
    if (!code_acceptable(err, &h, nlen))
        return BAD_FORMAT;
    err = construct(&h, lengths + nlen, ndist);
    if (!code_acceptable(err, &h, ndist))
        return BAD_FORMAT;
    if (!build_table(lengths, nlen, k_pay.lit, lt, LIT_ROOT, LIT_ENOUGH) ||
        !build_table(lengths + nlen, ndist, k_pay.dist, dt, DIST_ROOT, DIST_ENOUGH))
        return BAD_FORMAT;
    return fast_run(s, measure, lt, dt);
}

/* The block loop over a prepared state: BLOCK_OK when the final block
 * ended normally, else the first block's outcome that was not. */
static int run_blocks(fast_state *s, int measure)
{
    int last, err;
    do {
        uint32_t v;
        err = fast_bits(s, 3, &v);
        if (err != BLOCK_OK)
            break;
        last = (int)(v & 1);
        int type = (int)(v >> 1);
        if (type == 0) {
            err = fast_stored(s, measure);
        } else if (type == 1) {
            err = fast_run(s, measure, k_fixed.lit, k_fixed.dist);
        } else if (type == 2) {
            err = fast_dynamic(s, measure);
        } else {
            err = BAD_FORMAT;
        }
        if (err != BLOCK_OK)
            break;
    } while (!last);
    return err;
}

static void start_state(fast_state *s, const unsigned char *in, uint64_t in_len, unsigned char *out,
                        uint64_t out_cap)
{
    s->in = in + 2;
    s->in_end = in + in_len;
    s->bitbuf = 0;
    s->bitcnt = 0;
    s->out = out;
    s->cap = out == nullptr ? 0 : out_cap;
    s->cnt = 0;
    s->stored = 0;
}

QV_EXPORT int inflate_decompress(const unsigned char *in, uint64_t in_len, unsigned char *out, uint64_t out_cap,
                                 uint64_t *out_len) noexcept
{
    if (out_len)
        *out_len = 0;
    if (entry_checks(in, in_len, out_cap) != 0)
        return -1;
    fast_state s;
    start_state(&s, in, in_len, out, out_cap);
    int err = run_blocks(&s, is_measure(out));
    if (err == OUT_FULL || err == IN_END)
        return -1;
    if (out_len)
        *out_len = s.cnt;
    return 0;
}

int inflate_probe(const unsigned char *in, uint64_t in_len, unsigned char *out, uint64_t out_cap,
                  uint64_t *out_len, uint64_t *in_used, uint64_t *stored)
{
    *out_len = 0;
    *in_used = 0;
    *stored = 0;
    if (entry_checks(in, in_len, out_cap) != 0)
        return INFLATE_BAD_HEADER;
    fast_state s;
    start_state(&s, in, in_len, out, out_cap);
    int err = run_blocks(&s, is_measure(out));
    /* The whole bytes still in the bit buffer were not used. */
    *in_used = (uint64_t)(s.in - in) - (s.bitcnt >> 3);
    *out_len = s.cnt;
    *stored = s.stored;
    if (err == BLOCK_OK)
        return INFLATE_END;
    if (err == OUT_FULL)
        return INFLATE_FULL;
    if (err == IN_END)
        return INFLATE_SHORT;
    return INFLATE_BROKEN;
}
