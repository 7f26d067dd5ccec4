// CDN configuration request, reply reading, script review and hand-over to the downloader. Everything after
// setupCDN runs on the request's thread; the review blocks that thread until the script has answered.
#include "launcher/content/cdnConfig.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/content/cdnReview.h"

#include <climits>
#include <cstdlib>

namespace
{
// Field readers of the reply: a JSON bool is neither a text nor a number here.
std::string textField(const IxParserVal &v)
{
  if (v.isBool())
    return std::string();
  return v.asString();
}

int64_t intField(const IxParserVal &v)
{
  if (v.isBool())
    return 0;
  return v.asInt();
}

// Out-of-range numbers stick at the nearest limit instead of wrapping: 3000000000 becomes
// 2147483647 and -3000000000 becomes -2147483648.
int32_t toInt32(int64_t n) { return n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : int32_t(n); }

// The decimal number at the start of TEXT (white space and a sign allowed), 0 without one.
int64_t leadingNumber(const std::string &text)
{
  const char *p = text.c_str();
  char *end = nullptr;
  // strtoll leaves end at p when it finds no digits, which is how "abc" gives 0 while "250 KB"
  // gives 250. A number too long for 64 bits comes back as the 64-bit limit, which toInt32 then
  // narrows.
  long long n = strtoll(p, &end, 10);
  return end == p ? 0 : n;
}

// The set drops repeats and sorts the texts, so the order of the reply is lost here. Calls add to
// what the set already holds.
void addTexts(std::set<std::string> &to, const IxParserVal &array)
{
  for (const IxParserVal &v : array.arrayItems())
  {
    std::string s = textField(v);
    if (!s.empty())
      to.insert(s);
  }
}

// The pointers borrow the strings of the set, so the result is valid only while that set lives
// unchanged. handOver uses each list at once, while its cfg is still there.
std::vector<const char *> pointers(const std::set<std::string> &texts)
{
  std::vector<const char *> out;
  for (const std::string &s : texts)
    out.push_back(s.c_str());
  return out;
}

// Keeps the rule that a tier is 1 or more: 0 and -3 both become 1, and 4 stays 4.
int32_t seedTier(int64_t tier) { return tier < 1 ? 1 : toInt32(tier); }
} // namespace

CdnConfig readCdnConfig(const IxParserVal &root)
{
  CdnConfig cfg;
  addTexts(cfg.trackers, root.get("trackers"));
  addTexts(cfg.localTrackers, root.get("local_trackers"));
  addTexts(cfg.seedTrackers, root.get("seed_trackers"));
  addTexts(cfg.highSeeds, root.get("high_seeds"));
  addTexts(cfg.forceSeeds, root.get("force_seeds"));
  for (const IxParserVal &s : root.get("seeds").arrayItems())
  {
    std::string u = textField(s.get("url"));
    // A seed without an address is left out entirely. The others keep the order of the reply, and
    // repeats stay, since seeds is a vector and not a set.
    if (!u.empty())
      cfg.seeds.push_back({u, seedTier(intField(s.get("tier"))), intField(s.get("https")) != 0});
  }
  cfg.minSpeed = toInt32(intField(root.get("speed_min")));
  cfg.goodSpeed = toInt32(intField(root.get("speed_good")));
  cfg.hbCheck = toInt32(intField(root.get("hb_check")));
  cfg.silentConn = toInt32(intField(root.get("silent").get("conn")));
  return cfg;
}

// Trackers are numbered from the raw reply and not from the sets in cfg, so the script sees them
// in reply order with repeats and blanks in place: "a", "", "b" become tracker_0, tracker_1
// (blank) and tracker_2. Seeds come from cfg, where unusable ones are already gone.
CdnConfigMap cdnReviewTable(const IxParserVal &root, const std::string &country, const CdnConfig &cfg)
{
  CdnConfigMap table;
  char buf[64];
  table["country"] = country;
  snprintf(buf, sizeof(buf), "%d", cfg.minSpeed);
  table["min_speed"] = buf;
  snprintf(buf, sizeof(buf), "%d", cfg.goodSpeed);
  table["good_speed"] = buf;
  snprintf(buf, sizeof(buf), "%d", cfg.hbCheck);
  table["hb_check"] = buf;
  unsigned n = 0;
  for (const IxParserVal &v : root.get("trackers").arrayItems())
  {
    snprintf(buf, sizeof(buf), "tracker_%u", n++);
    table[buf] = textField(v);
  }
  n = 0;
  for (const IxParserVal &v : root.get("local_trackers").arrayItems())
  {
    snprintf(buf, sizeof(buf), "local_tracker_%u", n++);
    table[buf] = textField(v);
  }
  n = 0;
  for (const CdnWebSeed &s : cfg.seeds)
  {
    snprintf(buf, sizeof(buf), "http_seed_%u_%d", n++, s.tier);
    table[buf] = s.url;
    if (s.https)
    {
      std::string secure = s.url;
      IxUrl::setScheme(secure, "https://");
      // The counter moves on for the secure twin too. A first seed of tier 2 with https gives
      // http_seed_0_2 and http_seed_1_2, and the next seed starts at 2; with the same number the
      // twin would overwrite the plain address.
      snprintf(buf, sizeof(buf), "http_seed_%u_%d", n++, s.tier);
      table[buf] = secure;
    }
  }
  return table;
}

// Seed trackers, high seeds, forced seeds and silentConn are not in the table, so they stay as the
// reply set them.
void applyCdnReviewTable(CdnConfigMap &table, CdnConfig &cfg)
{
  auto speed = [&](const char *key) {
    // Indexing adds a missing key with an empty text, which reads as 0; this is why the table is
    // not const. "-5" also ends as 0.
    int64_t v = leadingNumber(table[key]);
    return v < 0 ? 0 : toInt32(v);
  };
  cfg.minSpeed = speed("min_speed");
  cfg.goodSpeed = speed("good_speed");
  cfg.hbCheck = speed("hb_check");
  // The lists are rebuilt from the table alone, so an entry the script blanked disappears. One it
  // merely left out of its answer is still in the table, because the answer is merged over it.
  cfg.trackers.clear();
  cfg.localTrackers.clear();
  cfg.seeds.clear();
  static const std::string tracker = "tracker_", local = "local_tracker_", seed = "http_seed_";
  // The map walks its keys in text order, so http_seed_10_1 comes before http_seed_2_1 and the
  // seeds are stored in that order.
  for (const auto &[key, value] : table)
  {
    if (value.empty())
      continue;
    if (key.compare(0, tracker.size(), tracker) == 0)
      cfg.trackers.insert(value);
    else if (key.compare(0, local.size(), local) == 0)
      cfg.localTrackers.insert(value);
    else if (key.compare(0, seed.size(), seed) == 0)
    {
      // For http_seed_3_2 the rest "3_2" splits into "3" and "2", giving tier 2. A key such as
      // http_seed_x has no second part and gets tier 1. https is false because a secure twin is an
      // entry of its own.
      std::vector<std::string> parts = IxStr::split(key.substr(seed.size()), '_');
      int32_t tier = parts.size() < 2 ? 1 : seedTier(leadingNumber(parts[1]));
      cfg.seeds.push_back({value, tier, false});
    }
  }
}

namespace
{
class SeedsCb final : public IxpmasterFailbackCb
{
public:
  // A callback that is not a closure, such as null, means that the reply goes to the downloader
  // without a review.
  SeedsCb(const std::string &url, const IxStringMap &fields, const LorrowObject &callback) :
    IxpmasterFailbackCb(url, fields), isClosure(callback.GetType() == OT_CLOSURE), holder(callback)
  {}
  ~SeedsCb() override { holder.reset(); }

  // The parsed reply stays in the json member, where onReply reads it, so this has to run first.
  // Only the presence of "status" is tested here; a reply that reports an error passes and ends in
  // onReply.
  bool isValidReply(const IxBytes &body) override
  {
    json.root.reset();
    if (!json.parse(body))
    {
      debug("Couldn't parse CDN config");
      return false;
    }
    if (!json.root.isDict() || !json.root.hasKey("status"))
    {
      debug("Wrong CDN config");
      return false;
    }
    return true;
  }

  void onFailure(const std::string &, int) override {}

  void onReply(const IxBytes &) override
  {
    if (launcher().script.shutdownEvent.isSet())
      return;
    const IxParserVal &root = json.root;
    std::string status = textField(root.get("status"));
    if (status != "OK")
    {
      debug("CDN config error: %s (%s)", status.c_str(), textField(root.get("error")).c_str());
      return;
    }
    std::string country = textField(root.get("country")), ip = textField(root.get("ip"));
    debug("Our IP %s, country code %s", ip.c_str(), country.c_str());

    CdnConfig cfg = readCdnConfig(root);

    if (isClosure && !review(root, country, cfg))
      return;
    handOver(cfg);
  }

private:
  // The script's look at the configuration; false when the scripts stopped meanwhile.
  bool review(const IxParserVal &root, const std::string &country, CdnConfig &cfg)
  {
    CdnConfigMap table = cdnReviewTable(root, country, cfg);
    // The table is a local of this thread. The callback may write into it only until the review
    // gives up, which the shared abandoned flag enforces.
    if (!reviewCdnConfigWithScript(holder, table))
      return false;
    applyCdnReviewTable(table, cfg);
    return true;
  }

  static void handOver(const CdnConfig &cfg)
  {
    // Without a downloader the configuration goes nowhere and only the speeds are logged.
    IIxvane2Downloader *d = launcher().process.downloader;
    if (d)
    {
      if (!cfg.trackers.empty())
      {
        auto p = pointers(cfg.trackers);
        d->addTrackers(p.data(), uint32_t(p.size()));
      }
      if (!cfg.localTrackers.empty())
      {
        auto p = pointers(cfg.localTrackers);
        d->addLocalTrackers(p.data(), uint32_t(p.size()));
      }
      if (!cfg.seedTrackers.empty())
      {
        auto p = pointers(cfg.seedTrackers);
        d->addSeedTrackers(p.data(), uint32_t(p.size()));
      }
      // The https flag stays here: only a script review turns it into an "https://" seed.
      for (const CdnWebSeed &s : cfg.seeds)
        d->addHttpSeed(s.url.c_str(), s.tier);
      for (const std::string &s : cfg.highSeeds)
        d->addHighbandHttpSeed(s.c_str());
      for (const std::string &s : cfg.forceSeeds)
        d->forceHttpSeed(s.c_str());
      d->setBalancerSpeeds(cfg.minSpeed, cfg.goodSpeed);
      d->setHighbandCheckInterval(uint32_t(cfg.hbCheck));
      d->setSilentLimits(0, cfg.silentConn);
    }
    debug("HTTP seeds balancer speeds: %u min; %u desired", unsigned(cfg.minSpeed), unsigned(cfg.goodSpeed));
  }

  bool isClosure;
  ScriptClosure holder;
  IxJson json;
};
} // namespace

// False without a request when either required text is missing. An empty tag is left out of the
// fields, not sent as an empty one.
bool setupCDN(const char *first, const char *project, const char *tag, const LorrowObject &callback)
{
  if (!first || !*first || !project || !*project)
    return false;
  IxStringMap fields;
  fields["proj"] = project;
  if (tag && *tag)
    fields["tag"] = tag;
  return IxpmasterFailbackCb::start(new SeedsCb(launcher().values.ixpmasterUrl + "/launcher/cdn_conf.php", fields, callback));
}
