/*
 * Sends metrics through the process-wide statsd client to a UDP socket on the loopback address and
 * compares the datagrams as text. Receiver binds first, so its port is known when a test calls
 * init_statsd; CaptureLogger keeps the client's messages as formatted strings. The client is
 * either plain, with a dotted prefix, or tagged, when an environment name is passed. An init while
 * the client is up changes nothing, so a switch of format needs a shutdown in between, and the
 * fixture shuts down after each test.
 */
#include "gameLibs/statsd/statsd.h"
#include "engine2/osApiWrappers/sockets.h"
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace
{
struct CaptureLogger : statsd::ILogger
{
  std::vector<std::string> errors, infos;
  // Formats at once, because the argument list is valid only during the call. Text beyond the
  // buffer is cut, still with its terminator.
  static std::string fmt(const char *f, va_list ap)
  {
    char buf[2048];
    vsnprintf(buf, sizeof(buf), f, ap);
    return buf;
  }
  void logError(const char *f, va_list ap) override { errors.push_back(fmt(f, ap)); }
  void logInfo(const char *f, va_list ap) override { infos.push_back(fmt(f, ap)); }
};

// UDP receiver on 127.0.0.1 with an ephemeral port.
struct Receiver
{
  int fd = -1;
  int port = 0;
  Receiver()
  {
    fd = sock_open(SOCK_KIND_IPV4, SOCK_TYPE_DGRAM);
    sockaddr_in a;
    // Port 0 lets the system choose a free one; getsockname below reads back which it was.
    sock_addr_from_string(SOCK_KIND_IPV4, "127.0.0.1:0", (sockaddr *)&a, sizeof(a));
    sock_bind_fd(fd, (sockaddr *)&a, sizeof(a));
    // getsockname takes the buffer size through this variable and writes the real size back.
    socklen_t l = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &l);
    port = sock_ntohs(a.sin_port);
  }
  ~Receiver() { sock_close_fd(fd); }
  // Next datagram, or "" when none arrives.
  std::string next(int wait_s = 2)
  {
    if (sock_wait_readable(fd, wait_s, 0) <= 0)
      return "";
    char buf[2048];
    int n = sock_recvfrom_fd(fd, buf, sizeof(buf), 0, nullptr, nullptr);
    // A datagram has no terminator, so the length received sets the string's end.
    return n > 0 ? std::string(buf, n) : "";
  }
  // Only a zero result of the wait counts as quiet; a negative one fails the check as arriving
  // data does.
  bool quiet() { return sock_wait_readable(fd, 0, 100000) == 0; }
};

// the client keeps the logger pointer after shutdown, so it lives as long as the process
CaptureLogger g_log;

class Statsd : public ::testing::Test
{
protected:
  CaptureLogger &log = g_log;
  // A socket of its own for each test, so a late datagram for one test's port is not read by the
  // next.
  Receiver rx;
  void SetUp() override
  {
    // The logger is shared by the tests, so messages left by an earlier one would upset the
    // counts.
    g_log.errors.clear();
    g_log.infos.clear();
  }
  void TearDown() override
  {
    statsd::shutdown();
    // A prefix that is too long turns the client off, so the switch is set back for the next test.
    statsd::set_enabled(true);
  }
};
} // namespace

TEST_F(Statsd, PlainFormatLines)
{
  const char *parts[] = {"a", "b", nullptr};
  // The list of prefix parts ends with a null pointer. Each part gets a dot after it, so "a" and
  // "b" give "a.b.".
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  EXPECT_STREQ(statsd::get_prefix(), "a.b.");
  EXPECT_FALSE(statsd::is_tagged_format());

  struct
  {
    // The lambdas capture nothing, so they convert to plain function pointers and fit in the
    // table.
    void (*send)();
    const char *line;
  } cases[] = {
    {[] { statsd::gauge_increment("load", 2.5f); }, "a.b.load:+2.5|g"}, {[] { statsd::counter("c", 5); }, "a.b.c:5|c"},
    {[] { statsd::gauge("g", 0.25f); }, "a.b.g:0.25|g"}, {[] { statsd::gauge_decrement("d", -3.f); }, "a.b.d:-3|g"},
    {[] { statsd::timing("t", 12.f); }, "a.b.t:12|ms"},
    {[] {
       statsd::counter("neg", -7, statsd::MetricTag{"k", "v"});
     },
      "a.b.neg:-7|c"}, // tags ignored in plain lines
  };
  for (auto &c : cases)
  {
    c.send();
    EXPECT_EQ(rx.next(), c.line);
  }
  EXPECT_TRUE(log.errors.empty());

  // a second init changes nothing
  EXPECT_TRUE(init_statsd(&log, parts, "127.0.0.2", 1));
  // The second init named another address and port, yet this line still reaches the first
  // receiver.
  statsd::counter("c", 1);
  EXPECT_EQ(rx.next(), "a.b.c:1|c");
}

TEST_F(Statsd, UnresolvableServerLeavesClientDown)
{
  const char *parts[] = {"a", nullptr};
  // The top-level domain "invalid" is reserved and does not resolve, so the test needs no outside
  // server.
  EXPECT_FALSE(init_statsd(&log, parts, "no-such-host.invalid", 8125));
  EXPECT_FALSE(statsd::is_initialized());
  EXPECT_LT(statsd::socket_fd(), 0);
  EXPECT_EQ(statsd::get_prefix(), nullptr);
  ASSERT_FALSE(log.errors.empty());
  EXPECT_EQ(log.errors.back(), "connect: bad statsd address: no-such-host.invalid:8125");
}

TEST_F(Statsd, TooLongPrefixDisables)
{
  // Two parts of 200 characters and their dots would make a prefix of 402. Init still returns
  // true, but the client is disabled.
  std::string part(200, 'p');
  const char *parts[] = {part.c_str(), part.c_str(), nullptr};
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  EXPECT_FALSE(statsd::is_enabled());
  ASSERT_EQ(log.errors.size(), 1u);
  // rfind with position 0 looks only at the start, which makes this a prefix test.
  EXPECT_EQ(log.errors[0].rfind("set_prefix: too long prefix '", 0), 0u);
  statsd::counter("c", 1);
  EXPECT_TRUE(rx.quiet());
  // Metrics sent while disabled are dropped without another message, so the one from init stays
  // alone.
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST_F(Statsd, TaggedFormat)
{
  const char *parts[] = {"ignored", nullptr};
  // The environment name selects the tagged format, and the prefix "ignored" then appears in no
  // line. The empty argument before "proj" adds no tag.
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port, "prod", "eu", "app", "", "proj", "h1"));
  EXPECT_TRUE(statsd::is_tagged_format());

  statsd::counter("c", 5);
  EXPECT_EQ(rx.next(), "c,env=prod,circuit=eu,application=app,project=proj,host=h1:5|c");

  // The tag with an empty value and the one with a null key are skipped, so two of the four reach
  // the line.
  statsd::MetricTag tags[] = {{"k", "v"}, {"empty", ""}, {nullptr, "x"}, {"k2", "v2"}};
  statsd::gauge_decrement("d", tags, 4, -3.f);
  EXPECT_EQ(rx.next(), "d,env=prod,circuit=eu,application=app,project=proj,host=h1,k=v,k2=v2:--3|g");

  statsd::timing("t", statsd::MetricTag{"a", "b"}, 1.5f);
  EXPECT_EQ(rx.next(), "t,env=prod,circuit=eu,application=app,project=proj,host=h1,a=b:1.5|ms");

  // a line that would pass 995 characters is dropped with the part built so far
  std::string big(990, 'x');
  // The line so far is 58 characters; ",big=" and the value add 995, which makes 1053. The error
  // shows the text as it stood before this tag.
  statsd::MetricTag bigTag{"big", big.c_str()};
  statsd::counter("c", 1, bigTag);
  EXPECT_TRUE(rx.quiet());
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0],
    "send_internal: Metric too long for batch, skipping: c,env=prod,circuit=eu,application=app,project=proj,host=h1");
}

TEST_F(Statsd, SendFailureOtherThanWouldBlockLogsOneNote)
{
  const char *parts[] = {"a", nullptr};
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  // the receiver goes away: the connected socket reports the refused datagram on a later send
  sock_close_fd(rx.fd);
  // A new descriptor takes the closed one's place, so the destructor has one to close. It is not
  // bound, so nothing listens on the old port.
  rx.fd = sock_open(SOCK_KIND_IPV4, SOCK_TYPE_DGRAM);
  size_t before = log.infos.size();
  // The refusal comes back asynchronously, so it is not known which send meets it. The loop stops
  // at the first note and gives up after 20 sends.
  for (int i = 0; i < 20 && log.infos.size() == before; i++)
    statsd::counter("c", 1);
  ASSERT_EQ(log.infos.size(), before + 1);
  EXPECT_EQ(log.infos.back(), "statsd_send: failed to send batch to statsd: Connection refused");
  EXPECT_TRUE(log.errors.empty());
}

TEST_F(Statsd, ReinitWithoutEnvSpeaksPlainAgain)
{
  const char *parts[] = {"p", nullptr};
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port, "env1"));
  statsd::counter("c", 1);
  // Circuit, application and project stay in the line even when empty, while the host tag is left
  // out.
  EXPECT_EQ(rx.next(), "c,env=env1,circuit=,application=,project=:1|c");
  statsd::shutdown();
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  statsd::counter("c", 2);
  EXPECT_EQ(rx.next(), "p.c:2|c");
  // tagged calls are refused in the plain format
  statsd::MetricTag t{"k", "v"};
  // Direct use with a tag is an error here, whereas counter() with a tag drops the tag silently in
  // the plain format.
  statsd::send_internal("m", &t, 1, int64_t(1));
  ASSERT_FALSE(log.errors.empty());
  EXPECT_EQ(log.errors.back(), "[STATSD] Tags array support only with new metric format, metric=m");
}

TEST_F(Statsd, PlainCallsBeforeInitAreSilent)
{
  const char *parts[] = {"a", nullptr};
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  // Init and shutdown put the client in a known state with the capturing logger attached, so a
  // stray message would be seen.
  statsd::shutdown();
  // Messages from init and shutdown themselves must not count.
  log.errors.clear();
  log.infos.clear();
  // no prefix while uninitialised: nothing is sent and nothing logged
  statsd::counter("early", 1);
  statsd::gauge("early", 1.f);
  EXPECT_TRUE(rx.quiet());
  EXPECT_TRUE(log.errors.empty());
  EXPECT_TRUE(log.infos.empty());
}

// A separator inside a name or tag would forge another metric, value, rate or tag: such a line is
// refused with an error naming the text, and clean lines still go out.
TEST_F(Statsd, SeparatorsInNamesAndTagsAreRefused)
{
  const char *parts[] = {"a", nullptr};
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port));
  for (const char *metric : {"x:1|c", "x|ms", "x@0.1", "x#t", "x,y", "x\nevil:1|c"})
  {
    SCOPED_TRACE(metric);
    log.errors.clear();
    statsd::counter(metric, 1);
    statsd::gauge(metric, 1.f);
    EXPECT_TRUE(rx.quiet());
    // One refusal from counter and one from gauge.
    ASSERT_EQ(log.errors.size(), 2u);
    EXPECT_EQ(log.errors[0], std::string("statsd_send: metric name or tag holds a statsd separator, skipping: '") + metric + "'");
  }
  statsd::counter("fine.name-1", 1);
  EXPECT_EQ(rx.next(), "a.fine.name-1:1|c");
  statsd::shutdown();

  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port, "prod", "eu", "app", "", "proj", "h1"));
  struct
  {
    const char *metric;
    statsd::MetricTag tag;
    // The message quotes only the offending text, be it the metric name, the tag's key or its
    // value.
    const char *bad;
  } cases[] = {
    {"m:1", {"k", "v"}, "m:1"},
    {"m", {"k", "v,forged=1"}, "v,forged=1"},
    {"m", {"k|x", "v"}, "k|x"},
    {"m", {"k", "v\nother:5|c"}, "v\nother:5|c"},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.bad);
    log.errors.clear();
    statsd::timing(c.metric, c.tag, 1.f);
    statsd::counter(c.metric, 1, c.tag);
    EXPECT_TRUE(rx.quiet());
    ASSERT_EQ(log.errors.size(), 2u);
    // The second entry is the one from counter; timing was called first.
    EXPECT_EQ(log.errors[1],
      std::string("send_internal: metric name or tag holds a statsd separator, skipping: '") + c.bad + "'");
  }
  statsd::shutdown();

  // environment tags go into every tagged line
  ASSERT_TRUE(init_statsd(&log, parts, "127.0.0.1", rx.port, "prod", "eu", "app", "", "proj", "host:8080"));
  log.errors.clear();
  statsd::counter("m", 1);
  EXPECT_TRUE(rx.quiet());
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], "send_internal: metric name or tag holds a statsd separator, skipping: 'host:8080'");
}
