// Operations whose actions are not built yet answer 0xffff (failure) and start nothing.
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionResults.h"

IxStatus IxSession::login(const char *login, const char *password, bool rememberClient, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginAsync(const char *login, const char *password, bool rememberClient, IxAsyncRequest *req, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginTwoStep(const char *login, const char *password, const char *code, bool rememberClient) { return IXS_ERROR; }
IxStatus IxSession::loginTwoStepAsync(const char *login, const char *password, const char *code, bool rememberClient, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginPsn(const char *authCode, const char *game, int32_t issuer, const char *lang) { return IXS_ERROR; }
IxStatus IxSession::loginPsnAsync(const char *authCode, const char *game, int32_t issuer, const char *lang, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginSteam(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick, const char *lang, bool knownUser) { return IXS_ERROR; }
IxStatus IxSession::loginSteamAsync(bool sendToken, const void *ticket, uint32_t ticketLength, int32_t steamAppId, const char *nick, const char *lang, bool knownUser, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginDmm(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginDmmAsync(const char *unused, const char *dmmUserId, const char *dmmToken, const char *appIdText, const char *game, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginXbox(const char *xboxToken, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginXboxAsync(const char *xboxToken, const char *game, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginNSwitch(const char *accountToken, const char *nick, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginNSwitchAsync(const char *accountToken, const char *nick, const char *game, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginEpic(const char *epicToken, const char *game) { return IXS_ERROR; }
IxStatus IxSession::loginEpicAsync(const char *epicToken, const char *game, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginApple(const char *identityToken) { return IXS_ERROR; }
IxStatus IxSession::loginAppleAsync(const char *identityToken, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginGooglePlay(const char *authCode) { return IXS_ERROR; }
IxStatus IxSession::loginGooglePlayAsync(const char *authCode, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginToken(const char *token) { return IXS_ERROR; }
IxStatus IxSession::loginTokenAsync(const char *token, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginStoken(const char *shortToken) { return IXS_ERROR; }
IxStatus IxSession::loginStokenAsync(const char *shortToken, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginSsoStoken(const char *shortToken) { return IXS_ERROR; }
IxStatus IxSession::loginSsoStokenAsync(const char *shortToken, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getWebLoginSessionId(IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getWebLoginSessionId(std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getWebLoginSessionIdAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginWeb(const char *sessionId) { return IXS_ERROR; }
IxStatus IxSession::loginWebAsync(const char *sessionId, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginQuellan(const char *publisherToken) { return IXS_ERROR; }
IxStatus IxSession::loginQuellanAsync(const char *publisherToken, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginVantoro() { return IXS_ERROR; }
IxStatus IxSession::loginVantoroAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::loginKelsor(uint64_t kelsorId, const char *ticket, const char *nick) { return IXS_ERROR; }
IxStatus IxSession::loginKelsorAsync(uint64_t kelsorId, const char *ticket, IxAsyncRequest *req, const char *nick) { return IXS_ERROR; }
IxStatus IxSession::getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getSteamLinkTokenAsync(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::linkXbox(const char *login, const char *xboxToken, const char *game) { return IXS_ERROR; }
IxStatus IxSession::linkXboxAsync(const char *login, const char *xboxToken, const char *game, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::renewToken() { return IXS_ERROR; }
IxStatus IxSession::renewTokenAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::renewJwt() { return IXS_ERROR; }
IxStatus IxSession::renewJwtAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getTwoStepCodeAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getTwoStepCode(IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getTwoStepCode(std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getLoggedUrl(const char *url, IIxvane2String **out, const char *host) { return IXS_ERROR; }
IxStatus IxSession::getLoggedUrl(const char *url, std::string &out, const char *host) { return IXS_ERROR; }
IxStatus IxSession::getLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *host) { return IXS_ERROR; }
IxStatus IxSession::getSsoLoggedUrl(const char *url, IIxvane2String **out, const char *extra, const char *service) { return IXS_ERROR; }
IxStatus IxSession::getSsoLoggedUrl(const char *url, std::string &out, const char *extra, const char *service) { return IXS_ERROR; }
IxStatus IxSession::getSsoLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *extra, const char *service) { return IXS_ERROR; }
IxStatus IxSession::getQuellanLoggedUrl(const char *url, IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getQuellanLoggedUrl(const char *url, std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getQuellanLoggedUrlAsync(const char *url, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getSsoShortToken(IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getSsoShortToken(std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getSsoShortTokenAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getStoken(IIxvane2String **out) { return IXS_ERROR; }
IxStatus IxSession::getStoken(std::string &out) { return IXS_ERROR; }
IxStatus IxSession::getStokenAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getBasicUserInfo(IIxvane2UserInfo **out) { return IXS_ERROR; }
IxStatus IxSession::getBasicUserInfoAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getUserInfo(IIxvane2UserInfo **out) { return IXS_ERROR; }
IxStatus IxSession::getUserInfoAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::tagUser(const char *tag) { return IXS_ERROR; }
IxStatus IxSession::tagUserAsync(const char *tag, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::tagUser(const char *const *tags, uint32_t count) { return IXS_ERROR; }
IxStatus IxSession::tagUserAsync(const char *const *tags, uint32_t count, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getPurchCount(const char *itemId, int32_t *count) { return IXS_ERROR; }
IxStatus IxSession::getPurchCountAsync(const char *itemId, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getPurchCounts(const char *const *itemIds, uint32_t count, IIxvane2ItemPurchases **out) { return IXS_ERROR; }
IxStatus IxSession::getPurchCountsAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::purchase(const char *itemId, uint32_t paymentMethod) { return IXS_ERROR; }
IxStatus IxSession::purchaseAsync(const char *itemId, uint32_t paymentMethod, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::activateCode(const char *code) { return IXS_ERROR; }
IxStatus IxSession::activateCodeAsync(const char *code, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getItemInfo(const char *itemId, IIxvane2ItemInfo **out) { return IXS_ERROR; }
IxStatus IxSession::getItemInfoAsync(const char *itemId, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::openItemPage(const char *itemId) { return IXS_ERROR; }
IxStatus IxSession::openItemPageAsync(const char *itemId, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getItemsInfo(const char *const *itemIds, uint32_t count, IIxvane2ItemsInfo **out) { return IXS_ERROR; }
IxStatus IxSession::getItemsInfoAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::vantoroBuyGoldAsync(uint32_t amount, IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::vantoroBuyGold(uint32_t amount) { return IXS_ERROR; }
IxStatus IxSession::getVantoroPaymentConfAsync(IxAsyncRequest *req) { return IXS_ERROR; }
IxStatus IxSession::getVantoroPaymentConf(float *value) { return IXS_ERROR; }
