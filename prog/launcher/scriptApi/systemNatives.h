#pragma once
// System, process and locale natives of the scripts, and the program to run when the launcher exits.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <string>

// A project that does not stop in time at shutdown drops the program to run.
void clearRunOnExit();

void debugNative(const char *text);
void sleepNative(int ms);
void debugCallstack();
void setRunExeOnExit(const char *program, const char *arguments, bool allowed, const char *extra);
const char *getDefaultLanguage();
const char *getSystemLang();
const char *getLocText(const char *key);
const char *getLocTextEx(const char *key, const char *fallback);
bool addLocalizationWithLang(const char *file, const char *lang);
int getSystemIdInt();
const char *getCommandLine();
int getTimeDiff(bool restart);
// Seconds since the epoch, or what launcher().seams.timeDiffClock answers.

// The natives with a fixed answer on this platform that is not their kind's failure value.
const char *getRegString(int root, const char *key, const char *name, const char *def);
int getRegInt(int root, const char *key, const char *name, int def);
bool haveSSE41();
bool shellExecuteAsync(const char *file, const char *params, const char *folder, const LorrowObject &cb);
const char *getGpuNameUnderscore();
