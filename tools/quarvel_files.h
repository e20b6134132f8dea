/* What file handling (quarvel_files.c) offers the command line
 * (quarvel.c) and the run (quarvel_run.c): memory that is there or the end
 * of the program, unnamed temporary files for standard input and output,
 * the identity of a file, and failure messages that say why, naming each
 * file once. It uses neither of the two. */
#ifndef QUARVEL_FILES_H
#define QUARVEL_FILES_H

#include <stddef.h>
#include <sys/types.h>

enum {
    MSG_CAP = 4096,     /* a failure message of the program, paths included */
    FD_PATH_CAP = 32,   /* "/dev/fd/N" */
};

/* Memory or the end of the program ("quarvel: out of memory", status 2). */
void *xrealloc(void *p, size_t n);
char *xstrdup(const char *s);

/* An unnamed temporary file in $TMPDIR (or /tmp), open for reading and
 * writing; -1 with errno set when none can be made. It has no name at any
 * moment a signal can end the program, so an interrupted run leaves nothing
 * behind; the library reaches it through fd_path. */
int temp_file(void);

/* "/dev/fd/N" for descriptor fd, into buf (FD_PATH_CAP bytes). */
void fd_path(char *buf, int fd);

/* Copy everything from descriptor in (from where it stands) to its end into
 * a fresh temporary file; the temporary file's descriptor, or -1 with errno
 * set. */
int spool_to_temp(int in);

/* Copy the whole of descriptor from (read from its start) to descriptor to,
 * which is written from where it stands; 1, or 0 with errno set. */
int copy_out(int from, int to);

/* Device and inode of a regular file: of descriptor fd when path is NULL,
 * else of path with symbolic links followed. 1 when it is a regular file. */
typedef struct {
    dev_t dev;
    ino_t ino;
} file_id;
int regular_file_id(const char *path, int fd, file_id *id);

/* Rewrite the library's error text lib_err into msg (MSG_CAP bytes). The
 * message line starts with line_name, the input as the user wrote it, so
 * the input path the library was given (in_path) is left out of the text;
 * the output path it was given (out_path, NULL for a check) is shown as the
 * user wrote it (out_name: "-" is standard output), unless that is
 * line_name again. Where the library could not open, read or write a file,
 * the reason the system gives is added: what the file is now, else lib_errno
 * (errno as the library call left it, 0 when unknown). */
void explain_failure(char *msg, const char *lib_err, int lib_errno, const char *line_name, const char *in_path,
                     const char *out_path, const char *out_name);

#endif
