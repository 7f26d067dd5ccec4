// The logdemo tool as a user runs it: exit status and what it says.
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>

namespace
{
// args is shell text, so callers quote their paths. Both streams arrive in OUT together, and -1
// stands for a tool that did not start or was ended by a signal.
int run(const std::string &args, std::string &out)
{
  out.clear();
  FILE *p = popen((std::string(SK_BIN_DIR) + "/logdemo " + args + " 2>&1").c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  size_t n;
  // Reads to the end before pclose(), so the tool never writes into a closed pipe.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
} // namespace

TEST(LogdemoTool, StatusAndMessages)
{
  testutil::TempFolder tmp("logdemo");
  std::string file = tmp.file("plain.txt", "x");
  // A plain file where a folder is needed, and /proc, where none can be created, both fail even
  // for root.
  struct Case
  {
    std::string args;
    int status;
    std::string text;
  } cases[] = {
    {"'" + tmp.path + "/logs'", 0, "log file: " + tmp.path + "/logs/"},
    {"'" + file + "'", 1, "logdemo: cannot write the log file " + file + "/"},
    {"/proc/nope", 1, "logdemo: cannot write the log file /proc/nope/"},
    {"--help", 0, "usage: logdemo [log-folder]"},
    {"--bogus", 2, "logdemo: unknown option: --bogus"},
    {"a b", 2, "logdemo: extra argument: b"},
  };
  for (const Case &c : cases)
  {
    std::string out;
    EXPECT_EQ(run(c.args, out), c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << c.args << ": " << out;
  }
  std::string out;
  // Runs again on the folder the first case already used.
  ASSERT_EQ(run("'" + tmp.path + "/logs'", out), 0);
  EXPECT_NE(out.find("an error line"), std::string::npos) << out;
}
