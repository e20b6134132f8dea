/* Preloaded into the quarvel program by the command-line tests: a check or
 * repair of a file whose name contains "crash-here" kills the calling
 * process, as a crash inside the library would; one of a file whose name
 * contains "hang-here" writes the calling process's id to NAME.pid and then
 * waits forever, as a long repair would, for the test to interrupt. Every
 * other call goes on to the real library.
 *
 * The output's last steps can be cut too, as a kill at that moment would
 * cut them: a link made to a path that contains "kill-at-link" kills the
 * process before the link, one to a path with "kill-after-link" just after
 * it, and a rename to a path with "kill-at-rename" before the rename. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void maybe_stop(const char *path)
{
    if (!path)
        return;
    if (strstr(path, "crash-here"))
        raise(SIGKILL);
    if (strstr(path, "hang-here")) {
        /* Written under another name and renamed, so that the test never
         * reads half a number. */
        char pid_path[4096], tmp[4096 + 8], text[32];
        snprintf(pid_path, sizeof pid_path, "%s.pid", path);
        snprintf(tmp, sizeof tmp, "%s.tmp", pid_path);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
            if (write(fd, text, (size_t)n) != n) {
            }
            close(fd);
            rename(tmp, pid_path);
        }
        for (;;)
            pause();
    }
}

const char *quarvel_check(const char *path)
{
    maybe_stop(path);
    const char *(*real)(const char *) = (const char *(*)(const char *))dlsym(RTLD_NEXT, "quarvel_check");
    return real(path);
}

int quarvel_fix(const char *in_path, const char *out_path)
{
    maybe_stop(in_path);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "quarvel_fix");
    return real(in_path, out_path);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    if (newpath && strstr(newpath, "kill-at-link"))
        raise(SIGKILL);
    int (*real)(int, const char *, int, const char *, int) =
        (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
    if (r == 0 && newpath && strstr(newpath, "kill-after-link"))
        raise(SIGKILL);
    return r;
}

int rename(const char *oldpath, const char *newpath)
{
    if (newpath && strstr(newpath, "kill-at-rename"))
        raise(SIGKILL);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(oldpath, newpath);
}
