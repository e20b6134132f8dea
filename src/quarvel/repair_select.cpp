/* Object selection: one record per object number, from the discovery table
 * into the kept table that the rest of the repair works on.
 *
 * A file updated incrementally defines an object once per revision, and an
 * object may exist both as a plain object and inside an object stream. The
 * reader of ISO 32000 takes the newest definition; without a trusted
 * cross-reference chain the newest plain object is the last one in the file,
 * and the discovery table lists plain objects in file order before all
 * object-stream members. So: the last plain object of a number wins; a
 * member of an object stream is used only when no plain object has that
 * number, and then the last one wins. Object-stream containers are dropped,
 * since their members are written as plain objects.
 *
 * Kept records are copies by value: body still points into a decoded
 * buffer owned by the discovery table. refs and dict_text are filled only
 * in the kept copies (later phases), so each table releases only its own.
 */
#include <string.h>

#include "internal.h"

/* A stream from the file whose dictionary names /ObjStm anywhere up to its
 * stream keyword (or to the end of the input when that is unknown). The
 * name is not tied to /Type: a damaged /Type key still marks a container. */
static int is_container(const uint8_t *buf, int64_t len, const objrec *r)
{
    if (r->in_objstm || !r->has_stream || r->dict_off < 0)
        return 0;
    int64_t end = r->stream_off > 0 ? r->stream_off : len;
    if (end > len)
        end = len;
    return find_name(buf, len, r->dict_off, end, "ObjStm") >= 0;
}

/* Append a copy; 0 when the kept table cannot grow. A silently dropped
 * record would lose an object while the repair reports success. */
static int keep(objvec *kept, const objrec *r, int64_t *max_num)
{
    int32_t before = kept->count;
    objvec_push(kept, r);
    if (kept->count == before)
        return 0;
    if (r->num > *max_num)
        *max_num = r->num;
    return 1;
}

/* Without the index tables: every non-container plain object is kept, and
 * a member of an object stream whenever no record from the file, container
 * or not, has its number. The discovery table lists every record from the
 * file before the first member, so the first record of a number tells. */
static int select_fallback(const uint8_t *buf, int64_t len, objvec *disc, objvec *kept, int64_t *max_num)
{
    for (int32_t i = 0; i < disc->count; i++) {
        const objrec *r = &disc->items[i];
        if (r->num < 0 || r->num > MAX_OBJ_NUM)
            continue;
        int take;
        if (!r->in_objstm) {
            take = !is_container(buf, len, r);
        } else {
            int32_t first = objvec_find(disc, r->num);
            take = first >= 0 && disc->items[first].in_objstm;
        }
        if (take && !keep(kept, r, max_num))
            return 0;
    }
    return 1;
}

int select_objects(const uint8_t *buf, int64_t len, objvec *disc, objvec *kept, int64_t *max_num)
{
    *max_num = 0;
    if (disc->count > 0) {
        int64_t m = 0;
        for (int32_t i = 0; i < disc->count; i++) {
            int64_t n = disc->items[i].num;
            if (n <= MAX_OBJ_NUM && n > m)
                m = n;
        }
        int32_t *file_idx = (int32_t *)qv_malloc((size_t)(m + 1) * sizeof(int32_t));
        int32_t *strm_idx = file_idx ? (int32_t *)qv_malloc((size_t)(m + 1) * sizeof(int32_t)) : nullptr;
        int ok;
        if (!file_idx || !strm_idx) {
            qv_free(file_idx);
            ok = select_fallback(buf, len, disc, kept, max_num);
        } else {
            memset(file_idx, 0xff, (size_t)(m + 1) * sizeof(int32_t));
            memset(strm_idx, 0xff, (size_t)(m + 1) * sizeof(int32_t));
            for (int32_t i = 0; i < disc->count; i++) {
                const objrec *r = &disc->items[i];
                if (r->num < 0 || r->num > m)
                    continue;
                if (r->in_objstm)
                    strm_idx[r->num] = i;
                else if (!is_container(buf, len, r))
                    file_idx[r->num] = i;
            }
            ok = 1;
            for (int32_t i = 0; ok && i < disc->count; i++) {
                const objrec *r = &disc->items[i];
                if (r->num < 0 || r->num > m)
                    continue;
                int take = r->in_objstm ? file_idx[r->num] == -1 && strm_idx[r->num] == i : file_idx[r->num] == i;
                if (take)
                    ok = keep(kept, r, max_num);
            }
            qv_free(file_idx);
            qv_free(strm_idx);
        }
        if (!ok) {
            set_error("out of memory");
            return 0;
        }
    }
    if (kept->count == 0) {
        set_error("no PDF objects found \xE2\x80\x94 not a PDF");
        return 0;
    }
    return 1;
}
