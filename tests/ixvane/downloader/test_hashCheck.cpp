// Piece-hash check of installed files against a torrent.
#include "tests/ixvane/base/logCapture.h"
#include "ixvane/downloader/actions/ixdHashCheck.h"
#include "tests/ixvane/downloader/ixdRecorder.h"
#include "tests/ixvane/downloader/ixdTestUtil.h"
#include "tests/testUtil/fewCpus.h"
#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>

using namespace ixdtest;

namespace
{
// Stands in for a real action so that a test can call checkSelectedFiles directly: the check needs
// an action for its selection and its stop event, and run() has nothing to do here.
class NoAction : public IxdProject::Action
{
public:
  NoAction(IxdProject *p, size_t entries) : Action(p, "check")
  {
    // The bit set is sized before bits are set in it. With every entry selected, the log can be
    // expected to say "Checking 7 of 7 files...".
    resizeBits(selection, selectionCount, entries);
    for (size_t i = 0; i < entries; i++)
      setBit(selection, i);
  }
  void run() override {}
};

// A files check of every entry of the torrent installed under proj, with every flag set before.
struct CheckRun
{
  // The flags start out true, the opposite of what a failed file should end with, so the check has
  // to clear them itself; a flag it forgot to write would show up as a wrong true.
  CheckRun(const std::string &proj, const lt::torrent_info &ti, size_t entries) :
    torrent(ti), project(nullptr, "game", proj, &cb), action(&project, entries), complete(entries, true), partly(entries, true),
    verified(size_t(ti.num_pieces()), true)
  {}
  // The argument order is complete, verified, partly, which is not the order the members are
  // declared in. All three have the same type, so a swap would still compile.
  bool run() { return checkSelectedFiles(action, torrent, complete, verified, partly); }

  // Only a reference is kept, so the torrent must outlive this object. The order of the members
  // below matters too: project is given the address of cb, and action the address of project, and
  // members are built in the order they are declared.
  const lt::torrent_info &torrent;
  Recorder cb;
  IxdProject project;
  NoAction action;
  std::vector<bool> complete, partly, verified;
};

std::string bytes(size_t n, char seed)
{
  std::string s(n, 0);
  // The i / 300 term keeps the pieces of one file different. i * 7 alone repeats every 256 bytes,
  // and 16384 is a multiple of 256, so all full pieces would have the same hash and a mixed-up
  // piece would go unnoticed.
  for (size_t i = 0; i < n; i++)
    s[i] = char(seed + i * 7 + i / 300);
  return s;
}

// Torrent "game" over the files as they are in src/game; canonical adds pad files.
std::shared_ptr<lt::torrent_info> makeTorrent(const std::string &src, const std::vector<std::string> &names, bool canonical)
{
  lt::file_storage fs;
  // The size comes from the file on disk, so the source files must be written before the torrent
  // is made; set_piece_hashes reads the same files below src.
  for (auto &n : names)
    fs.add_file("game/" + n, int64_t(readFile(src + "/game/" + n).size()));
  lt::create_torrent t(fs, 16384,
    lt::create_torrent::v1_only | (canonical ? lt::create_torrent::canonical_files : lt::create_flags_t{}));
  lt::error_code ec;
  lt::set_piece_hashes(t, src, ec);
  EXPECT_FALSE(ec) << ec.message();
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), t.generate());
  // The torrent is encoded and parsed again, so the tests work on a torrent_info as it would be
  // loaded from a torrent file.
  return std::make_shared<lt::torrent_info>(buf.data(), int(buf.size()));
}

// Pad files take up indexes of their own in the layout, so a file's position in the list of names
// cannot be used as its index. Gives -1 when the name is not there.
int layoutIndex(const lt::file_storage &fs, const std::string &name)
{
  for (lt::file_index_t i : fs.file_range())
    if (fs.file_path(i) == "game/" + name)
      return int(static_cast<int>(i));
  return -1;
}
} // namespace

TEST(IxdPieceCheck, FilesTable)
{
  TempFolder t;
  // The map is walked in name order, so entry 0 is a_missing.dat and entry 6 is g_folder.dat; the
  // expected flag lists below follow that order. With 16384-byte pieces a file of 20000 bytes
  // covers two pieces and one of 40000 covers three.
  std::map<std::string, std::string> src = {{"a_missing.dat", bytes(20000, 1)}, {"b_complete.dat", bytes(20000, 2)},
    {"c_corrupt.dat", bytes(40000, 3)}, {"d_long.dat", bytes(20000, 4)}, {"e_truncated.dat", bytes(40000, 5)},
    {"f_dangling.dat", bytes(20000, 6)}, {"g_folder.dat", bytes(20000, 7)}};
  for (auto &[n, d] : src)
    t.file("src/game/" + n, d);
  std::vector<std::string> names;
  for (auto &[n, d] : src)
    names.push_back(n);
  // Pad files make each file start on a piece of its own, so a broken file cannot spoil the result
  // of its neighbour.
  auto ti = makeTorrent(t / "src", names, true);

  std::string proj = t.folder("inst/game");
  t.file("inst/game/b_complete.dat", src["b_complete.dat"]);
  std::string corrupt = src["c_corrupt.dat"];
  corrupt[20000] ^= 1; // second piece of the file
  t.file("inst/game/c_corrupt.dat", corrupt);
  // One byte too long: the check is expected to cut the file back to 20000 bytes and still count
  // it complete.
  t.file("inst/game/d_long.dat", src["d_long.dat"] + "X");
  // The cut at 30000 falls inside the second piece (16384 to 32767), so only the first can match;
  // the third is not there at all.
  t.file("inst/game/e_truncated.dat", src["e_truncated.dat"].substr(0, 30000));
  // Read as missing, not failed piece by piece: a link whose target is gone, a folder where the file goes.
  ASSERT_EQ(symlink("gone.dat", (proj + "/f_dangling.dat").c_str()), 0);
  t.folder("inst/game/g_folder.dat");

  CheckRun check(proj, *ti, names.size());
  std::vector<bool> &complete = check.complete, &partly = check.partly, &verified = check.verified;
  LogCapture log;
  ASSERT_TRUE(check.run());
  EXPECT_TRUE(log.has("Checking 7 of 7 files..."));
  EXPECT_TRUE(log.hasPrefix("Files checked for "));
  EXPECT_TRUE(log.has("Truncated file " + proj + "/d_long.dat to size 20000"));
  EXPECT_EQ(readFile(proj + "/d_long.dat"), src["d_long.dat"]);
  EXPECT_EQ(complete, (std::vector<bool>{false, true, false, true, false, false, false}));
  // A file is partly there when at least one of its pieces matches, so complete files are set here
  // as well, along with the corrupt and the truncated one.
  EXPECT_EQ(partly, (std::vector<bool>{false, true, true, true, true, false, false}));
  for (const std::string &line : log.lines())
    EXPECT_EQ(line.find("Couldn't"), std::string::npos) << line;

  const lt::file_storage &fs = ti->files();
  // Collects the verified flags from the piece holding the file's first byte to the one holding
  // its last. The file must not be empty, since size - 1 is used as an offset.
  auto piecesOf = [&](const std::string &n) {
    int i = layoutIndex(fs, n);
    int first = int(static_cast<int>(fs.map_file(lt::file_index_t(i), 0, 0).piece));
    int64_t size = fs.file_size(lt::file_index_t(i));
    int last = int(static_cast<int>(fs.map_file(lt::file_index_t(i), size - 1, 1).piece));
    std::vector<bool> v;
    for (int k = first; k <= last; k++)
      v.push_back(verified[size_t(k)]);
    return v;
  };
  EXPECT_EQ(piecesOf("a_missing.dat"), (std::vector<bool>{false, false}));
  EXPECT_EQ(piecesOf("b_complete.dat"), (std::vector<bool>{true, true})); // tail in a pad file
  EXPECT_EQ(piecesOf("c_corrupt.dat"), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(piecesOf("e_truncated.dat"), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(piecesOf("f_dangling.dat"), (std::vector<bool>{false, false}));
  EXPECT_EQ(piecesOf("g_folder.dat"), (std::vector<bool>{false, false}));
  // Progress ends at 100 even though five of the seven files are not complete.
  EXPECT_EQ(check.cb.lines().back(), "progress 100.0");
}

TEST(IxdPieceCheck, PiecesAcrossFilesAndAShortLastPiece)
{
  TempFolder t;
  std::string x = bytes(20000, 9), y = bytes(5000, 11);
  t.file("src/game/x", x);
  t.file("src/game/y", y);
  auto ti = makeTorrent(t / "src", {"x", "y"}, false);
  ASSERT_EQ(ti->num_pieces(), 2);
  // The two files follow each other without padding: 25000 bytes in all, less one piece of 16384,
  // leaves 8616. Those are the last 3616 bytes of x and all 5000 of y.
  ASSERT_EQ(ti->files().piece_size(lt::piece_index_t(1)), 8616);
  std::string proj = t.folder("inst/game");
  t.file("inst/game/x", x);
  t.file("inst/game/y", y);
  IxdPieceChecker checker(*ti, proj);
  EXPECT_TRUE(checker.checkPiece(0));
  EXPECT_TRUE(checker.checkPiece(1)); // spans x and y, shorter than a piece
  // Same length, last byte changed, so only the hash can tell. The damage is in y, yet the piece
  // also holds the end of x.
  t.file("inst/game/y", y.substr(0, 4999) + "!");
  IxdPieceChecker again(*ti, proj);
  EXPECT_TRUE(again.checkPiece(0));
  EXPECT_FALSE(again.checkPiece(1));
  LogCapture log;
  // Valid ids are 0 and 1; one past the end is refused with a log line.
  EXPECT_FALSE(again.checkPiece(2));
  EXPECT_TRUE(log.has("Wrong piece id 2"));
  EXPECT_EQ(again.filePath(1).str(), "y");
}

TEST(IxdPieceCheck, StopInterrupts)
{
  TempFolder t;
  t.file("src/game/x", bytes(40000, 1));
  auto ti = makeTorrent(t / "src", {"x"}, true);
  std::string proj = t.folder("inst/game");
  t.file("inst/game/x", bytes(40000, 1));
  Recorder cb;
  IxdProject p(nullptr, "game", proj, &cb);
  NoAction a(&p, 1);
  // Set before the check starts, so it has to notice the stop on its own and answer false.
  a.stopEvent.set();
  std::vector<bool> c(1), v(3), pa(1);
  EXPECT_FALSE(checkSelectedFiles(a, *ti, c, v, pa));
}

// From three CPUs up the count is one less than the CPUs, until it stops at 8: 4 gives 3, 9 gives
// 8, and so does 64. Two CPUs still get two threads.
TEST(IxdPieceCheck, HashThreadsFollowTheCpus)
{
  // cpus -> hash threads; 1: the checking thread hashes itself
  const unsigned table[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {8, 7}, {9, 8}, {64, 8}};
  for (auto &row : table)
    EXPECT_EQ(checkHashThreads(row[0]), row[1]) << row[0] << " cpus";
}

// The threads argument does not set the number of threads; it is only what the log line is
// expected to say under the CPU limit the caller has put in place.
static void checkManyFiles(bool canonical, unsigned threads)
{
  TempFolder t;
  std::vector<std::string> names;
  std::map<std::string, std::string> src;
  const int64_t sizes[] = {0, 1, 16384, 16385, 30000, 49152, 7, 70001, 20000, 3};
  for (int k = 0; k < 40; k++)
  {
    char n[32];
    snprintf(n, sizeof n, "f%02d.bin", k);
    names.push_back(n);
    // Adding k varies the sizes further, from 0 for f00, the one empty file, to 70038 for f37.
    src[n] = bytes(size_t(sizes[k % 10] + k), char(k));
    t.file(std::string("src/game/") + n, src[n]);
  }
  auto ti = makeTorrent(t / "src", names, canonical);
  std::string proj = t.folder("inst/game");
  for (int k = 0; k < 40; k++)
  {
    std::string d = src[names[size_t(k)]];
    if (k % 5 == 4)
      continue; // missing
    if (k % 7 == 3 && !d.empty())
      d[d.size() / 2] ^= 0x40;
    if (k % 11 == 2)
      d += "tail";
    t.file("inst/game/" + names[size_t(k)], d);
  }

  CheckRun check(proj, *ti, names.size());
  std::vector<bool> &complete = check.complete, &partly = check.partly, &verified = check.verified;
  LogCapture log;
  ASSERT_TRUE(check.run());
  EXPECT_TRUE(log.has(
    threads == 1 ? std::string("Hashing pieces on 1 thread") : "Hashing pieces on " + std::to_string(threads) + " threads"));

  const lt::file_storage &fs = ti->files();
  // Made after the run, so it reads the files with their extra tails already cut. Its answers, one
  // piece at a time, are the reference for the flags.
  IxdPieceChecker one(*ti, proj);
  std::vector<bool> want(size_t(ti->num_pieces()));
  for (int q = 0; q < ti->num_pieces(); q++)
    want[size_t(q)] = one.checkPiece(q);
  EXPECT_EQ(verified, want);
  int wrong = 0;
  for (int k = 0; k < 40; k++)
  {
    int i = layoutIndex(fs, names[size_t(k)]);
    int64_t size = fs.file_size(lt::file_index_t(i));
    int first = int(static_cast<int>(fs.map_file(lt::file_index_t(i), 0, 0).piece));
    // An empty file has no last byte to map. Setting last to first - 1 skips the loop below, which
    // leaves all true and any false: f00 counts as complete but not as partly there.
    int last = size > 0 ? int(static_cast<int>(fs.map_file(lt::file_index_t(i), size - 1, 1).piece)) : first - 1;
    bool exists = k % 5 != 4, all = true, any = false;
    for (int q = first; q <= last; q++)
    {
      all = all && want[size_t(q)];
      any = any || want[size_t(q)];
    }
    EXPECT_EQ(complete[size_t(k)], exists && all) << names[size_t(k)];
    EXPECT_EQ(partly[size_t(k)], exists && any) << names[size_t(k)];
    wrong += exists && !all;
    // Without pad files a good file can still fail through a piece it shares with a missing
    // neighbour, so the contents are compared only where every piece matched.
    if (exists && k % 11 == 2 && all)
    {
      EXPECT_EQ(readFile(proj + "/" + names[size_t(k)]), src[names[size_t(k)]]);
    }
  }
  EXPECT_GT(wrong, 3); // the corrupt files and the neighbours of missing ones
}

// Many files, pieces shared between neighbours (or pad files between them), read ahead and
// hashed on several threads, or on the checking thread alone when it may use one CPU: every
// flag must be what a check of one piece at a time gives.
TEST(IxdPieceCheck, ManyFilesAgreeWithAPieceByPieceCheck)
{
  int allCpus = testutil::allowedCpus();
  for (bool canonical : {false, true})
    for (int cpus : {allCpus, 1, 3})
    {
      // A count above what this process may use cannot be tried, so 3 is skipped on a machine with
      // two CPUs.
      if (cpus > allCpus)
        continue;
      ASSERT_TRUE(testutil::runOnCpus(cpus, [&] {
        // gtest keeps traces per thread, so the trace is set inside the function that does the
        // checking.
        SCOPED_TRACE(std::string(canonical ? "pad files, " : "shared pieces, ") + std::to_string(cpus) + " CPUs");
        checkManyFiles(canonical, checkHashThreads(unsigned(cpus)));
      }));
    }
}

namespace
{
// Sets the action's stop event at the n-th progress notice, while pieces are still in flight.
class StopAtProgress : public Recorder
{
public:
  StopAtProgress(int n) : left(n) {}
  void onProgress(float p) override
  {
    Recorder::onProgress(p);
    // The count goes on below zero, so the event is set once. A null action is passed over, but
    // its notice still counts.
    if (--left == 0 && action)
      action->stopEvent.set();
  }
  IxdProject::Action *action = nullptr;
  int left;
};
} // namespace

static void stopMidway()
{
  TempFolder t;
  std::vector<std::string> names;
  for (int k = 0; k < 6; k++)
  {
    names.push_back("f" + std::to_string(k));
    t.file("src/game/" + names.back(), bytes(200000, char(k)));
    t.file("inst/game/" + names.back(), bytes(200000, char(k)));
  }
  // Each file covers 13 pieces, 78 in all, which leaves plenty of work after the third progress
  // notice.
  auto ti = makeTorrent(t / "src", names, true);
  StopAtProgress cb(3);
  IxdProject p(nullptr, "game", t / "inst/game", &cb);
  NoAction a(&p, names.size());
  // Linked afterwards because the action needs the project, and the project needs the callback
  // first.
  cb.action = &a;
  std::vector<bool> c(names.size()), v(size_t(ti->num_pieces())), pa(names.size());
  LogCapture log;
  EXPECT_FALSE(checkSelectedFiles(a, *ti, c, v, pa));
  EXPECT_FALSE(log.hasPrefix("Files checked for "));
  EXPECT_EQ(cb.count("progress 100.0"), 0u);
}

// Stopped while pieces are in flight on the hash threads, or between pieces the checking thread
// hashes itself.
TEST(IxdPieceCheck, StopMidwayLeavesNoPieceInFlight)
{
  for (int cpus : {testutil::allowedCpus(), 1})
    ASSERT_TRUE(testutil::runOnCpus(cpus, [&] {
      SCOPED_TRACE(std::to_string(cpus) + " CPUs");
      stopMidway();
    }));
}
