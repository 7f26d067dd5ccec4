// Peer balancer: runs on the session's network thread and never blocks; the registry has its own mutex.
#include "ixvane/downloader/engine/ixdPeerBalancer.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/downloader/engine/ixdHttpSeeds.h"

namespace
{
// Once per tick of a downloading torrent, reads peer and web seed speeds and compares them with
// two limits to decide which HTTP seeds the torrent uses. Ordinary seeds change at most once a
// minute: one is taken from the registry while the average is below the desired speed, and the
// slowest is dropped once it is reached. The highband seed is separate: the low flag asks for it,
// either early or after a delay, and it is then re-chosen or dropped at fixed periods. Each change
// goes through the torrent view and, if present, the ledger.
std::string speed(uint64_t v) { return IxStr::formatSize(int64_t(v), "GB/s", "MB/s", "KB/s", "B/s"); }
} // namespace

IxdBalancerSettings IxdBalancerSettings::make(int32_t balancer_min, int32_t balancer_desired, int32_t download_limit,
  int32_t foreign_cdn_timeout, int32_t highband_check_interval)
{
  IxdBalancerSettings s;
  s.minSpeed = balancer_min > 0 ? uint64_t(balancer_min) : 0;
  s.goodSpeed = balancer_desired > 0 ? uint64_t(balancer_desired) : 0;
  // A speed above the download limit could never be reached, so both goals are cut to it: 500 and
  // 1000 with a limit of 300 both become 300. A zero goal stays zero, which means off.
  if (download_limit > 0)
  {
    if (uint64_t(download_limit) < s.minSpeed)
      s.minSpeed = uint64_t(download_limit);
    if (uint64_t(download_limit) < s.goodSpeed)
      s.goodSpeed = uint64_t(download_limit);
  }
  s.highbandDelay = foreign_cdn_timeout > 0 ? uint64_t(foreign_cdn_timeout) : 0;
  // 60 also means no early check, since tick() makes one only for values below 60.
  s.earlyCheckAt = highband_check_interval > 0 ? uint64_t(highband_check_interval) : 60;
  return s;
}

// Adding a held URL again leaves the set as it was but still logs another event.
void IxdSeedLedger::added(const std::string &url)
{
  std::lock_guard<std::mutex> l(lock);
  current.insert(url);
  log.push_back("+" + url);
}

void IxdSeedLedger::removed(const std::string &url)
{
  std::lock_guard<std::mutex> l(lock);
  current.erase(url);
  log.push_back("-" + url);
}

std::set<std::string> IxdSeedLedger::held()
{
  std::lock_guard<std::mutex> l(lock);
  return current;
}

std::vector<std::string> IxdSeedLedger::events()
{
  std::lock_guard<std::mutex> l(lock);
  return log;
}

IxdPeerBalancer::IxdPeerBalancer(IxdHttpSeeds &reg, std::string proj, std::string ver, const IxdBalancerSettings &s,
  IxdSeedLedger *l) :
  registry(reg),
  project(std::move(proj)), version(std::move(ver)), ledger(l), cfg(s)
{}

void IxdPeerBalancer::addSeed(IxdTorrentView &torrent, const std::string &url)
{
  torrent.addUrlSeed(url);
  if (ledger)
    ledger->added(url);
}

void IxdPeerBalancer::removeSeed(IxdTorrentView &torrent, const std::string &url)
{
  torrent.removeUrlSeed(url);
  if (ledger)
    ledger->removed(url);
}

std::string IxdPeerBalancer::sample(IxdTorrentView &torrent)
{
  IxdSpeedReading reading = ixdReadSpeeds(torrent);
  samples.add(reading.total.p2p, reading.total.http);
  // Highband seeds are kept out of these averages, so they are never picked as the slowest.
  for (const IxdSpeedReading::Seed &seed : reading.seeds)
    if (!registry.isHighband(seed.url))
      seedSpeeds.try_emplace(seed.url, 1).first->second.add(0, seed.rate);

  std::string slowest;
  uint64_t best = 0;
  for (const auto &s : seedSpeeds)
  {
    if (registry.isHighband(s.first))
      continue;
    uint64_t v = s.second.average().http;
    // The empty name marks that nothing is chosen yet; on equal speeds the earlier entry stays.
    if (slowest.empty() || v < best)
    {
      slowest = s.first;
      best = v;
    }
  }
  return slowest;
}

void IxdPeerBalancer::tick(IxdTorrentView &torrent)
{
  if (torrent.state() != IxdTorrentView::State::Downloading)
    return;
  tickCount++;

  if (cfg.minSpeed && low)
  {
    lowTicks++;
    // Counting starts at 1, so a delay of 0 never fires here. With 90, a torrent found low at tick
    // 60 and staying low gets highband at tick 150.
    if (lowTicks == cfg.highbandDelay)
    {
      highband = true;
      highbandTicks = 0;
      IxLog::printf("Couldn't reach average %s and turned on highband HTTP seed", speed(cfg.minSpeed).c_str());
    }
  }

  // Must run on every tick, before the minute check returns, or the averages would miss samples.
  const std::string slowest = sample(torrent);

  if (tickCount == cfg.earlyCheckAt && cfg.earlyCheckAt < 60)
  {
    IxdSpeedSample a = samples.peakHttp(), b = samples.peakP2p();
    // Takes the peak with the larger sum: 10+90 beats 60+20, so 100 is judged.
    IxdSpeedSample chosen = a.p2p + a.http > b.p2p + b.http ? a : b;
    uint64_t total = chosen.p2p + chosen.http;
    bool slow = cfg.minSpeed && total <= cfg.minSpeed;
    IxLog::printf("After %zd sec downloading max p2p: %s; http: %s; total: %s that is %s than minimal %s",
      ssize_t(cfg.earlyCheckAt), speed(chosen.p2p).c_str(), speed(chosen.http).c_str(), speed(total).c_str(),
      slow ? "less" : "more", speed(cfg.minSpeed).c_str());
    if (slow)
    {
      IxLog::printf("Turned on highband HTTP seed usage");
      low = true;
      highband = true;
      highbandTicks = 0;
    }
  }

  if (highband)
  {
    // The counter starts at 0, so the first choice is made at once; recovery is acted on only at a
    // period's end.
    if (highbandTicks % HIGHBAND_PERIOD_S == 0)
    {
      if (low)
        switchHighband(torrent);
      else
        dropHighband(torrent);
    }
    highbandTicks++;
  }

  if (tickCount % MINUTE_S != 0)
    return;
  IxdSpeedSample avg = samples.average();
  const uint64_t total = avg.p2p + avg.http;
  IxLog::printf("Avg speed: p2p: %s; http: %s; total: %s. Desired speed: %s", speed(avg.p2p).c_str(), speed(avg.http).c_str(),
    speed(total).c_str(), cfg.goodSpeed ? speed(cfg.goodSpeed).c_str() : "n/a");

  if (cfg.minSpeed)
  {
    if (!low)
    {
      low = total <= cfg.minSpeed;
      if (total > cfg.minSpeed)
        lowTicks = 0;
    }
    else
    {
      // Leaving the low state takes more than entering it: with limits 100 and 300, an average of
      // 200 keeps low set but would not set it.
      uint64_t threshold = cfg.goodSpeed ? cfg.goodSpeed : cfg.minSpeed;
      low = total < threshold;
      if (total >= threshold)
        lowTicks = 0;
    }
  }

  if (cfg.goodSpeed)
  {
    if (total >= cfg.goodSpeed)
    {
      if (!slowest.empty())
        dropSeed(torrent, slowest);
    }
    else
    {
      if (torrent.urlSeeds().size() >= MAX_URL_SEEDS && !slowest.empty())
        dropSeed(torrent, slowest);
      // Counted again, because the drop above may have just freed a place.
      if (torrent.urlSeeds().size() < MAX_URL_SEEDS)
      {
        std::string url = registry.takeCasual(project, version);
        if (!url.empty())
        {
          addSeed(torrent, url);
          IxLog::printf("HTTP seed %s added", url.c_str());
        }
      }
    }
  }
}

void IxdPeerBalancer::switchHighband(IxdTorrentView &torrent)
{
  const std::string old = highbandUrl;
  if (!old.empty())
    registry.release(old);
  highbandUrl = registry.takeHighband(project, version);
  // Getting the same seed back leaves the torrent's connection alone.
  if (highbandUrl == old)
    return;
  IxLog::printf("Current highband HTTP seed changed from %s to %s", old.c_str(), highbandUrl.c_str());
  if (!old.empty())
    removeSeed(torrent, old);
  if (!highbandUrl.empty())
    addSeed(torrent, highbandUrl);
}

void IxdPeerBalancer::dropHighband(IxdTorrentView &torrent)
{
  if (!highband)
    return;
  IxLog::printf("Highband HTTP seed %s removed", highbandUrl.c_str());
  if (!highbandUrl.empty())
    removeSeed(torrent, highbandUrl);
  highband = false;
  if (!highbandUrl.empty())
    registry.release(highbandUrl);
  highbandUrl.clear();
}

void IxdPeerBalancer::dropSeed(IxdTorrentView &torrent, const std::string &url)
{
  auto it = seedSpeeds.find(url);
  uint64_t avg = it == seedSpeeds.end() ? 0 : it->second.average().http;
  IxLog::printf("Slowest HTTP seed %s with average speed %s", url.c_str(), speed(avg).c_str());
  removeSeed(torrent, url);
  registry.demote(url);
  IxLog::printf("HTTP seed %s removed", url.c_str());
  // If the seed is used again, its average starts afresh.
  seedSpeeds.erase(url);
}
