/* Which reading of a dictionary's suspect bytes stands.
 *
 * The sanitizer restores every suspect byte from its complement and its
 * neighbours. Where the bytes were inverted characters that is right;
 * where they are random bytes or legal high bytes of a name it can be
 * worse than the bytes: random bytes between two entries («/Parent 2 0 R»
 * 0xEC 0xA4 0xDA 0xC8 0x91 «/MediaBox [0 0 612 792]») come back as
 * «[% n», an array and a comment that hide the rest of the line, and a
 * font name of raw high bytes («/BaseFont/UNIDOCS@@» 0xBB 0xEA 0xB5 0xB9
 * «-M-Identity-H») as a word at key position, which the stray-token
 * repair then drops with the rest of the name.
 *
 * So where the restored reading leaves the dictionary ill formed (dead,
 * a token where a key must stand or a key without a value, a comment
 * begun by a restored byte), each run of suspect bytes is read the way
 * that leaves the dictionary best formed: restored, or plainly (a high
 * byte in a name as #XX, any other one a space). Restored bytes keep
 * their run only where they make a known key or value whole (/Contents,
 * /Type, a digit of a number), or open a dictionary; a run inside a name
 * whose complements make a known key is read as those complements (two
 * inverted letters in a row, which the byte-by-byte restoration splits);
 * between readings that do equally well the plain one is taken. A restoration that leaves
 * the dictionary well formed is never changed.
 */
#include <string.h>

#include "alloc.h"
#include "scan.h"
#include "dictfix/dictfix.h"

enum : int64_t { DEAD_SCORE = 1 << 20 }; /* a dead reading: worse than any fault count */

/* How ill formed the dictionary a reading begins with is: DEAD_SCORE when
 * dead, else its entry faults and the comments its restored runs begin. */
static int64_t reading_score(const char *t, uint64_t tl, const reading_runs *r)
{
    int64_t cut = dict_cut_end((const uint8_t *)t, (int64_t)tl);
    int64_t n = cut >= 0 ? cut : (int64_t)tl;
    if (dict_is_dead(t, n))
        return DEAD_SCORE;
    int64_t f = dict_entry_faults((const uint8_t *)t, n);
    for (int64_t k = 0; k < r->n && k < MAX_READING_RUNS; k++)
        f += r->comment[k];
    return f;
}

static int is_name_byte(uint8_t c)
{
    return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '_';
}

/* Whether the restored run written at o[a, b) makes a known key or value
 * whole: a name that holds it and is a known word, the digits of a
 * number, or the "<<" that opens a dictionary. */
static int makes_whole(const uint8_t *o, int64_t n, int64_t a, int64_t b)
{
    if (b <= a)
        return 0;
    if (b - a == 2 && o[a] == '<' && o[a + 1] == '<')
        return 1;
    int digits = 1;
    for (int64_t k = a; k < b; k++)
        digits &= is_digit(o[k]) != 0;
    if (digits)
        return (a > 0 && is_digit(o[a - 1])) || (b < n && is_digit(o[b])) ||
               (b + 1 < n && o[b] == ' ' && is_digit(o[b + 1]));
    /* The name: from its "/" (restored or not) over name bytes. */
    int64_t s = a;
    if (o[s] == '/')
        s++;
    else {
        while (s > 0 && is_name_byte(o[s - 1]))
            s--;
        if (s == 0 || o[s - 1] != '/')
            return 0;
    }
    int64_t e = s;
    while (e < n && is_name_byte(o[e]))
        e++;
    return e >= b && is_known_key(o + s, e - s);
}

/* Whether the run in[a, b) is a name's bytes inverted: read as their
 * complements, with the name bytes around them, they make a known key
 * ("/Pare" 0x91 0x8B, "/Parent"), which the byte-by-byte restoration need
 * not find when more than one byte in a row was inverted. */
static int complement_makes_key(const uint8_t *in, uint64_t len, int64_t a, int64_t b)
{
    enum : int64_t { LONGEST = 17 };
    int64_t s = a;
    while (s > 0 && a - s < LONGEST && (is_letter(in[s - 1]) || is_digit(in[s - 1])))
        s--;
    if (s == 0 || in[s - 1] != '/')
        return 0;
    int64_t e = b;
    while (e < (int64_t)len && e - s <= LONGEST && (is_letter(in[e]) || is_digit(in[e])))
        e++;
    if (e - s > LONGEST)
        return 0;
    uint8_t w[LONGEST];
    for (int64_t k = s; k < e; k++) {
        uint8_t c = k >= a && k < b ? (uint8_t)(255 - in[k]) : in[k];
        if (!is_letter(c) && !is_digit(c))
            return 0;
        w[k - s] = c;
    }
    return is_known_key(w, e - s);
}

int restored_reading_in_doubt(const char *t, uint64_t tl)
{
    int64_t cut = dict_cut_end((const uint8_t *)t, (int64_t)tl);
    int64_t n = cut >= 0 ? cut : (int64_t)tl;
    if (dict_is_dead(t, n) || memchr(t, '%', (size_t)n))
        return 1;
    return dict_entry_faults((const uint8_t *)t, n) > 0;
}

/* Whether a run of suspect bytes stands before the first dictionary of
 * in[0..len) closes: the first suspect byte anywhere, and whether the
 * sanitizer's reading up to it has closed the dictionary yet. 1 also when
 * memory runs out, so that the caller goes on to meet the same failure. */
static int run_in_dict(const uint8_t *in, uint64_t len)
{
    uint64_t p = 0;
    while (p < len && !sanitize_suspect(in[p]))
        p++;
    if (p == len)
        return 0;
    uint64_t hl = 0;
    char *h = sanitize_dict_text_head(in, len, p, &hl);
    if (!h)
        return 1;
    int closed = dict_cut_end((const uint8_t *)h, (int64_t)hl) >= 0;
    qv_free(h);
    return !closed;
}

int reading_may_change(const uint8_t *in, uint64_t len, const char *t, uint64_t tl)
{
    if (sanitized_is_dead(t, tl))
        return 1;
    return run_in_dict(in, len) && restored_reading_in_doubt(t, tl);
}

/* The plain reading stands for a dead restored reading when it lives. */
static int plain_lives(const uint8_t *in, uint64_t len, const char *t, uint64_t tl, char **plain, uint64_t *plain_len)
{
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

/* The score of the dictionary read by plan; -1 out of memory. */
static int64_t plan_score(const uint8_t *in, uint64_t len, const reading_plan *plan)
{
    reading_runs r;
    uint64_t l = 0;
    char *t = sanitize_dict_text_mixed(in, len, plan, TAIL_NONE, &r, &l);
    if (!t)
        return -1;
    int64_t sc = reading_score(t, l, &r);
    qv_free(t);
    return sc;
}

int plain_reading_stands(const uint8_t *in, uint64_t len, const char *t, uint64_t tl, char **plain,
                         uint64_t *plain_len)
{
    *plain = nullptr;
    *plain_len = 0;
    if (len > (uint64_t)MAX_SANITIZE_LEN || !reading_may_change(in, len, t, tl))
        return 0;
    /* Every run restored, as the sanitizer reads them. */
    reading_plan all = {nullptr, nullptr, 0, 1};
    reading_runs r;
    uint64_t al = 0;
    char *a = sanitize_dict_text_mixed(in, len, &all, TAIL_NONE, &r, &al);
    if (!a)
        return -1;
    int64_t restored = reading_score(a, al, &r);
    if (r.n == 0 || r.n > MAX_READING_RUNS || restored == 0) {
        qv_free(a);
        return plain_lives(in, len, t, tl, plain, plain_len);
    }
    int64_t start[MAX_READING_RUNS];
    uint8_t restore[MAX_READING_RUNS], fixed[MAX_READING_RUNS];
    int64_t n = r.n;
    int changed = 0;
    for (int64_t k = 0; k < n; k++) {
        start[k] = r.in_at[2 * k];
        restore[k] = RUN_RESTORED;
        fixed[k] = (uint8_t)makes_whole((const uint8_t *)a, (int64_t)al, r.out_at[2 * k], r.out_at[2 * k + 1]);
        if (!fixed[k] && complement_makes_key(in, len, r.in_at[2 * k], r.in_at[2 * k + 1])) {
            restore[k] = RUN_COMPLEMENT;
            fixed[k] = 1;
            changed = 1;
        }
    }
    qv_free(a);
    reading_plan plan = {start, restore, n, RUN_RESTORED};
    int64_t best = changed ? plan_score(in, len, &plan) : restored;
    if (best < 0)
        return -1;
    for (int64_t k = 0; k < n; k++) {
        if (fixed[k])
            continue;
        restore[k] = RUN_PLAIN;
        int64_t sc = plan_score(in, len, &plan);
        if (sc < 0)
            return -1;
        if (sc <= best) {
            best = sc;
            changed = 1;
        } else {
            restore[k] = RUN_RESTORED;
        }
    }
    if (!changed || best >= restored)
        return plain_lives(in, len, t, tl, plain, plain_len);
    uint64_t ml = 0;
    char *m = sanitize_dict_text_mixed(in, len, &plan, TAIL_RESTORED, nullptr, &ml);
    if (!m)
        return -1;
    *plain = m;
    *plain_len = ml;
    return 1;
}
