/*
 * Declares the abstract classes through which a program logs in, reads account data, and buys or
 * checks items and packages. A caller starts from a session, takes the user and item faces from
 * it, and calls an operation either in its waiting form, which returns the final code and fills an
 * out parameter, or in its Async form, which takes an IxAsyncRequest and reports through
 * IIxvane2Cb. Codes are IxStatus throughout, and larger results come back as objects with a
 * release() of their own. The two faces have no release(), so they can't be ended apart from the
 * session.
 */
#pragma once
// Public faces of the account and store session and its result objects.
// The virtual slot order of every interface here is fixed: append nothing in the middle,
// never reorder. No interface has a virtual destructor: objects end through release().
#include "ixvane/base/ixvane2Values.h"
#include <cstdint>
#include <string>

// Result code of every session operation: 0 ok, 1 an action of the kind is held, 2 bad
// argument, 4 not logged in, server and transport codes, 0xffff failure.
typedef uint32_t IxStatus;

// The numbers are part of the interface: callers built against this header compare with them, so a
// new code needs a free number and no existing one may move. The sequence has a gap, going from 19
// to 22. The type is unsigned, so failure is tested as "not 0" and never as "below 0"; IXS_ERROR
// is 65535, not -1.
enum : IxStatus
{
  IXS_OK = 0,
  IXS_BUSY = 1,
  IXS_WRONG = 2,
  IXS_LOGINERROR = 3,
  IXS_NOTLOGGEDIN = 4,
  IXS_NOITEM = 5,
  IXS_ALREADY = 6,
  // For the local package operations this means either that the file is missing or that no version
  // could be read from it.
  IXS_NOTFOUND = 7,
  IXS_FORBIDDEN = 8,
  IXS_EXPIRED = 9,
  IXS_NOMONEY = 10,
  IXS_FROZEN = 11,
  IXS_BRUTEFORCE = 12,
  IXS_NOTOWNER = 13,
  IXS_ERASED = 14,
  IXS_PSNUNKNOWN = 15,
  IXS_PSN_RESTRICTED = 16,
  IXS_NOEULA = 17,
  IXS_2STEP = 18,
  IXS_BADPAYMENT = 19,
  IXS_2STEPERROR = 22,
  IXS_TIMEOUT = 23,
  IXS_NORESOLVE = 24,
  IXS_BADCERT = 25,
  IXS_BADCABUNDLE = 26,
  IXS_TLSERROR = 27,
  IXS_PAYLIMIT = 28,
  IXS_BADDOMAIN = 29,
  IXS_WRONGEMAIL = 30,
  IXS_DOIINCOMPLETE = 31,
  IXS_NEED_2STEP = 32,
  IXS_RETRY = 33,
  IXS_UPDATE = 34,
  IXS_ERROR = 0xffff,
};

// Opaque handle of a running action: identifies it from the start until onResult.
typedef void *IxActionHandle;

// Holds the getters without release(), which the derived class adds. The protected destructor
// makes a delete through this type a compile error, so the rule about ending objects is enforced
// and not just written down.
class IIxvane2ItemInfoBase
{
public:
  virtual const char *getId() = 0;
  virtual const char *getTitle() = 0;
  virtual const char *getUrl() = 0;
  virtual const char *getShortDesc() = 0;
  virtual float getPrice() = 0;
  virtual uint32_t getFlags() = 0; // bit 0: may be bought more than once

protected:
  ~IIxvane2ItemInfoBase() = default;
};

// release() takes the slot after the six getters of the base. A getter added at the end of the
// base would therefore still shift release() and break callers already built, even though nothing
// seems to be inserted in the middle.
class IIxvane2ItemInfo : public IIxvane2ItemInfoBase
{
public:
  // Only for a stand-alone description; one read from an IIxvane2ItemsInfo dies with the set.
  virtual void release() = 0;

protected:
  ~IIxvane2ItemInfo() = default;
};

// A set of descriptions with two ways in: getItem() by a known id, or getCount() and getId() to
// walk the ids and look up each one. Positions are signed while the count is unsigned, so a loop
// should convert one of them instead of mixing the two.
class IIxvane2ItemsInfo
{
public:
  virtual void release() = 0;
  // Lent by the set, although the returned type has a release(): the caller releases the set and
  // not the item, and copies whatever must outlive it.
  virtual IIxvane2ItemInfo *getItem(const char *id) = 0;
  virtual uint32_t getCount() = 0;
  virtual const char *getId(int32_t position) = 0;

protected:
  ~IIxvane2ItemsInfo() = default;
};

// Built like IIxvane2ItemsInfo, but an id leads to a plain number instead of an object, so the set
// itself is the only thing to release.
class IIxvane2ItemPurchases
{
public:
  virtual void release() = 0;
  virtual int32_t getPurchaseCount(const char *id) = 0;
  virtual uint32_t getCount() = 0;
  virtual const char *getId(int32_t position) = 0;

protected:
  ~IIxvane2ItemPurchases() = default;
};

// As with the item description, the getters stand apart from release(), which the derived class
// places in the slot after these six; extending this class moves that slot.
class IIxvane2UserBase
{
public:
  virtual int64_t getUserId() = 0;
  virtual const char *getNick() = 0;
  virtual const char *getToken() = 0;
  virtual IIxvane2Strings *getTags() = 0; // a new list the caller releases
  virtual uint32_t getFlags() = 0;        // automatic-payment methods
  virtual const char *getNickOrig() = 0;

protected:
  ~IIxvane2UserBase() = default;
};

class IIxvane2UserInfo : public IIxvane2UserBase
{
public:
  virtual void release() = 0;

protected:
  ~IIxvane2UserInfo() = default;
};

// Completion of an asynchronous operation, called once on the thread that ends the action.
// The result object (type given by the operation) passes to the receiver.
class IIxvane2Cb
{
public:
  // The result is untyped and must be cast to exactly the type the operation hands out:
  // IIxvane2String for getVersionAsync, IIxvane2Binary for getIxpAsync. For checkVersionAsync it
  // is a mere marker, to be compared with null and never released. Null can also accompany code 0,
  // for example when the compared versions are equal, so test the pointer as well as the code.
  virtual void onResult(int32_t eventId, IxActionHandle action, IxStatus code, void *result) = 0;

protected:
  ~IIxvane2Cb() = default;
};

// The caller's record of an asynchronous call; the session writes only `action`.
struct IxAsyncRequest
{
  IIxvane2Cb *callback = nullptr; // null: nobody is notified
  // Comparing it with the handle passed to onResult tells which of several running calls has
  // ended, so each running call needs a record of its own.
  IxActionHandle action = nullptr;
};

// Declared ahead because the session returns pointers to both faces, which are defined only after
// it.
class IIxvane2UserProc;
class IIxvane2ItemProc;

// Optional texts may be null; "into a string" forms write the caller's string only on code 0.
class IIxvane2Session
{
public:
  virtual void release() = 0;
  // Neither face can be released, so a caller must stop using both before it releases the session.
  virtual IIxvane2UserProc *getUserProc() = 0;
  virtual IIxvane2ItemProc *getItemProc() = 0;
  virtual uint32_t getFlags() = 0;
  // One setter per value type, with the option chosen by number. The list form takes its length as
  // a separate count, so the array needs no null at its end.
  virtual IxStatus setOptionInt(uint32_t kind, int32_t value) = 0;
  virtual IxStatus setOptionString(uint32_t kind, const char *text) = 0;
  virtual IxStatus setOptionList(int32_t kind, const char *const *texts, uint32_t count) = 0;

  // Default arguments of a virtual method come from the type through which it is called. Callers
  // through this interface get the defaults written here, whatever an override declares.
  virtual IxStatus login(const char *login, const char *password, bool rememberClient, const char *game = nullptr) = 0;
  // The request stands before game because parameters with defaults must come last. Where a
  // waiting form has optional texts, its Async form either moves them behind the request, as here,
  // or makes them mandatory, as loginPsnAsync does with lang.
  virtual IxStatus loginAsync(const char *login, const char *password, bool rememberClient, IxAsyncRequest *req,
    const char *game = nullptr) = 0;
  virtual IxStatus loginTwoStep(const char *login, const char *password, const char *code, bool rememberClient) = 0;
  virtual IxStatus loginTwoStepAsync(const char *login, const char *password, const char *code, bool rememberClient,
    IxAsyncRequest *req) = 0;
  virtual IxStatus loginPsn(const char *authCode, const char *game, int32_t issuer, const char *lang = nullptr) = 0;
  virtual IxStatus loginPsnAsync(const char *authCode, const char *game, int32_t issuer, const char *lang,
    IxAsyncRequest *req) = 0;
  // The ticket is raw bytes with an explicit length, not a text: it may contain zero bytes, so its
  // length can't be found with strlen.
  virtual IxStatus loginSteam(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick,
    const char *lang, bool knownUser) = 0;
  virtual IxStatus loginSteamAsync(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId,
    const char *nick, const char *lang, bool knownUser, IxAsyncRequest *req) = 0;
  virtual IxStatus loginDmm(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText,
    const char *game) = 0;
  virtual IxStatus loginDmmAsync(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText,
    const char *game, IxAsyncRequest *req) = 0;
  virtual IxStatus loginXbox(const char *xboxToken, const char *game) = 0;
  virtual IxStatus loginXboxAsync(const char *xboxToken, const char *game, IxAsyncRequest *req) = 0;
  virtual IxStatus loginNSwitch(const char *accountToken, const char *nick, const char *game) = 0;
  virtual IxStatus loginNSwitchAsync(const char *accountToken, const char *nick, const char *game, IxAsyncRequest *req) = 0;
  virtual IxStatus loginEpic(const char *epicToken, const char *game) = 0;
  virtual IxStatus loginEpicAsync(const char *epicToken, const char *game, IxAsyncRequest *req) = 0;
  virtual IxStatus loginApple(const char *identityToken) = 0;
  virtual IxStatus loginAppleAsync(const char *identityToken, IxAsyncRequest *req) = 0;
  virtual IxStatus loginGooglePlay(const char *authCode) = 0;
  virtual IxStatus loginGooglePlayAsync(const char *authCode, IxAsyncRequest *req) = 0;
  virtual IxStatus loginToken(const char *token) = 0;
  virtual IxStatus loginTokenAsync(const char *token, IxAsyncRequest *req) = 0;
  virtual IxStatus loginStoken(const char *shortToken) = 0;
  virtual IxStatus loginStokenAsync(const char *shortToken, IxAsyncRequest *req) = 0;
  virtual IxStatus loginSsoStoken(const char *shortToken) = 0;
  virtual IxStatus loginSsoStokenAsync(const char *shortToken, IxAsyncRequest *req) = 0;
  // Most texts can be fetched in two ways. This form hands out an object that ends through
  // release(); the overload below fills a std::string and leaves nothing to release, but requires
  // caller and implementation to agree on the layout of std::string, so both sides need compatible
  // compilers and settings.
  virtual IxStatus getWebLoginSessionId(IIxvane2String **out) = 0;
  virtual IxStatus getWebLoginSessionId(std::string &out) = 0;
  virtual IxStatus getWebLoginSessionIdAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus loginWeb(const char *sessionId) = 0;
  virtual IxStatus loginWebAsync(const char *sessionId, IxAsyncRequest *req) = 0;
  virtual IxStatus loginQuellan(const char *publisherToken) = 0;
  virtual IxStatus loginQuellanAsync(const char *publisherToken, IxAsyncRequest *req) = 0;
  virtual IxStatus loginVantoro() = 0;
  virtual IxStatus loginVantoroAsync(IxAsyncRequest *req) = 0;
  // The account is given as a 64-bit number, not as a text; passing it through a 32-bit variable
  // would cut off its upper half.
  virtual IxStatus loginKelsor(uint64_t kelsorId, const char *ticket, const char *nick = nullptr) = 0;
  virtual IxStatus loginKelsorAsync(uint64_t kelsorId, const char *ticket, IxAsyncRequest *req, const char *nick = nullptr) = 0;

  virtual int32_t getAuxNumber() = 0;
  virtual IIxvane2String *getAuxText() = 0;
  virtual void getAuxText(std::string &out) = 0;
  virtual IxStatus getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IIxvane2String **out) = 0;
  virtual IxStatus getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, std::string &out) = 0;
  virtual IxStatus getSteamLinkTokenAsync(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IxAsyncRequest *req) = 0;
  virtual IxStatus linkXbox(const char *login, const char *xboxToken, const char *game) = 0;
  virtual IxStatus linkXboxAsync(const char *login, const char *xboxToken, const char *game, IxAsyncRequest *req) = 0;
  // These readers take no request and return no status, so a caller has no code here from which to
  // learn why a text is missing. The same holds for the JWT, country and auxiliary texts.
  virtual IIxvane2String *getToken() = 0;
  virtual void getToken(std::string &out) = 0;
  virtual IIxvane2String *getJwt() = 0;
  virtual void getJwt(std::string &out) = 0;
  virtual IIxvane2String *getCountry() = 0;
  virtual void getCountry(std::string &out) = 0;
  // A point in time, whereas the next method gives a length of time; the two can't be compared
  // directly. An expiry of 1700003600 read at 1700000000 leaves 3600 seconds. The 64-bit type also
  // carries dates past 2038, where a signed 32-bit count ends at 2147483647.
  virtual int64_t getTokenExpiry() = 0;   // seconds since 1970
  virtual int64_t getTokenLifetime() = 0; // seconds

  virtual IxStatus renewToken() = 0;
  virtual IxStatus renewTokenAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus renewJwt() = 0;
  virtual IxStatus renewJwtAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus getTwoStepCodeAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus getTwoStepCode(IIxvane2String **out) = 0;
  virtual IxStatus getTwoStepCode(std::string &out) = 0;
  // The type of the second argument selects the overload: the address of an object pointer picks
  // this one, a std::string the next. The optional host follows it, so leaving it out does not
  // affect the choice.
  virtual IxStatus getLoggedUrl(const char *url, IIxvane2String **out, const char *host = nullptr) = 0;
  virtual IxStatus getLoggedUrl(const char *url, std::string &out, const char *host = nullptr) = 0;
  virtual IxStatus getLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *host = nullptr) = 0;
  virtual IxStatus getSsoLoggedUrl(const char *url, IIxvane2String **out, const char *extra = nullptr,
    const char *service = nullptr) = 0;
  virtual IxStatus getSsoLoggedUrl(const char *url, std::string &out, const char *extra = nullptr,
    const char *service = nullptr) = 0;
  // Both optional texts follow the request, and service can be given only together with extra;
  // pass null for extra to set service alone.
  virtual IxStatus getSsoLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *extra = nullptr,
    const char *service = nullptr) = 0;
  virtual IxStatus getQuellanLoggedUrl(const char *url, IIxvane2String **out) = 0;
  virtual IxStatus getQuellanLoggedUrl(const char *url, std::string &out) = 0;
  virtual IxStatus getQuellanLoggedUrlAsync(const char *url, IxAsyncRequest *req) = 0;
  virtual IxStatus getSsoShortToken(IIxvane2String **out) = 0;
  virtual IxStatus getSsoShortToken(std::string &out) = 0;
  virtual IxStatus getSsoShortTokenAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus getStoken(IIxvane2String **out) = 0;
  virtual IxStatus getStoken(std::string &out) = 0;
  virtual IxStatus getStokenAsync(IxAsyncRequest *req) = 0;
  virtual bool isTwoStepPending() = 0;
  virtual bool hasMrvPass() = 0;
  virtual bool hasKhr() = 0;
  virtual bool hasTwoStepEmail() = 0;
  virtual int32_t getEshopError() = 0;
  virtual IIxvane2String *getEshopMessage() = 0;
  virtual void getEshopMessage(std::string &out) = 0;
  virtual void getDistr(std::string &out) = 0;
  virtual bool hasPsnPlus() = 0;
  virtual int32_t getFcm() = 0;
  // The string form is the only one for this text; there is no variant that returns an object.
  virtual void getLoginMessage(std::string &out) = 0;
  // Call getFcm() first, or start with an empty string: when the number is -1, the string keeps
  // its earlier content, which could be mistaken for a login.
  virtual void getFcmLogin(std::string &out) = 0; // written only when fcm >= 0
  // The sentence of the last operation that failed in transfer (the HTTP status of the reply, a
  // redirect loop, a refused certificate with its host and reason); empty when it failed otherwise.
  virtual void getLastErrorText(std::string &out) = 0;

protected:
  ~IIxvane2Session() = default;
};

// Account operations in pairs, waiting and Async. The information calls deliver an
// IIxvane2UserInfo, the type that has release(), while the tagging calls have no out parameter and
// report by code alone.
class IIxvane2UserProc
{
public:
  virtual IxStatus getBasicUserInfo(IIxvane2UserInfo **out) = 0;
  virtual IxStatus getBasicUserInfoAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus getUserInfo(IIxvane2UserInfo **out) = 0;
  virtual IxStatus getUserInfoAsync(IxAsyncRequest *req) = 0;
  virtual IxStatus tagUser(const char *tag) = 0;
  virtual IxStatus tagUserAsync(const char *tag, IxAsyncRequest *req) = 0;
  // Takes several tags in one call: for three tags, an array of three pointers and a count of 3.
  // The count is the only mark of the array's end.
  virtual IxStatus tagUser(const char *const *tags, uint32_t count) = 0;
  virtual IxStatus tagUserAsync(const char *const *tags, uint32_t count, IxAsyncRequest *req) = 0;

protected:
  ~IIxvane2UserProc() = default;
};

// Asynchronous results: the purchase count form hands a pointer to an int32_t, the
// payment configuration a pointer to a float; both valid only during onResult.
class IIxvane2ItemProc
{
public:
  // The waiting form writes into the caller's own int32_t, which stays usable afterwards; a
  // receiver of the Async form has to copy the number before onResult returns.
  virtual IxStatus getPurchCount(const char *itemId, int32_t *count) = 0;
  virtual IxStatus getPurchCountAsync(const char *itemId, IxAsyncRequest *req) = 0;
  // The answer is looked up by id through getPurchaseCount(), so the caller need not rely on it
  // following the order of the ids passed in.
  virtual IxStatus getPurchCounts(const char *const *itemIds, uint32_t count, IIxvane2ItemPurchases **out) = 0;
  virtual IxStatus getPurchCountsAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) = 0;
  // No out parameter: the returned code is all a caller learns from the waiting form.
  virtual IxStatus purchase(const char *itemId, uint32_t paymentMethod) = 0;
  virtual IxStatus purchaseAsync(const char *itemId, uint32_t paymentMethod, IxAsyncRequest *req) = 0;
  virtual IxStatus activateCode(const char *code) = 0;
  virtual IxStatus activateCodeAsync(const char *code, IxAsyncRequest *req) = 0;
  virtual IxStatus getItemInfo(const char *itemId, IIxvane2ItemInfo **out) = 0;
  virtual IxStatus getItemInfoAsync(const char *itemId, IxAsyncRequest *req) = 0;
  virtual IxStatus openItemPage(const char *itemId) = 0;
  virtual IxStatus openItemPageAsync(const char *itemId, IxAsyncRequest *req) = 0;
  virtual IxStatus getItemsInfo(const char *const *itemIds, uint32_t count, IIxvane2ItemsInfo **out) = 0;
  virtual IxStatus getItemsInfoAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) = 0;
  // Result: non-null exactly when the service's version differs from the local package's.
  virtual IxStatus checkVersionAsync(const char *folder, const char *project, IxAsyncRequest *req) = 0;
  // Writes newer only on code 0, so check the code before reading it. True means different, not
  // later: a local "1.2.0" against a remote "1.1.9" also sets it.
  virtual IxStatus checkVersion(const char *folder, const char *project, bool *newer) = 0;
  virtual IxStatus checkVersionAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req) = 0;
  // The tag is mandatory in this overload, and a null one gives IXS_WRONG; use the form without
  // the parameter when there is no tag.
  virtual IxStatus checkVersion(const char *folder, const char *project, const char *tag, bool *newer) = 0;
  virtual IxStatus getLocalIxpVersionAsync(const char *folder, const char *project, IxAsyncRequest *req) = 0;
  // The version comes as a binary object, so read it by its size and don't count on a closing
  // zero. "1.0.7" is stored with a size of 5.
  virtual IxStatus getLocalIxpVersion(const char *folder, const char *project, IIxvane2Binary **out) = 0;
  virtual IxStatus getIxpAsync(const char *project, IxAsyncRequest *req) = 0;
  // Code 0 does not guarantee a package: if the service answers with a status word of code 0, the
  // out pointer is set to null. Test it before reading or releasing.
  virtual IxStatus getIxp(const char *project, IIxvane2Binary **out) = 0;
  virtual IxStatus getIxpAsync(const char *project, const char *tag, IxAsyncRequest *req) = 0;
  virtual IxStatus getIxp(const char *project, const char *tag, IIxvane2Binary **out) = 0;
  // A null request runs the waiting form and releases the result.
  virtual IxStatus checkNewerIxpAsync(const char *folder, const char *project, const char *tag, IxAsyncRequest *req) = 0;
  // The local package may be absent, in which case an empty version is sent to the service. The
  // tag may be null too, but folder, project and out are required.
  virtual IxStatus checkNewerIxp(const char *folder, const char *project, const char *tag, IIxvane2Binary **out) = 0;
  virtual IxStatus getVersionAsync(const char *project, const char *tag, IxAsyncRequest *req) = 0;
  // A null tag is accepted here, unlike in the tagged forms of checkVersion and getIxp; the
  // request then carries no tag at all.
  virtual IxStatus getVersion(const char *project, const char *tag, IIxvane2String **out) = 0;
  virtual IxStatus getVersion(const char *project, const char *tag, std::string &out) = 0;
  virtual IxStatus vantoroBuyGoldAsync(uint32_t amount, IxAsyncRequest *req) = 0;
  virtual IxStatus vantoroBuyGold(uint32_t amount) = 0;
  virtual IxStatus getVantoroPaymentConfAsync(IxAsyncRequest *req) = 0;
  // The waiting form stores the number in the caller's float, so unlike the pointer given to
  // onResult it has no lifetime to watch.
  virtual IxStatus getVantoroPaymentConf(float *value) = 0;

protected:
  ~IIxvane2ItemProc() = default;
};
