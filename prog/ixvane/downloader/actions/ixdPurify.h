#pragma once
// Test seam of the downloader's actions floor (tests include it; the launcher and tools use the face).
// Purify: removes from the project folder what the package does not account for, in the
// keep-list form ("Purify") or the mask form ("PurifyEx"). It never follows a link: a link is an
// entry of its own and a linked folder is never entered.
#include "ixvane/downloader/project/ixdCleanup.h"
#include "ixvane/downloader/project/ixdProject.h"

class IxdProject::Purify : public IxdProject::Action
{
public:
  Purify(IxdProject *project, const IxStringSetNoCase &keep);
  Purify(IxdProject *project, const IxStringSet &masks, const IxStringSet &ignore);

  void run() override;
  bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &stat, int32_t kind) override;

  // Full paths, compared as the project folder's volume compares names.
  IxdPathSet keepFiles;
  IxdPathSet keepFolders;
  IxStringSet cleanupMasks;
  IxStringSet ignoreMasks;

private:
  void purifyAll(IxdStrings &failures);
  void purifyMasked(IxdStrings &failures);
  void collectCandidates(IxdPathSet &out, bool folders);
  void keep(const IxPath &file);
};
