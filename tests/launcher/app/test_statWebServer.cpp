// The status web server: the download-state document of the projects, and the server on 127.0.0.1 with a
// raw HTTP and WebSocket client, the main thread pumping the delayed actions the handlers wait for.
#include "engine2/coreUtil/delayedAction.h"
#include "tests/launcher/fakeDownloader/fakeDownloader.h"
#include "launcher/base/fileManager.h"
#include "launcher/app/statWebServer.h"
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/tempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using fakedl::FakeProject;

namespace
{
// The flags set here are the ones that add no word to peer_state, so a test gets exactly the words
// of the flags it changes afterwards. The address must fit the record's array, its terminator
// included.
IxdPeerRecord peer(const char *ip, int port)
{
  IxdPeerRecord r{};
  strcpy(r.ip, ip);
  r.port = port;
  r.localConnection = 1;
  r.choked = 1;
  r.remoteChoked = 1;
  return r;
}

// One exchange on a fresh connection: REQUEST out, then (after the HTTP head) FRAME out when given; answers
// all that came back until the peer closed, went quiet or sent what ends in STOP_AT.
std::string roundTrip(int port, const std::string &request, const std::string &frame = std::string(),
  const std::string &stop_at = std::string())
{
  int fd = testutil::connectLoopback(uint16_t(port), 1);
  // A failed connect comes back as text, so the caller's check of the status line fails and prints
  // the reason.
  if (fd < 0)
    return "connect failed";
  send(fd, request.data(), request.size(), 0);
  std::string got;
  char buf[4096];
  // With no frame to send, this starts out true and the loop just reads.
  bool frameSent = frame.empty();
  for (;;)
  {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // 0 is the peer's close, a negative value an error or a read that gave up; either way the
    // caller gets what had arrived by then.
    if (n <= 0)
      break;
    got.append(buf, size_t(n));
    // The tail of all the text so far is compared, not of the last read, so a stop text split over
    // two reads is still found.
    if (!stop_at.empty() && got.size() >= stop_at.size() &&
        got.compare(got.size() - stop_at.size(), stop_at.size(), stop_at) == 0)
      break;
    // The frame must wait for the blank line that ends the reply's head: before that the
    // connection still speaks HTTP.
    if (!frameSent && got.find("\r\n\r\n") != std::string::npos)
    {
      send(fd, frame.data(), frame.size(), 0);
      frameSent = true;
    }
  }
  close(fd);
  return got;
}

// HOST is separate from the address connected to, so a test can claim a foreign name while still
// reaching the loopback server. "Connection: close" lets the read loop end on the server's close.
std::string get(int port, const std::string &path, const std::string &host)
{
  return roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

// A WebSocket upgrade with ORIGIN (none when empty) and one masked text frame "x".
std::string websocket(int port, const std::string &origin)
{
  std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n" +
                    (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
  // A final text frame, then the mask bit with length 1, the four mask bytes and the payload. A
  // client must mask: 'x' (0x78) goes out as 0x79, and the server's XOR with mask byte 1 restores
  // it.
  std::string frame = {char(0x81), char(0x81), 1, 2, 3, 4, char('x' ^ 1)};
  // The state document ends in "]\n", so the exchange returns once it has arrived instead of
  // waiting for a close.
  return roundTrip(port, req, frame, "]\n");
}

// Runs BODY on a client thread while this (main) thread runs the delayed actions.
template <class F>
void pumped(F body)
{
  // Requests made on the main thread would block in recv while the handler waits for an action
  // that this same thread has to run.
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  while (!done)
  {
    perform_delayed_actions();
    usleep(1000);
  }
  // The flag is set shortly before the thread ends, and destroying a thread that was not joined
  // would terminate the process.
  t.join();
}
} // namespace

TEST(StatWebServer, DownloadStateDocument)
{
  // The writer remembers between calls whether it has held a project. Without the reset, an
  // earlier test's project would turn the "null" below into "[]".
  StatWebServer::resetDocument();
  std::string out;
  ASSERT_TRUE(StatWebServer::writeDownloadState({}, out));
  EXPECT_EQ(out, "null\n");

  FakeProject checking("b", "/g", nullptr), seeding("a", "/g", nullptr);
  checking.setState(IXV2_STATE_CHECKING);
  seeding.setState(IXV2_STATE_SEEDING);
  seeding.netStatusOk = true;
  // One half is exact in binary, so the float prints as 0.5 without stray digits.
  seeding.net.progress = 0.5f;
  seeding.net.totalSize = 100;
  // Differs on purpose from the two peer records below: total_peers counts the records (2),
  // total_peers_used repeats this number (1).
  seeding.net.peers = 1;
  // Two sources and three state words show that the words are joined, with a space after the last
  // one too.
  IxdPeerRecord p = peer("10.0.0.1", 6881);
  p.fromTracker = 1;
  p.fromPeerExchange = 1;
  p.choked = 0;
  p.handshaking = 1;
  p.seed = 1;
  p.connectionKind = IXD_PEER_KIND_WEB_SEED;
  p.rttMs = 12;
  strcpy(p.client, "cl");
  // The opposite cases: a connection from outside, a kind without a name, which gives an empty
  // protocol, and a round trip time left at 0, which is written as the text "N/A".
  IxdPeerRecord incoming = peer("10.0.0.2", 1);
  incoming.localConnection = 0;
  incoming.connectionKind = 99;
  seeding.peers = {p, incoming};
  // Passed as b, a but expected as a, b. The checking project, given no net status here, is
  // written with its state alone.
  ASSERT_TRUE(StatWebServer::writeDownloadState({{"b", &checking}, {"a", &seeding}}, out));
  EXPECT_EQ(out,
    "[{\"active_time\":0,\"downloaded\":0,\"eta\":0,\"finished_time\":0,\"http_download_speed\":0,"
    "\"http_peers_available\":0,\"p2p_download_speed\":0,\"p2p_peers_available\":0,\"peers\":["
    "{\"peer_client\":\"cl\",\"peer_download_rate_peak\":0,\"peer_download_speed\":0,\"peer_downloaded\":0,"
    "\"peer_failcount\":0,\"peer_ip\":\"10.0.0.1:6881\",\"peer_protocol\":\"HTTP BEP19\",\"peer_round_trip_time\":12,"
    "\"peer_send_quota\":0,\"peer_source\":\"TRACKER PEX \",\"peer_state\":\"UNCHOKED HANDSHAKE SEED \","
    "\"peer_upload_speed\":0,\"peer_uploaded\":0},"
    "{\"peer_client\":\"\",\"peer_download_rate_peak\":0,\"peer_download_speed\":0,\"peer_downloaded\":0,"
    "\"peer_failcount\":0,\"peer_ip\":\"10.0.0.2:1\",\"peer_protocol\":\"\",\"peer_round_trip_time\":\"N/A\","
    "\"peer_send_quota\":0,\"peer_source\":\"\",\"peer_state\":\"INCOMING \",\"peer_upload_speed\":0,\"peer_uploaded\":0}],"
    "\"progress\":0.5,\"project_size\":100,\"state\":\"Seeding\",\"to_download\":0,\"total_peers\":2,"
    "\"total_peers_used\":1,\"upload_speed\":0,\"uploaded\":0,\"wanted\":0},{\"state\":\"Checking\"}]\n");

  // Without peers there is no "peers" member; once a project was held, an empty snapshot is [].
  seeding.peers.clear();
  ASSERT_TRUE(StatWebServer::writeDownloadState({{"a", &seeding}}, out));
  // The quotes belong to the search: "total_peers" and "http_peers_available" are still in the
  // text and must not match.
  EXPECT_EQ(out.find("\"peers\""), std::string::npos);
  EXPECT_NE(out.find("\"total_peers\":0"), std::string::npos);
  ASSERT_TRUE(StatWebServer::writeDownloadState({}, out));
  EXPECT_EQ(out, "[]\n");
  // A project without its downloader object: nothing to send.
  EXPECT_FALSE(StatWebServer::writeDownloadState({{"a", &seeding}, {"z", nullptr}}, out));

  struct Name
  {
    int state;
    const char *name;
  } names[] = {{IXV2_STATE_UNKNOWN, "Idle"}, {IXV2_STATE_PREPARING, "Preparing"}, {IXV2_STATE_COPYING, "Copying"},
    {IXV2_STATE_DOWNLOADING, "Downloading"}, {IXV2_STATE_DONE, "Finished"}, {IXV2_STATE_DOWNLOADING_IXP, "Other"},
    {IXV2_STATE_PATCH_TEX, ""}};
  // EXPECT_STREQ tells a null pointer from "", so a state without a name must still give an empty
  // string.
  for (const Name &n : names)
    EXPECT_STREQ(StatWebServer::stateName(n.state), n.name);
}

TEST(StatWebServer, PagesWebSocketAndForeignHosts)
{
  testutil::TempFolder tmp("sk_statweb");
  tmp.file("pages/webui.html", "<p>ui</p>");
  // The second argument allows folder mounts; without it mountFolder refuses the pages folder.
  FileManager files(false, true);
  ASSERT_TRUE(files.mountFolder("", IxPath(tmp / "pages")));
  FakeProject checking("g", "/g", nullptr);
  checking.setState(IXV2_STATE_CHECKING);
  // Kept to be put back at the end, as the replacement refers to a project that lives on this
  // test's stack.
  auto launcherProjects = StatWebServer::projectSource;
  StatWebServer::projectSource = [&] { return std::vector<StatProject>{{"g", &checking}}; };
  StatWebServer::resetDocument();

  int port = testutil::freeLoopbackPort();
  std::string self = "127.0.0.1:" + std::to_string(port);
  StatWebServer::start(&files, unsigned(port), false);
  ASSERT_TRUE(StatWebServer::isStarted());
  StatWebServer::start(&files, unsigned(port), false); // a second start does nothing
  pumped([&] {
    std::string page = get(port, "/", self);
    // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise. The length
    // 9 is that of "<p>ui</p>".
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>ui</p>", 0), 0u) << page;
    EXPECT_EQ(get(port, "/", "localhost:" + std::to_string(port)).rfind("HTTP/1.1 200", 0), 0u);
    // No document root: what the handlers leave is not found.
    EXPECT_EQ(get(port, "/?x=1", self).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(get(port, "/launcher-status", self).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(get(port, "/webui.html", self).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(get(port, "/", "evil.example:" + std::to_string(port)).rfind("HTTP/1.1 403", 0), 0u);
    // The right address with another port is refused as well, so the port in the Host header
    // counts.
    EXPECT_EQ(get(port, "/", "127.0.0.1:1").rfind("HTTP/1.1 403", 0), 0u);

    std::string ws = websocket(port, "");
    EXPECT_EQ(ws.rfind("HTTP/1.1 101", 0), 0u) << ws;
    std::string line = "[{\"state\":\"Checking\"}]\n";
    // A server's frame has no mask, and the 23 bytes of the line fit the single length byte, which
    // holds lengths up to 125.
    std::string frame = std::string{char(0x81), char(line.size())} + line;
    EXPECT_NE(ws.find(frame), std::string::npos) << ws;
    EXPECT_EQ(websocket(port, "http://" + self).rfind("HTTP/1.1 101", 0), 0u);
    EXPECT_EQ(websocket(port, "http://evil.example").rfind("HTTP/1.1 403", 0), 0u);
    // Headers that only hold the words are an upgrade to the server library: the origin is checked all the same.
    std::string loose =
      "GET /ws HTTP/1.1\r\nHost: " + self +
      "\r\nUpgrade: x-WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n";
    std::string got = roundTrip(port, loose);
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    // An upgrade without its key or of another version is refused with a whole reply.
    struct
    {
      // The rows that expect 400 carry a good version and those that expect 426 a good key, so
      // each refusal has one cause.
      const char *headers;
      const char *status;
    } upgrades[] = {
      {"Sec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
        "HTTP/1.1 400 Bad Request\r\n"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\nSec-WebSocket-Version: 13\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 426 Upgrade Required\r\n"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", "HTTP/1.1 426 Upgrade Required\r\n"},
    };
    for (const auto &u : upgrades)
    {
      std::string req = "GET /ws HTTP/1.1\r\nHost: " + self + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + u.headers +
                        "\r\n";
      std::string got = roundTrip(port, req);
      EXPECT_EQ(got.rfind(u.status, 0), 0u) << u.headers << got;
    }
  });
  // The server stops before the project source is swapped back, while the project and the file map
  // still exist.
  StatWebServer::stop();
  EXPECT_FALSE(StatWebServer::isStarted());
  StatWebServer::projectSource = launcherProjects;
  StatWebServer::resetDocument();
}
