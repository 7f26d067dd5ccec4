// Store, item, token renewal, short-token and web address, tag and publisher-edition
// actions, and the operations that start them. Addresses with a short token are never logged.
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/session/ixSessionActions.h"
#include "ixvane/session/ixSessionResults.h"
#include "ixvane/session/ixSessionStatus.h"
#include "platform/shell/shellOpen.h"

#include <cctype>
#include <openssl/evp.h>

namespace
{
// 0 and the parsed reply when it is JSON with status OK; else the failure code.
IxStatus okReply(const IxBytes &body, IxParserVal &root) { return IxSessionStatus::jsonReplyStatus(body, root); }

// A reply that must carry one text: its failure code, or IXS_ERROR when it is OK but the text is empty.
IxStatus textReply(const IxBytes &body, const char *key, std::string &text)
{
  // When the body does not parse, root stays empty and the text reads as empty too. The text is
  // assigned on failure as well, so callers must look at the status first.
  IxParserVal root;
  IxStatus s = okReply(body, root);
  text = root.get(key).asString();
  return s == IXS_OK && text.empty() ? IXS_ERROR : s;
}

void finishText(IxSession::AsyncAction *a, const std::string &text)
{
  // The string travels as an untyped result, so the matching release function goes with it.
  a->finish(IXS_OK, new IxSessionString(text), IxSession::AsyncAction::dropAs<IIxvane2String>);
}

const IxParserVal::Dict &dictOf(const IxParserVal &v)
{
  static const IxParserVal::Dict empty;
  return v.isDict() ? v.dict() : empty;
}

std::string serviceUrl(IxSession *s, const std::string IxSessionSettings::*host, const char *path)
{
  return "https://" + s->settings.*host + path;
}

// Collects a caller's list: non-null, at least one, every text non-empty.
bool collect(const char *const *texts, uint32_t count, IxStringSet &out)
{
  if (!texts || !count)
    return false;
  for (uint32_t i = 0; i < count; i++)
  {
    // One bad entry rejects the whole list. Entries before it are already in the output set, so
    // callers drop the set when this returns false. Duplicates merge into one.
    if (!given(texts[i]))
      return false;
    out.insert(texts[i]);
  }
  return true;
}

std::string md5Hex(const std::string &text)
{
  // The buffer has room for the largest digest EVP can produce; n receives the real length, 16
  // bytes for MD5, which makes 32 hex digits.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// A logged-in address carries a fresh short token: it goes only to the maker's sites.
bool isOwnSite(const IxSessionSettings &s, const std::string &host)
{
  if (host.empty())
    return false;
  if (host == s.webHost)
    return true;
  for (auto &domain : IxStr::split(s.webDomains, ','))
    if (!domain.empty() && host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 && host[host.size() - domain.size() - 1] == '.')
      return true;
  return false;
}

std::string tokenLoginQuery(const std::string &stoken, const std::string &target)
{
  // The target is encoded as a whole, so a "?" or "&" of its own stays inside "ret" and does not
  // add parameters to the login address.
  return "/ixvane/token_login.php?stoken=" + IxUrl::encode(stoken) + "&ret=" + IxUrl::encode(target);
}

// The result arrives by reference: it is read only after the call that fills it, which an
// argument passed by value would not guarantee.
template <class T>
IxStatus waitInto(IxStatus s, void *&r, T **out)
{
  // T must be the interface under which the action finished its result, since the untyped pointer
  // is cast straight back. On failure the caller's pointer is left as it was.
  if (s == IXS_OK && out)
    *out = static_cast<T *>(r);
  return s;
}

// Takes the pointer by reference because the call that fills it is another argument of the same
// expression. The text is copied by length, and the object is released even when the status is a
// failure, so the std::string forms have nothing left to free.
IxStatus intoString(IxStatus s, IIxvane2String *&v, std::string &out)
{
  if (s == IXS_OK && v)
    out.assign(v->getText(), v->getLength());
  if (v)
    v->release();
  return s;
}
} // namespace

// Store purchases

class IxSession::PurchCountAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &token, const std::string &id)
  {
    begin();
    // Kept because onData() has to find this item among the reply's entries.
    itemId = id;
    return sendForm(serviceUrl(session, &IxSessionSettings::purchaseHost, "/check_purchase.php"),
      IxStringMap{{"token", token}, {"guid", id}});
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    IxStatus s = okReply(body, root);
    if (s == IXS_OK)
    {
      // An OK reply that does not list the item means 0 purchases, not an error. The first entry
      // equal to the id apart from case decides.
      count = 0;
      for (auto &e : dictOf(root.get("items")))
        if (IxStr::equalsNoCase(e.first, itemId))
        {
          // Cut to 32 bits the same way as in IxItemPurchases: 4294967297 becomes 1.
          count = int32_t(uint32_t(uint64_t(e.second.asInt())));
          break;
        }
    }
    // Written before finish() reports the result, and only for an OK reply, so a failed call
    // leaves the caller's variable alone.
    if (s == IXS_OK && copyTo)
      *copyTo = count;
    finish(s, &count); // the count lives in the action until it is reaped
  }
  std::string itemId;
  int32_t count = 0;
  int32_t *copyTo = nullptr; // a waiting caller's out-argument
};

class IxSession::MultiPurchCountAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &token, const IxStringSet &set)
  {
    begin();
    // The result object needs the requested ids, both to seed the zero counts and to keep the
    // caller's spelling.
    ids = set;
    IxStringMap f{{"token", token}};
    IxHttp::addArrayField(f, "guids", ids);
    return sendForm(serviceUrl(session, &IxSessionSettings::purchaseHost, "/check_purchase.php"), f);
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    IxStatus s = okReply(body, root);
    if (s != IXS_OK)
      return finish(s, nullptr);
    // Held as the interface type, since the pointer becomes untyped in finish() and is later cast
    // back to exactly this interface.
    IIxvane2ItemPurchases *r = new IxItemPurchases(root, ids);
    finish(IXS_OK, r, dropAs<IIxvane2ItemPurchases>);
  }
  IxStringSet ids;
};

class IxSession::PurchaseAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &token, const std::string &id, uint32_t method)
  {
    begin();
    IxStringMap f{{"token", token}, {"guid", id}};
    // The values equal the PAY_ bits of IxBasicUserInfo, but here they are compared whole, not as
    // a mask. Method 4 sends pay=pp; 0 or a combination such as 3 matches no row, and the form
    // goes out without a "pay" field.
    static const struct
    {
      uint32_t value;
      const char *pay;
    } methods[] = {{1, "qiwi"}, {2, "yam"}, {4, "pp"}, {8, "wm"}, {16, "amzn"}, {32, "mrv"}};
    for (auto &m : methods)
      if (m.value == method)
        f["pay"] = m.pay;
    return sendForm(serviceUrl(session, &IxSessionSettings::apiHost, "/item_purchase.php"), f);
  }
};

class IxSession::ActivateAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &token, const std::string &code)
  {
    begin();
    return sendForm(serviceUrl(session, &IxSessionSettings::apiHost, "/redeem_code.php"),
      IxStringMap{{"token", token}, {"code", code}});
  }
};

// Items

class IxSession::ItemInfoAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &id, const std::string &token)
  {
    begin();
    IxStringMap f{{"guid", id}};
    // The token is optional for item information: without one the field is left out entirely,
    // while MultiItemInfoAction sends it even when empty.
    if (!token.empty())
      f["token"] = token;
    return sendForm(serviceUrl(session, &IxSessionSettings::apiHost, "/item_info.php"), f);
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    IxStatus s = okReply(body, root);
    // Refers into root or to the shared empty dictionary, so root has to live until the item has
    // been filled.
    const IxParserVal::Dict &items = dictOf(root.get("items"));
    // An OK reply without items counts as a failure, and this check is also what makes reading
    // items.begin() below valid.
    if (s == IXS_OK && items.empty())
      s = IXS_ERROR;
    if (s != IXS_OK)
      return finish(s, nullptr);
    IxItemInfo *info = new IxItemInfo;
    // The first entry is taken as the answer. Its key becomes the item's id, so the spelling is
    // the reply's and not the caller's, unlike in IxItemsInfo.
    info->fill(items.begin()->first, items.begin()->second);
    // Converted to the interface before it turns into an untyped pointer, because waitInto() casts
    // back to IIxvane2ItemInfo.
    finish(IXS_OK, static_cast<IIxvane2ItemInfo *>(info), dropAs<IIxvane2ItemInfo>);
  }
};

class IxSession::MultiItemInfoAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const IxStringSet &set, const std::string &token)
  {
    begin();
    ids = set;
    IxStringMap f{{"token", token}};
    IxHttp::addArrayField(f, "guids", ids);
    return sendForm(serviceUrl(session, &IxSessionSettings::apiHost, "/item_info.php"), f);
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    IxStatus s = okReply(body, root);
    if (s != IXS_OK)
      return finish(s, nullptr);
    // Ids the reply does not know are simply absent from the result; an OK reply with none of them
    // still finishes as IXS_OK with a count of 0.
    IIxvane2ItemsInfo *r = new IxItemsInfo(root, ids);
    finish(IXS_OK, r, dropAs<IIxvane2ItemsInfo>);
  }
  IxStringSet ids;
};

// Reads the item's address, then a short token, then opens the page: logged in after a good
// short token, else plainly; nothing after PSN_RESTRICTED or a failed first step. The live
// request count keeps completion clear until both request threads have left.
class IxSession::OpenItemPageAction final : public IxSession::AsyncHttpAction
{
public:
  using AsyncHttpAction::AsyncHttpAction;
  // Both requests share onData() and onError(), and the stage tells which request a callback
  // belongs to. It moves from ITEM to TOKEN to DONE, or straight from ITEM to DONE when no token
  // is held or the first step fails.
  enum Stage
  {
    ITEM,
    TOKEN,
    DONE,
  };
  bool send(const std::string &id, const std::string &tokenText)
  {
    begin();
    stage = ITEM;
    itemId = id;
    token = tokenText;
    IxStringMap f{{"guid", id}};
    if (!token.empty())
      f["token"] = token;
    return sendForm(serviceUrl(session, &IxSessionSettings::apiHost, "/item_info.php"), f);
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    IxParserVal root;
    IxStatus s = okReply(body, root);
    if (stage == ITEM)
    {
      if (s == IXS_OK)
      {
        address = root.get("items").get(itemId).get("url").asString();
        if (address.empty())
          s = IXS_ERROR;
      }
      if (s != IXS_OK)
        return done(s, false);
      // Without a session token there is nothing to exchange, so the page opens plainly after the
      // first request.
      if (token.empty())
        return done(IXS_OK, true);
      // Changed before the second request starts, since its reply may come at once and must be
      // read as the token reply.
      stage = TOKEN;
      if (!sendForm(session->field(&IxSession::stokenUrl), IxStringMap{{"token", token}}))
        done(IXS_ERROR, false);
      return;
    }
    if (stage == TOKEN)
    {
      if (s == IXS_OK)
      {
        stoken = root.get("stoken").asString();
        if (stoken.empty())
          s = IXS_ERROR;
      }
      // This is the one token status that keeps the page closed. After any other failure stoken is
      // still empty, so done() opens the plain address and the operation reports IXS_OK.
      if (s == IXS_PSN_RESTRICTED)
        return done(s, false);
      done(IXS_OK, true);
    }
  }
  // A transfer failure while fetching the short token only costs the login, so the page still
  // opens. In the first step no address is known yet, so the mapped code is the result. In stage
  // DONE nothing happens, which avoids finishing twice.
  void onError(const std::string &, int32_t code) override
  {
    if (stage == TOKEN)
      done(IXS_OK, true);
    else if (stage == ITEM)
      done(IxSessionStatus::mapTransportCode(code), false);
  }
  void done(IxStatus code, bool open)
  {
    // Set before the opener runs and the result is reported, so a late callback finds no stage to
    // act on.
    stage = DONE;
    if (open)
    {
      std::string url = address;
      // The login page is on the item address's own origin and receives the full item address as
      // "ret", so the browser lands on the same page after logging in.
      if (!stoken.empty())
        url = IxUrl::withPath(IxUrl::origin(address), tokenLoginQuery(stoken, address));
      // The opener's return value is not looked at: the status tells how the requests went, not
      // whether a browser appeared.
      bool (*opener)(const char *) = session->settings.opener ? session->settings.opener : platform_shell_open;
      opener(url.c_str());
    }
    finish(code, nullptr);
  }
  Stage stage = ITEM;
  std::string itemId, token, address, stoken;
};

// Token renewal

class IxSession::RenewTokenAction final : public IxSession::FailbackAction
{
public:
  using FailbackAction::FailbackAction;
  bool send(const std::string &token)
  {
    begin();
    // sendFirst() is given only the main address, so the path and the form fields must already be
    // in the action when it is called.
    path = "/login_token.php";
    fields["token"] = token;
    return sendFirst(session->field(&IxSession::tokenLoginUrl));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    // Cleared first, whatever status the reply carries. The other reply handlers of the
    // FailbackAction classes here begin the same way.
    failbackActive = false;
    IxParserVal root;
    IxStatus s = okReply(body, root);
    // The new token and its expiry are stored before finish(), so a caller that sees the renewal
    // succeed already finds them in the session. Any other status leaves the stored token
    // unchanged.
    if (s == IXS_OK)
      session->storeRenewedToken(root.get("token").asString(), root.get("token_exp").asInt());
    finish(s, nullptr);
  }
};

class IxSession::RenewJwtAction final : public IxSession::FailbackAction
{
public:
  using FailbackAction::FailbackAction;
  // Sends a JSON body and not form fields, so it goes through sendBody() where the other fail-back
  // actions use sendFirst().
  bool send(const std::string &jwt)
  {
    begin();
    path = "/api/permissions/refreshJwt";
    std::string body = "{\"jwt\":\"" + jwt + "\"}"; // a JWT is base64url and dots: nothing to escape
    return sendBody(session->field(&IxSession::refreshJwtUrl), IxBytes(body.begin(), body.end()));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    IxParserVal root;
    IxStatus s = okReply(body, root);
    // Stored only for an OK reply and before finish(), for the same reason as in RenewTokenAction.
    if (s == IXS_OK)
      session->storeJwt(root.get("jwt").asString());
    finish(s, nullptr);
  }
};

// Short tokens and logged-in addresses

// A short-lived token in exchange for the session token: the own site's ("stoken") or the single
// sign-on service's ("short_token"). The result is the token as result() shapes it.
class IxSession::ShortTokenAction : public IxSession::AsyncHttpAction
{
public:
  enum Issuer
  {
    OWN_SITE,
    SSO,
  };
  using AsyncHttpAction::AsyncHttpAction;
  bool send(const std::string &token, Issuer from)
  {
    begin();
    // The issuer selects the address here and the reply key in onData(), so it must be set before
    // the request starts. A mismatch would read the wrong key and turn a good reply into
    // IXS_ERROR.
    issuer = from;
    return sendForm(session->field(issuer == SSO ? &IxSession::ssoShortTokenUrl : &IxSession::stokenUrl),
      IxStringMap{{"token", token}});
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    std::string t;
    IxStatus s = textReply(body, issuer == SSO ? "short_token" : "stoken", t);
    if (s != IXS_OK)
      return finish(s, nullptr);
    // The virtual call lets LoggedUrlAction turn the token into a full address while the request
    // and the error handling stay shared.
    finishText(this, result(t));
  }

protected:
  virtual std::string result(const std::string &shortToken) { return shortToken; }
  Issuer issuer = OWN_SITE;
};

// An address that logs the browser in by a short token and goes on to the target.
class IxSession::LoggedUrlAction final : public IxSession::ShortTokenAction
{
public:
  using ShortTokenAction::ShortTokenAction;
  // Own site: HOST, else the target's host, when it is one of the own sites; else the web host.
  bool send(const std::string &token, const std::string &url, const std::string &hostText)
  {
    // The fields are filled before the request starts, because result() reads them when the reply
    // arrives. The call names the base class, since the overloads here hide its send().
    target = url;
    host = hostText;
    return ShortTokenAction::send(token, OWN_SITE);
  }
  // Single sign-on: SERVICE ("any" or empty: none) is named to the service.
  bool send(const std::string &token, const std::string &url, const std::string &extraText, const std::string &serviceName)
  {
    // Having four strings is what selects this overload; three strings select the own-site one.
    // The issuer SSO then makes result() take its single sign-on branch.
    target = url;
    extra = extraText; // kept; takes no part in the address
    service = serviceName;
    return ShortTokenAction::send(token, SSO);
  }

private:
  std::string result(const std::string &t) override
  {
    const IxSessionSettings &cfg = session->settings;
    if (issuer == SSO)
    {
      // With token "t1" and service "any" the query is
      // "/loginByShortToken?short_token=t1&return_url=" and the encoded target. A service other
      // than "any" adds "&service=" in between.
      std::string query = "/loginByShortToken?short_token=" + IxUrl::encode(t);
      if (!service.empty() && service != "any")
        query += "&service=" + IxUrl::encode(service);
      query += "&return_url=" + IxUrl::encode(target);
      std::string url = "https://" + cfg.ssoHost + "/sso";
      IxUrl::appendPath(url, query);
      return url;
    }
    // The host is settled in steps: the caller's host, then the target's if the target has a
    // scheme, then the web host. A target such as "/news" without a caller's host leaves h empty,
    // which isOwnSite() refuses, so the web host is used.
    std::string h = host;
    if (h.empty() && !IxUrl::scheme(target).empty())
      h = IxUrl::host(target);
    // A foreign host is replaced and not reported as an error, so the short token is placed only
    // on an address whose host passed the check or is the web host.
    if (!isOwnSite(cfg, h))
      h = cfg.webHost;
    std::string url = "https://" + h;
    IxUrl::appendPath(url, tokenLoginQuery(t, target));
    return url;
  }
  std::string target, host, extra, service;
};

// Builds a signed partner address locally, without a request. send() therefore does the whole job:
// it composes the address, hands it over as the result and marks the action complete before it
// returns.
class IxSession::QuellanLoggedUrlAction final : public IxSession::AsyncAction
{
public:
  using AsyncAction::AsyncAction;
  // Nothing is in flight that could be stopped, as the work is over when send() returns.
  void cancel() override {}
  bool send(const std::string &loginName, uint64_t kelsorId, const std::string &url)
  {
    begin();
    const IxSessionSettings &cfg = session->settings;
    // The clock is read once, because the signed timestamp and the one in the address have to be
    // equal.
    long long now = (long long)cfg.now();
    // A nonzero kelsorId wins and is written in decimal with channel "kls"; otherwise the login
    // name goes with channel "963". For id 42 at time 1000 the signed text is
    // "accountId42channelCodeklstimestamp1000" followed directly by the signing key, with no
    // separators.
    std::string account = kelsorId ? IxStr::format("%llu", (unsigned long long)kelsorId) : loginName;
    std::string channel = kelsorId ? "kls" : "963";
    // The signature is over the raw values; the address carries them encoded.
    std::string sign = md5Hex(
      IxStr::format("accountId%schannelCode%stimestamp%lld", account.c_str(), channel.c_str(), now) + cfg.partnerSignKey);
    // Works on a copy of the caller's address and adds the same three values that were signed,
    // plus the signature. The key itself takes part only in the digest.
    std::string address = url;
    IxUrl::appendQuery(address, IxStr::format("accountId=%s&channelCode=%s&timestamp=%lld&sign=%s",
                                  IxUrl::encode(account).c_str(), IxUrl::encode(channel).c_str(), now, sign.c_str()));
    finishText(this, address);
    // No request thread will end this action, so completion is set by hand, after the result is in
    // place.
    completion.set();
    return true;
  }
};

// Tags, partner purchases and account links

class IxSession::TagUserAction final : public IxSession::FailbackAction
{
public:
  using FailbackAction::FailbackAction;
  bool send(const std::string &token, const IxStringSet &tags)
  {
    begin();
    path = "/tag.php";
    fields["token"] = token;
    // Numbers the fields from 0, so two tags are sent as tags[0] and tags[1]. Duplicates are gone
    // already, because collect() puts the tags into a set.
    unsigned i = 0;
    for (auto &t : tags)
      fields[IxStr::format("tags[%u]", i++)] = t;
    return sendFirst(session->field(&IxSession::tagUrl));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    IxParserVal root;
    IxStatus s = okReply(body, root);
    // What is stored is the tag list of the reply, not the tags that were sent.
    if (s == IXS_OK)
      session->storeTags(root.get("tags").asString());
    finish(s, nullptr);
  }
};

class IxSession::VantoroBuyGoldAction final : public IxSession::FailbackAction
{
public:
  VantoroBuyGoldAction(IxSession *s, int32_t k, IIxvane2Cb *cb) : FailbackAction(s, k, cb)
  {
    // Must stay off for this action even though it uses the same sendFirst() path as the others.
    failbackAllowed = false; // a repeated purchase could charge twice
  }
  bool send(const std::string &token, uint32_t amount)
  {
    begin();
    path = "/purchase_gold.php";
    fields["token"] = token;
    fields["gold"] = IxStr::format("%u", amount);
    return sendFirst(session->field(&IxSession::vantoroGoldUrl));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    IxParserVal root;
    // Only the status matters to the caller: the reply carries no value that is stored or handed
    // out.
    finish(okReply(body, root), nullptr);
  }
};

class IxSession::VantoroPaymentConfAction final : public IxSession::FailbackAction
{
public:
  using FailbackAction::FailbackAction;
  bool send()
  {
    begin();
    // The value is kept in the session, so one good answer serves later calls without a request. A
    // value of 0 or less does not count as known and is asked for again. The lock covers just this
    // check and is released before finish().
    bool known;
    {
      IxMutexLock l(session->sessionLock);
      known = session->vantoroPaymentValue > 0;
    }
    if (known)
    {
      // The result is the address of the session's own field, so no release function is passed and
      // the receiver must not free it.
      finish(IXS_OK, &session->vantoroPaymentValue);
      // As no request was started, completion is set here by hand.
      completion.set();
      return true;
    }
    path = "/payment_conf.php";
    // This request has no fields to send and does not use POST.
    usePost = false;
    return sendFirst(session->field(&IxSession::vantoroPaymentConfUrl));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    IxParserVal root;
    IxStatus s = okReply(body, root);
    if (s != IXS_OK)
      return finish(s, nullptr);
    // Stored first, because the result handed out next is the address of the field this call
    // fills. A missing entry reads as 0.
    session->storeVantoroPaymentValue(root.get("itc_corvex").asFloat());
    finish(IXS_OK, &session->vantoroPaymentValue);
  }
};

class IxSession::SteamLinkTokenAction final : public IxSession::FailbackAction
{
public:
  using FailbackAction::FailbackAction;
  bool send(const std::string &token, const std::string &ticket, int32_t appId)
  {
    begin();
    path = "/steam_link.php";
    // Values go out as parts instead of form fields. The ticket is copied byte by byte with its
    // length, so zero bytes inside it survive; the application id is sent as decimal text.
    parts["token"].content.assign(token.begin(), token.end());
    parts["code"].content.assign(ticket.begin(), ticket.end());
    std::string id = IxStr::format("%d", appId);
    parts["app_id"].content.assign(id.begin(), id.end());
    return sendFirst(session->field(&IxSession::steamLinkUrl));
  }
  void onData(const std::string &, const IxBytes &body) override
  {
    failbackActive = false;
    std::string t;
    IxStatus s = textReply(body, "token", t);
    if (s != IXS_OK)
      return finish(s, nullptr);
    finishText(this, t);
  }
};

// Operations

namespace
{
// The waiting and the asynchronous form of an operation share one number. Operations that share an
// action class still differ: LoggedUrlAction runs as 15 or 33 and ShortTokenAction as 17 or 35,
// depending on the service.
enum
{
  KIND_PURCH_COUNT = 2,
  KIND_PURCHASE = 6,
  KIND_RENEW_TOKEN = 7,
  KIND_ITEM_INFO = 8,
  KIND_MULTI_ITEM_INFO = 9,
  KIND_MULTI_PURCH_COUNT = 10,
  KIND_OPEN_ITEM_PAGE = 12,
  KIND_ACTIVATE = 14,
  KIND_LOGGED_URL = 15,
  KIND_GET_STOKEN = 17,
  KIND_TAG = 20,
  KIND_GOLD = 24,
  KIND_PAYMENT_CONF = 25,
  KIND_STEAM_LINK = 26,
  KIND_SSO_LOGGED_URL = 33,
  KIND_SSO_SHORT_TOKEN = 35,
  KIND_RENEW_JWT = 40,
  KIND_QUELLAN_URL = 42,
};
} // namespace

// Both calling forms of one operation: a null request runs the waiting form, and `result`
// (null: released unread) receives the result.
#define IX_RUN_R(Action, kind, req, result, ...) \
  ((req) ? runAsync<Action>(kind, req, [&](Action *action_) { return action_->send(__VA_ARGS__); }) \
         : runWaiting<Action>( \
             kind, [&](Action *action_) { return action_->send(__VA_ARGS__); }, result))

IxStatus IxSession::getPurchCount(const char *itemId, int32_t *count)
{
  if (!given(itemId) || !count)
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  // The count lives in the action: the waiting caller's is written by the reply itself.
  return runWaiting<PurchCountAction>(
    KIND_PURCH_COUNT,
    [&](PurchCountAction *a) {
      // Set before send(), so that even an immediate reply finds the place to write to.
      a->copyTo = count;
      return a->send(t, id);
    },
    nullptr);
}

// The request's result is a pointer to the count inside the action, so it must be read before the
// action is reaped. Unlike the list form, there is no result object to release.
IxStatus IxSession::getPurchCountAsync(const char *itemId, IxAsyncRequest *req)
{
  if (!given(itemId) || !req)
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  return runAsync<PurchCountAction>(KIND_PURCH_COUNT, req, [&](PurchCountAction *a) { return a->send(t, id); });
}

IxStatus IxSession::getPurchCounts(const char *const *itemIds, uint32_t count, IIxvane2ItemPurchases **out)
{
  // The set removes duplicate ids, so the result may hold fewer entries than the count passed in.
  IxStringSet ids;
  if (!collect(itemIds, count, ids) || !out)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  void *r = nullptr;
  return waitInto(IX_RUN_R(MultiPurchCountAction, KIND_MULTI_PURCH_COUNT, nullptr, &r, t, ids), r, out);
}

IxStatus IxSession::getPurchCountsAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req)
{
  IxStringSet ids;
  if (!collect(itemIds, count, ids) || !req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(MultiPurchCountAction, KIND_MULTI_PURCH_COUNT, req, nullptr, t, ids);
}

IxStatus IxSession::purchase(const char *itemId, uint32_t paymentMethod)
{
  // The null request makes IX_RUN_R take its waiting branch, so both forms share one body.
  return given(itemId) ? purchaseAsync(itemId, paymentMethod, nullptr) : IXS_WRONG;
}

IxStatus IxSession::purchaseAsync(const char *itemId, uint32_t paymentMethod, IxAsyncRequest *req)
{
  // Only the id is checked. A null request is accepted and makes this call wait, which purchase()
  // relies on; rejecting it here would break that form.
  if (!given(itemId))
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  return IX_RUN_R(PurchaseAction, KIND_PURCHASE, req, nullptr, t, id, paymentMethod);
}

// Waits by passing a null request on, as purchase() does.
IxStatus IxSession::activateCode(const char *code) { return given(code) ? activateCodeAsync(code, nullptr) : IXS_WRONG; }

IxStatus IxSession::activateCodeAsync(const char *code, IxAsyncRequest *req)
{
  if (!given(code))
    return IXS_WRONG;
  std::string c = code, t = field(&IxSession::token);
  return IX_RUN_R(ActivateAction, KIND_ACTIVATE, req, nullptr, t, c);
}

IxStatus IxSession::getItemInfo(const char *itemId, IIxvane2ItemInfo **out)
{
  if (!given(itemId) || !out)
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  // Receives the untyped result during the call, and waitInto() then passes it to the caller under
  // its interface.
  void *r = nullptr;
  return waitInto(IX_RUN_R(ItemInfoAction, KIND_ITEM_INFO, nullptr, &r, id, t), r, out);
}

IxStatus IxSession::getItemInfoAsync(const char *itemId, IxAsyncRequest *req)
{
  if (!given(itemId) || !req)
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  return IX_RUN_R(ItemInfoAction, KIND_ITEM_INFO, req, nullptr, id, t);
}

IxStatus IxSession::openItemPage(const char *itemId) { return given(itemId) ? openItemPageAsync(itemId, nullptr) : IXS_WRONG; }

IxStatus IxSession::openItemPageAsync(const char *itemId, IxAsyncRequest *req)
{
  // A null request is allowed, as in purchaseAsync(), because openItemPage() uses it to wait.
  if (!given(itemId))
    return IXS_WRONG;
  std::string id = itemId, t = field(&IxSession::token);
  return IX_RUN_R(OpenItemPageAction, KIND_OPEN_ITEM_PAGE, req, nullptr, id, t);
}

IxStatus IxSession::getItemsInfo(const char *const *itemIds, uint32_t count, IIxvane2ItemsInfo **out)
{
  IxStringSet ids;
  if (!collect(itemIds, count, ids) || !out)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  void *r = nullptr;
  return waitInto(IX_RUN_R(MultiItemInfoAction, KIND_MULTI_ITEM_INFO, nullptr, &r, ids, t), r, out);
}

IxStatus IxSession::getItemsInfoAsync(const char *const *itemIds, uint32_t count, IxAsyncRequest *req)
{
  IxStringSet ids;
  // Here a null request is an error: the waiting branch would be given no place for the result,
  // and the items would be released unread.
  if (!collect(itemIds, count, ids) || !req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(MultiItemInfoAction, KIND_MULTI_ITEM_INFO, req, nullptr, ids, t);
}

IxStatus IxSession::vantoroBuyGoldAsync(uint32_t amount, IxAsyncRequest *req)
{
  // An amount of 0 is refused before any request is made. A null request is refused too, so the
  // waiting form below starts the action itself and does not call this one.
  if (!amount || !req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(VantoroBuyGoldAction, KIND_GOLD, req, nullptr, t, amount);
}

IxStatus IxSession::vantoroBuyGold(uint32_t amount)
{
  if (!amount)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(VantoroBuyGoldAction, KIND_GOLD, nullptr, nullptr, t, amount);
}

IxStatus IxSession::getVantoroPaymentConfAsync(IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  return IX_RUN_R(VantoroPaymentConfAction, KIND_PAYMENT_CONF, req, nullptr);
}

IxStatus IxSession::getVantoroPaymentConf(float *value)
{
  if (!value)
    return IXS_WRONG;
  void *r = nullptr;
  IxStatus s = IX_RUN_R(VantoroPaymentConfAction, KIND_PAYMENT_CONF, nullptr, &r);
  // The float is copied out and r is not released, since it points at the session's field. On
  // failure the caller's variable keeps its value.
  if (s == IXS_OK && r)
    *value = *static_cast<float *>(r);
  return s;
}

// Tokens, addresses and tags

IxStatus IxSession::renewToken() { return renewTokenAsync(nullptr); }

IxStatus IxSession::renewTokenAsync(IxAsyncRequest *req)
{
  // The token is not checked for being empty, unlike the JWT in renewJwtAsync(); the service's
  // reply then decides the status.
  std::string t = field(&IxSession::token);
  return IX_RUN_R(RenewTokenAction, KIND_RENEW_TOKEN, req, nullptr, t);
}

IxStatus IxSession::renewJwt() { return renewJwtAsync(nullptr); }

IxStatus IxSession::renewJwtAsync(IxAsyncRequest *req)
{
  std::string j = field(&IxSession::jwt);
  // Without a JWT there is nothing to renew, so the call ends here without a request, in both the
  // waiting and the asynchronous form.
  if (j.empty())
    return IXS_NOTLOGGEDIN;
  return IX_RUN_R(RenewJwtAction, KIND_RENEW_JWT, req, nullptr, j);
}

IxStatus IxSession::getLoggedUrl(const char *url, IIxvane2String **out, const char *host)
{
  if (!given(url) || !out)
    return IXS_WRONG;
  // An empty host leaves the choice to LoggedUrlAction::result(), which turns to the target's own
  // host.
  std::string u = url, h = orEmpty(host), t = field(&IxSession::token);
  void *r = nullptr;
  return waitInto(IX_RUN_R(LoggedUrlAction, KIND_LOGGED_URL, nullptr, &r, t, u, h), r, out);
}

IxStatus IxSession::getLoggedUrl(const char *url, std::string &out, const char *host)
{
  // Stays null when the inner call fails early, for instance on an empty address; intoString()
  // then leaves the output text as it was.
  IIxvane2String *v = nullptr;
  return intoString(getLoggedUrl(url, &v, host), v, out);
}

IxStatus IxSession::getLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *host)
{
  if (!given(url) || !req)
    return IXS_WRONG;
  std::string u = url, h = orEmpty(host), t = field(&IxSession::token);
  return IX_RUN_R(LoggedUrlAction, KIND_LOGGED_URL, req, nullptr, t, u, h);
}

IxStatus IxSession::getSsoLoggedUrl(const char *url, IIxvane2String **out, const char *extra, const char *service)
{
  if (!given(url) || !out)
    return IXS_WRONG;
  // All four strings are passed even when some are empty, as their number selects the single
  // sign-on form of send().
  std::string u = url, e = orEmpty(extra), sv = orEmpty(service), t = field(&IxSession::token);
  void *r = nullptr;
  return waitInto(IX_RUN_R(LoggedUrlAction, KIND_SSO_LOGGED_URL, nullptr, &r, t, u, e, sv), r, out);
}

IxStatus IxSession::getSsoLoggedUrl(const char *url, std::string &out, const char *extra, const char *service)
{
  IIxvane2String *v = nullptr;
  return intoString(getSsoLoggedUrl(url, &v, extra, service), v, out);
}

IxStatus IxSession::getSsoLoggedUrlAsync(const char *url, IxAsyncRequest *req, const char *extra, const char *service)
{
  if (!given(url) || !req)
    return IXS_WRONG;
  std::string u = url, e = orEmpty(extra), sv = orEmpty(service), t = field(&IxSession::token);
  return IX_RUN_R(LoggedUrlAction, KIND_SSO_LOGGED_URL, req, nullptr, t, u, e, sv);
}

IxStatus IxSession::getQuellanLoggedUrl(const char *url, IIxvane2String **out)
{
  if (!given(url) || !out)
    return IXS_WRONG;
  std::string u = url, l = field(&IxSession::loginName);
  uint64_t k;
  {
    // The block ends the lock before the action runs, so it is not held while the caller waits.
    IxMutexLock lk(sessionLock);
    k = kelsorId;
  }
  void *r = nullptr;
  return waitInto(IX_RUN_R(QuellanLoggedUrlAction, KIND_QUELLAN_URL, nullptr, &r, l, k, u), r, out);
}

IxStatus IxSession::getQuellanLoggedUrl(const char *url, std::string &out)
{
  IIxvane2String *v = nullptr;
  return intoString(getQuellanLoggedUrl(url, &v), v, out);
}

IxStatus IxSession::getQuellanLoggedUrlAsync(const char *url, IxAsyncRequest *req)
{
  if (!given(url) || !req)
    return IXS_WRONG;
  std::string u = url, l = field(&IxSession::loginName);
  uint64_t k;
  {
    IxMutexLock lk(sessionLock);
    k = kelsorId;
  }
  // The address is already finished when this call returns, as the action needs no request, but
  // the result still reaches the caller through req.
  return IX_RUN_R(QuellanLoggedUrlAction, KIND_QUELLAN_URL, req, nullptr, l, k, u);
}

IxStatus IxSession::getSsoShortToken(IIxvane2String **out)
{
  if (!out)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  void *r = nullptr;
  // The issuer decides which service is asked; getStoken() runs the same action with OWN_SITE and
  // its own kind.
  return waitInto(IX_RUN_R(ShortTokenAction, KIND_SSO_SHORT_TOKEN, nullptr, &r, t, ShortTokenAction::SSO), r, out);
}

IxStatus IxSession::getSsoShortToken(std::string &out)
{
  IIxvane2String *v = nullptr;
  return intoString(getSsoShortToken(&v), v, out);
}

IxStatus IxSession::getSsoShortTokenAsync(IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(ShortTokenAction, KIND_SSO_SHORT_TOKEN, req, nullptr, t, ShortTokenAction::SSO);
}

IxStatus IxSession::getStoken(IIxvane2String **out)
{
  if (!out)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  void *r = nullptr;
  return waitInto(IX_RUN_R(ShortTokenAction, KIND_GET_STOKEN, nullptr, &r, t, ShortTokenAction::OWN_SITE), r, out);
}

IxStatus IxSession::getStoken(std::string &out)
{
  IIxvane2String *v = nullptr;
  return intoString(getStoken(&v), v, out);
}

IxStatus IxSession::getStokenAsync(IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(ShortTokenAction, KIND_GET_STOKEN, req, nullptr, t, ShortTokenAction::OWN_SITE);
}

// A single tag is passed on as a list of one, so both forms share the checks and the field
// numbering.
IxStatus IxSession::tagUser(const char *tag) { return given(tag) ? tagUser(&tag, 1) : IXS_WRONG; }

IxStatus IxSession::tagUserAsync(const char *tag, IxAsyncRequest *req)
{
  // The tag is checked here, and the null request is caught by the list form.
  return given(tag) ? tagUserAsync(&tag, 1, req) : IXS_WRONG;
}

IxStatus IxSession::tagUser(const char *const *tagList, uint32_t count)
{
  IxStringSet set;
  if (!collect(tagList, count, set))
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(TagUserAction, KIND_TAG, nullptr, nullptr, t, set);
}

IxStatus IxSession::tagUserAsync(const char *const *tagList, uint32_t count, IxAsyncRequest *req)
{
  IxStringSet set;
  if (!collect(tagList, count, set) || !req)
    return IXS_WRONG;
  std::string t = field(&IxSession::token);
  return IX_RUN_R(TagUserAction, KIND_TAG, req, nullptr, t, set);
}

IxStatus IxSession::getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IIxvane2String **out)
{
  if (!out)
    return IXS_WRONG;
  // A null ticket becomes an empty code whatever length was given, and the request is still sent.
  // Otherwise exactly ticketLength bytes are taken, with no stop at a zero byte.
  std::string t = field(&IxSession::token), code(ticket ? (const char *)ticket : "", ticket ? ticketLength : 0);
  void *r = nullptr;
  return waitInto(IX_RUN_R(SteamLinkTokenAction, KIND_STEAM_LINK, nullptr, &r, t, code, steamAppId), r, out);
}

IxStatus IxSession::getSteamLinkToken(const void *ticket, uint32_t ticketLength, int32_t steamAppId, std::string &out)
{
  IIxvane2String *v = nullptr;
  return intoString(getSteamLinkToken(ticket, ticketLength, steamAppId, &v), v, out);
}

IxStatus IxSession::getSteamLinkTokenAsync(const void *ticket, uint32_t ticketLength, int32_t steamAppId, IxAsyncRequest *req)
{
  if (!req)
    return IXS_WRONG;
  // The ticket is copied before the action starts, so the action works on this copy and not on the
  // caller's buffer.
  std::string t = field(&IxSession::token), code(ticket ? (const char *)ticket : "", ticket ? ticketLength : 0);
  return IX_RUN_R(SteamLinkTokenAction, KIND_STEAM_LINK, req, nullptr, t, code, steamAppId);
}
