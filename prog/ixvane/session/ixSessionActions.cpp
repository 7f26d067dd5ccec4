// Action base, HTTP actions, the one-time fail-back and the common login reply.
// Request threads run every callback here; `completion` is set only by the end of the
// last live request (or by the thread that made it, if that comes later).
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/session/ixSessionStatus.h"

using K = IxActionKindInfo;

const IxActionKindInfo ixActionKinds[IxSession::ACTION_KINDS] = {
  {1, false, K::ACCOUNT},  // 0 LoginAction
  {2, true, K::NONE},      // 1 BasicUserinfoAction
  {3, true, K::NONE},      // 2 PurchCountAction
  {8, false, K::MASTER},   // 3 CheckVersionAction
  {9, false, K::FETCH},    // 4 GetIxpAction
  {10, false, K::NONE},    // 5 GetIxpVersionAction
  {11, true, K::NONE},     // 6 PurchaseAction
  {12, true, K::ACCOUNT},  // 7 RenewTokenAction
  {13, false, K::NONE},    // 8 ItemInfoAction
  {14, false, K::NONE},    // 9 MultiItemInfoAction
  {15, true, K::NONE},     // 10 MultiPurchCountAction
  {16, true, K::NONE},     // 11 BasicUserinfoAction
  {17, false, K::NONE},    // 12 OpenItemPageAction
  {18, false, K::ACCOUNT}, // 13 TokenLoginAction
  {19, true, K::NONE},     // 14 ActivateAction
  {20, true, K::NONE},     // 15 LoggedUrlAction
  {21, false, K::ACCOUNT}, // 16 PsnLoginAction
  {22, true, K::NONE},     // 17 ShortTokenAction
  {22, false, K::OFF},     // 18 StokenLoginAction
  {23, false, K::ACCOUNT}, // 19 TwoStepLoginAction
  {24, true, K::ACCOUNT},  // 20 TagUserAction
  {25, false, K::OFF},     // 21 VantoroLoginAction
  {26, false, K::MASTER},  // 22 GetVersionAction
  {27, false, K::ACCOUNT}, // 23 SteamLoginAction
  {28, true, K::ACCOUNT},  // 24 VantoroBuyGoldAction
  {29, false, K::ACCOUNT}, // 25 VantoroPaymentConfAction
  {30, true, K::ACCOUNT},  // 26 SteamLinkTokenAction
  {31, false, K::ACCOUNT}, // 27 DmmLoginAction
  {32, false, K::FETCH},   // 28 CheckNewerIxpAction
  {33, false, K::NONE},    // 29 GetTwoStepCodeAction
  {34, false, K::OFF},     // 30 SsoStokenLoginAction
  {35, false, K::OFF},     // 31 XboxLoginAction
  {36, false, K::NONE},    // 32 XboxLinkAction
  {37, true, K::NONE},     // 33 LoggedUrlAction (single sign-on)
  {38, false, K::ACCOUNT}, // 34 NSwitchLoginAction
  {39, true, K::NONE},     // 35 ShortTokenAction (single sign-on)
  {40, false, K::ACCOUNT}, // 36 EpicLoginAction
  {41, false, K::NONE},    // 37 WebLoginSessionIdAction
  {42, false, K::OFF},     // 38 WebLoginAction
  {43, false, K::OFF},     // 39 QuellanLoginAction
  {44, true, K::OFF},      // 40 RenewJwtAction
  {45, false, K::ACCOUNT}, // 41 AppleLoginAction
  {46, true, K::NONE},     // 42 QuellanLoggedUrlAction
  {47, false, K::ACCOUNT}, // 43 GooglePlayLoginAction
  {48, false, K::OFF},     // 44 KelsorLoginAction
};

IxSession::AsyncAction::AsyncAction(IxSession *s, int32_t k, IIxvane2Cb *cb) :
  session(s), kind(k), eventId(ixActionKinds[k].eventId), callback(cb)
{
  completion.set();
}

IxSession::AsyncAction::~AsyncAction()
{
  if (result && dropResult)
    dropResult(result);
}

void IxSession::AsyncAction::begin()
{
  IxMutexLock l(session->sessionLock);
  completion.reset();
  started = true;
}

void IxSession::AsyncAction::finish(IxStatus c, void *r, void (*drop)(void *))
{
  if (done)
  {
    if (r && drop)
      drop(r);
    return;
  }
  done = true;
  code = c;
  result = r;
  dropResult = drop;
  // Read with the code: a failure that was no transfer failure leaves no stale sentence behind.
  if (c != IXS_OK && c != IXS_BUSY)
    session->storeLocked(&IxSession::lastErrorText, errorText);
  if (callback)
  {
    callback->onResult(eventId, static_cast<AsyncAction *>(this), c, r);
    dropResult = nullptr; // the receiver owns it now
  }
}

void *IxSession::AsyncAction::takeResult()
{
  dropResult = nullptr;
  return result;
}

void IxSession::AsyncHttpAction::cancel()
{
  IxMutexLock l(requestLock);
  if (request)
    IxHttp::cancel(request);
}

void IxSession::AsyncHttpAction::expectRequest()
{
  IxMutexLock l(requestLock);
  liveRequests += 2; // the request and the launching thread
}

bool IxSession::AsyncHttpAction::endRequest()
{
  IxMutexLock l(requestLock);
  bool last = --liveRequests == 0;
  if (last)
    request = nullptr;
  return last;
}

// The launching thread counts as live until it has recorded the request: the request may
// run to its end before the factory returns, and the action must outlive this call.
bool IxSession::AsyncHttpAction::setRequest(IxHttp::Handle h)
{
  bool last;
  {
    IxMutexLock l(requestLock);
    if (h)
      request = h;
    else
      liveRequests--; // the request that was expected never came
    last = --liveRequests == 0;
    if (last)
      request = nullptr;
  }
  if (last)
    completion.set();
  return h != nullptr;
}

bool IxSession::AsyncHttpAction::sendForm(const std::string &url, const IxStringMap &fields)
{
  expectRequest();
  return setRequest(IxHttp::postFormAsync(url, fields, this));
}

bool IxSession::AsyncHttpAction::sendMultipart(const std::string &url, const IxFormParts &parts)
{
  expectRequest();
  return setRequest(IxHttp::postMultipartAsync(url, parts, this));
}

bool IxSession::AsyncHttpAction::sendFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers)
{
  expectRequest();
  return setRequest(IxHttp::postFormHeadersAsync(url, fields, headers, this));
}

bool IxSession::AsyncHttpAction::sendBody(const std::string &url, const IxBytes &body)
{
  expectRequest();
  return setRequest(IxHttp::postBodyAsync(url, body, this));
}

void IxSession::AsyncHttpAction::onData(const std::string &, const IxBytes &body)
{
  IxParserVal root;
  finish(IxSessionStatus::jsonReplyStatus(body, root), nullptr);
}

void IxSession::AsyncHttpAction::onError(const std::string &, int32_t transportCode)
{
  finish(IxSessionStatus::mapTransportCode(transportCode), nullptr);
}

void IxSession::AsyncHttpAction::onErrorText(const std::string &url, int32_t transportCode, const std::string &text)
{
  errorText = text;
  onError(url, transportCode);
}

void IxSession::AsyncHttpAction::onFinish(const std::string &)
{
  if (endRequest())
    completion.set(); // the last touch of this action by a request thread
}

IxSession::FailbackAction::FailbackAction(IxSession *s, int32_t k, IIxvane2Cb *cb) : AsyncHttpAction(s, k, cb)
{
  // Constructed under sessionLock by startAction.
  switch (ixActionKinds[k].failback)
  {
    case IxActionKindInfo::ACCOUNT:
      failbackAllowed = s->failbackEnabled;
      failbackAddress = &s->failbackIp;
      break;
    case IxActionKindInfo::MASTER:
      failbackAllowed = s->masterFailbackEnabled;
      failbackAddress = &s->masterFailbackIp;
      break;
    default: failbackAllowed = false;
  }
}

bool IxSession::FailbackAction::sendFirst(const std::string &url)
{
  expectRequest();
  IxHttp::Handle h;
  if (!parts.empty())
    h = IxHttp::postMultipartAsync(url, parts, this);
  else if (usePost)
    h = IxHttp::postFormTimeoutAsync(url, fields, connectTimeout, requestTimeout, this);
  else
    h = IxHttp::getFormTimeoutAsync(url, fields, connectTimeout, requestTimeout, this);
  return setRequest(h);
}

void IxSession::FailbackAction::onData(const std::string &url, const IxBytes &body)
{
  failbackActive = false;
  AsyncHttpAction::onData(url, body);
}

void IxSession::FailbackAction::onError(const std::string &, int32_t transportCode)
{
  if (transportCode == 42 || transportCode == 23) // stopped: never fail back
  {
    failbackActive = false;
    finish(IXS_ERROR, nullptr);
    return;
  }
  if (failbackActive || !failbackAllowed || !failbackAddress)
  {
    failbackActive = false;
    finish(IxSessionStatus::mapTransportCode(transportCode), nullptr);
    return;
  }
  IxLog::printf("Couldn't work with %s, doing failback call", path.c_str());
  failbackActive = true;
  errorText.clear(); // the fail-back's own outcome tells
  std::string url;
  {
    IxMutexLock l(session->sessionLock);
    url = *failbackAddress;
  }
  IxUrl::setScheme(url, "https");
  IxUrl::appendPath(url, path);
  if (!sendFirst(url))
  {
    failbackActive = false;
    finish(IXS_ERROR, nullptr);
  }
}

void IxSession::FailbackAction::onFinish(const std::string &url)
{
  // A superseded request's end is not the last one: the live count keeps completion clear.
  AsyncHttpAction::onFinish(url);
}

IxSession::CommonLoginAction::CommonLoginAction(IxSession *s, int32_t k, IIxvane2Cb *cb) : FailbackAction(s, k, cb)
{
  checkPsnRestricted = k == 0 || k == 19; // the password and two-step logins
}

void IxSession::CommonLoginAction::onData(const std::string &, const IxBytes &body)
{
  failbackActive = false;
  finish(parseReply(body), nullptr);
}

IxStatus IxSession::CommonLoginAction::parseReply(const IxBytes &body)
{
  IxParserVal reply;
  IxJson json;
  if (!json.parse(body))
    return IXS_ERROR;
  reply = json.root;
  IxStatus status = IxSessionStatus::parseStatusWord(IxSessionStatus::statusText(reply));
  if (status != IXS_OK)
    return mapFailure(reply, status);
  std::string tagsText = reply.get("tags").asString();
  if (checkPsnRestricted && IxStr::splitToSet(tagsText, ',').count("psnrestricted"))
    return IXS_PSN_RESTRICTED;
  session->storeUser(reply.get("login").asString(), reply.get("nick").asString(), reply.get("user_id").asString(),
    reply.get("token").asString(), reply.get("jwt").asString(), tagsText, reply.get("lang").asString(),
    reply.get("country").asString(), reply.get("token_exp").asInt(), reply.get("nickorig").asString());
  readExtras(reply);
  return IXS_OK;
}

IxStatus IxSession::CommonLoginAction::mapFailure(const IxParserVal &reply, IxStatus status)
{
  if (status == IXS_FROZEN && reply.get("error").asString().find("Account bruteforce") != std::string::npos)
    return IXS_BRUTEFORCE;
  return status;
}

void IxSession::CommonLoginAction::readExtras(const IxParserVal &) {}
