#pragma once
// Crash reports of the launcher: the client's configuration, the callback that ends the process after a
// dump, and the engine's fatal-error hook.
#include <string>

namespace crashreport
{
struct CrashInfo;
}

// The reporter inside the bundle.
static constexpr const char CRASH_REPORTER_REL[] = "Contents/MacOS/raravoro";

// Tests may name the reporter to check and start in place of the bundle's (launcher().seams.crashReporter).

void setupCrashReporting();
void setCrashReportProduct(const char *id, const char *version);
void shutdownCrashReporting();
void onLauncherCrash(crashreport::CrashInfo *info);
void onInteractiveCrashReport(crashreport::CrashInfo *info);
bool onFatalErrorDump(const char *msg, const char *call_stack, const char *file, int line);
void writeFatalDump(const char *file, int line, const char *msg);

// The reporter path when it is a regular executable that neither group nor others can write, else "".
std::string checkedCrashReporter(const std::string &path);
