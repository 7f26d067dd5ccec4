#pragma once
// Values that start-up fixes and the natives read: the launcher's id and settings, and whether the
// self-updater runs. Main thread.
#include <string>

struct LauncherSettings
{
  int width = 0, height = 0; // (-1, -1) when "settings.blk" has no "size"
  std::string launcherVersion;
  std::string skinName;
};

extern std::string launcherId;
extern LauncherSettings launcherSettings;
// The launcher runs without the self-updater (missing, failed last time, or not started).
extern bool noStartapp;
