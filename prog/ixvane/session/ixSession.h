/*
 * Keeps one user's login state together with the service addresses and time-outs, and offers the
 * account, user and item calls that use them. create() makes the object and release() ends it. In
 * between, options adjust addresses and time-outs, a call starts an action that occupies a slot of
 * actions[], and the reply handler puts its results into the fields through the store methods,
 * from which getters hand out copies. Options therefore belong before the calls they are meant to
 * affect. Actions and callers may be on different threads and meet only under sessionLock.
 */
#pragma once
// The account and store session: one object behind three faces. Every web call runs as an
// action (ixSessionActions.h). sessionLock guards every field and is held only for short
// sections, never while a request runs or a caller waits.
#include "ixvane/base/ixSync.h"
#include "ixvane/session/ixSessionSettings.h"
#include "ixvane/session/ixvane2Interfaces.h"
#include <cstdint>
#include <string>

// Objects exist only on the heap: the constructor and destructor are private, create() uses new
// and release() uses delete this. A session on the stack or inside another object would not
// compile.
class IxSession final : public IIxvane2Session, public IIxvane2UserProc, public IIxvane2ItemProc
{
public:
  // A null or empty text counts as not given. Returns the IIxvane2Session face.
  static IIxvane2Session *create(const char *clientName);
  // A literal 0 as the second argument is ambiguous between this form and the distr form, since it
  // converts equally well to a number and to a null pointer. Write 0u for an id.
  static IIxvane2Session *create(const char *clientName, uint32_t appId);
  static IIxvane2Session *create(const char *clientName, const char *distr);
  static IIxvane2Session *create(const char *clientName, uint32_t appId, const char *distr);
  static IIxvane2Session *create(const char *clientName, const char *defaultGame, uint32_t appId, const char *distr);

  // The size of actions[], so valid action kinds run from 0 to 44, and a kind beyond that needs
  // this raised first. These numbers have nothing to do with the option kinds taken by the
  // setOption methods.
  static constexpr int ACTION_KINDS = 45;

  // The slots of actions[] have this type and are deleted through it, so it needs a virtual
  // destructor for derived actions. It is only declared here; code that deletes an action must
  // include ixSessionActions.h, as deleting an incomplete type is undefined.
  class AsyncAction;
  class AsyncHttpAction;
  class FailbackAction;
  class CommonLoginAction;
  class CommonVersionAction;
  class IxpmasterAction;
  class LoginAction;
  class BasicUserinfoAction;
  class PurchCountAction;
  class CheckVersionAction;
  class GetIxpAction;
  class GetIxpVersionAction;
  class PurchaseAction;
  class RenewTokenAction;
  class ItemInfoAction;
  class MultiItemInfoAction;
  class MultiPurchCountAction;
  class OpenItemPageAction;
  class TokenLoginAction;
  class ActivateAction;
  class ShortTokenAction;
  class LoggedUrlAction;
  class PsnLoginAction;
  class StokenLoginAction;
  class TwoStepLoginAction;
  class TagUserAction;
  class VantoroLoginAction;
  class GetVersionAction;
  class SteamLoginAction;
  class VantoroBuyGoldAction;
  class VantoroPaymentConfAction;
  class SteamLinkTokenAction;
  class DmmLoginAction;
  class CheckNewerIxpAction;
  class GetTwoStepCodeAction;
  class SsoStokenLoginAction;
  class XboxLoginAction;
  class XboxLinkAction;
  class NSwitchLoginAction;
  class EpicLoginAction;
  class WebLoginSessionIdAction;
  class WebLoginAction;
  class QuellanLoginAction;
  class RenewJwtAction;
  class AppleLoginAction;
  class QuellanLoggedUrlAction;
  class GooglePlayLoginAction;
  class KelsorLoginAction;

  // IIxvane2Session
  void release() override;
  // No new object is made: the conversion to the base type adjusts the pointer, so its address can
  // differ from that of the session face. Don't cast between the faces through void *. The pointer
  // is good until release() and is not to be deleted.
  IIxvane2UserProc *getUserProc() override { return this; }
  IIxvane2ItemProc *getItemProc() override { return this; }
  uint32_t getFlags() override;
  // Option numbers form one range shared by the three setters: 1 to 5, 16, 18 and 28 to 30 are
  // integers, 14 and 15 are lists, and the rest up to 31 are texts. A number handed to the wrong
  // setter is answered with IXS_WRONG, so a new option needs a number free in all three.
  IxStatus setOptionInt(uint32_t kind, int32_t value) override;
  // A null or empty text is valid and restores the default taken from this session's own settings,
  // not from the settings current at the time of the call.
  IxStatus setOptionString(uint32_t kind, const char *text) override;
  IxStatus setOptionList(int32_t kind, const char *const *texts, uint32_t count) override;
  IxStatus login(const char *login, const char *password, bool rememberClient, const char *game) override;
  // The request stands before game here, whereas loginXboxAsync and others take it last. Swapped
  // arguments fail to compile unless one of them is a bare nullptr, which fits both places.
  IxStatus loginAsync(const char *login, const char *password, bool rememberClient, IxAsyncRequest *req,
    const char *game) override;
  IxStatus loginTwoStep(const char *login, const char *password, const char *code, bool rememberClient) override;
  IxStatus loginTwoStepAsync(const char *login, const char *password, const char *code, bool rememberClient,
    IxAsyncRequest *req) override;
  IxStatus loginPsn(const char *authCode, const char *game, int32_t issuer, const char *lang) override;
  IxStatus loginPsnAsync(const char *authCode, const char *game, int32_t issuer, const char *lang, IxAsyncRequest *req) override;
  // The ticket is raw bytes without a terminator, so ticketLength alone tells where it ends.
  IxStatus loginSteam(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick,
    const char *lang, bool knownUser) override;
  IxStatus loginSteamAsync(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick,
    const char *lang, bool knownUser, IxAsyncRequest *req) override;
  IxStatus loginDmm(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText,
    const char *game) override;
  IxStatus loginDmmAsync(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText, const char *game,
    IxAsyncRequest *req) override;
  IxStatus loginXbox(const char *xboxToken, const char *game) override;
  IxStatus loginXboxAsync(const char *xboxToken, const char *game, IxAsyncRequest *req) override;
  IxStatus loginNSwitch(const char *accountToken, const char *nick, const char *game) override;
  IxStatus loginNSwitchAsync(const char *accountToken, const char *nick, const char *game, IxAsyncRequest *req) override;
  IxStatus loginEpic(const char *epicToken, const char *game) override;
  IxStatus loginEpicAsync(const char *epicToken, const char *game, IxAsyncRequest *req) override;
  IxStatus loginApple(const char *identityToken) override;
  IxStatus loginAppleAsync(const char *identityToken, IxAsyncRequest *req) override;
  IxStatus loginGooglePlay(const char *authCode) override;
  IxStatus loginGooglePlayAsync(const char *authCode, IxAsyncRequest *req) override;
  IxStatus loginToken(const char *token) override;
  IxStatus loginTokenAsync(const char *token, IxAsyncRequest *req) override;
  IxStatus loginStoken(const char *shortToken) override;
  IxStatus loginStokenAsync(const char *shortToken, IxAsyncRequest *req) override;
  IxStatus loginSsoStoken(const char *shortToken) override;
  IxStatus loginSsoStokenAsync(const char *shortToken, IxAsyncRequest *req) override;
  IxStatus getWebLoginSessionId(IIxvane2String **out) override;
  IxStatus getWebLoginSessionId(std::string &out) override;
  IxStatus getWebLoginSessionIdAsync(IxAsyncRequest *req) override;
  IxStatus loginWeb(const char *sessionId) override;
  IxStatus loginWebAsync(const char *sessionId, IxAsyncRequest *req) override;
  IxStatus loginQuellan(const char *publisherToken) override;
  IxStatus loginQuellanAsync(const char *publisherToken, IxAsyncRequest *req) override;
  IxStatus loginVantoro() override;
  IxStatus loginVantoroAsync(IxAsyncRequest *req) override;
  IxStatus loginKelsor(uint64_t kelsorId, const char *ticket, const char *nick) override;
  // As in loginAsync, the request is not the last argument: nick follows it.
  IxStatus loginKelsorAsync(uint64_t kelsorId, const char *ticket, IxAsyncRequest *req, const char *nick) override;
  int32_t getAuxNumber() override;
  IIxvane2String *getAuxText() override;
  void getAuxText(std::string &out) override;
  IxStatus getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IIxvane2String **out) override;
  IxStatus getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, std::string &out) override;
  IxStatus getSteamLinkTokenAsync(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IxAsyncRequest *req) override;
  IxStatus linkXbox(const char *login, const char *xboxToken, const char *game) override;
  IxStatus linkXboxAsync(const char *login, const char *xboxToken, const char *game, IxAsyncRequest *req) override;
  // Gives a copy made under the lock, in an object newly allocated for this call. The session
  // keeps no pointer to it, so a later login or renewal does not change it.
  IIxvane2String *getToken() override;
  void getToken(std::string &out) override;
  IIxvane2String *getJwt() override;
  void getJwt(std::string &out) override;
  IIxvane2String *getCountry() override;
  void getCountry(std::string &out) override;
  // 0 until a token has been stored. Since the sum is clamped, the result can be INT64_MAX or
  // INT64_MIN; compare it with the clock rather than adding to it, which could overflow.
  int64_t getTokenExpiry() override;
  // The lifetime as it was stored, counted from that moment. It does not shrink as time passes, so
  // the time left has to be worked out from getTokenExpiry().
  int64_t getTokenLifetime() override;
  IxStatus renewToken() override;
  IxStatus renewTokenAsync(IxAsyncRequest *req) override;
  IxStatus renewJwt() override;
  IxStatus renewJwtAsync(IxAsyncRequest *req) override;
  IxStatus getTwoStepCodeAsync(IxAsyncRequest *req) override;
  IxStatus getTwoStepCode(IIxvane2String **out) override;
  IxStatus getTwoStepCode(std::string &out) override;
  IxStatus getLoggedUrl(const char *url, IIxvane2String **out, const char *host) override;
  IxStatus getLoggedUrl(const char *url, std::string &out, const char *host) override;
  IxStatus getLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *host) override;
  IxStatus getSsoLoggedUrl(const char *url, IIxvane2String **out, const char *extra, const char *service) override;
  IxStatus getSsoLoggedUrl(const char *url, std::string &out, const char *extra, const char *service) override;
  IxStatus getSsoLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *extra, const char *service) override;
  IxStatus getQuellanLoggedUrl(const char *url, IIxvane2String **out) override;
  IxStatus getQuellanLoggedUrl(const char *url, std::string &out) override;
  IxStatus getQuellanLoggedUrlAsync(const char *url, IxAsyncRequest *req) override;
  IxStatus getSsoShortToken(IIxvane2String **out) override;
  IxStatus getSsoShortToken(std::string &out) override;
  IxStatus getSsoShortTokenAsync(IxAsyncRequest *req) override;
  IxStatus getStoken(IIxvane2String **out) override;
  IxStatus getStoken(std::string &out) override;
  IxStatus getStokenAsync(IxAsyncRequest *req) override;
  bool isTwoStepPending() override;
  bool hasMrvPass() override;
  bool hasKhr() override;
  bool hasTwoStepEmail() override;
  int32_t getEshopError() override;
  IIxvane2String *getEshopMessage() override;
  void getEshopMessage(std::string &out) override;
  void getDistr(std::string &out) override;
  bool hasPsnPlus() override;
  int32_t getFcm() override;
  void getLoginMessage(std::string &out) override;
  void getFcmLogin(std::string &out) override;
  void getLastErrorText(std::string &out) override;

  // IIxvane2UserProc
  IxStatus getBasicUserInfo(IIxvane2UserInfo **out) override;
  IxStatus getBasicUserInfoAsync(IxAsyncRequest *req) override;
  IxStatus getUserInfo(IIxvane2UserInfo **out) override;
  IxStatus getUserInfoAsync(IxAsyncRequest *req) override;
  IxStatus tagUser(const char *tag) override;
  IxStatus tagUserAsync(const char *tag, IxAsyncRequest *req) override;
  // count is the number of pointers in tags, not a length of text.
  IxStatus tagUser(const char *const *tags, uint32_t count) override;
  IxStatus tagUserAsync(const char *const *tags, uint32_t count, IxAsyncRequest *req) override;

  // IIxvane2ItemProc
  IxStatus getPurchCount(const char *itemId, int32_t *count) override;
  IxStatus getPurchCountAsync(const char *itemId, IxAsyncRequest *req) override;
  IxStatus getPurchCounts(const char *const *itemIds, uint32_t count, IIxvane2ItemPurchases **out) override;
  IxStatus getPurchCountsAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) override;
  IxStatus purchase(const char *itemId, uint32_t paymentMethod) override;
  IxStatus purchaseAsync(const char *itemId, uint32_t paymentMethod, IxAsyncRequest *req) override;
  IxStatus activateCode(const char *code) override;
  IxStatus activateCodeAsync(const char *code, IxAsyncRequest *req) override;
  IxStatus getItemInfo(const char *itemId, IIxvane2ItemInfo **out) override;
  IxStatus getItemInfoAsync(const char *itemId, IxAsyncRequest *req) override;
  IxStatus openItemPage(const char *itemId) override;
  IxStatus openItemPageAsync(const char *itemId, IxAsyncRequest *req) override;
  IxStatus getItemsInfo(const char *const *itemIds, uint32_t count, IIxvane2ItemsInfo **out) override;
  IxStatus getItemsInfoAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) override;
  IxStatus checkVersionAsync(const char *folder, const char *project, IxAsyncRequest *req) override;
  IxStatus checkVersion(const char *folder, const char *project, bool *newer) override;
  IxStatus checkVersionAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req) override;
  IxStatus checkVersion(const char *folder, const char *project, const char *tag, bool *newer) override;
  IxStatus getLocalIxpVersionAsync(const char *folder, const char *project, IxAsyncRequest *req) override;
  IxStatus getLocalIxpVersion(const char *folder, const char *project, IIxvane2Binary **out) override;
  IxStatus getIxpAsync(const char *project, IxAsyncRequest *req) override;
  IxStatus getIxp(const char *project, IIxvane2Binary **out) override;
  IxStatus getIxpAsync(const char *project, const char *tag, IxAsyncRequest *req) override;
  IxStatus getIxp(const char *project, const char *tag, IIxvane2Binary **out) override;
  IxStatus checkNewerIxpAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req) override;
  IxStatus checkNewerIxp(const char *folder, const char *project, const char *tag, IIxvane2Binary **out) override;
  IxStatus getVersionAsync(const char *project, const char *tag, IxAsyncRequest *req) override;
  IxStatus getVersion(const char *project, const char *tag, IIxvane2String **out) override;
  IxStatus getVersion(const char *project, const char *tag, std::string &out) override;
  IxStatus vantoroBuyGoldAsync(uint32_t amount, IxAsyncRequest *req) override;
  IxStatus vantoroBuyGold(uint32_t amount) override;
  IxStatus getVantoroPaymentConfAsync(IxAsyncRequest *req) override;
  IxStatus getVantoroPaymentConf(float *value) override;

  // Store routines of the user data, called by the actions' reply handlers.
  void storeUser(const std::string &login, const std::string &nick, const std::string &userId, const std::string &token,
    const std::string &jwt, const std::string &tags, const std::string &lang, const std::string &country, int64_t lifetime,
    const std::string &nickOrig);
  void storeLoginReplyExtras(const std::string &requestId, const std::string &userId, bool mrvPass, bool twoStepEmail, bool khr);
  void storeRenewedToken(const std::string &token, int64_t lifetime);
  // Replaces the jwt alone; the token and its expiry are left as they are.
  void storeJwt(const std::string &jwt);
  void storeTags(const std::string &tags);
  void storeVantoroPaymentValue(float value);
  // Number and message are written under one lock and so belong to the same reply. Reading them
  // takes two calls, between which another reply may be stored.
  void storeEshopError(int32_t number, const std::string &message);
  void storePsnPlus(bool flag);
  void storeFcm(int32_t number);
  void storeLoginMessage(const std::string &text);
  void storeKelsorId(uint64_t id);
  void setAuxNumber(int32_t number);
  void setAuxText(const std::string &text);

  // Under sessionLock: releases every started, finished action nobody waits for.
  void reapFinishedActions();

  // Starts the action of a kind: 0, 1 (an action of the kind is held) or 4 (needs a login).
  template <class A>
  IxStatus startAction(int kind, IxAsyncRequest *req, A *&out);
  // startAction, then send(A *); a refused send frees the slot and the action.
  template <class A, class Send>
  IxStatus startAndSend(int kind, IxAsyncRequest *req, Send &send, A *&out);
  // The two calling forms around a started action (ixSessionActions.h).
  template <class A, class Send>
  IxStatus runWaiting(int kind, Send send, void **result);
  template <class A, class Send>
  IxStatus runAsync(int kind, IxAsyncRequest *req, Send send);

  // Copies of fields under sessionLock, for the actions' requests.
  std::string field(const std::string IxSession::*member);
  // One stored field written under sessionLock.
  template <class T>
  void storeLocked(T IxSession::*member, const T &v)
  {
    // The assignment happens inside the lock, so storing a string cannot collide with field()
    // copying it. The method takes the lock itself, so code that already holds it should assign
    // the field directly.
    IxMutexLock l(sessionLock);
    this->*member = v;
  }

  // Methods such as getFlags, field and the store methods take this lock on their own. Inside a
  // locked section, use the fields directly rather than calling those methods, so that the lock is
  // not taken twice.
  IxMutex sessionLock;
  // A null slot is free. The session owns what the others point to: reapFinishedActions and
  // release clear a slot and delete its action in the same locked section, so a pointer read from
  // here is good only while the lock is held or the action is kept by held.
  AsyncAction *actions[ACTION_KINDS] = {};
  // Empty when create() was given no name. The name also becomes the User-Agent suffix in the HTTP
  // context.
  std::string clientName;
  std::string distr;
  // Filled only by the create() form with four arguments; the others pass null and leave it empty.
  std::string defaultGame;
  uint32_t appId = 0;
  std::string loginName;
  std::string nick;
  std::string nickOrig;
  std::string userId;
  std::string token;
  std::string tags;
  std::string jwt;
  std::string lang;
  std::string country;
  // The stored lifetime plus settings.now() at the moment of storing, clamped to the ends of the
  // 64-bit range. It must be rewritten whenever token or tokenLifetime is, as storeUser and
  // storeRenewedToken do.
  int64_t tokenExpiry = 0;
  int64_t tokenLifetime = 0;
  // Stays -1 until storeFcm is called, so a 0 here is a stored value.
  int32_t fcm = -1;
  std::string loginMessage;
  std::string lastErrorText;
  uint64_t kelsorId = 0;
  // The constructor fills these from the endpoints table in ixSession.cpp. A URL field added here
  // needs a row there, and one in optionTable as well if callers may override it.
  std::string loginUrl, tokenLoginUrl, refreshJwtUrl, psnLoginUrl, versionUrl, ixpUrl, stokenUrl, ssoShortTokenUrl,
    stokenLoginUrl, tagUrl;
  std::string auxText;
  // Plain addresses rather than URLs: they come straight from the settings, have no endpoints row,
  // and are overridden by options 17 and 19 without a scheme check.
  std::string failbackIp, masterFailbackIp;
  std::string steamLoginUrl, steamLinkUrl, vantoroGoldUrl, vantoroPaymentConfUrl, dmmLoginUrl, ixpVersionUrl, twoStepCodeUrl,
    ssoStokenLoginUrl, xboxLoginUrl, xboxLinkUrl, nswitchLoginUrl, epicLoginUrl, appleLoginUrl, googlePlayLoginUrl,
    webLoginSessionUrl, webLoginResultUrl, kelsorLoginUrl;
  std::string twoStepRequestId;
  // Comes from storeLoginReplyExtras and is kept apart from userId, which storeUser fills, so a
  // login still waiting for its second step does not overwrite the id of a stored user.
  std::string twoStepUserId;
  bool mrvPass = false, twoStepEmail = false, khr = false;
  // A set of bits. storeUser adds its bit with |=, so other bits survive a login.
  uint32_t flags = 0;
  int32_t auxNumber = 0;
  float vantoroPaymentValue = 0.f;
  // 0 until an option sets them. Options 3 and 4 change these two alone, while the general options
  // 1 and 2 overwrite them along with the version pair below.
  uint32_t psnConnectTimeout = 0, psnRequestTimeout = 0;
  uint32_t versionConnectTimeout = 0, versionRequestTimeout = 0;
  // Switched by option 16 on its own: turning it off leaves failbackIp in place, so turning it on
  // again needs no new address. Option 18 does the same for the master's flag.
  bool failbackEnabled = true;
  bool masterFailbackEnabled = true;
  int32_t eshopError = 0;
  std::string eshopMessage;
  bool psnPlus = false;

  // The settings the endpoints were built from; option texts fall back to these defaults.
  IxSessionSettings settings;

  // Bit 0 of flags. A further flag must be another power of two, such as 2 or 4, to be combined
  // and tested independently.
  static constexpr uint32_t FLAG_LOGGED_IN = 1;

private:
  IxSession(const char *clientName, const char *defaultGame, uint32_t appId, const char *distr);
  // Frees no actions. release() empties every slot before it deletes the object, and any other way
  // of destroying a session would leak the actions still held in the slots.
  ~IxSession();
  // A copy would hold the same action pointers, and both objects would then delete them.
  IxSession(const IxSession &) = delete;
  IxSession &operator=(const IxSession &) = delete;

  // Takes no lock itself, because setOptionString calls it with sessionLock held. It reads only
  // the settings and the constant tables.
  std::string defaultEndpoint(uint32_t kind) const;
  // Goes through getFlags and so takes sessionLock; call it before entering a locked section. The
  // answer may be out of date as soon as it returns.
  bool loggedIn();
  IxStatus versionLocalPath(const char *folder, const char *project, std::string &path, bool mustExist);
  // The four version checks: an empty tag for the untagged forms; `req` given runs the calling form.
  IxStatus runCheckVersion(const char *folder, const char *project, const std::string &tag, IxAsyncRequest *req, bool *newer);
};
