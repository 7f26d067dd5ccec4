// Package master requests with one fail-back.
#include "launcher/scriptApi/ixpmasterRequest.h"

#include "engine2/base/debugLog.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherContext.h"

std::string ixpmasterFailbackAddress() { return launcherBuildSettings().ixpmasterFailback; }

bool isAllowedIxpmasterHost(const std::string &host)
{
  // An empty host is refused before the list is read, so a blank entry in the setting cannot match
  // it.
  if (host.empty())
    return false;
  for (const std::string &h : launcherBuildSettings().ixpmasterHosts)
    if (IxStr::equalsNoCase(h, host))
      return true;
  return false;
}

IxpmasterFailbackCb::IxpmasterFailbackCb(const std::string &url, const IxStringMap &fields) : url(url), fields(fields) {}

// Takes ownership of CB: after a true answer the request may already have finished and deleted it,
// so the caller must not touch it either way.
bool IxpmasterFailbackCb::start(IxpmasterFailbackCb *cb)
{
  if (!cb)
    return false;
  if (IxHttp::getFormAsync(cb->url, cb->fields, cb))
    return true;
  delete cb;
  return false;
}

bool IxpmasterFailbackCb::onStart(const std::string &) { return !launcher().script.shutdownEvent.isSet(); }

bool IxpmasterFailbackCb::onHeaders(const std::string &, const IxStringMap &) { return true; }

void IxpmasterFailbackCb::onProgress(const std::string &, int32_t) {}

void IxpmasterFailbackCb::onData(const std::string &, const IxBytes &body)
{
  // A rejected first reply only raises the flag; the second request waits for onFinish().
  if (isValidReply(body))
  {
    onReply(body);
    inFailback = false;
  }
  else if (!inFailback)
    failbackWanted = true;
  else
    inFailback = false; // the fail-back's reply is rejected too: nothing to report
}

void IxpmasterFailbackCb::onError(const std::string &, int32_t code)
{
  // Code 42 gets no second try, and neither does an error during the fail-back: both go straight
  // to onFailure().
  if (code != 42 && !inFailback)
  {
    failbackWanted = true;
    return;
  }
  inFailback = false;
  onFailure(url, code);
}

void IxpmasterFailbackCb::onFinish(const std::string &)
{
  if (!failbackWanted)
  {
    delete this;
    return;
  }
  // Cleared before the second request, so that its own finish can take the delete branch above.
  failbackWanted = false;
  debug("Couldn't work with %s, doing failback call", url.c_str());
  inFailback = true;
  IxHttp::Handle h = IxHttp::makeGetForm(url, fields, this);
  if (!h)
  {
    delete this;
    return;
  }
  // With no address configured, the second request goes to the URL's own host again.
  std::string address = ixpmasterFailbackAddress();
  if (!address.empty())
    IxHttp::setConnectTo(h, address);
  // From here the fail-back's thread owns the object: nothing of it is touched after the start.
  if (!IxHttp::start(h))
  {
    IxHttp::discard(h);
    delete this;
  }
}
