/* Dead dictionary test: a dictionary text that is still not valid PDF
 * syntax after sanitizing and key correction.
 *
 * Only syntax is judged: "<<" and ">>" must balance, a hexadecimal string
 * must hold hexadecimal digits only up to its ">", a lone ">" cannot stand,
 * no byte of 0x80 and above may stand outside a literal string, and every
 * literal string must be closed. Literal strings nest (ISO 32000 7.3.4.2:
 * balanced parentheses need no escape) and a backslash escapes the byte
 * after it.
 *
 * dict_is_dead makes both judgements in one pass that skips sixteen bytes
 * at a time to the bytes it must look at; the tests compare it with the
 * reading in two passes (tests/reference/dead_ref.cpp).
 */
#include "scan.h"
#include "dictfix/dictfix.h"

/* Position just past the ">" that closes the hexadecimal string whose "<"
 * is at i, or -1 when a byte other than a hexadecimal digit comes first or
 * the text ends. */
static int64_t hex_string_end(const char *t, int64_t i, int64_t len)
{
    int64_t k = i + 1;
    while (k < len && t[k] != '>') {
        if (!is_hex((uint8_t)t[k]))
            return -1;
        k++;
    }
    return k < len ? k + 1 : -1;
}

static const uint8_t k_in_string[] = {'\\', '(', ')'}, k_outside[] = {'(', '<', '>'};

/* The first byte in [i, len) of the n in set, or (with high) of 0x80 and
 * above; len when there is none. */
static inline int64_t next_of(const char *t, int64_t i, int64_t len, const uint8_t *set, int n, int high)
{
    return (int64_t)first_of((const uint8_t *)t, (uint64_t)i, (uint64_t)len, set, n, high);
}

/* Position just past the ")" that closes the literal string whose "(" is
 * at i, or -1 when the text ends first; sixteen bytes a step to the bytes
 * that matter (a backslash and the parentheses). */
static int64_t literal_end_fast(const char *t, int64_t i, int64_t len)
{
    int64_t depth = 1;
    for (int64_t k = i + 1;; k++) {
        k = next_of(t, k, len, k_in_string, 3, 0);
        if (k >= len)
            return -1;
        char c = t[k];
        if (c == '\\')
            k++;
        else if (c == '(')
            depth++;
        else if (--depth == 0)
            return k + 1;
    }
}

/* Why one pass gives both answers: while the structure pass has found
 * nothing, every hexadecimal string so far held hexadecimal digits only,
 * so no "(" and no high byte stood in one, and both passes saw the same
 * literal strings up to here. A high byte outside them is then what the
 * content pass would find, and a literal string left open, where the
 * structure pass stops, is one the content pass finds open too. A text
 * that passes the one pass passes both. */
int dict_is_dead(const char *text, int64_t len)
{
    if (!text || len <= 0)
        return 0;
    const char *t = text;
    int64_t count = 0;
    for (int64_t i = next_of(t, 0, len, k_outside, 3, 1); i < len; i = next_of(t, i, len, k_outside, 3, 1)) {
        char c = t[i];
        int has_next = i + 1 < len;
        if ((uint8_t)c >= 0x80)
            return 1;
        if (c == '(') {
            i = literal_end_fast(t, i, len);
            if (i < 0)
                return 1;
        } else if (c == '<' && has_next && t[i + 1] == '<') {
            count++;
            i += 2;
        } else if (c == '>' && has_next && t[i + 1] == '>') {
            count--;
            i += 2;
        } else if (c == '<') {
            i = hex_string_end(t, i, len);
            if (i < 0)
                return 1;
        } else {
            return 1; /* a lone ">" */
        }
    }
    return count != 0;
}
