// Session object: creation, options and endpoints, status codes, release.
#include "ixvane/http/ixHttp.h"
#include "ixvane/http/ixpmaster.h"
#include "ixvane/base/ixParserVal.h"
#include "ixvane/session/ixSessionStatus.h"
#include <gtest/gtest.h>
#include "tests/ixvane/session/sessionTestUtil.h"

#include <chrono>

using webstub::Reply;

TEST_F(SessionTest, CreationLineAndUserAgent)
{
  // The suffix lives in the IxHttp instance that all sessions share, so this value shows whether
  // creating a session overwrites it. The session made without a name must leave "before" in
  // place.
  IxHttp::setUserAgentSuffix(IxHttp::instance(), "before");
  makeSession(nullptr);
  EXPECT_TRUE(log.has("Created ixvane2 session for  / 0 / "));
  EXPECT_EQ("before", IxHttp::instance().snapshot().userAgentSuffix);

  IIxvane2Session *a = IxSession::create("A", 7u, "steam");
  EXPECT_TRUE(log.has("Created ixvane2 session for A / 7 / steam"));
  IIxvane2Session *b = IxSession::create("B");
  server->route("GET", "/ixitem/get_version.php", Reply::text("1.0"));
  std::string v;
  // The call goes through the unnamed session, yet the request carries B's name: each named
  // creation replaces the shared suffix, so the latest one wins for every session. A was created
  // before B and leaves no trace in the header.
  EXPECT_EQ(0u, session->getVersion("g", nullptr, v));
  EXPECT_EQ("1.0", v);
  ASSERT_EQ(1u, server->requests().size());
  EXPECT_EQ("ixvane2 lib / B", server->requests()[0].header("User-Agent"));
  a->release();
  b->release();
}

TEST_F(SessionTest, FactoriesKeepTheirArguments)
{
  // The cast to the concrete class is what gives access to the stored fields, which the interface
  // returned by create does not offer here.
  IxSession *s = static_cast<IxSession *>(IxSession::create("c", "G", 5u, "d"));
  EXPECT_EQ("c", s->clientName);
  EXPECT_EQ("G", s->defaultGame);
  EXPECT_EQ(5u, s->appId);
  EXPECT_EQ("d", s->distr);
  // Both accessors hand back the session object itself, seen through another interface, so one
  // release at the end is enough.
  EXPECT_EQ(s, s->getUserProc());
  EXPECT_EQ(s, s->getItemProc());
  s->release();
  s = static_cast<IxSession *>(IxSession::create("", ""));
  EXPECT_EQ("", s->clientName);
  EXPECT_EQ("", s->distr);
  s->release();
}

TEST_F(SessionTest, StringOptions)
{
  makeSession();
  const std::string defaultVersion = "https://" + IxSessionSettings::current().masterHost + "/ixitem/get_version.php";
  // An accepted override is stored as given. A null text does not blank the URL but puts back the
  // default, built from the current settings' master host, and the log then names that default.
  EXPECT_EQ(0u, session->setOptionString(9, "https://m/v"));
  EXPECT_EQ("https://m/v", session->versionUrl);
  EXPECT_EQ(0u, session->setOptionString(9, nullptr));
  EXPECT_EQ(defaultVersion, session->versionUrl);
  EXPECT_TRUE(log.has("Overrided game version URL: " + defaultVersion));

  // The Part's rule for the package master endpoints: any text.
  EXPECT_EQ(0u, session->setOptionString(10, "http://plain/ixp"));
  EXPECT_EQ("http://plain/ixp", session->ixpUrl);

  // Kind 22 stores and logs the URL yet still answers 2, so code, field and log line are each
  // checked on their own.
  EXPECT_EQ(2u, session->setOptionString(22, "https://g/x"));
  EXPECT_EQ("https://g/x", session->vantoroGoldUrl);
  EXPECT_TRUE(log.has("Overrided Vantoro purchase gold URL: https://g/x"));

  // Credential endpoints take only https, in any case.
  std::string before = session->loginUrl;
  // A refused URL changes nothing: the field keeps the value read just before, and the log names
  // the option number but not the URL.
  EXPECT_EQ(2u, session->setOptionString(6, "http://h/x"));
  EXPECT_EQ(before, session->loginUrl);
  EXPECT_TRUE(log.has("Couldn't override option 6: only https URLs are accepted"));
  // The scheme check ignores case, but the text is stored as it came, not lowered.
  EXPECT_EQ(0u, session->setOptionString(6, "HTTPS://h/x"));
  EXPECT_EQ("HTTPS://h/x", session->loginUrl);
  EXPECT_EQ(0u, session->setOptionString(31, "https://k/x"));
  EXPECT_EQ(0u, session->setOptionString(31, ""));
  EXPECT_EQ("", session->kelsorLoginUrl);

  // The fail-back IP is plain text, not a URL, so the https rule does not touch it. Null goes back
  // to the value of the current settings.
  EXPECT_EQ(0u, session->setOptionString(17, "10.0.0.1"));
  EXPECT_EQ("10.0.0.1", session->failbackIp);
  EXPECT_TRUE(log.has("Overrided failback IP: 10.0.0.1"));
  EXPECT_EQ(0u, session->setOptionString(17, nullptr));
  EXPECT_EQ(IxSessionSettings::current().failbackIp, session->failbackIp);

  log.clear();
  // These kinds are refused without a log line. Some are valid numbers for another setter: 5, 16,
  // 18, 28 and 30 are integer options, 14 and 15 are list options. A kind must therefore be sent
  // to the setter of its own type.
  for (uint32_t kind : {0u, 5u, 14u, 15u, 16u, 18u, 28u, 30u, 32u, 1000u})
    EXPECT_EQ(2u, session->setOptionString(kind, "https://x/y")) << kind;
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionTest, IntegerOptions)
{
  makeSession();
  IxHttp &ctx = IxHttp::instance();
  // The timeouts belong to the shared IxHttp instance and outlive this session, so they are saved
  // here and put back at the end. Otherwise later tests in the same process would run with 30 and
  // 40.
  int32_t ct = ctx.getConnectTimeout(), rt = ctx.getRequestTimeout();
  // Kind 1 is the broad connect timeout: it sets the shared value and both of the session's own
  // copies. Kind 3 then narrows only the psn copy to 5 while the other two stay at 30, so the
  // broad kind has to be set before the narrow one.
  EXPECT_EQ(0u, session->setOptionInt(1, 30));
  EXPECT_EQ(30, ctx.getConnectTimeout());
  EXPECT_EQ(30u, session->psnConnectTimeout);
  EXPECT_EQ(30u, session->versionConnectTimeout);
  EXPECT_EQ(0u, session->setOptionInt(3, 5));
  EXPECT_EQ(5u, session->psnConnectTimeout);
  EXPECT_EQ(30u, session->versionConnectTimeout);
  EXPECT_EQ(30, ctx.getConnectTimeout());
  // Request timeouts follow the same pattern: kind 2 writes 40 to both copies, then kind 30 lowers
  // only the version copy to 9.
  EXPECT_EQ(0u, session->setOptionInt(2, 40));
  EXPECT_EQ(40u, session->psnRequestTimeout);
  EXPECT_EQ(40u, session->versionRequestTimeout);
  EXPECT_EQ(0u, session->setOptionInt(30, 9));
  EXPECT_EQ(9u, session->versionRequestTimeout);
  EXPECT_EQ(0u, session->setOptionInt(18, 0));
  EXPECT_FALSE(session->masterFailbackEnabled);
  EXPECT_EQ(0u, session->setOptionInt(16, 0));
  EXPECT_FALSE(session->failbackEnabled);
  // This value is a static of IxpMaster, not a field of the session, which is why the test resets
  // it by hand at the end.
  EXPECT_EQ(0u, session->setOptionInt(28, 77));
  EXPECT_EQ(77, IxpMaster::downloadTimeout.load());
  // Any nonzero number would be expected to read as a flag here: 7 turns verbose on and 0 turns it
  // off.
  EXPECT_EQ(0u, session->setOptionInt(5, 7));
  EXPECT_TRUE(ctx.snapshot().verbose);
  EXPECT_EQ(0u, session->setOptionInt(5, 0));
  EXPECT_FALSE(ctx.snapshot().verbose);
  EXPECT_EQ(2u, session->setOptionInt(17, 1));
  EXPECT_EQ(2u, session->setOptionInt(0, 1));
  ctx.setConnectTimeout(ct);
  ctx.setRequestTimeout(rt);
  IxpMaster::downloadTimeout = 0;
}

TEST_F(SessionTest, ListOptions)
{
  makeSession();
  IxHttp &ctx = IxHttp::instance();
  const char *dns[] = {"127.0.0.2", "127.0.0.3"};
  // A null list is refused even with a count of 0, while a real pointer with a count of 0, further
  // down, is accepted and clears the servers.
  EXPECT_EQ(2u, session->setOptionList(15, nullptr, 0));
  EXPECT_EQ(0u, session->setOptionList(15, dns, 2));
  EXPECT_EQ(2u, ctx.snapshot().dnsServers.size());
  const char *badDns[] = {"127.0.0.4", ""};
  // One unusable entry refuses the call as a whole: the first address is not added on its own, and
  // the count of servers stays 2.
  EXPECT_EQ(2u, session->setOptionList(15, badDns, 2));
  EXPECT_EQ(2u, ctx.snapshot().dnsServers.size());
  EXPECT_EQ(0u, session->setOptionList(15, dns, 0));
  EXPECT_TRUE(ctx.snapshot().dnsServers.empty());

  const char *three[] = {"h1", "p1", "h2"};
  // Kind 14 reads its list as pairs, so three entries cannot be split. The call is refused before
  // the first pair is applied, and h1 gets no bundle.
  EXPECT_EQ(2u, session->setOptionList(14, three, 3));
  EXPECT_EQ(0u, ctx.snapshot().caBundles.count("h1"));
  const char *four[] = {"h1", "p1", "", "p2"};
  // With an even count the pairs are applied in order and not rolled back: the second pair is
  // refused and the code is 2, but h1 already has p1.
  EXPECT_EQ(2u, session->setOptionList(14, four, 4));
  EXPECT_EQ("p1", ctx.snapshot().caBundles["h1"]);
  EXPECT_EQ(2u, session->setOptionList(7, four, 4));
  // Undoes the pair that stayed behind, because the bundles are shared by the whole process.
  ctx.setCaBundle("h1", "");
}

TEST(SessionStatus, WordTables)
{
  using namespace IxSessionStatus;
  // Each row of the table must be found under its own word. This loop alone would accept any edit
  // to the table, so the literal list below pins the numbers separately.
  for (auto &w : jsonWords)
    EXPECT_EQ(w.value, parseStatusWord(w.word)) << w.word;
  struct
  {
    const char *word;
    IxStatus value;
  } json[] = {{"OK", 0}, {"ERROR", 65535}, {"LOGINERROR", 3}, {"EXPIRED", 9}, {"NOMONEY", 10}, {"NOITEM", 5}, {"FROZEN", 11},
    {"NOTOWNER", 13}, {"ERASED", 14}, {"PSNUNKNOWN", 15}, {"PSN_RESTRICTED", 16}, {"NOEULA", 17}, {"2STEP", 18},
    {"BADPAYMENT", 19}, {"2STEPERROR", 22}, {"ALREADY", 6}, {"PAYLIMIT", 28}, {"NOTFOUND", 7}, {"BADDOMAIN", 29},
    {"WRONGEMAIL", 30}, {"LOGININUSE", 6}, {"DOIINCOMPLETE", 31}, {"NEED_2STEP", 32}, {"RETRY", 33}, {"UPDATE", 34},
    {"ok", 65535}, {"", 65535}, {"OK ", 65535}, {" OK", 65535}, {"OKAY", 65535}};
  // The match is on the whole word and its exact case: "OKAY", "ok" and "OK " all fall to 65535,
  // the same code as the word ERROR.
  for (auto &c : json)
    EXPECT_EQ(c.value, parseStatusWord(c.word)) << c.word;

  struct
  {
    const char *body;
    IxStatus value;
  } plain[] = {{"DONE", 0}, {"DONEMORE", 0}, {"ERROR", 65535}, {"ERRORS", 65535}, {"LOGINERROR", 3}, {"WRONG", 2}, {"EMPTY", 5},
    {"ALREADY", 6}, {"FORBIDDEN", 8}, {"FROZEN", 11}, {"NOITEM", 5}, {"NOITEMS here", 5}, {"", NO_WORD}, {"1.2.3", NO_WORD},
    {" DONE", NO_WORD}, {"done", NO_WORD}};
  // Plain bodies are matched by their beginning instead: "NOITEMS here" counts as NOITEM and gives
  // 5. A leading space or lower case breaks the match. NO_WORD is kept apart from 65535, so a body
  // such as "1.2.3" can be told from a reported error.
  for (auto &c : plain)
    EXPECT_EQ(c.value, parsePlainStatusWord(IxBytes(c.body, c.body + strlen(c.body)))) << c.body;

  std::string t = "kept";
  // A status word sets only the code and leaves the text alone. Any other body is content: code 0,
  // with the bytes copied unchanged, line break included.
  EXPECT_EQ(3u, parsePlainReply(IxBytes{'L', 'O', 'G', 'I', 'N', 'E', 'R', 'R', 'O', 'R'}, t));
  EXPECT_EQ("kept", t);
  EXPECT_EQ(0u, parsePlainReply(IxBytes{}, t));
  EXPECT_EQ("", t);
  EXPECT_EQ(0u, parsePlainReply(IxBytes{'1', '\n'}, t));
  EXPECT_EQ("1\n", t);

  struct
  {
    int32_t code;
    IxStatus value;
  } transport[] = {{60, 25}, {28, 23}, {35, 27}, {51, 27}, {77, 26}, {6, 24}, {78, 5}, {42, 65535}, {22, 65535}, {2, 65535},
    {23, 65535}, {7, 65535}, {0, 65535}};
  // Codes without an entry of their own fall to 65535, and so does 0. Asking the mapper about a
  // successful transfer would therefore turn it into a failure.
  for (auto &c : transport)
    EXPECT_EQ(c.value, mapTransportCode(c.code)) << c.code;

  struct
  {
    const char *reply;
    IxStatus value;
  } replies[] = {{R"({"status":"OK"})", 0}, {R"({})", 65535}, {"not json", 65535}, {R"({"status":true})", 65535},
    {R"({"status":{"a":1}})", 65535}, {R"({"status":["OK"]})", 65535}, {R"({"status":"NOITEM"})", 5}};
  for (auto &c : replies)
  {
    // A new root for each case keeps a value parsed from one reply from being read in the next. A
    // missing status, one that is not a string, and text that is not JSON all give 65535.
    IxParserVal root;
    EXPECT_EQ(c.value, jsonReplyStatus(IxBytes(c.reply, c.reply + strlen(c.reply)), root)) << c.reply;
  }
}

TEST_F(SessionTest, ReleaseWithoutActions)
{
  // Release pauses only after a waiting line: none logged, it did not wait.
  makeSession();
  session->release();
  session = nullptr;
  EXPECT_FALSE(log.contains("is still active"));
  EXPECT_FALSE(log.contains("is active, stop it"));
}

TEST_F(SessionTest, ReleaseStopsAHangingRequest)
{
  makeSession();
  // The handler holds its own share of the gate, so the event stays alive even if the handler
  // wakes after the test body has returned.
  auto gate = std::make_shared<IxEvent>();
  server->route("GET", "/ixitem/get_version.php", [gate](const webstub::Recorded &) {
    gate->wait(60000); // set at the end: the request hangs far past the bound below
    return Reply::text("1.0");
  });
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  ASSERT_EQ(0u, session->getVersionAsync("g", nullptr, &req));
  // Release must meet a request that has really reached the server, not one still being started.
  // The wait gives up after 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && server->requests().empty(); i++)
    IxSys::sleepMs(10);
  auto t0 = std::chrono::steady_clock::now();
  session->release();
  session = nullptr;
  // The gate would hold the reply for 60 seconds, so finishing in under 10 shows that release
  // broke the request off and did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(1u, log.count("Action 22 is active, stop it"));
  auto r = cb.all();
  // A stopped action still reports, exactly once, with 65535 and no result, so there is nothing
  // for the receiver to free.
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(65535u, r[0].code);
  EXPECT_EQ(nullptr, r[0].result);
  // Lets the server's handler go now; otherwise it would sit out the rest of its 60 seconds.
  gate->set();
}
