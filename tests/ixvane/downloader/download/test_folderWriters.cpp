// One writer per installation folder: while one ixd downloads into a folder, every other ixd on that
// folder is refused at once with the folder and the holder's pid, and the first run ends intact.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include <cstdio>
#include <random>
#include <sys/wait.h>

using namespace dltest;

namespace
{
constexpr int LONG_MS = 30000;

struct Output
{
  int code = -1;
  std::string text; // stdout and stderr together
};

// A run that is wrongly let in must not hang the suite: it is stopped after RUN_LIMIT_S.
constexpr int RUN_LIMIT_S = 60;

Output run(const std::vector<std::string> &args)
{
  std::string cmd = "timeout -k 5 " + std::to_string(RUN_LIMIT_S) + " ";
  for (const std::string &a : args)
    cmd += "'" + a + "' ";
  cmd += "2>&1";
  Output o;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return o;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p))
    o.text += buf;
  int st = pclose(p);
  o.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}
} // namespace

TEST(FolderWriters, SecondIxdOnAFolderIsRefusedWhileTheFirstDownloads)
{
  Package pkg;
  pkg.files["a.bin"] = content(600000, 61);
  pkg.files["sub/b.bin"] = content(300000, 62);
  ASSERT_TRUE(pkg.build());
  Package other; // another version the refused run would have put in place
  other.version = "2.0";
  other.files["a.bin"] = content(1000, 63);
  ASSERT_TRUE(other.build());
  webstub::Server seed;
  // A minute for the whole package: the refused runs, however slow the machine, all come while the
  // first still fetches; then the seed is let go.
  seed.serveFolder(pkg.www, 16384);
  ASSERT_GT(seed.start(), 0);
  std::string folder = pkg.install("inst/game");
  std::string ixpBefore = ixdtest::readFile(folder + "/game.ixp");

  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  std::string registry = pkg.dir / "registry";
  auto args = [&](int k, const std::vector<std::string> &rest) {
    return ixdArgs(registry, std::to_string(base + 10 * k) + "-" + std::to_string(base + 10 * k + 9), rest);
  };
  Child first(args(0, {"--seed-url", seed.url(""), "download", "game", folder}));
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 0; }, LONG_MS));

  const std::string holder = "Folder " + folder + " is in use by another process (pid " + std::to_string(first.pid) + ")";
  struct
  {
    const char *what;
    std::vector<std::string> rest;
  } refused[] = {
    {"download", {"--seed-url", seed.url(""), "download", "game", folder}},
    {"check", {"check", "game", folder}},
    {"purify", {"--mask", "*", "purify", "game", folder}},
    {"download of a new package", {"--new-ixp", other.ixp, "download", "game", folder}},
  };
  for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
  {
    SCOPED_TRACE(refused[i].what);
    Output o = run(args(int(i) + 1, refused[i].rest));
    EXPECT_EQ(o.code, 1) << o.text;
    EXPECT_NE(o.text.find(holder), std::string::npos) << o.text;
    EXPECT_EQ(o.text.find("done "), std::string::npos) << o.text;
    // Refused at once: the first run is still fetching.
    EXPECT_LT(seed.bytesServed(), pkg.totalSize());
  }
  EXPECT_EQ(ixdtest::readFile(folder + "/game.ixp"), ixpBefore);
  seed.setRate(0);

  std::vector<std::string> lines;
  std::string l;
  while (first.line(l))
    lines.push_back(l);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "done download"), lines.end());
  EXPECT_TRUE(pkg.identical(folder));

  // Once the first has ended, the next run takes the lock.
  Output after = run(args(9, {"check", "game", folder}));
  EXPECT_EQ(after.code, 0) << after.text;
  EXPECT_NE(after.text.find("done check"), std::string::npos) << after.text;
}
