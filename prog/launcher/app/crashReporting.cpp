// The launcher's crash reporting: every dump, of a crash or of a fatal error, is counted in the statistics
// and ends the process with status 1.
#include "launcher/app/crashReporting.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "ixvane/base/ixSys.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/appBundle.h"
#include "launcher/app/crashReport.h"
#include "launcher/app/launcherStartup.h"
#include "launcher/services/launcherStats.h"
#include "launcher/services/selfUpdater.h"

#include <sys/stat.h>
#include <unistd.h>

// Configures the crash-report client for the launcher and decides how the process ends after a
// dump. setupCrashReporting installs the client with a checked reporter path and then hooks fatal
// errors, which onFatalErrorDump turns into requested dumps. After a dump the client calls
// onInteractiveCrashReport, unless silent, and then onLauncherCrash, which reads the flag set by
// the former. The path check follows symbolic links, and a refused path comes back empty, which
// stops the reporter but not the dumps.
std::string checkedCrashReporter(const std::string &path)
{
  struct stat st;
  // A reporter others could replace would run with the launcher's rights after every crash.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
      access(path.c_str(), X_OK) != 0)
  {
    debug("Crash reporter %s is missing or unsafe, crash reports disabled", path.c_str());
    return std::string();
  }
  return path;
}

void setupCrashReporting()
{
  crashreport::ProductInfo info = crashreport::ProductInfo::filled();
  info.productName = "Launcher";
  info.version = getExecutableVersion();

  crashreport::Config config;
  config.silent = false;
  std::string folder = get_log_dir() ? get_log_dir() : "";
  if (folder.empty() || folder.back() != '/')
    folder += '/';
  config.dumpFolder = folder.c_str();
  config.logFile = get_log_file_path() ? get_log_file_path() : "";
  config.uid = 0;
  config.crashType = "Exception";
  config.lang = "en-US";

  config.userAgent = "KH";
  const std::string &seam = launcher().seams.crashReporter;
  std::string reporter = seam.empty() ? getBundlePath() + "/" + CRASH_REPORTER_REL : seam;
  config.reporterPath = checkedCrashReporter(reporter).c_str();
  config.onDumpDone = onLauncherCrash;
  config.onInteractiveDumpDone = onInteractiveCrashReport;
  if (config.systemId.empty())
    config.systemId = IxSys::machineId().c_str();

  crashreport::install(std::move(info), std::move(config));
  // Hooked after install, since write_dump does nothing without an installed client.
  fatal_handler = onFatalErrorDump;
}

// A null or empty argument leaves the earlier text in place: with only a version given, the
// product name stays "Launcher".
void setCrashReportProduct(const char *id, const char *version)
{
  crashreport::ProductInfo info;
  if (version && *version)
    info.version = version;
  if (id && *id)
    info.productName = id;
  crashreport::update_product_info(info);
}

void shutdownCrashReporting() { crashreport::uninstall(); }

void onInteractiveCrashReport(crashreport::CrashInfo *) { launcher().process.crashReportInteractive = true; }

void onLauncherCrash(crashreport::CrashInfo *)
{
  initStats(LauncherStats);
  sendStats(LauncherStats, {StatRecord{"on_crash.occurences", 1, StatRecord::COUNTER}});
  shutdownStats(LauncherStats);
  // _exit runs no exit handlers, so the statistics are shut down and the log is flushed by hand
  // before it. The second flush covers what runNewLauncher logs.
  flushDebugFile();
  // A new launcher is started only if no interactive report was flagged.
  if (!launcher().process.crashReportInteractive)
    runNewLauncher();
  flushDebugFile();
  _exit(1);
}

// The call stack is not used. The result is true even when no client is installed and no dump was
// made.
bool onFatalErrorDump(const char *msg, const char *, const char *file, int line)
{
  crashreport::CrashInfo info;
  info.description = msg;
  info.sourceFile = file;
  info.sourceLine = line;
  crashreport::write_dump(info);
  return true;
}

void writeFatalDump(const char *file, int line, const char *msg) { onFatalErrorDump(msg, nullptr, file, line); }
