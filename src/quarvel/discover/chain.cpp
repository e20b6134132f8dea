/* The document's own cross-reference chain, read whole (ISO 32000-1, 7.5.4
 * to 7.5.8): from the offset that the last "startxref" names, every section
 * the file links, newest first. A section is a classic table (all its
 * subsections, then its trailer) or a cross-reference stream (its entries
 * decoded through /W and /Index); a classic trailer's /XRefStm adds the
 * stream of a hybrid file to its section, and /Prev of either kind leads to
 * the section before. For each object number the newest section that
 * mentions it decides: free, in use at an offset, or in object stream S at
 * place i.
 *
 * Within a hybrid section the table comes first, except that its free
 * entries give way to the section's stream: such tables mark the objects
 * kept in object streams free, for readers that know no streams.
 *
 * Bounds: at most CHAIN_MAX_SECTIONS sections, and an offset read once (a
 * /Prev back to a section already read ends the chain). Each section is
 * read in one forward pass over its bytes; stream data is decoded with the
 * library's inflate and PNG predictor code into one buffer of its own
 * decoded size. Nothing fails: a section that cannot be read ends the
 * chain, and the entries read before stand.
 */
#include <string.h>

#include "quarvel.h"
#include "alloc.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"

enum : int64_t {
    CHAIN_MAX_FIELD = 8,          /* bytes of one field of a stream entry */
    CHAIN_MAX_FILTERS = 4,        /* filters of one cross-reference stream */
    CHAIN_MAX_DATA = 268435456,   /* decoded bytes of one cross-reference stream */
    CHAIN_FIRST_SLOTS = 256,
    CHAIN_MIN_ENTRY = 5,          /* bytes of the shortest table entry, "0 0 n" */
};

/* ---- The entries ---------------------------------------------------------- */

/* Runs of sixteen consecutive numbers share one hashed block of slots:
 * the entries of a section come in number order, and this keeps their
 * slots side by side in memory, while the blocks still scatter. */
static uint32_t slot_of(uint32_t cap, int64_t num)
{
    uint64_t block = (((uint64_t)num >> 4) * 0x9e3779b97f4a7c15ull) >> 32;
    return (uint32_t)((block << 4) | ((uint64_t)num & 15)) & (cap - 1);
}

/* Room for at least need entries at half load, in one rehash. */
static int chain_room(xref_chain *c, int64_t need)
{
    uint64_t ncap = c->cap ? c->cap : (uint32_t)CHAIN_FIRST_SLOTS;
    while ((uint64_t)need * 2 > ncap && ncap < 0x40000000u)
        ncap *= 2;
    if ((uint64_t)need * 2 > ncap)
        return 0;
    if (ncap == c->cap)
        return 1;
    chain_entry *ns = (chain_entry *)qv_calloc(ncap, sizeof(chain_entry));
    if (!ns)
        return 0;
    for (uint32_t i = 0; i < c->cap; i++) {
        const chain_entry *e = &c->slots[i];
        if (e->type == CHAIN_EMPTY)
            continue;
        uint32_t h = slot_of(ncap, e->num);
        while (ns[h].type != CHAIN_EMPTY)
            h = (h + 1) & (ncap - 1);
        ns[h] = *e;
    }
    qv_free(c->slots);
    c->slots = ns;
    c->cap = (uint32_t)ncap;
    return 1;
}

static int chain_grow(xref_chain *c)
{
    if (c->cap >= 0x40000000u)
        return 0;
    return chain_room(c, c->cap ? (int64_t)c->cap : CHAIN_FIRST_SLOTS / 2);
}

static int names_object(uint8_t type) { return type == CHAIN_USED || type == CHAIN_PACKED || type == CHAIN_OTHER; }

/* Record what section sec says of num, unless a newer section said
 * something already. A free table entry of the same section gives way to
 * its stream (a hybrid file). Object 0 and numbers above the largest ever
 * kept are not recorded. 0 when the slots cannot grow. */
static int chain_put(xref_chain *c, int64_t num, uint8_t type, int64_t at, int64_t index, int32_t sec, int table)
{
    if (num < 1 || num > MAX_OBJ_NUM)
        return 1;
    if ((uint64_t)(c->used + 1) * 2 > c->cap && !chain_grow(c))
        return 0;
    uint32_t h = slot_of(c->cap, num);
    while (c->slots[h].type != CHAIN_EMPTY && c->slots[h].num != num)
        h = (h + 1) & (c->cap - 1);
    chain_entry *e = &c->slots[h];
    if (e->type != CHAIN_EMPTY) {
        if (!(e->section == sec && e->from_table && e->type == CHAIN_FREE && !table))
            return 1;
    } else {
        c->used++;
    }
    if (type == CHAIN_PACKED && (index < 0 || index > INT32_MAX))
        type = CHAIN_OTHER;
    if (type == CHAIN_FREE && (index < 0 || index > INT32_MAX))
        index = 0;
    e->num = (int32_t)num;
    e->type = type;
    e->at = at;
    e->index = type == CHAIN_PACKED || type == CHAIN_FREE ? (int32_t)index : 0;
    e->section = sec;
    e->from_table = (uint8_t)(table != 0);
    if (names_object(type))
        c->live++;
    return 1;
}

const chain_entry *chain_find(const xref_chain *c, int64_t num)
{
    if (c == nullptr || c->cap == 0 || num < 1 || num > MAX_OBJ_NUM)
        return nullptr;
    uint32_t h = slot_of(c->cap, num);
    while (c->slots[h].type != CHAIN_EMPTY) {
        if (c->slots[h].num == num)
            return &c->slots[h];
        h = (h + 1) & (c->cap - 1);
    }
    return nullptr;
}

void chain_release(xref_chain *c)
{
    qv_free(c->slots);
    memset(c, 0, sizeof *c);
}

/* ---- Dictionaries ----------------------------------------------------------
 * Only the top level of a dictionary is read, so that a key of a nested
 * dictionary or a name inside a string is never taken for the section's
 * own. Literal strings nest their parentheses and escape with "\". */

static int is_delim(uint8_t c) { return c != 0 && memchr("()<>[]{}/%", c, 10) != nullptr; }
static int is_regular(uint8_t c) { return !is_pdfws(c) && !is_delim(c); }

static int64_t skip_literal(const uint8_t *b, int64_t i, int64_t end)
{
    int64_t depth = 0;
    for (; i < end; i++) {
        if (b[i] == '\\')
            i++;
        else if (b[i] == '(')
            depth++;
        else if (b[i] == ')' && --depth == 0)
            return i + 1;
    }
    return end;
}

static int64_t skip_hex(const uint8_t *b, int64_t i, int64_t end)
{
    const uint8_t *g = (const uint8_t *)memchr(b + i, '>', (size_t)(end - i));
    return g ? g - b + 1 : end;
}

static int all_digits_in(const uint8_t *b, int64_t from, int64_t to)
{
    for (int64_t i = from; i < to; i++)
        if (!is_digit(b[i]))
            return 0;
    return to > from;
}

/* Past one object that starts at i (not white space): a string, a name, an
 * array or dictionary with all it holds, a reference "n g R", or one other
 * token. A stray delimiter counts as one byte. end when it runs out. */
static int64_t skip_object(const uint8_t *b, int64_t i, int64_t end)
{
    if (i >= end)
        return end;
    uint8_t c = b[i];
    if (c == '(')
        return skip_literal(b, i, end);
    if (c == '/') {
        i++;
        while (i < end && is_regular(b[i]))
            i++;
        return i;
    }
    int dict = c == '<' && i + 1 < end && b[i + 1] == '<';
    if (c == '<' && !dict)
        return skip_hex(b, i, end);
    if (c == '[' || dict) {
        int64_t depth = 0;
        while (i < end) {
            c = b[i];
            if (c == '(') {
                i = skip_literal(b, i, end);
            } else if (c == '%') {
                i = skip_ws(b, i, end);
            } else if (c == '<' && i + 1 < end && b[i + 1] == '<') {
                depth++;
                i += 2;
            } else if (c == '<') {
                i = skip_hex(b, i, end);
            } else if (c == '>' && i + 1 < end && b[i + 1] == '>') {
                i += 2;
                if (--depth == 0)
                    return i;
            } else if (c == '[' || c == ']') {
                depth += c == '[' ? 1 : -1;
                i++;
                if (depth == 0)
                    return i;
            } else {
                i++;
            }
        }
        return end;
    }
    int64_t j = i;
    while (j < end && is_regular(b[j]))
        j++;
    if (j == i)
        return i + 1;
    if (all_digits_in(b, i, j)) {
        int64_t g = skip_ws(b, j, end), k = g;
        while (k < end && is_digit(b[k]))
            k++;
        if (k > g) {
            int64_t r = skip_ws(b, k, end);
            if (r < end && b[r] == 'R' && (r + 1 == end || !is_regular(b[r + 1])))
                return r + 1;
        }
    }
    return j;
}

/* The dictionary whose "<<" is at d: the position just past its ">>", or
 * -1 when it does not close within the file. */
static int64_t dict_end(const uint8_t *b, int64_t len, int64_t d)
{
    if (d + 1 >= len || b[d] != '<' || b[d + 1] != '<')
        return -1;
    int64_t e = skip_object(b, d, len);
    return e >= d + 4 && b[e - 1] == '>' && b[e - 2] == '>' ? e : -1;
}

/* Where the value of the top-level key /key of the dictionary [d, end)
 * begins (end being dict_end), or -1. */
static int64_t dict_key(const uint8_t *b, int64_t d, int64_t end, const char *key)
{
    int64_t n = (int64_t)strlen(key);
    int64_t stop = end - 2; /* the closing ">>" */
    int64_t i = d + 2;
    for (;;) {
        i = skip_ws(b, i, stop);
        if (i >= stop)
            return -1;
        if (b[i] != '/') {
            i = skip_object(b, i, stop);
            continue;
        }
        int64_t s = i + 1, e = s;
        while (e < stop && is_regular(b[e]))
            e++;
        int64_t v = skip_ws(b, e, stop);
        if (e - s == n && memcmp(b + s, key, (size_t)n) == 0)
            return v < stop ? v : -1;
        i = skip_object(b, v, stop);
    }
}

/* A direct non-negative integer at v (not the start of a reference), or -1. */
static int64_t direct_int(const uint8_t *b, int64_t end, int64_t v)
{
    if (v < 0 || v >= end || !is_digit(b[v]))
        return -1;
    int64_t j = v;
    while (j < end && is_digit(b[j]))
        j++;
    if (j - v > 18 || (j < end && is_regular(b[j])) || skip_object(b, v, end) != j)
        return -1;
    int64_t p = v;
    return parse_int_at(b, end, &p);
}

static int64_t key_int(const uint8_t *b, int64_t d, int64_t end, const char *key)
{
    return direct_int(b, end - 2, dict_key(b, d, end, key));
}

/* The name at v is /name. */
static int name_is(const uint8_t *b, int64_t end, int64_t v, const char *name)
{
    int64_t n = (int64_t)strlen(name);
    if (v < 0 || v + 1 + n > end || b[v] != '/' || memcmp(b + v + 1, name, (size_t)n) != 0)
        return 0;
    return v + 1 + n == end || !is_regular(b[v + 1 + n]);
}

/* ---- Cross-reference streams ---------------------------------------------- */

struct stream_parms {
    int64_t predictor, columns, colors, bits;
};

/* The decode parameters of filter k: /DecodeParms a dictionary (for a
 * single filter), or the k-th element of an array; null or absent gives
 * the defaults. 0 when they cannot be read. */
static int read_parms(const uint8_t *b, int64_t d, int64_t end, int k, stream_parms *p)
{
    *p = stream_parms{1, 1, 1, 8};
    int64_t stop = end - 2;
    int64_t v = dict_key(b, d, end, "DecodeParms");
    if (v < 0)
        return 1;
    if (b[v] == '[') {
        v = skip_ws(b, v + 1, stop);
        for (int i = 0; i < k && v < stop && b[v] != ']'; i++)
            v = skip_ws(b, skip_object(b, v, stop), stop);
        if (v >= stop || b[v] == ']')
            return 1;
    }
    if (kw_at(b, v, stop, "null"))
        return 1;
    int64_t pe = dict_end(b, stop, v);
    if (pe < 0)
        return 0;
    const char *names[4] = {"Predictor", "Columns", "Colors", "BitsPerComponent"};
    int64_t *out[4] = {&p->predictor, &p->columns, &p->colors, &p->bits};
    for (int i = 0; i < 4; i++) {
        int64_t at = dict_key(b, v, pe, names[i]);
        if (at < 0)
            continue;
        *out[i] = direct_int(b, pe - 2, at);
        if (*out[i] < 0)
            return 0; /* present but not a direct number */
    }
    return 1;
}

enum : uint8_t { FILTER_FLATE, FILTER_HEX };

/* The filters of the stream, in order; -1 when one is not read here. */
static int read_filters(const uint8_t *b, int64_t d, int64_t end, uint8_t *f)
{
    int64_t stop = end - 2;
    int64_t v = dict_key(b, d, end, "Filter");
    if (v < 0)
        return 0;
    int n = 0;
    int array = b[v] == '[';
    if (array)
        v = skip_ws(b, v + 1, stop);
    while (v < stop && !(array && b[v] == ']')) {
        if (n == CHAIN_MAX_FILTERS)
            return -1;
        int64_t e = skip_object(b, v, stop);
        if (name_is(b, e, v, "FlateDecode") || name_is(b, e, v, "Fl"))
            f[n++] = FILTER_FLATE;
        else if (name_is(b, e, v, "ASCIIHexDecode") || name_is(b, e, v, "AHx"))
            f[n++] = FILTER_HEX;
        else
            return -1;
        if (!array)
            return n;
        v = skip_ws(b, e, stop);
    }
    return array && v < stop ? n : -1;
}

static int hex_value(uint8_t c)
{
    if (is_digit(c))
        return c - '0';
    c = (uint8_t)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* ASCIIHexDecode: pairs of hex digits, white space passed over, up to ">";
 * a last lone digit stands for its pair with 0. */
static uint8_t *unhex(const uint8_t *in, int64_t n, int64_t *out_len)
{
    uint8_t *out = (uint8_t *)qv_malloc((size_t)(n / 2 + 1));
    if (!out)
        return nullptr;
    int64_t w = 0;
    int hi = -1;
    for (int64_t i = 0; i < n && in[i] != '>'; i++) {
        int v = hex_value(in[i]);
        if (v < 0) {
            if (is_pdfws(in[i]))
                continue;
            qv_free(out);
            return nullptr;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out[w++] = (uint8_t)(hi << 4 | v);
            hi = -1;
        }
    }
    if (hi >= 0)
        out[w++] = (uint8_t)(hi << 4);
    *out_len = w;
    return out;
}

/* FlateDecode into a buffer of exactly the decoded size; the data of a
 * damaged stream as far as it decodes. Then the PNG predictors (one byte
 * a pixel, as cross-reference data is written); other predictors are not
 * read. */
static uint8_t *unflate(const uint8_t *in, int64_t n, const stream_parms *p, int64_t *out_len)
{
    if (p->predictor != 1 && !(p->predictor >= 10 && p->predictor <= 15))
        return nullptr;
    if (p->predictor >= 10 && (p->colors != 1 || p->bits != 8 || p->columns < 1 || p->columns > INT32_MAX - 1))
        return nullptr;
    uint64_t need = 0;
    if (inflate_decompress(in, (uint64_t)n, (unsigned char *)-1, 0, &need) != 0 || need > (uint64_t)CHAIN_MAX_DATA)
        return nullptr;
    uint8_t *out = (uint8_t *)qv_malloc((size_t)(need ? need : 1));
    if (!out)
        return nullptr;
    uint64_t got = 0;
    if (inflate_decompress(in, (uint64_t)n, out, need, &got) != 0) {
        qv_free(out);
        return nullptr;
    }
    if (p->predictor >= 10) {
        if (inflate_png_unfilter(out, got, (int)p->columns) != 0) {
            qv_free(out);
            return nullptr;
        }
        got = got / (uint64_t)(p->columns + 1) * (uint64_t)p->columns;
    }
    *out_len = (int64_t)got;
    return out;
}

/* The stream data after its filters, in a new buffer (the caller owns it),
 * or null. */
static uint8_t *decode_stream(const uint8_t *b, int64_t d, int64_t end, const uint8_t *data, int64_t n,
                              int64_t *out_len)
{
    uint8_t f[CHAIN_MAX_FILTERS];
    int nf = read_filters(b, d, end, f);
    if (nf < 0)
        return nullptr;
    uint8_t *cur = (uint8_t *)qv_malloc((size_t)(n > 0 ? n : 1));
    if (!cur)
        return nullptr;
    if (n > 0)
        memcpy(cur, data, (size_t)n);
    int64_t cur_len = n;
    for (int k = 0; k < nf; k++) {
        int64_t next_len = 0;
        uint8_t *next = nullptr;
        if (f[k] == FILTER_HEX) {
            next = unhex(cur, cur_len, &next_len);
        } else {
            stream_parms p;
            if (read_parms(b, d, end, nf > 1 ? k : 0, &p))
                next = unflate(cur, cur_len, &p, &next_len);
        }
        qv_free(cur);
        if (!next)
            return nullptr;
        cur = next;
        cur_len = next_len;
    }
    *out_len = cur_len;
    return cur;
}

static uint64_t field(const uint8_t *p, int64_t w)
{
    uint64_t v = 0;
    for (int64_t i = 0; i < w; i++)
        v = v << 8 | p[i];
    return v;
}

/* The entries of decoded cross-reference data: rows of w[0] + w[1] + w[2]
 * bytes, big-endian fields, numbered by the (first, count) pairs of /Index
 * (or 0 and /Size). A missing type field means type 1. 1 when every row
 * that /Index names was there; 0 otherwise or when the slots cannot grow,
 * the rows read so far recorded. */
static int read_rows(const uint8_t *b, int64_t d, int64_t end, const int64_t *w, const uint8_t *data, int64_t n,
                     int32_t sec, xref_chain *c)
{
    int64_t stop = end - 2;
    int64_t row = w[0] + w[1] + w[2];
    int64_t rows = n / row, at = 0;
    int64_t size = key_int(b, d, end, "Size");
    int64_t v = dict_key(b, d, end, "Index");
    if (v >= 0 && b[v] != '[')
        return 0;
    int64_t pos = v >= 0 ? v + 1 : -1;
    for (int pair = 0;; pair++) {
        int64_t first, count;
        if (pos < 0) {
            if (size < 0 || pair > 0)
                return size >= 0;
            first = 0;
            count = size;
        } else {
            pos = skip_ws(b, pos, stop);
            if (pos < stop && b[pos] == ']')
                return 1;
            first = direct_int(b, stop, pos);
            pos = skip_object(b, pos, stop);
            pos = skip_ws(b, pos, stop);
            count = direct_int(b, stop, pos);
            pos = skip_object(b, pos, stop);
            if (first < 0 || count < 0)
                return 0;
        }
        /* The first entries of the chain are all new, and the rows
         * are there to count: room for them at once, rather than
         * through every smaller size. */
        int64_t ahead = count < rows - at ? count : rows - at;
        if (c->used == 0 && ahead > 0 && ahead <= MAX_OBJ_NUM)
            chain_room(c, ahead);
        for (int64_t k = 0; k < count; k++, at++) {
            if (at >= rows)
                return 0;
            const uint8_t *r = data + at * row;
            uint64_t type = w[0] ? field(r, w[0]) : 1;
            uint64_t f2 = field(r + w[0], w[1]);
            uint64_t f3 = field(r + w[0] + w[1], w[2]);
            uint8_t t = type == 0 ? CHAIN_FREE : type == 1 ? CHAIN_USED : type == 2 ? CHAIN_PACKED : CHAIN_OTHER;
            int64_t a = f2 > (uint64_t)INT64_MAX ? -1 : (int64_t)f2;
            int64_t idx = f3 > (uint64_t)INT32_MAX ? -1 : (int64_t)f3;
            if (first + k <= MAX_OBJ_NUM && !chain_put(c, first + k, t, a, idx, sec, 0))
                return 0;
        }
    }
}

/* A cross-reference stream whose object header is at i: its entries, and
 * in *prev the offset its /Prev names (-1 when none; not read when prev is
 * null, as for the stream of a hybrid file). 1 when read whole. */
static int read_stream_section(const uint8_t *b, int64_t len, int64_t i, int32_t sec, xref_chain *c, int64_t *prev)
{
    if (prev)
        *prev = -1;
    if (i >= len || !is_digit(b[i]))
        return 0;
    while (i < len && is_digit(b[i]))
        i++;
    i = skip_ws(b, i, len);
    if (i >= len || !is_digit(b[i]))
        return 0;
    while (i < len && is_digit(b[i]))
        i++;
    i = skip_ws(b, i, len);
    if (!kw_at(b, i, len, "obj"))
        return 0;
    int64_t d = skip_ws(b, i + 3, len);
    int64_t end = dict_end(b, len, d);
    if (end < 0 || !name_is(b, end - 2, dict_key(b, d, end, "Type"), "XRef"))
        return 0;

    int64_t w[3];
    int64_t v = dict_key(b, d, end, "W");
    if (v < 0 || b[v] != '[')
        return 0;
    v = skip_ws(b, v + 1, end - 2);
    for (int k = 0; k < 3; k++) {
        w[k] = direct_int(b, end - 2, v);
        if (w[k] < 0 || w[k] > CHAIN_MAX_FIELD)
            return 0;
        v = skip_ws(b, skip_object(b, v, end - 2), end - 2);
    }
    if (v >= end - 2 || b[v] != ']' || w[0] + w[1] + w[2] == 0)
        return 0;

    int64_t s = skip_ws(b, end, len);
    if (!kw_at(b, s, len, "stream"))
        return 0;
    int64_t data = s + 6;
    if (data < len && b[data] == '\r')
        data++;
    if (data < len && b[data] == '\n')
        data++;
    int64_t n = key_int(b, d, end, "Length");
    if (n < 0 || n > len - data) {
        int64_t es = find_kw(b, len, data, "endstream");
        if (es < 0)
            return 0;
        n = es - data;
    }
    int64_t dec_len = 0;
    uint8_t *dec = decode_stream(b, d, end, b + data, n, &dec_len);
    if (!dec)
        return 0;
    int ok = read_rows(b, d, end, w, dec, dec_len, sec, c);
    qv_free(dec);
    if (prev && dict_key(b, d, end, "Prev") >= 0) {
        *prev = key_int(b, d, end, "Prev");
        if (*prev < 0)
            return 0;
    }
    return ok;
}

/* ---- Classic tables ------------------------------------------------------- */

/* A digit run of at most max digits at p (after white space): its value,
 * and p past it; -1 when there is none or it is longer. */
static int64_t read_digits(const uint8_t *b, int64_t len, int64_t *p, int64_t max)
{
    int64_t i = skip_ws(b, *p, len), s = i;
    while (i < len && is_digit(b[i]))
        i++;
    if (i == s || i - s > max)
        return -1;
    int64_t q = s;
    int64_t v = parse_int_at(b, len, &q);
    *p = i;
    return v;
}

/* The classic table whose "xref" keyword is at i, every subsection, then
 * its trailer: *prev and *stm receive the offsets /Prev and /XRefStm name
 * (-1 when none). Entries are read as the three tokens "offset generation
 * n|f", whatever ends their lines. 1 when the table and the trailer were
 * read whole. */
static int read_table_section(const uint8_t *b, int64_t len, int64_t i, int32_t sec, xref_chain *c, int64_t *prev,
                              int64_t *stm)
{
    *prev = -1;
    *stm = -1;
    int64_t p = skip_ws(b, i + 4, len);
    while (!kw_at(b, p, len, "trailer")) {
        int64_t first = read_digits(b, len, &p, 18);
        int64_t count = read_digits(b, len, &p, 18);
        if (first < 0 || count < 0 || count > (len - p) / CHAIN_MIN_ENTRY + 1)
            return 0;
        for (int64_t k = 0; k < count; k++) {
            int64_t off = read_digits(b, len, &p, 18);
            int64_t gen = read_digits(b, len, &p, 10);
            p = skip_ws(b, p, len);
            if (off < 0 || gen < 0 || p >= len || (b[p] != 'n' && b[p] != 'f'))
                return 0;
            if (p + 1 < len && is_regular(b[p + 1]))
                return 0;
            uint8_t t = b[p] == 'n' ? CHAIN_USED : CHAIN_FREE;
            p++;
            if (first + k <= MAX_OBJ_NUM && !chain_put(c, first + k, t, off, gen, sec, 1))
                return 0;
        }
        p = skip_ws(b, p, len);
    }
    int64_t d = skip_ws(b, p + 7, len);
    int64_t end = dict_end(b, len, d);
    if (end < 0)
        return 0;
    if (dict_key(b, d, end, "Prev") >= 0 && (*prev = key_int(b, d, end, "Prev")) < 0)
        return 0;
    if (dict_key(b, d, end, "XRefStm") >= 0 && (*stm = key_int(b, d, end, "XRefStm")) < 0)
        return 0;
    return 1;
}

/* ---- The chain ------------------------------------------------------------ */

static int seen_before(const int64_t *seen, int n, int64_t off)
{
    for (int k = 0; k < n; k++)
        if (seen[k] == off)
            return 1;
    return 0;
}

void read_xref_chain(const uint8_t *buf, int64_t len, xref_chain *c)
{
    memset(c, 0, sizeof *c);
    int64_t last = find_kw_last(buf, len, "startxref");
    if (last < 0)
        return;
    int64_t pos = last + 9;
    int64_t e = parse_int_at(buf, len, &pos);
    int64_t seen[CHAIN_MAX_SECTIONS];
    int nseen = 0;
    /* Where the chain ends on a fault of its links (an offset outside the
     * file or at no section, a /Prev back to a section read) rather than on
     * a section this reader cannot take, it is broken. */
    if (e <= 0 || e >= len)
        c->broken = 1;
    while (e > 0 && e < len) {
        if (seen_before(seen, nseen, e))
            c->broken = 1;
        if (nseen == CHAIN_MAX_SECTIONS || seen_before(seen, nseen, e))
            return;
        int32_t sec = nseen;
        seen[nseen++] = e;
        int64_t i = skip_ws(buf, e, len);
        int64_t prev = -1, stm = -1;
        if (kw_at(buf, i, len, "xref")) {
            if (!read_table_section(buf, len, i, sec, c, &prev, &stm))
                return;
            /* The stream of a hybrid file belongs to this section; one that
             * a newer section has read already added its entries then. */
            if (stm >= 0 && !seen_before(seen, nseen, stm)) {
                if (stm >= len || nseen == CHAIN_MAX_SECTIONS)
                    return;
                seen[nseen++] = stm;
                if (!read_stream_section(buf, len, skip_ws(buf, stm, len), sec, c, nullptr))
                    return;
            }
        } else if (!read_stream_section(buf, len, i, sec, c, &prev)) {
            if (i >= len || !is_digit(buf[i]))
                c->broken = 1;
            return;
        }
        c->sections++;
        /* /Prev 0 is written for "none" by some producers: offset 0 is the
         * file's header, never a section. */
        if (prev <= 0) {
            c->whole = 1;
            return;
        }
        if (prev >= len)
            c->broken = 1;
        e = prev;
    }
}
