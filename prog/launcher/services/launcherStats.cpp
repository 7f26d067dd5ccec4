// The launcher's statistics over the statsd client. Host names kept for examples and tests never reach
// a service; the logger is never freed, as the client keeps its pointer past shutdown.
#include "launcher/services/launcherStats.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixLog.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherContext.h"

LauncherStatsRecord LauncherStats;

void StatsLogger::log(const char *fmt, va_list args) { IxLog::vprintf(fmt, args); }

const char *statsEnvironment(const std::string &id)
{
  return id.size() >= 4 && id.compare(id.size() - 3, 3, "Dev") == 0 ? "dev" : "production";
}

void splitStatsdHost(const std::string &setting, std::string &host, int &port)
{
  host = setting;
  port = STATSD_PORT;
  size_t colon = setting.rfind(':');
  if (colon == std::string::npos || colon + 1 == setting.size() || setting.find(':') != colon)
    return;
  int p = 0;
  for (size_t i = colon + 1; i < setting.size(); i++)
  {
    if (setting[i] < '0' || setting[i] > '9' || p > 65535)
      return;
    p = p * 10 + (setting[i] - '0');
  }
  if (p < 1 || p > 65535)
    return;
  host = setting.substr(0, colon);
  port = p;
}

bool isNamedStatsdHost(const std::string &host)
{
  // the names kept for examples and tests (RFC 2606) never reach a service
  for (const char *reserved : {"example", "invalid", "test"})
  {
    std::string r = reserved;
    if (host == r || (host.size() > r.size() && host.compare(host.size() - r.size() - 1, r.size() + 1, "." + r) == 0))
      return false;
  }
  return !host.empty();
}

void holdStats(LauncherStatsRecord &stats)
{
  if (!stats.connected)
    stats.holding = true;
}

void initStats(LauncherStatsRecord &stats)
{
  if (!stats.connected)
  {
    // One logger for the process, never freed: the statsd client keeps the pointer after its
    // shutdown, and a record that never connected has nothing to shut down.
    static StatsLogger *const processLogger = new StatsLogger;
    if (!stats.logger)
      stats.logger = processLogger;
    const char *env = statsEnvironment(launcher().values.id);
    stats.prefix = std::string(env) + "." + "launcher.win";
    const char *parts[] = {env, "launcher.win", nullptr};
    std::string host;
    int port;
    splitStatsdHost(launcherBuildSettings().statsdHost, host, port);
    if (isNamedStatsdHost(host))
      stats.connected = init_statsd(stats.logger, parts, host.c_str(), port);
    else if (!stats.offNoted)
    {
      debug("Statistics are off: the build names no statistics host (\"%s\")", host.c_str());
      stats.offNoted = true;
    }
  }
  stats.holding = false;
  std::vector<StatRecord> held;
  held.swap(stats.held);
  sendStats(stats, held);
}

void shutdownStats(LauncherStatsRecord &stats)
{
  if (!stats.connected)
    return;
  statsd::shutdown();
  stats.holding = false;
  stats.held.clear();
  stats.logger = nullptr;
  stats.connected = false;
}

void sendStats(LauncherStatsRecord &stats, const std::vector<StatRecord> &records)
{
  if (!stats.connected)
  {
    if (stats.holding)
      stats.held.insert(stats.held.end(), records.begin(), records.end());
    return;
  }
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
    if (stats.recorder)
      stats.recorder(r);
  }
}

void statsdCount(const char *bucket) { sendStats(LauncherStats, {StatRecord{bucket ? bucket : "", 1, StatRecord::COUNTER}}); }
