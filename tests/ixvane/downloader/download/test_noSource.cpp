// Downloads left without a usable source: a web seed that answers 404, one that serves bytes
// failing the piece hash until the engine drops it, one that goes away. The project says so once
// per quiet spell with IXV2_ERROR_NETWORK, naming damaged data as such, keeps trying, and
// finishes when the seed comes back.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "tests/testUtil/loopbackSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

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

// What the text says after the quiet time: bytes that failed the piece hash are named as such.
std::string noSourceTail(Fault f)
{
  return f == Fault::Spoiled ? " seconds: the data received failed the piece hash (a source serves damaged files) and no "
                               "other source has the missing pieces; still trying"
                             : " seconds: every web seed failed or was dropped and no peer has the missing pieces; still trying";
}

// The text names the quiet time the check saw: the limit, or a second or so more on a busy machine.
::testing::AssertionResult isNoSourceText(const std::string &text, uint32_t limit, Fault f)
{
  const std::string head = "no usable source for ";
  const std::string tail = noSourceTail(f);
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
    EXPECT_TRUE(isNoSourceText(lastErrorText(r.install->project), 60, r.fault));
    EXPECT_EQ(r.install->rec.count("error 8"), 1u);
    EXPECT_EQ(r.install->project->getState(), IXV2_STATE_DOWNLOADING);
    EXPECT_EQ(r.install->rec.count("done download"), 0u);
    EXPECT_GE(r.install->project->secondsWithoutSource(), 60);
    EXPECT_GT(r.seed.requests().size(), 0u);
  }
  EXPECT_TRUE(log.hasPrefix("Couldn't find a usable source for 6"));
  // The seed's own answer, not the engine's "Success" for an HTTP error without an error code.
  auto lines = LogCapture::lines();
  const std::string missing = "url seed (" + runs[0].seed.url("/game/1.0/") + ") failed: 404 Not Found";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(missing) != std::string::npos; }))
    << missing;
  EXPECT_FALSE(
    std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.find("failed: Success") != std::string::npos; }));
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
        {
          testutil::HeldLoopbackPort away(port); // the engine's retries must not take it meanwhile
          ASSERT_TRUE(waitUntil([&] { return r.rec.count("error 8") == spell; }, LONG_MS));
          EXPECT_EQ(lastErrorText(r.project).rfind("no usable source for ", 0), 0u);
          EXPECT_EQ(r.project->getState(), IXV2_STATE_DOWNLOADING);
          ASSERT_EQ(seed.start(port), port);
        }
        ASSERT_TRUE(waitUntil([&] { return lastErrorText(r.project).empty(); }, LONG_MS));
      }
    }
    else
    {
      ASSERT_TRUE(r.rec.waitFor("error 8", LONG_MS));
      EXPECT_TRUE(isNoSourceText(lastErrorText(r.project), 3, fault));
      serve(pkg, fault, true);
    }
    ASSERT_TRUE(r.rec.waitFor("done download", 60000));
    EXPECT_TRUE(pkg.identical(r.folder));
    // The error is withdrawn at the latest on the first look after the end.
    EXPECT_TRUE(waitUntil([&] { return lastErrorText(r.project).empty(); }, LONG_MS)) << lastErrorText(r.project);
    // Once per quiet spell, each ended. A request of the seed's first retry can still meet the old
    // answer; the engine then leaves the file it refused until the seed is added again at the next
    // spell, so a seed that was missing may cost a second spell, never an error without one.
    auto lines = LogCapture::lines();
    auto starting = [&](const char *head) {
      return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(head, 0) == 0; }));
    };
    const size_t spells = starting("Couldn't find a usable source for ");
    EXPECT_EQ(r.rec.count("error 8"), spells);
    EXPECT_GE(spells, fault == Fault::Gone ? 2u : 1u);
    EXPECT_LE(spells, 2u);
    EXPECT_EQ(starting("A usable source delivers again after "), spells);
    EXPECT_EQ(r.project->secondsWithoutSource(), 0);
  }
}

// ixd --give-up: the tool ends with exit 1 once the download has had no source that long, having
// said so once and then that it gives up. A seed that is asked again and again sends only bytes that fail the piece hash:
// that is no source either, and does not start the time anew.
TEST(DownloadNoSource, IxdGivesUpAfterItsTime)
{
  struct Run
  {
    Fault fault;
    Package pkg;
    webstub::Server seed;
    pid_t pid = -1;
    std::unique_ptr<Child> down;
    std::vector<std::string> lines;
    std::atomic<int> rc{-2};
    std::thread reader;
  };
  Run runs[2];
  runs[0].fault = Fault::Missing;
  runs[1].fault = Fault::Spoiled;
  std::mt19937 rng{uint32_t(getpid())};
  const int base = 30000 + int(rng() % 20000);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 2; i++)
  {
    Run &r = runs[i];
    if (r.fault == Fault::Spoiled)
    {
      // One damaged piece among good ones: sent again, it keeps the engine's rate above 0 for a
      // few looks of the watch.
      r.pkg.pieceSize = 1 << 20;
      r.pkg.files["a.bin"] = content(8 << 20, 43);
      r.pkg.files["b.bin"] = content(1000, 44);
      ASSERT_TRUE(r.pkg.build());
      serve(r.pkg, Fault::Spoiled, true);
      std::string bytes = r.pkg.files["a.bin"];
      bytes[5000000] = char(~bytes[5000000]);
      ASSERT_TRUE(ixdtest::writeFile(r.pkg.www + "/game/1.0/game/a.bin", bytes));
    }
    else
    {
      twoFiles(r.pkg, 41);
      serve(r.pkg, r.fault, false);
    }
    r.seed.serveFolder(r.pkg.www);
    ASSERT_GT(r.seed.start(), 0);
    std::string folder = r.pkg.install("inst/game");
    const int ports = base + 10 * int(i);
    r.down = std::make_unique<Child>(ixdArgs(r.pkg.dir / "reg", std::to_string(ports) + "-" + std::to_string(ports + 9),
      {"--seed-url", r.seed.url(""), "--no-source-after", "5", "--give-up", "30", "download", "game", folder}));
    r.pid = r.down->pid;
    r.reader = std::thread([&r] {
      std::string l;
      while (r.down->line(l))
        r.lines.push_back(l);
      r.rc = r.down->wait();
    });
  }
  // A run that never gives up is ended here, and fails below.
  waitUntil([&] { return runs[0].rc != -2 && runs[1].rc != -2; }, 120000);
  for (Run &r : runs)
  {
    if (r.rc == -2)
      kill(r.pid, SIGKILL);
    r.reader.join();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 30);
  for (Run &r : runs)
  {
    SCOPED_TRACE(name(r.fault));
    EXPECT_EQ(r.rc, 1);
    // the no-source error once, then ixd's own line as it gives up
    const std::string giveUp = "error 8 no usable source answered for 30 seconds; giving up";
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), giveUp), 1);
    std::vector<std::string> said;
    for (const std::string &l : r.lines)
      if (l.rfind("error 8 ", 0) == 0 && l != giveUp)
        said.push_back(l.substr(8));
    std::string tail;
    for (size_t k = r.lines.size() > 5 ? r.lines.size() - 5 : 0; k < r.lines.size(); k++)
      tail += "\n  " + r.lines[k];
    ASSERT_EQ(said.size(), 1u) << "the output ends:" << tail;
    // On a loaded machine the 5 s can pass before a spoiled piece is hashed: then ixd rightly tells of a
    // seed that delivered nothing.
    EXPECT_TRUE(isNoSourceText(said[0], 5, r.fault) || (r.fault == Fault::Spoiled && isNoSourceText(said[0], 5, Fault::Gone)))
      << said[0];
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "done download"), 0);
    ASSERT_FALSE(r.lines.empty());
    // nothing follows the line that ends the run
    EXPECT_EQ(r.lines.back(), giveUp);
  }
}
