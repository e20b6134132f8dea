/* The input file, read for the check and the repair alike.
 *
 * A regular file is mapped read-only; any other readable kind, and a file
 * that cannot be mapped, is read to its end into a heap buffer. The bytes
 * are never written. */
#ifndef QUARVEL_INPUT_H
#define QUARVEL_INPUT_H

#include <stddef.h>
#include <stdint.h>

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
    INPUT_TRAIL_STEP = 1 << 20,         /* least bytes a trail gives back at once (but at the end) */
};
/* Load path into *in; LOAD_OK or the reason, with *in empty. */
int load_input(const char *path, input_bytes *in);
void release_input(input_bytes *in);
/* Give back the pages of a mapped input that lie wholly inside [from, to):
 * the mapping is private and its bytes are never written, so a later read
 * of them maps the file's same bytes again. Nothing for an input read into
 * a heap buffer, or for a null in. */
void release_input_pages(const input_bytes *in, int64_t from, int64_t to);
/* A pass that reads the input in file order gives back what lies behind
 * it: the pages before the offset it has reached, once INPUT_TRAIL_STEP
 * bytes have gathered, and all of them from the end of the input on (only
 * forward; an offset below one reached before gives back nothing). */
struct input_trail {
    const input_bytes *in; /* null: nothing is given back */
    int64_t done;
};
void trail_to(input_trail *t, int64_t off);

#endif
