#pragma once
// Removal of obsolete files by age, size and count, on a worker thread, only below the launcher's folders.
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixThread.h"
#include <cstdint>
#include <ctime>
#include <vector>

struct LogCleanupRule
{
  IxPath folder;
  int32_t maxAgeDays = 0; // 0: no age limit
  int32_t maxFiles = 0;   // 0: no count limit
  int32_t maxSizeMiB = 0; // 0: no size limit
};

// Applies RULES at time NOW; a rule whose folder is not below one of ROOTS is refused, and files reached
// through a link that leads out of them are left alone (links resolved on both sides).
// Stops before the next file once STOP is set (null: never).
void runLogCleanup(const std::vector<LogCleanupRule> &rules, const std::vector<IxPath> &roots, time_t now, IxEvent *stop);

class LogCleaner : public IxBetterThread
{
public:
  LogCleaner(std::vector<LogCleanupRule> rules, std::vector<IxPath> roots);
  ~LogCleaner() override;
  void run() override;

private:
  std::vector<LogCleanupRule> rules;
  std::vector<IxPath> roots;
};

// Starts a LogCleaner in GROUP with the rules that have a folder and a limit; returns at once.
void cleanupLogs(IxThreadGroup &group, const std::vector<LogCleanupRule> &rules, const std::vector<IxPath> &roots);

class LorrowObject;
// Native: RULES is a script array of [folder, age limit in days, max files, size limit in MiB] entries (a
// missing integer counts as 0), read until the first index without a value. Runs in the script threads; only
// folders below the launcher's folders (those the file natives may change) are cleaned.
void cleanupLogsNative(const LorrowObject &rules);
