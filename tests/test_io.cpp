// How the check and the repair meet the file system: every readable kind
// of input (a mapped file, a file read because it cannot be mapped, a FIFO,
// /dev/stdin from a file or a pipe, a pipe by its descriptor name) gives
// the same report and the same repaired bytes; a directory or an empty
// input gives its error; and the output appears at its path complete or
// not at all: a repair killed halfway or stopped by a full disk leaves the
// old file or no file and no temporary file, an existing file keeps its
// permission bits and owner, and links in shared folders are followed only
// where the kernel would follow them.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "testutil.h"
#include "error.h"
#include "testing.h"
#include "write/write.h"
#include "quarvel.h"

namespace {

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return v;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// Run f in a child process; its exit status is the result.
int in_child(const std::function<int()> &f)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(f());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// A document with small objects and stream data on both sides of the
// writer's direct-write threshold, damaged so that the repair has work:
// the /Length of one stream is wrong.
std::string sample_pdf(int pages = 6, size_t big = 200000)
{
    qt::PdfBuilder b;
    std::string kids;
    for (int i = 0; i < pages; i++)
        kids += std::to_string(3 + 2 * i) + " 0 R ";
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>").obj(2, "<</Type /Pages /Kids [" + kids + "] /Count " +
                                                         std::to_string(pages) + ">>");
    for (int i = 0; i < pages; i++) {
        int page = 3 + 2 * i;
        b.obj(page, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) +
                        " 0 R>>");
        std::string data = i % 2 ? std::string(big + (size_t)i, 'q') : "BT /F1 12 Tf (page) Tj ET";
        b.stream(page + 1, i == 1 ? "/Filter /None" : "", data);
    }
    b.xref_trailer("/Root 1 0 R");
    size_t at = b.data.find("/Length " + std::to_string(big + 1));
    if (at != std::string::npos)
        b.data.replace(at, 8 + std::to_string(big + 1).size(), "/Length 7");
    return b.data;
}

struct Result {
    std::string report;
    int ok;
    std::string error;
    std::string bytes;
};

// Check and repair through a path that a source prepares for each call.
Result run_both(const std::function<std::string()> &open_source, const std::function<void()> &close_source,
                const std::string &out)
{
    Result r;
    std::string p = open_source();
    r.report = quarvel_check(p.c_str());
    close_source();
    unlink(out.c_str());
    quarvel_init();
    p = open_source();
    r.ok = quarvel_fix(p.c_str(), out.c_str());
    close_source();
    r.error = quarvel_last_error();
    r.bytes = r.ok ? qt::read_file(out) : "";
    quarvel_cleanup();
    return r;
}

// A writer that feeds bytes to a descriptor from another thread and
// closes it when done (a pipe or FIFO holds far less than a document).
struct Feeder {
    std::thread t;
    void start(std::function<int()> open_fd, const std::string &data)
    {
        t = std::thread([open_fd, data] {
            int fd = open_fd();
            if (fd < 0)
                return;
            size_t done = 0;
            while (done < data.size()) {
                ssize_t w = write(fd, data.data() + done, data.size() - done);
                if (w <= 0)
                    break;
                done += (size_t)w;
            }
            close(fd);
        });
    }
    void join()
    {
        if (t.joinable())
            t.join();
    }
};

TEST(InputKinds, EveryReadableKindGivesTheFilesReportAndBytes)
{
    signal(SIGPIPE, SIG_IGN);  // a reader that stops early fails the test, not the process
    qt::TempDir d;
    std::string pdf = sample_pdf();
    std::string file = d.file("in.pdf"), out = d.file("out.pdf");
    qt::write_file(file, pdf);
    Result want = run_both([&] { return file; }, [] {}, out);
    ASSERT_EQ(want.ok, 1) << want.error;
    ASSERT_EQ(want.report.rfind("{\"valid\":false,", 0), 0u) << want.report;  // the wrong /Length
    ASSERT_GT(want.bytes.size(), (size_t)OUTBUF_CAP);

    Feeder feed;
    int fds[2] = {-1, -1};
    int saved_stdin = -1;
    // The read ends close first, so that a feeder whose bytes were not all
    // read sees a broken pipe instead of waiting.
    auto restore_stdin = [&] {
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
            saved_stdin = -1;
        }
        if (fds[0] >= 0)
            close(fds[0]);
        fds[0] = -1;
        feed.join();
    };
    auto pipe_fed = [&] {
        EXPECT_EQ(pipe(fds), 0);
        int w = fds[1];
        feed.start([w] { return w; }, pdf);
    };
    std::string fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        const char *name;
        std::function<std::string()> open;
    } cases[] = {
        {"a file read because it cannot be mapped",
         [&] {
             g_map_refused = 1;
             return file;
         }},
        {"a FIFO fed by a writer",
         [&] {
             feed.start([&] { return open(fifo.c_str(), O_WRONLY); }, pdf);
             return fifo;
         }},
        {"/dev/stdin from the file",
         [&] {
             saved_stdin = dup(0);
             int fd = open(file.c_str(), O_RDONLY);
             dup2(fd, 0);
             close(fd);
             return std::string("/dev/stdin");
         }},
        {"/dev/stdin from a pipe",
         [&] {
             pipe_fed();
             saved_stdin = dup(0);
             dup2(fds[0], 0);
             return std::string("/dev/stdin");
         }},
        {"a pipe by its descriptor name",
         [&] {
             pipe_fed();
             return "/proc/self/fd/" + std::to_string(fds[0]);
         }},
    };
    for (const Case &c : cases) {
        int64_t live = g_alloc_live;
        Result got = run_both(c.open,
                              [&] {
                                  restore_stdin();
                                  g_map_refused = 0;
                              },
                              out);
        EXPECT_EQ(got.report, want.report) << c.name;
        EXPECT_EQ(got.ok, 1) << c.name << ": " << got.error;
        EXPECT_TRUE(got.bytes == want.bytes) << c.name;
        EXPECT_EQ(g_alloc_live, live) << c.name;
    }
}

// What cannot be read gives the open or read error, never "out of memory";
// no byte at all is the empty input.
TEST(InputKinds, DirectoriesAndEmptyInputs)
{
    signal(SIGPIPE, SIG_IGN);
    qt::TempDir d;
    std::string dir = d.file("adir"), out = d.file("out.pdf"), fifo = d.file("fifo"), empty = d.file("empty");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qt::write_file(empty, "");
    Feeder feed;
    struct Case {
        const char *name;
        std::string path;
        bool fifo;
        std::string report, check_error, fix_error;
    };
    std::vector<Case> cases = {
        {"a directory", dir, false, "", "read error on " + dir, "read error on " + dir},
        {"a missing file", d.file("none"), false,
         "{\"valid\":false,\"issues\":[\"cannot open file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}",
         "cannot open " + d.file("none"), "cannot open " + d.file("none")},
        {"an empty file", empty, false,
         "{\"valid\":false,\"issues\":[\"empty file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}", "earlier",
         "empty input file"},
        {"a FIFO closed at once", fifo, true,
         "{\"valid\":false,\"issues\":[\"empty file\"],\"objects\":0,\"pages\":0,\"header\":\"\"}", "earlier",
         "empty input file"},
    };
    // A file whose size says more than a read gives (sysfs files claim a
    // page): a short read.
    const std::string sys = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(sys.c_str(), &st) == 0 && st.st_size > (off_t)qt::read_file(sys).size())
        cases.push_back({"a short read", sys, false, "", "read error on " + sys, "read error on " + sys});
    for (const Case &c : cases) {
        int64_t live = g_alloc_live;
        if (c.fifo)
            feed.start([&] { return open(fifo.c_str(), O_WRONLY); }, "");
        set_error("earlier");
        std::string r = quarvel_check(c.path.c_str());
        feed.join();
        EXPECT_EQ(r, c.report) << c.name;
        EXPECT_EQ(std::string(quarvel_last_error()), c.check_error) << c.name;
        if (c.fifo)
            feed.start([&] { return open(fifo.c_str(), O_WRONLY); }, "");
        quarvel_init();
        EXPECT_EQ(quarvel_fix(c.path.c_str(), out.c_str()), 0) << c.name;
        feed.join();
        EXPECT_EQ(std::string(quarvel_last_error()), c.fix_error) << c.name;
        quarvel_cleanup();
        EXPECT_FALSE(qt::file_exists(out)) << c.name;
        EXPECT_EQ(g_alloc_live, live) << c.name;
    }
}

// ---- Output ---------------------------------------------------------------

// Many stream objects, so that writing the output takes many writes.
std::string large_pdf(int streams, size_t each)
{
    qt::PdfBuilder b;
    b.obj(1, "<</Type /Catalog /Pages 2 0 R>>")
        .obj(2, "<</Type /Pages /Kids [3 0 R] /Count 1>>")
        .obj(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources <</XObject <<" +
                    [&] {
                        std::string s;
                        for (int i = 0; i < streams; i++)
                            s += "/X" + std::to_string(i) + " " + std::to_string(4 + i) + " 0 R ";
                        return s;
                    }() + ">>>>>>");
    std::string data(each, 'z');
    for (int i = 0; i < streams; i++)
        b.stream(4 + i, "/Type /XObject /Subtype /Form /BBox [0 0 1 1]", data);
    b.xref_trailer("/Root 1 0 R");
    return b.data;
}

// The size of the first file that pid holds open in dir whose name shows
// it is not (yet) the target: an unnamed file or a temporary name. -1 when
// there is none.
long long temp_file_size(pid_t pid, const std::string &dir, const std::string &target)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &e : dir_entries(fds)) {
        char link[4096];
        ssize_t n = readlink((fds + "/" + e).c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = 0;
        std::string l = link;
        if (l.rfind(dir + "/", 0) != 0 || l == target)
            continue;
        struct stat st;
        if (stat((fds + "/" + e).c_str(), &st) == 0)
            return (long long)st.st_size;
    }
    return -1;
}

// A repair killed in the middle of writing leaves the old file, or no
// file, and nothing else.
TEST(OutputFailures, KilledMidWriteLeavesTheTargetAsItWas)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, large_pdf(512, 256 * 1024));
    ASSERT_EQ(mkdir(d.file("out").c_str(), 0755), 0);
    struct Case {
        const char *name;
        bool existing;
        bool named;  // the temporary file has a name
    } cases[] = {{"a new file", false, false}, {"an existing file", true, false}};
    for (const Case &c : cases) {
        std::string dir = d.file("out"), target = dir + "/doc.pdf";
        unlink(target.c_str());
        if (c.existing)
            qt::write_file(target, "OLD CONTENTS");
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            quarvel_init();
            _exit(quarvel_fix(in.c_str(), target.c_str()) ? 0 : 1);
        }
        bool killed = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (temp_file_size(pid, dir, target) >= (8 << 20)) {
                kill(pid, SIGKILL);
                killed = true;
                break;
            }
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                break;
            }
        }
        if (pid > 0) {
            if (!killed)
                kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(killed) << c.name << ": the repair was never seen writing";
        if (c.existing) {
            EXPECT_EQ(qt::read_file(target), "OLD CONTENTS") << c.name;
            EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"doc.pdf"}) << c.name;
        } else {
            EXPECT_EQ(dir_entries(dir), std::vector<std::string>{}) << c.name;
        }
    }
}

// A file size limit stops the repair halfway: "write error on" the path,
// and the target as it was, with or without O_TMPFILE.
TEST(OutputFailures, FileSizeLimitLeavesTheTargetAsItWas)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, sample_pdf());
    for (int named : {0, 1})
        for (bool existing : {false, true}) {
            std::string dir = d.file("out" + std::to_string(named) + std::to_string(existing));
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            std::string target = dir + "/doc.pdf";
            if (existing)
                qt::write_file(target, "OLD");
            int rc = in_child([&] {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {65536, 65536};
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    return 2;
                g_tmpfile_refused = named;
                quarvel_init();
                if (quarvel_fix(in.c_str(), target.c_str()))
                    return 3;
                return std::string(quarvel_last_error()) == "write error on " + target ? 0 : 4;
            });
            EXPECT_EQ(rc, 0) << "named " << named << " existing " << existing;
            if (existing) {
                EXPECT_EQ(qt::read_file(target), "OLD");
                EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"doc.pdf"});
            } else {
                EXPECT_EQ(dir_entries(dir), std::vector<std::string>{});
            }
        }
}

// A full disk: a small tmpfs mounted in a mount namespace of a child.
TEST(OutputFailures, FullDiskLeavesTheTargetAsItWas)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf"), mnt = d.file("small");
    qt::write_file(in, sample_pdf(8, 300000));
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    int rc = in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0)
            return 77;
        std::string target = mnt + "/doc.pdf";
        quarvel_init();
        for (int named : {0, 1})
            for (bool existing : {false, true}) {
                unlink(target.c_str());
                if (existing)
                    qt::write_file(target, "OLD");
                g_tmpfile_refused = named;
                if (quarvel_fix(in.c_str(), target.c_str()))
                    return 3;
                if (std::string(quarvel_last_error()) != "write error on " + target)
                    return 4;
                std::vector<std::string> want;
                if (existing)
                    want.push_back("doc.pdf");
                if (dir_entries(mnt) != want)
                    return 5;
                if (existing && qt::read_file(target) != "OLD")
                    return 6;
            }
        return 0;
    });
    if (rc == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
}

// A new file gets the mode that creating it would give (0666 less the
// umask); a replaced file keeps its mode and, where the caller may set
// it, its owner; with O_TMPFILE and with a named temporary file.
TEST(OutputFiles, PermissionsAndOwnerAreKept)
{
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, qt::minimal_pdf());
    quarvel_init();
    for (int named : {0, 1}) {
        g_tmpfile_refused = named;
        for (mode_t mask : {(mode_t)022, (mode_t)077, (mode_t)0}) {
            std::string out = d.file("new" + std::to_string(named) + std::to_string(mask) + ".pdf");
            mode_t old = umask(mask);
            EXPECT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
            umask(old);
            struct stat st;
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "named " << named << " umask " << mask;
        }
        std::string out = d.file("old" + std::to_string(named) + ".pdf");
        qt::write_file(out, "old");
        ASSERT_EQ(chmod(out.c_str(), 0604), 0);
        bool root = geteuid() == 0;
        if (root)
            ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        EXPECT_EQ(quarvel_fix(in.c_str(), out.c_str()), 1) << quarvel_last_error();
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0604u) << "named " << named;
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u) << "named " << named;
            EXPECT_EQ(st.st_gid, 65534u) << "named " << named;
        }
        EXPECT_EQ(qt::read_file(out).substr(0, 9), "%PDF-1.4\n");
    }
    g_tmpfile_refused = 0;
    quarvel_cleanup();
    std::vector<std::string> names = dir_entries(d.path);
    for (const std::string &n : names)
        EXPECT_EQ(n.find(".quarvel-"), std::string::npos) << n;
}

// Links in a sticky, world-writable folder are followed as the kernel's
// protection of such folders would: only when the link's owner owns the
// folder or is the caller. A dangling link's target is never created.
TEST(OutputFiles, LinksInSharedFoldersAndDanglingLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root";
    qt::TempDir d;
    std::string in = d.file("in.pdf");
    qt::write_file(in, qt::minimal_pdf());
    const uid_t other = 65534, caller = geteuid();
    struct Case {
        const char *name;
        mode_t folder_mode;
        uid_t folder_owner, link_owner;
        bool through_dir;  // the link names a folder on the way
        bool dangling;
        bool followed;
    } cases[] = {
        {"sticky shared folder, link of another user", 01777, caller, other, false, false, false},
        {"the same, the link on the way to the file", 01777, caller, other, true, false, false},
        {"sticky shared folder, the caller's own link", 01777, caller, caller, false, false, true},
        {"sticky shared folder, link of the folder's owner", 01777, other, other, false, false, true},
        {"shared folder without the sticky bit", 0777, caller, other, false, false, true},
        {"sticky folder not writable by all", 01755, caller, other, false, false, true},
        {"a dangling link", 0755, caller, caller, false, true, false},
        {"a dangling link in a sticky shared folder", 01777, caller, caller, false, true, false},
    };
    int i = 0;
    quarvel_init();
    for (const Case &c : cases) {
        std::string base = d.file("c" + std::to_string(i++));
        std::string shared = base + "/shared", real = base + "/real";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        std::string target = real + "/doc.pdf";
        if (!c.dangling)
            qt::write_file(target, "OLD");
        std::string link = shared + "/link", out = c.through_dir ? link + "/doc.pdf" : link;
        ASSERT_EQ(symlink(c.through_dir ? real.c_str() : target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.folder_mode), 0);
        int ok = quarvel_fix(in.c_str(), out.c_str());
        struct stat lst;
        ASSERT_EQ(lstat(link.c_str(), &lst), 0) << c.name;
        EXPECT_TRUE(S_ISLNK(lst.st_mode)) << c.name;
        if (c.followed) {
            EXPECT_EQ(ok, 1) << c.name << ": " << quarvel_last_error();
            EXPECT_EQ(qt::read_file(target).substr(0, 9), "%PDF-1.4\n") << c.name;
        } else {
            EXPECT_EQ(ok, 0) << c.name;
            EXPECT_EQ(std::string(quarvel_last_error()), "cannot write " + out) << c.name;
            if (c.dangling)
                EXPECT_FALSE(qt::file_exists(target)) << c.name;
            else
                EXPECT_EQ(qt::read_file(target), "OLD") << c.name;
        }
        EXPECT_EQ(dir_entries(shared), std::vector<std::string>{"link"}) << c.name;
        EXPECT_EQ(dir_entries(real), c.dangling ? std::vector<std::string>{} : std::vector<std::string>{"doc.pdf"})
            << c.name;
    }
    quarvel_cleanup();
}

}  // namespace
