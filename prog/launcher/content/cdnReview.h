#pragma once
// The CDN configuration shown to the script for review from a worker thread, and the answer written back.
#include "ixvane/base/ixSync.h"
#include "launcher/scriptApi/scriptCallbacks.h"

#include <map>
#include <memory>
#include <string>

using CdnConfigMap = std::map<std::string, std::string>;

// What a CDN table callback and its waiting worker share; outlives whichever of the two goes first, so
// the worker giving up and the callback's destruction can meet at any moment.
struct CdnTableShared
{
  IxMutex lock;
  CdnConfigMap *target = nullptr; // the worker's map; written only while not abandoned
  IxEvent done;                   // set when the callback is destroyed, unless abandoned
  bool abandoned = false;
};

// Shows the script a copy of the CDN configuration and writes the returned table back into the worker's
// map; its destruction wakes the worker.
class TableScriptCbOwnerCdnTable : public ScriptCbOwner
{
public:
  TableScriptCbOwnerCdnTable(ScriptClosure &holder, const CdnConfigMap &config, std::shared_ptr<CdnTableShared> shared);
  ~TableScriptCbOwnerCdnTable() override;
  void call(LorrowObject &closure) override;
  // The worker stopped waiting: nothing is written back and the done event is left alone.
  void abandon();

  CdnConfigMap config;
  std::shared_ptr<CdnTableShared> shared;
};

// Worker side of the CDN review: posts the callback for CONFIG unless the script side stops, waits for
// the callback's destruction or the script shutdown, and answers whether the script's answer (if any) is
// in CONFIG. Gives up with "CDN config terminated due to application stop". Takes *HOLDER when it posts.
bool reviewCdnConfigWithScript(ScriptClosure &holder, CdnConfigMap &config);
