/*
 * Stands in for a torrent so that a ticker can be run without a session: the test fills state,
 * connections and seeds, tick reads them, and the ticker's seed and tracker calls change the same
 * fields for the test to check.
 */
#pragma once
// A torrent view driven by the test: state, connections and URL seeds as set, trackers recorded.
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <string>
#include <vector>

struct FakeTorrent : IxdTorrentView
{
  State st = State::Downloading;
  std::vector<Connection> conns;
  std::set<std::string> seeds;
  std::vector<std::string> trackers;

  State state() override { return st; }
  void connections(std::vector<Connection> &out) override { out = conns; }
  std::set<std::string> urlSeeds() override { return seeds; }
  void addUrlSeed(const std::string &url) override { seeds.insert(url); }
  void removeUrlSeed(const std::string &url) override { seeds.erase(url); }
  void addTracker(const std::string &url) override { trackers.push_back(url); }

  void peer(uint64_t rate) { conns.push_back({ConnKind::Peer, "", rate}); }
  void seed(const std::string &url, uint64_t rate)
  {
    // The set keeps a repeated URL once, while conns gains another connection each time.
    seeds.insert(url);
    conns.push_back({ConnKind::UrlSeed, url, rate});
  }
  void ticks(IxdTorrentTicker &p, int n)
  {
    for (int i = 0; i < n; i++)
      p.tick(*this);
  }
};
