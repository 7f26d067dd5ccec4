#pragma once
// Test seam of the downloader's engine floor (tests include it; the launcher and tools use the face).
// The statistics plugin of a download's torrent: host speeds, stuck downloads and seeding time go to statsd
// under the downloader's prefix; after five minutes of seeding the seed trackers are added.
#include "ixvane/downloader/ixdSpeedHistory.h"
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

class IxdStatsPlugin : public IxdTorrentTicker
{
public:
  static constexpr uint32_t SEED_TRACKER_DELAY_S = 300;
  static constexpr uint32_t REPORT_PERIOD_S = 60;
  static constexpr uint64_t STUCK_SPEED = 1023; // bytes per second, at or below: stuck
  static constexpr int HISTORY = 60;

  // STATSD_PREFIX: the downloader's prefix, "." appended unless empty or already there.
  IxdStatsPlugin(std::set<std::string> seed_trackers, const std::string &statsd_prefix);

  void tick(IxdTorrentView &torrent) override;
  // Counter prefix + BUCKET of 1; nothing without a prefix. Safe from any thread.
  void sendCounter(const char *bucket) const;
  // Host of each connected web seed -> that connection's payload rate (a later seed of a host wins).
  static std::map<std::string, uint64_t> hostSpeeds(const IxdSpeedReading &reading);

  const std::string &prefix() const { return pfx; }
  uint32_t seedTicks() const { return seedTickCount; }
  uint32_t downloadTicks() const { return downloadTickCount; }
  const std::map<std::string, IxdSpeedHistory> &hosts() const { return hostSamples; }

private:
  std::set<std::string> seedTrackers;
  bool trackersAdded = false;
  std::map<std::string, IxdSpeedHistory> hostSamples;
  IxdSpeedHistory samples{HISTORY};
  uint32_t seedTickCount = 0, downloadTickCount = 0;
  std::string pfx; // never changes after construction
};
