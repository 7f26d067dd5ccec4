// Installed trees whose shape differs from the package's: a folder where a file goes and a file
// where a folder goes, folders emptied by an update's removals, names that differ only in case, and
// removals the volume refuses. Real engine on 127.0.0.1 with the web stub as the web seed, both
// storages, on the three roads a player takes: update, plain download over the old folder, and
// check then repair.
#include "tests/ixvane/downloader/download/generations.h"

#include "ixvane/base/ixFs.h"
#include "ixvane/downloader/project/ixdCleanup.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dltest;
using ixdtest::GenFiles;

namespace
{
constexpr int LONG_MS = 60000;

enum class Road
{
  UPDATE,
  DOWNLOAD,
  REPAIR,
};

const char *roadName(Road r)
{
  switch (r)
  {
    case Road::UPDATE: return "update";
    case Road::DOWNLOAD: return "download";
    case Road::REPAIR: return "check and repair";
  }
  return "";
}

bool isFolder(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isPlainFile(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The contents of the files moved aside into folder's ".obsolete".
std::vector<std::string> asideContents(const std::string &folder)
{
  std::vector<std::string> out;
  std::error_code ec;
  for (auto &e : fs::recursive_directory_iterator(folder + "/.obsolete", ec))
    if (e.is_regular_file())
      out.push_back(ixdtest::readFile(e.path().string()));
  return out;
}

// Sets or clears the immutable flag, which makes even root's unlink and rename fail (EPERM).
bool setImmutable(const std::string &path, bool on)
{
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok)
  {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// Holds a file immutable for its lifetime (declared after the folder, so it lets go first).
struct Immutable
{
  explicit Immutable(std::string p) : path(std::move(p)), held(setImmutable(path, true)) {}
  ~Immutable() { release(); }
  void release()
  {
    if (held)
      setImmutable(path, false);
    held = false;
  }
  std::string path;
  bool held;
};

// Version 1 installed in game/, its package replaced by version 2's (as the launcher does).
struct Shapes
{
  Generations g;
  std::string gen1, gen2, f;
  webstub::Server seed;
  IxdLoader *loader = nullptr;
  IxdProject *project = nullptr;
  ixdtest::Recorder rec;

  Shapes(const GenFiles &v1, const GenFiles &v2, bool mapped) :
    gen1(g.build("1", v1)), gen2(g.build("2", v2)), f(g.install("game", gen1, v1))
  {
    seed.serveFolder(g.www);
    EXPECT_GT(seed.start(), 0);
    loader = makeLoader(g.dir, mapped);
    loader->addHttpSeed(seed.url("").c_str(), 1);
  }
  ~Shapes() { shutDown(loader, project, LONG_MS); }

  void open()
  {
    IxBytes bytes;
    EXPECT_TRUE(IxFs::readFile(gen2, bytes));
    EXPECT_TRUE(installNewIxp(IxPath(f + "/game.ixp"), bytes));
    project = static_cast<IxdProject *>(loader->openProject("game", f.c_str(), &rec));
    ASSERT_TRUE(project);
  }

  // Runs the road; answers its report: "done download" or the first error that ends it.
  std::string run(Road road)
  {
    rec.clear();
    if (road == Road::UPDATE)
      project->update();
    else
    {
      if (road == Road::REPAIR)
      {
        project->checkFast();
        EXPECT_TRUE(waitUntil([&] { return !withPrefix(rec.lines(), "broken").empty(); }, LONG_MS)) << "no broken files";
        EXPECT_TRUE(waitUntil([&] { return project->isIdle(); }, LONG_MS));
        rec.clear();
      }
      project->download();
    }
    std::string report;
    waitUntil(
      [&] {
        for (const std::string &l : rec.lines())
          if (l == "done download" || (l.rfind("error ", 0) == 0 && l != "error 8"))
          {
            report = l;
            return true;
          }
        return false;
      },
      LONG_MS);
    return report;
  }
  std::string lastError() const { return project->getLastErrorText(); }
};

// Version 1 and 2 of a tree whose shape turns both ways, with folders the removals empty.
const GenFiles TURN1 = {
  {"y/item/inner.bin", content(20000, 1)},
  {"z/item", content(3000, 2)},
  {"keep.bin", content(17000, 3)},
  {"gone/deep/a.bin", "a"},
  {"gone/b.bin", "b"},
  {"held/drop.bin", "dropped"},
};
const GenFiles TURN2 = {
  {"y/item", content(25000, 4)},
  {"z/item/inner.bin", content(5000, 5)},
  {"keep.bin", content(17000, 3)},
};
} // namespace

TEST(TreeShapes, FolderAndFileTradePlacesOnEveryRoad)
{
  for (bool mapped : {false, true})
    for (Road road : {Road::UPDATE, Road::DOWNLOAD, Road::REPAIR})
    {
      SCOPED_TRACE(std::string(roadName(road)) + (mapped ? ", mapped storage" : ", default storage"));
      Shapes x(TURN1, TURN2, mapped);
      ixdtest::writeFile(x.f + "/held/mine.txt", "the player's own");
      x.open();
      EXPECT_EQ(x.run(road), "done download") << x.lastError();
      EXPECT_TRUE(sameFiles(x.f, TURN2));
      EXPECT_TRUE(isPlainFile(x.f + "/y/item"));
      EXPECT_TRUE(isFolder(x.f + "/z/item"));
      EXPECT_EQ(x.rec.count("error 5"), 0u);
      EXPECT_EQ(ixdtest::readFile(x.f + "/held/mine.txt"), "the player's own");
      std::vector<std::string> aside = asideContents(x.f);
      if (road == Road::UPDATE)
      {
        // The removals took the old files; the folders they emptied went with them, no other.
        EXPECT_FALSE(ixdtest::exists(x.f + "/gone"));
        EXPECT_FALSE(ixdtest::exists(x.f + "/held/drop.bin"));
        EXPECT_TRUE(isFolder(x.f + "/held"));
        EXPECT_TRUE(isFolder(x.f));
      }
      else
      {
        // Nothing told these roads the old files were dropped: what stood in the way went aside.
        EXPECT_EQ(std::count(aside.begin(), aside.end(), content(20000, 1)), 1);
        EXPECT_EQ(std::count(aside.begin(), aside.end(), content(3000, 2)), 1);
      }
    }
}

TEST(TreeShapes, RepairGetsPastAnEmptyFolderWhereAFileGoes)
{
  // A tree left as today's failed update left it: an empty folder where version 2 has a file.
  Shapes x(TURN1, TURN2, false);
  fs::remove_all(x.f + "/y/item");
  fs::create_directories(x.f + "/y/item");
  x.open();
  EXPECT_EQ(x.run(Road::REPAIR), "done download") << x.lastError();
  EXPECT_TRUE(sameFiles(x.f, TURN2));
  std::vector<std::string> aside = asideContents(x.f);
  EXPECT_EQ(std::count(aside.begin(), aside.end(), content(3000, 2)), 1); // the old file where a folder goes
}

TEST(TreeShapes, NamesThatDifferOnlyInCaseAreTwoFiles)
{
  testutil::TempFolder probe;
  if (!volumeTellsCaseApart(IxPath(probe.path)))
    GTEST_SKIP() << "the test volume folds letter case";
  const GenFiles v1 = {
    {"case/A.txt", "upper"},
    {"case/a.txt", "lower"},
    {"Data.BIN", content(9000, 6)},
    {"x.bin", content(4000, 7)},
  };
  const GenFiles v2 = {
    {"case/a.txt", "lower"},
    {"data.bin", content(9000, 6)},
    {"x.bin", content(4000, 7)},
  };
  for (Road road : {Road::UPDATE, Road::DOWNLOAD})
  {
    SCOPED_TRACE(roadName(road));
    Shapes x(v1, v2, false);
    x.open();
    // The plain download removes nothing by itself: the cleanup masks select the old files.
    if (road == Road::DOWNLOAD)
    {
      x.project->addCleanupMask("*.txt");
      x.project->addCleanupMask("*.BIN");
    }
    EXPECT_EQ(x.run(road), "done download") << x.lastError();
    EXPECT_TRUE(sameFiles(x.f, v2));
    EXPECT_FALSE(ixdtest::exists(x.f + "/case/A.txt"));
    EXPECT_FALSE(ixdtest::exists(x.f + "/Data.BIN"));
    EXPECT_EQ(ixdtest::readFile(x.f + "/case/a.txt"), "lower");
  }
}

TEST(TreeShapes, WhatCannotBeTakenAwayIsTold)
{
  struct Case
  {
    const char *name;
    Road road;
    GenFiles v1, v2;
    std::string stuck;    // the file made immutable, relative to the game folder
    const char *mask;     // a cleanup mask, or null
    const char *sentence; // how the error line names what failed
  };
  const std::vector<Case> cases = {
    {"a file the update drops", Road::UPDATE, {{"drop.bin", "old"}, {"a.bin", content(20000, 1)}}, {{"a.bin", content(21000, 2)}},
      "drop.bin", nullptr, " could not be removed: no permission"},
    {"a file the cleanup masks select", Road::DOWNLOAD, {{"junk.tmp", "old"}, {"a.bin", content(20000, 1)}},
      {{"a.bin", content(21000, 2)}}, "junk.tmp", "*.tmp", " could not be moved aside: no permission"},
    {"a file where version 2 has a folder", Road::UPDATE, {{"z/item", "old"}, {"a.bin", content(20000, 1)}},
      {{"z/item/inner.bin", content(5000, 3)}, {"a.bin", content(20000, 1)}}, "z/item", nullptr,
      " could not be moved aside: no permission"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    Shapes x(c.v1, c.v2, false);
    Immutable stuck(x.f + "/" + c.stuck);
    if (!stuck.held)
      GTEST_SKIP() << "the test volume or user cannot make a file immutable";
    x.open();
    if (c.mask)
      x.project->addCleanupMask(c.mask);
    EXPECT_EQ(x.run(c.road), "error 1");
    EXPECT_EQ(x.lastError(), x.f + "/" + c.stuck + c.sentence);
    EXPECT_TRUE(waitUntil([&] { return x.project->isIdle(); }, LONG_MS));
    EXPECT_EQ(x.rec.count("done download"), 0u);
    EXPECT_EQ(x.rec.count("error 5"), 0u);
    EXPECT_TRUE(ixdtest::exists(x.f + "/" + c.stuck));
    // Once the player has freed it, the same road ends right.
    stuck.release();
    EXPECT_EQ(x.run(c.road), "done download") << x.lastError();
    EXPECT_TRUE(sameFiles(x.f, c.v2));
    EXPECT_FALSE(isPlainFile(x.f + "/" + c.stuck));
  }
}
