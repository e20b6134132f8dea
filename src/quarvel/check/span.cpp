/* The texts the checker judges: a span of the file (or an object-stream
 * member) sanitized, cut to its first dictionary and key-corrected, as
 * the repair reads it; and the dead page judgement of such a span.
 */
#include "alloc.h"
#include "testing.h"
#include "scan.h"
#include "dictfix/dictfix.h"
#include "check/check.h"

/* The cleaned text ends at the ">>" that closes the first dictionary, and
 * for a stream object that is nearly always before the stream keyword: the
 * stream data, often most of the file, would be sanitized only to be cut
 * away. So the sanitizer is first run over the head of the span alone. Its
 * pass stops at a step boundary but reads ahead into the whole span, so
 * what it has written is exactly the beginning of the whole span's text;
 * when the cut closes inside that beginning, it reads nothing else (its
 * hex-string look-ahead included: a hex string running to the end of the
 * head would leave no ">>" after it), and the cut text, its correction
 * and every judgement of it are those of the whole span. Otherwise the
 * whole span is sanitized, and g_check_literal always does so.
 * Returns the sanitized text (the head or the whole) and in *cut the
 * length that the cut keeps of it. */
char *check_cut_span(const uint8_t *text, int64_t n, int64_t stream_at, int64_t *cut)
{
    if (!g_check_literal) {
        int64_t lim = stream_at >= 0 ? stream_at + CHECK_HEAD_MARGIN : CHECK_HEAD_FIRST;
        if (lim < n) {
            uint64_t hl = 0;
            char *h = sanitize_dict_text_head(text, (uint64_t)n, (uint64_t)lim, &hl);
            if (h && (*cut = dict_cut_end((const uint8_t *)h, (int64_t)hl)) >= 0)
                return h;
            qv_free(h);
        }
    }
    uint64_t sl = 0;
    char *s = sanitize_dict_text(text, (uint64_t)n, &sl);
    if (s) {
        *cut = dict_cut_end((const uint8_t *)s, (int64_t)sl);
        if (*cut < 0)
            *cut = (int64_t)sl;
    }
    return s;
}

char *check_clean_span(const uint8_t *text, int64_t n, int64_t stream_at, uint64_t *out_len)
{
    int64_t cut;
    char *s = check_cut_span(text, n, stream_at, &cut);
    if (!s)
        return nullptr;
    char *c = clean_dict_text(s, out_len);
    qv_free(s);
    return c;
}

/* The dead page judgement of a span. The key correction rewrites only the
 * letters, digits, "+", "-" and "_" after a "/" into other letters, and
 * the dead test reads none of those: it sees delimiters, strings, bytes of
 * 0x80 and above, and hexadecimal digits only up to the first other byte,
 * which a "/" already is. So the cut text is judged dead or not as its
 * correction would be, and the correction is made only for a dead one, to
 * learn whether it is a page. g_check_literal corrects every text first. */
/* A dictionary whose restored reading is dead stands in its plain reading
 * when that one is not dead: then it is no dead page. */
static int plain_reading_lives(const uint8_t *text, int64_t n)
{
    uint64_t pl = 0;
    char *p = sanitize_dict_text_plain(text, (uint64_t)n, &pl);
    int lives = p && !sanitized_is_dead(p, pl);
    qv_free(p);
    return lives;
}

int check_dead_page_span(const uint8_t *text, int64_t n, int64_t stream_at)
{
    if (g_check_literal) {
        uint64_t cl = 0;
        char *c = check_clean_span(text, n, stream_at, &cl);
        if (!c)
            return 0;
        int dead = dict_is_dead(c, (int64_t)cl) && !plain_reading_lives(text, n) &&
                   has_type_name((const uint8_t *)c, (int64_t)cl, "Page");
        qv_free(c);
        return dead;
    }
    int64_t cut;
    char *s = check_cut_span(text, n, stream_at, &cut);
    if (!s)
        return 0;
    int dead = check_dead_cut(text, n, s, cut);
    qv_free(s);
    return dead;
}

int check_dead_cut(const uint8_t *text, int64_t n, const char *s, int64_t cut)
{
    if (!dict_is_dead(s, cut) || plain_reading_lives(text, n))
        return 0;
    uint64_t cl = 0;
    char *c = clean_dict_text(s, &cl);
    int dead = c && has_type_name((const uint8_t *)c, (int64_t)cl, "Page");
    qv_free(c);
    return dead;
}
