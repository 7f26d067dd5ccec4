#pragma once
// System, process and locale natives of the scripts, and the program to run when the launcher exits.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"

#include <optional>
#include <string>

// Set by setRunExeOnExit (none for an empty text); only the values at shutdown count.
extern std::optional<std::string> runOnExitProgram, runOnExitArguments, runOnExitExtra;
extern bool runOnExitAllowed;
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
// TIME_NOW answers seconds since the epoch; tests replace it.
extern int64_t (*getTimeDiffClock)();

// The natives with a fixed answer on this platform that is not their kind's failure value.
const char *getRegString(int root, const char *key, const char *name, const char *def);
int getRegInt(int root, const char *key, const char *name, int def);
bool haveSSE41();
bool shellExecuteAsync(const char *file, const char *params, const char *folder, const LorrowObject &cb);
const char *getGpuNameUnderscore();
