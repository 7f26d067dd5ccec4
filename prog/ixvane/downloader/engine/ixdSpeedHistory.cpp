// Speed samples of torrents, hosts and seeds.
#include "ixvane/downloader/ixdSpeedHistory.h"

// Keeps a bounded history of paired p2p and HTTP rates, newest at the front, so trimming or adding
// at capacity drops the oldest from the back. The queries scan from the newest sample backwards,
// over as many as visited() allows. ixdReadSpeeds() takes the snapshot of a torrent whose totals a
// caller can feed to add().
void IxdSpeedHistory::setCapacity(int capacity)
{
  cap = capacity < 1 ? 1 : capacity;
  while (int(samples.size()) > cap)
    samples.pop_back();
}

void IxdSpeedHistory::add(uint64_t p2p, uint64_t http)
{
  while (int(samples.size()) >= cap && !samples.empty())
    samples.pop_back();
  samples.push_front({p2p, http});
}

IxdSpeedSample IxdSpeedHistory::average(int n) const
{
  int k = visited(n);
  if (k == 0)
    return {};
  IxdSpeedSample s;
  for (int i = 0; i < k; i++)
  {
    s.p2p += samples[i].p2p;
    s.http += samples[i].http;
  }
  // Whole-number division rounds down: rates of 10, 10 and 11 average to 10.
  s.p2p /= uint64_t(k);
  s.http /= uint64_t(k);
  return s;
}

IxdSpeedSample IxdSpeedHistory::peakHttp(int n) const
{
  IxdSpeedSample best;
  for (int i = 0, k = visited(n); i < k; i++)
    if (samples[i].http > best.http)
      best = samples[i];
  return best;
}

IxdSpeedSample IxdSpeedHistory::peakP2p(int n) const
{
  IxdSpeedSample best;
  for (int i = 0, k = visited(n); i < k; i++)
    if (samples[i].p2p > best.p2p)
      best = samples[i];
  return best;
}

IxdSpeedSample IxdSpeedHistory::lowestHttp(int n) const
{
  int k = visited(n);
  if (k == 0)
    return {};
  // Starts from a real sample, because a zeroed one would win against every rate.
  IxdSpeedSample best = samples[0];
  for (int i = 1; i < k; i++)
    if (samples[i].http < best.http)
      best = samples[i];
  return best;
}

IxdSpeedSample IxdSpeedHistory::lowestP2p(int n) const
{
  int k = visited(n);
  if (k == 0)
    return {};
  IxdSpeedSample best = samples[0];
  for (int i = 1; i < k; i++)
    if (samples[i].p2p < best.p2p)
      best = samples[i];
  return best;
}

IxdSpeedReading ixdReadSpeeds(IxdTorrentView &torrent)
{
  std::vector<IxdTorrentView::Connection> conns;
  torrent.connections(conns);
  IxdSpeedReading r;
  // Just UrlSeed traffic counts as HTTP; the other kinds go to p2p.
  for (const auto &c : conns)
    (c.kind == IxdTorrentView::ConnKind::UrlSeed ? r.total.http : r.total.p2p) += c.payloadRate;
  for (const std::string &url : torrent.urlSeeds())
  {
    IxdSpeedReading::Seed seed{url};
    for (const auto &c : conns)
      if (c.kind != IxdTorrentView::ConnKind::Peer && c.seedUrl == url)
      {
        // The first matching connection supplies the rate; later ones for the same URL are not
        // added.
        seed.connected = true;
        seed.rate = c.payloadRate;
        break;
      }
    r.seeds.push_back(std::move(seed));
  }
  return r;
}
