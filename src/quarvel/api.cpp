/* The exported lifecycle and repair entry points, and the error text.
 *
 * The library keeps no heap memory between calls: what persists is g_err,
 * g_inited and the static tables of other groups. The library is built
 * without exceptions, so nothing can cross an export but a return value.
 */
#include <stdarg.h>
#include <stdio.h>

#include "internal.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

char g_err[MAX_ERR];
int g_inited;

void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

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
    if (!g_inited) {
        set_error("call quarvel_init first");
        return 0;
    }
    g_err[0] = 0;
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
