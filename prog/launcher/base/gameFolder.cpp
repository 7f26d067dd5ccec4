// The game's bundle inside the launcher bundle and its game folder, as the scripts set and read them.
#include "launcher/base/gameFolder.h"

#include "launcher/base/bundlePaths.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/base/launcherContext.h"

void setMacGameFolder(const char *bundle_path, const char *folder, const char *bundle_name)
{
  if (!bundle_path || !folder || !bundle_name || !*bundle_path || !*bundle_name)
    return;
  launcher().values.gameBundlePath = std::string("../") + bundle_path;
  launcher().values.gameFolder = launcher().values.gameBundlePath + "/Contents/Resources/" + folder;
  launcher().values.gameBundleName = bundle_name;
}

const char *getGameDir()
{
  std::string dir = getBundleResourcePath(launcher().values.gameFolder.c_str());
  return setNativeText(dir.data(), dir.size());
}
