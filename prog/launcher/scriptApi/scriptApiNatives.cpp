// The natives that live in launcher/scriptApi, put into their slots of the registry.
// One line per native: n.NAME = &function; (see nativeRegistry.h).
#include "engine2/base/debugLog.h"
#include "launcher/scriptApi/fileManager.h"
#include "launcher/scriptApi/nativeRegistry.h"

void fillScriptApiNatives(LauncherNatives &n)
{
  // the engine log
  n.flushDebugFile = &flushDebugFile;

  // file manager
  n.mountDir = &mountDir;
  n.getResource = &getResource;

  // game version checks

  // game content actions

  // downloader settings and content packs

  // CDN configuration

  // launcher update

  // plug-ins

  // game folder inside the bundle

  // file and folder natives

  // script loading and JSON over HTTP

  // system, process and locale natives
}
