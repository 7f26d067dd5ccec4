#pragma once
// The client library's HTTP client: one process-wide context, requests that run on a
// thread of their own and report through IHttpCallback, and a synchronous family.
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct curl_slist;

class IHttpCallback
{
public:
  virtual bool onStart(const std::string &url) = 0;
  virtual void onData(const std::string &url, const IxBytes &body) = 0;
  virtual void onError(const std::string &url, int32_t code) = 0;
  virtual void onFinish(const std::string &url) = 0;
  virtual void onProgress(const std::string &url, int32_t percent) = 0;
  virtual bool onHeaders(const std::string &url, const IxStringMap &headers) = 0;

  // Beyond the six operations above; the defaults keep their contract for callbacks that
  // do not override them.
  // Called in place of onData with the body handed over, so a receiver that keeps the
  // body takes it without a copy.
  virtual void onDataMove(const std::string &url, IxBytes &&body) { onData(url, body); }
  // A callback that answers true (asked once, before the transfer) gets the body of a
  // status-200 reply as it arrives, through onBodyPart, and the body is not kept in memory:
  // onData then gets an empty body. A part refused with false stops the transfer (code 23).
  virtual bool streamsBody() { return false; }
  virtual bool onBodyPart(const std::string &url, const uint8_t *data, size_t size) { return true; }
  // With streamsBody, the Content-Length of a status-200 reply, before its body; false stops the transfer
  // (code 23).
  virtual bool onBodyLength(const std::string &url, uint64_t declared) { return true; }
  // Asked once, before the transfer: the most bytes a status-200 body kept in memory may have (0: no
  // bound). A body that declares or reaches more ends the transfer with code 63 and a sentence naming
  // the URL.
  virtual uint64_t bodyLimit(const std::string &url) { return 0; }
  // Called in place of onError with a sentence that names the failure: the HTTP status of a
  // reply, a redirect loop, the host and the TLS library's reason for a refused certificate.
  // The default passes the code on alone.
  virtual void onErrorText(const std::string &url, int32_t code, const std::string &text) { onError(url, code); }

protected:
  ~IHttpCallback() = default;
};

struct IxFormPart
{
  std::string fileName; // empty: a plain form field
  IxBytes content;
  IxFormPart &loadFile(const std::string &path);
};
using IxFormParts = std::map<std::string, IxFormPart>;

class IxHttp
{
public:
  enum Method : int32_t
  {
    POST = 0,
    GET = 1,
    HEAD = 2
  };

  // Redirects one transfer follows; one more ends it with code 47 and a text naming the loop.
  static constexpr long MAX_REDIRECTS = 10;
  // The low-speed rule: a transfer below LOW_SPEED_LIMIT_BPS bytes per second for the request's
  // low-speed time (LOW_SPEED_TIME_S seconds unless the caller gives one) is ended as stalled.
  static constexpr long LOW_SPEED_LIMIT_BPS = 64;
  static constexpr int32_t LOW_SPEED_TIME_S = 10;
  // The body of a reply with another status than 200 is kept for the log only: past this much the
  // transfer ends, still a failure of that status.
  static constexpr uint64_t ERROR_BODY_MAX_BYTES = 64 * 1024;
  // The sentence onErrorText gets for a failed transfer (curl code, curl's own error text) and for
  // a reply with a status other than 200 (code 22, the status).
  static std::string transferErrorText(const std::string &url, int32_t code, const std::string &detail);
  static std::string statusErrorText(const std::string &url, long status);

  class HttpReq
  {
  public:
    HttpReq(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
      const IxFormParts &parts, const IxBytes &body, IHttpCallback *cb, int32_t connectTimeout, int32_t requestTimeout,
      int32_t lowSpeedTime = LOW_SPEED_TIME_S);
    virtual bool isStopped() { return false; }
    void perform();

    int32_t method;
    std::string url;
    IxStringMap fields;
    IxStringMap headers;
    IxFormParts parts;
    IxBytes body;
    IxBytes clientCert;
    IxBytes clientKey;
    std::string keyPassword;
    std::string connectTo; // "HOST[:PORT]" to connect to in place of the URL's; the URL keeps SNI, Host and checks
    IHttpCallback *callback;
    IxBytes replyBody;
    IxBytes replyHeaders;
    int32_t connectTimeout;
    int32_t requestTimeout;
    int32_t lowSpeedTime;

  protected:
    ~HttpReq() = default;

  private:
    // The outcome of a transfer to the log and the callback: the reply (RC 0, the HTTP status) or a failure
    // of the local transport (curl's code RC).
    void report(int32_t rc, int32_t status, const std::string &ip, double seconds, bool streamed, size_t bytes,
      const char *ctype);
  };

  class HttpReqAsync : public HttpReq, public IxBetterThread
  {
  public:
    HttpReqAsync(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
      const IxFormParts &parts, const IxBytes &body, IHttpCallback *cb, int32_t connectTimeout, int32_t requestTimeout,
      int32_t lowSpeedTime = LOW_SPEED_TIME_S);
    bool isStopped() override { return stopEvent.isSet(); }
    ~HttpReqAsync() override;
    void run() override;
  };

  // A plain record run on the caller's thread.
  class HttpReqSync : public HttpReq
  {
  public:
    using HttpReq::HttpReq;
    ~HttpReqSync() = default;
  };

  typedef HttpReqAsync *Handle;

  // Context
  static IxHttp &instance();
  static void destroyInstance();
  static void globalInit(IxHttp &ctx);
  static void globalCleanup(IxHttp &ctx);
  static void cancelAll(IxHttp &ctx);
  static void setUserAgentSuffix(IxHttp &ctx, const std::string &suffix);

  // Settings, read by transfers as they start (guarded by settingsLock).
  void setConnectTimeout(int32_t s);
  void setRequestTimeout(int32_t s);
  void setVerbose(bool v);
  void setCaBundle(const std::string &host, const std::string &path);
  void setDnsServers(const std::set<std::string> &servers);
  int32_t getConnectTimeout();
  int32_t getRequestTimeout();

  bool ready = false;
  IxThreadGroup requests;
  int32_t connectTimeout = 15;
  int32_t requestTimeout = 0;
  bool verbose = false;
  IxStringMap caBundles;
  std::set<std::string> dnsServers;
  std::string userAgentSuffix;
  std::recursive_mutex settingsLock;

  struct Settings
  {
    bool verbose;
    IxStringMap caBundles;
    std::set<std::string> dnsServers;
    std::string userAgentSuffix;
  };
  Settings snapshot();

  // Starting forms
  static Handle postAsync(const std::string &url, IHttpCallback *cb);
  static Handle postFormAsync(const std::string &url, const IxStringMap &fields, IHttpCallback *cb);
  static Handle postMultipartAsync(const std::string &url, const IxFormParts &parts, IHttpCallback *cb);
  static Handle postBodyAsync(const std::string &url, const IxBytes &body, IHttpCallback *cb);
  static Handle postFormHeadersAsync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    IHttpCallback *cb);
  static Handle postMultipartHeadersAsync(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
    IHttpCallback *cb);
  static Handle postBodyHeadersAsync(const std::string &url, const IxBytes &body, const IxStringMap &headers, IHttpCallback *cb);
  static Handle postFormTimeoutAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
    IHttpCallback *cb);
  static Handle postMultipartTimeoutAsync(const std::string &url, const IxFormParts &parts, int32_t connect, int32_t total,
    IHttpCallback *cb);
  static Handle getAsync(const std::string &url, IHttpCallback *cb);
  static Handle getFormAsync(const std::string &url, const IxStringMap &fields, IHttpCallback *cb);
  static Handle getFormHeadersAsync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    IHttpCallback *cb);
  static Handle getTimeoutAsync(const std::string &url, int32_t total, IHttpCallback *cb);
  static Handle getFormTimeoutAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
    IHttpCallback *cb);
  static Handle getFormLowSpeedAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
    int32_t lowSpeed, IHttpCallback *cb);

  // Made, not started
  static Handle makePost(const std::string &url, IHttpCallback *cb);
  static Handle makePostForm(const std::string &url, const IxStringMap &fields, IHttpCallback *cb);
  static Handle makePostMultipart(const std::string &url, const IxFormParts &parts, IHttpCallback *cb);
  static Handle makePostBody(const std::string &url, const IxBytes &body, IHttpCallback *cb);
  static Handle makePostFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    IHttpCallback *cb);
  static Handle makePostMultipartHeaders(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
    IHttpCallback *cb);
  static Handle makePostBodyHeaders(const std::string &url, const IxBytes &body, const IxStringMap &headers, IHttpCallback *cb);
  static Handle makeGet(const std::string &url, IHttpCallback *cb);
  static Handle makeGetForm(const std::string &url, const IxStringMap &fields, IHttpCallback *cb);
  static Handle makeGetFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    IHttpCallback *cb);

  // Handle operations
  static bool start(Handle h);
  static bool setClientCert(Handle h, const IxBytes &bytes);
  static bool setClientKey(Handle h, const IxBytes &bytes);
  static bool setKeyPassword(Handle h, const std::string &password);
  // Connects to ADDRESS ("HOST" or "HOST:PORT", IPv6 in brackets) instead of the URL's host; TLS name
  // check, SNI and the Host header stay the URL's. Only before the request starts.
  static bool setConnectTo(Handle h, const std::string &address);
  static bool cancel(Handle h);
  static bool wait(Handle h, int32_t ms);
  // Frees a request that was made but never started.
  static void discard(Handle h);

  // In place of the network, for tests and fuzz targets that drive the handling of replies: while a
  // local transport is set, it answers every request on the thread that starts it. An asynchronous
  // request then runs to its end, callbacks and all, before its factory (or start) returns, and the
  // handle returned names no request any more: it may be kept and compared, never used.
  struct LocalReply
  {
    int32_t transportCode = 0; // the transfer fails with this (curl's codes) unless 0
    int32_t status = 200;
    std::string headers; // "Name: value" lines, CRLF after each
    IxBytes body;
  };
  using LocalTransport = std::function<LocalReply(const HttpReq &request)>;
  // An empty function sends requests to the network again.
  static void setLocalTransport(LocalTransport transport);

  // Bodies
  static IxBytes formBody(const IxStringMap &fields);
  static IxBytes urlEncode(const std::string &s);
  static void multipartBody(const IxFormParts &parts, IxBytes &body, std::string &boundary);
  static bool hasHeader(const IxStringMap &headers, const std::string &name);
  // The raw header lines of a reply ("Name: value" at CRLF breaks) as a map, names and values trimmed.
  static IxStringMap parseReplyHeaders(const IxBytes &raw);
  static void removeHeader(IxStringMap &headers, const std::string &name);
  static void logBody(const void *body, int32_t len, const char *contentType);
  static std::string md5Hex(const void *data, size_t size); // lower-case hex
  static void addArrayField(IxStringMap &fields, const std::string &name, const IxStringSet &list);

  // DNS
  static curl_slist *preResolve(const std::set<std::string> &urls, const std::set<std::string> &servers);

  // Synchronous family
  static bool postSync(const std::string &url, IxBytes &out);
  static bool postSync(const std::string &url, std::string &out);
  static bool postFormSync(const std::string &url, const IxStringMap &fields, IxBytes &out);
  static bool postFormSync(const std::string &url, const IxStringMap &fields, IxBytes &out, int32_t &status);
  static bool postFormSync(const std::string &url, const IxStringMap &fields, std::string &out);
  static bool postMultipartSync(const std::string &url, const IxFormParts &parts, IxBytes &out);
  static bool postMultipartSync(const std::string &url, const IxFormParts &parts, IxBytes &out, int32_t &status);
  static bool postMultipartSync(const std::string &url, const IxFormParts &parts, std::string &out);
  static bool postBodySync(const std::string &url, const IxBytes &body, IxBytes &out);
  static bool postBodySync(const std::string &url, const IxBytes &body, std::string &out);
  static bool postFormHeadersSync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers, IxBytes &out);
  static bool postFormHeadersSync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    std::string &out);
  static bool postMultipartHeadersSync(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
    IxBytes &out);
  static bool postMultipartHeadersSync(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
    std::string &out);
  static bool postBodyHeadersSync(const std::string &url, const IxBytes &body, const IxStringMap &headers, IxBytes &out);
  static bool postBodyHeadersSync(const std::string &url, const IxBytes &body, const IxStringMap &headers, std::string &out);
  static bool postFormTimeoutSync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
    IxBytes &out);
  static bool postFormTimeoutSync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total, IxBytes &out,
    int32_t &status);
  static bool getSync(const std::string &url, IxBytes &out);
  static bool getSync(const std::string &url, IxBytes &out, int32_t &status);
  static bool getSync(const std::string &url, std::string &out);
  static bool getFormSync(const std::string &url, const IxStringMap &fields, IxBytes &out);
  static bool getFormSync(const std::string &url, const IxStringMap &fields, IxBytes &out, int32_t &status);
  static bool getFormSync(const std::string &url, const IxStringMap &fields, std::string &out);
  static bool getFormTimeoutSync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total, IxBytes &out,
    int32_t &status);

  IxHttp();
  ~IxHttp();

private:
  static std::shared_ptr<const LocalTransport> currentLocalTransport();
  std::mutex groupLock; // guards every add and membership check on requests
  static Handle make(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
    const IxFormParts &parts, const IxBytes &body, IHttpCallback *cb, int32_t connect, int32_t total, int32_t lowSpeed);
  static Handle launch(Handle h);
  bool isMember(Handle h);
  template <typename F>
  static bool setWhileIdle(Handle h, F &&apply);
};

class IxHttpSimpleCb : public IHttpCallback
{
public:
  explicit IxHttpSimpleCb(IxBytes *out) : out(out) {}
  bool onStart(const std::string &) override
  {
    done.reset();
    return true;
  }
  void onData(const std::string &, const IxBytes &b) override
  {
    if (out)
      *out = b;
    success = true;
  }
  void onDataMove(const std::string &, IxBytes &&b) override
  {
    if (out)
      *out = std::move(b);
    success = true;
  }
  void onError(const std::string &, int32_t code) override
  {
    error = code;
    success = false;
  }
  void onErrorText(const std::string &url, int32_t code, const std::string &text) override
  {
    errorText = text;
    onError(url, code);
  }
  void onFinish(const std::string &) override { done.set(); }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }

  bool success = false;
  IxBytes *out;
  int32_t error = 0;
  std::string errorText;
  IxEvent done;
};

class IxHttpSimpleCbString : public IHttpCallback
{
public:
  explicit IxHttpSimpleCbString(std::string *out) : out(out) {}
  bool onStart(const std::string &) override
  {
    done.reset();
    return true;
  }
  void onData(const std::string &, const IxBytes &b) override
  {
    if (out)
      out->assign((const char *)b.data(), b.size()); // the iterator form builds a temporary copy first
    success = true;
  }
  void onDataMove(const std::string &, IxBytes &&b) override
  {
    // A string cannot adopt the vector's buffer; the body goes as soon as it is copied.
    IxBytes body(std::move(b));
    if (out)
      out->assign((const char *)body.data(), body.size());
    success = true;
  }
  void onError(const std::string &, int32_t) override { success = false; }
  void onFinish(const std::string &) override { done.set(); }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }

  bool success = false;
  std::string *out;
  IxEvent done;
};
