// Purify in both forms: what goes, what stays, links never followed.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/actions/ixdPurify.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/unprivileged.h"
#include <gtest/gtest.h>

using namespace ixdtest;

namespace
{
// The digest is just twenty 'h' bytes and sizes need not match either: x.tmp is listed with length
// 1 but holds six bytes on disk, and the tests still expect it to stay.
std::string entry(const std::vector<std::string> &path, long long size)
{
  return be::dict({{"path", be::strList(path)}, {"length", be::num(size)}, {"sha1", be::str(std::string(20, 'h'))}});
}

// Takes entries already encoded by entry() and joins them as they are. Each tag gets its own
// pattern list; without the second argument the tags dictionary is empty.
std::string package(const std::vector<std::string> &files, const std::map<std::string, std::vector<std::string>> &tags = {})
{
  std::map<std::string, std::string> t;
  for (auto &[tag, patterns] : tags)
    t[tag] = be::dict({{"", be::strList(patterns)}});
  return be::dict({{"info", be::dict({{"files", be::list(files)}, {"piece length", be::num(16384)}})},
    {"ixp",
      be::dict({{"project", be::str("game")}, {"version", be::str("1")}, {"ixp_version", be::num(2)}, {"tags", be::dict(t)}})}});
}

struct PurifyFixture
{
  // Declared before f, because members are initialised in declaration order and f is built from
  // it.
  TempFolder t;
  std::string f;
  Recorder cb;
  IxdProject *project = nullptr;
  PurifyFixture() : f(t.folder("game"))
  {
    // Three files are listed, and the bin tag selects the archive through *.zip. That selection is
    // what lets the masked test expect the unpacked u.tmp to be kept.
    writeFile(f + "/game.ixp",
      package({entry({"x.tmp"}, 1), entry({"data", "d.bin"}, 1), entry({"bin", "pack.zip"}, 1)}, {{"bin", {"*.zip"}}}));
    writeFile(f + "/game_old.ixp", "old");
    makeFolders(f + "/bin");
    makeZip(f + "/bin/pack.zip", {{"unpacked/u.tmp", "u"}});
    writeFile(f + "/x.tmp", "listed");
    writeFile(f + "/data/d.bin", "d");
    project = new IxdProject(nullptr, "game", f, &cb);
  }
  // The body runs before the members are destroyed, so the project goes while the recorder and the
  // temporary folder still exist.
  ~PurifyFixture() { delete project; }
  // Runs the action on the project's thread and waits for its report.
  void run(IxdProject::Action *a)
  {
    // Some tests run twice on one fixture; without this a "done purify" left from the first run
    // would end the second wait at once.
    cb.clear();
    project->launch(a);
    // Polls up to 1000 times with 5 ms sleeps, so about five seconds at least before giving up. A
    // line starting with "broken" ends the wait as well, since a failed delete is a valid outcome
    // for a test.
    for (int i = 0; i < 1000; i++)
    {
      for (auto &l : cb.lines())
        if (l == "done purify" || l.rfind("broken", 0) == 0)
          return;
      IxSys::sleepMs(5);
    }
    FAIL() << "no purify report";
  }
};
} // namespace

TEST(IxdPurify, MaskedFormRemovesUnlistedMatches)
{
  PurifyFixture x;
  writeFile(x.f + "/cache/a.tmp", "a");
  writeFile(x.f + "/keep/b.tmp", "b");
  writeFile(x.f + "/bin/unpacked/u.tmp", "u");
  LogCapture log;
  x.run(new IxdProject::Purify(x.project, IxStringSet{"*.tmp"}, IxStringSet{"keep/*"}));
  // Four files match *.tmp, and keep/b.tmp is ignored, which leaves three. Of these x.tmp is
  // listed and u.tmp comes out of the archive, so one is deleted.
  EXPECT_TRUE(log.has("Found 3 purify candidates"));
  EXPECT_TRUE(log.has("Will delete 1 files"));
  EXPECT_TRUE(log.has("Removed file " + x.f + "/cache/a.tmp"));
  EXPECT_FALSE(exists(x.f + "/cache/a.tmp"));
  EXPECT_TRUE(exists(x.f + "/keep/b.tmp"));
  EXPECT_TRUE(exists(x.f + "/x.tmp"));
  EXPECT_TRUE(exists(x.f + "/bin/unpacked/u.tmp")); // extracted from a selected archive
  // Compares the whole list, so an extra or missing report fails too. The archive's file is
  // reported between the two progress lines.
  EXPECT_EQ(x.cb.lines(),
    (std::vector<std::string>{"progress 0.0", "unpack 1 " + x.f + "/bin/unpacked/u.tmp", "progress 100.0", "done purify"}));
}

TEST(IxdPurify, MaskStarKeepsBothPackageFiles)
{
  PurifyFixture x;
  writeFile(x.f + "/junk.txt", "j");
  LogCapture log;
  // The mask matches everything, including the package itself. game_old.ixp is not listed in the
  // package, so it has to survive by a rule of its own.
  x.run(new IxdProject::Purify(x.project, IxStringSet{"*"}, IxStringSet{}));
  EXPECT_TRUE(exists(x.f + "/game.ixp"));
  EXPECT_TRUE(exists(x.f + "/game_old.ixp"));
  EXPECT_TRUE(exists(x.f + "/data/d.bin"));
  EXPECT_FALSE(exists(x.f + "/junk.txt"));
}

TEST(IxdPurify, EmptyCandidateFoldersGoDeepestFirst)
{
  PurifyFixture x;
  // Nested folders without files: tmpa becomes empty only once tmpb is gone, and tmpb only once
  // tmpc is gone, so any other order would leave some behind.
  x.t.folder("game/tmpa/tmpb/tmpc");
  writeFile(x.f + "/tmpfull/keepme.txt", "k");
  LogCapture log;
  x.run(new IxdProject::Purify(x.project, IxStringSet{"tmp*"}, IxStringSet{"*.txt"}));
  auto lines = log.lines();
  std::vector<std::string> removed;
  // The prefix is 21 characters long, so substr(21) leaves the folder path relative to the
  // project.
  for (auto &l : lines)
    if (l.rfind("Removed empty folder ", 0) == 0)
      removed.push_back(l.substr(21));
  EXPECT_EQ(removed, (std::vector<std::string>{"tmpa/tmpb/tmpc", "tmpa/tmpb", "tmpa"}));
  EXPECT_FALSE(exists(x.f + "/tmpa"));
  EXPECT_TRUE(exists(x.f + "/tmpfull/keepme.txt")); // ignored, so its folder is not empty
}

TEST(IxdPurify, KeepListForm)
{
  PurifyFixture x;
  TempFolder other;
  std::string absKeep = other.file("abs.txt", "a");
  writeFile(x.f + "/mine.txt", "m");
  writeFile(x.f + "/sub/gone.txt", "g");
  writeFile(x.f + "/kept/deep/k.txt", "k");
  writeFile(x.f + "/requests/a.rq2", "r");
  // The absolute keep path lies inside the project: that exact file stays.
  std::string inside = x.f + "/mine.txt";
  LogCapture log;
  // The set mixes a path relative to the project, an absolute one inside it and an absolute one
  // outside it. Listed files such as data/d.bin are not named here and must stay all the same.
  x.run(new IxdProject::Purify(x.project, IxStringSetNoCase{"kept/deep/k.txt", inside, absKeep}));
  EXPECT_TRUE(exists(x.f + "/game.ixp"));
  EXPECT_TRUE(exists(x.f + "/game_old.ixp"));
  EXPECT_TRUE(exists(inside));
  EXPECT_TRUE(exists(x.f + "/kept/deep/k.txt"));
  EXPECT_TRUE(exists(x.f + "/data/d.bin"));
  EXPECT_TRUE(exists(x.f + "/x.tmp"));
  EXPECT_TRUE(exists(x.f + "/bin/pack.zip"));
  EXPECT_FALSE(exists(x.f + "/sub/gone.txt"));
  EXPECT_FALSE(exists(x.f + "/sub"));
  EXPECT_FALSE(exists(x.f + "/requests/a.rq2")); // no pack-request folder set
  EXPECT_TRUE(log.has("File to clean: " + x.f + "/sub/gone.txt"));
  EXPECT_TRUE(log.has("Folder to clean: " + x.f + "/sub"));
  EXPECT_TRUE(exists(absKeep));
}

TEST(IxdPurify, PackRequestFilesStayInTheWholeFolderForm)
{
  PurifyFixture x;
  writeFile(x.f + "/requests/a.rq2", "r");
  writeFile(x.f + "/requests/a.ver", "1");
  writeFile(x.f + "/requests/other.txt", "o");
  // Makes the folder known as a pack-request folder before the purify. Without this call a.rq2 is
  // removed, as KeepListForm expects.
  x.project->findContentPackRequests((x.f + "/requests").c_str());
  // An empty mask set means the whole folder, not nothing: other.txt goes although no mask names
  // it.
  x.run(new IxdProject::Purify(x.project, IxStringSet{}, IxStringSet{}));
  EXPECT_TRUE(exists(x.f + "/requests/a.rq2"));
  EXPECT_TRUE(exists(x.f + "/requests/a.ver"));
  EXPECT_FALSE(exists(x.f + "/requests/other.txt"));
  EXPECT_TRUE(exists(x.f + "/game_old.ixp"));
}

TEST(IxdPurify, LinksLeadingOutLoseNothingOutside)
{
  for (bool masked : {false, true})
  {
    SCOPED_TRACE(masked ? "masked" : "keep list");
    PurifyFixture x;
    TempFolder outside;
    outside.file("precious.tmp", "p");
    outside.file("deeper/also.tmp", "q");
    // Asserted, because without the links the checks below would pass and prove nothing.
    ASSERT_EQ(symlink(outside.path.c_str(), (x.f + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "precious.tmp").c_str(), (x.f + "/link.tmp").c_str()), 0);
    if (masked)
      x.run(new IxdProject::Purify(x.project, IxStringSet{"*"}, IxStringSet{}));
    else
      x.run(new IxdProject::Purify(x.project, IxStringSetNoCase{}));
    EXPECT_EQ(readFile(outside / "precious.tmp"), "p");
    EXPECT_EQ(readFile(outside / "deeper/also.tmp"), "q");
    // The targets are still there, so a false result means the link itself was removed, whether or
    // not exists() follows links.
    EXPECT_FALSE(exists(x.f + "/linkdir"));
    EXPECT_FALSE(exists(x.f + "/link.tmp"));
  }
}

TEST(IxdPurify, UndeletableFileIsReported)
{
  // A privileged user can delete the file in spite of the folder's mode, so there would be no
  // failure to report.
  if (!testutil::runsUnprivileged())
    return;
  PurifyFixture x;
  writeFile(x.f + "/locked/f.tmp", "x");
  // Deleting a file needs write permission on its folder, which 0500 takes away.
  chmod((x.f + "/locked").c_str(), 0500);
  x.run(new IxdProject::Purify(x.project, IxStringSet{"*.tmp"}, IxStringSet{}));
  // Restored before the checks, so that the temporary folder can be emptied at the end.
  chmod((x.f + "/locked").c_str(), 0700);
  EXPECT_EQ(x.cb.count("broken 1|" + x.f + "/locked/f.tmp"), 1u);
}

TEST(IxdPurify, StopBeforeRunTerminates)
{
  PurifyFixture x;
  writeFile(x.f + "/junk.txt", "j");
  auto *p = new IxdProject::Purify(x.project, IxStringSet{"*"}, IxStringSet{});
  // Set before launch, so the action finds the stop request already waiting. run() does not fit
  // here: neither line it waits for is reported, and it would time out.
  p->stopEvent.set();
  x.cb.clear();
  x.project->launch(p);
  EXPECT_TRUE(x.cb.waitFor("status 0 0"));
  EXPECT_EQ(x.cb.lines(), (std::vector<std::string>{"terminated", "status 0 0"}));
  EXPECT_TRUE(exists(x.f + "/junk.txt"));
}

TEST(IxdPurify, TwinByCaseOfAListedFileGoesWhereTheVolumeKeepsThemApart)
{
  PurifyFixture x;
  // On a volume that folds case, X.tmp and x.tmp are one file, and writing the twin would
  // overwrite the listed one.
  if (!volumeTellsCaseApart(IxPath(x.f)))
    GTEST_SKIP() << "the test volume folds letter case";
  writeFile(x.f + "/X.tmp", "twin");
  writeFile(x.f + "/Data/d.bin", "twin folder");
  for (bool masked : {false, true})
  {
    SCOPED_TRACE(masked ? "masks" : "keep list");
    if (masked)
    {
      // The keep list pass comes first and has already deleted the twin, so it is put back for the
      // masks.
      writeFile(x.f + "/X.tmp", "twin");
      x.run(new IxdProject::Purify(x.project, IxStringSet{"*.tmp", "*.bin"}, IxStringSet{}));
    }
    else
      x.run(new IxdProject::Purify(x.project, IxStringSetNoCase{}));
    EXPECT_FALSE(exists(x.f + "/X.tmp"));
    EXPECT_FALSE(exists(x.f + "/Data/d.bin"));
    EXPECT_EQ(readFile(x.f + "/x.tmp"), "listed");
    EXPECT_EQ(readFile(x.f + "/data/d.bin"), "d");
  }
}
