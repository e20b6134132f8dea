/* What the repair mends that is no byte damage, as the checker sees it.
 *
 * The repair's reading of a dictionary's keys (dictfix/stray.cpp) drops
 * stray tokens, gives a key that lost its "/" its slash back («<<F1 5 0 R>>»
 * becomes «<</F1 5 0 R>>») and keeps only the last entry of a key written
 * twice; its key correction (dictfix/keys.cpp) rewrites a name one edit
 * from a known word («/PlateDecode» becomes «/FlateDecode»). And an object
 * whose whole value is a reference («7 0 obj 6 0 R endobj»), which no
 * reader accepts, takes what the reference names. Each of these changes
 * the document, so each is an issue: the first two kinds are binary
 * garbage (a bare word where a key stands is named so already), the
 * others have texts of their own, added after every older issue.
 *
 * Most dictionaries hold nothing of this: a plain reading of their keys
 * (dict_keys_plain) says so in one pass without allocating, and only the
 * others are read for their keys and walked for their names. The findings are kept per kind, as many as the
 * report has room for, in the order the dictionaries are judged.
 */
#include <string.h>

#include "scan.h"
#include "table.h"
#include "dictfix/dictfix.h"
#include "select/select.h"
#include "check/check.h"

static void note(mend_list *m, int kind, int64_t num, const uint8_t *name, int64_t n)
{
    if (m->n[kind] >= MAX_ISSUES)
        return;
    mend_item *it = &m->items[kind][m->n[kind]++];
    it->num = (int32_t)num;
    if (n > MEND_NAME_MAX - 1)
        n = MEND_NAME_MAX - 1;
    if (name && n > 0)
        memcpy(it->name, name, (size_t)n);
    it->name[name ? n : 0] = 0;
}

/* The keys' mends count only in a dictionary that is not dead (a dead one
 * keeps its bytes in the repair); the dead test is made only where the
 * reading finds one. */
int mend_note_dict(mend_list *m, int64_t num, const uint8_t *text, int64_t n, int known_alive)
{
    if (dict_keys_plain(text, n))
        return 0;
    int64_t at = 0, nl = 0;
    int k = dict_key_mends(text, n, &at, &nl);
    if (k && !known_alive && dict_is_dead((const char *)text, n))
        k = 0;
    if (k & (KEY_MEND_STRAY | KEY_MEND_BARE))
        return 1;
    if (k & KEY_MEND_DUP)
        note(m, MEND_DUP_KEY, num, text + at, nl);
    if (dict_corrected_name(text, n, &at, &nl))
        note(m, MEND_NAME, num, text + at, nl);
    return 0;
}

void mend_note_member(mend_list *m, int64_t num, const char *s, int64_t cut)
{
    if (cut <= 0 || !text_opens_dict(s, cut))
        return;
    if (mend_note_dict(m, num, (const uint8_t *)s, cut, 0) && m->ngarbage < MAX_ISSUES)
        m->garbage[m->ngarbage++] = (int32_t)num;
}

/* The content s[0..n) is one reference "N G R" with N above 0. */
static int is_whole_ref(const uint8_t *s, int64_t n)
{
    int64_t q = skip_ws(s, 0, n);
    if (parse_int_at(s, n, &q) < 1)
        return 0;
    int64_t before = q;
    q = skip_ws(s, q, n);
    parse_int_at(s, n, &q);
    if (q == before)
        return 0;
    q = skip_ws(s, q, n);
    return q < n && s[q] == 'R' && skip_ws(s, q + 1, n) == n;
}

void check_bare_refs(const uint8_t *buf, int64_t len, objvec *t, mend_list *m)
{
    for (int32_t i = 0; i < t->count && m->n[MEND_BARE_REF] < MAX_ISSUES; i++) {
        const objrec *r = &t->items[i];
        if (r->in_objstm || r->dict_off >= 0 || r->has_stream || r->hdr_off < 0 || r->endobj_off > len)
            continue;
        int64_t s = bare_content_start(buf, len, r->hdr_off);
        if (s < 0 || s >= r->endobj_off || !is_whole_ref(buf + s, r->endobj_off - s))
            continue;
        if (objvec_find(t, r->num) == i)
            note(m, MEND_BARE_REF, r->num, nullptr, 0);
    }
}

void add_member_garbage(issue_list *il, const mend_list *m)
{
    for (int32_t k = 0; k < m->ngarbage && il->count < MAX_ISSUES; k++)
        issue_add(il, "binary garbage in obj %d dict", m->garbage[k]);
}

void add_mend_issues(issue_list *il, const mend_list *m)
{
    for (int32_t k = 0; k < m->n[MEND_DUP_KEY] && il->count < MAX_ISSUES; k++)
        issue_add(il, "duplicate key /%s in obj %d", m->items[MEND_DUP_KEY][k].name, m->items[MEND_DUP_KEY][k].num);
    for (int32_t k = 0; k < m->n[MEND_NAME] && il->count < MAX_ISSUES; k++)
        issue_add(il, "misspelt name /%s in obj %d", m->items[MEND_NAME][k].name, m->items[MEND_NAME][k].num);
    for (int32_t k = 0; k < m->n[MEND_BARE_REF] && il->count < MAX_ISSUES; k++)
        issue_add(il, "obj %d is a bare reference", m->items[MEND_BARE_REF][k].num);
}
