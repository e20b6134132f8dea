/* The program's dealings with files around the library calls, and the
 * memory helpers the command line and the run share. It calls nothing of
 * quarvel.c or quarvel_run.c.
 *
 * Standard input and a FIFO can be read only once and have no size, so they
 * are copied into a temporary file that the library reads by its /dev/fd
 * name; a repair meant for standard output is written to a temporary file
 * and copied out once it is complete, so that a refused repair writes
 * nothing and the bytes go wherever descriptor 1 leads (a pipe, a socket, a
 * file opened for appending). The temporary files never have a name while
 * a signal can end the program. When the library fails, its message is
 * rewritten to name each file once, as the user wrote it, with the reason
 * the system gives.
 */
#define _GNU_SOURCE
#include "quarvel_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

enum { COPY_CHUNK = 1 << 20 };

static void die_oom(void)
{
    fputs("quarvel: out of memory\n", stderr);
    exit(2);
}

void *xrealloc(void *p, size_t n)
{
    void *q = realloc(p, n ? n : 1);
    if (!q)
        die_oom();
    return q;
}

char *xstrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = xrealloc(NULL, n);
    memcpy(p, s, n);
    return p;
}

int temp_file(void)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !dir[0])
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    /* A file system without unnamed files: a named one, unlinked at once,
     * with signals held off in between. */
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/quarvel-XXXXXX", dir) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    fd = mkostemp(path, O_CLOEXEC);
    int e = errno;
    if (fd >= 0)
        unlink(path);
    sigprocmask(SIG_SETMASK, &old, NULL);
    errno = e;
    return fd;
}

void fd_path(char *buf, int fd) { snprintf(buf, FD_PATH_CAP, "/dev/fd/%d", fd); }

static int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return 0;
        }
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* Copy from in to out until in ends; 1, or 0 with errno set. */
static int copy_fd(int in, int out)
{
    char *buf = malloc(COPY_CHUNK);
    if (!buf) {
        errno = ENOMEM;
        return 0;
    }
    int ok = 1;
    for (;;) {
        ssize_t r = read(in, buf, COPY_CHUNK);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            ok = 0;
            break;
        }
        if (r == 0)
            break;
        if (!write_all(out, buf, (size_t)r)) {
            ok = 0;
            break;
        }
    }
    int e = errno;
    free(buf);
    errno = e;
    return ok;
}

int spool_to_temp(int in)
{
    int t = temp_file();
    if (t < 0)
        return -1;
    if (!copy_fd(in, t)) {
        int e = errno;
        close(t);
        errno = e;
        return -1;
    }
    return t;
}

int copy_out(int from, int to)
{
    if (lseek(from, 0, SEEK_SET) != 0)
        return 0;
    return copy_fd(from, to);
}

int regular_file_id(const char *path, int fd, file_id *id)
{
    struct stat st;
    if ((path ? stat(path, &st) : fstat(fd, &st)) != 0 || !S_ISREG(st.st_mode))
        return 0;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return 1;
}

/* The reason an input cannot be read as a file: 0 when it opens and is not
 * a folder, else an errno value (EISDIR for a folder). */
static int input_problem(const char *path)
{
    /* Not blocking: a FIFO without a writer opens at once. */
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st;
    int problem = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    close(fd);
    return problem;
}

/* The folder path names a file in: everything before its last slash. */
static void folder_of(const char *path, char *dir, size_t cap)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        snprintf(dir, cap, ".");
    else if (slash == path)
        snprintf(dir, cap, "/");
    else
        snprintf(dir, cap, "%.*s", (int)(slash - path), path);
}

/* 1 when a component of path is a symbolic link that the library does not
 * follow: one in a sticky, world-writable folder whose owner is neither
 * the folder's owner nor the caller (the rule of the kernel's protection
 * of shared folders). */
static int link_rule_refuses(const char *path)
{
    char prefix[PATH_MAX], dir[PATH_MAX];
    size_t n = strlen(path);
    if (n >= sizeof prefix)
        return 0;
    for (size_t e = 1; e <= n; e++) {
        if (e < n && path[e] != '/')
            continue;
        memcpy(prefix, path, e);
        prefix[e] = 0;
        struct stat ls, ds;
        if (lstat(prefix, &ls) != 0)
            return 0;
        if (!S_ISLNK(ls.st_mode))
            continue;
        folder_of(prefix, dir, sizeof dir);
        if (stat(dir, &ds) == 0 && (ds.st_mode & S_ISVTX) && (ds.st_mode & S_IWOTH) && ls.st_uid != ds.st_uid &&
            ls.st_uid != geteuid())
            return 1;
    }
    return 0;
}

/* No room left where path would be made: no free block or no free inode
 * in its folder's file system. */
static const char *no_room(const char *path)
{
    char dir[PATH_MAX];
    struct statvfs v;
    folder_of(path, dir, sizeof dir);
    if (statvfs(dir, &v) != 0)
        return NULL;
    if (v.f_files > 0 && v.f_favail == 0)
        return "no free inodes left on the device";
    if (v.f_bavail == 0)
        return strerror(ENOSPC);
    return NULL;
}

/* Why path could not be written, or NULL when the system gives no reason
 * now. *replace is set when path is a writable file whose folder is not:
 * the repair replaces a file by way of a new one beside it. */
static const char *write_problem(const char *path, int *replace)
{
    char dir[PATH_MAX];
    struct stat st;
    *replace = 0;
    if (link_rule_refuses(path))
        return "a link in a sticky shared folder is followed only when the folder's owner or you own it";
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return strerror(EISDIR);
        if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0)
            return strerror(errno);
        char real[PATH_MAX];
        if (S_ISREG(st.st_mode) && realpath(path, real)) {
            folder_of(real, dir, sizeof dir);
            if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) {
                *replace = 1;
                return "the folder is not writable";
            }
        }
        return no_room(path);
    }
    if (errno != ENOENT)
        return strerror(errno);
    struct stat lst;
    if (lstat(path, &lst) == 0)
        return "it is a link to a missing file";
    folder_of(path, dir, sizeof dir);
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0)
        return strerror(errno);
    return no_room(path);
}

/* 1 when text is prefix followed by path. */
static int names(const char *text, const char *prefix, const char *path)
{
    size_t pl = strlen(prefix);
    return path && strncmp(text, prefix, pl) == 0 && strcmp(text + pl, path) == 0;
}

/* " NAME" as the user wrote it, "" when the line already names it. */
static void shown_name(char *buf, size_t cap, const char *name, const char *line_name)
{
    if (strcmp(name, line_name) == 0)
        buf[0] = 0;
    else if (strcmp(name, "-") == 0)
        snprintf(buf, cap, " standard output");
    else
        snprintf(buf, cap, " %s", name);
}

void explain_failure(char *msg, const char *lib_err, int lib_errno, const char *line_name, const char *in_path,
                     const char *out_path, const char *out_name)
{
    char out_shown[MSG_CAP / 2] = "";
    if (out_name)
        shown_name(out_shown, sizeof out_shown, out_name, line_name);
    if (names(lib_err, "cannot open ", in_path)) {
        int problem = input_problem(in_path);
        if (!problem)
            problem = lib_errno;
        if (problem)
            snprintf(msg, MSG_CAP, "cannot open: %s", strerror(problem));
        else
            snprintf(msg, MSG_CAP, "cannot open");
    } else if (names(lib_err, "read error on ", in_path)) {
        int problem = input_problem(in_path);
        if (!problem)
            problem = lib_errno;
        snprintf(msg, MSG_CAP, problem ? "read error: %s" : "read error", strerror(problem));
    } else if (names(lib_err, "encrypted PDFs are not supported: ", in_path)) {
        snprintf(msg, MSG_CAP, "encrypted PDFs are not supported");
    } else if (names(lib_err, "cannot write ", out_path)) {
        int replace;
        const char *why = write_problem(out_path, &replace);
        if (!why && lib_errno)
            why = strerror(lib_errno);
        if (why)
            snprintf(msg, MSG_CAP, "cannot %s%s: %s", replace ? "replace" : "write", out_shown, why);
        else
            snprintf(msg, MSG_CAP, "cannot write%s", out_shown);
    } else if (names(lib_err, "write error on ", out_path)) {
        /* A full disk, a quota, a device that takes no more: only the
         * failed call itself knows; else the file system may tell. */
        const char *why = lib_errno ? strerror(lib_errno) : no_room(out_path);
        if (why)
            snprintf(msg, MSG_CAP, "write error%s%s: %s", out_shown[0] ? " on" : "", out_shown, why);
        else
            snprintf(msg, MSG_CAP, "write error%s%s", out_shown[0] ? " on" : "", out_shown);
    } else {
        snprintf(msg, MSG_CAP, "%s", lib_err);
    }
}
