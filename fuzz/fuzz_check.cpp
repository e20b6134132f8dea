// quarvel_check on arbitrary file bytes: never crashes, never leaks, and
// always answers with one line of the fixed report layout:
//   {"valid":B,"issues":[S,...],"objects":N,"pages":N,"header":"H"}
// with issues only when not valid, at most 32 issue texts of at most 255
// characters (quote and backslash escaped, nothing else), and a header of
// at most 15 digits and points.
#include "fuzz_file.h"
#include "testing.h"
#include "check/check.h"
#include "quarvel.h"

static void fail(const char *what, const char *r)
{
    fprintf(stderr, "malformed report (%s): %s\n", what, r);
    abort();
}

static const char *expect(const char *p, const char *lit, const char *r)
{
    size_t n = strlen(lit);
    if (strncmp(p, lit, n) != 0)
        fail(lit, r);
    return p + n;
}

static const char *integer(const char *p, const char *r)
{
    if (*p == '-')
        p++;
    if (*p < '0' || *p > '9')
        fail("integer", r);
    int digits = 0;
    while (*p >= '0' && *p <= '9')
        p++, digits++;
    if (digits > 10)
        fail("32-bit integer", r);
    return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string in = fuzz_path("check.pdf");
    if (!fuzz_write(in, data, size))
        return 0;
    fuzz_choose_io(size);
    int64_t live = g_alloc_live;
    const char *r = quarvel_check(in.c_str());
    fuzz_expect_no_leak(live);
    // Empty only after an allocation or read failure, and there are none here.
    if (!r[0])
        fail("empty", r);
    if (strlen(r) >= MAX_JSON || strchr(r, '\n'))
        fail("one line", r);
    bool valid = strncmp(r, "{\"valid\":true,", 14) == 0;
    const char *p = expect(r, valid ? "{\"valid\":true,\"issues\":[" : "{\"valid\":false,\"issues\":[", r);
    int issues = 0;
    while (*p == '"') {
        p++;
        int chars = 0;
        while (*p != '"') {
            if (!*p)
                fail("unterminated issue", r);
            if (*p == '\\') {
                p++;
                if (*p != '"' && *p != '\\')
                    fail("escape", r);
            }
            p++, chars++;
        }
        p++;
        if (chars > 255)
            fail("issue length", r);
        issues++;
        if (*p != ',')
            break;
        p++;
        if (*p != '"')
            fail("comma before an issue", r);
    }
    if (issues > 32 || (valid && issues > 0))
        fail("issue count", r);
    p = expect(p, "],\"objects\":", r);
    p = integer(p, r);
    p = expect(p, ",\"pages\":", r);
    p = integer(p, r);
    p = expect(p, ",\"header\":\"", r);
    int h = 0;
    while ((*p >= '0' && *p <= '9') || *p == '.')
        p++, h++;
    if (h > 15)
        fail("header length", r);
    p = expect(p, "\"}", r);
    if (*p)
        fail("text after the report", r);
    return 0;
}
