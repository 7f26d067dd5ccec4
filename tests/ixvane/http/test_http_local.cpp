// The local transport: requests answered in process, on the thread that starts them.
#include "tests/ixvane/http/httpTestUtil.h"
#include "ixvane/http/ixpmaster.h"
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <thread>

namespace
{
// Every test shares one transport that records the request and hands back a copy of next, so a
// test must fill next before it sends.
class LocalTransportTest : public ::testing::Test
{
protected:
  std::vector<std::string> seen; // "METHOD URL" of every request answered
  IxHttp::LocalReply next;
  void SetUp() override
  {
    // The lambda holds this fixture's address, so the transport must not outlive the test;
    // TearDown takes it away again.
    IxHttp::setLocalTransport([this](const IxHttp::HttpReq &r) {
      seen.push_back(std::string(r.method == IxHttp::GET ? "GET " : "POST ") + r.url);
      return next;
    });
  }
  void TearDown() override { IxHttp::setLocalTransport(nullptr); }
};

// A callback that streams the body, refusing parts when told to.
class StreamingCb : public RecordingCb
{
public:
  bool refuse = false;
  std::string parts;
  bool streamsBody() override { return true; }
  // The bytes are stored before the answer is given, so a refused part still shows up in parts.
  bool onBodyPart(const std::string &, const uint8_t *d, size_t n) override
  {
    parts.append((const char *)d, n);
    return !refuse;
  }
};
} // namespace

TEST_F(LocalTransportTest, AsyncRequestEndsBeforeItsFactoryReturns)
{
  next.headers = "Content-Type: text/plain\r\nX-One: 1\r\n";
  next.body = IxBytes{'o', 'k'};
  RecordingCb cb;
  std::thread::id caller = std::this_thread::get_id(), ranOn;
  cb.onStartHook = [&](RecordingCb &) { ranOn = std::this_thread::get_id(); };
  EXPECT_NE(IxHttp::getFormAsync("http://example.invalid/a", {{"q", "1"}}, &cb), nullptr);
  // isSet is asked without waiting: with this transport the whole request is over once
  // getFormAsync has returned.
  EXPECT_TRUE(cb.done.isSet());
  EXPECT_EQ(ranOn, caller);
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "headers", "data", "finish"}));
  EXPECT_EQ(cb.body, "ok");
  EXPECT_EQ(cb.headers["X-One"], "1");
  // The transport sees the address as the caller gave it; the field q=1 is not in r.url.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET http://example.invalid/a"}));
}

TEST_F(LocalTransportTest, FailuresReachTheCallbackAsTransfersReportThem)
{
  // In the first row the status is 200 but the transport code is set, and the transport code
  // decides the error. With transport code 0, a status such as 404 becomes
  // CURLE_HTTP_RETURNED_ERROR.
  struct Case
  {
    int32_t transportCode, status, error;
  } cases[] = {{CURLE_COULDNT_CONNECT, 200, CURLE_COULDNT_CONNECT}, {0, 404, CURLE_HTTP_RETURNED_ERROR},
    {0, 500, CURLE_HTTP_RETURNED_ERROR}};
  for (const Case &c : cases)
  {
    next.transportCode = c.transportCode;
    next.status = c.status;
    RecordingCb cb;
    IxHttp::postFormAsync("http://example.invalid/", {}, &cb);
    EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "error:" + std::to_string(c.error), "finish"})) << c.status;
    EXPECT_NE(cb.errorText.find("http://example.invalid/"), std::string::npos) << cb.errorText; // a sentence naming the URL
  }
}

TEST_F(LocalTransportTest, StreamedBodyGoesOutInPartsAndARefusalStopsTheTransfer)
{
  next.body = IxBytes{'a', 'b', 'c'};
  StreamingCb taken;
  IxHttp::getAsync("http://example.invalid/", &taken);
  EXPECT_EQ(taken.parts, "abc");
  // A streamed body is not handed over a second time: the "data" event still comes, but with
  // nothing in it.
  EXPECT_EQ(taken.body, "");
  EXPECT_EQ(taken.events(), (std::vector<std::string>{"start", "headers", "data", "finish"}));

  StreamingCb refused;
  refused.refuse = true;
  IxHttp::getAsync("http://example.invalid/", &refused);
  // No "headers" event here: the body parts go out before the headers are reported, so a refusal
  // ends the request first.
  EXPECT_EQ(refused.events(), (std::vector<std::string>{"start", "error:" + std::to_string(CURLE_WRITE_ERROR), "finish"}));
}

TEST_F(LocalTransportTest, MadeRequestRunsAtItsStartAndASyncCallIsAnsweredToo)
{
  next.body = IxBytes{'x'};
  RecordingCb cb;
  IxHttp::Handle h = IxHttp::makeGet("http://example.invalid/made", &cb);
  // makeGet only builds the request; nothing reaches the transport until start.
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(IxHttp::start(h));
  EXPECT_TRUE(cb.done.isSet());
  EXPECT_FALSE(IxHttp::cancel(h)); // names no request any more

  std::string out;
  EXPECT_TRUE(IxHttp::getSync("http://example.invalid/sync", out));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(seen.size(), 2u);
}

// A request started from inside another's callback, as the two-step fetch does, runs inside it.
TEST_F(LocalTransportTest, NestedFetchEndsWithOneOutcome)
{
  // Replaces the fixture's transport with one that answers by address, since the two steps need
  // different replies.
  IxHttp::setLocalTransport([](const IxHttp::HttpReq &r) {
    IxHttp::LocalReply reply;
    // The first line is checked as the MD5 of the downloaded body, so changing "the package bytes"
    // means changing the digest too.
    std::string text = r.url.find("/master") != std::string::npos ? "e14d887eb65168fc2a3a694fcfb71de0\nhttp://files.invalid/file"
                                                                  : "the package bytes";
    reply.body.assign(text.begin(), text.end());
    return reply;
  });
  RecordingCb cb;
  auto *fetch = new IxpmasterGetFile(1);
  ASSERT_TRUE(fetch->get("http://master.invalid/master", {}, &cb)); // deletes itself at its end
  // Each of the two requests reports its start, but the master's reply is kept from the callback,
  // and a single "finish" closes both.
  EXPECT_EQ(cb.events(), (std::vector<std::string>{"start", "start", "headers", "data", "finish"}));
  EXPECT_EQ(cb.body, "the package bytes");
}
