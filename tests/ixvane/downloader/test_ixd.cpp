// The ixd host tool: lines it prints, exit codes.
#include "ixvane/downloader/ixdRun.h"
#include "ixvane/downloader/ixdTestUtil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <gtest/gtest.h>

using namespace ixdtest;

namespace
{
std::string makeProject(const TempFolder &t)
{
  std::string f = t.folder("F");
  t.file("src/listed.tmp", "listed");
  IxpBuildOptions o;
  o.folder = t / "src";
  o.out = f + "/game.ixp";
  o.project = "game";
  o.version = "1";
  std::string error;
  EXPECT_TRUE(ixpbuild(o, error)) << error;
  t.file("F/listed.tmp", "listed");
  return f;
}
} // namespace

TEST(Ixd, PurifyPrintsItsNotifications)
{
  TempFolder t;
  std::string f = makeProject(t);
  t.file("F/cache/a.tmp", "a");
  IxdRun r = ixd("--mask '*.tmp' purify game " + f);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"status 0 0", "progress 0.0", "progress 100.0", "done purify"}));
  EXPECT_FALSE(exists(f + "/cache/a.tmp"));
  EXPECT_TRUE(exists(f + "/listed.tmp"));

  // Polling replays the same notifications in order; queued progress values may be merged.
  t.file("F/cache/b.tmp", "b");
  r = ixd("--poll --mask '*.tmp' purify game " + f);
  EXPECT_EQ(r.code, 0);
  ASSERT_GE(r.lines.size(), 3u);
  EXPECT_EQ(r.lines.front(), "status 0 0");
  EXPECT_EQ(r.lines[r.lines.size() - 2], "progress 100.0");
  EXPECT_EQ(r.lines.back(), "done purify");
  EXPECT_FALSE(exists(f + "/cache/b.tmp"));
}

TEST(Ixd, FailuresAndUsage)
{
  TempFolder t;
  std::string f = t.folder("empty");
  for (const char *poll : {"", "--poll "})
  {
    IxdRun r = ixd(std::string(poll) + "--mask '*.tmp' purify game " + f);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"status 0 0", "error 4 "}));
  }
  EXPECT_EQ(ixd("purify game").code, 2);
  EXPECT_EQ(ixd("--bogus purify game " + f).code, 2);
  EXPECT_EQ(ixd("fly game " + f).code, 2);
  EXPECT_EQ(ixd("--mask").code, 2);
  EXPECT_EQ(ixd("--help").code, 0);
}

TEST(Ixd, PrintsTheListenPortOfTheSession)
{
  TempFolder t;
  std::string f = t.folder("empty");
  IxdRun r = ixd("--local --no-utp --ports 41230-41239 --limit-down 1000 --peer 127.0.0.1:41300 download game " + f);
  ASSERT_FALSE(r.lines.empty());
  int port = 0;
  for (auto &l : r.lines)
    if (sscanf(l.c_str(), "listen %d", &port) == 1)
      break;
  EXPECT_GE(port, 41230);
  EXPECT_LE(port, 41239);
  EXPECT_EQ(r.code, 1); // no package: the download cannot run

  EXPECT_EQ(ixd("--ports 5-2 download game " + f).code, 2);
  EXPECT_EQ(ixd("--peer nohost download game " + f).code, 2);
  EXPECT_EQ(ixd("--limit-down x download game " + f).code, 2);
}
