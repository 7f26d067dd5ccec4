// Shared pieces of the HTTP client tests: a recorded result, a poll loop and a log capture.
#pragma once

#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/coreUtil/dynString.h"
#include "gameLibs/lorrow/http/httpRequests.h"
#include "tools/webstub/webStub.h"

#include <gtest/gtest.h>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace http_test
{
struct Result
{
  int calls = 0;
  httprequests::RequestStatus status = httprequests::FAILED;
  int code = -1;
  std::string body;
  std::map<std::string, std::string> headers;
  bool onMainThread = false;
};

// A callback that records into RESULT.
inline httprequests::IAsyncHTTPCallback *recorder(Result &result)
{
  return httprequests::make_http_callback(
    [&result](httprequests::RequestStatus s, int code, std::span<const char> body, const httprequests::ResponseHeaders &h) {
      result.calls++;
      result.status = s;
      result.code = code;
      result.body.assign(body.data(), body.size());
      for (auto &p : h)
        result.headers[std::string(p.first)] = std::string(p.second);
      result.onMainThread = is_on_main_thread();
    });
}

// Polls (and runs delayed actions) until DONE answers true, or gives up after two minutes: a bound for a
// hang, generous for a sanitizer on a loaded machine.
template <class F>
bool poll_until(F done)
{
  uint32_t start = getCurTime();
  while (!done())
  {
    if (getCurTime() - start > 120000)
      return false;
    httprequests::poll();
    perform_delayed_actions();
    sleep_ms(1);
  }
  return true;
}

// Every engine log line while it lives.
struct LogCapture
{
  static std::mutex &lock()
  {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines()
  {
    static std::vector<std::string> l;
    return l;
  }
  static int hook(int, const char *fmt, const FmtArg *args, int count, const char *, int)
  {
    DynString text;
    text.format(fmt, args, count);
    std::lock_guard<std::mutex> g(lock());
    lines().push_back(text.str());
    return 1;
  }
  log_hook_t previous;
  LogCapture()
  {
    lines().clear();
    previous = set_log_hook(hook);
  }
  ~LogCapture() { set_log_hook(previous); }
  bool has(const std::string &text)
  {
    std::lock_guard<std::mutex> g(lock());
    for (auto &l : lines())
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::string all()
  {
    std::lock_guard<std::mutex> g(lock());
    std::string s;
    for (auto &l : lines())
      s += l + "\n";
    return s;
  }
};

struct HttpClient : ::testing::Test
{
  void SetUp() override { remember_main_thread(); }
  // The process-wide client starts afresh for every test; it lets go of its kept-alive
  // connections before the servers stop.
  void TearDown() override
  {
    httprequests::shutdown_async_client();
    servers.clear();
  }
  template <class... A>
  webstub::Server &server(const A &...a)
  {
    servers.push_back(std::make_unique<webstub::Server>(a...));
    return *servers.back();
  }
  // A result that outlives the test's body: a test that gives up with requests pending has them
  // aborted by TearDown's shutdown into results still there.
  Result &result() { return results.emplace_back(); }
  std::vector<std::unique_ptr<webstub::Server>> servers;
  std::deque<Result> results;
};
} // namespace http_test
