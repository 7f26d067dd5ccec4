// Asynchronous HTTP(S) client: any number of transfers on one multi handle, without
// a thread of its own. Transfers advance only in poll (a cycle action once the client
// is set up); every request reports exactly once through its callback. URLs in log
// lines carry no user, password, query or fragment; verbose lines show no bodies and
// no credential header values.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <stdint.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httprequests
{
enum HttpMethod : int32_t
{
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_HEAD = 2,
  HTTP_DELETE = 3,
};

enum RequestStatus : int32_t
{
  SUCCESS = 0, // the transfer completed, whatever the HTTP code
  FAILED = 1,  // libcurl reported an error
  ABORTED = 2, // abort_request, or shutdown
};

// Names and values as received; ordered byte-wise, so letter case matters.
using ResponseHeaders = std::map<std::string_view, std::string_view>;

class IAsyncHTTPCallback
{
public:
  virtual ~IAsyncHTTPCallback() = default;
  // BODY and HEADERS are valid only during the call.
  virtual void onRequestDone(RequestStatus status, int http_code, std::span<const char> body, const ResponseHeaders &headers) = 0;
  virtual void onProgress(int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow) = 0;
  virtual void release() = 0;
};

// A callback whose onRequestDone runs FN; onProgress does nothing; release deletes it.
template <class F>
IAsyncHTTPCallback *make_http_callback(F &&fn)
{
  struct Callback final : IAsyncHTTPCallback
  {
    std::decay_t<F> fn;
    explicit Callback(F &&f) : fn(std::forward<F>(f)) {}
    void onRequestDone(RequestStatus status, int http_code, std::span<const char> body, const ResponseHeaders &headers) override
    {
      fn(status, http_code, body, headers);
    }
    void onProgress(int64_t, int64_t, int64_t, int64_t) override {}
    void release() override { delete this; }
  };
  return new Callback(std::forward<F>(fn));
}

struct AsyncRequestParams
{
  std::string url;
  IAsyncHTTPCallback *callback = nullptr; // belongs to the request from send_request on
  HttpMethod method = HTTP_GET;
  bool verifyCert = true;
  bool verifyHost = true;
  bool acceptCompressed = false;
  const char *certFile = nullptr; // client certificate (PEM), used only with keyFile
  const char *keyFile = nullptr;
  const char *userAgent = nullptr;                          // null: the client's default
  std::vector<std::pair<std::string, std::string>> headers; // sent in this order as "name: value"
  const char *data = nullptr;                               // request body; only POST sends one
  int64_t dataLen = 0;
  int64_t maxResponseSize = 0;  // 0: unlimited
  int32_t reqTimeoutMs = 0;     // <= 0: no total limit
  int32_t connectTimeoutMs = 0; // <= 0: the fixed 12-second connect limit
  int32_t lowSpeedTime = 0;     // seconds, with lowSpeedLimit (bytes per second); both > 0 to apply
  int32_t lowSpeedLimit = 0;
  bool callbackOnMainThread = false;
  // Extensions: only these URL schemes, also for redirects (empty: libcurl's defaults),
  // and a check of every redirect target before anything is sent to it.
  std::string protocols;
  std::function<bool(const char *url)> redirectAllowed;
  long maxRedirects = 10;
};

struct AsyncClientParams
{
  const char *userAgent = nullptr;
  const char *caBundle = nullptr;
  bool verbose = false;
};

typedef void *RequestHandle; // the request's state

void init_async_client(const AsyncClientParams &params);
RequestHandle send_request(const AsyncRequestParams &params);
// A handle that is not listed (delivered, never issued) is ignored.
void abort_request(RequestHandle handle);
// Advances all transfers and delivers the finished ones; any thread; never blocks on the network.
void poll();
void abort_all_requests();
// Runs at process exit too; afterwards the client is set up afresh by the next request.
void shutdown_async_client();

// Requests sent and not yet finished by a poll.
int pending_request_count();
// True while shutdown_async_client delivers what it aborted.
bool is_shutting_down();
} // namespace httprequests
