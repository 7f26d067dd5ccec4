#include "launcher/shell/crashReporting.h"

// Crash reporting is not part of this build: a crash ends the process through the engine's signal path.
void setupCrashReporting() {}
void setCrashReportProduct(const char *id, const char *version) {}
