/* qv_run: run one library call as a whole process, for the timing scripts.
 *
 *   qv_run [-r N] [-t] [-q] check FILE
 *   qv_run [-r N] [-t] fix IN OUT
 *
 * -r N repeats the call N times in the process, -t prints the median and
 * the smallest time of one call to stderr, -q keeps the JSON report of a
 * check off stdout. Exit status 0 when the call succeeded (a repair wrote
 * its file, a check returned a report), 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quarvel.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static int usage(void)
{
    fprintf(stderr, "usage: qv_run [-r N] [-t] [-q] check FILE | fix IN OUT\n");
    return 2;
}

int main(int argc, char **argv)
{
    int reps = 1, timing = 0, quiet = 0, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-r") && i + 1 < argc)
            reps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-t"))
            timing = 1;
        else if (!strcmp(argv[i], "-q"))
            quiet = 1;
        else
            return usage();
    }
    if (reps < 1 || reps > 1000 || i >= argc)
        return usage();
    const char *op = argv[i];
    int fix = !strcmp(op, "fix");
    if (fix ? i + 3 != argc : strcmp(op, "check") || i + 2 != argc)
        return usage();
    double *t = (double *)calloc((size_t)reps, sizeof *t);
    if (!t)
        return 1;
    int ok = 1;
    const char *report = "";
    if (fix)
        quarvel_init();
    for (int k = 0; k < reps; k++) {
        double t0 = now();
        if (fix)
            ok = quarvel_fix(argv[i + 1], argv[i + 2]);
        else
            ok = (report = quarvel_check(argv[i + 1]))[0] != 0;
        t[k] = now() - t0;
    }
    if (!fix && !quiet)
        printf("%s\n", report);
    if (!ok)
        fprintf(stderr, "qv_run: %s failed: %s\n", op, quarvel_last_error());
    if (timing) {
        qsort(t, (size_t)reps, sizeof *t, cmp_double);
        fprintf(stderr, "qv_run: %s median %.6f s min %.6f s over %d\n", op, t[reps / 2], t[0], reps);
    }
    if (fix)
        quarvel_cleanup();
    free(t);
    return ok ? 0 : 1;
}
