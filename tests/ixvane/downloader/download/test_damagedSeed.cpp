// A web seed that serves one damaged file among many intact ones (a stale CDN cache after an update):
// the engine drops the seed at the first piece that fails the hash, yet every intact file still comes
// from it, long before the quiet spell of the no-source watch could help. The damaged file stays
// missing, nothing reports the download done, and once the server's file is mended the download ends.
#include "tests/ixvane/downloader/download/downloadFixture.h"

#include <algorithm>
#include <string>

using namespace dltest;

namespace
{
const char *const DAMAGED = "big/several.bin";
// Bounds of waits, never speed claims: the whole package comes in about a second from a good seed.
constexpr int INTACT_MS = 60000;
constexpr int FINISH_MS = 60000;

// Forty small files of different sizes and one of several pieces.
void manyFiles(Package &pkg, uint32_t seed)
{
  for (int i = 0; i < 40; i++)
  {
    char name[32];
    snprintf(name, sizeof(name), "files/f%02d.bin", i);
    pkg.files[name] = content(1000 + size_t(i) * 997, seed + uint32_t(i));
  }
  pkg.files[DAMAGED] = content(5 * 16384 + 1234, seed + 100); // six pieces
  ASSERT_TRUE(pkg.build());
}

std::string served(const Package &pkg, const std::string &path)
{
  return pkg.www + "/" + pkg.project + "/" + pkg.version + "/" + pkg.torrentName + "/" + path;
}

// The seed's copy of the damaged file: its size, other bytes in every piece.
void damage(const Package &pkg)
{
  std::string b = pkg.files.at(DAMAGED);
  for (size_t i = 0; i < b.size(); i += 1000)
    b[i] = char(~b[i]);
  ASSERT_TRUE(ixdtest::writeFile(served(pkg, DAMAGED), b));
}

void mend(const Package &pkg) { ASSERT_TRUE(ixdtest::writeFile(served(pkg, DAMAGED), pkg.files.at(DAMAGED))); }

// Every file but the damaged one is in FOLDER with its bytes; names the first that is not.
::testing::AssertionResult intactFilesHere(const Package &pkg, const std::string &folder)
{
  for (auto &[path, bytes] : pkg.files)
  {
    if (path == DAMAGED)
      continue;
    std::string got;
    if (!ixdtest::readFile(folder + "/" + path, got))
      return ::testing::AssertionFailure() << path << " missing";
    if (got != bytes)
      return ::testing::AssertionFailure() << path << " differs";
  }
  return ::testing::AssertionSuccess();
}

bool fileLogged(const std::string &path)
{
  auto lines = LogCapture::lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l == "File " + path + " complete"; });
}

std::string errorText(Install &in) { return in.project->getLastErrorText(); }

// A download of the package from one web seed serving the damaged file, the watch's limit LIMIT_S.
struct DamagedRun
{
  Package pkg;
  webstub::Server seed;
  std::unique_ptr<Install> install;

  void start(uint32_t limitS, uint32_t contentSeed)
  {
    manyFiles(pkg, contentSeed);
    damage(pkg);
    // About a second for the package: the seed is dropped while most of it is still to come.
    seed.serveFolder(pkg.www, 500000);
    ASSERT_GT(seed.start(), 0);
    install = std::make_unique<Install>(pkg);
    install->loader->release();
    install->loader = makeLoader(pkg.dir.path, false, limitS);
    install->loader->addHttpSeed(seed.url("").c_str(), 1);
    retryWebSeedsSoon(install->loader);
    ASSERT_TRUE(install->open());
    install->project->download();
  }
};
} // namespace

// The watch's limit far away (and the engine's retry at a second): only taking the seed up again at
// once brings the intact files. The damaged file is not done, nor is the download, and the seed is
// left alone once only the damaged pieces are missing.
TEST(DownloadDamagedSeed, IntactFilesComeFromTheSeedThatServesOneDamagedFile)
{
  LogCapture log;
  DamagedRun r;
  ASSERT_NO_FATAL_FAILURE(r.start(600, 51));
  Install &in = *r.install;
  ASSERT_TRUE(waitUntil([&] { return intactFilesHere(r.pkg, in.folder); }, INTACT_MS)) << intactFilesHere(r.pkg, in.folder);
  EXPECT_FALSE(r.pkg.identical(in.folder));
  EXPECT_FALSE(fileLogged(DAMAGED));
  EXPECT_EQ(in.rec.count("done download"), 0u);
  EXPECT_EQ(in.rec.count("error 8"), 0u);
  EXPECT_EQ(in.project->getState(), IXV2_STATE_DOWNLOADING);
  // The pieces set aside are still to fetch: what the player is shown does not run ahead of the files
  // (blocks of a damaged piece count as done until its hash fails, so not the whole file each time).
  for (int look = 0; look < 3; look++)
  {
    IxdNetStatus ns{};
    ASSERT_TRUE(in.project->getNetStatus(&ns));
    EXPECT_GT(ns.bytesLeft, 0) << "look " << look;
    EXPECT_GT(ns.bytesWanted, ns.bytesLeft) << "look " << look;
    EXPECT_LT(ns.progress, 1.f) << "look " << look;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The seed that keeps sending damaged bytes is not asked again and again: a few requests may still
  // be on their way, then none until the quiet spell ends.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t asked = r.seed.requests().size();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LE(r.seed.requests().size(), asked + 2);
  EXPECT_EQ(in.rec.count("done download"), 0u);
  EXPECT_FALSE(fileLogged(DAMAGED));
}

// With a short limit: the intact files first, then the quiet spell says the source serves damaged
// files; mended on the server, the file comes and the download finishes.
TEST(DownloadDamagedSeed, MendedFileOnTheServerFinishesTheDownload)
{
  LogCapture log;
  DamagedRun r;
  ASSERT_NO_FATAL_FAILURE(r.start(3, 61));
  Install &in = *r.install;
  ASSERT_TRUE(waitUntil([&] { return intactFilesHere(r.pkg, in.folder); }, INTACT_MS)) << intactFilesHere(r.pkg, in.folder);
  ASSERT_TRUE(in.rec.waitFor("error 8", 30000));
  EXPECT_NE(errorText(in).find("(a source serves damaged files)"), std::string::npos) << errorText(in);
  EXPECT_EQ(in.rec.count("done download"), 0u);
  mend(r.pkg);
  ASSERT_TRUE(in.rec.waitFor("done download", FINISH_MS));
  EXPECT_TRUE(r.pkg.identical(in.folder));
  EXPECT_TRUE(waitUntil([&] { return errorText(in).empty(); }, 30000)) << errorText(in);
}

// A good second seed beside the damaged one: the download finishes with every file right, the quiet
// spell never told.
TEST(DownloadDamagedSeed, GoodSeedBesideTheDamagedOneFinishes)
{
  LogCapture log;
  Package pkg;
  manyFiles(pkg, 71);
  // The damaged seed serves a copy of its own; the good one the package as it is.
  const std::string goodRoot = pkg.dir / "www-good";
  fs::copy(pkg.www, goodRoot, fs::copy_options::recursive);
  damage(pkg);
  webstub::Server bad, good;
  bad.serveFolder(pkg.www, 500000);
  good.serveFolder(goodRoot, 500000);
  ASSERT_GT(bad.start(), 0);
  ASSERT_GT(good.start(), 0);
  Install in(pkg);
  in.loader->release();
  in.loader = makeLoader(pkg.dir.path, false, 600);
  in.loader->addHttpSeed(bad.url("").c_str(), 1);
  in.loader->addHttpSeed(good.url("").c_str(), 1);
  ASSERT_TRUE(in.open());
  in.project->download();
  ASSERT_TRUE(in.rec.waitFor("done download", FINISH_MS));
  EXPECT_TRUE(pkg.identical(in.folder));
  EXPECT_EQ(in.rec.count("error 8"), 0u);
  EXPECT_GT(bad.requests().size(), 0u);
}
