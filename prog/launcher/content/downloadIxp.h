#pragma once
// The package file refresh of one project, on its own "Download ixp" thread: fetch, check, install beside one
// backup, compare layouts, mount zip sections, patch resource packs. Also the patcher's progress face.
#include "ixvane/base/ixStr.h"
#include "ixvane/gameResPatch/gameResPatchProgressBar.h"
#include "launcher/content/downloaderProject.h"

#include <string>
#include <vector>

class IxBencode;
class IxParserVal;
class IxdFolderLock;

class DownloadIxp final : public DownloaderProject::AsyncAction, public IGameResPatchProgressBar
{
public:
  // Resource patch images for given folders of the project.
  struct FolderPatch
  {
    IxStringSetNoCase folders;
    IxBytes patch;
  };

  DownloadIxp(DownloaderProject &project, const IxPath &ixpPath, const char *name, const char *tag, const LorrowObject &progress,
    const LorrowObject &done, const LorrowObject &error, const LorrowObject &state);
  ~DownloadIxp() override;

  void run() override;

  // ---- IGameResPatchProgressBar, called on this thread by the patcher
  void setStage(int stage) override;
  // Thousandths to a percent cut toward zero; posted only when it differs from the project's last one.
  void setProgress(int thousandths) override;
  bool isCancelled() override { return stopEvent.isSet(); }
  // With a list of changed files, only the packs it names are patched.
  bool shouldSkip(const char *pack) override;

  // The changed files of the layout comparison (full paths).
  IxStringSetNoCase obsoleteFiles;

private:
  bool stopped() { return stopEvent.isSet(); }
  void postError(int32_t code);
  // The steps of run(), in order; each false or empty after an error it posted or a stop.
  IxBytes fetchPackage();
  const IxParserVal *checkPackage(IxBencode &parsed, const IxBytes &bytes);
  bool installPackage(const IxBytes &bytes, IxdFolderLock &folderLock);
  void readResourcePatches(const IxParserVal &ixp);
  bool compareLayouts();
  bool patchResources();
  void patch(const IxBytes &image, const char *mount);

  DownloaderProject &project;
  std::string tag, projectName;
  IxPath ixpPath;
  IxBytes resPatch;
  std::vector<FolderPatch> folderPatches;
  ScriptClosure progress, done, error, state;
};
