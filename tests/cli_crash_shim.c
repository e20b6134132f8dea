/* Preloaded into the quarvel program by the command-line tests: a check or
 * repair of a file whose name contains "crash-here" kills the calling worker
 * process, as a crash inside the library would; every other call goes on to
 * the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

static void maybe_crash(const char *path)
{
    if (path && strstr(path, "crash-here"))
        raise(SIGKILL);
}

const char *quarvel_check(const char *path)
{
    maybe_crash(path);
    const char *(*real)(const char *) = (const char *(*)(const char *))dlsym(RTLD_NEXT, "quarvel_check");
    return real(path);
}

int quarvel_fix(const char *in_path, const char *out_path)
{
    maybe_crash(in_path);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "quarvel_fix");
    return real(in_path, out_path);
}
