#pragma once
// Package generations made with ixpbuild from file sets with fixed times, an installation folder
// to check them against, and a runner that waits for an action's report.
#include "ixvane/base/ixSys.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <functional>
#include <gtest/gtest.h>
#include <sys/time.h>

namespace ixdtest
{
// A file of a generation; every file gets a fixed time, so an installed copy can match it.
struct GenFile
{
  std::string path, data;
  long long mtime = 1600000000;
};
using GenFiles = std::vector<GenFile>;
using GenTags = std::vector<std::pair<std::string, std::vector<std::string>>>;

inline void setTime(const std::string &path, long long t)
{
  struct timeval tv[2] = {};
  tv[0].tv_sec = tv[1].tv_sec = time_t(t);
  utimes(path.c_str(), tv);
}

inline long long timeOf(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_mtime : -1;
}

// Writes the files under root with their times.
inline void writeTree(const std::string &root, const GenFiles &files)
{
  for (const GenFile &f : files)
  {
    writeFile(root + "/" + f.path, f.data);
    setTime(root + "/" + f.path, f.mtime);
  }
}

// Builds a package of files as version into out (from a source folder of its own).
inline void buildPackage(const TempFolder &t, const std::string &out, const GenFiles &files, const std::string &version,
  const GenTags &tags = {}, int pieceSize = 16384)
{
  static int serial = 0;
  std::string src = t.folder("gen-src-" + std::to_string(serial++));
  writeTree(src, files);
  IxpBuildOptions o;
  o.folder = src;
  o.out = out;
  o.project = "game";
  o.version = version;
  o.pieceSize = pieceSize;
  o.tags = tags;
  std::string error;
  ASSERT_TRUE(ixpbuild(o, error)) << error;
}

// A hand-made layout-2 package without files (ixpbuild refuses an empty folder).
inline std::string emptyPackage(const std::string &version = "1")
{
  return be::dict({{"info", be::dict({{"files", be::list({})}, {"name", be::str("game")}, {"piece length", be::num(16384)},
                              {"pieces", be::str("")}})},
    {"ixp", be::dict({{"ixp_version", be::num(2)}, {"project", be::str("game")}, {"tags", be::dict({})},
              {"version", be::str(version)}})}});
}

inline bool isReport(const std::string &l)
{
  static const char *const heads[] = {"done ", "broken", "compare", "terminated", "error "};
  for (const char *h : heads)
    if (l.rfind(h, 0) == 0)
      return true;
  return false;
}

// Launches the action and waits until the callback got a report (or the action ended without one).
inline void runAction(IxdProject *project, Recorder &cb, IxdProject::Action *action, int ms = 20000)
{
  cb.clear();
  project->launch(action);
  for (int waited = 0; waited < ms; waited += 5)
  {
    project->poll();
    for (const std::string &l : cb.lines())
      if (isReport(l))
      {
        for (int i = 0; i < 400 && !project->isIdle(); i++)
          IxSys::sleepMs(5);
        while (project->poll())
        {}
        return;
      }
    if (waited > 200 && project->isIdle())
    {
      while (project->poll())
      {}
      return;
    }
    IxSys::sleepMs(5);
  }
  ADD_FAILURE() << "no report within " << ms << " ms";
}

// The recorded lines that are reports (no status or progress).
inline std::vector<std::string> reports(Recorder &cb)
{
  std::vector<std::string> out;
  for (const std::string &l : cb.lines())
    if (isReport(l))
      out.push_back(l);
  return out;
}
} // namespace ixdtest
