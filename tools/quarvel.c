/* quarvel: the command-line front end of the library.
 *
 *   quarvel check FILE...           report on each file
 *   quarvel fix IN OUT              write a repaired copy
 *   quarvel fix --in-place FILE...  repair files where they stand
 *   quarvel fix -o DIR FILE...      repaired copies into DIR, same base names
 *
 * "-" is standard input as IN or FILE and standard output as OUT.
 *
 * The library keeps its report and error text in static storage, so one call
 * at a time may run in a process. Several files are therefore handed to
 * worker processes (fork), one file at a time over a socket pair; the parent
 * keeps the results and writes them in the order of the inputs. A worker that
 * dies in the middle of a file costs that file only: it is reported as failed
 * and a fresh worker takes over the rest. A single file is worked on in the
 * program itself. Workers keep the program's descriptors, so /dev/stdin,
 * /dev/stdout and /dev/fd/N mean there what they mean to the caller, and
 * they die with the program (a killed program leaves no worker replacing
 * files after it). Only the public header is used.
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
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quarvel.h"
#include "quarvel_files.h"

#ifndef QUARVEL_VERSION
#define QUARVEL_VERSION "unknown"
#endif

enum {
    MAX_JOBS = 1024,          /* more workers than this buys nothing */
    REPORT_CAP = 65536,       /* the library's report buffer */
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
    "A FILE or IN of - is standard input, an OUT of - standard output.\n"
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

/* A usage error is one line and a pointer to the help, as other tools do:
 * the whole help would bury the line that matters. */
static void usage_error(const char *fmt, const char *arg)
{
    fputs("quarvel: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\nTry 'quarvel --help'.\n", stderr);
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
 * terminator. A line ending in CR LF (a list written on Windows) names the
 * file without the CR. In line mode a name cannot hold NUL, so a NUL byte
 * there means the list was meant for -0 and is refused rather than cut
 * short. */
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
        size_t end = i;
        if (!nul_sep && end > start && text[end - 1] == '\r')
            end--;
        if (end > start)
            names_add(l, text + start, end - start);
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
    const char **lib_in;  /* NULL, or per input the path the library reads
                             instead of the name (standard input's copy) */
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

/* A FIFO (or /dev/stdin on a pipe) can be read once and has no size: it is
 * copied into a temporary file first, whose descriptor goes to *spool. The
 * result is 0 when the input can be given to the library, else the reason
 * it cannot (EISDIR for a folder); *opened tells whether it opened. */
static int prepare_input(const char *path, int *spool, int *opened)
{
    *spool = -1;
    *opened = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    *opened = 1;
    struct stat st;
    int problem = 0;
    if (fstat(fd, &st) != 0)
        problem = errno;
    else if (S_ISDIR(st.st_mode))
        problem = EISDIR;
    else if (S_ISFIFO(st.st_mode) && (*spool = spool_to_temp(fd)) < 0)
        problem = errno;
    close(fd);
    return problem;
}

/* Repair input i (read by the library from in) into its output; a repair
 * for standard output goes to a temporary file first, copied out whole once
 * it has succeeded. The file's exit code; msg holds the failure. */
static int fix_one(const job *jb, size_t i, const char *in, char *msg)
{
    const char *name = name_at(&jb->names, i);
    const char *out_name = jb->outputs[i];
    const char *out = out_name;
    char tmp_path[FD_PATH_CAP];
    int tmp = -1;
    if (jb->fix_mode == FIX_PAIR && strcmp(out_name, "-") == 0) {
        tmp = temp_file();
        if (tmp < 0) {
            snprintf(msg, MSG_CAP, "cannot write standard output: no temporary file: %s", strerror(errno));
            return 1;
        }
        fd_path(tmp_path, tmp);
        out = tmp_path;
    }
    int code = 0;
    if (!quarvel_fix(in, out)) {
        code = 1;
        explain_failure(msg, quarvel_last_error(), name, in, out, out_name);
        if (msg[0] == 0)
            snprintf(msg, MSG_CAP, "repair failed");
    } else if (tmp >= 0 && !copy_out(tmp, 1)) {
        code = 1;
        snprintf(msg, MSG_CAP, "write error on standard output: %s", strerror(errno));
    }
    if (tmp >= 0)
        close(tmp);
    return code;
}

/* Check or repair file i: its exit code, its report (check; the library's
 * static text, "" when there is none) and in msg (MSG_CAP bytes) why it
 * failed. */
static int work_one(const job *jb, size_t i, const char **report, char *msg)
{
    const char *name = name_at(&jb->names, i);
    const char *in = jb->lib_in && jb->lib_in[i] ? jb->lib_in[i] : name;
    char spool_path[FD_PATH_CAP];
    int spool, opened;
    int problem = prepare_input(in, &spool, &opened);
    if (spool >= 0) {
        fd_path(spool_path, spool);
        in = spool_path;
    }
    *report = "";
    msg[0] = 0;
    int code;
    quarvel_init(); /* clears the error text, so what follows is this file's */
    if (jb->cmd == CMD_CHECK) {
        /* A file that does not open still has the checker's report. */
        if (!problem || !opened)
            *report = quarvel_check(in);
        code = problem ? 2 : check_code(*report);
        if (problem)
            snprintf(msg, MSG_CAP, "cannot %s: %s", opened && problem != EISDIR ? "read" : "open", strerror(problem));
        else if (code == 2)
            explain_failure(msg, quarvel_last_error(), name, in, NULL, NULL);
        if (code == 2 && msg[0] == 0)
            snprintf(msg, MSG_CAP, "%s", strcmp(*report, failure_reports[2]) == 0 ? "empty file" : "could not be read");
    } else if (problem) {
        code = 1;
        snprintf(msg, MSG_CAP, "cannot %s: %s", opened && problem != EISDIR ? "read" : "open", strerror(problem));
    } else {
        code = fix_one(jb, i, in, msg);
    }
    if (spool >= 0)
        close(spool);
    return code;
}

/* Work on file i in a worker and send the answer to the parent over fd. */
static void run_one(const job *jb, size_t i, int fd)
{
    const char *report;
    char msg[MSG_CAP];
    int code = work_one(jb, i, &report, msg);
    answer_head h;
    memset(&h, 0, sizeof h);
    h.index = i;
    h.code = code;
    h.report_len = (uint32_t)strnlen(report, REPORT_CAP);
    h.error_len = (uint32_t)strnlen(msg, MSG_CAP);
    if (!write_full(fd, &h, sizeof h) || !write_full(fd, report, h.report_len) || !write_full(fd, msg, h.error_len))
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
    pid_t parent = getpid();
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
        /* The worker ends with the parent, however the parent ends (Ctrl-C,
         * SIGTERM, SIGKILL): it must not go on replacing files, nor hold the
         * parent's standard output open for a reader waiting for its end.
         * A parent already gone before this took hold is seen here. */
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(0);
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

    /* One file needs no worker: it is worked on here, with the program's
     * own descriptors. */
    if (n == 1 && !res[0].done) {
        const char *report;
        char msg[MSG_CAP];
        res[0].code = work_one(jb, 0, &report, msg);
        res[0].report = xstrdup(report);
        res[0].error = xstrdup(msg);
        res[0].done = 1;
        ndone++;
    }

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
                     h.report_len <= REPORT_CAP && h.error_len <= MSG_CAP;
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
    file_id id;
    size_t i;
} input_id;
static int cmp_by_id(const void *a, const void *b)
{
    const input_id *x = a, *y = b;
    if (x->id.dev != y->id.dev)
        return x->id.dev < y->id.dev ? -1 : 1;
    if (x->id.ino != y->id.ino)
        return x->id.ino < y->id.ino ? -1 : 1;
    return x->i < y->i ? -1 : x->i > y->i;
}

/* The regular files among the inputs ("-": what standard input is), sorted
 * by device and inode; *m of them. */
static input_id *sorted_input_ids(const job *jb, size_t *m)
{
    size_t n = jb->names.n;
    input_id *ids = xrealloc(NULL, (n ? n : 1) * sizeof *ids);
    *m = 0;
    for (size_t i = 0; i < n; i++) {
        const char *name = name_at(&jb->names, i);
        int is_reg = strcmp(name, "-") == 0 ? regular_file_id(NULL, 0, &ids[*m].id)
                                            : regular_file_id(name, -1, &ids[*m].id);
        if (is_reg)
            ids[(*m)++].i = i;
    }
    qsort(ids, *m, sizeof *ids, cmp_by_id);
    return ids;
}

static void fail_early(const job *jb, result *r, const char *msg)
{
    r->report = xstrdup("");
    r->error = xstrdup(msg);
    r->code = jb->cmd == CMD_CHECK ? 2 : 1;
    r->done = 1;
}

/* Refuse every repair whose output is one of the inputs, whatever name or
 * link leads to it: a repair onto its own input would replace the original,
 * which only --in-place is meant to do, and one onto another input would
 * replace that input before it is read. Only regular files count; a pipe or
 * a terminal on both sides is no overwrite. */
static void refuse_overwrites(const job *jb, result *res)
{
    size_t m;
    input_id *ids = sorted_input_ids(jb, &m);
    for (size_t i = 0; i < jb->names.n; i++) {
        const char *out = jb->outputs[i];
        input_id key = {{0, 0}, 0};
        if (res[i].done ||
            !(strcmp(out, "-") == 0 ? regular_file_id(NULL, 1, &key.id) : regular_file_id(out, -1, &key.id)))
            continue;
        size_t lo = 0, hi = m;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (cmp_by_id(&ids[mid], &key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        int other = 0, own = 0;
        for (size_t k = lo; k < m && ids[k].id.dev == key.id.dev && ids[k].id.ino == key.id.ino; k++) {
            if (ids[k].i == i)
                own = 1;
            else
                other = 1;
        }
        if (own) {
            fail_early(jb, &res[i], "the output is the input file itself; nothing written "
                                    "(use --in-place to replace a file by its repair)");
        } else if (other) {
            size_t cap = strlen(out) + 64;
            char *msg = xrealloc(NULL, cap);
            snprintf(msg, cap, "the output %s is another input file; nothing written", out);
            fail_early(jb, &res[i], msg);
            free(msg);
        }
    }
    free(ids);
}

/* Name every output and refuse the inputs whose output would overwrite that
 * of an earlier input (with several workers, two repairs writing one file
 * would race, and the later would silently replace the earlier) or any
 * input. */
static void plan_outputs(job *jb, result *res)
{
    size_t n = jb->names.n;
    jb->outputs = xrealloc(NULL, (n ? n : 1) * sizeof *jb->outputs);
    if (jb->fix_mode == FIX_PAIR) {
        jb->outputs[0] = xstrdup(jb->pair_out);
        refuse_overwrites(jb, res);
        return;
    }
    if (jb->fix_mode == FIX_IN_PLACE) {
        for (size_t i = 0; i < n; i++) {
            jb->outputs[i] = (char *)name_at(&jb->names, i);
            if (strcmp(jb->outputs[i], "-") == 0)
                fail_early(jb, &res[i], "standard input cannot be repaired in place");
        }
        size_t m;
        input_id *ids = sorted_input_ids(jb, &m);
        for (size_t k = 1; k < m; k++)
            if (ids[k].id.dev == ids[k - 1].id.dev && ids[k].id.ino == ids[k - 1].id.ino && !res[ids[k].i].done)
                fail_early(jb, &res[ids[k].i], "same file as an earlier input; repaired once only");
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
    refuse_overwrites(jb, res);
    sort_names = bases;
    qsort(order, n, sizeof *order, cmp_by_name);
    const char *taken = NULL; /* the base name of the last output that will be written */
    for (size_t k = 0; k < n; k++) {
        const char *b = bases[order[k]];
        if (res[order[k]].done)
            continue;
        if (b[0] == 0 || strcmp(b, ".") == 0 || strcmp(b, "..") == 0 || strcmp(b, "/") == 0 ||
            strcmp(name_at(&jb->names, order[k]), "-") == 0)
            fail_early(jb, &res[order[k]], "no file name to give the output");
        else if (taken && strcmp(b, taken) == 0)
            fail_early(jb, &res[order[k]], "output name already taken by an earlier input");
        else
            taken = b;
    }
    for (size_t i = 0; i < n; i++)
        free((char *)bases[i]);
    free(bases);
    free(order);
}

/* Standard input, named "-", is copied once into a temporary file that
 * every "-" among the inputs reads. */
static void read_standard_input(job *jb, result *res)
{
    static char path[FD_PATH_CAP];
    int fd = -1, tried = 0, err = 0;
    for (size_t i = 0; i < jb->names.n; i++) {
        if (res[i].done || strcmp(name_at(&jb->names, i), "-") != 0)
            continue;
        if (!tried) {
            tried = 1;
            fd = spool_to_temp(0);
            err = errno;
            if (fd >= 0) {
                fd_path(path, fd);
                jb->lib_in = xrealloc(NULL, jb->names.n * sizeof *jb->lib_in);
                memset(jb->lib_in, 0, jb->names.n * sizeof *jb->lib_in);
            }
        }
        if (fd < 0) {
            char msg[256];
            snprintf(msg, sizeof msg, "cannot read standard input: %s", strerror(err));
            fail_early(jb, &res[i], msg);
        } else {
            jb->lib_in[i] = path;
        }
    }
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
    if (s[0] == 0 || *end != 0 || (errno && errno != ERANGE) || v < 1)
        usage_error("--jobs needs a positive whole number, not '%s'", s);
    if (errno == ERANGE || v > MAX_JOBS) {
        char cap[160];
        snprintf(cap, sizeof cap, "--jobs can be at most %d, not '%%s'", MAX_JOBS);
        usage_error(cap, s);
    }
    return (int)v;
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
        } else if (strcmp(a, "--json") == 0) {
            if (jb.cmd != CMD_CHECK)
                usage_error("%s", "--json is an option of 'quarvel check', not of fix");
            jb.json = 1;
        } else if (strcmp(a, "--in-place") == 0) {
            if (jb.cmd != CMD_FIX)
                usage_error("%s", "--in-place is an option of 'quarvel fix', not of check");
            in_place = 1;
        } else if (jb.cmd == CMD_CHECK && (is_opt(a, "--output-dir", "-o"))) {
            usage_error("%s is an option of 'quarvel fix', not of check", a[1] == 'o' ? "-o" : "--output-dir");
        } else if (is_opt(a, "--jobs", "-j")) {
            jobs = parse_jobs(opt_value(argc, argv, &i, "--jobs", "-j"));
        } else if (is_opt(a, "--files-from", NULL)) {
            lists[nlists++] = opt_value(argc, argv, &i, "--files-from", NULL);
        } else if (jb.cmd == CMD_FIX && is_opt(a, "--output-dir", "-o")) {
            jb.out_dir = opt_value(argc, argv, &i, "--output-dir", "-o");
            if (jb.out_dir[0] == 0)
                usage_error("%s", "the output folder name is empty");
        } else {
            usage_error("unknown option '%s'", a);
        }
    }
    size_t named = jb.names.n;
    int list_on_stdin = 0;
    for (int k = 0; k < nlists; k++) {
        names_read(&jb.names, lists[k], nul_sep);
        list_on_stdin |= strcmp(lists[k], "-") == 0;
    }
    free(lists);
    if (list_on_stdin)
        for (size_t i = 0; i < jb.names.n; i++)
            if (strcmp(name_at(&jb.names, i), "-") == 0)
                usage_error("%s", "standard input cannot be both the list of names and a file");
    /* A list that names nothing (a search that found nothing) is not an
     * error, but it is said. */
    if (nlists > 0 && named == 0 && jb.names.n == 0)
        fputs("quarvel: no input files\n", stderr);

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
            if (stat(jb.out_dir, &st) != 0) {
                if (errno == ENOENT)
                    fprintf(stderr, "quarvel: %s: the output folder does not exist\n", jb.out_dir);
                else
                    fprintf(stderr, "quarvel: %s: %s\n", jb.out_dir, strerror(errno));
                return 2;
            }
            if (!S_ISDIR(st.st_mode)) {
                fprintf(stderr, "quarvel: %s: not a folder\n", jb.out_dir);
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
    read_standard_input(&jb, res);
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
    free(jb.lib_in);
    free(res);
    free(jb.names.buf);
    free(jb.names.off);
    return worst;
}
