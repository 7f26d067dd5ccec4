#pragma once
// Layout compare: moves installed files whose content moved to another path in the new package
// (found by hash), then reports which entries still have to be fetched. Its result always goes
// straight to the callback on the action thread, polling or not.
#include "ixvane/downloader/ixdProject.h"

class IxdProject::IxpCompare : public IxdProject::Action
{
public:
  explicit IxpCompare(IxdProject *project);

  void run() override;
};
