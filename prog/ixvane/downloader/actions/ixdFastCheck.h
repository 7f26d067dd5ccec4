#pragma once
// Test seam of the downloader's actions floor (tests include it; the launcher and tools use the face).
// Fast check: compares the installed files with the package by size and time, archive contents
// by size, CRC-32 and time (extracting them again when wrong), and reports what to fetch.
// It computes no piece hashes and deletes nothing.
#include "ixvane/downloader/project/ixdProject.h"

class IxdProject::CheckFast : public IxdProject::Action
{
public:
  explicit CheckFast(IxdProject *project);

  void run() override;
  bool onArchiveEntry(zip_file *&entry, const IxPath &target, const struct zip_stat &stat, int32_t kind) override;

  // False when a requested pack without a version file has files: their paths went to list.
  bool checkPackRequests(IxdStrings &list);

  bool repairMode = false;

private:
  // The scan of the selected entries; false when stopped.
  bool scan(const std::vector<IxdIxpEntry> &entries, IxdStrings &list);
  bool checkArchiveTarget(const IxPath &target, const struct zip_stat &stat);
};
