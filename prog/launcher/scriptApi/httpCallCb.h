#pragma once
// The HTTP callback that hands a status-200 reply body to a script closure on the main thread.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/http/ixHttp.h"
#include "launcher/scriptApi/scriptCallbacks.h"

// Made on the heap by the native that starts the request; deletes itself at the request's finish.
class HttpCallCb : public IHttpCallback
{
public:
  // Main thread: the holder gets a copy of CALLBACK (none for null).
  explicit HttpCallCb(const LorrowObject &callback);

  bool onStart(const std::string &url) override;
  // Posts the body as a text (once).
  void onData(const std::string &url, const IxBytes &body) override;
  // Posts null (once): a transport error, a cancel or a status other than 200.
  void onError(const std::string &url, int32_t code) override;
  void onFinish(const std::string &url) override;
  void onProgress(const std::string &, int32_t) override {}
  bool onHeaders(const std::string &, const IxStringMap &) override { return true; }

protected:
  virtual ~HttpCallCb();
  ScriptClosure closure;
};

// URL without its query, for log lines.
std::string urlWithoutQuery(const std::string &url);

// Logs "HTTP request to URL failed, error CODE", except for a request the launcher stopped while
// quitting: the transfer has logged it as terminated, and that is no failure.
void logRequestFailure(const std::string &url, int32_t code);
