#pragma once
// Test seam of the downloader's actions floor (tests include it; the launcher and tools use the face).
// Layout compare: moves installed files whose content moved to another path in the new package
// (found by hash), then reports which entries still have to be fetched. Its result always goes
// straight to the callback on the action thread, polling or not.
#include "ixvane/downloader/project/ixdProject.h"

class IxdProject::IxpCompare : public IxdProject::Action
{
public:
  explicit IxpCompare(IxdProject *project);

  void run() override;
};
