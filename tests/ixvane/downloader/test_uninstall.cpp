// Uninstall of a package made with ixpbuild: listed files and archive contents go, unlisted
// files stay with their folders, what cannot be removed is reported by relative path.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "tests/ixvane/downloader/ixdGenerations.h"
#include "ixvane/downloader/package/ixdStorage.h"
#include "ixvane/downloader/transfer/ixdUninstall.h"

using namespace ixdtest;

namespace
{
// The archive is built as a file and read back, so that its bytes can serve as the content of one
// package file in the fixture.
std::string zipBytes(const std::vector<ZipEntry> &entries)
{
  TempFolder z;
  makeZip(z / "p.zip", entries);
  return readFile(z / "p.zip");
}

// An installed package whose registry lies beside the game folder. The order of members matters:
// storage takes its path from t, so t must be declared first.
struct UninstallFixture
{
  TempFolder t;
  std::string f;
  Recorder cb;
  IxdStorage storage{t / "registry"};
  IxdProject *project = nullptr;
  GenFiles files;

  UninstallFixture()
  {
    f = t.folder("game");
    files = {{"a.txt", "alpha"}, {"data/deep/b.txt", "bravo"}, {"hd/tex.bin", "texture"},
      {"bin/pack.zip", zipBytes({{"x/one.txt", "1"}, {"x/two.txt", "2"}})}};
    buildPackage(t, f + "/game.ixp", files, "1", {{"hd/*", {"pack_hd"}}, {"bin/*.zip", {"bin"}}});
    writeTree(f, files);
    // writeTree lays down only the listed files, so what the archive would have unpacked is
    // written by hand, beside the archive: its entry x/one.txt belongs at bin/x/one.txt.
    writeFile(f + "/bin/x/one.txt", "1"); // two.txt is already gone
    project = new IxdProject(nullptr, "game", f, &cb);
  }
  // The project holds a pointer to cb, so it is deleted here, before the members are destroyed.
  ~UninstallFixture() { delete project; }
  void uninstall() { runAction(project, cb, new IxdProject::Uninstall(project, storage)); }
  std::string path(const std::string &rel) const { return f + "/" + rel; }
};
} // namespace

TEST(IxdUninstall, RemovesListedFilesArchiveContentsAndEmptyFolders)
{
  UninstallFixture x;
  writeFile(x.path("data/mine.sav"), "player's own");
  LogCapture log;
  x.uninstall();
  // reports() leaves out the progress lines that cb.lines() keeps, so a run without failures comes
  // down to this single entry.
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"done uninstall"}));
  EXPECT_EQ(x.cb.lines().front(), "progress 0.0");
  EXPECT_EQ(x.cb.lines().back(), "done uninstall");
  // A listed file that is already missing is only logged; it does not turn the result into
  // "broken".
  EXPECT_TRUE(log.has("File " + x.path("bin/x/two.txt") + " already gone"));
  EXPECT_TRUE(log.has("Removed file " + x.path("bin/x/one.txt")));
  EXPECT_TRUE(log.has("Removed file " + x.path("bin/pack.zip")));
  for (const char *gone : {"a.txt", "data/deep/b.txt", "data/deep", "hd/tex.bin", "hd", "bin/x/one.txt", "bin"})
    EXPECT_FALSE(exists(x.path(gone))) << gone;
  // The unlisted file keeps its folder, and the package file stays.
  EXPECT_TRUE(exists(x.path("data/mine.sav")));
  EXPECT_TRUE(exists(x.path("game.ixp")));
  // The archive's contents go before the archive itself (unselected pack files go too).
  auto lines = log.lines();
  // Gives the index of a log line, or the number of lines when it is absent; the two checks above
  // make sure that both lines compared here exist.
  auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("Removed file " + x.path("bin/x/one.txt")), at("Removed file " + x.path("bin/pack.zip")));
}

TEST(IxdUninstall, FolderInPlaceOfAFileIsReported)
{
  UninstallFixture x;
  unlink(x.path("a.txt").c_str());
  makeFolders(x.path("a.txt"));
  x.uninstall();
  // The report gives the number of failures and then the relative path. One failure does not end
  // the run: data/deep/b.txt still goes.
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|a.txt"}));
  EXPECT_TRUE(IxFs::isFolder(x.path("a.txt")));
  EXPECT_FALSE(exists(x.path("data/deep/b.txt")));
}

TEST(IxdUninstall, NothingIsRemovedThroughALinkLeadingOut)
{
  UninstallFixture x;
  TempFolder outside;
  // The outside file has the listed relative path and the listed bytes, so through the link it
  // looks just like the package's own file.
  writeFile(outside / "deep/b.txt", "bravo");
  ASSERT_EQ(system(("rm -rf '" + x.path("data") + "'").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), x.path("data").c_str()), 0);
  x.uninstall();
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"broken 1|data/deep/b.txt"}));
  EXPECT_EQ(readFile(outside / "deep/b.txt"), "bravo");
}

TEST(IxdUninstall, EmptyPackage)
{
  UninstallFixture x;
  writeFile(x.path("game.ixp"), emptyPackage());
  x.uninstall();
  // With nothing listed, progress goes straight from 0 to 100 and the run still counts as done.
  EXPECT_EQ(x.cb.lines(), (std::vector<std::string>{"progress 0.0", "progress 100.0", "done uninstall"}));
  EXPECT_TRUE(exists(x.path("a.txt")));
}

TEST(IxdUninstall, UnreadablePackageFailsAtInit)
{
  UninstallFixture x;
  writeFile(x.path("game.ixp"), "not a package");
  x.uninstall();
  // The error takes the place of "done uninstall", and a.txt shows that nothing was removed before
  // it.
  EXPECT_EQ(reports(x.cb), (std::vector<std::string>{"error 4"}));
  EXPECT_TRUE(exists(x.path("a.txt")));
}

// Folder names differ by case only: both are folders of their own here, and both go.
TEST(IxdUninstall, FoldersDifferingInCaseBothGo)
{
  TempFolder t;
  std::string f = t.folder("game");
  // Dir/sub gives one of the twins a nested folder, which has to go before Dir itself is empty.
  GenFiles files = {{"Dir/f", "upper"}, {"dir/f", "lower"}, {"Dir/sub/g", "deep"}};
  buildPackage(t, f + "/game.ixp", files, "1");
  writeTree(f, files);
  Recorder cb;
  IxdStorage storage{t / "registry"};
  IxdProject *project = new IxdProject(nullptr, "game", f, &cb);
  runAction(project, cb, new IxdProject::Uninstall(project, storage));
  delete project;
  EXPECT_EQ(reports(cb), (std::vector<std::string>{"done uninstall"}));
  for (const char *gone : {"Dir/f", "dir/f", "Dir/sub", "Dir", "dir"})
    EXPECT_FALSE(exists(f + "/" + gone)) << gone;
}
