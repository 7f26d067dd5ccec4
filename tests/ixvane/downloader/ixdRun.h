#pragma once
// Runs build/bin/ixd with a private shared-installations registry and collects its output lines
// (and, when asked, its log on stderr).
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace ixdtest
{
struct IxdRun
{
  int code = -1;
  std::vector<std::string> lines;
  std::string log; // stderr, when collected

  bool logHas(const std::string &text) const { return log.find(text) != std::string::npos; }
};

// The shared installations registry of every run, never the user's own.
inline const std::string &ixdRegistryDir()
{
  static TempFolder reg;
  return reg.path;
}

inline IxdRun ixd(const std::string &args, bool collectLog = false)
{
  IxdRun r;
  static TempFolder logs;
  static int serial = 0;
  std::string logFile = logs / ("ixd" + std::to_string(serial++) + ".log");
  std::string cmd = std::string(SK_BIN_DIR) + "/ixd --registry " + ixdRegistryDir() + " " + args + " 2>" +
                    (collectLog ? logFile : std::string("/dev/null"));
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return r;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p))
  {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    r.lines.push_back(l);
  }
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (collectLog)
    readFile(logFile, r.log);
  return r;
}
} // namespace ixdtest
