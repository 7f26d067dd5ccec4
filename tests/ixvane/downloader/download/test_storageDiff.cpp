// Both disk back ends against their source: random trees (hundreds of files from 1 byte to a few
// MiB, deep paths, empty folders, sizes on and off page and piece boundaries, a pad file after
// every file, pieces of 16 KiB to 4 MiB) downloaded from web seeds that answer ranges late and in
// slices, two of them racing for the same blocks, and a peer beside them; every file must come
// byte for byte, with no piece failing its hash on the way. A few fixed trees run in the suite;
// SK_STORAGE_SOAK=N runs N random trees more (from the seed SK_STORAGE_SEED, else a random one),
// and a tree that fails names its seed.
#include "tests/ixvane/downloader/download/engineSeeder.h"

#include "ixvane/downloader/transfer/ixdLtDownloadSeam.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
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
  // The request of this number (from 1, over all connections) is answered with its header and half
  // its body, and then nothing more on that connection; 0: none.
  std::atomic<int> stopAt{0};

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
                          "\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                          std::to_string(bytes.size()) + "\r\n\r\n";
      if (random(4) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random(30))); // late
      if (!sendAll(fd, reply.data(), reply.size()))
        return;
      if (++requests == stopAt)
      {
        sendAll(fd, bytes.data() + from, size_t(to - from + 1) / 2);
        while (!stopping && ::recv(fd, buf, sizeof(buf), 0) > 0)
        {}
        return;
      }
      // a third in slices of 4 to 24 KB, a millisecond apart (smaller ones would make a seed of a
      // few KB/s, which takes minutes over the long ranges of large pieces)
      size_t slice = random(3) == 0 ? size_t(4096 + random(20000)) : SIZE_MAX;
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
  std::atomic<int> requests{0};
  std::thread acceptor;
  std::vector<int> conns;
  std::vector<std::thread> threads;
};

struct Result
{
  bool finished = false;
  int hashFailures = 0;
  double seconds = 0;
};

// Where the engine stands: the pieces it is fetching, block by block (. free, r asked, w being
// written, f finished), and what each connection waits for.
std::string engineState(const lt::torrent_handle &h)
{
  std::ostringstream o;
  for (const lt::partial_piece_info &p : h.get_download_queue())
  {
    o << "\n  piece " << int(p.piece_index) << ": ";
    for (int b = 0; b < p.blocks_in_piece; b++)
      o << ".rwf"[std::min(3, int(p.blocks[b].state))];
  }
  std::vector<lt::peer_info> peers;
  h.get_peer_info(peers);
  for (const lt::peer_info &pi : peers)
    o << "\n  connection " << (pi.connection_type == lt::peer_info::web_seed ? "web" : "peer") << " " << pi.ip.port() << ": "
      << (pi.read_state & lt::peer_info::bw_disk ? "waits for the disk, " : "") << "waits for " << pi.download_queue_length
      << " blocks, " << pi.num_pieces << " pieces, last got " << lt::total_milliseconds(pi.last_active) << " ms ago";
  return o.str();
}

// Downloads the package into DST over the back end asked for, from the sources of the tree. AFTER,
// when given, is a plugin that sees each block after ours does, and the engine's own time-outs of
// blocks asked for are then out of the way (ten minutes), but for WEB_TIMEOUT, the seconds it gives a
// web seed's reply.
Result download(const Package &pkg, const TreeShape &t, bool mapped, const std::string &dst, const SlowSeed &web, int peerPort,
  std::shared_ptr<lt::plugin> after = nullptr, int webTimeout = 600)
{
  lt::settings_pack p = loopbackSettings();
  lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::status | lt::alert_category::peer |
                              lt::alert_category::connect;
  if (std::getenv("SK_STORAGE_TRACE"))
    mask |= lt::alert_category::peer_log | lt::alert_category::torrent_log;
  p.set_int(lt::settings_pack::alert_mask, int(static_cast<uint32_t>(mask)));
  p.set_bool(lt::settings_pack::strict_end_game_mode, false); // the end asks for blocks twice, as ours does
  p.set_int(lt::settings_pack::urlseed_wait_retry, 128);      // as ours: a seed closed by us must not wait for it
  lt::session_params params(std::move(p));
  params.disk_io_constructor = mapped ? lt::disk_io_constructor_type(lt::mmap_disk_io_constructor) : ixdFileDiskIoConstructor();
  if (after)
  {
    params.settings.set_int(lt::settings_pack::piece_timeout, 600);
    params.settings.set_int(lt::settings_pack::request_timeout, 600);
    params.settings.set_int(lt::settings_pack::urlseed_timeout, webTimeout);
  }
  lt::session ses(std::move(params));
  ses.add_extension(ixdWebRequestsPlugin());
  if (after)
    ses.add_extension(after);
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
  const bool trace = std::getenv("SK_STORAGE_TRACE") != nullptr;
  auto start = std::chrono::steady_clock::now(), lastMove = start;
  int64_t lastDone = -1;
  bool dumped = false;
  r.finished = waitUntil(
    [&] {
      std::vector<lt::alert *> alerts;
      ses.pop_alerts(&alerts);
      for (lt::alert *a : alerts)
      {
        if (lt::alert_cast<lt::hash_failed_alert>(a))
          r.hashFailures++;
        if (trace)
          last.push_back(
            std::to_string(
              lt::total_milliseconds(a->timestamp() - lt::clock_type::now()) +
              int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count())) +
            " " + a->message());
        else
          last.push_back(a->message());
        if (last.size() > (trace ? 20000u : 40u))
          last.pop_front();
      }
      lt::torrent_status st = h.status();
      auto now = std::chrono::steady_clock::now();
      if (st.total_wanted_done != lastDone)
      {
        lastDone = st.total_wanted_done;
        lastMove = now;
      }
      else if (trace && !dumped && now - lastMove > std::chrono::seconds(15))
      {
        dumped = true;
        std::printf("still: %s, %s, at %lld of %lld bytes\n", t.describe().c_str(), mapped ? "mapped" : "ours",
          (long long)st.total_wanted_done, (long long)st.total_wanted);
        std::printf("engine:%s\n", engineState(h).c_str());
        for (auto &m : last)
          std::printf("  %s\n", m.c_str());
        std::fflush(stdout);
      }
      return st.is_seeding;
    },
    120000);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (trace && r.seconds > 30)
  {
    std::printf("slow: %s, %s, %.1f s\n", t.describe().c_str(), mapped ? "mapped" : "ours", r.seconds);
    for (auto &m : last)
      std::printf("  %s\n", m.c_str());
  }
  if (!r.finished)
  {
    // what the engine did last, for a stall that does not come again
    lt::torrent_status st = h.status();
    std::string log;
    for (auto &m : last)
      log += "\n  " + m;
    ADD_FAILURE() << "stalled at " << st.total_wanted_done << " of " << st.total_wanted << " bytes, " << st.num_peers
                  << " connections, " << h.url_seeds().size() << " web seeds;" << engineState(h) << "\nlast alerts:" << log;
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

// The seconds each storage took, for the soak's lines.
void runTree(const TreeShape &t, std::string *took = nullptr)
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
    if (took)
      *took += (mapped ? ", mapped " : ": ours ") + std::to_string(int(r.seconds * 10) / 10.0).substr(0, 5) + " s";
    std::string diff = compare(t, dst + "/game");
    EXPECT_EQ(diff, "");
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.hashFailures, 0);
    if (!diff.empty() || !r.finished || r.hashFailures)
      return;
  }
}
} // namespace

namespace
{
// Turns away the blocks of web connections whose numbers (from 1, over all connections) are in
// EAT, as the engine does with a block it reads the wrong place of: the block stays asked for.
class BlockEater final : public lt::plugin
{
public:
  explicit BlockEater(std::set<int> eat) : eat(std::move(eat)) {}
  std::atomic<int> eaten{0};

  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle &, lt::client_data_t) override
  {
    return std::make_shared<Torrent>(*this);
  }

private:
  struct Peer final : lt::peer_plugin
  {
    explicit Peer(BlockEater &e) : e(e) {}
    bool on_piece(const lt::peer_request &, lt::span<const char>) override
    {
      if (!e.eat.count(++e.seen))
        return false;
      e.eaten++;
      return true;
    }
    BlockEater &e;
  };
  struct Torrent final : lt::torrent_plugin
  {
    explicit Torrent(BlockEater &e) : e(e) {}
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &pc) override
    {
      return pc.type() == lt::connection_type::url_seed ? std::make_shared<Peer>(e) : nullptr;
    }
    BlockEater &e;
  };
  const std::set<int> eat;
  int seen = 0; // network thread
};
} // namespace

// A block lost after it came, or a reply that stops midway, is asked for again from the same
// seed without the engine's time-outs: the download ends byte-exact.
TEST(StorageDiff, LostBlocksAndStoppedRepliesAreAskedAgain)
{
  TreeShape t = makeTree(3, true);
  t.sources = Sources::web;
  SCOPED_TRACE(t.describe());
  Package pkg;
  pkg.files = t.files;
  pkg.pieceSize = t.pieceSize;
  ASSERT_TRUE(pkg.build());
  struct Case
  {
    const char *what;
    std::set<int> eat; // blocks turned away after our plugin saw them
    int stopAt;        // request after which the seed's connection goes silent
    int webTimeout;    // the engine's time-out of a web seed's reply
  };
  const Case cases[] = {
    {"blocks turned away, one early and one later", {5, 60}, 0, 600},
    {"a reply that stops halfway and holds its connection", {}, 20, 600},
    {"a reply that stops halfway, closed by the engine's time-out", {}, 20, 3},
  };
  for (const Case &c : cases)
    for (bool mapped : {false, true})
    {
      SCOPED_TRACE(std::string(c.what) + (mapped ? ", memory-mapped storage" : ", our storage"));
      SlowSeed web(t.files, t.seed);
      ASSERT_NE(web.port, 0);
      web.stopAt = c.stopAt;
      auto eater = std::make_shared<BlockEater>(c.eat);
      std::string dst = pkg.dir / (mapped ? "mapped" : "ours");
      fs::remove_all(dst);
      Result r = download(pkg, t, mapped, dst, web, 0, eater, c.webTimeout);
      EXPECT_TRUE(r.finished);
      EXPECT_EQ(eater->eaten, int(c.eat.size()));
      EXPECT_EQ(compare(t, dst + "/game"), "");
      EXPECT_EQ(r.hashFailures, 0);
    }
}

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
    std::string took;
    runTree(t, &took);
    if (::testing::Test::HasFailure())
    {
      failed++;
      break;
    }
    std::printf("soak: %s byte-exact on both storages (%d of %d)%s\n", t.describe().c_str(), i + 1, n, took.c_str());
    std::fflush(stdout);
  }
  std::printf("soak: %d trees from seed %u, %d failed\n", n, first, failed);
}
