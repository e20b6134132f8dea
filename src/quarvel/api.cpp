/* The exported lifecycle and repair entry points, and the error text.
 *
 * The library keeps no heap memory between calls and no state shared
 * between threads: the error text and the initialised flag belong to the
 * calling thread, everything else of a call lives in that call, and what
 * is static is constant. The library is built without exceptions, so
 * nothing can cross an export but a return value.
 */
#include "quarvel.h"
#include "error.h"
#include "repair.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

/* Whether quarvel_init was called in this thread (and quarvel_cleanup not
 * since). */
static thread_local int g_inited;

QV_EXPORT int quarvel_init(void) noexcept
{
    g_inited = 1;
    g_err[0] = 0;
    return 1;
}

QV_EXPORT void quarvel_cleanup(void) noexcept
{
    g_inited = 0;
    g_err[0] = 0;
}

QV_EXPORT const char *quarvel_last_error(void) noexcept
{
    return g_err;
}

static int run_fix(const char *in_path, const char *out_path)
{
    /* Cleared first: an earlier call's "out of memory" is never replaced
     * by set_error. */
    g_err[0] = 0;
    if (!g_inited) {
        set_error("call quarvel_init first");
        return 0;
    }
    return do_fix(in_path, out_path);
}

QV_EXPORT int quarvel_fix(const char *in_path, const char *out_path) noexcept
{
    return run_fix(in_path, out_path);
}

QV_EXPORT int quarvel_rebuild_xref(const char *in_path, const char *out_path) noexcept
{
    return run_fix(in_path, out_path);
}
