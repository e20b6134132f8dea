/* The repair driver behind quarvel_fix and quarvel_rebuild_xref.
 *
 * A fixed sequence of phases over one call's data: load the whole input,
 * read its cross-reference table and trailer, refuse encrypted documents,
 * find every object in the raw bytes, read the document's whole
 * cross-reference chain, keep one object per number (the newest revision
 * where the chain names it), settle the catalog and the information
 * dictionary, drop what the chain freed, put back pages that the page tree
 * lost, drop what nothing refers to, drop or refuse dead page
 * dictionaries, refuse a document left without pages, and write a fresh
 * PDF 1.4 file.
 * An existing regular output file is replaced by a rename, never written
 * in place, so both paths may name the same file (the mapped input keeps
 * the old one readable to the end), and nothing appears at the output path
 * before every check has passed.
 *
 * Ownership: the discovery table owns the decoded object-stream buffers
 * that member records point into, and its records never get refs or
 * dict_text. The selection moves the chosen records down within it and
 * the table becomes the kept one, its buffers and the stream data mended
 * in memory included, leaving the discovery table empty; the kept table
 * alone owns the refs and dict_text filled in later, so releasing both
 * tables frees each block exactly once.
 */
#include <stdio.h>
#include <string.h>

#include "error.h"
#include "testing.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "select/select.h"
#include "write/write.h"
#include "repair.h"

/* Everything one call holds, released together on every path. */
struct fix_state {
    input_bytes input;
    const uint8_t *bytes;
    int64_t size;
    xref_info xref;
    int have_xref;
    xref_chain chain;
    objvec disc;
    objvec kept;
};

static void release_state(fix_state *s)
{
    objvec_release(&s->kept);
    objvec_release(&s->disc);
    if (s->have_xref)
        xref_release(&s->xref);
    chain_release(&s->chain);
    release_input(&s->input);
    s->bytes = nullptr;
}

/* The whole input (mapped or read); 0 with the error text set. */
static int read_input(const char *path, fix_state *s)
{
    int rc = load_input(path, &s->input);
    if (rc == LOAD_CANNOT_OPEN)
        set_error("cannot open %s", path);
    else if (rc == LOAD_EMPTY)
        set_error("empty input file");
    else if (rc != LOAD_OK)
        set_error("read error on %s", path);
    s->bytes = s->input.data;
    s->size = s->input.len;
    return rc == LOAD_OK;
}

static int run_phases(const char *in_path, const char *out_path, fix_state *s)
{
    if (!read_input(in_path, s))
        return 0;
    parse_xref(s->bytes, s->size, &s->xref);
    s->have_xref = 1;
    if (out_of_memory())
        return 0;
    if (names_encryption(s->bytes, s->size)) {
        set_error("encrypted PDFs are not supported: %s", in_path);
        return 0;
    }
    discover_all(s->bytes, s->size, &s->xref, &s->disc, nullptr, MEND_ALL_STREAMS, &s->input);
    if (out_of_memory())
        return 0;
    /* Where the records outweigh the input, each later pass over the input
     * gives back the pages behind it. */
    const input_bytes *pages = table_outweighs_input(&s->disc, s->size) ? &s->input : nullptr;
    scan_trailers(s->bytes, s->size, &s->xref, pages);
    /* Without a "startxref" keyword the chain is empty: the search for it,
     * which reads the whole file, is not made twice. */
    if (s->xref.startxref_kw >= 0)
        read_xref_chain(s->bytes, s->size, &s->chain);
    if (out_of_memory())
        return 0;

    int64_t max_num = 0, root_num = -1, info_num = -1;
    if (!select_objects_moving(s->bytes, s->size, &s->disc, &s->chain, &s->kept, &max_num, pages) || out_of_memory())
        return 0;
    if (!resolve_and_collect(s->bytes, s->size, &s->kept, &s->xref, &root_num, &info_num, pages) || out_of_memory())
        return 0;
    drop_freed_records(&s->kept, &s->chain, max_num, root_num, info_num);
    if (out_of_memory())
        return 0;
    chain_release(&s->chain); /* nothing later reads it */
    if (!mend_skeleton(s->bytes, s->size, &s->kept, &max_num, &root_num, pages) || out_of_memory())
        return 0;
    /* The catalog is settled before anything is pruned or salvaged. */
    if (!root_is_kept_dict(&s->kept, root_num)) {
        set_error("/Root does not resolve to a kept object - refusing to emit a false-green file");
        return 0;
    }
    int had_pages = 0;
    if (!restore_lost_pages(&s->kept, root_num, &had_pages) || out_of_memory() ||
        !type_tree_top(&s->kept, &max_num, root_num, had_pages) || out_of_memory())
        return 0;
    if (!prune_graph(&s->kept, max_num, root_num, info_num) || out_of_memory())
        return 0;
    if (!salvage_dead_pages(&s->kept, max_num, root_num, info_num) || out_of_memory())
        return 0;
    if (!keep_some_page(&s->kept, root_num, had_pages) || out_of_memory())
        return 0;
    if (g_repair_literal)
        return write_output_pruned(s->bytes, s->size, &s->kept, root_num, info_num, out_path);
    return write_output_consuming(s->bytes, s->size, &s->kept, root_num, info_num, out_path, pages);
}

int do_fix(const char *in_path, const char *out_path)
{
    if (!in_path || !out_path) {
        set_error("NULL path argument");
        return 0;
    }
    fix_state s;
    memset(&s, 0, sizeof s);
    int ok = run_phases(in_path, out_path, &s);
    release_state(&s);
    if (ok)
        g_err[0] = 0;
    return ok;
}
