/* The switches and counters of the test build (see testing.h); the shipped
 * library is compiled without this file. */
#include "testing.h"

#ifdef QUARVEL_TESTING
thread_local uint64_t g_alloc_count;
thread_local uint64_t g_alloc_fail_at;
thread_local int64_t g_alloc_live;
thread_local int g_map_refused;
thread_local int g_tmpfile_refused;
thread_local int g_repair_literal;
thread_local int g_check_literal;
thread_local uint64_t g_objstm_inflate_runs;
#endif
