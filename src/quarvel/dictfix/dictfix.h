/* Dictionary repairs: text-to-text repairs of one dictionary at a time,
 * which the selection, the writer and the checker all apply: the sanitizer
 * of binary garbage, key correction and the cut to the first dictionary,
 * stray tokens, page-tree /Kids and /Count, /MediaBox, and the dead test.
 * Each repair returns a new text owned by the caller, or null; out_len,
 * when not null, receives the length of a returned text.
 */
#ifndef QUARVEL_DICTFIX_DICTFIX_H
#define QUARVEL_DICTFIX_DICTFIX_H

#include <stdint.h>
#include "table.h"

enum : int64_t {
    MAX_SANITIZE_LEN = 16777216,        /* input of sanitize_dict_text */
    MAX_STRAY_PASSES = 8,               /* stray-token drops taken to their end */
    KEY_SHORT_LEN = 9,                  /* corrected words up to this long need a digit in the name */
};

char *sanitize_dict_text(const uint8_t *text, uint64_t len, uint64_t *out_len);
char *clean_dict_text(const char *text, uint64_t *out_len);
/* The dictionary text[0..n) opens with, without the stray tokens at key
 * position (a token that is no name, up to the next name or ">>") and
 * the bytes that begin no value where a value is due. 1 with *out (owned
 * by the caller) set; 0 when nothing is dropped; -1 out of memory. */
int drop_stray_tokens(const char *text, int64_t n, char **out, uint64_t *out_len);
/* Whether drop_stray_tokens would drop an entry of text[0..n) for a
 * later one of the same key. */
int dict_has_duplicate_key(const uint8_t *text, int64_t n);
/* Whether drop_stray_tokens would drop anything from text[0..n), its
 * key mending (a bare word given its "/", a key written twice) left out. */
int dict_has_stray_token(const uint8_t *text, int64_t n);
/* What drop_stray_tokens changes in text[0..n), as KEY_MEND_ bits: a
 * stray token dropped, a key that lost its "/" given it back, an entry
 * dropped for a later one of the same key; for the last, [*dup_at,
 * *dup_at + *dup_len) is that key's name, without its "/". 0 when nothing
 * changes or the reading is in doubt. */
enum { KEY_MEND_STRAY = 1, KEY_MEND_BARE = 2, KEY_MEND_DUP = 4 };
int dict_key_mends(const uint8_t *text, int64_t n, int64_t *dup_at, int64_t *dup_len);
/* The first name of text[0..n), a text cut to its dictionary as
 * dict_cut_end cuts it, that clean_dict_text corrects: 1 with [*at, *at +
 * *len) the name as written, without its "/"; 0 when none. */
int dict_corrected_name(const uint8_t *text, int64_t n, int64_t *at, int64_t *len);
/* The name whose bytes start at text[s] (after its "/"), read as the key
 * correction reads one, up to *end (at most n): the word clean_dict_text
 * writes for it (static text), or null when it stays. */
const char *name_correction(const uint8_t *text, int64_t s, int64_t n, int64_t *end);
/* Whether the dictionary that text[0..n) holds (white space around it aside)
 * reads plainly: every key a name written once in its dictionary, every
 * value whole and sound, no comment, no name the key correction rewrites.
 * Then dict_key_mends and dict_corrected_name both find nothing; 0 leaves
 * the answer to them. One pass, no allocation. */
int dict_keys_plain(const uint8_t *text, int64_t n);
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
/* A dead dictionary text[0..len) read entry by entry: the entries whose
 * values are complete and sound, in their order, the rest of the text
 * after the dictionary kept. 1 with *out (owned by the caller) set; 0 when
 * no entry survives or the text opens no dictionary; -1 out of memory. */
int salvage_dict_entries(const char *text, int64_t len, char **out, uint64_t *out_len);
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
struct san_state;
/* What the sanitizer writes for the suspect byte at in[i] (outside
 * strings): the bytes at out (0 to 2), returned; *consumed receives the
 * input bytes taken (2 for "<<"), *opened whether a dictionary opened.
 * st remembers the backward search for the previous significant byte;
 * successive calls come at ascending positions. */
uint64_t sanitize_suspect_at(const uint8_t *in, uint64_t len, uint64_t i, uint8_t *out, int *consumed, int *opened,
                             san_state *st);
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
/* 1 when tok[0..n) is one of the words key correction restores, or a
 * name the PDF standard defines next to one. */
int is_known_key(const uint8_t *tok, int64_t n);
/* The plain reading of a dictionary's bytes: no suspect byte is restored;
 * one of 0x80 and above inside a name is written #XX, every other one
 * outside strings a space; all else as sanitize_dict_text reads it. Null
 * on the length limit and on allocation failure. */
char *sanitize_dict_text_plain(const uint8_t *text, uint64_t len, uint64_t *out_len);
/* Readings that restore some runs of suspect bytes and read the others
 * plainly. A run is a row of suspect bytes outside strings before the
 * first dictionary of the text closes; a plan names runs by where they
 * start, ascending, each with its RUN_ reading, and rest for the runs it
 * does not name. */
enum : int64_t { MAX_READING_RUNS = 32 };
/* How a planned run is read: plainly, as the sanitizer restores it, or
 * every byte as its complement (a name whose bytes were all inverted). */
enum : uint8_t { RUN_PLAIN = 0, RUN_RESTORED = 1, RUN_COMPLEMENT = 2 };
struct reading_plan {
    const int64_t *start;
    const uint8_t *restore;
    int64_t n;
    int rest;
};
/* What a mixed reading met: the runs (all counted in n, the first
 * MAX_READING_RUNS described), each by its input and output spans, and
 * whether its restored bytes begin a comment. */
struct reading_runs {
    int64_t n;
    int64_t in_at[2 * MAX_READING_RUNS];
    int64_t out_at[2 * MAX_READING_RUNS];
    uint8_t comment[MAX_READING_RUNS];
};
/* After the first dictionary: the plain reading, the sanitizer's, or
 * nothing (the text ends at its close, without closers for what is still
 * open). */
enum { TAIL_PLAIN, TAIL_RESTORED, TAIL_NONE };
/* The reading of text[0..len) by plan (null: every run plain); runs, when
 * not null, receives what it met. Null on the length limit and on
 * allocation failure. */
char *sanitize_dict_text_mixed(const uint8_t *text, uint64_t len, const reading_plan *plan, int tail,
                               reading_runs *runs, uint64_t *out_len);
/* The dead test of a sanitized text, asked of its cut. */
int sanitized_is_dead(const char *t, uint64_t tl);
/* Whether another reading of text[0..len) stands instead of the restored
 * one t[0..tl) (the sanitizer's): where the restored reading leaves the
 * dictionary ill formed (dead, a token where a key must stand, a comment
 * begun by a restored byte), each run of suspect bytes is read the way
 * that leaves it well formed, restored bytes kept where they make a known
 * key whole; and a dead restored reading gives way to a plain one that
 * lives. 1 with *plain (owned by the caller) and *plain_len set; 0 when t
 * stands; -1 out of memory. */
int plain_reading_stands(const uint8_t *text, uint64_t len, const char *t, uint64_t tl, char **plain,
                         uint64_t *plain_len);
/* Whether a restored dictionary text t[0..tl) may give way to another
 * reading: it is dead, holds a token where a key must stand, or a
 * comment. */
int restored_reading_in_doubt(const char *t, uint64_t tl);
/* Whether the restored reading t[0..tl) of text[0..len) may give way to
 * another: it is dead, or in doubt with a run of suspect bytes in the
 * dictionary. 0 means plain_reading_stands keeps it. */
int reading_may_change(const uint8_t *text, uint64_t len, const char *t, uint64_t tl);
/* The faults of the dictionary text[0..n) opens with, as a strict reading
 * of its entries counts them: every token at key position that is no
 * name (also where the key correction keeps it), every key without its
 * value, every byte that begins no value; 1 when the reading gives up or
 * no dictionary opens. */
int64_t dict_entry_faults(const uint8_t *text, int64_t n);
/* Where clean_dict_text cuts text[0..len): the length through the ">>"
 * that closes the first dictionary, or -1 when it never closes. */
int64_t dict_cut_end(const uint8_t *text, int64_t len);
/* 1 when the text is a dictionary: "<<" after any white space and comments.
 * Only a dictionary is cut down to its outermost "<< >>"; an object-stream
 * member that is an array, a number or a string is its whole text. */
int text_opens_dict(const char *text, int64_t len);
/* Where the dictionary a text begins with starts, white space and
 * comments in front of it skipped (the next reading of the file starts
 * there too); -1 when the text does not begin with "<<" after them. */
int64_t dict_start(const char *t, int64_t n);
/* The /MediaBox judgement of ensure_media_box without any rewriting:
 * MEDIA_VALID, MEDIA_MISSING or MEDIA_BROKEN. For a broken entry, *start
 * and *resume (when not null) receive the span that fix_media replaces:
 * from the entry's "/" to just past its broken value. */
enum { MEDIA_VALID = 0, MEDIA_MISSING = 1, MEDIA_BROKEN = 2 };
int media_box_state(const char *text, int64_t len, int64_t *start, int64_t *resume);

#ifdef QUARVEL_TESTING
/* The test build's plain reading of sanitize_dict_text, byte by byte,
 * with the same rules for each suspect byte; same results. */
char *sanitize_dict_text_ref(const uint8_t *text, uint64_t len, uint64_t *out_len);
#endif

#endif
