// Script callbacks on the real global VM: what each class passes, the queue's duplicate, owner and
// inactive rules, failures while running, holders released from other threads, the conversions of the
// download-progress, bencode and CDN tables, and the worker base.
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/scriptApi/scriptState.h"
#include "launcher/scriptApi/scriptWorker.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "testUtil/logLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace
{
// Lines holding LINE.
int logCount(const std::string &line)
{
  int n = 0;
  for (auto &s : testutil::LogLines::lines())
    n += s.find(line) != std::string::npos;
  return n;
}

const char *SCRIPT = R"(
got <- []
::fa <- function fa(x) { ::got.append("a" + x) }
::fb <- function fb(x) { ::got.append("b" + x) }
::fthrow <- function fthrow(x) { throw "boom" }
::rec <- function rec(...) { local s = ""; foreach (a in vargv) s += "|" + typeof a + ":" + a; ::got.append(s) }
::recTruth <- function recTruth() { ::got.append("t"); return 7 }
::recFalse <- function recFalse() { ::got.append("f"); return null }
::keep <- function keep(t) { ::kept <- t }
::cdn <- function cdn(t) { ::kept <- t; return { b = true, n = 5, s = "x", f = 1.5, o = [1], z = false } }
::cdnFails <- function cdnFails(t) { throw "no" }
sum <- 0
calls <- 0
::count <- function count(n) { ::sum += n; ::calls++ }
anonA <- [function(x) { ::got.append("x" + x) }, function(x) { ::got.append("y" + x) }]
)";

struct ScriptCb : ::testing::Test
{
  std::optional<testutil::LogLines> log;
  std::vector<LorrowObject *> holders; // the test's own (project-like) holders

  void SetUp() override
  {
    remember_main_thread();
    log.emplace();
    init_script_vm(0);
    SQVM *v = get_script_vm();
    sq_pushroottable(v);
    sqstd_registerbloblib(v);
    sq_poptop(v);
    const char *err = run_console_buffer(SCRIPT);
    ASSERT_EQ(err, nullptr) << err;
  }
  void TearDown() override
  {
    scriptCbQueue().clear();
    scriptCbQueue().activate();
    scriptShutdownEvent.reset();
    for (LorrowObject *&h : holders)
      releaseScriptClosure(&h);
    shutdown_script_vm();
    log.reset();
  }

  LorrowObject root(const char *name) { return LorrowVM::GetRootTable().GetValue(name); }
  // A holder the test keeps, as a project keeps its stored callbacks.
  LorrowObject *kept(const char *fn)
  {
    holders.push_back(newClosureHolder(root(fn)));
    return holders.back();
  }
  // A holder for an owner callback, which takes it.
  LorrowObject *owned(const char *fn) { return newClosureHolder(root(fn)); }
  std::vector<std::string> got()
  {
    std::vector<std::string> r;
    LorrowObject a = root("got");
    for (SQInteger i = 0; i < a.Len(); i++)
      r.push_back(a.GetValue(i).ToString());
    return r;
  }
  void drain()
  {
    while (scriptCbQueue().processOne())
    {
    }
  }
};
} // namespace

TEST(ScriptCallbacks, ProgressSizes)
{
  struct Case
  {
    uint64_t bytes;
    float value;
    int magnitude;
  } cases[] = {
    {536870912, 0.5f, 3}, {524288, 0.5f, 2}, {524287, 511.9f, 1}, {1025, 1.0f, 1}, {1024, 1024.0f, 0}, {1536, 1.5f, 1},
    {0, 0.0f, 0}, {3ull << 30, 3.0f, 3},
  };
  for (const Case &c : cases)
  {
    ProgressSize s = progressSize(c.bytes);
    EXPECT_FLOAT_EQ(s.value, c.value) << c.bytes;
    EXPECT_EQ(s.magnitude, c.magnitude) << c.bytes;
  }
}

TEST(ScriptCallbacks, Hash16ToHex)
{
  EXPECT_EQ(hash16ToHex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hash16ToHex(""), std::string(32, '0'));
  EXPECT_EQ(hash16ToHex(nullptr), std::string(32, '0'));
}

TEST_F(ScriptCb, EachClassPassesItsValues)
{
  bool truth = false, falsity = true;
  IxEvent done;
  struct Case
  {
    std::function<ScriptCbBase *()> make;
    const char *expect;
  } cases[] = {
    {[&] {
       LorrowObject *h = owned("rec");
       return new ScriptCbOwnerVoid(&h);
     },
      ""},
    {[&] {
       LorrowObject *h = owned("rec");
       return new ScriptCbOwnerBool(&h, true);
     },
      "|bool:true"},
    {[&] {
       LorrowObject *h = owned("rec");
       return new ScriptCbOwnerInt(&h, -5);
     },
      "|integer:-5"},
    {[&] {
       LorrowObject *h = owned("rec");
       return new ScriptCbOwnerString(&h, "hi");
     },
      "|string:hi"},
    {[&] {
       LorrowObject *h = owned("rec");
       return new ScriptCbOwnerStringUint(&h, "s", 4000000000u);
     },
      "|string:s|integer:4000000000"},
    {[&] {
       LorrowObject *h = owned("recTruth");
       return new BoolScriptCbOwnerVoid(&h, &truth);
     },
      "t"},
    {[&] {
       LorrowObject *h = owned("recFalse");
       return new BoolScriptCbOwnerVoidAsync(&h, &falsity, &done);
     },
      "f"},
    {[&] { return new ScriptCbCalleeVoid(kept("rec"), false); }, ""},
    {[&] { return new ScriptCbCalleeBool(kept("rec"), false, false); }, "|bool:false"},
    {[&] { return new ScriptCbCalleeInt(kept("rec"), 2147483647, false); }, "|integer:2147483647"},
    {[&] { return new ScriptCbCalleeString(kept("rec"), "t", false); }, "|string:t"},
  };
  std::vector<std::string> expected;
  for (auto &c : cases)
  {
    postScriptCb(c.make());
    expected.push_back(c.expect);
  }
  drain();
  EXPECT_EQ(got(), expected);
  EXPECT_TRUE(truth);
  EXPECT_FALSE(falsity);
  EXPECT_TRUE(done.isSet());

  // Run at once by main-thread code, as the project notifications do.
  ScriptCbCalleeInt now(kept("rec"), 9, true);
  runScriptCb(now);
  EXPECT_EQ(got().back(), "|integer:9");
}

TEST_F(ScriptCb, DuplicatesAreMatchedByHolder)
{
  LorrowObject *a = kept("fa"), *b = kept("fb");
  LorrowObject *a2 = kept("fa"); // another holder of the same function
  LorrowObject *x = newClosureHolder(root("anonA").GetValue(SQInteger(0))), *y = newClosureHolder(root("anonA").GetValue(SQInteger(1)));
  holders.push_back(x);
  holders.push_back(y);
  struct Post
  {
    LorrowObject *holder;
    int value;
    bool replace;
  };
  struct Case
  {
    std::vector<Post> posts;
    std::vector<std::string> ran;
    int eaten;
  } cases[] = {
    {{{a, 1, false}, {b, 2, false}, {a, 3, true}}, {"a3", "b2"}, 1},
    {{{a, 1, false}, {a, 2, false}, {b, 3, false}, {a, 4, true}}, {"a4", "b3"}, 2},
    {{{a, 1, false}, {a, 2, false}}, {"a1", "a2"}, 0},
    {{{a, 1, true}}, {"a1"}, 0},
    {{{a, 1, false}, {a2, 2, true}}, {"a1", "a2"}, 0},
    {{{x, 1, false}, {y, 2, true}}, {"x1", "y2"}, 0},
  };
  for (const Case &c : cases)
  {
    int before = logCount("Lorrow CB duplicates eaten");
    root("got").ArrayResize(0);
    for (const Post &p : c.posts)
      postScriptCb(new ScriptCbCalleeInt(p.holder, p.value, p.replace));
    drain();
    EXPECT_EQ(got(), c.ran) << c.posts.size();
    EXPECT_EQ(logCount("Lorrow CB duplicates eaten") - before, c.eaten) << c.posts.size();
  }
}

TEST_F(ScriptCb, ProcessOneRunsTheOldestAndTellsWhetherMoreRemain)
{
  EXPECT_FALSE(scriptCbQueue().processOne());
  postScriptCb(new ScriptCbCalleeInt(kept("fa"), 1, false));
  postScriptCb(new ScriptCbCalleeInt(kept("fb"), 2, false));
  EXPECT_TRUE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), std::vector<std::string>{"a1"});
  EXPECT_FALSE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), (std::vector<std::string>{"a1", "b2"}));
}

TEST_F(ScriptCb, OwnerResetRemovesItsQueuedCallbacks)
{
  LorrowObject *a = kept("fa"), *b = kept("fb");
  LorrowObject *a2 = kept("fa");
  postScriptCb(new ScriptCbCalleeInt(a, 1, false));
  postScriptCb(new ScriptCbCalleeInt(b, 2, false));
  postScriptCb(new ScriptCbCalleeInt(a, 3, false));
  postScriptCb(new ScriptCbCalleeInt(a2, 4, false));
  LorrowObject *own = owned("fa");
  postScriptCb(new ScriptCbOwnerInt(&own, 5));
  holders[0] = nullptr;
  releaseScriptClosure(&a); // the project drops its callback
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(logCount("Lorrow CB removed from queue due to its owner reset"), 2);
  assignScriptClosure(&b, root("fa")); // the project stores another one
  holders[1] = b;
  EXPECT_EQ(logCount("Lorrow CB removed from queue due to its owner reset"), 3);
  postScriptCb(new ScriptCbCalleeInt(b, 6, false));
  drain();
  EXPECT_EQ(got(), (std::vector<std::string>{"a4", "a5", "a6"}));
}

TEST_F(ScriptCb, PostsIntoAnInactiveQueueAreKeptAsideAndFreed)
{
  scriptCbQueue().deactivate();
  LorrowObject *h = owned("fa");
  postScriptCb(new ScriptCbOwnerInt(&h, 1));
  EXPECT_EQ(h, nullptr);
  std::thread t([] {
    LorrowObject *none = nullptr;
    postScriptCb(new ScriptCbOwnerInt(&none, 2));
  });
  t.join();
  EXPECT_EQ(logCount("Attempt to post Lorrow CB into inactive queue"), 2);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  EXPECT_FALSE(scriptCbQueue().processOne()); // frees them (the asan build checks), runs nothing
  EXPECT_TRUE(got().empty());

  // What it held before it went inactive still runs.
  scriptCbQueue().activate();
  postScriptCb(new ScriptCbCalleeInt(kept("fb"), 3, false));
  scriptCbQueue().deactivate();
  EXPECT_FALSE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), std::vector<std::string>{"b3"});
}

TEST_F(ScriptCb, FailuresWhileRunningAreLoggedAndTheNextOneRuns)
{
  LorrowObject *native = newClosureHolder(root("print"));
  holders.push_back(native);
  LorrowObject *null = newClosureHolder(LorrowObject());
  holders.push_back(null);
  postScriptCb(new ScriptCbCalleeInt(native, 1, false));
  postScriptCb(new ScriptCbCalleeInt(null, 1, false));
  postScriptCb(new ScriptCbCalleeInt(kept("fthrow"), 1, false));
  postScriptCb(new ScriptCbCalleeInt(kept("fa"), 2, false));
  drain();
  EXPECT_EQ(logCount("Attempt to call script callback of invalid type 0x08000200"), 1);
  EXPECT_EQ(logCount("Script callback fthrow call failed"), 1);
  EXPECT_EQ(got(), std::vector<std::string>{"a2"});

  postScriptCb(new ScriptCbCalleeInt(kept("fa"), 3, false));
  LorrowObject *own = owned("fa");
  postScriptCb(new ScriptCbOwnerInt(&own, 4));
  for (LorrowObject *&h : holders)
    releaseScriptClosure(&h);
  shutdown_script_vm();
  drain();
  EXPECT_EQ(logCount("Warning: LorrowVM is down"), 1); // the callee went with its holder
  init_script_vm(0);
}

TEST_F(ScriptCb, HoldersReleasedOffTheMainThreadGoThroughTheQueue)
{
  LorrowObject *h = owned("fa");
  std::thread t([&] { releaseClosureHolder(&h); });
  t.join();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(scriptCbQueue().size(), 1u);
  drain();
  EXPECT_EQ(logCount("Unused script callback fa released"), 1);
  EXPECT_TRUE(got().empty());

  LorrowObject *m = owned("fa");
  releaseClosureHolder(&m); // on the main thread: at once
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
}

// Eight threads post at once while the main thread runs what arrives; the tsan build checks the races.
TEST_F(ScriptCb, ManyThreadsPost)
{
  constexpr int THREADS = 8, PER_THREAD = 1250;
  std::vector<std::vector<LorrowObject *>> owners(THREADS);
  std::vector<LorrowObject *> progress;
  for (int t = 0; t < THREADS; t++)
  {
    for (int i = 0; i < PER_THREAD; i++)
      owners[t].push_back(owned("count"));
    progress.push_back(kept("count"));
  }
  std::atomic<int> running{THREADS};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; i++)
      {
        LorrowObject *&h = owners[t][i];
        if (i % 10 == 9)
          releaseClosureHolder(&h);
        else if (i % 10 == 8)
        {
          postScriptCb(new ScriptCbCalleeInt(progress[t], 0, true));
          releaseClosureHolder(&h);
        }
        else
          postScriptCb(new ScriptCbOwnerInt(&h, 1));
      }
      running--;
    });
  while (running > 0)
    scriptCbQueue().processOne();
  for (auto &t : threads)
    t.join();
  drain();
  EXPECT_EQ(root("sum").ToInteger(), THREADS * PER_THREAD * 8 / 10);
  int progressRuns = int(root("calls").ToInteger()) - THREADS * PER_THREAD * 8 / 10;
  int eaten = logCount("Lorrow CB duplicates eaten");
  EXPECT_EQ(progressRuns + eaten, THREADS * PER_THREAD / 10);
  EXPECT_GE(progressRuns, THREADS);
  EXPECT_EQ(logCount("Unused script callback count released"), THREADS * PER_THREAD * 2 / 10);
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
  ScriptCbCalleeNetwork cb(kept("keep"), f, true);
  runScriptCb(cb);
  LorrowObject t = root("kept");
  struct Case
  {
    const char *key;
    float value;
    int magnitude;
  } cases[] = {
    {"total", 0.5f, 3}, {"downloaded", 0.5f, 2}, {"rest", 511.9f, 1}, {"speed", 1.5f, 1}, {"uspeed", 1.0f, 1},
    {"p2p", 1024.0f, 0}, {"http", 512.0f, 0},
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
  EXPECT_EQ(t.Len(), 18);
}

TEST_F(ScriptCb, BencodeTreeBecomesATable)
{
  auto parse = [](const std::string &text) {
    auto tree = std::make_unique<IxBencode>();
    EXPECT_TRUE(tree->parse(IxBytes(text.begin(), text.end()))) << text;
    return tree;
  };
  // A string with a zero byte, a list of integers, a nested dictionary.
  std::string text = std::string("d1:a3:x") + '\0' + "y1:bli1ei-2ee1:cd1:ei7ee1:d2:hie";
  LorrowObject *h = owned("keep");
  ScriptCbOwnerBdecode cb(&h, parse(text));
  runScriptCb(cb);
  EXPECT_EQ(cb.tree, nullptr); // freed by the call
  LorrowObject t = root("kept");
  EXPECT_EQ(t.Len(), 4);
  SQUserPointer data = nullptr;
  SQInteger size = 0;
  ASSERT_TRUE(t.GetBlob("a", &data, &size));
  EXPECT_EQ(std::string(static_cast<const char *>(data), size_t(size)), std::string("x\0y", 3));
  LorrowObject list = t.GetValue("b");
  ASSERT_EQ(list.GetType(), OT_ARRAY);
  ASSERT_EQ(list.Len(), 2);
  EXPECT_EQ(list.GetValue(SQInteger(0)).ToInteger(), 1);
  EXPECT_EQ(list.GetValue(SQInteger(1)).ToInteger(), -2);
  EXPECT_EQ(t.GetValue("c").GetValue("e").ToInteger(), 7);
  EXPECT_STREQ(t.GetValue("d").ToString(), "hi");

  // No tree, or a root that is no dictionary: an empty table; the callback frees what it holds.
  for (int i = 0; i < 2; i++)
  {
    LorrowObject *k = owned("keep");
    ScriptCbOwnerBdecode e(&k, i ? parse("li1ee") : nullptr);
    runScriptCb(e);
    EXPECT_EQ(root("kept").GetType(), OT_TABLE);
    EXPECT_EQ(root("kept").Len(), 0);
  }
}

TEST_F(ScriptCb, CdnTableIsWrittenBackUnlessAbandoned)
{
  CdnConfigMap worker = {{"b", "0"}, {"keep", "k"}};
  for (bool abandon : {false, true})
  {
    CdnConfigMap target = worker;
    auto shared = std::make_shared<CdnTableShared>();
    shared->target = &target;
    LorrowObject *h = owned("cdn");
    auto *cb = new TableScriptCbOwnerCdnTable(&h, worker, shared);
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
    LorrowObject *h = owned(fn);
    bool answered = false;
    std::thread t([&] { answered = reviewCdnConfigWithScript(&h, config); });
    while (scriptCbQueue().size() == 0)
      std::this_thread::yield();
    drain();
    t.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(config.size(), std::string(fn) == "cdn" ? 7u : 1u) << fn;
  }

  // The script side stops while the worker waits: it gives up and the callback writes nothing later.
  CdnConfigMap config = {{"keep", "k"}};
  LorrowObject *h = owned("cdn");
  bool answered = true;
  std::thread t([&] { answered = reviewCdnConfigWithScript(&h, config); });
  while (scriptCbQueue().size() == 0)
    std::this_thread::yield();
  scriptShutdownEvent.set();
  t.join();
  EXPECT_FALSE(answered);
  EXPECT_EQ(logCount("CDN config terminated due to application stop"), 1);
  drain();
  EXPECT_EQ(config.size(), 1u);

  // Already stopping: nothing is posted and the holder stays the worker's.
  LorrowObject *late = owned("cdn");
  EXPECT_FALSE(reviewCdnConfigWithScript(&late, config));
  EXPECT_NE(late, nullptr);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  releaseClosureHolder(&late);
}

namespace
{
struct IntWorker : ScriptWorker
{
  int32_t result;
  IntWorker(const LorrowObject &cb, int32_t r) : ScriptWorker("Probe worker", cb), result(r) {}
  ~IntWorker() override { stopAndJoin(); }
  void run() override { postResult<ScriptCbOwnerInt>(result); }
};
} // namespace

TEST_F(ScriptCb, WorkerBasePostsItsResultOnce)
{
  struct Case
  {
    const char *callback; // null: no callback
    bool shutdown;
    std::vector<std::string> ran;
    int nullLines;
  } cases[] = {
    {"fa", false, {"a7"}, 0},
    {"fa", true, {}, 0},
    {nullptr, false, {}, 1},
  };
  for (const Case &c : cases)
  {
    root("got").ArrayResize(0);
    int nulls = logCount("Trying to call NULL script callback!");
    if (c.shutdown)
      scriptShutdownEvent.set();
    auto *w = new IntWorker(c.callback ? root(c.callback) : LorrowObject(), 7);
    startScriptWorker(w);
    ASSERT_TRUE(w->waitDone(10000));
    scriptThreads.stopAll(); // deletes it; a holder it kept is deleted at once
    drain();
    EXPECT_EQ(got(), c.ran) << (c.callback ? c.callback : "none") << c.shutdown;
    EXPECT_EQ(logCount("Trying to call NULL script callback!") - nulls, c.nullLines);
    scriptShutdownEvent.reset();
  }
}
