/* The error text: the one channel for failures. Each thread has its own
 * text; a failed call sets exactly one message, which stays until the next
 * call in the same thread.
 */
#ifndef QUARVEL_ERROR_H
#define QUARVEL_ERROR_H



enum : int { MAX_ERR = 1024 };   /* the error text, terminator included */

/* Zero at load (constinit: read directly, no initialisation wrapper). */
extern constinit thread_local char g_err[MAX_ERR];
/* printf-style into g_err, cut to 1023 characters. Once the text says
 * "out of memory" it stays: whatever fails after an allocation failed
 * fails for want of memory too, and the call's one answer is that. */
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* An allocation failed (the allocation point calls it): the error text
 * becomes "out of memory". */
void note_out_of_memory(void);
/* 1 when the error text is "out of memory": an allocation of this call has
 * failed (the entry points clear the text first), so the call must answer
 * that and nothing else. Stages test it where going on would only cost
 * time, and the writer before it makes the output file. */
int out_of_memory(void);

#endif
