/* Selection and pruning: from the discovery table to the kept table.
 *
 * One record per object number is kept (the newest revision where the
 * cross-reference chain names it), the catalog and the information
 * dictionary are settled, every kept object gets its references and
 * sanitized text, pages lost from the tree are put back, objects nothing
 * refers to are pruned, dead page dictionaries are dropped or the repair
 * refused. What the writer gets is the kept table with its root and info
 * numbers.
 *
 * With g_repair_literal (test build), the repair takes its plain reading:
 * every record keeps its sanitized text whole, every text is offered to
 * the page-tree rewrite in every pass, the decoded object-stream buffers
 * and the texts stay until the call ends, and the dead page test is asked
 * about the key-corrected copy of each text. The shortcuts give the same
 * output and messages; the tests compare both.
 */
#ifndef QUARVEL_SELECT_SELECT_H
#define QUARVEL_SELECT_SELECT_H

#include <stdint.h>
#include "discover/discover.h"
#include "table.h"

enum : int64_t {
    MAX_PRUNE_PASSES = 8,
    MAX_STREAM_DICT = 1048576,          /* stream dictionary region read apart from its data */
    STREAM_REFS_MIN = 256,              /* shorter stream spans are sanitized whole */
};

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

/* The phases between discovery and the writer (select.cpp, graph.cpp,
 * salvage.cpp). Those returning int give 1 to go on and 0
 * with the error text set; max_num is the highest kept object number. */
/* One record per object number from disc into kept (copies sharing body). */
int select_objects(const uint8_t *buf, int64_t len, objvec *disc, objvec *kept, int64_t *max_num);
/* The same, with the document's cross-reference chain (null: none) naming
 * the newest revision of each object where it points at a discovered
 * record; when the chain holds whole, numbers it frees are not written. */
int select_objects_chain(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, objvec *kept,
                         int64_t *max_num);
/* The same, with the chosen records moved within disc, which then becomes
 * kept (empty on entry; its records, buffers and all) and is left empty;
 * on failure disc keeps a partly moved table that is only to be released.
 * Without room for the index tables: "out of memory". With pages (the
 * input buf lies in), its passes over the records give back the pages
 * behind them. */
int select_objects_moving(const uint8_t *buf, int64_t len, objvec *disc, const xref_chain *chain, objvec *kept,
                          int64_t *max_num, const input_bytes *pages = nullptr);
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
 * the spans the collection sanitizes, instead of sanitizing them twice.
 * With pages (the input buf lies in), the collection gives back the pages
 * behind it as it goes through the file's records. */
int resolve_and_collect(const uint8_t *buf, int64_t len, objvec *kept, const xref_info *x, int64_t *root_num,
                        int64_t *info_num, const input_bytes *pages = nullptr);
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

/* Readings of the page tree shared by the writer and the page restoration
 * (pages.cpp): the first "/Kids" followed by "[" and its content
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
/* Before the page restoration (skeleton.cpp): objects whose value is a
 * reference take the dictionary it names, indirect and unclosed /Kids
 * arrays are mended in their node, kids are typed or cut as their keys
 * say, pages no /Kids names fill the places their node's /Count leaves
 * open, and a catalog whose /Pages reaches nothing is pointed at the tree
 * the pages name (a new node over them when that is gone, a new catalog
 * when there is none). New objects take the next numbers (*max_num
 * follows) and *root_num may name a new catalog. 1 ok, 0 out of memory
 * (message set). */
int mend_skeleton(const uint8_t *buf, int64_t len, objvec *kept, int64_t *max_num, int64_t *root_num,
                  const input_bytes *pages = nullptr);
/* The root number names a kept dictionary, as the catalog must be. */
int root_is_kept_dict(objvec *kept, int64_t root_num);
/* After the page restoration: the node at the top of the catalog's tree
 * typed /Pages; in a document without pages (had_pages 0) a top without
 * /Kids gets an empty array, and a catalog without /Pages a new empty
 * node. 1 ok, 0 out of memory (message set). */
int type_tree_top(objvec *kept, int64_t *max_num, int64_t root_num, int had_pages);
/* After the salvage: a document that had pages must still have one in
 * the page tree the writer emits. 1 to go on; 0 with the message set. */
int keep_some_page(objvec *kept, int64_t root_num, int had_pages);

#endif
