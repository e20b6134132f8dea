/* What the printing (quarvel_print.c) offers the run (quarvel_run.c): the
 * lines of one result, on standard output and standard error, and the
 * summary table of a whole run. It calls nothing of the run or of the
 * command line. */
#ifndef QUARVEL_PRINT_H
#define QUARVEL_PRINT_H

#include <stddef.h>
#include <stdio.h>

#include "quarvel_run.h"

/* Print the result r of input i: its JSON line or report line on standard
 * output, its message (or, for a verbose repair, its account) on standard
 * error. */
void print_result(const job *jb, size_t i, const result *r);

/* The counts behind the summary table: files by outcome, and each issue
 * kind (check) or failure message (fix) with its count, numbers folded to
 * N. The kinds are a hash table of owned texts. */
typedef struct {
    char *text;
    size_t count;
} kind_count;
typedef struct {
    size_t by_code[3];        /* check: valid, invalid, unreadable */
    size_t written, skipped, refused;
    kind_count *kinds;
    size_t cap, used;
} tally;

void tally_add(tally *t, const job *jb, const result *r);
/* The table on f; the kinds are released. */
void tally_print(tally *t, const job *jb, FILE *f);

#endif
