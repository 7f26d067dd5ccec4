// Script callbacks on the real global VM: what each class passes, the queue's duplicate, owner and
// inactive rules, failures while running, holders released from other threads, the bencode table and the
// worker base.
#include "launcher/scriptApi/scriptCallbacks.h"
#include "tests/launcher/scriptApi/scriptCbFixture.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptWorker.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "tests/testUtil/logLines.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

// Drives script callbacks through posting, running and clean-up, and compares what the script
// functions recorded, the log line counts and the queue's size with what is expected. Callbacks
// come in two kinds: one takes the function out of the ScriptClosure it is built from, the other
// points at the object inside a holder that lives on. Duplicate matching and removal on reset
// follow that pointer, not the function behind it. Tests post from the main or another thread, run
// the queue with drain or processOne on the main thread, then read the record.
TEST_F(ScriptCb, EachClassPassesItsValues)
{
  // Both flags start at the opposite of the expected answer, so a callback that ran without
  // storing its result would fail the checks at the end.
  bool truth = false, falsity = true;
  IxEvent done;
  struct Case
  {
    // Each lambda's ScriptClosure is a local that is gone before the callback runs, so the
    // callback must carry the function itself.
    std::function<ScriptCbBase *()> make;
    const char *expect;
  } cases[] = {
    {[&] {
       ScriptClosure h = owned("rec");
       return new ScriptCbOwnerVoid(h);
     },
      ""},
    {[&] {
       ScriptClosure h = owned("rec");
       return new ScriptCbOwnerBool(h, true);
     },
      "|bool:true"},
    {[&] {
       ScriptClosure h = owned("rec");
       return new ScriptCbOwnerInt(h, -5);
     },
      "|integer:-5"},
    {[&] {
       ScriptClosure h = owned("rec");
       return new ScriptCbOwnerString(h, "hi");
     },
      "|string:hi"},
    {[&] {
       ScriptClosure h = owned("rec");
       // 4000000000 is above the signed 32-bit maximum of 2147483647; the expected text shows that
       // it reaches the script as a positive integer and does not wrap.
       return new ScriptCbOwnerStringUint(h, "s", 4000000000u);
     },
      "|string:s|integer:4000000000"},
    {[&] {
       ScriptClosure h = owned("recTruth");
       return new BoolScriptCbOwnerVoid(h, &truth);
     },
      "t"},
    {[&] {
       ScriptClosure h = owned("recFalse");
       return new BoolScriptCbOwnerVoidAsync(h, &falsity, &done);
     },
      "f"},
    {[&] { return new ScriptCbCalleeVoid(kept("rec"), false); }, ""},
    {[&] { return new ScriptCbCalleeBool(kept("rec"), false, false); }, "|bool:false"},
    {[&] { return new ScriptCbCalleeInt(kept("rec"), 2147483647, false); }, "|integer:2147483647"},
    {[&] { return new ScriptCbCalleeString(kept("rec"), "t", false); }, "|string:t"},
  };
  // Filled in posting order, so the comparison also checks that callbacks run first in, first out.
  std::vector<std::string> expected;
  for (auto &c : cases)
  {
    postScriptCb(std::unique_ptr<ScriptCbBase>(c.make()));
    expected.push_back(c.expect);
  }
  drain();
  EXPECT_EQ(got(), expected);
  EXPECT_TRUE(truth);
  EXPECT_FALSE(falsity);
  EXPECT_TRUE(done.isSet());

  // Run at once by main-thread code, as the project notifications do.
  ScriptCbCalleeInt now(kept("rec"), 9, true);
  // The callback is passed by reference and stays on this stack, so nothing is queued and the
  // result can be read without a drain.
  runScriptCb(now);
  EXPECT_EQ(got().back(), "|integer:9");
}

TEST_F(ScriptCb, DuplicatesAreMatchedByHolder)
{
  LorrowObject *a = kept("fa"), *b = kept("fb");
  LorrowObject *a2 = kept("fa"); // another holder of the same function
  holders.emplace_back(root("anonA").GetValue(SQInteger(0)));
  // x is read before holders grows again and used after it, so the address from get() has to stay
  // valid while the container grows.
  LorrowObject *x = holders.back().get();
  holders.emplace_back(root("anonA").GetValue(SQInteger(1)));
  LorrowObject *y = holders.back().get();
  struct Post
  {
    LorrowObject *holder;
    int value;
    bool replace;
  };
  struct Case
  {
    // In the first case a3 runs before b2 although it was posted last: a replacing post takes the
    // place of the first queued callback with the same holder. With a1, a2, b3 and then a
    // replacing a4, both earlier ones go and a4, b3 remain.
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
    // The log is not cleared between cases, so the lines of earlier cases are subtracted.
    int before = logCount("Lorrow CB duplicates eaten");
    root("got").ArrayResize(0);
    for (const Post &p : c.posts)
      postScriptCb(std::make_unique<ScriptCbCalleeInt>(p.holder, p.value, p.replace));
    drain();
    EXPECT_EQ(got(), c.ran) << c.posts.size();
    EXPECT_EQ(logCount("Lorrow CB duplicates eaten") - before, c.eaten) << c.posts.size();
  }
}

TEST_F(ScriptCb, ProcessOneRunsTheOldestAndTellsWhetherMoreRemain)
{
  EXPECT_FALSE(scriptCbQueue().processOne());
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fa"), 1, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fb"), 2, false));
  // True because b is still queued. The next call runs b and returns false, so false means that
  // nothing is left, not that nothing ran.
  EXPECT_TRUE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), std::vector<std::string>{"a1"});
  EXPECT_FALSE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), (std::vector<std::string>{"a1", "b2"}));
}

TEST_F(ScriptCb, OwnerResetRemovesItsQueuedCallbacks)
{
  // The indexes used below follow the order of these kept calls: holders[0] is a, holders[1] is b.
  LorrowObject *a = kept("fa"), *b = kept("fb");
  LorrowObject *a2 = kept("fa");
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(a, 1, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(b, 2, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(a, 3, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(a2, 4, false));
  ScriptClosure own = owned("fa");
  postScriptCb(std::make_unique<ScriptCbOwnerInt>(own, 5));
  holders[0].release(); // the project drops its callback
  EXPECT_FALSE(holders[0]);
  // Values 1 and 3 went with their holder. Value 4 stays because a2 is another holder of the same
  // function, and 5 stays because its callback carries the function itself.
  EXPECT_EQ(logCount("Lorrow CB removed from queue due to its owner reset"), 2);
  // Assigning over a held function drops its queued callbacks as a release does, so value 2 goes
  // and the count rises from 2 to 3.
  holders[1].assign(root("fa")); // the project stores another one
  // The pointer is read again after the assignment, so that the next post is matched to what the
  // holder has now.
  b = holders[1].get();
  EXPECT_EQ(logCount("Lorrow CB removed from queue due to its owner reset"), 3);
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(b, 6, false));
  drain();
  EXPECT_EQ(got(), (std::vector<std::string>{"a4", "a5", "a6"}));
}

TEST_F(ScriptCb, PostsIntoAnInactiveQueueAreKeptAsideAndFreed)
{
  scriptCbQueue().deactivate();
  ScriptClosure h = owned("fa");
  postScriptCb(std::make_unique<ScriptCbOwnerInt>(h, 1));
  // The function left the holder when the callback was built, so it is empty even though the queue
  // refused the post.
  EXPECT_FALSE(h);
  std::thread t([] {
    // An empty closure is enough here and keeps this thread away from script objects.
    ScriptClosure none;
    postScriptCb(std::make_unique<ScriptCbOwnerInt>(none, 2));
  });
  t.join();
  EXPECT_EQ(logCount("Attempt to post Lorrow CB into inactive queue"), 2);
  // Refused callbacks are not counted in the size, though they stay allocated until the main
  // thread next processes the queue.
  EXPECT_EQ(scriptCbQueue().size(), 0u);
  EXPECT_FALSE(scriptCbQueue().processOne()); // frees them (the asan build checks), runs nothing
  EXPECT_TRUE(got().empty());

  // What it held before it went inactive still runs.
  scriptCbQueue().activate();
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fb"), 3, false));
  scriptCbQueue().deactivate();
  EXPECT_FALSE(scriptCbQueue().processOne());
  EXPECT_EQ(got(), std::vector<std::string>{"b3"});
}

TEST_F(ScriptCb, FailuresWhileRunningAreLoggedAndTheNextOneRuns)
{
  holders.emplace_back(root("print"));
  LorrowObject *native = holders.back().get();
  holders.emplace_back(LorrowObject());
  LorrowObject *null = holders.back().get();
  // The three that cannot succeed are posted ahead of the good one, so a2 in the record proves
  // that a failure does not stop the drain.
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(native, 1, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(null, 1, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fthrow"), 1, false));
  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fa"), 2, false));
  drain();
  EXPECT_EQ(logCount("Attempt to call script callback of invalid type 0x08000200"), 1);
  EXPECT_EQ(logCount("Script callback fthrow call failed"), 1);
  EXPECT_EQ(got(), std::vector<std::string>{"a2"});

  postScriptCb(std::make_unique<ScriptCbCalleeInt>(kept("fa"), 3, false));
  ScriptClosure own = owned("fa");
  // Two callbacks are now pending. Releasing the holders removes the one with value 3, while the
  // one with value 4 carries its own function and is still queued when the VM is gone.
  postScriptCb(std::make_unique<ScriptCbOwnerInt>(own, 4));
  for (ScriptClosure &h : holders)
    h.release();
  shutdown_script_vm();
  drain();
  EXPECT_EQ(logCount("Warning: LorrowVM is down"), 1); // the callee went with its holder
  // The VM is global, so it is built again before the test ends.
  init_script_vm(0);
}

TEST_F(ScriptCb, HoldersReleasedOffTheMainThreadGoThroughTheQueue)
{
  ScriptClosure h = owned("fa");
  std::thread t([&] { h.reset(); });
  t.join();
  // The holder is empty as soon as reset returns on the other thread; the function itself waits in
  // the queue as one entry and is let go by the drain, without being called.
  EXPECT_FALSE(h);
  EXPECT_EQ(scriptCbQueue().size(), 1u);
  drain();
  EXPECT_EQ(logCount("Unused script callback fa released"), 1);
  EXPECT_TRUE(got().empty());

  ScriptClosure m = owned("fa");
  m.reset(); // on the main thread: at once
  EXPECT_FALSE(m);
  EXPECT_EQ(scriptCbQueue().size(), 0u);
}

// Eight threads post at once while the main thread runs what arrives; the tsan build checks the races.
TEST_F(ScriptCb, ManyThreadsPost)
{
  // 8 threads times 1250 make 10000 closures. Of every ten, eight are posted with value 1, one is
  // reset, and one is reset after a progress post.
  constexpr int THREADS = 8, PER_THREAD = 1250;
  std::vector<std::vector<ScriptClosure>> owners(THREADS);
  std::vector<LorrowObject *> progress;
  for (int t = 0; t < THREADS; t++)
  {
    // All closures are made here on the main thread before any thread starts. Each thread then
    // works on its own row, so the test itself shares no holder between threads.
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
        ScriptClosure &h = owners[t][i];
        if (i % 10 == 9)
          h.reset();
        else if (i % 10 == 8)
        {
          // Value 0 leaves the sum alone but still raises the call count. Replacement is on and
          // each thread has its own progress holder, so a thread can displace its own progress
          // posts but not another's.
          postScriptCb(std::make_unique<ScriptCbCalleeInt>(progress[t], 0, true));
          h.reset();
        }
        else
          postScriptCb(std::make_unique<ScriptCbOwnerInt>(h, 1));
      }
      // Lowered after the thread's last post, so the main loop below keeps running callbacks until
      // all posts are in.
      running--;
    });
  while (running > 0)
    scriptCbQueue().processOne();
  for (auto &t : threads)
    t.join();
  // After the joins nothing more can arrive, so this drain takes whatever the loop left and the
  // totals below are exact.
  drain();
  // 10000 * 8 / 10 = 8000 owner callbacks, each adding 1.
  EXPECT_EQ(root("sum").ToInteger(), THREADS * PER_THREAD * 8 / 10);
  int progressRuns = int(root("calls").ToInteger()) - THREADS * PER_THREAD * 8 / 10;
  int eaten = logCount("Lorrow CB duplicates eaten");
  // Each of the 1000 progress posts either ran or was displaced by a later one, whatever the
  // timing.
  EXPECT_EQ(progressRuns + eaten, THREADS * PER_THREAD / 10);
  // The last progress post of a thread has no successor to displace it, so at least one per thread
  // runs.
  EXPECT_GE(progressRuns, THREADS);
  // Both the ninth and the tenth of every ten are reset, which gives 2000 releases.
  EXPECT_EQ(logCount("Unused script callback count released"), THREADS * PER_THREAD * 2 / 10);
}

// At exit the queue can go while a worker that was never joined has just posted: the queue's lock must
// order that post before its destruction. The worker's flag is relaxed, so only that lock orders them;
// the tsan build reports a queue emptied without it.
TEST(ScriptCbQueueExit, APostFromAWorkerNeverJoinedComesBeforeTheQueueGoes)
{
  struct Noop : ScriptCbBase
  {
    explicit Noop(std::atomic<int> &deleted) : ScriptCbBase(nullptr, false), deleted(deleted) {}
    // Counting in the destructor shows that the queue freed the callback, without needing it to
    // run or a VM to exist.
    ~Noop() override { deleted++; }
    void call(LorrowObject &) override {}
    std::atomic<int> &deleted;
  };
  std::atomic<int> deleted{0};
  auto *q = new ScriptCbQueue;
  // Static: the worker's last store must not meet a later use of this stack, which nothing orders either.
  static std::atomic<bool> posted;
  // A static keeps its value when the test is repeated in one process, so it is cleared before the
  // thread starts.
  posted = false;
  std::thread([q, d = &deleted] {
    q->post(std::make_unique<Noop>(*d));
    posted.store(true, std::memory_order_relaxed);
  }).detach();
  while (!posted.load(std::memory_order_relaxed))
    std::this_thread::yield();
  delete q;
  EXPECT_EQ(deleted.load(), 1); // deleted with the queue, never run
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
  ScriptClosure h = owned("keep");
  ScriptCbOwnerBdecode cb(h, parse(text));
  runScriptCb(cb);
  EXPECT_EQ(cb.tree, nullptr); // freed by the call
  LorrowObject t = root("kept");
  EXPECT_EQ(t.Len(), 4);
  SQUserPointer data = nullptr;
  SQInteger size = 0;
  // Read together with its size, because a C string would end at the zero byte and give one
  // character instead of three.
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
    // A new closure for each round, since the callback takes the function out of the one it is
    // given. Round 0 has no tree, round 1 a list as its root.
    ScriptClosure k = owned("keep");
    ScriptCbOwnerBdecode e(k, i ? parse("li1ee") : nullptr);
    runScriptCb(e);
    EXPECT_EQ(root("kept").GetType(), OT_TABLE);
    EXPECT_EQ(root("kept").Len(), 0);
  }
}

namespace
{
struct IntWorker : ScriptWorker
{
  int32_t result;
  IntWorker(const LorrowObject &cb, int32_t r) : ScriptWorker("Probe worker", cb), result(r) {}
  // The join has to happen in this destructor: once the base destructor runs, result is gone and
  // run no longer resolves to this class.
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
    // Set before the worker starts, so its post is sure to meet the shutdown; the result is then
    // dropped without a log line.
    if (c.shutdown)
      launcher().script.shutdownEvent.set();
    auto *w = new IntWorker(c.callback ? root(c.callback) : LorrowObject(), 7);
    startScriptWorker(w);
    ASSERT_TRUE(w->waitDone(10000));
    launcher().script.threads.stopAll(); // deletes it; a holder it kept is deleted at once
    drain();
    EXPECT_EQ(got(), c.ran) << (c.callback ? c.callback : "none") << c.shutdown;
    EXPECT_EQ(logCount("Trying to call NULL script callback!") - nulls, c.nullLines);
    // Without this the following case would also run as if shutting down.
    launcher().script.shutdownEvent.reset();
  }
}
