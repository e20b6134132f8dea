/* The library's one allocation point.
 *
 * Every allocation goes through here so that tests can make the n-th one
 * fail and prove that each failure path releases what it took and reports
 * what it should. The counter costs one increment per allocation.
 */
#include <stdlib.h>

#include "internal.h"

uint64_t g_alloc_count;
uint64_t g_alloc_fail_at;

static int alloc_fails(void)
{
    g_alloc_count++;
    return g_alloc_fail_at != 0 && g_alloc_count == g_alloc_fail_at;
}

void *qv_malloc(size_t n)
{
    if (alloc_fails())
        return nullptr;
    return malloc(n ? n : 1);
}

void *qv_calloc(size_t n, size_t size)
{
    if (alloc_fails())
        return nullptr;
    return calloc(n ? n : 1, size ? size : 1);
}

void *qv_realloc(void *p, size_t n)
{
    if (alloc_fails())
        return nullptr;
    return realloc(p, n ? n : 1);
}

void qv_free(void *p)
{
    free(p);
}
