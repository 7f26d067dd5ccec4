// Statistics plugin: runs on the session's network thread; only sendCounter is called elsewhere.
#include "ixvane/downloader/engine/ixdStatsPlugin.h"

#include "gameLibs/statsd/statsd.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixUrl.h"

// Turns a torrent's ticks into statsd counters and gauges, and adds the seed trackers after long
// seeding. Downloading ticks feed one history of totals and one per host, and the minute reports
// are drawn from these. An empty prefix silences statsd, while sampling and tracker adding go on.
IxdStatsPlugin::IxdStatsPlugin(std::set<std::string> seed_trackers, const std::string &statsd_prefix) :
  seedTrackers(std::move(seed_trackers)), pfx(statsd_prefix)
{
  if (!pfx.empty() && pfx.back() != '.')
    pfx += '.';
}

void IxdStatsPlugin::sendCounter(const char *bucket) const
{
  if (pfx.empty() || !bucket)
    return;
  std::string name = pfx + bucket;
  statsd::counter(name.c_str(), 1);
  IxLog::printf("Stats \"%s\" sent", name.c_str());
}

std::map<std::string, uint64_t> IxdStatsPlugin::hostSpeeds(const IxdSpeedReading &reading)
{
  std::map<std::string, uint64_t> out;
  for (const IxdSpeedReading::Seed &seed : reading.seeds)
    if (seed.connected)
      out[IxUrl::host(seed.url)] = seed.rate;
  return out;
}

void IxdStatsPlugin::tick(IxdTorrentView &torrent)
{
  const IxdTorrentView::State state = torrent.state();
  if (state == IxdTorrentView::State::Seeding)
  {
    seedTickCount++;
    if (seedTickCount >= SEED_TRACKER_DELAY_S)
    {
      // The flag outlives a return to downloading, so the trackers are added once per plugin
      // although seedTickCount restarts.
      if (!trackersAdded)
      {
        for (const std::string &url : seedTrackers)
        {
          IxLog::printf("Using seed tracker %s", url.c_str());
          torrent.addTracker(url);
        }
        trackersAdded = true;
      }
      // The first report falls on tick 300, together with the trackers, and the next on 360.
      if (seedTickCount % REPORT_PERIOD_S == 0)
        sendCounter("p2p.seeder");
    }
  }
  else
    seedTickCount = 0;

  if (state != IxdTorrentView::State::Downloading)
  {
    // Only the counter restarts; the histories keep their samples for the next downloading spell.
    downloadTickCount = 0;
    return;
  }
  downloadTickCount++;

  IxdSpeedReading reading = ixdReadSpeeds(torrent);
  samples.add(reading.total.p2p, reading.total.http);

  std::map<std::string, uint64_t> current = hostSpeeds(reading);
  // New hosts get a history before the loop below, so this tick's rate is their first sample.
  for (const auto &h : current)
    hostSamples.try_emplace(h.first, HISTORY);
  for (auto it = hostSamples.begin(); it != hostSamples.end();)
  {
    auto c = current.find(it->first);
    // A host without a connection records 0, which lets its average fall until it can be dropped.
    it->second.add(0, c == current.end() ? 0 : c->second);
    // a host that delivered nothing for a whole history is forgotten
    if (it->second.full() && it->second.average().http == 0)
      it = hostSamples.erase(it);
    else
      ++it;
  }

  if (downloadTickCount % REPORT_PERIOD_S != 0)
    return;
  IxdSpeedSample avg = samples.average();
  if (avg.p2p + avg.http <= STUCK_SPEED)
    sendCounter("error.stuck");
  if (pfx.empty())
    return;
  for (const auto &h : hostSamples)
  {
    // Bytes to whole KiB: 1536 gives 1, 1023 gives 0.
    int value = int(h.second.average().http >> 10);
    // Dots separate levels in a statsd name, so the host must become a single level.
    std::string name = pfx + "http.hosts." + IxStr::replaceChar(h.first, '.', '_') + ".speed";
    statsd::gauge_increment(name.c_str(), float(value));
    IxLog::printf("Stats \"%s\" %d sent", name.c_str(), value);
  }
}
