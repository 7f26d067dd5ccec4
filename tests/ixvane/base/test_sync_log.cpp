/*
 * Drives the event, the mutex and the log directly, using real threads and short sleeps. Waits on
 * several events give the index of a set one, or -1 when the limit runs out. The log cases install
 * two sinks that append to one shared list, so the order of the sink calls is checked along with
 * their text. That list and the log's switches are global, so each log case first builds a guard
 * that empties the list and, at its end, puts the former sinks back.
 */
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSync.h"
#include "tests/ixvane/base/logCapture.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
// Uses the steady clock, which a change of the system time does not move, so elapsed times can be
// held against lower bounds.
static double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(IxEvent, ZeroWaitAndSet)
{
  IxEvent e;
  EXPECT_FALSE(e.wait(0));
  e.set();
  EXPECT_TRUE(e.wait(0));
  // The successful wait above did not consume the set: the event stays set until reset().
  EXPECT_TRUE(e.isSet());
  // Sets are not counted. The event is already set here, and the single reset below still clears
  // it.
  e.set();
  e.reset();
  EXPECT_FALSE(e.isSet());
}

TEST(IxEvent, InfiniteWaitWakesAllWaiters)
{
  IxEvent e;
  std::atomic<int> woke{0};
  // wait() gives a bool, so woke grows by 1 only for a wait that ended with the event set; -1
  // waits without a limit.
  std::thread a([&] { woke += e.wait(-1); });
  std::thread b([&] { woke += e.wait(-1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0); // no early return
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(IxEvent, TimedWaitTimesOut)
{
  IxEvent e;
  auto t = Clock::now();
  EXPECT_FALSE(e.wait(300));
  EXPECT_GE(secondsSince(t), 0.29); // never returns before its deadline
}

TEST(IxEvent, WaitAny)
{
  IxEvent a, b;
  IxEvent *both[] = {&a, &b};
  // A null array and a count of zero give -1, the same value as a time-out.
  EXPECT_EQ(IxEvent::waitAny(nullptr, 2, 1), -1);
  EXPECT_EQ(IxEvent::waitAny(both, 0, 1), -1);
  EXPECT_EQ(IxEvent::waitAny(both, 2, 0), -1);
  b.set();
  EXPECT_EQ(IxEvent::waitAny(both, 2, 1), 1);
  a.set();
  // Both events are set now, and the lower index wins.
  EXPECT_EQ(IxEvent::waitAny(both, 2, 1), 0);
  a.reset();
  b.reset();
  std::thread s([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.set();
  });
  EXPECT_EQ(IxEvent::waitAny(both, 2, uint32_t(-1)), 1);
  s.join();
  // Another event's set wakes the wait, which looks again and sleeps on until its time-out.
  b.reset();
  IxEvent other;
  std::thread o([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.set();
  });
  auto t = Clock::now();
  EXPECT_EQ(IxEvent::waitAny(both, 2, 1), -1);
  // The limit is in seconds. A wait that ended at other's set would measure about 0.1 here.
  EXPECT_GE(secondsSince(t), 0.99);
  o.join();
}

// A set that lands while the waiter looks at its events, or just after, ends the wait: the limit is
// long, so a lost set shows as a time-out.
TEST(IxEvent, WaitAnyLosesNoSet)
{
  IxEvent a, b;
  IxEvent *both[] = {&a, &b};
  for (int i = 0; i < 600; i++)
  {
    // The previous round's setter has been joined, so no late set can slip in after these resets.
    a.reset();
    b.reset();
    IxEvent &target = i % 2 ? b : a;
    std::thread s([&, i] {
      // Between 0 and 39 yields shift the set against the waiter's look and its sleep. Round 5,
      // for example, yields 5 times, sets b and expects index 1.
      for (int k = 0; k < i % 40; k++)
        std::this_thread::yield();
      target.set();
    });
    // Every third round goes through the millisecond variant; both limits come to 60 s.
    int32_t got = i % 3 ? IxEvent::waitAny(both, 2, 60) : IxEvent::waitAnyMs(both, 2, 60000);
    s.join();
    ASSERT_EQ(got, i % 2) << "round " << i;
  }
}

TEST(IxEvent, OneSetWakesEveryWaiterOfIt)
{
  IxEvent stop;
  IxEvent own[3];
  std::atomic<int> stopped{0};
  std::vector<std::thread> waiters;
  // e is itself a reference, so the capture binds to the element of own, which outlives the
  // threads.
  for (IxEvent &e : own)
    waiters.emplace_back([&] {
      IxEvent *events[] = {&e, &stop};
      stopped += IxEvent::waitAny(events, 2, IxEvent::WAIT_FOREVER_S) == 1;
    });
  // May run before some waiter has begun to wait; that waiter still returns 1, because the event
  // stays set.
  stop.set();
  for (std::thread &w : waiters)
    w.join();
  EXPECT_EQ(stopped.load(), 3);
}

TEST(IxEvent, WaitAnyMsTimesOut)
{
  IxEvent a;
  IxEvent *one[] = {&a};
  EXPECT_EQ(IxEvent::waitAnyMs(one, 1, 0), -1);
  auto t = Clock::now();
  EXPECT_EQ(IxEvent::waitAnyMs(one, 1, 200), -1);
  EXPECT_GE(secondsSince(t), 0.19); // never returns before its deadline
  a.set();
  EXPECT_EQ(IxEvent::waitAnyMs(one, 1, -1), 0);
}

TEST(IxMutex, RecursiveAndExclusive)
{
  IxMutex m;
  m.lock();
  m.lock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    m.lock();
    got = true;
    m.unlock();
  });
  // Undoes one of the two locks. The mutex is still held once, so t must stay blocked until the
  // second unlock.
  m.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  m.unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

namespace
{
// Filled without a lock, so the cases must log from one thread at a time.
std::vector<std::string> calls;
void secSink(const char *t) { calls.push_back(std::string("S:") + t); }
void priSink(const char *t) { calls.push_back(std::string("P:") + t); }
struct Sinks
{
  IxLogSink ps, pp;
  Sinks()
  {
    calls.clear();
    ps = IxLog::setSecondarySink(secSink);
    pp = IxLog::setPrimarySink(priSink);
  }
  ~Sinks()
  {
    IxLog::setSecondarySink(ps);
    IxLog::setPrimarySink(pp);
    // The switches get fixed values, not the ones they had before the guard was built.
    IxLog::secondaryNewline = IxLog::primaryNewline = true;
    IxLog::threadPrefix = false;
  }
};
} // namespace

TEST(IxLog, SinkOrderAndNewlines)
{
  Sinks s;
  IxLog::printf("x%d", 1);
  // The secondary sink comes first, and the newline reaches each sink as a call of its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"S:x1", "S:\n", "P:x1", "P:\n"}));
  calls.clear();
  IxLog::secondaryNewline = false;
  IxLog::printf("y");
  EXPECT_EQ(calls, (std::vector<std::string>{"S:y", "P:y", "P:\n"}));
  calls.clear();
  IxLog::printf("%s", "");
  // Empty text calls no sink at all, not even for the newline.
  EXPECT_TRUE(calls.empty());
  IxLog::threadPrefix = true;
  IxLog::printf("abc");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].substr(0, 10), "S:[Thread ");
  EXPECT_EQ(calls[0].substr(calls[0].size() - 5), "] abc");
  std::string big(5000, 'z');
  calls.clear();
  IxLog::printf("%s", big.c_str()); // no length limit
  ASSERT_FALSE(calls.empty());
  // Only the tail is compared, because the thread prefix is still switched on.
  EXPECT_EQ(calls[0].substr(calls[0].size() - 5000), big);
}

TEST(IxLog, DumpRaw)
{
  Sinks s;
  IxLog::secondaryNewline = false;
  IxLog::dumpRaw("a\tb", 3);
  // The tab becomes a space. Unlike with printf, the primary sink's newline is joined to the text
  // instead of being a separate call.
  EXPECT_EQ(calls, (std::vector<std::string>{"S:a b", "P:a b\n"}));
  calls.clear();
  IxLog::dumpRaw("\xC3\xA9", 2);
  // Each of the two bytes of the UTF-8 character turns into a space.
  EXPECT_EQ(calls[0], "S:  ");
  calls.clear();
  std::string big(2000, 'q');
  IxLog::dumpRaw(big.data(), uint32_t(big.size()));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "S:" + std::string(1024, 'q'));
  EXPECT_EQ(calls[2], "S:");
  EXPECT_EQ(calls[3], "P:\n");
}

TEST(IxLog, DumpJsonMasked)
{
  Sinks s;
  IxLog::setPrimarySink(nullptr);
  IxLog::secondaryNewline = false;
  // With 0 the whole value gives way to its byte count; with 2 about half stays readable: seven
  // bytes show four, six show three.
  IxLogMaskKey keys[] = {{"jwt", 0}, {"login", 0}, {"token", 2}};
  auto dump = [&](const std::string &t) {
    calls.clear();
    IxLog::dumpJsonMasked(t.data(), uint32_t(t.size()), keys, 3);
    std::string all;
    for (auto &c : calls)
      all += c.substr(2);
    return all;
  };
  EXPECT_EQ(dump("{\"jwt\":\"abcd\",\"x\":\"y\"}"), "{\"jwt\":[4 bytes],\"x\":\"y\"}");
  EXPECT_EQ(dump("{\"token\":\"abcdefg\"}"), "{\"token\":\"abcd***\"}");
  EXPECT_EQ(dump("{\"token\":\"abcdef\"}"), "{\"token\":\"abc***\"}");
  // A string cut off before its closing quote is masked all the same.
  EXPECT_EQ(dump("{\"token\":\"abcdef"), "{\"token\":\"abc***");
  EXPECT_EQ(dump("{\"login\" : \"me@x\"}"), "{\"login\":[4 bytes]}");

  // A replacement that does not fit the piece starts a new one.
  std::string pad(1017, 'p');
  calls.clear();
  std::string t = "\"" + pad + "\",\"jwt\":\"abc\"";
  IxLog::dumpJsonMasked(t.data(), uint32_t(t.size()), keys, 3);
  ASSERT_GE(calls.size(), 2u);
  // The opening quote, 1017 letters, the closing quote and the comma make 1020. The replacement is
  // 15 characters long and would bring the piece to 1035, past 1024.
  EXPECT_EQ(calls[0].size(), 2u + 1020);
  EXPECT_EQ(calls[1], "S:\"jwt\":[3 bytes]");
}
