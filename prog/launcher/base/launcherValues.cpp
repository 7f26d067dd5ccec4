// Values start-up fixes and the natives read: the launcher id, its settings and the no-start-app switch.
#include "launcher/base/launcherValues.h"

std::string launcherId;
LauncherSettings launcherSettings;
bool noStartapp = false;
