/*
 * Runs requests against loopback stub servers to pin down which certificates are accepted, how
 * failures are worded and how a two-step download recovers. In such a download a master reply
 * gives an MD5 digest and file addresses, then a file is fetched and delivered only if its digest
 * matches. Outcomes arrive on a RecordingCb, so a test waits for done before it reads the events;
 * the outcome is the last event but one, just before "finish". The TLS tests change the CA bundles
 * of the shared IxHttp instance, which are emptied after each of them. A fetch object that has
 * started its work deletes itself at its end and must not be touched after that.
 */
#include "tests/ixvane/http/httpTestUtil.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/http/ixpmaster.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>

using webstub::Reply;
using webstub::Server;

// Gives the digest as 32 lower-case hex digits, the spelling a master reply needs, because the
// comparison with it is case-sensitive. EVP_Digest sets n to the 16 bytes MD5 fills, however large
// the buffer is.
static std::string md5Of(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

class TlsTest : public ::testing::Test
{
protected:
  // The bundles live in the process-wide instance, so an entry left behind would change what the
  // next test trusts. The map is touched directly here, hence the lock.
  void TearDown() override
  {
    IxHttp &ctx = IxHttp::instance();
    std::lock_guard<std::recursive_mutex> l(ctx.settingsLock);
    ctx.caBundles.clear();
  }
  // Turns a transfer into one number: 0 when "headers" follows "start", which happens only for a
  // reply that is accepted, otherwise the error code the callback was given.
  static int32_t fetch(const std::string &url)
  {
    RecordingCb cb;
    IxHttp::getAsync(url, &cb);
    EXPECT_TRUE(cb.done.wait(20000));
    return cb.events().size() >= 2 && cb.events()[1] == "headers" ? 0 : cb.error;
  }
};

TEST_F(TlsTest, TrustRules)
{
  const auto &pki = testPki();
  Server good(pki.serverCert, pki.serverKey), stranger(pki.strangerCert, pki.strangerKey),
    wrongName(pki.wrongNameCert, pki.wrongNameKey);
  for (Server *s : {&good, &stranger, &wrongName})
  {
    s->route("GET", "/x", Reply::text("secure"));
    ASSERT_NE(s->start(), 0);
  }
  IxHttp &ctx = IxHttp::instance();
  // Has to run before the first setCaBundle call, while no entry exists and default trust is in
  // force.
  int32_t dflt = fetch(good.url("/x"));
  EXPECT_TRUE(dflt == 60 || dflt == 77) << dflt; // default trust does not know the test CA (77: no system bundle)
  ctx.setCaBundle("localhost", pki.caCert);
  EXPECT_EQ(fetch(good.url("/x")), 60);                // registered for another host only
  EXPECT_EQ(fetch(good.urlFor("localhost", "/x")), 0); // exact host entry
  ctx.setCaBundle("*", pki.caCert);
  EXPECT_EQ(fetch(good.url("/x")), 0);       // any host entry, certificate for the IP
  EXPECT_EQ(fetch(stranger.url("/x")), 60);  // unknown CA
  EXPECT_EQ(fetch(wrongName.url("/x")), 60); // right CA, wrong name
  // An entry with an empty path means default trust for that host; "*" is not consulted.
  ctx.setCaBundle("localhost", "");
  int32_t emptied = fetch(good.urlFor("localhost", "/x"));
  EXPECT_TRUE(emptied == 60 || emptied == 77) << emptied;
  EXPECT_EQ(fetch(good.url("/x")), 0); // other hosts keep the "*" entry

  // A redirect can neither leave https nor reach a host whose name does not match.
  Server plain;
  plain.route("GET", "/x", Reply::text("plain"));
  ASSERT_NE(plain.start(), 0);
  good.route("GET", "/toplain", Reply::redirect(plain.url("/x")));
  good.route("GET", "/towrong", Reply::redirect(wrongName.url("/x")));
  // Code 1 is libcurl's "unsupported protocol": the first request succeeds and the plain http
  // target is turned down.
  EXPECT_EQ(fetch(good.url("/toplain")), 1);
  // The zero count shows that the redirect was stopped before any request left for the plain
  // server.
  EXPECT_EQ(plain.count("/x"), 0u);
  // The first server's certificate passes; the second one is verified afresh and fails on its
  // name.
  EXPECT_EQ(fetch(good.url("/towrong")), 60);
}

// What a failed transfer says: the caller's text names the status, the loop or the certificate's fault
// and host, and so does the log line.
TEST_F(TlsTest, FailuresNameTheirCause)
{
  const auto &pki = testPki();
  Server good(pki.serverCert, pki.serverKey), stranger(pki.strangerCert, pki.strangerKey),
    expired(pki.expiredCert, pki.expiredKey), wrongName(pki.wrongNameCert, pki.wrongNameKey);
  for (Server *s : {&good, &stranger, &expired, &wrongName})
  {
    s->route("GET", "/x", Reply::text("secure"));
    ASSERT_NE(s->start(), 0);
  }
  // The address redirects to itself, so only the redirect limit ends the transfer.
  good.route("GET", "/loop", Reply::redirect("/loop"));
  good.route("GET", "/gone", Reply::text("<html><body>Not Found</body></html>", 404, "text/html"));
  good.route("GET", "/broken", Reply::text("oops", 500));
  struct
  {
    const char *what;
    std::string url;
    // When false, no bundle is registered and default trust applies, which does not know the test
    // CA.
    bool trustTestCa;
    int32_t code;
    std::string text; // a part of the caller's text
  } cases[] = {
    {"redirect loop", good.url("/loop"), true, 47, "redirect loop: " + good.url("/loop") + " was redirected more than 10 times"},
    {"404", good.url("/gone"), true, 22, "HTTP status 404 from " + good.url("/gone")},
    {"500", good.url("/broken"), true, 22, "HTTP status 500 from " + good.url("/broken")},
    {"no CA", good.url("/x"), false, 60, "the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA"},
    {"wrong CA", stranger.url("/x"), true, 60,
      "the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA (unable to get local issuer certificate)"},
    {"expired", expired.url("/x"), true, 60,
      "the TLS certificate of 127.0.0.1 was refused: it has expired (certificate has expired)"},
    {"wrong host", wrongName.url("/x"), true, 60,
      "the TLS certificate of 127.0.0.1 was refused: it is made out for another host"},
  };
  IxHttp &ctx = IxHttp::instance();
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    {
      // Each row starts without entries; a "*" entry left by an earlier row would let the "no CA"
      // row succeed.
      std::lock_guard<std::recursive_mutex> l(ctx.settingsLock);
      ctx.caBundles.clear();
    }
    if (c.trustTestCa)
      ctx.setCaBundle("*", pki.caCert);
    LogLines log;
    RecordingCb cb;
    IxHttp::getAsync(c.url, &cb);
    ASSERT_TRUE(cb.done.wait(20000));
    if (!c.trustTestCa && cb.error == 77)
      continue; // no system CA bundle on this machine: nothing to verify against
    EXPECT_EQ(cb.error, c.code);
    EXPECT_NE(cb.errorText.find(c.text), std::string::npos) << cb.errorText;
    // For status failures (22) only the caller's text is checked; the other failures must put the
    // same sentence in the log.
    if (c.code != 22)
    {
      EXPECT_TRUE(log.contains(c.text));
    }
  }
  // The loop is bounded: the first request and ten redirects.
  EXPECT_EQ(good.count("/loop"), size_t(IxHttp::MAX_REDIRECTS + 1));
}

TEST_F(TlsTest, FailbackKeepsVerification)
{
  const auto &pki = testPki();
  Server wrongName(pki.wrongNameCert, pki.wrongNameKey);
  wrongName.route("*", "/master", Reply::text("x"));
  ASSERT_NE(wrongName.start(), 0);
  IxHttp::instance().setCaBundle("*", pki.caCert);
  RecordingCb cb;
  // The first call names localhost and the failback host is 127.0.0.1. The certificate fits
  // neither, so the repeat must fail in the same way and not get through by switching hosts.
  auto *f = new IxpmasterGetFile(3, "127.0.0.1");
  ASSERT_TRUE(f->post(wrongName.urlFor("localhost", "/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  // The two starts are the first call and its repeat. The limit of 3 brings no further tries once
  // the failback has failed too.
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "start", "error:60", "finish"}));
  // Verification fails during the handshake, before a request is sent, so the server has recorded
  // nothing.
  EXPECT_EQ(wrongName.count("/master"), 0u);
}

TEST_F(TlsTest, ClientCertificateFromTemporaryFiles)
{
  const auto &pki = testPki();
  // The third certificate argument makes the server demand a client certificate from that CA.
  Server srv(pki.serverCert, pki.serverKey, pki.caCert);
  srv.route("GET", "/x", Reply::text("member"));
  ASSERT_NE(srv.start(), 0);
  IxHttp::instance().setCaBundle("*", pki.caCert);
  EXPECT_NE(fetch(srv.url("/x")), 0); // no certificate: refused

  IxBytes cert, key;
  ASSERT_TRUE(IxFs::readFile(pki.clientCert, cert));
  ASSERT_TRUE(IxFs::readFile(pki.clientKey, key));
  RecordingCb cb;
  // The request is made without being started because the certificate and key are taken only
  // before start.
  IxHttp::Handle h = IxHttp::makeGet(srv.url("/x"), &cb);
  ASSERT_TRUE(IxHttp::setClientCert(h, cert));
  ASSERT_TRUE(IxHttp::setClientKey(h, key));
  // A private temporary folder shows that the certificate files go when the transfer ends.
  const char *oldTmp = getenv("TMPDIR");
  // Copied at once, since setenv may invalidate the pointer that getenv returned; afterwards
  // oldTmp only tells whether the variable was set.
  std::string keepTmp = oldTmp ? oldTmp : "";
  IxPath tmp = IxFs::newTempPath();
  ASSERT_TRUE(IxFs::createFolders(tmp));
  // Set once the folder exists and before start, so that temporary files written by the transfer
  // land in it; the old value comes back only after done.
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(IxHttp::start(h));
  ASSERT_TRUE(cb.done.wait(20000));
  if (oldTmp)
    setenv("TMPDIR", keepTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(cb.body, "member");
  EXPECT_TRUE(IxFs::isFolderEmpty(tmp));
  IxFs::removeTree(tmp, false);
}

// The server is started before the routes are added, because master replies have to contain its
// address, which is known only once it has a port. A later route call for the same method and path
// replaces the earlier reply.
class MasterTest : public ::testing::Test
{
protected:
  Server srv;
  // The length is given because the text holds a zero byte at which the plain constructor would
  // stop: 13 characters, the zero and 8 more make 22.
  std::string file = std::string("package-bytes\0with nul", 22);
  void SetUp() override { ASSERT_NE(srv.start(), 0); }
  // Picks the requests for the master out of all recorded ones, in the order they came, so that
  // index 0 is the first attempt and the following ones are its repeats.
  std::vector<webstub::Recorded> masterRequests()
  {
    std::vector<webstub::Recorded> r;
    for (auto &q : srv.requests())
      if (q.path == "/master")
        r.push_back(q);
    return r;
  }
};

TEST_F(MasterTest, RetriesMirrorsWithIgnoreFields)
{
  srv.route("GET", "/m1", Reply::text("err", 500));
  srv.route("GET", "/m2", Reply::text("err", 500));
  srv.route("GET", "/m3", Reply::text(file, 200, "application/octet-stream"));
  // Atomic because the handler runs on the server's side while the test thread waits.
  std::atomic<int> n{0};
  std::string md5 = md5Of(file);
  srv.route("POST", "/master", webstub::Handler([&](const webstub::Recorded &) {
    // Counts from 1, so the first master reply names /m1, the second /m2 and the third /m3, the
    // only one that serves the file.
    int i = ++n;
    return Reply::text(md5 + "\n" + srv.url("/m" + std::to_string(i)) + "\n");
  }));
  RecordingCb cb;
  auto *f = new IxpmasterGetFile(5);
  ASSERT_TRUE(f->post(srv.url("/master"), {{"project", "p"}}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  // Six starts are three rounds of a master request and a download. The failures of the first two
  // rounds are not reported, as a later round succeeds.
  EXPECT_EQ(cb.events(),
    (std::vector<std::string>{"start", "start", "start", "start", "start", "start", "headers", "data", "finish"}));
  EXPECT_EQ(cb.body, file);
  auto m = masterRequests();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].body, "project=p");
  // Each repeat names the files that failed so far as ignore[0], ignore[1] and so on, next to the
  // caller's own fields. The expected text comes from formBody because brackets and addresses are
  // encoded in the body.
  IxBytes second = IxHttp::formBody({{"ignore[0]", srv.url("/m1")}, {"project", "p"}});
  IxBytes third = IxHttp::formBody({{"ignore[0]", srv.url("/m1")}, {"ignore[1]", srv.url("/m2")}, {"project", "p"}});
  EXPECT_EQ(m[1].body, std::string(second.begin(), second.end()));
  EXPECT_EQ(m[2].body, std::string(third.begin(), third.end()));
}

TEST_F(MasterTest, WrongDigestIsNeverDelivered)
{
  srv.route("GET", "/f", Reply::text(file));
  // A well-formed digest that does not belong to the file: the reply is accepted and the failure
  // comes only after the download.
  srv.route("GET", "/master", Reply::text(std::string(32, 'a') + "\n" + srv.url("/f")));
  LogLines log;
  RecordingCb cb;
  auto *f = new IxpmasterGetFile(2);
  ASSERT_TRUE(f->get(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  auto ev = cb.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "data"), 0);
  EXPECT_EQ(ev[ev.size() - 2], "error:95");
  EXPECT_TRUE(log.has(srv.url("/f") + " hash " + md5Of(file) + " not match hash " + std::string(32, 'a')));
  // A mismatch uses up an attempt and the file is fetched again, so a limit of 2 gives two
  // downloads.
  EXPECT_EQ(srv.count("/f"), 2u);
}

TEST_F(MasterTest, MasterReplies)
{
  std::string upper = md5Of(file);
  for (auto &c : upper)
    c = char(toupper((unsigned char)c));
  srv.route("GET", "/f", Reply::text(file));
  // The second row has the right digest but ends its line with "\r\n", and the last has "URL" in
  // place of an address; both count as malformed (94). NOITEM has a code of its own (78), and a
  // failed status is reported as 22 before the text matters.
  struct
  {
    std::string reply;
    int status;
    std::string expect;
  } cases[] = {
    {"NOITEM", 200, "error:78"},
    {md5Of(file) + "\r\n" + "http://127.0.0.1:1/f", 200, "error:94"},
    {"just one line", 200, "error:94"},
    {"", 500, "error:22"},
    {upper + "\n" + "URL", 200, "error:94"},
  };
  for (auto &c : cases)
  {
    srv.route("POST", "/master", Reply::text(c.reply, c.status));
    RecordingCb cb;
    auto *f = new IxpmasterGetFile(3);
    ASSERT_TRUE(f->post(srv.url("/master"), {}, &cb));
    ASSERT_TRUE(cb.done.wait(20000));
    auto ev = cb.events();
    EXPECT_EQ(ev[ev.size() - 2], c.expect) << c.reply;
    EXPECT_EQ(ev.back(), "finish");
  }
  // An upper-case digest from the master is a mismatch.
  srv.route("POST", "/master", Reply::text(upper + "\n" + srv.url("/f")));
  RecordingCb cb;
  auto *f = new IxpmasterGetFile(1);
  ASSERT_TRUE(f->post(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  // The result is 95 and not 94: an upper-case digest passes as well-formed and fails only when
  // compared with the lower-case digest of the file.
  EXPECT_EQ(cb.events()[cb.events().size() - 2], "error:95");
}

TEST_F(MasterTest, FailbackRepeatsOnceAtOtherHost)
{
  srv.route("POST", "/master", Reply::text("down", 500));
  LogLines log;
  RecordingCb cb;
  auto *f = new IxpmasterGetFile(1, "localhost");
  ASSERT_TRUE(f->post(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  auto m = masterRequests();
  ASSERT_EQ(m.size(), 2u); // the repeat does not use up the single attempt
  // Both names reach the same server, so the Host header is what tells the calls apart. The
  // failback replaces only the host; port and path stay.
  EXPECT_EQ(m[0].header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(m[1].header("Host"), "localhost:" + std::to_string(srv.port()));
  // Only the failure left after the repeat is told.
  EXPECT_EQ(cb.events()[cb.events().size() - 2], "error:22");
  EXPECT_TRUE(log.has("Couldn't work with " + srv.url("/master") + ", doing failback call"));
}

TEST_F(MasterTest, ArgumentsAndLimits)
{
  LogLines log;
  // May live on the stack because none of the calls below starts a transfer, so the object never
  // comes to delete itself.
  IxpmasterGetFile f(0);
  EXPECT_FALSE(f.get(srv.url("/master"), {}, nullptr));
  EXPECT_TRUE(log.has("There is no reason to download a file without callback"));
  RecordingCb cb;
  EXPECT_FALSE(f.get(srv.url("/master"), {}, &cb)); // retry limit 0: outcome at once, no finish
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"error:95"}));
  // The call that ran into the limit has already claimed the object, so it takes no second one.
  // The call without a callback did not claim it.
  EXPECT_FALSE(f.get(srv.url("/master"), {}, &cb));
  EXPECT_TRUE(log.has("Already performing a request"));
}

TEST_F(MasterTest, RefusedStartIsAnOutcome)
{
  srv.route("GET", "/master", Reply::text("unused"));
  RecordingCb cb;
  cb.startResult = false;
  auto *f = new IxpmasterGetFile(3);
  ASSERT_TRUE(f->get(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  // A single request whose onStart says no ends without an error; the fetch reports 42 instead, so
  // that its caller always learns an outcome. There is no retry although the limit is 3.
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "error:42", "finish"}));
  EXPECT_EQ(srv.count("/master"), 0u);
}

TEST_F(MasterTest, StopBetweenRequestsIsSticky)
{
  std::string md5 = md5Of(file);
  srv.route("GET", "/f", Reply::text(file));
  srv.route("POST", "/master",
    webstub::Handler([&](const webstub::Recorded &) { return Reply::text(md5 + "\n" + srv.url("/f")); }));
  LogLines log;
  RecordingCb cb;
  auto *f = new IxpmasterGetFile(5);
  int starts = 0;
  // The first start is the master request and the second the download. Calling stop here is valid
  // because the fetch still exists while it is calling back.
  cb.onStartHook = [&](RecordingCb &) {
    if (++starts == 2)
      f->stop(); // the download is starting: the stop must reach it
  };
  ASSERT_TRUE(f->post(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  auto ev = cb.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "data"), 0);
  // Both codes mean a stopped transfer: 42 when a libcurl callback aborts, 23 when received data
  // is refused. Which one comes depends on where the stop is noticed.
  EXPECT_TRUE(ev[ev.size() - 2] == "error:42" || ev[ev.size() - 2] == "error:23") << ev[ev.size() - 2];
  EXPECT_EQ(ev.back(), "finish");
  EXPECT_EQ(srv.count("/master"), 1u); // no retry
  // a stop is told once, as what it is, not as a failed request
  EXPECT_TRUE(log.contains("Download of " + srv.url("/f") + " terminated"));
  EXPECT_FALSE(log.contains("Couldn't send request"));
}

TEST_F(MasterTest, ExVariantTriesOtherMirrorsWithoutMaster)
{
  srv.route("GET", "/a", Reply::text("x", 500));
  srv.route("GET", "/b", Reply::text("x", 500));
  srv.route("GET", "/c", Reply::text("x", 500));
  // One reply may list several addresses under a single digest, and this variant works through
  // them itself.
  srv.route("GET", "/master", Reply::text(md5Of(file) + "\n" + srv.url("/a") + "\n" + srv.url("/b") + "\n" + srv.url("/c")));
  RecordingCb cb;
  auto *f = new IxpmasterGetFileEx(10);
  ASSERT_TRUE(f->get(srv.url("/master"), {}, &cb));
  ASSERT_TRUE(cb.done.wait(20000));
  EXPECT_EQ(srv.count("/master"), 1u);
  // Three downloads in all, although the limit is 10: a mirror that failed is not tried again, and
  // the fetch ends with 95 when none is left.
  EXPECT_EQ(srv.count("/a") + srv.count("/b") + srv.count("/c"), 3u);
  EXPECT_EQ(srv.count("/a"), 1u);
  EXPECT_EQ(cb.events()[cb.events().size() - 2], "error:95");

  // Only /b is repaired. Since /a and /c still fail, the file can arrive only if the fetch moves
  // on to /b, whatever order it takes.
  srv.route("GET", "/b", Reply::text(file));
  RecordingCb ok;
  auto *g = new IxpmasterGetFileEx(10);
  ASSERT_TRUE(g->get(srv.url("/master"), {}, &ok));
  ASSERT_TRUE(ok.done.wait(20000));
  EXPECT_EQ(ok.body, file);
}
