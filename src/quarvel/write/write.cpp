/* The output writer: a complete PDF 1.4 file built in memory from the kept
 * table.
 *
 * Every kept object is written under its own number, in ascending order,
 * with its dictionary passed through the text repairs on the way out: key
 * names corrected, then the MediaBox tested, loops cut out of the page tree
 * and the page counts settled on the texts as written
 * (write/tree.cpp). A stream's dictionary is taken
 * afresh from the input and its /Length replaced by the measured length of
 * the data, which is written straight from the input bytes. A
 * cross-reference section over 0 to the highest written number and a new
 * trailer close the file: one subsection while the numbers are dense, a new
 * one after each longer run of unused numbers, so that a file naming one
 * huge number does not grow by a free entry for every number below it. The output streams through a bounded buffer into
 * a file that takes the target's name only once it is complete
 * (write/file.cpp); an allocation failure anywhere leaves nothing.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "error.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"
#include "write/write.h"

/* ---- The output buffer ------------------------------------------------- */

/* Release the buffer and refuse every later append: a writer that ran out
 * of memory halfway must never write a file that merely looks complete. */
static void buf_fail(outbuf *b)
{
    qv_free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->fill = 0;
    b->capacity = 0;
    b->failed = 1;
}

void buf_flush(outbuf *b)
{
    if (b->fill)
        out_write(b->file, b->data, b->fill, nullptr, 0);
    b->fill = 0;
}

void buf_bytes(outbuf *b, const void *bytes, uint64_t n)
{
    if (b->failed)
        return;
    if (!b->data) {
        b->data = (uint8_t *)qv_malloc((size_t)OUTBUF_CAP);
        if (!b->data) {
            buf_fail(b);
            return;
        }
        b->capacity = (uint64_t)OUTBUF_CAP;
        b->len = 0;
        b->fill = 0;
    }
    if (n > UINT64_MAX / 4 - b->len) {
        buf_fail(b);
        return;
    }
    if (n >= (uint64_t)OUTBUF_DIRECT) {
        /* Written from where it lies, after what is buffered. */
        out_write(b->file, b->data, b->fill, (const uint8_t *)bytes, n);
        b->fill = 0;
        b->len += n;
        return;
    }
    if (b->fill + n > b->capacity)
        buf_flush(b);
    if (n)
        memcpy(b->data + b->fill, bytes, (size_t)n);
    b->fill += n;
    b->len += n;
}

void buf_release(outbuf *b)
{
    qv_free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->fill = 0;
    b->capacity = 0;
}

static void buf_str(outbuf *b, const char *s)
{
    buf_bytes(b, s, strlen(s));
}

static void buf_fmt(outbuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void buf_fmt(outbuf *b, const char *fmt, ...)
{
    char tmp[96];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
    va_end(ap);
    if (n > 0)
        buf_bytes(b, tmp, (uint64_t)n < sizeof tmp ? (uint64_t)n : sizeof tmp - 1);
}

/* ---- Numbers of every object line ----------------------------------------
 * An object header and a cross-reference entry are written per object, so
 * their numbers are formatted by hand: the same bytes as "%lld" and
 * "%0Nlld" give, without a format string read per line. */

/* v in decimal, at least width digits (zero-padded); returns the length. */
static int put_digits(char *p, uint64_t v, int width)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    int k = 0;
    for (; k + n < width; k++)
        p[k] = '0';
    while (n)
        p[k++] = tmp[--n];
    return k;
}

/* v as "%lld" writes it. */
static int put_signed(char *p, int64_t v)
{
    if (v >= 0)
        return put_digits(p, (uint64_t)v, 1);
    p[0] = '-';
    return 1 + put_digits(p + 1, 0 - (uint64_t)v, 1);
}

int fmt_obj_header(char *out, int64_t num, int64_t gen)
{
    int n = put_signed(out, num);
    out[n++] = ' ';
    n += put_signed(out + n, gen);
    memcpy(out + n, " obj\n", 5);
    return n + 5;
}

int fmt_xref_entry(char *out, int64_t off, int64_t gen)
{
    int n;
    if (off >= 0) {
        n = put_digits(out, (uint64_t)off, 10);
    } else {
        out[0] = '-';
        n = 1 + put_digits(out + 1, 0 - (uint64_t)off, 9);
    }
    out[n++] = ' ';
    if (gen >= 0) {
        n += put_digits(out + n, (uint64_t)gen, 5);
    } else {
        out[n++] = '-';
        n += put_digits(out + n, 0 - (uint64_t)gen, 4);
    }
    memcpy(out + n, " n \n", 4);
    return n + 4;
}

/* ---- Object order ------------------------------------------------------ */

/* Ascending object number; records of one number keep their kept-table
 * order, so the result does not depend on how qsort treats ties. */
int order_cmp(const void *a, const void *b, void *ctx)
{
    const objvec *objs = (const objvec *)ctx;
    int i = *(const int *)a, j = *(const int *)b;
    int64_t ni = objs->items[i].num, nj = objs->items[j].num;
    if (ni < nj)
        return -1;
    if (ni > nj)
        return 1;
    return i - j;
}

/* ---- Object content ---------------------------------------------------- */

static int is_delim(uint8_t c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '/' || c == '%';
}

/* End of one PDF object starting at p in r[0..n): a name, a string, an
 * array or dictionary (nesting counted without recursion, strings stepped
 * over), a reference "N G R" or a single regular token. -1 when the bytes
 * at p cannot begin an object or it does not end within n. */
static int64_t object_end(const uint8_t *r, int64_t n, int64_t p)
{
    if (p >= n)
        return -1;
    uint8_t c = r[p];
    if (c == '/') {
        p++;
        while (p < n && !is_pdfws(r[p]) && !is_delim(r[p]))
            p++;
        return p;
    }
    if (c == ')' || c == ']' || c == '>' || c == '{' || c == '}')
        return -1;
    if (c == '(' || c == '<' || c == '[') {
        int64_t depth = 0;
        while (p < n) {
            c = r[p];
            if (c == '(') {
                int64_t sd = 1;
                p++;
                while (p < n && sd > 0) {
                    if (r[p] == '\\')
                        p++;
                    else if (r[p] == '(')
                        sd++;
                    else if (r[p] == ')')
                        sd--;
                    p++;
                }
                if (sd > 0)
                    return -1;
            } else if (c == '<' && p + 1 < n && r[p + 1] == '<') {
                depth++;
                p += 2;
            } else if (c == '<') {
                while (p < n && r[p] != '>')
                    p++;
                if (p >= n)
                    return -1;
                p++;
            } else if (c == '[') {
                depth++;
                p++;
            } else if (c == '>' && p + 1 < n && r[p + 1] == '>') {
                depth--;
                p += 2;
            } else if (c == ']') {
                depth--;
                p++;
            } else if (c == '%') {
                p = skip_ws(r, p, n);
            } else {
                p++;
            }
            if (depth <= 0)
                return depth == 0 ? p : -1;
        }
        return -1;
    }
    int64_t s = p;
    while (p < n && !is_pdfws(r[p]) && !is_delim(r[p]))
        p++;
    /* A reference N G R is one object. */
    int digits = 1;
    for (int64_t k = s; k < p; k++)
        if (!is_digit(r[k]))
            digits = 0;
    if (digits) {
        int64_t q = skip_ws(r, p, n);
        int64_t g = q;
        while (q < n && is_digit(r[q]))
            q++;
        if (q > g) {
            q = skip_ws(r, q, n);
            if (q < n && r[q] == 'R' && (q + 1 == n || !is_word(r[q + 1])))
                return q + 1;
        }
    }
    return p;
}

/* The old /Length value was neither a number, a reference nor an array
 * («/Length /X», «/Length null»). Left in place after the new number it
 * would shift every later key onto a value. Consume it only when the
 * objects from p to the dictionary's closing ">>" are odd in number, which
 * shows that it is the extra one; a missing value («/Length /Filter ...»)
 * leaves an even count and nothing is taken. */
static int64_t stray_value_end(const uint8_t *r, int64_t n, int64_t p)
{
    int64_t first_end = -1, count = 0, q = skip_ws(r, p, n);
    for (;;) {
        q = skip_ws(r, q, n);
        if (q >= n)
            return p;
        if (q + 1 < n && r[q] == '>' && r[q + 1] == '>')
            break;
        int64_t e = object_end(r, n, q);
        if (e < 0)
            return p;
        if (++count == 1)
            first_end = e;
        q = e;
    }
    return (count & 1) ? first_end : p;
}

/* Where the old value of /Length ends, from just past the name (what
 * follows it stays as it stands, so that a repaired file repairs into the
 * same bytes): an array to
 * its first "]" (or the region's end); a value beginning with another
 * delimiter as stray_value_end judges it; otherwise the whole value as
 * replaced_value_end reads it: a number («12.0» too), a reference, a
 * malformed run («= 0 R»), never leaving a second number behind the new
 * one that would make «N 0 R» or «N 0 obj» of it. */
static int64_t length_value_end(const uint8_t *r, int64_t n, int64_t p)
{
    int64_t q = skip_ws(r, p, n);
    if (q < n && r[q] == '[') {
        const uint8_t *e = (const uint8_t *)memchr(r + q + 1, ']', (size_t)(n - q - 1));
        return e ? (e - r) + 1 : n;
    }
    int64_t num = 0;
    int64_t e = replaced_value_end(r, n, q, &num);
    return e < 0 ? stray_value_end(r, n, q) : e;
}

/* The closer of the outermost dictionary of a sanitized text, stepping
 * over literal and hexadecimal strings; the last ">>" when it does not
 * close; -1 when there is no ">>". */
static int64_t outer_close(const char *t, int64_t n)
{
    int64_t depth = 0;
    for (int64_t i = 0; i < n;) {
        char c = t[i];
        if (c == '<' && i + 1 < n && t[i + 1] == '<') {
            depth++;
            i += 2;
        } else if (c == '>' && i + 1 < n && t[i + 1] == '>') {
            if (depth > 0 && --depth == 0)
                return i;
            i += 2;
        } else if (c == '(') {
            int64_t sd = 1;
            for (i++; i < n && sd > 0; i++) {
                if (t[i] == '\\')
                    i++;
                else if (t[i] == '(')
                    sd++;
                else if (t[i] == ')')
                    sd--;
            }
        } else if (c == '<') {
            for (i++; i < n && t[i] != '>'; i++) {
            }
            i++;
        } else {
            i++;
        }
    }
    for (int64_t i = n - 2; i >= 0; i--)
        if (t[i] == '>' && t[i + 1] == '>')
            return i;
    return -1;
}

/* Whether position at of t[0..at) lies in a comment as find_key reads the
 * text: after a "%" outside literal strings, with no line end between.
 * The position of that "%" + 1; 0 when at is in no comment. */
static int64_t in_comment(const uint8_t *t, int64_t at)
{
    int strings = 1;
    for (int64_t p = 0; p < at; p++) {
        if (t[p] == '%') {
            int64_t pct = p;
            while (p < at && t[p] != '\r' && t[p] != '\n')
                p++;
            if (p >= at)
                return pct + 1;
        } else if (t[p] == '(' && strings) {
            int64_t q = p, nest = 1;
            for (q++; q < at && nest > 0; q++) {
                if (t[q] == '\\')
                    q++;
                else if (t[q] == '(' || t[q] == ')')
                    nest += t[q] == '(' ? 1 : -1;
            }
            if (nest > 0)
                strings = 0;
            else
                p = q - 1;
        }
    }
    return 0;
}

/* A new text: t with ins put in at position at. Null when out of memory. */
static char *text_insert(const char *t, uint64_t n, uint64_t at, const char *ins, uint64_t *out_len)
{
    uint64_t k = strlen(ins);
    char *r = (char *)qv_malloc((size_t)(n + k + 1));
    if (!r)
        return nullptr;
    memcpy(r, t, (size_t)at);
    memcpy(r + at, ins, (size_t)k);
    memcpy(r + at + k, t + at, (size_t)(n - at));
    r[n + k] = 0;
    *out_len = n + k;
    return r;
}

/* A comment that the dictionary's closer stands in («/Type /Catalog%x
 * /Pages 2 0 R>>») hides the entries after it from readers, and from the
 * next repair's key search, while this reading took them. The comment ends
 * at its first blank, which becomes a line end, or else just before the
 * closer. 1 with *t replaced or left; 0 when out of memory. */
static int end_hidden_comment(char **t, uint64_t *n)
{
    const uint8_t *u = (const uint8_t *)*t;
    int64_t at = outer_close(*t, (int64_t)*n);
    int64_t pct = at >= 0 ? in_comment(u, at) : 0;
    if (pct == 0)
        return 1;
    for (int64_t k = pct; k < at; k++)
        if (u[k] == ' ' || u[k] == '\t' || u[k] == '\f') {
            (*t)[k] = '\n';
            return drop_strays_to_end(t, n);
        }
    uint64_t nl = 0;
    char *r = text_insert(*t, *n, (uint64_t)at, "\n", &nl);
    if (!r)
        return 0;
    qv_free(*t);
    *t = r;
    *n = nl;
    return drop_strays_to_end(t, n);
}

static int64_t measured_length(const objvec *kept, const objrec *r, int64_t len)
{
    int64_t n = 0;
    if (objvec_mended(kept, r, &n))
        return n;
    if (r->data_off < 0 || r->data_end < r->data_off || r->data_end > len)
        return 0;
    return r->data_end - r->data_off;
}

/* The dictionary of a stream object, taken afresh from the input bytes
 * (dict_text ran over the stream data and cannot be trusted for the
 * length): at most 1 MiB of it, /Length replaced by the measured length or,
 * when the dictionary has none, added before its closer, then sanitized,
 * its /Kids pruned to kept objects and its keys corrected. 1 with *out set
 * (null: no dictionary is written); 0 when out of memory. */
static int stream_dict(const uint8_t *buf, int64_t len, const objrec *r, objvec *kept, char **out,
                       uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    int64_t end = r->stream_off > 0 ? r->stream_off : r->endobj_off > 0 ? r->endobj_off : -1;
    if (end > len)
        end = len;
    if (end < 0 || r->dict_off < 0 || r->dict_off >= end)
        return 1;
    const uint8_t *reg = buf + r->dict_off;
    int64_t rlen = end - r->dict_off;
    if (rlen > MAX_STREAM_DICT)
        rlen = MAX_STREAM_DICT;
    int64_t measured = measured_length(kept, r, len);

    /* The key itself: a /Length in a comment or a string names nothing. */
    int64_t p = find_key(reg, rlen, 0, rlen, "Length");
    char *work = nullptr;
    const uint8_t *wtext = reg;
    int64_t wlen = rlen;
    if (p >= 0) {
        int64_t q = length_value_end(reg, rlen, p + 7);
        /* The new number ends at the old value's end; a blank only where a
         * regular character follows, which would run into the number. */
        char num[48];
        int k = snprintf(num, sizeof num, q < rlen && !is_name_end(reg[q]) ? "/Length %lld " : "/Length %lld",
                         (long long)measured);
        wlen = p + k + (rlen - q);
        work = (char *)qv_malloc((size_t)wlen + 1);
        if (!work)
            return 0;
        memcpy(work, reg, (size_t)p);
        memcpy(work + p, num, (size_t)k);
        memcpy(work + p + k, reg + q, (size_t)(rlen - q));
        work[wlen] = 0;
        wtext = (const uint8_t *)work;
    }
    uint64_t slen = 0;
    char *s = sanitize_dict_text(wtext, (uint64_t)wlen, &slen);
    char *plain = nullptr;
    uint64_t pl = 0;
    int stands = s ? plain_reading_stands(wtext, (uint64_t)wlen, s, slen, &plain, &pl) : 0;
    qv_free(work);
    if (stands > 0) {
        qv_free(s);
        s = plain;
        slen = pl;
    }
    if (!s || stands < 0) {
        qv_free(s);
        return 0; /* within the sanitizer's limit only memory can fail */
    }

    uint64_t kl = 0;
    char *k = fix_kids_counts(s, (int64_t)slen, kept, &kl);
    if (k) {
        qv_free(s);
        s = k;
        slen = kl;
    }
    uint64_t cl = 0;
    char *c = clean_dict_text(s, &cl);
    qv_free(s);
    if (!c)
        return 0;
    if (dict_is_dead(c, (int64_t)cl)) {
        /* The entries that can be read, as the selection kept them. */
        char *e = nullptr;
        uint64_t el = 0;
        int st = salvage_dict_entries(c, (int64_t)cl, &e, &el);
        if (st < 0) {
            qv_free(c);
            return 0;
        }
        if (st > 0) {
            qv_free(c);
            c = clean_dict_text(e, &cl);
            qv_free(e);
            if (!c)
                return 0;
        }
    }
    /* No /Length in the dictionary as written: none in the input, or one
     * that stood after a ">>" that closed the dictionary early and went
     * with the cut. The data was measured without it, and a reader needs
     * it to find the end of the data (the next repair would add it). A
     * /Length that only the key correction made («/Le0ngth 23») still has
     * the input's value: it gets the measured one, as the next repair
     * would give it. */
    int64_t at = outer_close(c, (int64_t)cl);
    int64_t key = at >= 0 ? find_key((const uint8_t *)c, (int64_t)cl, 0, at, "Length") : -1;
    if (key >= 0) {
        const uint8_t *u = (const uint8_t *)c;
        int64_t v = key + 7;
        int64_t q = length_value_end(u, (int64_t)cl, v);
        int64_t got = parse_int_at(u, (int64_t)cl, &v);
        if (got != measured || skip_ws(u, v, (int64_t)cl) < q) {
            char num[48];
            int nk = snprintf(num, sizeof num, q < (int64_t)cl && !is_name_end(u[q]) ? "/Length %lld " : "/Length %lld",
                              (long long)measured);
            uint64_t nl = (uint64_t)(key + nk) + (cl - (uint64_t)q);
            char *t = (char *)qv_malloc((size_t)nl + 1);
            if (!t) {
                qv_free(c);
                return 0;
            }
            memcpy(t, c, (size_t)key);
            memcpy(t + key, num, (size_t)nk);
            memcpy(t + key + nk, c + q, (size_t)(cl - (uint64_t)q));
            t[nl] = 0;
            qv_free(c);
            c = t;
            cl = nl;
        }
    } else if (at >= 0) {
        /* A "%" before the closer on its line («/Filter /FlateDecode%x >>»)
         * makes a comment of the rest of that line: there the key starts a
         * line of its own, so that readers, and the next repair, see it.
         * The closer that comes out of the comment with it ends the
         * dictionary for the next reading, which then drops what stands at
         * key position before it; that goes here. */
        char num[48];
        int hidden = in_comment((const uint8_t *)c, at) > 0;
        snprintf(num, sizeof num, "%s/Length %lld", hidden ? "\n" : "", (long long)measured);
        uint64_t nl = 0;
        char *t = text_insert(c, cl, (uint64_t)at, num, &nl);
        qv_free(c);
        if (!t)
            return 0;
        c = t;
        cl = nl;
        if (hidden && !drop_strays_to_end(&c, &cl)) {
            qv_free(c);
            return 0;
        }
    }
    *out = c;
    *out_len = cl;
    return 1;
}

/* A copy of n bytes of t, NUL-terminated; null when out of memory. */
static char *text_copy(const char *t, int64_t n, uint64_t *out_len)
{
    char *c = (char *)qv_malloc((size_t)n + 1);
    if (!c)
        return nullptr;
    memcpy(c, t, (size_t)n);
    c[n] = 0;
    *out_len = (uint64_t)n;
    return c;
}

/* The text that an object other than a stream from the file carries into
 * the output, before the MediaBox and page count repairs: for a record with
 * dict_text its keys corrected (an object-stream member that is no
 * dictionary as it stands); for an object-stream member without one its
 * body sanitized and corrected; for an object without a dictionary its
 * content sanitized as it stands. 1 with *out set (null: nothing but the
 * keyword is written); 0 when out of memory. */
static int object_text(const uint8_t *buf, int64_t len, const objrec *r, char **out, uint64_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    if (r->in_objstm && r->dict_text && !text_opens_dict(r->dict_text, (int64_t)r->dict_text_len)) {
        /* Written as an object of its own, its content starts where the
         * next reading starts it: past white space and comments («% 5»). */
        int64_t from = skip_ws((const uint8_t *)r->dict_text, 0, (int64_t)r->dict_text_len);
        if (from >= (int64_t)r->dict_text_len)
            from = 0;
        *out = text_copy(r->dict_text + from, (int64_t)r->dict_text_len - from, out_len);
        return *out != nullptr;
    }
    if (r->dict_text) {
        *out = clean_dict_text(r->dict_text, out_len);
        return *out != nullptr && end_hidden_comment(out, out_len);
    }
    if (r->in_objstm) {
        if (!r->body)
            return 1;
        uint64_t sl = 0;
        char *s = sanitize_dict_text(r->body, r->body_len, &sl);
        if (!s)
            return r->body_len > (uint64_t)MAX_SANITIZE_LEN;
        if (!text_opens_dict(s, (int64_t)sl)) {
            *out = s;
            *out_len = sl;
            return 1;
        }
        char *plain = nullptr;
        uint64_t pl = 0;
        int stands = plain_reading_stands(r->body, r->body_len, s, sl, &plain, &pl);
        if (stands != 0) {
            qv_free(s);
            s = plain;
            if (!s)
                return 0;
        }
        *out = clean_dict_text(s, out_len);
        qv_free(s);
        return *out != nullptr;
    }
    if (r->hdr_off < 0 || r->endobj_off < 0 || r->endobj_off > len)
        return 1;
    int64_t start = bare_content_start(buf, len, r->hdr_off);
    int64_t n = r->endobj_off - start;
    if (n < 1 || n > MAX_BARE_CONTENT)
        return 1;
    *out = sanitize_dict_text(buf + start, (uint64_t)n, out_len);
    /* Above the sanitizer's limit the content is left out; below it a null
     * result can only mean that memory ran out. */
    return *out != nullptr || n > MAX_SANITIZE_LEN;
}

/* ---- The writer -------------------------------------------------------- */

static int writable_num(int64_t num)
{
    return num >= 1 && num <= MAX_OBJ_NUM;
}

struct write_state {
    int64_t *offs;      /* output offset by object number, -1 unwritten */
    int64_t *gens;      /* generation by object number; null: all 0 */
    int *order;
    char **texts;       /* by kept index; owned */
    uint64_t *lens;
    uint8_t *media;     /* by kept index: the text may get a MediaBox */
    uint8_t *skip;      /* by kept index: named by nothing written, left out */
    int64_t *data_lens; /* by kept index: the stream data bytes written */
    int64_t *low;       /* by place in order: the first file object's offset from there on */
    int32_t n;
};

static void state_release(write_state *w)
{
    if (w->texts)
        for (int32_t i = 0; i < w->n; i++)
            qv_free(w->texts[i]);
    qv_free(w->texts);
    qv_free(w->lens);
    qv_free(w->media);
    qv_free(w->skip);
    qv_free(w->data_lens);
    qv_free(w->low);
    qv_free(w->offs);
    qv_free(w->gens);
    qv_free(w->order);
    memset(w, 0, sizeof *w);
}

static int64_t gen_of(const write_state *w, int64_t num, int64_t maxnum)
{
    if (num < 0 || num > maxnum)
        return 0;
    return w->gens[num];
}

/* The end (exclusive) of the cross-reference subsection that starts at s,
 * a written number or 0: it takes the numbers up to the last written one
 * before the first run of more than XREF_FREE_RUN unused numbers. Such a
 * run costs more as free entries (20 bytes each) than a subsection line,
 * and a reader needs no entry for a number that is not used. */
static int64_t subsection_end(const int64_t *offs, int64_t s, int64_t maxnum)
{
    int64_t last = s, i = s + 1;
    while (i <= maxnum) {
        if (offs[i] >= 0) {
            last = i++;
            continue;
        }
        int64_t j = i;
        while (j <= maxnum && offs[j] < 0)
            j++;
        if (j > maxnum || j - i > XREF_FREE_RUN)
            break;
        i = j;
    }
    return last + 1;
}

/* The white space a text begins with: the next reading passes over it. */
static uint64_t leading_space(const char *t, uint64_t n)
{
    uint64_t p = 0;
    while (p < n && is_space((uint8_t)t[p]))
        p++;
    return p;
}

/* The part [*from, *to) of a file object's text that the next reading of
 * the output takes as the object: the white space after "obj" is passed
 * over, and a dictionary ends at its closing ">>" (what stands after it,
 * up to "endobj", is dropped then). Writing just that makes the repair of
 * the output write the same bytes. */
static void read_back_span(const char *t, uint64_t n, uint64_t *from, uint64_t *to)
{
    uint64_t p = leading_space(t, n);
    *from = p;
    *to = n;
    if (n - p >= 2 && t[p] == '<' && t[p + 1] == '<') {
        int64_t cut = dict_cut_end((const uint8_t *)t + p, (int64_t)(n - p));
        if (cut >= 0)
            *to = p + (uint64_t)cut;
    }
}

/* Build the whole file in ob. 1 on success; 0 when out of memory. */
/* A stream's dictionary as it is written, references to objects not
 * written read as null, into w->texts[i] and w->lens[i] (null: none). */
static int stream_text(const uint8_t *buf, int64_t len, const objrec *r, objvec *kept, write_state *w, int32_t i)
{
    char *d = nullptr;
    uint64_t dl = 0;
    if (!stream_dict(buf, len, r, kept, &d, &dl))
        return 0;
    char *nd = nullptr;
    uint64_t ndl = 0;
    if (d && !null_missing_refs(d, dl, kept, &nd, &ndl)) {
        qv_free(d);
        return 0;
    }
    if (nd) {
        qv_free(d);
        d = nd;
        dl = ndl;
    }
    w->texts[i] = d;
    w->lens[i] = dl;
    return 1;
}

static int build_output(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                        int consume, int prune, write_state *w, outbuf *ob, const input_bytes *pages)
{
    int32_t n = kept->count;
    int64_t maxnum = 0;
    for (int32_t i = 0; i < n; i++)
        if (writable_num(kept->items[i].num) && kept->items[i].num > maxnum)
            maxnum = kept->items[i].num;

    w->n = n;
    w->offs = (int64_t *)qv_malloc((size_t)(maxnum + 1) * sizeof(int64_t));
    if (!w->offs)
        return 0;
    for (int64_t i = 0; i <= maxnum; i++)
        w->offs[i] = -1;
    w->gens = (int64_t *)qv_calloc((size_t)(maxnum + 1), sizeof(int64_t));
    w->order = (int *)qv_malloc((size_t)(n > 0 ? n : 1) * sizeof(int));
    if (!w->gens || !w->order)
        return 0;
    for (int32_t i = 0; i < n; i++)
        w->order[i] = i;
    sort_records(w->order, (size_t)n, sizeof(int), order_cmp, kept);

    /* The references have served the prune and the salvage; the writer
     * reads none, and the texts made below may take their room. */
    if (consume)
        for (int32_t i = 0; i < n; i++) {
            objrec *o = &kept->items[i];
            qv_free(o->refs);
            o->refs = nullptr;
            o->nrefs = 0;
            o->refs_cap = 0;
        }
    w->texts = (char **)qv_calloc((size_t)(n > 0 ? n : 1), sizeof(char *));
    w->lens = (uint64_t *)qv_calloc((size_t)(n > 0 ? n : 1), sizeof(uint64_t));
    w->media = (uint8_t *)qv_calloc((size_t)(n > 0 ? n : 1), 1);
    if (!w->texts || !w->lens || !w->media)
        return 0;
    for (int32_t i = 0; i < n; i++) {
        const objrec *r = &kept->items[i];
        if (!writable_num(r->num) || (!r->in_objstm && r->has_stream))
            continue;
        if (!object_text(buf, len, r, &w->texts[i], &w->lens[i]))
            return 0;
        /* Content that the discovery took for no dictionary («57 0 obj\x0e<<»)
         * is written as it stands; where it opens one, the next reading
         * takes it for a dictionary and gives it the box it lacks. */
        w->media[i] = r->dict_text != nullptr
                          ? !r->in_objstm || text_opens_dict(r->dict_text, (int64_t)r->dict_text_len)
                          : w->texts[i] && text_opens_dict(w->texts[i], (int64_t)w->lens[i]);
        if (consume) {
            /* Each text goes as soon as its output text stands: the output
             * text moves into its block when it fits (a key correction
             * rarely lengthens a name), so the output texts take no room
             * of their own. */
            objrec *o = &kept->items[i];
            if (o->dict_text && w->texts[i] && w->lens[i] <= o->dict_text_len) {
                memcpy(o->dict_text, w->texts[i], (size_t)w->lens[i] + 1);
                qv_free(w->texts[i]);
                w->texts[i] = o->dict_text;
            } else {
                qv_free(o->dict_text);
            }
            o->dict_text = nullptr;
            o->dict_text_len = 0;
        }
    }
    /* First, references to objects that are not written go or read as
     * null, so that the page-tree passes below see what a reader sees (a
     * /MediaBox naming nothing is no box). */
    for (int32_t i = 0; i < n; i++) {
        char *t = nullptr;
        uint64_t tl = 0;
        if (!w->texts[i])
            continue;
        if (!null_missing_refs(w->texts[i], w->lens[i], kept, &t, &tl))
            return 0;
        if (t) {
            qv_free(w->texts[i]);
            w->texts[i] = t;
            w->lens[i] = tl;
        }
    }

    if (!settle_media_boxes(kept, w->texts, w->lens, w->media))
        return 0;
    if (!settle_page_counts(kept, w->texts, w->lens, root_num))
        return 0;
    /* Each stream dictionary as it will be written, beside the others. */
    input_trail trail{pages, 0};
    for (int32_t i = 0; i < n; i++) {
        const objrec *r = &kept->items[i];
        if (writable_num(r->num) && !r->in_objstm && r->has_stream) {
            trail_to(&trail, r->hdr_off);
            if (!stream_text(buf, len, r, kept, w, i))
                return 0;
        }
    }
    trail_to(&trail, len);
    w->skip = (uint8_t *)qv_calloc((size_t)(n > 0 ? n : 1), 1);
    if (!w->skip)
        return 0;
    if (prune) {
        w->data_lens = (int64_t *)qv_calloc((size_t)(n > 0 ? n : 1), sizeof(int64_t));
        if (!w->data_lens)
            return 0;
        for (int32_t i = 0; i < n; i++) {
            const objrec *r = &kept->items[i];
            w->data_lens[i] = !r->in_objstm && r->has_stream && r->data_off >= 0 ? measured_length(kept, r, len) : 0;
        }
        if (!drop_unnamed(kept, w->texts, w->lens, buf, w->data_lens, root_num, info_num, maxnum, w->skip, pages))
            return 0;
        /* The size names the highest number written. */
        maxnum = 0;
        for (int32_t i = 0; i < n; i++) {
            const objrec *r = &kept->items[i];
            if (w->skip[i]) {
                qv_free(w->texts[i]);
                w->texts[i] = nullptr;
            } else if (writable_num(r->num) && r->num > maxnum) {
                maxnum = r->num;
            }
        }
    }
    /* From here on only the texts just made, the records' numbers and
     * offsets and the input bytes are read. */
    if (consume)
        objvec_release_texts(kept);
    buf_bytes(ob, "", 0);
    buf_str(ob, "%PDF-1.4\n");
    static const uint8_t binary_line[] = {0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};
    buf_bytes(ob, binary_line, sizeof binary_line);

    /* The objects go out by number, which as a rule follows the file
     * order but not always (a catalog written last in the file comes
     * first): the pages given back are those below the first file object
     * still to be written. */
    trail = input_trail{pages, 0};
    if (pages) {
        w->low = (int64_t *)qv_malloc((size_t)(n > 0 ? n : 1) * sizeof(int64_t));
        if (!w->low)
            return 0;
        int64_t low = len;
        for (int32_t k = n - 1; k >= 0; k--) {
            const objrec *r = &kept->items[w->order[k]];
            if (!r->in_objstm && r->hdr_off >= 0 && r->hdr_off < low && writable_num(r->num) && !w->skip[w->order[k]])
                low = r->hdr_off;
            w->low[k] = low;
        }
    }
    for (int32_t k = 0; k < n && !ob->failed; k++) {
        int32_t i = w->order[k];
        const objrec *r = &kept->items[i];
        if (w->low)
            trail_to(&trail, w->low[k]);
        if (!writable_num(r->num) || w->skip[i])
            continue;
        int64_t off = (int64_t)ob->len;
        char line[FMT_LINE_MAX];
        buf_bytes(ob, line, (uint64_t)fmt_obj_header(line, r->num, written_gen(r->gen)));
        if (r->in_objstm) {
            /* A member dictionary is written as a file object's is, its
             * "endobj" right after the ">>", so that the next repair reads
             * the same text back and writes the same bytes. */
            int64_t at = dict_start(w->texts[i], (int64_t)w->lens[i]);
            uint64_t from = at >= 0 ? (uint64_t)at : leading_space(w->texts[i], w->lens[i]);
            buf_bytes(ob, w->texts[i] + from, w->lens[i] - from);
            buf_str(ob, at >= 0 || from == w->lens[i] ? "endobj\n" : "\nendobj\n");
        } else if (r->has_stream) {
            const char *d = w->texts[i];
            uint64_t dl = w->lens[i];
            uint64_t lead = d ? leading_space(d, dl) : 0;
            buf_bytes(ob, d ? d + lead : d, dl - lead);
            buf_str(ob, "stream\n");
            int64_t mn = 0;
            const uint8_t *mended = objvec_mended(kept, r, &mn);
            buf_bytes(ob, mended ? mended : buf + (r->data_off >= 0 ? r->data_off : 0),
                      (uint64_t)measured_length(kept, r, len));
            buf_str(ob, "\nendstream\nendobj\n");
        } else {
            uint64_t from = 0, to = 0;
            read_back_span(w->texts[i], w->lens[i], &from, &to);
            buf_bytes(ob, w->texts[i] + from, to - from);
            buf_str(ob, "endobj\n");
        }
        qv_free(w->texts[i]);
        w->texts[i] = nullptr;
        w->offs[r->num] = off;
        w->gens[r->num] = written_gen(r->gen);
    }

    int64_t xref_off = (int64_t)ob->len;
    buf_str(ob, "xref\n");
    for (int64_t s = 0; s <= maxnum && !ob->failed;) {
        int64_t e = subsection_end(w->offs, s, maxnum);
        buf_fmt(ob, "%lld %lld\n", (long long)s, (long long)(e - s));
        for (int64_t i = s; i < e; i++) {
            if (w->offs[i] >= 0) {
                char line[FMT_LINE_MAX];
                buf_bytes(ob, line, (uint64_t)fmt_xref_entry(line, w->offs[i], gen_of(w, i, maxnum)));
            } else {
                buf_str(ob, "0000000000 65535 f \n");
            }
        }
        s = e;
        while (s <= maxnum && w->offs[s] < 0)
            s++;
    }

    buf_fmt(ob, "trailer\n<</Size %lld/Root %lld %lld R", (long long)(maxnum + 1), (long long)root_num,
            (long long)gen_of(w, root_num, maxnum));
    /* An information dictionary that was dropped (a dead one removed by
     * the salvage) must not be named: the trailer would dangle. */
    if (info_num >= 0 && info_num <= maxnum && w->offs[info_num] >= 0)
        buf_fmt(ob, "/Info %lld %lld R", (long long)info_num, (long long)gen_of(w, info_num, maxnum));
    buf_fmt(ob, ">>\nstartxref %lld\n%%%%EOF\n", (long long)xref_off);
    return 1;
}

static int write_with(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                      const char *out_path, int consume, int prune, const input_bytes *pages = nullptr)
{
    write_state w;
    memset(&w, 0, sizeof w);
    out_file f;
    out_init(&f, out_path);
    outbuf ob;
    memset(&ob, 0, sizeof ob);
    ob.file = &f;
    int ok = build_output(buf, len, kept, root_num, info_num, consume, prune, &w, &ob, pages);
    state_release(&w);
    /* Any allocation of the call that failed, here or in a stage before
     * whose caller went on, may have changed what was built: no file. */
    if (!ok || ob.failed || out_of_memory()) {
        buf_release(&ob);
        out_abandon(&f);
        set_error("out of memory");
        return 0;
    }
    buf_flush(&ob);
    buf_release(&ob);
    return out_finish(&f);
}

int write_output(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                 const char *out_path)
{
    return write_with(buf, len, kept, root_num, info_num, out_path, 0, 0);
}

int write_output_pruned(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                        const char *out_path)
{
    return write_with(buf, len, kept, root_num, info_num, out_path, 0, 1);
}

int write_output_consuming(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                           const char *out_path, const input_bytes *pages)
{
    return write_with(buf, len, kept, root_num, info_num, out_path, 1, 1, pages);
}
