#pragma once
// The launcher's state in one object, by concern: what start-up and shutdown hold, the script side's values
// and threads, the hooks the application fills, and the seams tests set. Main thread unless a member says
// otherwise; everything but the script threads goes back to its start with reset().
#include "ixvane/base/ixConfig.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"
#include "launcher/base/launcherBuildSettings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class FileManager;
class IIxvane2Session;
class IIxvane2Downloader;
class IxWatchdog;
namespace platapp
{
class Timer;
}

struct LauncherSettings
{
  int width = 0, height = 0; // (-1, -1) when "settings.blk" has no "size"
  std::string launcherVersion;
  std::string skinName;
};

struct NoCaseLess
{
  bool operator()(const std::string &a, const std::string &b) const { return IxStr::lessNoCase(a, b); }
};

// Start-up, the message loop and shutdown.
struct LauncherProcess
{
  int exitCode = 0;
  bool reloadEnabled = false;
  bool steamActive = false;
  bool stopMessageLoop = false;
  // The command line from the second argument on, as start-up parsed it.
  IxConfig commandLine;
  // The "data" folders of the command line (none: the bundle's "launcherr.dat" is the launcher's files).
  std::set<std::string, NoCaseLess> dataFolders;
  // The program path (resolved executable), the last byte always 0.
  char programPath[516] = {};
  // Set by the fatal-error hook just before its message box; never cleared.
  bool alertActive = false;
  // A project asked for the launcher's restart at exit.
  bool restartPending = false;
  // Created by start-up; the watchdog lives to process exit.
  IxWatchdog *watchdog = nullptr;
  // The watchdog's limit while the launcher runs and while shutdown releases the downloader.
  int watchdogLimitSeconds = 30;
  int watchdogReleaseLimitSeconds = 60;
  platapp::Timer *threeSecondTimer = nullptr;
  // The process's one account session and downloader root, made and released by start-up and shutdown.
  IIxvane2Session *session = nullptr;
  IIxvane2Downloader *downloader = nullptr;
  // The downloader's installations registry folder, where the locks of installation folders live (empty: none).
  std::string registryFolder;
  // Published by start-up; the natives reach the map through it (none: they fail).
  FileManager *fileManager = nullptr;
  // Read by the native mountDir; nothing in the launcher turns it on.
  bool folderMountingAllowed = false;
  // Set by the crash kit when the user is asked about a crash report.
  bool crashReportInteractive = false;
};

// What start-up fixes and the natives read and set.
struct LauncherValues
{
  std::string id;
  LauncherSettings settings;
  // The launcher runs without the self-updater (missing, failed last time, or not started).
  bool noStartapp = false;
  // Base of the package master's endpoint paths.
  std::string ixpmasterUrl = launcherBuildSettings().ixpmasterUrl;
  std::set<std::string> registeredCaHosts;
  // The game bundle inside the launcher bundle, relative to its "Contents/Resources".
  std::string gameBundlePath, gameFolder, gameBundleName;
  // Host flags the scripts see as bound variables (false at start). justUpdateMode is bound as a constant.
  bool uninstallGameFlag = false, needRestartLauncher = false, needHQPack = false, launcherHaveUpdate = false,
       runMinimizedToTray = false;
  bool justUpdateMode = false;
  // Set by setRunExeOnExit (none for an empty text); only the values at shutdown count.
  std::optional<std::string> runOnExitProgram, runOnExitArguments, runOnExitExtra;
  bool runOnExitAllowed = false;
};

// The worker threads of the asynchronous natives and what the script shutdown waits for; any thread.
struct ScriptThreads
{
  // Set while the script side shuts down; workers test it before they post and wait on it.
  IxEvent shutdownEvent;
  // Owns and starts the worker thread of every asynchronous native; stopped at script shutdown.
  IxThreadGroup threads;
  // One event per waitable HTTP request; awaited at script shutdown.
  std::vector<std::unique_ptr<IxEvent>> waitableEvents;
  IxMutex waitableEventsLock;
};

// What the application fills for the lower folders before the scripts run.
struct LauncherHooks
{
  // Folders the file natives may change beyond the bundle and the temporary folder.
  void (*launcherFolders)(std::vector<std::string> &out) = nullptr;
  // The game folders of the open projects.
  void (*gameFolders)(std::vector<std::string> &out) = nullptr;
};

// Test seams; empty or null: the production behaviour.
struct LauncherSeams
{
  std::string steamBundle;
  std::string updaterFolder;
  std::string newLauncherProgram;
  std::string crashReporter;
  // Seconds since the epoch for getTimeDiff.
  int64_t (*timeDiffClock)() = nullptr;
  // How long the script shutdown waits for waitable requests and for script threads before it goes on.
  int waitableEventsMs = 10000;
  int scriptThreadsMs = 20000;
};

struct LauncherContext
{
  LauncherProcess process; // start-up, the loop and shutdown; main thread
  LauncherValues values;   // what start-up fixes and the natives read and set; main thread
  ScriptThreads script;    // the asynchronous natives' threads; any thread, each member as it says
  LauncherHooks hooks;     // filled by the application before the scripts run; main thread
  LauncherSeams seams;     // set by tests before the code they change runs; main thread
  // The thread that built the context, start-up's: the launcher's main thread. Never reset.
  const std::thread::id mainThread = std::this_thread::get_id();

  // Every part but the script threads as at start (their owner stops them). Main thread.
  void reset();
};

// The process's one context; built on first use, by the main thread.
LauncherContext &launcher();
// Whether the caller runs on the launcher's main thread, the only one that may touch its main-thread objects.
bool onLauncherMainThread();

// Sets the watchdog's counter to 0 (no watchdog: nothing).
void pingWatchdog();
