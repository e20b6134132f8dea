/* quarvel: examine damaged PDF files and write repaired copies.
 *
 * Threads: any number of calls may run at once in different threads. Each
 * call keeps its state to itself; what the library returns as text (the
 * error text, the report of quarvel_check) belongs to the calling thread
 * and stays valid until the next library call in that same thread, which
 * may overwrite it. Calls in other threads never change it. The library
 * starts no threads, takes no locks and holds no memory between calls.
 */
#ifndef QUARVEL_H
#define QUARVEL_H

#include <stdint.h>

#ifdef __cplusplus
#define QUARVEL_NOEXCEPT noexcept
extern "C" {
#else
#define QUARVEL_NOEXCEPT
#endif

/* Enter the initialised state that the repair calls need, for the calling
 * thread; clears that thread's error text. Always returns 1; calling it
 * again is harmless. A thread that repairs calls it first: the state, like
 * the error text, belongs to each thread. */
int quarvel_init(void) QUARVEL_NOEXCEPT;

/* Leave the initialised state of the calling thread and clear its error
 * text; other threads stay as they are. Frees nothing: the library holds no
 * memory between calls. */
void quarvel_cleanup(void) QUARVEL_NOEXCEPT;

/* The calling thread's last error text (empty when none). Storage owned by
 * the library: never null, do not free, valid until the next library call
 * in the same thread. */
const char *quarvel_last_error(void) QUARVEL_NOEXCEPT;

/* Read the PDF file in_path whole and write a repaired PDF 1.4 file to
 * out_path (which may name the same file). Returns 1 when the file was
 * written, 0 on failure with the reason in quarvel_last_error(). Needs
 * quarvel_init() first in the calling thread.
 *
 * The input may be any readable kind: a regular file is mapped read-only,
 * anything else (a FIFO, a pipe, /dev/stdin) is read to its end. A mapped
 * file that another process truncates during the call ends the process
 * with SIGBUS, as with any reader of a mapped file; do not repair a file
 * that is still being written.
 *
 * A regular output file, new or existing, appears only complete: it is
 * written unnamed beside the target and renamed over it at the end, so a
 * failure, a full disk or a kill leaves the old file (or none) and no
 * temporary file. An existing file keeps its permission bits, and its
 * owner where the caller may set it. A symbolic link is followed (the link
 * stays), except a link in a sticky, world-writable folder whose owner is
 * neither the folder's owner nor the caller, and a link that leads to no
 * file; both fail with "cannot write". Devices, FIFOs and /dev/stdout are
 * written directly. */
int quarvel_fix(const char *in_path, const char *out_path) QUARVEL_NOEXCEPT;

/* Another name for quarvel_fix: the same operation, step for step. */
int quarvel_rebuild_xref(const char *in_path, const char *out_path) QUARVEL_NOEXCEPT;

/* Examine the PDF file input_path and return a one-line JSON report. The
 * text belongs to the calling thread and is owned by the library: never
 * null, do not free, overwritten by the next quarvel_check in the same
 * thread. Needs no initialisation, and sets
 * the error text only when the file cannot be examined:
 *   - a null input_path: the report with the one issue "input_path is
 *     NULL", and that error text;
 *   - a path that cannot be opened: the report with the one issue "cannot
 *     open file", and the error text "cannot open " and the path;
 *   - an input without a byte: the report with the one issue "empty
 *     file"; the error text is left as it was;
 *   - a directory, or a read that fails or gives fewer bytes than the
 *     file's size: the empty text, and "read error on " and the path;
 *   - no memory for the bytes of an input that is read: the empty text,
 *     and "out of memory".
 * The input is read as quarvel_fix reads it (the SIGBUS note there holds
 * here too).
 *
 * The report: {"valid":B,"issues":[...],"objects":N,"pages":N,"header":S}.
 * valid is true when there is no issue, a catalog, and a page: then the
 * repair has nothing to change in the document. pages is the number of
 * pages the tree from the catalog's /Pages reaches (the /Page names found,
 * when no catalog can be read). At most 32 issues, in this order (%d an
 * object number):
 *   "missing header"                 no "%PDF-" at the start
 *   "missing startxref"
 *   "broken xref"                    startxref leads to no readable
 *                                    section, or the chain of sections
 *                                    breaks (a /Prev loop, an offset at
 *                                    no section); a cross-reference
 *                                    stream in base-85 that cannot be
 *                                    decoded is no readable section
 *   "broken trailer"                 the trailer's << and [ do not close
 *                                    in order
 *   "missing /Root"
 *   "encrypted"                      the file has an /Encrypt entry; fix
 *                                    refuses it
 *   "xref entry for obj %d points nowhere"
 *   "broken xref (obj %d offset mismatch)"   a classic table's or a
 *                                    cross-reference stream's entry
 *   "truncated stream at obj %d"
 *   "wrong /Length at obj %d"
 *   "unreadable stream at obj %d"    a stream keyword the repair cannot
 *                                    take (no end of line after it, no
 *                                    /Length)
 *   "binary garbage in obj %d dict"  also a bare word where a key stands
 *                                    (<<F1 5 0 R>>), in a file object or
 *                                    an object-stream member
 *   "dangling ref %d"                a reference to no object (in an
 *                                    encrypted file, not to an object kept
 *                                    in an object stream: it cannot be
 *                                    read, it is not missing)
 *   "free object still referenced (obj %d)"
 *   "catalog obj %d has no usable /Pages"
 *   "page tree loop at obj %d"       a node of the tree met twice
 *   "page obj %d reached twice"      and the top's /Count does not count
 *                                    the repeats
 *   "kid obj %d is no page"          a kid that is no dictionary, or has
 *                                    no key of a page (a dictionary that
 *                                    is all its node names is a page)
 *   "page obj %d has wrong /Type"    a leaf whose /Type is another name
 *   "no /Kids array in obj %d"       an indirect /Kids naming no array
 *   "no pages found"                 not in an encrypted file
 *   "dead page dict (unrepairable) - will be pruned"
 *   "object stream obj %d holds fewer objects than /N"   its index names
 *                                    objects that cannot be read (not in an
 *                                    encrypted file); the repair writes the
 *                                    others
 *   "duplicate key /%s in obj %d"    a key written twice in a dictionary
 *                                    (the first such key of the object);
 *                                    fix keeps the last entry
 *   "misspelt name /%s in obj %d"    a name one edit from a word that fix
 *                                    restores (the first of the object)
 *   "obj %d is a bare reference"     the object's whole value is a
 *                                    reference, which fix replaces by
 *                                    what it names
 *   "startxref not in the last 1024 bytes"   bytes after the end-of-file
 *                                    marker hide startxref from readers */
const char *quarvel_check(const char *input_path) QUARVEL_NOEXCEPT;

/* Decode a zlib stream (in, in_len) into out (out_cap bytes, at most 1 GiB).
 * Pass out = (unsigned char *)-1 to only measure the decoded size; a null
 * out holds nothing. out_len may be null. Allocates nothing. Returns:
 *    0  decoded: *out_len holds the bytes produced. A format error inside
 *       the data (a bad block type, code or distance) ends decoding early
 *       and still counts: *out_len holds the bytes produced before it;
 *   -1  nothing usable, *out_len is 0: in is null or in_len below 2,
 *       out_cap above 1 GiB, a header that is not deflate (compression
 *       method other than 8) or asks for a preset dictionary, output that
 *       would not fit in out_cap, or input that ends before the last
 *       block does. */
int inflate_decompress(const unsigned char *in, uint64_t in_len, unsigned char *out,
                       uint64_t out_cap, uint64_t *out_len) QUARVEL_NOEXCEPT;

/* Undo PNG row filters in place: data holds rows of one filter type byte and
 * row_len data bytes; the decoded rows end up packed at the start of data
 * (complete rows only; a partial row at the end is left alone). Returns:
 *    0  every complete row decoded (also for a null data of length 0);
 *   -1  row_len <= 0, a null data with data_len above 0, or a row whose
 *       filter type is above 4 (the rows before it are decoded, the rest
 *       not). */
int inflate_png_unfilter(unsigned char *data, uint64_t data_len, int row_len) QUARVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
