// Logins, user data, store, tokens, addresses and tags against fake services on 127.0.0.1.
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/http/ixHttp.h"
#include <gtest/gtest.h>
#include "tests/ixvane/session/sessionTestUtil.h"

#include <functional>
#include <openssl/evp.h>

using webstub::Recorded;
using webstub::Reply;

namespace
{
// The session reads the time through fakeClock, so expiries are exact sums that a test can
// compare: 1700000000 + 86400 for a one-day token.
std::atomic<int64_t> fakeNow{1700000000};
int64_t fakeClock() { return fakeNow; }

// Works out the expected signature apart from the session's own code. EVP_Digest sets n to the
// digest length, so just the filled part of the buffer is turned into hex.
std::string md5Of(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// Takes the place of a browser: recordOpen keeps the addresses here in the order they come. The
// list is global, so SetUp empties it, and it is read or changed under openedLock.
std::vector<std::string> opened;
std::mutex openedLock;
bool recordOpen(const char *url)
{
  std::lock_guard<std::mutex> l(openedLock);
  opened.push_back(url);
  return true;
}
} // namespace

class AccountTest : public SessionTest
{
protected:
  void SetUp() override
  {
    // The base SetUp has to run first, as it starts the server and points the hosts at it. The
    // clock and opener are then added to a copy of those settings, and the base TearDown puts back
    // the ones saved before both changes.
    SessionTest::SetUp();
    IxSessionSettings s = IxSessionSettings::current();
    s.clock = fakeClock;
    s.opener = recordOpen;
    IxSessionSettings::set(s);
    std::lock_guard<std::mutex> l(openedLock);
    opened.clear();
  }
  // Like makeSession, but with a choice of game, app id and distr. The session goes into the
  // fixture's field, which TearDown releases, so call this once in a test: a second call would
  // overwrite the pointer and lose the first session.
  IxSession *make(const char *client = "c", const char *game = "G", uint32_t appId = 0, const char *distr = nullptr)
  {
    session = static_cast<IxSession *>(IxSession::create(client, game, appId, distr));
    const char *ca[] = {"*", testPki().caCert.c_str()};
    EXPECT_EQ(0u, session->setOptionList(14, ca, 2));
    return session;
  }
  // Calling this again for the same path changes the reply, which is how a test steps one address
  // through several statuses.
  void json(const std::string &path, const std::string &body, const std::string &type = "application/json")
  {
    server->route("*", path, Reply::text(body, 200, type));
  }
  // extra is pasted in before the closing brace, so it must start with a comma, as in ,"fcm":0. A
  // failed ASSERT in here ends this helper but not the test that called it.
  void loginAs(const std::string &token = "T", const std::string &extra = "")
  {
    json("/login.php", R"({"status":"OK","login":"u","token":")" + token +
                         R"(","token_exp":86400,"user_id":"42","nick":"n","tags":"b,a,,autopay_pp,a","jwt":"h.p.s")" + extra +
                         "}");
    ASSERT_EQ(0u, session->login("u", "p", false, nullptr));
  }
  Recorded last(const std::string &path)
  {
    // Going through the whole list leaves the latest matching request in r. With no match r stays
    // empty, so a comparison in the test fails instead of reading something invalid.
    Recorded r;
    for (auto &q : server->requests())
      if (q.path == path)
        r = q;
    return r;
  }
  std::string text(IIxvane2String *s)
  {
    // The copy is made by length, so zero bytes survive. The string object is released here and
    // the caller must not use it again.
    std::string t(s->getText(), s->getLength());
    s->release();
    return t;
  }
};

TEST_F(AccountTest, PasswordLogin)
{
  make();
  loginAs();
  Recorded r = last("/login.php");
  EXPECT_EQ("POST", r.method);
  IxBytes enc = IxHttp::urlEncode(IxSys::machineId());
  std::string machine(enc.begin(), enc.end());
  // The fields go out in name order. With false as the third argument the machine id is sent as
  // declient, and the null game falls back to G, the one the session was created with.
  EXPECT_EQ("declient=" + machine + "&game=G&login=u&nojwt=1&password=p&v=2", r.body);
  EXPECT_EQ(1u, session->getFlags() & 1);
  EXPECT_EQ("T", text(session->getToken()));
  // Both forms are kept: the lifetime as sent, 86400, and the expiry as the fake time plus that
  // lifetime.
  EXPECT_EQ(fakeNow + 86400, session->getTokenExpiry());
  EXPECT_EQ(86400, session->getTokenLifetime());
  EXPECT_EQ(-1, session->getFcm());

  // A refused login must not end the one before it: token T and flag 1 stay as they were.
  json("/login.php", R"({"status":"LOGINERROR"})");
  EXPECT_EQ(3u, session->login("u", "bad", true, "other"));
  EXPECT_EQ("T", text(session->getToken()));
  EXPECT_EQ(1u, session->getFlags() & 1);
  EXPECT_NE(std::string::npos, last("/login.php").body.find("client=" + machine));
  EXPECT_NE(std::string::npos, last("/login.php").body.find("game=other"));
  // An empty password and a null login are both turned down with 2.
  EXPECT_EQ(2u, session->login("u", "", false, nullptr));
  EXPECT_EQ(2u, session->login(nullptr, "p", false, nullptr));
}

TEST_F(AccountTest, LoginReplies)
{
  make();
  // The FROZEN text is compared with case: a capital A gives 12, a small one 11. The psnrestricted
  // tag turns an OK into 16. An unknown status and a body that isn't JSON both end as 65535.
  struct
  {
    const char *reply;
    IxStatus code;
  } cases[] = {
    {R"({"status":"FROZEN","error":"Account bruteforce detected"})", 12},
    {R"({"status":"FROZEN","error":"account bruteforce detected"})", 11},
    {R"({"status":"OK","token":"X","tags":"x,psnrestricted,y"})", 16},
    {R"({"status":"NOPE"})", 65535},
    {"not json", 65535},
  };
  for (auto &c : cases)
  {
    json("/login.php", c.reply);
    EXPECT_EQ(c.code, session->login("u", "p", false, nullptr)) << c.reply;
    // None of these may leave the session logged in, not even the reply that says OK and carries a
    // token.
    EXPECT_EQ(0u, session->getFlags()) << c.reply;
  }
  // The 2STEP reply names one of the second-step methods. The two it leaves out must read as
  // false.
  json("/login.php", R"({"status":"2STEP","userId":"9","requestId":"r1","hasTwoStepEmail":true})");
  EXPECT_EQ(18u, session->login("u", "p", false, nullptr));
  EXPECT_TRUE(session->isTwoStepPending());
  EXPECT_TRUE(session->hasTwoStepEmail());
  EXPECT_FALSE(session->hasMrvPass());
  EXPECT_FALSE(session->hasKhr());
  EXPECT_EQ(0u, session->getFlags());

  json("/login.php", R"({"status":"LOGINERROR","msg":"m"})");
  EXPECT_EQ(3u, session->login("u", "p", false, nullptr));
  std::string m;
  session->getLoginMessage(m);
  EXPECT_EQ("m", m);
  EXPECT_FALSE(session->isTwoStepPending()); // the password login cleared it

  // The same restricted tags on a token login are stored as sent.
  json("/login_token.php", R"({"status":"OK","token":"X","tags":"x,psnrestricted,y"})");
  EXPECT_EQ(0u, session->loginToken("tok"));
  EXPECT_EQ(1u, session->getFlags());
}

TEST_F(AccountTest, TokenLoginFailsBackOnce)
{
  make();
  std::string closed = "https://127.0.0.1:" + std::to_string(closedPort());
  // Option 7 takes the address of the token login and option 17 the fail-back host. The first try
  // hits a closed port, and the same path is then asked of the test server, which answers OK.
  ASSERT_EQ(0u, session->setOptionString(7, (closed + "/login_token.php").c_str()));
  ASSERT_EQ(0u, session->setOptionString(17, ("127.0.0.1:" + std::to_string(server->port())).c_str()));
  json("/login_token.php", R"({"status":"OK","token":"N"})");
  EXPECT_EQ(0u, session->loginToken("tok"));
  EXPECT_EQ(1u, log.count("Couldn't work with /login_token.php, doing failback call"));
  EXPECT_EQ("token=tok", last("/login_token.php").body);

  // The stoken login gets a closed port in the same way. Option 17 still names a running server,
  // but this login must give up with 65535 and log no second attempt.
  ASSERT_EQ(0u, session->setOptionString(12, (closed + "/login_stoken.php").c_str()));
  // The message from the token login has to go first, or the check below would find it.
  log.clear();
  EXPECT_EQ(65535u, session->loginStoken("st"));
  EXPECT_FALSE(log.contains("doing failback call"));
}

TEST_F(AccountTest, SteamLoginParts)
{
  make();
  json("/login_steam.php", R"({"status":"OK","token":"S"})");
  // The ticket starts with a zero byte, so its length is passed along. Treating it as a C string
  // would send an empty code part.
  EXPECT_EQ(0u, session->loginSteam(false, "\0\1x", 3, 480, "n", "en", true));
  Recorded r = last("/login_steam.php");
  // The parts come in name order, so one index serves both tables. The token part is sent although
  // it is empty.
  ASSERT_EQ(7u, r.parts.size());
  const char *names[] = {"app_id", "code", "game", "known", "lang", "nick", "token"};
  const std::string values[] = {"480", std::string("\0\1x", 3), "G", "1", "en", "n", ""};
  for (size_t i = 0; i < 7; i++)
  {
    EXPECT_EQ(names[i], r.parts[i].name);
    EXPECT_EQ(values[i], r.parts[i].content) << names[i];
  }
  std::string type = r.header("Content-Type");
  size_t b = type.find("boundary=");
  ASSERT_NE(std::string::npos, b);
  // 9 is the length of "boundary=". What follows it must be 24 hex digits and nothing else.
  std::string boundary = type.substr(b + 9);
  EXPECT_EQ(24u, boundary.size()) << boundary;
  EXPECT_EQ(std::string::npos, boundary.find_first_not_of("0123456789abcdefABCDEF")) << boundary;
  // A length of 0 is refused with 2 even though the pointer is valid.
  EXPECT_EQ(2u, session->loginSteam(false, "x", 0, 480, "n", "en", true));
}

TEST_F(AccountTest, KelsorLoginAndSignedAddress)
{
  make();
  ASSERT_EQ(0u, session->setOptionString(31, server->url("/kelsor").c_str()));
  json("/kelsor", R"({"status":"OK","login":"kl","token":"K"})");
  // The id is 2^63, one more than a signed 64-bit integer can hold. Kept as a signed number it
  // would come out negative in the body and in the signed address.
  EXPECT_EQ(0u, session->loginKelsor(9223372036854775808ull, "t", nullptr));
  EXPECT_EQ("game=G&kelsor_id=9223372036854775808&ticket=t", last("/kelsor").body);
  EXPECT_EQ(9223372036854775808ull, session->kelsorId);
  std::string url;
  ASSERT_EQ(0u, session->getQuellanLoggedUrl("https://p/x?a=1", url));
  std::string t = std::to_string(fakeNow.load());
  // The key is read from the settings, so the expected signature follows them if they change.
  std::string key = IxSessionSettings::current().partnerSignKey;
  // The signed text is names and values in name order with nothing between them, followed by the
  // key. The address itself carries the same fields with the usual separators and ends in the
  // digest. As the input already has a query, the new fields are joined on with an ampersand.
  EXPECT_EQ("https://p/x?a=1&accountId=9223372036854775808&channelCode=kls&timestamp=" + t +
              "&sign=" + md5Of("accountId9223372036854775808channelCodeklstimestamp" + t + key),
    url);
  EXPECT_FALSE(log.contains(key));
  IIxvane2String *out = nullptr;
  // A null place for the result is refused with 2. The cast selects the overload that hands back a
  // string object.
  EXPECT_EQ(2u, session->getQuellanLoggedUrl("x", (IIxvane2String **)nullptr));
  EXPECT_EQ(nullptr, out);
}

TEST_F(AccountTest, UnavailableLogins)
{
  make();
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  // The call fails with 65535 and still reports through the callback, with code 2 and no result.
  // It does so before it returns, so the records are read below without a wait.
  EXPECT_EQ(65535u, session->loginWebAsync("s", &req));
  EXPECT_TRUE(log.has("In-browser web auth not implemented on this platform"));
  auto r = cb.all();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(42, r[0].eventId);
  EXPECT_EQ(2u, r[0].code);
  EXPECT_EQ(nullptr, r[0].result);
  // Slot 38 must be empty afterwards, or the refused action would still look as if it were
  // running.
  EXPECT_EQ(nullptr, session->actions[38]);
  EXPECT_EQ(65535u, session->loginWeb("s"));
  // A null request is accepted too and gives the same status.
  EXPECT_EQ(65535u, session->loginVantoroAsync(nullptr));
  EXPECT_EQ(65535u, session->loginVantoro());
}

TEST_F(AccountTest, PurchaseCounts)
{
  make();
  const char *ids[] = {"b", "a", "b"};
  IIxvane2ItemPurchases *p = nullptr;
  // Without a login both count calls end with 4.
  EXPECT_EQ(4u, session->getPurchCounts(ids, 3, &p));
  int32_t count = -1;
  EXPECT_EQ(4u, session->getPurchCount("x", &count));
  loginAs();
  json("/check_purchase.php", R"({"status":"OK","items":{"a":4294967301}})");
  ASSERT_EQ(0u, session->getPurchCounts(ids, 3, &p));
  // The ids b, a, b go out sorted and without the repeat: a first, then b.
  EXPECT_EQ("guids[0]=a&guids[1]=b&token=T", last("/check_purchase.php").body);
  // The reply's 4294967301 is 2^32 + 5, which leaves 5 in 32 bits. The id b is not in the reply
  // and reads as 0.
  EXPECT_EQ(5, p->getPurchaseCount("a"));
  EXPECT_EQ(0, p->getPurchaseCount("b"));
  p->release();

  json("/check_purchase.php", R"({"status":"OK","items":{"gold_10":4}})");
  // The reply writes the id in small letters and still matches.
  EXPECT_EQ(0u, session->getPurchCount("Gold_10", &count));
  EXPECT_EQ(4, count);
  // The whole id has to match: gold_1 is just the start of Gold_10, so the call succeeds with a
  // count of 0.
  json("/check_purchase.php", R"({"status":"OK","items":{"gold_1":4}})");
  EXPECT_EQ(0u, session->getPurchCount("Gold_10", &count));
  EXPECT_EQ(0, count);
  json("/check_purchase.php", R"({"status":"NOTFOUND"})");
  // The 9 shows that a failed call leaves the caller's count alone, where a successful one with no
  // match writes 0.
  count = 9;
  EXPECT_EQ(7u, session->getPurchCount("Gold_10", &count));
  EXPECT_EQ(9, count);

  json("/item_purchase.php", R"({"status":"OK"})");
  // The value 32 adds pay=mrv to the body, while 3 below adds no pay field.
  EXPECT_EQ(0u, session->purchase("i", 32));
  EXPECT_EQ("guid=i&pay=mrv&token=T", last("/item_purchase.php").body);
  EXPECT_EQ(0u, session->purchase("i", 3));
  EXPECT_EQ("guid=i&token=T", last("/item_purchase.php").body);
  json("/redeem_code.php", R"({"status":"ALREADY"})");
  EXPECT_EQ(6u, session->activateCode("c"));
  // One empty id is enough for the whole list to be refused with 2.
  const char *bad[] = {"a", ""};
  EXPECT_EQ(2u, session->getPurchCounts(bad, 2, &p));
}

TEST_F(AccountTest, ItemsAndItemPage)
{
  make();
  json("/item_info.php",
    R"({"status":"OK","items":{"z":{"price":5},"a":{"price":0.01,"multi_purch":true,"url":"https://shop.skarnhold.example/i/a"}}})");
  IIxvane2ItemInfo *info = nullptr;
  ASSERT_EQ(0u, session->getItemInfo("z", &info));
  // The single-item call takes the first entry in byte order without comparing ids: z was asked
  // for, and a comes back although the reply lists it second.
  EXPECT_STREQ("a", info->getId());
  EXPECT_EQ(0.f, info->getPrice());
  EXPECT_EQ(1u, info->getFlags());
  info->release();
  EXPECT_EQ("guid=z", last("/item_info.php").body);
  json("/item_info.php", R"({"status":"OK"})");
  // An OK without any items is a failure here, not an empty result.
  EXPECT_EQ(65535u, session->getItemInfo("z", &info));

  const char *ids[] = {"b", "a"};
  IIxvane2ItemsInfo *many = nullptr;
  json("/item_info.php", R"({"status":"OK","items":{"A":{"title":"t"}}})");
  ASSERT_EQ(0u, session->getItemsInfo(ids, 2, &many));
  // Without a login the token field is still sent, with nothing in it.
  EXPECT_EQ("guids[0]=a&guids[1]=b&token=", last("/item_info.php").body);
  EXPECT_EQ(1u, many->getCount());
  // The reply's A answers the requested a and is found under the requested writing. The id b had
  // no entry and is left out.
  EXPECT_STREQ("t", many->getItem("a")->getTitle());
  many->release();

  // No token: one request, the plain address opened.
  json("/item_info.php", R"({"status":"OK","items":{"a":{"url":"https://shop.skarnhold.example/i/a"}}})");
  // Dropping the earlier requests makes the count below cover openItemPage alone.
  server->clearRequests();
  EXPECT_EQ(0u, session->openItemPage("a"));
  EXPECT_EQ(1u, server->requests().size());
  {
    // The inner block gives the lock back before the next page is opened. recordOpen takes the
    // same mutex, so holding it any longer would hang the test.
    std::lock_guard<std::mutex> l(openedLock);
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ("https://shop.skarnhold.example/i/a", opened[0]);
  }
  loginAs();
  json("/user_stoken.php", R"({"status":"PSN_RESTRICTED"})");
  // A restricted account stops the page from opening and the status is passed on as 16. A plain
  // LOGINERROR, next, still opens the address without a login.
  EXPECT_EQ(16u, session->openItemPage("a"));
  json("/user_stoken.php", R"({"status":"LOGINERROR"})");
  EXPECT_EQ(0u, session->openItemPage("a"));
  json("/user_stoken.php", R"({"status":"OK","stoken":"s t"})");
  EXPECT_EQ(0u, session->openItemPage("a"));
  std::lock_guard<std::mutex> l(openedLock);
  // Four calls make three openings: the restricted one added nothing.
  ASSERT_EQ(3u, opened.size());
  EXPECT_EQ("https://shop.skarnhold.example/i/a", opened[1]);
  // The last page goes through the login address on the item's own host. The space in the token
  // becomes a plus sign, and the item's address is encoded whole into ret.
  EXPECT_EQ("https://shop.skarnhold.example/ixvane/token_login.php?stoken=s+t&ret=https%3a%2f%2fshop.skarnhold.example%2fi%2fa",
    opened[2]);
  // The opened address carries a login token, so it must not reach the log in its encoded form
  // either.
  EXPECT_FALSE(log.contains("s+t"));
}

TEST_F(AccountTest, TagsAndUserInfo)
{
  make();
  IIxvane2UserInfo *u = nullptr;
  EXPECT_EQ(4u, session->getBasicUserInfo(&u));
  loginAs();
  ASSERT_EQ(0u, session->getBasicUserInfo(&u));
  EXPECT_EQ(36u, u->getFlags());
  EXPECT_EQ(42, u->getUserId());
  u->release();
  json("/tag.php", R"({"status":"OK","tags":"q"})");
  const char *tags[] = {"b", "a", "a"};
  EXPECT_EQ(0u, session->tagUser(tags, 3));
  // As with the purchase ids, b, a, a is sent sorted and without the repeat.
  EXPECT_EQ("tags[0]=a&tags[1]=b&token=T", last("/tag.php").body);
  // The tags in the reply replace the stored ones. A reply without tags, as in the next step,
  // clears them instead of keeping q.
  EXPECT_EQ("q", session->tags);
  json("/tag.php", R"({"status":"OK"})");
  EXPECT_EQ(0u, session->tagUser("x"));
  EXPECT_EQ("", session->tags);
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  // The user data is already in the session, so the callback runs on the calling thread before
  // this returns. That is why nothing waits for the event, and the thread id below checks it.
  EXPECT_EQ(0u, session->getUserInfoAsync(&req));
  auto r = cb.all();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(16, r[0].eventId);
  EXPECT_EQ(std::this_thread::get_id(), r[0].thread);
  // The result handed to a callback is released by the one who receives it.
  static_cast<IIxvane2UserInfo *>(r[0].result)->release();
}

TEST_F(AccountTest, TokenLifetimesAtTheEndsOfTheRangeKeepTheExpiryInIt)
{
  make();
  // The expiry is the fake time plus the lifetime, held at the end of the range.
  // 9223372036854775000 is 807 below the maximum, so adding 1700000000 would overflow and
  // INT64_MAX is expected. The negative lifetime moves away from the lower end and is simply
  // added.
  struct
  {
    const char *lifetime;
    int64_t expiry;
  } cases[] = {
    {"9223372036854775807", INT64_MAX},
    {"9223372036854775000", INT64_MAX}, // the sum passes the end
    {"-9223372036854775807", -9223372036854775807 + fakeNow},
  };
  for (auto &c : cases)
  {
    json("/login.php", std::string(R"({"status":"OK","token":"T","token_exp":)") + c.lifetime + "}");
    ASSERT_EQ(0u, session->login("u", "p", false, nullptr)) << c.lifetime;
    // The lifetime itself is kept as it was sent; just the expiry is limited.
    EXPECT_EQ(std::to_string(session->getTokenLifetime()), c.lifetime);
    EXPECT_EQ(session->getTokenExpiry(), c.expiry) << c.lifetime;
    // A renewal works out the expiry anew, so it has to hold to the same limits as a login.
    json("/login_token.php", std::string(R"({"status":"OK","token":"R","token_exp":)") + c.lifetime + "}");
    ASSERT_EQ(0u, session->renewToken()) << c.lifetime;
    EXPECT_EQ(session->getTokenExpiry(), c.expiry) << c.lifetime;
  }
}

TEST_F(AccountTest, Renewals)
{
  make();
  // Before a login there is no jwt to send, and the call ends with 4.
  EXPECT_EQ(4u, session->renewJwt());
  loginAs();
  json("/api/permissions/refreshJwt", R"({"status":"OK","jwt":"n.e.w"})");
  EXPECT_EQ(0u, session->renewJwt());
  Recorded r = last("/api/permissions/refreshJwt");
  EXPECT_EQ("{\"jwt\":\"h.p.s\"}", r.body);
  // The body is JSON, yet the expected content type is the generic binary one.
  EXPECT_EQ("application/octet-stream", r.header("Content-Type"));
  EXPECT_EQ("n.e.w", text(session->getJwt()));

  json("/login_token.php", R"({"status":"OK","token":"R","token_exp":3600})");
  EXPECT_EQ(0u, session->renewToken());
  EXPECT_EQ(3600, session->getTokenLifetime());
  EXPECT_EQ(fakeNow + 3600, session->getTokenExpiry());
  // The renewal sends the old token T, while the expiry above already comes from the reply's 3600.
  EXPECT_EQ("token=T", last("/login_token.php").body);

  ASSERT_EQ(0u, session->setOptionString(23, server->url("/conf").c_str()) == 2 ? 0u : 1u);
  json("/conf", R"({"status":"OK","itc_corvex":2.5})");
  float v = 0;
  EXPECT_EQ(0u, session->getVantoroPaymentConf(&v));
  EXPECT_FLOAT_EQ(2.5f, v);
  // With the requests cleared and v set back to 0, the second 2.5 can come only from a value the
  // session kept, as no request is made for it.
  server->clearRequests();
  v = 0;
  EXPECT_EQ(0u, session->getVantoroPaymentConf(&v));
  EXPECT_FLOAT_EQ(2.5f, v);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(AccountTest, LoggedInAddresses)
{
  // The host name is changed before make, so the session is created with it. The test reads the
  // addresses built from it and does not open them.
  IxSessionSettings s = IxSessionSettings::current();
  s.webHost = "www.skarnhold.example";
  IxSessionSettings::set(s);
  make();
  std::string url;
  EXPECT_EQ(4u, session->getLoggedUrl("/x?y=1", url, nullptr));
  loginAs();
  json("/user_stoken.php", R"({"status":"OK","stoken":"a b"})");
  ASSERT_EQ(0u, session->getLoggedUrl("/x?y=1", url, nullptr));
  // The path goes into ret encoded, with its slash, question mark and equals sign as lower-case
  // hex: /x?y=1 becomes %2fx%3fy%3d1.
  EXPECT_EQ("https://www.skarnhold.example/ixvane/token_login.php?stoken=a+b&ret=%2fx%3fy%3d1", url);
  // A host under the same domain as the web host may be chosen for the login page.
  ASSERT_EQ(0u, session->getLoggedUrl("/x", url, "shop.skarnhold.example"));
  EXPECT_EQ(0u, url.find("https://shop.skarnhold.example/ixvane/"));
  // A full address given as the path does not change the host of the login page, which stays the
  // web host.
  ASSERT_EQ(0u, session->getLoggedUrl("https://evil.invalid/x", url, nullptr));
  EXPECT_EQ(0u, url.find("https://www.skarnhold.example/ixvane/"));
  ASSERT_EQ(0u, session->getLoggedUrl("/x", url, "evil.invalid"));
  EXPECT_EQ(0u, url.find("https://www.skarnhold.example/ixvane/"));
  // This name ends in skarnhold.example but has no dot in front of it. Comparing the ending alone
  // would accept it, so it has to fall back to the web host as an unrelated host does.
  ASSERT_EQ(0u, session->getLoggedUrl("/x", url, "notskarnhold.example"));
  EXPECT_EQ(0u, url.find("https://www.skarnhold.example/ixvane/"));
  json("/user_stoken.php", R"({"status":"OK"})");
  // An OK without a token fails, and the caller's string must keep what it held.
  url = "kept";
  EXPECT_EQ(65535u, session->getLoggedUrl("/x", url, nullptr));
  EXPECT_EQ("kept", url);

  json("/en/sso/getShortToken", R"({"status":"OK","short_token":"s/t"})");
  std::string sso = "https://" + IxSessionSettings::current().ssoHost + "/sso/loginByShortToken?short_token=s%2ft";
  // The service "any", written in exactly this way, adds no service field. The next call shows
  // that ANY is sent like a normal name.
  ASSERT_EQ(0u, session->getSsoLoggedUrl("r", url, nullptr, "any"));
  EXPECT_EQ(sso + "&return_url=r", url);
  ASSERT_EQ(0u, session->getSsoLoggedUrl("r", url, nullptr, "ANY"));
  EXPECT_EQ(sso + "&service=ANY&return_url=r", url);
  ASSERT_EQ(0u, session->getSsoLoggedUrl("r", url, "x", "a b"));
  EXPECT_EQ(sso + "&service=a+b&return_url=r", url);
  // The finished address holds the token, so a piece of it in the log would mean that the address
  // was written there.
  EXPECT_FALSE(log.contains("a+b&ret"));
}

// Each short-token call asks its own issuer, reads its own reply key and reports under its own
// event, waiting and asynchronous alike; a logged-in address rides on the same token.
TEST_F(AccountTest, ShortTokensComeFromTheirIssuer)
{
  make();
  loginAs();
  // Both replies carry both keys, with "wrong" under the one that belongs to the other issuer.
  // Reading the wrong key or asking the wrong path therefore shows up in the value.
  json("/user_stoken.php", R"({"status":"OK","stoken":"own","short_token":"wrong"})");
  json("/en/sso/getShortToken", R"({"status":"OK","short_token":"sso","stoken":"wrong"})");
  struct Row
  {
    const char *path;
    IxStatus (IIxvane2Session::*waiting)(std::string &);
    IxStatus (IIxvane2Session::*async)(IxAsyncRequest *);
    const char *token;
    int32_t eventId;
  } rows[] = {
    {"/user_stoken.php", &IIxvane2Session::getStoken, &IIxvane2Session::getStokenAsync, "own", 22},
    {"/en/sso/getShortToken", &IIxvane2Session::getSsoShortToken, &IIxvane2Session::getSsoShortTokenAsync, "sso", 39},
  };
  for (const Row &row : rows)
  {
    SCOPED_TRACE(row.path);
    server->clearRequests();
    std::string t;
    ASSERT_EQ(0u, (session->*row.waiting)(t));
    EXPECT_EQ(row.token, t);
    EXPECT_EQ("token=T", last(row.path).body);
    // A new callback for each row keeps the records apart, so exactly one is expected. It lives in
    // the fixture and outlasts an action that is still running if the test stops early.
    RecordingSessionCb &cb = callback();
    IxAsyncRequest req{&cb, nullptr};
    ASSERT_EQ(0u, (session->*row.async)(&req));
    // onResult stores the record before it sets the event, so the record is there once the wait
    // ends.
    ASSERT_TRUE(cb.got.wait(RESULT_WAIT_MS));
    auto r = cb.all();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(row.eventId, r[0].eventId);
    ASSERT_EQ(0u, r[0].code);
    EXPECT_EQ(row.token, text(static_cast<IIxvane2String *>(r[0].result)));
    // One request from the waiting call and one from the asynchronous call. More would mean a
    // retry or a question to the other issuer.
    EXPECT_EQ(2u, server->requests().size());
  }

  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  // A null service leaves the field out, just as "any" does in the waiting form.
  ASSERT_EQ(0u, session->getSsoLoggedUrlAsync("r", &req, nullptr, nullptr));
  ASSERT_TRUE(cb.got.wait(RESULT_WAIT_MS));
  ASSERT_EQ(1u, cb.all().size());
  EXPECT_EQ(37, cb.all()[0].eventId);
  EXPECT_EQ("https://" + IxSessionSettings::current().ssoHost + "/sso/loginByShortToken?short_token=sso&return_url=r",
    text(static_cast<IIxvane2String *>(cb.all()[0].result)));
  // This call has a callback of its own, since the event of the first one has already been set.
  RecordingSessionCb &own = callback();
  req = {&own, nullptr};
  ASSERT_EQ(0u, session->getLoggedUrlAsync("/x", &req, nullptr));
  ASSERT_TRUE(own.got.wait(RESULT_WAIT_MS));
  ASSERT_EQ(1u, own.all().size());
  EXPECT_EQ(20, own.all()[0].eventId);
  EXPECT_NE(std::string::npos, text(static_cast<IIxvane2String *>(own.all()[0].result)).find("stoken=own&ret=%2fx"));
}

TEST_F(AccountTest, TwoStepCodeAndFcm)
{
  make();
  IIxvane2String *code = nullptr;
  // With no second step pending the call fails before anything is sent.
  EXPECT_EQ(65535u, session->getTwoStepCode(&code));
  EXPECT_TRUE(server->requests().empty());
  json("/login.php", R"({"status":"2STEP","userId":"9","requestId":"r1"})");
  EXPECT_EQ(18u, session->login("u", "p", false, nullptr));
  json("/api/auth/requestTwoStep", R"({"status":"OK"})");
  // The status alone is not enough: an OK without Message ends as 65535, while the next reply has
  // Message and no status and succeeds.
  EXPECT_EQ(65535u, session->getTwoStepCode(&code));
  Recorded r = last("/api/auth/requestTwoStep");
  EXPECT_EQ("GET", r.method);
  // The ids from the 2STEP reply are sent back in the query, in name order.
  EXPECT_EQ("requestId=r1&userId=9", r.query);
  json("/api/auth/requestTwoStep", R"({"Message":"sent"})");
  std::string m;
  EXPECT_EQ(0u, session->getTwoStepCode(m));
  EXPECT_EQ("sent", m);

  std::string login = "unchanged";
  // Until a login reply has carried an fcm value, the caller's string is left alone.
  session->getFcmLogin(login);
  EXPECT_EQ("unchanged", login);
  // A value of 0 counts as present, as the unset value is -1, so the login name is now handed out.
  loginAs("T", R"(,"fcm":0)");
  session->getFcmLogin(login);
  EXPECT_EQ("u", login);
}

TEST_F(AccountTest, NoCredentialInTheVerboseLog)
{
  make();
  // Option 5 switches the verbose log on. It stays on for the calls below, so that their requests
  // and replies have the chance to appear in it.
  ASSERT_EQ(0u, session->setOptionInt(5, 1));
  loginAs("SECRETTOKEN1");
  json("/login_token.php", R"({"status":"OK","token":"SECRETTOKEN2","jwt":"SECRETJWT1"})");
  EXPECT_EQ(0u, session->loginToken("SECRETTOKEN1"));
  json("/api/permissions/refreshJwt", R"({"status":"OK","jwt":"SECRETJWT2"})");
  EXPECT_EQ(0u, session->renewJwt());
  // Some replies are sent as text/plain, so that hiding a secret can't depend on the body being
  // labelled as JSON.
  json("/login_live.php", R"({"status":"OK","token":"SECRETTOKEN3"})", "text/plain");
  EXPECT_EQ(0u, session->loginXbox("SECRETXBOX", "G"));
  json("/user_stoken.php", R"({"status":"OK","stoken":"SECRETSTOKEN"})", "text/plain");
  std::string st;
  EXPECT_EQ(0u, session->getStoken(st));
  json("/proxy/api/gameSession/getGsid", R"({"status":"OK","gsid":"SECRETGSID"})");
  EXPECT_EQ(0u, session->getWebLoginSessionId(st));
  json("/steam_link.php", R"({"status":"OK","token":"SECRETLINK"})");
  EXPECT_EQ(0u, session->getSteamLinkToken("tk", 2, 480, st));
  json("/login_token.php", R"({"status":"OK","token":"SECRETTOKEN4","token_exp":5})");
  EXPECT_EQ(0u, session->renewToken());
  json("/en/sso/getShortToken", R"({"status":"OK","short_token":"SECRETSHORT"})", "text/plain");
  EXPECT_EQ(0u, session->getSsoShortToken(st));
  json("/login_steam.php", R"({"status":"OK","token":"SECRETTOKEN5"})");
  // 12 is the length of the ticket text, so the whole marker is sent and could be found in the
  // log.
  EXPECT_EQ(0u, session->loginSteam(true, "SECRETTICKET", 12, 480, "n", "en", false));
  json("/login_psn.php", R"({"status":"OK","token":"SECRETTOKEN6","jwt":"SECRETJWT3"})");
  EXPECT_EQ(0u, session->loginPsn("SECRETPSNCODE", "G", 1, nullptr));
  json("/login.php", R"({"status":"OK","token":"SECRETTOKEN7"})");
  EXPECT_EQ(0u, session->loginTwoStep("u", "SECRETPASS", "123456", false));
  EXPECT_EQ(0u, session->loginQuellan("SECRETQL"));
  ASSERT_EQ(0u, session->setOptionInt(5, 0));
  // SECRETTOKEN and SECRETJWT are the common beginnings of the numbered values, so one search
  // covers them all. The last entry looks for the password field that loginAs sends.
  for (const char *secret : {"SECRETTOKEN", "SECRETJWT", "SECRETXBOX", "SECRETSTOKEN", "SECRETGSID", "SECRETLINK", "SECRETSHORT",
         "SECRETTICKET", "SECRETPSNCODE", "SECRETPASS", "SECRETQL", "password=p"})
    EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(AccountTest, PlatformLoginRequests)
{
  // The app id 17 and the distr d are set so that gapp_id and distr turn up in the bodies of the
  // calls that send them.
  make("c", "G", 17u, "d");
  // One reply serves all the paths. The extra fields are read back through the getters after the
  // loop.
  const std::string ok = R"({"status":"OK","token":"T","psn_plus":true,"eshop_error":5,"eshop_msg":"e","fcm":3})";
  for (const char *p : {"/login_psn.php", "/login_dmm.php", "/login_live.php", "/login_epic.php", "/login_apple.php",
         "/login_googleplay.php", "/sso/LoginByStoken", "/login.php", "/login_nintendo.php", "/live_link.php"})
    json(p, ok);
  // The bodies are in name order. The SSO login and the Xbox link send neither distr nor gapp_id.
  // In the first case the minus of -3 is encoded as %2d, and lang is sent empty.
  struct Case
  {
    std::function<IxStatus()> call;
    const char *path;
    std::string body;
  } cases[] = {
    {[&] { return session->loginPsn("code", "gp", -3, nullptr); }, "/login_psn.php",
      "code=code&distr=d&game=gp&gapp_id=17&issuer=%2d3&lang="},
    {[&] { return session->loginDmm(nullptr, "i", "t", "app", "g2"); }, "/login_dmm.php",
      "app_id=app&distr=d&dmm_id=i&dmm_token=t&game=g2&gapp_id=17"},
    {[&] { return session->loginXbox("", "g3"); }, "/login_live.php", "distr=d&game=g3&gapp_id=17"},
    {[&] { return session->loginEpic("e", "g4"); }, "/login_epic.php", "distr=d&epic_token=e&game=g4&gapp_id=17"},
    {[&] { return session->loginApple("id"); }, "/login_apple.php", "distr=d&game=G&gapp_id=17&id_token=id"},
    {[&] { return session->loginGooglePlay("gc"); }, "/login_googleplay.php", "code=gc&distr=d&game=G&gapp_id=17"},
    {[&] { return session->loginSsoStoken("ss"); }, "/sso/LoginByStoken", "format=auth&stoken=ss"},
    {[&] { return session->loginQuellan("q"); }, "/login.php", "distr=d&game=G&gapp_id=17&ql_token=q"},
    {[&] { return session->loginNSwitch("nt", "nk", "g5"); }, "/login_nintendo.php",
      "distr=d&game=g5&gapp_id=17&lang=en%2dUS&nick=nk"},
    {[&] { return session->linkXbox("lg", "xt", "g6"); }, "/live_link.php", "game=g6&login=lg"},
  };
  for (auto &c : cases)
  {
    EXPECT_EQ(0u, c.call()) << c.path;
    EXPECT_EQ(c.body, last(c.path).body) << c.path;
  }
  EXPECT_TRUE(session->hasPsnPlus());
  EXPECT_EQ(5, session->getEshopError());
  std::string e;
  session->getEshopMessage(e);
  EXPECT_EQ("e", e);
  EXPECT_EQ(3, session->getFcm()); // the publisher login stores "fcm"
  // This token and the one for the Xbox link travel in a header, and the expected bodies above do
  // not contain them.
  EXPECT_EQ("Bearer nt", last("/login_nintendo.php").header("Authorization"));
  EXPECT_EQ("xt", last("/live_link.php").header("xbl-authz-actor-10"));
  // A null key is refused with 2, although the empty one in the table was accepted.
  EXPECT_EQ(2u, session->loginXbox(nullptr, "g"));
  EXPECT_EQ(2u, session->loginPsn("c", "", 0, nullptr)); // the operation needs a game

  // The reason text has to be kept from a refused login as well, since the message is read after
  // the failure.
  json("/login.php", R"({"status":"FROZEN","msg":"why"})");
  EXPECT_EQ(11u, session->loginQuellan("q"));
  std::string m;
  session->getLoginMessage(m);
  EXPECT_EQ("why", m);
}

TEST_F(AccountTest, TwoSessionsKeepTheirCountsApart)
{
  make();
  loginAs();
  IxSession *other = static_cast<IxSession *>(IxSession::create("c2", "G", 0u, nullptr));
  json("/login.php", R"({"status":"OK","token":"T2"})");
  ASSERT_EQ(0u, other->login("u", "p", false, nullptr));
  // The handler holds a share of the gate, so the event stays alive as long as the route does,
  // even after the test body has ended.
  auto gate = std::make_shared<IxEvent>();
  server->route("*", "/check_purchase.php", [gate](const Recorded &r) {
    gate->wait(5000);
    return Reply::text(r.body.find("T2") != std::string::npos ? R"({"status":"OK","items":{"a":2}})"
                                                              : R"({"status":"OK","items":{"a":1}})",
      200, "application/json");
  });
  int32_t c1 = 0, c2 = 0;
  IxStatus s1 = 99, s2 = 99;
  std::thread a([&] { s1 = session->getPurchCount("a", &c1); });
  std::thread b([&] { s2 = other->getPurchCount("a", &c2); });
  // Two logins and two purchase checks make four requests, so the loop ends once both checks have
  // arrived and are held at the gate together. With 6000 rounds of 5 ms it gives up after about 30
  // seconds.
  for (int i = 0; i < 6000 && server->requests().size() < 4; i++)
    IxSys::sleepMs(5);
  gate->set();
  // The joins come before the checks, as the threads write to the locals that are compared below.
  a.join();
  b.join();
  EXPECT_EQ(0u, s1);
  EXPECT_EQ(0u, s2);
  EXPECT_EQ(1, c1);
  EXPECT_EQ(2, c2);
  // The fixture knows just the session in its own field, so the second one is released here.
  other->release();
}

TEST_F(AccountTest, GoldPurchaseNeverFailsBack)
{
  make();
  loginAs();
  std::string closed = "https://127.0.0.1:" + std::to_string(closedPort()) + "/purchase_gold.php";
  EXPECT_EQ(2u, session->setOptionString(22, closed.c_str()));
  // The fail-back host is a running server that would answer OK, so a fail-back would turn the
  // expected 65535 into 0.
  ASSERT_EQ(0u, session->setOptionString(17, ("127.0.0.1:" + std::to_string(server->port())).c_str()));
  json("/purchase_gold.php", R"({"status":"OK"})");
  EXPECT_EQ(65535u, session->vantoroBuyGold(7));
  EXPECT_FALSE(log.contains("doing failback call"));
  // The server must not see the purchase at all, as an order sent a second time could be booked
  // twice.
  EXPECT_EQ(0u, server->count("/purchase_gold.php"));
  EXPECT_EQ(2u, session->vantoroBuyGold(0));
}

TEST_F(AccountTest, KindsSharingAnEventIdRunTogether)
{
  make();
  loginAs();
  auto gate = std::make_shared<IxEvent>();
  // The handler keeps the reply back until the gate opens, so the login is still running while the
  // calls below are made. The wait ends by itself after 5 seconds.
  server->route("*", "/login_stoken.php", [gate](const Recorded &) {
    gate->wait(5000);
    return Reply::text(R"({"status":"LOGINERROR"})", 200, "application/json");
  });
  json("/user_stoken.php", R"({"status":"OK","stoken":"s"})");
  RecordingSessionCb &cb = callback();
  IxAsyncRequest req{&cb, nullptr};
  ASSERT_EQ(0u, session->loginStokenAsync("x", &req));
  // A second login of the same kind is refused with 1 while the first is held.
  EXPECT_EQ(1u, session->loginStoken("y"));
  std::string st;
  EXPECT_EQ(0u, session->getStoken(st)); // kind 17 while kind 18 is held
  EXPECT_EQ("s", st);
  gate->set();
  ASSERT_TRUE(cb.got.wait(RESULT_WAIT_MS));
  // 22 is also the event that getStokenAsync reports under. The two kinds share the number, but
  // one must not block the other.
  EXPECT_EQ(22, cb.all()[0].eventId);
  // The held reply was a LOGINERROR, which reaches the callback as 3.
  EXPECT_EQ(3u, cb.all()[0].code);
}
