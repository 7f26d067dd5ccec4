// A slow web seed beside a fast one: at the end of the download the fast one takes over the blocks the
// slow one still owes, instead of waiting for it, whichever storage and whatever balancer speeds the
// launcher sets. Told by what each seed sent in the last tenth of the bytes, never by a time.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "tests/testUtil/loopbackSocket.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace dltest;

namespace
{
constexpr uint64_t SLOW_BPS = 32768;
// A bound of the wait, no speed claim: from the fast seed alone the package comes in well under a second.
constexpr int DONE_MS = 60000;

struct Row
{
  const char *what;
  bool mapped;
  int32_t minSpeed, goodSpeed; // the balancer's, 0 0: none (the launcher's come from its CDN configuration)
};

struct Sample
{
  uint64_t fast, slow;
};
} // namespace

TEST(SlowSeed, TheFastSeedTakesOverTheTail)
{
  const Row rows[] = {
    {"pread/pwrite storage, no balancer speeds", false, 0, 0},
    {"memory-mapped storage, no balancer speeds", true, 0, 0},
    {"pread/pwrite storage, the launcher's balancer speeds", false, 100000, 1000000},
  };
  struct Run
  {
    Package pkg;
    webstub::Server fast, slow;
    // The fast seed listens once the slow one was asked: as a seed that comes up a moment later, or is
    // reached later, it finds blocks already asked of the slow one. Its port is held till then, so that no
    // other test's socket takes it in between.
    testutil::HeldLoopbackPort fastPort;
    std::atomic<bool> slowAsked{false};
    std::unique_ptr<Install> install;
    std::mutex lock;
    std::vector<Sample> samples; // both seeds' bytes served, every few milliseconds until the download is done
    bool done = false;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (size_t i = 0; i < std::size(rows); i++)
  {
    auto r = std::make_unique<Run>();
    r->pkg.pieceSize = 262144;
    r->pkg.files["data/world.bin"] = content(3 << 20, 11 + uint32_t(i));
    r->pkg.files["data/small.bin"] = content(20000, 21 + uint32_t(i));
    r->pkg.files["readme.txt"] = "demo\n";
    ASSERT_TRUE(r->pkg.build());
    r->fast.serveFolder(r->pkg.www);
    r->slow.serveFolder(r->pkg.www, SLOW_BPS);
    r->slow.onRequest([asked = &r->slowAsked](const webstub::Recorded &) { *asked = true; });
    ASSERT_GT(r->fastPort.port, 0);
    ASSERT_GT(r->slow.start(), 0);
    r->install = std::make_unique<Install>(r->pkg);
    if (rows[i].mapped)
    {
      r->install->loader->release();
      r->install->loader = makeLoader(r->pkg.dir.path + "/mapped", true);
    }
    if (rows[i].minSpeed || rows[i].goodSpeed)
      r->install->loader->setBalancerSpeeds(rows[i].minSpeed, rows[i].goodSpeed);
    retryWebSeedsSoon(r->install->loader);
    r->install->loader->addHttpSeed(r->slow.url("").c_str(), 1);
    r->install->loader->addHttpSeed(("http://127.0.0.1:" + std::to_string(r->fastPort.port) + "/").c_str(), 1);
    ASSERT_TRUE(r->install->open());
    runs.push_back(std::move(r));
  }
  std::atomic<bool> sampling{true};
  std::thread sampler;
  // Ends the sampler on every way out, a failed assertion's included.
  struct Joined
  {
    std::atomic<bool> &sampling;
    std::thread &t;
    ~Joined()
    {
      sampling = false;
      if (t.joinable())
        t.join();
    }
  } joined{sampling, sampler};
  sampler = std::thread([&] {
    while (sampling)
    {
      for (auto &r : runs)
      {
        std::lock_guard<std::mutex> l(r->lock);
        if (!r->done)
          r->samples.push_back({r->fast.bytesServed(), r->slow.bytesServed()});
        r->done = r->done || r->install->rec.count("done download") > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto &r : runs)
    r->install->project->download();
  for (auto &r : runs)
  {
    ASSERT_TRUE(waitUntil([&] { return r->slowAsked.load(); }, DONE_MS));
    ASSERT_EQ(r->fast.start(r->fastPort.port), r->fastPort.port);
  }
  for (auto &r : runs)
    waitUntil(
      [&] {
        std::lock_guard<std::mutex> l(r->lock);
        return r->done;
      },
      DONE_MS);
  sampling = false;
  sampler.join();
  for (auto &r : runs)
    r->slow.onRequest(nullptr);

  for (size_t i = 0; i < runs.size(); i++)
  {
    Run &r = *runs[i];
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(r.done) << "not done after " << DONE_MS << " ms; the slow seed sent " << r.slow.bytesServed()
                        << " bytes, the fast one " << r.fast.bytesServed();
    EXPECT_TRUE(r.pkg.identical(r.install->folder));
    // At least the last tenth of all the bytes the seeds sent before the download was done: from the
    // last sample below nine tenths (one at or past them can lie close to the end when the sampler
    // runs late, and its tail is then the one block the slow seed was asked first).
    ASSERT_FALSE(r.samples.empty());
    const Sample end = r.samples.back();
    const uint64_t all = end.fast + end.slow;
    size_t k = r.samples.size();
    while (k > 0 && 10 * (r.samples[k - 1].fast + r.samples[k - 1].slow) >= 9 * all)
      k--;
    ASSERT_GT(k, 0u);
    k--;
    const uint64_t fastTail = end.fast - r.samples[k].fast, slowTail = end.slow - r.samples[k].slow;
    EXPECT_GT(fastTail, slowTail) << "from below nine tenths to the end (" << all - r.samples[k].fast - r.samples[k].slow
                                  << " bytes) the fast seed sent " << fastTail << ", the slow one " << slowTail;
  }
}
