// Version and package operations against a package master on 127.0.0.1.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/http/ixHttp.h"
#include <gtest/gtest.h>
#include "tests/ixvane/session/sessionTestUtil.h"
#include "tests/testUtil/waitUntil.h"

#include <openssl/evp.h>

using webstub::Recorded;
using webstub::Reply;

// A minimal bencoded package: the key "ixp" holds a dictionary whose "version" is the five
// characters 1.2.3. The numbers before the colons are lengths, so changing the version text means
// changing its prefix too.
static const char IXP[] = "d3:ixpd7:version5:1.2.3ee";

// Passes the size explicitly, so package bodies with zero bytes inside are hashed in full. The
// master replies built here carry this digest on their first line.
static std::string md5Of(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// Gives each test a ready session and short ways to script the server. The base set-up runs first,
// since makeSession works on the fixture it prepares.
class VersionTest : public SessionTest
{
protected:
  void SetUp() override
  {
    SessionTest::SetUp();
    makeSession();
  }
  // Calling it again replaces the earlier reply, which lets one test go through several answers on
  // the same session.
  void versionReply(const std::string &body) { server->route("GET", "/ixitem/get_version.php", Reply::text(body)); }
  // Master answers digest and mirror address; the mirror serves the file.
  void serveIxp(const std::string &file)
  {
    // Digest and body come from the same string and so agree. A test that needs them to differ, or
    // needs another mirror, sets its own routes.
    server->route("GET", "/ixitem/get_ixp.php", Reply::text(md5Of(file) + "\n" + server->url("/mirror/g.ixp")));
    server->route("GET", "/mirror/g.ixp", Reply::text(file, 200, "application/octet-stream"));
  }
  // Returns copies in the order the server recorded them, so the tests can compare q[0] with q[1]
  // or take the last one. Requests to the mirror are left out.
  std::vector<Recorded> requestsTo(const std::string &path)
  {
    std::vector<Recorded> r;
    for (auto &q : server->requests())
      if (q.path == path)
        r.push_back(q);
    return r;
  }
};

TEST_F(VersionTest, VersionReplies)
{
  struct
  {
    const char *reply;
    IxStatus code;
    const char *version;
  } cases[] = {{"1.2.3", 0, "1.2.3"}, {"1.2.3\n", 0, "1.2.3\n"}, {"NOITEM", 5, nullptr}, {"FORBIDDEN", 8, nullptr},
    {"ERROR", 65535, nullptr}, {"", 65535, nullptr}, {"DONE", 0, ""}};
  for (auto &c : cases)
  {
    // The three outcomes differ: ordinary text comes back byte for byte, a failing status word
    // leaves the pointer null, and DONE gives code 0 with an object that holds no text. A caller
    // must therefore not take code 0 as proof of a version.
    versionReply(c.reply);
    IIxvane2String *v = nullptr;
    EXPECT_EQ(c.code, session->getVersion("g", nullptr, &v)) << c.reply;
    if (c.version)
    {
      ASSERT_NE(nullptr, v) << c.reply;
      EXPECT_EQ(std::string(c.version), std::string(v->getText(), v->getLength()));
      v->release();
    }
    else
      EXPECT_EQ(nullptr, v) << c.reply;
  }
}

TEST_F(VersionTest, VersionQueries)
{
  versionReply("2.0");
  std::string v = "old";
  EXPECT_EQ(0u, session->getVersion("g", nullptr, v));
  EXPECT_EQ("2.0", v);
  EXPECT_EQ(0u, session->getVersion("g", "beta", v));
  auto q = requestsTo("/ixitem/get_version.php");
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ("GET", q[0].method);
  // Without a tag the parameter is left out altogether, unlike checkVersion below, which sends
  // "tag=" with nothing after it.
  EXPECT_EQ("proj=g", q[0].query);
  EXPECT_EQ("proj=g&tag=beta", q[1].query);

  versionReply("NOITEM");
  v = "kept";
  EXPECT_EQ(5u, session->getVersion("g", nullptr, v));
  // A failed call does not touch the caller's string, so an older version text survives and only
  // the code tells that it is old.
  EXPECT_EQ("kept", v);

  IIxvane2String *out = nullptr;
  EXPECT_EQ(2u, session->getVersion("", nullptr, &out));
  EXPECT_EQ(2u, session->getVersion(nullptr, nullptr, &out));
  EXPECT_EQ(2u, session->getVersion("g", nullptr, (IIxvane2String **)nullptr));
  // The asynchronous form needs a request object; null is refused here, while checkNewerIxpAsync
  // takes null as a wish to wait.
  EXPECT_EQ(2u, session->getVersionAsync("g", nullptr, nullptr));
  EXPECT_EQ(nullptr, out);
  // Three requests had gone out before the bad arguments, two answered 2.0 and one NOITEM, so the
  // total less one is 2.
  EXPECT_EQ(2u, requestsTo("/ixitem/get_version.php").size() - 1); // nothing more was sent
}

TEST_F(VersionTest, CheckVersionAgainstLocalPackage)
{
  versionReply("1.2.3");
  bool newer = true;
  // The local package is read first, and its absence ends the check with 7 before the master is
  // asked.
  EXPECT_EQ(7u, session->checkVersion(dir.c_str(), "g", &newer));
  EXPECT_TRUE(newer);
  EXPECT_TRUE(server->requests().empty());

  ASSERT_TRUE(writeFile(dir + "/g.ixp", IXP));
  EXPECT_EQ(0u, session->checkVersion(dir.c_str(), "g", &newer));
  EXPECT_FALSE(newer);
  ASSERT_EQ(1u, server->requests().size());
  EXPECT_EQ("proj=g&tag=", server->requests()[0].query);

  // Versions are compared as exact text, with no ordering: "1.2." is shorter than the local 1.2.3
  // and still counts as newer, and so does a mere trailing line break.
  for (const char *reply : {"1.2.3\n", "1.2.", "1.2.34"})
  {
    versionReply(reply);
    // Set to the opposite of the expected answer, so that a call which never wrote the flag would
    // fail the check.
    newer = false;
    EXPECT_EQ(0u, session->checkVersion(dir.c_str(), "g", &newer)) << reply;
    EXPECT_TRUE(newer) << reply;
  }
  versionReply("");
  newer = false;
  EXPECT_EQ(65535u, session->checkVersion(dir.c_str(), "g", &newer));
  EXPECT_FALSE(newer);
  versionReply("DONE"); // a status word of code 0 is no version either
  // Starts as true here because the call is expected to write false, even though its code is 0.
  newer = true;
  EXPECT_EQ(0u, session->checkVersion(dir.c_str(), "g", &newer));
  EXPECT_FALSE(newer);
  versionReply("NOITEM");
  EXPECT_EQ(5u, session->checkVersion(dir.c_str(), "g", "beta", &newer));
  EXPECT_EQ("proj=g&tag=beta", server->requests().back().query);

  // Project names never lead out of the folder.
  for (const char *bad : {"../g", "a/b", "a\\b", ".", ".."})
    EXPECT_EQ(2u, session->checkVersion(dir.c_str(), bad, &newer)) << bad;
  EXPECT_EQ(2u, session->checkVersion(dir.c_str(), "g", "", &newer));
  EXPECT_EQ(2u, session->checkVersion("", "g", &newer));
}

TEST_F(VersionTest, CheckVersionAsyncMarker)
{
  ASSERT_TRUE(writeFile(dir + "/g.ixp", IXP));
  versionReply("1.2.4");
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  ASSERT_EQ(0u, session->checkVersionAsync(dir.c_str(), "g", &req));
  ASSERT_TRUE(cb.got.wait(RESULT_WAIT_MS));
  auto r = cb.all();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(8, r[0].eventId);
  EXPECT_EQ(0u, r[0].code);
  // For event 8 the pointer is only a mark: non-null says that the master's 1.2.4 differs from the
  // local 1.2.3. It is neither cast nor released here, unlike the results of events 9 and 10.
  EXPECT_NE(nullptr, r[0].result);
  // The start fills in req.action, and the callback brings the same handle, which is how a caller
  // matches a result to its request.
  EXPECT_EQ(req.action, r[0].action);
}

TEST_F(VersionTest, LocalPackageVersion)
{
  IIxvane2Binary *b = nullptr;
  EXPECT_EQ(7u, session->getLocalIxpVersion(dir.c_str(), "g", &b));
  ASSERT_TRUE(writeFile(dir + "/g.ixp", IXP));
  ASSERT_EQ(0u, session->getLocalIxpVersion(dir.c_str(), "g", &b));
  ASSERT_NE(nullptr, b);
  // The size counts the version's characters only, with no terminator, so the text has to be built
  // from pointer and length.
  EXPECT_EQ(5u, b->getSize());
  EXPECT_EQ("1.2.3", std::string((const char *)b->getData(), b->getSize()));
  b->release();

  // A file that parses but lacks "ixp" or "version" gives 7, just like a missing or broken one. An
  // integer version is accepted and returned as its digits. The last three rows hold a repeated
  // "version", a repeated "ixp", and a number of 2^63, one more than a signed 64-bit integer can
  // hold; each spoils the whole file although a version could be found in it.
  struct
  {
    const char *file;
    IxStatus code;
  } cases[] = {{"d3:ixpd4:name1:gee", 7}, {"d4:nope1:xe", 7}, {"garbage", 7}, {"d3:ixpd7:versioni42eee", 0},
    // read one way by every reader, or not at all
    {"d3:ixpd7:version3:1.07:version3:9.9ee", 7}, {"d3:ixpd7:version3:1.0e3:ixpde", 7},
    {"d3:ixpd1:ni9223372036854775808e7:version3:1.0ee", 7}};
  for (auto &c : cases)
  {
    ASSERT_TRUE(writeFile(dir + "/g.ixp", c.file));
    // The row before may have left a released pointer here; without the reset a failing row would
    // release it again.
    b = nullptr;
    EXPECT_EQ(c.code, session->getLocalIxpVersion(dir.c_str(), "g", &b)) << c.file;
    if (b)
    {
      EXPECT_EQ("42", std::string((const char *)b->getData(), b->getSize()));
      b->release();
    }
  }

  // Without HTTP the callback runs on the caller's thread before the start returns.
  ASSERT_TRUE(writeFile(dir + "/g.ixp", IXP));
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  EXPECT_EQ(0u, session->getLocalIxpVersionAsync(dir.c_str(), "g", &req));
  // No wait is needed before reading the calls, because the callback has already run inside the
  // start.
  auto r = cb.all();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(10, r[0].eventId);
  EXPECT_EQ(std::this_thread::get_id(), r[0].thread);
  EXPECT_EQ(req.action, r[0].action);
  // The receiver owns the result of an asynchronous call and has to release it through its real
  // type.
  static_cast<IIxvane2Binary *>(r[0].result)->release();
}

TEST_F(VersionTest, PackageFileFetch)
{
  // The length is given because the data holds a zero byte, at which a plain C string would end:
  // 32 characters up to "3:", three data bytes and the closing "e" make 36.
  std::string file("d3:ixpd7:version5:1.2.3e4:data3:\0\1\2e", 36);
  serveIxp(file);
  IIxvane2Binary *b = nullptr;
  ASSERT_EQ(0u, session->getIxp("g", &b));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(file, std::string((const char *)b->getData(), b->getSize()));
  b->release();
  auto q = requestsTo("/ixitem/get_ixp.php");
  ASSERT_EQ(1u, q.size());
  // The package request sends the tag parameter even when no tag was given, and asks with
  // "consist=1" in front.
  EXPECT_EQ("consist=1&proj=g&tag=", q[0].query);

  ASSERT_EQ(0u, session->getIxp("g", "beta", &b));
  b->release();
  EXPECT_EQ("consist=1&proj=g&tag=beta", requestsTo("/ixitem/get_ixp.php").back().query);

  server->route("GET", "/ixitem/get_ixp.php", Reply::text("NOITEM"));
  b = nullptr;
  EXPECT_EQ(5u, session->getIxp("g", &b));
  EXPECT_EQ(nullptr, b);
}

// A package body that tells no length is held up to the largest a package can be and turned down there;
// another mirror's good package is taken after it.
TEST_F(VersionTest, PackageBodyPastTheBoundIsTurnedDownThere)
{
  // With the fail-back off, a second question to the master can only be a new attempt after the
  // refused mirror.
  ASSERT_EQ(0u, session->setOptionInt(18, 0)); // no fail-back
  const std::string file = "d3:ixpd7:version3:2.0ee";
  Reply endless;
  // One MiB beyond the limit, so the client has to stop before the body ends by itself.
  endless.generatedSize = IxBencode::PACKAGE_MAX_BYTES + (1u << 20);
  endless.generatedPrefix = "d3:ixpd7:version3:2.0e4:data";
  // Chunked transfer announces no total length, so the size can only be noticed while the bytes
  // come in.
  endless.chunked = true;
  int asked = 0;
  server->route("GET", "/ixitem/get_ixp.php", [&](const Recorded &) {
    // The first answer points to the endless body and later ones to the good file. The digest is
    // that of the good file in both cases.
    return Reply::text(md5Of(file) + "\n" + server->url(asked++ == 0 ? "/mirror/endless.ixp" : "/mirror/g.ixp"));
  });
  server->route("GET", "/mirror/endless.ixp", endless);
  server->route("GET", "/mirror/g.ixp", Reply::text(file, 200, "application/octet-stream"));
  IIxvane2Binary *b = nullptr;
  ASSERT_EQ(0u, session->getIxp("g", &b));
  EXPECT_EQ(file, std::string((const char *)b->getData(), b->getSize()));
  b->release();
  // Exactly two questions: the oversized body cost one attempt, and the next one went back to the
  // master for another mirror.
  EXPECT_EQ(2, asked);
}

TEST_F(VersionTest, PackageFetchAsyncAndBusy)
{
  std::string file = "d3:ixpd7:version3:2.0ee";
  serveIxp(file);
  auto gate = std::make_shared<IxEvent>();
  // Built beforehand and copied into the handler, which runs on a server thread and so needs
  // nothing from this function's locals.
  std::string reply = md5Of(file) + "\n" + server->url("/mirror/g.ixp");
  server->route("GET", "/ixitem/get_ixp.php", [gate, reply](const Recorded &) {
    gate->wait(10000);
    return Reply::text(reply);
  });
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  ASSERT_EQ(0u, session->getIxpAsync("g", &req));
  IIxvane2Binary *b = nullptr;
  // While the first fetch is held at the gate, the waiting and the asynchronous form both get 1,
  // even with another tag: there is one slot for the kind, not one for each request.
  EXPECT_EQ(1u, session->getIxp("g", &b));
  // The refused start is given the same req, and its action is compared with the callback's handle
  // below. A refusal must therefore leave the handle of the running action in place.
  EXPECT_EQ(1u, session->getIxpAsync("g", "t", &req));
  gate->set();
  ASSERT_TRUE(cb.got.wait(RESULT_WAIT_MS));
  auto r = cb.all();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(9, r[0].eventId);
  EXPECT_EQ(0u, r[0].code);
  EXPECT_NE(std::this_thread::get_id(), r[0].thread);
  EXPECT_EQ(req.action, r[0].action);
  auto *bin = static_cast<IIxvane2Binary *>(r[0].result);
  EXPECT_EQ(file, std::string((const char *)bin->getData(), bin->getSize()));
  bin->release();
  // The finished action is reaped by the next start (busy until its request thread is done with it).
  IxStatus s = 1;
  // The callback arrives slightly before the action can be reaped, so a single call might still
  // get 1. The lambda keeps the last code in s, which also tells a timeout, with s still 1, from a
  // real failure.
  EXPECT_TRUE(testutil::waitUntil([&] { return (s = session->getIxp("g", &b)) != 1; }, RESULT_WAIT_MS, 5));
  EXPECT_EQ(0u, s);
  if (s == 0)
    b->release();
}

TEST_F(VersionTest, CheckNewerPackage)
{
  ASSERT_TRUE(writeFile(dir + "/g.ixp", IXP));
  std::string file = "d3:ixpd7:version3:9.0ee";
  server->route("GET", "/ixitem/get_version_ixp.php", Reply::text(md5Of(file) + "\n" + server->url("/mirror/n.ixp")));
  server->route("GET", "/mirror/n.ixp", Reply::text(file));
  IIxvane2Binary *b = nullptr;
  ASSERT_EQ(0u, session->checkNewerIxp(dir.c_str(), "g", nullptr, &b));
  EXPECT_EQ(file, std::string((const char *)b->getData(), b->getSize()));
  b->release();
  // The version sent is the one read from the local file, with its dots percent-encoded: 1.2.3
  // becomes 1%2e2%2e3.
  EXPECT_EQ("proj=g&tag=&ver=1%2e2%2e3", requestsTo("/ixitem/get_version_ixp.php").back().query);

  // A null request runs the waiting form; a missing local file sends an empty "ver".
  EXPECT_EQ(0u, session->checkNewerIxpAsync(dir.c_str(), "h", "t", nullptr));
  EXPECT_EQ("proj=h&tag=t&ver=", requestsTo("/ixitem/get_version_ixp.php").back().query);
}

TEST_F(VersionTest, VersionFailback)
{
  // Nothing listens on this port, so the connection itself fails and the fail-back has to step in.
  int closed = closedPort();
  std::string vurl = "https://127.0.0.1:" + std::to_string(closed) + "/ixitem/get_version.php";
  ASSERT_EQ(0u, session->setOptionString(9, vurl.c_str()));
  // The fail-back names only host and port; path and query are carried over from the failed
  // request, as the recorded "proj=g&tag=t" shows.
  std::string fb = "127.0.0.1:" + std::to_string(server->port());
  ASSERT_EQ(0u, session->setOptionString(19, fb.c_str()));
  versionReply("3.1");
  std::string v;
  EXPECT_EQ(0u, session->getVersion("g", "t", v));
  EXPECT_EQ("3.1", v);
  EXPECT_EQ(1u, log.count("Couldn't work with /ixitem/get_version.php, doing failback call"));
  // The server saw one request, the fail-back one, because the first went to the closed port.
  ASSERT_EQ(1u, server->requests().size());
  EXPECT_EQ("proj=g&tag=t", server->requests()[0].query);

  // The fail-back request failing too is final: no third attempt.
  std::string deadFb = "127.0.0.1:" + std::to_string(closedPort());
  ASSERT_EQ(0u, session->setOptionString(19, deadFb.c_str()));
  log.clear();
  EXPECT_EQ(65535u, session->getVersion("g", nullptr, v));
  EXPECT_EQ(1u, log.count("Couldn't work with /ixitem/get_version.php, doing failback call"));

  // The working address is put back before the fail-back is switched off with option 18. The call
  // would now succeed if it fell back, so the failure and the unchanged request count show that
  // the switch was obeyed.
  ASSERT_EQ(0u, session->setOptionString(19, fb.c_str()));
  ASSERT_EQ(0u, session->setOptionInt(18, 0));
  log.clear();
  EXPECT_EQ(65535u, session->getVersion("g", nullptr, v));
  EXPECT_FALSE(log.contains("doing failback call"));
  EXPECT_EQ(1u, server->requests().size());
}

TEST_F(VersionTest, PackageFailbackHost)
{
  std::string file = "d3:ixpd7:version3:4.0ee";
  std::string reply = md5Of(file) + "\n" + server->url("/mirror/g.ixp");
  std::string local = "localhost:" + std::to_string(server->port());
  server->route("GET", "/ixitem/get_ixp.php",
    [reply, local](const Recorded &r) { return r.header("Host") == local ? Reply::text("down", 500) : Reply::text(reply); });
  server->route("GET", "/mirror/g.ixp", Reply::text(file));
  std::string url = "https://localhost:" + std::to_string(server->port()) + "/ixitem/get_ixp.php";
  ASSERT_EQ(0u, session->setOptionString(10, url.c_str()));
  // Given without a port, unlike the test above; the port of the original URL is then kept, as the
  // second Host header confirms.
  ASSERT_EQ(0u, session->setOptionString(19, "127.0.0.1"));
  IIxvane2Binary *b = nullptr;
  ASSERT_EQ(0u, session->getIxp("g", &b));
  EXPECT_EQ(file, std::string((const char *)b->getData(), b->getSize()));
  b->release();
  auto q = requestsTo("/ixitem/get_ixp.php");
  ASSERT_EQ(2u, q.size());
  EXPECT_EQ(local, q[0].header("Host"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(server->port()), q[1].header("Host"));
}

TEST_F(VersionTest, NullCallbackRunsSilently)
{
  versionReply("1.0");
  IxAsyncRequest req{nullptr, nullptr};
  ASSERT_EQ(0u, session->getVersionAsync("g", nullptr, &req));
  // A start without a callback still yields a handle.
  EXPECT_NE(nullptr, req.action);
  // The unreceived result is released with the action (checked under asan).
  for (int i = 0; i < 1000 && server->requests().empty(); i++)
    IxSys::sleepMs(5);
}

// A failure in transfer leaves its sentence as the session's last-error text; a status word leaves none.
TEST_F(VersionTest, LastErrorTextNamesTheTransferFailure)
{
  ASSERT_EQ(0u, session->setOptionInt(18, 0)); // no fail-back: the first answer tells
  std::string v, text;
  server->route("GET", "/ixitem/get_version.php", Reply::text("<html>Not Found</html>", 404, "text/html"));
  EXPECT_EQ(65535u, session->getVersion("g", nullptr, v));
  session->getLastErrorText(text);
  // Position 0 means that the text begins with this sentence; more may follow it.
  EXPECT_EQ(0u, text.find("HTTP status 404 from " + masterUrl("/ixitem/get_version.php"))) << text;

  // The address redirects to itself, so only the client's own limit can end the chain.
  server->route("GET", "/ixitem/get_version.php", Reply::redirect("/ixitem/get_version.php"));
  EXPECT_EQ(65535u, session->getVersion("g", nullptr, v));
  session->getLastErrorText(text);
  EXPECT_NE(std::string::npos, text.find("redirect loop")) << text;
  // The first request plus one for each redirect followed makes MAX_REDIRECTS + 1; the 404 request
  // before it is what the 1 takes off.
  EXPECT_EQ(size_t(IxHttp::MAX_REDIRECTS + 1), requestsTo("/ixitem/get_version.php").size() - 1);

  // The reply arrived whole and only its word reports a failure, so the text of the redirect loop
  // must be gone afterwards.
  versionReply("NOITEM");
  EXPECT_EQ(5u, session->getVersion("g", nullptr, v));
  session->getLastErrorText(text);
  EXPECT_EQ("", text);

  // The package fetch: the master's status, and the last failed download once the attempts are used up.
  server->route("GET", "/ixitem/get_ixp.php", Reply::text("down", 500));
  IIxvane2Binary *b = nullptr;
  EXPECT_EQ(65535u, session->getIxp("g", &b));
  session->getLastErrorText(text);
  EXPECT_NE(std::string::npos, text.find("HTTP status 500 from " + masterUrl("/ixitem/get_ixp.php"))) << text;
  // The master now answers properly, which moves the failure to the mirror. The digest's value
  // does not matter, since the 404 comes before there is a body to compare.
  server->route("GET", "/ixitem/get_ixp.php", Reply::text(md5Of("x") + "\n" + server->url("/mirror/g.ixp")));
  server->route("GET", "/mirror/g.ixp", Reply::text("gone", 404));
  EXPECT_EQ(65535u, session->getIxp("g", &b));
  session->getLastErrorText(text);
  // The text tells how many downloads were tried and quotes only the last, so the number here must
  // follow any change to the attempt limit.
  EXPECT_NE(std::string::npos, text.find("every one of 5 attempts")) << text;
  EXPECT_NE(std::string::npos, text.find("the last: HTTP status 404 from " + server->url("/mirror/g.ixp"))) << text;

  // Without the test CA the certificate is refused, named with its host.
  const char *none[] = {"*", ""};
  ASSERT_EQ(0u, session->setOptionList(14, none, 2));
  IxStatus code = session->getVersion("g", nullptr, v);
  session->getLastErrorText(text);
  // The outcome depends on the machine's own certificates. Codes 25 and 26 are those the status
  // table gives for transport codes 60 and 77, and only the first names the host.
  if (code != 26) // 26: this machine has no CA bundle at all
  {
    EXPECT_EQ(25u, code);
    EXPECT_EQ(0u, text.find("the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA")) << text;
  }
}
