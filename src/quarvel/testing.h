/* The switches and counters of the test build.
 *
 * The library is compiled twice: the shipped libquarvel.so, and a static
 * test library compiled with QUARVEL_TESTING. Only the test build has
 * these: allocation-failure injection and the count of live blocks, the
 * refusals of a mapping or of an unnamed temporary file that some systems
 * give, the count of decoder runs, and the plain readings that the tests
 * compare with the fast paths. They belong to the thread that sets them,
 * so tests may run calls in several threads; constinit says they need no
 * initialisation at run time, so other files read them directly instead of
 * through an initialisation wrapper. In the shipped library every
 * switch is a constant 0, so the code behind it compiles away and the
 * library holds no writable state.
 */
#ifndef QUARVEL_TESTING_H
#define QUARVEL_TESTING_H

#include <stdint.h>

#ifdef QUARVEL_TESTING
/* Allocation attempts (malloc, calloc, realloc and mappings alike); when
 * g_alloc_fail_at is nonzero, the attempt whose count equals it fails.
 * g_alloc_live: blocks allocated and not yet freed. */
extern constinit thread_local uint64_t g_alloc_count;
extern constinit thread_local uint64_t g_alloc_fail_at;
extern constinit thread_local int64_t g_alloc_live;
/* No input is mapped: every file is read, as where the system refuses the
 * mapping. */
extern constinit thread_local int g_map_refused;
/* No unnamed file is asked for: the output goes to a named temporary file,
 * as on a file system that refuses O_TMPFILE. */
extern constinit thread_local int g_tmpfile_refused;
/* The repair's and the checker's plain readings: see where they are read. */
extern constinit thread_local int g_repair_literal;
extern constinit thread_local int g_check_literal;
/* Decoder runs (measuring ones included) made by the object-stream
 * expansion; tests bound the work with it. */
extern constinit thread_local uint64_t g_objstm_inflate_runs;
/* Bytes the undoing of a line-end conversion handed to the decoder. */
extern constinit thread_local uint64_t g_crlf_inflated;
/* The byte scans take their sixteen-byte form even where the processor
 * has AVX2, so that the tests read both forms on one machine. */
extern constinit thread_local int g_sse2_only;
#define QV_TEST_COUNT(counter) ((void)(counter)++)
#else
constexpr int g_map_refused = 0;
constexpr int g_tmpfile_refused = 0;
constexpr int g_repair_literal = 0;
constexpr int g_check_literal = 0;
constexpr int g_sse2_only = 0;
#define QV_TEST_COUNT(counter) ((void)0)
#endif

#endif
