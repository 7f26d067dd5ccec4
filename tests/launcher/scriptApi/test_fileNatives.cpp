// Disk natives of the scripts: path arithmetic, listing, text files, the folder guard, zipping and
// bencoded files; the game folder inside the bundle.
#include "tests/engine2/engineLogLines.h"
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "launcher/base/bundlePaths.h"
#include "launcher/scriptApi/fileNatives.h"
#include "launcher/base/gameFolder.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/base/launcherContext.h"
#include "tests/launcher/scriptApi/scriptTestVm.h"
#include "tests/launcher/fixture/zipTestUtil.h"
#include "tests/testUtil/readFile.h"
#include "tests/testUtil/tempFolder.h"
#include "tests/testUtil/unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace
{
using Vm = launcher_test::ScriptVm;

// Copies the entries in the array's own order, so a caller whose order is not fixed must sort
// before it compares. An empty array gives an empty vector.
std::vector<std::string> texts(const LorrowObject &array)
{
  std::vector<std::string> out;
  for (SQInteger i = 0; i < array.Len(); i++)
    out.push_back(array.GetValue(i).ToString());
  return out;
}

// An archive that cannot be opened gives the same empty set as one without entries, so a test must
// compare with the names it expects and not just look for unwanted ones. Being a set, the result
// says nothing about the order of entries in the archive.
std::set<std::string> zipNames(const std::string &path)
{
  std::set<std::string> out;
  int err = 0;
  zip_t *z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z)
    return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++)
    out.insert(zip_get_name(z, i, 0));
  zip_close(z);
  return out;
}

// Makes a script string by storing the text in a table slot and reading the slot back. The table
// belongs to the script VM, so a Vm must already exist in the calling test.
LorrowObject scriptText(const char *s)
{
  LorrowObject t = LorrowVM::CreateTable();
  t.SetValue("v", s);
  return t.GetValue("v");
}
} // namespace

TEST(FileNatives, PathArithmetic)
{
  // A ".." drops the part before it: "a/b" with "../c" loses "b" and gives "a/c". At the root
  // there is nothing more to drop, so "/a" with "../../c" ends as "/c". Backslashes come out as
  // slashes.
  struct
  {
    const char *base, *path, *full;
  } joins[] = {
    {"", "", ""},
    {"a/b", "c", "a/b/c"},
    {"a/b", "../c", "a/c"},
    {"", "x\\y", "x/y"},
    {"a/b/", "./c", "a/b/c"},
    {"/a", "../../c", "/c"},
    {"", "../x", "../x"}, // a leading ".." that cannot be resolved stays
    {"a", "..", ""},
  };
  for (auto &c : joins)
    EXPECT_STREQ(makeFullPath(c.base, c.path), c.full) << c.base << " + " << c.path;

  // A path counts as full when it begins with "~" or with a slash of either kind; the empty path
  // does not.
  struct
  {
    const char *path;
    bool full;
  } fulls[] = {{"~/x", true}, {"x/y", false}, {"\\x", true}, {"/", true}, {"", false}};
  for (auto &c : fulls)
    EXPECT_EQ(isFullPath(c.path), c.full) << c.path;

  // The folder comes without a closing slash, except that the folder of "/x" is the root itself. A
  // bare file name has the empty folder.
  struct
  {
    const char *path, *folder;
  } folders[] = {{"a/b/c.txt", "a/b"}, {"c.txt", ""}, {"/x", "/"}, {"a\\b\\c", "a/b"}};
  for (auto &c : folders)
    EXPECT_STREQ(getFolder(c.path), c.folder) << c.path;
}

TEST(FileNatives, LoadTextFileKeepsLongLinesWhole)
{
  Vm vm;
  testutil::TempFolder t;
  // A reader that takes lines through a shorter fixed buffer would return this one as several
  // entries, and the comparison below would fail.
  std::string longLine(1500, 'x');
  std::string p = t.file("a.txt", "a\r\nb\n" + longLine);
  LorrowObject lines = loadTextFile(p.c_str());
  ASSERT_EQ(lines.GetType(), OT_ARRAY);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"a", "b", longLine}));

  // "\r\n" counts as one line end and empty lines are kept, so this text gives "", "" and "z". The
  // last "\n" closes "z" and does not start a fourth line.
  p = t.file("b.txt", "\n\r\nz\n");
  EXPECT_EQ(texts(loadTextFile(p.c_str())), (std::vector<std::string>{"", "", "z"}));
  // A missing file gives null and not an empty array, so a script can tell it from an empty file.
  EXPECT_TRUE(loadTextFile((t / "missing.txt").c_str()).IsNull());
}

TEST(FileNatives, SaveFileWritesTextsOnly)
{
  Vm vm;
  testutil::TempFolder t;
  engine_test::LogCapture log;
  std::string p = t / "new/deeper/a.txt";
  // The slot "none" was never set, so this passes a null value. Like the number below it must be
  // refused, and no file may appear.
  EXPECT_FALSE(saveFile(p.c_str(), LorrowObject(LorrowVM::CreateTable()).GetValue("none")));
  LorrowObject n;
  n = 5;
  EXPECT_FALSE(saveFile(p.c_str(), n));
  EXPECT_FALSE(access(p.c_str(), F_OK) == 0);
  // Checked before the good save, so the line comes from a refused one: the parent folders are
  // tried even when the value turns out not to be a text.
  EXPECT_TRUE(log.has("Trying to create folder " + t.path + "/new/deeper"));

  EXPECT_TRUE(saveFile(p.c_str(), scriptText("line 1\nline 2")));
  EXPECT_EQ(testutil::readFile(p), "line 1\nline 2");
}

TEST(FileNatives, ChangesStayInsideTheLauncherFolders)
{
  // The VM comes before the TempFolder because it brings the private temporary folder. Made in
  // this order, t lies inside that folder, and the guard accepts paths in it.
  Vm vm;
  testutil::TempFolder t;
  // A folder outside the bundle and the temporary folder: next to the test program.
  std::string outside = IxFs::currentFolder().str() + "/fileNatives_outside";
  mkdir(outside.c_str(), 0755);
  std::string keep = outside + "/keep.txt";
  ziptest::writeAll(keep, "x");
  // The link itself lies inside t but leads to the outside folder. A guard that compared only the
  // path's text would let t/link/keep.txt through, so links have to be resolved first.
  symlink(outside.c_str(), (t / "link").c_str());

  engine_test::LogCapture log;
  // In "a/../../../etc/passwd" the first ".." cancels "a" and the next two climb above t. The path
  // "not/yet/there.txt" must pass although nothing of it exists, since saveFile creates missing
  // folders.
  struct
  {
    std::string path;
    bool allowed;
  } cases[] = {
    {"/", false},
    {IxFs::homeFolder().str(), false},
    {outside, false},
    {keep, false},
    {t / "link/keep.txt", false}, // a link out of the temporary folder
    {t / "a/../../../etc/passwd", false},
    {t.path, true},
    {t / "not/yet/there.txt", true},
  };
  for (auto &c : cases)
    EXPECT_EQ(insideLauncherFolders("test", c.path), c.allowed) << c.path;
  EXPECT_TRUE(log.has("Refused test: " + outside + " is outside the launcher's folders"));

  EXPECT_FALSE(removeFile(keep.c_str()));
  EXPECT_FALSE(removeFile((t / "link/keep.txt").c_str()));
  EXPECT_FALSE(saveFile(keep.c_str(), scriptText("overwritten")));
  // The content is read back because a false result alone would not show that the file was left
  // untouched.
  EXPECT_EQ(testutil::readFile(keep), "x");
  EXPECT_TRUE(log.has("Refused removeFile: " + keep + " is outside the launcher's folders"));
  EXPECT_TRUE(log.has("Refused saveFile: " + keep));

  std::string mine = t.file("mine.txt", "y");
  EXPECT_FALSE(removeFile(""));
  EXPECT_TRUE(removeFile(mine.c_str()));
  // The second removal finds nothing and answers false, so true means that this very call removed
  // something.
  EXPECT_FALSE(removeFile(mine.c_str()));
  // a folder only when it is empty
  std::string full = t.file("full/kept.txt", "z");
  EXPECT_FALSE(removeFile((t / "full").c_str()));
  // Shows that the refused removal did not empty the folder before it gave up.
  EXPECT_EQ(testutil::readFile(full), "z");
  ASSERT_EQ(mkdir((t / "empty").c_str(), 0755), 0);
  EXPECT_TRUE(removeFile((t / "empty").c_str()));
  EXPECT_FALSE(IxFs::exists(IxPath(t / "empty")));
  // This folder lies beside the test program, where no TempFolder cleans up. The file goes first
  // because rmdir takes only an empty folder.
  unlink(keep.c_str());
  rmdir(outside.c_str());
}

TEST(FileNatives, FindListsFilesOrFolders)
{
  Vm vm;
  testutil::TempFolder t;
  t.file("f1.txt", "1");
  t.file("f2.dat", "2");
  t.folder("d1");
  t.folder("d2");
  // The file system lists entries in no fixed order, so results with more than one name are sorted
  // before they are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(texts(findAllFiles((t / "*").c_str()))), (std::vector<std::string>{"f1.txt", "f2.dat"}));
  EXPECT_EQ(sorted(texts(findAllDirs((t / "*").c_str()))), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(texts(findAllFiles((t / "*.txt").c_str())), (std::vector<std::string>{"f1.txt"}));
  // A pattern without a match gives an empty array, on which a script can loop without a null
  // check.
  EXPECT_EQ(findAllFiles((t / "none*").c_str()).Len(), 0);
  EXPECT_TRUE(fileExists(t.path.c_str()));
  EXPECT_TRUE(fileExists((t / "f1.txt").c_str()));
  EXPECT_FALSE(fileExists((t / "f3.txt").c_str()));
  EXPECT_GT(getFreeDisk(t.path.c_str()), 0);
  // A path that does not exist gives 0, not the free space of its nearest existing parent.
  EXPECT_EQ(getFreeDisk((t / "missing/deeper").c_str()), 0);
}

TEST(FileNatives, ZipFolder)
{
  // No script VM is needed here: zipFolderFiles takes plain paths and returns its result directly,
  // while the script's zipFolder answers through the callback queue.
  testutil::TempFolder t;
  engine_test::LogCapture log;
  t.folder("empty");
  EXPECT_FALSE(zipFolderFiles(t / "empty", t / "e.zip", nullptr));
  EXPECT_TRUE(log.has("No files found in " + t.path + "/empty, nothing to zip"));

  t.file("src/a.txt", "a");
  t.file("src/sub/b.txt", "bb");
  EXPECT_TRUE(zipFolderFiles(t / "src", t / "out.zip", nullptr));
  // Entry names are relative to the zipped folder, so "src/" does not appear in them.
  EXPECT_EQ(zipNames(t / "out.zip"), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(log.has("sub/b.txt added to out.zip #"));
}

TEST(FileNatives, ZipFolderWithAFileItCannotReadKeepsTheRest)
{
  // The superuser can read a file of mode 0, so under that account the failure below would not
  // happen.
  if (!testutil::runsUnprivileged())
    return;
  testutil::TempFolder t;
  engine_test::LogCapture log;
  t.file("src/a.txt", "a");
  t.file("src/sub/b.txt", "bb");
  std::string locked = t.file("src/locked.txt", "secret");
  chmod(locked.c_str(), 0);
  // A false result does not mean that there is no archive: the unreadable file is left out, and
  // the readable ones are still written.
  EXPECT_FALSE(zipFolderFiles(t / "src", t / "out.zip", nullptr));
  EXPECT_EQ(zipNames(t / "out.zip"), (std::set<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(log.has("Couldn't open file " + locked + ", error 0"));
}

TEST(FileNatives, BdecodeWholeFile)
{
  testutil::TempFolder t;
  engine_test::LogCapture log;
  EXPECT_EQ(bdecodeWholeFile(t / "none.torrent"), nullptr);
  EXPECT_TRUE(log.has("File " + t.path + "/none.torrent doesn't exist"));
  // Broken on purpose: the dictionary has a key "abc", but neither a value for it nor the closing
  // "e".
  std::string bad = t.file("bad.torrent", "d3:abc");
  EXPECT_EQ(bdecodeWholeFile(bad), nullptr);
  EXPECT_TRUE(log.has("Couldn't bdecode " + bad));
  // The value of "a" holds a zero byte, so the length 21 is given by hand; without it the string
  // would end after "x". The size 3 checked below shows that the decoder keeps that byte too.
  std::string good = t.file("good.torrent", std::string("d1:a3:x\0y1:bli1ei2eee", 21));
  auto tree = bdecodeWholeFile(good);
  ASSERT_NE(tree, nullptr);
  ASSERT_TRUE(tree->root.isDict());
  EXPECT_EQ(tree->root.dict().at("a").bytes().size(), 3u);
}

TEST(GameFolder, SetAndRead)
{
  testutil::TempFolder t;
  setBundlePathForTests(t / "L.app");
  // These values belong to the whole process, so what an earlier test left is cleared first. With
  // no game folder set, getGameDir falls back to the launcher bundle's own resources.
  launcher().values.gameBundlePath.clear();
  launcher().values.gameFolder.clear();
  launcher().values.gameBundleName.clear();
  EXPECT_EQ(std::string(getGameDir()), t / "L.app/Contents/Resources");

  // An empty bundle path or an empty bundle name makes the call change nothing; the three values
  // must all still be empty.
  setMacGameFolder("", "game", "G");
  setMacGameFolder("G.app", "game", "");
  const LauncherValues &v = launcher().values;
  EXPECT_TRUE(v.gameFolder.empty() && v.gameBundleName.empty() && v.gameBundlePath.empty());

  // The path is stored as given, with "../" in front, and resolved only by getGameDir. From
  // L.app/Contents/Resources the first ".." leads to Contents, "Games/.." cancels out, and the
  // result is Contents/G.app/Contents/Resources/game.
  setMacGameFolder("Games/../G.app", "game", "G");
  EXPECT_EQ(launcher().values.gameBundlePath, "../Games/../G.app");
  EXPECT_EQ(launcher().values.gameFolder, "../Games/../G.app/Contents/Resources/game");
  EXPECT_EQ(launcher().values.gameBundleName, "G");
  std::string dir = getGameDir();
  EXPECT_EQ(dir, t / "L.app/Contents/G.app/Contents/Resources/game");
  // Asking again must give the same folder; the first answer was copied into a string so that the
  // two can be compared.
  EXPECT_EQ(std::string(getGameDir()), dir);

  // Unlike the bundle path and name, the folder inside the bundle may be empty; the stored path
  // then ends in a slash.
  setMacGameFolder("H.app", "", "H");
  EXPECT_EQ(launcher().values.gameFolder, "../H.app/Contents/Resources/");
  EXPECT_EQ(launcher().values.gameBundleName, "H");
  setBundlePathForTests("");
}
