/* The run of the quarvel program: each input checked or repaired, and the
 * results printed in input order.
 *
 * Several files are handed to worker processes (fork), one file at a time
 * over a socket pair, so that a file that crashes or hangs the library costs
 * that file alone (calls in threads would share the process); the parent
 * keeps the results and writes them in the order of the inputs. A worker that
 * dies in the middle of a file costs that file only: it is reported as failed
 * and a fresh worker takes over the rest. A single file is worked on in the
 * program itself. Workers keep the program's descriptors, so /dev/stdin,
 * /dev/stdout and /dev/fd/N mean there what they mean to the caller, and
 * they die with the program (a killed program leaves no worker replacing
 * files after it).
 *
 * The command line (quarvel.c) calls run_all; this file calls the library
 * and quarvel_files.c, and nothing of quarvel.c.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quarvel.h"
#include "quarvel_files.h"
#include "quarvel_print.h"
#include "quarvel_run.h"

enum {
    REPORT_CAP = 65536,       /* the library's report buffer */
    PROGRESS_EVERY_MS = 100,  /* redraw the progress line at most this often */
};

/* ---- the work of one file, done in a worker ---------------------------- */

/* The three reports the checker gives when it could not read a file at all.
 * Their texts are fixed, and no issue of a read file has these words. */
static const char *const failure_reports[] = {
    "{\"valid\":false,\"issues\":[\"input_path is NULL\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
    "{\"valid\":false,\"issues\":[\"cannot open file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
    "{\"valid\":false,\"issues\":[\"empty file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
};

/* The answer for one file, as a worker sends it: a fixed header, then the
 * report text, the error text and the report of the repair (no NULs). */
typedef struct {
    uint64_t index;
    int32_t code;
    uint32_t report_len;
    uint32_t error_len;
    uint32_t after_len;
    uint32_t skipped;
    uint32_t pad;
} answer_head;

/* What work on one file gives: the exit code, the reports (owned, "" when
 * there is none), the message and whether a valid file was left as it is. */
typedef struct {
    int code;
    int skipped;
    char *report;
    char *after;
    char msg[MSG_CAP];
} answer;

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

/* "cannot open: Is a directory", "cannot read: No space left on device" */
static void say_problem(char *msg, int problem, int opened)
{
    snprintf(msg, MSG_CAP, "cannot %s: %s", opened && problem != EISDIR ? "read" : "open", strerror(problem));
}

/* The report on a written repair, when the job shows it and the output can
 * be read back: a regular file (or the temporary copy for standard
 * output). */
static char *check_output(const job *jb, const char *out)
{
    struct stat st;
    if (!(jb->json || jb->verbose) || stat(out, &st) != 0 || !S_ISREG(st.st_mode))
        return xstrdup("");
    return xstrdup(quarvel_check(out));
}

/* Repair input i (read by the library from in) into its output; a repair
 * for standard output goes to a temporary file first, copied out whole once
 * it has succeeded. The file's exit code; msg holds the failure, *after
 * the report on the repair. */
static int fix_one(const job *jb, size_t i, const char *in, char *msg, char **after)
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
    /* The library leaves errno as the failing call set it: the reason of a
     * write error. */
    errno = 0;
    if (!quarvel_fix(in, out)) {
        int why = errno;
        code = 1;
        explain_failure(msg, quarvel_last_error(), why, name, in, out, out_name);
        if (msg[0] == 0)
            snprintf(msg, MSG_CAP, "repair failed");
    } else {
        *after = check_output(jb, out);
        if (tmp >= 0 && !copy_out(tmp, 1)) {
            code = 1;
            snprintf(msg, MSG_CAP, "write error on standard output: %s", strerror(errno));
        }
    }
    if (tmp >= 0)
        close(tmp);
    return code;
}

/* Check or repair file i into a. A file that cannot be read as a file
 * (missing, unreadable, a folder) has no report, only the reason. */
static void work_one(const job *jb, size_t i, answer *a)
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
    char *msg = a->msg;
    msg[0] = 0;
    a->skipped = 0;
    a->report = NULL;
    a->after = NULL;
    quarvel_init(); /* clears the error text, so what follows is this file's */
    if (problem) {
        a->code = jb->cmd == CMD_CHECK ? 2 : 1;
        say_problem(msg, problem, opened);
    } else if (jb->cmd == CMD_CHECK) {
        a->report = xstrdup(quarvel_check(in));
        a->code = check_code(a->report);
        if (a->code == 2)
            explain_failure(msg, quarvel_last_error(), 0, name, in, NULL, NULL);
        if (a->code == 2 && msg[0] == 0)
            snprintf(msg, MSG_CAP, "%s", strcmp(a->report, failure_reports[2]) == 0 ? "empty file" : "could not be read");
        /* Gone between the look above and the check: still no report. */
        if (strcmp(a->report, failure_reports[1]) == 0)
            a->report[0] = 0;
    } else {
        if (jb->json || jb->verbose || jb->skip_valid)
            a->report = xstrdup(quarvel_check(in));
        if (jb->skip_valid && check_code(a->report) == 0) {
            a->code = 0;
            a->skipped = 1;
        } else {
            a->code = fix_one(jb, i, in, msg, &a->after);
        }
    }
    if (!a->report)
        a->report = xstrdup("");
    if (!a->after)
        a->after = xstrdup("");
    if (spool >= 0)
        close(spool);
}

/* Work on file i in a worker and send the answer to the parent over fd. */
static void run_one(const job *jb, size_t i, int fd)
{
    static answer a; /* the message buffer is large for a worker's stack */
    work_one(jb, i, &a);
    answer_head h;
    memset(&h, 0, sizeof h);
    h.index = i;
    h.code = a.code;
    h.skipped = (uint32_t)a.skipped;
    h.report_len = (uint32_t)strnlen(a.report, REPORT_CAP);
    h.error_len = (uint32_t)strnlen(a.msg, MSG_CAP);
    h.after_len = (uint32_t)strnlen(a.after, REPORT_CAP);
    int sent = write_full(fd, &h, sizeof h) && write_full(fd, a.report, h.report_len) &&
               write_full(fd, a.msg, h.error_len) && write_full(fd, a.after, h.after_len);
    free(a.report);
    free(a.after);
    if (!sent)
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
    progress_clear(pg);
    print_result(jb, i, r);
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
        r->after = xstrdup("");
        r->error = describe_death(status);
        r->code = jb->cmd == CMD_CHECK ? 2 : 1;
        r->done = 1;
        (*ndone)++;
        w[k].current = -1;
    }
}

int run_all(const job *jb, int jobs, result *res)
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
        static answer a;
        work_one(jb, 0, &a);
        res[0].code = a.code;
        res[0].skipped = a.skipped;
        res[0].report = a.report;
        res[0].after = a.after;
        res[0].error = xstrdup(a.msg);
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
    tally t;
    memset(&t, 0, sizeof t);

    for (;;) {
        /* Print what is finished, in input order. */
        while (next_emit < n && res[next_emit].done) {
            result *r = &res[next_emit];
            emit(jb, next_emit, r, &pg);
            if (jb->summary)
                tally_add(&t, jb, r);
            if (r->code > worst)
                worst = r->code;
            free(r->report);
            free(r->error);
            free(r->after);
            r->report = r->error = r->after = NULL;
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
                res[i].after = xstrdup("");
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
            char *report = NULL, *error = NULL, *after = NULL;
            int ok = read_full(w[k].fd, &h, sizeof h) && h.index == (uint64_t)w[k].current &&
                     h.report_len <= REPORT_CAP && h.error_len <= MSG_CAP && h.after_len <= REPORT_CAP;
            if (ok) {
                report = xrealloc(NULL, (size_t)h.report_len + 1);
                error = xrealloc(NULL, (size_t)h.error_len + 1);
                after = xrealloc(NULL, (size_t)h.after_len + 1);
                ok = read_full(w[k].fd, report, h.report_len) && read_full(w[k].fd, error, h.error_len) &&
                     read_full(w[k].fd, after, h.after_len);
            }
            if (!ok) {
                free(report);
                free(error);
                free(after);
                retire(jb, w, k, res, &ndone);
                continue;
            }
            report[h.report_len] = 0;
            error[h.error_len] = 0;
            after[h.after_len] = 0;
            result *r = &res[h.index];
            r->report = report;
            r->error = error;
            r->after = after;
            r->skipped = (int)h.skipped;
            r->code = h.code;
            r->done = 1;
            ndone++;
            w[k].current = -1;
        }
    }
    progress_clear(&pg);
    if (jb->summary)
        tally_print(&t, jb, stderr);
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

