// ixd seeding in one process and downloading from it alone in another; SIGTERM ends the seed
// cleanly.
#include "generations.h"

#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace dltest;

namespace
{
// A child ixd whose stdout the test reads line by line.
struct Child
{
  pid_t pid = -1;
  FILE *out = nullptr;

  explicit Child(const std::vector<std::string> &args)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    pid = fork();
    if (pid == 0)
    {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      freopen("/dev/null", "w", stderr);
      std::vector<char *> argv;
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Child()
  {
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out)
      fclose(out);
  }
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
  int wait()
  {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

std::vector<std::string> ixdArgs(const std::string &registry, const std::string &ports, const std::vector<std::string> &rest)
{
  std::vector<std::string> a = {std::string(SK_BIN_DIR) + "/ixd", "--registry", registry, "--local", "--no-utp",
    "--ports", ports};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}
} // namespace

TEST(IxdSeed, DownloadFromAnotherProcessAlone)
{
  Generations g;
  const ixdtest::GenFiles files = {{"a.bin", content(200000, 7)}, {"sub/b.bin", content(70000, 8)}};
  std::string ixp = g.build("1", files);
  std::string seeding = g.install("seeding", ixp, files);
  std::string fresh = g.dir.folder("fresh");
  fs::copy_file(ixp, fresh + "/game.ixp");

  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  std::string seedPorts = std::to_string(base) + "-" + std::to_string(base + 9);
  std::string downPorts = std::to_string(base + 10) + "-" + std::to_string(base + 19);

  Child seed(ixdArgs(g.dir / "reg-seed", seedPorts, {"seed", "game", seeding}));
  std::string l;
  int port = 0;
  bool seedingNow = false;
  while (seed.line(l))
  {
    sscanf(l.c_str(), "listen %d", &port);
    if (l.rfind("status 6 ", 0) == 0)
    {
      seedingNow = true;
      break;
    }
  }
  ASSERT_GT(port, 0);
  ASSERT_TRUE(seedingNow);

  Child down(ixdArgs(g.dir / "reg-down", downPorts,
    {"--peer", "127.0.0.1:" + std::to_string(port), "download", "game", fresh}));
  std::vector<std::string> lines;
  while (down.line(l))
    lines.push_back(l);
  EXPECT_EQ(down.wait(), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "done download"), lines.end());
  EXPECT_TRUE(sameFiles(fresh, files));

  ASSERT_EQ(kill(seed.pid, SIGTERM), 0);
  std::vector<std::string> tail;
  while (seed.line(l))
    tail.push_back(l);
  EXPECT_EQ(seed.wait(), 0);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().rfind("status 0 ", 0), 0u);
}
