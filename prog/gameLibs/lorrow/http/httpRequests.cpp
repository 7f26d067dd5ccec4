// The asynchronous HTTP client over one libcurl multi handle.
#include "gameLibs/lorrow/http/httpRequests.h"
#include "gameLibs/lorrow/http/httpTrace.h"

#include "engine2/base/critSec.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/startup/coreStartup.h"

#define CURL_DISABLE_DEPRECATION // DNS_USE_GLOBAL_CACHE and PIPELINING are set as before, though ignored now
#include <curl/curl.h>

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>

namespace httprequests
{
namespace
{
constexpr int HTTP_TAG = make_log_tag('H', 'T', 'T', 'P');

// The attribute stands on a separate declaration because GCC does not accept it after the
// parameter list of a definition. It makes the compiler check each call's arguments against the
// format.
void hlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void hlog(const char *fmt, ...)
{
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  // vsnprintf returns the full length without the terminator, so 1023 characters still fit here. A
  // 1500-character message arrives cut short, gets a 1501-byte string and a second pass, and is
  // then resized to 1500 to drop the terminator. The argument list needs a fresh va_start because
  // the first pass used it up.
  if (size_t(n) < sizeof(small))
  {
    logmessage(HTTP_TAG, "%s", small);
    return;
  }
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(size_t(n));
  logmessage(HTTP_TAG, "%s", big.c_str());
}

struct RequestState;

// State shared by all requests. The lock guards the request list and the work on the multi handle;
// the atomics are read without it. The lock exists only while multi is set, so the public
// functions test multi before they enter it.
struct ClientState
{
  std::string defaultUserAgent = "tarsel2";
  std::string caBundle;
  // Owns its entries until poll or abort_all_requests takes them out. Whoever removes an entry
  // must detach its easy handle, deliver the result and delete it.
  std::vector<RequestState *> requests; // in issue order
  CURLM *multi = nullptr;
  CritSec lock;
  int busyPolls = 0; // main thread only
  CURLSH *share = nullptr;
  std::atomic<bool> verbose{false};
  std::atomic<int64_t> deadline{0}; // getCurTime ms; 0: none
  std::atomic<bool> shuttingDown{false};
};
ClientState g;

// The arguments are evaluated only when verbose is on, so the redaction calls inside them cost
// nothing otherwise. Do not put side effects in them.
#define VLOG(...) \
  do \
  { \
    if (g.verbose.load(std::memory_order_relaxed)) \
      hlog(__VA_ARGS__); \
  } while (0)

// A received header line without its line end: the log ends each entry itself.
std::string_view without_line_end(std::string_view line)
{
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// ---- one request ----

size_t on_write_data(char *ptr, size_t size, size_t count, void *userdata);
size_t on_header_line(char *ptr, size_t size, size_t count, void *userdata);
int on_transfer_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
int on_curl_debug(CURL *handle, curl_infotype type, char *data, size_t size, void *userp);
int on_prereq(void *clientp, char *conn_primary_ip, char *conn_local_ip, int conn_primary_port, int conn_local_port);
curl_socket_t on_open_socket(void *clientp, curlsocktype purpose, struct curl_sockaddr *address);

// One transfer from issue to delivery. Its address is the RequestHandle, the user data of the
// libcurl callbacks and the handle's private pointer, so the object must not move while the
// transfer lives.
struct RequestState
{
  CURL *easy = nullptr;
  IAsyncHTTPCallback *callback = nullptr;
  int64_t maxResponseSize = 0;
  bool callbackOnMainThread = false;
  curl_slist *headerList = nullptr;
  std::string url;
  // libcurl keeps only a pointer to the POST data, so this copy must stay unchanged until the
  // transfer is over. The caller's buffer is free again once the constructor returns.
  std::string body;
  bool aborted = false; // under the client's lock
  int httpCode = 0;
  int curlResult = 0;
  std::string response;
  std::vector<std::string> headerLines; // as received, line ends included
  std::string logUrl;
  std::function<bool(const char *)> redirectAllowed;
  // Limits the log to one refusal per request, since libcurl may ask again, for instance for each
  // address of a host.
  bool redirectRefused = false;

  // Turns the parameters into options of a new easy handle, without starting anything. The raw
  // pointers in the parameters need to live only for this call: libcurl copies string options, and
  // the body, which it would not copy, goes into a member first.
  explicit RequestState(const AsyncRequestParams &p) : url(p.url), logUrl(url_for_log(p.url.c_str()))
  {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write_data);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_SHARE, g.share);
    // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 12L);
    curl_easy_setopt(easy, CURLOPT_DNS_USE_GLOBAL_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADER, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, p.maxRedirects);
    if (!p.protocols.empty())
    {
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, p.protocols.c_str());
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, p.protocols.c_str());
    }
    if (p.redirectAllowed)
    {
      // Checked before a connection is opened and before a request goes on a reused one.
      redirectAllowed = p.redirectAllowed;
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, p.userAgent ? p.userAgent : g.defaultUserAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, g.verbose.load() ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_curl_debug);
    if (p.verifyCert)
    {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      if (!g.caBundle.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, g.caBundle.c_str());
    }
    else
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    // 2 makes libcurl compare the certificate's name with the host, and 0 turns that comparison
    // off. It is set separately from the check of the certificate chain above.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, p.verifyHost ? 2L : 0L);

    callback = p.callback;
    maxResponseSize = p.maxResponseSize;
    callbackOnMainThread = p.callbackOnMainThread;
    VLOG("RequestState constructor url:%s, Http request:%d, userAgent:%s", logUrl.c_str(), int(p.method),
      p.userAgent ? p.userAgent : "(null)");
    VLOG("RequestState constructor verifyCert:%d, verifyHost:%d reqTimeoutMs:%d", int(p.verifyCert), int(p.verifyHost),
      int(p.reqTimeoutMs));

    if (p.lowSpeedTime > 0 && p.lowSpeedLimit > 0)
    {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(p.lowSpeedTime));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, long(p.lowSpeedLimit));
    }
    if (p.reqTimeoutMs > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(p.reqTimeoutMs));
    // Replaces the 12 seconds set earlier, as the later of the two connect timeout options wins.
    // It therefore has to stay below that call.
    if (p.connectTimeoutMs > 0)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(p.connectTimeoutMs));
    if (p.acceptCompressed)
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (p.certFile && p.keyFile)
    {
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLCERT, p.certFile);
      curl_easy_setopt(easy, CURLOPT_SSLKEY, p.keyFile);
    }
    for (const auto &h : p.headers)
    {
      std::string line = h.first + ": " + h.second;
      headerList = curl_slist_append(headerList, line.c_str());
      VLOG("append header:%s", redact_trace_line(line).c_str());
    }
    if (p.data && p.dataLen > 0)
      body.assign(p.data, size_t(p.dataLen));
    switch (p.method)
    {
      case HTTP_DELETE:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        VLOG("HTTP Request DELETE");
        break;
      case HTTP_HEAD:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        VLOG("HTTP Request HEAD");
        break;
      case HTTP_POST:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (body.empty())
        {
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""); // never the default reader (standard input)
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        }
        else
        {
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
          headerList = curl_slist_append(headerList, ("Content-Length: " + std::to_string(body.size())).c_str());
        }
        VLOG("HTTP Request POST. Request data:<%zu bytes>", body.size());
        break;
      case HTTP_GET: break;
    }
    // Set last because both the caller's headers and the POST length may have added to the list.
    // libcurl does not copy the list, so it is freed only in the destructor.
    if (headerList)
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
  }

  // The easy handle must already be off the multi handle, which both poll and abort_all_requests
  // see to before they delete.
  ~RequestState()
  {
    curl_slist_free_all(headerList);
    // Cleanup can still do closing work on a connection, so the hooks that would lead back into
    // this object are taken off first.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_cleanup(easy);
    if (callback) // never delivered (cannot happen through poll; kept for safety)
      callback->release();
  }

  // Only stores the outcome, as poll calls it with the lock held; sendResult reports it later. A
  // request aborted before it finished never gets here and reports code 0.
  void onRequestFinish(int http_code, int result)
  {
    httpCode = http_code;
    curlResult = result;
    VLOG("onRequestFinish http_code: %d, error: %s", http_code, curl_easy_strerror(CURLcode(result)));
  }

  // Puts the handle's current URL to the caller's check. After a redirect that is the new target,
  // but on the first connection it is the request's own URL, so the check must accept that one
  // too. A refusal makes the transfer fail inside libcurl, and the request reports FAILED, not
  // ABORTED.
  bool targetAllowed()
  {
    const char *effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (!effective || redirectAllowed(effective))
      return true;
    if (!redirectRefused)
      hlog("redirect of '%s' to '%s' refused", logUrl.c_str(), url_for_log(effective).c_str());
    redirectRefused = true;
    return false;
  }

  // Delivers the result and gives up the callback. It is called without the client's lock, so the
  // callback may send or abort requests. The header map holds views into headerLines, which stay
  // valid as long as this object does.
  void sendResult()
  {
    ResponseHeaders headers;
    for (const std::string &line : headerLines)
    {
      VLOG("sendResult header: %s", redact_trace_text(without_line_end(line)).c_str());
      // For "Content-Type: text/html\r\n" the colon is at 12, the value starts at 14 and ends at
      // 23, which gives "text/html". Status lines without a colon and headers with a blank value
      // are left out. When a name repeats, also across the responses of a redirect chain, the last
      // value wins.
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      size_t vs = colon + 1;
      while (vs < line.size() && line[vs] == ' ')
        vs++;
      size_t ve = line.find("\r\n", vs);
      if (ve == std::string::npos)
        ve = line.size();
      std::string_view value(line.data() + vs, ve - vs);
      if (value.find_first_not_of(' ') == std::string_view::npos)
        continue;
      headers[std::string_view(line.data(), colon)] = value;
    }
    // An abort outranks the transfer's own outcome: a request marked before poll collects it
    // reports ABORTED even if libcurl completed it.
    RequestStatus status = aborted ? ABORTED : curlResult ? FAILED : SUCCESS;
    VLOG("sendResult result: %d", int(status));
    IAsyncHTTPCallback *cb = callback;
    // Cleared before delivery so that the destructor does not release the callback a second time.
    callback = nullptr;
    if (!cb)
      return;
    if (!callbackOnMainThread || is_on_main_thread())
    {
      cb->onRequestDone(status, httpCode, std::span<const char>(response.data(), response.size()), headers);
      cb->release();
      return;
    }
    // This object is deleted as soon as sendResult returns, before the queued action runs. The
    // action therefore needs its own strings in place of the views, and takes over the body by
    // move.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto &h : headers)
      pairs.emplace_back(std::string(h.first), std::string(h.second));
    int code = httpCode;
    queue_delayed_action(make_delayed_action([cb, status, code, body = std::move(response), pairs = std::move(pairs)]() {
      // Rebuilt inside the action so that the views point at the strings the action itself holds.
      ResponseHeaders map;
      for (auto &h : pairs)
        map[h.first] = h.second;
      cb->onRequestDone(status, code, std::span<const char>(body.data(), body.size()), map);
      cb->release();
    }));
  }
};

size_t on_write_data(char *ptr, size_t size, size_t count, void *userdata)
{
  RequestState *r = (RequestState *)userdata;
  size_t n = size * count;
  // The limit counts what is already stored plus the new piece. With a limit of 100 and 80 bytes
  // held, 20 more are accepted and 21 are refused. Returning a count other than the one offered
  // makes libcurl end the transfer with a write error, so the request reports FAILED.
  if (r->maxResponseSize && int64_t(n + r->response.size()) > r->maxResponseSize)
  {
    hlog("warning: response from '%s' exceeded maximum limit of %d bytes. Request aborted", r->logUrl.c_str(),
      int(r->maxResponseSize));
    return 0;
  }
  r->response.append(ptr, n);
  return n;
}

size_t on_header_line(char *ptr, size_t size, size_t count, void *userdata)
{
  RequestState *r = (RequestState *)userdata;
  size_t n = size * count;
  VLOG("add response header:%s", redact_trace_text(without_line_end(std::string_view(ptr, n))).c_str());
  r->headerLines.emplace_back(ptr, n);
  return n;
}

// Runs inside libcurl's work, on the thread that drives it and with the client's lock held,
// whatever callbackOnMainThread says. Nothing is passed on until download figures exist, so a pure
// upload phase is not reported. A nonzero return would abort the transfer.
int on_transfer_progress(void *clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
  RequestState *r = (RequestState *)clientp;
  if (r->callback && (dltotal > 0 || dlnow > 0))
    r->callback->onProgress(dltotal, dlnow, ultotal, ulnow);
  return 0;
}

// libcurl says here how soon it wants to be called again. The delay becomes an absolute time that
// poll compares with the clock: 50 ms asked for at 1000 gives 1050. A negative delay means no
// timer and is stored as 0.
int on_multi_timer(CURLM *, long timeout_ms, void *)
{
  g.deadline = timeout_ms < 0 ? 0 : int64_t(getCurTime()) + timeout_ms;
  return 0;
}

int on_curl_debug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
  static const char *const names[] = {"CURLINFO_TEXT", "CURLINFO_HEADER_IN", "CURLINFO_HEADER_OUT", "CURLINFO_DATA_IN",
    "CURLINFO_DATA_OUT", "CURLINFO_SSL_DATA_IN", "CURLINFO_SSL_DATA_OUT", "CURLINFO_END"};
  const char *name = unsigned(type) < 8 ? names[type] : "";
  // Incoming data comes in many small pieces, so only about one in twenty of these events is
  // logged.
  if ((type == CURLINFO_DATA_IN || type == CURLINFO_SSL_DATA_IN) && engine_rnd() % 20 != 0)
    return 0;
  // Called from libcurl's C code: nothing may leave here as an exception, a line that cannot be
  // built (out of memory) is dropped.
  try
  {
    std::string text;
    // The four data types lie next to each other in the enum, so the range test leaves their
    // content out and logs just the name. For the rest, the last character, normally the line end,
    // is dropped.
    if (!(type >= CURLINFO_DATA_IN && type <= CURLINFO_SSL_DATA_OUT) && size >= 2)
      text = redact_trace_text(std::string_view(data, size - 1));
    hlog("[http] %s %s", name, text.c_str());
  }
  catch (...)
  {}
  return 0;
}

int on_prereq(void *clientp, char *, char *, int, int)
{
  return ((RequestState *)clientp)->targetAllowed() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Covers new connections, while on_prereq covers requests that go out on a reused one, where no
// socket is opened. Replacing libcurl's own function means the socket has to be created here.
curl_socket_t on_open_socket(void *clientp, curlsocktype, struct curl_sockaddr *address)
{
  if (!((RequestState *)clientp)->targetAllowed())
    return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

void poll_action(void *) { poll(); }

// Torn down before the engine's delayed-action queue and log: made after them.
struct ExitGuard
{
  ~ExitGuard() { shutdown_async_client(); }
};
} // namespace

void init_async_client(const AsyncClientParams &params)
{
  // The one-time part; later calls only change the settings below. After a shutdown multi is null
  // again and this part runs anew.
  if (!g.multi)
  {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g.multi = curl_multi_init();
    curl_multi_setopt(g.multi, CURLMOPT_TIMERFUNCTION, on_multi_timer);
    curl_multi_setopt(g.multi, CURLMOPT_TIMERDATA, nullptr);
    curl_multi_setopt(g.multi, CURLMOPT_PIPELINING, 1L);
    // Transfers beyond ten connections wait inside libcurl. They still count as pending.
    curl_multi_setopt(g.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 10L);
    g.share = curl_share_init();
    curl_share_setopt(g.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(g.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(g.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    create_critsec(&g.lock, "http requests");
    register_cycle_action(poll_action, nullptr);
    // Constructed on the first setup only. That is enough after a later setup too, because
    // shutdown_async_client returns at once when there is no client.
    static ExitGuard guard;
  }
  // A null pointer keeps the earlier value. Requests already built keep the agent and bundle they
  // were given.
  if (params.userAgent)
    g.defaultUserAgent = params.userAgent;
  if (params.caBundle)
    g.caBundle = params.caBundle;
  g.verbose = params.verbose;
  hlog("AsyncHTTPClient ca bundle: '%s'", g.caBundle.c_str());
}

RequestHandle send_request(const AsyncRequestParams &params)
{
  if (!g.multi)
    init_async_client(AsyncClientParams());
  RequestState *r = new RequestState(params);
  {
    CritSecLock l(g.lock);
    g.requests.push_back(r);
    curl_multi_add_handle(g.multi, r->easy);
    int running = 0;
    // Starts the transfer right away instead of leaving the first step to the next poll. Results
    // are still collected only in poll, so onRequestDone does not run from within this call.
    curl_multi_socket_action(g.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  hlog("send request to '%s'", r->logUrl.c_str());
  return r;
}

void abort_request(RequestHandle handle)
{
  if (!g.multi)
    return;
  CritSecLock l(g.lock);
  // The handle is only compared, never dereferenced, so one whose request is already deleted does
  // no harm here. The mark takes effect in the next poll that gets the lock, which detaches the
  // request and delivers it.
  for (RequestState *r : g.requests)
    if (r == handle)
      r->aborted = true;
}

// Works in two phases: under the lock it drives libcurl and moves completed and aborted requests
// into a local list, then it delivers them without the lock. Each request leaves the shared list
// before delivery, so two threads polling at once cannot report it twice.
void poll()
{
  if (!g.multi)
    return;
  bool mainThread = is_on_main_thread();
  // Only the main thread may skip its turn; other threads go straight on to wait for the lock. The
  // count starts again after a main-thread poll that got through.
  if (!try_enter_critsec(&g.lock))
  {
    // the main thread skips up to nine busy polls in a row rather than wait
    if (mainThread && ++g.busyPolls < 10)
      return;
    enter_critsec(&g.lock);
  }
  std::vector<RequestState *> finished;
  fd_set readSet, writeSet, errorSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&errorSet);
  int maxFd = -1;
  curl_multi_fdset(g.multi, &readSet, &writeSet, &errorSet, &maxFd);
  bool ready = false;
  if (maxFd >= FD_SETSIZE)
    ready = true; // select cannot take it; let libcurl look
  else if (maxFd >= 0)
  {
    // A zero timeout makes select a mere look at the sockets, with no waiting.
    timeval tv = {0, 0};
    ready = select(maxFd + 1, &readSet, &writeSet, &errorSet, &tv) > 0;
  }
  int64_t deadline = g.deadline;
  bool due = deadline > 0 && int64_t(getCurTime()) >= deadline;
  // libcurl is driven when a socket is ready or its timer has run out. The last case covers
  // requests that have no socket to watch yet, for example during name lookup, which would
  // otherwise stand still.
  if (ready || due || (maxFd < 0 && !g.requests.empty()))
  {
    int running = 0;
    curl_multi_perform(g.multi, &running);
    int inQueue = 0;
    while (CURLMsg *m = curl_multi_info_read(g.multi, &inQueue))
    {
      if (m->msg != CURLMSG_DONE)
      {
        VLOG("curl msg not done. msgInQueue: %d", inQueue);
        continue;
      }
      // The handle and result are copied out because the message is no longer valid after
      // curl_multi_remove_handle.
      CURL *easy = m->easy_handle;
      CURLcode result = m->data.result;
      VLOG("Curl error code: %s", curl_easy_strerror(result));
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      VLOG("Curl response code: %ld", code);
      const char *effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      std::string effectiveLog = effective ? url_for_log(effective) : std::string("<unknown url>");
      VLOG("Curl url: %s", effectiveLog.c_str());
      const char *ip = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
      VLOG("Curl addr: %s", ip ? ip : "");
      double total = 0, connect = 0, lookup = 0;
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &total);
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connect);
      curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &lookup);
      VLOG("Curl totalTime: %f, connectTime: %f, nameLookupTime: %f", total, connect, lookup);
      RequestState *r = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, (char **)&r);
      curl_multi_remove_handle(g.multi, easy);
      if (result != CURLE_OK)
        hlog("request to '%s' ip: %s failed: %s. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d", effectiveLog.c_str(),
          ip ? ip : "", curl_easy_strerror(result), total * 1000, connect * 1000, lookup * 1000, r ? int(r->response.size()) : 0);
      else
        hlog("request to '%s' ip: %s succeed with code %d. times: total %.2fms, conn %.2fms, nl %.2fms. size: %d",
          effectiveLog.c_str(), ip ? ip : "", int(code), total * 1000, connect * 1000, lookup * 1000,
          r ? int(r->response.size()) : 0);
      if (!r)
        continue;
      r->onRequestFinish(int(code), int(result));
      for (size_t i = 0; i < g.requests.size(); i++)
        if (g.requests[i] == r)
        {
          g.requests.erase(g.requests.begin() + ptrdiff_t(i));
          break;
        }
      finished.push_back(r);
    }
  }
  // Collects the requests marked by abort_request. Those that completed above are already off the
  // list, so none is taken twice. The index moves on only past entries that stay, as erasing
  // shifts the next one into place.
  for (size_t i = 0; i < g.requests.size();)
  {
    RequestState *r = g.requests[i];
    if (!r->aborted)
    {
      i++;
      continue;
    }
    curl_multi_remove_handle(g.multi, r->easy);
    g.requests.erase(g.requests.begin() + ptrdiff_t(i));
    finished.push_back(r);
  }
  leave_critsec(&g.lock);
  if (mainThread)
    g.busyPolls = 0;
  for (RequestState *r : finished)
  {
    r->sendResult();
    delete r;
  }
}

void abort_all_requests()
{
  if (!g.multi)
    return;
  std::vector<RequestState *> taken;
  {
    CritSecLock l(g.lock);
    // Emptying the list under the lock makes these requests this call's own: a poll on another
    // thread can no longer find them, and they can be delivered after the lock is released.
    taken.swap(g.requests);
    for (RequestState *r : taken)
      curl_multi_remove_handle(g.multi, r->easy);
  }
  for (RequestState *r : taken)
  {
    hlog("request to '%s' aborted", r->logUrl.c_str());
    r->aborted = true;
    r->sendResult();
    delete r;
  }
}

// The order matters. Requests are detached and deleted first, since the multi and share handles
// must not be cleaned up while easy handles still use them. The cycle action goes before the
// handles it would poll, and the lock goes after its last use. Clearing multi then turns the other
// calls into no-ops until the next setup.
void shutdown_async_client()
{
  if (!g.multi)
    return;
  g.shuttingDown = true;
  abort_all_requests();
  unregister_cycle_action(poll_action, nullptr);
  curl_multi_cleanup(g.multi);
  curl_share_cleanup(g.share);
  destroy_critsec(&g.lock);
  g.multi = nullptr;
  g.share = nullptr;
  g.deadline = 0;
  g.shuttingDown = false;
}

int pending_request_count()
{
  if (!g.multi)
    return 0;
  CritSecLock l(g.lock);
  // Includes requests marked as aborted that no poll has collected yet.
  return int(g.requests.size());
}

bool is_shutting_down() { return g.shuttingDown; }
} // namespace httprequests
