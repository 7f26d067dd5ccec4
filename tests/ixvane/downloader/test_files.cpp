// Project file names, the update list, obsolete files, digests and path confinement.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixSync.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/ixdFiles.h"
#include "ixvane/downloader/package/ixdUnpack.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/unprivileged.h"
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <thread>

using namespace ixdtest;

// Two kinds of name are derived here: the previous package gets "_old" before its extension, while
// the resume file and update list append their suffix to the whole file name, so "game.ixp"
// becomes "game.ixp.update" and not "game.update".
TEST(IxdFiles, NamesBesideThePackage)
{
  EXPECT_EQ(previousIxpPath("/g/proj/game.ixp").str(), "/g/proj/game_old.ixp");
  EXPECT_EQ(resumePath("/g/proj/game.ixp").str(), "/g/proj/game.ixp.resume");
  EXPECT_EQ(updateListPath("/g/proj/game.ixp").str(), "/g/proj/game.ixp.update");
  EXPECT_EQ(packTag("hd"), "pack_hd");
}

TEST(IxdFiles, UpdateListRoundTrip)
{
  TempFolder t;
  IxPath ixp = t / "game.ixp";
  IxdStrings list({"b.dat", "res/y.pak"});
  ASSERT_TRUE(writeUpdateList(ixp, list));
  // The list is stored as bencode: "l", then each name after its byte length, then "e". "b.dat"
  // has 5 bytes and "res/y.pak" has 9, which gives exactly these bytes.
  EXPECT_EQ(readFile(t / "game.ixp.update"), "l5:b.dat9:res/y.pake");

  IxdStrings *back = readUpdateList(ixp);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->getCount(), 2u);
  EXPECT_STREQ(back->getItem(1), "res/y.pak");
  // An index equal to the count gives null, so callers can probe past the end.
  EXPECT_EQ(back->getItem(2), nullptr);
  // The list handed back by readUpdateList is reference counted and belongs to the caller, who has
  // to release it.
  back->release();

  // An empty list writes nothing and keeps what is there.
  EXPECT_TRUE(writeUpdateList(ixp, IxdStrings()));
  EXPECT_EQ(readFile(t / "game.ixp.update"), "l5:b.dat9:res/y.pake");

  EXPECT_TRUE(removeUpdateList(ixp));
  EXPECT_FALSE(exists(t / "game.ixp.update"));
  // Removing a list that is already gone still counts as success, so cleanup may run twice.
  EXPECT_TRUE(removeUpdateList(ixp));
  EXPECT_EQ(readUpdateList(ixp), nullptr);
}

// Separates well-formed data of the wrong type from damaged data. A bencoded dictionary yields a
// list object with no items, while a string that promises 5 bytes and holds 3 yields null. Callers
// therefore have to handle both null and an empty list.
TEST(IxdFiles, UpdateListOfOtherShapes)
{
  TempFolder t;
  IxPath ixp = t / "game.ixp";
  writeFile(t / "game.ixp.update", "d1:ai1ee");
  IxdStrings *l = readUpdateList(ixp);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->getCount(), 0u);
  l->release();
  writeFile(t / "game.ixp.update", "l5:abc");
  EXPECT_EQ(readUpdateList(ixp), nullptr);
}

TEST(IxdFiles, FileTimesAndPatterns)
{
  EXPECT_TRUE(fileTimesEqual(1001, 1001, false));
  // With false as the last argument the comparison is exact: a difference of one second already
  // makes the times unequal.
  EXPECT_FALSE(fileTimesEqual(1001, 1002, false));
  EXPECT_FALSE(volumeRoundsFileTimes("/"));
  // Case is ignored even when the patterns come in the case-sensitive set type, and a pattern
  // without a slash is matched against a file in a subfolder.
  EXPECT_TRUE(matchesAnyPattern("cache/a.tmp", IxStringSet{"*.TMP"}));
  EXPECT_TRUE(matchesAnyPattern("bin/x.DLL", IxStringSetNoCase{"a", "*.dll"}));
  EXPECT_TRUE(matchesAnyPattern("a/b/c.txt", IxStringSet{"c.txt"}));
  // This pattern fails on its extension alone, .dat against .txt, whatever its folder part would
  // match.
  EXPECT_FALSE(matchesAnyPattern("a/b/c.txt", IxStringSet{"b/*.dat"}));
}

TEST(IxdFiles, HexAndDigests)
{
  EXPECT_EQ(bytesToHex(IxBytes{0x00, 0xab, 0x1f}), "00ab1f");
  EXPECT_EQ(bytesToHex(IxBytes{}), "");
  EXPECT_EQ(sha1Hex("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The totals cover no padding at all (5 is the length of "hello"), a total of 16 KiB, and 3 MiB,
  // where nearly all hashed bytes are zeros.
  for (size_t total : {size_t(5), size_t(16384), size_t(3 << 20)})
  {
    std::string d = "hello";
    std::string padded = d + std::string(total - d.size(), '\0');
    IxBytes want(20);
    // The expected digest comes from a buffer that really holds the zeros, so the padded variant
    // must equal hashing the data followed by zeros up to the total size.
    SHA1(reinterpret_cast<const uint8_t *>(padded.data()), padded.size(), want.data());
    EXPECT_EQ(sha1OfPaddedBuffer(d.data(), d.size(), total), want) << total;
  }
  releaseZeroBuffer();
}

// Checks that hashing with padding stays correct while other threads hash and release the zero
// buffer at the same time.
TEST(IxdFiles, PaddedDigestsOnFourThreads)
{
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // The thread number is captured by value because the loop goes on changing its variable while
  // the threads run; only the atomic counter is shared by reference.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 50; i++)
      {
        // t * 50 + i runs from 0 to 199 over the four threads, so every call has its own total,
        // from 1000 up to 199403 bytes.
        size_t total = size_t(1000 + (t * 50 + i) * 997);
        std::string padded = "xy" + std::string(total - 2, '\0');
        IxBytes want(20);
        SHA1(reinterpret_cast<const uint8_t *>(padded.data()), padded.size(), want.data());
        if (sha1OfPaddedBuffer("xy", 2, total) != want)
          wrong++;
        // Hits i = 0, 17 and 34 in each thread, so the buffer is released while the other threads
        // may be in the middle of a digest.
        if (i % 17 == 0)
          releaseZeroBuffer();
      }
    });
  for (auto &th : threads)
    th.join();
  // The count is final only after all joins; read earlier, it could miss a late mismatch.
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IxdFiles, TruncateToSizeCreatesZeroFilled)
{
  LogCapture log;
  TempFolder t;
  IxPath p = t / "sub/new.dat";
  // Neither the file nor its folder "sub" exists yet, so this call has to create both.
  ASSERT_TRUE(truncateToSize(p, 100));
  EXPECT_EQ(readFile(p.str()), std::string(100, '\0'));
  EXPECT_TRUE(log.has("Truncated file " + p.str() + " to size 100"));
  log.clear();
  // A file already at the wanted size is a success that leaves no log line. The log was cleared
  // just before, so a "Truncated" line could come only from this call.
  EXPECT_TRUE(truncateToSize(p, 100));
  EXPECT_FALSE(log.contains("Truncated"));
  writeFile(p.str(), "abcdef");
  ASSERT_TRUE(truncateToSize(p, 3));
  EXPECT_EQ(readFile(p.str()), "abc");
}

TEST(IxdFiles, TruncateOfAFileItCannotWriteFailsAndKeepsIt)
{
  // Permission bits do not stop root, so mode 0444 makes the open fail only for an ordinary user.
  // Elsewhere the test ends here without checking anything.
  if (!testutil::runsUnprivileged())
    return;
  LogCapture log;
  TempFolder t;
  IxPath p = t / "ro.dat";
  writeFile(p.str(), "abcdef");
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  EXPECT_FALSE(truncateToSize(p, 3));
  EXPECT_TRUE(log.has("Couldn't open file " + p.str() + " for truncate"));
  EXPECT_FALSE(log.contains("Truncated"));
  EXPECT_EQ(readFile(p.str()), "abcdef");
}

TEST(IxdFiles, FileWriterOpensAndSeeks)
{
  LogCapture log;
  TempFolder t;
  IxdFileWriter w;
  // Writing before any open must return false.
  EXPECT_FALSE(w.write("x", 1));
  // With false as the second argument a missing file is an error. The next open passes true and
  // creates both the file and its folder "a".
  EXPECT_FALSE(w.open(t / "missing.dat", false, 0));
  EXPECT_TRUE(log.hasPrefix("Couldn't save file " + (t / "missing.dat") + ", errno "));
  ASSERT_TRUE(w.open(t / "a/b.dat", true, 0));
  EXPECT_TRUE(w.write("hello", 5));
  w.close();
  // Reopening must not empty the file: the last argument is the start offset, so two bytes written
  // at 1 turn "hello" into "hELlo" and leave the rest alone.
  ASSERT_TRUE(w.open(t / "a/b.dat", true, 1));
  EXPECT_TRUE(w.write("EL", 2));
  w.close();
  EXPECT_EQ(readFile(t / "a/b.dat"), "hELlo");
}

TEST(IxdFiles, DeleteFileQuiet)
{
  LogCapture log;
  TempFolder t;
  writeFile(t / "x", "1");
  EXPECT_TRUE(deleteFileQuiet(t / "x", true));
  EXPECT_TRUE(log.has("Removed file " + (t / "x")));
  EXPECT_TRUE(deleteFileQuiet(t / "x", true)); // already gone
}

// Both files are called x.dat, so in the shared .obsolete folder they would collide without the
// suffix added after the name. The third argument receives the path each file ended up at, which
// callers need to find it again.
TEST(IxdFiles, MoveAsideGivesDistinctNames)
{
  LogCapture log;
  TempFolder t;
  writeFile(t / "a/x.dat", "A");
  writeFile(t / "b/x.dat", "B");
  IxPath n1, n2;
  ASSERT_TRUE(moveFileAsideAsObsolete(t / "a/x.dat", t.path, n1));
  ASSERT_TRUE(moveFileAsideAsObsolete(t / "b/x.dat", t.path, n2));
  EXPECT_NE(n1, n2);
  EXPECT_EQ(IxPath::folder(n1.str()).str(), t / ".obsolete");
  // rfind with position 0 is a "starts with" test; the suffix itself is left open, since only its
  // being distinct matters.
  EXPECT_EQ(n1.str().rfind(t / ".obsolete/x.dat.", 0), 0u);
  EXPECT_EQ(readFile(n1.str()), "A");
  EXPECT_EQ(readFile(n2.str()), "B");
  EXPECT_TRUE(log.has((t / "a/x.dat") + " renamed to " + n1.str()));

  EXPECT_TRUE(removeObsoleteFiles(t.path, nullptr));
  EXPECT_FALSE(exists(n1.str()));
  EXPECT_TRUE(log.has("Obsolete " + n2.str() + " removed"));
}

TEST(IxdFiles, RemoveObsoleteWithoutFolderOrWithStop)
{
  TempFolder t;
  // A project without an .obsolete folder has nothing to remove, which counts as success.
  EXPECT_TRUE(removeObsoleteFiles(t.path, nullptr));
  writeFile(t / ".obsolete/a.1", "x");
  IxEvent stop;
  // The event is set before the call, so removal must give up before its first file and return
  // false, leaving the file for a later run.
  stop.set();
  EXPECT_FALSE(removeObsoleteFiles(t.path, &stop));
  EXPECT_TRUE(exists(t / ".obsolete/a.1"));
}

TEST(IxdFiles, ObsoleteLinksAreNeverFollowed)
{
  LogCapture log;
  TempFolder t, outside;
  writeFile(outside / "keep.txt", "precious");
  makeFolders(t / "p1");
  // The obsolete folder itself is a link to an outside folder.
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "p1/.obsolete").c_str()), 0);
  // If the link were followed, the cleanup would delete the contents of the outside folder,
  // keep.txt included.
  EXPECT_FALSE(removeObsoleteFiles(t / "p1", nullptr));
  EXPECT_TRUE(log.has("Couldn't use " + (t / "p1/.obsolete") + ": it is a symbolic link"));
  writeFile(t / "p1/f.dat", "f");
  // Moving aside refuses the same linked folder, and the file must remain where it was instead of
  // landing outside the project.
  EXPECT_FALSE(moveFileAsideAsObsolete(t / "p1/f.dat", t / "p1"));
  EXPECT_TRUE(exists(t / "p1/f.dat"));

  // Links inside a real obsolete folder are removed themselves, their targets stay.
  makeFolders(t / "p2/.obsolete");
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "p2/.obsolete/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside / "keep.txt").c_str(), (t / "p2/.obsolete/filelink").c_str()), 0);
  EXPECT_TRUE(removeObsoleteFiles(t / "p2", nullptr));
  EXPECT_FALSE(exists(t / "p2/.obsolete/dirlink"));
  EXPECT_FALSE(exists(t / "p2/.obsolete/filelink"));
  EXPECT_EQ(readFile(outside / "keep.txt"), "precious");
}

TEST(IxdFiles, PathStaysInside)
{
  // Links are made for each way a path can resolve: "out" leaves the project, "in" points back
  // into it, "dangling" leaves it for a target that does not exist, and "projlink" stands for the
  // project folder itself.
  TempFolder t, outside;
  makeFolders(t / "proj/sub");
  makeFolders(outside / "x");
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "proj/out").c_str()), 0);
  ASSERT_EQ(symlink((t / "proj/sub").c_str(), (t / "proj/in").c_str()), 0);
  ASSERT_EQ(symlink((outside / "nothing").c_str(), (t / "proj/dangling").c_str()), 0);
  ASSERT_EQ(symlink((t / "proj").c_str(), (t / "projlink").c_str()), 0);
  // Parts that do not exist yet are allowed, as in new/deeper. The path missing/../../a climbs to
  // a sibling of proj, and projother only shares its leading letters with proj, so both are
  // outside. With projlink the folder is a link too, and the answer still depends on where the
  // path really ends.
  struct Case
  {
    std::string folder, path;
    bool inside;
  } cases[] = {
    {t / "proj", t / "proj/a.dat", true},
    {t / "proj", t / "proj/new/deeper/a.dat", true},
    {t / "proj", t / "proj", true},
    {t / "proj", t / "proj/out/x/a.dat", false},
    {t / "proj", t / "proj/in/a.dat", true},
    {t / "proj", t / "proj/dangling", false},
    {t / "proj", t / "proj/missing/../../a", false},
    {t / "proj", t / "projother/a", false},
    {t / "projlink", t / "projlink/sub/a", true},
    {t / "projlink", t / "projlink/out/a", false},
  };
  for (auto &c : cases)
    EXPECT_EQ(pathStaysInside(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

TEST(IxdFiles, LinkKindAtAFilePath)
{
  TempFolder t, outside;
  makeFolders(t / "proj/sub");
  writeFile(t / "proj/sub/target.dat", "t");
  writeFile(outside / "x.dat", "x");
  ASSERT_EQ(symlink("target.dat", (t / "proj/sub/alias.dat").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this one means proj/sub/gone.dat:
  // inside, although nothing is there.
  ASSERT_EQ(symlink("../sub/gone.dat", (t / "proj/sub/dangling.dat").c_str()), 0);
  ASSERT_EQ(symlink((outside / "x.dat").c_str(), (t / "proj/sub/out.dat").c_str()), 0);
  ASSERT_EQ(symlink((outside / "gone.dat").c_str(), (t / "proj/sub/outGone.dat").c_str()), 0);
  // From proj/sub the three steps up lead to proj, then to the temporary folder, then to its
  // parent, which is outside.
  ASSERT_EQ(symlink("../../../", (t / "proj/sub/up").c_str()), 0);
  ASSERT_EQ(symlink(outside.path.c_str(), (t / "proj/volume").c_str()), 0);
  // The volume rows show that links in parent folders count as well: neither x.dat nor new.dat is
  // a link itself, and new.dat does not even exist, yet both would be reached outside the project.
  struct Case
  {
    std::string path;
    IxdLinkKind kind;
  } cases[] = {
    {t / "proj/sub/target.dat", IXD_NO_LINK},
    {t / "proj/sub/missing.dat", IXD_NO_LINK},
    {t / "proj/sub/alias.dat", IXD_LINK_INSIDE},
    {t / "proj/sub/dangling.dat", IXD_LINK_INSIDE},
    {t / "proj/sub/out.dat", IXD_LINK_OUTSIDE},
    {t / "proj/sub/outGone.dat", IXD_LINK_OUTSIDE},
    {t / "proj/sub/up", IXD_LINK_OUTSIDE},
    {t / "proj/volume/x.dat", IXD_LINK_OUTSIDE},
    {t / "proj/volume/new.dat", IXD_LINK_OUTSIDE},
  };
  for (auto &c : cases)
    EXPECT_EQ(linkKind(t / "proj", c.path), c.kind) << c.path;
}

// Writing or cutting a file that has other hard links changes none of the others; the file keeps
// its bytes, mode and time.
TEST(IxdFiles, HardLinkedFileGetsAFileOfItsOwn)
{
  LogCapture log;
  TempFolder t;
  writeFile(t / "a.dat", "abcdef");
  ASSERT_EQ(chmod((t / "a.dat").c_str(), 0640), 0);
  ASSERT_EQ(link((t / "a.dat").c_str(), (t / "b.dat").c_str()), 0);
  // The time is set after chmod and link and lies far in the past, so a copy that took the current
  // time would be noticed below.
  IxFs::setFileTime(t / "a.dat", 1500000000);
  int e = -1;
  ASSERT_TRUE(breakHardLink(t / "a.dat", e));
  struct stat a, b;
  ASSERT_EQ(stat((t / "a.dat").c_str(), &a), 0);
  ASSERT_EQ(stat((t / "b.dat").c_str(), &b), 0);
  // Different inode numbers prove that the two names no longer share one file; equal contents
  // alone would not show it.
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 1u);
  // The mask drops the file type bits from st_mode, leaving the permission bits to compare.
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  EXPECT_EQ(a.st_mtime, 1500000000);
  EXPECT_EQ(readFile(t / "a.dat"), "abcdef");
  // The working file beside the target must be gone once the link is broken.
  EXPECT_FALSE(exists(t / "a.dat.ixdown"));
  // a file of its own already: nothing to do
  log.clear();
  EXPECT_TRUE(breakHardLink(t / "a.dat", e));
  EXPECT_FALSE(log.contains("links"));

  // b.dat and c.dat share one file here. Cutting c.dat to 2 bytes in place would cut b.dat too, so
  // truncateToSize has to separate them first.
  ASSERT_EQ(link((t / "b.dat").c_str(), (t / "c.dat").c_str()), 0);
  ASSERT_TRUE(truncateToSize(t / "c.dat", 2));
  EXPECT_EQ(readFile(t / "c.dat"), "ab");
  EXPECT_EQ(readFile(t / "b.dat"), "abcdef");
}

TEST(IxdFiles, NothingIsWrittenOrTimedThroughALink)
{
  TempFolder t;
  writeFile(t / "target.dat", "abcdef");
  IxFs::setFileTime(t / "target.dat", 1500000000);
  ASSERT_EQ(symlink("target.dat", (t / "link.dat").c_str()), 0);
  EXPECT_FALSE(truncateToSize(t / "link.dat", 2));
  IxdFileWriter w;
  EXPECT_FALSE(w.open(t / "link.dat", true, 0));
  // Setting the time through the link reports success, but the target's time must stay at the old
  // value checked below.
  EXPECT_TRUE(IxFs::setFileTime(t / "link.dat", 1600000000));
  EXPECT_EQ(readFile(t / "target.dat"), "abcdef");
  struct stat st;
  ASSERT_EQ(stat((t / "target.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

TEST(IxdFileReader, SeeksOnlyOffPosition)
{
  TempFolder t;
  writeFile(t / "f", "0123456789");
  IxdFileReader r;
  // A start position of 4 claims the stream is there: a read at 4 does not seek, so it
  // reads the real stream position 0.
  ASSERT_TRUE(r.open(t / "f", 10, 4));
  char b[4] = {};
  ASSERT_TRUE(r.readAt(b, 4, 2));
  EXPECT_EQ(std::string(b, 2), "01");
  // The reader counts itself at 4 + 2 = 6 after the first read, so 8 differs and forces a real
  // seek, which also corrects the false start position.
  ASSERT_TRUE(r.readAt(b, 8, 2)); // off position: seeks
  EXPECT_EQ(std::string(b, 2), "89");
  EXPECT_FALSE(r.readAt(b, 8, 4)); // short read: the stream moved on to the end
  // After a short read the next read seeks, even at the same offset.
  ASSERT_TRUE(r.readAt(b, 8, 2));
  EXPECT_EQ(std::string(b, 2), "89");
  r.close();
  LogCapture log;
  EXPECT_FALSE(r.open(t / "none", 1, 0));
  EXPECT_TRUE(log.hasPrefix("Couldn't open file " + (t / "none") + ", error "));
}

// The smallest usable package file, told apart by its version text.
static std::string package(const std::string &version)
{
  // With an empty file list there is no content to describe, so the pieces entry can be left out.
  // Packages built with different version texts differ in their bytes, which lets a test tell by
  // readFile which one lies where.
  return be::dict({{"info", be::dict({{"files", be::list({})}, {"piece length", be::num(16384)}})},
    {"ixp", be::dict({{"ixp_version", be::num(2)}, {"project", be::str("game")}, {"version", be::str(version)}})}});
}

static IxBytes bytesOf(const std::string &s) { return IxBytes(s.begin(), s.end()); }

TEST(IxdFiles, NewPackageFileKeepsOneBackupAndNeverLeavesNone)
{
  TempFolder t;
  std::string ixp = t / "game.ixp", old = t / "game_old.ixp";
  LogCapture log;
  bool clean = false;
  // The flag tells a first install from an update: true when no package was there, false once one
  // is replaced.
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("1")), &clean), IXP_INSTALLED);
  EXPECT_TRUE(clean);
  EXPECT_TRUE(log.has("No previous .ixp file found, so it is clean install"));
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("2")), &clean), IXP_INSTALLED);
  EXPECT_FALSE(clean);
  unlink((ixp + ".update").c_str()); // the update to it done
  // Rotation drops the old backup (version 1) and links version 2 under the backup name before
  // version 3 takes its place. The list had to be deleted first, since a pending one makes the
  // installer keep the older backup instead.
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("3"))), IXP_INSTALLED);
  unlink((ixp + ".update").c_str());
  EXPECT_TRUE(log.has("File " + old + " has been removed"));
  EXPECT_TRUE(log.has("File " + ixp + " has been linked as " + old));
  EXPECT_EQ(readFile(ixp), package("3"));
  EXPECT_EQ(readFile(old), package("2"));
  EXPECT_FALSE(exists(ixp + ".tmp"));

  // A folder in the temporary's place: nothing is touched.
  mkdir((ixp + ".tmp").c_str(), 0700);
  // A folder cannot be opened as a file to write, so saving fails before the current package or
  // its backup is touched.
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("4"))), IXP_SAVE_FAILED);
  rmdir((ixp + ".tmp").c_str());
  EXPECT_EQ(readFile(ixp), package("3"));
  EXPECT_EQ(readFile(old), package("2"));
  // A backup that cannot be deleted (a non-empty folder): the current file stays.
  unlink(old.c_str());
  mkdir(old.c_str(), 0700);
  writeFile(old + "/x", "x");
  // The backup is dealt with before the current file is replaced, so this failure leaves version 3
  // in use. The temporary file is cleaned up and no update list is left, as no update has begun.
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("5"))), IXP_BACKUP_FAILED);
  EXPECT_TRUE(log.has("Couldn't remove file " + old));
  EXPECT_EQ(readFile(ixp), package("3"));
  EXPECT_FALSE(exists(ixp + ".tmp"));
  EXPECT_FALSE(exists(ixp + ".update"));

  // A clean install into a folder not made yet makes it.
  std::string fresh = t / "new/game/game.ixp";
  EXPECT_EQ(installNewIxpFile(IxPath(fresh), bytesOf(package("1")), &clean), IXP_INSTALLED);
  EXPECT_TRUE(clean);
  EXPECT_EQ(readFile(fresh), package("1"));
}

// A package of files of ten bytes at PATHS, told apart by its version text.
static std::string packageOf(const std::string &version, const std::vector<std::string> &paths)
{
  std::vector<std::string> files;
  for (const std::string &p : paths)
    files.push_back(be::dict({{"path", be::strList({p})}, {"length", be::num(10)}, {"sha1", be::str(std::string(20, 'x'))}}));
  // The sha1 value is filler with the 20 bytes of a real digest; these tests compare package files
  // and lists of paths and create none of the listed files.
  return be::dict({{"info", be::dict({{"files", be::list(files)}, {"piece length", be::num(16384)}, {"pieces", be::str("P")}})},
    {"ixp", be::dict({{"ixp_version", be::num(2)}, {"project", be::str("game")}, {"version", be::str(version)}})}});
}

// An update cut and taken straight to the next version: the files may still be the first one's, so
// that stays the previous package, and the list names what the skipped one may have written.
TEST(IxdFiles, NewPackageWhileAnUpdateIsUnfinishedKeepsThePackageItStartedFrom)
{
  TempFolder t;
  std::string ixp = t / "game.ixp", old = t / "game_old.ixp";
  const std::string v1 = packageOf("1", {"a.bin", "gone.bin"}), v2 = packageOf("2", {"a.bin", "new.bin"}),
                    v3 = packageOf("3", {"a.bin"}), v4 = packageOf("4", {"b.bin"});
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v1)), IXP_INSTALLED);
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v2)), IXP_INSTALLED);
  // Stands for an update to version 2 that was cut after it had listed a.bin.
  writeFile(ixp + ".update", "l5:a.bine");
  bool clean = true;
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v3), &clean), IXP_INSTALLED);
  EXPECT_FALSE(clean);
  EXPECT_EQ(readFile(old), v1);
  EXPECT_EQ(readFile(ixp), v3);
  // The pending name and the paths of the skipped version 2 are merged: a.bin is in both but
  // appears once, new.bin comes from version 2, and gone.bin is absent because only version 1 has
  // it.
  EXPECT_EQ(readFile(ixp + ".update"), "l5:a.bin7:new.bine");
  EXPECT_FALSE(exists(ixp + ".tmp"));
  // Once the update is done (no list), the next package rotates as ever.
  unlink((ixp + ".update").c_str());
  EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v4)), IXP_INSTALLED);
  EXPECT_EQ(readFile(old), v3);
  EXPECT_EQ(readFile(ixp), v4);
}

// An update cut after its new package was put in place but before it wrote anything: the mark tells
// the update begun, so a next package keeps the one the files came from and lists the skipped one's
// paths. A list already there is never replaced by the mark.
TEST(IxdFiles, NewPackageMarksItsUpdateBegunSoACutBeforeItsListKeepsThePackageTheFilesCameFrom)
{
  TempFolder t;
  std::string ixp = t / "game.ixp", old = t / "game_old.ixp", list = ixp + ".update";
  const std::string v1 = packageOf("1", {"a.bin", "gone.bin"}), v2 = packageOf("2", {"a.bin", "new.bin"}),
                    v3 = packageOf("3", {"a.bin"}), v4 = packageOf("4", {"b.bin"});
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v1)), IXP_INSTALLED);
  EXPECT_FALSE(exists(list)) << "a first install is no update";
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v2)), IXP_INSTALLED);
  // "le" is an empty bencoded list. It marks that an update has begun while naming no file as
  // written.
  EXPECT_EQ(readFile(list), "le");
  EXPECT_FALSE(updateListNamesFiles(IxPath(ixp)));
  EXPECT_EQ(readFile(old), v1);
  // The mark alone is enough to keep version 1 as the backup, although version 2 was the installed
  // package. With no names pending, the new list consists of version 2's paths.
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v3)), IXP_INSTALLED);
  EXPECT_EQ(readFile(old), v1);
  EXPECT_EQ(readFile(ixp), v3);
  EXPECT_EQ(readFile(list), "l5:a.bin7:new.bine");
  EXPECT_TRUE(updateListNamesFiles(IxPath(ixp)));
  // No previous package beside a pending list: the rotation keeps the list as it is.
  unlink(old.c_str());
  // Without a backup there is no older package to preserve, so version 3 rotates into that place
  // even though a list is pending.
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(v4)), IXP_INSTALLED);
  EXPECT_EQ(readFile(old), v3);
  EXPECT_EQ(readFile(list), "l5:a.bin7:new.bine");
}

// Only the mark's own bytes say that nothing was written: a list cut short may have named anything.
TEST(IxdFiles, UpdateListNamesFilesUnlessItIsTheMark)
{
  TempFolder t;
  const IxPath ixp(t / "game.ixp");
  EXPECT_FALSE(updateListNamesFiles(ixp)) << "no list";
  // The comparison is by exact bytes, not by parsed content: an empty file, a cut string and even
  // the mark with a line break after it count as naming files. Taking a damaged list for the mark
  // would hide files that may have been written.
  const std::pair<const char *, bool> cases[] = {{"le", false}, {"l5:a.bine", true}, {"", true}, {"l5:a.b", true},
    {"le\n", true}};
  for (const auto &[bytes, names] : cases)
  {
    writeFile(updateListPath(ixp).str(), bytes);
    EXPECT_EQ(updateListNamesFiles(ixp), names) << "\"" << bytes << "\"";
  }
}

TEST(IxdFiles, NewPackageFileThatIsNoPackageOrTheSameChangesNothing)
{
  TempFolder t;
  std::string ixp = t / "game.ixp", old = t / "game_old.ixp";
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("1"))), IXP_INSTALLED);
  // This install leaves version 1 as the backup and the mark of a begun update in place, so the
  // cases below run with an update pending.
  ASSERT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("2"))), IXP_INSTALLED);
  struct Case
  {
    const char *what;
    std::string bytes;
    const char *why; // start of the problem phrase
  };
  // The cases fail at successive stages: bytes that are no bencode, a dictionary without "info",
  // and an "info" without files where "ixp" gives no version number.
  const Case cases[] = {
    {"text", "hello", "is not a package file (not bencoded data)"},
    {"empty", "", "is not a package file (not bencoded data)"},
    {"no info dictionary",
      be::dict({{"ixp", be::dict({{"ixp_version", be::num(2)}, {"project", be::str("game")}, {"version", be::str("9")}})}}),
      "is not a package file (no \"info\" dictionary)"},
    {"layout 1 without files", be::dict({{"info", be::dict({})}, {"ixp", be::dict({})}}),
      "is not a package file (No files node found)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // The second run shows that a refused package leaves nothing behind that would change the
    // outcome of the next attempt.
    for (int run = 0; run < 2; run++)
    {
      std::string why;
      EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(c.bytes), nullptr, &why), IXP_NOT_A_PACKAGE);
      EXPECT_EQ(why, c.why);
      EXPECT_EQ(readFile(ixp), package("2"));
      EXPECT_EQ(readFile(old), package("1"));
      EXPECT_FALSE(exists(ixp + ".tmp"));
    }
  }
  // The current package again, twice: no rotation, the previous one stays.
  LogCapture log;
  for (int run = 0; run < 2; run++)
  {
    // The flag starts as true so that the check below proves the call sets it, even when it
    // installs nothing new.
    bool clean = true;
    // Rotating here would put version 2 in both places and lose version 1, the package an update
    // needs for comparison. The call still reports success, since the wanted package is in place.
    EXPECT_EQ(installNewIxpFile(IxPath(ixp), bytesOf(package("2")), &clean), IXP_INSTALLED);
    EXPECT_FALSE(clean);
  }
  EXPECT_TRUE(log.has("File " + ixp + " already holds this package, kept as it is"));
  EXPECT_EQ(readFile(ixp), package("2"));
  EXPECT_EQ(readFile(old), package("1"));
}
