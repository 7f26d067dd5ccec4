#pragma once
// The application bundle of the running executable and the front end's fatal-error message hook.
#include "launcher/base/bundlePaths.h"

#include <string>

// "ca-bundle.crt" of the resources, computed once.
std::string getCaBundlePath();
// Opens URL with the desktop's default handler; no result.
void openUrlExternally(const char *url);
// The bundle's display name: "X" of "X.app", else the executable's name.
std::string getApplicationName();

void messagebox_win_report_fatal_error(const char *title, const char *msg, const char *call_stack);
void macosx_hide_windows_on_alert();
bool mbox_user_allows_abort(const char *msg, const char *call_stack);

// Tests: forget the stored bundle and CA path (the next initMainBundle finds them again).
void resetAppBundleForTests();
