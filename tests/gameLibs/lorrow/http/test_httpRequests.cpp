// The asynchronous HTTP client against local servers.
#include "tests/gameLibs/lorrow/http/httpTestUtil.h"
#include "gameLibs/lorrow/http/httpTrace.h"
#include "tools/webstub/webStub.h"

#include <atomic>
#include <string.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace http_test;

namespace
{
// The callback writes into r by reference, so r must live until the request is delivered or
// aborted. The fixture's result() gives such a place: its deque keeps earlier references valid
// when more results are added.
httprequests::AsyncRequestParams get(const std::string &url, Result &r)
{
  httprequests::AsyncRequestParams p;
  p.url = url;
  p.callback = recorder(r);
  return p;
}

TEST(HttpLogUrl, CredentialsQueryAndFragmentAreCut)
{
  struct Case
  {
    const char *url, *shown;
  } cases[] = {{"http://a.b/c", "http://a.b/c"}, {"https://user:pw@host:1/p?q=1#f", "https://host:1/p"},
    {"http://user@host", "http://host"}, {"http://host/p@x?y", "http://host/p@x"}, {"/rel?token=1", "/rel"},
    {"file:///etc/passwd", "file:///etc/passwd"}, {"", ""}};
  for (const Case &c : cases)
    EXPECT_EQ(httprequests::url_for_log(c.url), c.shown) << c.url;
}

// Every form of line the transfer trace meets: libcurl's text lines, headers both ways, request and
// status lines, bracketed headers of newer protocols, and fragments that fit no form.
TEST(HttpLogUrl, TraceLinesShowNoQueryOrCredential)
{
  // Some expected texts differ in more than the hidden value. "X-Auth-Token:t" gains a space
  // before the mark, while Location keeps both of its spaces; a doubled closing bracket after a
  // cookie shrinks to one; and whatever follows a quoted user name is dropped with it.
  struct Case
  {
    const char *line, *shown;
  } cases[] = {
    {"using HTTP/1.x", "using HTTP/1.x"},
    {"using HTTP/2", "using HTTP/2"},
    {"GET /p?token=1 HTTP/1.1", "GET /p HTTP/1.1"},
    {"GET /p?token=1", "GET /p"},
    {"POST http://u:pw@h/x?q=1 HTTP/1.1", "POST http://h/x HTTP/1.1"},
    {"HTTP/1.1 302 Found", "HTTP/1.1 302 Found"},
    {"Authorization: Bearer abc", "Authorization: <redacted>"},
    {"cookie: a=b", "cookie: <redacted>"},
    {"Set-Cookie: s=1; Path=/", "Set-Cookie: <redacted>"},
    {"X-Api-Key: k1", "X-Api-Key: <redacted>"},
    {"X-Auth-Token:t", "X-Auth-Token: <redacted>"},
    {"Location: /next?code=9", "Location: /next"},
    {"Location:  https://u@h/next?code=9#f", "Location:  https://h/next"},
    {"Referer: ?only=query", "Referer: "},
    {"Content-Type: text/html", "Content-Type: text/html"},
    {"Connection #0 to host 127.0.0.1 left intact", "Connection #0 to host 127.0.0.1 left intact"},
    {"Issue another request to this URL: 'http://h/p?x=1'", "Issue another request to this URL: 'http://h/p'"},
    {"Server auth using Basic with user 'alice'", "Server auth using Basic with user '<redacted>'"},
    {"x with user 'alice' [n: v]", "x with user '<redacted>'"},
    {"http://u:pw@h/p?q", "http://h/p"},
    {"h2h3 [:path: /x?secret=1]", "h2h3 [:path: /x]"},
    {"h2h3 [authorization: Bearer z]", "h2h3 [authorization: <redacted>]"},
    {"[HTTP/2] [1] [cookie: a=b]]", "[HTTP/2] [1] [cookie: <redacted>]"},
    {"[HTTP/2] [1] [:path: /y?z", "[HTTP/2] [1] [:path: /y"},
    {"[HTTP/2] [1] OPENED stream for https://h/a?b", "[HTTP/2] [1] OPENED stream for https://h/a"},
    {"", ""},
    {":", ":"},
    {"[", "["},
    {"]", "]"},
    {"[x:", "[x:"},
    {" ", " "},
    {"://", "://"},
    {"?", ""},
    {"a b ", "a b "},
  };
  for (const Case &c : cases)
    EXPECT_EQ(httprequests::redact_trace_line(c.line), c.shown) << c.line;
  // Several lines keep their ends, a last line without one included.
  EXPECT_EQ(httprequests::redact_trace_text("GET /a?b HTTP/1.1\r\nCookie: c\r\n\r\nx?y"),
    "GET /a HTTP/1.1\r\nCookie: <redacted>\r\n\r\nx?y");
  // The explicit lengths carry a zero byte inside the text. That byte ends the query just as a
  // line end does: of the six bytes only the "?" goes, and the "b" after the zero stays.
  EXPECT_EQ(httprequests::redact_trace_text(std::string_view("/a?\0b\n", 6)), std::string("/a\0b\n", 5));
}

TEST_F(HttpClient, MethodsBodiesAndHeaders)
{
  webstub::Server &srv = server();
  // The checks below compare header positions, so the order on the wire has to survive in the
  // recorded requests.
  srv.keepWireOrder();
  srv.route("*", "/x", webstub::Reply::text("reply"));
  ASSERT_GT(srv.start(), 0);

  Result &del = result(), &emptyPost = result(), &post = result();
  httprequests::AsyncRequestParams p = get(srv.url("/x"), del);
  p.method = httprequests::HTTP_DELETE;
  httprequests::send_request(p);
  // Assigning a fresh get() resets every parameter, so the method, headers or body of the previous
  // request cannot carry over into this one.
  p = get(srv.url("/x"), emptyPost);
  p.method = httprequests::HTTP_POST;
  p.headers = {{"X-B", "2"}, {"X-A", "1"}};
  httprequests::send_request(p);
  p = get(srv.url("/x"), post);
  p.method = httprequests::HTTP_POST;
  p.data = "abc";
  // The length leaves out the literal's terminating zero; the server must see exactly "abc".
  p.dataLen = 3;
  p.headers = {{"X-Z", "z"}};
  httprequests::send_request(p);
  ASSERT_TRUE(poll_until([&] { return del.calls && emptyPost.calls && post.calls; }));

  EXPECT_EQ(del.status, httprequests::SUCCESS);
  EXPECT_EQ(post.body, "reply");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The requests are told apart by method and body rather than by index, so the order of their
  // arrival does not matter.
  for (auto &r : reqs)
  {
    if (r.method == "DELETE")
      continue;
    ASSERT_EQ(r.method, "POST");
    EXPECT_EQ(r.headerCount("Content-Length"), 1u); // never a second one
    if (r.body.empty())
    {
      // the caller's headers in the caller's order, nothing added after them
      ASSERT_GE(r.headers.size(), 2u);
      EXPECT_EQ(r.header("Content-Length"), "0");
      size_t b = 0, a = 0;
      // Picks the variable that receives the index; for any other header the target is i itself,
      // which changes nothing. With X-B at 3 and X-A at 4 this gives b = 3 and a = 4. The caller's
      // order is deliberately not alphabetical, so sorted headers would fail.
      for (size_t i = 0; i < r.headers.size(); i++)
        (r.headers[i].first == "X-B" ? b : r.headers[i].first == "X-A" ? a : i) = i;
      EXPECT_LT(b, a);
    }
    else
    {
      // the length follows the caller's headers (libcurl may add its own defaults after them)
      EXPECT_EQ(r.body, "abc");
      size_t z = 0, len = 0;
      for (size_t i = 0; i < r.headers.size(); i++)
        (r.headers[i].first == "X-Z" ? z : r.headers[i].first == "Content-Length" ? len : i) = i;
      // Demands direct succession: with X-Z at 3, Content-Length must be at 4. If neither header
      // were found, both would stay 0 and the check would fail.
      EXPECT_EQ(len, z + 1);
      EXPECT_EQ(r.header("Content-Length"), "3");
    }
  }
}

TEST_F(HttpClient, LimitsEndTheRequestAsFailed)
{
  webstub::Server &srv = server();
  webstub::Reply big;
  // The same reply serves both size cases. A limit of 1000 aborts it, and a limit of 100000 lets
  // it through, which shows that a body exactly as long as the limit is still accepted.
  big.generatedSize = 100000;
  srv.route("GET", "/big", big);
  webstub::Reply slow = webstub::Reply::text("late");
  // Six times the 100 ms timeout set below, so the reply cannot arrive in time.
  slow.delayMs = 600;
  srv.route("GET", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  LogCapture log;

  Result &tooBig = result(), &timedOut = result(), &fits = result();
  httprequests::AsyncRequestParams p = get(srv.url("/big"), tooBig);
  p.maxResponseSize = 1000;
  httprequests::send_request(p);
  p = get(srv.url("/big"), fits);
  p.maxResponseSize = 100000;
  httprequests::send_request(p);
  p = get(srv.url("/slow"), timedOut);
  p.reqTimeoutMs = 100;
  httprequests::send_request(p);
  ASSERT_TRUE(poll_until([&] { return tooBig.calls && timedOut.calls && fits.calls; }));
  EXPECT_EQ(tooBig.status, httprequests::FAILED);
  EXPECT_EQ(timedOut.status, httprequests::FAILED);
  EXPECT_EQ(fits.status, httprequests::SUCCESS);
  EXPECT_EQ(fits.body.size(), 100000u);
  EXPECT_TRUE(log.has("warning: response from '" + srv.url("/big") + "' exceeded maximum limit of 1000 bytes. Request aborted"))
    << log.all();
}

TEST_F(HttpClient, AbortedAndUnknownHandles)
{
  webstub::Server &srv = server();
  webstub::Reply slow = webstub::Reply::text("late");
  slow.delayMs = 300;
  srv.route("GET", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  Result &r = result();
  httprequests::RequestHandle h = httprequests::send_request(get(srv.url("/slow"), r));
  // Aborted before this test has polled even once. The callback is still owed, and the polling
  // below must deliver it as ABORTED.
  httprequests::abort_request(h);
  int local = 0;
  httprequests::abort_request(&local); // never issued: ignored
  ASSERT_TRUE(poll_until([&] { return r.calls > 0; }));
  EXPECT_EQ(r.status, httprequests::ABORTED);
  httprequests::abort_request(h); // delivered: ignored
  // Gives a second delivery the chance to show up; the count must stay at one.
  for (int i = 0; i < 20; i++)
    httprequests::poll();
  EXPECT_EQ(r.calls, 1);
}

TEST_F(HttpClient, ResultOfAnotherThreadsPollWaitsForTheMainThread)
{
  webstub::Server &srv = server();
  srv.route("GET", "/x", webstub::Reply::text("ok"));
  ASSERT_GT(srv.start(), 0);
  Result &onMain = result(), &anywhere = result();
  httprequests::AsyncRequestParams p = get(srv.url("/x"), onMain);
  p.callbackOnMainThread = true;
  httprequests::send_request(p);
  httprequests::send_request(get(srv.url("/x"), anywhere));
  std::atomic<bool> stop{false};
  // Only this thread polls, so both requests finish on it. poll_until would not do here: it polls
  // on the main thread and runs the delayed actions, which would hide the difference under test.
  std::thread worker([&] {
    while (!stop && httprequests::pending_request_count() > 0)
    {
      httprequests::poll();
      sleep_ms(1);
    }
  });
  // Result has no lock of its own; the join is what makes the worker's writes readable here.
  worker.join();
  EXPECT_EQ(anywhere.calls, 1);
  EXPECT_FALSE(anywhere.onMainThread);
  EXPECT_EQ(onMain.calls, 0); // queued for the main thread
  // Runs the queued callback on this thread, which SetUp recorded as the main one. The body must
  // have been kept until now, though the transfer ended on the worker.
  perform_delayed_actions();
  EXPECT_EQ(onMain.calls, 1);
  EXPECT_TRUE(onMain.onMainThread);
  EXPECT_EQ(onMain.body, "ok");
}

TEST_F(HttpClient, ProtocolsAndRedirectChecks)
{
  webstub::Server &srv = server();
  srv.route("GET", "/go", webstub::Reply::redirect("/there"));
  srv.route("GET", "/there", webstub::Reply::text("there"));
  ASSERT_GT(srv.start(), 0);
  Result &file = result(), &refused = result(), &followed = result();
  // A local file needs no server, so the protocol list is what has to stop this request.
  httprequests::AsyncRequestParams p = get("file:///etc/hostname", file);
  p.protocols = "http,https";
  httprequests::send_request(p);
  p = get(srv.url("/go"), refused);
  // Answers false for the redirect's target, so the request must fail instead of ending with the
  // redirect response.
  p.redirectAllowed = [](const char *url) { return strstr(url, "/there") == nullptr; };
  httprequests::send_request(p);
  p = get(srv.url("/go"), followed);
  httprequests::send_request(p);
  ASSERT_TRUE(poll_until([&] { return file.calls && refused.calls && followed.calls; }));
  EXPECT_EQ(file.status, httprequests::FAILED);
  EXPECT_EQ(refused.status, httprequests::FAILED);
  EXPECT_EQ(followed.status, httprequests::SUCCESS);
  EXPECT_EQ(followed.body, "there");
  EXPECT_EQ(followed.headers["Location"], "/there"); // the redirect response's lines are kept too
  // Two requests were sent to /go, but just the allowed one went on: the refused target must not
  // be contacted at all.
  EXPECT_EQ(srv.count("/there"), 1u);
}

// Adds a set of test certificates to the HTTP fixture. They are made once before the suite's first
// test, shared by its tests through the static member, and deleted from disk after the last one.
class HttpsClient : public HttpClient
{
protected:
  static webstub::Pki pki;
  static void SetUpTestSuite()
  {
    // The process id keeps test processes running at the same time from writing into, or removing,
    // each other's directory.
    std::string dir = std::filesystem::temp_directory_path() / ("httpRequestsPki" + std::to_string(getpid()));
    ASSERT_TRUE(webstub::makeTestPki(dir, pki));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki.dir); }
};
webstub::Pki HttpsClient::pki;

TEST_F(HttpsClient, CertificateChecks)
{
  // Each server differs in its certificate alone: one that should pass, one from a CA the client
  // is not given, and one issued for another host name.
  webstub::Server &good = server(pki.serverCert, pki.serverKey);
  webstub::Server &stranger = server(pki.strangerCert, pki.strangerKey);
  webstub::Server &wrongName = server(pki.wrongNameCert, pki.wrongNameKey);
  for (webstub::Server *s : {&good, &stranger, &wrongName})
  {
    s->route("GET", "/x", webstub::Reply::text("secure"));
    ASSERT_GT(s->start(), 0);
  }
  // the system's trust store does not know the test CA
  Result &unknown = result();
  httprequests::send_request(get(good.url("/x"), unknown));
  ASSERT_TRUE(poll_until([&] { return unknown.calls > 0; }));
  EXPECT_EQ(unknown.status, httprequests::FAILED);

  httprequests::AsyncClientParams client;
  // Only a pointer is handed over; the string belongs to the static pki and so outlives the
  // client, which TearDown shuts down.
  client.caBundle = pki.caCert.c_str();
  httprequests::init_async_client(client);
  Result &ok = result(), &unknownCa = result(), &badName = result(), &unchecked = result();
  httprequests::send_request(get(good.url("/x"), ok));
  httprequests::send_request(get(stranger.url("/x"), unknownCa));
  httprequests::send_request(get(wrongName.url("/x"), badName));
  httprequests::AsyncRequestParams p = get(wrongName.url("/x"), unchecked);
  // Same server and certificate as badName with this one switch changed, so the pair shows that
  // the host name alone made the other request fail.
  p.verifyHost = false;
  httprequests::send_request(p);
  ASSERT_TRUE(poll_until([&] { return ok.calls && unknownCa.calls && badName.calls && unchecked.calls; }));
  EXPECT_EQ(ok.status, httprequests::SUCCESS);
  EXPECT_EQ(ok.body, "secure");
  EXPECT_EQ(unknownCa.status, httprequests::FAILED);
  // The handshake fails before any HTTP status arrives. Result starts with -1, so the 0 also
  // proves that the callback wrote it.
  EXPECT_EQ(unknownCa.code, 0);
  EXPECT_EQ(badName.status, httprequests::FAILED);
  EXPECT_EQ(unchecked.status, httprequests::SUCCESS);
}

TEST_F(HttpClient, ShutdownAbortsWhatIsLeft)
{
  webstub::Server &srv = server();
  webstub::Reply slow = webstub::Reply::text("late");
  // Long enough for the request to be still pending when the client is shut down after a single
  // poll.
  slow.delayMs = 500;
  srv.route("GET", "/slow", slow);
  ASSERT_GT(srv.start(), 0);
  LogCapture log;
  Result &r = result();
  httprequests::send_request(get(srv.url("/slow?secret=1"), r));
  httprequests::poll();
  httprequests::shutdown_async_client();
  // No poll follows the shutdown, so the callback must have run inside it. TearDown then shuts the
  // client down a second time, which must do no harm.
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, httprequests::ABORTED);
  EXPECT_TRUE(log.has("request to '" + srv.url("/slow") + "' aborted")) << log.all();
  // The log names the address without its query, even though the request was sent with one.
  EXPECT_FALSE(log.has("secret=1")) << log.all();
  EXPECT_EQ(httprequests::pending_request_count(), 0);
}
// Reports progress while holding the client's lock (inside the transfer step) until let go.
struct BlockingProgress final : httprequests::IAsyncHTTPCallback
{
  // Atomic because the worker sets inside and done while the main thread reads them, and letGo is
  // set by a third thread.
  std::atomic<bool> inside{false}, letGo{false}, done{false};
  void onRequestDone(httprequests::RequestStatus, int, std::span<const char>, const httprequests::ResponseHeaders &) override
  {
    done = true;
  }
  void onProgress(int64_t, int64_t, int64_t, int64_t) override
  {
    // Only the first report blocks. Later ones see the flag already set and return, so the
    // transfer can run to its end after letGo.
    if (inside.exchange(true))
      return;
    while (!letGo)
      sleep_ms(1);
  }
  // Empty because the object lives on the test's stack and must not be deleted by the client.
  void release() override {}
};

TEST_F(HttpClient, MainThreadSkipsNineBusyPollsAndWaitsAtTheTenth)
{
  webstub::Server &srv = server();
  webstub::Reply big;
  big.generatedSize = 1 << 20;
  srv.route("GET", "/big", big);
  ASSERT_GT(srv.start(), 0);
  BlockingProgress cb;
  httprequests::AsyncRequestParams p;
  p.url = srv.url("/big");
  p.callback = &cb;
  httprequests::send_request(p);
  // Its poll drives the transfer into onProgress and stays there holding the lock; after letGo it
  // goes on polling until the request is done.
  std::thread worker([&] {
    while (!cb.done)
    {
      httprequests::poll();
      sleep_ms(1);
    }
  });
  // The main thread must not poll before the worker is inside. Otherwise it might run the transfer
  // itself and block in onProgress, with nobody yet started to set letGo.
  while (!cb.inside)
    sleep_ms(1);
  // The releaser does not exist yet, so if one of these nine calls waited for the lock, the test
  // would hang here.
  for (int i = 0; i < 9; i++)
    httprequests::poll(); // the lock is busy: each returns at once
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    // The pause lets the tenth poll begin while the lock is still held. A poll that returned at
    // once would find released still false.
    sleep_ms(100);
    // Set before letGo: the lock can become free only after letGo, so a poll that truly waited for
    // it must see true.
    released = true;
    cb.letGo = true;
  });
  httprequests::poll(); // the tenth waits for the lock
  EXPECT_TRUE(released);
  releaser.join();
  // Both threads use locals of this test, so they have to end before it returns.
  worker.join();
  EXPECT_TRUE(cb.done);
}
} // namespace
