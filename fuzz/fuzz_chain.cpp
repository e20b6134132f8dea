// The whole cross-reference chain on arbitrary bytes: never crashes, reads
// nothing outside the buffer, releases what it took, and holds its own
// shape: every entry under a number from 1 to the largest kept, found
// again by its number, counted in used (and in live when it names an
// object), no more sections than the bound; a second reading of the same
// bytes gives the same chain. Selection is run over the chain and the
// discovery of the same bytes, with and without it, and releases all.
#include <algorithm>
#include <vector>

#include "fuzz_file.h"
#include "testing.h"
#include "table.h"
#include "discover/discover.h"
#include "select/select.h"

static void fail(const char *what)
{
    fprintf(stderr, "chain contract broken: %s\n", what);
    abort();
}

static void check_shape(const xref_chain *c)
{
    int64_t used = 0, live = 0;
    for (uint32_t k = 0; k < c->cap; k++) {
        const chain_entry *e = &c->slots[k];
        if (e->type == CHAIN_EMPTY)
            continue;
        used++;
        if (e->type > CHAIN_OTHER)
            fail("entry type");
        if (e->num < 1 || e->num > MAX_OBJ_NUM)
            fail("entry number");
        if (chain_find(c, e->num) != e)
            fail("entry not found by its number");
        if (e->type == CHAIN_USED || e->type == CHAIN_PACKED || e->type == CHAIN_OTHER)
            live++;
        if (e->type == CHAIN_PACKED && e->index < 0)
            fail("place in the object stream");
    }
    if (used != c->used || live != c->live)
        fail("counts");
    if (c->sections < 0 || c->sections > CHAIN_MAX_SECTIONS || (c->whole && c->sections < 1))
        fail("sections");
    if (chain_find(c, 0) || chain_find(c, MAX_OBJ_NUM + 1))
        fail("numbers out of range found");
}

static bool same_chain(const xref_chain *a, const xref_chain *b)
{
    if (a->used != b->used || a->live != b->live || a->sections != b->sections || a->whole != b->whole)
        return false;
    for (uint32_t k = 0; k < a->cap; k++) {
        const chain_entry *e = &a->slots[k];
        if (e->type == CHAIN_EMPTY)
            continue;
        const chain_entry *f = chain_find(b, e->num);
        if (!f || f->type != e->type || f->at != e->at || f->index != e->index || f->section != e->section)
            return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live0 = g_alloc_live;
    int64_t len = (int64_t)size;
    xref_chain a, b;
    read_xref_chain(data, len, &a);
    check_shape(&a);
    read_xref_chain(data, len, &b);
    if (!same_chain(&a, &b) || !same_chain(&b, &a))
        fail("two readings differ");
    chain_release(&b);

    if (size > 0) {
        xref_info x;
        parse_xref(data, len, &x);
        objvec disc{};
        discover_all(data, len, &x, &disc);
        objvec k1{}, k2{};
        int64_t m1 = 0, m2 = 0;
        int r1 = select_objects_chain(data, len, &disc, &a, &k1, &m1);
        int r2 = select_objects(data, len, &disc, &k2, &m2);
        if (r1 != r2)
            fail("selection with the chain fails where without it does not");
        std::vector<int64_t> nums;
        for (int32_t i = 0; i < k1.count; i++)
            nums.push_back(k1.items[i].num);
        std::sort(nums.begin(), nums.end());
        if (std::adjacent_find(nums.begin(), nums.end()) != nums.end())
            fail("two records of one number kept");
        drop_freed_records(&k1, &a, m1, x.root_num, x.info_num);
        objvec_release(&k1);
        objvec_release(&k2);
        objvec_release(&disc);
        xref_release(&x);
    }
    chain_release(&a);
    fuzz_expect_no_leak(live0);
    return 0;
}
