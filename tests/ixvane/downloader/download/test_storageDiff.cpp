// Both disk back ends against their source: random trees (hundreds of files from 1 byte to a few
// MiB, deep paths, empty folders, sizes on and off page and piece boundaries, a pad file after
// every file, pieces of 16 KiB to 4 MiB) downloaded from web seeds that answer ranges late and in
// slices, two of them racing for the same blocks, and a peer beside them; every file must come
// byte for byte, with no piece failing its hash on the way. A few fixed trees run in the suite;
// SK_STORAGE_SOAK=N runs N random trees more (from the seed SK_STORAGE_SEED, else a random one),
// and a tree that fails names its seed.
#include "downloadFixture.h"

#include "ixvane/downloader/ixdLt.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <sys/socket.h>
#include <set>
#include <sstream>

using namespace dltest;

namespace
{
enum class Sources
{
  web,
  twoWebs,
  peer,
  webAndPeer,
  twoWebsAndPeer,
};
const char *name(Sources s)
{
  switch (s)
  {
    case Sources::web: return "a web seed";
    case Sources::twoWebs: return "two web seeds";
    case Sources::peer: return "a peer";
    case Sources::webAndPeer: return "a web seed and a peer";
    case Sources::twoWebsAndPeer: return "two web seeds and a peer";
  }
  return "?";
}
bool hasWeb(Sources s) { return s != Sources::peer; }
bool hasPeer(Sources s) { return s == Sources::peer || s == Sources::webAndPeer || s == Sources::twoWebsAndPeer; }

struct TreeShape
{
  uint32_t seed = 0;
  int pieceSize = 16384;
  Sources sources = Sources::web;
  std::map<std::string, std::string> files;
  std::vector<std::string> emptyFolders;

  std::string describe() const
  {
    uint64_t bytes = 0;
    for (auto &f : files)
      bytes += f.second.size();
    std::ostringstream o;
    o << "tree " << seed << " (" << files.size() << " files, " << bytes << " bytes, pieces of " << pieceSize / 1024
      << " KiB, from " << name(sources) << ")";
    return o.str();
  }
};

// A file size of one of the kinds that break storages: tiny, a block or so, just off a page, a
// block or a piece, and now and then large.
size_t randomSize(std::mt19937 &g, int pieceSize, size_t large)
{
  auto in = [&](size_t lo, size_t hi) { return lo + g() % (hi - lo + 1); };
  unsigned kind = g() % 100;
  if (kind < 40)
    return in(1, 4096);
  if (kind < 65)
    return in(4097, 65536);
  if (kind < 85)
  {
    const size_t aligns[] = {4096, 16384, size_t(pieceSize)};
    size_t at = aligns[g() % 3] * in(1, 3);
    return at - 1 + g() % 3; // one short, on, one past
  }
  if (kind < 97)
    return in(65537, 512 << 10);
  return in(512 << 10, large);
}

// SMALL: for the suite, a few MiB; else hundreds of files.
TreeShape makeTree(uint32_t seed, bool small)
{
  TreeShape t;
  t.seed = seed;
  std::mt19937 g(seed);
  t.pieceSize = 16384 << (g() % 9); // 16 KiB .. 4 MiB
  // Every file is padded to its piece's end: the pieces of large trees of large pieces are
  // hashed whole, pad zeros and all.
  const size_t virtualMax = 256u << 20;
  size_t count = small ? 40 + g() % 80 : 100 + g() % 250;
  count = std::min(count, virtualMax / size_t(t.pieceSize));
  const size_t budget = small ? 6u << 20 : 10u << 20, large = small ? 1u << 20 : 3u << 20;
  const int sourceKinds = 5;
  t.sources = Sources(g() % sourceKinds);
  size_t total = 0;
  for (size_t i = 0; i < count; i++)
  {
    size_t size = randomSize(g, t.pieceSize, large);
    if (total + size > budget)
      size = 1 + g() % 4096;
    total += size;
    std::string path;
    for (unsigned depth = g() % 7; depth > 0; depth--)
      path += "d" + std::to_string(g() % 4) + "/";
    path += "f" + std::to_string(i);
    t.files[path] = content(size, seed * 7919u + uint32_t(i));
  }
  for (unsigned k = 1 + g() % 3; k > 0; k--)
    t.emptyFolders.push_back("d" + std::to_string(g() % 4) + "/empty" + std::to_string(k));
  return t;
}

// A web seed of its own, HTTP/1.1 with keep-alive and pipelining: each file's ranges are answered
// from memory, some late, some in slices that trickle. Any path under /a/ and /b/ serves the file.
class SlowSeed
{
public:
  SlowSeed(const std::map<std::string, std::string> &files, uint32_t seed) : files(files), g(seed)
  {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listenFd, 16) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptAll(); });
  }
  ~SlowSeed()
  {
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    if (acceptor.joinable())
      acceptor.join();
    {
      std::lock_guard<std::mutex> l(lock);
      for (int fd : conns)
        ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : threads)
      t.join();
    ::close(listenFd);
  }
  std::string url(const char *seed) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + seed + "/"; }
  int port = 0;

private:
  void acceptAll()
  {
    for (;;)
    {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
      {
        if (stopping)
          return;
        continue;
      }
      std::lock_guard<std::mutex> l(lock);
      conns.push_back(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  int random(int n)
  {
    std::lock_guard<std::mutex> l(lock);
    return int(g() % uint32_t(n));
  }

  static bool sendAll(int fd, const char *p, size_t n)
  {
    while (n > 0)
    {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0)
        return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  void serve(int fd)
  {
    answer(fd);
    std::lock_guard<std::mutex> l(lock);
    conns.erase(std::find(conns.begin(), conns.end(), fd));
    ::close(fd);
  }

  void answer(int fd)
  {
    std::string in;
    char buf[16384];
    for (;;)
    {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
      {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
          return;
        in.append(buf, size_t(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      // "GET /a/game/PATH HTTP/1.1" and "Range: bytes=A-B"
      size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1), r = head.find("Range: bytes=");
      std::string target = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
      auto file = target.size() > 8 ? files.find(target.substr(8)) : files.end();
      if (file == files.end() || r == std::string::npos)
      {
        const char *notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        if (!sendAll(fd, notFound, std::strlen(notFound)))
          return;
        continue;
      }
      uint64_t from = std::strtoull(head.c_str() + r + 13, nullptr, 10);
      uint64_t to = std::strtoull(head.c_str() + head.find('-', r + 13) + 1, nullptr, 10);
      const std::string &bytes = file->second;
      to = std::min<uint64_t>(to, bytes.size() - 1);
      std::string reply = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(to - from + 1) +
        "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(bytes.size()) +
        "\r\n\r\n";
      if (random(4) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random(30))); // late
      if (!sendAll(fd, reply.data(), reply.size()))
        return;
      // a third in slices of up to 24 KB, a millisecond apart
      size_t slice = random(3) == 0 ? size_t(1 + random(24000)) : SIZE_MAX;
      for (uint64_t at = from; at <= to;)
      {
        size_t n = size_t(std::min<uint64_t>(slice, to + 1 - at));
        if (!sendAll(fd, bytes.data() + at, n))
          return;
        at += n;
        if (at <= to)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  const std::map<std::string, std::string> &files;
  std::mutex lock;
  std::mt19937 g;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<int> conns;
  std::vector<std::thread> threads;
};

struct Result
{
  bool finished = false;
  int hashFailures = 0;
};

// Downloads the package into DST over the back end asked for, from the sources of the tree.
Result download(const Package &pkg, const TreeShape &t, bool mapped, const std::string &dst, const SlowSeed &web, int peerPort)
{
  lt::settings_pack p = loopbackSettings();
  p.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(lt::alert_category::error | lt::alert_category::status | lt::alert_category::peer | lt::alert_category::connect)));
  p.set_bool(lt::settings_pack::strict_end_game_mode, false); // the end asks for blocks twice, as ours does
  p.set_int(lt::settings_pack::urlseed_wait_retry, 128); // as ours: a seed closed by us must not wait for it
  lt::session_params params(std::move(p));
  params.disk_io_constructor = mapped ? lt::disk_io_constructor_type(lt::mmap_disk_io_constructor) : ixdFileDiskIoConstructor();
  lt::session ses(std::move(params));
  ses.add_extension(ixdWebRequestsPlugin());
  lt::add_torrent_params ap;
  ap.ti = std::make_shared<lt::torrent_info>(pkg.ixp);
  ap.save_path = dst;
  if (hasWeb(t.sources))
    ap.url_seeds.push_back(web.url("a"));
  if (t.sources == Sources::twoWebs || t.sources == Sources::twoWebsAndPeer)
    ap.url_seeds.push_back(web.url("b"));
  lt::torrent_handle h = ses.add_torrent(std::move(ap));
  if (hasPeer(t.sources))
    h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), uint16_t(peerPort)));
  Result r;
  std::deque<std::string> last;
  r.finished = waitUntil(
    [&] {
      std::vector<lt::alert *> alerts;
      ses.pop_alerts(&alerts);
      for (lt::alert *a : alerts)
      {
        if (lt::alert_cast<lt::hash_failed_alert>(a))
          r.hashFailures++;
        last.push_back(a->message());
        if (last.size() > 40)
          last.pop_front();
      }
      return h.status().is_seeding;
    },
    120000);
  if (!r.finished)
  {
    // what the engine did last, for a stall that does not come again
    lt::torrent_status st = h.status();
    std::string log;
    for (auto &m : last)
      log += "\n  " + m;
    ADD_FAILURE() << "stalled at " << st.total_wanted_done << " of " << st.total_wanted << " bytes, " << st.num_peers
                  << " connections, " << h.url_seeds().size() << " web seeds; last alerts:" << log;
  }
  return r;
}

// Empty when every file of T is in FOLDER with its bytes, else what differs.
std::string compare(const TreeShape &t, const std::string &folder)
{
  for (auto &[path, bytes] : t.files)
  {
    std::string got;
    if (!ixdtest::readFile(folder + "/" + path, got))
      return path + " is missing";
    if (got == bytes)
      continue;
    size_t at = 0;
    while (at < got.size() && at < bytes.size() && got[at] == bytes[at])
      at++;
    return path + " (" + std::to_string(bytes.size()) + " bytes) differs from byte " + std::to_string(at) + " on" +
      (got.size() != bytes.size() ? ", and holds " + std::to_string(got.size()) + " bytes" : "");
  }
  return "";
}

void runTree(const TreeShape &t)
{
  SCOPED_TRACE(t.describe());
  Package pkg;
  pkg.files = t.files;
  pkg.pieceSize = t.pieceSize;
  for (const std::string &f : t.emptyFolders)
    fs::create_directories(pkg.dir / ("src/game/" + f));
  ASSERT_TRUE(pkg.build());
  SlowSeed web(t.files, t.seed);
  ASSERT_NE(web.port, 0);
  std::unique_ptr<Seeder> peer;
  if (hasPeer(t.sources))
  {
    peer = std::make_unique<Seeder>(pkg);
    ASSERT_NE(peer->port, 0);
  }
  for (bool mapped : {false, true})
  {
    SCOPED_TRACE(mapped ? "memory-mapped storage" : "our storage");
    std::string dst = pkg.dir / (mapped ? "mapped" : "ours");
    Result r = download(pkg, t, mapped, dst, web, peer ? peer->port : 0);
    std::string diff = compare(t, dst + "/game");
    EXPECT_EQ(diff, "");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.hashFailures, 0);
    if (!diff.empty() || !r.finished || r.hashFailures)
      return;
  }
}
} // namespace

TEST(StorageDiff, RandomTreesFromSlowSplitAndRacingSources)
{
  for (uint32_t seed : {3u, 11u, 29u})
    runTree(makeTree(seed, true));

  const char *soak = std::getenv("SK_STORAGE_SOAK");
  int n = soak ? std::atoi(soak) : 0;
  if (n <= 0)
    return;
  const char *from = std::getenv("SK_STORAGE_SEED");
  uint32_t first = from ? uint32_t(std::strtoul(from, nullptr, 10)) : std::random_device()();
  int failed = 0;
  for (int i = 0; i < n; i++)
  {
    TreeShape t = makeTree(first + uint32_t(i), false);
    runTree(t);
    if (::testing::Test::HasFailure())
    {
      failed++;
      break;
    }
    std::printf("soak: %s byte-exact on both storages (%d of %d)\n", t.describe().c_str(), i + 1, n);
    std::fflush(stdout);
  }
  std::printf("soak: %d trees from seed %u, %d failed\n", n, first, failed);
}
