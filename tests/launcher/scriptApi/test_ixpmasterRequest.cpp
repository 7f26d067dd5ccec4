// Package master requests: one fail-back to the fail-back address with the URL's host kept, and the CA
// bundle registration per host.
#include "tests/launcher/fixture/testPki.h"
#include "launcher/base/caBundle.h"
#include "tests/launcher/scriptApi/caRegistrations.h"
#include "launcher/scriptApi/ixpmasterRequest.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherContext.h"
#include "ixvane/base/ixSys.h"
#include "tests/launcher/scriptApi/launcherLogLines.h"
#include "tests/testUtil/tempFolder.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

using launcher_test::LogLines;

namespace
{
const webstub::Pki &pki() { return launcher_test::testPki(); }

// Held by shared_ptr from both the test and the callback object, because the request destroys its
// callback object and the test reads the events afterwards. The mutex lets a request's thread add
// events while the test reads them.
struct Outcome
{
  std::mutex m;
  std::vector<std::string> events; // "reply BODY", "failure URL CODE"
  IxEvent destroyed;
  void add(const std::string &e)
  {
    std::lock_guard<std::mutex> l(m);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can walk through it while events are still
  // being added.
  std::vector<std::string> all()
  {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
};

// Rejects the body "bad" as invalid, which is how a test provokes the fail-back without an HTTP
// error. Objects are made with new and handed to start; the tests never delete them and wait for
// destroyed instead. The "proj" pair given to the base class arrives at the server as the query
// "proj=p".
class TestCb : public IxpmasterFailbackCb
{
public:
  TestCb(const std::string &url, std::shared_ptr<Outcome> out) : IxpmasterFailbackCb(url, {{"proj", "p"}}), out(out) {}
  // The destructor's body runs before the member out is released, so the Outcome still exists when
  // its event is set. Once a test has seen the event, no further callback can come from this
  // object.
  ~TestCb() override { out->destroyed.set(); }
  void onFailure(const std::string &u, int code) override { out->add("failure " + u + " " + std::to_string(code)); }
  bool isValidReply(const IxBytes &body) override { return std::string(body.begin(), body.end()) != "bad"; }
  void onReply(const IxBytes &body) override { out->add("reply " + std::string(body.begin(), body.end())); }
  std::shared_ptr<Outcome> out;
};

// An HTTPS master on 127.0.0.1 answering the Nth request with replies[N] (the last one repeats).
struct Master
{
  webstub::Server server{pki().serverCert, pki().serverKey};
  std::atomic<size_t> n{0};
  explicit Master(std::vector<webstub::Reply> replies)
  {
    // The replies are captured by value because requests arrive after the constructor's parameter
    // is gone. The index stops at the last reply: with one reply, requests 0 and 1 both get
    // replies[0].
    server.route("GET", "/launcher/q", [this, replies](const webstub::Recorded &) {
      size_t i = n++;
      return replies[std::min(i, replies.size() - 1)];
    });
    EXPECT_GT(server.start(), 0);
    // The URL names localhost, so the CA is registered for that host. The fail-back address is the
    // same server by number, so n counts the first try and the fail-back together.
    IxHttp::instance().setCaBundle("localhost", pki().caCert);
    launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(server.port());
  }
  std::string url() const { return "https://localhost:" + std::to_string(server.port()) + "/launcher/q"; }
};
} // namespace

TEST(IxpmasterFailback, OutcomeTable)
{
  using R = webstub::Reply;
  // A 500 or a rejected body leads to one second request, and what that one gives is final. Code
  // 22 is curl's error for an HTTP status of 400 or more, reported with the original URL and not
  // the fail-back address. When both bodies are rejected, neither onReply nor onFailure is called.
  struct Case
  {
    const char *name;
    std::vector<R> replies;
    size_t requests;
    bool failback;
    std::string event; // "" = nothing reported; "{url}" stands for the request URL
  } cases[] = {
    {"accepted first", {R::text("one")}, 1, false, "reply one"},
    {"500 then accepted", {R::text("x", 500), R::text("two")}, 2, true, "reply two"},
    {"rejected then accepted", {R::text("bad"), R::text("two")}, 2, true, "reply two"},
    {"500 then 404", {R::text("x", 500), R::text("y", 404)}, 2, true, "failure {url} 22"},
    {"rejected twice", {R::text("bad")}, 2, true, ""},
  };
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    Master master(c.replies);
    LogLines log;
    auto out = std::make_shared<Outcome>();
    ASSERT_TRUE(IxpmasterFailbackCb::start(new TestCb(master.url(), out)));
    // Waits for the object's end and not for an event, since the last case reports none.
    ASSERT_TRUE(out->destroyed.wait(15000));
    EXPECT_EQ(master.n.load(), c.requests);
    EXPECT_EQ(log.count("Couldn't work with " + master.url() + ", doing failback call"), c.failback ? 1u : 0u);
    std::vector<std::string> want;
    if (!c.event.empty())
    {
      // The port is known only once the server runs, so the placeholder, five characters long, is
      // replaced here and not in the table.
      std::string e = c.event;
      size_t at = e.find("{url}");
      if (at != std::string::npos)
        e.replace(at, 5, master.url());
      want.push_back(e);
    }
    EXPECT_EQ(out->all(), want);
    // Both requests name the URL's host: the fail-back only connects elsewhere, over verified TLS.
    for (const webstub::Recorded &r : master.server.requests())
    {
      EXPECT_EQ(r.header("Host"), "localhost:" + std::to_string(master.server.port()));
      EXPECT_EQ(r.query, "proj=p");
    }
  }
}

TEST(IxpmasterFailback, FailbackIsVerifiedAgainstTheUrlsHost)
{
  // The fail-back address serves a certificate for another name: the URL's host is what TLS checks.
  webstub::Server other(pki().wrongNameCert, pki().wrongNameKey);
  other.route("GET", "/launcher/q", webstub::Reply::text("spoofed"));
  ASSERT_GT(other.start(), 0);
  Master master({webstub::Reply::text("x", 500)});
  // Must follow the Master's construction, which points the fail-back at the Master itself.
  launcherBuildSettings().ixpmasterFailback = "127.0.0.1:" + std::to_string(other.port());
  auto out = std::make_shared<Outcome>();
  ASSERT_TRUE(IxpmasterFailbackCb::start(new TestCb(master.url(), out)));
  ASSERT_TRUE(out->destroyed.wait(15000));
  ASSERT_EQ(out->all().size(), 1u);
  // rfind with position 0 tests whether the text starts with the prefix. The error number after
  // the URL is left open.
  EXPECT_EQ(out->all()[0].rfind("failure " + master.url() + " ", 0), 0u) << out->all()[0];
  EXPECT_EQ(other.count("/launcher/q"), 0u); // the handshake failed before any request
}

TEST(IxpmasterFailback, CancelledFirstRequestIsNotRepeated)
{
  webstub::Reply slow = webstub::Reply::text("late");
  // Three seconds leave the request waiting for its reply while the test cancels it.
  slow.delayMs = 3000;
  Master master({slow});
  LogLines log;
  auto out = std::make_shared<Outcome>();
  ASSERT_TRUE(IxpmasterFailbackCb::start(new TestCb(master.url(), out)));
  // The cancel has to hit a request that the server has already counted; otherwise the count of 1
  // below would not show that the second try was left out.
  for (int i = 0; i < 3000 && master.n.load() == 0; i++)
    IxSys::sleepMs(10);
  ASSERT_EQ(master.n.load(), 1u);
  IxHttp::cancelAll(IxHttp::instance());
  ASSERT_TRUE(out->destroyed.wait(15000));
  // 42 is curl's code for a transfer aborted by a callback. A cancelled request is reported as a
  // failure at once, without the fail-back that a 500 would cause.
  EXPECT_EQ(out->all(), std::vector<std::string>{"failure " + master.url() + " 42"});
  EXPECT_FALSE(log.contains("doing failback call"));
  EXPECT_EQ(master.n.load(), 1u);
}

TEST(IxpmasterFailback, NothingIsSentDuringScriptShutdown)
{
  Master master({webstub::Reply::text("one")});
  launcher().script.shutdownEvent.set();
  auto out = std::make_shared<Outcome>();
  // start still succeeds during the shutdown and takes the object over; it is then destroyed
  // without a request and without an event.
  ASSERT_TRUE(IxpmasterFailbackCb::start(new TestCb(master.url(), out)));
  // The result is kept and asserted only after the event is reset. A failing ASSERT leaves the
  // test at once, and the shutdown would stay on for the tests that follow.
  bool destroyed = out->destroyed.wait(15000);
  launcher().script.shutdownEvent.reset();
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(master.n.load(), 0u);
  EXPECT_TRUE(out->all().empty());
}

TEST(SyncScriptCall, FailedCompletionGivesTwo)
{
  SyncScriptCall ok, failed;
  static_cast<IScriptCall &>(ok).complete(true, 1);
  // Both calls pass the value 1; a failed completion drops it and gives 2, so a waiting caller can
  // tell failure from the results 0 and 1.
  static_cast<IScriptCall &>(failed).complete(false, 1);
  EXPECT_TRUE(ok.done.isSet());
  EXPECT_EQ(ok.result, 1);
  EXPECT_EQ(failed.result, 2);
}

TEST(CaBundle, RegistrationPerHost)
{
  launcher_test::CaRegistrationsRestored restored;
  testutil::TempFolder dir("sk_l5ca");
  std::string ca = dir / "ca-bundle.crt", other = dir / "other.crt";
  std::ofstream(ca) << "x";
  std::ofstream(other) << "y";
  auto entry = [](const std::string &host) {
    auto table = IxHttp::instance().snapshot().caBundles;
    auto it = table.find(host);
    return it == table.end() ? std::string("<none>") : it->second;
  };
  setCaBundleFilePath(ca);
  // Plain http needs no CA. The scheme is matched in lower case only, and a URL without a host
  // must not leave an entry under the empty name.
  for (const char *url : {"http://l5-plain.example/a", "HTTPS://l5-upper.example/a", "https:///x", "https://"})
    registerCaBundleForUrl(url);
  EXPECT_EQ(entry("l5-plain.example"), "<none>");
  EXPECT_EQ(entry("l5-upper.example"), "<none>");
  EXPECT_EQ(entry(""), "<none>");

  registerCaBundleForUrl("https://l5-seen.example:8443/a?b");
  // The table's key is the bare host: the port 8443, the path and the query are cut off, so later
  // URLs of that host share the entry whatever their port.
  EXPECT_EQ(entry("l5-seen.example"), ca);
  setCaBundleFilePath(other);
  registerCaBundleForUrl("https://l5-seen.example/other");
  EXPECT_EQ(entry("l5-seen.example"), ca); // a host seen once is left alone

  LogLines log;
  std::string missing = dir / "missing.crt";
  setCaBundleFilePath(missing);
  registerCaBundleForUrl("https://l5-missing.example/");
  EXPECT_TRUE(log.has("CA file " + missing + " doesn't exist"));
  EXPECT_EQ(entry("l5-missing.example"), "<none>");
  EXPECT_TRUE(launcher().values.registeredCaHosts.count("l5-missing.example")); // recorded: not tried again
  registerCaBundleForUrl("https://l5-missing.example/");
  // The count is still 1 after two calls: the recorded host stops the second one before it looks
  // for the file again.
  EXPECT_EQ(log.count("CA file " + missing + " doesn't exist"), 1u);

  const char *none[] = {"l5-zero.example"};
  // With a count of 0 the host list is not read and may be null. The result then depends only on
  // whether the CA file exists.
  EXPECT_TRUE(registerCaBundle(none, 0, ca.c_str()));
  EXPECT_EQ(entry("l5-zero.example"), "<none>");
  EXPECT_FALSE(registerCaBundle(nullptr, 0, missing.c_str()));
}
