// The session object: construction, endpoints and options, the action table with its
// reaping and release, and the stored user data.
#include "ixvane/session/ixSession.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/http/ixHttp.h"
#include "ixvane/http/ixpmaster.h"
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/session/ixSessionResults.h"

#include <cstring>
#include <ctime>
#include <set>

// Release polls the stopped actions at this pace, logging each one still running.
static constexpr int32_t RELEASE_POLL_MS = 100;

// A std::string must not be built from a null pointer, so a null argument becomes an empty string;
// setOptionList relies on this for the second text of a pair.
static std::string text(const char *s) { return s ? std::string(s) : std::string(); }

// The five forms differ only in what they leave out: a missing game or distr goes in as null, a
// missing appId as 0. The object has to come from new, because release() ends in delete this.
IIxvane2Session *IxSession::create(const char *clientName) { return new IxSession(clientName, nullptr, 0, nullptr); }

IIxvane2Session *IxSession::create(const char *clientName, uint32_t appId)
{
  return new IxSession(clientName, nullptr, appId, nullptr);
}

IIxvane2Session *IxSession::create(const char *clientName, const char *distr)
{
  return new IxSession(clientName, nullptr, 0, distr);
}

IIxvane2Session *IxSession::create(const char *clientName, uint32_t appId, const char *distr)
{
  return new IxSession(clientName, nullptr, appId, distr);
}

IIxvane2Session *IxSession::create(const char *clientName, const char *defaultGame, uint32_t appId, const char *distr)
{
  return new IxSession(clientName, defaultGame, appId, distr);
}

namespace
{
// Picks the host in serviceUrl. A new value needs its own case there, since host would otherwise
// still be null when it is dereferenced after the switch.
enum Service
{
  AUTH,
  API,
  SSO,
  MASTER,
  NO_SERVICE,
};

// The constructor walks these rows to fill the URL fields, and defaultEndpoint walks them again to
// restore one, so a URL field without a row starts out empty.
struct Endpoint
{
  std::string IxSession::*field;
  Service service;
  // Appended to the host as it stands, so it has to bring its own leading slash.
  const char *path;
};

// Every endpoint with its default; option kinds reach the first part through optionTable.
const Endpoint endpoints[] = {
  {&IxSession::loginUrl, AUTH, "/login.php"},
  {&IxSession::tokenLoginUrl, AUTH, "/login_token.php"},
  {&IxSession::refreshJwtUrl, SSO, "/api/permissions/refreshJwt"},
  {&IxSession::psnLoginUrl, AUTH, "/login_psn.php"},
  {&IxSession::versionUrl, MASTER, "/ixitem/get_version.php"},
  {&IxSession::ixpUrl, MASTER, "/ixitem/get_ixp.php"},
  {&IxSession::stokenUrl, API, "/user_stoken.php"},
  {&IxSession::ssoShortTokenUrl, SSO, "/en/sso/getShortToken"},
  {&IxSession::stokenLoginUrl, API, "/login_stoken.php"},
  {&IxSession::tagUrl, AUTH, "/tag.php"},
  {&IxSession::steamLoginUrl, AUTH, "/login_steam.php"},
  {&IxSession::steamLinkUrl, AUTH, "/steam_link.php"},
  {&IxSession::vantoroGoldUrl, NO_SERVICE, ""},
  {&IxSession::vantoroPaymentConfUrl, NO_SERVICE, ""},
  {&IxSession::dmmLoginUrl, AUTH, "/login_dmm.php"},
  {&IxSession::ixpVersionUrl, MASTER, "/ixitem/get_version_ixp.php"},
  {&IxSession::twoStepCodeUrl, AUTH, "/api/auth/requestTwoStep"},
  {&IxSession::ssoStokenLoginUrl, SSO, "/sso/LoginByStoken"},
  {&IxSession::xboxLoginUrl, AUTH, "/login_live.php"},
  {&IxSession::xboxLinkUrl, AUTH, "/live_link.php"},
  {&IxSession::nswitchLoginUrl, AUTH, "/login_nintendo.php"},
  {&IxSession::epicLoginUrl, AUTH, "/login_epic.php"},
  {&IxSession::appleLoginUrl, AUTH, "/login_apple.php"},
  {&IxSession::googlePlayLoginUrl, AUTH, "/login_googleplay.php"},
  {&IxSession::webLoginSessionUrl, SSO, "/proxy/api/gameSession/getGsid"},
  {&IxSession::webLoginResultUrl, SSO, "/proxy/api/gameSession/getGsidResult"},
  {&IxSession::kelsorLoginUrl, NO_SERVICE, ""},
};

struct StringOption
{
  uint32_t kind;
  std::string IxSession::*field;
  // Used as the printf format with the stored text as the single argument, so it must hold exactly
  // one %s and no other conversion.
  const char *message;
  // Endpoints that carry passwords, tokens or payments take only https URLs.
  bool credential;
};

const StringOption optionTable[] = {
  {6, &IxSession::loginUrl, "Overrided login URL: %s", true},
  {7, &IxSession::tokenLoginUrl, "Overrided token login URL: %s", true},
  {8, &IxSession::psnLoginUrl, "Overrided PSN login URL: %s", true},
  {9, &IxSession::versionUrl, "Overrided game version URL: %s", false},
  {10, &IxSession::ixpUrl, "Overrided .ixp download URL: %s", false},
  {11, &IxSession::stokenUrl, "Overrided short token URL: %s", true},
  {12, &IxSession::stokenLoginUrl, "Overrided short token login URL: %s", true},
  {13, &IxSession::tagUrl, "Overrided tag user URL: %s", true},
  {17, &IxSession::failbackIp, "Overrided failback IP: %s", false},
  {19, &IxSession::masterFailbackIp, "Overrided ixpmaster failback IP: %s", false},
  {20, &IxSession::steamLoginUrl, "Overrided Steam login URL: %s", true},
  {21, &IxSession::steamLinkUrl, "Overrided Steam link URL: %s", true},
  {22, &IxSession::vantoroGoldUrl, "Overrided Vantoro purchase gold URL: %s", true},
  {23, &IxSession::vantoroPaymentConfUrl, "Overrided Vantoro payment conf URL: %s", true},
  {24, &IxSession::dmmLoginUrl, "Overrided DMM login URL: %s", true},
  {25, &IxSession::ixpVersionUrl, "Overrided .ixp version check URL: %s", false},
  {26, &IxSession::twoStepCodeUrl, "Overrided two step code URL: %s", true},
  {27, &IxSession::ssoStokenLoginUrl, "Overrided SSO short token login URL: %s", true},
  {31, &IxSession::kelsorLoginUrl, "Overrided Kelsor login URL: %s", true},
};

std::string serviceUrl(const IxSessionSettings &s, Service service, const char *path)
{
  const std::string *host = nullptr;
  switch (service)
  {
    case AUTH: host = &s.authHost; break;
    case API: host = &s.apiHost; break;
    case SSO: host = &s.ssoHost; break;
    case MASTER: host = &s.masterHost; break;
    // Returns before host is dereferenced: these endpoints have no built-in URL and stay empty
    // until an option supplies one.
    case NO_SERVICE: return std::string();
  }
  return "https://" + *host + path;
}

bool isHttpsUrl(const char *s) { return strncasecmp(s, "https://", 8) == 0; }
} // namespace

// The settings are taken into the session before the body runs, so the endpoints built here and
// any later reset to a default come from the same set.
IxSession::IxSession(const char *client, const char *game, uint32_t id, const char *distribution) :
  settings(IxSessionSettings::current())
{
  for (auto &e : endpoints)
    this->*e.field = serviceUrl(settings, e.service, e.path);
  failbackIp = settings.failbackIp;
  masterFailbackIp = settings.masterFailbackIp;
  appId = id;
  if (client && *client)
  {
    clientName = client;
    // The suffix goes to IxHttp::instance(), not into this session; without a client name the call
    // is skipped and the suffix already there stays.
    IxHttp::setUserAgentSuffix(IxHttp::instance(), clientName);
  }
  if (distribution && *distribution)
    distr = distribution;
  if (game && *game)
    defaultGame = game;
  IxLog::printf("Created ixvane2 session for %s / %u / %s", clientName.c_str(), appId, distr.c_str());
}

IxSession::~IxSession() = default;

// Goes from kind to field through optionTable, then from field to service and path through
// endpoints: kind 6 leads to loginUrl, then to AUTH and "/login.php". Kinds 17 and 19 are
// addresses with no endpoints row, so they are answered first. An unknown kind gives an empty
// text.
std::string IxSession::defaultEndpoint(uint32_t kind) const
{
  if (kind == 17)
    return settings.failbackIp;
  if (kind == 19)
    return settings.masterFailbackIp;
  for (auto &o : optionTable)
    if (o.kind == kind)
      for (auto &e : endpoints)
        if (e.field == o.field)
          return serviceUrl(settings, e.service, e.path);
  return std::string();
}

void IxSession::reapFinishedActions()
{
  IxMutexLock l(sessionLock);
  for (int k = 0; k < ACTION_KINDS; k++)
  {
    AsyncAction *a = actions[k];
    // A held action stays even when finished, because a caller is still using it and would be left
    // with a freed object. A later sweep can take it once held is cleared.
    if (a && !a->held && a->isFinished())
    {
      actions[k] = nullptr;
      delete a;
    }
  }
}

// Works in two passes: first cancel whatever runs, then poll until nothing does, deleting each
// action as it stops. The calling thread is blocked until the slowest action has ended, and no
// pointer to the session may be used afterwards.
void IxSession::release()
{
  {
    IxMutexLock l(sessionLock);
    for (int k = 0; k < ACTION_KINDS; k++)
      if (actions[k] && actions[k]->isRunning())
      {
        IxLog::printf("Action %d is active, stop it", k);
        actions[k]->cancel();
      }
  }
  // Each round takes the lock anew and drops it before sleeping. An action on its way out may need
  // sessionLock for one of the store methods; keeping the lock through the wait would hold that
  // action up and this loop would not end.
  for (;;)
  {
    bool running = false;
    {
      IxMutexLock l(sessionLock);
      for (int k = 0; k < ACTION_KINDS; k++)
      {
        AsyncAction *a = actions[k];
        if (!a)
          continue;
        if (!a->isRunning())
        {
          actions[k] = nullptr;
          delete a;
        }
        else
        {
          IxLog::printf("Action %d is still active, waiting more", k);
          running = true;
        }
      }
    }
    if (!running)
      break;
    IxSys::sleepMs(RELEASE_POLL_MS);
  }
  // The guards above have gone out of scope by now, which matters because sessionLock is a member
  // and dies with the object.
  delete this;
}

uint32_t IxSession::getFlags()
{
  IxMutexLock l(sessionLock);
  return flags;
}

bool IxSession::loggedIn() { return getFlags() & FLAG_LOGGED_IN; }

IxStatus IxSession::setOptionInt(uint32_t kind, int32_t value)
{
  IxMutexLock l(sessionLock);
  IxHttp &ctx = IxHttp::instance();
  switch (kind)
  {
    case 1:
      ctx.setConnectTimeout(value);
      // Option 1 also overwrites the PSN and version values, so the narrower options 3 and 29 must
      // come after it. Option 1 with 10, then 3 with 30, leaves PSN at 30 and version at 10; in
      // the opposite order both end at 10. Option 2 relates to 4 and 30 in the same way.
      psnConnectTimeout = versionConnectTimeout = uint32_t(value);
      break;
    case 2:
      ctx.setRequestTimeout(value);
      psnRequestTimeout = versionRequestTimeout = uint32_t(value);
      break;
    case 3: psnConnectTimeout = uint32_t(value); break;
    case 4: psnRequestTimeout = uint32_t(value); break;
    case 5: ctx.setVerbose(value != 0); break;
    case 16: failbackEnabled = value != 0; break;
    case 18: masterFailbackEnabled = value != 0; break;
    // This is a global, not a session field, so the value set through one session applies to the
    // others too.
    case 28: IxpMaster::downloadTimeout = value; break;
    case 29: versionConnectTimeout = uint32_t(value); break;
    case 30: versionRequestTimeout = uint32_t(value); break;
    default: return IXS_WRONG;
  }
  return IXS_OK;
}

IxStatus IxSession::setOptionString(uint32_t kind, const char *value)
{
  IxMutexLock l(sessionLock);
  for (auto &o : optionTable)
  {
    if (o.kind != kind)
      continue;
    std::string stored;
    // Tested before the scheme, since an empty text would fail isHttpsUrl and a null one must not
    // reach it. Null or empty is thus a reset: kind 10 returns to masterHost with
    // "/ixitem/get_ixp.php", kind 31 becomes empty.
    if (!value || !*value)
      stored = defaultEndpoint(kind);
    else if (o.credential && !isHttpsUrl(value))
    {
      IxLog::printf("Couldn't override option %u: only https URLs are accepted", kind);
      // Leaves before anything is stored, so the field keeps its former value.
      return IXS_WRONG;
    }
    else
      stored = value;
    this->*o.field = stored;
    IxLog::printf(o.message, stored.c_str());
    return (kind == 22 || kind == 23) ? IXS_WRONG : IXS_OK;
  }
  return IXS_WRONG;
}

// Takes no sessionLock, as both kinds change the IxHttp context and no session field.
IxStatus IxSession::setOptionList(int32_t kind, const char *const *texts, uint32_t count)
{
  if (!texts)
    return IXS_WRONG;
  IxHttp &ctx = IxHttp::instance();
  if (kind == 15)
  {
    // The list is checked in full before the context is touched, so one null or empty entry
    // refuses all of it. Duplicates collapse and the set's sorted order replaces the caller's; a
    // count of 0 passes on an empty set.
    std::set<std::string> servers;
    for (uint32_t i = 0; i < count; i++)
    {
      if (!texts[i] || !*texts[i])
        return IXS_WRONG;
      servers.insert(texts[i]);
    }
    ctx.setDnsServers(servers);
    return IXS_OK;
  }
  if (kind == 14)
  {
    // Texts come in pairs: a count of 4 means texts[0] with texts[1] and texts[2] with texts[3].
    // Zero and odd counts are refused.
    if (count < 2 || count % 2)
      return IXS_WRONG;
    for (uint32_t i = 0; i < count; i += 2)
    {
      if (!texts[i] || !*texts[i])
        return IXS_WRONG;
      ctx.setCaBundle(texts[i], text(texts[i + 1]));
    }
    return IXS_OK;
  }
  return IXS_WRONG;
}

// The copy is made before the guard goes out of scope. Returning a reference instead would let the
// caller read the string while a store method writes it.
std::string IxSession::field(const std::string IxSession::*member)
{
  IxMutexLock l(sessionLock);
  return this->*member;
}

// Stored user data


namespace
{
// A lifetime the service sends may be any 64-bit number: the expiry stops at the ends of the range.
int64_t expiryAfter(int64_t lifetime, int64_t now)
{
  int64_t at;
  // The builtin reports an overflow instead of causing one. Two int64_t values overflow only when
  // their signs agree, so the sign of lifetime tells which end was passed. With now at 1700000000,
  // a lifetime of 3600 gives 1700003600 and one of INT64_MAX gives INT64_MAX.
  if (__builtin_add_overflow(lifetime, now, &at))
    return lifetime > 0 ? INT64_MAX : INT64_MIN;
  return at;
}
} // namespace

// Writes the whole login under one lock, so nobody holding the lock sees a new token beside an old
// user. The getters lock once per call, so two calls in a row may fall on either side of a login.
void IxSession::storeUser(const std::string &login, const std::string &nickText, const std::string &id,
  const std::string &tokenText, const std::string &jwtText, const std::string &tagsText, const std::string &langText,
  const std::string &countryText, int64_t lifetime, const std::string &nickOrigText)
{
  IxMutexLock l(sessionLock);
  flags |= FLAG_LOGGED_IN;
  loginName = login;
  nick = nickText;
  nickOrig = nickOrigText;
  userId = id;
  token = tokenText;
  tags = tagsText;
  jwt = jwtText;
  lang = langText;
  country = countryText;
  tokenLifetime = lifetime;
  tokenExpiry = expiryAfter(lifetime, settings.now());
}

// Replaces all five values on each call, so an empty requestId also wipes the one kept from an
// earlier reply.
void IxSession::storeLoginReplyExtras(const std::string &requestId, const std::string &id, bool mrv, bool twoStepMail, bool k)
{
  IxMutexLock l(sessionLock);
  twoStepRequestId = requestId;
  twoStepUserId = id;
  mrvPass = mrv;
  twoStepEmail = twoStepMail;
  khr = k;
}

// Token, lifetime and expiry change together, because the expiry is counted from the moment of
// storing. The user, the jwt and the flags stay as they were.
void IxSession::storeRenewedToken(const std::string &tokenText, int64_t lifetime)
{
  IxMutexLock l(sessionLock);
  token = tokenText;
  tokenLifetime = lifetime;
  tokenExpiry = expiryAfter(lifetime, settings.now());
}

// storeLocked deduces T from the field and from the value, so in these one-line methods the
// parameter type has to match the field's type exactly.
void IxSession::storeJwt(const std::string &v) { storeLocked(&IxSession::jwt, v); }

void IxSession::storeTags(const std::string &v) { storeLocked(&IxSession::tags, v); }

void IxSession::storeVantoroPaymentValue(float v) { storeLocked(&IxSession::vantoroPaymentValue, v); }

void IxSession::storeEshopError(int32_t number, const std::string &message)
{
  IxMutexLock l(sessionLock);
  eshopError = number;
  eshopMessage = message;
}

void IxSession::storePsnPlus(bool v) { storeLocked(&IxSession::psnPlus, v); }

void IxSession::storeFcm(int32_t v) { storeLocked(&IxSession::fcm, v); }

void IxSession::storeLoginMessage(const std::string &v) { storeLocked(&IxSession::loginMessage, v); }

void IxSession::storeKelsorId(uint64_t v) { storeLocked(&IxSession::kelsorId, v); }

void IxSession::setAuxNumber(int32_t v) { storeLocked(&IxSession::auxNumber, v); }

void IxSession::setAuxText(const std::string &v) { storeLocked(&IxSession::auxText, v); }

// Getters of the stored data: copies made under the lock.

int32_t IxSession::getAuxNumber()
{
  IxMutexLock l(sessionLock);
  return auxNumber;
}

// This form allocates a new IxSessionString on each call, while the std::string & form fills the
// caller's own string.
IIxvane2String *IxSession::getAuxText() { return new IxSessionString(field(&IxSession::auxText)); }
void IxSession::getAuxText(std::string &out) { out = field(&IxSession::auxText); }
IIxvane2String *IxSession::getToken() { return new IxSessionString(field(&IxSession::token)); }
void IxSession::getToken(std::string &out) { out = field(&IxSession::token); }
IIxvane2String *IxSession::getJwt() { return new IxSessionString(field(&IxSession::jwt)); }
void IxSession::getJwt(std::string &out) { out = field(&IxSession::jwt); }
IIxvane2String *IxSession::getCountry() { return new IxSessionString(field(&IxSession::country)); }
void IxSession::getCountry(std::string &out) { out = field(&IxSession::country); }

int64_t IxSession::getTokenExpiry()
{
  IxMutexLock l(sessionLock);
  return tokenExpiry;
}

int64_t IxSession::getTokenLifetime()
{
  IxMutexLock l(sessionLock);
  return tokenLifetime;
}
