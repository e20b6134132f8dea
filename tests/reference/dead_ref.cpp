/* The dead dictionary test read as two plain passes, kept in the tests as
 * the reference that the library's one-pass dict_is_dead is compared with:
 * a structure pass (balanced dictionaries, sound hexadecimal strings, no
 * lone ">") and a content pass (no byte of 0x80 and above outside literal
 * strings, no literal string left open). Literal strings nest and a
 * backslash escapes the byte after it.
 */
#include "dead_ref.h"

#include "scan.h"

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

/* Position just past the ")" that closes the literal string whose "(" is
 * at i, or -1 when the text ends first. */
static int64_t literal_end(const char *t, int64_t i, int64_t len)
{
    int64_t depth = 1;
    for (int64_t k = i + 1; k < len; k++) {
        char c = t[k];
        if (c == '\\')
            k++;
        else if (c == '(')
            depth++;
        else if (c == ')' && --depth == 0)
            return k + 1;
    }
    return -1;
}

/* Structure: balanced dictionaries, sound hexadecimal strings, no lone
 * ">". 1 when the structure is broken. */
static int structure_dead(const char *t, int64_t len)
{
    int64_t count = 0;
    int64_t i = 0;
    while (i < len) {
        char c = t[i];
        int has_next = i + 1 < len;
        if (c == '(') {
            int64_t e = literal_end(t, i, len);
            if (e < 0)
                break; /* an open string: the content pass finds it */
            i = e;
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
        } else if (c == '>') {
            return 1;
        } else {
            i++;
        }
    }
    return count != 0;
}

/* Content: no byte of 0x80 and above outside literal strings, and no
 * literal string left open. 1 when the content is broken. */
static int content_dead(const char *t, int64_t len)
{
    int64_t i = 0;
    while (i < len) {
        uint8_t c = (uint8_t)t[i];
        if (c == '(') {
            int64_t e = literal_end(t, i, len);
            if (e < 0)
                return 1;
            i = e;
            continue;
        }
        if (c >= 0x80)
            return 1;
        i++;
    }
    return 0;
}

int dict_is_dead_ref(const char *text, int64_t len)
{
    if (!text || len <= 0)
        return 0;
    return structure_dead(text, len) || content_dead(text, len);
}
