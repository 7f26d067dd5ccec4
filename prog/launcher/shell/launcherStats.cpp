/*
 * Sends counters, timings and gauges to a statsd server and logs each one. initStats opens the
 * connection, and sendStats and shutdownStats do nothing until the record is marked connected.
 * statsdCount goes through sendStats with the global record, and statsRecorder, when set, sees
 * each record after it was sent.
 */
#include "launcher/shell/launcherStats.h"

#include "ixvane/base/ixLog.h"
#include "launcher/scriptApi/launcherBuildSettings.h"
#include "launcher/shell/launcherState.h"

LauncherStatsRecord LauncherStats;
std::function<void(const StatRecord &)> statsRecorder;

void StatsLogger::log(const char *fmt, va_list args) { IxLog::vprintf(fmt, args); }

const char *statsEnvironment(const std::string &id)
{
  // Case-sensitive, and something must precede the suffix: "abcDev" is "dev", but "Dev" alone is
  // "production".
  return id.size() >= 4 && id.compare(id.size() - 3, 3, "Dev") == 0 ? "dev" : "production";
}

void initStats(LauncherStatsRecord &stats)
{
  if (stats.connected)
    return;
  // A logger left by a failed connection attempt is used again.
  if (!stats.logger)
    stats.logger = new StatsLogger;
  const char *env = statsEnvironment(launcherId);
  stats.prefix = std::string(env) + "." + "launcher.win";
  const char *parts[] = {env, "launcher.win", nullptr};
  stats.connected = init_statsd(stats.logger, parts, launcherBuildSettings().statsdHost.c_str(), STATSD_PORT);
}

void shutdownStats(LauncherStatsRecord &stats)
{
  if (!stats.connected)
    return;
  // Comes before the delete, as statsd was given the logger's pointer.
  statsd::shutdown();
  delete stats.logger;
  stats.logger = nullptr;
  stats.connected = false;
}

void sendStats(LauncherStatsRecord &stats, const std::vector<StatRecord> &records)
{
  if (!stats.connected)
    return;
  for (const StatRecord &r : records)
  {
    IxLog::printf("Sending stat. Bucket: %s; Value: %ld", r.bucket.c_str(), long(r.value));
    switch (r.kind)
    {
      case StatRecord::COUNTER: statsd::counter(r.bucket.c_str(), r.value, nullptr, 0); break;
      case StatRecord::TIMING: statsd::timing(r.bucket.c_str(), nullptr, 0, float(r.value)); break;
      case StatRecord::GAUGE: statsd::gauge(r.bucket.c_str(), nullptr, 0, float(r.value)); break;
      case StatRecord::GAUGE_INCREMENT: statsd::gauge_increment(r.bucket.c_str(), nullptr, 0, float(r.value)); break;
      default: break;
    }
    if (statsRecorder)
      statsRecorder(r);
  }
}

void statsdCount(const char *bucket) { sendStats(LauncherStats, {StatRecord{bucket ? bucket : "", 1, StatRecord::COUNTER}}); }
