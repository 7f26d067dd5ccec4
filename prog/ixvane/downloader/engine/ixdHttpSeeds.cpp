// HTTP-seed registry. A handed-out URL belongs to a seed when it is the base URL or continues it after a "/",
// so one base never claims another whose host name merely extends it.
#include "ixvane/downloader/engine/ixdHttpSeeds.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixUrl.h"

#include <climits>
#include <cstdlib>

// Keeps the base URLs of web seeds in a list that only grows, so an index identifies a seed for
// good in both tiers and taken. take() picks a free index of a tier, marks it taken and returns
// the URL extended by project and version; release() and demote() find the seed again from such a
// URL through this prefix test. The mutex is recursive because public methods call one another
// while holding it, and the private helpers expect it to be held.
bool IxdHttpSeeds::belongs(const std::string &url, uint32_t index) const
{
  const std::string &base = urls[index];
  if (url.size() < base.size() || url.compare(0, base.size(), base) != 0)
    return false;
  if (url.size() == base.size())
    return true;
  // The URL is longer than the base here, so the index is valid. Base "host" accepts "host/p" but
  // not "host2/p".
  return (!base.empty() && base.back() == '/') || url[base.size()] == '/';
}

void IxdHttpSeeds::add(const std::string &base_url, int32_t tier)
{
  if (base_url.empty())
    return;
  std::lock_guard<std::recursive_mutex> l(lock);
  std::string url = base_url;
  if (url.find(':') == std::string::npos) // no scheme
    IxUrl::setScheme(url, "http");
  // The list size stands for "not found" and is also the index a new URL gets from push_back.
  uint32_t index = uint32_t(urls.size());
  for (uint32_t i = 0; i < urls.size(); i++)
    if (urls[i] == url)
    {
      index = i;
      break;
    }
  // A known URL leaves its old tier before it joins the new one and keeps its index.
  if (index == urls.size())
    urls.push_back(url);
  else
    for (auto &t : tiers)
      t.second.erase(index);
  tiers[tier].insert(index);
  if (tier > maxTierValue)
    maxTierValue = tier;
}

int IxdHttpSeeds::pickFree(int32_t tier)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  auto t = tiers.find(tier);
  if (t == tiers.end())
    return -1;
  auto k = taken.find(tier);
  if (k != taken.end() && k->second.size() == t->second.size())
    return -1;
  std::vector<uint32_t> free;
  for (uint32_t i : t->second)
    if (k == taken.end() || !k->second.count(i))
      free.push_back(i);
  if (free.empty())
    return -1;
  return int(free[size_t(rand()) % free.size()]);
}

std::string IxdHttpSeeds::take(int32_t tier, const std::string &project, const std::string &version)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  int i = pickFree(tier);
  if (i < 0)
    return std::string();
  // Pick and mark happen under one lock, so two threads can't be given the same free seed.
  taken[tier].insert(uint32_t(i));
  std::string url = urls[i];
  IxUrl::appendPath(url, project);
  IxUrl::appendPath(url, version);
  return url;
}

std::string IxdHttpSeeds::takeCasual(const std::string &project, const std::string &version)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // The map runs in ascending order, so forced seeds (-1) are tried first, then tier 1 and up. An
  // empty result moves on to the next tier.
  for (auto &t : tiers)
  {
    if (t.first == TIER_HIGHBAND)
      continue;
    std::string url = take(t.first, project, version);
    if (!url.empty())
      return url;
  }
  return std::string();
}

bool IxdHttpSeeds::isHighband(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  auto t = tiers.find(TIER_HIGHBAND);
  if (t == tiers.end())
    return false;
  for (uint32_t i : t->second)
    if (belongs(url, i))
      return true;
  return false;
}

int IxdHttpSeeds::releaseLocked(const std::string &url)
{
  for (uint32_t i = 0; i < urls.size(); i++)
  {
    if (!belongs(url, i))
      continue;
    for (auto &k : taken)
      if (k.second.erase(i))
        break;
    // The index is returned even if the seed was not marked taken; -1 is left for URLs that no
    // base matches.
    return int(i);
  }
  return -1;
}

int IxdHttpSeeds::release(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return releaseLocked(url);
}

void IxdHttpSeeds::demote(const std::string &url)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  // The seed is freed before its tier is looked at, so a highband seed is released as well, though
  // it stays in its tier.
  int i = releaseLocked(url);
  if (i < 0)
  {
    IxLog::printf("Unknown HTTP seed %s", url.c_str());
    return;
  }
  for (auto &t : tiers)
  {
    if (!t.second.count(uint32_t(i)))
      continue;
    if (t.first == TIER_HIGHBAND)
    {
      IxLog::printf("Error: try to reall highband seed %s", url.c_str());
      return;
    }
    // a forced seed must never land in the highband tier
    int32_t target = t.first == TIER_FORCED ? maxTierValue + 1 : t.first + maxTierValue;
    // With a highest tier of 3, a seed in tier 1 goes to 4 and a forced one also to 4. The return
    // matters: the loop could otherwise meet the seed again in its new tier and demote it twice.
    moveToTier(uint32_t(i), target);
    return;
  }
}

void IxdHttpSeeds::moveToTier(uint32_t index, int32_t tier)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  for (auto &t : tiers)
  {
    if (!t.second.count(index))
      continue;
    if (t.first == tier)
      return;
    t.second.erase(index);
    break;
  }
  tiers[tier].insert(index);
}

int32_t IxdHttpSeeds::maxTier()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return maxTierValue;
}

int32_t IxdHttpSeeds::tierOf(const std::string &base_url)
{
  std::lock_guard<std::recursive_mutex> l(lock);
  for (uint32_t i = 0; i < urls.size(); i++)
    if (urls[i] == base_url)
      for (auto &t : tiers)
        if (t.second.count(i))
          return t.first;
  // -1 could not signal failure here, since it is the forced tier.
  return INT32_MIN;
}

std::vector<std::string> IxdHttpSeeds::urlList()
{
  std::lock_guard<std::recursive_mutex> l(lock);
  return urls;
}
