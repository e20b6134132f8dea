/* A dead dictionary read entry by entry.
 *
 * A dictionary that stays dead after every text repair (a hexadecimal
 * string «<4G>», a string opened by garbage and never closed) still holds
 * entries a reader can use. It is read one entry at a time: a key and a
 * value that is complete and sound (a name, a number, true, false, null,
 * a reference, a closed literal string, a hexadecimal string of hex digits,
 * an array of sound values, a dictionary read by the same rule) is kept as
 * it stands; an entry whose value cannot be read goes, and the reading
 * picks up again at the next key that begins a sound entry, within the
 * same dictionary. Only when no such key follows does the rest go too. A
 * key without a value, and anything that stands where a key must, go as
 * well. The entries kept are written in their order, one blank apart.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

enum : int { ENTRY_MAX_DEPTH = 64 };

struct entry_out {
    char *o;
    int64_t w;
};

static int64_t sound_value(const uint8_t *t, int64_t n, int64_t i, int depth, entry_out *out);
static int64_t read_entries(const uint8_t *t, int64_t n, int64_t p, int depth, entry_out *out, int64_t *kept);

static void put(entry_out *out, const void *s, int64_t k)
{
    if (out) {
        memcpy(out->o + out->w, s, (size_t)k);
        out->w += k;
    }
}

static int64_t regular_end(const uint8_t *t, int64_t n, int64_t i)
{
    while (i < n && !is_name_end(t[i]) && t[i] < 0x80)
        i++;
    return i;
}

/* A number, true, false or null, t[a, b). */
static int is_plain_value(const uint8_t *t, int64_t a, int64_t b)
{
    int64_t l = b - a;
    if ((l == 4 && (memcmp(t + a, "true", 4) == 0 || memcmp(t + a, "null", 4) == 0)) ||
        (l == 5 && memcmp(t + a, "false", 5) == 0))
        return 1;
    int64_t i = a, digits = 0, dots = 0;
    if (i < b && (t[i] == '+' || t[i] == '-'))
        i++;
    for (; i < b; i++) {
        if (is_digit(t[i]))
            digits++;
        else if (t[i] == '.' && dots++ == 0)
            continue;
        else
            return 0;
    }
    return digits > 0;
}

static int is_uint(const uint8_t *t, int64_t a, int64_t b)
{
    for (int64_t k = a; k < b; k++)
        if (!is_digit(t[k]))
            return 0;
    return b > a;
}

/* Past the "R" of a reference "N G R" whose number is t[a, b), or -1. */
static int64_t ref_end(const uint8_t *t, int64_t n, int64_t a, int64_t b)
{
    if (!is_uint(t, a, b))
        return -1;
    int64_t g = skip_ws(t, b, n), ge = regular_end(t, n, g);
    if (g == b || !is_uint(t, g, ge))
        return -1;
    int64_t r = skip_ws(t, ge, n);
    return r > ge && r < n && t[r] == 'R' && regular_end(t, n, r) == r + 1 ? r + 1 : -1;
}

/* The end of the sound value at t[i] (white space skipped before it), or
 * -1. With out, the value is written there: a dictionary with only its
 * sound entries, anything else as it stands. */
static int64_t sound_value(const uint8_t *t, int64_t n, int64_t i, int depth, entry_out *out)
{
    if (depth > ENTRY_MAX_DEPTH || i >= n)
        return -1;
    uint8_t c = t[i];
    int64_t e = -1;
    if (c == '/') {
        e = regular_end(t, n, i + 1);
        if (e < n && t[e] >= 0x80)
            return -1;
    } else if (c == '(') {
        e = literal_string_end(t, n, i);
    } else if (c == '<' && i + 1 < n && t[i + 1] == '<') {
        int64_t kept = 0;
        int64_t w0 = out ? out->w : 0;
        int64_t r = read_entries(t, n, i, depth + 1, out, &kept);
        if (r < 0 && out)
            out->w = w0;
        return r;
    } else if (c == '<') {
        int64_t k = i + 1;
        while (k < n && is_hex(t[k]))
            k++;
        if (k < n && t[k] == '>')
            e = k + 1;
    } else if (c == '[') {
        int64_t w0 = out ? out->w : 0;
        put(out, "[", 1);
        int64_t k = i + 1;
        for (;;) {
            int64_t s = skip_ws(t, k, n);
            if (s >= n)
                break;
            if (t[s] == ']') {
                put(out, "]", 1);
                return s + 1;
            }
            if (s > k)
                put(out, " ", 1);
            int64_t v = sound_value(t, n, s, depth + 1, out);
            if (v < 0)
                break;
            k = v;
        }
        if (out)
            out->w = w0;
        return -1;
    } else if (!is_name_end(c) && c < 0x80) {
        e = regular_end(t, n, i);
        if (!is_plain_value(t, i, e) && !(e - i == 1 && c == 'R'))
            return -1;
        int64_t r = ref_end(t, n, i, e);
        if (r > 0)
            e = r;
    }
    if (e < 0)
        return -1;
    put(out, t + i, e - i);
    return e;
}

/* Whether a key at t[k] ("/") begins a sound entry, the blanks before its
 * value skipped: the end of its value, or -1. */
static int64_t sound_entry(const uint8_t *t, int64_t n, int64_t k, int depth)
{
    int64_t ke = regular_end(t, n, k + 1);
    if (ke == k + 1 || (ke < n && t[ke] >= 0x80))
        return -1;
    int64_t v = skip_ws(t, ke, n);
    if (v >= n || (t[v] == '>' && v + 1 < n && t[v + 1] == '>'))
        return -1;
    return sound_value(t, n, v, depth, nullptr);
}

/* Where the reading picks up after an entry that went at t[i]: the next
 * key of this dictionary that begins a sound entry, or the ">>" that
 * closes it; n when neither comes. Literal strings are not stepped over:
 * the garbage that went may have opened one that never closes. */
static int64_t resync(const uint8_t *t, int64_t n, int64_t i, int depth)
{
    for (int64_t k = i; k < n; k++) {
        if (t[k] == '>' && k + 1 < n && t[k + 1] == '>')
            return k;
        if (t[k] == '/' && sound_entry(t, n, k, depth) > 0)
            return k;
    }
    return n;
}

/* The dictionary whose "<<" is at t[p], written to out with its sound
 * entries; *kept receives how many. The end of the dictionary in t (past
 * its ">>", or n), or -1 when the nesting is too deep. */
static int64_t read_entries(const uint8_t *t, int64_t n, int64_t p, int depth, entry_out *out, int64_t *kept)
{
    if (depth > ENTRY_MAX_DEPTH)
        return -1;
    put(out, "<<", 2);
    int64_t i = p + 2, count = 0;
    for (;;) {
        i = skip_ws(t, i, n);
        if (i >= n)
            break;
        if (t[i] == '>' && i + 1 < n && t[i + 1] == '>') {
            i += 2;
            break;
        }
        if (t[i] == '/') {
            int64_t ke = regular_end(t, n, i + 1);
            int64_t v = skip_ws(t, ke, n);
            int64_t w0 = out ? out->w : 0;
            if (count > 0)
                put(out, " ", 1);
            put(out, t + i, ke - i);
            if (v > ke)
                put(out, " ", 1);
            int64_t e = ke > i + 1 && (ke >= n || t[ke] < 0x80) ? sound_value(t, n, v, depth, out) : -1;
            if (e > 0) {
                count++;
                i = e;
                continue;
            }
            if (out)
                out->w = w0;
            int64_t from = ke > i + 1 ? v : i + 1;
            if (from < n && t[from] == '<' && !(from + 1 < n && t[from + 1] == '<')) {
                /* A hexadecimal string that holds other bytes ends at its ">". */
                int64_t g = from + 1;
                while (g < n && t[g] != '>')
                    g++;
                if (g < n)
                    from = g + 1;
            }
            i = resync(t, n, from, depth);
            continue;
        }
        i = resync(t, n, i + 1, depth);
    }
    put(out, ">>", 2);
    *kept = count;
    return i;
}

int salvage_dict_entries(const char *text, int64_t len, char **res, uint64_t *out_len)
{
    *res = nullptr;
    const uint8_t *t = (const uint8_t *)text;
    int64_t p = dict_start(text, len);
    if (p < 0)
        return 0;
    /* What is kept is never longer than the text, but for the blanks put
     * between entries and the closers: one byte per byte read and two per
     * dictionary. */
    char *o = (char *)qv_malloc((size_t)(2 * len + 8));
    if (!o)
        return -1;
    memcpy(o, t, (size_t)p);
    entry_out out{o, p};
    int64_t kept = 0;
    int64_t end = read_entries(t, len, p, 0, &out, &kept);
    if (end < 0 || kept == 0 || dict_is_dead(o + p, out.w - p)) {
        qv_free(o);
        return 0;
    }
    /* What follows the dictionary (a stream keyword) stays. */
    memcpy(o + out.w, t + end, (size_t)(len - end));
    out.w += len - end;
    o[out.w] = 0;
    *res = o;
    if (out_len)
        *out_len = (uint64_t)out.w;
    return 1;
}
