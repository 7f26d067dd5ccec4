// The face fills the table: the project floor below it knows the actions only through their slots.
#include "ixvane/downloader/ixdDownloader.h"

#include "ixvane/downloader/actions/ixdCheckActions.h"
#include "ixvane/downloader/transfer/ixdTransferActions.h"

void ixdInstallActions()
{
  ixdFillCheckActions(ixdActionFactories);
  ixdFillTransferActions(ixdActionFactories);
}
