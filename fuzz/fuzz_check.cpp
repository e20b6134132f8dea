// quarvel_check on arbitrary file bytes: never crashes, never leaks, always
// answers with a report of the fixed layout or the empty text.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string in = fuzz_path("check.pdf");
    if (!fuzz_write(in, data, size))
        return 0;
    int64_t live = g_alloc_live;
    const char *r = quarvel_check(in.c_str());
    fuzz_expect_no_leak(live);
    size_t n = strlen(r);
    if (n == 0)
        return 0;
    bool shape = (strncmp(r, "{\"valid\":true,\"issues\":[]", 25) == 0 ||
                  strncmp(r, "{\"valid\":false,\"issues\":[", 25) == 0) &&
                 r[n - 1] == '}' && n < MAX_JSON && !strchr(r, '\n');
    if (!shape) {
        fprintf(stderr, "malformed report: %s\n", r);
        abort();
    }
    return 0;
}
