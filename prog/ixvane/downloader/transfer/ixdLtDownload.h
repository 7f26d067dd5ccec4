#pragma once
// Private to the downloader's ixdLt*.cpp files: a download's engine objects.
#include "ixvane/downloader/transfer/ixdDownload.h"
#include "ixvane/downloader/engine/ixdLt.h"
#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"
#include "ixvane/downloader/engine/ixdLtAlerts.h"
#include "ixvane/downloader/actions/ixdResume.h"

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <memory>
#include <string>

struct IxdProject::Download::Torrent
{
  std::shared_ptr<lt::torrent_info> info;
  lt::file_storage layout;
  IxdLayoutIndex index; // of layout
  lt::torrent_handle handle;
  std::shared_ptr<IxdAlertQueue> alerts = std::make_shared<IxdAlertQueue>();
  IxdAlertRouter *router = nullptr;                                                   // set while enrolled
  std::string hash;                                                                   // v1 info-hash bytes
  std::shared_ptr<IxdWebSeedFaults> webFaults = std::make_shared<IxdWebSeedFaults>(); // replies that cannot be right
  std::shared_ptr<IxdForcedPeers> forcedPeers = std::make_shared<IxdForcedPeers>();
};
