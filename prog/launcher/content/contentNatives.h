#pragma once
// The natives through which the page scripts install, check, update, seed, pause, stop, purify and uninstall
// the game's files. Each takes the game folder and the project name first, finds or creates the project and
// starts one of its operations or forwards a setting; nothing here waits for the work. Main thread only.
#include "gameLibs/lorrow/bindLorrow/lorrowVM.h"
#include "ixvane/base/ixPath.h"

#include <string>
#include <vector>

void checkFilesFast(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &checkResult,
  const LorrowObject &checkBroken);
void updateIxp(const char *folder, const char *project, const char *tag, const LorrowObject &progress, const LorrowObject &state,
  const LorrowObject &done, const LorrowObject &error);
void updateGameVersion(const char *folder, const char *project, const LorrowObject &callbacks);
void uninstallGame(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &done,
  const LorrowObject &error);
void downloadFiles(const char *folder, const char *project, const LorrowObject &progress, const LorrowObject &state,
  const LorrowObject &done, const LorrowObject &error, const LorrowObject &status, const LorrowObject &pack);
void forceSeeding(const char *folder, const char *project, const LorrowObject &status);
// ERROR (optional; a script may leave it out) hears the code of a purify that fails.
void purifyGame(const char *folder, const char *project, const LorrowObject &masks, const LorrowObject &ignoreMasks,
  const LorrowObject &done, const LorrowObject &error = LorrowObject());
bool pauseDownload(const char *folder, const char *project);
bool resumeDownload(const char *folder, const char *project);
void stopDownload(const char *folder, const char *project);
const char *getErrorDesc(const char *folder, const char *project);
void ignoreRunningExe(const char *folder, const char *project, const char *exe);
void addCleanupMask(const char *folder, const char *project, const LorrowObject &mask);
void addCleanupIgnoreMask(const char *folder, const char *project, const LorrowObject &mask);
void ignoreFileTimeInFastCheck(const char *folder, const char *project);
void forceFileTimeInFastCheck(const char *folder, const char *project);
void ixpSectionZipHandler(const char *folder, const char *project, const char *section, const char *mount,
  const LorrowObject &callback);
bool ixpHandleZipSection(const char *folder, const char *project);
void forceWin32(const char *folder, const char *project);

// A purify mask argument: null (when allowed), a text or an array of texts. False, with its log line, otherwise.
bool readMaskList(const LorrowObject &value, std::vector<std::string> &list, bool nullAllowed);
// The package file of a project: the game folder normalised, the project appended, extension ".ixp".
IxPath gameIxpPath(const char *folder, const char *project);
