// The login actions and the operations that start them: password, two-step, tokens and
// the platform logins. Every login ends in the common reply of CommonLoginAction.
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/session/ixSessionResults.h"
#include "ixvane/session/ixSessionStatus.h"

namespace
{
// The creation values the login requests send, copied under the session's lock.
struct LoginContext
{
  std::string defaultGame, distr;
  uint32_t appId;
};

// The copy lets the form be built and sent without holding sessionLock. Call it after begin(),
// which takes the same lock and has let it go again by then.
LoginContext context(IxSession *s)
{
  IxMutexLock l(s->sessionLock);
  return {s->defaultGame, s->distr, s->appId};
}

// "game" (the argument, else the default game), "gapp_id" when there is an application
// id and "distr" when there is a distribution. No "nojwt": only the password logins send it.
void addTrailing(IxStringMap &fields, const LoginContext &c, const std::string &game)
{
  // An empty argument means the session's default: with defaultGame "abc", game "" sends "abc" and
  // game "xyz" sends "xyz".
  fields["game"] = game.empty() ? c.defaultGame : game;
  if (c.appId)
    fields["gapp_id"] = IxStr::format("%u", c.appId);
  if (!c.distr.empty())
    fields["distr"] = c.distr;
}

// Runs the form version on a scratch map and copies the bytes over, so a multipart login carries
// the same trailing fields as a form login. A part already present under one of these names gets
// its content replaced.
void addTrailing(IxFormParts &parts, const LoginContext &c, const std::string &game)
{
  IxStringMap f;
  addTrailing(f, c, game);
  for (auto &kv : f)
    parts[kv.first].content.assign(kv.second.begin(), kv.second.end());
}

// Copies by length, so zero bytes inside the text survive, which the binary Steam ticket relies
// on. Nothing but the content is set; the part's other members keep their defaults.
IxFormPart plainPart(const std::string &text)
{
  IxFormPart p;
  p.content.assign(text.begin(), text.end());
  return p;
}

using IxSessionStatus::parseJson;
using IxSessionStatus::statusOf;

// The fields both password logins share.
void passwordFields(IxStringMap &fields, const LoginContext &c, bool client)
{
  // Exactly one of the two fields goes out: appId 1234 sends gapp_id=1234, appId 0 sends nojwt=1.
  if (c.appId)
    fields["gapp_id"] = IxStr::format("%u", c.appId);
  else
    fields["nojwt"] = "1";
  if (!c.distr.empty())
    fields["distr"] = c.distr;
  // The machine id is sent either way; the caller's choice travels in the field's name, "client"
  // for true and "declient" for false.
  fields[client ? "client" : "declient"] = IxSys::machineId();
}

// The partner logins keep "msg" of any failure.
void keepMessage(IxSession *s, const IxParserVal &reply)
{
  // A reply without "msg" leaves the message stored earlier as it is.
  if (reply.hasKey("msg"))
    s->storeLoginMessage(reply.get("msg").asString());
}
} // namespace

// Password login, with one more outcome than the common reply knows: a two-step answer, whose ids
// and flags are kept in the session while the caller gets IXS_2STEP.
class IxSession::LoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  // Returns false when no request could be made; startAndSend then frees the slot, deletes the
  // action and reports IXS_ERROR.
  bool send(const std::string &login, const std::string &password, bool client, const std::string &game)
  {
    begin();
    LoginContext c = context(session);
    // The path and fields live in the action, not in locals, because a fail-back appends this path
    // to the fail-back address and sends the same fields again from a request thread.
    path = "/login.php";
    fields["login"] = login;
    fields["password"] = password;
    fields["v"] = "2";
    fields["game"] = game.empty() ? c.defaultGame : game;
    passwordFields(fields, c, client);
    // Wipes what an earlier two-step answer left behind. It has to come before sendFirst: the
    // reply may be handled on a request thread before sendFirst returns, and a later wipe could
    // erase the new ids.
    session->storeLoginReplyExtras(std::string(), std::string(), false, false, false);
    return sendFirst(session->field(&IxSession::loginUrl));
  }
  // Looks for the two-step status first, because the common parser would treat it as a plain
  // failure and drop the ids. Any other body, including one that is not JSON, goes to the common
  // parser, which parses it again from the start.
  IxStatus parseReply(const IxBytes &body) override
  {
    IxParserVal reply;
    if (parseJson(body, reply) && statusOf(reply) == IXS_2STEP)
    {
      session->storeLoginReplyExtras(reply.get("requestId").asString(), reply.get("userId").asString(),
        reply.get("hasMrvPass").asBool(), reply.get("hasTwoStepEmail").asBool(), reply.get("hasKHR").asBool());
      return IXS_2STEP;
    }
    return CommonLoginAction::parseReply(body);
  }
  IxStatus mapFailure(const IxParserVal &reply, IxStatus status) override
  {
    // Keeps the server's text for IXS_LOGINERROR alone, whereas the partner logins keep it for
    // whatever failure arrives. The base call still has to follow, as it turns a frozen account
    // with a brute-force error text into IXS_BRUTEFORCE.
    if (status == IXS_LOGINERROR && reply.hasKey("msg"))
      session->storeLoginMessage(reply.get("msg").asString());
    return CommonLoginAction::mapFailure(reply, status);
  }
  void readExtras(const IxParserVal &reply) override
  {
    // -1 marks a reply without "fcm", so a missing value can be told from a sent 0. This runs
    // after storeUser and just for accepted logins.
    session->storeFcm(reply.hasKey("fcm") ? int32_t(reply.get("fcm").asInt()) : -1);
  }
};

// Second half of a two-step login: the password form again, with the code in "2step", to the same
// endpoint and path. It uses the common reply parser unchanged, so another two-step status comes
// back as a code without its ids being stored.
class IxSession::TwoStepLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &login, const std::string &password, const std::string &code, bool client)
  {
    begin();
    LoginContext c = context(session);
    path = "/login.php";
    fields["login"] = login;
    fields["password"] = password;
    fields["2step"] = code;
    // This login takes no game argument, so the session's default is sent.
    fields["game"] = c.defaultGame;
    passwordFields(fields, c, client);
    return sendFirst(session->field(&IxSession::loginUrl));
  }
};

// The token is the whole form: no game, application id or distribution is added. The path serves
// the fail-back, which this kind may use once.
class IxSession::TokenLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token)
  {
    begin();
    path = "/login_token.php";
    fields["token"] = token;
    return sendFirst(session->field(&IxSession::tokenLoginUrl));
  }
};

// Sends through sendForm and leaves path and fields empty. That works because row 18 of
// ixActionKinds is OFF, so a transfer error ends the action; with a fail-back allowed, the retry
// would go out with an empty form and no path.
class IxSession::StokenLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &stoken)
  {
    begin();
    return sendForm(session->field(&IxSession::stokenLoginUrl), IxStringMap{{"stoken", stoken}});
  }
};

class IxSession::NSwitchLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token, const std::string &game, const std::string &nick, const std::string &lang)
  {
    begin();
    LoginContext c = context(session);
    path = "/login_nintendo.php";
    // Filled into the action's own map although sendFormHeaders gets it as an argument: a
    // fail-back goes through sendFirst, which reads this map.
    fields["nick"] = nick;
    fields["lang"] = lang;
    addTrailing(fields, c, game);
    // The fail-back repeats the form without this header.
    return sendFormHeaders(session->field(&IxSession::nswitchLoginUrl), fields,
      IxStringMap{{"Authorization", IxStr::format("Bearer %s", token.c_str())}});
  }
  // Called for an accepted login, after the user data has been stored, so a refused login leaves
  // the earlier shop error untouched.
  void readExtras(const IxParserVal &reply) override
  {
    session->storeEshopError(int32_t(reply.get("eshop_error").asInt()), reply.get("eshop_msg").asString());
  }
};

// PlayStation login, the one login here with its own time-outs; the others leave both at 0.
class IxSession::PsnLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &code, const std::string &game, int32_t issuer, const std::string &lang, int32_t connect,
    int32_t total)
  {
    begin();
    LoginContext c = context(session);
    path = "/login_psn.php";
    fields["code"] = code;
    fields["issuer"] = IxStr::format("%d", issuer);
    fields["lang"] = lang;
    addTrailing(fields, c, game);
    // Set before sendFirst, which hands both values to the request. A fail-back goes through
    // sendFirst too and gets the full time-outs afresh, so the whole login can last about twice as
    // long as one attempt.
    connectTimeout = connect;
    requestTimeout = total;
    return sendFirst(session->field(&IxSession::psnLoginUrl));
  }
  void readExtras(const IxParserVal &reply) override { session->storePsnPlus(reply.get("psn_plus").asBool()); }
};

// Sent as multipart: sendFirst picks that form as soon as parts is not empty and then ignores
// fields, usePost and the time-outs. A fail-back repeats the same parts.
class IxSession::SteamLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token, const std::string &ticket, int32_t steamAppId, const std::string &nick,
    const std::string &lang, bool known)
  {
    begin();
    LoginContext c = context(session);
    path = "/login_steam.php";
    // Sent even when empty, which is the case when the caller did not ask for the session's token
    // to go along.
    parts["token"] = plainPart(token);
    parts["code"] = plainPart(ticket);
    parts["app_id"] = plainPart(IxStr::format("%d", steamAppId));
    parts["lang"] = plainPart(lang);
    parts["nick"] = plainPart(nick);
    // Absent rather than "0" for a user who is not known.
    if (known)
      parts["known"] = plainPart("1");
    // The empty game makes addTrailing use the session's default game.
    addTrailing(parts, c, std::string());
    return sendFirst(session->field(&IxSession::steamLoginUrl));
  }
};

// Form logins that differ only in their endpoint, path and first fields.
template <class Base>
static bool sendFormLogin(Base *a, std::string IxSession::*endpoint, const char *path, IxStringMap first, const std::string &game,
  bool trailing = true)
{
  // Comes before any request is made: it resets completion, and a reset after sending could wipe
  // out the end signal of a fast request and leave a waiting caller blocked.
  a->begin();
  // A null path leaves it empty. The three logins that pass null here are kinds 30, 39 and 44, all
  // OFF in ixActionKinds, so no fail-back reads it. A kind that may fail back needs a path.
  if (path)
    a->path = path;
  // Replaces the whole map, so the trailing fields must be added after it. They win over a first
  // field of the same name.
  a->fields = std::move(first);
  if (trailing)
    addTrailing(a->fields, context(a->session), game);
  return a->sendFirst(a->session->field(endpoint));
}

// "app_id" is the caller's own text and is separate from "gapp_id", which addTrailing takes from
// the session; both can be in one form.
class IxSession::DmmLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &id, const std::string &token, const std::string &appIdText, const std::string &game)
  {
    return sendFormLogin(this, &IxSession::dmmLoginUrl, "/login_dmm.php",
      IxStringMap{{"dmm_id", id}, {"dmm_token", token}, {"app_id", appIdText}}, game);
  }
};

// The token travels in a request header, and the form holds just the trailing fields. Kind 31 is
// OFF, so the login is not retried elsewhere without its header.
class IxSession::XboxLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &xboxToken, const std::string &game)
  {
    begin();
    path = "/login_live.php";
    addTrailing(fields, context(session), game);
    return sendFormHeaders(session->field(&IxSession::xboxLoginUrl), fields, IxStringMap{{"xbl-authz-actor-10", xboxToken}});
  }
};

class IxSession::EpicLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token, const std::string &game)
  {
    return sendFormLogin(this, &IxSession::epicLoginUrl, "/login_epic.php", IxStringMap{{"epic_token", token}}, game);
  }
};

class IxSession::AppleLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token)
  {
    return sendFormLogin(this, &IxSession::appleLoginUrl, "/login_apple.php", IxStringMap{{"id_token", token}}, std::string());
  }
};

class IxSession::GooglePlayLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &code)
  {
    return sendFormLogin(this, &IxSession::googlePlayLoginUrl, "/login_googleplay.php", IxStringMap{{"code", code}},
      std::string());
  }
};

// Sends nothing but the short token and the format: the last argument switches off game,
// application id and distribution.
class IxSession::SsoStokenLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &stoken)
  {
    return sendFormLogin(this, &IxSession::ssoStokenLoginUrl, nullptr, IxStringMap{{"stoken", stoken}, {"format", "auth"}},
      std::string(), false);
  }
};

// Uses the endpoint of the password login, with "ql_token" in place of login and password. The
// kind is OFF, so one transfer failure ends it.
class IxSession::QuellanLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(const std::string &token)
  {
    return sendFormLogin(this, &IxSession::loginUrl, nullptr, IxStringMap{{"ql_token", token}}, std::string());
  }
  IxStatus mapFailure(const IxParserVal &reply, IxStatus status) override
  {
    keepMessage(session, reply);
    return CommonLoginAction::mapFailure(reply, status);
  }
  void readExtras(const IxParserVal &reply) override
  {
    session->storeFcm(reply.hasKey("fcm") ? int32_t(reply.get("fcm").asInt()) : -1);
  }
};

// The id is held in the action from send until the reply is accepted, because it is stored from
// the caller's value and not read from the reply.
class IxSession::KelsorLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send(uint64_t id, const std::string &ticket, const std::string &nick)
  {
    kelsorUserId = id;
    // The cast matches %llu on platforms where uint64_t is unsigned long.
    IxStringMap f{{"ticket", ticket}, {"kelsor_id", IxStr::format("%llu", (unsigned long long)id)}};
    if (!nick.empty())
      f["nick"] = nick;
    return sendFormLogin(this, &IxSession::kelsorLoginUrl, nullptr, std::move(f), std::string());
  }
  IxStatus mapFailure(const IxParserVal &reply, IxStatus status) override
  {
    keepMessage(session, reply);
    return CommonLoginAction::mapFailure(reply, status);
  }
  // Reached after an accepted reply alone, so a refused login does not change the stored id.
  void readExtras(const IxParserVal &) override { session->storeKelsorId(kelsorUserId); }
  uint64_t kelsorUserId = 0;
};

// Not on this platform: it finishes inside send and reports that no request was made.
class IxSession::VantoroLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send()
  {
    begin();
    // Reports to the callback, if there is one, before send returns. The false below then makes
    // startAndSend delete the action, so req->action is not set and the caller gets IXS_ERROR as
    // well.
    finish(IXS_ERROR, nullptr);
    completion.set();
    return false;
  }
};

class IxSession::WebLoginAction final : public IxSession::CommonLoginAction
{
public:
  using CommonLoginAction::CommonLoginAction;
  bool send()
  {
    begin();
    IxLog::printf("In-browser web auth not implemented on this platform");
    // The callback sees IXS_WRONG, while the caller of loginWeb or loginWebAsync gets IXS_ERROR,
    // the code startAndSend returns for any send that reports false.
    finish(IXS_WRONG, nullptr);
    completion.set();
    return false;
  }
};

// Asks for a web login session id and hands it out as a string object. It derives from the plain
// HTTP action, so there is no fail-back and no user data is stored.
class IxSession::WebLoginSessionIdAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send()
  {
    begin();
    LoginContext c = context(session);
    IxStringMap f{{"game", c.defaultGame}};
    // Same rule as in passwordFields, application id or "nojwt", but without the machine id.
    if (c.appId)
      f["gapp_id"] = IxStr::format("%u", c.appId);
    else
      f["nojwt"] = "1";
    if (!c.distr.empty())
      f["distr"] = c.distr;
    return sendForm(session->field(&IxSession::webLoginSessionUrl), f);
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    if (!parseJson(body, root))
      return finish(IXS_ERROR, nullptr);
    IxStatus s = statusOf(root);
    std::string gsid = root.get("gsid").asString();
    // Two cases share this exit: a failure ends with its own code, and a good status without
    // "gsid" ends with IXS_OK and a null result. Receivers must therefore check the pointer as
    // well as the code.
    if (s != IXS_OK || gsid.empty())
      return finish(s, nullptr);
    // Held as the interface pointer before it becomes void *, because dropAs and the receivers
    // cast it back to that same interface; a void * made from the concrete class could have
    // another address.
    IIxvane2String *r = new IxSessionString(gsid);
    finish(IXS_OK, r, dropAs<IIxvane2String>);
  }
};

// Fetches the code for a pending two-step login, identified by the request and user ids held in
// the session.
class IxSession::GetTwoStepCodeAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  static constexpr int32_t TIMEOUT_S = 60;
  bool send()
  {
    begin();
    std::string requestId, userId;
    {
      IxMutexLock l(session->sessionLock);
      requestId = session->twoStepRequestId;
      userId = session->twoStepUserId;
    }
    // Without both ids there is nothing to ask for. finish is not called, so no callback runs; the
    // caller learns of it from the IXS_ERROR that startAndSend returns.
    if (requestId.empty() || userId.empty())
    {
      completion.set();
      return false;
    }
    // Must come before the request is made, as in the send helpers, none of which covers this kind
    // of GET. The live count goes to 2, setRequest lowers it to 1, and onFinish to 0, which sets
    // completion. If the request ends first, setRequest reaches 0 and sets it instead.
    expectRequest();
    return setRequest(IxHttp::getFormLowSpeedAsync(session->field(&IxSession::twoStepCodeUrl),
      IxStringMap{{"requestId", requestId}, {"userId", userId}}, TIMEOUT_S, TIMEOUT_S, TIMEOUT_S, this));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    // The presence of "Message" decides success here; the status word is not looked at. An empty
    // message still gives a string object, so IXS_OK comes with a non-null result.
    if (!parseJson(body, root) || !root.hasKey("Message"))
      return finish(IXS_ERROR, nullptr);
    IIxvane2String *r = new IxSessionString(root.get("Message").asString());
    finish(IXS_OK, r, dropAs<IIxvane2String>);
  }
};

// Links an account without logging in: the inherited onData turns the reply into a status code and
// stores no user data.
class IxSession::XboxLinkAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &login, const std::string &xboxToken, const std::string &game)
  {
    begin();
    return sendFormHeaders(session->field(&IxSession::xboxLinkUrl), IxStringMap{{"game", game}, {"login", login}},
      IxStringMap{{"xbl-authz-actor-10", xboxToken}});
  }
};

// An action without a request: the result is built and delivered inside send, on the calling
// thread. In the async form the callback has thus already run before runAsync fills in
// req->action.
class IxSession::BasicUserinfoAction final : public IxSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  // Empty because the work is over by the time send returns, so there is no request to stop.
  void cancel() override {}
  bool send(const std::string &userId, const std::string &nick, const std::string &token, const std::string &tags,
    const std::string &nickOrig)
  {
    begin();
    IIxvane2UserInfo *r = new IxBasicUserInfo(userId, nick, token, tags, nickOrig);
    finish(IXS_OK, r, dropAs<IIxvane2UserInfo>);
    // Lets the waiting form pass its endless wait at once. The action is still held at this point,
    // so a reap on another thread does not delete it before runAsync has finished with it.
    completion.set();
    return true;
  }
};

// Operations

namespace
{
// Row numbers of ixActionKinds and slots in the session's actions array, not event ids: KIND_PSN
// is 16 and reports event 21. An occupied slot makes a second start of the same kind return
// IXS_BUSY, while different kinds can run side by side.
enum
{
  KIND_LOGIN = 0,
  KIND_BASIC_USERINFO = 1,
  KIND_USERINFO = 11,
  KIND_TOKEN_LOGIN = 13,
  KIND_PSN = 16,
  KIND_STOKEN_LOGIN = 18,
  KIND_TWO_STEP = 19,
  KIND_VANTORO_LOGIN = 21,
  KIND_STEAM = 23,
  KIND_DMM = 27,
  KIND_TWO_STEP_CODE = 29,
  KIND_SSO_STOKEN = 30,
  KIND_XBOX = 31,
  KIND_XBOX_LINK = 32,
  KIND_NSWITCH = 34,
  KIND_EPIC = 36,
  KIND_WEB_SESSION_ID = 37,
  KIND_WEB_LOGIN = 38,
  KIND_QUELLAN = 39,
  KIND_APPLE = 41,
  KIND_GOOGLE_PLAY = 43,
  KIND_KELSOR = 44,
};
} // namespace

// Both calling forms of one operation: a null request runs the waiting form.
#define IX_RUN(Action, kind, req, ...) \
  ((req) ? runAsync<Action>(kind, req, [&](Action *action_) { return action_->send(__VA_ARGS__); }) \
         : runWaiting<Action>( \
             kind, [&](Action *action_) { return action_->send(__VA_ARGS__); }, nullptr))

IxStatus IxSession::login(const char *login, const char *password, bool rememberClient, const char *game)
{
  // Checked before the copies below, since building a std::string from a null pointer is
  // undefined.
  if (!given(login) || !given(password))
    return IXS_WRONG;
  std::string l = login, p = password, g = orEmpty(game);
  // The macro's lambda captures these locals by reference. That is enough because send runs before
  // either calling form returns, and the actions copy what they keep.
  return IX_RUN(LoginAction, KIND_LOGIN, nullptr, l, p, rememberClient, g);
}

IxStatus IxSession::loginAsync(const char *login, const char *password, bool rememberClient, IxAsyncRequest *req,
  const char *game)
{
  // The null request is refused here because IX_RUN would otherwise take it as a wish for the
  // waiting form and block.
  if (!given(login) || !given(password) || !req)
    return IXS_WRONG;
  std::string l = login, p = password, g = orEmpty(game);
  return IX_RUN(LoginAction, KIND_LOGIN, req, l, p, rememberClient, g);
}

IxStatus IxSession::loginTwoStep(const char *login, const char *password, const char *code, bool rememberClient)
{
  if (!given(login) || !given(password) || !given(code))
    return IXS_WRONG;
  std::string l = login, p = password, c = code;
  return IX_RUN(TwoStepLoginAction, KIND_TWO_STEP, nullptr, l, p, c, rememberClient);
}

IxStatus IxSession::loginTwoStepAsync(const char *login, const char *password, const char *code, bool rememberClient,
  IxAsyncRequest *req)
{
  if (!given(login) || !given(password) || !given(code) || !req)
    return IXS_WRONG;
  std::string l = login, p = password, c = code;
  return IX_RUN(TwoStepLoginAction, KIND_TWO_STEP, req, l, p, c, rememberClient);
}

IxStatus IxSession::loginPsn(const char *authCode, const char *game, int32_t issuer, const char *lang)
{
  // The null request makes IX_RUN choose the waiting form, so both calls share one body.
  return loginPsnAsync(authCode, game, issuer, lang, nullptr);
}

IxStatus IxSession::loginPsnAsync(const char *authCode, const char *game, int32_t issuer, const char *lang, IxAsyncRequest *req)
{
  // A null req is let through on purpose of loginPsn, so calling the async form without a request
  // blocks until the login ends.
  if (!given(authCode) || !given(game))
    return IXS_WRONG;
  std::string c = authCode, g = game, l = orEmpty(lang);
  int32_t connect, total;
  {
    // The block ends the lock before IX_RUN, because startAction and begin take sessionLock
    // themselves.
    IxMutexLock lk(sessionLock);
    connect = int32_t(psnConnectTimeout);
    total = int32_t(psnRequestTimeout);
  }
  return IX_RUN(PsnLoginAction, KIND_PSN, req, c, g, issuer, l, connect, total);
}

IxStatus IxSession::loginSteam(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick,
  const char *lang, bool knownUser)
{
  if (!ticket || !ticketLength || !given(nick) || !given(lang))
    return IXS_WRONG;
  // The ticket is binary and is copied by pointer and length, so it may contain zero bytes. The
  // session's token is read just when the caller wants it sent; otherwise an empty text goes out.
  std::string t = sendToken ? field(&IxSession::token) : std::string(), code((const char *)ticket, ticketLength), n = nick,
              l = lang;
  return IX_RUN(SteamLoginAction, KIND_STEAM, nullptr, t, code, steamAppId, n, l, knownUser);
}

IxStatus IxSession::loginSteamAsync(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId,
  const char *nick, const char *lang, bool knownUser, IxAsyncRequest *req)
{
  if (!ticket || !ticketLength || !given(nick) || !given(lang) || !req)
    return IXS_WRONG;
  std::string t = sendToken ? field(&IxSession::token) : std::string(), code((const char *)ticket, ticketLength), n = nick,
              l = lang;
  return IX_RUN(SteamLoginAction, KIND_STEAM, req, t, code, steamAppId, n, l, knownUser);
}

// The first argument has no name and is ignored. The game must be given, although an empty one
// would fall back to the default further down.
IxStatus IxSession::loginDmm(const char *, const char *dmmUserId, const char *dmmToken, const char *appIdText, const char *game)
{
  if (!given(dmmUserId) || !given(dmmToken) || !given(appIdText) || !given(game))
    return IXS_WRONG;
  std::string i = dmmUserId, t = dmmToken, a = appIdText, g = game;
  return IX_RUN(DmmLoginAction, KIND_DMM, nullptr, i, t, a, g);
}

IxStatus IxSession::loginDmmAsync(const char *, const char *dmmUserId, const char *dmmToken, const char *appIdText,
  const char *game, IxAsyncRequest *req)
{
  if (!given(dmmUserId) || !given(dmmToken) || !given(appIdText) || !given(game) || !req)
    return IXS_WRONG;
  std::string i = dmmUserId, t = dmmToken, a = appIdText, g = game;
  return IX_RUN(DmmLoginAction, KIND_DMM, req, i, t, a, g);
}

IxStatus IxSession::loginXbox(const char *xboxToken, const char *game)
{
  // Null is refused, but an empty token is accepted and sent as an empty header value.
  if (!xboxToken || !given(game))
    return IXS_WRONG;
  std::string t = xboxToken, g = game;
  return IX_RUN(XboxLoginAction, KIND_XBOX, nullptr, t, g);
}

IxStatus IxSession::loginXboxAsync(const char *xboxToken, const char *game, IxAsyncRequest *req)
{
  if (!xboxToken || !given(game) || !req)
    return IXS_WRONG;
  std::string t = xboxToken, g = game;
  return IX_RUN(XboxLoginAction, KIND_XBOX, req, t, g);
}

IxStatus IxSession::loginNSwitch(const char *accountToken, const char *nick, const char *game)
{
  // Token and nick may be empty but not null; the game must have text.
  if (!accountToken || !nick || !given(game))
    return IXS_WRONG;
  // The language is not a parameter of this call; both forms send "en-US".
  std::string t = accountToken, n = nick, g = game, l = "en-US";
  return IX_RUN(NSwitchLoginAction, KIND_NSWITCH, nullptr, t, g, n, l);
}

IxStatus IxSession::loginNSwitchAsync(const char *accountToken, const char *nick, const char *game, IxAsyncRequest *req)
{
  if (!accountToken || !nick || !given(game) || !req)
    return IXS_WRONG;
  std::string t = accountToken, n = nick, g = game, l = "en-US";
  return IX_RUN(NSwitchLoginAction, KIND_NSWITCH, req, t, g, n, l);
}

IxStatus IxSession::loginEpic(const char *epicToken, const char *game)
{
  if (!given(epicToken) || !given(game))
    return IXS_WRONG;
  std::string t = epicToken, g = game;
  return IX_RUN(EpicLoginAction, KIND_EPIC, nullptr, t, g);
}

IxStatus IxSession::loginEpicAsync(const char *epicToken, const char *game, IxAsyncRequest *req)
{
  if (!given(epicToken) || !given(game) || !req)
    return IXS_WRONG;
  std::string t = epicToken, g = game;
  return IX_RUN(EpicLoginAction, KIND_EPIC, req, t, g);
}

IxStatus IxSession::loginApple(const char *identityToken)
{
  if (!given(identityToken))
    return IXS_WRONG;
  std::string t = identityToken;
  return IX_RUN(AppleLoginAction, KIND_APPLE, nullptr, t);
}

IxStatus IxSession::loginAppleAsync(const char *identityToken, IxAsyncRequest *req)
{
  if (!given(identityToken) || !req)
    return IXS_WRONG;
  std::string t = identityToken;
  return IX_RUN(AppleLoginAction, KIND_APPLE, req, t);
}

IxStatus IxSession::loginGooglePlay(const char *authCode)
{
  if (!given(authCode))
    return IXS_WRONG;
  std::string c = authCode;
  return IX_RUN(GooglePlayLoginAction, KIND_GOOGLE_PLAY, nullptr, c);
}

IxStatus IxSession::loginGooglePlayAsync(const char *authCode, IxAsyncRequest *req)
{
  if (!given(authCode) || !req)
    return IXS_WRONG;
  std::string c = authCode;
  return IX_RUN(GooglePlayLoginAction, KIND_GOOGLE_PLAY, req, c);
}

IxStatus IxSession::loginToken(const char *token)
{
  if (!given(token))
    return IXS_WRONG;
  std::string t = token;
  return IX_RUN(TokenLoginAction, KIND_TOKEN_LOGIN, nullptr, t);
}

IxStatus IxSession::loginTokenAsync(const char *token, IxAsyncRequest *req)
{
  if (!given(token) || !req)
    return IXS_WRONG;
  std::string t = token;
  return IX_RUN(TokenLoginAction, KIND_TOKEN_LOGIN, req, t);
}

IxStatus IxSession::loginStoken(const char *shortToken)
{
  if (!given(shortToken))
    return IXS_WRONG;
  std::string t = shortToken;
  return IX_RUN(StokenLoginAction, KIND_STOKEN_LOGIN, nullptr, t);
}

IxStatus IxSession::loginStokenAsync(const char *shortToken, IxAsyncRequest *req)
{
  if (!given(shortToken) || !req)
    return IXS_WRONG;
  std::string t = shortToken;
  return IX_RUN(StokenLoginAction, KIND_STOKEN_LOGIN, req, t);
}

IxStatus IxSession::loginSsoStoken(const char *shortToken)
{
  if (!given(shortToken))
    return IXS_WRONG;
  std::string t = shortToken;
  return IX_RUN(SsoStokenLoginAction, KIND_SSO_STOKEN, nullptr, t);
}

IxStatus IxSession::loginSsoStokenAsync(const char *shortToken, IxAsyncRequest *req)
{
  if (!given(shortToken) || !req)
    return IXS_WRONG;
  std::string t = shortToken;
  return IX_RUN(SsoStokenLoginAction, KIND_SSO_STOKEN, req, t);
}

// On IXS_OK the caller owns the string and must release it. On any other code *out is left as it
// was, so it should be initialised by the caller.
IxStatus IxSession::getWebLoginSessionId(IIxvane2String **out)
{
  if (!out)
    return IXS_WRONG;
  void *r = nullptr;
  IxStatus s = runWaiting<WebLoginSessionIdAction>(
    KIND_WEB_SESSION_ID, [](WebLoginSessionIdAction *a) { return a->send(); }, &r);
  if (s == IXS_OK)
    *out = static_cast<IIxvane2String *>(r); // null when the reply had no session id
  return s;
}

IxStatus IxSession::getWebLoginSessionId(std::string &out)
{
  IIxvane2String *v = nullptr;
  IxStatus s = getWebLoginSessionId(&v);
  // out changes only when there is a session id. IXS_OK with out unchanged means that the reply
  // carried none.
  if (s == IXS_OK && v)
    out.assign(v->getText(), v->getLength());
  if (v)
    v->release();
  return s;
}

IxStatus IxSession::getWebLoginSessionIdAsync(IxAsyncRequest *req)
{
  // A null req runs the waiting form with no place for the result; the string is then released
  // when the action is deleted.
  return IX_RUN(WebLoginSessionIdAction, KIND_WEB_SESSION_ID, req);
}

IxStatus IxSession::loginWeb(const char *sessionId)
{
  if (!given(sessionId))
    return IXS_WRONG;
  return IX_RUN(WebLoginAction, KIND_WEB_LOGIN, nullptr);
}

IxStatus IxSession::loginWebAsync(const char *sessionId, IxAsyncRequest *req)
{
  if (!given(sessionId) || !req)
    return IXS_WRONG;
  return IX_RUN(WebLoginAction, KIND_WEB_LOGIN, req);
}

IxStatus IxSession::loginQuellan(const char *publisherToken)
{
  if (!given(publisherToken))
    return IXS_WRONG;
  std::string t = publisherToken;
  return IX_RUN(QuellanLoginAction, KIND_QUELLAN, nullptr, t);
}

IxStatus IxSession::loginQuellanAsync(const char *publisherToken, IxAsyncRequest *req)
{
  if (!given(publisherToken) || !req)
    return IXS_WRONG;
  std::string t = publisherToken;
  return IX_RUN(QuellanLoginAction, KIND_QUELLAN, req, t);
}

IxStatus IxSession::loginVantoro() { return IX_RUN(VantoroLoginAction, KIND_VANTORO_LOGIN, nullptr); }

IxStatus IxSession::loginVantoroAsync(IxAsyncRequest *req) { return IX_RUN(VantoroLoginAction, KIND_VANTORO_LOGIN, req); }

IxStatus IxSession::loginKelsor(uint64_t kelsorId, const char *ticket, const char *nick)
{
  if (!given(ticket))
    return IXS_WRONG;
  // A null nick becomes empty, and KelsorLoginAction then leaves the field out. The id is passed
  // on unchecked, 0 included.
  std::string t = ticket, n = orEmpty(nick);
  return IX_RUN(KelsorLoginAction, KIND_KELSOR, nullptr, kelsorId, t, n);
}

IxStatus IxSession::loginKelsorAsync(uint64_t kelsorId, const char *ticket, IxAsyncRequest *req, const char *nick)
{
  if (!given(ticket) || !req)
    return IXS_WRONG;
  std::string t = ticket, n = orEmpty(nick);
  return IX_RUN(KelsorLoginAction, KIND_KELSOR, req, kelsorId, t, n);
}

IxStatus IxSession::linkXbox(const char *login, const char *xboxToken, const char *game)
{
  if (!given(login) || !xboxToken || !given(game))
    return IXS_WRONG;
  std::string l = login, t = xboxToken, g = game;
  return IX_RUN(XboxLinkAction, KIND_XBOX_LINK, nullptr, l, t, g);
}

IxStatus IxSession::linkXboxAsync(const char *login, const char *xboxToken, const char *game, IxAsyncRequest *req)
{
  if (!given(login) || !xboxToken || !given(game) || !req)
    return IXS_WRONG;
  std::string l = login, t = xboxToken, g = game;
  return IX_RUN(XboxLinkAction, KIND_XBOX_LINK, req, l, t, g);
}

IxStatus IxSession::getTwoStepCodeAsync(IxAsyncRequest *req) { return IX_RUN(GetTwoStepCodeAction, KIND_TWO_STEP_CODE, req); }

IxStatus IxSession::getTwoStepCode(IIxvane2String **out)
{
  if (!out)
    return IXS_WRONG;
  void *r = nullptr;
  IxStatus s = runWaiting<GetTwoStepCodeAction>(
    KIND_TWO_STEP_CODE, [](GetTwoStepCodeAction *a) { return a->send(); }, &r);
  // Success comes with a string object, which now belongs to the caller; on failure *out is not
  // written.
  if (s == IXS_OK)
    *out = static_cast<IIxvane2String *>(r);
  return s;
}

IxStatus IxSession::getTwoStepCode(std::string &out)
{
  IIxvane2String *v = nullptr;
  IxStatus s = getTwoStepCode(&v);
  if (s == IXS_OK && v)
    out.assign(v->getText(), v->getLength());
  // The object was handed over by runWaiting, so it is released here once its text has been
  // copied.
  if (v)
    v->release();
  return s;
}

// The user description: copies of the stored user data, taken under the lock.
static IxStatus userInfo(IxSession *s, int kind, IxAsyncRequest *req, IIxvane2UserInfo **out)
{
  std::string id, nick, token, tags, nickOrig;
  {
    // All five values are copied in one locked block, so they belong to the same moment. The lock
    // must be gone before the action starts, because startAction takes it too.
    IxMutexLock l(s->sessionLock);
    id = s->userId;
    nick = s->nick;
    token = s->token;
    tags = s->tags;
    nickOrig = s->nickOrig;
  }
  auto send = [&](IxSession::BasicUserinfoAction *a) { return a->send(id, nick, token, tags, nickOrig); };
  // out is not used in this form, which is why the async callers pass null; the object reaches the
  // callback instead.
  if (req)
    return s->runAsync<IxSession::BasicUserinfoAction>(kind, req, send);
  void *r = nullptr;
  // Both kinds need a login by their table rows, so without one this returns IXS_NOTLOGGEDIN, the
  // copies are dropped and *out stays untouched.
  IxStatus code = s->runWaiting<IxSession::BasicUserinfoAction>(kind, send, &r);
  if (code == IXS_OK)
    *out = static_cast<IIxvane2UserInfo *>(r);
  return code;
}

IxStatus IxSession::getBasicUserInfo(IIxvane2UserInfo **out)
{
  return out ? userInfo(this, KIND_BASIC_USERINFO, nullptr, out) : IXS_WRONG;
}

IxStatus IxSession::getBasicUserInfoAsync(IxAsyncRequest *req)
{
  return req ? userInfo(this, KIND_BASIC_USERINFO, req, nullptr) : IXS_WRONG;
}

// Gives the same data as getBasicUserInfo under another kind: event 16 instead of 2, and a slot of
// its own, so neither call makes the other busy.
IxStatus IxSession::getUserInfo(IIxvane2UserInfo **out) { return out ? userInfo(this, KIND_USERINFO, nullptr, out) : IXS_WRONG; }

IxStatus IxSession::getUserInfoAsync(IxAsyncRequest *req)
{
  return req ? userInfo(this, KIND_USERINFO, req, nullptr) : IXS_WRONG;
}
