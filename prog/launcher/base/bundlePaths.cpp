// The running executable's bundle and its resource paths, found once and kept; tests may set the bundle.
#include "launcher/base/bundlePaths.h"

#include "ixvane/base/ixPath.h"
#include "platform/app/platformApp.h"

namespace
{
// Looks the bundle up on first use and keeps it; clearing bundleStored makes the next
// getBundlePath look again.
bool bundleStored = false;
std::string bundlePath;
std::string testBundlePath;
} // namespace

bool initMainBundle()
{
  if (!testBundlePath.empty())
  {
    bundlePath = testBundlePath;
    bundleStored = true;
    return true;
  }
  std::string exe = platapp::programPath();
  // Nothing is stored, so getBundlePath tries again on its next call.
  if (exe.empty())
    return false;
  bundlePath = IxPath(platapp::bundlePathFor(exe)).str();
  bundleStored = true;
  return true;
}

std::string getBundlePath()
{
  if (!bundleStored)
    initMainBundle();
  // Callers get at most 4095 bytes; the stored path stays whole.
  return bundlePath.size() > 4095 ? bundlePath.substr(0, 4095) : bundlePath;
}

std::string getBundleResourcePath(const char *name)
{
  // With the bundle "/A.app", "../x" ends as "/A.app/Contents/x".
  IxPath p = IxPath(getBundlePath()) / "Contents/Resources" / (name ? name : "");
  IxPath::collapseDots(p);
  return p.str();
}

void resetMainBundleForTests() { bundleStored = false; }

void setBundlePathForTests(const std::string &path)
{
  testBundlePath = path.empty() ? std::string() : IxPath(path).str();
  bundleStored = false;
}
