// A pack that was not selected when the download started and is asked for later, while the base set is
// fetched or once it seeds: its files come, and it is finished (file times, archive, version file) and
// reported like a pack selected at the start.
#include "tests/ixvane/downloader/download/generations.h"

using namespace dltest;

namespace
{
constexpr int LONG_MS = 60000;

std::string zipBytes(const std::vector<ixdtest::ZipEntry> &entries)
{
  testutil::TempFolder z{"sk_zip"};
  ixdtest::makeZip(z / "p.zip", entries);
  std::string bytes;
  ixdtest::readFile(z / "p.zip", bytes);
  return bytes;
}

// A package of base files, the pack "hd" (a file and an archive) and the pack "sd"; no pack enabled, the
// request folder set.
struct LatePack
{
  Generations g;
  ixdtest::GenFiles base = {{"base.txt", "base"}, {"z.bin", content(100000, 6)}};
  ixdtest::GenFiles hd = {{"hd/maps.zip", zipBytes({{"maps/m1.map", "map one", 1600000300}})},
    {"hd/tex.bin", content(200000, 5), 1600000100}};
  std::string f = g.dir.folder("game");
  std::string requests = g.dir.folder("requests");
  webstub::Server seed;
  Host host{g.dir};

  LatePack()
  {
    ixdtest::GenFiles all = base;
    all.insert(all.end(), hd.begin(), hd.end());
    all.push_back({"sd/low.bin", content(40000, 7)});
    std::string ixp = g.build("3", all, {{"hd/*", {"pack_hd"}}, {"hd/*.zip", {"bin"}}, {"sd/*", {"pack_sd"}}});
    fs::copy_file(ixp, f + "/game.ixp");
    seed.serveFolder(g.www);
  }
  ~LatePack()
  {
    if (::testing::Test::HasFailure())
    {
      for (auto &l : LogCapture::lines())
        fprintf(stderr, "log: %s\n", l.c_str());
      for (auto &l : host.rec.lines())
        fprintf(stderr, "cb: %s\n", l.c_str());
    }
  }
  bool start()
  {
    if (seed.start() <= 0)
      return false;
    host.loader->addHttpSeed(seed.url("").c_str(), 1);
    if (!host.open(f))
      return false;
    host.project->findContentPackRequests(requests.c_str());
    host.project->download();
    return true;
  }
  // The statuses of the package's files, by path.
  std::map<std::string, int32_t> statuses()
  {
    std::map<std::string, int32_t> out;
    IxMutexLock l(host.project->ixpLock);
    for (const IxdIxpEntry &e : host.project->ixp.entries)
      out[e.path] = e.status;
    return out;
  }
  // The pack is here and finished as a pack: its files with their times, its archive extracted, its
  // version file written, its completion reported once, every file done.
  void expectFinished()
  {
    EXPECT_TRUE(sameFiles(f, hd));
    std::string map, ver;
    EXPECT_TRUE(ixdtest::readFile(f + "/hd/maps/m1.map", map));
    EXPECT_EQ(map, "map one");
    EXPECT_TRUE(ixdtest::readFile(requests + "/hd.ver", ver));
    EXPECT_EQ(ver, "3");
    EXPECT_EQ(host.rec.count("pack hd"), 1u);
    for (auto &[path, status] : statuses())
      EXPECT_EQ(status, path == "sd/low.bin" ? IXD_FILE_NOT_SELECTED : IXD_FILE_COMPLETE) << path;
    EXPECT_TRUE(sameFiles(f, base));
    EXPECT_FALSE(ixdtest::exists(f + "/sd/low.bin"));
    // nothing left that says an update was cut short
    EXPECT_FALSE(ixdtest::exists(updateListPath(host.project->ixpPath).str()));
  }
};
} // namespace

TEST(LatePack, AskedForWhileSeedingIsFinishedAsAPack)
{
  LogCapture log;
  LatePack x;
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(x.host.rec.waitFor("done download", LONG_MS));
  // seeding, with nothing left to write
  const std::string readOnly = "Seeding only reads folder " + x.f + ": the launcher's file writes may go on there";
  ASSERT_TRUE(waitUntil([&] { return log.count(readOnly) >= 1; }, LONG_MS));
  EXPECT_EQ(x.host.project->getState(), IXV2_STATE_SEEDING);
  EXPECT_FALSE(ixdtest::exists(x.f + "/hd/tex.bin"));
  EXPECT_EQ(x.statuses()["hd/tex.bin"], IXD_FILE_NOT_SELECTED);

  x.host.project->setPackPriority("hd", 4);
  ASSERT_TRUE(x.host.rec.waitFor("pack hd", LONG_MS));
  // back to seeding once the pack is done, the folder read only again
  ASSERT_TRUE(waitUntil([&] { return log.count(readOnly) >= 2; }, LONG_MS));
  EXPECT_EQ(x.host.project->getState(), IXV2_STATE_SEEDING);
  EXPECT_FALSE(log.has("Torrent is finished but we still treat it as downloading"));
  x.expectFinished();
  EXPECT_EQ(x.host.rec.count("done download"), 1u);
}

TEST(LatePack, AskedForDuringTheDownloadIsFinishedAsAPack)
{
  LogCapture log;
  LatePack x;
  RequestHold hold(x.seed, LONG_MS); // nothing arrives before the pack is asked for
  ASSERT_TRUE(x.start());
  ASSERT_TRUE(x.host.rec.waitFor("status 4 1", LONG_MS));
  x.host.project->setPackPriority("hd", 4);
  hold.release();
  ASSERT_TRUE(x.host.rec.waitFor("done download", LONG_MS));
  ASSERT_TRUE(x.host.rec.waitFor("pack hd", LONG_MS));
  ASSERT_TRUE(waitUntil([&] { return x.host.project->getState() == IXV2_STATE_SEEDING; }, LONG_MS));
  x.expectFinished();
}
