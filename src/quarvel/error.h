/* The error text: the one channel for failures. Each thread has its own
 * text; a failed call sets exactly one message, which stays until the next
 * call in the same thread.
 */
#ifndef QUARVEL_ERROR_H
#define QUARVEL_ERROR_H



enum : int { MAX_ERR = 1024 };   /* the error text, terminator included */

/* Zero at load (constinit: read directly, no initialisation wrapper). */
extern constinit thread_local char g_err[MAX_ERR];
/* printf-style into g_err, cut to 1023 characters. */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
