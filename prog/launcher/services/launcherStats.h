#pragma once
// The launcher's statistics: the statsd client with the launcher's bucket prefix.
#include "gameLibs/statsd/statsd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct StatRecord
{
  enum Kind : int32_t
  {
    COUNTER = 0,
    TIMING = 1,
    GAUGE = 2,
    GAUGE_INCREMENT = 3,
  };
  std::string bucket;
  int64_t value = 0;
  int32_t kind = COUNTER;
};

class StatsLogger final : public statsd::ILogger
{
public:
  void logError(const char *fmt, va_list args) override { log(fmt, args); }
  void logInfo(const char *fmt, va_list args) override { log(fmt, args); }
  void log(const char *fmt, va_list args);
};

struct LauncherStatsRecord
{
  std::string prefix;
  bool connected = false;
  StatsLogger *logger = nullptr;
  // Between holdStats and the next initStats, records wait here instead of being dropped.
  bool holding = false;
  std::vector<StatRecord> held;
  bool offNoted = false; // "Statistics are off" has been logged
  // Tests: sees every record sendStats sends (connected only), after it went out.
  std::function<void(const StatRecord &)> recorder;
};
extern LauncherStatsRecord LauncherStats;

// UDP port of the statistics service.
static constexpr int STATSD_PORT = 20010;

// "dev" for an id of four or more characters ending in "Dev", else "production".
const char *statsEnvironment(const std::string &launcher_id);
// Start-up: keeps what is sent until initStats connects with the final launcher id.
void holdStats(LauncherStatsRecord &stats);
// Connects (unless connected) and then sends the held records.
void initStats(LauncherStatsRecord &stats);
// The statistics setting "HOST" or "HOST:PORT"; the port defaults to STATSD_PORT.
void splitStatsdHost(const std::string &setting, std::string &host, int &port);
// False for an empty host and for the names reserved for examples and tests, which no service answers.
bool isNamedStatsdHost(const std::string &host);
void shutdownStats(LauncherStatsRecord &stats);
void sendStats(LauncherStatsRecord &stats, const std::vector<StatRecord> &records);

// Native: one counter of 1 under BUCKET.
void statsdCount(const char *bucket);
