// The HTTP callback that hands a reply body, or null on a failure, to a script closure on the main thread.
// Nothing is posted once the script shutdown has begun.
#include "launcher/scriptApi/httpCallCb.h"

#include "engine2/base/debugLog.h"
#include "launcher/scriptApi/lorrowFunction.h"
#include "launcher/scriptApi/scriptCallbacks.h"
#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/scriptCallbackKinds.h"

namespace
{
// Calls the script function with null: the request failed.
class ScriptCbOwnerNull : public ScriptCbOwner
{
public:
  explicit ScriptCbOwnerNull(ScriptClosure &holder) : ScriptCbOwner(holder) {}
  void call(LorrowObject &fn) override { LorrowFunction(LorrowVM::GetRootTable(), fn).call((const char *)nullptr); }
};
} // namespace

std::string urlWithoutQuery(const std::string &url)
{
  size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

void logRequestFailure(const std::string &url, int32_t code)
{
  if (!launcher().script.shutdownEvent.isSet())
    debug("HTTP request to %s failed, error %d", urlWithoutQuery(url).c_str(), code);
}

HttpCallCb::HttpCallCb(const LorrowObject &callback)
{
  if (!callback.IsNull())
    closure = ScriptClosure(callback);
}

HttpCallCb::~HttpCallCb() { closure.reset(); }

bool HttpCallCb::onStart(const std::string &) { return !launcher().script.shutdownEvent.isSet(); }

void HttpCallCb::onData(const std::string &, const IxBytes &body)
{
  if (launcher().script.shutdownEvent.isSet())
    return;
  std::string text((const char *)body.data(), body.size());
  if (closure)
    postScriptCb(std::make_unique<ScriptCbOwnerString>(closure, std::move(text)));
  else
    debug("Trying to call NULL script callback!");
}

void HttpCallCb::onError(const std::string &url, int32_t code)
{
  logRequestFailure(url, code);
  if (launcher().script.shutdownEvent.isSet() || !closure)
    return;
  postScriptCb(std::make_unique<ScriptCbOwnerNull>(closure));
}

void HttpCallCb::onFinish(const std::string &) { delete this; }
