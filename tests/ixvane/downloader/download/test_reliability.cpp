// Downloads that meet trouble: a web seed that goes away or serves wrong bytes, a process killed
// midway, a full volume, two projects in one session, seeds taken and given back, files changed
// behind the downloader's back.
#include "tests/ixvane/downloader/download/engineSeeder.h"
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/readFile.h"

#include "gameLibs/statsd/statsd.h"
#include "tests/testUtil/freshProcess.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

using namespace dltest;

namespace
{
constexpr int LONG_MS = 30000;
constexpr int PIECE = 16384;

void twoFilePackage(Package &pkg, uint32_t seed = 11)
{
  pkg.files["a.bin"] = content(500000, seed);
  pkg.files["b.bin"] = content(300000, seed + 1);
  ASSERT_TRUE(pkg.build());
}

// The info-hash a resume file was written for.
std::string resumeInfoHash(const std::string &path)
{
  std::string bytes = testutil::readFile(path);
  lt::error_code ec;
  lt::bdecode_node n = lt::bdecode(bytes, ec);
  if (ec || n.type() != lt::bdecode_node::dict_t)
    return {};
  return std::string(n.dict_find_string_value("info-hash"));
}

std::string torrentInfoHash(const Package &pkg) { return lt::torrent_info(pkg.ixp).info_hashes().v1.to_string(); }

void setMtime(const std::string &path, time_t t)
{
  utimbuf u{t, t};
  ASSERT_EQ(utime(path.c_str(), &u), 0);
}
} // namespace

TEST(DownloadReliability, WebSeedStoppedMidTransfer)
{
  for (bool second : {true, false})
  {
    SCOPED_TRACE(second ? "with a second seed" : "alone");
    LogCapture log;
    Package pkg;
    twoFilePackage(pkg);
    webstub::Server a, b;
    a.serveFolder(pkg.www, 250000);
    ASSERT_GT(a.start(), 0);
    Install r(pkg);
    r.loader->addHttpSeed(a.url("").c_str(), 1);
    if (second)
    {
      b.serveFolder(pkg.www, 250000);
      ASSERT_GT(b.start(), 0);
      r.loader->addHttpSeed(b.url("").c_str(), 1);
    }
    retryWebSeedsSoon(r.loader);
    ASSERT_TRUE(r.open());
    r.project->download();
    // the seed that sends stops (of two, the other one may have nothing asked of it yet)
    ASSERT_TRUE(waitUntil([&] { return a.bytesServed() + b.bytesServed() > 150000; }, LONG_MS));
    webstub::Server &stopped = b.bytesServed() > a.bytesServed() ? b : a;
    webstub::Server &other = &stopped == &a ? b : a;
    uint64_t otherBefore = other.bytesServed();
    int port = stopped.port();
    stopped.stop();
    if (!second)
    {
      testutil::HeldLoopbackPort away(port); // the engine's retries must not take it meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(r.rec.count("done download"), 0u);
      EXPECT_EQ(r.project->getState(), IXV2_STATE_DOWNLOADING);
      ASSERT_EQ(a.start(port), port);
    }
    ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
    EXPECT_EQ(r.rec.count("done download"), 1u);
    EXPECT_TRUE(pkg.identical(r.folder));
    if (second)
    {
      EXPECT_GT(other.bytesServed(), otherBefore);
    }
  }
}

TEST(DownloadReliability, SeedServingWrongBytesNeverCompletes)
{
  LogCapture log;
  Package pkg;
  twoFilePackage(pkg);
  // Same names and sizes, other bytes.
  std::string root = pkg.www + "/game/1.0/game/";
  for (auto &[path, bytes] : pkg.files)
  {
    std::string spoiled = bytes;
    for (size_t i = 0; i < spoiled.size(); i += 1000)
      spoiled[i] = char(~spoiled[i]);
    ASSERT_TRUE(ixdtest::writeFile(root + path, spoiled));
  }
  webstub::Server seed;
  seed.serveFolder(pkg.www, 1000000);
  ASSERT_GT(seed.start(), 0);
  Install r(pkg);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  // The engine gives up on the seed after a few failed pieces; nothing of it may count.
  ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() >= 4 * PIECE; }, LONG_MS));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(r.rec.count("done download"), 0u);
  EXPECT_EQ(r.rec.count("status 5 4"), 0u);
  EXPECT_FALSE(pkg.identical(r.folder));
}

TEST(DownloadReliability, TwoProjectsAtOnceKeepTheirOwnNotificationsAndResumeFiles)
{
  LogCapture log;
  Package one, two;
  twoFilePackage(one, 21);
  two.project = "other";
  two.torrentName = "other";
  two.files["x.bin"] = content(400000, 31);
  two.files["sub/y.bin"] = content(250000, 32);
  ASSERT_TRUE(two.build());
  fs::copy(two.www + "/other", one.www + "/other", fs::copy_options::recursive);
  // A casual seed serves one download at a time and a download takes up to four: five seeds
  // leave at least one for the second.
  Install a(one);
  std::vector<std::unique_ptr<webstub::Server>> seeds;
  for (int i = 0; i < 5; i++)
  {
    seeds.push_back(std::make_unique<webstub::Server>());
    seeds.back()->serveFolder(one.www, 80000);
    ASSERT_GT(seeds.back()->start(), 0);
    a.loader->addHttpSeed(seeds.back()->url("").c_str(), 1);
  }
  std::string folderB = two.install("inst/other");
  ixdtest::Recorder recB;
  IxdProject *pa = a.open();
  auto *pb = static_cast<IxdProject *>(a.loader->openProject("other", folderB.c_str(), &recB));
  ASSERT_TRUE(pa && pb);
  auto stop = [&](IxdProject *p) {
    p->cancelAndReset();
    EXPECT_TRUE(waitUntil([&] { return p->getState() == IXV2_STATE_UNKNOWN && p->isIdle(); }, LONG_MS));
  };

  // Both midway, then cancelled: each saves its own resume file.
  pa->download();
  pb->download();
  auto got = [](IxdProject *p) {
    IxdNetStatus ns{};
    return p->getNetStatus(&ns) ? ns.downloaded : 0;
  };
  ASSERT_TRUE(waitUntil([&] { return got(pa) > 100000 && got(pb) > 100000; }, LONG_MS));
  stop(pa);
  stop(pb);
  EXPECT_EQ(resumeInfoHash(a.folder + "/game.ixp.resume"), torrentInfoHash(one));
  EXPECT_EQ(resumeInfoHash(folderB + "/other.ixp.resume"), torrentInfoHash(two));
  EXPECT_EQ(a.rec.count("done download") + recB.count("done download"), 0u);

  // Then to the end, side by side.
  a.rec.clear();
  recB.clear();
  for (auto &sv : seeds)
    sv->setRate(0);
  pa->download();
  pb->download();
  ASSERT_TRUE(a.rec.waitFor("done download", LONG_MS));
  ASSERT_TRUE(recB.waitFor("done download", LONG_MS));
  EXPECT_TRUE(one.identical(a.folder));
  EXPECT_TRUE(two.identical(folderB));
  EXPECT_EQ(a.rec.count("done download"), 1u);
  EXPECT_EQ(recB.count("done download"), 1u);
  // Each list names its own files only.
  for (auto &l : withPrefix(a.rec.lines(), "to-download"))
    EXPECT_EQ(l.find("x.bin"), std::string::npos) << l;
  for (auto &l : withPrefix(recB.lines(), "to-download"))
    EXPECT_EQ(l.find("a.bin"), std::string::npos) << l;
  for (auto &l : withPrefix(recB.lines(), "files-to-download"))
    EXPECT_EQ(l.substr(l.rfind(' ') + 1), std::to_string(two.totalSize())) << l;
  stop(pb);
}

TEST(DownloadReliability, SixFreeSeedsGiveFourAndComeBackAfterCancel)
{
  LogCapture log;
  Package pkg;
  twoFilePackage(pkg);
  std::vector<std::unique_ptr<webstub::Server>> seeds;
  Install r(pkg);
  for (int i = 0; i < 6; i++)
  {
    seeds.push_back(std::make_unique<webstub::Server>());
    seeds.back()->serveFolder(pkg.www, 50000);
    ASSERT_GT(seeds.back()->start(), 0);
    r.loader->addHttpSeed(seeds.back()->url("").c_str(), 1);
  }
  auto added = [] { return withPrefix(LogCapture::lines(), "HTTP seed ").size(); };
  ASSERT_TRUE(r.open());
  r.project->download();
  ASSERT_TRUE(waitUntil([&] { return added() >= 4 && r.project->getState() == IXV2_STATE_DOWNLOADING; }, LONG_MS));
  EXPECT_EQ(added(), 4u);
  r.project->cancelAndReset();
  ASSERT_TRUE(waitUntil([&] { return r.project->getState() == IXV2_STATE_UNKNOWN && r.project->isIdle(); }, LONG_MS));

  // The cancelled download gave its four back: the next one takes four again.
  LogCapture::clear();
  for (auto &s : seeds)
    s->setRate(0);
  r.project->download();
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_EQ(added(), 4u);
  EXPECT_TRUE(pkg.identical(r.folder));
}

TEST(DownloadReliability, CopyWithTheRightSizeAndTimeButOtherBytesIsRemovedAndFetched)
{
  LogCapture log;
  Package pkg;
  twoFilePackage(pkg);
  Seeder seeder(pkg);
  Install first(pkg, "one/game");
  first.loader->forceAddPeer("127.0.0.1", seeder.port);
  ASSERT_TRUE(first.open());
  first.project->download();
  ASSERT_TRUE(first.rec.waitFor("done download", LONG_MS));
  first.project->cancelAndReset();
  ASSERT_TRUE(waitUntil([&] { return first.project->getState() == IXV2_STATE_UNKNOWN && first.project->isIdle(); }, LONG_MS));

  // The first installation's a.bin changes behind the registry's back, keeping size and time.
  std::string spoiled = first.folder + "/a.bin";
  struct stat st;
  ASSERT_EQ(stat(spoiled.c_str(), &st), 0);
  std::string bytes = pkg.files["a.bin"];
  bytes[1234] = char(~bytes[1234]);
  ASSERT_TRUE(ixdtest::writeFile(spoiled, bytes));
  setMtime(spoiled, st.st_mtime);

  std::string second = pkg.install("two/game");
  ixdtest::Recorder rec;
  auto *p = static_cast<IxdProject *>(first.loader->openProject(pkg.project.c_str(), second.c_str(), &rec));
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitUntil([&] { return first.loader->storage().idle(); }, LONG_MS));
  LogCapture::clear();
  p->download();
  ASSERT_TRUE(rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(LogCapture::has("Copied file " + second + "/a.bin doesn't match the package, removed"));
  EXPECT_FALSE(LogCapture::has("Copied " + spoiled + " to " + second + "/a.bin"));
  EXPECT_TRUE(LogCapture::has("Copied " + first.folder + "/b.bin to " + second + "/b.bin"));
  EXPECT_EQ(rec.count("status 3 2"), 1u);
  EXPECT_TRUE(pkg.identical(second));
  p->cancelAndReset();
  waitUntil([&] { return p->getState() == IXV2_STATE_UNKNOWN && p->isIdle(); }, LONG_MS);
}

TEST(DownloadReliability, FileChangedAfterTheResumeSaveIsChecked)
{
  LogCapture log;
  Package pkg;
  twoFilePackage(pkg);
  webstub::Server seed;
  seed.serveFolder(pkg.www, 300000);
  ASSERT_GT(seed.start(), 0);
  std::string resume;
  {
    Install r(pkg);
    r.loader->addHttpSeed(seed.url("").c_str(), 1);
    ASSERT_TRUE(r.open());
    r.project->download();
    ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 200000; }, LONG_MS));
    r.close();
    resume = r.folder + "/game.ixp.resume";
    ASSERT_TRUE(ixdtest::exists(resume));
  }
  // Someone writes into a.bin after the save: same size, other bytes, another time.
  std::string changed = pkg.dir / "inst/game/a.bin";
  std::string bytes = testutil::readFile(changed);
  ASSERT_GT(bytes.size(), 100u);
  for (size_t i = 0; i < 100; i++)
    bytes[i] = 'x';
  ASSERT_TRUE(ixdtest::writeFile(changed, bytes));
  setMtime(changed, 1600000000);

  LogCapture::clear();
  Install r(pkg);
  r.loader->addHttpSeed(seed.url("").c_str(), 1);
  ASSERT_TRUE(r.open());
  r.project->download();
  ASSERT_TRUE(r.rec.waitFor("done download", LONG_MS));
  EXPECT_TRUE(LogCapture::has("File " + changed + " resume info size or time mismatch"));
  EXPECT_TRUE(LogCapture::has("Checking 2 of 2 files..."));
  EXPECT_TRUE(pkg.identical(r.folder));
}

TEST(DownloadReliability, KilledDownloadRefetchesNoVerifiedPiece)
{
  Package pkg;
  pkg.files["a.bin"] = content(700000, 41);
  pkg.files["b.bin"] = content(300000, 42);
  ASSERT_TRUE(pkg.build());
  webstub::Server seed;
  seed.serveFolder(pkg.www, 300000);
  ASSERT_GT(seed.start(), 0);
  std::string folder = pkg.install("inst/game");
  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  auto args = [&](int k, const webstub::Server &from) {
    std::string ports = std::to_string(base + 10 * k) + "-" + std::to_string(base + 10 * k + 9);
    return ixdArgs(pkg.dir / "registry", ports, {"--seed-url", from.url(""), "download", "game", folder});
  };
  {
    Child first(args(0, seed));
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return seed.bytesServed() > 450000; }, LONG_MS));
    kill(first.pid, SIGKILL);
    first.wait();
  }
  // The killed run's replies may still be written into its dead sockets for a while: the second run
  // gets a server of its own, so only its own fetches are counted. Its requests wait until it has
  // listed what it lacks: a piece fetched before the list would not be counted as missing.
  webstub::Server again;
  again.serveFolder(pkg.www, 0);
  RequestHold hold(again);
  ASSERT_GT(again.start(), 0);
  Child second(args(1, again));
  std::vector<std::string> lines = linesReleasingAtFilesList(second, hold);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "done download"), lines.end());
  EXPECT_TRUE(pkg.identical(folder));
  auto ftd = withPrefix(lines, "files-to-download ");
  ASSERT_EQ(ftd.size(), 1u);
  unsigned long long missing = 0, total = 0;
  ASSERT_EQ(sscanf(ftd[0].c_str(), "files-to-download %llu %llu", &missing, &total), 2);
  EXPECT_EQ(total, pkg.totalSize());
  EXPECT_LT(missing, total); // the first run's pieces were found on disk
  // One web-seed connection: at most one piece beyond what was missing.
  EXPECT_LE(again.bytesServed(), missing + PIECE);
}

namespace
{
// The package of the full-volume scenario: it fits the volume when the download starts (one that
// does not is refused before it writes), which then fills up beside it.
void fullVolumePackage(Package &pkg)
{
  pkg.files["a.bin"] = content(200000, 51);
  pkg.files["big.bin"] = content(700000, 52);
}

// Writes PATH until the volume is full.
void fillVolume(const std::string &path)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string chunk(4096, 'f');
  while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0)
  {}
  if (fd >= 0)
    close(fd);
}

// Runs in a child of its own: a 1 MiB volume mounted in a mount namespace of the child at ROOT's
// "volume", the install folder on it; ROOT holds the built package. Answers what went wrong,
// "skip: ..." when the volume cannot be had.
std::string fullVolumeScenario(const std::string &root, bool mapped)
{
  Package pkg; // the paths and bytes of the package built in ROOT
  fullVolumePackage(pkg);
  pkg.ixp = root + "/pkg.ixp";
  pkg.www = root + "/www";
  std::string mountPoint = root + "/volume";
  if (unshare(CLONE_NEWNS) != 0)
  {
    // Without privileges: a user namespace of our own maps us to root in it.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return "skip: no mount namespace";
    ixdtest::writeFile("/proc/self/setgroups", "deny");
    ixdtest::writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    ixdtest::writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
    return "skip: no tmpfs mount";
  std::string folder = mountPoint + "/game";
  fs::create_directories(folder);
  fs::copy_file(pkg.ixp, folder + "/game.ixp");

  // statsd datagrams to a socket of ours.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (udp < 0 || bind(udp, (sockaddr *)&addr, sizeof(addr)) != 0 || getsockname(udp, (sockaddr *)&addr, &len) != 0)
    return "no UDP socket";
  const char *parts[] = {"test", nullptr};
  if (!init_statsd(nullptr, parts, "127.0.0.1", ntohs(addr.sin_port)))
    return "statsd did not start";

  LogCapture log;
  webstub::Server seed;
  seed.serveFolder(pkg.www, 300000); // slow enough for the volume to fill up during the download
  if (!seed.start())
    return "web seed did not start";
  std::string problems;
  auto expect = [&](bool ok, const std::string &what) {
    if (!ok)
      problems += what + "\n";
  };
  IxdLoader *loader = makeLoader(root, mapped);
  loader->enableStatsd("dl");
  loader->addHttpSeed(seed.url("").c_str(), 1);
  ixdtest::Recorder rec;
  auto *p = static_cast<IxdProject *>(loader->openProject("game", folder.c_str(), &rec));
  if (!p)
    return "project did not open";
  p->download();
  expect(waitUntil([] { return LogCapture::has("File a.bin complete"); }, LONG_MS), "a.bin did not complete");
  fillVolume(mountPoint + "/filler");
  expect(rec.waitFor("terminated", LONG_MS), "no terminated");
  expect(waitUntil([&] { return p->getState() == IXV2_STATE_UNKNOWN && p->isIdle(); }, LONG_MS), "not idle");
  expect(rec.count("error 2") == 1, "error 2 count " + std::to_string(rec.count("error 2")));
  expect(rec.count("done download") == 0, "done download");
  expect(LogCapture::has("File system error 28"), "no \"File system error 28\"");
  expect(LogCapture::has("Stats \"error.space\" sent"), "no \"Stats \"error.space\" sent\"");
  auto states = withPrefix(rec.lines(), "status ");
  expect(!states.empty() && states.back().rfind("status 0 ", 0) == 0, "last state " + (states.empty() ? "" : states.back()));
  // The file completed before the volume filled is whole.
  std::string got;
  expect(ixdtest::readFile(folder + "/a.bin", got) && got == pkg.files["a.bin"], "a.bin differs");
  loader->release();

  std::string datagrams;
  char buf[2048];
  fcntl(udp, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = recv(udp, buf, sizeof(buf), 0)) > 0;)
    datagrams.append(buf, size_t(n)).push_back('\n');
  expect(datagrams.find("dl.error.space") != std::string::npos, "no error.space datagram in: " + datagrams);
  if (problems.empty())
    return "ok";
  for (auto &l : LogCapture::lines())
    problems += "log: " + l + "\n";
  for (auto &l : rec.lines())
    problems += "cb: " + l + "\n";
  return problems;
}
} // namespace

// Both disk back ends: a write into a memory-mapped file of a full volume must not fault. The
// scenario runs in a fresh process of this program (it unshares namespaces).
TEST(DownloadReliability, FullVolumeIsErrorSpace)
{
  if (const char *child = getenv("SK_FULL_VOLUME_CHILD")) // "MAPPED FD DIR": the package built in DIR
  {
    int mapped = 0, fd = -1, at = 0;
    if (sscanf(child, "%d %d %n", &mapped, &fd, &at) < 2)
      _exit(2);
    std::string r = fullVolumeScenario(child + at, mapped != 0);
    (void)!write(fd, r.data(), r.size());
    _exit(0);
  }
  for (bool mapped : {false, true})
  {
    SCOPED_TRACE(mapped ? "memory-mapped" : "pread/pwrite");
    Package pkg;
    fullVolumePackage(pkg);
    ASSERT_TRUE(pkg.build());
    fs::create_directories(pkg.dir / "volume");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string env = std::to_string(mapped) + " " + std::to_string(fds[1]) + " " + pkg.dir.path;
    pid_t pid = testutil::startCurrentTestAgain("SK_FULL_VOLUME_CHILD", env);
    ASSERT_GE(pid, 0);
    close(fds[1]);
    std::string result;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
      result.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child ended with " << st;
    if (result.rfind("skip: ", 0) == 0)
      GTEST_SKIP() << result;
    EXPECT_EQ(result, "ok");
  }
}

// Under a download limit blocks arrive a piece at a time, in order: a run killed half way keeps on
// disk what it had received, but for the piece in flight on its one connection (the torrent's web
// seed and the registry's name the same folder).
TEST(DownloadReliability, KilledUnderALimitKeepsWhatItReceived)
{
  constexpr uint64_t piece = 65536;
  Package pkg;
  pkg.pieceSize = int(piece);
  pkg.files["a.bin"] = content(1000000, 43);
  pkg.files["b.bin"] = content(310000, 44);
  webstub::Server seed;
  fs::create_directories(pkg.dir / "www");
  seed.serveFolder(pkg.dir / "www");
  ASSERT_GT(seed.start(), 0);
  pkg.webSeeds = {seed.url("/game/1.0/")}; // and the registry's name of the same folder
  ASSERT_TRUE(pkg.build());
  std::string folder = pkg.install("inst/game");
  std::mt19937 rng{uint32_t(getpid())};
  int base = 30000 + int(rng() % 20000);
  auto args = [&](int k, std::vector<std::string> rest) {
    std::string ports = std::to_string(base + 10 * k) + "-" + std::to_string(base + 10 * k + 9);
    rest.insert(rest.end(), {"--seed-url", seed.url(""), "download", "game", folder});
    return ixdArgs(pkg.dir / "registry", ports, rest);
  };
  long long received = 0;
  {
    Child first(args(0, {"--limit-down", "300000"}));
    ASSERT_GT(first.pid, 0);
    std::string l;
    while (received < (long long)pkg.totalSize() / 2 && first.line(l))
    {
      long long left, down, up;
      int peers, seeds;
      long long p2p, http;
      float progress;
      if (sscanf(l.c_str(), "net %f %lld %d %d %lld %lld %lld %lld", &progress, &left, &peers, &seeds, &p2p, &http, &down, &up) ==
          8)
        received = down;
    }
    kill(first.pid, SIGKILL);
    first.wait();
  }
  ASSERT_GE(received, (long long)pkg.totalSize() / 2);
  ASSERT_LT(received, (long long)pkg.totalSize());
  // What the first run kept: its whole pieces on disk as they should be. What it had received but not
  // yet written when it was killed (a piece in flight on each connection, pieces still queued for the
  // disk on a loaded machine) is not kept, so "received" is only an upper bound of this.
  uint64_t kept = 0;
  for (auto &[name, bytes] : pkg.files)
  {
    std::string disk = testutil::readFile(folder + "/" + name);
    for (size_t at = 0; at < bytes.size(); at += piece)
    {
      size_t n = std::min<size_t>(piece, bytes.size() - at);
      if (disk.size() >= at + n && disk.compare(at, n, bytes, at, n) == 0)
        kept += n;
    }
  }
  EXPECT_GT(kept, 0u) << "received " << received;
  uint64_t before = seed.bytesServed();
  for (int quiet = 0, tries = 0; quiet < 5 && tries < 100; tries++)
  {
    usleep(100 * 1000);
    uint64_t now = seed.bytesServed();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  // a piece fetched before the second run lists what it lacks would not be counted as missing
  RequestHold hold(seed);
  Child second(args(1, {"--limit-down", "300000"}));
  std::vector<std::string> lines = linesReleasingAtFilesList(second, hold);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(pkg.identical(folder));
  auto ftd = withPrefix(lines, "files-to-download ");
  ASSERT_EQ(ftd.size(), 1u);
  unsigned long long missing = 0, total = 0;
  ASSERT_EQ(sscanf(ftd[0].c_str(), "files-to-download %llu %llu", &missing, &total), 2);
  // the second run fetches no byte the first one kept
  EXPECT_LE(missing, total - kept + piece) << "received " << received << ", kept " << kept;
  EXPECT_LE(seed.bytesServed() - before, total - kept + piece) << "received " << received << ", kept " << kept;
  EXPECT_LE(seed.bytesServed() - before, missing + piece);
  if (::testing::Test::HasFailure())
    for (const std::string &x : lines)
      fprintf(stderr, "second: %s\n", x.c_str());
}
