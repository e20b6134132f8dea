/* The error text: one message per failed call, in the calling thread's own
 * buffer, so that calls in other threads never overwrite it. An allocation
 * that fails writes "out of memory" there at once and no later message of
 * the call replaces it, so a call that ran short of memory anywhere answers
 * that, never a result that the missing memory changed.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "error.h"

constinit thread_local char g_err[MAX_ERR];

static const char k_no_memory[] = "out of memory";

int out_of_memory(void)
{
    return memcmp(g_err, k_no_memory, sizeof k_no_memory) == 0;
}

void note_out_of_memory(void)
{
    memcpy(g_err, k_no_memory, sizeof k_no_memory);
}

void set_error(const char *fmt, ...)
{
    if (out_of_memory())
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}
