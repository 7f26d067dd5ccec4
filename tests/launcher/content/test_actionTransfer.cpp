// The figures of one action's transfer as the page shows them: the rate and the time left over steady,
// bursty and stopping byte streams, and totals that never fall.
#include "launcher/content/downloadProgress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace
{
constexpr uint64_t PIECE = 32768;

// A transfer of FETCH bytes: the payload counter follows BYTES_AT (ms -> bytes that arrived), the wanted
// bytes left drop a whole piece at a time, as the engine verifies them. Reports come about once a second,
// a little early or late as the main loop polls.
struct Stream
{
  uint64_t fetch;
  std::function<uint64_t(uint64_t ms)> bytesAt;
  // Seconds until the last byte arrives, seen at MS (the truth the time left is judged by).
  std::function<double(uint64_t ms)> truthAt;

  struct Report
  {
    uint64_t ms;
    uint64_t payload;
    ActionTransfer::Figures f;
  };
  std::vector<Report> run(uint64_t untilMs) const
  {
    ActionTransfer a;
    std::vector<Report> out;
    const int jitter[] = {0, 120, -80, 40, -30, 90, -110, 20};
    for (int k = 1;; k++)
    {
      const uint64_t ms = uint64_t(int64_t(k) * 1000 + jitter[k % 8]);
      if (ms > untilMs)
        break;
      const uint64_t payload = std::min(fetch, bytesAt(ms));
      const uint64_t left = payload == fetch ? 0 : fetch - payload / PIECE * PIECE;
      out.push_back({ms, payload, a.report(ms, left, payload, 0.f)});
      if (payload == fetch)
        break;
    }
    return out;
  }
};

// Every time left shown is within a quarter of the truth (and the second it is rounded to, and the
// piece the verified count lags behind by).
void expectTrustedTimeLeft(const Stream &s, const std::vector<Stream::Report> &reports, double slackS)
{
  for (const Stream::Report &r : reports)
  {
    if (r.f.secondsLeft < 0)
      continue;
    const double truth = s.truthAt(r.ms);
    EXPECT_LE(std::fabs(double(r.f.secondsLeft) - truth), 0.25 * truth + slackS)
      << "at " << r.ms << " ms: " << r.f.secondsLeft << " s shown, " << truth << " s true";
  }
}
} // namespace

TEST(ActionTransfer, SteadyStreamGivesTheRateAtOnceAndTheTimeLeftOnceSettled)
{
  const double rate = 39.0 * 1024; // the slowed demo seed
  Stream s{1025638, [&](uint64_t ms) { return uint64_t(rate * double(ms) / 1000.0); },
    [&](uint64_t ms) { return (1025638.0 - rate * double(ms) / 1000.0) / rate; }};
  const std::vector<Stream::Report> reports = s.run(60000);
  ASSERT_GT(reports.size(), 20u);
  // No climb from 0: the second report already has the rate.
  for (size_t k = 1; k < reports.size() - 1; k++)
    EXPECT_NEAR(double(reports[k].f.rate), rate, rate * 0.15) << "report " << k;
  // Withheld for the first seconds, then shown until the end.
  EXPECT_EQ(reports[0].f.secondsLeft, -1);
  EXPECT_EQ(reports[1].f.secondsLeft, -1);
  size_t shown = 0;
  while (shown < reports.size() && reports[shown].f.secondsLeft < 0)
    shown++;
  ASSERT_LT(shown, reports.size());
  EXPECT_LE(reports[shown].ms, 6500u) << "the time left came late";
  for (size_t k = shown; k < reports.size(); k++)
    EXPECT_GE(reports[k].f.secondsLeft, 0) << "report " << k;
  expectTrustedTimeLeft(s, reports, 2.0);
  EXPECT_EQ(reports.back().f.secondsLeft, 0);
}

TEST(ActionTransfer, BurstyStreamAveragesTheBursts)
{
  // A 64 KiB burst every two seconds, reports every second: 32 KiB/s.
  const uint64_t fetch = 40 * 65536;
  Stream s{fetch, [](uint64_t ms) { return ms / 2000 * 65536; },
    [&](uint64_t ms) { return double(fetch - std::min(fetch, ms / 2000 * 65536)) / 32768.0; }};
  const std::vector<Stream::Report> reports = s.run(120000);
  int shown = 0;
  for (const Stream::Report &r : reports)
  {
    if (r.ms < 8000)
      continue;
    EXPECT_NEAR(double(r.f.rate), 32768.0, 32768.0 * 0.25) << "at " << r.ms << " ms";
    EXPECT_GE(r.f.secondsLeft, 0) << "a gap between bursts is no stop: at " << r.ms << " ms";
    shown += r.f.secondsLeft >= 0;
  }
  EXPECT_GT(shown, 50);
  expectTrustedTimeLeft(s, reports, 3.0);
}

TEST(ActionTransfer, StoppingStreamDropsTheRateAndSettlesAgainWhenBytesReturn)
{
  // 40 KiB/s for 10 s, nothing for 20 s, then 40 KiB/s again.
  const double rate = 40960;
  auto bytes = [&](uint64_t ms) {
    const double s = double(ms) / 1000.0;
    return uint64_t(rate * (s < 10 ? s : s < 30 ? 10 : s - 20));
  };
  const uint64_t fetch = 4 << 20;
  Stream s{fetch, bytes, [&](uint64_t ms) { return (double(fetch) - double(bytes(ms))) / rate; }};
  const std::vector<Stream::Report> reports = s.run(200000);
  bool shownBefore = false;
  for (const Stream::Report &r : reports)
  {
    if (r.ms < 10000)
      shownBefore = shownBefore || r.f.secondsLeft >= 0;
    else if (r.ms >= 17500 && r.ms < 30000)
    {
      // Stopped: neither a rate nor a time left that nothing backs.
      EXPECT_EQ(r.f.rate, 0u) << "at " << r.ms << " ms";
      EXPECT_EQ(r.f.secondsLeft, -1) << "at " << r.ms << " ms";
    }
    else if (r.ms >= 31500 && r.ms < 33500)
    {
      // Back: the rate at once, from the bytes since the quiet spell, not averaged with it.
      EXPECT_NEAR(double(r.f.rate), rate, rate * 0.2) << "at " << r.ms << " ms";
      EXPECT_EQ(r.f.secondsLeft, -1) << "settling again: at " << r.ms << " ms";
    }
    else if (r.ms >= 36500 && r.f.fetched < fetch)
    {
      EXPECT_GE(r.f.secondsLeft, 0) << "at " << r.ms << " ms";
    }
  }
  EXPECT_TRUE(shownBefore);
  // Judged only while bytes flow: during the spell the truth itself is not known.
  std::vector<Stream::Report> flowing;
  for (const Stream::Report &r : reports)
    if (r.ms < 10000 || r.ms > 30000)
      flowing.push_back(r);
  expectTrustedTimeLeft(s, flowing, 2.0);
}

TEST(ActionTransfer, TotalNeverFallsAndDoneNeverPassesIt)
{
  struct Report
  {
    uint64_t left, payload;
    float progress;
    uint64_t fetch, fetched;
  };
  struct Case
  {
    const char *what;
    std::vector<Report> reports;
  } cases[] = {
    // Continued: a fifth was fetched before the first report; a piece that fails its check is wanted again.
    {"continued",
      {{800, 250, 0.2f, 1000, 200}, {700, 360, 0.3f, 1000, 300}, {720, 420, 0.28f, 1000, 280}, {0, 1100, 1.f, 1000, 1000}}},
    // More wanted than the action set out for: the total grows, never the other way.
    {"grows", {{500, 0, 0.f, 500, 0}, {400, 100, 0.2f, 500, 100}, {650, 120, 0.f, 650, 0}, {300, 500, 0.5f, 650, 350}}},
    // Already complete at the first report.
    {"complete", {{0, 0, 1.f, 0, 0}}},
    // The engine's payload counts pieces in flight and bytes sent twice: the total does not follow it.
    {"in flight", {{992, 0, 0.f, 992, 0}, {960, 96, 0.032f, 992, 32}, {960, 130, 0.032f, 992, 32}, {896, 140, 0.097f, 992, 96}}},
  };
  for (const Case &c : cases)
  {
    ActionTransfer a;
    uint64_t ms = 0;
    for (const Report &r : c.reports)
    {
      ActionTransfer::Figures f = a.report(ms += 1000, r.left, r.payload, r.progress);
      EXPECT_EQ(f.fetch, r.fetch) << c.what << " at " << ms;
      EXPECT_EQ(f.fetched, r.fetched) << c.what << " at " << ms;
    }
  }
  // A new action counts afresh.
  ActionTransfer a;
  a.report(1000, 800, 200, 0.2f);
  a.reset();
  EXPECT_EQ(a.report(2000, 300, 0, 0.f).fetch, 300u);
}
