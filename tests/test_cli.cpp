// The quarvel program, run as a process: its commands and options, exit
// codes, the JSON lines for awkward file names, worker processes and the
// order of their output, name lists, usage errors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>

#include "testutil.h"

namespace {

struct Proc {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

struct RunOpts {
    std::string cwd;
    std::string input;                  // standard input
    std::vector<std::string> env;       // NAME=VALUE added to the environment
    bool err_tty = false;               // standard error on a pseudo-terminal
};

// Run the program with argv (no shell, so names reach it byte for byte).
Proc run_tool(const std::vector<std::string> &args, const RunOpts &o = RunOpts())
{
    Proc p;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out))
        return p;
    int pty_slave = -1;
    if (o.err_tty) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY);
        if (err[0] < 0 || grantpt(err[0]) || unlockpt(err[0]))
            return p;
        pty_slave = open(ptsname(err[0]), O_RDWR | O_NOCTTY);
        err[1] = pty_slave;
    } else if (pipe(err)) {
        return p;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
            _exit(126);
        // Under the sanitizers, a huge allocation (the size a directory
        // reports) fails as malloc does instead of ending the process.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
        for (const auto &e : o.env)
            putenv(strdup(e.c_str()));
        std::vector<char *> av;
        av.push_back((char *)QV_TOOL);
        for (const auto &a : args)
            av.push_back((char *)a.c_str());
        av.push_back(nullptr);
        execv(QV_TOOL, av.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t sent = 0;
    if (o.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    bool out_open = true, err_open = true;
    signal(SIGPIPE, SIG_IGN);
    while (out_open || err_open || in[1] >= 0) {
        struct pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            fds[n++] = {in[1], POLLOUT, 0};
        if (poll(fds, n, 60000) <= 0)
            break;  // a minute of silence: the program hangs
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], o.input.data() + sent, o.input.size() - sent);
                if (w > 0)
                    sent += (size_t)w;
                if (w <= 0 || sent == o.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out[0] ? p.out : p.err).append(buf, (size_t)r);
            } else if (fds[i].fd == out[0]) {
                out_open = false;
            } else {
                // A pty gives EIO once the last writer is gone.
                err_open = false;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(out[0]);
    close(err[0]);
    if (in[1] >= 0)
        close(in[1]);
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return p;
}

std::string report_of(const std::string &path) { return quarvel_check(path.c_str()); }

// The same sound document with its xref table moved off by a few bytes:
// every entry points next to its object.
std::string damaged_pdf()
{
    std::string d = qt::minimal_pdf();
    size_t x = d.find("startxref\n");
    return d.substr(0, x) + "startxref\n3\n%%EOF\n";
}

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> v;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos)
            nl = s.size();
        v.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

std::string json_line(const std::string &escaped_name, const std::string &report)
{
    return "{\"file\":\"" + escaped_name + "\",\"report\":" + report + "}";
}

struct Cli : ::testing::Test {
    qt::TempDir dir;
    std::string good, bad, empty, missing;
    void SetUp() override
    {
        good = dir.file("good.pdf");
        bad = dir.file("bad.pdf");
        empty = dir.file("empty.pdf");
        missing = dir.file("missing.pdf");
        qt::write_file(good, qt::minimal_pdf());
        qt::write_file(bad, damaged_pdf());
        qt::write_file(empty, "");
    }
    RunOpts in_dir() const
    {
        RunOpts o;
        o.cwd = dir.path;
        return o;
    }
};

TEST_F(Cli, FixturesAreWhatTheTestsAssume)
{
    EXPECT_EQ(report_of(good).rfind("{\"valid\":true,", 0), 0u) << report_of(good);
    EXPECT_EQ(report_of(bad).rfind("{\"valid\":false,", 0), 0u) << report_of(bad);
}

TEST_F(Cli, VersionAndHelp)
{
    Proc v = run_tool({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("quarvel ") + QV_TOOL_VERSION + "\n");
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"check", "--help"}, {"fix", "-h"}}) {
        Proc h = run_tool(args);
        EXPECT_EQ(h.status, 0) << args[0];
        EXPECT_EQ(h.out.rfind("usage: quarvel check", 0), 0u) << h.out;
        EXPECT_EQ(h.err, "");
    }
}

TEST_F(Cli, UsageErrorsPrintUsageAndExit2)
{
    qt::write_file(dir.file("list"), "good.pdf\n");
    const std::vector<std::pair<const char *, std::vector<std::string>>> cases = {
        {"no command", {}},
        {"unknown command", {"frobnicate", "good.pdf"}},
        {"check without files", {"check"}},
        {"unknown option", {"check", "--bogus", "good.pdf"}},
        {"jobs zero", {"check", "--jobs", "0", "good.pdf"}},
        {"jobs not a number", {"check", "-j", "4x", "good.pdf"}},
        {"jobs without value", {"check", "good.pdf", "--jobs"}},
        {"files-from without value", {"check", "--files-from"}},
        {"in-place is for fix", {"check", "--in-place", "good.pdf"}},
        {"output dir is for fix", {"check", "-o", ".", "good.pdf"}},
        {"json is for check", {"fix", "--json", "--in-place", "good.pdf"}},
        {"fix without files", {"fix"}},
        {"fix with one file", {"fix", "good.pdf"}},
        {"fix with three files", {"fix", "good.pdf", "bad.pdf", "out.pdf"}},
        {"in-place and output dir", {"fix", "--in-place", "-o", ".", "good.pdf"}},
        {"list without a mode", {"fix", "--files-from", "list"}},
        {"alias without files", {"rebuild-xref"}},
    };
    for (const auto &c : cases) {
        Proc p = run_tool(c.second, in_dir());
        EXPECT_EQ(p.status, 2) << c.first;
        EXPECT_NE(p.err.find("usage: quarvel check"), std::string::npos) << c.first << ": " << p.err;
        EXPECT_EQ(p.out, "") << c.first;
    }
    EXPECT_EQ(qt::read_file(good), qt::minimal_pdf()) << "a usage error touched a file";
}

TEST_F(Cli, CheckOneFilePrintsTheReportLineItself)
{
    for (const std::string &f : {good, bad, empty, missing}) {
        Proc p = run_tool({"check", f});
        EXPECT_EQ(p.out, report_of(f) + "\n") << f;
    }
}

TEST_F(Cli, CheckExitCodes)
{
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{good}, 0},
        {{good, good}, 0},
        {{bad}, 1},
        {{good, bad}, 1},
        {{empty}, 2},
        {{missing}, 2},
        {{bad, missing, good}, 2},
        {{dir.path}, 2},  // a directory cannot be read as a file
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        Proc q = run_tool(args);
        EXPECT_EQ(q.status, c.second) << args[1] << " and " << c.first.size() - 1 << " more";
    }
}

TEST_F(Cli, CheckUnreadableFilesAreNamedOnStandardError)
{
    Proc p = run_tool({"check", "good.pdf", "missing.pdf", "empty.pdf"}, in_dir());
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err, "missing.pdf: cannot open missing.pdf\nempty.pdf: empty file\n");
    std::vector<std::string> l = lines_of(p.out);
    ASSERT_EQ(l.size(), 3u) << p.out;
    EXPECT_EQ(l[1], json_line("missing.pdf", report_of(missing)));
    EXPECT_EQ(l[2], json_line("empty.pdf", report_of(empty)));

    // A directory opens but does not read as a file (what its size reads as
    // depends on the file system): no report, or the empty-file one.
    Proc d = run_tool({"check", "--json", "."}, in_dir());
    EXPECT_EQ(d.status, 2);
    EXPECT_TRUE(d.out.rfind("{\"file\":\".\",\"report\":null,\"error\":\"", 0) == 0 ||
                d.out == json_line(".", report_of(empty)) + "\n")
        << d.out;
    EXPECT_TRUE(d.err.rfind(".: ", 0) == 0 || d.err.find("\n.: ") != std::string::npos) << d.err;
}

TEST_F(Cli, JsonLinesEscapeAwkwardNames)
{
    // name on disk -> its JSON form
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.pdf", "plain.pdf"},
        {"say \"hi\".pdf", "say \\\"hi\\\".pdf"},
        {"back\\slash.pdf", "back\\\\slash.pdf"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x84.pdf", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x84.pdf"},
        {"new\nline.pdf", "new\\u000aline.pdf"},
        {"tab\tand\x01.pdf", "tab\\u0009and\\u0001.pdf"},
        {"del\x7F.pdf", "del\\u007f.pdf"},
        {"latin1 \xE9.pdf", "latin1 \\udce9.pdf"},               // a lone byte that is not UTF-8
        {"cut \xE2\x80.pdf", "cut \\udce2\\udc80.pdf"},          // a sequence cut short
        {"overlong \xC0\xAF.pdf", "overlong \\udcc0\\udcaf.pdf"},  // "/" spelt in two bytes
        {"surrogate \xED\xA0\x80.pdf", "surrogate \\udced\\udca0\\udc80.pdf"},
    };
    std::vector<std::string> args = {"check"};
    for (const auto &c : cases) {
        qt::write_file(dir.file(c.first), qt::minimal_pdf());
        args.push_back(c.first);
    }
    Proc p = run_tool(args, in_dir());
    EXPECT_EQ(p.status, 0) << p.err;
    std::vector<std::string> l = lines_of(p.out);
    ASSERT_EQ(l.size(), cases.size()) << p.out;
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(l[i], json_line(cases[i].second, report_of(dir.file(cases[i].first)))) << cases[i].second;
}

TEST_F(Cli, JsonNamesDecodeBackToTheirBytes)
{
    // The escaped names read back to the very bytes with Python's
    // surrogateescape, the documented way to decode them.
    if (qt::run("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string names[] = {"a\"b\\c\nd.pdf", "\xE9\xFF\xC3\xA9.pdf", "\x1F\x7F.pdf"};
    std::string list;
    for (const auto &n : names) {
        qt::write_file(dir.file(n), qt::minimal_pdf());
        list += n + std::string(1, '\0');
    }
    qt::write_file(dir.file("names0"), list);
    std::string cmd = "cd '" + dir.path + "' && '" QV_TOOL "' check -0 --files-from names0 | python3 -c '"
                      "import sys, json, os\n"
                      "for line in sys.stdin.buffer:\n"
                      "    sys.stdout.buffer.write(os.fsencode(json.loads(line)[\"file\"]) + b\"\\0\")\n'";
    std::string got;
    EXPECT_EQ(qt::run(cmd, &got), 0);
    EXPECT_EQ(got, list);
}

TEST_F(Cli, ForcedJsonForOneFile)
{
    Proc p = run_tool({"check", "--json", "good.pdf"}, in_dir());
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, json_line("good.pdf", report_of(good)) + "\n");
}

TEST_F(Cli, ManyWorkersGiveTheOutputOfOne)
{
    std::vector<std::string> args = {"check"};
    for (int i = 0; i < 40; i++) {
        std::string name = "f" + std::to_string(i) + ".pdf";
        if (i % 5 == 3)
            name = "absent" + std::to_string(i) + ".pdf";  // never written
        else
            qt::write_file(dir.file(name), i % 3 == 0 ? damaged_pdf() : qt::minimal_pdf());
        args.push_back(name);
    }
    std::vector<std::string> one = args, four = args;
    one.insert(one.begin() + 1, {"--jobs", "1"});
    four.insert(four.begin() + 1, "--jobs=4");
    Proc a = run_tool(one, in_dir());
    Proc b = run_tool(four, in_dir());
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    std::vector<std::string> l = lines_of(b.out);
    ASSERT_EQ(l.size(), 40u);
    for (size_t i = 0; i < l.size(); i++)
        EXPECT_EQ(l[i], json_line(args[i + 1], report_of(dir.file(args[i + 1])))) << i;
}

TEST_F(Cli, FilesFromWithEitherSeparator)
{
    qt::write_file(dir.file("with\nnewline.pdf"), qt::minimal_pdf());
    std::string expect_lines = json_line("bad.pdf", report_of(bad)) + "\n" +
                               json_line("good.pdf", report_of(good)) + "\n";
    // One name a line; empty lines are skipped, the last line needs no end.
    qt::write_file(dir.file("list"), "good.pdf\n\n");
    Proc a = run_tool({"check", "bad.pdf", "--files-from", "list"}, in_dir());
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.out, expect_lines);

    RunOpts o = in_dir();
    o.input = "bad.pdf\ngood.pdf";
    Proc b = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(b.out, expect_lines);

    // NUL-separated, from standard input: a name may then hold a newline.
    o.input = std::string("with\nnewline.pdf\0good.pdf\0", 26);
    Proc c = run_tool({"check", "-0", "--files-from=-"}, o);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, json_line("with\\u000anewline.pdf", report_of(good)) + "\n" +
                         json_line("good.pdf", report_of(good)) + "\n");

    // A NUL in a line-separated list means the wrong separator: refused.
    o.input = std::string("good.pdf\0bad.pdf\0", 17);
    Proc d = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.out, "");

    // One name from a list is one file: the plain report line.
    o.input = "good.pdf\n";
    Proc e = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(e.out, report_of(good) + "\n");

    // An empty list is nothing to do, as with find that finds nothing.
    o.input = "";
    Proc f = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "");

    Proc g = run_tool({"check", "--files-from", "no-such-list"}, in_dir());
    EXPECT_EQ(g.status, 2);
    EXPECT_NE(g.err.find("no-such-list"), std::string::npos);
}

TEST_F(Cli, LongListsKeepTheirOrder)
{
    std::string list;
    for (int i = 0; i < 3000; i++)
        list += (i % 100 == 0 ? "good.pdf" : "absent-" + std::to_string(i)) + std::string(1, '\0');
    qt::write_file(dir.file("list0"), list);
    Proc p = run_tool({"check", "-j", "6", "-0", "--files-from", "list0"}, in_dir());
    EXPECT_EQ(p.status, 2);
    std::vector<std::string> l = lines_of(p.out);
    ASSERT_EQ(l.size(), 3000u);
    for (int i = 0; i < 3000; i += 7) {
        std::string name = i % 100 == 0 ? "good.pdf" : "absent-" + std::to_string(i);
        EXPECT_EQ(l[(size_t)i].rfind("{\"file\":\"" + name + "\",", 0), 0u) << l[(size_t)i];
    }
}

TEST_F(Cli, AReaderThatStopsEarlyEndsTheRun)
{
    // head takes one line and goes; the program and its workers must go too,
    // or the pipe would stay open and this read would never end.
    std::string cmd = "cd '" + dir.path + "' && '" QV_TOOL "' check -j 3";
    for (int i = 0; i < 2000; i++)
        cmd += " good.pdf";
    cmd += " | head -n 1";
    std::string out;
    EXPECT_EQ(qt::run(cmd, &out), 0);
    EXPECT_EQ(out, json_line("good.pdf", report_of(good)) + "\n");
}

TEST_F(Cli, FixInOut)
{
    Proc p = run_tool({"fix", "bad.pdf", "out.pdf"}, in_dir());
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    ASSERT_TRUE(qt::file_exists(dir.file("out.pdf")));
    EXPECT_EQ(report_of(dir.file("out.pdf")).rfind("{\"valid\":true,", 0), 0u);
    if (qt::have_qpdf())
        EXPECT_TRUE(qt::qpdf_check(dir.file("out.pdf")).ok);

    // rebuild-xref is the same operation under another name.
    Proc r = run_tool({"rebuild-xref", "bad.pdf", "out2.pdf"}, in_dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qt::read_file(dir.file("out2.pdf")), qt::read_file(dir.file("out.pdf")));
}

TEST_F(Cli, FixFailuresNameTheFileOnStandardError)
{
    qt::write_file(dir.file("text.pdf"), "no objects here at all\n");
    const std::vector<std::tuple<const char *, std::vector<std::string>, std::string>> cases = {
        {"missing input", {"fix", "missing.pdf", "o.pdf"}, "missing.pdf: cannot open missing.pdf\n"},
        {"empty input", {"fix", "empty.pdf", "o.pdf"}, "empty.pdf: empty input file\n"},
        {"not a PDF", {"fix", "text.pdf", "o.pdf"}, "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"},
        {"output not writable", {"fix", "bad.pdf", "nodir/o.pdf"}, "bad.pdf: cannot write nodir/o.pdf\n"},
    };
    for (const auto &c : cases) {
        Proc p = run_tool(std::get<1>(c), in_dir());
        EXPECT_EQ(p.status, 1) << std::get<0>(c);
        EXPECT_EQ(p.err, std::get<2>(c)) << std::get<0>(c);
        EXPECT_EQ(p.out, "") << std::get<0>(c);
    }
    EXPECT_FALSE(qt::file_exists(dir.file("o.pdf")));
}

TEST_F(Cli, FixInPlace)
{
    Proc ref = run_tool({"fix", "bad.pdf", "ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0);
    qt::write_file(dir.file("bad2.pdf"), damaged_pdf());
    qt::write_file(dir.file("text.pdf"), "not a pdf\n");
    Proc p = run_tool({"fix", "--in-place", "bad.pdf", "text.pdf", "--jobs", "2", "bad2.pdf"}, in_dir());
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n");
    EXPECT_EQ(qt::read_file(dir.file("bad.pdf")), qt::read_file(dir.file("ref.pdf")));
    EXPECT_EQ(qt::read_file(dir.file("bad2.pdf")), qt::read_file(dir.file("ref.pdf")));
    EXPECT_EQ(qt::read_file(dir.file("text.pdf")), "not a pdf\n") << "a refused repair must leave the file";

    // The same file twice, under two spellings: repaired once, the second
    // refused, since two workers writing one file would race.
    qt::write_file(bad, damaged_pdf());
    Proc d = run_tool({"fix", "--in-place", "bad.pdf", "./bad.pdf"}, in_dir());
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "./bad.pdf: same file as an earlier input; repaired once only\n");
    EXPECT_EQ(qt::read_file(bad), qt::read_file(dir.file("ref.pdf")));

    // All good: exit 0 and silence.
    qt::write_file(bad, damaged_pdf());
    Proc g = run_tool({"fix", "--in-place", "bad.pdf", "good.pdf"}, in_dir());
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.err, "");
}

TEST_F(Cli, FixIntoDirectory)
{
    Proc ref = run_tool({"fix", "bad.pdf", "ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0);
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("out").c_str(), 0755);
    qt::write_file(dir.file("sub/bad.pdf"), damaged_pdf());
    qt::write_file(dir.file("sub/other.pdf"), damaged_pdf());
    qt::write_file(dir.file("list"), "sub/other.pdf\nsub/bad.pdf\n");
    Proc p = run_tool({"fix", "-o", "out", "bad.pdf", "--files-from", "list"}, in_dir());
    EXPECT_EQ(p.status, 1);
    // sub/bad.pdf would overwrite the output of bad.pdf.
    EXPECT_EQ(p.err, "sub/bad.pdf: output name already taken by an earlier input\n");
    EXPECT_EQ(qt::read_file(dir.file("out/bad.pdf")), qt::read_file(dir.file("ref.pdf")));
    EXPECT_EQ(qt::read_file(dir.file("out/other.pdf")), qt::read_file(dir.file("ref.pdf")));
    EXPECT_EQ(qt::read_file(dir.file("bad.pdf")), damaged_pdf()) << "inputs stay as they were";

    Proc q = run_tool({"fix", "--output-dir=out/", "sub/bad.pdf"}, in_dir());
    EXPECT_EQ(q.status, 0) << q.err;

    Proc n = run_tool({"fix", "-o", "no-such-dir", "bad.pdf"}, in_dir());
    EXPECT_EQ(n.status, 2);
    EXPECT_EQ(n.err, "quarvel: no-such-dir: not a directory\n");
}

TEST_F(Cli, AWorkerThatDiesFailsOnlyItsFile)
{
    qt::write_file(dir.file("crash-here.pdf"), qt::minimal_pdf());
    RunOpts o = in_dir();
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    o.env = {std::string("LD_PRELOAD=") + QV_CRASH_SHIM,
             "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
                 "allocator_may_return_null=1:verify_asan_link_order=0"};
    Proc p = run_tool({"check", "-j", "2", "good.pdf", "crash-here.pdf", "bad.pdf", "good.pdf"}, o);
    EXPECT_EQ(p.status, 2);
    std::vector<std::string> l = lines_of(p.out);
    ASSERT_EQ(l.size(), 4u) << p.out;
    EXPECT_EQ(l[0], json_line("good.pdf", report_of(good)));
    EXPECT_EQ(l[1], "{\"file\":\"crash-here.pdf\",\"report\":null,\"error\":\"worker process died (signal 9, Killed)\"}");
    EXPECT_EQ(l[2], json_line("bad.pdf", report_of(bad)));
    EXPECT_EQ(l[3], json_line("good.pdf", report_of(good)));
    EXPECT_EQ(p.err, "crash-here.pdf: worker process died (signal 9, Killed)\n");

    Proc f = run_tool({"fix", "-j", "1", "-o", "out", "crash-here.pdf", "bad.pdf"}, [&] {
        mkdir(dir.file("out").c_str(), 0755);
        return o;
    }());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "crash-here.pdf: worker process died (signal 9, Killed)\n");
    EXPECT_TRUE(qt::file_exists(dir.file("out/bad.pdf"))) << "the next worker goes on";
}

TEST_F(Cli, ProgressOnlyOnATerminalAndForSeveralFiles)
{
    RunOpts tty = in_dir();
    tty.err_tty = true;
    Proc many = run_tool({"check", "good.pdf", "bad.pdf", "good.pdf"}, tty);
    EXPECT_EQ(many.status, 1);
    EXPECT_NE(many.err.find("3 of 3 files"), std::string::npos) << many.err;
    EXPECT_EQ(lines_of(many.out).size(), 3u) << "progress stays off standard output";

    Proc one = run_tool({"check", "good.pdf"}, tty);
    EXPECT_EQ(one.err, "");
    Proc piped = run_tool({"check", "good.pdf", "bad.pdf"}, in_dir());
    EXPECT_EQ(piped.err, "");
}

}  // namespace
