/*
 * Callbacks add short tags to one list under a mutex, so a test can check their order while a
 * transfer runs on another thread. The flags and the hook let a test choose the answers given to
 * the library. Wait for done before reading body, headers or error directly, as those reads take
 * no lock.
 */
#pragma once
// Shared pieces of the HTTP tests: a recording callback, a log capture and test PKI.
#include "ixvane/http/ixHttp.h"
#include "tools/webstub/webStub.h"
#include "tests/ixvane/base/logCapture.h"
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class RecordingCb : public IHttpCallback
{
public:
  bool startResult = true;
  bool headersResult = true;
  std::function<void(RecordingCb &)> onStartHook;

  bool onStart(const std::string &) override
  {
    add("start");
    // Runs after add has released the mutex, so the hook may call events or add itself.
    if (onStartHook)
      onStartHook(*this);
    return startResult;
  }
  void onData(const std::string &, const IxBytes &b) override
  {
    std::lock_guard<std::mutex> l(m);
    // Replaces the earlier content, so body holds the last delivery and not a sum.
    body.assign(b.begin(), b.end());
    ev.push_back("data");
  }
  void onError(const std::string &, int32_t code) override
  {
    std::lock_guard<std::mutex> l(m);
    error = code;
    ev.push_back("error:" + std::to_string(code));
  }
  void onErrorText(const std::string &url, int32_t code, const std::string &text) override
  {
    {
      // The lock ends with this block because onError takes the same mutex, which is not
      // recursive; holding it across the call would deadlock.
      std::lock_guard<std::mutex> l(m);
      errorText = text;
    }
    onError(url, code);
  }
  void onFinish(const std::string &) override
  {
    add("finish");
    // Set after the tag is added, so a woken waiter finds "finish" in the list.
    done.set();
  }
  void onProgress(const std::string &, int32_t p) override
  {
    std::lock_guard<std::mutex> l(m);
    // Progress leaves no tag, which keeps the expected event lists independent of how often it is
    // reported.
    progress++;
    lastPercent = p;
  }
  bool onHeaders(const std::string &, const IxStringMap &h) override
  {
    std::lock_guard<std::mutex> l(m);
    headers = h;
    ev.push_back("headers");
    return headersResult;
  }
  std::vector<std::string> events()
  {
    std::lock_guard<std::mutex> l(m);
    return ev;
  }
  void add(const std::string &e)
  {
    std::lock_guard<std::mutex> l(m);
    ev.push_back(e);
  }

  std::mutex m;
  std::vector<std::string> ev;
  std::string body;
  IxStringMap headers;
  int32_t error = 0;
  std::string errorText;
  int progress = 0;
  int lastPercent = -1;
  IxEvent done;
};

// Log lines of the library, as the base tests collect them.
using LogLines = LogCapture;

// Certificates are made once per test binary.
const webstub::Pki &testPki();
