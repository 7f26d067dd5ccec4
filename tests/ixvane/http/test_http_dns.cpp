/*
 * Tests name look-up through DNS servers chosen by the caller, with a small UDP responder on its
 * own thread giving the answers. One test calls preResolve directly and reads the curl list of
 * host:port:address entries it returns. The other runs a real transfer against a local web server
 * and checks that the responder was asked.
 */
#include "tests/ixvane/http/httpTestUtil.h"
#include <arpa/inet.h>
#include <atomic>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// Answers A queries on 127.0.0.1/udp: names starting with "missing" get NXDOMAIN,
// every other name the two addresses 127.0.0.1 and 127.0.0.2.
class FakeDns
{
public:
  // Binding to port 0 lets the system pick a free one, which getsockname then reads back. The
  // thread starts last, since loop needs the socket with its timeout in place.
  FakeDns()
  {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
    // A receive wait of 100 ms lets loop look at quit regularly; without it the destructor could
    // wait forever in join.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    th = std::thread([this] { loop(); });
  }
  ~FakeDns()
  {
    quit = true;
    // The thread must have ended before the socket it reads from is closed.
    th.join();
    close(fd);
  }
  int port = 0;
  std::atomic<int> queries{0};

private:
  int fd;
  std::atomic<bool> quit{false};
  std::thread th;
  void loop()
  {
    while (!quit)
    {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(fd, q, sizeof(q), 0, (sockaddr *)&from, &fl);
      // Catches the -1 of a timeout as well as packets shorter than the 12-byte DNS header.
      if (n < 12)
        continue;
      queries++;
      size_t p = 12;
      std::string name;
      // Each label is a length byte followed by its text, and a zero ends the name. For svc.test p
      // goes from 12 to 16 to 21, which makes qend 26.
      while (p < size_t(n) && q[p])
      {
        if (!name.empty())
          name += '.';
        name.append((const char *)q + p + 1, q[p]);
        p += q[p] + 1;
      }
      size_t qend = p + 5; // zero byte, type, class
      if (qend > size_t(n))
        continue;
      // Starting from a copy of the query keeps its id and question, which a resolver matches
      // against what it sent. Anything after the question is cut off, so the counts for those
      // sections are cleared below.
      std::string r((const char *)q, qend);
      bool missing = name.rfind("missing", 0) == 0;
      r[2] = char(0x81);
      // The low four bits carry the result: 3 for NXDOMAIN, 0 for success.
      r[3] = char(missing ? 0x83 : 0x80);
      r[6] = 0;
      r[7] = char(missing ? 0 : 2);
      r[8] = r[9] = r[10] = r[11] = 0;
      if (!missing)
        for (int last : {1, 2})
        {
          // 0xC0 0x0C points back to the name at offset 12. Then come type A, class IN, a lifetime
          // of 60 seconds and a 4-byte address ending in 1 or 2.
          const unsigned char ans[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, (unsigned char)last};
          r.append((const char *)ans, sizeof(ans));
        }
      sendto(fd, r.data(), r.size(), 0, (sockaddr *)&from, fl);
    }
  }
};

std::vector<std::string> entries(curl_slist *l)
{
  std::vector<std::string> r;
  for (; l; l = l->next)
    r.push_back(l->data);
  return r;
}
} // namespace

TEST(IxHttpDns, PreResolveEntries)
{
  FakeDns dns;
  std::set<std::string> servers{"127.0.0.1:" + std::to_string(dns.port)};
  // The port in an entry follows the scheme, so the 8080 in the second URL still gives 80. A bare
  // host name is treated like https and gets 443.
  struct
  {
    std::string url;
    std::vector<std::string> expect;
  } cases[] = {
    {"https://svc.test/path", {"svc.test:443:127.0.0.1", "svc.test:443:127.0.0.2"}},
    {"http://svc.test:8080/x", {"svc.test:80:127.0.0.1", "svc.test:80:127.0.0.2"}},
    {"svc.test", {"svc.test:443:127.0.0.1", "svc.test:443:127.0.0.2"}},
  };
  for (auto &c : cases)
  {
    curl_slist *l = IxHttp::preResolve({c.url}, servers);
    EXPECT_EQ(entries(l), c.expect) << c.url;
    curl_slist_free_all(l);
  }
  LogLines log;
  // A failed look-up yields a null list and a log line that begins with the URL.
  curl_slist *none = IxHttp::preResolve({"https://missing.test/"}, servers);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(log.contains("https://missing.test/: "));
  EXPECT_EQ(IxHttp::preResolve({"https://svc.test/"}, {}), nullptr);
  EXPECT_EQ(IxHttp::preResolve({}, servers), nullptr);
}

TEST(IxHttpDns, TransferAsksConfiguredServers)
{
  FakeDns dns;
  webstub::Server srv;
  srv.route("GET", "/x", webstub::Reply::text("via dns"));
  ASSERT_NE(srv.start(), 0);
  // The servers are set on the shared instance, so they are reset below before other tests use it.
  IxHttp::instance().setDnsServers({"127.0.0.1:" + std::to_string(dns.port)});
  // The entry carries the scheme's port, so a URL with a port of its own falls back to the
  // transfer library's own look-up, which does not know this name.
  IxBytes out;
  int32_t status = 0;
  EXPECT_FALSE(IxHttp::getSync(srv.urlFor("svc.test", "/x"), out, status));
  IxHttp::instance().setDnsServers({});
  // 6 is curl's code for a host that could not be resolved. The query count shows that the
  // configured server was asked all the same.
  EXPECT_EQ(status, 6);
  EXPECT_GE(dns.queries.load(), 1);
}
