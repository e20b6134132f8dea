/* The writer: from the kept table to the output file. Every kept object
 * under its own number in ascending order, dictionaries through the
 * repairs, measured stream lengths, one fresh cross-reference table and a
 * new trailer, streamed through a bounded buffer into a file that appears
 * only complete.
 */
#ifndef QUARVEL_WRITE_WRITE_H
#define QUARVEL_WRITE_WRITE_H

#include <stdint.h>
#include "input.h"
#include "table.h"

enum : int64_t {
    MAX_BARE_CONTENT = 268435455,       /* content of an object without dictionary */
    OUTBUF_CAP = 262144,                /* the writer's buffer */
    OUTBUF_DIRECT = 65536,              /* appends written from where they lie */
};

/* The output file as the writer streams it (write/file.cpp): opened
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

/* The writer: streams the output built from the kept table to out_path.
 * 1 on success; 0 with the error text set. */
int write_output(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                 const char *out_path);
/* write_output with the objects that no written text names left out
 * (drop_unnamed), so that the repair of the output keeps every object it
 * holds: the repair's output. */
int write_output_pruned(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                        const char *out_path);
/* write_output_pruned for a caller that never reads the kept table's texts again:
 * once every object's output text stands, the table's refs, dict_text and
 * decoded buffers are released (objvec_release_texts), so that they do not
 * sit beside the finished output. Same file, same messages. With pages
 * (the input buf lies in), each pass over the input's objects gives back
 * the pages behind it. */
int write_output_consuming(const uint8_t *buf, int64_t len, objvec *kept, int64_t root_num, int64_t info_num,
                           const char *out_path, const input_bytes *pages = nullptr);
/* The sort of the writer's order array (indices into the table ctx, an
 * objvec): by num, then by index. */
int order_cmp(const void *a, const void *b, void *ctx);
/* The writer's object header "N G obj\n" and cross-reference entry
 * "OOOOOOOOOO GGGGG n \n" into out (FMT_LINE_MAX bytes), byte for byte
 * what "%lld %lld obj\n" and "%010lld %05lld n \n" give; return the
 * length, no terminator. */
enum { FMT_LINE_MAX = 64 };
/* The largest generation an object is written with, and the longest run of
 * unused numbers that a cross-reference subsection takes in as free
 * entries. */
enum : int64_t { MAX_GEN = 65535, XREF_FREE_RUN = 1 };
/* The one generation of a record in its header, its cross-reference entry
 * and any reference the writer makes to it: gen when it lies in 0..MAX_GEN,
 * else 0 ("1 -1 obj" and "2 4294967296 obj" give generations that no
 * reader takes). */
static inline int64_t written_gen(int64_t gen)
{
    return gen >= 0 && gen <= MAX_GEN ? gen : 0;
}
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
/* The stray-token drop of the key correction run on a text the writer
 * changed, to the point where nothing more goes (write/tree.cpp); the
 * text is replaced in place. 0 when out of memory. */
int drop_strays_to_end(char **text, uint64_t *len);
int settle_page_counts(objvec *kept, char **texts, uint64_t *lens, int64_t root_num);
/* The text with every reference "N G R" or "N R" (whole tokens, outside
 * strings, names and comments) to an object that kept does not hold written as
 * null (write/null.cpp). 1 with *out the new text, or null when nothing
 * changes; 0 when out of memory. */
int null_missing_refs(const char *text, uint64_t len, objvec *kept, char **out, uint64_t *out_len);
/* Marks in skip (by kept index) every record that no record left standing
 * names once the texts are as written (texts by kept index; a stream also
 * names what its data_lens[i] bytes at data_off in buf name), the root and
 * info numbers always named, until nothing more goes (write/unnamed.cpp).
 * Records already marked count as gone. 1 ok, 0 out of memory. */
int drop_unnamed(const objvec *kept, char *const *texts, const uint64_t *lens, const uint8_t *buf,
                 const int64_t *data_lens, int64_t root_num, int64_t info_num, int64_t maxnum, uint8_t *skip,
                 const input_bytes *pages = nullptr);

#endif
