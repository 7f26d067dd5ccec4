// The process-wide HTTP context: its settings, the group of running requests and the asynchronous calls.
// Requests are stopped under the group lock but waited for without it, so a callback may start another.
#include "ixvane/http/ixHttp.h"

#include <chrono>
#include <cstdlib>
#include <curl/curl.h>

namespace
{
// The mutex is allocated once and never freed, so exit handlers and static destructors can still
// lock it.
std::mutex &instanceLock()
{
  static std::mutex *m = new std::mutex;
  return *m;
}
// Set only after globalInit has run, so a thread that reads it without the lock never sees a
// half-made context.
std::atomic<IxHttp *> theContext{nullptr};

struct ExitHandler
{
  // Registered while statics are being initialised. Exit handlers and static destructors run in
  // reverse order, so statics built later than this one are already gone when the context is
  // destroyed.
  ExitHandler()
  {
    atexit([] { IxHttp::destroyInstance(); });
  }
} exitHandler;
} // namespace

IxHttp::IxHttp() : requests(0) {}

IxHttp::~IxHttp() { cancelAll(*this); }

// The usual call costs one atomic load; only a call that finds no context takes the lock. After
// destroyInstance the next call builds a new context with default settings.
IxHttp &IxHttp::instance()
{
  IxHttp *c = theContext.load();
  if (c)
    return *c;
  std::lock_guard<std::mutex> l(instanceLock());
  // Another thread may have created the context while this one waited for the lock.
  c = theContext.load();
  if (!c)
  {
    c = new IxHttp;
    globalInit(*c);
    theContext = c;
  }
  return *c;
}

void IxHttp::destroyInstance()
{
  std::lock_guard<std::mutex> l(instanceLock());
  IxHttp *c = theContext.load();
  if (!c)
    return;
  // theContext stays set during the clean-up: a callback of a stopping request that calls
  // instance() then gets the context without instanceLock, which is held here. Were it cleared
  // first, the callback would wait for the lock and the clean-up for the callback.
  globalCleanup(*c);
  theContext = nullptr;
  delete c;
}

void IxHttp::globalInit(IxHttp &ctx) { ctx.ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }

void IxHttp::globalCleanup(IxHttp &ctx)
{
  // Makes a second call harmless and keeps curl_global_cleanup paired with a successful
  // curl_global_init.
  if (!ctx.ready)
    return;
  // Running requests use libcurl, so they have to end before its global state goes.
  cancelAll(ctx);
  curl_global_cleanup();
  ctx.ready = false;
}

// Blocks until the group is empty, with no time limit. It must not be called from a callback of a
// running request, which would then wait for its own end.
void IxHttp::cancelAll(IxHttp &ctx)
{
  // Members are stopped and reaped under the group lock, but waited for without it, so a
  // callback that starts a further request cannot block; such a request is stopped too.
  for (;;)
  {
    {
      std::lock_guard<std::mutex> l(ctx.groupLock);
      ctx.requests.reap();
      std::vector<IxBetterThread *> live = ctx.requests.members();
      if (live.empty())
        return;
      // Done again in every round, which is how requests added since the last one get their stop
      // as well.
      for (auto *t : live)
        t->stopEvent.set();
    }
    IxSys::sleepMs(5);
  }
}

void IxHttp::setUserAgentSuffix(IxHttp &ctx, const std::string &suffix)
{
  std::lock_guard<std::recursive_mutex> l(ctx.settingsLock);
  ctx.userAgentSuffix = suffix;
}

// The two time-outs are read when a request is made, so a change leaves requests that already
// exist as they are.
void IxHttp::setConnectTimeout(int32_t s)
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  connectTimeout = s;
}
void IxHttp::setRequestTimeout(int32_t s)
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  requestTimeout = s;
}
void IxHttp::setVerbose(bool v)
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  verbose = v;
}
void IxHttp::setCaBundle(const std::string &host, const std::string &path)
{
  // An empty path is kept: it gives the host the default trust instead of the "*" entry.
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  caBundles[host] = path;
}
void IxHttp::setDnsServers(const std::set<std::string> &servers)
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  dnsServers = servers;
}
int32_t IxHttp::getConnectTimeout()
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  return connectTimeout;
}
int32_t IxHttp::getRequestTimeout()
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  return requestTimeout;
}

// Copies the four settings under one lock, so they belong together and the caller can use them
// without holding it. The time-outs are not among them; a request carries its own.
IxHttp::Settings IxHttp::snapshot()
{
  std::lock_guard<std::recursive_mutex> l(settingsLock);
  return Settings{verbose, caBundles, dnsServers, userAgentSuffix};
}

// Requests

IxHttp::HttpReq::HttpReq(int32_t m, const std::string &u, const IxStringMap &f, const IxStringMap &h, const IxFormParts &p,
  const IxBytes &b, IHttpCallback *cb, int32_t ct, int32_t rt, int32_t ls) :
  method(m),
  url(u), fields(f), headers(h), parts(p), body(b), callback(cb), connectTimeout(ct), requestTimeout(rt), lowSpeedTime(ls)
{}

IxHttp::HttpReqAsync::HttpReqAsync(int32_t m, const std::string &u, const IxStringMap &f, const IxStringMap &h,
  const IxFormParts &p, const IxBytes &b, IHttpCallback *cb, int32_t ct, int32_t rt, int32_t ls) :
  HttpReq(m, u, f, h, p, b, cb, ct, rt, ls),
  IxBetterThread(u)
{}

// The thread has to end here, before the bases are destroyed: run() still uses callback, url and
// the other request members.
IxHttp::HttpReqAsync::~HttpReqAsync() { stopAndJoin(); }

// onFinish is called even when onStart declines and perform() is skipped, so a callback can rely
// on it to release what it set up.
void IxHttp::HttpReqAsync::run()
{
  if (callback)
  {
    if (callback->onStart(url))
      perform();
    callback->onFinish(url);
  }
  else
    perform();
}

// The caller owns the new request until launch() or start() takes it over; one that is never
// started is freed with discard().
IxHttp::Handle IxHttp::make(int32_t method, const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  const IxFormParts &parts, const IxBytes &body, IHttpCallback *cb, int32_t connect, int32_t total, int32_t lowSpeed)
{
  return new HttpReqAsync(method, url, fields, headers, parts, body, cb, connect, total, lowSpeed);
}

namespace
{
std::mutex localLock;
std::shared_ptr<const IxHttp::LocalTransport> localTransport; // guarded by localLock
// Lets the common case, no local transport, be decided without taking localLock.
std::atomic<bool> localSet{false};

// A request of the local transport runs here and now; its handle is spent.
void runHere(IxHttp::Handle h)
{
  h->run();
  delete h;
}
} // namespace

// An empty function switches the local transport off. Replacing the pointer leaves the old
// function alive for requests that still hold a copy of it.
void IxHttp::setLocalTransport(LocalTransport transport)
{
  std::lock_guard<std::mutex> l(localLock);
  localTransport = transport ? std::make_shared<const LocalTransport>(std::move(transport)) : nullptr;
  localSet = localTransport != nullptr;
}

std::shared_ptr<const IxHttp::LocalTransport> IxHttp::currentLocalTransport()
{
  if (!localSet)
    return nullptr;
  std::lock_guard<std::mutex> l(localLock);
  // May be null although localSet was true a moment ago, as the transport can be cleared in
  // between; callers have to check.
  return localTransport;
}

// With a local transport the request runs on the calling thread, and its callbacks have finished
// before this returns; the handle must not be dereferenced afterwards. Otherwise the request joins
// the group under its lock and the call returns at once.
IxHttp::Handle IxHttp::launch(Handle h)
{
  if (localSet)
  {
    runHere(h);
    return h;
  }
  IxHttp &ctx = instance();
  std::lock_guard<std::mutex> l(ctx.groupLock);
  ctx.requests.add(h);
  return h;
}

// Compares pointers without touching the request. The cast matters because a request has two bases
// and the group holds the IxBetterThread one. Callers hold groupLock.
bool IxHttp::isMember(Handle h) { return requests.contains(static_cast<IxBetterThread *>(h)); }

static const IxStringMap noMap;
static const IxFormParts noParts;
static const IxBytes noBytes;

// Both go through instance(), so making a request with default time-outs also creates the context
// if there is none.
#define CTX_CT (IxHttp::instance().getConnectTimeout())
#define CTX_RT (IxHttp::instance().getRequestTimeout())

IxHttp::Handle IxHttp::postAsync(const std::string &url, IHttpCallback *cb)
{
  return launch(make(POST, url, noMap, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postFormAsync(const std::string &url, const IxStringMap &fields, IHttpCallback *cb)
{
  return launch(make(POST, url, fields, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postMultipartAsync(const std::string &url, const IxFormParts &parts, IHttpCallback *cb)
{
  return launch(make(POST, url, noMap, noMap, parts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postBodyAsync(const std::string &url, const IxBytes &body, IHttpCallback *cb)
{
  return launch(make(POST, url, noMap, noMap, noParts, body, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postFormHeadersAsync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return launch(make(POST, url, fields, headers, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postMultipartHeadersAsync(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return launch(make(POST, url, noMap, headers, parts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postBodyHeadersAsync(const std::string &url, const IxBytes &body, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return launch(make(POST, url, noMap, headers, noParts, body, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
// A time-out of 0 means the context's value: connect 0 and total 30 give the configured connect
// time-out and a total of 30. The other calls that take both values do the same.
IxHttp::Handle IxHttp::postFormTimeoutAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
  IHttpCallback *cb)
{
  return launch(
    make(POST, url, fields, noMap, noParts, noBytes, cb, connect ? connect : CTX_CT, total ? total : CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::postMultipartTimeoutAsync(const std::string &url, const IxFormParts &parts, int32_t connect, int32_t total,
  IHttpCallback *cb)
{
  return launch(
    make(POST, url, noMap, noMap, parts, noBytes, cb, connect ? connect : CTX_CT, total ? total : CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::getAsync(const std::string &url, IHttpCallback *cb)
{
  return launch(make(GET, url, noMap, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::getFormAsync(const std::string &url, const IxStringMap &fields, IHttpCallback *cb)
{
  return launch(make(GET, url, fields, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::getFormHeadersAsync(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return launch(make(GET, url, fields, headers, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S));
}
// total is passed on as given, 0 included; only the connect time-out comes from the context.
IxHttp::Handle IxHttp::getTimeoutAsync(const std::string &url, int32_t total, IHttpCallback *cb)
{
  return launch(make(GET, url, noMap, noMap, noParts, noBytes, cb, CTX_CT, total, LOW_SPEED_TIME_S));
}
IxHttp::Handle IxHttp::getFormTimeoutAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
  IHttpCallback *cb)
{
  return launch(
    make(GET, url, fields, noMap, noParts, noBytes, cb, connect ? connect : CTX_CT, total ? total : CTX_RT, LOW_SPEED_TIME_S));
}
// Here lowSpeed follows the same rule: 0 selects LOW_SPEED_TIME_S.
IxHttp::Handle IxHttp::getFormLowSpeedAsync(const std::string &url, const IxStringMap &fields, int32_t connect, int32_t total,
  int32_t lowSpeed, IHttpCallback *cb)
{
  return launch(make(GET, url, fields, noMap, noParts, noBytes, cb, connect ? connect : CTX_CT, total ? total : CTX_RT,
    lowSpeed ? lowSpeed : LOW_SPEED_TIME_S));
}

// The make calls mirror the asynchronous ones but stop short of launch(). That leaves time to set
// certificate, key, password or address before start().
IxHttp::Handle IxHttp::makePost(const std::string &url, IHttpCallback *cb)
{
  return make(POST, url, noMap, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostForm(const std::string &url, const IxStringMap &fields, IHttpCallback *cb)
{
  return make(POST, url, fields, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostMultipart(const std::string &url, const IxFormParts &parts, IHttpCallback *cb)
{
  return make(POST, url, noMap, noMap, parts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostBody(const std::string &url, const IxBytes &body, IHttpCallback *cb)
{
  return make(POST, url, noMap, noMap, noParts, body, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return make(POST, url, fields, headers, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostMultipartHeaders(const std::string &url, const IxFormParts &parts, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return make(POST, url, noMap, headers, parts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makePostBodyHeaders(const std::string &url, const IxBytes &body, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return make(POST, url, noMap, headers, noParts, body, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makeGet(const std::string &url, IHttpCallback *cb)
{
  return make(GET, url, noMap, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makeGetForm(const std::string &url, const IxStringMap &fields, IHttpCallback *cb)
{
  return make(GET, url, fields, noMap, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}
IxHttp::Handle IxHttp::makeGetFormHeaders(const std::string &url, const IxStringMap &fields, const IxStringMap &headers,
  IHttpCallback *cb)
{
  return make(GET, url, fields, headers, noParts, noBytes, cb, CTX_CT, CTX_RT, LOW_SPEED_TIME_S);
}

// On true the handle has passed to the group or, with a local transport, has already run and been
// deleted. On false for a running request nothing changes.
bool IxHttp::start(Handle h)
{
  if (!h)
    return false;
  if (localSet)
  {
    runHere(h); // its callbacks may start requests
    return true;
  }
  IxHttp &ctx = instance();
  std::lock_guard<std::mutex> l(ctx.groupLock);
  // A request counts as running until the group has reaped it, even if its work is done.
  if (ctx.isMember(h))
  {
    IxLog::printf("Attempt to start already running HTTP request");
    return false;
  }
  ctx.requests.add(h);
  return true;
}

// Settings of a request may change only while it is not running.
template <typename F>
bool IxHttp::setWhileIdle(Handle h, F &&apply)
{
  if (!h)
    return false;
  IxHttp &ctx = instance();
  // The lock is held across both the check and apply(), so start() cannot add the request in
  // between. A handle outside the group is written to, so it must be one that has not been started
  // yet.
  std::lock_guard<std::mutex> l(ctx.groupLock);
  if (ctx.isMember(h))
    return false;
  apply();
  return true;
}

bool IxHttp::setClientCert(Handle h, const IxBytes &bytes)
{
  // Capturing by reference is enough, since apply() runs before setWhileIdle returns.
  return setWhileIdle(h, [&] { h->clientCert = bytes; });
}

bool IxHttp::setClientKey(Handle h, const IxBytes &bytes)
{
  return setWhileIdle(h, [&] { h->clientKey = bytes; });
}

bool IxHttp::setKeyPassword(Handle h, const std::string &password)
{
  return setWhileIdle(h, [&] { h->keyPassword = password; });
}

bool IxHttp::setConnectTo(Handle h, const std::string &address)
{
  return setWhileIdle(h, [&] { h->connectTo = address; });
}

// Only signals the request and does not wait; true means it was still in the group. Use wait() to
// learn when it has ended.
bool IxHttp::cancel(Handle h)
{
  if (!h)
    return false;
  IxHttp &ctx = instance();
  std::lock_guard<std::mutex> l(ctx.groupLock);
  if (!ctx.isMember(h))
    return false;
  h->stopEvent.set();
  return true;
}

// A negative ms waits without limit, and 0 checks once without sleeping. A handle that is not in
// the group at the start gives false, so a request reaped before the call is not reported as done.
bool IxHttp::wait(Handle h, int32_t ms)
{
  if (!h)
    return false;
  IxHttp &ctx = instance();
  {
    std::lock_guard<std::mutex> l(ctx.groupLock);
    if (!ctx.isMember(h))
      return false;
  }
  // The group may reap the request while we wait, so it is only touched under the lock;
  // a member that has gone was done.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;)
  {
    {
      std::lock_guard<std::mutex> l(ctx.groupLock);
      if (!ctx.isMember(h) || h->isDone())
        return true;
    }
    // Tested after the membership check, so a request that ended just in time still counts. With
    // ms = 5 the checks come at about 0, 2, 4 and 6 ms, and the last one gives up.
    if (ms >= 0 && std::chrono::steady_clock::now() >= deadline)
      return false;
    IxSys::sleepMs(2);
  }
}

// Frees a request that was made but never started. A member of the group is left alone, because
// the group still uses it.
void IxHttp::discard(Handle h)
{
  if (!h)
    return;
  IxHttp &ctx = instance();
  {
    std::lock_guard<std::mutex> l(ctx.groupLock);
    if (ctx.isMember(h))
      return;
  }
  // Deleted after the lock is released, so the destructor's join does not hold up the group.
  delete h;
}
