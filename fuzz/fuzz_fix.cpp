// quarvel_fix on arbitrary file bytes: never crashes or leaks; it either
// writes a file that starts like a PDF 1.4 file and ends with %%EOF, or
// fails with a message and writes nothing.
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string in = fuzz_path("fix-in.pdf");
    static std::string out = fuzz_path("fix-out.pdf");
    if (!fuzz_write(in, data, size))
        return 0;
    unlink(out.c_str());
    quarvel_init();
    int64_t live = g_alloc_live;
    int ok = quarvel_fix(in.c_str(), out.c_str());
    fuzz_expect_no_leak(live);
    bool exists = access(out.c_str(), F_OK) == 0;
    if (ok) {
        if (quarvel_last_error()[0] || !exists) {
            fprintf(stderr, "success with error text '%s' or without a file\n", quarvel_last_error());
            abort();
        }
        FILE *f = fopen(out.c_str(), "rb");
        char head[9] = {0};
        size_t got = fread(head, 1, 8, f);
        fseek(f, -6, SEEK_END);
        char tail[7] = {0};
        size_t got2 = fread(tail, 1, 6, f);
        fclose(f);
        if (got != 8 || memcmp(head, "%PDF-1.4", 8) != 0 || got2 != 6 || memcmp(tail, "%%EOF\n", 6) != 0) {
            fprintf(stderr, "written file is not a complete PDF 1.4 file\n");
            abort();
        }
    } else if (!quarvel_last_error()[0] || exists) {
        fprintf(stderr, "failure without a message, or with an output file\n");
        abort();
    }
    unlink(out.c_str());
    return 0;
}
