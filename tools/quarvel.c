/* quarvel: the command-line front end of the library.
 *
 *   quarvel check FILE...           report on each file
 *   quarvel fix IN OUT              write a repaired copy
 *   quarvel fix --in-place FILE...  repair files where they stand
 *   quarvel fix -o DIR FILE...      repaired copies into DIR, same base names
 *
 * "-" is standard input as IN or FILE and standard output as OUT.
 *
 * This file reads the command line and the name lists, names the output
 * of each repair and refuses those that would replace an input or another
 * output; quarvel_run.c does the work, quarvel_files.c the dealings with
 * files. Neither calls back into this file. The library is reached through
 * the run only.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarvel_files.h"
#include "quarvel_run.h"

#ifndef QUARVEL_VERSION
#define QUARVEL_VERSION "unknown"
#endif

enum { MAX_JOBS = 1024 }; /* more workers than this buys nothing */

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
    "  --json         check: JSON lines even for a single file; fix: a JSON line\n"
    "                 per file with the reports of the input and of the repair\n"
    "  --summary      at the end, on standard error: files by outcome, and each\n"
    "                 issue kind (check) or failure message (fix) with its count\n"
    "  --in-place     fix: replace each file by its repaired copy\n"
    "  -o, --output-dir DIR\n"
    "                 fix: write each repaired copy to DIR under its base name\n"
    "  --skip-valid   fix, with --in-place or -o: leave the files that check as\n"
    "                 valid as they are (the way to repair a folder)\n"
    "  -v, --verbose  fix: a line per file on standard error: what was wrong,\n"
    "                 objects and pages before and after, where the repair went\n"
    "  -h, --help     this text\n"
    "  --version      the program's version\n"
    "\n"
    "exit status: check: 0 all valid, 1 some file not valid, 2 some file could\n"
    "not be read; fix: 0 all written (or valid, with --skip-valid), 1 some\n"
    "repair refused or failed; 2 wrong usage, an empty --files-from list, or\n"
    "-o names no folder.\n";

/* A usage error is one line and a pointer to the help, as other tools do:
 * the whole help would bury the line that matters. */
static void usage_error(const char *fmt, const char *arg)
{
    fputs("quarvel: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\nTry 'quarvel --help'.\n", stderr);
    exit(2);
}

/* ---- the list of input names ------------------------------------------ */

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

/* Indices into the names ctx, by name, then by index. */
static int cmp_by_name(const void *a, const void *b, void *ctx)
{
    const char **names = ctx;
    size_t x = *(const size_t *)a, y = *(const size_t *)b;
    int c = strcmp(names[x], names[y]);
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
    r->after = xstrdup("");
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
    qsort_r(order, n, sizeof *order, cmp_by_name, bases);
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

/* OUT is where standard output goes: "-", or a name of the same pipe or
 * file (/dev/stdout, /dev/fd/1). A terminal or /dev/null on both sides is
 * no clash. */
static int names_standard_output(const char *out)
{
    struct stat a, b;
    if (strcmp(out, "-") == 0)
        return 1;
    return stat(out, &a) == 0 && fstat(1, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           !S_ISCHR(a.st_mode);
}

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
    /* Descriptors 0 to 2 are kept taken where the caller closed one, so
     * that no file opened later becomes standard output by chance (the
     * repair copied to standard output would then read and write one
     * file). /dev/null opened for reading only: writes there still fail as
     * they would on the closed descriptor. */
    int spare;
    do
        spare = open("/dev/null", O_RDONLY | O_NOCTTY);
    while (spare >= 0 && spare <= 2);
    if (spare > 2)
        close(spare);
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
            jb.json = 1;
        } else if (strcmp(a, "--summary") == 0) {
            jb.summary = 1;
        } else if (strcmp(a, "-v") == 0 || strcmp(a, "--verbose") == 0) {
            if (jb.cmd != CMD_FIX)
                usage_error("%s is an option of 'quarvel fix', not of check", a);
            jb.verbose = 1;
        } else if (strcmp(a, "--skip-valid") == 0) {
            if (jb.cmd != CMD_FIX)
                usage_error("%s", "--skip-valid is an option of 'quarvel fix', not of check");
            jb.skip_valid = 1;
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
    /* A list that names nothing is a wrong list as often as a search that
     * found nothing: as with no files on the command line, nothing is done
     * and the status says so. */
    if (nlists > 0 && named == 0 && jb.names.n == 0)
        usage_error("%s", "no input files: the --files-from list names none");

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
            if (jb.skip_valid)
                usage_error("%s", "--skip-valid needs --in-place or -o DIR: a copy to OUT is what was asked");
            jb.fix_mode = FIX_PAIR;
            jb.pair_out = name_at(&jb.names, 1);
            if (jb.json && names_standard_output(jb.pair_out))
                usage_error("%s", "--json needs standard output for its lines: the repair cannot go there too");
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
