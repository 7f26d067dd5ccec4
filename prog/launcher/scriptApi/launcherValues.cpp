/*
 * Gives the launcher's global id, settings and false-by-default flag their storage.
 */
#include "launcher/scriptApi/launcherValues.h"

std::string launcherId;
LauncherSettings launcherSettings;
bool noStartapp = false;
