/* The plain reading of a dictionary's bytes, for dictionaries that the
 * restoring sanitizer leaves dead.
 *
 * The sanitizer takes a byte that cannot stand in dictionary syntax for a
 * damaged character and restores its complement, or "/" or "<<". Where the
 * guess is wrong the restored text can be worse than the bytes: random
 * bytes between two entries («/Parent 16 0 R» 0x0F 0xDB 0xF6 0xC1
 * «/Resources 7 0 R») come back as a lone ">", and a font name of raw
 * high bytes («/BaseFont/UNIDOCS@@» 0xBB 0xEA ... «-M-Identity-H», legal in
 * a name) as a run of punctuation; either leaves the dictionary dead, and
 * the page is dropped or the repair refused. The plain reading restores
 * nothing: a byte of 0x80 and above inside a name is written as the
 * escape #XX (ISO 32000 7.3.5), which keeps the name, and every other
 * suspect byte outside strings becomes a space. All else (strings, NUL
 * bytes, "<<" and ">>" balance, a lone ">") follows the sanitizer's rules.
 *
 * The plain reading is asked only when the restored one is dead, and it
 * stands only when it is not dead itself: a restoration that works is
 * never changed, and one that fails is replaced only by a reading that
 * does not.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

enum { PLAIN_NORMAL, PLAIN_LITERAL, PLAIN_HEX };

/* A byte that ends a name: white space (NUL included) or a delimiter. */
static int ends_name(uint8_t c)
{
    return is_pdfws(c) || is_space(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' ||
           c == '{' || c == '}' || c == '/' || c == '%';
}

static uint64_t put_escape(uint8_t *o, const char *s)
{
    memcpy(o, s, 4);
    return 4;
}

char *sanitize_dict_text_plain(const uint8_t *in, uint64_t len, uint64_t *out_len)
{
    static const char hex[] = "0123456789ABCDEF";
    if (len > (uint64_t)MAX_SANITIZE_LEN)
        return nullptr;
    uint8_t *o = (uint8_t *)qv_malloc(sanitize_bound(len));
    if (!o)
        return nullptr;
    uint64_t i = 0, w = 0;
    uint32_t depth = 0, nest = 0;
    int mode = PLAIN_NORMAL, in_name = 0;
    while (i < len) {
        uint8_t c = in[i];
        if (mode == PLAIN_LITERAL) {
            if (c == '\\' && i + 1 < len) {
                if (in[i + 1] == 0) {
                    w += put_escape(o + w, "\\000");
                } else {
                    o[w++] = '\\';
                    o[w++] = in[i + 1];
                }
                i += 2;
                continue;
            }
            if (c == 0)
                w += put_escape(o + w, "\\000");
            else
                o[w++] = c;
            if (c == '(')
                nest++;
            else if (c == ')' && --nest == 0)
                mode = PLAIN_NORMAL;
            i++;
            continue;
        }
        if (mode == PLAIN_HEX) {
            o[w++] = c == 0 ? ' ' : c;
            if (c == '>')
                mode = PLAIN_NORMAL;
            i++;
            continue;
        }
        int has_next = i + 1 < len;
        uint8_t next = has_next ? in[i + 1] : 0;
        if (sanitize_suspect(c)) {
            if (c >= 0x80 && in_name) {
                o[w++] = '#';
                o[w++] = (uint8_t)hex[c >> 4];
                o[w++] = (uint8_t)hex[c & 15];
            } else {
                o[w++] = ' ';
                in_name = 0;
            }
            i++;
            continue;
        }
        if (c == '/') {
            o[w++] = '/';
            in_name = 1;
            i++;
            continue;
        }
        if (ends_name(c))
            in_name = 0;
        if (c == '<' && next == '<') {
            o[w++] = '<';
            o[w++] = '<';
            depth++;
            i += 2;
        } else if (c == '>' && next == '>') {
            uint8_t f = depth > 0 ? '>' : ' ';
            o[w++] = f;
            o[w++] = f;
            if (depth > 0)
                depth--;
            i += 2;
        } else if (c == '(') {
            o[w++] = '(';
            mode = PLAIN_LITERAL;
            nest = 1;
            i++;
        } else if (c == '<') {
            o[w++] = '<';
            mode = PLAIN_HEX;
            i++;
        } else if (c == '>') {
            if (has_next && (next >= 0x80 || (next <= 0x1F && next != 9 && next != 10 && next != 12 && next != 13))) {
                /* A damaged ">>", as the sanitizer reads it. */
                o[w++] = '>';
                o[w++] = '>';
                if (depth > 0)
                    depth--;
                i += 2;
            } else {
                o[w++] = ' ';
                i++;
            }
        } else {
            o[w++] = c == 0 ? ' ' : c;
            i++;
        }
    }
    w = sanitize_close(o, w, depth);
    o[w] = 0;
    if (out_len)
        *out_len = w;
    return (char *)o;
}

int sanitized_is_dead(const char *t, uint64_t tl)
{
    int64_t cut = dict_cut_end((const uint8_t *)t, (int64_t)tl);
    return dict_is_dead(t, cut >= 0 ? cut : (int64_t)tl) != 0;
}

int plain_reading_stands(const uint8_t *in, uint64_t len, const char *t, uint64_t tl, char **plain,
                         uint64_t *plain_len)
{
    *plain = nullptr;
    *plain_len = 0;
    if (!sanitized_is_dead(t, tl))
        return 0;
    uint64_t pl = 0;
    char *p = sanitize_dict_text_plain(in, len, &pl);
    if (!p)
        return len > (uint64_t)MAX_SANITIZE_LEN ? 0 : -1;
    if (sanitized_is_dead(p, pl)) {
        qv_free(p);
        return 0;
    }
    *plain = p;
    *plain_len = pl;
    return 1;
}
