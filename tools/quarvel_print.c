/* What the quarvel program prints for each file, and the summary of a run.
 *
 * check prints the report line itself for one file and a JSON line per
 * file otherwise; fix --json prints a JSON line per file with the reports
 * of the input and of the repair; fix -v tells on standard error, in one
 * line per file, what was wrong, the objects and pages before and after,
 * and where the repair went. The summary counts files by outcome and each
 * issue kind or failure message, numbers in the texts folded to N, so that
 * "dangling ref 12" and "dangling ref 40" are one kind.
 *
 * Reports are the library's JSON text: issue texts are quoted strings in
 * which only '"' and '\' are escaped, and the counts follow the issue
 * list, so a few string searches read them.
 */
#define _GNU_SOURCE
#include "quarvel_print.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quarvel_files.h"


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

/* ---- reading a report ------------------------------------------------ */

/* The next issue text of the report from *pos (start at 0), unescaped into
 * buf (cap bytes, cut to fit); 0 when there is none left. */
static int next_issue(const char *report, size_t *pos, char *buf, size_t cap)
{
    static const char open[] = "\"issues\":[";
    if (*pos == 0) {
        const char *s = strstr(report, open);
        if (!s)
            return 0;
        *pos = (size_t)(s - report) + sizeof open - 1;
    }
    const char *p = report + *pos;
    if (*p == ',')
        p++;
    if (*p != '"')
        return 0;
    p++;
    size_t n = 0;
    while (*p && *p != '"') {
        if (*p == '\\' && p[1])
            p++;
        if (n + 1 < cap)
            buf[n++] = *p;
        p++;
    }
    buf[n] = 0;
    if (*p != '"')
        return 0;
    *pos = (size_t)(p + 1 - report);
    return 1;
}

/* The object and page counts of a report; 0 when it has none. */
static int report_counts(const char *report, long *objects, long *pages)
{
    static const char key[] = "],\"objects\":";
    const char *last = NULL;
    for (const char *s = strstr(report, key); s; s = strstr(s + 1, key))
        last = s;
    return last && sscanf(last + sizeof key - 1, "%ld,\"pages\":%ld", objects, pages) == 2;
}

static int report_valid(const char *report) { return strncmp(report, "{\"valid\":true,", 14) == 0; }

/* ---- one result ------------------------------------------------------ */

static void print_check(const job *jb, const char *path, const result *r)
{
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
}

/* {"file":IN,"output":OUT,"written":true,"before":REPORT,"after":REPORT},
 * {"file":IN,"written":false,"valid":true,"before":REPORT} for a file left
 * as valid, {"file":IN,"written":false,"error":MESSAGE} for a failure. */
static void print_fix_json(const char *path, const char *out, const result *r)
{
    fputs("{\"file\":", stdout);
    json_string(stdout, path);
    if (r->code != 0) {
        fputs(",\"written\":false,\"error\":", stdout);
        json_string(stdout, r->error);
    } else if (r->skipped) {
        fputs(",\"written\":false,\"valid\":true,\"before\":", stdout);
        fputs(r->report[0] ? r->report : "null", stdout);
    } else {
        fputs(",\"output\":", stdout);
        json_string(stdout, out);
        fputs(",\"written\":true,\"before\":", stdout);
        fputs(r->report[0] ? r->report : "null", stdout);
        fputs(",\"after\":", stdout);
        fputs(r->after[0] ? r->after : "null", stdout);
    }
    fputs("}\n", stdout);
    fflush(stdout);
}

static void print_counts(FILE *f, const char *report)
{
    long objects, pages;
    if (report_counts(report, &objects, &pages))
        fprintf(f, "%ld object%s, %ld page%s", objects, objects == 1 ? "" : "s", pages, pages == 1 ? "" : "s");
    else
        fputs("no report", f);
}

/* "bad.pdf: broken xref, missing /Root; 5 objects, 1 page in; 4 objects,
 * 1 page out; written to out.pdf" */
static void print_fix_verbose(const char *path, const char *out, const result *r)
{
    fprintf(stderr, "%s: ", path);
    if (report_valid(r->report)) {
        fputs("valid", stderr);
    } else {
        char issue[512];
        size_t pos = 0;
        for (int k = 0; next_issue(r->report, &pos, issue, sizeof issue); k++)
            fprintf(stderr, "%s%s", k ? ", " : "", issue);
    }
    if (r->skipped) {
        fputs("; left as it is\n", stderr);
        return;
    }
    fputs("; ", stderr);
    print_counts(stderr, r->report);
    fputs(" in; ", stderr);
    print_counts(stderr, r->after);
    fprintf(stderr, " out; written to %s\n", strcmp(out, "-") == 0 ? "standard output" : out);
}

void print_result(const job *jb, size_t i, const result *r)
{
    const char *path = name_at(&jb->names, i);
    if (jb->cmd == CMD_CHECK) {
        print_check(jb, path, r);
        return;
    }
    if (jb->json)
        print_fix_json(path, jb->outputs[i], r);
    if (r->code != 0)
        fprintf(stderr, "%s: %s\n", path, r->error);
    else if (jb->verbose && !jb->json)
        print_fix_verbose(path, jb->outputs[i], r);
}

/* ---- the summary ----------------------------------------------------- */

enum { KINDS_FIRST_CAP = 64, KIND_TEXT_CAP = 1024 };

/* text with each run of digits that stands as a word of its own (between
 * characters that are not letters or digits) made "N": "obj 57 dict" ->
 * "obj N dict", while "f3.pdf" stays. Into out (KIND_TEXT_CAP bytes). */
static void fold_numbers(const char *text, char *out)
{
    size_t n = 0, i = 0, len = strlen(text);
    while (i < len && n + 2 < KIND_TEXT_CAP) {
        unsigned char c = (unsigned char)text[i];
        int word_start = i == 0 || !((text[i - 1] >= '0' && text[i - 1] <= '9') ||
                                     ((text[i - 1] | 0x20) >= 'a' && (text[i - 1] | 0x20) <= 'z'));
        if (c >= '0' && c <= '9' && word_start) {
            size_t j = i;
            while (j < len && text[j] >= '0' && text[j] <= '9')
                j++;
            int word_end = j == len || !(((text[j] | 0x20) >= 'a' && (text[j] | 0x20) <= 'z'));
            if (word_end) {
                out[n++] = 'N';
                i = j;
                continue;
            }
        }
        out[n++] = (char)c;
        i++;
    }
    out[n] = 0;
}

static uint64_t hash_text(const char *s)
{
    uint64_t h = 1469598103934665603u; /* FNV-1a */
    for (; *s; s++)
        h = (h ^ (unsigned char)*s) * 1099511628211u;
    return h;
}

static void count_kind(tally *t, const char *text)
{
    char folded[KIND_TEXT_CAP];
    fold_numbers(text, folded);
    if (2 * (t->used + 1) > t->cap) {
        size_t cap = t->cap ? t->cap * 2 : KINDS_FIRST_CAP;
        kind_count *k = xrealloc(NULL, cap * sizeof *k);
        memset(k, 0, cap * sizeof *k);
        for (size_t i = 0; i < t->cap; i++) {
            if (!t->kinds[i].text)
                continue;
            size_t j = hash_text(t->kinds[i].text) & (cap - 1);
            while (k[j].text)
                j = (j + 1) & (cap - 1);
            k[j] = t->kinds[i];
        }
        free(t->kinds);
        t->kinds = k;
        t->cap = cap;
    }
    size_t j = hash_text(folded) & (t->cap - 1);
    while (t->kinds[j].text && strcmp(t->kinds[j].text, folded) != 0)
        j = (j + 1) & (t->cap - 1);
    if (!t->kinds[j].text) {
        t->kinds[j].text = xstrdup(folded);
        t->used++;
    }
    t->kinds[j].count++;
}

void tally_add(tally *t, const job *jb, const result *r)
{
    if (jb->cmd == CMD_FIX) {
        if (r->code != 0) {
            t->refused++;
            count_kind(t, r->error);
        } else if (r->skipped) {
            t->skipped++;
        } else {
            t->written++;
        }
        return;
    }
    t->by_code[r->code >= 0 && r->code <= 2 ? r->code : 2]++;
    if (r->code != 1)
        return;
    /* Each kind once per file: the count is of the files that have it. */
    tally seen = {{0, 0, 0}, 0, 0, 0, NULL, 0, 0};
    char issue[KIND_TEXT_CAP];
    size_t pos = 0;
    while (next_issue(r->report, &pos, issue, sizeof issue)) {
        size_t before = seen.used;
        count_kind(&seen, issue);
        if (seen.used > before)
            count_kind(t, issue);
    }
    for (size_t i = 0; i < seen.cap; i++)
        free(seen.kinds[i].text);
    free(seen.kinds);
}

static int by_count(const void *a, const void *b)
{
    const kind_count *x = a, *y = b;
    if (x->count != y->count)
        return x->count > y->count ? -1 : 1;
    return strcmp(x->text, y->text);
}

void tally_print(tally *t, const job *jb, FILE *f)
{
    size_t n = 0;
    for (size_t i = 0; i < t->cap; i++)
        if (t->kinds[i].text)
            t->kinds[n++] = t->kinds[i];
    if (n)
        qsort(t->kinds, n, sizeof *t->kinds, by_count);
    if (jb->cmd == CMD_CHECK) {
        size_t files = t->by_code[0] + t->by_code[1] + t->by_code[2];
        fprintf(f, "quarvel: %zu file%s: %zu valid, %zu invalid, %zu unreadable\n", files, files == 1 ? "" : "s",
                t->by_code[0], t->by_code[1], t->by_code[2]);
        if (n)
            fputs("files  issue\n", f);
    } else {
        size_t files = t->written + t->skipped + t->refused;
        fprintf(f, "quarvel: %zu file%s: %zu written, %zu skipped as valid, %zu refused or failed\n", files,
                files == 1 ? "" : "s", t->written, t->skipped, t->refused);
        if (n)
            fputs("files  message\n", f);
    }
    for (size_t i = 0; i < n; i++) {
        fprintf(f, "%5zu  %s\n", t->kinds[i].count, t->kinds[i].text);
        free(t->kinds[i].text);
    }
    free(t->kinds);
    t->kinds = NULL;
    t->cap = t->used = 0;
    fflush(f);
}
