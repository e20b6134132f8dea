/* gen_pdf: write a large or hostile PDF file for the benchmarks.
 *
 *   gen_pdf doc [--compact] [--size 100M] [--damage none|shift|cut|nostartxref]
 *               [--seed N] [--image-every N] OUT
 *   gen_pdf patho objs|streams|objstm|xref|nest|kids UNITS OUT
 *
 * Sizes take a K, M or G suffix (powers of 1024). The shapes are described
 * in pdfgen.h.
 */
#include <stdlib.h>
#include <time.h>

#include "pdfgen.h"

using namespace pdfgen;

// Accepts fractions, so "1.5M" gives 1572864. Only the first character after the number is looked
// at: "100MB" equals "100M", and an unknown suffix leaves the number unscaled. Text without a
// number gives 0.
static uint64_t parse_size(const char *s)
{
    char *end = nullptr;
    double v = strtod(s, &end);
    uint64_t mul = 1;
    if (end && (*end == 'K' || *end == 'k'))
        mul = 1ull << 10;
    else if (end && (*end == 'M' || *end == 'm'))
        mul = 1ull << 20;
    else if (end && (*end == 'G' || *end == 'g'))
        mul = 1ull << 30;
    return (uint64_t)(v * (double)mul);
}

// Returns 2, the exit status for bad arguments, so a caller can tell them from file errors, which
// give 1.
static int usage()
{
    fprintf(stderr,
            "usage: gen_pdf doc [--compact] [--size 100M] [--damage none|shift|cut|nostartxref]\n"
            "                   [--seed N] [--image-every N] OUT\n"
            "       gen_pdf patho objs|streams|objstm|xref|nest|kids UNITS OUT\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    struct timespec t0, t1;
    // The clock starts before the arguments are parsed and stops after the file is closed, so the
    // time printed includes the final flush.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::string mode = argv[1];
    Sink s;
    const char *out_path = nullptr;
    if (mode == "doc") {
        DocOpts o;
        // Options may stand before or after OUT. An option that lacks its value matches none of
        // the branches that need one and ends in usage, as does a second path.
        for (int i = 2; i < argc; i++) {
            std::string a = argv[i];
            if (a == "--compact")
                o.compact = 1;
            else if (a == "--size" && i + 1 < argc)
                o.target = parse_size(argv[++i]);
            else if (a == "--seed" && i + 1 < argc)
                o.seed = strtoull(argv[++i], nullptr, 10);
            else if (a == "--image-every" && i + 1 < argc)
                o.image_every = atoi(argv[++i]);
            else if (a == "--damage" && i + 1 < argc) {
                std::string d = argv[++i];
                if (d == "none")
                    o.damage = DMG_NONE;
                else if (d == "shift")
                    o.damage = DMG_SHIFT;
                else if (d == "cut")
                    o.damage = DMG_CUT;
                else if (d == "nostartxref")
                    o.damage = DMG_NOSTARTXREF;
                else
                    return usage();
            } else if (a[0] != '-' && !out_path)
                out_path = argv[i];
            else
                return usage();
        }
        if (!out_path)
            return usage();
        // The limit is 4 GiB less 64 MiB, or 4227858432 bytes, which leaves a margin below the
        // largest offset that four bytes can hold.
        if (o.compact && o.target > (4ull << 30) - (64ull << 20)) {
            fprintf(stderr, "gen_pdf: the compact layout writes 4-byte offsets: at most about 4G\n");
            return 2;
        }
        // Opened only after the arguments have been accepted, since "wb" empties an existing file
        // at once.
        s.f = fopen(out_path, "wb");
        if (!s.f) {
            perror(out_path);
            return 1;
        }
        uint64_t pages = gen_document(s, o);
        fprintf(stderr, "gen_pdf: %s: %llu bytes, %llu pages", out_path, (unsigned long long)s.phys(),
                (unsigned long long)pages);
    } else if (mode == "patho") {
        // This mode takes no options: exactly the shape, the unit count and the path must follow
        // the mode word.
        if (argc != 5)
            return usage();
        std::string k = argv[2];
        Patho kind;
        if (k == "objs")
            kind = P_OBJS;
        else if (k == "streams")
            kind = P_STREAMS;
        else if (k == "objstm")
            kind = P_OBJSTM;
        else if (k == "xref")
            kind = P_XREF;
        else if (k == "nest")
            kind = P_NEST;
        else if (k == "kids")
            kind = P_KIDS;
        else
            return usage();
        // Units go through the size parser too, so "2K" means 2048 units, not bytes.
        uint64_t units = parse_size(argv[3]);
        out_path = argv[4];
        s.f = fopen(out_path, "wb");
        if (!s.f) {
            perror(out_path);
            return 1;
        }
        gen_patho(s, kind, units);
        fprintf(stderr, "gen_pdf: %s: %llu bytes, %llu units", out_path, (unsigned long long)s.phys(),
                (unsigned long long)units);
    } else {
        return usage();
    }
    // Buffered data may reach the disk only here, so a full disk can first show up as a failing
    // fclose.
    if (fclose(s.f) != 0) {
        perror(out_path);
        return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Completes the line begun by either mode above. The nanosecond difference may be negative and
    // still sums correctly: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
    fprintf(stderr, " in %.2f s\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9);
    return 0;
}
