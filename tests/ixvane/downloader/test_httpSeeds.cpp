// The HTTP-seed registry as downloads see it: storing, tiers, hand-out URLs, matching back.
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/engine/ixdHttpSeeds.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(IxdHttpSeedsRegistry, StoringAndTiers)
{
  struct Case
  {
    std::string url;
    int32_t tier;
    std::string stored;
    int32_t storedTier;
  } cases[] = {
    {"cdn/x", 2, "http://cdn/x", 2},
    {"host:8080/x", 1, "host:8080/x", 1},
    {"https://s/y", 3, "https://s/y", 3},
    {"zero", 0, "http://zero", 1},
    {"neg", -5, "http://neg", 1},
  };
  for (auto &c : cases)
  {
    IxdHttpSeeds reg;
    reg.addCasual(c.url, c.tier);
    EXPECT_EQ(reg.urlList(), std::vector<std::string>{c.stored}) << c.url;
    EXPECT_EQ(reg.tierOf(c.stored), c.storedTier) << c.url;
    EXPECT_GE(reg.maxTier(), 1);
  }
}

TEST(IxdHttpSeedsRegistry, CasualOrderAndHandOutUrls)
{
  IxdHttpSeeds reg;
  // Unlike addCasual, add keeps the tier of -1, which puts this seed ahead of tier 1.
  reg.add("http://forced", -1);
  reg.addCasual("http://one", 1);
  reg.addCasual("http://two", 2);
  reg.addHighband("http://high");
  EXPECT_EQ(reg.takeCasual("P", "V"), "http://forced/P/V");
  EXPECT_EQ(reg.takeCasual("P", "V"), "http://one/P/V");
  EXPECT_EQ(reg.takeCasual("P", "V"), "http://two/P/V");
  // A seed handed out is not given again until released, and the highband seed is not used to fill
  // in for casual ones, so nothing is left.
  EXPECT_EQ(reg.takeCasual("P", "V"), "");

  IxdHttpSeeds b;
  b.addCasual("http://b/", 1);
  EXPECT_EQ(b.takeCasual("P", "V"), "http://b/P/V");
  // The whole handed-out URL is matched back to its seed. The slash at the end of the seed is not
  // doubled, and an empty second part adds no slash.
  b.release("http://b/P/V");
  EXPECT_EQ(b.takeCasual("P", ""), "http://b/P");
}

TEST(IxdHttpSeedsRegistry, DemotionGoesBehindEveryTier)
{
  LogCapture log;
  IxdHttpSeeds reg;
  reg.addCasual("http://a", 1);
  reg.addCasual("http://c", 3);
  reg.add("http://f", -1);
  reg.addHighband("http://h");
  EXPECT_EQ(reg.takeCasual("g", "1"), "http://f/g/1");
  reg.demote("http://a/g/1");
  // Each demotion here adds 3, the highest tier added above: 1 + 3 = 4, then 4 + 3 = 7.
  EXPECT_EQ(reg.tierOf("http://a"), 4);
  reg.demote("http://a/g/1");
  EXPECT_EQ(reg.tierOf("http://a"), 7);
  reg.demote("http://f/g/1");
  EXPECT_GT(reg.tierOf("http://f"), 0);
  EXPECT_FALSE(reg.isHighband("http://f/g/1"));
  // A highband seed keeps tier 0; the attempt is only logged, as is one for an unknown URL.
  reg.demote("http://h/g/1");
  EXPECT_EQ(reg.tierOf("http://h"), 0);
  EXPECT_TRUE(log.has("Error: try to reall highband seed http://h/g/1"));
  reg.demote("http://nobody/x");
  EXPECT_TRUE(log.has("Unknown HTTP seed http://nobody/x"));
}

TEST(IxdHttpSeedsRegistry, HighbandMatchingAndRelease)
{
  IxdHttpSeeds reg;
  reg.addHighband("http://cdn1");
  reg.addCasual("http://cdn10", 1);
  // cdn1 is a prefix of cdn10, so matching must look past the seed's own text to see where the
  // name ends.
  EXPECT_FALSE(reg.isHighband("http://cdn10/g/1"));
  EXPECT_TRUE(reg.isHighband("http://cdn1/g/1"));
  EXPECT_TRUE(reg.isHighband("http://cdn1"));
  std::string u = reg.takeHighband("g", "1");
  EXPECT_EQ(u, "http://cdn1/g/1");
  EXPECT_EQ(reg.takeHighband("g", "1"), "");
  // The result tells the seeds apart: 1 for this casual seed of tier 1, 0 for the highband one, -1
  // for an unknown URL.
  EXPECT_EQ(reg.release("http://cdn10/g/1"), 1); // not cdn1's
  EXPECT_EQ(reg.takeHighband("g", "1"), "");
  EXPECT_EQ(reg.release(u), 0);
  EXPECT_EQ(reg.takeHighband("g", "1"), u);
  EXPECT_EQ(reg.release("http://other/x"), -1);
}

TEST(IxdHttpSeedsRegistry, ManyThreadsAtOnce)
{
  IxdHttpSeeds reg;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      int i = 0;
      while (!done)
      {
        // Adding t starts the threads on different operations, so adding, taking, releasing and
        // demoting overlap.
        switch ((t + i++) % 4)
        {
          case 0: reg.addCasual("http://s" + std::to_string(i % 13), i % 5); break;
          case 1: reg.release(reg.takeCasual("g", "1")); break;
          case 2:
            // Taking gives an empty string when no seed is free, and there is then nothing to
            // demote.
            if (std::string u = reg.takeCasual("g", "1"); !u.empty())
              reg.demote(u);
            break;
          default: reg.isHighband(reg.takeHighband("g", "1")); reg.addHighband("http://h" + std::to_string(i % 3));
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  for (auto &th : threads)
    th.join();
  // Read after every thread has joined. The names come from 13 casual and 3 highband seeds, so
  // more than 16 entries would mean that adding a seed again stored it twice.
  EXPECT_LE(reg.urlList().size(), 16u);
}
