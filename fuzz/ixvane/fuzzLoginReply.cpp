// Login replies as the account service could send them, through a real password login whose request the
// client library's local transport answers in process: the input is the body of the reply to
// "/login.php". A login succeeds exactly when the reply is JSON whose status is "OK" (and no restricted
// tag refuses it); the session then holds the reply's token, country and lifetime unchanged, and an
// expiry that does not wrap. A refused login leaves the user of the last successful one as it was (one
// session takes every input). A two-step answer with both ids leaves the second step pending.
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionStatus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &reply)
{
  fprintf(stderr, "LOGIN REPLY CHECK FAILED: %s: \"%s\"\n", what, reply.c_str());
  abort();
}

std::string currentReply;
int logins = 0; // requests to "/login.php" during one input

IxHttp::LocalReply answer(const IxHttp::HttpReq &req)
{
  IxHttp::LocalReply r;
  std::string path = req.url.substr(0, req.url.find('?'));
  if (path.size() < 10 || path.compare(path.size() - 10, 10, "/login.php") != 0)
  {
    r.transportCode = 7; // no such server here
    return r;
  }
  logins++;
  r.headers = "Content-Type: application/json\r\n";
  r.body.assign(currentReply.begin(), currentReply.end());
  return r;
}

std::string text(IIxvane2String *s)
{
  if (!s)
    return std::string();
  std::string t(s->getText(), s->getLength());
  s->release();
  return t;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 8192)
    return 0;
  static IxSession *session = [] {
    IxHttp::setLocalTransport(answer);
    return static_cast<IxSession *>(IxSession::create("c", "G", 0, nullptr));
  }();
  std::string reply((const char *)data, size);
  currentReply = reply;
  logins = 0;
  static bool everLoggedIn = false;
  static std::string lastToken;
  IxStatus code = session->login("u", "p", false, nullptr);
  if (logins != 1)
    fail("the login did not ask the account service exactly once", reply);

  IxJson json;
  bool parsed = json.parse(reply);
  IxStatus word = parsed ? IxSessionStatus::parseStatusWord(IxSessionStatus::statusText(json.root)) : 0xffff;
  bool restricted = IxStr::splitToSet(json.root.get("tags").asString(), ',').count("psnrestricted") > 0;
  if (!parsed && code != 0xffff)
    fail("a reply that is not JSON did not fail as one", reply);
  if ((code == 0) != (parsed && word == 0 && !restricted))
    fail("the login's outcome is not the reply's status", reply);
  bool loggedIn = (session->getFlags() & 1) != 0;
  if (loggedIn != (code == 0 || everLoggedIn))
    fail("the session's logged-in state is not the logins' outcome", reply);
  if (code != 0 && text(session->getToken()) != lastToken)
    fail("a refused login changed the token of the last successful one", reply);
  if (code == 0)
  {
    const IxParserVal &r = json.root;
    if (text(session->getToken()) != r.get("token").asString() || text(session->getJwt()) != r.get("jwt").asString() ||
        text(session->getCountry()) != r.get("country").asString())
      fail("the session does not hold the reply's values", reply);
    int64_t lifetime = r.get("token_exp").asInt();
    if (session->getTokenLifetime() != lifetime)
      fail("the token's lifetime is not the reply's", reply);
    if (lifetime >= 0 && session->getTokenExpiry() < lifetime)
      fail("the token's expiry wrapped", reply);
    everLoggedIn = true;
    lastToken = r.get("token").asString();
  }
  if (code == 18 && session->isTwoStepPending() !=
                      (!json.root.get("requestId").asString().empty() && !json.root.get("userId").asString().empty()))
    fail("a two-step answer's ids and the pending second step disagree", reply);
  return 0;
}
