// A download that seeds only reads its folder: the host's own file writes go on there. A pack asked for
// then makes it write the folder again while the engine fetches, and it reads only once more after.
#include "tests/ixvane/downloader/download/generations.h"

#include "ixvane/downloader/ixdFolderLock.h"

using namespace dltest;

namespace
{
constexpr int LONG_MS = 60000;
} // namespace

TEST(SeedingFolder, APackAskedForWhileSeedingWritesTheFolderUntilItIsFetched)
{
  Generations g;
  ixdtest::GenFiles files = {{"base.txt", "base"}, {"hd/tex.bin", content(50000, 5)}, {"z.bin", content(100000, 6)}};
  std::string ixp = g.build("3", files, {{"hd/*", {"pack_hd"}}});
  std::string f = g.dir.folder("game");
  fs::copy_file(ixp, f + "/game.ixp");
  std::string requests = g.dir.folder("requests"); // no pack asked for at the start
  webstub::Server seed;
  seed.serveFolder(g.www);
  ASSERT_GT(seed.start(), 0);
  Host host(g.dir);
  host.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(host.open(f));
  host.project->findContentPackRequests(requests.c_str());
  LogCapture log;
  const std::string registry = host.loader->storage().registryFolder().str();
  auto fileWriteAdmitted = [&] {
    IxdFolderLock write;
    std::string err;
    return write.acquire(IxPath(registry), f, err, IxdFolderLock::FILE_WRITE);
  };

  host.project->download();
  ASSERT_TRUE(host.rec.waitFor("done download", LONG_MS));
  const std::string readOnly = "Seeding only reads folder " + f + ": the launcher's file writes may go on there";
  ASSERT_TRUE(waitUntil([&] { return log.count(readOnly) >= 1; }, LONG_MS));
  EXPECT_FALSE(ixdtest::exists(f + "/hd/tex.bin"));
  EXPECT_TRUE(fileWriteAdmitted());

  host.project->setPackPriority("hd", 4);
  EXPECT_FALSE(fileWriteAdmitted()); // writing from the moment the pack is asked for
  ASSERT_TRUE(waitUntil([&] { return log.count(readOnly) >= 2; }, LONG_MS));
  EXPECT_EQ(ixdtest::readFile(f + "/hd/tex.bin"), files[1].data);
  EXPECT_TRUE(fileWriteAdmitted());
  EXPECT_EQ(host.project->getState(), IXV2_STATE_SEEDING);
}
