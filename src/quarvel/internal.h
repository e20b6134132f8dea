/* Shared records and the declarations between the library's file groups.
 *
 * Data flows one way: file bytes -> xref_info -> discovery table (objvec)
 * -> kept table -> outbuf or the JSON report. Offsets, lengths and object
 * numbers are 64-bit signed; -1 means absent or not found. Texts are
 * NUL-terminated byte strings. All memory comes from qv_malloc and friends.
 */
#ifndef QUARVEL_INTERNAL_H
#define QUARVEL_INTERNAL_H

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "quarvel.h"
#include "testing.h"

/* ---- Limits ------------------------------------------------------------ */

enum : int64_t {
    MAX_OBJ_NUM = 8388607,              /* highest object number ever kept */
    XREF_MAX_FIRST = 8388608,           /* highest first number of a subsection */
    XREF_MAX_COUNT = 10000000,          /* most entries in one subsection */
    XREF_MAX_STREAMS = 32,              /* cross-reference streams followed */
    CHAIN_MAX_SECTIONS = 512,           /* sections of the whole chain read, hybrid streams included */
    MAX_MEMBER_LEN = 1048576,           /* object-stream member text */
    MAX_OBJSTM_MEMBERS = 100000,        /* /N of an object stream */
    MAX_OBJSTM_DATA = 268435456,        /* compressed object-stream data */
    MAX_OBJSTM_BUF = 268435455,         /* buffer size after which no retry */
    MAX_SANITIZE_LEN = 16777216,        /* input of sanitize_dict_text */
    MAX_STREAM_DICT = 1048576,          /* stream dictionary region in the writer */
    MAX_BARE_CONTENT = 268435455,       /* content of an object without dictionary */
    OUTBUF_CAP = 262144,                /* the writer's buffer */
    OUTBUF_DIRECT = 65536,              /* appends written from where they lie */
    MAX_ERR = 1024,                     /* g_err, terminator included */
    MAX_JSON = 65536,                   /* the report, terminator included */
    MAX_ISSUES = 32,
    MAX_ISSUE_LEN = 256,
    MAX_PRUNE_PASSES = 8,
    MAX_NAME_LOOK = 127,                /* bytes looked back for the "/" of a name */
    MAX_OPENER_JUNK = 256,              /* stray high bytes between "obj" and "<<" */
    MAX_STRAY_PASSES = 8,               /* stray-token drops taken to their end */
    INFLATE_MAX_CAP = 0x40000000,
    CHECK_HEAD_MARGIN = 64,             /* span sanitized past a stream keyword first */
    CHECK_HEAD_FIRST = 4096,            /* span sanitized first without a stream keyword */
    STREAM_REFS_MIN = 256,              /* shorter stream spans are sanitized whole */
};

/* ---- Allocation point ---------------------------------------------------
 * Every allocation of the library goes through these; the test build can
 * make the n-th one fail and count the blocks held (testing.h). */
void *qv_malloc(size_t n);
void *qv_calloc(size_t n, size_t size);
void *qv_realloc(void *p, size_t n);
void qv_free(void *p);
/* Ask for huge pages over a large block about to be filled (a hint). */
void qv_advise_large(void *p, size_t n);
/* A read-only private mapping of the first n bytes of fd, or null; counted
 * as an allocation attempt (it can be made to fail) and as a live block. */
void *qv_map_readonly(int fd, size_t n);
void qv_unmap(void *p, size_t n);

/* ---- The input file (api) ----------------------------------------------
 * A regular file is mapped read-only; any other readable kind, and a file
 * that cannot be mapped, is read to its end into a heap buffer. The bytes
 * are never written. */
struct input_bytes {
    const uint8_t *data;
    int64_t len;
    size_t map_len;     /* bytes mapped; 0 when data is a heap buffer */
};
enum : int {
    LOAD_OK,
    LOAD_CANNOT_OPEN,   /* open() refused */
    LOAD_EMPTY,         /* no byte to read */
    LOAD_READ_ERROR,    /* a directory, a failed or short read */
    LOAD_NO_MEMORY,     /* no buffer for the bytes read */
};
enum : int64_t {
    INPUT_FIRST_CAP = 65536,            /* first buffer for an input without a size */
    INPUT_READ_CHUNK = 0x40000000,      /* most bytes asked of one read() */
};
/* Load path into *in; LOAD_OK or the reason, with *in empty. */
int load_input(const char *path, input_bytes *in);
void release_input(input_bytes *in);

/* ---- Error text (api) -------------------------------------------------- */

/* The calling thread's error text, and whether quarvel_init was called in
 * that thread. */
extern thread_local char g_err[MAX_ERR];
extern thread_local int g_inited;
/* printf-style into g_err, cut to 1023 characters. */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- Byte classes and scanning primitives (scan) ----------------------- */

enum : uint8_t {
    CL_PDFWS = 1,   /* NUL HT LF FF CR SP */
    CL_SPACE = 2,   /* HT LF VT FF CR SP */
    CL_DIGIT = 4,
    CL_LETTER = 8,
    CL_WORD = 16,   /* letters and digits */
    CL_PUNCT = 32,  /* printable ASCII, not letter, digit or SP */
    CL_HEX = 64,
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
static inline int is_name_end(uint8_t c)
{
    return is_pdfws(c) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}

int64_t skip_ws(const uint8_t *buf, int64_t pos, int64_t len);
int64_t parse_int_at(const uint8_t *buf, int64_t len, int64_t *pos);
int64_t read_int_adv(const uint8_t *buf, int64_t end, int64_t *pos);
int kw_at(const uint8_t *buf, int64_t pos, int64_t len, const char *kw);
/* kw_at for a keyword of n bytes (n = strlen(kw)), for loops over candidates. */
int kw_at_len(const uint8_t *buf, int64_t pos, int64_t len, const char *kw, int64_t n);
int64_t find_kw(const uint8_t *buf, int64_t len, int64_t start, const char *kw);
/* find_kw with the candidates limited to [start, stop); the word
 * boundaries still look at the whole buffer. */
int64_t find_kw_range(const uint8_t *buf, int64_t len, int64_t start, int64_t stop, const char *kw);
int64_t find_stream_kw(const uint8_t *buf, int64_t len, int64_t start, int64_t end);
int64_t find_name(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name);
/* find_name for a key of dictionary text read from start: a name inside a
 * literal string that closes, or inside a comment ("%" outside strings to
 * the end of the line), is none. */
int64_t find_key(const uint8_t *buf, int64_t len, int64_t start, int64_t end, const char *name);
/* /Type followed by the name, as a key (see find_key). */
int has_type_name(const uint8_t *text, int64_t len, const char *name);
int64_t parse_obj_head(const uint8_t *buf, int64_t p, int64_t *num, int64_t *gen);
int64_t find_endobj_flex(const uint8_t *buf, int64_t len, int64_t start);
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

/* ---- Object table (discover) ------------------------------------------- */

struct objrec {
    int64_t num;
    int64_t gen;
    int64_t hdr_off;
    int64_t dict_off;
    int64_t stream_off;
    int64_t data_off;
    int64_t data_end;
    int64_t endobj_off;
    int64_t end_off;
    int64_t data_len;
    int32_t has_stream;
    int32_t bad_length;
    int32_t truncated;
    int32_t in_objstm;
    const uint8_t *body;   /* object-stream members: view into a decoded buffer */
    uint64_t body_len;
    int64_t *refs;         /* owned by the record */
    int32_t nrefs;
    int32_t refs_cap;
    char *dict_text;       /* owned by the record */
    uint64_t dict_text_len;
    int32_t stm_from;      /* object-stream members: the container's index in the discovery table + 1; 0 otherwise */
    int32_t stm_pos;       /* object-stream members: the member's position in the container's index */
    int64_t length_ref;    /* a stream from the file: the object its /Length names, 0 when none */
};

/* A record with every field at its absent value. */
objrec objrec_blank(void);

/* The table. items[0..count) in table order. The number index is built
 * lazily by objvec_find over the records appended since; whoever removes or
 * reorders records calls objvec_index_reset. */
struct objvec {
    objrec *items;
    int32_t count;
    uint32_t capacity;
    uint8_t **bufs;        /* decoded object-stream buffers owned by the table */
    int32_t nbufs;
    int32_t bufs_cap;
    int32_t *idx_slots;    /* open addressing, two per slot: record index + 1 (0 = empty), number tag */
    uint32_t idx_cap;      /* slots, a power of two, or 0 */
    int32_t idx_done;      /* records items[0..idx_done) are in the index */
    int32_t idx_used;      /* distinct numbers in the slots */
    int32_t **idx_pages;   /* numbers below INDEX_DIRECT: record index + 1 by number, in pages */
    int32_t idx_no_pages;  /* a page could not be had: every number goes to the slots */
};

/* Append a copy of *r; growth 128 then doubling; a failed growth drops the
 * record silently. */
void objvec_push(objvec *t, const objrec *r);
/* Index of the first record in table order with this num, or -1. O(1)
 * expected; falls back to a walk when the index cannot be allocated. */
int32_t objvec_find(objvec *t, int64_t num);
void objvec_index_reset(objvec *t);
/* The same for a table that lost records but keeps about its size: the
 * slots are emptied and kept, so the index is built again without growing
 * through every smaller size. */
void objvec_index_clear(objvec *t);
/* Hand a decoded buffer to the table. 1 on success; 0 when the list cannot
 * grow (the caller keeps and frees the buffer). */
int objvec_attach_buffer(objvec *t, uint8_t *buf);
/* Release the decoded buffers, the refs and dict_text of its records, the
 * index and the items; the table becomes empty. */
void objvec_release(objvec *t);
/* Release the decoded buffers that bodies point into: a body of length 0
 * becomes an empty text, any other body null. */
void objvec_release_buffers(objvec *t);
/* objvec_release_buffers, and the refs and dict_text of every record
 * released, keeping the records with their numbers and offsets. */
void objvec_release_texts(objvec *t);

/* ---- Cross-reference reader (discover) --------------------------------- */

struct xref_info {
    int32_t has_startxref;
    int32_t xref_ok;
    int64_t startxref_off;
    int64_t root_num;
    int64_t info_num;
    uint8_t has_header;
    char header_version[16];
    int64_t *xref_offset;
    int64_t *xref_gen;
    int32_t *xref_used;
    int64_t xref_size;
    int64_t xref_first;
};

void parse_xref(const uint8_t *buf, int64_t len, xref_info *x);
/* Release the three per-object tables (the caller owns them). */
void xref_release(xref_info *x);

/* The document's whole cross-reference chain (discover_chain): every
 * section from the last "startxref" through /Prev and /XRefStm, classic
 * tables and cross-reference streams alike, and for each object number
 * what the newest section that mentions it says. */
enum : uint8_t {
    CHAIN_EMPTY = 0,  /* a slot without an entry */
    CHAIN_FREE,       /* the number is free */
    CHAIN_USED,       /* in use: at is the offset of the object's header */
    CHAIN_PACKED,     /* in an object stream: at is its number, index the place */
    CHAIN_OTHER,      /* an entry that names nothing readable (unknown type) */
};
struct chain_entry {
    int64_t at;
    int32_t num;
    int32_t index;      /* packed: the place; free: the generation the entry gives */
    int32_t section;    /* 0 for the newest section */
    uint8_t type;
    uint8_t from_table; /* read from a classic table */
};
struct xref_chain {
    chain_entry *slots;  /* open addressing by number */
    uint32_t cap;        /* slots, a power of two, or 0 */
    int64_t used;        /* entries */
    int64_t live;        /* entries that name an object (CHAIN_USED, CHAIN_PACKED, CHAIN_OTHER) */
    int32_t sections;    /* sections read whole, a hybrid stream with its table */
    int32_t whole;       /* every section was read and the last one names no /Prev */
};
/* Never fails: what cannot be read (a section, a larger table) ends the
 * reading, and what was read stands. The caller releases the chain. */
void read_xref_chain(const uint8_t *buf, int64_t len, xref_chain *c);
/* The newest entry for num, or null. */
const chain_entry *chain_find(const xref_chain *c, int64_t num);
void chain_release(xref_chain *c);

/* ---- Discovery phases (discover) --------------------------------------- */

void scan_pass1(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x);
/* Measure the stream data of records [from, to) of the table. */
void scan_pass2(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to);
void rescue_xref_objects(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t);
/* A reader of member texts for a caller that needs each text only once,
 * in any order: visit is called with the records t->items[from..to) just
 * appended from one decoded buffer, their bodies readable. */
struct member_visitor {
    void (*visit)(void *ctx, const objvec *t, int32_t from, int32_t to);
    void *ctx;
};
/* With a visitor, no decoded buffer is handed to the table: once the
 * visitor has read a container's members, their body becomes null and
 * body_len 0, and the buffer is released (or kept, within the expansion's
 * own budget, for a later container with the same data). Every other field
 * of every record, and the records' order, are those without a visitor
 * (whose records of a container go again when the table cannot take the
 * buffer, which here it never needs to). */
void extract_all_objstm(const uint8_t *buf, int64_t len, objvec *t, const member_visitor *v = nullptr);
/* The discovery after parse_xref, in the order both pipelines share:
 * scan_pass1, scan_pass2, the rescue (when a classic table was read) with
 * its records measured, extract_all_objstm (given the visitor). */
void discover_all(const uint8_t *buf, int64_t len, xref_info *x, objvec *t, const member_visitor *v = nullptr);

/* Reference versions of the three phases: every search done afresh by the
 * plain primitives, as the rules read. Same results as the phases above,
 * which answer repeated searches from memos; the tests compare the two. */
void scan_pass1_plain(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x);
void scan_pass2_plain(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to);
void rescue_xref_objects_plain(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t);
void extract_all_objstm_plain(const uint8_t *buf, int64_t len, objvec *t);

/* "endstream" with up to two letters replaced by bytes of 0x80 and above,
 * bounded like find_endobj_flex: first position >= start, or -1. */
int64_t find_endstream_flex(const uint8_t *buf, int64_t len, int64_t start);
/* The same, byte by byte: the reference for the search above. */
int64_t find_endstream_flex_plain(const uint8_t *buf, int64_t len, int64_t start);

/* Memo of a search "first match at or after s" whose matches do not depend
 * on s. A fact (from, ans) says that every s in [from, ans] (all s >= from
 * when ans is -1) has the answer ans; the buffer never changes, so a fact
 * stays true. A query inside a fact is answered at once; one below a fact
 * searches only up to the fact's start. Repeated per-object searches over
 * the same bytes thus cost one pass. With plain set, every query is a
 * fresh search. */
enum : uint8_t {
    MEMO_ENDOBJ_FLEX,    /* find_endobj_flex */
    MEMO_ENDSTREAM_FLEX, /* find_endstream_flex */
    MEMO_KW,             /* find_kw with kw */
    MEMO_DICT_CLOSE,     /* first ">>" pair */
    MEMO_NONSPACE,       /* first byte that is not space-class, or len */
};
struct search_fact {
    int64_t from, ans;
    int ok;
};
struct search_memo {
    uint8_t kind;
    uint8_t plain;
    const char *kw;
    search_fact f, l; /* the furthest forward fact, and the last other one */
};
search_memo memo_make(uint8_t kind, const char *kw, int plain);
int64_t memo_first(search_memo *m, const uint8_t *buf, int64_t len, int64_t s);

/* Memo of find_stream_kw. Whether a "stream" keyword is accepted depends on
 * the start only through its anchor (the ">" before it) lying after the
 * start, and anchors grow with the keywords' positions, so a fact
 * (from, ans) holds for every start in [from, anchor of ans). */
struct stream_fact {
    int64_t from, ans, anchor, w; /* w: first non-space after from, or -1 */
    int ok;
};
struct stream_memo {
    uint8_t plain;
    stream_fact f, l;
};
stream_memo stream_memo_make(int plain);
int64_t memo_stream_kw(stream_memo *m, const uint8_t *buf, int64_t len, int64_t start, int64_t end);

/* ---- Dictionary repairs (dictfix) --------------------------------------
 * Each returns a new text owned by the caller, or null; out_len, when not
 * null, receives the length of a returned text. */

char *sanitize_dict_text(const uint8_t *text, uint64_t len, uint64_t *out_len);
char *clean_dict_text(const char *text, uint64_t *out_len);
/* The dictionary text[0..n) opens with, without the stray tokens at key
 * position (a token that is no name, up to the next name or ">>") and
 * the bytes that begin no value where a value is due. 1 with *out (owned
 * by the caller) set; 0 when nothing is dropped; -1 out of memory. */
int drop_stray_tokens(const char *text, int64_t n, char **out, uint64_t *out_len);
/* Whether drop_stray_tokens would drop anything from text[0..n). */
int dict_has_stray_token(const uint8_t *text, int64_t n);
/* Where the value at t[q] ends when the repair replaces it whole (a /Count
 * or /Length it sets): a number token ("12", "-3", "12.0"), through "R"
 * for a reference "N G R" and through "obj" for "N G obj" (text that
 * would read as an object header behind a new number); a run that is no
 * number ("=", "null", "= 0 R") up to the next delimiter, blanks before it
 * left. -1 when t[q] is white space or a delimiter, or q is at the end.
 * *num is the value of a single integer token, otherwise -1. */
int64_t replaced_value_end(const uint8_t *t, int64_t n, int64_t q, int64_t *num);
/* The next element of a /Kids array's content t[*pos, end), as the page
 * tree repairs read it: KID_REF, a reference "N [G] R" with N above 0 (its
 * number in *num); KID_PAGE, a direct dictionary whose /Type is /Page (*num
 * -1); KID_NONE at the end. [*start, *stop) is the element's text and *pos
 * moves past it. Bytes that begin no element are stepped over one at a
 * time, a direct dictionary that is no page as a whole: the references
 * inside a direct dictionary are no kids. */
enum { KID_NONE = 0, KID_REF = 1, KID_PAGE = 2 };
int next_kid_elem(const uint8_t *t, int64_t *pos, int64_t end, int64_t *start, int64_t *stop, int64_t *num);
/* Null when no /Kids array lost a reference: the caller keeps its text. */
char *fix_kids_counts(const char *text, int64_t len, objvec *table, uint64_t *out_len);
/* Null when the entry is valid, or missing from a non-page, or on failure. */
char *ensure_media_box(const char *text, int64_t len, uint64_t *out_len);
char *fix_media(const char *text, int64_t len, int64_t start, int64_t resume, uint64_t *out_len);
int dict_is_dead(const char *text, int64_t len);
/* The same judgement read as two plain passes, for the tests. */
int dict_is_dead_ref(const char *text, int64_t len);
/* The byte-at-a-time reading of sanitize_dict_text, same results; kept as
 * the reference for the tests. */
char *sanitize_dict_text_ref(const uint8_t *text, uint64_t len, uint64_t *out_len);
/* Room that sanitize_dict_text needs for an input of len bytes, terminator
 * included: 4 times len plus one (a NUL in a literal string is written as
 * the escape "\000"). */
uint64_t sanitize_bound(uint64_t len);
/* sanitize_dict_text(text, len) written into out, which holds at least
 * sanitize_bound(len) bytes, for a caller that reuses one buffer; len is
 * within the sanitizer's limit. Returns the text's length. */
uint64_t sanitize_dict_text_into(const uint8_t *text, uint64_t len, uint8_t *out);
/* The beginning of sanitize_dict_text(text, len): what the pass has written
 * when it first stands at or past position lim, without the closers of
 * open dictionaries (*out_len receives its length). Null on the length
 * limit and on allocation failure. */
char *sanitize_dict_text_head(const uint8_t *text, uint64_t len, uint64_t lim, uint64_t *out_len);
/* The sanitizer's pass in pieces. A state stands at a step boundary of the
 * pass over text[0..len): its position, the dictionaries open, the string
 * mode (0 outside strings), where the last backward search for a
 * significant byte began (memo_pos) with what it found (memo_prev, -1 for
 * none), and inside a literal string its nesting count (nest). SAN_START
 * is the state before the first byte. */
struct san_state {
    uint64_t i;
    uint32_t depth;
    int mode;
    uint64_t memo_pos;
    int memo_prev;
    uint32_t nest;
};
#define SAN_START san_state{0, 0, 0, 0, -1, 0}
/* Run the pass from *st to its first step boundary at or past lim and
 * write what it writes there at out (room: 4 * (lim - st->i) + 2 bytes);
 * the number of bytes written is returned. */
uint64_t sanitize_run(const uint8_t *text, uint64_t len, uint64_t lim, uint8_t *out, san_state *st);
/* The same steps without writing: only the position, the depth and the
 * mode are followed, from one byte that can change them to the next. */
void sanitize_skip(const uint8_t *text, uint64_t len, uint64_t lim, san_state *st);
/* The end of the pass: " >>" for each dictionary still open, appended to
 * out[0..w); returns the new length (room: 3 bytes per open dictionary). */
uint64_t sanitize_close(uint8_t *out, uint64_t w, uint32_t depth);
/* Whether the sanitizer replaces c outside strings (a suspect byte: 0x80
 * and above, "\", controls other than HT, LF, FF and CR). */
int sanitize_suspect(uint8_t c);
/* The names of the PDF standard that key correction never changes (keys
 * and name values one edit from one of its words), sorted by bytes; the
 * table is static. is_standard_name looks a token up in it: 1 when listed. */
const char *const *standard_names(int *count);
int is_standard_name(const uint8_t *tok, int64_t n);
/* The plain reading of a dictionary's bytes, for one whose restored
 * reading is dead: no suspect byte is restored; one of 0x80 and above
 * inside a name is written #XX, every other one outside strings a space;
 * all else as sanitize_dict_text reads it. Null on the length limit and
 * on allocation failure. */
char *sanitize_dict_text_plain(const uint8_t *text, uint64_t len, uint64_t *out_len);
/* The dead test of a sanitized text, asked of its cut. */
int sanitized_is_dead(const char *t, uint64_t tl);
/* Whether the plain reading of text[0..len) stands instead of the
 * restored reading t[0..tl): only when t is dead and the plain reading is
 * not. 1 with *plain (owned by the caller) and *plain_len set; 0 when t
 * stands; -1 out of memory. */
int plain_reading_stands(const uint8_t *text, uint64_t len, const char *t, uint64_t tl, char **plain,
                         uint64_t *plain_len);
/* Where clean_dict_text cuts text[0..len): the length through the ">>"
 * that closes the first dictionary, or -1 when it never closes. */
int64_t dict_cut_end(const uint8_t *text, int64_t len);
/* 1 when the text is a dictionary: "<<" after any white space and comments.
 * Only a dictionary is cut down to its outermost "<< >>"; an object-stream
 * member that is an array, a number or a string is its whole text. */
int text_opens_dict(const char *text, int64_t len);
/* The /MediaBox judgement of ensure_media_box without any rewriting:
 * MEDIA_VALID, MEDIA_MISSING or MEDIA_BROKEN. For a broken entry, *start
 * and *resume (when not null) receive the span that fix_media replaces:
 * from the entry's "/" to just past its broken value. */
enum { MEDIA_VALID = 0, MEDIA_MISSING = 1, MEDIA_BROKEN = 2 };
int media_box_state(const char *text, int64_t len, int64_t *start, int64_t *resume);

/* ---- Repair pipeline (repair) ------------------------------------------ */

/* The output file as the writer streams it (repair_write_file): opened
 * at the first write, written as an unnamed file beside a regular target
 * and put in place by out_finish. A failure to open or write is recorded,
 * not reported, until out_finish. */
enum : int { OUT_PATH_MAX = 4096 };
struct out_file {
    const char *path;               /* as the caller gave it; messages name it */
    int fd;
    int state;
    int kind;
    int replaces;                   /* an existing regular file is replaced */
    uint32_t old_mode, old_uid, old_gid;
    char target[OUT_PATH_MAX];      /* the target, no link on the way */
    char temp[OUT_PATH_MAX];        /* the temporary name, once there is one */
};
void out_init(out_file *f, const char *path);
/* Write a[0..na) then b[0..nb) (opening the file first if need be). */
void out_write(out_file *f, const uint8_t *a, uint64_t na, const uint8_t *b, uint64_t nb);
/* Put the written file in place. 1 ok; 0 with "cannot write %s" or
 * "write error on %s" set, and nothing left behind. */
int out_finish(out_file *f);
/* Close and remove what was written; the target stays as it was. */
void out_abandon(out_file *f);

/* The writer's output buffer: a bounded buffer in front of the output
 * file. Appends are copied into it and it is written out when full; an
 * append of OUTBUF_DIRECT bytes or more (stream data, long runs of the
 * input) is written straight from where it lies, with the buffered bytes
 * before it in one writev. len counts every byte appended, so it is the
 * output offset of the next one. */
struct outbuf {
    uint8_t *data;      /* bytes not yet handed to the file */
    uint64_t len;       /* bytes appended so far */
    uint64_t capacity;  /* OUTBUF_CAP once allocated */
    int failed;         /* out of memory: everything is dropped */
    uint64_t fill;      /* bytes in data */
    out_file *file;
};
void buf_bytes(outbuf *b, const void *bytes, uint64_t n);
/* Hand the buffered bytes to the file. */
void buf_flush(outbuf *b);
/* Release the buffer's memory; it becomes empty (not failed). */
void buf_release(outbuf *b);

/* What may follow the "R" of an indirect reference, as after any token
 * (ISO 32000-1, 7.2.2): white space (the space class and NUL) or one of the
 * delimiters ( ) < > [ ] { } / %, so «59 0 R(next key)» and «3 0 R<<» are
 * references. */
static inline int ends_reference(uint8_t c)
{
    return (qv_class[c] & (CL_PDFWS | CL_SPACE)) || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '/' || c == '%';
}
/* Append the object numbers referenced in text to refs. 1 ok, 0 when the
 * array cannot grow. */
int collect_refs(const char *text, int64_t len, int64_t **refs, int32_t *nrefs, int32_t *refs_cap);
/* Whether the text holds "/Kids" anywhere. */
int names_kids(const char *t, int64_t n);
/* The references of a stream object's span s[0..n), whose data begins at
 * data_at, appended as collect_refs appends those of the whole sanitized
 * span, and in *text the part of that text that the repair keeps (the
 * dictionary through its closing ">>"), while only the dictionary and the
 * bytes near a possible "R" or "K" of the data are sanitized. room holds
 * sanitize_bound(n) + 16 bytes. 1 done; 0 out of memory; -1 when the span
 * is one this reading does not take (its dictionary does not close before
 * the data, or the text names /Kids): nothing appended, the caller reads
 * the whole span. */
int stream_span_refs(const uint8_t *s, uint64_t n, uint64_t data_at, uint8_t *room, int64_t **refs,
                     int32_t *nrefs, int32_t *refs_cap, char **text, uint64_t *text_len, uint8_t *catalog);
/* The name /Catalog anywhere in the text, ended by white space, a
 * delimiter or the end of the text. */
int names_catalog_value(const char *t, int64_t n);

int do_fix(const char *in_path, const char *out_path);

/* The phases between discovery and the writer (repair_select,
 * repair_graph, repair_salvage). Those returning int give 1 to go on and 0
 * with the error text set; max_num is the highest kept object number. */
/* One record per object number from disc into kept (copies sharing body). */
int select_objects(const uint8_t *buf, int64_t len, objvec *disc, objvec *kept, int64_t *max_num);
/* The same, with the document's cross-reference chain (null: none) naming
 * the newest revision of each object where it points at a discovered
 * record; when the chain holds whole, numbers it frees are not written. */
int select_objects_chain(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, objvec *kept,
                         int64_t *max_num);
/* After the references are collected: a kept record whose number the
 * chain frees goes unless a kept record of a number in use (or one kept
 * for that reason, or the root or info number) refers to it. Without
 * memory for its tables it drops nothing. */
void drop_freed_records(objvec *kept, const xref_chain *chain, int64_t max_num, int64_t root_num, int64_t info_num);
int resolve_root_info(const uint8_t *buf, int64_t len, objvec *kept, const xref_info *x, int64_t *root_num,
                      int64_t *info_num);
/* Every kept record's dict_text and refs, from its own bytes. Every member
 * of an object stream (1 byte to 1 MiB, within the sanitizer's limit) then
 * has its body sanitized as its dict_text, which is all that the later
 * phases read of it: outside the plain reading the decoded buffers are
 * released here (objvec_release_buffers), each once its members are read. */
int collect_kept_refs(const uint8_t *buf, int64_t len, objvec *kept);
/* resolve_root_info, then collect_kept_refs, with the same results and
 * messages; outside the plain reading a catalog search is answered from
 * the spans the collection sanitizes, instead of sanitizing them twice. */
int resolve_and_collect(const uint8_t *buf, int64_t len, objvec *kept, const xref_info *x, int64_t *root_num,
                        int64_t *info_num);
/* With g_repair_literal (test build), the repair takes its plain reading: every record keeps its
 * sanitized text whole, every text is offered to the page-tree rewrite in
 * every pass, the decoded object-stream buffers and the texts stay until
 * the call ends, and the dead page test is asked about the key-corrected
 * copy of each text. The shortcuts give the same output and messages; the
 * tests compare both. */
/* One pass: drop records nobody refers to. 1 ok (*dropped set), 0 when the
 * mark table cannot be allocated (no message set). */
int prune_pass(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num, int *dropped);
/* fix_kids_counts over every dict_text, references collected anew where it
 * rewrote one. 1 ok (*changed set), 0 out of memory (no message set). */
int rewrite_kids(objvec *kept, int *changed);
/* 1 when some /Kids array of text names an object not in kept, read by the
 * rules of fix_kids_counts (which gives null both for "no change" and for a
 * failed allocation). */
int kids_name_missing(const char *text, int64_t len, objvec *kept);
int prune_graph(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num);
int salvage_dead_pages(objvec *kept, int64_t max_num, int64_t root_num, int64_t info_num);

/* Where the content of an object without a dictionary starts: after its
 * number, generation and "obj" read from hdr_off, white space skipped. */
int64_t bare_content_start(const uint8_t *buf, int64_t len, int64_t hdr_off);

/* The writer: streams the output built from the kept table to out_path.
 * 1 on success; 0 with the error text set. */
int write_output(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                 const char *out_path);
/* write_output for a caller that never reads the kept table's texts again:
 * once every object's output text stands, the table's refs, dict_text and
 * decoded buffers are released (objvec_release_texts), so that they do not
 * sit beside the finished output. Same file, same messages. */
int write_output_consuming(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                           const char *out_path);
/* The sort of the writer's order array (indices into the table ctx, an
 * objvec): by num, then by index. */
int order_cmp(const void *a, const void *b, void *ctx);
/* The writer's object header "N G obj\n" and cross-reference entry
 * "OOOOOOOOOO GGGGG n \n" into out (FMT_LINE_MAX bytes), byte for byte
 * what "%lld %lld obj\n" and "%010lld %05lld n \n" give; return the
 * length, no terminator. */
enum { FMT_LINE_MAX = 64 };
int fmt_obj_header(char *out, int64_t num, int64_t gen);
int fmt_xref_entry(char *out, int64_t off, int64_t gen);
/* The writer's page-tree passes over the texts of the kept records (by
 * kept index; null for streams and objects written without a text). Each
 * replaces texts in place; 1 ok, 0 out of memory. settle_media_boxes gives
 * a MediaBox to the records flagged eligible; settle_page_counts removes
 * the /Kids references that would make a reader meet an intermediate node
 * of the tree under root_num's /Pages twice, then sets the /Count of every
 * /Pages node to its true number of pages. */
int settle_media_boxes(objvec *kept, char **texts, uint64_t *lens, const uint8_t *eligible);
int settle_page_counts(objvec *kept, char **texts, uint64_t *lens, int64_t root_num);
/* The text with every reference "N G R" (whole tokens, outside strings,
 * names and comments) to an object that kept does not hold written as
 * null (repair_write_null). 1 with *out the new text, or null when nothing
 * changes; 0 when out of memory. */
int null_missing_refs(const char *text, uint64_t len, objvec *kept, char **out, uint64_t *out_len);
/* Readings of the page tree shared by the writer and the page restoration
 * (repair_pages): the first "/Kids" followed by "[" and its content
 * [*cs, *ce) (1, or 0 when there is none); the kept index that a reference
 * "N G R" read from t[q] names (-1 none); the kept index of the first
 * /Parent reference of a text (-1 none). */
int find_kids(const char *t, int64_t n, int64_t *cs, int64_t *ce);
int32_t ref_at(objvec *kept, const uint8_t *t, int64_t n, int64_t q);
int32_t parent_of(objvec *kept, const char *t, int64_t n);
/* Before the prune: when the page tree under the catalog holds no page
 * while kept page dictionaries name one of its nodes as /Parent, those
 * pages are put back under that node, in object-number order (the node's
 * dict_text and refs follow). *had_pages tells whether the kept table held
 * a page at all. 1 to go on; 0 with the message set (out of memory, or no
 * page could be kept of a document that had pages). */
int restore_lost_pages(objvec *kept, int64_t root_num, int *had_pages);
/* After the salvage: a document that had pages must still have one in
 * the page tree the writer emits. 1 to go on; 0 with the message set. */
int keep_some_page(objvec *kept, int64_t root_num, int had_pages);
/* ---- Checker (check) --------------------------------------------------- */

enum : int64_t { REF_LIST_FIRST = 64 };  /* first room of the reference list */

/* The issue texts of one check, texts[0..count) in the order added. */
struct issue_list {
    char (*texts)[MAX_ISSUE_LEN];
    int32_t count;
};
/* Add one text unless the list is full (32); 1 when added. */
int issue_add(issue_list *il, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* With g_check_literal (test build), the checker answers its lookups by the plain walks (the table
 * walked per byte, the reference list searched per reference) instead of
 * its indexes; the tests compare both. */

/* The startxref offset leads to an object whose dictionary names /XRef as
 * its /Type (a cross-reference stream), directly or through the /XRefStm
 * of the trailer of the classic section there (a hybrid file). */
int leads_to_xref_stream(const uint8_t *buf, int64_t len, int64_t off);
/* Issues of the cross-reference entries: numbers with no object, offsets
 * at which no object of that number starts. */
void check_xref_entries(objvec *t, const xref_info *x, issue_list *il);
/* The text the dead page test judges: text[0..n) sanitized, then cut and
 * corrected by clean_dict_text. stream_at is where the stream keyword
 * stands in the span, or -1. Null when a text cannot be made. */
char *check_clean_span(const uint8_t *text, int64_t n, int64_t stream_at, uint64_t *out_len);
/* Whether text[0..n) is a dead page: its cleaned text is dead and has
 * /Type /Page. stream_at as for check_clean_span. */
int check_dead_page_span(const uint8_t *text, int64_t n, int64_t stream_at);
/* Binary garbage in the dictionaries of objects found in the file. */
void check_dict_bytes(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il);
/* The reference scan over the raw bytes: dangling and freed references. */
void check_ref_scan(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x, issue_list *il);
/* The one-line JSON report into out, which holds MAX_JSON bytes. */
void write_report(char *out, int valid, const issue_list *il, int32_t objects, int32_t pages, const char *header);

#endif
