#pragma once
// The programs a player meets (nginx) and our own tools (ixd, ixpbuild, webstub) run as child
// processes of a test: each in a process group of its own, its output and errors in files, killed
// with its group and reaped when the object goes, a failed assertion included. One that died on a
// fault signal, or whose errors hold a sanitizer report, fails the test with that text.
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/childProcess.h"
#include "tests/testUtil/sanitizerReport.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/waitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <initializer_list>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace realprog
{
namespace fs = std::filesystem;
using testutil::waitUntil;

// A start that takes longer is a fault: generous, as CI runs the tests sanitized on two loaded cores.
constexpr int START_MS = 20000;
constexpr uid_t NOBODY = 65534;

// Sets PATH to TOOL's place on $PATH (or in the superuser's folders, where Debian puts nginx); a
// missing tool fails the test, never skips it.
inline ::testing::AssertionResult findTool(const std::string &tool, std::string &path)
{
  const char *searched = getenv("PATH");
  std::stringstream folders(std::string(searched ? searched : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0)
    {
      path = folder + "/" + tool;
      return ::testing::AssertionSuccess();
    }
  return ::testing::AssertionFailure() << tool << " is missing on this machine: tools/install-deps.sh installs it";
}

// Lines of a program's output and errors that a failure shows.
constexpr size_t SHOWN_LINES = 40;

// The last SHOWN_LINES lines of TEXT that start with none of SKIPPED.
inline std::string lastLines(const std::string &text, std::initializer_list<const char *> skipped)
{
  std::vector<std::string> kept;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (std::none_of(skipped.begin(), skipped.end(), [&](const char *s) { return l.rfind(s, 0) == 0; }))
      kept.push_back(l);
  std::string shown;
  for (size_t i = kept.size() > SHOWN_LINES ? kept.size() - SHOWN_LINES : 0; i < kept.size(); i++)
    shown += kept[i] + "\n";
  return shown;
}

// A program the test runs, its output and errors in files of a folder of its own.
class Program
{
public:
  // UNPRIVILEGED: run as uid/gid 65534 when the test runs as the superuser.
  Program(const std::string &name, const std::vector<std::string> &args, bool unprivileged = false) : name(name)
  {
    outPath = folder / "stdout";
    errPath = folder / "stderr";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char *> argv = testutil::argvOf(args);
    fflush(nullptr);
    pid = fork();
    if (pid == 0)
    {
      // A group of its own, so that a server's workers go with it.
      setpgid(0, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
        _exit(126);
      // Set after the change of user, which clears it: a test program that dies takes it along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0)
      setpgid(pid, pid);
    else
      ADD_FAILURE() << "cannot start " << name << ": " << strerror(errno);
    close(out);
    close(err);
  }
  ~Program() { stop(); }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  void stop()
  {
    if (pid <= 0)
      return;
    kill(-pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ended(st);
  }
  // Sends SIG to the program alone (not its group).
  void signal(int sig)
  {
    if (pid > 0)
      kill(pid, sig);
  }
  // The exit code once it ended within MS, else -2 (still running, then killed: the test names what
  // did not finish); -1 when a signal ended it.
  int waitExit(int ms)
  {
    if (!waitUntil([&] { return !running(); }, ms, 20))
    {
      stop();
      return -2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reaps it once it has ended.
  bool running()
  {
    if (pid <= 0)
      return false;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid)
      return true;
    // What it left in its group (a server's workers) goes too.
    kill(-pid, SIGKILL);
    ended(st);
    return false;
  }
  // Waits MS at most until its output holds a line starting with PREFIX; answers that line.
  std::string waitLine(const std::string &prefix, int ms)
  {
    std::string found;
    waitUntil(
      [&] {
        std::istringstream lines(out());
        for (std::string l; std::getline(lines, l);)
          if (l.rfind(prefix, 0) == 0)
          {
            found = l;
            return true;
          }
        return false;
      },
      ms, 20);
    return found;
  }
  std::string out() const { return text(outPath); }
  std::string err() const { return text(errPath); }
  // What a failure shows of it: the last lines of its output (without the progress lines of ixd) and errors.
  std::string report() const
  {
    return name + " wrote, at its end:\n" + lastLines(out(), {"progress ", "net "}) + name + " stderr, at its end:\n" +
           lastLines(err(), {"Update file ", "File "});
  }

private:
  static std::string text(const std::string &path)
  {
    std::string t;
    testutil::readFile(path, t);
    return t;
  }
  // A fault signal or a sanitizer report fails the test; SIGKILL is how the test ends a program.
  void ended(int st)
  {
    pid = -1;
    status = st;
    const std::string e = err();
    const size_t at = testutil::sanitizerReportStart(e);
    if (WIFSIGNALED(st) && WTERMSIG(st) != SIGKILL)
      ADD_FAILURE() << name << " died on signal " << WTERMSIG(st) << "; its stderr ends:\n" << lastLines(e, {});
    else if (at != std::string::npos)
      ADD_FAILURE() << name << " reported a sanitizer error:\n" << e.substr(at);
  }

  std::string name;
  testutil::TempFolder folder{"sk_prog"};
  std::string outPath, errPath;
  pid_t pid = -1;
  int status = 0; // once reaped
};

// Whether PROGRAM, still running, takes connections on 127.0.0.1:PORT within START_MS.
inline bool listens(Program &program, uint16_t port)
{
  bool taken = false;
  waitUntil(
    [&] {
      const int fd = testutil::connectLoopback(port, 1);
      if (fd >= 0)
        close(fd);
      taken = fd >= 0;
      return taken || !program.running();
    },
    START_MS, 20);
  return taken && program.running();
}

inline void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A real nginx serving WWW on 127.0.0.1 from a configuration in a folder of its own, as an
// unprivileged user, every request in its access log.
class Nginx
{
public:
  // WWW lies below TOP, a folder of the test.
  Nginx(const std::string &binary, const std::string &www, const std::string &top) : binary(binary), www(www)
  {
    port = testutil::freeLoopbackPort();
    const std::string d = dir.path;
    for (const char *t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
      dir.folder(std::string("temp/") + t);
    writeConfiguration();
    // The unprivileged server reads the files and writes its log, pid and temporary files here.
    if (geteuid() == 0)
    {
      bool owned = chown(d.c_str(), NOBODY, NOBODY) == 0;
      for (auto &e : fs::recursive_directory_iterator(d))
        owned = chown(e.path().c_str(), NOBODY, NOBODY) == 0 && owned;
      EXPECT_TRUE(owned) << "cannot give " << d << " to uid/gid " << NOBODY;
    }
    openToOthers(www, top);
    start();
  }
  // Whether it answers on its port within START_MS. The port was free when asked for and closed
  // again; another process may take it before nginx binds it, and then nginx starts again on another.
  bool ready()
  {
    for (int round = 0;; round++)
    {
      if (listens(*server, port))
        return true;
      if (round == MAX_PORT_ROUNDS || server->err().find("Address already in use") == std::string::npos)
        return false;
      port = testutil::freeLoopbackPort();
      writeConfiguration();
      start();
    }
  }
  std::string url(const std::string &path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string accessLog() const
  {
    std::string t;
    testutil::readFile(dir / "access.log", t);
    return t;
  }
  // The requests of the access log that nginx answered with neither a file nor a part of one.
  std::vector<std::string> refusedRequests() const
  {
    std::vector<std::string> refused;
    std::istringstream lines(accessLog());
    for (std::string l; std::getline(lines, l);)
    {
      // combined format: ... "GET /path HTTP/1.1" STATUS BYTES ...
      const size_t request = l.find("HTTP/1.1\" ");
      const std::string status = request == std::string::npos ? "" : l.substr(request + 10, 3);
      if (status != "200" && status != "206")
        refused.push_back(l);
    }
    return refused;
  }
  std::string report() const { return server->report() + "nginx access log, at its end:\n" + lastLines(accessLog(), {}); }
  // WWW and the folders above it are readable by the unprivileged server (call again for files added).
  static void openToOthers(const std::string &www, const std::string &top)
  {
    for (fs::path p = www; p.has_relative_path() && p != fs::path(top).parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (auto &e : fs::recursive_directory_iterator(www))
      fs::permissions(e.path(), fs::perms::others_read | (e.is_directory() ? fs::perms::others_exec : fs::perms::none),
        fs::perm_options::add);
  }

  uint16_t port = 0;

private:
  static constexpr int MAX_PORT_ROUNDS = 5;

  void writeConfiguration()
  {
    std::string conf = R"(worker_processes 1;
pid DIR/nginx.pid;
error_log stderr;
events { worker_connections 256; }
http {
  access_log DIR/access.log;
  client_body_temp_path DIR/temp/body;
  proxy_temp_path DIR/temp/proxy;
  fastcgi_temp_path DIR/temp/fastcgi;
  uwsgi_temp_path DIR/temp/uwsgi;
  scgi_temp_path DIR/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:PORT;
    root WWW;
  }
}
)";
    replaceAll(conf, "DIR", dir.path);
    replaceAll(conf, "PORT", std::to_string(port));
    replaceAll(conf, "WWW", www);
    dir.file("nginx.conf", conf);
  }
  void start()
  {
    const std::string d = dir.path;
    server.reset();
    server = std::make_unique<Program>("nginx",
      std::vector<std::string>{binary, "-p", d, "-c", d + "/nginx.conf", "-e", "stderr", "-g", "daemon off;"}, true);
  }

  std::string binary, www;
  testutil::TempFolder dir{"sk_nginx"};
  std::unique_ptr<Program> server;
};

inline std::string portRange(uint16_t port) { return std::to_string(port) + "-" + std::to_string(port); }
} // namespace realprog
