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
};
/* Load path into *in; LOAD_OK or the reason, with *in empty. */
int load_input(const char *path, input_bytes *in);
void release_input(input_bytes *in);

#endif
