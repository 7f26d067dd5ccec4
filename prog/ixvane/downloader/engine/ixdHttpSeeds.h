#pragma once
// Test seam of the downloader's engine floor (tests include it; the launcher and tools use the face).
// The downloader-wide registry of HTTP web seeds: tiers of base URLs, handed out one download at a time.
// Every operation takes the registry's mutex: the host, action and network threads all use it.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IxdHttpSeeds
{
public:
  static constexpr int32_t TIER_FORCED = -1;
  static constexpr int32_t TIER_HIGHBAND = 0;

  void add(const std::string &base_url, int32_t tier);
  void addCasual(const std::string &base_url, int32_t tier) { add(base_url, tier <= 0 ? 1 : tier); }
  void addHighband(const std::string &base_url) { add(base_url, TIER_HIGHBAND); }

  // A random free seed index of the tier, or -1.
  int pickFree(int32_t tier);
  // The seed URL with the project and version appended, or "".
  std::string take(int32_t tier, const std::string &project, const std::string &version);
  std::string takeCasual(const std::string &project, const std::string &version);
  std::string takeHighband(const std::string &project, const std::string &version)
  {
    return take(TIER_HIGHBAND, project, version);
  }
  bool isHighband(const std::string &url);
  // The seed's index (free again), or -1 for an unknown URL.
  int release(const std::string &url);
  void demote(const std::string &url);
  void moveToTier(uint32_t index, int32_t tier);

  // Read-back for tests and diagnostics.
  int32_t maxTier();
  // Tier of the seed with this base URL (as stored), or INT32_MIN.
  int32_t tierOf(const std::string &base_url);
  std::vector<std::string> urlList();

private:
  std::recursive_mutex lock;
  std::vector<std::string> urls;
  std::map<int32_t, std::set<uint32_t>> tiers;
  std::map<int32_t, std::set<uint32_t>> taken;
  int32_t maxTierValue = 0;

  int releaseLocked(const std::string &url);
  bool belongs(const std::string &url, uint32_t index) const;
};
