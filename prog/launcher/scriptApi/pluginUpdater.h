#pragma once
// Plug-in packages: signed zips in the bundle's "launcher_plug" folder, mounted at once when asked and kept
// current from the package master on a worker thread.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <string>

enum
{
  MOUNT_FAIL = 0,
  MOUNT_LOCAL = 1,
  MOUNT_UPDATE = 2,
};

// The package file of plug-in ID ("launcher_plug/<id without extension>.zip"); empty when the folder
// cannot be made or the id is no name (empty, ".", or holding "/", "\\" or "..").
std::string pluginPackagePath(const char *id);

// The callback gets MOUNT_LOCAL (or MOUNT_FAIL) at once when MOUNT_NOW and a package exists, and later
// MOUNT_UPDATE or MOUNT_FAIL after the check, unless the local package was current. An id that is
// no name gets MOUNT_FAIL at once and nothing else: nothing is fetched, written or mounted.
void mountPlugin(const char *mount_name, const char *plugin_id, bool mount_now, const LorrowObject &callback);
