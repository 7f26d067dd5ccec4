#pragma once
// The content-distribution configuration of a project: one package master request, an optional review by
// a script callback, then trackers, web seeds and balancer speeds handed to the downloader.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixParserVal.h"
#include "launcher/content/cdnReview.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// FIRST must not be empty and takes no further part. True when the request was sent.
bool setupCDN(const char *first, const char *project, const char *tag, const LorrowObject &callback);

struct CdnWebSeed
{
  std::string url;
  int32_t tier; // 1 or more
  bool https;   // also offered to the review as an "https://" seed
};

struct CdnConfig
{
  std::set<std::string> trackers, localTrackers, seedTrackers, highSeeds, forceSeeds; // no empty text
  std::vector<CdnWebSeed> seeds;
  int32_t minSpeed = 0, goodSpeed = 0, hbCheck = 0, silentConn = 0;
};

// What the root of a reply configures (its status is the caller's to check).
CdnConfig readCdnConfig(const IxParserVal &root);
// The table a script reviews: country, speeds, the reply's trackers and local trackers, and the seeds.
CdnConfigMap cdnReviewTable(const IxParserVal &root, const std::string &country, const CdnConfig &cfg);
// CFG as the reviewed TABLE leaves it: speeds (none below 0), trackers, local trackers and seeds.
void applyCdnReviewTable(CdnConfigMap &table, CdnConfig &cfg);
