// The action table's slots of the actions that run a torrent.
#include "ixvane/downloader/transfer/ixdTransferActions.h"

void ixdFillTransferActions(IxdActionFactories &table)
{
  table.download = newDownloadAction;
  table.update = newUpdateAction;
  table.seed = newSeedAction;
  table.uninstall = newUninstallAction;
}
