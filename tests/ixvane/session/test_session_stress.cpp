// Many threads on one session: waiting and asynchronous version and package calls, then
// release while requests are in flight. Every code must be one the operations can give.
#include "ixvane/base/ixStr.h"
#include <gtest/gtest.h>
#include "tests/ixvane/session/sessionTestUtil.h"

#include <atomic>
#include <openssl/evp.h>
#include <set>

using webstub::Reply;

namespace
{
// The buffer has room for the largest digest the library makes, and n receives the length really
// written. For MD5 that is 16 bytes, which become 32 hex characters.
std::string md5Of(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// Frees every result it is handed; counts calls.
class ReleasingCb : public IIxvane2Cb
{
public:
  // Calls can arrive on several threads at once, hence the atomic counter and the locked set. The
  // result is an untyped pointer, so the event id alone decides the cast: 26 carries a string, 9
  // and 10 a binary. A new event with a result to free needs its own branch here.
  void onResult(int32_t eventId, IxActionHandle, IxStatus code, void *result) override
  {
    calls++;
    codes.push(code);
    // Failed and stopped actions bring no result, but their code has been recorded by then and is
    // still checked.
    if (!result)
      return;
    if (eventId == 26)
      static_cast<IIxvane2String *>(result)->release();
    else if (eventId == 9 || eventId == 10)
      static_cast<IIxvane2Binary *>(result)->release();
  }
  struct Codes
  {
    std::mutex m;
    std::set<IxStatus> seen;
    void push(IxStatus c)
    {
      std::lock_guard<std::mutex> l(m);
      seen.insert(c);
    }
  } codes;
  std::atomic<int> calls{0};
};
// Lets the threads make at least `atLeast` calls, then stops and joins them.
void stopAfter(std::atomic<int> &calls, int atLeast, std::atomic<bool> &stop, std::vector<std::thread> &threads)
{
  // Refused calls count as well, since the workers add one for each pass whatever the code.
  while (calls < atLeast)
    IxSys::sleepMs(5);
  stop = true;
  // A worker looks at the flag only between calls, so each join waits for the call in progress.
  // The callers release the session right after this, and no worker may still be using it then.
  for (auto &t : threads)
    t.join();
}
} // namespace

TEST_F(SessionTest, ManyThreadsThenReleaseMidFlight)
{
  makeSession();
  const std::string file = "d3:ixpd7:version5:1.2.3ee";
  ASSERT_TRUE(writeFile(dir + "/g.ixp", file));
  Reply version = Reply::text("1.2.4");
  // The delay keeps each version request open for a while, so that other threads run into a busy
  // action and the overlap is really exercised.
  version.delayMs = 5;
  server->route("GET", "/ixitem/get_version.php", version);
  server->route("GET", "/ixitem/get_ixp.php", Reply::text(md5Of(file) + "\n" + server->url("/mirror/g.ixp")));
  server->route("GET", "/mirror/g.ixp", Reply::text(file));

  // Code 1 has to be allowed: the session runs one action of a kind at a time, and eight threads
  // keep asking for the same kinds.
  const std::set<IxStatus> valid = {0, 1, 5, 7, 23, 65535};
  // Declared outside the threads because actions still running after the joins report to it; it
  // must live until release has returned.
  ReleasingCb cb;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::mutex m;
  std::set<IxStatus> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++)
      {
        IxStatus s = 0;
        // The request lives for one pass only, while the action it started may run on. The session
        // must not reach back into it after the start returns.
        IxAsyncRequest req{&cb, nullptr};
        // Adding the thread number shifts the rotation, so different operations overlap. Thread 2
        // runs cases 2, 3, 4, 5, 0, 1 and starts over; threads 6 and 7 begin like 0 and 1 and
        // compete for the same action.
        switch ((t + i) % 6)
        {
          case 0:
          {
            IIxvane2String *v = nullptr;
            s = session->getVersion("g", nullptr, &v);
            if (v)
              v->release();
            break;
          }
          case 1: s = session->getVersionAsync("g", "t", &req); break;
          case 2:
          {
            IIxvane2Binary *b = nullptr;
            s = session->getIxp("g", &b);
            if (b)
              b->release();
            break;
          }
          case 3: s = session->getIxpAsync("g", &req); break;
          case 4:
          {
            bool newer = false;
            s = session->checkVersion(dir.c_str(), "g", &newer);
            break;
          }
          case 5:
          {
            IIxvane2Binary *b = nullptr;
            // Case 5 needs t + i to be odd, so the parity of i is fixed within a thread: even
            // threads always take the asynchronous form, odd ones always the waiting form. In the
            // first, b stays null and the callback frees the result.
            s = (i & 1) ? session->getLocalIxpVersionAsync(dir.c_str(), "g", &req)
                        : session->getLocalIxpVersion(dir.c_str(), "g", &b);
            if (b)
              b->release();
            break;
          }
        }
        calls++;
        std::lock_guard<std::mutex> l(m);
        seen.insert(s);
      }
    });
  stopAfter(calls, 400, stop, threads);
  // Asynchronous actions may still be in flight here.
  session->release();
  session = nullptr;
  for (IxStatus s : seen)
    EXPECT_TRUE(valid.count(s)) << s;
  // The set is read without its lock, which relies on no callback running once release has
  // returned.
  for (IxStatus s : cb.codes.seen)
    EXPECT_TRUE(valid.count(s)) << s;
  // Without this check a run in which each call was refused would pass as well.
  EXPECT_TRUE(seen.count(0));
}

TEST_F(SessionTest, WaitingCallKeepsItsActionAcrossOtherStarts)
{
  makeSession();
  auto gate = std::make_shared<IxEvent>();
  server->route("GET", "/ixitem/get_version.php", [gate](const webstub::Recorded &) {
    gate->wait(10000);
    return Reply::text("7.7");
  });
  // No operation here returns 99, so finding it at the end would mean that the waiting call never
  // delivered its code.
  IxStatus code = 99;
  std::string v;
  std::thread waiter([&] { code = session->getVersion("g", nullptr, v); });
  // The version action must be in progress before the other starts begin; this allows it 500
  // rounds of 5 ms, 2.5 seconds.
  for (int i = 0; i < 500 && server->requests().empty(); i++)
    IxSys::sleepMs(5);
  // Opened before the loop and not after it, so that the waiting call finishes while the local
  // reads are starting and ending their own actions.
  gate->set();
  // Other kinds keep starting (and reaping) while the waiting call ends.
  ASSERT_TRUE(writeFile(dir + "/g.ixp", "d3:ixpd7:version1:1ee"));
  for (int i = 0; i < 200; i++)
  {
    IIxvane2Binary *b = nullptr;
    if (session->getLocalIxpVersion(dir.c_str(), "g", &b) == 0)
      b->release();
  }
  // The waiter writes code and v, so both may be read only after the join.
  waiter.join();
  EXPECT_EQ(0u, code);
  EXPECT_EQ("7.7", v);
  // The slot for action 22 is empty again: the waiting call has cleaned up after itself, and no
  // later version start was needed to do it.
  EXPECT_EQ(nullptr, session->actions[22]);
}

TEST_F(SessionTest, LoginsStoreAndGettersOnManyThreads)
{
  makeSession();
  server->route("*", "/login.php", Reply::text(R"({"status":"OK","login":"u","token":"T","jwt":"a.b.c","tags":"x"})"));
  server->route("*", "/login_token.php", Reply::text(R"({"status":"OK","token":"R","token_exp":60})"));
  server->route("*", "/check_purchase.php", Reply::text(R"({"status":"OK","items":{"a":1}})"));
  server->route("*", "/item_info.php", Reply::text(R"({"status":"OK","items":{"a":{"url":"https://x.skarnhold.example/a"}}})"));
  server->route("*", "/tag.php", Reply::text(R"({"status":"OK","tags":"y"})"));
  // One login completes first, so the workers start from a session that already holds a user and a
  // token.
  ASSERT_EQ(0u, session->login("u", "p", false, nullptr));
  const std::set<IxStatus> valid = {0, 1, 4, 65535};
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::mutex m;
  std::set<IxStatus> seen;
  ReleasingCb cb;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      const char *ids[] = {"a", "b"};
      for (int i = 0; !stop; i++)
      {
        IxStatus s = 0;
        // With no callback nobody receives the results, so the session itself has to dispose of
        // them.
        IxAsyncRequest req{nullptr, nullptr};
        switch ((t + i) % 7)
        {
          // Seven cases make i change parity each time a thread returns here: thread 0 comes with
          // i = 0, 7, 14, so the flag alternates between false and true.
          case 0: s = session->login("u", "p", (i & 1) != 0, nullptr); break;
          case 1: s = session->renewTokenAsync(&req); break;
          case 2:
          {
            IIxvane2ItemPurchases *p = nullptr;
            // Two ids are asked for, but the server's reply knows only "a"; the missing "b" must
            // not upset the count.
            s = session->getPurchCounts(ids, 2, &p);
            if (p)
              p->release();
            break;
          }
          case 3:
          {
            IIxvane2ItemInfo *info = nullptr;
            s = session->getItemInfo("a", &info);
            if (info)
              info->release();
            break;
          }
          case 4: s = session->tagUserAsync("q", &req); break;
          case 5:
          {
            IIxvane2UserInfo *u = nullptr;
            s = session->getBasicUserInfo(&u);
            if (u)
              u->release();
            break;
          }
          case 6:
          {
            // These getters return no status, so s stays 0 for this pass. What matters is that
            // they read the token data while other threads replace it. The JWT object is released
            // unchecked, so getJwt has to return one each time.
            std::string text;
            session->getToken(text);
            session->getJwt()->release();
            session->getFlags();
            session->getTokenExpiry();
            break;
          }
        }
        calls++;
        std::lock_guard<std::mutex> l(m);
        seen.insert(s);
      }
    });
  stopAfter(calls, 300, stop, threads);
  // Renewals and tag calls may still be running here, as only the workers have been joined.
  session->release();
  session = nullptr;
  for (IxStatus s : seen)
    EXPECT_TRUE(valid.count(s)) << s;
}
