/* quarvel_check: read one PDF file, run the discovery that the repair runs,
 * and report what is wrong with the file in the calling thread's report
 * buffer.
 *
 * The issues come in a fixed order: the header, startxref, the cross-
 * reference data and the trailer's /Root; the table's entries; the measured
 * streams; binary garbage in dictionaries; references to missing or freed
 * objects; pages; object streams whose members could not all be read. At
 * most 32 are kept; the first three steps add at most one issue each, and
 * every later issue is added only while there is room, so the earliest
 * problems always stand in the report.
 *
 * A check never writes a file and does not need quarvel_init. It sets the
 * error text only when it cannot load the file; everything it finds in the
 * file is an issue, not a failure.
 */
#include <string.h>

#include "quarvel.h"
#include "alloc.h"
#include "error.h"
#include "testing.h"
#include "input.h"
#include "scan.h"
#include "table.h"
#include "discover/discover.h"
#include "dictfix/dictfix.h"
#include "check/check.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

/* The report that quarvel_check returns: the calling thread's, valid until
 * that thread's next check. */
static thread_local char g_json[MAX_JSON];

/* The report of a file that could not be examined: one issue, nothing
 * found. */
static void fixed_report(char *out, const char *text)
{
    char texts[1][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    issue_add(&il, "%s", text);
    write_report(out, 0, &il, 0, 0, "");
}

static void check_streams(const objvec *t, issue_list *il)
{
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++) {
        const objrec *r = &t->items[i];
        if (!r->has_stream)
            continue;
        if (r->truncated)
            issue_add(il, "truncated stream at obj %d", (int32_t)r->num);
        else if (r->bad_length)
            issue_add(il, "wrong /Length at obj %d", (int32_t)r->num);
    }
}

/* A "stream" keyword after the dictionary of an object whose stream the
 * discovery could not take: no end of line follows the keyword, or no
 * /Length can be read. Readers still find a stream there; the repair
 * writes the object without one. Only objects that end in "endobj" are
 * looked at. The table lists file objects in file order, so the next
 * keyword found serves every object before it: one pass over the bytes. */
static void check_unread_streams(const uint8_t *buf, int64_t len, const objvec *t, issue_list *il)
{
    int64_t next = -2; /* the first keyword at or after the last search start; -1 none */
    int64_t from = 0;
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++) {
        const objrec *r = &t->items[i];
        if (r->in_objstm || r->has_stream || r->dict_off < 0 || r->endobj_off <= r->dict_off || r->endobj_off > len)
            continue;
        if (next == -2 || r->dict_off < from || (next >= 0 && next < r->dict_off)) {
            from = r->dict_off;
            next = find_kw(buf, len, from, "stream");
        }
        if (next < 0 && r->dict_off >= from)
            break;
        for (int64_t p = next; p >= 0 && p < r->endobj_off; p = find_kw_range(buf, len, p + 1, r->endobj_off, "stream")) {
            int64_t k = p - 1;
            while (k > r->dict_off && is_space(buf[k]))
                k--;
            if (k > r->dict_off && buf[k] == '>') {
                issue_add(il, "unreadable stream at obj %d", (int32_t)r->num);
                break;
            }
        }
    }
}

/* Object streams whose index names objects that the expansion could not
 * read: an index that cannot be read, members past the data or beyond
 * what the data can hold, over-long or empty texts, data that cannot be
 * decoded. The repair writes the members that were read; the rest are
 * lost. An encrypted file's object streams cannot be read at all, which is
 * not damage (the caller skips this step there). */
static void check_objstm_members(const objvec *t, issue_list *il)
{
    for (int32_t i = 0; i < t->count && il->count < MAX_ISSUES; i++) {
        const objrec *r = &t->items[i];
        if (!r->in_objstm && r->stm_lost > 0)
            issue_add(il, "object stream obj %d holds fewer objects than /N", (int32_t)r->num);
    }
}

/* Readers look for "startxref" only in the last 1024 bytes of a file (the
 * end-of-file marker belongs at the very end); bytes appended after it
 * beyond that make them rebuild the file's table by scanning. */
static int startxref_near_end(const uint8_t *buf, int64_t len)
{
    int64_t from = len > STARTXREF_TAIL ? len - STARTXREF_TAIL : 0;
    return memmem(buf + from, (size_t)(len - from), "startxref", 9) != nullptr;
}

/* Occurrences of the name /Page (not /Pages) in a span, wherever they
 * stand: dictionaries, strings, comments, stream data. */
static int64_t count_page_names(const uint8_t *buf, int64_t len)
{
    int64_t n = 0;
    for (int64_t p = find_name(buf, len, 0, len, "Page"); p >= 0; p = find_name(buf, len, p + 1, len, "Page"))
        n++;
    return n;
}

static int64_t count_pages(const uint8_t *buf, int64_t len, const objvec *t)
{
    int64_t n = count_page_names(buf, len);
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        if (r->body && r->body_len > 0)
            n += count_page_names(r->body, (int64_t)r->body_len);
    }
    return n;
}

/* A page dictionary that stays unreadable after the sanitizer and the key
 * correction. The span of a file object runs from its dictionary to its
 * "endobj"; the judgement is the dead page test on the cleaned text. */
static int is_dead_page(const uint8_t *buf, int64_t len, const objrec *r)
{
    const uint8_t *text;
    int64_t n, stream_at = -1;
    if (r->in_objstm) {
        text = r->body;
        n = (int64_t)r->body_len;
    } else {
        if (r->dict_off < 0 || r->dict_off >= len)
            return 0;
        int64_t end = r->endobj_off > 0 ? r->endobj_off : len;
        if (end > len)
            end = len;
        text = buf + r->dict_off;
        n = end - r->dict_off;
        if (r->has_stream && r->stream_off > r->dict_off && r->stream_off < end)
            stream_at = r->stream_off - r->dict_off;
    }
    if (!text || n < 1 || n > MAX_SANITIZE_LEN)
        return 0;
    return check_dead_page_span(text, n, stream_at);
}

/* Outside the plain reading, each file object's text is sanitized once for
 * both the dead page test and the page tree's facts of it; the facts are
 * those tree_facts_read gives, the judgement that of is_dead_page. Once a
 * dead page is found the pass ends, and the walk reads the facts it
 * still needs itself. 1 when a dead page was found. */
static int judge_file_objects(const uint8_t *buf, int64_t len, const objvec *t, tree_facts *tree)
{
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        if (r->in_objstm || r->dict_off < 0 || r->dict_off >= len)
            continue;
        int64_t end = r->endobj_off > 0 && r->endobj_off < len ? r->endobj_off : len;
        const uint8_t *text = buf + r->dict_off;
        int64_t n = end - r->dict_off, stream_at = -1;
        if (r->has_stream && r->stream_off > r->dict_off && r->stream_off < end)
            stream_at = r->stream_off - r->dict_off;
        if (n < 1 || n > MAX_SANITIZE_LEN)
            continue;
        int64_t s = skip_ws(text, 0, n);
        if (s + 1 < n && text[s] == '<' && text[s + 1] == '<') {
            int64_t cut = 0;
            char *c = check_cut_span(text, n, stream_at, &cut);
            if (c) {
                tree_facts_from_cut(tree, i, c, cut);
                int dead = check_dead_cut(text, n, c, cut);
                qv_free(c);
                if (dead)
                    return 1;
                continue;
            }
        }
        if (check_dead_page_span(text, n, stream_at))
            return 1;
    }
    return 0;
}

/* Only whether one dead page exists shows in the report, so the count
 * stops at the first. */
static int has_dead_page(const uint8_t *buf, int64_t len, const objvec *t)
{
    for (int32_t i = 0; i < t->count; i++)
        if (is_dead_page(buf, len, &t->items[i]))
            return 1;
    return 0;
}

/* Of the object-stream members, the checker reads only their texts, and
 * only for two answers that do not depend on order: the /Page names they
 * add to the count, and whether one of them is a dead page. So each
 * container's members are judged as the expansion appends them, by the
 * same per-record functions as the passes over the table, and their
 * decoded buffer need not be held to the end; their bodies are then null,
 * and the passes over the table skip them. g_check_literal holds every
 * buffer and reads the members in those passes. */
struct member_tally {
    const uint8_t *buf;
    int64_t len;
    int64_t pages;
    int dead;
    tree_facts *tree;
    mend_list *mends;
};

static void tally_members(void *ctx, const objvec *t, int32_t from, int32_t to)
{
    member_tally *m = (member_tally *)ctx;
    for (int32_t i = from; i < to; i++) {
        const objrec *r = &t->items[i];
        if (r->body && r->body_len > 0)
            m->pages += count_page_names(r->body, (int64_t)r->body_len);
        /* A dictionary is sanitized once for both judgements (the facts
         * are those tree_facts_read gives). */
        const uint8_t *b = r->body;
        int64_t n = b ? (int64_t)r->body_len : 0;
        int64_t s = b ? skip_ws(b, 0, n) : 0;
        if (b && n >= 1 && n <= MAX_SANITIZE_LEN && s + 1 < n && b[s] == '<' && b[s + 1] == '<') {
            int64_t cut = 0;
            char *c = check_cut_span(b, n, -1, &cut);
            if (c) {
                tree_facts_from_cut(m->tree, i, c, cut);
                if (!m->dead && check_dead_cut(b, n, c, cut))
                    m->dead = 1;
                mend_note_member(m->mends, r->num, c, cut);
                qv_free(c);
                continue;
            }
        }
        if (!m->dead && is_dead_page(m->buf, m->len, r))
            m->dead = 1;
        tree_facts_read(m->tree, i, b, n, -1);
    }
}

/* The plain reading's judgement of the members' keys, in table order as
 * the tally meets them. */
static void note_members(const objvec *t, mend_list *m)
{
    for (int32_t i = 0; i < t->count; i++) {
        const objrec *r = &t->items[i];
        const uint8_t *b = r->body;
        int64_t n = b && r->in_objstm ? (int64_t)r->body_len : 0;
        int64_t s = n > 0 ? skip_ws(b, 0, n) : 0;
        if (n < 1 || n > MAX_SANITIZE_LEN || s + 1 >= n || b[s] != '<' || b[s + 1] != '<')
            continue;
        int64_t cut = 0;
        char *c = check_cut_span(b, n, -1, &cut);
        if (c)
            mend_note_member(m, r->num, c, cut);
        qv_free(c);
    }
}

/* The issue steps and the report over a loaded file (len may be 0). */
static void check_bytes(const uint8_t *buf, int64_t len, char *out)
{
    xref_info x;
    objvec t{};
    xref_chain chain{};
    tree_facts tree{};
    mend_list mends;
    memset(mends.n, 0, sizeof mends.n);
    mends.ngarbage = 0;
    member_tally tally{buf, len, 0, 0, &tree, &mends};
    member_visitor visitor{tally_members, &tally};
    parse_xref(buf, len, &x);
    if (!out_of_memory())
        discover_all(buf, len, &x, &t, g_check_literal ? nullptr : &visitor, MEND_OBJECT_STREAMS);
    if (out_of_memory()) {
        tree_facts_release(&tree);
        objvec_release(&t);
        xref_release(&x);
        return;
    }
    /* A file whose only cross-reference section is the classic table read
     * above has nothing more in its chain: the table speaks for it. */
    int one_table = x.xref_ok && single_classic_section(buf, len, x.startxref_off);
    if (!one_table)
        read_xref_chain(buf, len, &chain);
    int encrypted = names_encryption(buf, len);

    char texts[MAX_ISSUES][MAX_ISSUE_LEN];
    issue_list il{texts, 0};
    if (!x.has_header)
        issue_add(&il, "missing header");
    if (!x.has_startxref)
        issue_add(&il, "missing startxref");
    else if ((!x.xref_ok && !leads_to_xref_stream(buf, len, x.startxref_off)) || chain.broken)
        issue_add(&il, "broken xref"); /* the chain of sections, too, must hold */
    else if (!trailer_is_sound(buf, len, x.startxref_off))
        issue_add(&il, "broken trailer");
    if (x.has_startxref && x.root_num < 0)
        issue_add(&il, "missing /Root");
    if (encrypted)
        issue_add(&il, "encrypted");

    check_xref_entries(&t, &x, &il, buf, len);
    check_chain_entries(buf, len, &t, &chain, &il);
    check_streams(&t, &il);
    check_unread_streams(buf, len, &t, &il);
    if (g_check_literal)
        note_members(&t, &mends);
    check_dict_bytes(buf, len, &t, &il, &mends);
    add_member_garbage(&il, &mends);
    check_ref_scan(buf, len, &t, &x, &il, encrypted ? &chain : nullptr);

    /* The page count is the walk's from the catalog that the trailer
     * names; without one to start from, the /Page names found. */
    /* The dead page test is made only while there is room for its issue
     * (a full list of garbage issues would judge every span for nothing). */
    int dead = tally.dead || (!g_check_literal && il.count < MAX_ISSUES && judge_file_objects(buf, len, &t, &tree));
    int64_t pages = 0;
    if (!check_page_tree(buf, len, &t, one_table ? nullptr : &chain, &x, x.root_num, encrypted, &tree, &il, &pages))
        pages = count_pages(buf, len, &t) + tally.pages;
    if (t.count > 0 && pages == 0 && !encrypted)
        issue_add(&il, "no pages found");
    if (t.count > 0 && il.count < MAX_ISSUES && (dead || (g_check_literal && has_dead_page(buf, len, &t))))
        issue_add(&il, "dead page dict (unrepairable) - will be pruned");
    if (!encrypted)
        check_objstm_members(&t, &il);
    check_bare_refs(buf, len, &t, &mends);
    add_mend_issues(&il, &mends);
    if (x.has_startxref && !startxref_near_end(buf, len))
        issue_add(&il, "startxref not in the last %d bytes", (int)STARTXREF_TAIL);

    int valid = il.count == 0 && t.count > 0 && x.root_num >= 0 && pages > 0;
    int32_t pages32 = pages > INT32_MAX ? INT32_MAX : (int32_t)pages;
    write_report(out, valid, &il, t.count, pages32, x.has_header ? x.header_version : "");

    tree_facts_release(&tree);
    chain_release(&chain);
    objvec_release(&t);
    xref_release(&x);
}

/* Load the whole file (mapped or read to its end) and check it. */
static void check_file(const char *path, char *out)
{
    input_bytes in;
    switch (load_input(path, &in)) {
    case LOAD_OK:
        break;
    case LOAD_CANNOT_OPEN:
        set_error("cannot open %s", path);
        fixed_report(out, "cannot open file");
        return;
    case LOAD_EMPTY:
        fixed_report(out, "empty file");
        return;
    case LOAD_NO_MEMORY:
        set_error("out of memory");
        return;
    default:
        set_error("read error on %s", path);
        return;
    }
    check_bytes(in.data, in.len, out);
    release_input(&in);
}

QV_EXPORT const char *quarvel_check(const char *input_path) noexcept
{
    g_json[0] = 0;
    if (!input_path) {
        g_err[0] = 0; /* an earlier call's "out of memory" would stay (set_error) */
        set_error("input_path is NULL");
        fixed_report(g_json, "input_path is NULL");
        return g_json;
    }
    /* A check keeps an earlier error text, but must tell its own
     * allocation failures from it: the text is set aside and cleared, and
     * put back unless the check set a message of its own. Whatever failed
     * for want of memory, the answer is the empty report and "out of
     * memory", never a report that the missing memory changed. */
    char before[MAX_ERR];
    memcpy(before, g_err, sizeof before);
    g_err[0] = 0;
    check_file(input_path, g_json);
    if (out_of_memory())
        g_json[0] = 0;
    else if (!g_err[0])
        memcpy(g_err, before, sizeof before);
    return g_json;
}
