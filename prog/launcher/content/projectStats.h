#pragma once
// One downloader project's statistics: a download session's time, size and speeds when it ends, and on
// every 60th transfer report the last minute's speeds (or a pause or seeding count). Main thread.
#include "ixvane/downloader/ixdSpeedHistory.h"

#include <cstdint>
#include <string>

struct IxdNetStatus;
class IIxvane2DownloaderProject;

class ProjectStats
{
public:
  // Samples kept of one download session (12 hours of one a second).
  static constexpr int SPEED_SAMPLES = 43200;
  // Transfer reports between two progress records.
  static constexpr int REPORT_EVERY = 60;

  // "NAME.CIRCUIT", the buckets' first part.
  std::string prefix;
  // Speed samples of the session, newest first.
  IxdSpeedHistory speeds{SPEED_SAMPLES};
  // The session's start (wall-clock seconds).
  uint32_t sessionStart = 0;
  bool sessionStartSet = false;
  int32_t reports = 0;
  // The downloader's payload count when the last download session of any project ended.
  static inline int64_t downloadedBeforeSession = 0;

  // The project's first state change starts the clock.
  void firstState(uint32_t now);
  // A download session starts: the samples and the report count start again.
  void sessionStarted(uint32_t now);
  // One transfer report of PROJECT (null: none opened).
  void transferReport(const IxdNetStatus &status, IIxvane2DownloaderProject *project);
  // The session ended in NEW_STATE (done or seeding: ".on_done", else ".on_pause"); logs for NAME.
  void sessionEnded(const std::string &name, int32_t newState, uint32_t now);

  // Every project was shut down / one did not stop in time.
  static void shutdownDone();
  static void shutdownTimedOut();
};
