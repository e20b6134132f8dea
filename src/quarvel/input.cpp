/* The input file's bytes, for the check and the repair alike.
 *
 * A regular file is mapped read-only, so that its bytes are read from the
 * page cache where they already stand instead of being copied into fresh
 * pages; the kernel is told that the whole file will be read, front to
 * back. Every other readable kind (a FIFO, a pipe behind /dev/stdin or
 * /proc/self/fd/N, a character device) has no size to trust and is read
 * with read() to its end into a buffer that doubles as it fills; so is a
 * regular file that cannot be mapped, or whose size reads as 0 (files in
 * /proc). Nothing ever writes into the bytes: the mapping would not allow
 * it, and every reader stays within len.
 *
 * A mapped file that another process truncates while it is read ends the
 * process with SIGBUS, as with any reader of a mapping.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc.h"
#include "testing.h"
#include "input.h"

/* read() until n bytes or the end; the count read, or -1 on an error. */
static int64_t read_full(int fd, uint8_t *p, uint64_t n)
{
    uint64_t got = 0;
    while (got < n) {
        size_t chunk = n - got > (uint64_t)INPUT_READ_CHUNK ? (size_t)INPUT_READ_CHUNK : (size_t)(n - got);
        ssize_t r = read(fd, p + got, chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (uint64_t)r;
    }
    return (int64_t)got;
}

/* A regular file of known size into one heap buffer: fewer bytes than the
 * size is a read error (the file shrank, or it is a sysfs file that claims
 * a page). */
static int read_sized(int fd, uint64_t size, input_bytes *in)
{
    uint8_t *p = (uint8_t *)qv_malloc((size_t)size);
    if (!p)
        return LOAD_NO_MEMORY;
    qv_advise_large(p, (size_t)size);
    if (read_full(fd, p, size) != (int64_t)size) {
        qv_free(p);
        return LOAD_READ_ERROR;
    }
    in->data = p;
    in->len = (int64_t)size;
    return LOAD_OK;
}

/* Anything else to its end, the buffer doubling from INPUT_FIRST_CAP. */
static int read_to_end(int fd, input_bytes *in)
{
    uint64_t cap = (uint64_t)INPUT_FIRST_CAP, len = 0;
    uint8_t *p = (uint8_t *)qv_malloc((size_t)cap);
    if (!p)
        return LOAD_NO_MEMORY;
    for (;;) {
        if (len == cap) {
            if (cap > UINT64_MAX / 4) {
                qv_free(p);
                return LOAD_NO_MEMORY;
            }
            uint8_t *q = (uint8_t *)qv_realloc(p, (size_t)(cap * 2));
            if (!q) {
                qv_free(p);
                return LOAD_NO_MEMORY;
            }
            p = q;
            cap *= 2;
        }
        int64_t r = read_full(fd, p + len, cap - len);
        if (r < 0) {
            qv_free(p);
            return LOAD_READ_ERROR;
        }
        len += (uint64_t)r;
        if (len < cap)
            break; /* read_full stops short only at the end */
    }
    if (len == 0) {
        qv_free(p);
        return LOAD_EMPTY;
    }
    in->data = p;
    in->len = (int64_t)len;
    return LOAD_OK;
}

/* The mapping, with the advice that the file is read whole and in order.
 * 1 mapped; 0 when it cannot be (the caller reads the file instead). */
static int map_file(int fd, uint64_t size, input_bytes *in)
{
    if (g_map_refused || size > (uint64_t)INT64_MAX)
        return 0;
    void *m = qv_map_readonly(fd, (size_t)size);
    if (!m)
        return 0;
    (void)madvise(m, (size_t)size, MADV_SEQUENTIAL);
    (void)madvise(m, (size_t)size, MADV_WILLNEED);
    in->data = (const uint8_t *)m;
    in->len = (int64_t)size;
    in->map_len = (size_t)size;
    return 1;
}

static int load_fd(int fd, input_bytes *in)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return LOAD_READ_ERROR;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0)
        return read_to_end(fd, in);
    if (map_file(fd, (uint64_t)st.st_size, in))
        return LOAD_OK;
    return read_sized(fd, (uint64_t)st.st_size, in);
}

int load_input(const char *path, input_bytes *in)
{
    in->data = nullptr;
    in->len = 0;
    in->map_len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return LOAD_CANNOT_OPEN;
    int rc = load_fd(fd, in);
    close(fd);
    return rc;
}

void release_input_pages(const input_bytes *in, int64_t from, int64_t to)
{
    if (!in || !in->map_len)
        return;
    if (from < 0)
        from = 0;
    if (to > in->len)
        to = in->len;
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (page == 0 || to <= from)
        return;
    /* The last page is the mapping's own to its end, past the file's last
     * byte. */
    uintptr_t a = ((uintptr_t)(in->data + from) + page - 1) / page * page;
    uintptr_t b = to == in->len ? ((uintptr_t)in->data + in->map_len + page - 1) / page * page
                                : (uintptr_t)(in->data + to) / page * page;
    if (b > a)
        (void)madvise((void *)a, (size_t)(b - a), MADV_DONTNEED);
}

void trail_to(input_trail *t, int64_t off)
{
    if (!t->in || !t->in->map_len || off <= t->done)
        return;
    if (off >= t->in->len)
        off = t->in->len;
    else if (off - t->done < INPUT_TRAIL_STEP)
        return;
    release_input_pages(t->in, t->done, off);
    /* The page that off lies in is still read; the next step begins
     * there. */
    int64_t page = (int64_t)sysconf(_SC_PAGESIZE);
    t->done = off == t->in->len || page <= 0 ? off : off / page * page;
}

void release_input(input_bytes *in)
{
    if (in->map_len)
        qv_unmap((void *)in->data, in->map_len);
    else
        qv_free((void *)in->data);
    in->data = nullptr;
    in->len = 0;
    in->map_len = 0;
}
