// quarvel_fix on arbitrary file bytes: never crashes or leaks; it either
// writes a file that starts like a PDF 1.4 file and ends with %%EOF, with
// the error text empty, or fails with one of the repair's own messages for
// what it found in the bytes and writes nothing. A written file must hold
// up: its cross-reference entries name headers of the same number and
// generation, every generation in 0..65535, and every stream has a
// /Length. It is checked, then repaired once more under the same rules,
// and when that succeeds it writes the same bytes: a repair is a fixed
// point (see fixed_point_broken for what of that is a crash yet). Each
// other broken rule is a crash.
#include <map>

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

// The cross-reference section the writer ends the file with: subsections of
// "N G n" and "0 65535 f" entries. Each used entry must lead to "N G obj"
// with its own number and generation, G in 0..65535; an object whose
// dictionary is followed by the stream keyword must have /Length in it.
// The reason of the first fault, or null.
static const char *output_fault(const std::string &o)
{
    size_t sx = o.rfind("startxref ");
    if (sx == std::string::npos)
        return "no startxref";
    size_t x = strtoull(o.c_str() + sx + 10, nullptr, 10);
    if (x >= o.size() || o.compare(x, 5, "xref\n") != 0)
        return "startxref does not lead to the section";
    const char *p = o.c_str() + x + 5;
    while (strncmp(p, "trailer", 7) != 0) {
        char *e;
        long long first = strtoll(p, &e, 10), count = strtoll(e, &e, 10);
        if (*e != '\n' || first < 0 || count < 1)
            return "a subsection line does not read";
        p = e + 1;
        for (long long n = first; n < first + count; n++, p += 20) {
            if ((size_t)(p - o.c_str()) + 20 > o.size())
                return "the section runs past the end";
            if (p[17] == 'f')
                continue;
            long long off = strtoll(p, nullptr, 10), gen = strtoll(p + 11, nullptr, 10);
            if (p[17] != 'n' || off < 0 || (size_t)off >= o.size())
                return "an entry does not read";
            if (gen > 65535)
                return "a generation outside 0..65535";
            std::string head = std::to_string(n) + " " + std::to_string(gen) + " obj\n";
            if (o.compare((size_t)off, head.size(), head) != 0)
                return "an entry names no header of its number and generation";
            size_t body = (size_t)off + head.size();
            if (o.compare(body, 2, "<<") != 0)
                continue;  // no dictionary, so no stream
            size_t end = o.find("endobj", body), stm = o.find(">>stream\n", body);
            if (stm == std::string::npos || stm > end)
                stm = o.find(">>\nstream\n", body);
            if (stm != std::string::npos && stm < end && o.substr(body, stm - body).find("/Length") == std::string::npos)
                return "a stream without /Length";
        }
    }
    return nullptr;
}

// Each written object's text, from after its header to its "endobj", by
// number, as the cross-reference section names them.
static std::map<long long, std::string> written_objects(const std::string &o)
{
    std::map<long long, std::string> m;
    size_t sx = o.rfind("startxref ");
    if (sx == std::string::npos)
        return m;
    size_t x = strtoull(o.c_str() + sx + 10, nullptr, 10);
    if (x >= o.size())
        return m;
    const char *p = o.c_str() + x + 5;
    while ((size_t)(p - o.c_str()) < o.size() && strncmp(p, "trailer", 7) != 0) {
        char *e;
        long long first = strtoll(p, &e, 10), count = strtoll(e, &e, 10);
        if (*e != '\n' || count < 1)
            break;
        p = e + 1;
        for (long long n = first; n < first + count && (size_t)(p - o.c_str()) + 20 <= o.size(); n++, p += 20) {
            if (p[17] != 'n')
                continue;
            size_t off = strtoull(p, nullptr, 10);
            size_t body = o.find(" obj\n", off);
            size_t end = body == std::string::npos ? body : o.find("endobj", body);
            if (end != std::string::npos)
                m[n] = o.substr(body + 5, end - body - 5);
        }
    }
    return m;
}

static std::string without_space(const std::string &t)
{
    std::string r;
    for (char c : t)
        if (!strchr(" \t\r\n\f", c) && c != 0)
            r += c;
    return r;
}

// A repair whose repair writes other bytes. Every move (an object whose
// text only loses or gains white space, an object that the second prune
// drops, a text the sanitizer reads otherwise the second time, a page tree
// rebuilt again) is kept as fixpoint-N in the folder that
// QUARVEL_FUZZ_FINDINGS names for triage, and is fatal with
// QUARVEL_FUZZ_FIXPOINT=strict (or =space for the white-space moves
// alone, which the writer was made to leave out).
static void fixed_point_broken(const std::string &once, const std::string &twice, const uint8_t *data,
                               size_t size)
{
    const char *mode = getenv("QUARVEL_FUZZ_FIXPOINT");
    int strict = mode && strcmp(mode, "strict") == 0;
    if (strict || (mode && strcmp(mode, "space") == 0)) {
        std::map<long long, std::string> a = written_objects(once), b = written_objects(twice);
        for (const auto &[num, text] : a) {
            auto it = b.find(num);
            if (it != b.end() && it->second != text && without_space(it->second) == without_space(text))
                fail("an object's text changes its white space when repaired again");
        }
    }
    if (strict)
        fail("the repair of a repaired file writes other bytes");
    static unsigned kept;
    const char *dir = getenv("QUARVEL_FUZZ_FINDINGS");
    if (!dir || kept >= 20)
        return;
    std::string path = std::string(dir) + "/fixpoint-" + std::to_string(getpid()) + "-" + std::to_string(kept++);
    fuzz_write(path, data, size);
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
        std::string written = file_bytes(out);
        if (const char *why = output_fault(written))
            fail(why);
        (void)quarvel_check(out.c_str());
        fuzz_expect_no_leak(live);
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
            fixed_point_broken(written, file_bytes(again), data, size);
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
