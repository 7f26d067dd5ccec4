#pragma once
// The game content projects as the game natives see them. The shell's DownloaderProject implements
// GameProject and installs the look-up at start-up; the natives sit below the shell and reach the
// projects only through here. Main thread only.
#include "ixvane/base/ixPath.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class IIxvane2DownloaderProject;
class LorrowObject;

class GameProject
{
public:
  // The downloader's project, owned by the downloader root; null when the root refused to open it.
  IIxvane2DownloaderProject *project = nullptr;

  // Actions: each ends the running worker action, cancels the downloader's action, stores the callbacks and
  // starts the new work.
  virtual void checkFast(const LorrowObject &progress, const LorrowObject &checkResult,
    const LorrowObject &checkBroken) = 0;
  virtual void download(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error,
    const LorrowObject &state, const LorrowObject &status, const LorrowObject &pack) = 0;
  virtual void update(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error,
    const LorrowObject &state, const LorrowObject &status, const LorrowObject &pack) = 0;
  virtual void seed(const LorrowObject &status) = 0;
  virtual void uninstall(const LorrowObject &progress, const LorrowObject &done, const LorrowObject &error) = 0;
  virtual void purify(const LorrowObject &done, const std::vector<std::string> &masks,
    const std::vector<std::string> &ignoreMasks) = 0;
  virtual void updateIxp(const IxPath &ixpPath, const char *name, const char *tag, const LorrowObject &progress,
    const LorrowObject &done, const LorrowObject &error, const LorrowObject &state) = 0;
  // Ends the worker action and cancels the downloader's action, clearing its last error.
  virtual void stop() = 0;

  // Forwarded to the downloader's project.
  virtual void ignoreRunningExe(const char *exe) = 0;
  virtual void enablePack(const char *pack) = 0;
  virtual void findContentPackRequests(const char *folder) = 0;
  virtual void setPackPriority(const char *pack, int32_t priority) = 0;
  virtual int64_t getPackFilesSize(const char *pack) = 0;
  virtual int64_t getPacksFilesSize(const std::set<std::string> &packs) = 0;
  virtual void forceWin32() = 0;
  virtual void ignoreFileTimeInFastCheck() = 0;
  virtual void forceFileTimeInFastCheck() = 0;
  virtual void addCleanupMask(const char *mask) = 0;
  virtual void addCleanupIgnoreMask(const char *mask) = 0;

  // Zip sections of the package file.
  virtual void setZipSectionHandler(const char *section, const char *mount, const LorrowObject &callback) = 0;
  virtual bool ixpExists() = 0;
  virtual bool handleZipSectionsIfReady() = 0;

protected:
  ~GameProject() = default;
};

// The project of that name and folder, created (with its downloader project) when it does not exist yet.
GameProject &getGameProject(const char *name, const char *folder);
// Sets the seeding switch of every existing project.
void setSeedingOnAllProjects(bool on);

// Installed by the shell before any script runs.
struct GameProjectHooks
{
  GameProject &(*get)(const char *name, const char *folder) = nullptr;
  void (*setSeedingOnAll)(bool on) = nullptr;
};
GameProjectHooks &gameProjectHooks();
