/* byte_scan: the floor that a whole-file pass cannot beat on this machine.
 *
 *   byte_scan [-t] [-r N] IN [OUT]
 *
 * Reads IN whole into one heap buffer the way the library does (open, seek
 * to the end, one read), counts the "obj" keywords with word boundaries by
 * a memchr-driven search, and, when OUT is given, writes the buffer to OUT
 * in one call (the floor of a repair that copies its input). -t prints the
 * time of each step of the last run to stderr, and the median of a whole
 * run; -r N makes N runs in the process.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int is_word(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static int cmp_double(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* One run: 0 on success. steps[0..2] receive read, scan and write times. */
static int run(const char *in, const char *out, int64_t *count, double *steps)
{
    double t0 = now();
    FILE *f = fopen(in, "rb");
    if (!f) {
        perror(in);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *buf = malloc(size > 0 ? (size_t)size : 1);
    if (!buf || (size > 0 && fread(buf, 1, (size_t)size, f) != (size_t)size)) {
        fprintf(stderr, "byte_scan: cannot read %s\n", in);
        return 1;
    }
    fclose(f);
    double t1 = now();
    int64_t len = size, n = 0;
    for (int64_t p = 0; p + 3 <= len;) {
        const uint8_t *hit = memchr(buf + p, 'o', (size_t)(len - 2 - p));
        if (!hit)
            break;
        p = hit - buf;
        if (hit[1] == 'b' && hit[2] == 'j' && (p == 0 || !is_word(hit[-1])) &&
            (p + 3 == len || !is_word(hit[3])))
            n++;
        p++;
    }
    double t2 = now();
    if (out) {
        FILE *o = fopen(out, "wb");
        if (!o || fwrite(buf, 1, (size_t)len, o) != (size_t)len || fclose(o) != 0) {
            fprintf(stderr, "byte_scan: cannot write %s\n", out);
            return 1;
        }
    }
    double t3 = now();
    free(buf);
    *count = n;
    steps[0] = t1 - t0;
    steps[1] = t2 - t1;
    steps[2] = t3 - t2;
    return 0;
}

int main(int argc, char **argv)
{
    int timing = 0, reps = 1, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-t"))
            timing = 1;
        else if (!strcmp(argv[i], "-r") && i + 1 < argc)
            reps = atoi(argv[++i]);
        else
            break;
    }
    if (i >= argc || argc - i > 2 || reps < 1 || reps > 1000) {
        fprintf(stderr, "usage: byte_scan [-t] [-r N] IN [OUT]\n");
        return 2;
    }
    const char *out = argc - i == 2 ? argv[i + 1] : NULL;
    double *t = calloc((size_t)reps, sizeof *t), steps[3] = {0, 0, 0};
    int64_t count = 0;
    if (!t)
        return 1;
    for (int k = 0; k < reps; k++) {
        if (run(argv[i], out, &count, steps))
            return 1;
        t[k] = steps[0] + steps[1] + steps[2];
    }
    printf("%lld\n", (long long)count);
    if (timing) {
        qsort(t, (size_t)reps, sizeof *t, cmp_double);
        fprintf(stderr, "byte_scan: read %.4f s scan %.4f s write %.4f s; median %.6f s over %d\n", steps[0],
                steps[1], steps[2], t[reps / 2], reps);
    }
    free(t);
    return 0;
}
