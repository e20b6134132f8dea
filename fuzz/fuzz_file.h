// Fuzz input handed to the library as a file: the library's entry points take
// paths, so the bytes go to a file in /dev/shm named after this process.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "testing.h"

inline std::string fuzz_path(const char *tag)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/quarvel-fuzz-" + std::to_string(getpid()) + "-" + tag;
}

inline bool fuzz_write(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// The way the library meets the files, chosen by the input's size so that
// every way sees every kind of input: the input mapped or read (as where
// the mapping is refused), the output unnamed or a named temporary file.
inline void fuzz_choose_io(size_t size)
{
    g_map_refused = (int)(size & 1);
    g_tmpfile_refused = (int)((size >> 1) & 1);
}

// Every library call releases all it allocated.
inline void fuzz_expect_no_leak(int64_t before)
{
    if (g_alloc_live != before) {
        fprintf(stderr, "library call left %lld blocks allocated\n", (long long)(g_alloc_live - before));
        abort();
    }
}
