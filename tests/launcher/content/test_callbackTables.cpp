// The tables of the content callbacks on the real global VM: the download-progress sizes and table, and
// the CDN configuration written back by the script, from a worker and when the script side stops.
#include "launcher/content/cdnReview.h"
#include "launcher/base/launcherContext.h"
#include "launcher/content/downloadProgress.h"
#include "tests/launcher/scriptApi/scriptCbFixture.h"

#include <gtest/gtest.h>

#include <thread>

TEST(DownloadProgress, Sizes)
{
  struct Case
  {
    uint64_t bytes;
    float value;
    int magnitude;
  } cases[] = {
    {536870912, 0.5f, 3},
    {524288, 0.5f, 2},
    {524287, 511.9f, 1},
    {1025, 1.0f, 1},
    {1024, 1024.0f, 0},
    {1536, 1.5f, 1},
    {0, 0.0f, 0},
    {3ull << 30, 3.0f, 3},
  };
  for (const Case &c : cases)
  {
    ProgressSize s = progressSize(c.bytes);
    EXPECT_FLOAT_EQ(s.value, c.value) << c.bytes;
    EXPECT_EQ(s.magnitude, c.magnitude) << c.bytes;
  }
}

TEST_F(ScriptCb, DownloadProgressTable)
{
  DownloadTransferFigures f;
  f.total = 536870912;
  f.downloaded = 524288;
  f.remaining = 524287;
  f.peerDownloadSpeed = 1024;
  f.httpDownloadSpeed = 512;
  f.uploadSpeed = 1025;
  f.peerSeeds = 3;
  f.httpSeeds = 2;
  f.eta = -1;
  f.active = 1;
  // The action's own figures stay exact bytes: 992 KiB is not cut to 0.9 MiB.
  ActionTransfer::Figures action;
  action.fetch = 1015808;
  action.fetched = 524289;
  action.rate = 39936;
  action.secondsLeft = -1;
  ScriptCbCalleeNetwork cb(kept("keep"), f, true, action);
  runScriptCb(cb);
  LorrowObject t = root("kept");
  struct Case
  {
    const char *key;
    float value;
    int magnitude;
  } cases[] = {
    {"total", 0.5f, 3},
    {"downloaded", 0.5f, 2},
    {"rest", 511.9f, 1},
    {"speed", 1.5f, 1},
    {"uspeed", 1.0f, 1},
    {"p2p", 1024.0f, 0},
    {"http", 512.0f, 0},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(t.GetValue(c.key).GetType(), OT_FLOAT) << c.key;
    EXPECT_FLOAT_EQ(t.GetValue(c.key).ToFloat(), c.value) << c.key;
    std::string m = std::string(c.key) + "_m";
    EXPECT_EQ(t.GetValue(m.c_str()).GetType(), OT_INTEGER) << m;
    EXPECT_EQ(t.GetValue(m.c_str()).ToInteger(), c.magnitude) << m;
  }
  EXPECT_EQ(t.GetValue("p2p_seeds").ToInteger(), 3);
  EXPECT_EQ(t.GetValue("http_seeds").ToInteger(), 2);
  EXPECT_EQ(t.GetValue("eta").ToInteger(), -1);
  EXPECT_EQ(t.GetValue("active").ToInteger(), 1);
  EXPECT_EQ(t.GetValue("fetch").ToInteger(), 1015808);
  EXPECT_EQ(t.GetValue("fetched").ToInteger(), 524289);
  EXPECT_EQ(t.GetValue("rate").ToInteger(), 39936);
  EXPECT_EQ(t.GetValue("left").ToInteger(), -1);
  EXPECT_EQ(t.Len(), 22);
}

TEST_F(ScriptCb, CdnTableIsWrittenBackUnlessAbandoned)
{
  CdnConfigMap worker = {{"b", "0"}, {"keep", "k"}};
  for (bool abandon : {false, true})
  {
    CdnConfigMap target = worker;
    auto shared = std::make_shared<CdnTableShared>();
    shared->target = &target;
    ScriptClosure h = owned("cdn");
    auto *cb = new TableScriptCbOwnerCdnTable(h, worker, shared);
    if (abandon)
      cb->abandon(); // the worker gave up before the script ran
    runScriptCb(*cb);
    EXPECT_STREQ(root("kept").GetValue("keep").ToString(), "k"); // the script saw the copy
    delete cb;
    if (abandon)
    {
      EXPECT_EQ(target, worker);
      EXPECT_FALSE(shared->done.isSet());
    }
    else
    {
      CdnConfigMap expect = {{"b", "1"}, {"n", "5"}, {"s", "x"}, {"f", "1.5"}, {"o", ""}, {"z", "0"}, {"keep", "k"}};
      EXPECT_EQ(target, expect);
      EXPECT_TRUE(shared->done.isSet());
    }
  }
}

TEST_F(ScriptCb, CdnReviewFromAWorker)
{
  // Answered: the worker wakes with the script's values. A failing script: map unchanged, still woken.
  for (const char *fn : {"cdn", "cdnFails"})
  {
    CdnConfigMap config = {{"keep", "k"}};
    ScriptClosure h = owned(fn);
    bool answered = false;
    std::thread t([&] { answered = reviewCdnConfigWithScript(h, config); });
    while (scriptCbQueue().size() == 0)
      std::this_thread::yield();
    drain();
    t.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(h);
    EXPECT_EQ(config.size(), std::string(fn) == "cdn" ? 7u : 1u) << fn;
  }

  // The script side stops while the worker waits: it gives up and the callback writes nothing later.
  CdnConfigMap config = {{"keep", "k"}};
  ScriptClosure h = owned("cdn");
  bool answered = true;
  std::thread t([&] { answered = reviewCdnConfigWithScript(h, config); });
  while (scriptCbQueue().size() == 0)
    std::this_thread::yield();
  launcher().script.shutdownEvent.set();
  t.join();
  EXPECT_FALSE(answered);
  EXPECT_EQ(logCount("CDN config terminated due to application stop"), 1);
  drain();
  EXPECT_EQ(config.size(), 1u);

  // Already stopping: nothing is posted and the holder stays the worker's.
  ScriptClosure late = owned("cdn");
  EXPECT_FALSE(reviewCdnConfigWithScript(late, config));
  EXPECT_TRUE(late);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  late.reset();
}
