// The action table's slots of the actions that need no BitTorrent engine.
#include "ixvane/downloader/actions/ixdCheckActions.h"

#include "ixvane/downloader/actions/ixdPurify.h"

namespace
{
IxdProject::Action *newPurifyKeeping(IxdProject *project, const IxStringSetNoCase &keep)
{
  return new IxdProject::Purify(project, keep);
}

IxdProject::Action *newPurifyMasks(IxdProject *project, const IxStringSet &masks, const IxStringSet &ignore)
{
  return new IxdProject::Purify(project, masks, ignore);
}
} // namespace

void ixdFillCheckActions(IxdActionFactories &table)
{
  table.fastCheck = newFastCheckAction;
  table.compare = newCompareAction;
  table.purifyKeeping = newPurifyKeeping;
  table.purifyMasks = newPurifyMasks;
}
