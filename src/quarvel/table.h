/* The object table shared by every stage after the scan: one record per
 * object found, described by byte offsets into the input and flags, and
 * later its references and sanitized dictionary text; and the growable
 * table of them with its index by object number. The record with number n
 * always means the first record in table order whose num is n.
 */
#ifndef QUARVEL_TABLE_H
#define QUARVEL_TABLE_H

#include <stdint.h>

enum : int64_t { MAX_OBJ_NUM = 8388607 };   /* highest object number ever kept */

/* Offsets and numbers read from the file keep 64 bits; the flags are bytes
 * and the lengths of texts and bodies, bounded far below 4 GiB by the
 * sanitizer's and the object streams' limits, 32 bits, so that a table of
 * half a million small objects stays small. */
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
    const uint8_t *body;   /* object-stream members: view into a decoded buffer */
    int64_t *refs;         /* owned by the record */
    char *dict_text;       /* owned by the record */
    uint32_t body_len;     /* at most MAX_OBJSTM_BUF */
    uint32_t dict_text_len; /* at most a sanitized text of MAX_SANITIZE_LEN bytes */
    int32_t nrefs;
    int32_t refs_cap;
    int32_t stm_from;      /* object-stream members: the container's index in the discovery table + 1; 0 otherwise */
    union {
        int32_t stm_pos;   /* object-stream members: the member's position in the container's index */
        int32_t stm_lost;  /* object-stream containers: the entries of the index, each naming an object
                            * other than the container, that could not be read as members */
    };
    int32_t length_ref;    /* a stream from the file: the object its /Length names (at most MAX_OBJ_NUM), 0 when none */
    uint8_t has_stream;
    uint8_t bad_length;
    uint8_t truncated;
    uint8_t in_objstm;
};

/* Stream data mended in memory (a text-mode line-end conversion undone):
 * the data of the stream whose data begin at data_off in the file, len
 * bytes, instead of the file's bytes there. */
struct mended_data {
    int64_t data_off;
    uint8_t *data;
    int64_t len;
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
    mended_data *mends;    /* by ascending data_off; the data owned by the table, released only with it */
    int32_t nmends;
    int32_t mends_cap;
};

/* Whether the records take so much room beside an input of len bytes
 * (their slots at least 1/TABLE_INPUT_SHARE of it) that the repair gives
 * back the pages of a mapped input behind each pass over it, so that the
 * input and the table are not both resident at once. */
enum : int64_t { TABLE_INPUT_SHARE = 8 };
int table_outweighs_input(const objvec *t, int64_t len);

/* Append a copy of *r; growth 128 then doubling; a failed growth drops the
 * record, and the call answers "out of memory" (error.h). */
void objvec_push(objvec *t, const objrec *r);
/* Index of the first record in table order with this num, or -1. O(1)
 * expected; -1 also when the index cannot be allocated (the call then
 * answers "out of memory"). */
int32_t objvec_find(objvec *t, int64_t num);
void objvec_index_reset(objvec *t);
/* The same for a table that lost records but keeps about its size: the
 * slots are emptied and kept, so the index is built again without growing
 * through every smaller size. */
void objvec_index_clear(objvec *t);
/* Hand a decoded buffer to the table. 1 on success; 0 when the list cannot
 * grow (the caller keeps and frees the buffer). */
int objvec_attach_buffer(objvec *t, uint8_t *buf);
/* Hand a buffer of mended stream data (len bytes, for the stream whose data
 * begin at data_off) to the table, which keeps it until objvec_release
 * (unlike the decoded buffers, which go early). 1 on success; 0 when the
 * list cannot grow (the caller keeps the buffer). */
int objvec_attach_mended(objvec *t, int64_t data_off, uint8_t *buf, int64_t len);
/* The mended data of the stream record r (its length in *n), or null when
 * its data are the file's bytes. */
const uint8_t *objvec_mended(const objvec *t, const objrec *r, int64_t *n);
/* Release the decoded buffers, the refs and dict_text of its records, the
 * index and the items; the table becomes empty. */
void objvec_release(objvec *t);
/* Release the decoded buffers that bodies point into: a body of length 0
 * becomes an empty text, any other body null. */
void objvec_release_buffers(objvec *t);
/* objvec_release_buffers, and the refs and dict_text of every record
 * released, keeping the records with their numbers and offsets. */
void objvec_release_texts(objvec *t);

#endif
