/* qv_phases: time each discovery phase of the library on one file, then the
 * whole check and the whole repair, in one process.
 *
 *   qv_phases [-r N] [--no-fix] [--no-check] FILE [OUT]
 *
 * Each figure is the median over N runs (default 1). The repair writes OUT,
 * or /dev/null when OUT is not given. The repair's time after discovery is
 * the whole repair less the discovery phases measured here: selection,
 * root resolution, prune, salvage and the writer together.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "quarvel.h"
#include "table.h"
#include "discover/discover.h"

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char **argv)
{
    int reps = 1, do_fix_run = 1, do_check_run = 1, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-r") && i + 1 < argc)
            reps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--no-fix"))
            do_fix_run = 0;
        else if (!strcmp(argv[i], "--no-check"))
            do_check_run = 0;
        else
            break;
    }
    if (i >= argc || reps < 1) {
        fprintf(stderr, "usage: qv_phases [-r N] [--no-fix] [--no-check] FILE [OUT]\n");
        return 2;
    }
    const char *path = argv[i];
    const char *out = i + 1 < argc ? argv[i + 1] : "/dev/null";

    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *buf = (uint8_t *)malloc(size > 0 ? (size_t)size : 1);
    if (!buf || (size > 0 && fread(buf, 1, (size_t)size, f) != (size_t)size)) {
        fprintf(stderr, "qv_phases: cannot read %s\n", path);
        return 1;
    }
    fclose(f);
    int64_t len = size;

    /* Each phase is printed as soon as it ends, so that a run stopped by
     * a time limit still shows how far it got. */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("file %s: %lld bytes\n", path, (long long)len);
    const char *names[] = {"parse_xref", "scan_pass1", "scan_pass2", "rescue+pass2", "extract_objstm"};
    std::vector<double> t[5], tcheck, tfix;
    for (int r = 0; r < reps; r++) {
        xref_info x;
        objvec tab;
        memset(&x, 0, sizeof x);
        memset(&tab, 0, sizeof tab);
        int64_t count[5];
        double a = now();
        parse_xref(buf, len, &x);
        double b = now();
        count[0] = x.xref_size;
        if (r == 0)
            printf("  %-16s %9.4f s  xref entries %lld\n", names[0], b - a, (long long)count[0]);
        scan_pass1(buf, len, &tab, &x);
        double c = now();
        if (r == 0)
            printf("  %-16s %9.4f s  records %d\n", names[1], c - b, tab.count);
        scan_pass2(buf, len, &tab, 0, tab.count);
        double d = now();
        if (r == 0)
            printf("  %-16s %9.4f s\n", names[2], d - c);
        if (x.xref_ok && x.xref_size > 0) {
            int32_t from = tab.count;
            rescue_xref_objects(buf, len, &x, &tab);
            scan_pass2(buf, len, &tab, from, tab.count);
        }
        double e = now();
        if (r == 0)
            printf("  %-16s %9.4f s  records %d\n", names[3], e - d, tab.count);
        extract_all_objstm(buf, len, &tab);
        double g = now();
        if (r == 0)
            printf("  %-16s %9.4f s  records %d\n", names[4], g - e, tab.count);
        t[0].push_back(b - a);
        t[1].push_back(c - b);
        t[2].push_back(d - c);
        t[3].push_back(e - d);
        t[4].push_back(g - e);
        objvec_release(&tab);
        xref_release(&x);
    }
    double disc = 0;
    if (reps > 1)
        printf("median of %d:\n", reps);
    for (int k = 0; k < 5; k++) {
        double m = median(t[k]);
        disc += m;
        if (reps > 1)
            printf("  %-16s %9.4f s\n", names[k], m);
    }
    printf("  %-16s %9.4f s\n", "discovery", disc);
    free(buf);

    if (do_check_run) {
        const char *rep = "";
        for (int r = 0; r < reps; r++) {
            double a = now();
            rep = quarvel_check(path);
            tcheck.push_back(now() - a);
        }
        double m = median(tcheck);
        printf("  %-16s %9.4f s  (after discovery %.4f s)\n", "check", m, m - disc);
        printf("  report %.300s\n", rep);
    }
    if (do_fix_run) {
        quarvel_init();
        int ok = 0;
        for (int r = 0; r < reps; r++) {
            double a = now();
            ok = quarvel_fix(path, out);
            tfix.push_back(now() - a);
        }
        double m = median(tfix);
        printf("  %-16s %9.4f s  (after discovery %.4f s) %s %s\n", "fix", m, m - disc, ok ? "ok" : "failed:",
               ok ? "" : quarvel_last_error());
        quarvel_cleanup();
    }
    return 0;
}
