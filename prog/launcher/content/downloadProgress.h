#pragma once
// The download-progress table a project's progress callback is called with, and its callback kind.
#include "launcher/scriptApi/scriptCallbacks.h"

#include <cstdint>

// One quantity of the download-progress table as (value, magnitude): GiB 3, MiB 2, KiB 1, bytes 0,
// truncated to one decimal.
struct ProgressSize
{
  float value;
  int magnitude;
};
ProgressSize progressSize(uint64_t bytes);

// The transfer figures the download-progress table is made of (from the project's transfer status).
struct DownloadTransferFigures
{
  uint64_t remaining = 0, total = 0, downloaded = 0;
  uint32_t peerSeeds = 0, httpSeeds = 0;
  uint64_t uploadSpeed = 0, peerDownloadSpeed = 0, httpDownloadSpeed = 0;
  int32_t eta = 0, active = 0;
};

struct DownloadProgressRecord
{
  ProgressSize total, downloaded, speed, uspeed, rest, p2p, http;
  int32_t p2pSeeds, httpSeeds, eta, active;

  explicit DownloadProgressRecord(const DownloadTransferFigures &f);
};

class ScriptCbCalleeNetwork : public ScriptCbCallee
{
public:
  ScriptCbCalleeNetwork(LorrowObject *holder, const DownloadTransferFigures &figures, bool replace_duplicates) :
    ScriptCbCallee(holder, replace_duplicates), record(figures)
  {}
  void call(LorrowObject &closure) override;
  DownloadProgressRecord record;
};
// The download-progress table of RECORD ("total", "total_m", ... "active"). Main thread.
LorrowObject downloadProgressTable(const DownloadProgressRecord &record);
