// Hand-built object tables for the repair phase tests: records over the
// test's own byte buffers, dict_text and refs owned the way the repair
// owns them (through qv_malloc), and readable views of a table.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"
#include "alloc.h"
#include "table.h"
#include "select/select.h"

namespace rf {

// A copy of s owned by the library's allocator, as dict_text is.
inline char *lib_text(const std::string &s)
{
    char *p = (char *)qv_malloc(s.size() + 1);
    memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

// One kept record for the graph and salvage phases: a dictionary text whose
// references are collected from it, or (bare) no dictionary and the given
// references, as an indirect array would have.
struct Rec {
    int64_t num;
    std::string dict;               // empty with bare: no dict_text
    bool bare = false;
    std::vector<int64_t> refs = {}; // for bare records
};

inline void add(objvec *t, const Rec &x)
{
    objrec r = objrec_blank();
    r.num = x.num;
    if (!x.bare) {
        r.dict_text = lib_text(x.dict);
        r.dict_text_len = x.dict.size();
        EXPECT_EQ(collect_refs(r.dict_text, (int64_t)r.dict_text_len, &r.refs, &r.nrefs, &r.refs_cap), 1);
    } else {
        std::string arr;
        for (int64_t v : x.refs)
            arr += std::to_string(v) + " 0 R ";
        EXPECT_EQ(collect_refs(arr.c_str(), (int64_t)arr.size(), &r.refs, &r.nrefs, &r.refs_cap), 1);
    }
    objvec_push(t, &r);
}

inline objvec table(const std::vector<Rec> &rows)
{
    objvec t;
    memset(&t, 0, sizeof t);
    for (const Rec &x : rows)
        add(&t, x);
    return t;
}

inline std::vector<int64_t> nums(const objvec &t)
{
    std::vector<int64_t> v;
    for (int32_t i = 0; i < t.count; i++)
        v.push_back(t.items[i].num);
    return v;
}

inline int64_t max_num(const objvec &t)
{
    int64_t m = 0;
    for (int32_t i = 0; i < t.count; i++)
        m = std::max(m, t.items[i].num);
    return m;
}

inline const objrec *find(objvec &t, int64_t num)
{
    int32_t i = objvec_find(&t, num);
    return i < 0 ? nullptr : &t.items[i];
}

inline std::vector<int64_t> refs_of(const objrec *r)
{
    return r ? std::vector<int64_t>(r->refs, r->refs + r->nrefs) : std::vector<int64_t>{};
}

}  // namespace rf
