// The shipped shared library called from many threads at once, through the
// public header only. Each call keeps its state to itself: the check report
// and the error text belong to the calling thread (valid until that thread's
// next call), and so does the initialised state. So every thread must get,
// file for file, exactly what one thread alone gets: the same report, the
// same error texts, the same repair result and the same output bytes.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarvel.h"
#include "corpus_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// A fresh directory under /tmp, removed with everything in it at the end.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/quarvel-threads-XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

// One input: a name for messages and the path given to the library (null
// for the null-path case).
struct Input {
    std::string name;
    std::string path;
    bool null_path = false;
    const char *c_path() const { return null_path ? nullptr : path.c_str(); }
};

// Everything the library gives back for one input.
struct Outcome {
    std::string report;       // quarvel_check's text
    std::string check_error;  // quarvel_last_error right after the check
    int fixed = -1;           // quarvel_fix's return value
    std::string fix_error;    // quarvel_last_error right after the repair
    bool wrote = false;       // an output file exists after the repair
    uint64_t out_size = 0;
    uint64_t out_hash = 0;    // FNV-1a of the output bytes
};

uint64_t fnv1a(const std::string &s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The text with every occurrence of dir replaced by "OUTDIR", so that error
// texts naming a thread's own output folder compare across threads.
std::string with_outdir(std::string text, const std::string &dir)
{
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 6))
        text.replace(at, dir.size(), "OUTDIR");
    return text;
}

// Check and repair one input, writing the repair to out_dir/out.pdf. The
// error text is cleared first (quarvel_init), since a check of an empty
// file leaves it as it was.
Outcome run_one(const Input &in, const std::string &out_dir)
{
    Outcome o;
    const std::string out = out_dir + "/out.pdf";
    std::error_code ec;
    fs::remove(out, ec);
    quarvel_init();
    o.report = quarvel_check(in.c_path());
    o.check_error = with_outdir(quarvel_last_error(), out_dir);
    o.fixed = quarvel_fix(in.c_path(), out.c_str());
    o.fix_error = with_outdir(quarvel_last_error(), out_dir);
    std::ifstream f(out, std::ios::binary);
    if (f) {
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        o.wrote = true;
        o.out_size = bytes.size();
        o.out_hash = fnv1a(bytes);
    }
    return o;
}

std::string cut(const std::string &s)
{
    return s.size() <= 160 ? s : s.substr(0, 160) + "...";
}

// The differences a thread finds: all counted, the first few kept.
struct Found {
    size_t count = 0;
    std::vector<std::string> first;
    void add(std::string what)
    {
        if (count++ < 10)
            first.push_back(std::move(what));
    }
};

// What differs between the one-thread outcome and another, one message per
// field; empty when they agree.
std::vector<std::string> differences(const Input &in, const Outcome &want, const Outcome &got)
{
    std::vector<std::string> d;
    auto text = [&](const char *what, const std::string &w, const std::string &g) {
        if (w != g)
            d.push_back(in.name + ": " + what + " is \"" + cut(g) + "\", alone \"" + cut(w) + "\"");
    };
    text("check report", want.report, got.report);
    text("error text after check", want.check_error, got.check_error);
    if (want.fixed != got.fixed)
        d.push_back(in.name + ": quarvel_fix returned " + std::to_string(got.fixed) + ", alone " +
                    std::to_string(want.fixed));
    text("error text after fix", want.fix_error, got.fix_error);
    if (want.wrote != got.wrote)
        d.push_back(in.name + (got.wrote ? ": output written, alone none" : ": no output, alone written"));
    else if (want.out_size != got.out_size || want.out_hash != got.out_hash)
        d.push_back(in.name + ": output bytes differ (" + std::to_string(got.out_size) + " bytes, alone " +
                    std::to_string(want.out_size) + ")");
    return d;
}

// The corpus files (every .pdf below the folder, sorted), then the fixtures
// made in fixtures_dir: a path that does not exist, an empty file, a
// directory and a null path.
std::vector<Input> inputs(const std::string &corpus, const std::string &fixtures_dir)
{
    std::vector<Input> v;
    std::error_code ec;
    for (const std::string &name : corpus_files())
        v.push_back({name, corpus + "/" + name});

    v.push_back({"(missing file)", fixtures_dir + "/missing.pdf"});
    std::ofstream(fixtures_dir + "/empty.pdf", std::ios::binary).close();
    v.push_back({"(empty file)", fixtures_dir + "/empty.pdf"});
    fs::create_directory(fixtures_dir + "/folder.pdf", ec);
    v.push_back({"(directory)", fixtures_dir + "/folder.pdf"});
    v.push_back({"(null path)", "", true});
    return v;
}

// One thread's work: quarvel_init in this thread, then every input from
// position start on (wrapping around), each compared with the one-thread
// outcome. Returns the differences found.
Found worker(const std::vector<Input> &in, const std::vector<Outcome> &want, size_t start, std::latch &go)
{
    Found found;
    TempDir out;
    quarvel_init();
    go.arrive_and_wait();
    if (out.path.empty()) {
        found.add("cannot make an output folder");
        return found;
    }
    for (size_t k = 0; k < in.size(); k++) {
        size_t i = (start + k) % in.size();
        for (auto &d : differences(in[i], want[i], run_one(in[i], out.path)))
            found.add(std::move(d));
    }
    return found;
}

// Runs body_a and body_b in two threads started together, each returning
// its list of differences; body_b goes on until body_a has ended (it is
// given the flag that says so). Fails the test with what they found.
template <class A, class B>
void run_pair(const char *name_a, A body_a, const char *name_b, B body_b)
{
    std::latch go(2);
    std::atomic<bool> a_done{false};
    Found found_a, found_b;
    std::thread ta([&] {
        go.arrive_and_wait();
        found_a = body_a();
        a_done = true;
    });
    std::thread tb([&] {
        go.arrive_and_wait();
        found_b = body_b(a_done);
    });
    ta.join();
    tb.join();
    for (auto *f : {&found_a, &found_b})
        if (f->count)
            ADD_FAILURE() << (f == &found_a ? name_a : name_b) << ": " << f->count
                          << " differences, the first: " << f->first.front();
}

// A small file that the repair writes: the damaged example of the README.
std::string example()
{
    return std::string(QV_SOURCE_DIR) + "/examples/broken-xref.pdf";
}

}  // namespace

TEST(Threads, EveryThreadGetsWhatOneThreadGets)
{
    const std::string corpus = corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(corpus, ec))
        GTEST_SKIP() << "no corpus folder at " << corpus
                     << ": set the CMake cache variable QUARVEL_CORPUS_DIR (or the environment variable of that "
                        "name) to the folder of the PDF corpus";
    TempDir fixtures;
    ASSERT_FALSE(fixtures.path.empty());
    const std::vector<Input> in = inputs(corpus, fixtures.path);
    ASSERT_GT(in.size(), 4u) << "the corpus folder " << corpus << " holds no .pdf files";

    // One thread alone.
    std::vector<Outcome> want;
    {
        TempDir out;
        ASSERT_FALSE(out.path.empty());
        quarvel_init();
        for (auto &i : in)
            want.push_back(run_one(i, out.path));
    }
    // The fixtures fail, each with its error text.
    for (size_t i = in.size() - 4; i < in.size(); i++) {
        EXPECT_EQ(want[i].fixed, 0) << in[i].name;
        EXPECT_NE(want[i].fix_error, "") << in[i].name;
    }

    // Eight threads at once, each over every input from its own starting
    // point, in a few rounds with different starting points.
    size_t total = 0;
    for (int round = 0; round < kRounds; round++) {
        std::latch go(kThreads);
        std::vector<Found> found(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            size_t start = (size_t)(round * kThreads + t) * in.size() / (kThreads * kRounds);
            threads.emplace_back([&, t, start] { found[t] = worker(in, want, start, go); });
        }
        for (auto &th : threads)
            th.join();
        for (int t = 0; t < kThreads; t++) {
            total += found[t].count;
            for (auto &d : found[t].first)
                ADD_FAILURE() << "round " << round << ", thread " << t << ": " << d;
            if (found[t].count > found[t].first.size())
                ADD_FAILURE() << "round " << round << ", thread " << t << ": "
                              << found[t].count - found[t].first.size() << " more differences";
        }
    }
    EXPECT_EQ(total, 0u) << "differences from the one-thread run in " << kRounds << " rounds of " << kThreads
                         << " threads over " << in.size() << " inputs";
}

// A thread whose calls keep failing does not put its error text into the
// thread whose calls succeed, nor its report.
TEST(Threads, FailingCallsLeaveAnotherThreadsErrorTextAlone)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string good = example(), missing = dir.path + "/missing.pdf";
    const std::string out_a = dir.path + "/a.pdf", out_b = dir.path + "/b.pdf";

    quarvel_init();
    const std::string report = quarvel_check(good.c_str());
    ASSERT_STREQ(quarvel_last_error(), "");
    ASSERT_EQ(quarvel_fix(good.c_str(), out_b.c_str()), 1) << quarvel_last_error();
    ASSERT_STREQ(quarvel_last_error(), "");
    const std::string cannot_open = "cannot open " + missing;

    run_pair(
        "succeeding thread",
        [&] {
            Found found;
            quarvel_init();
            for (int k = 0; k < 200; k++) {
                if (quarvel_check(good.c_str()) != report)
                    found.add("check report changed");
                if (quarvel_last_error()[0])
                    found.add(std::string("error text after check: ") + quarvel_last_error());
                if (quarvel_fix(good.c_str(), out_b.c_str()) != 1)
                    found.add("repair failed");
                if (quarvel_last_error()[0])
                    found.add(std::string("error text after fix: ") + quarvel_last_error());
            }
            return found;
        },
        "failing thread",
        [&](const std::atomic<bool> &done) {
            Found found;
            quarvel_init();
            for (int k = 0; k == 0 || !done; k++) {
                quarvel_check(missing.c_str());
                if (quarvel_last_error() != cannot_open)
                    found.add(std::string("error text after check: ") + quarvel_last_error());
                if (quarvel_fix(missing.c_str(), out_a.c_str()) != 0)
                    found.add("repair of a missing file succeeded");
                if (quarvel_last_error() != cannot_open)
                    found.add(std::string("error text after fix: ") + quarvel_last_error());
            }
            return found;
        });
}

// The initialised state belongs to the thread: a new thread starts without
// it, and a thread that leaves it does not take it from another.
TEST(Threads, InitAndCleanupAreEachThreadsOwn)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string good = example();
    const std::string out_a = dir.path + "/a.pdf", out_b = dir.path + "/b.pdf";
    quarvel_init();
    ASSERT_EQ(quarvel_fix(good.c_str(), out_a.c_str()), 1) << quarvel_last_error();

    run_pair(
        "repairing thread",
        [&] {
            Found found;
            quarvel_init();
            for (int k = 0; k < 200; k++)
                if (quarvel_fix(good.c_str(), out_a.c_str()) != 1)
                    found.add(std::string("repair failed: ") + quarvel_last_error());
            return found;
        },
        "thread that leaves",
        [&](const std::atomic<bool> &done) {
            Found found;
            // Uninitialised: at the start, and after each quarvel_cleanup.
            for (int k = 0; k == 0 || !done; k++) {
                if (quarvel_fix(good.c_str(), out_b.c_str()) != 0)
                    found.add("repair succeeded without quarvel_init in this thread");
                else if (std::string(quarvel_last_error()) != "call quarvel_init first")
                    found.add(std::string("error text: ") + quarvel_last_error());
                quarvel_init();
                quarvel_cleanup();
            }
            return found;
        });
}
