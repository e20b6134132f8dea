// Pages of the input given back behind a pass: a mapped input reads the
// same bytes again afterwards and stops holding the pages; an input read
// into memory is left as it is; a trail gives back only behind it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "testutil.h"
#include "input.h"
#include "testing.h"

namespace {

struct TempInput {
    std::string path;
    std::string bytes;
    explicit TempInput(size_t n)
    {
        char name[] = "/tmp/qv_pages_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        uint32_t x = 12345;
        bytes.resize(n);
        for (size_t i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            bytes[i] = (char)(x >> 24);
        }
        EXPECT_EQ(write(fd, bytes.data(), n), (ssize_t)n);
        close(fd);
    }
    ~TempInput() { unlink(path.c_str()); }
};

// The resident kilobytes of the mapping that starts at p, from smaps.
long resident_kb(const void *p)
{
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f)
        return -1;
    char line[512];
    unsigned long want = (unsigned long)(uintptr_t)p;
    int in = 0;
    long rss = -1;
    while (fgets(line, sizeof line, f)) {
        unsigned long a = 0, b = 0;
        if (sscanf(line, "%lx-%lx ", &a, &b) == 2 && strchr(line, ' ') && line[0] != ' ') {
            in = a == want;
            continue;
        }
        if (in && strncmp(line, "Rss:", 4) == 0) {
            rss = atol(line + 4);
            break;
        }
    }
    fclose(f);
    return rss;
}

// Reads a byte of every page, so that all of them are mapped.
void touch(const input_bytes &in)
{
    volatile uint8_t sink = 0;
    for (int64_t i = 0; i < in.len; i += 512)
        sink = (uint8_t)(sink + in.data[i]);
}

TEST(InputPages, MappedPagesGoAndReadTheSameBytes)
{
    TempInput f(6 << 20);
    input_bytes in;
    ASSERT_EQ(load_input(f.path.c_str(), &in), LOAD_OK);
    ASSERT_GT(in.map_len, 0u);
    touch(in);
    long before = resident_kb(in.data);
    ASSERT_GT(before, 4 << 10);
    release_input_pages(&in, 0, in.len);
    EXPECT_LT(resident_kb(in.data), 64);
    EXPECT_EQ(std::string((const char *)in.data, (size_t)in.len), f.bytes);
    // A range is given back only where whole pages lie inside it.
    touch(in);
    release_input_pages(&in, 100, 4000);
    EXPECT_EQ(resident_kb(in.data), before);
    release_input_pages(nullptr, 0, in.len);
    release_input(&in);
}

TEST(InputPages, ReadInputStaysAsItIs)
{
    TempInput f(1 << 20);
    input_bytes in;
    g_map_refused = 1;
    int rc = load_input(f.path.c_str(), &in);
    g_map_refused = 0;
    ASSERT_EQ(rc, LOAD_OK);
    ASSERT_EQ(in.map_len, 0u);
    release_input_pages(&in, 0, in.len);
    input_trail t{&in, 0};
    trail_to(&t, in.len);
    EXPECT_EQ(std::string((const char *)in.data, (size_t)in.len), f.bytes);
    release_input(&in);
}

TEST(InputPages, TrailGivesBackOnlyBehindIt)
{
    TempInput f(5 << 20);
    input_bytes in;
    ASSERT_EQ(load_input(f.path.c_str(), &in), LOAD_OK);
    ASSERT_GT(in.map_len, 0u);
    int64_t page = (int64_t)sysconf(_SC_PAGESIZE);
    touch(in);
    long whole = resident_kb(in.data);
    input_trail t{&in, 0};
    trail_to(&t, 1000);  // less than a step: nothing yet
    EXPECT_EQ(t.done, 0);
    EXPECT_EQ(resident_kb(in.data), whole);
    int64_t at = INPUT_TRAIL_STEP + 1000;
    trail_to(&t, at);
    EXPECT_EQ(t.done, at / page * page);
    long now = resident_kb(in.data);
    EXPECT_LE(now, whole - INPUT_TRAIL_STEP / 1024 + page / 1024);
    trail_to(&t, 10);  // never back
    EXPECT_EQ(t.done, at / page * page);
    // What lies after the trail reads as before (the kernel may unmap more
    // than it was asked to where it mapped a large block at once).
    EXPECT_EQ(memcmp(in.data + t.done, f.bytes.data() + t.done, (size_t)(in.len - t.done)), 0);
    trail_to(&t, INT64_MAX);  // the end gives back the rest
    EXPECT_EQ(t.done, in.len);
    EXPECT_LT(resident_kb(in.data), 64);
    EXPECT_EQ(std::string((const char *)in.data, (size_t)in.len), f.bytes);
    input_trail none{nullptr, 0};
    trail_to(&none, in.len);
    EXPECT_EQ(none.done, 0);
    release_input(&in);
}

}  // namespace
