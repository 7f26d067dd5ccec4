/*
 * Stands in for a downloader so that a test can check which settings were pushed to it, with which
 * arguments and in what order. Each setter turns its arguments into text through the private
 * helpers and hands one finished line to add(), which appends it under the mutex. A test reads the
 * lines back with calls() and can drop earlier ones with clear() before the step it checks.
 * Nothing is downloaded, and release(), getStats() and openProject() leave no line.
 */
#pragma once
// A downloader root that records the calls of its setters as "name(args)" lines, from any thread.
#include "ixvane/downloader/ixvane2Downloader.h"

#include <mutex>
#include <string>
#include <vector>

namespace launcher_test
{
class RecordingDownloader : public IIxvane2Downloader
{
public:
  // Returns a copy made while the lock is held, so the caller can walk it while other threads go
  // on recording.
  std::vector<std::string> calls()
  {
    std::lock_guard<std::mutex> l(m);
    return log;
  }
  void clear()
  {
    std::lock_guard<std::mutex> l(m);
    log.clear();
  }

  // Frees nothing: the object's lifetime stays with whoever created it, and the recorded lines can
  // still be read after a release.
  void release() override {}
  // Reports failure and leaves the caller's struct unwritten.
  bool getStats(IxdDownloadStats *) override { return false; }
  void enableStatsd(const char *p) override { add("enableStatsd(" + text(p) + ")"); }
  void addHttpSeed(const char *url, int tier) override { add("addHttpSeed(" + text(url) + "," + std::to_string(tier) + ")"); }
  void addHighbandHttpSeed(const char *url) override { add("addHighbandHttpSeed(" + text(url) + ")"); }
  void forceHttpSeed(const char *url) override { add("forceHttpSeed(" + text(url) + ")"); }
  void setListenPorts(uint16_t a, uint16_t b) override { add("setListenPorts(" + std::to_string(a) + "," + std::to_string(b) + ")"); }
  void addTrackers(const char *const *u, uint32_t n) override { add("addTrackers(" + list(u, n) + ")"); }
  void addLocalTrackers(const char *const *u, uint32_t n) override { add("addLocalTrackers(" + list(u, n) + ")"); }
  void addSeedTrackers(const char *const *u, uint32_t n) override { add("addSeedTrackers(" + list(u, n) + ")"); }
  void setBalancerSpeeds(int32_t a, int32_t b) override { add("setBalancerSpeeds(" + std::to_string(a) + "," + std::to_string(b) + ")"); }
  void setForeignCdnTimeout(int32_t s) override { add("setForeignCdnTimeout(" + std::to_string(s) + ")"); }
  void setHighbandCheckInterval(uint32_t s) override { add("setHighbandCheckInterval(" + std::to_string(s) + ")"); }
  void setSilentMode(bool on) override { add("setSilentMode(" + flag(on) + ")"); }
  void setSilentLimits(int32_t a, int32_t b) override { add("setSilentLimits(" + std::to_string(a) + "," + std::to_string(b) + ")"); }
  void forceAddPeer(const char *h, int p) override { add("forceAddPeer(" + text(h) + "," + std::to_string(p) + ")"); }
  void setDht(bool on) override { add("setDht(" + flag(on) + ")"); }
  void setLsd(bool on) override { add("setLsd(" + flag(on) + ")"); }
  void setPeerExchange(bool on) override { add("setPeerExchange(" + flag(on) + ")"); }
  void setMetadataExchange(bool on) override { add("setMetadataExchange(" + flag(on) + ")"); }
  void setTrackerExchange(bool on) override { add("setTrackerExchange(" + flag(on) + ")"); }
  void setUtp(bool on) override { add("setUtp(" + flag(on) + ")"); }
  void setIncomingEncryption(bool on) override { add("setIncomingEncryption(" + flag(on) + ")"); }
  void setOutgoingEncryption(bool on) override { add("setOutgoingEncryption(" + flag(on) + ")"); }
  void setEncryptionLevel(int32_t l) override { add("setEncryptionLevel(" + std::to_string(l) + ")"); }
  void setPreferRc4(bool on) override { add("setPreferRc4(" + flag(on) + ")"); }
  void setDownloadLimit(uint32_t b) override { add("setDownloadLimit(" + std::to_string(b) + ")"); }
  void setUploadLimit(uint32_t b) override { add("setUploadLimit(" + std::to_string(b) + ")"); }
  // Always yields null and ignores the callback object, so code under test gets no project to work
  // with.
  IIxvane2DownloaderProject *openProject(const char *, const char *, IIxvane2DownloaderProjectCB *) override { return nullptr; }

private:
  // Building a std::string from a null pointer is undefined, so null gets a visible marker of its
  // own, distinct from an empty string.
  static std::string text(const char *s) { return s ? s : "<null>"; }
  static std::string flag(bool on) { return on ? "true" : "false"; }
  static std::string list(const char *const *u, uint32_t n)
  {
    std::string s;
    // Entries are joined by bare commas: "a" and "b" give "a,b". With n at 0 the array is never
    // read, and addTrackers records "addTrackers()".
    for (uint32_t i = 0; i < n; i++)
      s += (i ? "," : "") + text(u[i]);
    return s;
  }
  void add(const std::string &line)
  {
    // The line is already built, so the lock covers just the append; lines from several threads
    // stand in the order they took the lock.
    std::lock_guard<std::mutex> l(m);
    log.push_back(line);
  }
  std::mutex m;
  std::vector<std::string> log;
};
} // namespace launcher_test
