/*
 * Runs the socket wrappers on real sockets, over loopback and a local path, and checks address
 * parsing, error codes and the NetSocket class. Failing calls return a negative value and leave a
 * code for sock_last_error, so the tests read that code right after the failing call. Some set it
 * to 0 beforehand, so that a code from an earlier step cannot satisfy the check. Where a port is
 * needed, the system picks a free one and getsockname reads it back, which avoids clashes with
 * other programs. One thread plays both ends of each connection.
 */
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/sockets.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
std::string g_lines;
int capture_hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  // the socket layer logs one text argument
  std::string f = fmt;
  // Formats with any other arguments are stored unexpanded, which keeps the exact comparison in
  // the NetSocket test simple.
  if (count == 1 && args[0].kind == FmtArg::TYPE_STR)
  {
    size_t p = f.find("%s");
    if (p != std::string::npos)
      f.replace(p, 2, args[0].value.s);
  }
  g_lines += f + "\n";
  return 0;
}

// Returns a datagram socket on loopback, which the caller closes. The address text has no port, so
// it parses to port 0 and the system chooses one; the choice is handed back in host order.
int bound_udp(int &port)
{
  int fd = sock_open(SOCK_KIND_IPV4, SOCK_TYPE_DGRAM);
  sockaddr_in a;
  sock_addr_from_string(SOCK_KIND_IPV4, "127.0.0.1", (sockaddr *)&a, sizeof(a));
  sock_bind_fd(fd, (sockaddr *)&a, sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, (sockaddr *)&a, &l);
  port = ntohs(a.sin_port);
  return fd;
}
} // namespace

TEST(Sockets, OpenKinds)
{
  // Kind 2 cannot be opened with either type, although the address functions accept it in the next
  // test. Kind 0 and type 2 are refused as well.
  struct
  {
    int kind, type;
    bool ok;
  } cases[] = {{1, 0, true}, {1, 1, true}, {3, 0, true}, {3, 1, true}, {2, 0, false}, {2, 1, false}, {0, 1, false},
    {1, 2, false}};
  for (auto &c : cases)
  {
    sock_set_last_error(0);
    int fd = sock_open(c.kind, c.type);
    EXPECT_EQ(fd >= 0, c.ok) << c.kind << "," << c.type;
    if (fd >= 0)
      sock_close_fd(fd);
    else
      EXPECT_EQ(sock_last_error(), SOCK_ERR_INVAL);
  }
}

TEST(Sockets, AddrFromString)
{
  // Without a colon the port is 0. With one, a whole number up to 65535 has to follow, so 65536,
  // "40x" and nothing at all are failures. A kind 2 address contains colons itself, so it needs
  // brackets before a port can be added.
  struct
  {
    int kind;
    const char *text;
    int rc;
    const char *ip;
    int port; // -1: none given
  } cases[] = {
    {1, "127.0.0.1:4000", 0, "127.0.0.1", 4000},
    {1, "127.0.0.1", 0, "127.0.0.1", 0},
    {1, "10.1.2.3:65535", 0, "10.1.2.3", 65535},
    {1, "127.0.0.1:65536", -1, nullptr, 0},
    {1, "127.0.0.1:40x", -1, nullptr, 0},
    {1, "127.0.0.1:", -1, nullptr, 0},
    {2, "[::1]:4000", 0, "::1", 4000},
    {2, "::1", 0, "::1", 0},
    {2, "[::1]x", -1, nullptr, 0},
  };
  for (auto &c : cases)
  {
    // The IPv6 structure is large enough for both families, so one buffer serves all the cases.
    sockaddr_in6 a;
    sock_set_last_error(0);
    int rc = sock_addr_from_string(c.kind, c.text, (sockaddr *)&a, sizeof(a));
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != 0)
    {
      EXPECT_EQ(sock_last_error(), SOCK_ERR_INVAL) << c.text;
      continue;
    }
    EXPECT_EQ(sock_addr_kind((sockaddr *)&a, sizeof(a)), c.kind);
    EXPECT_EQ(sock_addr_get_port((sockaddr *)&a, sizeof(a)), c.port);
    char text[64];
    ASSERT_EQ(sock_addr_to_string((sockaddr *)&a, sizeof(a), text, sizeof(text)), 0);
    EXPECT_STREQ(text, c.ip);
  }
  // port is stored in network order
  sockaddr_in v4;
  // 4000 is 0x0FA0, so the bytes in memory are 0F A0. A little-endian machine reads that field as
  // 0xA00F, or 40975, which is why the check goes through htons.
  sock_addr_from_string(1, "127.0.0.1:4000", (sockaddr *)&v4, sizeof(v4));
  EXPECT_EQ(v4.sin_port, htons(4000));
  // too small a buffer for the family
  EXPECT_EQ(sock_addr_from_string(2, "::1", (sockaddr *)&v4, sizeof(v4)), -1);
  EXPECT_EQ(sock_last_error(), SOCK_ERR_INVAL);
}

TEST(Sockets, LocalAddress)
{
  sockaddr_un un;
  std::string path(200, 'p');
  // A length of 105 is refused even though the path is short, while the size of the full structure
  // is accepted below.
  EXPECT_EQ(sock_addr_from_string(3, "/tmp/x", (sockaddr *)&un, 105), -1);
  EXPECT_EQ(sock_last_error(), SOCK_ERR_INVAL);
  ASSERT_EQ(sock_addr_from_string(3, path.c_str(), (sockaddr *)&un, sizeof(un)), 0);
  // A long path is not an error: the 200 characters are cut to 104, and the text form gives back
  // the same shortened path.
  EXPECT_EQ(strlen(un.sun_path), 104u);
  EXPECT_EQ(sock_addr_kind((sockaddr *)&un, sizeof(un)), SOCK_KIND_LOCAL);
  char text[300];
  sock_addr_to_string((sockaddr *)&un, sizeof(un), text, sizeof(text));
  EXPECT_EQ(std::string(text), path.substr(0, 104));
}

TEST(Sockets, AddrKindAndIp)
{
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  EXPECT_EQ(sock_addr_kind((sockaddr *)&a, sizeof(a)), 0);
  a.sin_family = 12345;
  sock_set_last_error(0);
  // An unknown family gives kind 0 just as the zeroed address did, but here the error code must
  // also be set.
  EXPECT_EQ(sock_addr_kind((sockaddr *)&a, sizeof(a)), 0);
  EXPECT_EQ(sock_last_error(), EAFNOSUPPORT);
  ASSERT_EQ(sock_addr_init((sockaddr *)&a, sizeof(a), 1), 0);
  // This structure is too small for kind 2. The failed call must leave the address as the line
  // before set it up, because the next steps go on using it.
  EXPECT_EQ(sock_addr_init((sockaddr *)&a, sizeof(a), 2), -1);
  unsigned char ip[4] = {192, 168, 7, 9};
  ASSERT_EQ(sock_addr_set_ip((sockaddr *)&a, sizeof(a), ip), 0);
  ASSERT_EQ(sock_addr_set_port((sockaddr *)&a, sizeof(a), 80), 0);
  char text[32];
  sock_addr_to_string((sockaddr *)&a, sizeof(a), text, sizeof(text));
  EXPECT_STREQ(text, "192.168.7.9");
  unsigned char back[4];
  sock_addr_get_ip((sockaddr *)&a, sizeof(a), back);
  EXPECT_EQ(memcmp(ip, back, 4), 0);
  EXPECT_EQ(sock_htons(0x1234), htons(0x1234));
  EXPECT_EQ(sock_ntohl(sock_htonl(0x12345678u)), 0x12345678u);
}

TEST(Sockets, ErrorTexts)
{
  char buf[128];
  EXPECT_STREQ(sock_error_text(SOCK_ERR_WOULDBLOCK, buf, sizeof(buf)), strerror(EWOULDBLOCK));
  EXPECT_STREQ(sock_error_text(100000, buf, sizeof(buf)), "Unknown error 100000");
  char small[4];
  // Four bytes hold three characters and the terminator, so a long message is cut but still
  // terminated.
  sock_error_text(ECONNREFUSED, small, sizeof(small));
  EXPECT_EQ(strlen(small), 3u);
}

TEST(Sockets, WouldBlockIsEleven)
{
  // a local datagram peer whose queue is full makes a non-blocking sender would-block
  char path[] = "/tmp/sk_sock_test_XXXXXX";
  int tmp = mkstemp(path);
  close(tmp);
  unlink(path);
  int rx = sock_open(SOCK_KIND_LOCAL, SOCK_TYPE_DGRAM);
  sockaddr_un un;
  ASSERT_EQ(sock_addr_from_string(3, path, (sockaddr *)&un, sizeof(un)), 0);
  ASSERT_EQ(sock_bind_fd(rx, (sockaddr *)&un, sizeof(un)), 0);
  int tx = sock_open(SOCK_KIND_LOCAL, SOCK_TYPE_DGRAM);
  ASSERT_EQ(sock_connect_fd(tx, (sockaddr *)&un, sizeof(un)), 0);
  // Nothing reads from rx, so without this option the send loop would hang once the queue is full
  // instead of failing.
  ASSERT_EQ(sock_set_option_fd(tx, SOCK_OPT_NONBLOCK, 1), 0);
  char data[1024] = {};
  int rc = 0;
  // The loop ends at the first failed send; the upper limit keeps it from running forever if none
  // fails.
  for (int i = 0; i < 100000 && rc >= 0; i++)
    rc = sock_send_fd(tx, data, sizeof(data), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(sock_last_error(), SOCK_ERR_WOULDBLOCK);
  EXPECT_EQ(sock_set_option_fd(tx, 7, 1), -1);
  EXPECT_EQ(sock_last_error(), SOCK_ERR_INVAL);
  sock_close_fd(tx);
  sock_close_fd(rx);
  // Closing a local socket does not remove its path from the file system.
  unlink(path);
}

TEST(Sockets, TcpListenConnectAccept)
{
  int ls = sock_open(1, 0);
  sock_set_reuse_addr(ls, 1);
  sockaddr_in a;
  // Port 0 leaves the choice to the system. The getsockname call below overwrites this address
  // with the real port, which the client then connects to.
  sock_addr_from_string(1, "127.0.0.1:0", (sockaddr *)&a, sizeof(a));
  ASSERT_EQ(sock_bind_fd(ls, (sockaddr *)&a, sizeof(a)), 0);
  ASSERT_EQ(sock_listen_fd(ls, -1), 0);
  socklen_t l = sizeof(a);
  getsockname(ls, (sockaddr *)&a, &l);
  int c = sock_open(1, 0);
  // The kernel completes the connection for a listening socket before accept is called, so one
  // thread can do both steps in turn.
  ASSERT_EQ(sock_connect_fd(c, (sockaddr *)&a, sizeof(a)), 0);
  sockaddr_in peer;
  int pl = sizeof(peer);
  int s = sock_accept_fd(ls, (sockaddr *)&peer, &pl);
  ASSERT_GE(s, 0);
  EXPECT_EQ(pl, (int)sizeof(sockaddr_in));
  EXPECT_EQ(sock_send_fd(c, "hi", 2, 0), 2);
  EXPECT_EQ(sock_wait_readable(s, 2, 0), 1);
  char buf[4];
  EXPECT_EQ(sock_recvfrom_fd(s, buf, 4, 0, nullptr, nullptr), 2);
  EXPECT_EQ(sock_pending_error(c), 0);
  // a peer that went away gives an error, never SIGPIPE
  sock_close_fd(s);
  int rc = 0;
  // The first sends after the peer has closed can still succeed, because the reset has not come
  // back yet, so sending is repeated until it fails.
  for (int i = 0; i < 100 && rc >= 0; i++)
    rc = sock_send_fd(c, buf, 2, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(sock_last_error() == EPIPE || sock_last_error() == ECONNRESET);
  // The only client was already accepted, so nothing is waiting and the call must time out with 0.
  EXPECT_EQ(sock_wait_readable(ls, 0, 1000), 0);
  sock_close_fd(c);
  sock_close_fd(ls);
}

TEST(Sockets, NetSocketRecreatesDestroyedDatagramSocket)
{
  int port;
  int rx = bound_udp(port);
  sockaddr_in dst;
  sock_addr_from_string(1, "127.0.0.1", (sockaddr *)&dst, sizeof(dst));
  sock_addr_set_port((sockaddr *)&dst, sizeof(dst), port);

  NetSocket s(SOCK_KIND_IPV4, SOCK_TYPE_DGRAM, true);
  ASSERT_TRUE(s.isValid());
  EXPECT_EQ(s.sendToV4((sockaddr *)&dst, "one", 3, 0), 3);
  char buf[16];
  ASSERT_EQ(sock_wait_readable(rx, 2, 0), 1);
  EXPECT_EQ(sock_recvfrom_fd(rx, buf, sizeof(buf), 0, nullptr, nullptr), 3);

  // The object still holds the old descriptor number, so its next send fails with EBADF. sendToV4
  // must then open a new socket, log one line and send the same frame again.
  close(s.fd()); // behind the object's back
  g_lines.clear();
  log_hook_t prev = set_log_hook(capture_hook);
  int rc = s.sendToV4((sockaddr *)&dst, "two", 3, 0);
  set_log_hook(prev);
  EXPECT_EQ(rc, 3);
  EXPECT_EQ(g_lines, "[network] failed to send UDP frame to 127.0.0.1. socket had been destroyed.\n");
  // Receiving the frame proves that it was really sent again, which the return value alone would
  // not show.
  ASSERT_EQ(sock_wait_readable(rx, 2, 0), 1);
  EXPECT_EQ(sock_recvfrom_fd(rx, buf, sizeof(buf), 0, nullptr, nullptr), 3);
  EXPECT_EQ(memcmp(buf, "two", 3), 0);

  // without the recovery step the failure is just reported
  close(s.fd());
  EXPECT_EQ(s.sendToV4Once((sockaddr *)&dst, "x", 1, 0), -1);
  EXPECT_EQ(s.lastError(), EBADF);
  s.close();
  EXPECT_FALSE(s.isValid());
  sock_close_fd(rx);
}

TEST(Sockets, InitShutdownCount)
{
  int base = sock_user_count();
  EXPECT_EQ(sock_init(), 0);
  EXPECT_EQ(sock_user_count(), base + 1);
  sock_shutdown();
  // One shutdown more than there were inits: a count of 3 goes to 4, 3, 2, while a count of 0 goes
  // to 1, 0 and stays at 0.
  sock_shutdown();
  EXPECT_EQ(sock_user_count(), base > 0 ? base - 1 : 0);
  char host[256];
  EXPECT_NE(sock_host_name(host, sizeof(host), "fallback"), nullptr);
}
