/* What the run (quarvel_run.c) offers the command line (quarvel.c): the
 * command line settles a job, the list of inputs and, for a repair, their
 * outputs; run_all works on every input, on worker processes, and prints
 * the results in input order. */
#ifndef QUARVEL_RUN_H
#define QUARVEL_RUN_H

#include <stddef.h>

enum { CMD_CHECK, CMD_FIX };
enum { FIX_PAIR, FIX_IN_PLACE, FIX_TO_DIR };

/* All names live in one buffer, each NUL-terminated; off[i] is where name i
 * starts. Offsets rather than pointers, because the buffer moves as it grows;
 * a million names cost one allocation of their text and one of offsets. */
typedef struct {
    char *buf;
    size_t len, cap;
    size_t *off;
    size_t n, ncap;
} namelist;

static inline const char *name_at(const namelist *l, size_t i) { return l->buf + l->off[i]; }

typedef struct {
    int cmd;
    int fix_mode;
    int json;        /* JSON lines */
    int verbose;     /* fix: a line on standard error for each file */
    int skip_valid;  /* fix: leave the files that check as valid */
    int summary;     /* the table of outcomes at the end */
    const char *out_dir;
    const char *pair_out;
    namelist names;
    char **outputs;  /* fix: the output name of each input */
    const char **lib_in;  /* NULL, or per input the path the library reads
                             instead of the name (standard input's copy) */
} job;

/* The outcome of one input: its exit code, the report ("" when there is
 * none; for a repair, the input's, when the job asks for it), the report
 * of the written repair ("" when there is none) and the failure message,
 * all owned by the record; skipped is set for a repair left undone because
 * the input is valid. */
typedef struct {
    char *report;
    char *after;
    char *error;
    int code;
    int skipped;
    int done;
} result;

/* Work on every input of jb whose result is not done yet, on up to jobs
 * worker processes (none for a single file), and print each result in input
 * order; the worst exit code of all. */
int run_all(const job *jb, int jobs, result *res);

#endif
