// The game's bundle inside the launcher bundle and its game folder, as the scripts set and read them.
#include "launcher/base/gameFolder.h"

#include "launcher/base/bundlePaths.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/scriptState.h"

void setMacGameFolder(const char *bundle_path, const char *folder, const char *bundle_name)
{
  if (!bundle_path || !folder || !bundle_name || !*bundle_path || !*bundle_name)
    return;
  macGameBundlePath = std::string("../") + bundle_path;
  macGameFolder = macGameBundlePath + "/Contents/Resources/" + folder;
  macGameBundleName = bundle_name;
}

const char *getGameDir()
{
  std::string dir = getBundleResourcePath(macGameFolder.c_str());
  return setNativeText(dir.data(), dir.size());
}
