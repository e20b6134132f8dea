/* The library's one allocation point: every block of every call comes from
 * here and goes back here, so that the test build can make the n-th
 * allocation fail and count the blocks still held (testing.h).
 */
#ifndef QUARVEL_ALLOC_H
#define QUARVEL_ALLOC_H

#include <stddef.h>

void *qv_malloc(size_t n);
void *qv_calloc(size_t n, size_t size);
void *qv_realloc(void *p, size_t n);
void qv_free(void *p);
/* Ask for huge pages over a large block about to be filled (a hint). */
void qv_advise_large(void *p, size_t n);
/* A read-only private mapping of the first n bytes of fd, or null; counted
 * as an allocation attempt (it can be made to fail) and as a live block. */
void *qv_map_readonly(int fd, size_t n);
void qv_unmap(void *p, size_t n);

#endif
