#pragma once
// The download-progress table a project's progress callback is called with, and its callback kind.
#include "launcher/scriptApi/scriptCallbacks.h"

#include <cstdint>
#include <deque>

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

// One action's transfer as a player can trust it. The bytes the action fetches never fall and the bytes
// done never pass them (the engine's wanted bytes count a piece in flight in neither, or in both, of its
// downloaded and left figures). The rate is the payload counter's over the last seconds, not the engine's
// average that starts at 0 and climbs for many seconds; the time left is withheld until bytes have flowed
// for a few seconds, and again after they stopped.
class ActionTransfer
{
public:
  // The rate's window, the flow before a time left is shown, and the quiet that means the bytes stopped.
  static constexpr uint64_t WINDOW_MS = 6000;
  static constexpr uint64_t SETTLE_MS = 4000;
  static constexpr uint64_t STOPPED_MS = 5000;

  struct Figures
  {
    uint64_t fetch = 0, fetched = 0; // bytes the action fetches, and of them those on disk
    uint64_t rate = 0;               // bytes per second; 0 while not known or stopped
    int64_t secondsLeft = -1;        // -1 until the rate has settled
  };

  // One transfer report at NOW_MS (a monotonic clock): the wanted bytes not on disk, the payload bytes
  // downloaded since the torrent was added, and the downloader's progress of the transfer (0 to 1, counted
  // from what it wanted when it began to download).
  Figures report(uint64_t nowMs, uint64_t left, uint64_t payload, float progress);
  // A new action begins.
  void reset();

private:
  struct Sample
  {
    uint64_t ms, payload;
  };
  std::deque<Sample> samples; // the reports that brought bytes, oldest first, within the window
  Sample last{};
  uint64_t fetch = 0;
  bool started = false, flowing = false, haveLast = false;
  uint64_t lastByteMs = 0, flowFromMs = 0;
};

struct DownloadProgressRecord
{
  ProgressSize total, downloaded, speed, uspeed, rest, p2p, http;
  int32_t p2pSeeds, httpSeeds, eta, active;
  ActionTransfer::Figures action;

  explicit DownloadProgressRecord(const DownloadTransferFigures &f, const ActionTransfer::Figures &action = {});
};

class ScriptCbCalleeNetwork : public ScriptCbCallee
{
public:
  ScriptCbCalleeNetwork(LorrowObject *holder, const DownloadTransferFigures &figures, bool replace_duplicates,
    const ActionTransfer::Figures &action = {}) :
    ScriptCbCallee(holder, replace_duplicates),
    record(figures, action)
  {}
  void call(LorrowObject &closure) override;
  DownloadProgressRecord record;
};
// The download-progress table of RECORD ("total", "total_m", ... "active"), and the action's own figures:
// "fetch" and "fetched" in bytes, "rate" in bytes per second, "left" in seconds (-1 not known yet). Main
// thread.
LorrowObject downloadProgressTable(const DownloadProgressRecord &record);
