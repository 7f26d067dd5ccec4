#pragma once
// Crash reports of the launcher.

void setupCrashReporting();
void setCrashReportProduct(const char *id, const char *version);
