#pragma once
// Test seam of the downloader's engine floor (tests include it; the launcher and tools use the face).
// What the torrent plugins see of their torrent. The real view reads the BitTorrent engine's torrent object
// on its network thread and never blocks; tests drive the plugins through a fake one.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class IxdTorrentView
{
public:
  enum class State
  {
    Other, // checking, allocating, metadata...
    Downloading,
    Seeding, // finished or seeding
  };
  enum class ConnKind
  {
    Peer,
    UrlSeed,
    HttpSeed,
  };
  struct Connection
  {
    ConnKind kind = ConnKind::Peer;
    std::string seedUrl;      // the web seed's URL for UrlSeed and HttpSeed connections
    uint64_t payloadRate = 0; // payload download rate, bytes per second
  };

  virtual State state() = 0;
  virtual void connections(std::vector<Connection> &out) = 0;
  // The torrent's current URL seeds.
  virtual std::set<std::string> urlSeeds() = 0;
  virtual void addUrlSeed(const std::string &url) = 0;
  virtual void removeUrlSeed(const std::string &url) = 0;
  virtual void addTracker(const std::string &url) = 0;

protected:
  ~IxdTorrentView() = default;
};

// A plugin's once-a-second hook, called by the session adapter on the network thread.
class IxdTorrentTicker
{
public:
  virtual ~IxdTorrentTicker() = default;
  virtual void tick(IxdTorrentView &torrent) = 0;
};
