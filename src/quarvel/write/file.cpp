/* The output file, written as the writer streams it.
 *
 * Nothing may appear at the output path before the whole file is written:
 * a repair that fails, runs out of disk or is killed halfway must leave
 * the old file (or no file) and no debris. So a regular file, new or
 * existing, is written as an unnamed file in the target's directory
 * (O_TMPFILE), which vanishes with the process unless it is linked. Once
 * complete, for a new path it is linked straight under the target's name:
 * a kill at any moment leaves no file or the whole one, and no debris. An
 * existing file cannot be replaced by a link, so the new one is linked
 * under a temporary name beside it and renamed over it; a kill between
 * that link and the rename leaves the old file in place and beside it the
 * complete new one under a hidden ".quarvel-" name, which the next run
 * neither reads nor removes. A file system that refuses O_TMPFILE gets a
 * named temporary file beside the target instead, removed on every
 * failure; a kill while it is written leaves it, partial. An existing
 * file keeps its permission bits, and its owner where the caller may set
 * it. Devices, FIFOs and descriptor names (/dev/stdout, /dev/fd/N,
 * /proc/self/fd/N), which must not be renamed over, are written directly.
 *
 * Symbolic links on the way to the target are followed, so that repairing
 * a file through a link replaces the file and keeps the link, except the
 * links that the kernel's protection of shared folders would refuse to
 * follow: one in a sticky, world-writable folder whose owner is neither
 * the folder's owner nor the caller. A link that leads nowhere is not
 * followed either: its target is never created.
 *
 * The file is opened at the first write, so an output of less than the
 * writer's buffer is opened only when it is complete. A failure to open or
 * to write is only recorded; out_finish reports it, after the writer has
 * had its say (an allocation failure comes first).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "error.h"
#include "testing.h"
#include "write/write.h"

enum : int {
    OUT_UNOPENED,
    OUT_OPEN,
    OUT_CANNOT_WRITE,
    OUT_WRITE_ERROR,
};
enum : int {
    KIND_DIRECT,    /* written in place */
    KIND_UNNAMED,   /* O_TMPFILE, linked and renamed at the end */
    KIND_NAMED,     /* a temporary file beside the target, renamed */
};
enum : int {
    MAX_LINKS = 40,         /* links followed on one path, as the kernel's limit */
    TEMP_NAME_TRIES = 100,
};

void out_init(out_file *f, const char *path)
{
    memset(f, 0, sizeof *f);
    f->path = path;
    f->fd = -1;
}

/* /dev/stdout, /dev/fd/N and /proc/self/fd/N name an open descriptor of the
 * caller, which may well be a regular file: that file is written through
 * the descriptor, never renamed over. */
static int names_descriptor(const char *p)
{
    return strncmp(p, "/proc/", 6) == 0 || strncmp(p, "/dev/fd/", 8) == 0 || strcmp(p, "/dev/stdout") == 0 ||
           strcmp(p, "/dev/stderr") == 0 || strcmp(p, "/dev/stdin") == 0;
}

/* a + "/" + b into out (cap bytes); a "" is the working directory. */
static int join(char *out, size_t cap, const char *a, const char *b, size_t bl)
{
    size_t al = strlen(a);
    int slash = al > 0 && a[al - 1] != '/';
    if (al + (size_t)slash + bl + 1 > cap)
        return 0;
    memmove(out, a, al);
    if (slash)
        out[al++] = '/';
    memcpy(out + al, b, bl);
    out[al + bl] = 0;
    return 1;
}

/* The directory part of a resolved path ("." for a bare name). */
static void dir_of(const char *p, char *dir, size_t cap)
{
    const char *slash = strrchr(p, '/');
    if (!slash) {
        snprintf(dir, cap, ".");
        return;
    }
    size_t n = slash == p ? 1 : (size_t)(slash - p);
    snprintf(dir, cap, "%.*s", (int)n, p);
}

/* The kernel's rule for links in shared folders (fs.protected_symlinks):
 * in a sticky, world-writable folder a link is followed only when its
 * owner owns the folder or is the caller. */
static int link_may_be_followed(const char *folder, const struct stat *link)
{
    struct stat d;
    if (stat(*folder ? folder : ".", &d) != 0)
        return 0;
    if (!(d.st_mode & S_ISVTX) || !(d.st_mode & S_IWOTH))
        return 1;
    return link->st_uid == d.st_uid || link->st_uid == geteuid();
}

enum : int { RES_FAIL, RES_EXISTS, RES_NEW, RES_DESCRIPTOR };

/* Resolve path into out, component by component, following symbolic links
 * under the rules above; out names no link. RES_EXISTS (*st filled),
 * RES_NEW (nothing there yet, in an existing directory), RES_DESCRIPTOR
 * (a link led to a descriptor name) or RES_FAIL. */
static int resolve_target(const char *path, char *out, size_t cap, struct stat *st)
{
    char rest[OUT_PATH_MAX], link[OUT_PATH_MAX], cand[OUT_PATH_MAX];
    if (strlen(path) >= sizeof rest || cap < 2)
        return RES_FAIL;
    snprintf(rest, sizeof rest, "%s", path);
    snprintf(out, cap, "%s", path[0] == '/' ? "/" : "");
    int links = 0;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/')
            at++;
        if (!rest[at])
            break;
        size_t e = at;
        while (rest[e] && rest[e] != '/')
            e++;
        size_t cl = e - at;
        const char *comp = rest + at;
        int last = 1;
        for (size_t k = e; rest[k]; k++)
            if (rest[k] != '/')
                last = 0;
        at = e;
        if (cl == 1 && comp[0] == '.')
            continue;
        if (cl == 2 && comp[0] == '.' && comp[1] == '.') {
            /* out names no link, so stepping back is lexical. */
            char *s = strrchr(out, '/');
            const char *tail = s ? s + 1 : out;
            if (strcmp(out, "/") == 0)
                continue;
            if (!*out || strcmp(tail, "..") == 0) {
                if (!join(out, cap, out, "..", 2))
                    return RES_FAIL;
            } else if (s == out) {
                out[1] = 0;
            } else if (s) {
                *s = 0;
            } else {
                out[0] = 0;
            }
            continue;
        }
        if (!join(cand, sizeof cand, out, comp, cl))
            return RES_FAIL;
        struct stat ls;
        if (lstat(cand, &ls) != 0) {
            if (errno != ENOENT || !last)
                return RES_FAIL;
            snprintf(out, cap, "%s", cand);
            return RES_NEW;
        }
        if (S_ISLNK(ls.st_mode)) {
            if (++links > MAX_LINKS || !link_may_be_followed(out, &ls))
                return RES_FAIL;
            ssize_t n = readlink(cand, link, sizeof link - 1);
            if (n <= 0)
                return RES_FAIL;
            link[n] = 0;
            if (names_descriptor(link))
                return RES_DESCRIPTOR;
            /* The link's text takes the place of its name. */
            size_t rl = strlen(rest + at);
            if ((size_t)n + 1 + rl + 1 > sizeof rest)
                return RES_FAIL;
            memmove(rest + n + 1, rest + at, rl + 1);
            memcpy(rest, link, (size_t)n);
            rest[n] = '/';
            at = 0;
            if (link[0] == '/')
                snprintf(out, cap, "/");
            if (last) {
                /* A link that ends the path must lead to a file that is
                 * there: a dangling link's target is not created. */
                struct stat ts;
                if (stat(cand, &ts) != 0)
                    return RES_FAIL;
            }
            continue;
        }
        if (!last && !S_ISDIR(ls.st_mode))
            return RES_FAIL;
        snprintf(out, cap, "%s", cand);
    }
    if (!*out)
        snprintf(out, cap, ".");
    if (stat(out, st) != 0)
        return RES_FAIL;
    return RES_EXISTS;
}

/* A name for a temporary file in dir for the try-th attempt; 0 when the
 * name does not fit (a folder path near the limit), so that no cut name is
 * ever created. The process, the thread, the clock and the attempt go into
 * it, so that calls in other threads and processes pick other names; a
 * name already taken is met by O_EXCL and the next attempt. */
static int temp_name(char *out, size_t cap, const char *dir, int try_no)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned v = (unsigned)getpid() * 2654435761u ^ (unsigned)gettid() * 2246822519u ^ (unsigned)ts.tv_nsec ^
                 ((unsigned)try_no + 1u) * 40503u;
    int k = snprintf(out, cap, "%s/.quarvel-%08x", dir, v);
    return k > 0 && (size_t)k < cap;
}

/* Open the destination; the state tells how it went. */
static void out_open(out_file *f)
{
    f->state = OUT_CANNOT_WRITE;
    struct stat st;
    int r = names_descriptor(f->path) ? RES_DESCRIPTOR : resolve_target(f->path, f->target, sizeof f->target, &st);
    if (r == RES_FAIL)
        return;
    if (r == RES_DESCRIPTOR || (r == RES_EXISTS && !S_ISREG(st.st_mode))) {
        const char *p = r == RES_DESCRIPTOR ? f->path : f->target;
        f->fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        f->kind = KIND_DIRECT;
        if (f->fd >= 0)
            f->state = OUT_OPEN;
        return;
    }
    if (r == RES_EXISTS) {
        /* Tested first, so that a file the caller may not change is
         * reported as such rather than replaced through its folder. */
        if (access(f->target, W_OK) != 0)
            return;
        f->replaces = 1;
        f->old_mode = (uint32_t)st.st_mode;
        f->old_uid = (uint32_t)st.st_uid;
        f->old_gid = (uint32_t)st.st_gid;
    }
    char dir[OUT_PATH_MAX];
    dir_of(f->target, dir, sizeof dir);
    f->fd = g_tmpfile_refused ? -1 : open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f->fd >= 0) {
        f->kind = KIND_UNNAMED;
        f->state = OUT_OPEN;
        return;
    }
    for (int k = 0; k < TEMP_NAME_TRIES; k++) {
        if (!temp_name(f->temp, sizeof f->temp, dir, k))
            break;
        f->fd = open(f->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f->fd >= 0) {
            f->kind = KIND_NAMED;
            f->state = OUT_OPEN;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    f->temp[0] = 0;
}

void out_write(out_file *f, const uint8_t *a, uint64_t na, const uint8_t *b, uint64_t nb)
{
    if (f->state == OUT_UNOPENED)
        out_open(f);
    if (f->state != OUT_OPEN)
        return;
    struct iovec v[2] = {{(void *)a, (size_t)na}, {(void *)b, (size_t)nb}};
    int first = na ? 0 : 1, count = nb ? 2 : 1;
    while (first < count) {
        ssize_t w = writev(f->fd, v + first, count - first);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            f->state = OUT_WRITE_ERROR;
            return;
        }
        size_t done = (size_t)w;
        while (first < count && done >= v[first].iov_len)
            done -= v[first++].iov_len;
        if (first < count) {
            v[first].iov_base = (uint8_t *)v[first].iov_base + done;
            v[first].iov_len -= done;
        }
    }
}

void out_abandon(out_file *f)
{
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    if (f->kind == KIND_NAMED && f->temp[0])
        unlink(f->temp);
    f->temp[0] = 0;
}

/* Give the unnamed file a temporary name beside the target: through
 * /proc, which needs no privilege, or by the descriptor itself. */
static int link_unnamed(out_file *f, const char *dir)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
    for (int k = 0; k < TEMP_NAME_TRIES; k++) {
        if (!temp_name(f->temp, sizeof f->temp, dir, k))
            break;
        if (linkat(AT_FDCWD, proc, AT_FDCWD, f->temp, AT_SYMLINK_FOLLOW) == 0 ||
            (errno != EEXIST && linkat(f->fd, "", AT_FDCWD, f->temp, AT_EMPTY_PATH) == 0))
            return 1;
        if (errno != EEXIST)
            break;
    }
    f->temp[0] = 0;
    return 0;
}

/* Link the unnamed file under the target's own name, a path that did not
 * exist: 1 when linked, 0 when the path exists by now, -1 on any other
 * failure. */
static int link_new(out_file *f)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, f->target, AT_SYMLINK_FOLLOW) == 0)
        return 1;
    if (errno != EEXIST && linkat(f->fd, "", AT_FDCWD, f->target, AT_EMPTY_PATH) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

/* Everything of a replaced file that the caller may keep, then the new
 * file under the target's name. */
static int put_in_place(out_file *f)
{
    if (f->replaces) {
        if (fsync(f->fd) != 0)
            return 0;
        /* The owner is kept where the caller may set it (a privileged
         * caller replacing another user's file); otherwise the file is the
         * caller's. */
        if ((f->old_uid != (uint32_t)geteuid() || f->old_gid != (uint32_t)getegid()) &&
            fchown(f->fd, (uid_t)f->old_uid, (gid_t)f->old_gid) != 0) {
        }
        if (fchmod(f->fd, (mode_t)(f->old_mode & 0777)) != 0)
            return 0;
    }
    char dir[OUT_PATH_MAX];
    dir_of(f->target, dir, sizeof dir);
    if (f->kind == KIND_UNNAMED && !f->replaces) {
        int linked = link_new(f);
        if (linked < 0)
            return 0;
        if (linked > 0) {
            int closed = close(f->fd) == 0;
            f->fd = -1;
            if (!closed)
                unlink(f->target);
            return closed;
        }
        /* Another process made the path meanwhile: it is replaced, as an
         * existing file is. */
    }
    if (f->kind == KIND_UNNAMED && !link_unnamed(f, dir))
        return 0;
    f->kind = KIND_NAMED; /* from here a failure removes the name */
    if (close(f->fd) != 0) {
        f->fd = -1;
        return 0;
    }
    f->fd = -1;
    if (rename(f->temp, f->target) != 0)
        return 0;
    f->temp[0] = 0;
    if (f->replaces) {
        /* Make the rename itself durable; the new file is complete either
         * way. */
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return 1;
}

int out_finish(out_file *f)
{
    if (f->state == OUT_UNOPENED)
        out_open(f);
    if (f->state == OUT_CANNOT_WRITE) {
        out_abandon(f);
        set_error("cannot write %s", f->path);
        return 0;
    }
    int ok = f->state == OUT_OPEN;
    if (ok && f->kind == KIND_DIRECT) {
        ok = close(f->fd) == 0;
        f->fd = -1;
    } else if (ok) {
        ok = put_in_place(f);
    }
    if (!ok) {
        out_abandon(f);
        set_error("write error on %s", f->path);
        return 0;
    }
    return 1;
}
