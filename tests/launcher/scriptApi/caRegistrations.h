#pragma once
// CA bundle registrations are process-wide and made once per host: a test that makes some puts the
// earlier ones back, so later tests in the same program register their own.
#include "ixvane/http/ixHttp.h"
#include "launcher/base/caBundle.h"
#include "launcher/base/launcherContext.h"

#include <mutex>
#include <set>
#include <string>

namespace launcher_test
{
// HOST starts unregistered, so its next https fetch registers the bundle file set then. At the end the
// registered hosts, the HTTP context's bundles and the bundle file are as before.
class CaRegistrationsRestored
{
public:
  explicit CaRegistrationsRestored(const char *host = nullptr)
  {
    if (host)
      launcher().values.registeredCaHosts.erase(host);
  }
  ~CaRegistrationsRestored()
  {
    setCaBundleFilePath("");
    launcher().values.registeredCaHosts = hosts;
    IxHttp &http = IxHttp::instance();
    std::lock_guard<std::recursive_mutex> l(http.settingsLock);
    http.caBundles = bundles;
  }
  CaRegistrationsRestored(const CaRegistrationsRestored &) = delete;
  CaRegistrationsRestored &operator=(const CaRegistrationsRestored &) = delete;

private:
  IxStringMap bundles = IxHttp::instance().snapshot().caBundles;
  std::set<std::string> hosts = launcher().values.registeredCaHosts;
};
} // namespace launcher_test
