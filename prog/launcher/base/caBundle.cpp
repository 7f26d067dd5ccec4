// CA bundle registration; the host set belongs to the main thread.
#include "launcher/base/caBundle.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/http/ixHttp.h"
#include "launcher/base/launcherBuildSettings.h"
#include "launcher/base/launcherContext.h"
#include "platform/app/platformApp.h"

namespace
{
// Tells the HTTP context which CA file to use for a host, either for a list of hosts in one call
// or for the host of a single https URL when it is first met.
std::string caFileOverride;
} // namespace

std::string caBundleFilePath()
{
  if (!caFileOverride.empty())
    return caFileOverride;
  // Built from the executable's own path, not from getBundlePath, so a bundle set for tests does
  // not change it.
  return IxPath(platapp::bundlePathFor(platapp::programPath()) + "/Contents/Resources/ca-bundle.crt").str();
}

void setCaBundleFilePath(const std::string &path) { caFileOverride = path; }

bool registerCaBundle(const char *const *hosts, int count, const char *path)
{
  IxPath file(path ? path : "../Resources/ca-bundle.crt");
  if (!IxFs::exists(file.str()))
  {
    debug("CA file %s doesn't exist", file.c_str());
    return false;
  }
  if (!hosts)
  {
    // The content hosts of the build settings (SK_CA_HOSTS).
    for (const std::string &h : launcherBuildSettings().caHosts)
      IxHttp::instance().setCaBundle(h, file.str());
    return true;
  }
  // Null names in the list are skipped, and COUNT matters only on this path.
  for (int i = 0; i < count; i++)
    if (hosts[i])
      IxHttp::instance().setCaBundle(hosts[i], file.str());
  return true;
}

void registerCaBundleForUrl(const char *url)
{
  if (!url || IxUrl::scheme(url) != "https")
    return;
  std::string host = IxUrl::host(url);
  // A host already in the set ends here, before the file is looked for again.
  if (host.empty() || launcher().values.registeredCaHosts.count(host))
    return;
  std::string path = caBundleFilePath();
  const char *one[] = {host.c_str()};
  registerCaBundle(one, 1, path.c_str());
  launcher().values.registeredCaHosts.insert(host);
}
