#pragma once
// The downloader root: owns the one BitTorrent session, the HTTP-seed registry, the shared installations
// registry, the tracker lists, the forced peers, every network setting and the open projects.
// Setters store values and, once the session exists, apply them at once.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/engine/ixdHttpSeeds.h"
#include "ixvane/downloader/engine/ixdPeerBalancer.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/downloader/package/ixdStorage.h"
#include "ixvane/downloader/ixvane2Downloader.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class IxdSession;
class IxdStatsPlugin;

// The DHT bootstrap router the loader adds by default (a public BitTorrent router).
extern const char *const IXD_DEFAULT_DHT_BOOTSTRAP;

class IxdLoader final : public IIxvane2Downloader
{
public:
  // Injection points; the defaults are the production values.
  struct Options
  {
    std::string registryRoot;                             // empty: home / "My Games" / "Morvane" / "downloads"
    bool portMapping = true;                              // UPnP and NAT-PMP
    std::string dhtBootstrap = IXD_DEFAULT_DHT_BOOTSTRAP; // host:port; empty adds none
    bool mappedStorage = false;                           // memory-mapped disk I/O instead of pread/pwrite
    uint32_t noSourceLimitS = 60;                         // seconds a download may go without a usable source before it says so
  };

  static IxdLoader *create();
  static IxdLoader *create(const Options &options);

  // ---- IIxvane2Downloader
  void release() override;
  bool getStats(IxdDownloadStats *stats) override;
  void enableStatsd(const char *prefix) override;
  void addHttpSeed(const char *url, int tier) override;
  void addHighbandHttpSeed(const char *url) override;
  void forceHttpSeed(const char *url) override;
  void setListenPorts(uint16_t first, uint16_t last) override;
  void addTrackers(const char *const *urls, uint32_t count) override;
  void addLocalTrackers(const char *const *urls, uint32_t count) override;
  void addSeedTrackers(const char *const *urls, uint32_t count) override;
  void setBalancerSpeeds(int32_t minimal, int32_t desired) override;
  void setForeignCdnTimeout(int32_t seconds) override;
  void setHighbandCheckInterval(uint32_t seconds) override;
  void setSilentMode(bool on) override;
  void setSilentLimits(int32_t rateLimit, int32_t connectionLimit) override;
  void forceAddPeer(const char *host, int port) override;
  void setDht(bool on) override;
  void setLsd(bool on) override;
  void setPeerExchange(bool on) override;
  void setMetadataExchange(bool on) override;
  void setTrackerExchange(bool on) override;
  void setUtp(bool on) override;
  void setIncomingEncryption(bool required) override;
  void setOutgoingEncryption(bool required) override;
  void setEncryptionLevel(int32_t level) override;
  void setPreferRc4(bool on) override;
  void setDownloadLimit(uint32_t bytesPerSecond) override;
  void setUploadLimit(uint32_t bytesPerSecond) override;
  IIxvane2DownloaderProject *openProject(const char *name, const char *folder, IIxvane2DownloaderProjectCB *cb) override;

  // ---- for the actions (any thread)
  // The session, created and configured on first use; never fails.
  IxdSession &getSession();
  bool hasSession();
  // The port the session listens on, 0 without a session.
  int listenPort();
  IxdHttpSeeds &httpSeeds() { return seeds; }
  IxdStorage &storage() { return *sharedStorage; }
  int32_t downloadLimit();
  int32_t uploadLimit();
  std::string statsdPrefix();
  std::set<std::string> trackers();
  std::set<std::string> localTrackers();
  std::set<std::string> seedTrackers();
  IxdPeerEndpointSet forcedPeers();
  uint32_t noSourceLimitS() const { return opts.noSourceLimitS; }
  // Settings of a new peer balancer, from the values stored now.
  IxdBalancerSettings balancerSettings();

  // ---- read-back of stored values (tests, diagnostics)
  bool silentMode();
  int32_t highbandCheckInterval();
  int32_t foreignCdnTimeout();
  bool trackerExchange();

private:
  explicit IxdLoader(const Options &options);
  ~IxdLoader();

  struct ProjectKey
  {
    std::string name;
    IxPath folder;
    bool operator<(const ProjectKey &o) const;
  };

  Options opts;
  std::map<ProjectKey, IxdProject *> projects;
  IxMutex lock;
  std::unique_ptr<IxdSession> session;
  IxdPeerEndpointSet peers;
  std::set<std::string> trackerSet, localTrackerSet, seedTrackerSet;
  uint32_t startTime;
  IxdHttpSeeds seeds;
  std::unique_ptr<IxdStorage> sharedStorage;

  uint16_t listenPortFirst = 27032, listenPortLast = 27042;
  bool dht = true, lsd = true, peerExchange = true, trackerExchangeOn = false, metadataExchange = true, utp = true;
  bool incomingEncryptionRequired = false, outgoingEncryptionRequired = false;
  int32_t encryptionLevel = 3;
  bool preferRc4 = false;
  int32_t balancerMinSpeed = 0, balancerDesiredSpeed = 0;
  int32_t foreignCdnTimeoutS = 300;
  int32_t highbandCheckIntervalS = 60;
  int32_t downloadLimitBps = 0, uploadLimitBps = 0;
  std::string statsdPrefixText;
  bool silent = false;
  int32_t silentRateLimit = 0, silentConnectionsLimit = 50;

  // (connections, download limit) by the silent limits rule
  void silentRule(int32_t &connections, int32_t &download);
  void applyEncryption();
};
