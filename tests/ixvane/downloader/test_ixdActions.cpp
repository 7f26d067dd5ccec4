// ixd's check, compare and uninstall actions with the pack, request, time-mode and new-package
// options, over packages made with ixpbuild.
#include "tests/ixvane/downloader/ixdGenerations.h"
#include "tests/ixvane/downloader/ixdRun.h"

using namespace ixdtest;

namespace
{
// These tests run ixd over a small installed package and compare its lines, leaving out the
// progress lines where their number may vary. install() makes a package of two files, one of them
// in the pack "hd", together with a matching folder. Each test then changes a file, an option or
// the package and looks at what the action reports and what it does on disk. T0 is the time a
// packaged file must have, as the forced check shows.
constexpr long long T0 = 1600000000;
const GenFiles GEN1 = {{"a.txt", "alpha"}, {"hd/tex.bin", "texture"}};
const GenTags TAGS = {{"hd/*", {"pack_hd"}}};

// The package and the tree come from the same list, so a check straight after this finds nothing
// broken.
std::string install(const TempFolder &t, const GenFiles &files = GEN1)
{
  std::string f = t.folder("game");
  buildPackage(t, f + "/game.ixp", files, "1", TAGS);
  writeTree(f, files);
  return f;
}

// Drops the lines that start with head and keeps the others in order.
std::vector<std::string> without(const std::vector<std::string> &lines, const std::string &head)
{
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (l.rfind(head, 0) != 0)
      out.push_back(l);
  return out;
}
} // namespace

TEST(IxdActions, CheckReportsAndSetsTimes)
{
  TempFolder t;
  std::string f = install(t);
  IxdRun r = ixd("check game " + f);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(without(r.lines, "progress"), (std::vector<std::string>{"status 0 0", "done check"}));

  // The content and size stay right; a time three seconds off is enough for the default check to
  // call the file broken.
  setTime(f + "/a.txt", T0 + 3);
  r = ixd("check game " + f);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(without(r.lines, "progress"), (std::vector<std::string>{"status 0 0", "broken 1", "  a.txt"}));

  r = ixd("--time-mode 2 check game " + f, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.logHas("Doing fast check forcing file times..."));
  // This mode wrote the package's time back to the file instead of reporting the difference.
  EXPECT_EQ(timeOf(f + "/a.txt"), T0);

  // The pack's file counts once the pack is enabled, by name or with all packs.
  unlink((f + "/hd/tex.bin").c_str());
  EXPECT_EQ(ixd("check game " + f).code, 0);
  // The option takes the name without the tag's prefix: "hd" enables the files tagged "pack_hd".
  for (const char *opt : {"--pack hd", "--all-packs"})
  {
    r = ixd(std::string(opt) + " check game " + f);
    EXPECT_EQ(r.code, 1) << opt;
    EXPECT_EQ(without(r.lines, "progress"), (std::vector<std::string>{"status 0 0", "broken 1", "  hd/tex.bin"}));
  }
}

TEST(IxdActions, CheckWithPackRequests)
{
  TempFolder t;
  std::string f = install(t);
  std::string req = t.folder("req");
  // The request file is empty, so its name alone asks for the pack.
  writeFile(req + "/hd.rq2", "");
  unlink((f + "/a.txt").c_str());
  IxdRun r = ixd("--requests " + req + " check game " + f);
  EXPECT_EQ(r.code, 1);
  // a.txt is missing as well but is not reported: with a request folder this check covers the
  // requested pack and leaves the other files out.
  EXPECT_EQ(without(r.lines, "progress"), (std::vector<std::string>{"status 0 0", "broken 1", "  hd/tex.bin"}));
}

TEST(IxdActions, CompareAfterNewPackage)
{
  TempFolder t;
  std::string f = install(t);
  std::string next = t / "next.ixp";
  // Version 2 holds the same "alpha" under a new path, so the file on disk can be renamed, and
  // b.txt is the one file whose content the folder lacks.
  buildPackage(t, next, {{"moved/a.txt", "alpha"}, {"hd/tex.bin", "texture"}, {"b.txt", "bravo"}}, "2", TAGS);
  IxdRun r = ixd("--new-ixp " + next + " compare game " + f, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.logHas("File " + f + "/game.ixp has been linked as " + f + "/game_old.ixp"));
  EXPECT_EQ(readFile(f + "/game.ixp.update"), "le"); // the update to it has begun
  EXPECT_TRUE(r.logHas(f + "/a.txt renamed to " + f + "/moved/a.txt"));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"status 0 0", "compare 1", "  b.txt"}));
  EXPECT_EQ(readFile(f + "/moved/a.txt"), "alpha");

  // A clean install: no current package, so no previous one either.
  TempFolder t2;
  std::string g = t2.folder("game");
  r = ixd("--new-ixp " + next + " compare game " + g, true);
  EXPECT_TRUE(r.logHas("No previous .ixp file found, so it is clean install"));
  // With no previous package there is nothing to compare against, which is reported as "none" and
  // not as a count of 0.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"status 0 0", "compare none"}));
  EXPECT_TRUE(exists(g + "/game.ixp"));

  // The folder has a usable game.ixp from the run above, yet a new package that cannot be read
  // still fails the action.
  EXPECT_EQ(ixd("--new-ixp " + t2 / "missing.ixp" + " compare game " + g).code, 1);
}

TEST(IxdActions, Uninstall)
{
  TempFolder t;
  std::string f = install(t);
  IxdRun r = ixd("uninstall game " + f);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(without(r.lines, "progress"), (std::vector<std::string>{"status 0 0", "done uninstall"}));
  EXPECT_FALSE(exists(f + "/a.txt"));
  // The pack's file goes too, though no option enabled the pack, and so does the folder that held
  // it.
  EXPECT_FALSE(exists(f + "/hd"));
}

TEST(IxdActions, OptionErrors)
{
  TempFolder t;
  std::string f = t.folder("game");
  // The last three options need a value and swallow "game" as theirs, so too few arguments remain
  // for an action.
  for (const char *bad :
    {"--time-mode x check", "--time-mode -1 check", "--time-mode 7 check", "--pack", "--requests", "--new-ixp"})
    EXPECT_EQ(ixd(std::string(bad) + " game " + f).code, 2) << bad;
}
