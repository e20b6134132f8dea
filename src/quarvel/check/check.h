/* The checker: from the discovery table and the raw bytes to the one-line
 * JSON report. Its steps add issues in a fixed order to a list of at most
 * 32 texts; the report stage writes them out. With g_check_literal (test
 * build) the steps answer their lookups by the plain walks (the table
 * walked per byte, the reference list searched per reference) instead of
 * their indexes; the tests compare both.
 */
#ifndef QUARVEL_CHECK_CHECK_H
#define QUARVEL_CHECK_CHECK_H

#include <stdint.h>
#include "discover/discover.h"
#include "table.h"

enum : int64_t {
    MAX_JSON = 65536,                   /* the report, terminator included */
    MAX_ISSUES = 32,
    MAX_ISSUE_LEN = 256,
    MAX_NAME_LOOK = 127,                /* bytes looked back for the "/" of a name */
    CHECK_HEAD_MARGIN = 64,             /* span sanitized past a stream keyword first */
    CHECK_HEAD_FIRST = 4096,            /* span sanitized first without a stream keyword */
    REF_LIST_FIRST = 64,                /* first room of the reference list */
    TRAILER_MAX_DEPTH = 64,             /* nesting judged in a trailer dictionary */
    STARTXREF_TAIL = 1024,              /* the file's end that readers search for startxref */
};

/* The issue texts of one check, texts[0..count) in the order added. */
struct issue_list {
    char (*texts)[MAX_ISSUE_LEN];
    int32_t count;
};
/* Add one text unless the list is full (32); 1 when added. */
int issue_add(issue_list *il, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The startxref offset leads to an object whose dictionary names /XRef as
 * its /Type (a cross-reference stream), directly or through the /XRefStm
 * of the trailer of the classic section there (a hybrid file). */
int leads_to_xref_stream(const uint8_t *buf, int64_t len, int64_t off);
/* The trailer of the classic section at off closes its dictionaries and
 * arrays in order (1), or does not (0). */
int trailer_is_sound(const uint8_t *buf, int64_t len, int64_t off);
/* Issues of the cross-reference entries: numbers with no object, offsets
 * at which no object of that number starts. With the file's bytes, the
 * header at the offset must also name the number: a record that the
 * rescue took from the entry's offset stands where the entry says even
 * when its header reads "0 0 obj" or "x 0 obj". */
void check_xref_entries(objvec *t, const xref_info *x, issue_list *il, const uint8_t *buf = nullptr,
                        int64_t len = 0);
/* text[0..n) sanitized (stream_at as below); *cut is the length of its
 * first dictionary in it. Null when a text cannot be made. */
char *check_cut_span(const uint8_t *text, int64_t n, int64_t stream_at, int64_t *cut);
/* The text the dead page test judges: text[0..n) sanitized, then cut and
 * corrected by clean_dict_text. stream_at is where the stream keyword
 * stands in the span, or -1. Null when a text cannot be made. */
char *check_clean_span(const uint8_t *text, int64_t n, int64_t stream_at, uint64_t *out_len);
/* The dead page judgement of text[0..n) from its sanitized text s and cut
 * as check_cut_span made them (the shortcut's reading). */
int check_dead_cut(const uint8_t *text, int64_t n, const char *s, int64_t cut);
/* Whether text[0..n) is a dead page: its cleaned text is dead and has
 * /Type /Page. stream_at as for check_clean_span. */
int check_dead_page_span(const uint8_t *text, int64_t n, int64_t stream_at);
/* What the repair mends beyond byte damage (check/mends.cpp): keys
 * written twice and misspelt names, noted per kind with the object's
 * number (and the name, cut to MEND_NAME_MAX - 1 bytes), objects whose
 * value is a reference, and object-stream members whose keys the repair
 * mends as garbage; each list holds what the report has room for. */
enum { MEND_DUP_KEY = 0, MEND_NAME = 1, MEND_BARE_REF = 2, MEND_KINDS = 3, MEND_NAME_MAX = 64 };
struct mend_item {
    int32_t num;
    char name[MEND_NAME_MAX];
};
struct mend_list {
    mend_item items[MEND_KINDS][MAX_ISSUES];
    int32_t n[MEND_KINDS];
    int32_t garbage[MAX_ISSUES];
    int32_t ngarbage;
};
/* The keys and names of the dictionary text[0..n) of object num: 1 when
 * the repair's reading drops a stray token or gives a bare word its "/"
 * (garbage); a key written twice and a misspelt name are noted in m. A
 * dead dictionary's keys count for nothing (known_alive: it is not). */
int mend_note_dict(mend_list *m, int64_t num, const uint8_t *text, int64_t n, int known_alive);
/* The same for an object-stream member's sanitized text s[0..cut), its
 * garbage noted in m too; a dead dictionary or no dictionary is left. */
void mend_note_member(mend_list *m, int64_t num, const char *s, int64_t cut);
/* File objects whose whole value is a reference (the first record of each
 * number). */
void check_bare_refs(const uint8_t *buf, int64_t len, objvec *t, mend_list *m);
/* "binary garbage" for the members noted; then the texts of the other
 * kinds, after every older issue. */
void add_member_garbage(issue_list *il, const mend_list *m);
void add_mend_issues(issue_list *il, const mend_list *m);
/* Binary garbage in the dictionaries of objects found in the file; with
 * m, the keys and names of the dictionaries without garbage are noted. */
void check_dict_bytes(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il, mend_list *m = nullptr);
/* The reference scan over the raw bytes: dangling and freed references.
 * With sealed (the chain of an encrypted file), a number that the chain
 * keeps in an object stream is not judged: it cannot be read, it is not
 * missing. */
void check_ref_scan(const uint8_t *buf, int64_t len, objvec *t, const xref_info *x, issue_list *il,
                    const xref_chain *sealed = nullptr);
/* What the page-tree walk needs of one record, read once: its kind, its
 * /Kids (numbers in tree_facts.kids[kid0..kid0+nkids), -1 for a page
 * written in place) and the object its /Pages key names (-1 none). */
enum : uint8_t {
    NODE_NONE = 0,       /* no dictionary */
    NODE_TREE,           /* a /Kids array: an intermediate node */
    NODE_PAGE,           /* /Type /Page, no /Kids */
    NODE_EMPTY,          /* /Type /Pages without /Kids */
    NODE_OTHER_TYPE,     /* a dictionary whose /Type is another name */
    NODE_OTHER,          /* a dictionary without /Type */
    NODE_ARRAY,          /* an array object: the kids are its elements */
};
struct node_facts {
    int64_t pages_ref;
    int64_t count;       /* its /Count, -1 when none is read */
    int64_t kids_ref;    /* an indirect /Kids: the array object, else -1 */
    int64_t kid0;
    int32_t nkids;
    uint8_t kind;
    uint8_t read;
    uint8_t page_keys;   /* /Parent, /MediaBox, /Contents or /Resources */
};
struct tree_facts {
    node_facts *facts;   /* by table index */
    int64_t facts_cap;
    int64_t *kids;
    int64_t nkids, kids_cap;
    int failed;
};
/* Read the facts of record idx from its text[0..n) (stream_at as for
 * check_clean_span); a null text gives a record without dictionary. */
void tree_facts_read(tree_facts *tf, int32_t idx, const uint8_t *text, int64_t n, int64_t stream_at);
/* Whether the facts of text[0..n) need its sanitized text: it holds a key
 * the walk reads, or bytes the sanitizer may turn into one. Otherwise
 * tree_facts_plain gives them. */
int tree_facts_need_text(const uint8_t *text, int64_t n);
void tree_facts_plain(tree_facts *tf, int32_t idx, const uint8_t *text, int64_t n);
/* The facts from the sanitized text s[0..cut) of record idx. */
void tree_facts_from_cut(tree_facts *tf, int32_t idx, const char *s, int64_t cut);
void tree_facts_release(tree_facts *tf);
/* Walk the page tree from the catalog root_num and count its pages into
 * *pages, adding the issues of the tree. The copy of a number it reads is
 * the one the chain names, or without a chain the classic table of x.
 * 0 when there is no catalog record to start from (nothing walked,
 * *pages 0). */
int check_page_tree(const uint8_t *buf, int64_t len, const objvec *t, const xref_chain *chain, const xref_info *x,
                    int64_t root_num, int encrypted, tree_facts *tf, issue_list *il, int64_t *pages);
/* The section at off is a classic table whose trailer names neither /Prev
 * nor /XRefStm: the whole chain. */
int single_classic_section(const uint8_t *buf, int64_t len, int64_t off);
/* Entries of the cross-reference streams of the chain (the classic tables
 * are check_xref_entries'): numbers with no object, offsets at which no
 * object of that number starts. */
void check_chain_entries(const uint8_t *buf, int64_t len, objvec *t, const xref_chain *c, issue_list *il);
/* The one-line JSON report into out, which holds MAX_JSON bytes. */
void write_report(char *out, int valid, const issue_list *il, int32_t objects, int32_t pages, const char *header);

#endif
