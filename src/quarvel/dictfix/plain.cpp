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

enum : uint64_t {
    MIXED_START_ROOM = 4096, /* first room of a reading of the dictionary alone */
    MIXED_STEP_ROOM = 16,    /* room one step may write */
};

/* Room for one more step at w; 0 when the text cannot grow. */
static int room(uint8_t **o, uint64_t *cap, uint64_t w)
{
    if (w + MIXED_STEP_ROOM <= *cap)
        return 1;
    uint64_t nc = *cap * 2 + MIXED_STEP_ROOM;
    uint8_t *p = (uint8_t *)qv_realloc(*o, (size_t)nc);
    if (!p)
        return 0;
    *o = p;
    *cap = nc;
    return 1;
}

static uint64_t put_escape(uint8_t *o, const char *s)
{
    memcpy(o, s, 4);
    return 4;
}

char *sanitize_dict_text_mixed(const uint8_t *in, uint64_t len, const reading_plan *plan, int tail,
                               reading_runs *runs, uint64_t *out_len)
{
    static const char hex[] = "0123456789ABCDEF";
    if (len > (uint64_t)MAX_SANITIZE_LEN)
        return nullptr;
    /* A reading of the dictionary alone starts small and grows; the others
     * have room for the whole text at once. */
    uint64_t cap = sanitize_bound(len) + 8;
    if (tail == TAIL_NONE && cap > MIXED_START_ROOM)
        cap = MIXED_START_ROOM;
    uint8_t *o = (uint8_t *)qv_malloc(cap);
    if (!o)
        return nullptr;
    if (runs)
        runs->n = 0;
    uint64_t i = 0, w = 0;
    uint32_t depth = 0, nest = 0;
    int mode = PLAIN_NORMAL, in_name = 0, opened_one = 0;
    int64_t next_plan = 0; /* the first planned run not yet passed */
    san_state memo = SAN_START;
    while (i < len) {
        if (!room(&o, &cap, w)) {
            qv_free(o);
            return nullptr;
        }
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
        /* The first dictionary has closed: the rest follows one rule. */
        if (opened_one && depth == 0 && tail != TAIL_PLAIN) {
            if (tail == TAIL_NONE)
                break;
            san_state st = SAN_START;
            st.i = i;
            st.memo_pos = i;
            for (uint64_t j = i; j > 0; j--)
                if (!is_space(in[j - 1]) && in[j - 1] != 0) {
                    st.memo_prev = in[j - 1];
                    break;
                }
            w += sanitize_run(in, len, len, o + w, &st);
            depth = st.depth;
            break;
        }
        int has_next = i + 1 < len;
        uint8_t next = has_next ? in[i + 1] : 0;
        if (sanitize_suspect(c)) {
            /* A run of suspect bytes, read as planned. */
            uint64_t a = i, oa = w;
            int restore = plan ? plan->rest : 0;
            if (plan) {
                while (next_plan < plan->n && plan->start[next_plan] < (int64_t)a)
                    next_plan++;
                if (next_plan < plan->n && plan->start[next_plan] == (int64_t)a)
                    restore = plan->restore[next_plan];
            }
            int comment = 0;
            while (i < len && sanitize_suspect(in[i])) {
                if (!room(&o, &cap, w)) {
                    qv_free(o);
                    return nullptr;
                }
                if (restore == RUN_COMPLEMENT && (is_letter((uint8_t)(255 - in[i])) || is_digit((uint8_t)(255 - in[i])))) {
                    o[w++] = (uint8_t)(255 - in[i]);
                    i++;
                } else if (restore == RUN_RESTORED) {
                    int consumed = 1, opened = 0;
                    uint64_t k = sanitize_suspect_at(in, len, i, o + w, &consumed, &opened, &memo);
                    for (uint64_t q = 0; q < k; q++) {
                        comment |= o[w + q] == '%';
                        in_name = o[w + q] == '/' || (in_name && !ends_name(o[w + q]));
                    }
                    w += k;
                    depth += (uint32_t)opened;
                    opened_one |= opened;
                    i += (uint64_t)consumed;
                    if (consumed == 2)
                        break;
                } else if (in[i] >= 0x80 && in_name) {
                    o[w++] = '#';
                    o[w++] = (uint8_t)hex[in[i] >> 4];
                    o[w++] = (uint8_t)hex[in[i] & 15];
                    i++;
                } else {
                    o[w++] = ' ';
                    in_name = 0;
                    i++;
                }
            }
            if (runs && !(opened_one && depth == 0)) {
                if (runs->n < MAX_READING_RUNS) {
                    int64_t k = runs->n;
                    runs->in_at[2 * k] = (int64_t)a;
                    runs->in_at[2 * k + 1] = (int64_t)i;
                    runs->out_at[2 * k] = (int64_t)oa;
                    runs->out_at[2 * k + 1] = (int64_t)w;
                    runs->comment[k] = (uint8_t)(restore && comment);
                }
                runs->n++;
            }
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
            opened_one = 1;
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
                /* A damaged ">>", as the sanitizer reads it: blanked
                 * where no dictionary is open. */
                uint8_t f = depth > 0 ? '>' : ' ';
                o[w++] = f;
                o[w++] = f;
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
    if (tail != TAIL_NONE)
        w = sanitize_close(o, w, depth);
    o[w] = 0;
    if (out_len)
        *out_len = w;
    return (char *)o;
}

char *sanitize_dict_text_plain(const uint8_t *in, uint64_t len, uint64_t *out_len)
{
    return sanitize_dict_text_mixed(in, len, nullptr, TAIL_PLAIN, nullptr, out_len);
}

int sanitized_is_dead(const char *t, uint64_t tl)
{
    int64_t cut = dict_cut_end((const uint8_t *)t, (int64_t)tl);
    return dict_is_dead(t, cut >= 0 ? cut : (int64_t)tl) != 0;
}
