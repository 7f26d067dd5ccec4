// The real torrent view under a ticker plugin on a seeding torrent of the loader's session.
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using namespace ixdtest;

namespace
{
// Checks that a ticker plugged into a live libtorrent torrent gets a working view of it. The test
// builds a torrent from local data, adds it to the loader's session and polls until the ticker has
// recorded a seeding state and the URL seed it added itself. The ticking thread and the test
// thread share the recorded fields, so both take the mutex.
struct RecordingTicker : IxdTorrentTicker
{
  std::mutex m;
  std::vector<IxdTorrentView::State> states;
  std::set<std::string> seeds;
  bool added = false;
  void tick(IxdTorrentView &t) override
  {
    std::lock_guard<std::mutex> l(m);
    states.push_back(t.state());
    std::vector<IxdTorrentView::Connection> c;
    t.connections(c);
    if (!added)
    {
      t.addUrlSeed("http://127.0.0.1:9/seed/");
      added = true;
    }
    seeds = t.urlSeeds();
  }
};
} // namespace

TEST(IxdLtView, TickerSeesTheTorrent)
{
  TempFolder tmp;
  writeFile(tmp / "data/file.bin", std::string(40000, 'x'));
  lt::file_storage fs;
  // add_files gets the data folder itself and set_piece_hashes its parent, because the torrent's
  // paths begin with "data/". The same parent is the save path below, so the content is found
  // already complete.
  lt::add_files(fs, tmp / "data");
  lt::create_torrent ct(fs, 16384);
  lt::set_piece_hashes(ct, tmp.path);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());

  IxdLoader::Options o;
  o.registryRoot = tmp / "reg";
  o.portMapping = false;
  o.dhtBootstrap = "";
  IxdLoader *loader = IxdLoader::create(o);
  loader->setDht(false);
  loader->setLsd(false);
  lt::session &ses = ixdLtSession(loader->getSession());
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(buf.data(), int(buf.size()));
  p.save_path = tmp.path;
  lt::torrent_handle h = ses.add_torrent(p);
  auto ticker = std::make_shared<RecordingTicker>();
  h.add_extension([ticker](const lt::torrent_handle &th, lt::client_data_t) { return ixdLtTickerPlugin(th, ticker); });

  bool seeding = false;
  // Polls for at most 300 * 0.1 = 30 seconds and leaves early once both conditions hold.
  for (int i = 0; i < 300 && !seeding; i++)
  {
    usleep(100000);
    std::lock_guard<std::mutex> l(ticker->m);
    seeding = !ticker->states.empty() && ticker->states.back() == IxdTorrentView::State::Seeding &&
              ticker->seeds.count("http://127.0.0.1:9/seed/");
  }
  EXPECT_TRUE(seeding);
  ses.remove_torrent(h);
  loader->release();
}
