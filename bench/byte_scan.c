/* byte_scan: the floor that a whole-file pass cannot beat on this machine.
 *
 *   byte_scan [-t] IN [OUT]
 *
 * Reads IN whole into one heap buffer the way the library does (open, seek
 * to the end, one read), counts the "obj" keywords with word boundaries by
 * a memchr-driven search, and, when OUT is given, writes the buffer to OUT
 * in one call (the floor of a repair that copies its input). -t prints the
 * time of each step to stderr.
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

int main(int argc, char **argv)
{
    int timing = 0, i = 1;
    if (i < argc && !strcmp(argv[i], "-t")) {
        timing = 1;
        i++;
    }
    if (i >= argc || argc - i > 2) {
        fprintf(stderr, "usage: byte_scan [-t] IN [OUT]\n");
        return 2;
    }
    double t0 = now();
    FILE *f = fopen(argv[i], "rb");
    if (!f) {
        perror(argv[i]);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *buf = malloc(size > 0 ? (size_t)size : 1);
    if (!buf || (size > 0 && fread(buf, 1, (size_t)size, f) != (size_t)size)) {
        fprintf(stderr, "byte_scan: cannot read %s\n", argv[i]);
        return 1;
    }
    fclose(f);
    double t1 = now();
    int64_t len = size, count = 0;
    for (int64_t p = 0; p + 3 <= len;) {
        const uint8_t *hit = memchr(buf + p, 'o', (size_t)(len - 2 - p));
        if (!hit)
            break;
        p = hit - buf;
        if (hit[1] == 'b' && hit[2] == 'j' && (p == 0 || !is_word(hit[-1])) &&
            (p + 3 == len || !is_word(hit[3])))
            count++;
        p++;
    }
    double t2 = now();
    if (argc - i == 2) {
        FILE *o = fopen(argv[i + 1], "wb");
        if (!o || fwrite(buf, 1, (size_t)len, o) != (size_t)len || fclose(o) != 0) {
            fprintf(stderr, "byte_scan: cannot write %s\n", argv[i + 1]);
            return 1;
        }
    }
    double t3 = now();
    printf("%lld\n", (long long)count);
    if (timing)
        fprintf(stderr, "byte_scan: read %.3f s scan %.3f s (%.2f GB/s) write %.3f s\n", t1 - t0, t2 - t1,
                (double)len / (t2 - t1 > 0 ? t2 - t1 : 1e-9) * 1e-9, t3 - t2);
    free(buf);
    return 0;
}
