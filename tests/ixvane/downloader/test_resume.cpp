// Resume data the downloader builds, and layout file to package entry mapping.
#include "ixvane/base/ixFs.h"
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/project/ixdProject.h"
#include "ixvane/downloader/actions/ixdResume.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/torrent_info.hpp>

using namespace ixdtest;

namespace
{
// A canonical v1 torrent named "game" of the given files (pad files after each).
std::shared_ptr<lt::torrent_info> torrentOf(const std::vector<std::pair<std::string, int64_t>> &files, int pieceSize)
{
  // The leading "game/" gives the torrent its name. Tests that read paths back have to cut it off
  // again.
  lt::file_storage fs;
  for (auto &[path, size] : files)
    fs.add_file("game/" + path, size, {}, 1000);
  lt::create_torrent t(fs, pieceSize, lt::create_torrent::v1_only | lt::create_torrent::canonical_files);
  // Every piece needs a hash before generate(), so all get the same 20-byte dummy. File contents
  // therefore never match the hashes.
  for (lt::piece_index_t p : t.piece_range())
    t.set_hash(p, lt::sha1_hash("01234567890123456789"));
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), t.generate());
  return std::make_shared<lt::torrent_info>(buf.data(), int(buf.size()));
}

// Sets one bit per package entry, pad files not counted. The caller passes the vector and count on
// together to buildResumeEntry.
std::vector<uint32_t> selectAll(size_t n, uint64_t &count)
{
  std::vector<uint32_t> bits;
  IxdProject::Action::resizeBits(bits, count, n);
  for (size_t i = 0; i < n; i++)
    IxdProject::Action::setBit(bits, i);
  return bits;
}
} // namespace

TEST(IxdResume, BlocksPerPiece)
{
  // A piece of 32768 bytes holds two blocks of 16384 and one of 16384 holds one; 8192 is less than
  // a block and must still give 1, not 0.
  for (auto [piece, blocks] : {std::pair<int, int>{32768, 2}, {8192, 1}, {16384, 1}})
  {
    auto ti = torrentOf({{"a", 40000}}, piece);
    ASSERT_EQ(ti->piece_length(), piece);
    TempFolder t;
    lt::entry e;
    uint64_t n = 0;
    auto sel = selectAll(1, n);
    // The folder is empty, yet the call succeeds: a missing file is no error. The empty piece set
    // leaves the pieces to be worked out from the disk.
    ASSERT_TRUE(buildResumeEntry(e, t.folder("game"), *ti, ti->files(), sel, n, {}, nullptr));
    EXPECT_EQ(e["blocks per piece"].integer(), blocks) << piece;
    EXPECT_EQ(e["file-format"].string(), "libtorrent resume file");
    EXPECT_EQ(e["libtorrent-version"].string(), "1.1.13.0");
    EXPECT_EQ(e["info-hash"].string(), ti->info_hashes().v1.to_string());
    EXPECT_EQ(e["max_connections"].integer(), 2147483647);
    EXPECT_TRUE(e["trackers"].list().empty());
  }
}

TEST(IxdResume, FilesPrioritiesSizesAndPieces)
{
  // a: complete, 2 pieces; b: missing; c: complete but not selected; d: wrong size.
  auto ti = torrentOf({{"a", 20000}, {"b", 5}, {"c", 100}, {"d", 300}}, 16384);
  // With padding each file starts on a new piece: a takes two (16384 + 3616 bytes), b, c and d one
  // each, five in all.
  const lt::file_storage &fs = ti->files();
  TempFolder t;
  std::string folder = t.folder("game");
  t.file("game/a", std::string(20000, 'a'));
  t.file("game/c", std::string(100, 'c'));
  t.file("game/d", std::string(299, 'd'));
  // Differs from the time 1000 stored in the torrent, so the check below shows that the time comes
  // from the disk.
  IxFs::setFileTime(folder + "/a", 1234);
  uint64_t n = 0;
  auto sel = selectAll(4, n);
  // Bits count package entries without pads, so c is bit 2 although it is file 4 in the layout.
  sel[0] &= ~(1u << 2); // entry c
  lt::entry e;
  ASSERT_TRUE(buildResumeEntry(e, folder, *ti, fs, sel, n, {}, nullptr));

  // The three lists run parallel to the layout, with one element per file, pads included.
  auto &mapped = e["mapped_files"].list();
  auto &prio = e["file_priority"].list();
  auto &sizes = e["file sizes"].list();
  ASSERT_EQ(int(mapped.size()), fs.num_files());
  std::vector<int64_t> realPrio;
  for (lt::file_index_t i : fs.file_range())
  {
    int k = int(static_cast<int>(i));
    EXPECT_EQ(mapped[size_t(k)].string(), fs.file_path(i));
    // Pads are never wanted, hence priority 0, but they are written with their full size although
    // none is on disk.
    if (fs.pad_file_at(i))
    {
      EXPECT_EQ(prio[size_t(k)].integer(), 0);
      EXPECT_EQ(sizes[size_t(k)].list()[0].integer(), fs.file_size(i));
      continue;
    }
    realPrio.push_back(prio[size_t(k)].integer());
    std::string name = fs.file_path(i).substr(5);
    if (name == "a")
    {
      EXPECT_EQ(sizes[size_t(k)].list()[0].integer(), 20000);
      EXPECT_EQ(sizes[size_t(k)].list()[1].integer(), 1234);
    }
    // A missing file gets size 0 and time 0, while its priority stays 1 because it is selected.
    if (name == "b")
    {
      EXPECT_EQ(sizes[size_t(k)].list()[0].integer(), 0);
      EXPECT_EQ(sizes[size_t(k)].list()[1].integer(), 0);
    }
  }
  // Priority follows the selection alone: b is missing and d has the wrong size, yet both keep 1.
  // Only the unselected c drops to 0.
  EXPECT_EQ(realPrio, (std::vector<int64_t>{1, 1, 0, 1}));
  // Pieces: a's two are present; b, c and d are not (missing, unselected, wrong size).
  EXPECT_EQ(e["pieces"].string(), std::string("\3\3\0\0\0", 5));

  // A given piece set is written as it is; the selection changes only the priorities.
  std::vector<bool> given{false, true, false, true, true};
  uint64_t none = 0;
  std::vector<uint32_t> empty;
  IxdProject::Action::resizeBits(empty, none, 4);
  // Each true becomes byte 3 and each false 0. The first piece of a is complete on disk but given
  // as false, and it stays 0.
  ASSERT_TRUE(buildResumeEntry(e, folder, *ti, fs, empty, none, given, nullptr));
  EXPECT_EQ(e["pieces"].string(), std::string("\0\3\0\3\3", 5));
  for (auto &p : e["file_priority"].list())
    EXPECT_EQ(p.integer(), 0);

  // The same arguments succeeded above, so the false result comes from the event being set.
  IxEvent stop;
  stop.set();
  EXPECT_FALSE(buildResumeEntry(e, folder, *ti, fs, sel, n, {}, &stop));
}

TEST(IxdResume, LayoutIndexMapsFilesAndEntriesBothWays)
{
  auto ti = torrentOf({{"a", 5}, {"b", 5}, {"c", 5}}, 16384);
  const lt::file_storage &fs = ti->files();
  ASSERT_EQ(fs.num_files(), 6); // a pad b pad c pad
  // Files and pads alternate, so entry k sits at layout index 2k.
  const IxdLayoutIndex index(fs);
  LogCapture log;
  EXPECT_EQ(index.packageIndex(0), 0u);
  EXPECT_EQ(index.packageIndex(1), 1u); // a pad: the entries before it
  EXPECT_EQ(index.packageIndex(2), 1u);
  EXPECT_EQ(index.packageIndex(4), 2u);
  // One past the last file is still valid and gives the number of entries; 7 is the first index
  // too high.
  EXPECT_EQ(index.packageIndex(6), 3u);
  // A wrong index gives 0, the same as file a, so only the log line tells them apart.
  EXPECT_EQ(index.packageIndex(-1), 0u);
  EXPECT_TRUE(log.has("Wrong torrent file index -1"));
  EXPECT_EQ(index.packageIndex(7), 0u);
  EXPECT_TRUE(log.has("Wrong torrent file index 7"));
  EXPECT_EQ(index.layoutIndex(0), 0);
  EXPECT_EQ(index.layoutIndex(1), 2);
  EXPECT_EQ(index.layoutIndex(2), 4);
  // There are three entries, so 3 is out of range and gives -1. A default-built index has no
  // entries, so even 0 does.
  EXPECT_EQ(index.layoutIndex(3), -1);
  EXPECT_EQ(IxdLayoutIndex().layoutIndex(0), -1);
}
