// The quarvel program, run as a process: its commands and options, exit
// codes, the JSON lines for awkward file names, worker processes and the
// order of their output, name lists, usage errors, standard input and
// output, inputs that must not be overwritten, interruption, the messages
// that say why; and the README's promises to a new user.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "testutil.h"
#include "quarvel.h"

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
    int uid = -1;                       // run as this user (and group), when root
};

// Give up root in a child about to run the program, so that file
// permissions apply to it.
void become(int uid)
{
    if (uid < 0)
        return;
    if (setgroups(0, nullptr) != 0 || setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0)
        _exit(125);
}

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
        become(o.uid);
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

// The line of a file that could not be examined: no report, the reason.
std::string unread_line(const std::string &escaped_name, const std::string &reason)
{
    return "{\"file\":\"" + escaped_name + "\",\"report\":null,\"error\":\"" + reason + "\"}";
}

const std::string no_such_file = "cannot open: No such file or directory";

// A sound document whose catalog names an outline object that is not
// there: the check finds "dangling ref N".
std::string dangling_pdf(int missing)
{
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R /Outlines " + std::to_string(missing) + " 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]>>")
        .xref_trailer("/Root 1 0 R");
    return b.data;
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

// A usage error is its one line and a pointer to the help, never the whole
// help; the line says what is wrong, naming the command an option belongs to
// and the cap that --jobs exceeded.
TEST_F(Cli, UsageErrorsAreOneLineAndAPointerToTheHelp)
{
    qt::write_file(dir.file("list"), "good.pdf\n");
    qt::write_file(dir.file("emptylist"), "\n\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"no command", {}, "no command given"},
        {"unknown command", {"frobnicate", "good.pdf"}, "unknown command 'frobnicate'"},
        {"check without files", {"check"}, "check needs at least one file"},
        {"unknown option", {"check", "--bogus", "good.pdf"}, "unknown option '--bogus'"},
        {"jobs zero", {"check", "--jobs", "0", "good.pdf"}, "--jobs needs a positive whole number, not '0'"},
        {"jobs not a number", {"check", "-j", "4x", "good.pdf"}, "--jobs needs a positive whole number, not '4x'"},
        {"jobs above the cap", {"check", "-j", "5000", "good.pdf"}, "--jobs can be at most 1024, not '5000'"},
        {"jobs far above the cap", {"check", "--jobs=99999999999999999999", "good.pdf"}, "--jobs can be at most 1024"},
        {"jobs without value", {"check", "good.pdf", "--jobs"}, "--jobs needs a value"},
        {"files-from without value", {"check", "--files-from"}, "--files-from needs a value"},
        {"in-place is for fix", {"check", "--in-place", "good.pdf"}, "--in-place is an option of 'quarvel fix', not of check"},
        {"output dir is for fix", {"check", "-o", ".", "good.pdf"}, "-o is an option of 'quarvel fix', not of check"},
        {"joined output dir is for fix", {"check", "-o.", "good.pdf"}, "-o is an option of 'quarvel fix', not of check"},
        {"long output dir is for fix", {"check", "--output-dir=.", "good.pdf"},
         "--output-dir is an option of 'quarvel fix', not of check"},
        {"skip-valid is for fix", {"check", "--skip-valid", "good.pdf"},
         "--skip-valid is an option of 'quarvel fix', not of check"},
        {"verbose is for fix", {"check", "-v", "good.pdf"}, "-v is an option of 'quarvel fix', not of check"},
        {"skip-valid with IN and OUT", {"fix", "--skip-valid", "bad.pdf", "o.pdf"},
         "--skip-valid needs --in-place or -o DIR"},
        {"json with the repair on standard output", {"fix", "--json", "bad.pdf", "-"},
         "--json needs standard output for its lines"},
        {"an empty list for check", {"check", "--files-from", "emptylist"}, "no input files"},
        {"an empty list for fix", {"fix", "-o", ".", "--files-from=emptylist"}, "no input files"},
        {"fix without files", {"fix"}, "fix needs IN and OUT, or --in-place, or -o DIR"},
        {"fix with one file", {"fix", "good.pdf"}, "fix needs IN and OUT"},
        {"fix with three files", {"fix", "good.pdf", "bad.pdf", "out.pdf"}, "fix needs IN and OUT"},
        {"in-place and output dir", {"fix", "--in-place", "-o", ".", "good.pdf"}, "--in-place and -o exclude each other"},
        {"list without a mode", {"fix", "--files-from", "list"}, "--files-from needs --in-place or -o DIR"},
        {"alias without files", {"rebuild-xref"}, "fix needs IN and OUT"},
        {"output folder name empty", {"fix", "-o", "", "good.pdf"}, "the output folder name is empty"},
    };
    for (const auto &c : cases) {
        Proc p = run_tool(c.args, in_dir());
        EXPECT_EQ(p.status, 2) << c.name;
        std::vector<std::string> l = lines_of(p.err);
        ASSERT_EQ(l.size(), 2u) << c.name << ": " << p.err;
        EXPECT_EQ(l[0].rfind("quarvel: ", 0), 0u) << c.name << ": " << l[0];
        EXPECT_NE(l[0].find(c.says), std::string::npos) << c.name << ": " << l[0];
        EXPECT_EQ(l[1], "Try 'quarvel --help'.") << c.name;
        EXPECT_EQ(p.out, "") << c.name;
    }
    // Standard input read as the list of names cannot also be a file.
    RunOpts o = in_dir();
    o.input = "-\n";
    Proc d = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.err, "quarvel: standard input cannot be both the list of names and a file\nTry 'quarvel --help'.\n");
    EXPECT_EQ(qt::read_file(good), qt::minimal_pdf()) << "a usage error touched a file";
}

// -o must name an existing folder; the message says which of the two it is
// not.
TEST_F(Cli, OutputFolderThatIsMissingOrNotAFolder)
{
    const std::vector<std::tuple<const char *, std::string, std::string>> cases = {
        {"missing", "no-such-dir", "quarvel: no-such-dir: the output folder does not exist\n"},
        {"a file", "good.pdf", "quarvel: good.pdf: not a folder\n"},
        {"below a file", "good.pdf/sub", "quarvel: good.pdf/sub: Not a directory\n"},
    };
    for (const auto &c : cases) {
        Proc p = run_tool({"fix", "-o", std::get<1>(c), "bad.pdf"}, in_dir());
        EXPECT_EQ(p.status, 2) << std::get<0>(c);
        EXPECT_EQ(p.err, std::get<2>(c)) << std::get<0>(c);
    }
    EXPECT_EQ(qt::read_file(bad), damaged_pdf());
}

TEST_F(Cli, CheckOneFilePrintsTheReportLineItself)
{
    for (const std::string &f : {good, bad, empty}) {
        Proc p = run_tool({"check", f});
        EXPECT_EQ(p.out, report_of(f) + "\n") << f;
    }
    // A file that is not there has no report: only the reason.
    Proc m = run_tool({"check", "missing.pdf"}, in_dir());
    EXPECT_EQ(m.status, 2);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "missing.pdf: " + no_such_file + "\n");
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
    EXPECT_EQ(p.err, "missing.pdf: " + no_such_file + "\nempty.pdf: empty file\n");
    std::vector<std::string> l = lines_of(p.out);
    ASSERT_EQ(l.size(), 3u) << p.out;
    EXPECT_EQ(l[1], unread_line("missing.pdf", no_such_file));
    EXPECT_EQ(l[2], json_line("empty.pdf", report_of(empty)));

    // A missing file and a folder are alike: no report, the reason, status
    // 2, whether one file or several, with one worker or many.
    const std::vector<std::tuple<const char *, std::string, std::string>> cases = {
        {"missing", "missing.pdf", no_such_file},
        {"folder", ".", "cannot open: Is a directory"},
        {"below a file", "good.pdf/x.pdf", "cannot open: Not a directory"},
    };
    for (const auto &c : cases) {
        const std::string &name = std::get<1>(c), &why = std::get<2>(c);
        Proc d = run_tool({"check", "--json", name}, in_dir());
        EXPECT_EQ(d.status, 2) << std::get<0>(c);
        EXPECT_EQ(d.out, unread_line(name, why) + "\n") << std::get<0>(c);
        EXPECT_EQ(d.err, name + ": " + why + "\n") << std::get<0>(c);
        Proc w = run_tool({"check", "-j", "2", "good.pdf", name}, in_dir());
        EXPECT_EQ(w.status, 2) << std::get<0>(c);
        EXPECT_EQ(w.out, json_line("good.pdf", report_of(good)) + "\n" + unread_line(name, why) + "\n")
            << std::get<0>(c);
    }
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
        EXPECT_EQ(l[i], qt::file_exists(dir.file(args[i + 1])) ? json_line(args[i + 1], report_of(dir.file(args[i + 1])))
                                                               : unread_line(args[i + 1], no_such_file))
            << i;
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

    // A list that names nothing is a usage error, as no files on the
    // command line are: a wrong list must not pass for a clean run.
    const std::string none = "quarvel: no input files: the --files-from list names none\nTry 'quarvel --help'.\n";
    o.input = "";
    Proc f = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, none);
    o.input = "\n\n";
    Proc f2 = run_tool({"fix", "-o", ".", "--files-from", "-"}, o);
    EXPECT_EQ(f2.status, 2);
    EXPECT_EQ(f2.err, none);
    // Files on the command line beside an empty list are work to do.
    Proc f3 = run_tool({"check", "good.pdf", "--files-from", "-"}, o);
    EXPECT_EQ(f3.status, 0);
    EXPECT_EQ(f3.err, "");

    // A list written with CR LF line ends names the files without the CR.
    o.input = "bad.pdf\r\ngood.pdf\r\n";
    Proc h = run_tool({"check", "--files-from", "-"}, o);
    EXPECT_EQ(h.status, 1) << h.err;
    EXPECT_EQ(h.out, expect_lines);
    EXPECT_EQ(h.err, "");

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
    mkdir(dir.file("sub").c_str(), 0755);
    qt::PdfBuilder enc;
    enc.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [] /Count 0>>")
        .obj(4, "<</Filter /Standard /V 1 /R 2>>")
        .xref_trailer("/Root 1 0 R /Encrypt 4 0 R");
    qt::write_file(dir.file("enc.pdf"), enc.data);
    const std::vector<std::tuple<const char *, std::vector<std::string>, std::string>> cases = {
        {"missing input", {"fix", "missing.pdf", "o.pdf"}, "missing.pdf: cannot open: No such file or directory\n"},
        {"folder as input", {"fix", "sub", "o.pdf"}, "sub: cannot open: Is a directory\n"},
        {"empty input", {"fix", "empty.pdf", "o.pdf"}, "empty.pdf: empty input file\n"},
        {"not a PDF", {"fix", "text.pdf", "o.pdf"}, "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"},
        {"encrypted", {"fix", "enc.pdf", "o.pdf"}, "enc.pdf: encrypted PDFs are not supported\n"},
        {"output folder missing", {"fix", "bad.pdf", "nodir/o.pdf"},
         "bad.pdf: cannot write nodir/o.pdf: No such file or directory\n"},
        {"output is a folder", {"fix", "bad.pdf", "sub"}, "bad.pdf: cannot write sub: Is a directory\n"},
        {"output below a file", {"fix", "bad.pdf", "good.pdf/o.pdf"}, "bad.pdf: cannot write good.pdf/o.pdf: Not a directory\n"},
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

}

// fix --json: one line per input, in input order, with the reports of the
// input and of the written repair; a refused or failed file says why. Without
// --json the program stays quiet.
TEST_F(Cli, FixJsonSaysWhatEachRepairDid)
{
    mkdir(dir.file("out").c_str(), 0755);
    qt::write_file(dir.file("text.pdf"), "no objects here at all\n");
    for (const char *jobs : {"1", "3"}) {
        Proc p = run_tool({"fix", "--json", "-j", jobs, "-o", "out", "bad.pdf", "text.pdf", "missing.pdf", "good.pdf"},
                          in_dir());
        EXPECT_EQ(p.status, 1) << jobs;
        std::vector<std::string> l = lines_of(p.out);
        ASSERT_EQ(l.size(), 4u) << p.out;
        EXPECT_EQ(l[0], "{\"file\":\"bad.pdf\",\"output\":\"out/bad.pdf\",\"written\":true,\"before\":" + report_of(bad) +
                            ",\"after\":" + report_of(dir.file("out/bad.pdf")) + "}");
        EXPECT_EQ(report_of(dir.file("out/bad.pdf")).rfind("{\"valid\":true,", 0), 0u);
        EXPECT_EQ(l[1], "{\"file\":\"text.pdf\",\"written\":false,\"error\":\"no PDF objects found \xE2\x80\x94 not a PDF\"}");
        EXPECT_EQ(l[2], "{\"file\":\"missing.pdf\",\"written\":false,\"error\":\"" + no_such_file + "\"}");
        EXPECT_EQ(l[3], "{\"file\":\"good.pdf\",\"output\":\"out/good.pdf\",\"written\":true,\"before\":" +
                            report_of(good) + ",\"after\":" + report_of(dir.file("out/good.pdf")) + "}");
        // The messages still go to standard error, one line per failure.
        EXPECT_EQ(p.err, "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\nmissing.pdf: " + no_such_file + "\n");
    }
    Proc one = run_tool({"fix", "--json", "bad.pdf", "o.pdf"}, in_dir());
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "{\"file\":\"bad.pdf\",\"output\":\"o.pdf\",\"written\":true,\"before\":" + report_of(bad) +
                           ",\"after\":" + report_of(dir.file("o.pdf")) + "}\n");
    EXPECT_EQ(one.err, "");
}

// fix -v: a line per file on standard error with the input's issues, the
// objects and pages before and after, and where the repair went.
TEST_F(Cli, FixVerboseTellsEachFileInALine)
{
    qt::write_file(dir.file("d9.pdf"), dangling_pdf(9));
    mkdir(dir.file("out").c_str(), 0755);
    qt::write_file(dir.file("text.pdf"), "no objects here at all\n");
    Proc p = run_tool({"fix", "--verbose", "-o", "out", "d9.pdf", "text.pdf", "good.pdf"}, in_dir());
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "d9.pdf: dangling ref 9; 3 objects, 1 page in; 3 objects, 1 page out; written to out/d9.pdf\n"
                     "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"
                     "good.pdf: valid; 3 objects, 1 page in; 3 objects, 1 page out; written to out/good.pdf\n");
    Proc s = run_tool({"fix", "-v", "bad.pdf", "-"}, in_dir());
    EXPECT_EQ(s.status, 0);
    ASSERT_EQ(lines_of(s.err).size(), 1u) << s.err;
    EXPECT_NE(s.err.find("; written to standard output\n"), std::string::npos) << s.err;
    EXPECT_NE(s.err.find(" 1 page out;"), std::string::npos) << "the copy for standard output is read back: " << s.err;
    Proc q = run_tool({"fix", "bad.pdf", "quiet.pdf"}, in_dir());
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.out, "");
    // The JSON lines and a repair for standard output under another name
    // would mix: refused as "-" is.
    std::string err;
    EXPECT_EQ(qt::run("cd '" + dir.path + "' && '" QV_TOOL "' fix --json bad.pdf /dev/stdout 2>&1 | cat", &err), 0);
    EXPECT_NE(err.find("--json needs standard output for its lines"), std::string::npos) << err;
}

// --skip-valid: a file that checks as valid is neither rewritten nor
// copied, and counts as a success; the others are repaired as without it.
TEST_F(Cli, SkipValidLeavesValidFilesAlone)
{
    Proc ref = run_tool({"fix", "bad.pdf", "ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0);
    mkdir(dir.file("out").c_str(), 0755);
    Proc d = run_tool({"fix", "--skip-valid", "--json", "-o", "out", "good.pdf", "bad.pdf"}, in_dir());
    EXPECT_EQ(d.status, 0) << d.err;
    std::vector<std::string> l = lines_of(d.out);
    ASSERT_EQ(l.size(), 2u) << d.out;
    EXPECT_EQ(l[0], "{\"file\":\"good.pdf\",\"written\":false,\"valid\":true,\"before\":" + report_of(good) + "}");
    EXPECT_EQ(l[1].rfind("{\"file\":\"bad.pdf\",\"output\":\"out/bad.pdf\",\"written\":true,", 0), 0u) << l[1];
    EXPECT_FALSE(qt::file_exists(dir.file("out/good.pdf"))) << "a valid file is not copied";
    EXPECT_EQ(qt::read_file(dir.file("out/bad.pdf")), qt::read_file(dir.file("ref.pdf")));

    // In place, in a worker or in the program itself: the valid file keeps
    // its bytes and its inode (it is not even replaced by itself).
    for (const char *jobs : {"1", "2"}) {
        qt::write_file(bad, damaged_pdf());
        struct stat before, after;
        ASSERT_EQ(stat(good.c_str(), &before), 0);
        Proc p = run_tool({"fix", "--skip-valid", "--in-place", "-j", jobs, "good.pdf", "bad.pdf"}, in_dir());
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.err, "");
        ASSERT_EQ(stat(good.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << jobs;
        EXPECT_EQ(qt::read_file(good), qt::minimal_pdf()) << jobs;
        EXPECT_EQ(qt::read_file(bad), qt::read_file(dir.file("ref.pdf"))) << jobs;
    }
    Proc v = run_tool({"fix", "--skip-valid", "-v", "--in-place", "good.pdf"}, in_dir());
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "good.pdf: valid; left as it is\n");
    // Without it a valid file is rewritten, as before.
    Proc w = run_tool({"fix", "-o", "out", "good.pdf"}, in_dir());
    EXPECT_EQ(w.status, 0);
    EXPECT_TRUE(qt::file_exists(dir.file("out/good.pdf")));
}

// --summary: at the end, on standard error, the files by outcome and each
// issue kind or failure message with its count, numbers folded.
TEST_F(Cli, SummaryCountsOutcomesAndKinds)
{
    qt::write_file(dir.file("d9.pdf"), dangling_pdf(9));
    qt::write_file(dir.file("d12.pdf"), dangling_pdf(12));
    qt::write_file(dir.file("text.pdf"), "no objects here at all\n");
    Proc c = run_tool({"check", "--summary", "-j", "2", "good.pdf", "d9.pdf", "d12.pdf", "bad.pdf", "missing.pdf"},
                      in_dir());
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(lines_of(c.out).size(), 5u);
    std::string issues;
    for (const char *kind : {"broken xref", "missing /Root"})
        if (report_of(bad).find(std::string("\"") + kind + "\"") != std::string::npos)
            issues += std::string("    1  ") + kind + "\n";
    ASSERT_FALSE(issues.empty()) << report_of(bad);
    EXPECT_EQ(c.err, "missing.pdf: " + no_such_file + "\n"
                     "quarvel: 5 files: 1 valid, 3 invalid, 1 unreadable\n"
                     "files  issue\n"
                     "    2  dangling ref N\n" +
                         issues);

    mkdir(dir.file("out").c_str(), 0755);
    qt::write_file(dir.file("text2.pdf"), "nothing here either\n");
    Proc f = run_tool({"fix", "--summary", "--skip-valid", "-o", "out", "good.pdf", "d9.pdf", "text.pdf", "text2.pdf",
                       "missing.pdf"},
                      in_dir());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "text.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"
                     "text2.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"
                     "missing.pdf: " + no_such_file + "\n"
                     "quarvel: 5 files: 1 written, 1 skipped as valid, 3 refused or failed\n"
                     "files  message\n"
                     "    2  no PDF objects found \xE2\x80\x94 not a PDF\n"
                     "    1  " + no_such_file + "\n");
    // Without --summary, no table.
    Proc q = run_tool({"check", "good.pdf", "d9.pdf"}, in_dir());
    EXPECT_EQ(q.err, "");
}

// A write that fails says why, as the system gives it.
TEST_F(Cli, WriteErrorsGiveTheSystemsReason)
{
    Proc p = run_tool({"fix", "bad.pdf", "/dev/full"}, in_dir());
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "bad.pdf: write error on /dev/full: No space left on device\n");
    Proc j = run_tool({"fix", "--json", "bad.pdf", "/dev/full"}, in_dir());
    EXPECT_EQ(j.out, "{\"file\":\"bad.pdf\",\"written\":false,\"error\":\"write error on /dev/full: No space left on device\"}\n");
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

// "-" and the descriptor names reach standard input and output: the same
// bytes and the same report as through file names, whether the other end is
// a file, a pipe, a FIFO or a file opened for appending.
TEST_F(Cli, StandardInputAndOutputGiveWhatFileNamesGive)
{
    Proc ref = run_tool({"fix", "bad.pdf", "ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string repaired = qt::read_file(dir.file("ref.pdf"));
    ASSERT_FALSE(repaired.empty());
    qt::write_file(dir.file("appended.pdf"), "before\n");
    const std::string Q = "'" QV_TOOL "'";
    // shell command (run in the folder), file it leaves, bytes expected there
    const std::vector<std::tuple<std::string, std::string, std::string>> fixes = {
        {Q + " fix bad.pdf - > o1.pdf", "o1.pdf", repaired},
        {Q + " fix bad.pdf /dev/stdout > o2.pdf", "o2.pdf", repaired},
        {Q + " fix bad.pdf /proc/self/fd/1 > o3.pdf", "o3.pdf", repaired},
        {Q + " fix bad.pdf /dev/fd/3 3> o4.pdf", "o4.pdf", repaired},
        {Q + " fix bad.pdf - | cat > o5.pdf", "o5.pdf", repaired},
        {Q + " fix bad.pdf /dev/stdout | cat > o6.pdf", "o6.pdf", repaired},
        {"cat bad.pdf | " + Q + " fix - o7.pdf", "o7.pdf", repaired},
        {Q + " fix - o8.pdf < bad.pdf", "o8.pdf", repaired},
        {"cat bad.pdf | " + Q + " fix /dev/stdin o9.pdf", "o9.pdf", repaired},
        {"cat bad.pdf | " + Q + " fix - - > o10.pdf", "o10.pdf", repaired},
        {Q + " fix bad.pdf - >> appended.pdf", "appended.pdf", "before\n" + repaired},
    };
    for (const auto &c : fixes) {
        std::string out;
        EXPECT_EQ(qt::run("cd '" + dir.path + "' && " + std::get<0>(c), &out), 0) << std::get<0>(c);
        EXPECT_TRUE(qt::read_file(dir.file(std::get<1>(c))) == std::get<2>(c)) << std::get<0>(c);
    }
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"cat bad.pdf | " + Q + " check -", report_of(bad) + "\n"},
        {Q + " check - < bad.pdf", report_of(bad) + "\n"},
        {Q + " check /dev/stdin < bad.pdf", report_of(bad) + "\n"},
        {"cat bad.pdf | " + Q + " check /dev/stdin", report_of(bad) + "\n"},
        {"cat bad.pdf | " + Q + " check - good.pdf",
         json_line("-", report_of(bad)) + "\n" + json_line("good.pdf", report_of(good)) + "\n"},
        // With several files the workers read the caller's standard input.
        {"cat bad.pdf | " + Q + " check -j 2 good.pdf /dev/stdin",
         json_line("good.pdf", report_of(good)) + "\n" + json_line("/dev/stdin", report_of(bad)) + "\n"},
        {"cat empty.pdf | " + Q + " check -", report_of(empty) + "\n"},
    };
    for (const auto &c : checks) {
        std::string out;
        qt::run("cd '" + dir.path + "' && " + c.first, &out);
        EXPECT_EQ(out, c.second) << c.first;
    }
    // A FIFO is read once, to its end, like a pipe.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::string out;
    EXPECT_EQ(qt::run("cd '" + dir.path + "' && (cat bad.pdf > fifo &) && " + Q + " fix fifo o11.pdf", &out), 0);
    EXPECT_TRUE(qt::read_file(dir.file("o11.pdf")) == repaired);
    // A worker writes through the caller's descriptor too.
    mkdir(dir.file("out").c_str(), 0755);
    EXPECT_EQ(qt::run("cd '" + dir.path + "' && " + Q + " fix -o out -j 2 good.pdf /dev/stdin < bad.pdf", &out), 0);
    EXPECT_TRUE(qt::read_file(dir.file("out/stdin")) == repaired);
}

// A refused repair writes nothing to standard output, and "-" cannot name
// a file to repair in place or give a base name in a folder.
TEST_F(Cli, StandardInputAndOutputRefusals)
{
    qt::write_file(dir.file("text.pdf"), "not a pdf\n");
    std::string out;
    int st = qt::run("cd '" + dir.path + "' && '" QV_TOOL "' fix text.pdf - 2>/dev/null", &out);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "") << "a refused repair wrote to standard output";
    // A closed standard output is a write error, not a file opened in its
    // place.
    st = qt::run("cd '" + dir.path + "' && '" QV_TOOL "' fix bad.pdf - 2>&1 >&-", &out);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(out, "bad.pdf: write error on standard output: Bad file descriptor\n");

    RunOpts o = in_dir();
    o.input = damaged_pdf();
    Proc p = run_tool({"fix", "--in-place", "-"}, o);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "-: standard input cannot be repaired in place\n");
    mkdir(dir.file("out").c_str(), 0755);
    Proc d = run_tool({"fix", "-o", "out", "-"}, o);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "-: no file name to give the output\n");
    EXPECT_EQ(qt::run("ls -A '" + dir.file("out") + "'", &out), 0);
    EXPECT_EQ(out, "");
}

// No output replaces an input unless --in-place says so: not through a
// second spelling, a link, the input's own folder as -o, standard input
// redirected from it, nor another input's name.
TEST_F(Cli, InputsAreNeverOverwrittenByAccident)
{
    mkdir(dir.file("sub").c_str(), 0755);
    ASSERT_EQ(symlink("bad.pdf", dir.file("link.pdf").c_str()), 0);
    ASSERT_EQ(link(bad.c_str(), dir.file("hard.pdf").c_str()), 0);
    qt::write_file(dir.file("sub/bad.pdf"), damaged_pdf() + "%sub\n");
    const std::string own = "the output is the input file itself; nothing written "
                            "(use --in-place to replace a file by its repair)";
    const std::string Q = "'" QV_TOOL "'";
    // case, shell command, standard error expected
    const std::vector<std::tuple<const char *, std::string, std::string>> cases = {
        {"the same name", Q + " fix bad.pdf bad.pdf", "bad.pdf: " + own + "\n"},
        {"another spelling", Q + " fix bad.pdf ./bad.pdf", "bad.pdf: " + own + "\n"},
        {"a symbolic link", Q + " fix bad.pdf link.pdf", "bad.pdf: " + own + "\n"},
        {"a hard link", Q + " fix hard.pdf bad.pdf", "hard.pdf: " + own + "\n"},
        {"the input's folder", Q + " fix -o . bad.pdf", "bad.pdf: " + own + "\n"},
        {"the folder by its full name", Q + " fix -o '" + dir.path + "/' good.pdf bad.pdf",
         "good.pdf: " + own + "\nbad.pdf: " + own + "\n"},
        {"standard input from it", Q + " fix - bad.pdf < bad.pdf", "-: " + own + "\n"},
        {"standard output appending to it", Q + " fix bad.pdf - >> bad.pdf", "bad.pdf: " + own + "\n"},
        {"another input", Q + " fix -o sub bad.pdf sub/bad.pdf",
         "bad.pdf: the output sub/bad.pdf is another input file; nothing written\nsub/bad.pdf: " + own + "\n"},
    };
    for (const auto &c : cases) {
        std::string err_file = dir.file("err.txt");
        int st = qt::run("cd '" + dir.path + "' && " + std::get<1>(c) + " 2> '" + err_file + "'");
        EXPECT_EQ(st, 1) << std::get<0>(c);
        EXPECT_EQ(qt::read_file(err_file), std::get<2>(c)) << std::get<0>(c);
        EXPECT_EQ(qt::read_file(bad), damaged_pdf()) << std::get<0>(c);
        EXPECT_EQ(qt::read_file(good), qt::minimal_pdf()) << std::get<0>(c);
        EXPECT_EQ(qt::read_file(dir.file("sub/bad.pdf")), damaged_pdf() + "%sub\n") << std::get<0>(c);
    }
    // Only the file whose output is an input is refused; --in-place still
    // replaces the file by its repair.
    mkdir(dir.file("out").c_str(), 0755);
    Proc p = run_tool({"fix", "-o", ".", "bad.pdf", "sub/other.pdf"}, in_dir());
    EXPECT_EQ(p.status, 1);
    Proc ref = run_tool({"fix", "bad.pdf", "out/ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0);
    Proc ip = run_tool({"fix", "--in-place", "bad.pdf"}, in_dir());
    EXPECT_EQ(ip.status, 0) << ip.err;
    EXPECT_EQ(qt::read_file(bad), qt::read_file(dir.file("out/ref.pdf")));
}

// What the system says when a file cannot be read or written, under the
// permissions of an ordinary user: the input's name once, the reason, and a
// writable file in a folder that is not writable told apart.
TEST_F(Cli, PermissionProblemsSayWhy)
{
    int uid = geteuid() == 0 ? 65534 : -1;  // root is refused nothing: run as nobody
    RunOpts o = in_dir();
    o.uid = uid;
    chmod(dir.path.c_str(), 0755);
    mkdir(dir.file("ro").c_str(), 0755);
    qt::write_file(dir.file("ro/open.pdf"), "kept\n");
    chmod(dir.file("ro/open.pdf").c_str(), 0666);
    qt::write_file(dir.file("secret.pdf"), damaged_pdf());
    chmod(dir.file("secret.pdf").c_str(), 0600);
    chmod(bad.c_str(), 0644);
    if (uid < 0) {
        chmod(dir.file("ro").c_str(), 0555);  // as an ordinary user the folder must be made read-only
    }
    const std::vector<std::tuple<const char *, std::vector<std::string>, std::string>> cases = {
        {"input not readable", {"fix", "secret.pdf", "/dev/null"}, "secret.pdf: cannot open: Permission denied\n"},
        {"check of it", {"check", "--json", "secret.pdf", "good.pdf"}, "secret.pdf: cannot open: Permission denied\n"},
        {"new file in a read-only folder", {"fix", "bad.pdf", "ro/new.pdf"}, "bad.pdf: cannot write ro/new.pdf: Permission denied\n"},
        {"writable file in a read-only folder", {"fix", "bad.pdf", "ro/open.pdf"},
         "bad.pdf: cannot replace ro/open.pdf: the folder is not writable\n"},
        {"in place there", {"fix", "--in-place", "ro/open.pdf"}, "ro/open.pdf: no PDF objects found \xE2\x80\x94 not a PDF\n"},
    };
    for (const auto &c : cases) {
        Proc p = run_tool(std::get<1>(c), o);
        EXPECT_NE(p.status, 0) << std::get<0>(c);
        EXPECT_EQ(p.err, std::get<2>(c)) << std::get<0>(c);
    }
    qt::write_file(dir.file("ro/open.pdf"), damaged_pdf());
    Proc r = run_tool({"fix", "--in-place", "ro/open.pdf"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ro/open.pdf: cannot replace: the folder is not writable\n");
    EXPECT_EQ(qt::read_file(dir.file("ro/open.pdf")), damaged_pdf());
    EXPECT_FALSE(qt::file_exists(dir.file("ro/new.pdf")));
    chmod(dir.file("ro").c_str(), 0755);
}

// A link in a sticky shared folder that belongs to a third user is not
// followed: the message names that rule, not the folder's permissions.
TEST_F(Cli, StickyFolderLinkRuleNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root";
    RunOpts o = in_dir();
    o.uid = 65533;  // neither the folder's owner (root) nor the link's (nobody)
    chmod(dir.path.c_str(), 0755);
    chmod(bad.c_str(), 0644);
    mkdir(dir.file("shared").c_str(), 01777);
    chmod(dir.file("shared").c_str(), 01777);
    qt::write_file(dir.file("shared/doc.pdf"), "kept\n");
    chmod(dir.file("shared/doc.pdf").c_str(), 0666);
    ASSERT_EQ(symlink("doc.pdf", dir.file("shared/link").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("shared/link").c_str(), 65534, 65534), 0);
    Proc p = run_tool({"fix", "bad.pdf", "shared/link"}, o);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "bad.pdf: cannot write shared/link: a link in a sticky shared folder is followed only when the "
                     "folder's owner or you own it\n");
    EXPECT_EQ(qt::read_file(dir.file("shared/doc.pdf")), "kept\n");
}

// The names in folder, sorted.
std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// A file system without a free inode or without a free block: the refusal
// names the reason, and an existing file stays as it was. Each row mounts a
// small tmpfs in the test's own mount namespace.
TEST_F(Cli, FullFileSystemsGiveTheReason)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
    struct Row {
        const char *name;
        const char *options;
        std::string existing;  // the output's bytes before the repair, empty: no file
        std::string filler;    // a file that takes the room left
        const char *message;
    } rows[] = {
        {"no free inode, a new path", "nr_inodes=1,size=1m", "", "",
         "bad.pdf: cannot write m/o.pdf: no free inodes left on the device\n"},
        {"no free inode, an existing file", "nr_inodes=2,size=1m", "kept\n", "",
         "bad.pdf: cannot write m/o.pdf: no free inodes left on the device\n"},
        {"no free block, a new path", "nr_inodes=16,size=4k", "", std::string(4096, 'f'),
         "bad.pdf: write error on m/o.pdf: No space left on device\n"},
        {"no free block, an existing file", "nr_inodes=16,size=4k", "kept\n", "",
         "bad.pdf: write error on m/o.pdf: No space left on device\n"},
    };
    const std::string m = dir.file("m");
    mkdir(m.c_str(), 0755);
    for (const Row &r : rows) {
        if (mount("tmpfs", m.c_str(), "tmpfs", 0, r.options) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        std::vector<std::string> before;
        if (!r.existing.empty())
            qt::write_file(m + "/o.pdf", r.existing);
        if (!r.filler.empty())
            qt::write_file(m + "/filler", r.filler);
        before = names_in(m);
        Proc p = run_tool({"fix", "bad.pdf", "m/o.pdf"}, in_dir());
        EXPECT_EQ(p.status, 1) << r.name;
        EXPECT_EQ(p.err, r.message) << r.name;
        EXPECT_EQ(names_in(m), before) << r.name << ": nothing is left behind";
        if (!r.existing.empty())
            EXPECT_EQ(qt::read_file(m + "/o.pdf"), r.existing) << r.name;
        EXPECT_EQ(umount2(m.c_str(), MNT_DETACH), 0) << r.name;
    }
}

// A kill while the finished output is put in place leaves what the writer
// promises: for a new path no file or the whole one, and nothing hidden;
// for an existing path the original as it was, and beside it at most one
// hidden ".quarvel-" file, complete. The preloaded shim kills the process
// at the link or the rename that the folder's name asks for.
TEST_F(Cli, AKillWhileTheOutputIsPutInPlace)
{
    Proc ref = run_tool({"fix", "bad.pdf", "ref.pdf"}, in_dir());
    ASSERT_EQ(ref.status, 0);
    const std::string repaired = qt::read_file(dir.file("ref.pdf"));
    const std::string original = damaged_pdf();
    RunOpts o = in_dir();
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    o.env = {std::string("LD_PRELOAD=") + QV_CRASH_SHIM,
             "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") +
                 "allocator_may_return_null=1:verify_asan_link_order=0"};
    enum Left { NOTHING, WHOLE, ORIGINAL };
    struct Row {
        const char *name;
        const char *folder;
        bool existing, in_place;
        Left left;
        bool hidden;  // one complete hidden file beside it
    } rows[] = {
        {"a new path, killed before its link", "kill-at-link", false, false, NOTHING, false},
        {"a new path, killed just after its link", "kill-after-link", false, false, WHOLE, false},
        {"an existing path, killed before the hidden link", "kill-at-link", true, false, ORIGINAL, false},
        {"an existing path, killed between the link and the rename", "kill-after-link", true, false, ORIGINAL, true},
        {"an existing path, killed at the rename", "kill-at-rename", true, false, ORIGINAL, true},
        {"in place, killed at the rename", "kill-at-rename", true, true, ORIGINAL, true},
    };
    int k = 0;
    for (const Row &r : rows) {
        std::string folder = "row" + std::to_string(k++) + "-" + r.folder;
        mkdir(dir.file(folder).c_str(), 0755);
        std::string target = folder + "/doc.pdf";
        if (r.existing)
            qt::write_file(dir.file(target), r.in_place ? original : std::string("the old file\n"));
        std::vector<std::string> args = r.in_place ? std::vector<std::string>{"fix", "--in-place", target}
                                                   : std::vector<std::string>{"fix", "bad.pdf", target};
        Proc p = run_tool(args, o);
        EXPECT_NE(p.status, 0) << r.name << ": the shim did not stop the repair";
        std::vector<std::string> names = names_in(dir.file(folder));
        std::vector<std::string> hidden;
        for (const auto &n : names)
            if (n.rfind(".quarvel-", 0) == 0)
                hidden.push_back(n);
        EXPECT_EQ(names.size(), hidden.size() + (r.left == NOTHING ? 0 : 1)) << r.name;
        if (r.left == NOTHING)
            EXPECT_FALSE(qt::file_exists(dir.file(target))) << r.name;
        else if (r.left == WHOLE)
            EXPECT_EQ(qt::read_file(dir.file(target)), repaired) << r.name;
        else
            EXPECT_EQ(qt::read_file(dir.file(target)), r.in_place ? original : "the old file\n") << r.name;
        ASSERT_EQ(hidden.size(), r.hidden ? 1u : 0u) << r.name;
        if (r.hidden)
            EXPECT_EQ(qt::read_file(dir.file(folder + "/" + hidden[0])), repaired) << r.name;
    }
}

// The process (or worker) that the preloaded shim holds in a call on a
// "hang-here" file, once it has said so; -1 after 20 s without a word.
pid_t wait_for_hang(const std::string &pid_file)
{
    for (int i = 0; i < 2000; i++) {
        std::string s = qt::read_file(pid_file);
        if (!s.empty())
            return (pid_t)atoi(s.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A process that has ended: gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        std::string stat = qt::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Ctrl-C, SIGTERM or SIGKILL of the program ends its workers with it, and
// leaves neither partial outputs nor temporary files (its copy of standard
// input included).
TEST_F(Cli, InterruptionEndsWorkersAndLeavesNoFiles)
{
    qt::write_file(dir.file("hang-here.pdf"), damaged_pdf());
    mkdir(dir.file("tmp").c_str(), 0755);
    mkdir(dir.file("out").c_str(), 0755);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"one file, no worker", {"fix", "hang-here.pdf", "out/one.pdf"}},
        {"one file to standard output", {"fix", "hang-here.pdf", "-"}},
        // One worker, so that no other repair is writing when the signal comes.
        {"a worker", {"fix", "-j", "1", "-o", "out", "bad.pdf", "good.pdf", "hang-here.pdf"}},
        {"workers after standard input", {"check", "-j", "2", "-", "hang-here.pdf", "good.pdf"}},
    };
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        for (const auto &r : runs) {
            std::string what = std::string(r.first) + ", " + strsignal(sig);
            unlink(dir.file("hang-here.pdf.pid").c_str());
            qt::write_file(dir.file("stdin.pdf"), damaged_pdf());
            pid_t pid = fork();
            if (pid == 0) {
                int in = open(dir.file("stdin.pdf").c_str(), O_RDONLY);
                int out = open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                int null_fd = open("/dev/null", O_WRONLY);
                if (in < 0 || out < 0 || null_fd < 0 || chdir(dir.path.c_str()) != 0)
                    _exit(126);
                dup2(in, 0);
                dup2(out, 1);
                dup2(null_fd, 2);
                // A runner that ignores SIGINT would pass that on.
                signal(SIGINT, SIG_DFL);
                signal(SIGTERM, SIG_DFL);
                setenv("TMPDIR", dir.file("tmp").c_str(), 1);
                setenv("LD_PRELOAD", QV_CRASH_SHIM, 1);
                setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
                std::vector<char *> av = {(char *)QV_TOOL};
                for (const auto &a : r.second)
                    av.push_back((char *)a.c_str());
                av.push_back(nullptr);
                execv(QV_TOOL, av.data());
                _exit(127);
            }
            ASSERT_GT(pid, 0);
            pid_t busy = wait_for_hang(dir.file("hang-here.pdf.pid"));
            ASSERT_GT(busy, 0) << what << ": the run never reached the file";
            kill(pid, sig);
            int st = 0;
            bool ended = false;
            for (int i = 0; i < 1000 && !ended; i++) {
                ended = waitpid(pid, &st, WNOHANG) == pid;
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
            EXPECT_TRUE(ended && WIFSIGNALED(st) && WTERMSIG(st) == sig) << what;
            bool worker_ended = process_ended(busy);
            EXPECT_TRUE(worker_ended) << what << ": the worker outlived the program";
            if (!worker_ended)
                kill(busy, SIGKILL);
            std::string left;
            qt::run("ls -A '" + dir.file("tmp") + "'", &left);
            EXPECT_EQ(left, "") << what << ": temporary files left";
            qt::run("cd '" + dir.file("out") + "' && ls -A | grep -v -x -e bad.pdf -e good.pdf", &left);
            EXPECT_EQ(left, "") << what << ": partial output left";
            if (r.second[0] == "fix")
                EXPECT_EQ(qt::read_file(dir.file("stdout")), "") << what;
            EXPECT_EQ(qt::read_file(dir.file("hang-here.pdf")), damaged_pdf()) << what;
        }
    }
}

// The README opens with what a new user runs: the packages as one apt-get
// line, a quick build of the library and the program that checks and
// repairs an example, and the build that runs every test.
TEST(Readme, StartsWithInstallQuickBuildAndFullBuild)
{
    std::string readme = qt::read_file(std::string(QV_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme.empty());
    // The first three code lines (indented by four spaces).
    std::vector<std::string> code;
    for (const std::string &line : lines_of(readme))
        if (line.rfind("    ", 0) == 0 && code.size() < 3)
            code.push_back(line.substr(4));
    ASSERT_EQ(code.size(), 3u);
    EXPECT_EQ(code[0].rfind("sudo apt-get install ", 0), 0u) << code[0];
    for (const char *pkg : {" cmake", " g++", " make", " libgtest-dev", " libbenchmark-dev", " zlib1g-dev", " qpdf",
                            " poppler-utils", " python3"})
        EXPECT_NE((code[0] + " ").find(std::string(pkg) + " "), std::string::npos) << pkg;
    for (const char *part : {"-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_BENCH=OFF", "-j\"$(nproc)\"",
                             "quarvel check examples/", "quarvel fix examples/"})
        EXPECT_NE(code[1].find(part), std::string::npos) << part << " in: " << code[1];
    for (const char *part : {"-DQUARVEL_BUILD_TESTS=ON", "-DQUARVEL_BUILD_BENCH=ON", "-j\"$(nproc)\"", "ctest"})
        EXPECT_NE(code[2].find(part), std::string::npos) << part << " in: " << code[2];
    static const std::regex bare_j("-j( |$)");
    for (const std::string &line : lines_of(readme))
        EXPECT_FALSE(std::regex_search(line, bare_j)) << "a bare -j: " << line;
}

// The README says what check leaves out, what the output is, and what each
// refusal of the repair means: every message the library and the program
// refuse with stands in its table.
TEST(Readme, ExplainsReportOutputAndEveryRefusal)
{
    std::string readme = qt::read_file(std::string(QV_SOURCE_DIR) + "/README.md");
    for (const char *fact : {"misspelt", "PDF 1.4", "object streams"})
        EXPECT_NE(readme.find(fact), std::string::npos) << fact;
    for (const char *msg : {
             "no PDF objects found \xE2\x80\x94 not a PDF",
             "no PDF objects remain after graph prune",
             "page salvage left no objects",
             "page salvage left no catalog - refusing",
             "/Root does not resolve to a kept object - refusing to emit a false-green file",
             "/Root obj N is not a catalog - refusing to emit a false-green file",
             "no page of the document is left in its page tree - refusing to emit a false-green file",
             "obj N dict cannot be sanitized to valid PDF and is referenced by a non-page object - refusing to emit a "
             "false-green file",
             "encrypted PDFs are not supported",
             "empty input file",
             "out of memory",
             "the output is the input file itself",
             "the output OUT is another input file; nothing written",
             "same file as an earlier input",
             "output name already taken by an earlier input",
             "no file name to give the output",
             "standard input cannot be repaired in place",
             "cannot replace OUT: the folder is not writable",
         })
        EXPECT_NE(readme.find(std::string("| \"") + msg), std::string::npos) << "not in the README's table: " << msg;
}

// The README shows what the program prints and says how to link: its
// --summary and fix --json samples are what the program prints on the
// examples, the C section has the decoders and the library path, the Python
// section the error model, the exit table the batch, and the benchmark
// programs are named where the build puts them.
TEST(Readme, ShowsWhatUsersSeeAndHowToLink)
{
    std::string readme = qt::read_file(std::string(QV_SOURCE_DIR) + "/README.md");
    std::set<std::string> shown;
    for (const std::string &line : lines_of(readme))
        if (line.rfind("    ", 0) == 0)
            shown.insert(line.substr(4));
    qt::TempDir d;
    RunOpts o;
    o.cwd = QV_SOURCE_DIR;
    std::vector<std::string> examples = {"examples/broken-xref.pdf", "examples/garbage-dict.pdf",
                                         "examples/misspelt-keys.pdf", "examples/sound.pdf",
                                         "examples/truncated-stream.pdf"};
    std::vector<std::string> args = {"check", "--summary"};
    args.insert(args.end(), examples.begin(), examples.end());
    Proc c = run_tool(args, o);
    ASSERT_EQ(c.status, 1);
    for (const std::string &line : lines_of(c.err))
        EXPECT_TRUE(shown.count(line)) << "not in the README: " << line;
    args = {"fix", "--skip-valid", "--summary", "-o", d.path};
    args.insert(args.end(), examples.begin(), examples.end());
    Proc f = run_tool(args, o);
    ASSERT_EQ(f.status, 0);
    for (const std::string &line : lines_of(f.err))
        EXPECT_TRUE(shown.count(line)) << "not in the README: " << line;
    Proc j = run_tool({"fix", "--json", "examples/broken-xref.pdf", d.file("repaired.pdf")}, o);
    std::string line = j.out.substr(0, j.out.size() - 1);
    line.replace(line.find(d.file("repaired.pdf")), d.file("repaired.pdf").size(), "/tmp/repaired.pdf");
    EXPECT_TRUE(shown.count(line)) << "not in the README: " << line;

    for (const char *fact : {"inflate_decompress(", "inflate_png_unfilter(", "-Wl,-rpath,", "LD_LIBRARY_PATH",
                             "libquarvel.so.0 => not found", "FileNotFoundError", "PermissionError",
                             "IsADirectoryError", "quarvel.RepairError", "skip_valid=True", "--no-skip-valid",
                             "| `python3 -m quarvel.batch` (check only) |", "| `python3 -m quarvel.batch --out-dir DIR` |",
                             "build-bench/bench/gen_pdf", "build-bench/bench/qv_phases", "leaves no `build/`"})
        EXPECT_NE(readme.find(fact), std::string::npos) << fact;
    static const std::regex bench_file("(^|[^/a-z-])bench/(gen_pdf|qv_phases)");
    for (const std::string &l : lines_of(readme))
        EXPECT_FALSE(std::regex_search(l, bench_file)) << "a built program named as a file of bench/: " << l;
}

// The corpus test reads its folder from the build's setting; a folder that
// is not there is one skipped test that says so, not silence.
TEST(CorpusPlace, AMissingFolderIsOneSkippedTestWithTheReason)
{
    std::string out;
    int st = qt::run("QUARVEL_CORPUS_DIR=/nonexistent/corpus '" QV_CORPUS_TEST "' 2>&1", &out);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("[  SKIPPED ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find("/nonexistent/corpus"), std::string::npos) << out;
    EXPECT_NE(out.find("QUARVEL_CORPUS_DIR"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 0 tests"), std::string::npos) << out;
}

// examples/make-examples.py writes into a folder that does not exist yet,
// byte for byte the examples that are checked in.
TEST(Examples, MakeExamplesCreatesItsFolder)
{
    if (qt::run("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    qt::TempDir d;
    std::string out = d.file("new/nested");
    std::string listed;
    EXPECT_EQ(qt::run("python3 '" QV_SOURCE_DIR "/examples/make-examples.py' '" + out + "'", &listed), 0);
    for (const char *name :
         {"broken-xref.pdf", "truncated-stream.pdf", "garbage-dict.pdf", "misspelt-keys.pdf", "sound.pdf"}) {
        std::string made = qt::read_file(out + "/" + name);
        EXPECT_FALSE(made.empty()) << name;
        EXPECT_TRUE(made == qt::read_file(std::string(QV_SOURCE_DIR) + "/examples/" + name)) << name;
    }
}

}  // namespace
