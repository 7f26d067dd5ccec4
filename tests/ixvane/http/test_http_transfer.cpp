/*
 * Drives the HTTP client against a loopback stub server and checks both ends: what the server
 * received, and what the callback, the log and the handles show. A test sets its routes, starts a
 * request and waits for its end before reading results, because an asynchronous transfer goes on
 * after the call that began it. Settings made on the shared IxHttp instance, such as tracing or
 * the user agent suffix, outlast a test and are put back by the one that changed them. The set of
 * test certificates, which the TLS tests use too, is also built here.
 */
#include "ixvane/base/ixSys.h"
#include "tests/ixvane/http/httpTestUtil.h"
#include "ixvane/base/ixFs.h"
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <thread>

using webstub::Reply;
using webstub::Server;

// The certificates are made on the first call and shared by the whole run. The result is checked
// on every call, so a failure to make them shows in each test that needs them and not only in the
// first.
const webstub::Pki &testPki()
{
  static webstub::Pki pki;
  static bool made = [] {
    IxPath dir = IxFs::newTempPath();
    bool ok = webstub::makeTestPki(dir.str(), pki);
    // The lambda can use pki without a capture because it is static. The handler is registered
    // after pki was constructed, so it runs before pki is destroyed and can still read dir.
    atexit([] { IxFs::removeTree(IxPath(pki.dir), false); });
    return ok;
  }();
  EXPECT_TRUE(made);
  return pki;
}

// Gives each test its own server with a few fixed replies; "*" stands for any method, and start
// returns 0 on failure.
class HttpTest : public ::testing::Test
{
protected:
  Server srv;
  void SetUp() override
  {
    srv.route("*", "/hello", Reply::text("hello"));
    srv.route("*", "/echo", Reply::text("ok"));
    srv.route("*", "/missing", Reply::text("not here", 404));
    srv.route("GET", "/redir", Reply::redirect("/hello"));
    ASSERT_NE(srv.start(), 0);
  }
  static void runAsync(IxHttp::Handle h, RecordingCb &cb)
  {
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(cb.done.wait(20000));
  }
};

TEST_F(HttpTest, RawBodyKeepsCallerContentType)
{
  RecordingCb cb;
  IxHttp::postBodyHeadersAsync(srv.url("/echo"), IxBytes{'r', 'a', 'w'}, {{"content-type", "text/plain"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "raw");
  EXPECT_EQ(reqs[0].headerCount("Content-Type"), 1u);
  bool lowerName = false;
  for (auto &h : reqs[0].headers)
  {
    // Compares the name exactly, because header() and headerCount() ignore case: the caller's own
    // lower-case spelling has to go out unchanged.
    if (h.first == "content-type" && h.second == "text/plain")
      lowerName = true;
    // The default type for raw bodies must not be sent next to the caller's.
    EXPECT_EQ(h.second.find("application/octet-stream"), std::string::npos);
  }
  EXPECT_TRUE(lowerName);
  EXPECT_EQ(reqs[0].header("X-Client-Id"), IxSys::machineId());
  EXPECT_EQ(reqs[0].header("User-Agent"), "ixvane2 lib");
  ASSERT_EQ(cb.events(), (std::vector<std::string>{"start", "headers", "data", "finish"}));
  // The status line is kept in the header map as a key of its own.
  EXPECT_EQ(cb.headers.count("HTTP/1.1 200 OK"), 1u);
  EXPECT_EQ(cb.headers["Content-Type"], "text/plain");
}

TEST_F(HttpTest, FormPostHasOnlyFormContentType)
{
  RecordingCb cb;
  IxHttp::postFormHeadersAsync(srv.url("/echo"), {{"b", "x y"}, {"a", "1"}}, {{"content-type", "text/plain"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.headerCount("content-type"), 1u);
  // For forms the caller's type is dropped, since the body is always form-encoded.
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // Fields go out sorted by name, not in the order given, and a space becomes "+".
  EXPECT_EQ(r.body, "a=1&b=x+y");
}

TEST_F(HttpTest, GetQueryAndExistingQuestionMark)
{
  struct
  {
    // An address that already has a query gets the fields after "&", any other after "?".
    std::string path, target;
  } cases[] = {{"/echo", "/echo?a=1&b=x+y"}, {"/echo?k=v", "/echo?k=v&a=1&b=x+y"}};
  for (auto &c : cases)
  {
    LogLines log;
    // Forgets the previous row's request so that index 0 is the one sent below.
    srv.clearRequests();
    RecordingCb cb;
    IxHttp::getFormAsync(srv.url(c.path), {{"a", "1"}, {"b", "x y"}}, &cb);
    ASSERT_TRUE(cb.done.wait(20000));
    auto r = srv.requests().at(0);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.headerCount("Content-Type"), 0u);
    // The log names the address as the caller gave it, without the added fields.
    EXPECT_TRUE(log.has("Sending GET request to " + srv.url(c.path)));
  }
}

TEST_F(HttpTest, LogsRequestReplyAndBody)
{
  LogLines log;
  RecordingCb cb;
  std::string url = srv.url("/hello");
  IxHttp::getAsync(url, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  auto l = log.lines();
  auto sending = std::find(l.begin(), l.end(), "Sending GET request to " + url);
  ASSERT_NE(sending, l.end());
  std::regex loaded(std::regex_replace(url, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                    R"( loaded from IP 127\.0\.0\.1 with HTTP status code 200 \([0-9.e-]+ seconds, 5 bytes text/plain\):)");
  // Searching from the "Sending" line also proves the order: the reply is logged after the
  // request.
  auto it = std::find_if(sending, l.end(), [&](const std::string &s) { return std::regex_match(s, loaded); });
  ASSERT_NE(it, l.end());
  ASSERT_LT(std::distance(it, l.end()), 4 + 0 + 1000);
  EXPECT_EQ(*(it + 1), "=======");
  EXPECT_EQ(*(it + 2), "hello");
  EXPECT_EQ(*(it + 3), "=======");
}

TEST_F(HttpTest, StatusOtherThan200IsError22)
{
  LogLines log;
  RecordingCb cb;
  IxHttp::getAsync(srv.url("/missing"), &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "error:22", "finish"}));
  // The text of a failed reply is not handed to the callback, but it is still logged.
  EXPECT_TRUE(log.has("not here"));
}

TEST_F(HttpTest, RefusedStartAndRefusedHeaders)
{
  RecordingCb no;
  no.startResult = false;
  IxHttp::getAsync(srv.url("/hello"), &no);
  ASSERT_TRUE(no.done.wait(20000));
  // A refusal by the callback is its own decision and not an error: "finish" comes without
  // "error", and nothing is sent.
  EXPECT_EQ(no.events(), (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(srv.count("/hello"), 0u);

  RecordingCb nohead;
  nohead.headersResult = false;
  IxHttp::getAsync(srv.url("/hello"), &nohead);
  ASSERT_TRUE(nohead.done.wait(20000));
  // Refusing the headers keeps the body back as well, again without an error.
  EXPECT_EQ(nohead.events(), (std::vector<std::string>{"start", "headers", "finish"}));
}

TEST_F(HttpTest, HandleOperations)
{
  LogLines log;
  RecordingCb cb;
  // The 300 ms delay keeps the request running while the calls below try to start and change it a
  // second time.
  srv.route("GET", "/slow", [] {
    Reply r = Reply::text("late");
    r.delayMs = 300;
    return r;
  }());
  IxHttp::Handle h = IxHttp::makeGet(srv.url("/slow"), &cb);
  // One byte is accepted because the setter does not check the content, and a plain http transfer
  // has no use for it.
  EXPECT_TRUE(IxHttp::setClientCert(h, IxBytes{'c'}));
  EXPECT_TRUE(IxHttp::setKeyPassword(h, "pw"));
  EXPECT_FALSE(IxHttp::cancel(h)); // not started: not a member
  EXPECT_FALSE(IxHttp::wait(h, 0));
  ASSERT_TRUE(IxHttp::start(h));
  EXPECT_FALSE(IxHttp::start(h));
  EXPECT_TRUE(log.has("Attempt to start already running HTTP request"));
  // Once started, a request takes no more settings.
  EXPECT_FALSE(IxHttp::setClientCert(h, IxBytes{'d'}));
  EXPECT_FALSE(IxHttp::setClientKey(h, IxBytes{'d'}));
  // -1 waits without a limit. The body can be read right after it, as the callback has had its
  // data by then.
  EXPECT_TRUE(IxHttp::wait(h, -1));
  EXPECT_EQ(cb.body, "late");
  EXPECT_FALSE(IxHttp::start(nullptr));
  EXPECT_FALSE(IxHttp::cancel(nullptr));
  EXPECT_FALSE(IxHttp::wait(nullptr, 0));

  // Without a callback the request still runs and can be waited for.
  IxHttp::Handle quiet = IxHttp::getAsync(srv.url("/slow"), nullptr);
  EXPECT_TRUE(IxHttp::wait(quiet, -1));
  // Reaped by the next add: the handle is refused afterwards.
  RecordingCb other;
  IxHttp::getAsync(srv.url("/hello"), &other);
  ASSERT_TRUE(other.done.wait(20000));
  EXPECT_FALSE(IxHttp::cancel(quiet));

  IxHttp::Handle never = IxHttp::makePost(srv.url("/echo"), nullptr);
  // A request that was never started is not reaped by a later one, so whoever made it gives it up
  // with discard.
  IxHttp::discard(never);
}

TEST_F(HttpTest, Multipart)
{
  RecordingCb cb;
  IxFormParts parts;
  parts["field"].content = {'v'};
  parts["file"].fileName = "a.bin";
  parts["file"].content = {1, 2, 3};
  IxHttp::postMultipartHeadersAsync(srv.url("/echo"), parts, {{"Content-Type", "ignored"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  // rfind with position 0 tests only the start of the text. The caller's type has to give way
  // because the server needs the boundary to split the parts.
  EXPECT_EQ(r.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].name, "field");
  EXPECT_EQ(r.parts[0].content, "v");
  EXPECT_EQ(r.parts[1].fileName, "a.bin");
  EXPECT_EQ(r.parts[1].content, std::string("\x01\x02\x03", 3));
}

TEST_F(HttpTest, SyncFamily)
{
  std::string text;
  EXPECT_TRUE(IxHttp::getSync(srv.url("/redir"), text));
  EXPECT_EQ(text, "hello");
  srv.route("POST", "/fail", Reply::text("boom", 500));
  // Filled beforehand to show that a failed call leaves the caller's buffer as it was.
  IxBytes out{'k'};
  int32_t status = -1;
  EXPECT_FALSE(IxHttp::postFormSync(srv.url("/fail"), {{"a", "b"}}, out, status));
  // status carries the transfer's error code, not the HTTP status 500; on success it is 0.
  EXPECT_EQ(status, 22);
  EXPECT_EQ(out, IxBytes{'k'});
  EXPECT_TRUE(IxHttp::getFormSync(srv.url("/hello"), {{"q", "1"}}, out, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  EXPECT_FALSE(IxHttp::getSync("http://127.0.0.1:1/", out, status));
  EXPECT_EQ(status, 7);

  // Reports itself stopped from the beginning, so the transfer is given up before it connects.
  struct Stopped : IxHttp::HttpReqSync
  {
    using HttpReqSync::HttpReqSync;
    bool isStopped() override { return true; }
  };
  IxBytes keep{'z'};
  IxHttpSimpleCb cb(&keep);
  Stopped req(IxHttp::GET, srv.url("/hello"), {}, {}, {}, {}, &cb, 5, 0);
  // perform is called directly here, so the test makes the onStart and onFinish calls around it;
  // done is set only through the latter.
  cb.onStart(req.url);
  req.perform();
  cb.onFinish(req.url);
  EXPECT_EQ(cb.error, 42);
  EXPECT_FALSE(cb.success);
  EXPECT_TRUE(cb.done.isSet());
  EXPECT_EQ(keep, IxBytes{'z'});
  // The two are the redirected getSync and the getFormSync above.
  EXPECT_EQ(srv.count("/hello"), 2u); // the stopped request made no connection
}

TEST_F(HttpTest, UserAgentSuffixAndHead)
{
  IxHttp::setUserAgentSuffix(IxHttp::instance(), "Launcher 1.0");
  RecordingCb cb;
  IxHttp::getAsync(srv.url("/hello"), &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  // An empty suffix brings back the plain user agent for the tests that follow.
  IxHttp::setUserAgentSuffix(IxHttp::instance(), "");
  EXPECT_EQ(srv.requests().at(0).header("User-Agent"), "ixvane2 lib / Launcher 1.0");
}

// Write callback for libcurl; u is the string to append to. Returning anything other than s * n
// would make libcurl abort the transfer.
static size_t collect(char *d, size_t s, size_t n, void *u)
{
  static_cast<std::string *>(u)->append(d, s * n);
  return s * n;
}

TEST_F(HttpTest, RangeRequestsAreServed)
{
  std::string big(1000, 'a');
  // A repeating alphabet makes a shifted range visible: byte 10 is 'k', so "10-19" must give the
  // ten letters from 'k' to 't'.
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char('a' + i % 26);
  srv.route("GET", "/file", Reply::text(big, 200, "application/octet-stream"));
  // Generated bodies repeat every 2 MiB; ranges across a period edge and to the end.
  const uint64_t genSize = 5u << 20;
  Reply gen;
  gen.generatedSize = genSize;
  srv.route("GET", "/gen", gen);
  // The end is exclusive here but inclusive in a range header, so "2097100-2097200" is compared
  // with generated(2097100, 2097201): 101 bytes across the edge at 2097152.
  auto generated = [](uint64_t from, uint64_t to) {
    std::string s;
    for (uint64_t i = from; i < to; i++)
      s += char(webstub::generatedByte(i));
    return s;
  };
  struct
  {
    const char *path, *range;
    std::string expect;
  } cases[] = {{"/file", "10-19", big.substr(10, 10)}, {"/file", "990-", big.substr(990)},
    {"/gen", "50000-50003", generated(50000, 50004)}, {"/gen", "2097100-2097200", generated(2097100, 2097201)},
    {"/gen", "5242000-", generated(5242000, genSize)}};
  for (auto &c : cases)
  {
    CURL *h = curl_easy_init();
    std::string got;
    std::string u = srv.url(c.path);
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_RANGE, c.range);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    // Must be a long, as curl_easy_getinfo writes one through the pointer.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    EXPECT_EQ(status, 206) << c.range;
    EXPECT_EQ(got, c.expect) << c.range;
  }
  // The client takes only 200 as success; a partial reply is an error for it.
  RecordingCb cb;
  IxHttp::getFormHeadersAsync(srv.url("/file"), {}, {{"Range", "bytes=10-19"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  EXPECT_EQ(cb.error, 22);
}

TEST_F(HttpTest, VerboseTraceRedactsSecrets)
{
  LogLines log;
  IxHttp::instance().setVerbose(true);
  RecordingCb cb;
  IxHttp::postBodyHeadersAsync(srv.url("/echo"), IxBytes{'p', 'w', '=', 'h', 'u', 'n', 't', 'e', 'r', '2'},
    {{"Authorization", "Bearer SECRET1"}, {"Cookie", "sid=SECRET2"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  IxHttp::instance().setVerbose(false);
  EXPECT_TRUE(log.contains("Authorization: [redacted]"));
  // The body "pw=hunter2" is 10 bytes long, and the trace gives only that length.
  EXPECT_TRUE(log.contains("[10 bytes of request body]"));
  EXPECT_FALSE(log.contains("SECRET1"));
  EXPECT_FALSE(log.contains("SECRET2"));
  EXPECT_FALSE(log.contains("hunter2"));
  // Redaction touches the log alone; the server still gets the real value.
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer SECRET1");
}

TEST_F(HttpTest, RedirectToOtherHostDropsCredentials)
{
  Server other;
  other.route("GET", "/land", Reply::text("landed"));
  ASSERT_NE(other.start(), 0);
  srv.route("GET", "/away", Reply::redirect(other.urlFor("localhost", "/land")));
  RecordingCb cb;
  IxHttp::getFormHeadersAsync(srv.url("/away"), {}, {{"Authorization", "Bearer X"}, {"Cookie", "s=1"}}, &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  EXPECT_EQ(cb.body, "landed");
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.headerCount("Authorization"), 0u);
  EXPECT_EQ(landed.headerCount("Cookie"), 0u);
  EXPECT_EQ(srv.requests().at(0).header("Authorization"), "Bearer X");
}

TEST_F(HttpTest, CancelInFlight)
{
  std::string body(20000, 'x');
  // 20000 bytes in pieces of 100 with 20 ms between them take about 4 seconds, long enough for the
  // cancel to land in the middle.
  Reply slow = Reply::text(body);
  slow.chunkSize = 100;
  slow.chunkDelayMs = 20;
  srv.route("GET", "/trickle", slow);
  RecordingCb cb;
  IxHttp::Handle h = IxHttp::getAsync(srv.url("/trickle"), &cb);
  for (int i = 0; i < 2000; i++)
  {
    {
      // The transfer updates progress while this loop polls, so it is read under the callback's
      // lock. The loop gives up after 2000 rounds of 5 ms.
      std::lock_guard<std::mutex> l(cb.m);
      if (cb.progress > 3)
        break;
    }
    IxSys::sleepMs(5);
  }
  // Taken before cancel, so that the difference counts the progress calls made after it.
  int before;
  {
    std::lock_guard<std::mutex> l(cb.m);
    before = cb.progress;
  }
  ASSERT_TRUE(IxHttp::cancel(h));
  EXPECT_TRUE(IxHttp::wait(h, -1));
  ASSERT_TRUE(cb.done.wait(20000));
  EXPECT_LE(cb.progress - before, 1); // the next progress call ends it
  auto ev = cb.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_TRUE(ev[ev.size() - 2] == "error:42" || ev[ev.size() - 2] == "error:23") << ev[ev.size() - 2];
  EXPECT_EQ(ev.back(), "finish");
}

TEST_F(HttpTest, ProgressWithoutTotalReportsZero)
{
  srv.route("GET", "/empty", Reply::text(""));
  RecordingCb cb;
  IxHttp::getAsync(srv.url("/empty"), &cb);
  ASSERT_TRUE(cb.done.wait(20000));
  // With an empty body there is no total to take a percentage of, and 0 is reported.
  EXPECT_EQ(cb.lastPercent, 0);
}

TEST_F(HttpTest, StressParallelCancelsThenRelease)
{
  // Eight pieces of 512 bytes with 2 ms between them keep each request alive long enough for
  // cancels to hit running ones.
  srv.route("GET", "/s", [] {
    Reply r = Reply::text(std::string(4096, 's'));
    r.chunkSize = 512;
    r.chunkDelayMs = 2;
    return r;
  }());
  // Atomic counters, since callbacks arrive while the test thread is still adding requests.
  // Nothing is refused here, so each request owes one start, one finish and either data or an
  // error.
  struct Counter : IHttpCallback
  {
    std::atomic<int> starts{0}, finishes{0}, datas{0}, errors{0};
    bool onStart(const std::string &) override
    {
      starts++;
      return true;
    }
    void onData(const std::string &, const IxBytes &) override { datas++; }
    void onError(const std::string &, int32_t) override { errors++; }
    void onFinish(const std::string &) override { finishes++; }
    void onProgress(const std::string &, int32_t) override {}
    bool onHeaders(const std::string &, const IxStringMap &) override { return true; }
  };
  static Counter counter; // outlives the context's requests
  // The object is static and keeps its counts, so a repeated run has to begin from zero.
  counter.starts = counter.finishes = counter.datas = counter.errors = 0;
  // A fixed seed gives the same choice of cancels in each run; only the timing differs.
  std::mt19937 rnd(7);
  std::vector<IxHttp::Handle> handles;
  for (int i = 0; i < 200; i++)
  {
    handles.push_back(IxHttp::getAsync(srv.url("/s"), &counter));
    if (rnd() % 3 == 0)
      IxHttp::cancel(handles[rnd() % handles.size()]);
  }
  // Lets some requests finish while others may still be under way when the context is torn down.
  IxSys::sleepMs(50);
  // Has to end every request before it returns, because the counters are read straight afterwards
  // and must already add up to 200.
  IxHttp::destroyInstance();
  EXPECT_EQ(counter.starts.load(), 200);
  EXPECT_EQ(counter.finishes.load(), 200);
  EXPECT_EQ(counter.datas.load() + counter.errors.load(), 200);
  IxBytes out;
  EXPECT_TRUE(IxHttp::getSync(srv.url("/hello"), out)); // a new context comes up on demand
}
