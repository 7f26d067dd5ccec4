#pragma once
// Process-wide state of the script interface; constructed before the application starts.
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixThread.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class IIxvane2Session;
class IIxvane2Downloader;
class IxWatchdog;

// Set while the script side shuts down; workers test it before they post and wait on it.
extern IxEvent scriptShutdownEvent;
// Owns and starts the worker thread of every asynchronous native; stopped at script shutdown.
extern IxThreadGroup scriptThreads;
// One event per waitable HTTP request; awaited at script shutdown.
extern std::vector<std::unique_ptr<IxEvent>> waitableEvents;
extern IxMutex waitableEventsLock;
// Base of the package master's endpoint paths.
extern std::string ixpmasterUrl;
extern std::set<std::string> registeredCaHosts;
// The game bundle inside the launcher bundle, relative to its "Contents/Resources".
extern std::string macGameBundlePath, macGameFolder, macGameBundleName;

// Host flags the scripts see as bound variables (false at start). justUpdateMode is bound as a constant.
extern bool uninstallGameFlag, needRestartLauncher, needHQPack, launcherHaveUpdate, runMinimizedToTray;
extern bool justUpdateMode;
// The process's one account session and downloader root, made and released by start-up and shutdown.
extern IIxvane2Session *launcherSession;
extern IIxvane2Downloader *launcherDownloader;
// The downloader's installations registry folder, where the locks of installation folders live (empty: none).
extern std::string launcherRegistryFolder;
// Created by start-up; the watchdog lives to process exit.
extern IxWatchdog *launcherWatchdog;
// Sets the watchdog's counter to 0 (no watchdog: nothing).
void pingWatchdog();
