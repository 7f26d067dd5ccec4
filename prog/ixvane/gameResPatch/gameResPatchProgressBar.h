#pragma once
// Progress receiver of the resource pack patcher; the caller implements it.

class IGameResPatchProgressBar
{
public:
  // 0 preparing, 1 resource packs, 2 texture packs, 3 finishing
  virtual void setStage(int stage) = 0;
  // progress of the current stage in tenths of a percent, 0..1000
  virtual void setProgress(int progress) = 0;
  virtual bool isCancelled() = 0;
  // true: leave the pack (its path as built from the pack list) out of the list
  virtual bool shouldSkip(const char *pack_path) = 0;

protected:
  ~IGameResPatchProgressBar() = default;
};
