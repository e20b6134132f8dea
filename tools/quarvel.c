/* quarvel: the command-line front end of the library.
 *
 *   quarvel check FILE...           report on each file
 *   quarvel fix IN OUT              write a repaired copy
 *   quarvel fix --in-place FILE...  repair files where they stand
 *   quarvel fix -o DIR FILE...      repaired copies into DIR, same base names
 *
 * The library keeps its report and error text in static storage, so one call
 * at a time may run in a process. Files are therefore handed to worker
 * processes (fork), one file at a time over a socket pair; the parent keeps
 * the results and writes them in the order of the inputs. A worker that dies
 * in the middle of a file costs that file only: it is reported as failed and a
 * fresh worker takes over the rest. Only the public header is used.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quarvel.h"

#ifndef QUARVEL_VERSION
#define QUARVEL_VERSION "unknown"
#endif

enum {
    MAX_JOBS = 1024,          /* more workers than this buys nothing */
    REPORT_CAP = 65536,       /* the library's report buffer */
    ERROR_CAP = 1024,         /* the library's error text */
    PROGRESS_EVERY_MS = 100,  /* redraw the progress line at most this often */
};

enum { CMD_CHECK, CMD_FIX };
enum { FIX_PAIR, FIX_IN_PLACE, FIX_TO_DIR };

static const char usage_text[] =
    "usage: quarvel check [OPTIONS] FILE...\n"
    "       quarvel fix [OPTIONS] IN OUT\n"
    "       quarvel fix [OPTIONS] --in-place FILE...\n"
    "       quarvel fix [OPTIONS] -o DIR FILE...\n"
    "       quarvel --help | --version\n"
    "\n"
    "commands:\n"
    "  check          print the JSON report of each file: the report line itself\n"
    "                 for one file, {\"file\":NAME,\"report\":REPORT} lines for several\n"
    "  fix            write repaired PDF files (rebuild-xref is another name)\n"
    "\n"
    "options:\n"
    "  --files-from F read more file names from F (- for standard input),\n"
    "                 one a line\n"
    "  -0, --null     names in the --files-from list end with NUL, not newline\n"
    "  -j, --jobs N   worker processes (default: the number of processors)\n"
    "  --json         check: JSON lines even for a single file\n"
    "  --in-place     fix: replace each file by its repaired copy\n"
    "  -o, --output-dir DIR\n"
    "                 fix: write each repaired copy to DIR under its base name\n"
    "  -h, --help     this text\n"
    "  --version      the program's version\n"
    "\n"
    "exit status: check: 0 all valid, 1 some file not valid, 2 some file could\n"
    "not be read; fix: 0 all written, 1 some repair refused or failed;\n"
    "2 wrong usage.\n";

static void usage_error(const char *fmt, const char *arg)
{
    fputs("quarvel: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\n", stderr);
    fputs(usage_text, stderr);
    exit(2);
}

static void die_oom(void)
{
    fputs("quarvel: out of memory\n", stderr);
    exit(2);
}

static void *xrealloc(void *p, size_t n)
{
    void *q = realloc(p, n ? n : 1);
    if (!q)
        die_oom();
    return q;
}

static char *xstrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *p = xrealloc(NULL, n);
    memcpy(p, s, n);
    return p;
}

/* ---- the list of input names ------------------------------------------ */

/* All names live in one buffer, each NUL-terminated; off[i] is where name i
 * starts. Offsets rather than pointers, because the buffer moves as it grows;
 * a million names cost one allocation of their text and one of offsets. */
typedef struct {
    char *buf;
    size_t len, cap;
    size_t *off;
    size_t n, ncap;
} namelist;

static void names_add(namelist *l, const char *s, size_t len)
{
    if (l->len + len + 1 > l->cap) {
        size_t c = l->cap ? l->cap : 4096;
        while (c < l->len + len + 1)
            c *= 2;
        l->buf = xrealloc(l->buf, c);
        l->cap = c;
    }
    if (l->n == l->ncap) {
        l->ncap = l->ncap ? l->ncap * 2 : 256;
        l->off = xrealloc(l->off, l->ncap * sizeof *l->off);
    }
    l->off[l->n++] = l->len;
    memcpy(l->buf + l->len, s, len);
    l->buf[l->len + len] = 0;
    l->len += len + 1;
}

static const char *name_at(const namelist *l, size_t i) { return l->buf + l->off[i]; }

/* Read a list of names: one a line, or NUL-terminated with -0. Empty entries
 * are skipped (no file has an empty name); the last entry needs no
 * terminator. In line mode a name cannot hold NUL, so a NUL byte there means
 * the list was meant for -0 and is refused rather than cut short. */
static void names_read(namelist *l, const char *from, int nul_sep)
{
    int fd = strcmp(from, "-") == 0 ? 0 : open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "quarvel: %s: %s\n", from, strerror(errno));
        exit(2);
    }
    char *text = NULL;
    size_t len = 0, cap = 0;
    for (;;) {
        if (cap - len < 65536) {
            cap = cap ? cap * 2 : 65536;
            text = xrealloc(text, cap);
        }
        ssize_t r = read(fd, text + len, cap - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            fprintf(stderr, "quarvel: %s: %s\n", from, strerror(errno));
            exit(2);
        }
        if (r == 0)
            break;
        len += (size_t)r;
    }
    if (fd != 0)
        close(fd);
    char sep = nul_sep ? '\0' : '\n';
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && text[i] != sep) {
            if (text[i] == '\0') {
                fprintf(stderr, "quarvel: %s: a name holds a NUL byte (use -0 for NUL-separated lists)\n", from);
                exit(2);
            }
            continue;
        }
        if (i > start)
            names_add(l, text + start, i - start);
        start = i + 1;
    }
    free(text);
}

/* ---- JSON strings for any byte sequence -------------------------------- */

/* Length of the well-formed UTF-8 sequence at s (n bytes left), or 0 when the
 * bytes there are not one: overlong forms, UTF-16 surrogates and code points
 * above U+10FFFF are not well formed (RFC 3629). */
static size_t utf8_len(const unsigned char *s, size_t n)
{
    unsigned c = s[0];
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    if (n < need)
        return 0;
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < need; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return need;
}

/* Write s as a JSON string, quotes included. Well-formed UTF-8 passes as it
 * is; '"' and '\' get a backslash; control bytes and DEL become \u00XX. A
 * byte that is not part of well-formed UTF-8 becomes the lone surrogate
 * \uDCXX (XX its value), as Python's "surrogateescape" maps undecodable
 * bytes. No well-formed text yields U+DC80..U+DCFF, so the mapping is
 * lossless: a reader turns each such code point back into its byte
 * (Python: os.fsencode(json.loads(line)["file"])). */
static void json_string(FILE *f, const char *str)
{
    const unsigned char *s = (const unsigned char *)str;
    size_t n = strlen(str);
    fputc('"', f);
    for (size_t i = 0; i < n;) {
        unsigned c = s[i];
        if (c == '"' || c == '\\') {
            fputc('\\', f);
            fputc((int)c, f);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            fprintf(f, "\\u%04x", c);
            i++;
        } else {
            size_t k = utf8_len(s + i, n - i);
            if (k == 0) {
                fprintf(f, "\\udc%02x", c);
                i++;
            } else {
                fwrite(s + i, 1, k, f);
                i += k;
            }
        }
    }
    fputc('"', f);
}

/* ---- the work of one file, done in a worker ---------------------------- */

typedef struct {
    int cmd;
    int fix_mode;
    int json;        /* check: JSON lines */
    const char *out_dir;
    const char *pair_out;
    namelist names;
    char **outputs;  /* fix: the output name of each input */
} job;

/* The three reports the checker gives when it could not read a file at all.
 * Their texts are fixed, and no issue of a read file has these words. */
static const char *const failure_reports[] = {
    "{\"valid\":false,\"issues\":[\"input_path is NULL\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
    "{\"valid\":false,\"issues\":[\"cannot open file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
    "{\"valid\":false,\"issues\":[\"empty file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
};

/* The answer for one file, as a worker sends it: a fixed header, then the
 * report text and the error text (no NULs). */
typedef struct {
    uint64_t index;
    int32_t code;
    uint32_t report_len;
    uint32_t error_len;
    uint32_t pad;
} answer_head;

static int write_full(int fd, const void *p, size_t n)
{
    const char *c = p;
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0;
        c += w;
        n -= (size_t)w;
    }
    return 1;
}

/* 1 when n bytes arrived, 0 at end of stream or error before them. */
static int read_full(int fd, void *p, size_t n)
{
    char *c = p;
    while (n > 0) {
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        c += r;
        n -= (size_t)r;
    }
    return 1;
}

static int check_code(const char *report)
{
    if (report[0] == 0)
        return 2;
    for (size_t i = 0; i < sizeof failure_reports / sizeof failure_reports[0]; i++)
        if (strcmp(report, failure_reports[i]) == 0)
            return 2;
    if (strncmp(report, "{\"valid\":true,", 14) == 0)
        return 0;
    if (strncmp(report, "{\"valid\":false,", 15) == 0)
        return 1;
    return 2;
}

static void run_one(const job *jb, size_t i, int fd)
{
    const char *path = name_at(&jb->names, i);
    const char *report = "";
    const char *error;
    int code;
    quarvel_init(); /* clears the error text, so what follows is this file's */
    if (jb->cmd == CMD_CHECK) {
        report = quarvel_check(path);
        code = check_code(report);
        error = quarvel_last_error();
        if (code == 2 && error[0] == 0)
            error = strcmp(report, failure_reports[2]) == 0 ? "empty file" : "could not be read";
    } else {
        code = quarvel_fix(path, jb->outputs[i]) ? 0 : 1;
        error = quarvel_last_error();
        if (code == 1 && error[0] == 0)
            error = "repair failed";
    }
    answer_head h;
    memset(&h, 0, sizeof h);
    h.index = i;
    h.code = code;
    h.report_len = (uint32_t)strnlen(report, REPORT_CAP);
    h.error_len = (uint32_t)strnlen(error, ERROR_CAP);
    if (!write_full(fd, &h, sizeof h) || !write_full(fd, report, h.report_len) ||
        !write_full(fd, error, h.error_len))
        _exit(0);
}

/* A worker: take file numbers until the parent closes the socket. */
static void worker_main(const job *jb, int fd)
{
    for (;;) {
        uint64_t i;
        if (!read_full(fd, &i, sizeof i))
            _exit(0);
        if (i >= jb->names.n)
            _exit(3);
        run_one(jb, (size_t)i, fd);
    }
}

/* ---- the parent: hand out files, collect, print in order --------------- */

typedef struct {
    char *report;
    char *error;
    int code;
    int done;
} result;

typedef struct {
    pid_t pid;
    int fd;           /* -1: slot unused */
    int64_t current;  /* the file it works on, or -1 */
} worker;

typedef struct {
    int on;
    int shown;
    size_t done, total;
    struct timespec start, last;
} progress;

static double since(const struct timespec *a, const struct timespec *b)
{
    return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

static void progress_clear(progress *p)
{
    if (p->on && p->shown) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
        p->shown = 0;
    }
}

static void progress_draw(progress *p, int force)
{
    if (!p->on)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!force && p->shown && since(&p->last, &now) * 1000.0 < PROGRESS_EVERY_MS)
        return;
    p->last = now;
    fprintf(stderr, "\r\033[Kquarvel: %zu of %zu files, %.1f s", p->done, p->total, since(&p->start, &now));
    fflush(stderr);
    p->shown = 1;
}

static void emit(const job *jb, size_t i, const result *r, progress *pg)
{
    const char *path = name_at(&jb->names, i);
    progress_clear(pg);
    if (jb->cmd == CMD_CHECK) {
        if (jb->json) {
            fputs("{\"file\":", stdout);
            json_string(stdout, path);
            if (r->report[0]) {
                fputs(",\"report\":", stdout);
                fputs(r->report, stdout);
            } else {
                fputs(",\"report\":null,\"error\":", stdout);
                json_string(stdout, r->error);
            }
            fputs("}\n", stdout);
        } else if (r->report[0]) {
            fputs(r->report, stdout);
            fputc('\n', stdout);
        }
        fflush(stdout);
        if (r->code == 2)
            fprintf(stderr, "%s: %s\n", path, r->error);
    } else if (r->code != 0) {
        fprintf(stderr, "%s: %s\n", path, r->error);
    }
}

static void close_all_but(worker *w, int nw, int keep)
{
    for (int k = 0; k < nw; k++)
        if (k != keep && w[k].fd >= 0)
            close(w[k].fd);
}

/* Start a worker in slot k; 0 when it could not be started. */
static int spawn(const job *jb, worker *w, int nw, int k)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    if (pid == 0) {
        close(sv[0]);
        /* Without the other workers' ends, each worker sees the end of its
         * stream as soon as the parent goes away. */
        close_all_but(w, nw, -1);
        /* Nor does it hold the parent's standard input or output: a reader
         * of the output sees its end when the parent ends. */
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            close(null_fd);
        }
        signal(SIGPIPE, SIG_DFL);
        worker_main(jb, sv[1]);
        _exit(0);
    }
    close(sv[1]);
    w[k].pid = pid;
    w[k].fd = sv[0];
    w[k].current = -1;
    return 1;
}

static char *describe_death(int status)
{
    char buf[128];
    if (WIFSIGNALED(status))
        snprintf(buf, sizeof buf, "worker process died (signal %d, %s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status))
        snprintf(buf, sizeof buf, "worker process ended without an answer (exit status %d)", WEXITSTATUS(status));
    else
        snprintf(buf, sizeof buf, "worker process ended without an answer");
    return xstrdup(buf);
}

/* Retire worker k: close, reap, and fail the file it held, if any. */
static void retire(const job *jb, worker *w, int k, result *res, size_t *ndone)
{
    int status = 0;
    close(w[k].fd);
    w[k].fd = -1;
    while (waitpid(w[k].pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (w[k].current >= 0) {
        result *r = &res[w[k].current];
        r->report = xstrdup("");
        r->error = describe_death(status);
        r->code = jb->cmd == CMD_CHECK ? 2 : 1;
        r->done = 1;
        (*ndone)++;
        w[k].current = -1;
    }
}

static int run_all(const job *jb, int jobs, result *res)
{
    size_t n = jb->names.n;
    size_t next_task = 0, next_emit = 0, ndone = 0;
    progress pg;
    memset(&pg, 0, sizeof pg);
    pg.on = n > 1 && isatty(2);
    pg.total = n;
    clock_gettime(CLOCK_MONOTONIC, &pg.start);
    for (size_t i = 0; i < n; i++)
        if (res[i].done)
            ndone++;
    pg.done = ndone;

    if ((size_t)jobs > n)
        jobs = (int)(n ? n : 1);
    worker *w = xrealloc(NULL, (size_t)jobs * sizeof *w);
    struct pollfd *pfd = xrealloc(NULL, (size_t)jobs * sizeof *pfd);
    int *pfd_worker = xrealloc(NULL, (size_t)jobs * sizeof *pfd_worker);
    for (int k = 0; k < jobs; k++)
        w[k].fd = -1;
    char *spawn_error = NULL;
    int worst = 0;

    for (;;) {
        /* Print what is finished, in input order. */
        while (next_emit < n && res[next_emit].done) {
            result *r = &res[next_emit];
            emit(jb, next_emit, r, &pg);
            if (r->code > worst)
                worst = r->code;
            free(r->report);
            free(r->error);
            r->report = r->error = NULL;
            next_emit++;
        }
        pg.done = ndone;
        progress_draw(&pg, 0);
        if (next_emit == n)
            break;

        while (next_task < n && res[next_task].done)
            next_task++;
        /* Keep enough workers alive for the work that is left. */
        int alive = 0, spawn_errno = 0;
        for (int k = 0; k < jobs; k++) {
            if (w[k].fd < 0 && next_task < n && !spawn(jb, w, jobs, k))
                spawn_errno = errno;
            if (w[k].fd >= 0)
                alive++;
        }
        if (alive == 0 && next_task < n) {
            char buf[160];
            snprintf(buf, sizeof buf, "cannot start a worker process: %s", strerror(spawn_errno));
            spawn_error = xstrdup(buf);
            /* No process to do the work: every file left fails. */
            for (size_t i = next_task; i < n; i++) {
                if (res[i].done)
                    continue;
                res[i].report = xstrdup("");
                res[i].error = xstrdup(spawn_error);
                res[i].code = jb->cmd == CMD_CHECK ? 2 : 1;
                res[i].done = 1;
                ndone++;
            }
            next_task = n;
            continue;
        }
        /* Give each idle worker the next file. */
        for (int k = 0; k < jobs; k++) {
            if (w[k].fd < 0 || w[k].current >= 0)
                continue;
            while (next_task < n && res[next_task].done)
                next_task++;
            if (next_task >= n)
                break;
            uint64_t i = next_task;
            w[k].current = (int64_t)next_task;
            next_task++;
            if (!write_full(w[k].fd, &i, sizeof i))
                retire(jb, w, k, res, &ndone);
        }
        int np = 0;
        for (int k = 0; k < jobs; k++) {
            if (w[k].fd >= 0 && w[k].current >= 0) {
                pfd[np].fd = w[k].fd;
                pfd[np].events = POLLIN;
                pfd[np].revents = 0;
                pfd_worker[np] = k;
                np++;
            }
        }
        if (np == 0)
            continue;
        int pr = poll(pfd, (nfds_t)np, pg.on ? PROGRESS_EVERY_MS * 5 : -1);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0) {
            fprintf(stderr, "quarvel: poll: %s\n", strerror(errno));
            exit(2);
        }
        for (int p = 0; p < np; p++) {
            if (!pfd[p].revents)
                continue;
            int k = pfd_worker[p];
            answer_head h;
            char *report = NULL, *error = NULL;
            int ok = read_full(w[k].fd, &h, sizeof h) && h.index == (uint64_t)w[k].current &&
                     h.report_len <= REPORT_CAP && h.error_len <= ERROR_CAP;
            if (ok) {
                report = xrealloc(NULL, (size_t)h.report_len + 1);
                error = xrealloc(NULL, (size_t)h.error_len + 1);
                ok = read_full(w[k].fd, report, h.report_len) && read_full(w[k].fd, error, h.error_len);
            }
            if (!ok) {
                free(report);
                free(error);
                retire(jb, w, k, res, &ndone);
                continue;
            }
            report[h.report_len] = 0;
            error[h.error_len] = 0;
            result *r = &res[h.index];
            r->report = report;
            r->error = error;
            r->code = h.code;
            r->done = 1;
            ndone++;
            w[k].current = -1;
        }
    }
    progress_clear(&pg);
    for (int k = 0; k < jobs; k++) {
        if (w[k].fd >= 0) {
            w[k].current = -1;
            retire(jb, w, k, res, &ndone);
        }
    }
    free(spawn_error);
    free(w);
    free(pfd);
    free(pfd_worker);
    return worst;
}

/* ---- output names for fix ---------------------------------------------- */

/* The last path component, trailing slashes ignored; "a/b.pdf" -> "b.pdf". */
static char *base_name(const char *path)
{
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    char *b = xrealloc(NULL, end - start + 1);
    memcpy(b, path + start, end - start);
    b[end - start] = 0;
    return b;
}

static const char **sort_names;
static int cmp_by_name(const void *a, const void *b)
{
    size_t x = *(const size_t *)a, y = *(const size_t *)b;
    int c = strcmp(sort_names[x], sort_names[y]);
    if (c)
        return c;
    return x < y ? -1 : x > y;
}

typedef struct {
    dev_t dev;
    ino_t ino;
    size_t i;
} file_id;
static int cmp_by_id(const void *a, const void *b)
{
    const file_id *x = a, *y = b;
    if (x->dev != y->dev)
        return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino)
        return x->ino < y->ino ? -1 : 1;
    return x->i < y->i ? -1 : x->i > y->i;
}

static void fail_early(result *r, const char *msg)
{
    r->report = xstrdup("");
    r->error = xstrdup(msg);
    r->code = 1;
    r->done = 1;
}

/* Name every output and refuse the inputs whose output would overwrite that
 * of an earlier input: with several workers, two repairs writing one file
 * would race, and the later would silently replace the earlier. */
static void plan_outputs(job *jb, result *res)
{
    size_t n = jb->names.n;
    jb->outputs = xrealloc(NULL, (n ? n : 1) * sizeof *jb->outputs);
    if (jb->fix_mode == FIX_PAIR) {
        jb->outputs[0] = xstrdup(jb->pair_out);
        return;
    }
    if (jb->fix_mode == FIX_IN_PLACE) {
        file_id *ids = xrealloc(NULL, (n ? n : 1) * sizeof *ids);
        size_t m = 0;
        for (size_t i = 0; i < n; i++) {
            jb->outputs[i] = (char *)name_at(&jb->names, i);
            struct stat st;
            if (stat(jb->outputs[i], &st) == 0) {
                ids[m].dev = st.st_dev;
                ids[m].ino = st.st_ino;
                ids[m].i = i;
                m++;
            }
        }
        qsort(ids, m, sizeof *ids, cmp_by_id);
        for (size_t k = 1; k < m; k++)
            if (ids[k].dev == ids[k - 1].dev && ids[k].ino == ids[k - 1].ino)
                fail_early(&res[ids[k].i], "same file as an earlier input; repaired once only");
        free(ids);
        return;
    }
    const char **bases = xrealloc(NULL, (n ? n : 1) * sizeof *bases);
    size_t *order = xrealloc(NULL, (n ? n : 1) * sizeof *order);
    size_t dl = strlen(jb->out_dir);
    int slash = dl > 0 && jb->out_dir[dl - 1] == '/';
    for (size_t i = 0; i < n; i++) {
        char *b = base_name(name_at(&jb->names, i));
        size_t bl = strlen(b);
        char *o = xrealloc(NULL, dl + 1 + bl + 1);
        memcpy(o, jb->out_dir, dl);
        size_t p = dl;
        if (!slash)
            o[p++] = '/';
        memcpy(o + p, b, bl + 1);
        jb->outputs[i] = o;
        bases[i] = b;
        order[i] = i;
    }
    sort_names = bases;
    qsort(order, n, sizeof *order, cmp_by_name);
    for (size_t k = 0; k < n; k++) {
        const char *b = bases[order[k]];
        if (b[0] == 0 || strcmp(b, ".") == 0 || strcmp(b, "..") == 0 || strcmp(b, "/") == 0)
            fail_early(&res[order[k]], "no file name to give the output");
        else if (k > 0 && strcmp(b, bases[order[k - 1]]) == 0)
            fail_early(&res[order[k]], "output name already taken by an earlier input");
    }
    for (size_t i = 0; i < n; i++)
        free((char *)bases[i]);
    free(bases);
    free(order);
}

/* ---- command line ------------------------------------------------------ */

static int default_jobs(void)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int c = CPU_COUNT(&set);
        if (c > 0)
            return c;
    }
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    return c > 0 ? (int)c : 1;
}

static int parse_jobs(const char *s)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (s[0] == 0 || *end != 0 || errno || v < 1)
        usage_error("--jobs needs a positive whole number, not '%s'", s);
    return v > MAX_JOBS ? MAX_JOBS : (int)v;
}

/* The value of an option given as "--opt VALUE", "--opt=VALUE" or, for a
 * short one, "-oVALUE"; advances *ip past what it used. */
static const char *opt_value(int argc, char **argv, int *ip, const char *longname, const char *shortname)
{
    const char *a = argv[*ip];
    size_t ll = strlen(longname);
    if (strncmp(a, longname, ll) == 0 && a[ll] == '=')
        return a + ll + 1;
    if (shortname && strncmp(a, shortname, 2) == 0 && a[2] != 0)
        return a + 2;
    if (*ip + 1 >= argc)
        usage_error("%s needs a value", a);
    (*ip)++;
    return argv[*ip];
}

static int is_opt(const char *a, const char *longname, const char *shortname)
{
    size_t ll = strlen(longname);
    if (strcmp(a, longname) == 0 || (strncmp(a, longname, ll) == 0 && a[ll] == '='))
        return 1;
    return shortname && strncmp(a, shortname, 2) == 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        usage_error("%s", "no command given");
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0 || strcmp(cmd, "help") == 0) {
        fputs(usage_text, stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("quarvel %s\n", QUARVEL_VERSION);
        return 0;
    }
    /* Static, so that what they hold stays reachable on the early exits. */
    static job jb;
    if (strcmp(cmd, "check") == 0)
        jb.cmd = CMD_CHECK;
    else if (strcmp(cmd, "fix") == 0 || strcmp(cmd, "rebuild-xref") == 0)
        jb.cmd = CMD_FIX;
    else
        usage_error("unknown command '%s'", cmd);

    int jobs = 0, nul_sep = 0, in_place = 0, options_done = 0;
    static const char **lists;
    lists = xrealloc(NULL, (size_t)argc * sizeof *lists);
    int nlists = 0;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (options_done || a[0] != '-' || a[1] == 0) {
            names_add(&jb.names, a, strlen(a));
        } else if (strcmp(a, "--") == 0) {
            options_done = 1;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            fputs(usage_text, stdout);
            return 0;
        } else if (strcmp(a, "-0") == 0 || strcmp(a, "--null") == 0) {
            nul_sep = 1;
        } else if (strcmp(a, "--json") == 0 && jb.cmd == CMD_CHECK) {
            jb.json = 1;
        } else if (strcmp(a, "--in-place") == 0 && jb.cmd == CMD_FIX) {
            in_place = 1;
        } else if (is_opt(a, "--jobs", "-j")) {
            jobs = parse_jobs(opt_value(argc, argv, &i, "--jobs", "-j"));
        } else if (is_opt(a, "--files-from", NULL)) {
            lists[nlists++] = opt_value(argc, argv, &i, "--files-from", NULL);
        } else if (jb.cmd == CMD_FIX && is_opt(a, "--output-dir", "-o")) {
            jb.out_dir = opt_value(argc, argv, &i, "--output-dir", "-o");
            if (jb.out_dir[0] == 0)
                usage_error("%s", "the output directory name is empty");
        } else {
            usage_error("unknown option '%s'", a);
        }
    }
    for (int k = 0; k < nlists; k++)
        names_read(&jb.names, lists[k], nul_sep);
    free(lists);

    if (jb.cmd == CMD_CHECK) {
        if (jb.names.n == 0 && nlists == 0)
            usage_error("%s", "check needs at least one file");
        if (jb.names.n > 1)
            jb.json = 1;
    } else {
        if (in_place && jb.out_dir)
            usage_error("%s", "--in-place and -o exclude each other");
        if (in_place) {
            jb.fix_mode = FIX_IN_PLACE;
        } else if (jb.out_dir) {
            jb.fix_mode = FIX_TO_DIR;
            struct stat st;
            if (stat(jb.out_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
                fprintf(stderr, "quarvel: %s: not a directory\n", jb.out_dir);
                return 2;
            }
        } else {
            if (nlists > 0)
                usage_error("%s", "--files-from needs --in-place or -o DIR");
            if (jb.names.n != 2)
                usage_error("%s", "fix needs IN and OUT, or --in-place, or -o DIR");
            jb.fix_mode = FIX_PAIR;
            jb.pair_out = name_at(&jb.names, 1);
            jb.names.n = 1;
        }
        if (jb.names.n == 0 && nlists == 0)
            usage_error("%s", "fix needs at least one file");
    }
    if (jobs == 0)
        jobs = default_jobs();

    /* A worker that dies must not take the parent with it through a write to
     * its socket; the sends use MSG_NOSIGNAL and standard output keeps the
     * usual SIGPIPE, so "quarvel check ... | head" ends quietly. */
    size_t n = jb.names.n;
    static result *res;
    res = xrealloc(NULL, (n ? n : 1) * sizeof *res);
    memset(res, 0, (n ? n : 1) * sizeof *res);
    if (jb.cmd == CMD_FIX)
        plan_outputs(&jb, res);
    int worst = run_all(&jb, jobs, res);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quarvel: cannot write the output: %s\n", strerror(errno));
        return 2;
    }
    if (jb.cmd == CMD_FIX && jb.fix_mode == FIX_TO_DIR)
        for (size_t i = 0; i < n; i++)
            free(jb.outputs[i]);
    if (jb.cmd == CMD_FIX && jb.fix_mode == FIX_PAIR)
        free(jb.outputs[0]);
    free(jb.outputs);
    free(res);
    free(jb.names.buf);
    free(jb.names.off);
    return worst;
}
