/* The error text: one message per failed call, in the calling thread's own
 * buffer, so that calls in other threads never overwrite it.
 */
#include <stdarg.h>
#include <stdio.h>

#include "error.h"

constinit thread_local char g_err[MAX_ERR];

void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}
