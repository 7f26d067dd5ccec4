#pragma once
// Test seam of the downloader's transfer floor (tests include it; the launcher and tools use the face).
// Uninstall: removes every file the package lists, the files its archives put in place and the
// folders left empty. Files the package does not list stay, with their folders. Nothing is
// removed through a link leading out of the project folder.
#include "ixvane/downloader/transfer/ixdDownload.h"

#include <set>
#include <string>

class IxdProject::Uninstall : public IxdProject::Download
{
public:
  Uninstall(IxdProject *project, IxdStorage &sharedStorage);
  ~Uninstall() override;

  bool init() override;
  void run() override;
  bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &stat, int32_t kind) override;

  // Project-relative paths that could not be removed; handed to the project with the report.
  IxdStrings *failedFiles;

private:
  // Adds the folders between file and the project folder; the ones left empty are removed at the end.
  void addFolders(const IxPath &file);
  // Folders of the entries and of the files their archives put in place. Compared with case, as
  // this platform's file system names them: "Dir" and "dir" are two folders to remove.
  std::set<std::string> folders;
};
