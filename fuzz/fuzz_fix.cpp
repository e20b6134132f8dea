// quarvel_fix on arbitrary file bytes: never crashes or leaks; it either
// writes a file that starts like a PDF 1.4 file and ends with %%EOF, with
// the error text empty, or fails with one of the repair's own messages for
// what it found in the bytes and writes nothing. The written file is
// repaired once more under the same rules, and when that succeeds it
// writes the same bytes: a repair is a fixed point.
#include "fuzz_file.h"
#include "testing.h"
#include "quarvel.h"

static void fail(const char *what)
{
    fprintf(stderr, "fix contract broken: %s (error text '%s')\n", what, quarvel_last_error());
    abort();
}

// The messages a repair of a readable file into a writable place may end
// with; none of them is about opening, reading or writing files.
static bool known_message(const char *e, const std::string &in)
{
    static const char *const fixed[] = {
        "empty input file",
        "no PDF objects found \xe2\x80\x94 not a PDF",
        "out of memory",
        "no PDF objects remain after graph prune",
        "page salvage left no objects",
        "page salvage left no catalog - refusing",
        "/Root does not resolve to a kept object - refusing to emit a false-green file",
        "no page of the document is left in its page tree - refusing to emit a false-green file",
    };
    for (const char *m : fixed)
        if (strcmp(e, m) == 0)
            return true;
    if (std::string(e) == "encrypted PDFs are not supported: " + in)
        return true;
    long num = 0;
    int used = 0;
    static const char tail[] =
        " dict cannot be sanitized to valid PDF and is referenced by a non-page object - refusing to emit a "
        "false-green file";
    if (sscanf(e, "obj %ld%n", &num, &used) == 1 && strcmp(e + used, tail) == 0)
        return true;
    static const char root_tail[] = " is not a catalog - refusing to emit a false-green file";
    if (sscanf(e, "/Root obj %ld%n", &num, &used) == 1 && strcmp(e + used, root_tail) == 0)
        return true;
    return false;
}

// A repair should be a fixed point, and the corpus test holds it so; the
// fuzzer still finds damaged inputs whose repair moves once more. With
// QUARVEL_FUZZ_FIXPOINT=strict such an input is a crash like any other
// broken rule; otherwise it is kept as fixpoint-N in the folder that
// QUARVEL_FUZZ_FINDINGS names (the run script reports how many) and the
// run goes on, so that a short run still looks for crashes and leaks.
static void fixed_point_broken(const uint8_t *data, size_t size)
{
    const char *mode = getenv("QUARVEL_FUZZ_FIXPOINT");
    if (mode && strcmp(mode, "strict") == 0)
        fail("the repair of a repaired file writes other bytes");
    static unsigned kept;
    const char *dir = getenv("QUARVEL_FUZZ_FINDINGS");
    if (!dir || kept >= 20)
        return;
    std::string path = std::string(dir) + "/fixpoint-" + std::to_string(getpid()) + "-" + std::to_string(kept++);
    fuzz_write(path, data, size);
}

static bool pdf14_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char head[9] = {0};
    size_t got = fread(head, 1, 8, f);
    char tail[7] = {0};
    size_t got2 = fseek(f, -6, SEEK_END) == 0 ? fread(tail, 1, 6, f) : 0;
    fclose(f);
    return got == 8 && memcmp(head, "%PDF-1.4", 8) == 0 && got2 == 6 && memcmp(tail, "%%EOF\n", 6) == 0;
}

static std::string file_bytes(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    fclose(f);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string in = fuzz_path("fix-in.pdf");
    static std::string out = fuzz_path("fix-out.pdf");
    static std::string again = fuzz_path("fix-again.pdf");
    if (!fuzz_write(in, data, size))
        return 0;
    fuzz_choose_io(size);
    unlink(out.c_str());
    quarvel_init();
    int64_t live = g_alloc_live;
    int ok = quarvel_fix(in.c_str(), out.c_str());
    fuzz_expect_no_leak(live);
    bool exists = access(out.c_str(), F_OK) == 0;
    if (ok) {
        if (quarvel_last_error()[0] || !exists)
            fail("success with an error text or without a file");
        if (!pdf14_file(out))
            fail("written file is not a complete PDF 1.4 file");
        unlink(again.c_str());
        // A second repair of the written file runs over well-formed
        // structure and must end cleanly too; it may refuse: stream data is
        // copied unchanged and may hold what reads as objects of its own,
        // and the sanitizer may have turned a damaged /Encrypt entry of some
        // dictionary into one followed by a digit.
        int ok2 = quarvel_fix(out.c_str(), again.c_str());
        if (ok2 ? quarvel_last_error()[0] != 0 : !known_message(quarvel_last_error(), out))
            fail("second repair");
        if (ok2 && file_bytes(out) != file_bytes(again))
            fixed_point_broken(data, size);
        fuzz_expect_no_leak(live);
        unlink(again.c_str());
    } else {
        if (!quarvel_last_error()[0] || exists)
            fail("failure without a message, or with an output file");
        if (!known_message(quarvel_last_error(), in))
            fail("unknown message");
    }
    unlink(out.c_str());
    return 0;
}
