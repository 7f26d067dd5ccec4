// Update, forced seeding and completion over the real engine on 127.0.0.1: two package
// generations, the web seed, and ixd seeding in another process.
#include "tests/ixvane/downloader/download/generations.h"

#include "ixvane/base/ixFs.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dltest;
using ixdtest::GenFiles;

namespace
{
constexpr int LONG_MS = 60000;
// Base for the file times set by hand, so a test can name the exact number it expects: c.txt in
// GEN2 gets 1600000100, which the update must write to the log.
constexpr long long T0 = 1600000000;

// Against GEN2 each entry is a case of its own: a.bin is identical, b.bin changes bytes and size,
// c.txt keeps its bytes and differs in time. DbgHelp.dll and drop.txt are both absent from GEN2,
// yet the update is expected to delete only drop.txt.
const GenFiles GEN1 = {
  {"a.bin", content(40000, 1)},
  {"b.bin", content(30000, 2)},
  {"c.txt", "only its time changes"},
  {"dbg/DbgHelp.dll", "debug help"},
  {"drop.txt", "dropped later"},
};
const GenFiles GEN2 = {
  {"a.bin", content(40000, 1)},
  {"b.bin", content(33000, 3)},
  {"c.txt", "only its time changes", T0 + 100},
  {"new.bin", content(20000, 4)},
};
// Sum of two sizes in GEN2, 53000 bytes; change it together with them.
constexpr uint64_t FETCHED = 33000 + 20000; // b.bin and new.bin

// The archive goes through a temporary file because makeZip writes to a path; its bytes are read
// back before the folder object goes out of scope.
std::string zipBytes(const std::vector<ixdtest::ZipEntry> &entries)
{
  testutil::TempFolder z;
  ixdtest::makeZip(z / "p.zip", entries);
  return ixdtest::readFile(z / "p.zip");
}

// Gives lines.size() when the line is absent, so a caller must rule that value out before
// comparing positions.
size_t indexOf(const std::vector<std::string> &lines, const std::string &line)
{
  return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Leaves version 1's files on disk under version 2's package. Member order matters: the builds
// need g, f needs gen1, and since destruction runs backwards the host goes before the seed and the
// folders it uses.
struct UpdateFixture
{
  Generations g;
  std::string gen1 = g.build("1", GEN1), gen2 = g.build("2", GEN2);
  std::string f = g.install("game", gen1, GEN1);
  webstub::Server seed;
  Host host{g.dir};

  UpdateFixture()
  {
    seed.serveFolder(g.www);
    EXPECT_GT(seed.start(), 0);
    host.loader->addHttpSeed(seed.url("").c_str(), 1);
    IxBytes bytes;
    EXPECT_TRUE(IxFs::readFile(gen2, bytes));
    // The package is swapped before the project is opened, so the project opens with version 2's
    // package over version 1's files.
    EXPECT_TRUE(installNewIxp(IxPath(f + "/game.ixp"), bytes));
    EXPECT_TRUE(host.open(f));
  }
};
} // namespace

TEST(Update, FetchesOnlyWhatChanged)
{
  UpdateFixture x;
  // the new package's mark alone (nothing written yet) keeps the fast way
  EXPECT_EQ(ixdtest::readFile(updateListPath(IxPath(x.f + "/game.ixp")).str()), "le");
  LogCapture log;
  x.host.project->update();
  ASSERT_TRUE(x.host.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(sameFiles(x.f, GEN2));
  EXPECT_TRUE(log.has("Set file " + x.f + "/c.txt time " + std::to_string(T0 + 100)));
  EXPECT_TRUE(log.has("File to delete: " + x.f + "/drop.txt"));
  EXPECT_FALSE(ixdtest::exists(x.f + "/drop.txt"));
  EXPECT_TRUE(ixdtest::exists(x.f + "/dbg/DbgHelp.dll"));
  EXPECT_TRUE(log.has("File to update due to hash changed: " + x.f + "/b.bin"));
  EXPECT_TRUE(log.has("Calculated resume info for updated files"));
  EXPECT_TRUE(log.has("Resume data used"));
  EXPECT_FALSE(log.contains("c.txt") && log.has("Update file c.txt"));
  // Only the changed files came from the web seed: their bytes, and at most a piece more each.
  EXPECT_GE(x.seed.bytesServed(), FETCHED);
  // The limit is 53000 + 32768 = 85768 bytes. Fetching the unchanged a.bin as well would make at
  // least 93000 and fail here.
  EXPECT_LE(x.seed.bytesServed(), FETCHED + 2 * 16384);
  EXPECT_FALSE(ixdtest::exists(updateListPath(IxPath(x.f + "/game.ixp")).str()));
}

TEST(Update, PendingUpdateListTakesTheFullCheck)
{
  UpdateFixture x;
  // A list that already names a file stands for an update that had begun, unlike the bare "le" a
  // fresh package leaves. The named file is one that did not change, so the full check comes from
  // the list and not from a.bin's contents.
  IxdStrings pending({"a.bin"});
  ASSERT_TRUE(writeUpdateList(IxPath(x.f + "/game.ixp"), pending));
  LogCapture log;
  x.host.project->update();
  ASSERT_TRUE(x.host.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(log.has("Already updating, fast update skipped, full files check must be performed"));
  EXPECT_FALSE(log.has("Creating resume info for updated files..."));
  EXPECT_TRUE(log.hasPrefix("Checking "));
  EXPECT_TRUE(sameFiles(x.f, GEN2));
}

TEST(Seed, CompleteInstallSeedsWithoutHashing)
{
  Generations g;
  std::string ixp = g.build("1", GEN1);
  std::string f = g.install("game", ixp, GEN1);
  Host host(g.dir);
  ASSERT_TRUE(host.open(f));
  LogCapture log;
  host.project->seed();
  // The space after the 6 keeps a longer state number from matching; whatever follows it is
  // ignored.
  ASSERT_TRUE(waitUntil(
    [&] {
      for (const std::string &l : host.rec.lines())
        if (l.rfind("status 6 ", 0) == 0)
          return true;
      return false;
    },
    LONG_MS));
  EXPECT_TRUE(log.has("Creating resume info for forced seeding..."));
  EXPECT_FALSE(log.hasPrefix("Checking "));
  EXPECT_EQ(host.rec.count("done download"), 0u);
  EXPECT_EQ(host.rec.count("terminated"), 0u);
}

TEST(Seed, MissingFileGivesNoTorrent)
{
  Generations g;
  std::string ixp = g.build("1", GEN1);
  std::string f = g.install("game", ixp, GEN1);
  // Removed after the install and before the open, so the package still lists b.bin while the disk
  // lacks it.
  ASSERT_EQ(unlink((f + "/b.bin").c_str()), 0);
  Host host(g.dir);
  ASSERT_TRUE(host.open(f));
  LogCapture log;
  host.project->seed();
  ASSERT_TRUE(host.rec.waitFor("terminated", LONG_MS));
  EXPECT_TRUE(log.has("Couldn't seed: file b.bin is missing or has wrong size"));
  EXPECT_EQ(host.rec.count("error 5"), 1u);
  EXPECT_EQ(std::string(host.project->getLastErrorText()),
    "file " + f + "/b.bin is missing or has the wrong size, so nothing can be seeded");
  EXPECT_FALSE(log.has("Resume data used"));
  // The state goes back to 0 just after the terminated notification.
  EXPECT_TRUE(waitUntil([&] { return host.project->getState() == IXV2_STATE_UNKNOWN; }, LONG_MS));
}

TEST(Completion, PackVersionAfterFlushAndArchiveUnpacked)
{
  Generations g;
  // The pack comes before a larger file, so it completes while the download still runs.
  GenFiles files = {{"base.txt", "base"}, {"bin/t.zip", zipBytes({{"tools/t.txt", "tool", T0 + 200}})},
    {"hd/tex.bin", content(50000, 5)}, {"z.bin", content(300000, 6)}};
  std::string ixp = g.build("3", files, {{"hd/*", {"pack_hd"}}, {"bin/*.zip", {"bin"}}});
  std::string f = g.dir.folder("game");
  fs::copy_file(ixp, f + "/game.ixp");
  std::string requests = g.dir.folder("requests");
  // An empty request file is enough to ask for the pack; its name, hd, is the one in "pack hd",
  // and the answer is hd.ver holding the package's version, 3.
  ixdtest::writeFile(requests + "/hd.rq2", "");
  // Planted so that its absence at the end shows that completion removes the list.
  IxdStrings stale({"base.txt"});
  ASSERT_TRUE(writeUpdateList(IxPath(f + "/game.ixp"), stale));
  webstub::Server seed;
  seed.serveFolder(g.www, 300000);
  ASSERT_GT(seed.start(), 0);
  Host host(g.dir);
  host.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(host.open(f));
  host.project->findContentPackRequests(requests.c_str());
  LogCapture log;
  host.project->download();
  ASSERT_TRUE(host.rec.waitFor("done download", LONG_MS));
  ASSERT_TRUE(host.rec.waitFor("pack hd", LONG_MS));
  EXPECT_TRUE(host.rec.waitFor("status 6 5", LONG_MS));
  EXPECT_EQ(ixdtest::readFile(requests + "/hd.ver"), "3");
  EXPECT_EQ(ixdtest::readFile(f + "/bin/tools/t.txt"), "tool");
  EXPECT_TRUE(sameFiles(f, files));
  EXPECT_FALSE(ixdtest::exists(updateListPath(IxPath(f + "/game.ixp")).str()));
  auto lines = log.lines();
  size_t flushed = indexOf(lines, "Cache flushed due to pack complete");
  // Must come first: a missing flush line would give lines.size(), which says nothing about order.
  ASSERT_LT(flushed, lines.size());
  EXPECT_LT(flushed, indexOf(lines, "Doing final steps for pack hd"));
}

TEST(Completion, BrokenArchiveEndsTerminated)
{
  for (bool ignorable : {false, true})
  {
    SCOPED_TRACE(ignorable);
    Generations g;
    // These bytes are no zip archive, but the package is built from them, so the download itself
    // can succeed and only the unpacking fails.
    GenFiles files = {{"base.txt", "base"}, {"bin/t.zip", std::string(5000, 'z')}};
    ixdtest::GenTags tags = {{"bin/*.zip", {"bin"}}};
    // With this second tag the same broken archive no longer stops completion: the run must reach
    // "done download" and state 6 instead of "terminated".
    if (ignorable)
      tags.push_back({"bin/*.zip", {"ignorable"}});
    std::string ixp = g.build("4", files, tags);
    std::string f = g.dir.folder("game");
    fs::copy_file(ixp, f + "/game.ixp");
    webstub::Server seed;
    seed.serveFolder(g.www);
    ASSERT_GT(seed.start(), 0);
    Host host(g.dir);
    host.loader->addHttpSeed(seed.url("").c_str(), 1);
    ASSERT_TRUE(host.open(f));
    host.project->download();
    if (ignorable)
    {
      ASSERT_TRUE(host.rec.waitFor("done download", LONG_MS));
      EXPECT_TRUE(host.rec.waitFor("status 6 5", LONG_MS));
      continue;
    }
    ASSERT_TRUE(host.rec.waitFor("terminated", LONG_MS));
    // The lines are copied only once the project is idle, so that notifications sent after
    // "terminated" are among them; the check on the last line depends on it.
    ASSERT_TRUE(waitUntil([&] { return host.project->isIdle(); }, LONG_MS));
    std::vector<std::string> lines = host.rec.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "error 6"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "done download"), 0);
    for (const std::string &l : lines)
      EXPECT_NE(l.rfind("status 6 ", 0), 0u) << l;
    // rfind with position 0 tests for a prefix: the last notification must be the return to state
    // 0.
    EXPECT_EQ(lines.back().rfind("status 0 ", 0), 0u);
    EXPECT_EQ(host.project->getState(), IXV2_STATE_UNKNOWN);
  }
}
