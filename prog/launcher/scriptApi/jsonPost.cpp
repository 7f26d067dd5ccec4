// The news fetch and the JSON posts of the scripts. A waitable post sets its event when it ends: the
// script shutdown waits for those events.
#include "launcher/scriptApi/jsonPost.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixSync.h"
#include "launcher/base/caBundle.h"
#include "launcher/scriptApi/httpCallCb.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/scriptApi/scriptLoading.h"
#include "launcher/base/launcherContext.h"

namespace
{
// Adds an event to HttpCallCb for posts the script shutdown waits for. EVENT is borrowed:
// launcher().script.waitableEvents owns it and must keep it until the finish.
class HttpCallWaitableCb : public HttpCallCb
{
public:
  HttpCallWaitableCb(const LorrowObject &cb, IxEvent *event) : HttpCallCb(cb), event(event) {}
  void onFinish(const std::string &url) override
  {
    // Set before the base call, because the base deletes this object and the member could no
    // longer be read.
    event->set();
    HttpCallCb::onFinish(url);
  }

private:
  IxEvent *event;
};

// Used when the script gave no closure: the reply body is dropped, a failure only reaches the log,
// and the object frees itself at the finish.
class HttpEasyCb : public IHttpCallback
{
public:
  virtual ~HttpEasyCb() = default;
  bool onStart(const std::string &) override { return !launcher().script.shutdownEvent.isSet(); }
  void onData(const std::string &, const IxBytes &) override {}
  void onError(const std::string &url, int32_t code) override { logRequestFailure(url, code); }
  void onFinish(const std::string &) override { delete this; }
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }
};

class HttpEasyWaitableCb : public HttpEasyCb
{
public:
  explicit HttpEasyWaitableCb(IxEvent *event) : event(event) {}
  void onFinish(const std::string &url) override
  {
    event->set();
    HttpEasyCb::onFinish(url);
  }

private:
  IxEvent *event;
};

// Matches a closure written in script; null, a table or a native function counts as no callback,
// and the post still goes out.
bool isClosure(const LorrowObject &o) { return o.GetType() == OT_CLOSURE; }
} // namespace

void getGameNews(const char *url, const LorrowObject &callback)
{
  if (!url || callback.IsNull())
    return;
  registerCaBundleForUrl(url);
  IxHttp::getAsync(url, new HttpCallCb(callback));
}

bool httpDoPostJson(const char *url, const LorrowObject &data, const LorrowObject &callback, bool async)
{
  if (!url || !*url)
    return false;
  std::string body;
  // Data that cannot be turned into JSON ends the call before an event or callback object exists.
  if (!jsonPostBody(data, body))
    return false;
  IxStringMap headers;
  headers["Content-Type"] = "application/json";
  IHttpCallback *cb;
  if (async)
    cb = isClosure(callback) ? (IHttpCallback *)new HttpCallCb(callback) : new HttpEasyCb;
  else
  {
    IxEvent *event;
    {
      IxMutexLock l(launcher().script.waitableEventsLock);
      debug("Created waitable event #%u for %s", unsigned(launcher().script.waitableEvents.size()), "JSON sender");
      // Each event has its own heap block, so the raw pointer stays good when another post makes
      // the vector grow. The number logged above is the size before this push: #0 for an empty
      // list.
      launcher().script.waitableEvents.push_back(std::make_unique<IxEvent>());
      event = launcher().script.waitableEvents.back().get();
    }
    cb = isClosure(callback) ? (IHttpCallback *)new HttpCallWaitableCb(callback, event) : new HttpEasyWaitableCb(event);
  }
  // True means only that the request was made; its outcome comes later, also for
  // httpPostJsonSync().
  return IxHttp::postBodyHeadersAsync(url, IxBytes(body.begin(), body.end()), headers, cb) != nullptr;
}

bool httpPostJson(const char *url, const LorrowObject &data, const LorrowObject &callback)
{
  return httpDoPostJson(url, data, callback, true);
}

bool httpPostJsonSync(const char *url, const LorrowObject &data, const LorrowObject &callback)
{
  return httpDoPostJson(url, data, callback, false);
}
