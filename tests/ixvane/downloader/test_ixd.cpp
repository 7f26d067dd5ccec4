// The ixd host tool: lines it prints, exit codes.
#include "tests/ixvane/downloader/ixdRun.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tools/ixpbuild/ixpBuild.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

using namespace ixdtest;

namespace
{
// These tests run the ixd tool through ixd() and compare the lines it prints, its exit code and
// what is left in the game folder. Across them exit code 0 means the action finished, 1 that it
// failed while running, and 2 that the command line was wrong. The helper here builds a package
// from src and then lays out the same listed.tmp in F with the same file time, so the folder
// starts out intact and a test breaks just what it needs. It returns F even when the package
// itself is written elsewhere. Each test works in its own TempFolder.
std::string makeProject(const TempFolder &t, const std::string &version = "1", const std::string &out = "F/game.ixp")
{
  std::string f = t.folder("F");
  t.file("src/listed.tmp", "listed");
  IxpBuildOptions o;
  o.folder = t / "src";
  o.out = t / out;
  o.project = "game";
  o.version = version;
  std::string error;
  EXPECT_TRUE(ixpbuild(o, error)) << error;
  t.file("F/listed.tmp", "listed");
  // the package holds the source's time: a check finds a copy written a second later broken
  std::filesystem::last_write_time(t / "F/listed.tmp", std::filesystem::last_write_time(t / "src/listed.tmp"));
  return f;
}
} // namespace

TEST(Ixd, PurifyPrintsItsNotifications)
{
  TempFolder t;
  std::string f = makeProject(t);
  // Both a.tmp and listed.tmp match the mask, but the package does not list a.tmp, so purify
  // removes that one and keeps the other.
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
  // Merging can reduce the two progress lines to one, which leaves status, progress 100.0 and
  // done. Three lines are therefore the least a good run can print, and the index size() - 2 below
  // stays valid.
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
  // The failure has to look the same whether notifications arrive directly or by polling.
  for (const char *poll : {"", "--poll "})
  {
    IxdRun r = ixd(std::string(poll) + "--mask '*.tmp' purify game " + f);
    EXPECT_EQ(r.code, 1);
    // The whole list is compared, so a "done" line after the error would fail the test too.
    EXPECT_EQ(r.lines,
      (std::vector<std::string>{"status 0 0", "error 4 " + f + "/game.ixp cannot be read (No such file or directory)"}));
  }
  // From here on the command line itself is at fault: a missing folder, an unknown option, an
  // unknown action, an option without its value. These give 2, which a caller can tell apart from
  // the 1 of a failed action.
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
  // Stays 0 when no line has a listen port, and then the lower bound below fails.
  int port = 0;
  for (auto &l : r.lines)
    if (sscanf(l.c_str(), "listen %d", &port) == 1)
      break;
  EXPECT_GE(port, 41230);
  EXPECT_LE(port, 41239);
  EXPECT_EQ(r.code, 1); // no package: the download cannot run

  // A range that runs backwards, a peer without a port and a limit that is no number are refused
  // as usage errors, so they give 2 and not the 1 of the download above.
  EXPECT_EQ(ixd("--ports 5-2 download game " + f).code, 2);
  EXPECT_EQ(ixd("--peer nohost download game " + f).code, 2);
  EXPECT_EQ(ixd("--limit-down x download game " + f).code, 2);
}

TEST(Ixd, PackageProblemsNameTheFileAndTheReason)
{
  TempFolder t;
  std::string f = t.folder("F");
  const std::string ixp = f + "/game.ixp";
  struct Case
  {
    const char *what;
    const char *bytes; // null: no package file
    std::string text;
  };
  // The cases go from no file at all to a well formed torrent, each getting one step further into
  // the reader. "hello" fails on its first byte, while the cut text begins as a dictionary and
  // ends before the value of "version", so it gets the other message.
  const Case cases[] = {
    {"missing", nullptr, ixp + " cannot be read (No such file or directory)"},
    {"not bencoded", "hello", ixp + " is not a package file (it does not begin as bencoded data of a dictionary)"},
    {"cut short", "d3:ixpd7:version", ixp + " is not a package file (not bencoded data)"},
    {"no info dictionary", "d3:ixpd11:ixp_versioni2e7:project4:game7:version1:1ee",
      ixp + " is not a package file (no \"info\" dictionary)"},
    {"a plain torrent",
      "d8:announce10:http://t/a4:infod5:filesld6:lengthi3e4:pathl5:a.bineee4:name4:game"
      "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee",
      ixp + " is not a package file (the file is a torrent but not a package: no ixp description)"},
  };
  for (const Case &c : cases)
  {
    // Clears what the previous case wrote, so a case with null bytes has no package whatever its
    // place in the table. The result is ignored because the first time there is nothing to remove.
    unlink(ixp.c_str());
    if (c.bytes)
      t.file("F/game.ixp", c.bytes);
    for (const char *action : {"check", "uninstall", "download"})
    {
      SCOPED_TRACE(std::string(c.what) + ", " + action);
      IxdRun r = ixd(std::string("--local --no-utp --ports 41240-41249 ") + action + " game " + f);
      EXPECT_EQ(r.code, 1);
      // The error is searched for among the lines instead of comparing the whole list, since a
      // download may print further lines, such as its listen port.
      EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "error 4 " + c.text), r.lines.end())
        << (r.lines.empty() ? "" : r.lines.back());
      // rfind with position 0 tests just the start of the line, so this counts lines that begin
      // with "done ".
      EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(), [](auto &l) { return l.rfind("done ", 0) == 0; }), 0);
    }
  }
}

TEST(Ixd, SeedWithAMissingOrShortFileFailsNamingIt)
{
  for (bool missing : {true, false})
  {
    SCOPED_TRACE(missing ? "missing" : "short");
    TempFolder t;
    std::string f = makeProject(t);
    // The short case cuts "listed" from 6 bytes to 3. The file still exists, so this case depends
    // on seed looking at the size and not just at presence.
    if (missing)
      ASSERT_EQ(unlink((f + "/listed.tmp").c_str()), 0);
    else
      ASSERT_EQ(truncate((f + "/listed.tmp").c_str(), 3), 0);
    IxdRun r = ixd("--local --no-utp --ports 41250-41259 seed game " + f);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                "error 5 file " + f + "/listed.tmp is missing or has the wrong size, so nothing can be seeded"),
      r.lines.end());
    // A seed that cannot start still reports its end, after which the process exits by itself.
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "terminated"), r.lines.end());
  }
}

TEST(Ixd, NewPackageThatIsNoPackageOrTheSameChangesNothing)
{
  TempFolder t;
  // Two packages of different versions give the folder the look of one that was updated before:
  // version 1 as game_old.ixp and version 2 as game.ixp.
  std::string f = makeProject(t, "1", "F/game_old.ixp");
  makeProject(t, "2");
  std::string current, previous;
  ASSERT_TRUE(readFile(f + "/game.ixp", current));
  ASSERT_TRUE(readFile(f + "/game_old.ixp", previous));
  // Were the two equal, a wrong rotation would leave the same bytes in both places and unchanged()
  // could not notice it.
  ASSERT_NE(current, previous);
  // Compares both files with the bytes read at the start. A file that cannot be read counts as
  // changed, so a package that was moved away is noticed as well.
  auto unchanged = [&] {
    std::string a, b;
    return readFile(f + "/game.ixp", a) && a == current && readFile(f + "/game_old.ixp", b) && b == previous;
  };
  std::string junk = t.file("junk.ixp", "this is no package");
  // The second run shows that the first left nothing behind that makes the same file acceptable
  // later.
  for (int run = 0; run < 2; run++)
  {
    IxdRun r = ixd("--new-ixp " + junk + " check game " + f);
    EXPECT_EQ(r.code, 1);
    // There is no "status" line here: the new package is turned down before the check begins.
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "error 4 " + junk + " is not a package file (it does not begin as bencoded data of a dictionary)"}));
    EXPECT_TRUE(unchanged());
  }
  // The / of TempFolder binds tighter than +, so the path is complete before it is joined to the
  // text around it.
  IxdRun r = ixd("--new-ixp " + t / "none.ixp" + " check game " + f);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"error 4 " + t / "none.ixp" + " cannot be read (No such file or directory)"}));
  EXPECT_TRUE(unchanged());

  // A byte for byte copy of the current package. Rotating it in would put version 2 into
  // game_old.ixp and lose version 1, which is what unchanged() guards against.
  std::string same = t.file("same.ixp", current);
  for (int run = 0; run < 2; run++)
  {
    r = ixd("--new-ixp " + same + " check game " + f);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(unchanged());
  }
  // A new package still rotates.
  std::string next = t / "next.ixp";
  // The package goes outside F, so game.ixp is still version 2 when ixd takes in version 3.
  makeProject(t, "3", "next.ixp");
  r = ixd("--new-ixp " + next + " check game " + f);
  std::string now, old;
  ASSERT_TRUE(readFile(f + "/game.ixp", now));
  ASSERT_TRUE(readFile(f + "/game_old.ixp", old));
  // Version 2 has moved to game_old.ixp and replaced version 1 there.
  EXPECT_EQ(old, current);
  EXPECT_NE(now, current);
}

TEST(Ixd, UnwritableFolderNamesIt)
{
  TempFolder t;
  std::string f = makeProject(t);
  ASSERT_EQ(unlink((f + "/listed.tmp").c_str()), 0); // something to fetch
  // A read-only view of the folder stops root too; it needs a mount namespace of its own.
  std::string cmd = "unshare -m sh -c 'mount --bind " + f + " " + f + " && mount -o remount,bind,ro " + f + " " + f + " && " +
                    SK_BIN_DIR + "/ixd --registry " + t.folder("reg") + " --local --no-utp --ports 41260-41269 download game " +
                    f + "' 2>/dev/null";
  // ixd is started by a shell inside the new mount namespace, so the ixd() helper is not used and
  // its output is read from the pipe here.
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p))
  {
    lines.push_back(buf);
    // fgets keeps the newline, which would make the comparison with the expected line fail.
    lines.back().pop_back();
  }
  int st = pclose(p);
  // The commands are joined with &&, so when unshare or a mount is refused ixd never starts and
  // nothing is printed. That says nothing about ixd, so the test is skipped.
  if (lines.empty())
    GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error 1 no write permission on folder " + f), lines.end()) << lines.back();
}

// A folder written ".//F" is the relative F, not "/F" at the root.
TEST(Ixd, DoubledSeparatorsKeepAFolderRelative)
{
  TempFolder t;
  makeProject(t);
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof(old)));
  // The working directory belongs to the whole process, and the ixd runs below resolve their
  // relative folder against it.
  ASSERT_EQ(chdir(t.path.c_str()), 0);
  IxdRun r = ixd("check game .//F");
  IxdRun plain = ixd("check game ./F");
  // Goes back before the results are checked, so a failed check cannot leave later tests in a
  // folder that is about to be removed.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(r.code, 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "done check");
  // how many progress lines a check prints depends on its pace; the rest is its outcome
  auto outcome = [](const IxdRun &run) {
    std::vector<std::string> out;
    for (const std::string &l : run.lines)
      if (l.rfind("progress ", 0) != 0)
        out.push_back(l);
    return out;
  };
  // Both spellings must give the same lines, progress aside, which shows that they reach the same
  // folder.
  EXPECT_EQ(outcome(r), outcome(plain));
}

// A registry or a folder option that names no folder stops ixd before any action: nothing is printed on
// stdout, nothing changes, and the folder lock is never silently left untaken.
TEST(Ixd, AFolderOptionThatNamesNoFolderStopsItBeforeAnyAction)
{
  TempFolder t;
  std::string f = makeProject(t);
  std::string file = t.file("regfile", "x");
  std::string next = t / "next.ixp";
  // This package is valid, so in the --new-ixp case the registry is the one thing that can stop
  // ixd, and game.ixp must not be rotated.
  makeProject(t, "2", "next.ixp");
  std::string before;
  ASSERT_TRUE(readFile(f + "/game.ixp", before));
  struct Case
  {
    // args is the command line after the program name, said the full message expected in the log.
    std::string args, said;
  } cases[] = {
    {"--registry " + file + " check game " + f,
      "ixd: " + file + " cannot be the installations registry folder (it is not a folder)"},
    {"--registry " + file + "/below check game " + f,
      "ixd: " + file + "/below cannot be the installations registry folder (" + file + " is not a folder)"},
    {"--registry " + file + " --new-ixp " + next + " check game " + f,
      "ixd: " + file + " cannot be the installations registry folder (it is not a folder)"},
    {"--registry " + file + " --mask '*.tmp' purify game " + f,
      "ixd: " + file + " cannot be the installations registry folder (it is not a folder)"},
    {"--registry " + file + " download game " + f,
      "ixd: " + file + " cannot be the installations registry folder (it is not a folder)"},
    {"check game " + file, "ixd: " + file + " is not a folder"},
    {"--requests " + file + " check game " + f, "ixd: " + file + " is not a folder (--requests)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.args);
    IxdRun r = ixd(c.args, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{});
    // The newline pins the end of the message. Without it, "is not a folder" would also be found
    // in the longer text that ends in "(--requests)".
    EXPECT_TRUE(r.logHas(c.said + "\n")) << r.log;
    EXPECT_FALSE(r.logHas("done ")) << r.log;
    std::string now;
    // The package is read again after each case, as one wrongly started action would spoil the
    // folder for the cases after it.
    ASSERT_TRUE(readFile(f + "/game.ixp", now));
    EXPECT_EQ(now, before);
    EXPECT_TRUE(exists(f + "/listed.tmp"));
  }
}

// A package that readers could each take their own way (a key twice, an integer past int64) is no package:
// check and download end with one clear error and nothing written in the game folder.
TEST(Ixd, APackageReadTwoWaysIsRefusedWithNothingWritten)
{
  TempFolder t;
  t.file("src/a.bin", std::string(5000, 'a'));
  IxpBuildOptions o;
  o.folder = t / "src";
  o.out = t / "good.ixp";
  o.project = "game";
  o.version = "1.0";
  std::string error;
  ASSERT_TRUE(ixpbuild(o, error)) << error;
  std::string good;
  ASSERT_TRUE(readFile(o.out, good));
  // Returns a copy of the good package with the first match of one piece of bencode replaced. If
  // the builder no longer writes that text, the expectation names it, so a case does not quietly
  // run on an unedited package.
  auto edited = [&](const std::string &from, const std::string &to) {
    std::string b = good;
    size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? b : b.replace(at, from.size(), to);
  };
  // The first case drops the leading "d" and puts an empty "ixp" dictionary in front of the real
  // one. The last length is 2^64 + 10000, which a reader that wraps around would take for 10000.
  struct Case
  {
    const char *what;
    std::string bytes, reason;
  } cases[] = {
    {"a key twice at the top", "d3:ixpde" + good.substr(1), "the key \"ixp\" is given twice in one dictionary"},
    {"the version twice", edited("7:version3:1.0", "7:version3:1.07:version3:9.9"),
      "the key \"version\" is given twice in one dictionary"},
    {"a file entry's path twice", edited("4:pathl5:a.bine", "4:pathl5:a.bine4:pathl5:b.bine"),
      "the key \"path\" is given twice in one dictionary"},
    {"a length past int64", edited("6:lengthi5000e", "6:lengthi18446744073709561616e"),
      "the integer 18446744073709561616 is outside the signed 64-bit range"},
  };
  for (const Case &c : cases)
  {
    // The offset of c in the array numbers the folders F0 to F3, so each case starts in a fresh
    // one.
    std::string f = t.folder(std::string("F") + std::to_string(&c - cases));
    ASSERT_TRUE(writeFile(f + "/game.ixp", c.bytes));
    for (const char *action : {"check", "download"})
    {
      SCOPED_TRACE(std::string(c.what) + ", " + action);
      IxdRun r = ixd(std::string("--local --no-utp --ports 41260-41269 ") + action + " game " + f);
      EXPECT_EQ(r.code, 1);
      std::vector<std::string> errors;
      // Keeps just the error lines, because a download may print others. There must be exactly
      // one.
      for (const std::string &l : r.lines)
        if (l.rfind("error ", 0) == 0)
          errors.push_back(l);
      EXPECT_EQ(errors, std::vector<std::string>{"error 4 " + f + "/game.ixp is not a package file (" + c.reason + ")"});
      std::vector<std::string> left;
      // Walks the whole tree, so a lock, a temporary file or a subfolder left by either action
      // would show up beside game.ixp.
      for (auto &e : std::filesystem::recursive_directory_iterator(f))
        left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"game.ixp"});
    }
  }
}
