// A downloader project's session and progress records for the launcher's statistics.
#include "launcher/content/projectStats.h"

#include "engine2/base/debugLog.h"
#include "ixvane/downloader/ixvane2Downloader.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/launcherStats.h"

namespace
{
// Clamps before the unsigned cast, where a speed of -1 would otherwise become 18446744073709551615
// and swamp the averages.
uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }
} // namespace

void ProjectStats::firstState(uint32_t now)
{
  // Later state changes leave the clock alone, so the time runs from the first one until
  // sessionStarted sets it again.
  if (sessionStartSet)
    return;
  sessionStart = now;
  sessionStartSet = true;
}

void ProjectStats::sessionStarted(uint32_t now)
{
  speeds.clear();
  sessionStart = now;
  reports = 0;
}

void ProjectStats::transferReport(const IxdNetStatus &status, IIxvane2DownloaderProject *project)
{
  // A null project reads as unknown, which matches no branch below: its reports are counted, but
  // it adds no sample and sends no record.
  auto state = [project] { return project ? project->getState() : IXV2_STATE_UNKNOWN; };
  if (state() == IXV2_STATE_DOWNLOADING)
    speeds.add(nonNegative(status.p2pSpeed), nonNegative(status.httpSpeed));
  // Reports count in whatever state the project is, while samples are added only when downloading.
  // Reports 60, 120 and so on go past the check; the other 59 of each round end here.
  reports++;
  if (reports % REPORT_EVERY != 0)
    return;
  // Tested before the state, so a paused project is counted as paused even if its state still says
  // downloading.
  if (project && project->isPaused())
    sendStats(LauncherStats, {StatRecord{prefix + ".on_progress.paused.occurences", 1, StatRecord::COUNTER}});
  else if (state() == IXV2_STATE_DOWNLOADING)
    sendStats(LauncherStats, {
                               StatRecord{prefix + ".on_progress.download.speed.p2p.avg",
                                 int32_t(speeds.average(REPORT_EVERY).p2p / 1024), StatRecord::GAUGE_INCREMENT},
                               StatRecord{prefix + ".on_progress.download.speed.http.avg",
                                 int32_t(speeds.average(REPORT_EVERY).http / 1024), StatRecord::GAUGE_INCREMENT},
                               StatRecord{prefix + ".on_progress.download.occurences", 1, StatRecord::COUNTER},
                             });
  else if (state() == IXV2_STATE_SEEDING)
    sendStats(LauncherStats, {StatRecord{prefix + ".on_progress.seed.occurences", 1, StatRecord::COUNTER}});
}

void ProjectStats::sessionEnded(const std::string &name, int32_t newState, uint32_t now)
{
  uint32_t t = now - sessionStart;
  bool done = newState == IXV2_STATE_DONE || newState == IXV2_STATE_SEEDING;
  if (!done)
    debug("%s pause", name.c_str());
  // The downloader's payload count since the last session ended: a session's first transfer reports
  // come after bytes have arrived, and a short one may end before any report.
  IxdDownloadStats totals{};
  // Stays 0 when there is no downloader or it gives no totals; the mark is then not moved either,
  // so those bytes fall to the next session that can read them.
  int64_t bytes = 0;
  if (launcher().process.downloader && launcher().process.downloader->getStats(&totals))
  {
    // The total belongs to the downloader, not to one project, hence the mark shared by all
    // projects. With a mark of 1000 and a total of 5000 this session gets 4000 and the mark
    // becomes 5000.
    bytes = totals.downloaded - downloadedBeforeSession;
    downloadedBeforeSession = totals.downloaded;
  }
  // A total below the mark gives a negative difference, which is sent as 0; the mark already holds
  // the new total, so the next difference starts from there.
  if (bytes < 0)
    bytes = 0;
  debug("Downloading session finished: time %d sec (%g hours). Downloaded this session %d KiB", int32_t(t), double(t) / 3600.0,
    int32_t(bytes / 1024));
  // Any end state but done and seeding, an error included, is filed under ".on_pause".
  std::string p = prefix + (done ? ".on_done" : ".on_pause") + ".session.download.";
  const IxdSpeedHistory &h = speeds;
  auto kib = [](uint64_t v) { return int64_t(v / 1024); };
  sendStats(LauncherStats, {
                             StatRecord{p + "time", int64_t(t), StatRecord::TIMING},
                             StatRecord{p + "size", bytes >> 10, StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.p2p.avg", kib(h.average().p2p), StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.p2p.min", kib(h.lowestP2p().p2p), StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.p2p.max", kib(h.peakP2p().p2p), StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.http.avg", kib(h.average().http), StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.http.min", kib(h.lowestHttp().http), StatRecord::GAUGE_INCREMENT},
                             StatRecord{p + "speed.http.max", kib(h.peakHttp().http), StatRecord::GAUGE_INCREMENT},
                           });
}

void ProjectStats::shutdownDone() { sendStats(LauncherStats, {StatRecord{"on_shutdown.occurences", 1, StatRecord::COUNTER}}); }

void ProjectStats::shutdownTimedOut()
{
  sendStats(LauncherStats, {StatRecord{"on_shutdown.err_timeout.occurences", 1, StatRecord::COUNTER}});
}
