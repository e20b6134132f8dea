/* The bytes of stream data that may give a reference or a name the repair
 * looks for: an "R" (or 0xAD, whose complement is "R") that may end a
 * reference, a "K" (or 0xB4) of "/Kids", a "C" (or 0xBC) of "/Catalog",
 * each judged by the byte before and the byte after it. Most of the data
 * of an image or a compressed stream holds such bytes only where their
 * neighbours rule them out, so the scan looks at 16 or 32 bytes a step
 * and stops only where the neighbours leave the question open.
 */
#ifndef QUARVEL_SELECT_CANDIDATES_H
#define QUARVEL_SELECT_CANDIDATES_H

#include <stdint.h>

#include "scan.h"

/* A hard byte is printable ASCII other than a digit, ">" and "\": in any
 * mode of the sanitizer it is written as itself, so it is neither blank
 * nor digit in the text. */
static constexpr bool hard_byte(int c)
{
    return c > 0x20 && c < 0x80 && !(c >= '0' && c <= '9') && c != '>' && c != '\\';
}

/* A byte the sanitizer replaces outside strings: 0x80 and above, "\",
 * controls but HT, LF, FF and CR (sanitize_suspect, read at compile time). */
static constexpr bool suspect_before(int c)
{
    return c >= 0x80 || c == '\\' || (c >= 1 && c <= 0x1F && c != 9 && c != 10 && c != 12 && c != 13);
}

struct hard_table {
    uint8_t v[256];
    constexpr hard_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = hard_byte(c);
    }
};
inline constexpr hard_table k_hard{};

static inline int is_hard(uint8_t c)
{
    return k_hard.v[c];
}

/* Whether the byte at j (0 < j < n) is a candidate whose neighbours leave
 * it able to write an "R" that ends a reference, or a "K" of "/Kids" (with
 * catalog, a "C" of "/Catalog"). Byte by byte. */
int live_candidate_at(const uint8_t *s, uint64_t j, uint64_t n, int catalog);
enum : uint64_t { LIVE_BLOCK = 64 };   /* positions judged at once */

/* A scan over s[0..n) for live candidates, asked for ascending positions:
 * the mask of the last block judged is kept, so each block is judged
 * once. The width (SSE2, or AVX2 where the processor has it) is chosen
 * when the scan starts. */
struct live_scan {
    const uint8_t *s;
    uint64_t n;
    int catalog;
    int avx2;
    uint64_t base;   /* the block judged last: [base, upto), none at first */
    uint64_t upto;
    uint64_t bits;   /* bit k: live_candidate_at(base + k) */
};
live_scan live_scan_start(const uint8_t *s, uint64_t n, int catalog);
/* The first j >= i with live_candidate_at, or n. */
uint64_t live_next(live_scan *ls, uint64_t i);
/* The mask of the LIVE_BLOCK positions from i (i >= 1, i + LIVE_BLOCK < n)
 * at each width; the AVX2 one only where __builtin_cpu_supports("avx2")
 * says so. Apart for the tests. */
uint64_t live_bits_sse2(const uint8_t *s, uint64_t i, int catalog);
QV_AVX2 uint64_t live_bits_avx2(const uint8_t *s, uint64_t i, int catalog);

#endif
