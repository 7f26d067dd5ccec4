// The process-wide session settings behind one lock; a session takes a copy when it is made.
#include "ixvane/session/ixSessionSettings.h"

#include <ctime>
#include <mutex>

// Guards the one stored settings object; current() and set() hold it for their whole copy, so
// strings are not read while being replaced.
static std::mutex settingsLock;

IxSessionSettings IxSessionSettings::defaults()
{
  // The clock and opener stay null here, which selects the system clock and the platform shell.
  IxSessionSettings s;
  s.authHost = IXVANE_AUTH_HOST;
  s.apiHost = IXVANE_API_HOST;
  s.ssoHost = IXVANE_SSO_HOST;
  s.masterHost = IXVANE_MASTER_HOST;
  s.purchaseHost = IXVANE_PURCHASE_HOST;
  s.webHost = IXVANE_WEB_HOST;
  s.failbackIp = IXVANE_FAILBACK_IP;
  s.masterFailbackIp = IXVANE_MASTER_FAILBACK_IP;
  s.partnerSignKey = IXVANE_PARTNER_SIGN_KEY;
  s.webDomains = IXVANE_WEB_DOMAINS;
  return s;
}

static IxSessionSettings &store()
{
  // Built from the defaults on first use. Callers must hold settingsLock.
  static IxSessionSettings s = IxSessionSettings::defaults();
  return s;
}

IxSessionSettings IxSessionSettings::current()
{
  std::lock_guard<std::mutex> l(settingsLock);
  return store();
}

void IxSessionSettings::set(const IxSessionSettings &s)
{
  std::lock_guard<std::mutex> l(settingsLock);
  store() = s;
}

int64_t IxSessionSettings::now() const { return clock ? clock() : int64_t(time(nullptr)); }
