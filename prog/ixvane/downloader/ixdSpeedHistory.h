#pragma once
// A bounded list of (p2p, http) speed samples in bytes per second, newest first, and the one
// reading of a torrent's connections that the torrent plugins sample from.
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct IxdSpeedSample
{
  uint64_t p2p = 0;
  uint64_t http = 0;
  bool operator==(const IxdSpeedSample &o) const { return p2p == o.p2p && http == o.http; }
};

class IxdSpeedHistory
{
public:
  explicit IxdSpeedHistory(int capacity = 1) : cap(capacity) {}

  void setCapacity(int capacity);
  int capacity() const { return cap; }
  int size() const { return int(samples.size()); }
  bool full() const { return int(samples.size()) >= cap; }

  // Drops the oldest sample when full.
  void add(uint64_t p2p, uint64_t http);
  // Over the newest N samples; 0 or more than held: all. Truncating division, (0, 0) when empty.
  IxdSpeedSample average(int n = 0) const;
  // The newest sample with the highest http (p2p) speed; (0, 0) when none is above 0.
  IxdSpeedSample peakHttp(int n = 0) const;
  IxdSpeedSample peakP2p(int n = 0) const;
  // The newest sample with the lowest http (p2p) speed; (0, 0) when empty.
  IxdSpeedSample lowestHttp(int n = 0) const;
  IxdSpeedSample lowestP2p(int n = 0) const;
  void clear() { samples.clear(); }

private:
  std::deque<IxdSpeedSample> samples; // front is the newest
  int cap;

  int visited(int n) const { return n <= 0 || n > int(samples.size()) ? int(samples.size()) : n; }
};

// One reading of a torrent's connections: URL-seed payload rates summed as http, every other
// connection's as p2p, and each current URL seed with the rate of its first connection.
struct IxdSpeedReading
{
  struct Seed
  {
    std::string url;
    bool connected = false;
    uint64_t rate = 0; // 0 while not connected
  };
  IxdSpeedSample total;
  std::vector<Seed> seeds; // in the order of the torrent's URL seeds
};
IxdSpeedReading ixdReadSpeeds(IxdTorrentView &torrent);
