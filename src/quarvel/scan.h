/* Byte classes and the lexical primitives over raw PDF bytes that every
 * later stage uses: white space and comments, integers, keywords with word
 * boundaries, names and keys, object headers, the tolerant "endobj", and a
 * sort for tables of records. Every function takes (buf, len, pos) and
 * reads no byte outside [0, len); -1 means not found.
 */
#ifndef QUARVEL_SCAN_H
#define QUARVEL_SCAN_H

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

/* A function compiled for AVX2, called only where the processor reports
 * it (__builtin_cpu_supports); an attribute, which GCC and Clang both
 * read, rather than a target pragma, which Clang ignores. */
#define QV_AVX2 __attribute__((target("avx2")))

enum : uint8_t {
    CL_PDFWS = 1,   /* NUL HT LF FF CR SP */
    CL_SPACE = 2,   /* HT LF VT FF CR SP */
    CL_DIGIT = 4,
    CL_LETTER = 8,
    CL_WORD = 16,   /* letters and digits */
    CL_PUNCT = 32,  /* printable ASCII, not letter, digit or SP */
    CL_HEX = 64,
    CL_DELIM = 128, /* ( ) < > [ ] { } / % */
};
extern const uint8_t qv_class[256];

static inline int is_pdfws(uint8_t c) { return qv_class[c] & CL_PDFWS; }
static inline int is_space(uint8_t c) { return qv_class[c] & CL_SPACE; }
static inline int is_digit(uint8_t c) { return qv_class[c] & CL_DIGIT; }
static inline int is_letter(uint8_t c) { return qv_class[c] & CL_LETTER; }
static inline int is_word(uint8_t c) { return qv_class[c] & CL_WORD; }
static inline int is_punct(uint8_t c) { return qv_class[c] & CL_PUNCT; }
static inline int is_hex(uint8_t c) { return qv_class[c] & CL_HEX; }
/* Where a PDF name ends (ISO 32000-1, 7.2.2): white space (NUL included)
 * or a delimiter; "/Type/Catalog/Pages" holds the names Type, Catalog and
 * Pages. */
static inline int is_name_end(uint8_t c) { return qv_class[c] & (CL_PDFWS | CL_DELIM); }

int64_t skip_ws(const uint8_t *buf, int64_t pos, int64_t len);
int64_t parse_int_at(const uint8_t *buf, int64_t len, int64_t *pos);
int64_t read_int_adv(const uint8_t *buf, int64_t end, int64_t *pos);
int kw_at(const uint8_t *buf, int64_t pos, int64_t len, const char *kw);
/* kw_at for a keyword of n bytes (n = strlen(kw)), for loops over candidates. */
int kw_at_len(const uint8_t *buf, int64_t pos, int64_t len, const char *kw, int64_t n);
int64_t find_kw(const uint8_t *buf, int64_t len, int64_t start, const char *kw);
/* The last position where kw stands as a keyword (kw_at), or -1: searched
 * from the end, so a keyword near the end of a large file costs nothing of
 * the bytes before it. */
int64_t find_kw_last(const uint8_t *buf, int64_t len, const char *kw);
/* Whether the byte scans take thirty-two bytes a step: the processor has
 * AVX2 (libgcc reads the processor's model once, at load time). */
int scan_wide(void);
/* find_kw with the candidates limited to [start, stop); the word
 * boundaries still look at the whole buffer. */
int64_t find_kw_range(const uint8_t *buf, int64_t len, int64_t start, int64_t stop, const char *kw);
int64_t find_stream_kw(const uint8_t *buf, int64_t len, int64_t start, int64_t end);
/* Where the data of a "stream" keyword at p begin: after its end of line
 * (LF, CR LF or a lone CR, blanks before it allowed); -1 when none
 * follows, and then it is no stream keyword. */
int64_t stream_data_start(const uint8_t *buf, int64_t len, int64_t p);
int64_t find_name(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name);
/* The first q in [p, stop) with buf[q] == a and buf[q + 1] == b, or -1;
 * sixteen positions a step. Reads buf[stop] at most: the caller's stop
 * lies below the end of the buffer. */
int64_t find_pair(const uint8_t *buf, int64_t p, int64_t stop, uint8_t a, uint8_t b);
/* Past the ")" that closes the literal string opening at buf[p] ("("):
 * parentheses nest, a backslash takes the byte after it. -1 when the
 * string does not close before len. */
int64_t literal_string_end(const uint8_t *buf, int64_t len, int64_t p);
/* find_name for a key of dictionary text read from start: a name inside a
 * literal string that closes, or inside a comment ("%" outside strings to
 * the end of the line), is none. */
int64_t find_key(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name);
/* An /Encrypt entry anywhere in the file whose value is a reference or a
 * dictionary (an encrypted document). */
int names_encryption(const uint8_t *buf, int64_t len);
/* /Type followed by the name, as a key (see find_key). */
int has_type_name(const uint8_t *text, int64_t len, const char *name);
int64_t parse_obj_head(const uint8_t *buf, int64_t p, int64_t *num, int64_t *gen);
/* "endobj" with up to two letters replaced by bytes of 0x80 and above. */
int64_t find_endobj_flex(const uint8_t *buf, int64_t len, int64_t start);
/* kw (n letters) with up to two letters replaced by bytes of 0x80 and
 * above, bounded by non-word bytes: the first position >= start, or -1.
 * Byte by byte; the discovery's memoised searches find the same faster
 * ("endstream" among them), and the tests compare the two. */
int64_t find_kw_flex(const uint8_t *buf, int64_t len, int64_t start, const char *kw, int n);
/* The first position in [i, end) whose byte is one of the n bytes of set,
 * or (with high) of 0x80 and above; end when there is none. Sixteen bytes
 * a step; meant for a few bytes fixed where it is called, so that the loop
 * over them unrolls. */
static inline __attribute__((always_inline)) uint64_t first_of(const uint8_t *s, uint64_t i, uint64_t end,
                                                               const uint8_t *set, int n, int high)
{
    const __m128i hi = high ? _mm_set1_epi8((char)0x80) : _mm_setzero_si128();
    while (i < end && end - i >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)(s + i));
        __m128i m = _mm_and_si128(v, hi);
        for (int k = 0; k < n; k++)
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8((char)set[k])));
        unsigned bits = (unsigned)_mm_movemask_epi8(m);
        if (bits)
            return i + (uint64_t)__builtin_ctz(bits);
        i += 16;
    }
    for (; i < end; i++) {
        if (high && s[i] >= 0x80)
            return i;
        for (int k = 0; k < n; k++)
            if (s[i] == set[k])
                return i;
    }
    return end;
}
/* qsort_r for a comparison that orders all records strictly (ties broken
 * by an index); ctx is handed to every comparison. Records already in
 * order, as a rule they are, are left so after one look over them. */
void sort_records(void *base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *), void *ctx);
/* What may follow the "R" of an indirect reference, as after any token
 * (ISO 32000-1, 7.2.2): white space (the space class and NUL) or one of the
 * delimiters ( ) < > [ ] { } / %, so «59 0 R(next key)» and «3 0 R<<» are
 * references. */
static inline int ends_reference(uint8_t c)
{
    return qv_class[c] & (CL_PDFWS | CL_SPACE | CL_DELIM);
}

#endif
