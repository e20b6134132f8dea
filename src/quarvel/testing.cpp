/* The switches and counters of the test build (see testing.h); the shipped
 * library is compiled without this file. */
#include "testing.h"

#ifdef QUARVEL_TESTING
constinit thread_local uint64_t g_alloc_count;
constinit thread_local uint64_t g_alloc_fail_at;
constinit thread_local int64_t g_alloc_live;
constinit thread_local int g_map_refused;
constinit thread_local int g_tmpfile_refused;
constinit thread_local int g_repair_literal;
constinit thread_local int g_check_literal;
constinit thread_local uint64_t g_objstm_inflate_runs;
constinit thread_local uint64_t g_crlf_inflated;
constinit thread_local int g_sse2_only;
#endif
