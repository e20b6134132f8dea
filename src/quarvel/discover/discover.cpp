/* The discovery that the checker and the repair share, in its fixed order:
 * the linear scan, the stream measuring, the xref-guided rescue (only when
 * a classic cross-reference table was read) with its own records measured
 * the same way, the undoing of a text-mode line-end conversion, and the
 * object-stream expansion. The caller runs
 * parse_xref first (the repair tests for encryption in between).
 */
#include "error.h"
#include "input.h"
#include "table.h"
#include "discover/discover.h"

/* Once an allocation has failed the call answers "out of memory" whatever
 * the table holds: the phases after it are not run. */
void discover_all(const uint8_t *buf, int64_t len, xref_info *x, objvec *t, const member_visitor *v, int scope,
                  const input_bytes *pages)
{
    scan_pass1(buf, len, t, x);
    if (out_of_memory())
        return;
    scan_pass2(buf, len, t, 0, t->count);
    if (out_of_memory())
        return;
    if (x->xref_ok && x->xref_size > 0) {
        int32_t from = t->count;
        rescue_xref_objects(buf, len, x, t);
        if (out_of_memory())
            return;
        scan_pass2(buf, len, t, from, t->count);
        if (out_of_memory())
            return;
    }
    undo_crlf_conversion(buf, len, x, t, scope);
    if (out_of_memory())
        return;
    if (!table_outweighs_input(t, len))
        pages = nullptr;
    release_input_pages(pages, 0, len);
    extract_all_objstm(buf, len, t, v, pages);
}
