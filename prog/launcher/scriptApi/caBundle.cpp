// CA bundle registration; the host set belongs to the main thread.
#include "launcher/scriptApi/caBundle.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/http/ixHttp.h"
#include "platform/app/platformApp.h"

#include <set>

namespace
{
const char *const defaultCaHosts[] = {
  "cdn1.skarnhold.example", "cdn2.skarnhold.example", "cdn3.skarnhold.example", "cdn4.skarnhold.example"};
std::set<std::string> registeredCaHosts;
std::string caFileOverride;
} // namespace

// A path set through setCaBundleFilePath wins; setting an empty one brings back the file in the
// running program's bundle.
std::string caBundleFilePath()
{
  if (!caFileOverride.empty())
    return caFileOverride;
  return IxPath(platapp::bundlePathFor(platapp::programPath()) + "/Contents/Resources/ca-bundle.crt").str();
}

void setCaBundleFilePath(const std::string &path) { caFileOverride = path; }

bool registerCaBundle(const char *const *hosts, int count, const char *path)
{
  IxPath file(path ? path : "../Resources/ca-bundle.crt");
  // Checked before the loop, so a missing file leaves every host's current setting as it was.
  if (!IxFs::exists(file.str()))
  {
    debug("CA file %s doesn't exist", file.c_str());
    return false;
  }
  // Null hosts selects the built-in list, and the caller's count is replaced along with it.
  if (!hosts)
    hosts = defaultCaHosts, count = int(sizeof(defaultCaHosts) / sizeof(defaultCaHosts[0]));
  for (int i = 0; i < count; i++)
    IxHttp::instance().setCaBundle(hosts[i], file.str());
  return true;
}

void registerCaBundleForUrl(const char *url)
{
  if (!url || IxUrl::scheme(url) != "https")
    return;
  std::string host = IxUrl::host(url);
  // A host already in the set returns here, which spares repeated requests the disk check and the
  // registration.
  if (host.empty() || registeredCaHosts.count(host))
    return;
  std::string path = caBundleFilePath();
  // Points into the local host string, which outlives the call below.
  const char *one[] = {host.c_str()};
  registerCaBundle(one, 1, path.c_str());
  registeredCaHosts.insert(host);
}
