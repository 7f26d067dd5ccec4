#pragma once
// Test seam of the downloader's engine floor (tests include it; the launcher and tools use the face).
// The peer balancer plugin of a download's torrent: once a downloading second it measures p2p and HTTP speed
// and steers the torrent's URL seeds through the HTTP-seed registry (one more casual seed a minute while slow,
// the slowest dropped while fast, a highband seed after a long slow spell).
#include "ixvane/downloader/ixdSpeedHistory.h"
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IxdHttpSeeds;

// Settings of one balancer, taken from the downloader when its torrent is added.
struct IxdBalancerSettings
{
  uint64_t minSpeed = 0;        // bytes per second; 0: no low-speed logic
  uint64_t goodSpeed = 0;       // bytes per second; 0: no seed rotation
  uint64_t highbandDelay = 300; // seconds of low speed before a highband seed
  uint64_t earlyCheckAt = 60;   // downloading second of the one-off early check (only below 60)

  // The download rate limit, when non-zero and lower, caps both speeds; an interval of 0 means 60.
  static IxdBalancerSettings make(int32_t balancer_min, int32_t balancer_desired, int32_t download_limit,
    int32_t foreign_cdn_timeout, int32_t highband_check_interval);
};

// The URL seeds a balancer added to or removed from its torrent, so that the download can give them back.
class IxdSeedLedger
{
public:
  void added(const std::string &url);
  void removed(const std::string &url);
  // Added and not removed since.
  std::set<std::string> held();
  std::vector<std::string> events(); // "+URL" / "-URL" in order

private:
  std::mutex lock;
  std::set<std::string> current;
  std::vector<std::string> log;
};

class IxdPeerBalancer : public IxdTorrentTicker
{
public:
  static constexpr int HISTORY = 60;
  static constexpr uint32_t MINUTE_S = 60;
  static constexpr uint32_t HIGHBAND_PERIOD_S = 300;
  static constexpr size_t MAX_URL_SEEDS = 8;

  IxdPeerBalancer(IxdHttpSeeds &registry, std::string project, std::string version, const IxdBalancerSettings &s,
    IxdSeedLedger *ledger = nullptr);

  void tick(IxdTorrentView &torrent) override;

  // Per-tick measurement; the slowest non-highband seed or "".
  std::string sample(IxdTorrentView &torrent);
  void switchHighband(IxdTorrentView &torrent);
  void dropHighband(IxdTorrentView &torrent);
  void dropSeed(IxdTorrentView &torrent, const std::string &url);

  const IxdBalancerSettings &settings() const { return cfg; }
  bool lowSpeed() const { return low; }
  bool highbandOn() const { return highband; }
  const std::string &highbandSeed() const { return highbandUrl; }
  uint32_t ticks() const { return tickCount; }

private:
  IxdSpeedHistory samples{HISTORY};
  std::map<std::string, IxdSpeedHistory> seedSpeeds;
  IxdHttpSeeds &registry;
  std::string project, version;
  IxdSeedLedger *ledger;
  uint32_t tickCount = 0, lowTicks = 0, highbandTicks = 0;
  bool low = false, highband = false;
  std::string highbandUrl;
  IxdBalancerSettings cfg;

  void addSeed(IxdTorrentView &torrent, const std::string &url);
  void removeSeed(IxdTorrentView &torrent, const std::string &url);
};
