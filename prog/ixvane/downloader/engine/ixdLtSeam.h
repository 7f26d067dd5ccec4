#pragma once
// Test seam of the downloader's engine adapter (ixdLt*.cpp): what tests and fuzz targets may reach of it, the
// rest being private. Each part is the real one the downloads use.
#include "ixvane/downloader/engine/ixdLtEngine.h" // for the tests that read the engine's members beside its public reports
#include "ixvane/downloader/engine/ixdSession.h"
#include "ixvane/downloader/engine/ixdTorrentView.h"

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <memory>

// The engine's session behind S (ixdLtSession.cpp).
lt::session &ixdLtSession(IxdSession &s);

// pread/pwrite storage with descriptors kept open and piece hashes on a worker thread (ixdLtDisk.cpp).
lt::disk_io_constructor_type ixdFileDiskIoConstructor();
// Follows the requests of web connections: the engine hands their blocks over by a reference it has
// already freed, which that storage does not read; blocks the engine would misplace or drop are
// dropped here, and a connection the engine waits on for a block it has turned away is closed, so
// the block is asked for again at once (ixdLtDisk.cpp).
std::shared_ptr<lt::plugin> ixdWebRequestsPlugin();

// A torrent plugin whose once-a-second tick drives TICKER over the torrent's own object (network thread,
// ixdLtView.cpp).
std::shared_ptr<lt::torrent_plugin> ixdLtTickerPlugin(const lt::torrent_handle &h, std::shared_ptr<IxdTorrentTicker> ticker);
