#pragma once
// Real downloads on 127.0.0.1: a package built from files, a web seed serving it and a downloader root
// (a seeder of the engine's own is in engineSeeder.h, so that only the files using it read the engine).
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/childProcess.h"
#include "tests/testUtil/sanitizerReport.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/waitUntil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace dltest
{
namespace fs = std::filesystem;

// Bytes that differ per file and per position.
inline std::string content(size_t size, uint32_t seed)
{
  std::string s(size, '\0');
  std::mt19937 g(seed);
  for (size_t i = 0; i < size; i++)
    s[i] = char(g() >> 24);
  return s;
}

// A package of FILES (relative path -> bytes) under the torrent name torrentName, project "game",
// and the web seed's folder holding it at <project>/<version>/<torrent name>/.
struct Package
{
  testutil::TempFolder dir{"sk_dl"};
  std::map<std::string, std::string> files;
  std::string project = "game", version = "1.0";
  std::string src, ixp, www;
  std::string torrentName = "game"; // the torrent's top folder
  int pieceSize = 16384;
  std::vector<std::string> webSeeds; // the torrent's own web seeds

  bool build(int layout = 2)
  {
    src = dir / ("src/" + torrentName);
    for (auto &[path, bytes] : files)
      if (!ixdtest::writeFile(src + "/" + path, bytes))
        return false;
    IxpBuildOptions o;
    o.folder = src;
    o.out = dir / "pkg.ixp";
    o.project = project;
    o.version = version;
    o.pieceSize = pieceSize;
    o.layout = layout;
    o.webSeeds = webSeeds;
    std::string error;
    if (!ixpbuild(o, error))
    {
      ADD_FAILURE() << error;
      return false;
    }
    ixp = o.out;
    www = dir / "www";
    fs::create_directories(www + "/" + project + "/" + version);
    fs::copy(src, www + "/" + project + "/" + version + "/" + torrentName, fs::copy_options::recursive);
    return true;
  }
  // An install folder holding the package file as NAME.ixp.
  std::string install(const std::string &folder)
  {
    std::string f = dir / folder;
    fs::create_directories(f);
    fs::copy_file(ixp, f + "/" + project + ".ixp", fs::copy_options::overwrite_existing);
    return f;
  }
  uint64_t totalSize() const
  {
    uint64_t n = 0;
    for (auto &f : files)
      n += f.second.size();
    return n;
  }
  // Every file of the package is in FOLDER with its bytes.
  ::testing::AssertionResult identical(const std::string &folder) const
  {
    for (auto &[path, bytes] : files)
    {
      std::string got;
      if (!ixdtest::readFile(folder + "/" + path, got))
        return ::testing::AssertionFailure() << path << " missing";
      if (got != bytes)
        return ::testing::AssertionFailure() << path << " differs (" << got.size() << " of " << bytes.size() << " bytes)";
    }
    return ::testing::AssertionSuccess();
  }
};

// A downloader root for tests, its registry in ROOT: no DHT, local discovery or port mapping.
inline IxdLoader *makeLoader(const std::string &root, bool mappedStorage = false, uint32_t noSourceLimitS = 60)
{
  IxdLoader::Options o;
  o.registryRoot = root + "/registry";
  o.mappedStorage = mappedStorage;
  o.noSourceLimitS = noSourceLimitS;
  o.portMapping = false;
  o.dhtBootstrap.clear();
  IxdLoader *l = IxdLoader::create(o);
  l->setDht(false);
  l->setLsd(false);
  static std::mt19937 g(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint16_t first = uint16_t(20000 + g() % 30000);
  l->setListenPorts(first, uint16_t(first + 50));
  return l;
}
inline IxdLoader *makeLoader(const testutil::TempFolder &dir, bool mappedStorage = false)
{
  return makeLoader(dir.path, mappedStorage);
}

// A stopped web seed is tried again after a second, not after the two minutes of the product.
void retryWebSeedsSoon(IxdLoader *loader);

using testutil::waitUntil;

// The recorded lines that start with PREFIX, in order.
inline std::vector<std::string> withPrefix(const std::vector<std::string> &lines, const std::string &prefix)
{
  std::vector<std::string> out;
  for (auto &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0)
      out.push_back(l);
  return out;
}

// Ends PROJECT (when open) and LOADER the host's way: the project reset and idle, waited for IDLE_MS at
// most, then the root released. Both are null afterwards; a second call does nothing.
inline void shutDown(IxdLoader *&loader, IxdProject *&project, int idleMs)
{
  if (!loader)
    return;
  if (project)
  {
    project->cancelAndReset();
    waitUntil([&] { return project->getState() == IXV2_STATE_UNKNOWN && project->isIdle(); }, idleMs);
  }
  loader->release();
  loader = nullptr;
  project = nullptr;
}

// One project of a downloader root of its own, installed from a package.
struct Install
{
  explicit Install(Package &pkg, const std::string &folder = "inst/game") : pkg(pkg), folder(pkg.install(folder))
  {
    loader = makeLoader(pkg.dir);
  }
  ~Install()
  {
    close();
    // A failed test shows what the downloader said.
    if (::testing::Test::HasFailure())
    {
      for (auto &l : LogCapture::lines())
        fprintf(stderr, "log: %s\n", l.c_str());
      for (auto &l : rec.lines())
        fprintf(stderr, "cb: %s\n", l.c_str());
    }
  }
  IxdProject *open()
  {
    project = static_cast<IxdProject *>(loader->openProject(pkg.project.c_str(), folder.c_str(), &rec));
    return project;
  }
  void close() { shutDown(loader, project, 20000); }
  std::vector<std::string> states() { return withPrefix(rec.lines(), "status "); }

  Package &pkg;
  std::string folder;
  IxdLoader *loader = nullptr;
  IxdProject *project = nullptr;
  ixdtest::Recorder rec;
};

// A child ixd whose stdout the test reads line by line. Its stderr goes to a file of its own: a child
// whose stderr holds a sanitizer's report, or that died on a signal, fails the test with that text once
// it has ended. SIGKILL is exempt: it is how a test ends a run, and no fault ends a process with it.
struct Child
{
  pid_t pid = -1;
  FILE *out = nullptr;
  testutil::TempFolder errFolder{"sk_ixd"};
  std::string errPath = errFolder / "stderr";

  explicit Child(const std::vector<std::string> &args)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid = fork();
    if (pid == 0)
    {
      dup2(fds[1], 1);
      if (err >= 0)
        dup2(err, 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char *> argv = testutil::argvOf(args);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (err >= 0)
      close(err);
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Child()
  {
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
      check(st, pid);
    }
    if (out)
      fclose(out);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // The next line, or false at the end of the output.
  bool line(std::string &l)
  {
    char buf[4096];
    if (!out || !fgets(buf, sizeof(buf), out))
      return false;
    l = buf;
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    return true;
  }
  // The exit code, or -1 when it died on a signal.
  int wait()
  {
    int st = 0;
    waitpid(pid, &st, 0);
    const pid_t ended = pid;
    pid = -1;
    check(st, ended);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // What the child wrote to stderr so far.
  std::string errors() const
  {
    std::string text;
    ixdtest::readFile(errPath, text);
    return text;
  }

private:
  // Lines of stderr shown when the child died on a signal with no report.
  static constexpr int TAIL_LINES = 40;

  // Where the last N lines of TEXT begin.
  static size_t lastLines(const std::string &text, int n)
  {
    size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
      at--;
    for (; n > 0 && at > 0; n--)
    {
      size_t newline = text.rfind('\n', at - 1);
      if (newline == std::string::npos)
        return 0;
      at = newline;
    }
    return at == 0 ? 0 : at + 1;
  }

  // Fails the test when the child that ended with status ST reported a sanitizer error or died on a signal.
  void check(int st, pid_t ended) const
  {
    const std::string text = errors();
    const size_t report = testutil::sanitizerReportStart(text);
    const bool signalled = WIFSIGNALED(st) && WTERMSIG(st) != SIGKILL;
    if (!signalled && report == std::string::npos)
      return;
    const size_t from = report != std::string::npos ? report : lastLines(text, TAIL_LINES);
    ADD_FAILURE() << "ixd " << ended << (signalled ? " died on signal " + std::to_string(WTERMSIG(st)) : std::string())
                  << (report != std::string::npos ? " reported a sanitizer error" : "") << "; its stderr "
                  << (from > 0 ? "ends" : "holds") << ":\n"
                  << text.substr(from);
  }
};

inline std::vector<std::string> ixdArgs(const std::string &registry, const std::string &ports,
  const std::vector<std::string> &rest)
{
  std::vector<std::string> a = {std::string(SK_BIN_DIR) + "/ixd", "--registry", registry, "--local", "--no-utp", "--ports",
    ports};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Holds every request SERVER gets from now on until release() (or for at most LIMIT_MS each): a run's
// fetches wait until the test has seen what the run had to say before them.
class RequestHold
{
public:
  explicit RequestHold(webstub::Server &server, int limitMs = 20000) : server(server)
  {
    server.onRequest([this, limitMs](const webstub::Recorded &) {
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::milliseconds(limitMs), [&] { return released; });
    });
  }
  ~RequestHold()
  {
    release();
    server.onRequest(nullptr);
  }
  RequestHold(const RequestHold &) = delete;
  RequestHold &operator=(const RequestHold &) = delete;
  void release()
  {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }

private:
  webstub::Server &server;
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

// Every line CHILD prints until it ends; HOLD is released once the run has listed what it lacks, so
// nothing it fetches comes before that list.
inline std::vector<std::string> linesReleasingAtFilesList(Child &child, RequestHold &hold)
{
  std::vector<std::string> lines;
  std::string l;
  while (child.line(l))
  {
    lines.push_back(l);
    if (l.rfind("files-to-download ", 0) == 0)
      hold.release();
  }
  return lines;
}

} // namespace dltest
