// The downloader's own disk I/O under a plain engine session: files sharing pieces, skipped files
// (written only with the bytes of shared pieces), skipped files taken up later, a recheck of what
// was written, and large pieces whose blocks are written together, at page boundaries of a file and
// off them.
#include "tests/ixvane/downloader/download/engineSeeder.h"

#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

using namespace dltest;

namespace
{
// fewer descriptors than files: they turn over
lt::settings_pack smallFilePool()
{
  lt::settings_pack p = loopbackSettings();
  p.set_int(lt::settings_pack::file_pool_size, 4);
  return p;
}

// Bounds a hang only: a sanitized session beside other tests on a loaded machine takes its time.
template <typename F>
bool waitFor(const lt::torrent_handle &h, F pred, int ms = 120000)
{
  return waitUntil([&] { return pred(h.status()); }, ms);
}

// A v1 torrent of FILES (name -> bytes, in that order, no pad files) under DIR/src/game.
std::shared_ptr<lt::torrent_info> makeTorrent(const std::string &dir,
  const std::vector<std::pair<std::string, std::string>> &files, int pieceSize)
{
  lt::file_storage fs;
  for (auto &[name, bytes] : files)
  {
    EXPECT_TRUE(ixdtest::writeFile(dir + "/src/game/" + name, bytes));
    fs.add_file("game/" + name, int64_t(bytes.size()));
  }
  lt::create_torrent ct(fs, pieceSize, lt::create_torrent::v1_only);
  lt::error_code ec;
  lt::set_piece_hashes(ct, dir + "/src", ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  return std::make_shared<lt::torrent_info>(buf.data(), int(buf.size()));
}
// Serves TI from SRC in seed mode; false when the session does not come up listening.
bool startSeeding(lt::session &seeder, const std::shared_ptr<lt::torrent_info> &ti, const std::string &src)
{
  lt::add_torrent_params sp;
  sp.ti = ti;
  sp.save_path = src;
  sp.flags = lt::torrent_flags::seed_mode;
  seeder.add_torrent(std::move(sp));
  return waitUntil([&] { return seeder.listen_port() != 0; }, 120000);
}
} // namespace

TEST(FileDiskIo, SharedPiecesSkippedFilesAndRecheck)
{
  testutil::TempFolder dir{"sk_fdio"};
  std::map<std::string, std::string> files;
  lt::file_storage fs;
  for (uint32_t i = 0; i < 12; i++)
  {
    std::string name = "f" + std::to_string(i) + ".bin";
    files[name] = content(3000 + 3331 * i, 200 + i);
    ASSERT_TRUE(ixdtest::writeFile(dir / ("src/game/" + name), files[name]));
    fs.add_file("game/" + name, int64_t(files[name].size()));
  }
  // No pad files: neighbours share pieces.
  lt::create_torrent ct(fs, 16384, lt::create_torrent::v1_only);
  lt::error_code ec;
  lt::set_piece_hashes(ct, dir / "src", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), ct.generate());
  auto ti = std::make_shared<lt::torrent_info>(buf.data(), int(buf.size()));

  lt::session seeder(loopbackSettings());
  ASSERT_TRUE(startSeeding(seeder, ti, dir / "src"));

  lt::session_params params(smallFilePool());
  params.disk_io_constructor = ixdFileDiskIoConstructor();
  lt::session ses(std::move(params));
  lt::add_torrent_params ap;
  ap.ti = ti;
  ap.save_path = dir / "dst";
  const std::set<std::string> skipped = {"f3.bin", "f7.bin"};
  for (lt::file_index_t i : ti->files().file_range())
    ap.file_priorities.push_back(skipped.count(ti->files().file_name(i).to_string()) ? lt::dont_download : lt::default_priority);
  lt::torrent_handle h = ses.add_torrent(std::move(ap));
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.listen_port()));

  ASSERT_TRUE(waitFor(h, [](const lt::torrent_status &s) { return s.is_finished; }));
  for (auto &[name, bytes] : files)
  {
    std::string path = dir / ("dst/game/" + name);
    std::string got;
    if (skipped.count(name))
    {
      // Bytes of shared pieces may reach a skipped file (as with the engine's pread/pwrite storage),
      // never other bytes.
      if (!ixdtest::readFile(path, got))
        continue;
      EXPECT_LE(got.size(), bytes.size()) << name;
      for (size_t k = 0; k < got.size() && k < bytes.size(); k++)
        if (got[k] != bytes[k] && got[k] != 0)
        {
          ADD_FAILURE() << name << " byte " << k;
          break;
        }
    }
    else
      EXPECT_TRUE(ixdtest::readFile(path, got) && got == bytes) << name;
  }

  // Taken up later: the part file's bytes move into it and only the rest is fetched.
  h.file_priority(lt::file_index_t(3), lt::default_priority);
  h.file_priority(lt::file_index_t(7), lt::default_priority);
  ASSERT_TRUE(waitFor(h, [](const lt::torrent_status &s) { return s.is_seeding; }));
  h.flush_cache();
  EXPECT_TRUE(waitUntil(
    [&] {
      for (auto &[name, bytes] : files)
      {
        std::string got;
        if (!ixdtest::readFile(dir / ("dst/game/" + name), got) || got != bytes)
          return false;
      }
      return true;
    },
    120000));

  h.force_recheck();
  ASSERT_TRUE(
    waitFor(h, [](const lt::torrent_status &s) { return s.state != lt::torrent_status::checking_files && s.is_seeding; }));
  EXPECT_EQ(h.status().num_pieces, ti->num_pieces());
}

// Pieces of 256 KiB from a seeder that sends as fast as it can: the blocks of a file reach the disk
// in large writes, past the page cache where the file's offsets fall on pages (the first two files)
// and through it where they do not (the third starts mid-page), with blocks that span two files
// and short tails between; every byte lands where it belongs, and a recheck finds every piece.
TEST(FileDiskIo, LargePiecesOnAndOffPageBoundaries)
{
  testutil::TempFolder dir{"sk_fdio_large"};
  const std::vector<std::pair<std::string, std::string>> files = {
    {"a.bin", content(3 << 20, 11)},
    {"b.bin", content((2 << 20) + 3 * 4096 + 5, 12)},
    {"c.bin", content((1 << 20) + 777, 13)},
    {"d.bin", content(700 * 1024, 14)},
  };
  auto ti = makeTorrent(dir.path, files, 256 * 1024);

  lt::session seeder(loopbackSettings());
  ASSERT_TRUE(startSeeding(seeder, ti, dir / "src"));

  lt::session_params params(loopbackSettings());
  params.disk_io_constructor = ixdFileDiskIoConstructor();
  lt::session ses(std::move(params));
  lt::add_torrent_params ap;
  ap.ti = ti;
  ap.save_path = dir / "dst";
  lt::torrent_handle h = ses.add_torrent(std::move(ap));
  h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder.listen_port()));

  ASSERT_TRUE(waitFor(h, [](const lt::torrent_status &s) { return s.is_seeding; }));
  for (auto &[name, bytes] : files)
  {
    std::string got;
    EXPECT_TRUE(ixdtest::readFile(dir / ("dst/game/" + name), got) && got == bytes) << name;
  }
  h.force_recheck();
  ASSERT_TRUE(
    waitFor(h, [](const lt::torrent_status &s) { return s.state != lt::torrent_status::checking_files && s.is_seeding; }));
  EXPECT_EQ(h.status().num_pieces, ti->num_pieces());
}
