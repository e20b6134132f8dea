/* Discovery: from the file's bytes to the discovery table.
 *
 * parse_xref reads the cross-reference table and trailer that startxref
 * names; read_xref_chain reads the whole chain of sections; the linear scan
 * (scan_pass1) finds every object header in the bytes, scan_pass2 measures
 * stream data, the rescue adds objects that the table names and the scan
 * missed, and the object-stream expansion appends the members of
 * compressed object streams. No phase fails or reports: what cannot be read
 * yields fewer records or empty fields.
 */
#ifndef QUARVEL_DISCOVER_DISCOVER_H
#define QUARVEL_DISCOVER_DISCOVER_H

#include <stdint.h>
#include "input.h"
#include "table.h"

enum : int64_t {
    XREF_MAX_FIRST = 8388608,           /* highest first number of a subsection */
    XREF_MAX_COUNT = 10000000,          /* most entries in one subsection */
    XREF_MAX_STREAMS = 32,              /* cross-reference streams followed */
    CHAIN_MAX_SECTIONS = 512,           /* sections of the whole chain read, hybrid streams included */
    MAX_MEMBER_LEN = 1048576,           /* object-stream member text */
    MAX_OBJSTM_DATA = 268435456,        /* compressed object-stream data */
    MAX_OBJSTM_BUF = 268435455,         /* buffer size after which no retry */
    MAX_OPENER_JUNK = 256,              /* stray high bytes between "obj" and "<<" */
    INFLATE_MAX_CAP = 0x40000000,
};

struct xref_info {
    int32_t has_startxref;
    int32_t xref_ok;
    int64_t startxref_off;
    int64_t startxref_kw;    /* where the last "startxref" keyword stands, or -1 */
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
/* When the trailer read by parse_xref gave no /Root (startxref led to no
 * cross-reference section): the /Root and /Info of the last trailer or
 * cross-reference stream dictionary found by scanning the file. With pages
 * (the input buf lies in), the scans give back the pages behind them. */
void scan_trailers(const uint8_t *buf, int64_t len, xref_info *x, const input_bytes *pages = nullptr);
/* Release the three per-object tables (the caller owns them). */
void xref_release(xref_info *x);

/* The document's whole cross-reference chain (discover/chain.cpp): every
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
    int32_t broken;      /* the chain ends on a fault of its own: an offset at no section, a loop */
};
/* Never fails: what cannot be read (a section, a larger table) ends the
 * reading, and what was read stands. The caller releases the chain. */
void read_xref_chain(const uint8_t *buf, int64_t len, xref_chain *c);
/* The newest entry for num, or null. */
const chain_entry *chain_find(const xref_chain *c, int64_t num);
void chain_release(xref_chain *c);

void scan_pass1(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x);
/* Measure the stream data of records [from, to) of the table. */
void scan_pass2(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to);
void rescue_xref_objects(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t);
/* The length that the dictionary of a measured stream declares (the first
 * usable /Length, an indirect one resolved as the measuring does), or -1. */
int64_t stream_declared_length(const uint8_t *buf, int64_t len, objvec *t, const objrec *o);

/* Transfer damage (discover/crlf.cpp): a file sent through a text-mode
 * channel that turned every LF into CR LF, or every CR LF into LF. When the
 * streams of the table show such a conversion as the rule, each stream
 * whose count of line ends, or whose Flate checksum, decides how its data
 * read before the conversion gets those data in memory (mended, owned by
 * the table); every other stream and every other file stays as measured.
 * The work is bounded by a small multiple of inflating each stream once. */
enum : int64_t {
    CRLF_SEARCH_FACTOR = 16,       /* bytes a searched stream may inflate: this many times its data */
    CRLF_SEARCH_UNIT = 2 << 20,    /* the least a searched stream may inflate, taken from the pool */
    CRLF_SEARCH_POOL = 32 << 20,   /* that pool, for the whole file */
};
/* What the undoing mends: every stream it can decide, for a repair; only
 * the object streams, whose members are objects of the table, for the
 * checker, which reads no other stream data. */
enum : int { MEND_ALL_STREAMS = 0, MEND_OBJECT_STREAMS = 1 };
void undo_crlf_conversion(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t, int scope);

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
void extract_all_objstm(const uint8_t *buf, int64_t len, objvec *t, const member_visitor *v = nullptr,
                        const input_bytes *pages = nullptr);
/* The discovery after parse_xref, in the order both pipelines share:
 * scan_pass1, scan_pass2, the rescue (when a classic table was read) with
 * its records measured, undo_crlf_conversion (within scope),
 * extract_all_objstm (given the visitor). With pages (the input buf
 * lies in) and a table that outweighs the input, the pages read so far
 * are given back before the expansion, and the expansion gives back the
 * pages behind it as it goes through the records. */
void discover_all(const uint8_t *buf, int64_t len, xref_info *x, objvec *t, const member_visitor *v = nullptr,
                  int scope = MEND_ALL_STREAMS, const input_bytes *pages = nullptr);

/* "endstream" with up to two letters replaced by bytes of 0x80 and above,
 * bounded like find_endobj_flex: first position >= start, or -1. */
int64_t find_endstream_flex(const uint8_t *buf, int64_t len, int64_t start);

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

#ifdef QUARVEL_TESTING
/* The test build's plain versions of the phases: every search done afresh
 * by the plain primitives, as the rules read. Same results as the phases
 * above, which answer repeated searches from memos; the tests compare the
 * two. */
void scan_pass1_plain(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x);
void scan_pass2_plain(const uint8_t *buf, int64_t len, objvec *t, int32_t from, int32_t to);
void rescue_xref_objects_plain(const uint8_t *buf, int64_t len, const xref_info *x, objvec *t);
void extract_all_objstm_plain(const uint8_t *buf, int64_t len, objvec *t);
#endif

#endif
