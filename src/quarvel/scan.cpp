/* Byte scanning primitives: white space and comments, decimal integers,
 * keywords and names with word boundaries, object headers read backwards
 * from "obj", and the tolerant "endobj" search.
 *
 * The byte classes are ASCII whatever locale the host has set: a byte of
 * 0x80 and above is in none of them, so it is a keyword boundary. Digit
 * runs accumulate in unsigned 64-bit arithmetic without an overflow check
 * (they wrap), as damaged files may hold numbers of any length.
 */
#include <stdlib.h>
#include <string.h>

#include <immintrin.h>

#include "scan.h"
#include "testing.h"

static constexpr uint8_t class_of(int c)
{
    uint8_t k = 0;
    if (c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32)
        k |= CL_PDFWS;
    if (c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32)
        k |= CL_SPACE;
    if (c >= '0' && c <= '9')
        k |= CL_DIGIT | CL_WORD | CL_HEX;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        k |= CL_LETTER | CL_WORD;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
        k |= CL_HEX;
    if (c > 32 && c < 127 && !(k & CL_WORD))
        k |= CL_PUNCT;
    if (c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
        c == '%')
        k |= CL_DELIM;
    return k;
}

struct class_table {
    uint8_t v[256];
    constexpr class_table() : v()
    {
        for (int c = 0; c < 256; c++)
            v[c] = class_of(c);
    }
};

static constexpr class_table k_classes;
const uint8_t qv_class[256] = {
#define R(i) k_classes.v[i], k_classes.v[i + 1], k_classes.v[i + 2], k_classes.v[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

int64_t skip_ws(const uint8_t *buf, int64_t pos, int64_t len)
{
    if (pos < 0)
        pos = 0;
    for (;;) {
        while (pos < len && is_pdfws(buf[pos]))
            pos++;
        if (pos >= len || buf[pos] != '%')
            return pos;
        /* A comment runs to the next LF or CR, or to the end. */
        while (pos < len && buf[pos] != '\n' && buf[pos] != '\r')
            pos++;
    }
}

/* Value of the digit run [from, to), wrapping modulo 2^64. */
static uint64_t digits_value(const uint8_t *buf, int64_t from, int64_t to)
{
    uint64_t v = 0;
    for (int64_t i = from; i < to; i++)
        v = v * 10 + (uint64_t)(buf[i] - '0');
    return v;
}

int64_t parse_int_at(const uint8_t *buf, int64_t len, int64_t *pos)
{
    int64_t i = skip_ws(buf, *pos, len);
    if (i >= len)
        return -1;
    int neg = 0;
    if (buf[i] == '-') {
        neg = 1;
        if (++i >= len)
            return -1;
    }
    if (!is_digit(buf[i]))
        return -1;
    int64_t s = i;
    while (i < len && is_digit(buf[i]))
        i++;
    uint64_t v = digits_value(buf, s, i);
    *pos = i;
    return neg ? (int64_t)(0 - v) : (int64_t)v;
}

/* Like parse_int_at, but a "-" is passed over without effect and the
 * position always moves, so that a loop over a damaged index advances. */
int64_t read_int_adv(const uint8_t *buf, int64_t end, int64_t *pos)
{
    int64_t i = skip_ws(buf, *pos, end);
    if (i >= end) {
        *pos = end;
        return -1;
    }
    if (buf[i] == '-') {
        if (++i >= end) {
            *pos = i + 1;
            return -1;
        }
    }
    if (!is_digit(buf[i])) {
        *pos = i + 1;
        return -1;
    }
    int64_t s = i;
    while (i < end && is_digit(buf[i]))
        i++;
    *pos = i;
    return (int64_t)digits_value(buf, s, i);
}

int kw_at_len(const uint8_t *buf, int64_t pos, int64_t len, const char *kw, int64_t n)
{
    if (pos < 0 || pos + n > len)
        return 0;
    if (memcmp(buf + pos, kw, (size_t)n) != 0)
        return 0;
    if (pos > 0 && is_word(buf[pos - 1]))
        return 0;
    return pos + n == len || !is_word(buf[pos + n]);
}

int kw_at(const uint8_t *buf, int64_t pos, int64_t len, const char *kw)
{
    /* Most positions fail on the first byte: test it before measuring the
     * keyword. */
    if (kw[0] != 0 && (pos < 0 || pos >= len || buf[pos] != (uint8_t)kw[0]))
        return 0;
    return kw_at_len(buf, pos, len, kw, (int64_t)strlen(kw));
}

int scan_wide(void)
{
    return !g_sse2_only && __builtin_cpu_supports("avx2");
}

/* The first two letters of kw compared thirty-two positions a step from
 * *p while stop - *p >= 32; the positions where both stand are tried in
 * ascending order. The loads stay below len: *p + 32 <= stop <= len - 1. */
QV_AVX2 static int64_t kw_pairs_32(const uint8_t *buf, int64_t len, int64_t *p, int64_t stop, const char *kw, int64_t n)
{
    const __m256i k0 = _mm256_set1_epi8(kw[0]), k1 = _mm256_set1_epi8(kw[1]);
    for (; stop - *p >= 32; *p += 32) {
        __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(buf + *p)), k0);
        __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(buf + *p + 1)), k1);
        for (unsigned bits = (unsigned)_mm256_movemask_epi8(_mm256_and_si256(a, b)); bits; bits &= bits - 1) {
            int64_t c = *p + __builtin_ctz(bits);
            if (kw_at_len(buf, c, len, kw, n))
                return c;
        }
    }
    return -1;
}

int64_t find_kw_range(const uint8_t *buf, int64_t len, int64_t start, int64_t stop, const char *kw)
{
    int64_t n = (int64_t)strlen(kw);
    int64_t p = start < 0 ? 0 : start;
    if (n == 0)
        return -1;
    if (stop > len - n + 1)
        stop = len - n + 1;
    if (n >= 2) {
        /* The first two letters are compared sixteen positions a step and
         * only the positions where both stand are tried, in ascending
         * order. The loads stay below len: p + 16 <= stop <= len - 1. */
        if (scan_wide()) {
            int64_t c = kw_pairs_32(buf, len, &p, stop, kw, n);
            if (c >= 0)
                return c;
        }
        const __m128i k0 = _mm_set1_epi8(kw[0]), k1 = _mm_set1_epi8(kw[1]);
        for (; stop - p >= 16; p += 16) {
            __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(buf + p)), k0);
            __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(buf + p + 1)), k1);
            for (unsigned bits = (unsigned)_mm_movemask_epi8(_mm_and_si128(a, b)); bits; bits &= bits - 1) {
                int64_t c = p + __builtin_ctz(bits);
                if (kw_at_len(buf, c, len, kw, n))
                    return c;
            }
        }
    }
    while (p < stop) {
        /* memchr passes the runs without the first letter; a run of it
         * (a file of "o") is read byte by byte, and the second letter
         * rejects most candidates without a call. */
        if (buf[p] != (uint8_t)kw[0]) {
            const uint8_t *hit = (const uint8_t *)memchr(buf + p, kw[0], (size_t)(stop - p));
            if (!hit)
                return -1;
            p = hit - buf;
        }
        if ((n < 2 || buf[p + 1] == (uint8_t)kw[1]) && kw_at_len(buf, p, len, kw, n))
            return p;
        p++;
    }
    return -1;
}

int64_t find_kw(const uint8_t *buf, int64_t len, int64_t start, const char *kw)
{
    return find_kw_range(buf, len, start, len, kw);
}

int64_t find_kw_last(const uint8_t *buf, int64_t len, const char *kw)
{
    int64_t n = (int64_t)strlen(kw);
    if (n == 0 || len < n)
        return -1;
    /* memrchr finds the first letter from the end; the letters after it
     * and the word boundaries are then compared in place. */
    int64_t end = len - n + 1;
    while (end > 0) {
        const uint8_t *hit = (const uint8_t *)memrchr(buf, kw[0], (size_t)end);
        if (!hit)
            return -1;
        int64_t p = hit - buf;
        if (kw_at_len(buf, p, len, kw, n))
            return p;
        end = p;
    }
    return -1;
}

/* The end of line after a "stream" keyword at p: LF, CR LF, or a lone CR,
 * after optional blanks (SP, HT). ISO 32000-1 (7.3.8.1) asks for LF or
 * CR LF right after the keyword, but every reader also takes a lone CR and
 * blanks before the end of line, and the data begin after it. */
int64_t stream_data_start(const uint8_t *buf, int64_t len, int64_t p)
{
    int64_t q = p + 6;
    while (q < len && (buf[q] == ' ' || buf[q] == '\t'))
        q++;
    if (q >= len)
        return -1;
    if (buf[q] == '\n')
        return q + 1;
    if (buf[q] != '\r')
        return -1;
    return q + 1 < len && buf[q + 1] == '\n' ? q + 2 : q + 1;
}

/* The "stream" keyword that ends a dictionary: after ">" and optional
 * space-class bytes, and followed by its end of line (stream_data_start). */
int64_t find_stream_kw(const uint8_t *buf, int64_t len, int64_t start, int64_t end)
{
    int64_t lim = end + 7 < len ? end + 7 : len;
    for (int64_t p = find_kw(buf, lim, start, "stream"); p >= 0; p = find_kw(buf, lim, p + 1, "stream")) {
        if (p >= end)
            return -1;
        if (!(p - 1 > start))
            continue;
        int64_t k = p - 1;
        while (k > start && is_space(buf[k]))
            k--;
        if (k <= start || buf[k] != '>')
            continue;
        if (stream_data_start(buf, len, p) >= 0)
            return p;
    }
    return -1;
}

int64_t find_pair(const uint8_t *buf, int64_t p, int64_t stop, uint8_t a, uint8_t b)
{
    if (p < 0)
        p = 0;
    const __m128i ka = _mm_set1_epi8((char)a), kb = _mm_set1_epi8((char)b);
    for (; stop - p >= 16; p += 16) {
        __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(buf + p)), ka);
        __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(buf + p + 1)), kb);
        unsigned bits = (unsigned)_mm_movemask_epi8(_mm_and_si128(x, y));
        if (bits)
            return p + __builtin_ctz(bits);
    }
    for (; p < stop; p++)
        if (buf[p] == a && buf[p + 1] == b)
            return p;
    return -1;
}

int64_t find_name(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name)
{
    int64_t n = (int64_t)strlen(name);
    int64_t limit = end < len ? end : len;
    int64_t p = start < 0 ? 0 : start;
    if (n == 0) {
        while (p + 1 <= limit) {
            const uint8_t *hit = (const uint8_t *)memchr(buf + p, '/', (size_t)(limit - p));
            if (!hit)
                return -1;
            p = hit - buf;
            if (p + 1 == limit || !is_word(buf[p + 1]))
                return p;
            p++;
        }
        return -1;
    }
    /* "/" and the first letter together, sixteen positions a step: in
     * dictionary text most names start otherwise. A candidate lies below
     * limit - n, so the pair's second byte is inside the text. */
    while (p < limit - n) {
        p = find_pair(buf, p, limit - n, '/', (uint8_t)name[0]);
        if (p < 0)
            return -1;
        if (memcmp(buf + p + 1, name, (size_t)n) == 0 && (p + 1 + n == limit || !is_word(buf[p + 1 + n])))
            return p;
        p++;
    }
    return -1;
}

int64_t literal_string_end(const uint8_t *buf, int64_t len, int64_t p)
{
    static const uint8_t in_string[] = {'\\', '(', ')'};
    int64_t nest = 1;
    for (int64_t k = p + 1;; k++) {
        k = (int64_t)first_of(buf, (uint64_t)k, (uint64_t)len, in_string, 3, 0);
        if (k >= len)
            return -1;
        if (buf[k] == '\\')
            k++;
        else if (buf[k] == '(')
            nest++;
        else if (--nest == 0)
            return k + 1;
    }
}

/* A key is a name that stands as dictionary syntax: a "/" inside a literal
 * string is text, and so is one inside a comment, which runs from a "%"
 * outside strings to the end of its line (ISO 32000 7.2.4). So the text is
 * read from start: literal strings are stepped over (parentheses nest, a
 * backslash takes the byte after it), comments up to their CR or LF. A "("
 * whose string never closes is taken for a damaged byte, and from there on
 * parentheses are bytes: a broken string hides no key, and no text is read
 * twice. A search may go on from just past a key it found, which stands
 * outside both. */
int64_t find_key(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name)
{
    static const uint8_t notable[] = {'/', '%', '('}, in_string[] = {'\\', '(', ')'}, eol[] = {'\r', '\n'};
    int64_t n = (int64_t)strlen(name);
    int64_t limit = end < len ? end : len;
    int64_t p = start < 0 ? 0 : start;
    int strings = 1;
    while (p < limit) {
        p = (int64_t)first_of(buf, (uint64_t)p, (uint64_t)limit, notable, strings ? 3 : 2, 0);
        if (p >= limit)
            return -1;
        if (buf[p] == '%') {
            p = (int64_t)first_of(buf, (uint64_t)p, (uint64_t)limit, eol, 2, 0);
            continue;
        }
        if (buf[p] == '(') {
            int64_t q = p, nest = 1;
            while (nest > 0) {
                q = (int64_t)first_of(buf, (uint64_t)q + 1, (uint64_t)limit, in_string, 3, 0);
                if (q >= limit)
                    break;
                if (buf[q] == '\\')
                    q++;
                else
                    nest += buf[q] == '(' ? 1 : -1;
            }
            if (nest > 0)
                strings = 0;
            else
                p = q;
            p++;
            continue;
        }
        if (p + 1 + n <= limit && memcmp(buf + p + 1, name, (size_t)n) == 0 &&
            (p + 1 + n == limit || !is_word(buf[p + 1 + n])))
            return p;
        p++;
    }
    return -1;
}

int has_type_name(const uint8_t *text, int64_t len, const char *name)
{
    int64_t n = (int64_t)strlen(name);
    for (int64_t s = find_key(text, len, 0, len, "Type"); s >= 0 && s + 5 < len;
         s = find_key(text, len, s + 1, len, "Type")) {
        int64_t j = s + 5;
        while (j < len && is_space(text[j]))
            j++;
        if (j >= len || text[j] != '/' || j + 1 + n > len || memcmp(text + j + 1, name, (size_t)n) != 0)
            continue;
        int64_t e = j + 1 + n;
        if (e == len || is_name_end(text[e]))
            return 1;
    }
    return 0;
}

int64_t parse_obj_head(const uint8_t *buf, int64_t p, int64_t *num, int64_t *gen)
{
    if (p <= 1)
        return -1;
    int64_t k = p - 1;
    while (is_space(buf[k])) {
        if (--k <= 0)
            return -1;
    }
    if (!is_digit(buf[k]))
        return -1;
    int64_t gend = k + 1;
    while (k > 0 && is_digit(buf[k - 1]))
        k--;
    int64_t gstart = k;
    if (gstart == 0)
        return -1;
    k = gstart - 1;
    if (!is_space(buf[k]))
        return -1;
    while (k > 0 && is_space(buf[k]))
        k--;
    if (!is_digit(buf[k]))
        return -1;
    int64_t nend = k + 1;
    while (k > 0 && is_digit(buf[k - 1]))
        k--;
    int64_t nstart = k;
    if (nstart > 0 && is_letter(buf[nstart - 1]))
        return -1;
    uint64_t n = digits_value(buf, nstart, nend);
    if (n == 0)
        return -1;
    *num = (int64_t)n;
    *gen = (int64_t)digits_value(buf, gstart, gend);
    return nstart;
}

int64_t find_kw_flex(const uint8_t *buf, int64_t len, int64_t start, const char *kw, int n)
{
    for (int64_t i = start < 0 ? 0 : start; i + n <= len; i++) {
        int diff = 0, j = 0;
        for (; j < n; j++) {
            uint8_t c = buf[i + j];
            if (c == (uint8_t)kw[j])
                continue;
            if (c < 0x80 || ++diff > 2)
                break;
        }
        if (j < n)
            continue;
        if (i > 0 && is_word(buf[i - 1]))
            continue;
        if (i + n < len && is_word(buf[i + n]))
            continue;
        return i;
    }
    return -1;
}

/* "endobj" with up to two letters replaced by bytes of 0x80 and above. */
int64_t find_endobj_flex(const uint8_t *buf, int64_t len, int64_t start)
{
    return find_kw_flex(buf, len, start, "endobj", 6);
}

void sort_records(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *), void *ctx)
{
    const char *b = (const char *)base;
    size_t i = 1;
    while (i < n && cmp(b + (i - 1) * size, b + i * size, ctx) < 0)
        i++;
    if (i < n)
        qsort_r(base, n, size, cmp, ctx);
}

/* An /Encrypt entry anywhere in the file whose value is a reference or a
 * dictionary: the document cannot be repaired without its keys. The whole
 * file is searched (trailer, any dictionary, comments, stream data), which
 * errs on the side of refusing. /Encrypt null is no entry; /EncryptMetadata
 * is another name. */
int names_encryption(const uint8_t *buf, int64_t len)
{
    static const char name[] = "/Encrypt";
    const int64_t after = (int64_t)sizeof name - 1; /* the "/" and the 7 letters */
    int64_t from = 0;
    for (;;) {
        /* find_name's rule, searched for the whole name at once: most
         * files hold many names and none of this one. */
        const uint8_t *hit = from < len ? (const uint8_t *)memmem(buf + from, (size_t)(len - from), name, (size_t)after)
                                        : nullptr;
        if (!hit)
            return 0;
        int64_t p = hit - buf;
        if (p + after < len && is_word(buf[p + after])) {
            from = p + 1;
            continue;
        }
        int64_t q = skip_ws(buf, p + after, len);
        if (q < len && (is_digit(buf[q]) || buf[q] == '<'))
            return 1;
        from = p + 1;
    }
}
