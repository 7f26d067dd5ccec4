#pragma once
// Test seam of the downloader's engine floor (tests include it; the launcher and tools use the face).
// The downloader's one BitTorrent session behind our own small types; the engine's headers stay in the
// ixdLt*.cpp files (ixdLt.h gives those files the engine's objects).
#include <cstdint>
#include <memory>
#include <string>

struct IxdSessionConfig
{
  uint16_t listenPortFirst = 27032;
  uint16_t listenPortLast = 27042;
  bool dht = true;
  bool lsd = true;
  bool portMapping = true;  // UPnP and NAT-PMP
  std::string dhtBootstrap; // host:port, empty: none
  bool peerExchange = true;
  bool metadataExchange = true;
  bool trackerExchange = false;
  bool utp = true;
  bool incomingEncryptionRequired = false;
  bool outgoingEncryptionRequired = false;
  int32_t encryptionLevel = 3; // 1 plain text, 2 RC4, 3 either
  bool preferRc4 = false;
  int32_t uploadLimit = 0;   // bytes per second, 0 unlimited
  int32_t downloadLimit = 0; // as the silent limits rule gives it
  int32_t connectionsLimit = 50;
  // Disk I/O back end: pread/pwrite (a full volume is an error 28) or memory-mapped files.
  bool mappedStorage = false;
};

class IxdSession
{
public:
  static constexpr const char *USER_AGENT = "ixload/3.3.11";
  static constexpr const char *PEER_ID_PREFIX = "-ix3311-";
  static constexpr uint32_t ALERT_MASK = 0x20025b;

  explicit IxdSession(const IxdSessionConfig &cfg);
  ~IxdSession();
  IxdSession(const IxdSession &) = delete;
  IxdSession &operator=(const IxdSession &) = delete;

  // Live changes: each reads the session's settings, changes its fields and applies them.
  void setDownloadLimit(int32_t bytes_per_second);
  void setUploadLimit(int32_t bytes_per_second);
  void setLimits(int32_t connections, int32_t download_bytes_per_second);
  void setUtp(bool on);
  void setEncryption(bool outgoing_required, bool incoming_required, int32_t level, bool prefer_rc4);
  void setDht(bool on, const std::string &bootstrap);
  void setLsd(bool on);
  // Before the session goes: trackers get 1 s to answer.
  void shortenTrackerTimeouts();

  // The port the session listens on, 0 while it does not.
  int listenPort();
  // Payload bytes of the whole session.
  void totals(int64_t &downloaded, int64_t &uploaded);

  // Read-back of one setting by the engine's name; false (or empty) for a name the engine lacks.
  bool intSetting(const char *name, int &out);
  bool boolSetting(const char *name, bool &out);
  bool strSetting(const char *name, std::string &out);

  struct Impl;
  Impl &impl() { return *d; }

private:
  std::unique_ptr<Impl> d;
};
