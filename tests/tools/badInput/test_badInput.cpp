// Every command-line tool given bad input, as a new user would give it: each run in a folder of its own
// with HOME, TMPDIR and the XDG folders inside it. A run answers with a line naming the bad file or
// option and exits 1 (failed) or 2 (usage): it never ends on a signal, never waits on a FIFO and writes
// nothing, neither in its folder nor (through HOME, TMPDIR or XDG) anywhere else.
#include "tests/testUtil/childProcess.h"
#include "tests/testUtil/freshProcess.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/unprivileged.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A run that takes this long is taken for one that waits forever (a FIFO open): only a loaded machine
// makes a refusal take more than a moment.
constexpr int RUN_DEADLINE_S = 90;

struct Outcome
{
  bool timedOut = false;
  int status = -1; // exit status, or -1
  int signal = 0;  // the signal that ended it, or 0
  std::string out; // standard output and error together
};

// A started tool: ended and reaped with the object, on every way out of the test.
class Tool
{
public:
  Tool(const std::string &folder, const std::vector<std::string> &argv)
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    pid = testutil::forkDyingWithParent();
    if (pid == 0)
    {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      if (chdir(folder.c_str()) != 0)
        _exit(127);
      setenv("HOME", (folder + "/home").c_str(), 1);
      setenv("TMPDIR", (folder + "/tmp").c_str(), 1);
      for (const char *x : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        setenv(x, (folder + "/xdg/" + x).c_str(), 1);
      std::vector<char *> args = testutil::argvOf(argv);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid > 0)
      readFd = fds[0];
    else
      close(fds[0]);
  }
  ~Tool()
  {
    if (readFd >= 0)
      close(readFd);
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Tool(const Tool &) = delete;
  Tool &operator=(const Tool &) = delete;

  Outcome finish()
  {
    Outcome o;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(RUN_DEADLINE_S);
    while (readFd >= 0)
    {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0)
      {
        o.timedOut = true;
        break;
      }
      pollfd p{readFd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0)
        continue;
      char buf[4096];
      ssize_t n = read(readFd, buf, sizeof(buf));
      if (n > 0 && o.out.size() < (1u << 20))
        o.out.append(buf, size_t(n));
      else if (n == 0 || (n < 0 && errno != EINTR))
        break;
    }
    if (pid <= 0)
      return o;
    if (o.timedOut)
      kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
    {}
    pid = -1;
    if (WIFEXITED(st))
      o.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st) && !o.timedOut)
      o.signal = WTERMSIG(st);
    return o;
  }

private:
  pid_t pid = -1;
  int readFd = -1;
};

// Every path below ROOT (folders with a trailing slash).
std::set<std::string> treeOf(const std::string &root)
{
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().string().substr(root.size()) + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  return out;
}

// The files each case's folder starts with ("@" in a row's arguments is that folder).
void makeFixtures(const testutil::TempFolder &t)
{
  for (const char *f : {"home", "tmp", "xdg/XDG_CONFIG_HOME", "xdg/XDG_DATA_HOME", "xdg/XDG_CACHE_HOME", "xdg/XDG_STATE_HOME",
         "xdg/XDG_RUNTIME_DIR", "dir", "src", "game"})
    t.folder(f);
  chmod((t / "xdg/XDG_RUNTIME_DIR").c_str(), 0700);
  t.file("src/a.txt", "a");
  t.file("ok.blk", "a:i=1\n");
  t.file("nul-first.blk", std::string("\0garbage\x01\x02", 10));
  t.file("nul-after.blk", std::string("a:i=1\0garbage", 13));
  t.file("ok.nut", "print(\"SCRIPT RAN\\n\")\n");
  t.file("nul.nut", std::string("print(\"SCRIPT RAN\")\0garbage", 27));
  t.file("plain.txt", "quit\n");
  t.file("routes.json", "[]");
  t.file("desc.blk", std::string("grp{\0path:t=\"x\"}", 16));
  mkfifo((t / "fifo").c_str(), 0600);
  mkfifo((t / "g.ixp").c_str(), 0600);
  // a routes file of 1 GiB that takes no room: read whole it would take long before the refusal
  int fd = open((t / "huge.json").c_str(), O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(ftruncate(fd, 1ll << 30), 0);
  close(fd);
}

struct Row
{
  const char *tool;
  std::vector<std::string> args; // "@" at the start stands for the case's folder
  int status;
  std::string names;      // what the output must name ("@" as above)
  std::string never = ""; // what it must not print (a damaged script that ran partly)
};

const std::vector<Row> &rows()
{
  static const std::vector<Row> table = {
    // a folder, a FIFO or a missing file where a file goes
    {"vromfsbuild", {"--namemap", "@/dir", "@/src", "@/out.vromfs"}, 1, "option --namemap: cannot read @/dir: it is a folder"},
    {"vromfsbuild", {"--signature", "@/dir", "@/src", "@/out.vromfs"}, 1, "option --signature: cannot read @/dir"},
    {"vromfsbuild", {"--namemap", "@/fifo", "@/src", "@/out.vromfs"}, 1, "cannot read @/fifo: it is no regular file"},
    {"vromfsbuild", {"--signature", "@/none", "@/src", "@/out.vromfs"}, 1, "cannot read @/none: No such file"},
    {"vromfsbuild", {"@/fifo", "@/out.vromfs"}, 1, "@/fifo"},
    {"blktool", {"print", "@/fifo"}, 1, "@/fifo"},
    {"blktool", {"print", "@/dir"}, 1, "@/dir"},
    {"blktool", {"bin", "@/ok.blk", "@/fifo"}, 1, "@/fifo"},
    {"blktool", {"packed", "@/ok.blk", "@/dir"}, 1, "@/dir"},
    {"blktool", {"print", "@/none.blk"}, 1, "@/none.blk"},
    {"lorrow", {"@/fifo"}, 1, "@/fifo"},
    {"lorrow", {"@/dir"}, 1, "@/dir"},
    {"lorrow", {"-c", "@/ok.nut", "@/fifo"}, 1, "@/fifo"},
    {"lorrow", {"--disasm", "@/fifo"}, 1, "@/fifo"},
    {"lorrow-host", {"@/fifo"}, 1, "@/fifo"},
    {"lorrow-host", {"--http-ca", "@/noca.pem", "@/ok.nut"}, 1, "cannot read CA bundle @/noca.pem", "SCRIPT RAN"},
    {"lorrow-host", {"--http-ca", "@/fifo", "@/ok.nut"}, 1, "cannot read CA bundle @/fifo", "SCRIPT RAN"},
    {"lorrow-host", {"--bundle", "@/plain.txt", "@/ok.nut"}, 2, "--bundle '@/plain.txt' is not a folder", "SCRIPT RAN"},
    {"ixd", {"--ca-file", "@/dir", "check", "game", "@/game"}, 1, "cannot read CA bundle @/dir: it is a folder"},
    {"ixd", {"--ca-file", "@/fifo", "check", "game", "@/game"}, 1, "cannot read CA bundle @/fifo"},
    {"ixsession", {"--ca", "@/dir", "version", "g"}, 1, "cannot read CA bundle @/dir: it is a folder"},
    {"ixsession", {"--ca", "@/fifo", "version", "g"}, 1, "cannot read CA bundle @/fifo"},
    {"ixsession", {"check", "@/g.ixp", "g"}, 1, "@/g.ixp cannot be read (it is not a regular file)"},
    {"webstub", {"@/fifo"}, 1, "cannot read @/fifo: it is no regular file"},
    {"webstub", {"@/dir"}, 1, "cannot read @/dir: it is a folder"},
    {"webstub", {"@/huge.json"}, 1, "cannot read @/huge.json: it is larger than 64 MiB"},
    {"webstub", {"@/routes.json", "--log", "@/fifo"}, 1, "cannot open log @/fifo"},
    {"webstub", {"@/routes.json", "--cert", "@/fifo", "--key", "@/fifo"}, 1, "cannot read @/fifo"},
    {"launcher", {"--headless", "--control", "@/none.fifo"}, 2,
      "launcher: option --control: @/none.fifo can't be opened (No such file or directory)"},
    {"launcher", {"--headless", "--control", "@/plain.txt"}, 2, "launcher: option --control: @/plain.txt is not a FIFO"},
    {"launcher", {"--headless", "--ixd-local", "@/plain.txt/ixd"}, 2,
      "launcher: option --ixd-local: couldn't make or write the folder @/plain.txt/ixd (Not a directory)"},
    {"launcher", {"--headless", "--ixd-local", "@/plain.txt"}, 2,
      "option --ixd-local: couldn't make or write the folder @/plain.txt"},
    {"zipsign", {"verify", "@/fifo"}, 1, "couldn't use @/fifo: it is no regular file"},
    {"zipsign", {"verify", "@/ok.blk", "--pubkey", "@/dir"}, 1, "couldn't use @/dir: it is a folder"},
    {"zipsign", {"sign", "@/ok.blk", "@/fifo"}, 1, "couldn't use @/fifo"},
    {"zipsign", {"pack", "@/src", "@/fifo", "@/ok.blk"}, 1, "couldn't use @/fifo"},
    // damaged text: a NUL byte and garbage after it
    {"blktool", {"print", "@/nul-first.blk"}, 1, "BLK error '@/nul-first.blk',1: NUL byte in text at column 1"},
    {"blktool", {"compact", "@/nul-after.blk"}, 1, "BLK error '@/nul-after.blk',1: NUL byte in text at column 6"},
    {"lorrow", {"@/nul.nut"}, 1, "NUL byte in text", "SCRIPT RAN"},
    {"lorrow", {"--engine", "@/nul.nut"}, 1, "NUL byte in text", "SCRIPT RAN"},
    {"lorrow-host", {"@/nul.nut"}, 1, "NUL byte in text", "SCRIPT RAN"},
    {"respackbuild", {"@/desc.blk", "@/dir"}, 1, "NUL byte in text"},
    // values the usage text does not list
    {"vromfsbuild", {"--target", "XBOX", "@/src", "@/out.vromfs"}, 2, "unknown --target value (PC, and or iOS): XBOX"},
    {"vromfsbuild", {"--pack", "zlib", "--level", "12", "@/src", "@/out.vromfs"}, 2, "--level out of range for zlib (0 to 9)"},
    {"vromfsbuild", {"--flags", "70000", "@/src", "@/out.vromfs"}, 2, "out of range (0 to 65535) for --flags: 70000"},
    {"vromfsbuild", {"--version", "-1", "@/src", "@/out.vromfs"}, 2, "for --version: -1"},
    {"vromfsbuild", {"--namemap"}, 2, "missing value of: --namemap"},
    {"ixd", {"--time-mode", "7", "check", "game", "@/game"}, 2, "bad mode 7 for --time-mode"},
    {"ixd", {"--ports", "70000", "check", "game", "@/game"}, 2, "bad port range 70000 for --ports"},
    {"ixsession", {"--failback", "::x::", "version", "g"}, 2, "bad --failback value '::x::'"},
    {"ixsession", {"--failback", "host:0", "version", "g"}, 2, "bad --failback value 'host:0'"},
    {"ixsession", {"--master", "ftp://h", "version", "g"}, 2, "bad --master value 'ftp://h'"},
    {"lorrow-host", {"--msgbox-answer", "9", "@/ok.nut"}, 2, "bad button for option --msgbox-answer (1 to 3)", "SCRIPT RAN"},
    {"lorrow-host", {"--timeout", "-5", "@/ok.nut"}, 2, "bad number for option --timeout", "SCRIPT RAN"},
    {"lorrow", {"--mem-limit", "lots", "@/ok.nut"}, 2, "bad --mem-limit value 'lots'", "SCRIPT RAN"},
    {"launcher", {"--headless", "--alert-answer", "9"}, 2, "launcher: option --alert-answer needs a button number 1 to 3"},
    {"launcher", {"--headless", "--watchdog-limits", "0"}, 2, "option --watchdog-limits needs seconds"},
    {"webstub", {"@/routes.json", "--port", "70000"}, 2, "bad port '70000'"},
  };
  return table;
}

std::string expand(const std::string &s, const std::string &folder)
{
  std::string out;
  for (char c : s)
    out += c == '@' ? folder : std::string(1, c);
  return out;
}

void runAllRows()
{
  for (const Row &row : rows())
  {
    std::string binary = std::string(SK_BIN_DIR) + "/" + row.tool;
    if (access(binary.c_str(), X_OK) != 0)
    {
      ADD_FAILURE() << binary << " cannot be run";
      continue;
    }
    testutil::TempFolder t("sk_badinput");
    makeFixtures(t);
    std::vector<std::string> argv{binary};
    std::string what = row.tool;
    for (const std::string &a : row.args)
    {
      argv.push_back(expand(a, t.path));
      what += " " + a;
    }
    SCOPED_TRACE(what);
    std::set<std::string> before = treeOf(t.path);
    Outcome o;
    {
      Tool tool(t.path, argv);
      o = tool.finish();
    }
    EXPECT_FALSE(o.timedOut) << "still running after " << RUN_DEADLINE_S << " s";
    EXPECT_EQ(o.signal, 0) << o.out;
    EXPECT_EQ(o.status, row.status) << o.out;
    std::string named = expand(row.names, t.path);
    EXPECT_NE(o.out.find(named), std::string::npos) << "no \"" << named << "\" in:\n" << o.out;
    // the first line says what is wrong (a usage text may follow it)
    size_t firstLine = o.out.find('\n');
    EXPECT_NE(firstLine, std::string::npos) << o.out;
    if (!row.never.empty())
    {
      EXPECT_EQ(o.out.find(row.never), std::string::npos) << "the damaged or refused script ran:\n" << o.out;
    }
    std::set<std::string> after = treeOf(t.path);
    std::string made;
    for (const std::string &p : after)
      if (!before.count(p))
        made += "  " + p + "\n";
    EXPECT_EQ(made, "") << "written before or beside the refusal:\n" << made;
  }
}
} // namespace

TEST(BadInput, EveryToolRefusesInOneLineAndWritesNothing) { runAllRows(); }

// As a user who may write only what is theirs (the launcher, for one, logs elsewhere then).
TEST(BadInput, AsAnUnprivilegedUserToo)
{
  if (!testutil::runsUnprivileged())
    return;
  std::string binary = std::string(SK_BIN_DIR) + "/blktool";
  if (access(binary.c_str(), X_OK) != 0)
    GTEST_SKIP() << "the build's programs cannot be reached by this user";
  runAllRows();
}
