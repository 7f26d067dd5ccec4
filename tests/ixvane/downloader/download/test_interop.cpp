// Downloads against the programs a player meets instead of our stand-ins: nginx as the web seed and
// the package master, aria2c as the seeding peer and as the peer that downloads from our seed.
// Every program a test starts is killed with its process group and reaped when the test ends, a failed
// assertion included.
#include "tests/ixvane/downloader/download/downloadFixture.h"
#include "tests/ixvane/downloader/realPrograms.h"
#include "tests/ixvane/http/httpTestUtil.h"
#include "tests/testUtil/loopbackSocket.h"

#include "ixvane/http/ixpmaster.h"

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdio>
#include <sstream>

using namespace dltest;
using namespace realprog;

namespace
{
// A download or a start that takes longer is a fault: generous, as CI runs this sanitized on two
// loaded cores.
constexpr int FINISH_MS = 120000;
constexpr int PIECE_SIZE = 16384;

// Many small files (1 byte to a few KiB, in nested folders) and two over several pieces: a web seed
// is asked for hundreds of files and ranges, a peer for pieces that end in pad bytes.
void fillManyFiles(Package &pkg)
{
  constexpr int SMALL_FILES = 300;
  std::mt19937 g(4242);
  for (int i = 0; i < SMALL_FILES; i++)
  {
    const size_t size = i < 8 ? size_t(i + 1) : 1 + g() % 6000;
    const std::string path = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    pkg.files[path] = content(size, uint32_t(i + 1));
  }
  pkg.files["big/several.bin"] = content(5 * PIECE_SIZE + 123, 9001);
  pkg.files["big/exact.bin"] = content(3 * PIECE_SIZE, 9002);
  pkg.pieceSize = PIECE_SIZE;
}

// The torrent as another client takes it: the package's info dictionary byte for byte (so the
// same info-hash), with ANNOUNCE when given and nothing of ours.
std::string plainTorrent(const std::string &ixp, const std::string &announce = "")
{
  lt::torrent_info ti(ixp);
  const auto info = ti.info_section();
  std::string t = "d";
  if (!announce.empty())
    t += ixdtest::be::str("announce") + ixdtest::be::str(announce);
  return t + ixdtest::be::str("info") + std::string(info.data(), size_t(info.size())) + "e";
}

// The pad files of the package under ROOT, as zeros: a client that keeps pad files on disk checks
// its pieces against them.
void writePadFiles(const std::string &ixp, const std::string &root)
{
  lt::torrent_info ti(ixp);
  const lt::file_storage &files = ti.files();
  for (lt::file_index_t i : files.file_range())
    if (files.pad_file_at(i))
    {
      ASSERT_TRUE(ixdtest::writeFile(files.file_path(i, root), std::string(size_t(files.file_size(i)), '\0')));
    }
}

// Every file below ROOT that is no pad file; the package's files and nothing else must be there.
std::vector<std::string> unexpectedFiles(const Package &pkg, const std::string &root)
{
  std::vector<std::string> extra;
  for (auto &e : fs::recursive_directory_iterator(root))
  {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && rel.rfind(".pad/", 0) != 0 && !pkg.files.count(rel) && rel != pkg.project + ".ixp")
      extra.push_back(rel);
  }
  return extra;
}

// An ixd download of PKG into a fresh folder NAME with a registry of its own and the options REST;
// whether it ended with "done download" and exit 0 within FINISH_MS, the tree byte for byte the
// source. WHAT names the source in a failure.
::testing::AssertionResult ixdDownloads(Package &pkg, const std::string &name, const std::vector<std::string> &rest,
  const std::string &what)
{
  const std::string folder = pkg.install(name);
  std::vector<std::string> args = {"--give-up", "90"};
  args.insert(args.end(), rest.begin(), rest.end());
  args.insert(args.end(), {"download", pkg.project, folder});
  Program ixd("ixd", ixdArgs(pkg.dir / ("reg-" + name), portRange(testutil::freeLoopbackPort()), args));
  const int code = ixd.waitExit(FINISH_MS);
  if (code == -2)
    return ::testing::AssertionFailure() << "ixd did not finish the download from " << what << " within " << FINISH_MS / 1000
                                         << " s\n"
                                         << ixd.report();
  const std::string out = ixd.out();
  if (code != 0 || out.find("\ndone download\n") == std::string::npos)
    return ::testing::AssertionFailure() << "ixd exited with " << code << " downloading from " << what << "\n" << ixd.report();
  if (::testing::AssertionResult same = pkg.identical(folder); !same)
    return same << " after the download from " << what;
  const std::vector<std::string> extra = unexpectedFiles(pkg, folder);
  if (!extra.empty())
    return ::testing::AssertionFailure() << "the download from " << what << " left " << extra.front()
                                         << ", no file of the package";
  return ::testing::AssertionSuccess();
}

// The aria2c options of every run: nothing but 127.0.0.1, no discovery of peers, no settings of
// the machine's user, and it ends with the test program.
std::vector<std::string> aria2cArgs(const std::string &binary, uint16_t listenPort)
{
  return {binary, "--no-conf=true", "--interface=127.0.0.1", "--disable-ipv6=true", "--listen-port=" + std::to_string(listenPort),
    "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
    "--console-log-level=warn", "--summary-interval=0", "--auto-save-interval=0", "--bt-save-metadata=false",
    "--file-allocation=none", "--stop-with-process=" + std::to_string(getpid())};
}

// The package of many files, built.
class ManyFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    fillManyFiles(pkg);
    ASSERT_TRUE(pkg.build());
  }
  Package pkg;
};
class InteropNginx : public ManyFiles
{};
class InteropAria2 : public ManyFiles
{};

TEST_F(InteropNginx, WebSeedGivesTheTreeByteForByte)
{
  std::string nginx;
  ASSERT_TRUE(findTool("nginx", nginx));
  Nginx web(nginx, pkg.www, pkg.dir.path);
  ASSERT_TRUE(web.ready()) << "nginx did not start on 127.0.0.1:" << web.port << "\n" << web.report();
  const struct
  {
    const char *storage;
    std::vector<std::string> options;
  } storages[] = {{"pread/pwrite", {}}, {"memory-mapped", {"--mapped-storage"}}};
  int i = 0;
  for (const auto &s : storages)
  {
    SCOPED_TRACE(s.storage);
    std::vector<std::string> options = {"--seed-url", web.url()};
    options.insert(options.end(), s.options.begin(), s.options.end());
    ASSERT_TRUE(ixdDownloads(pkg, "inst" + std::to_string(i++) + "/game", options, "nginx")) << web.report();
  }
  // nginx was the source: it was asked for the package's files, and only for them.
  EXPECT_NE(web.accessLog().find("GET /game/1.0/game/big/several.bin"), std::string::npos) << web.report();
  EXPECT_EQ(web.refusedRequests(), std::vector<std::string>{});
}

// The package file comes through a master reply ("MD5\nURL") that nginx serves, as the session
// fetches it, then the files from nginx as the web seed.
TEST_F(InteropNginx, PackageThroughTheMasterThenTheFiles)
{
  std::string nginx;
  ASSERT_TRUE(findTool("nginx", nginx));
  std::string ixpBytes;
  ASSERT_TRUE(ixdtest::readFile(pkg.ixp, ixpBytes));
  ASSERT_TRUE(ixdtest::writeFile(pkg.www + "/pkg/game.ixp", ixpBytes));
  Nginx web(nginx, pkg.www, pkg.dir.path);
  ASSERT_TRUE(web.ready()) << "nginx did not start on 127.0.0.1:" << web.port << "\n" << web.report();
  // (its port known once it listens)
  ASSERT_TRUE(ixdtest::writeFile(pkg.www + "/master/get_ixp",
    IxHttp::md5Hex(ixpBytes.data(), ixpBytes.size()) + "\n" + web.url("/pkg/game.ixp") + "\n"));
  fs::permissions(pkg.www + "/master", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(pkg.www + "/master/get_ixp", fs::perms::others_read, fs::perm_options::add);

  RecordingCb cb;
  auto *fetch = new IxpmasterGetFile(3); // deletes itself at its end
  ASSERT_TRUE(fetch->get(web.url("/master/get_ixp"), {{"proj", "game"}, {"tag", "release"}, {"consist", "1"}}, &cb));
  ASSERT_TRUE(cb.done.wait(FINISH_MS)) << "the fetch through the master did not finish\n" << web.report();
  ASSERT_EQ(cb.events().back(), "finish");
  ASSERT_EQ(cb.error, 0) << cb.errorText << "\n" << web.report();
  ASSERT_TRUE(cb.body == ixpBytes) << "the package file through the master differs (" << cb.body.size() << " of "
                                   << ixpBytes.size() << " bytes)";
  ASSERT_TRUE(ixdtest::writeFile(pkg.ixp, cb.body));
  EXPECT_TRUE(ixdDownloads(pkg, "inst/game", {"--seed-url", web.url()}, "nginx")) << web.report();
  EXPECT_NE(web.accessLog().find("GET /master/get_ixp?consist=1&proj=game&tag=release"), std::string::npos) << web.report();
  EXPECT_EQ(web.refusedRequests(), std::vector<std::string>{});
}


// aria2c seeds a complete copy it checked itself; ixd downloads with it as the only source.
TEST_F(InteropAria2, SeedingPeerGivesTheTreeByteForByte)
{
  std::string aria2c;
  ASSERT_TRUE(findTool("aria2c", aria2c));
  const std::string root = pkg.dir.folder("aria-seed");
  fs::copy(pkg.src, root + "/" + pkg.torrentName, fs::copy_options::recursive);
  writePadFiles(pkg.ixp, root);
  const std::string torrent = pkg.dir.file("aria.torrent", plainTorrent(pkg.ixp));
  // The port was free when asked for and closed again; another process may take it before aria2c
  // binds it, which aria2c then runs without: another round starts it on another port.
  std::unique_ptr<Program> started;
  uint16_t port = 0;
  std::string report;
  for (int round = 0; round < 5 && !started; round++)
  {
    port = testutil::freeLoopbackPort();
    std::vector<std::string> args = aria2cArgs(aria2c, port);
    args.insert(args.end(), {"--check-integrity=true", "--bt-seed-unverified=false", "--seed-ratio=0.0", "-d", root, torrent});
    started = std::make_unique<Program>("aria2c", args);
    if (!listens(*started, port))
    {
      report = started->report();
      started.reset();
    }
  }
  ASSERT_TRUE(started) << "aria2c did not listen on 127.0.0.1:" << port << "\n" << report;
  Program &seeder = *started;
  EXPECT_TRUE(ixdDownloads(pkg, "inst/game", {"--peer", "127.0.0.1:" + std::to_string(port)}, "aria2c")) << seeder.report();
  EXPECT_TRUE(seeder.running()) << "aria2c stopped seeding\n" << seeder.report();
}

// ixd seeds; aria2c finds it through a tracker reply that names only it, downloads, checks every
// piece itself and exits 0; its files are the source's.
TEST_F(InteropAria2, DownloadsFromOurSeed)
{
  std::string aria2c;
  ASSERT_TRUE(findTool("aria2c", aria2c));
  std::string ixpBytes;
  ASSERT_TRUE(ixdtest::readFile(pkg.ixp, ixpBytes));
  ASSERT_TRUE(ixdtest::writeFile(pkg.src + "/" + pkg.project + ".ixp", ixpBytes));
  // The port is asked for free and closed again; should another process take it first, the seed
  // listens elsewhere and names that port.
  Program seed("ixd seed",
    ixdArgs(pkg.dir / "reg-seed", portRange(testutil::freeLoopbackPort()), {"seed", pkg.project, pkg.src}));
  ASSERT_NE(seed.waitLine("status 6 ", FINISH_MS), "") << "ixd did not start seeding\n" << seed.report();
  const std::string listen = seed.waitLine("listen ", START_MS);
  int listened = 0;
  ASSERT_EQ(sscanf(listen.c_str(), "listen %d", &listened), 1) << seed.report();
  ASSERT_TRUE(listened > 0 && listened < 65536) << listen;
  const uint16_t seedPort = uint16_t(listened);

  // The tracker's answer: the seed alone, as compact peers (address, then port, big-endian).
  const std::string peer = {char(127), 0, 0, 1, char(seedPort >> 8), char(seedPort & 0xff)};
  webstub::Server tracker;
  tracker.route("GET", "/announce",
    webstub::Reply::text(ixdtest::be::dict({{"interval", ixdtest::be::num(1800)}, {"peers", ixdtest::be::str(peer)}})));
  ASSERT_NE(tracker.start(), 0);

  const std::string root = pkg.dir.folder("aria-down");
  const std::string torrent = pkg.dir.file("aria.torrent", plainTorrent(pkg.ixp, tracker.url("/announce")));
  std::vector<std::string> args = aria2cArgs(aria2c, testutil::freeLoopbackPort());
  args.insert(args.end(), {"--seed-time=0", "--bt-stop-timeout=90", "-d", root, torrent});
  Program leecher("aria2c", args);
  const int code = leecher.waitExit(FINISH_MS);
  ASSERT_NE(code, -2) << "aria2c did not finish the download from ixd within " << FINISH_MS / 1000 << " s\n"
                      << leecher.report() << "\n"
                      << seed.report();
  ASSERT_EQ(code, 0) << leecher.report() << "\n" << seed.report();
  ASSERT_GT(tracker.count("/announce"), 0u);
  EXPECT_TRUE(pkg.identical(root + "/" + pkg.torrentName));
  EXPECT_EQ(unexpectedFiles(pkg, root + "/" + pkg.torrentName), std::vector<std::string>{});
  EXPECT_TRUE(seed.running()) << "ixd stopped seeding\n" << seed.report();
}
} // namespace
