/* Writing the finished output file.
 *
 * The output path may name the input, or any other file the caller wants
 * replaced. Truncating it and then failing halfway (a full disk, a file
 * size limit) would destroy the only copy, so an existing regular file is
 * replaced atomically: the bytes go to a temporary file in the same
 * directory, which is synced, given the old file's permission bits and
 * renamed over it. On any failure the temporary file is removed and the
 * old file stays as it was. A path that names no file yet, a device or
 * pipe (/dev/full), or an open descriptor (/dev/stdout), which must not be
 * renamed over, is opened, truncated and written directly.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

enum : int { TEMP_SUFFIX_ROOM = 32 };

/* write() until every byte is out; 0 on an error or a write that makes no
 * progress. */
static int write_all(int fd, const uint8_t *data, uint64_t n)
{
    while (n > 0) {
        size_t chunk = n > (uint64_t)0x40000000 ? (size_t)0x40000000 : (size_t)n;
        ssize_t w = write(fd, data, chunk);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        data += w;
        n -= (uint64_t)w;
    }
    return 1;
}

static int write_direct(const char *path, const uint8_t *data, uint64_t n)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error("cannot write %s", path);
        return 0;
    }
    int ok = write_all(fd, data, n);
    if (close(fd) != 0)
        ok = 0;
    if (!ok) {
        set_error("write error on %s", path);
        return 0;
    }
    return 1;
}

/* Replace the regular file at real (the target with symbolic links
 * resolved) by way of a temporary file beside it; messages name path, the
 * name the caller gave. */
static int write_replace(const char *path, const char *real, const struct stat *st, const uint8_t *data,
                         uint64_t n)
{
    size_t rl = strlen(real);
    char *tmp = (char *)qv_malloc(rl + TEMP_SUFFIX_ROOM);
    if (!tmp) {
        set_error("out of memory");
        return 0;
    }
    /* Same directory, so that the rename stays on one file system. */
    const char *slash = strrchr(real, '/');
    size_t dl = slash ? (size_t)(slash - real) + 1 : 0;
    memcpy(tmp, real, dl);
    snprintf(tmp + dl, rl + TEMP_SUFFIX_ROOM - dl, ".quarvel-XXXXXX");
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) {
        /* No room for a new file beside the old one: writing in place
         * would risk the old contents, so nothing is written. */
        qv_free(tmp);
        set_error("cannot write %s", path);
        return 0;
    }
    int ok = write_all(fd, data, n);
    if (ok && fsync(fd) != 0)
        ok = 0;
    /* The owner is kept where the caller may set it (a privileged caller
     * replacing another user's file); otherwise the file is the caller's. */
    if (ok && (st->st_uid != geteuid() || st->st_gid != getegid()) && fchown(fd, st->st_uid, st->st_gid) != 0) {
    }
    if (ok && fchmod(fd, st->st_mode & 0777) != 0)
        ok = 0;
    if (close(fd) != 0)
        ok = 0;
    if (ok && rename(tmp, real) != 0)
        ok = 0;
    if (!ok) {
        unlink(tmp);
        qv_free(tmp);
        set_error("write error on %s", path);
        return 0;
    }
    qv_free(tmp);
    /* Make the rename itself durable; the new file is complete either way. */
    char dir[PATH_MAX];
    if (dl > 0 && dl < sizeof dir) {
        memcpy(dir, real, dl);
        dir[dl] = 0;
    } else {
        dir[0] = '.';
        dir[1] = 0;
    }
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

/* /dev/stdout, /dev/fd/N and /proc/self/fd/N name an open descriptor of the
 * caller, which may well be a regular file: that file is written through
 * the descriptor, never renamed over. */
static int names_descriptor(const char *path)
{
    return strncmp(path, "/dev/", 5) == 0 || strncmp(path, "/proc/", 6) == 0;
}

int write_file_bytes(const char *path, const uint8_t *data, uint64_t n)
{
    struct stat st;
    if (names_descriptor(path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return write_direct(path, data, n);
    /* Tested first so that a file the caller may not change is reported
     * as such rather than as a failed rename. */
    if (access(path, W_OK) != 0) {
        set_error("cannot write %s", path);
        return 0;
    }
    struct stat lst;
    if (lstat(path, &lst) == 0 && !S_ISLNK(lst.st_mode))
        return write_replace(path, path, &st, data, n);
    /* A symbolic link stays a link: the file it leads to is replaced. */
    char *real = (char *)qv_malloc(PATH_MAX);
    if (!real) {
        set_error("out of memory");
        return 0;
    }
    if (!realpath(path, real)) {
        qv_free(real);
        set_error("cannot write %s", path);
        return 0;
    }
    int ok = write_replace(path, real, &st, data, n);
    qv_free(real);
    return ok;
}
