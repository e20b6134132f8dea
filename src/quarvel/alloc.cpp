/* The library's one allocation point.
 *
 * Every allocation goes through here so that the test build can make the
 * n-th one fail and prove that each failure path releases what it took and
 * reports what it should, and count the blocks still held after a call
 * (zero after every library call). The shipped library has no counter.
 */
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "alloc.h"
#include "error.h"
#include "testing.h"

#ifdef QUARVEL_TESTING
static int alloc_fails(void)
{
    g_alloc_count++;
    return g_alloc_fail_at != 0 && g_alloc_count == g_alloc_fail_at;
}
static void count_live(int64_t d) { g_alloc_live += d; }
#else
static int alloc_fails(void) { return 0; }
static void count_live(int64_t) {}
#endif

/* A block that cannot be had, injected or real: the call's answer is now
 * "out of memory" (error.h), whatever the caller does next. */
static void *no_block(void)
{
    note_out_of_memory();
    return nullptr;
}

void *qv_malloc(size_t n)
{
    if (alloc_fails())
        return no_block();
    void *p = malloc(n ? n : 1);
    count_live(p != nullptr);
    return p ? p : no_block();
}

void *qv_calloc(size_t n, size_t size)
{
    if (alloc_fails())
        return no_block();
    void *p = calloc(n ? n : 1, size ? size : 1);
    count_live(p != nullptr);
    return p ? p : no_block();
}

void *qv_realloc(void *p, size_t n)
{
    if (alloc_fails())
        return no_block();
    void *q = realloc(p, n ? n : 1);
    count_live(q != nullptr && p == nullptr);
    return q ? q : no_block();
}

void qv_free(void *p)
{
    count_live(-(int64_t)(p != nullptr));
    free(p);
}

/* A buffer of many megabytes is filled once and read through: huge pages
 * spare most of its page faults. Only the 2 MiB pages that lie wholly
 * inside the block are advised, so nothing outside it is touched; the
 * advice is a hint and its failure changes nothing. */
void qv_advise_large(void *p, size_t n)
{
    const uintptr_t huge = (uintptr_t)2 << 20;
    if (!p || n < 4 * huge)
        return;
    uintptr_t a = ((uintptr_t)p + huge - 1) & ~(huge - 1);
    uintptr_t e = ((uintptr_t)p + n) & ~(huge - 1);
    if (e > a)
        (void)madvise((void *)a, (size_t)(e - a), MADV_HUGEPAGE);
}

/* A read-only mapping of a whole file counts as an allocation: it can be
 * made to fail like one (the caller then reads the file instead, which
 * gives the same bytes, so this failure alone is no shortage of memory),
 * and it is a block held until qv_unmap. */
void *qv_map_readonly(int fd, size_t n)
{
    if (alloc_fails() || n == 0)
        return nullptr;
    void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    count_live(1);
    return p;
}

void qv_unmap(void *p, size_t n)
{
    if (!p)
        return;
    count_live(-1);
    munmap(p, n);
}
