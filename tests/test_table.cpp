// The object table: growth, silent failed growth, table order, the lookup
// of the first record of a number, copies, and what a release frees.
#include <random>

#include "testutil.h"
#include "alloc.h"
#include "error.h"
#include "table.h"

namespace {

// Starts from the blank record, so the pointer fields are null and a test sets just what it needs.
// hdr_off serves as a tag that tells records of the same number apart.
objrec rec(int64_t num, int64_t hdr = 0)
{
    objrec r = objrec_blank();
    r.num = num;
    r.hdr_off = hdr;
    return r;
}

// The destructor releases the table also when a failed ASSERT leaves the test early. A test that
// calls objvec_release itself has it released a second time here, so a release has to leave a
// state that can be released again.
struct Table {
    objvec t{};
    ~Table() { objvec_release(&t); }
};

// The plain answer the index is measured against: the lowest position that holds num, or -1. It
// reads items directly and so depends on no index state.
int32_t walk_find(const objvec &t, int64_t num)
{
    for (int32_t i = 0; i < t.count; i++)
        if (t.items[i].num == num)
            return i;
    return -1;
}

// Offsets and lengths start at -1 rather than 0, since 0 is a real position in a file.
TEST(Table, BlankRecord)
{
    objrec r = objrec_blank();
    EXPECT_EQ(-1, r.hdr_off);
    EXPECT_EQ(-1, r.dict_off);
    EXPECT_EQ(-1, r.stream_off);
    EXPECT_EQ(-1, r.data_off);
    EXPECT_EQ(-1, r.data_end);
    EXPECT_EQ(-1, r.endobj_off);
    EXPECT_EQ(-1, r.end_off);
    EXPECT_EQ(-1, r.data_len);
    // The OR is 0 just when each of the four flags is 0.
    EXPECT_EQ(0, r.has_stream | r.bad_length | r.truncated | r.in_objstm);
    EXPECT_EQ(nullptr, r.body);
    EXPECT_EQ(nullptr, r.refs);
    EXPECT_EQ(nullptr, r.dict_text);
}

TEST(Table, Growth)
{
    Table t;
    EXPECT_EQ(0u, t.t.capacity);
    struct Step {
        int pushes_total;
        uint32_t capacity;
    };
    // The steps straddle each doubling: append 128 still fits in 128, append 129 moves the
    // capacity to 256.
    const Step steps[] = {{1, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 1024}};
    int done = 0;
    // done carries over from step to step, so one table grows through all of them and item i must
    // still hold number i + 1 at the end.
    for (const Step &s : steps) {
        while (done < s.pushes_total) {
            objrec r = rec(done + 1, done);
            objvec_push(&t.t, &r);
            done++;
        }
        EXPECT_EQ(s.pushes_total, t.t.count);
        EXPECT_EQ(s.capacity, t.t.capacity) << "after " << s.pushes_total << " appends";
    }
    for (int i = 0; i < done; i++)
        ASSERT_EQ(i + 1, t.t.items[i].num);
}

TEST(Table, FailedGrowthKeepsEverything)
{
    {
        // The very first growth.
        Table t;
        objrec r = rec(1);
        {
            // The failure is armed for this scope alone. The push reports nothing here, so the
            // unchanged count is what shows that the record was dropped.
            qt::AllocFail f(1);
            objvec_push(&t.t, &r);
        }
        EXPECT_EQ(0, t.t.count);
        EXPECT_EQ(nullptr, t.t.items);
        objvec_push(&t.t, &r);
        EXPECT_EQ(1, t.t.count);
    }
    {
        Table t;
        // Fills the 128 places exactly, so that the next append has to grow.
        for (int i = 0; i < 128; i++) {
            objrec r = rec(i + 1, i * 10);
            objvec_push(&t.t, &r);
        }
        // Kept to show that a failed growth leaves the old array in place, neither moved nor
        // freed.
        objrec *before = t.t.items;
        objrec extra = rec(999);
        {
            qt::AllocFail f(1);
            objvec_push(&t.t, &extra);
        }
        EXPECT_EQ(128, t.t.count);
        EXPECT_EQ(128u, t.t.capacity);
        EXPECT_EQ(before, t.t.items);
        for (int i = 0; i < 128; i++) {
            EXPECT_EQ(i + 1, t.t.items[i].num);
            EXPECT_EQ(i * 10, t.t.items[i].hdr_off);
        }
        // This lookup runs with 128 records in the table; the append below must then be found at
        // 128, so the index may not keep answering from the earlier state.
        EXPECT_EQ(-1, objvec_find(&t.t, 999));
        // Later appends are attempted again.
        objvec_push(&t.t, &extra);
        EXPECT_EQ(129, t.t.count);
        EXPECT_EQ(256u, t.t.capacity);
        EXPECT_EQ(128, objvec_find(&t.t, 999));
    }
}

TEST(Table, DuplicatesKeepOrderAndFindTheFirst)
{
    Table t;
    objrec a = rec(5, 100), b = rec(5, 200), c = rec(6, 300);
    objvec_push(&t.t, &a);
    // Looks up before the second 5 goes in, so that the duplicate meets an existing index and must
    // not displace position 0.
    EXPECT_EQ(0, objvec_find(&t.t, 5));
    objvec_push(&t.t, &b);  // after the index was built
    objvec_push(&t.t, &c);
    ASSERT_EQ(3, t.t.count);
    EXPECT_EQ(100, t.t.items[0].hdr_off);
    EXPECT_EQ(200, t.t.items[1].hdr_off);
    EXPECT_EQ(0, objvec_find(&t.t, 5));
    EXPECT_EQ(2, objvec_find(&t.t, 6));
    EXPECT_EQ(-1, objvec_find(&t.t, 7));
    Table empty;
    EXPECT_EQ(-1, objvec_find(&empty.t, 5));
}

TEST(Table, CopiesAreIndependent)
{
    Table src, dst;
    objrec r = rec(3, 40);
    objvec_push(&src.t, &r);
    objvec_push(&dst.t, &src.t.items[0]);
    const char *text = "<</Type /Page>>";
    // Comes from qv_malloc because the table frees dict_text on release. Only dst gets the
    // pointer; the same block in both tables would be freed twice.
    char *own = (char *)qv_malloc(strlen(text) + 1);
    memcpy(own, text, strlen(text) + 1);
    dst.t.items[0].dict_text = own;
    dst.t.items[0].dict_text_len = strlen(text);
    dst.t.items[0].hdr_off = 41;
    EXPECT_EQ(nullptr, src.t.items[0].dict_text);
    EXPECT_EQ(0u, src.t.items[0].dict_text_len);
    EXPECT_EQ(40, src.t.items[0].hdr_off);
    EXPECT_EQ(3, src.t.items[0].num);
}

// The index against a walk, on random numbers with many duplicates, while
// the table grows, and after records are removed and the index reset.
TEST(Table, FindAgainstWalk)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 20; round++) {
        Table t;
        // Up to 5000 records over at most 3000 numbers; a small range gives long chains of
        // duplicates.
        int64_t range = 1 + (int64_t)(rng() % 3000);
        int n = 1 + (int)(rng() % 5000);
        for (int i = 0; i < n; i++) {
            objrec r = rec(1 + (int64_t)(rng() % range), i);
            objvec_push(&t.t, &r);
            // Lookups strewn among the appends make the index follow a growing table instead of
            // being built once at the end. The range + 5 lets some of them ask for absent numbers.
            if (rng() % 97 == 0) {
                int64_t q = 1 + (int64_t)(rng() % (range + 5));
                ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q));
            }
        }
        for (int64_t q = -2; q <= range + 2; q++)
            ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q)) << "number " << q;
        // Remove every third record, keeping order.
        int32_t w = 0;
        // w never passes i, so no record is overwritten before it is read. Positions 0 to 5 leave
        // 1, 2, 4 and 5, now at 0 to 3.
        for (int32_t i = 0; i < t.t.count; i++)
            if (i % 3 != 0)
                t.t.items[w++] = t.t.items[i];
        t.t.count = w;
        // Needed after records move: the index holds positions, and those from before the removal
        // would now name other records or none.
        objvec_index_reset(&t.t);
        for (int64_t q = -2; q <= range + 2; q++)
            ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q)) << "after reset, number " << q;
        // Remove every second record, the index cleared in place.
        w = 0;
        for (int32_t i = 0; i < t.t.count; i++)
            if (i % 2 != 0)
                t.t.items[w++] = t.t.items[i];
        t.t.count = w;
        objvec_index_clear(&t.t);
        for (int64_t q = -2; q <= range + 2; q++)
            ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q)) << "after clear, number " << q;
    }
}

// Numbers beyond 31 bits, and numbers alike in their low bits, are told
// apart by the index as by the walk.
TEST(Table, FindFarNumbers)
{
    // 5 and 5 + 2^32 agree in their low 32 bits, 5 and 5 + 2^31 in their low 31, so an index that
    // cut a number to 32 bits or fewer would mix them up.
    const int64_t far[] = {INT32_MAX, (int64_t)INT32_MAX + 1, 5, 5 + (1LL << 32), 5 + (1LL << 31), -5,
                           -5 - (1LL << 32), INT64_MAX, INT64_MIN, 0, (1LL << 40)};
    Table t;
    for (int round = 0; round < 3; round++)
        for (int64_t n : far) {
            // Round 1 appends only the even numbers, so the repeats do not sit at one fixed
            // distance.
            if ((n & 1) && round == 1)
                continue;
            objrec r = rec(n, round);
            objvec_push(&t.t, &r);
        }
    for (int64_t n : far) {
        EXPECT_EQ(walk_find(t.t, n), objvec_find(&t.t, n)) << n;
        // Added as unsigned because INT64_MAX + 2^33 would overflow a signed sum. None of the
        // results is in the table, so both sides must give -1.
        int64_t m = (int64_t)((uint64_t)n + (1ULL << 33));
        EXPECT_EQ(walk_find(t.t, m), objvec_find(&t.t, m)) << n;
    }
}

// Small numbers are kept by number in pages, the others in the hashed
// slots; a page that cannot be had sends every number to the slots. The
// answers are the walk's in every case.
TEST(Table, FindAcrossPagesAndSlots)
{
    const int64_t edge = (int64_t)1 << 23;
    std::mt19937_64 rng(77);
    for (int round = 0; round < 40; round++) {
        Table t;
        std::vector<int64_t> nums;
        for (int i = 0; i < 600; i++) {
            int64_t n;
            switch (rng() % 5) {
            case 0: n = (int64_t)(rng() % 300); break;
            case 1: n = edge - 3 + (int64_t)(rng() % 7); break;
            case 2: n = -(int64_t)(rng() % 4); break;
            case 3: n = (int64_t)(rng() % (uint64_t)edge); break;
            default: n = (int64_t)(rng() >> 20); break;
            }
            nums.push_back(n);
            objrec r = rec(n, i);
            objvec_push(&t.t, &r);
        }
        int fail_at = (int)(rng() % 12);
        {
            // A lookup whose index cannot grow answers "not found", and the
            // failure stands in the error text: the call answers "out of
            // memory".
            qt::AllocFail f(fail_at ? fail_at : 1000000);
            for (int q = 0; q < 50; q++) {
                int64_t n = nums[rng() % nums.size()];
                int32_t got = objvec_find(&t.t, n);
                if (got != walk_find(t.t, n)) {
                    ASSERT_EQ(-1, got) << "round " << round;
                    ASSERT_STREQ(g_err, "out of memory") << "round " << round;
                }
            }
            g_err[0] = 0;
        }
        for (int64_t n : nums) {
            ASSERT_EQ(walk_find(t.t, n), objvec_find(&t.t, n)) << "round " << round << " number " << n;
            ASSERT_EQ(walk_find(t.t, n + 1), objvec_find(&t.t, n + 1)) << "round " << round;
        }
        objvec_index_clear(&t.t);
        for (int64_t n : nums)
            ASSERT_EQ(walk_find(t.t, n), objvec_find(&t.t, n)) << "after clear, round " << round;
    }
}

TEST(Table, LookupWithoutIndexMemory)
{
    Table t;
    for (int i = 0; i < 300; i++) {
        objrec r = rec(1000 - i % 150, i);
        objvec_push(&t.t, &r);
    }
    {
        // The first lookup cannot allocate its index: it answers right or
        // "not found" at once (no walk per lookup), and the call's answer
        // is "out of memory".
        qt::AllocFail f(1);
        int32_t got = objvec_find(&t.t, 1000);
        EXPECT_TRUE(got == -1 || got == walk_find(t.t, 1000)) << got;
        EXPECT_STREQ(g_err, "out of memory");
        g_err[0] = 0;
    }
    // With memory again the index is built and every answer is right.
    for (int64_t q = 840; q <= 1010; q++)
        ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q));
    // A growth of the index that fails later: the same.
    for (int i = 0; i < 2000; i++) {
        objrec r = rec(5000 + i, i);
        objvec_push(&t.t, &r);
    }
    {
        qt::AllocFail f(1);
        int32_t got = objvec_find(&t.t, 6999);
        EXPECT_TRUE(got == -1 || got == walk_find(t.t, 6999)) << got;
        EXPECT_STREQ(g_err, "out of memory");
        g_err[0] = 0;
    }
    for (int64_t q = 840; q <= 7010; q += 7)
        ASSERT_EQ(walk_find(t.t, q), objvec_find(&t.t, q));
}

// What the table owns is freed by the release (the sanitizer build checks
// the leaks); the table becomes empty and usable again.
TEST(Table, ReleaseFreesWhatItOwns)
{
    Table t;
    for (int i = 0; i < 3; i++) {
        objrec r = rec(i + 1);
        // An allocated list with no entries: the release has to go by the pointer, not by nrefs.
        r.refs = (int64_t *)qv_malloc(4 * sizeof(int64_t));
        r.nrefs = 0;
        r.refs_cap = 4;
        r.dict_text = (char *)qv_malloc(8);
        strcpy(r.dict_text, "<<>>");
        // The push copies the pointers into the table, which owns both blocks from here on; r must
        // not free them.
        objvec_push(&t.t, &r);
    }
    for (int i = 0; i < 20; i++) {
        uint8_t *b = (uint8_t *)qv_malloc(16);
        ASSERT_EQ(1, objvec_attach_buffer(&t.t, b));
    }
    EXPECT_EQ(20, t.t.nbufs);
    // Makes an index exist before the release, so that its memory is part of what must be freed.
    EXPECT_EQ(1, objvec_find(&t.t, 2));
    objvec_release(&t.t);
    EXPECT_EQ(0, t.t.count);
    EXPECT_EQ(0u, t.t.capacity);
    EXPECT_EQ(nullptr, t.t.items);
    EXPECT_EQ(0, t.t.nbufs);
    // A leftover index would still answer 1 here.
    EXPECT_EQ(-1, objvec_find(&t.t, 2));
    objrec r = rec(9);
    objvec_push(&t.t, &r);
    EXPECT_EQ(0, objvec_find(&t.t, 9));
}

TEST(Table, AttachBufferFailureLeavesTheBuffer)
{
    Table t;
    // Allocated before the failure is armed, so that the failure hits the attach itself.
    uint8_t *b = (uint8_t *)qv_malloc(16);
    {
        qt::AllocFail f(1);
        EXPECT_EQ(0, objvec_attach_buffer(&t.t, b));
    }
    EXPECT_EQ(0, t.t.nbufs);
    // After a 0 the buffer still belongs to the caller. Had the table kept it, its destructor
    // would free it again.
    qv_free(b);
}

}  // namespace
