// The CDN review: the worker posts the configuration and waits; the script's answer is written back.
#include "launcher/content/cdnReview.h"

#include "engine2/base/debugLog.h"
#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/base/launcherContext.h"

#include <cstdio>
#include <vector>

// Lends a worker's settings map to a script closure and merges the table it returns into that map.
// reviewCdnConfigWithScript posts the callback object and sleeps; call runs the closure on a copy,
// and the destructor sets the event that wakes the worker, even if call never ran. Both sides own
// the shared state, and its lock keeps a late write-back from touching the map once the worker has
// given up.
TableScriptCbOwnerCdnTable::TableScriptCbOwnerCdnTable(ScriptClosure &holder, const CdnConfigMap &config,
  std::shared_ptr<CdnTableShared> shared) :
  ScriptCbOwner(holder),
  config(config), shared(std::move(shared))
{}

TableScriptCbOwnerCdnTable::~TableScriptCbOwnerCdnTable()
{
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  if (!shared->abandoned)
    shared->done.set();
}

void TableScriptCbOwnerCdnTable::abandon()
{
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  shared->abandoned = true;
}

// Booleans become "1" or "0", so true reads back as the number 1. A null, table or other type
// becomes an empty text, which blanks the entry.
static std::string slotText(const LorrowObject &v)
{
  char buf[64];
  switch (v.GetType())
  {
    case OT_BOOL: return v.ToBool() ? "1" : "0";
    case OT_INTEGER: snprintf(buf, sizeof(buf), "%lld", (long long)v.ToInteger()); return buf;
    case OT_FLOAT: snprintf(buf, sizeof(buf), "%g", double(v.ToFloat())); return buf;
    case OT_STRING: return v.ToString() ? v.ToString() : "";
    default: return std::string();
  }
}

void TableScriptCbOwnerCdnTable::call(LorrowObject &closure)
{
  LorrowObject table = LorrowVM::CreateTable();
  for (const auto &kv : config)
    table.SetValue(kv.first.c_str(), kv.second.c_str());
  LorrowObject answer = LorrowFunction(LorrowVM::GetRootTable(), closure).callObjectResult(table);

  // The answer is read before the lock is taken, so the lock is never held over VM work.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (answer.GetType() == OT_TABLE && answer.BeginIteration())
  {
    LorrowObject k, v;
    while (answer.Next(k, v))
      if (k.GetType() == OT_STRING && k.ToString())
        pairs.emplace_back(k.ToString(), slotText(v));
    answer.EndIteration();
  }
  if (!shared)
    return;
  IxMutexLock l(shared->lock);
  // The target is the worker's own map and may be gone after it gave up, so the flag is tested
  // under the same lock that sets it.
  if (shared->abandoned || !shared->target)
    return;
  for (auto &p : pairs)
    (*shared->target)[p.first] = std::move(p.second);
}

bool reviewCdnConfigWithScript(ScriptClosure &holder, CdnConfigMap &config)
{
  if (launcher().script.shutdownEvent.isSet())
    return false;
  auto shared = std::make_shared<CdnTableShared>();
  shared->target = &config;
  postScriptCb(std::make_unique<TableScriptCbOwnerCdnTable>(holder, config, shared));
  IxEvent *events[] = {&shared->done, &launcher().script.shutdownEvent};
  for (;;)
  {
    if (IxEvent::waitAny(events, 2, IxEvent::WAIT_FOREVER_S) < 0)
      continue;
    IxMutexLock l(shared->lock);
    // When both events are set, a finished callback wins and its answer counts, even during
    // shutdown.
    if (shared->done.isSet())
      return true;
    shared->abandoned = true;
    debug("CDN config terminated due to application stop");
    return false;
  }
}
