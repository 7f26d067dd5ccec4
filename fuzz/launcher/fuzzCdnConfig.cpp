// CDN configuration replies as the package master could send them: read as the launcher reads
// them, then offered to a review that changes nothing. What is read holds no empty text and no
// seed tier below 1; the unchanged review gives back the same trackers, local trackers and seeds
// (an https seed as its plain and its "https://" form) and the speeds, none below 0.
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixUrl.h"
#include "launcher/content/cdnConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
[[noreturn]] void fail(const char *what)
{
  fprintf(stderr, "CDN CONFIG CHECK FAILED: %s\n", what);
  abort();
}

using SeedList = std::vector<std::pair<std::string, int32_t>>;

SeedList sorted(SeedList s)
{
  std::sort(s.begin(), s.end());
  return s;
}

void checkTexts(const std::set<std::string> &texts)
{
  for (const std::string &t : texts)
    if (t.empty())
      fail("an empty text was read");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  IxJson json;
  if (!json.parse(IxBytes(data, data + size)) || !json.root.isDict())
    return 0;
  const IxParserVal &root = json.root;
  CdnConfig cfg = readCdnConfig(root);
  for (const auto *texts : {&cfg.trackers, &cfg.localTrackers, &cfg.seedTrackers, &cfg.highSeeds, &cfg.forceSeeds})
    checkTexts(*texts);
  SeedList offered;
  for (const CdnWebSeed &s : cfg.seeds)
  {
    if (s.url.empty() || s.tier < 1)
      fail("a seed without an address or with a tier below 1 was read");
    offered.emplace_back(s.url, s.tier);
    if (s.https)
    {
      std::string secure = s.url;
      IxUrl::setScheme(secure, "https://");
      offered.emplace_back(secure, s.tier);
    }
  }

  CdnConfigMap table = cdnReviewTable(root, "xx", cfg);
  if (table["country"] != "xx")
    fail("the review table lost the country");
  CdnConfig after = cfg;
  applyCdnReviewTable(table, after);
  if (after.trackers != cfg.trackers || after.localTrackers != cfg.localTrackers)
    fail("an unchanged review changed the trackers");
  if (after.seedTrackers != cfg.seedTrackers || after.highSeeds != cfg.highSeeds || after.forceSeeds != cfg.forceSeeds)
    fail("an unchanged review changed what it does not offer");
  SeedList back;
  for (const CdnWebSeed &s : after.seeds)
  {
    if (s.https)
      fail("a reviewed seed kept its https flag");
    back.emplace_back(s.url, s.tier);
  }
  // An https seed already in its "https://" form is offered, and comes back, twice.
  if (sorted(back) != sorted(offered))
    fail("an unchanged review changed the seeds");
  auto atLeast0 = [](int32_t v) { return v < 0 ? 0 : v; };
  if (after.minSpeed != atLeast0(cfg.minSpeed) || after.goodSpeed != atLeast0(cfg.goodSpeed) ||
      after.hbCheck != atLeast0(cfg.hbCheck) || after.silentConn != cfg.silentConn)
    fail("an unchanged review changed the speeds");
  return 0;
}
