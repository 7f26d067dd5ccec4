// Downloads left without a usable source: a web seed that answers 404, one that serves bytes
// failing the piece hash until the engine drops it, one that goes away. The project says so once
// per quiet spell with IXV2_ERROR_NETWORK, keeps trying, and finishes when the seed comes back.
#include "downloadFixture.h"

#include <chrono>

using namespace dltest;

namespace
{
constexpr int LONG_MS = 30000;

enum class Fault
{
  Missing, // the seed answers 404
  Spoiled, // right names and sizes, other bytes
  Gone,    // the server stops mid-transfer
};

const char *name(Fault f) { return f == Fault::Missing ? "404" : f == Fault::Spoiled ? "spoiled bytes" : "gone"; }

void twoFiles(Package &pkg, uint32_t seed)
{
  pkg.files["a.bin"] = content(300000, seed);
  pkg.files["sub/b.bin"] = content(200000, seed + 1);
  ASSERT_TRUE(pkg.build());
}

// What the web seed serves: the package's files, right or spoiled, or nothing at all.
void serve(const Package &pkg, Fault f, bool right)
{
  std::string root = pkg.www + "/" + pkg.project + "/" + pkg.version + "/" + pkg.torrentName;
  if (f == Fault::Missing && !right)
  {
    fs::remove_all(root);
    return;
  }
  for (auto &[path, bytes] : pkg.files)
  {
    std::string b = bytes;
    if (f == Fault::Spoiled && !right)
      for (size_t i = 0; i < b.size(); i += 1000)
        b[i] = char(~b[i]);
    ASSERT_TRUE(ixdtest::writeFile(root + "/" + path, b));
  }
}

std::string lastErrorText(IxdProject *p) { return p->getLastErrorText(); }

// The text names the quiet time the check saw: the limit, or a second or so more on a busy machine.
::testing::AssertionResult isNoSourceText(const std::string &text, uint32_t limit)
{
  const std::string head = "no usable source for ";
  const std::string tail = " seconds: every web seed failed or was dropped and no peer has the missing pieces; still trying";
  if (text.rfind(head, 0) != 0 || text.size() <= head.size() + tail.size() ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "not the no-source text: " << text;
  std::string n = text.substr(head.size(), text.size() - head.size() - tail.size());
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) < limit)
    return ::testing::AssertionFailure() << "quiet time below the limit of " << limit << ": " << text;
  return ::testing::AssertionSuccess();
}
} // namespace

// The real limit: each fault is reported within 90 s, once, while the download goes on.
TEST(DownloadNoSource, SeedsThatNeverDeliverAreReportedOnceWithinNinetySeconds)
{
  LogCapture log;
  struct Run
  {
    Fault fault;
    Package pkg;
    webstub::Server seed;
    std::unique_ptr<Install> install;
  };
  Run runs[2];
  runs[0].fault = Fault::Missing;
  runs[1].fault = Fault::Spoiled;
  for (Run &r : runs)
  {
    twoFiles(r.pkg, 21);
    serve(r.pkg, r.fault, false);
    r.seed.serveFolder(r.pkg.www, 1000000);
    ASSERT_GT(r.seed.start(), 0);
    r.install = std::make_unique<Install>(r.pkg);
    r.install->loader->addHttpSeed(r.seed.url("").c_str(), 1);
    ASSERT_TRUE(r.install->open());
    r.install->project->download();
  }
  for (Run &r : runs)
  {
    SCOPED_TRACE(name(r.fault));
    ASSERT_TRUE(r.install->rec.waitFor("error 8", 90000));
    // Said once, with the text the host shows; the download is still on.
    std::string text = lastErrorText(r.install->project);
    EXPECT_EQ(text.rfind("no usable source for ", 0), 0u) << text;
    EXPECT_NE(text.find("still trying"), std::string::npos) << text;
    EXPECT_EQ(r.install->rec.count("error 8"), 1u);
    EXPECT_EQ(r.install->project->getState(), IXV2_STATE_DOWNLOADING);
    EXPECT_EQ(r.install->rec.count("done download"), 0u);
    EXPECT_GE(r.install->project->secondsWithoutSource(), 60);
    EXPECT_GT(r.seed.requests().size(), 0u);
  }
  EXPECT_TRUE(log.hasPrefix("Couldn't find a usable source for 6"));
  // Both seeds are asked again.
  for (Run &r : runs)
  {
    std::string port = ":" + std::to_string(r.seed.port()) + "/";
    EXPECT_TRUE(waitUntil(
      [&] {
        auto lines = LogCapture::lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
          return l.rfind("HTTP seed ", 0) == 0 && l.find(port) != std::string::npos &&
                 l.find(" tried again after 6") != std::string::npos;
        });
      },
      LONG_MS))
      << port;
  }
  EXPECT_FALSE(runs[1].pkg.identical(runs[1].install->folder));
}

// A short limit and the engine's retry at one second: the seed comes back and is taken up.
TEST(DownloadNoSource, SeedThatComesBackIsTakenUpAndTheDownloadFinishes)
{
  for (Fault fault : {Fault::Missing, Fault::Spoiled, Fault::Gone})
  {
    SCOPED_TRACE(name(fault));
    LogCapture log;
    Package pkg;
    twoFiles(pkg, 31);
    serve(pkg, fault, false);
    webstub::Server seed;
    // Slow enough for the seed to go away twice in the middle.
    seed.serveFolder(pkg.www, fault == Fault::Gone ? 100000 : 1000000);
    ASSERT_GT(seed.start(), 0);
    const int port = seed.port();
    Install r(pkg);
    r.loader->release();
    r.loader = makeLoader(pkg.dir.path, false, 3);
    r.loader->addHttpSeed(seed.url("").c_str(), 1);
    retryWebSeedsSoon(r.loader);
    ASSERT_TRUE(r.open());
    r.project->download();

    if (fault == Fault::Gone)
    {
      // Twice away, twice said: the error is withdrawn when the seed delivers again.
      for (size_t spell = 1; spell <= 2; spell++)
      {
        uint64_t served = seed.bytesServed();
        ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > served + 60000; }, LONG_MS));
        seed.stop();
        ASSERT_TRUE(waitUntil([&] { return r.rec.count("error 8") == spell; }, LONG_MS));
        EXPECT_EQ(lastErrorText(r.project).rfind("no usable source for ", 0), 0u);
        EXPECT_EQ(r.project->getState(), IXV2_STATE_DOWNLOADING);
        ASSERT_EQ(seed.start(port), port);
        ASSERT_TRUE(waitUntil([&] { return lastErrorText(r.project).empty(); }, LONG_MS));
      }
    }
    else
    {
      ASSERT_TRUE(r.rec.waitFor("error 8", LONG_MS));
      EXPECT_TRUE(isNoSourceText(lastErrorText(r.project), 3));
      serve(pkg, fault, true);
    }
    ASSERT_TRUE(r.rec.waitFor("done download", 60000));
    EXPECT_TRUE(pkg.identical(r.folder));
    // The error is withdrawn at the latest on the first look after the end.
    EXPECT_TRUE(waitUntil([&] { return lastErrorText(r.project).empty(); }, LONG_MS)) << lastErrorText(r.project);
    EXPECT_TRUE(log.hasPrefix("A usable source delivers again after "));
    EXPECT_EQ(r.rec.count("error 8"), fault == Fault::Gone ? 2u : 1u);
    EXPECT_EQ(r.project->secondsWithoutSource(), 0);
  }
}

// ixd --give-up: the tool ends with exit 1 once the download has had no source that long.
TEST(DownloadNoSource, IxdGivesUpAfterItsTime)
{
  Package pkg;
  twoFiles(pkg, 41);
  serve(pkg, Fault::Missing, false);
  webstub::Server seed;
  seed.serveFolder(pkg.www);
  ASSERT_GT(seed.start(), 0);
  std::string folder = pkg.install("inst/game");
  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  auto start = std::chrono::steady_clock::now();
  Child down(ixdArgs(pkg.dir / "reg", std::to_string(base) + "-" + std::to_string(base + 9),
    {"--seed-url", seed.url(""), "--no-source-after", "5", "--give-up", "30", "download", "game", folder}));
  std::vector<std::string> lines;
  std::string l;
  while (down.line(l))
    lines.push_back(l);
  EXPECT_EQ(down.wait(), 1);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 30);
  auto said = std::find_if(lines.begin(), lines.end(), [](auto &x) { return x.rfind("error 8 no usable source for ", 0) == 0; });
  EXPECT_NE(said, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "done download"), 0);
  EXPECT_EQ(lines.back().rfind("status 0 ", 0), 0u) << lines.back();
}
