// The hand-over to the outside self-updater and the launcher's own restart. The new launcher is started
// only once this one has released the bundle, or it would hand over to this one.
#include "launcher/services/selfUpdater.h"

#include "engine2/base/debugLog.h"
#include "engine2/startup/commandLine.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixTimer.h"
#include "launcher/services/appBundle.h"
#include "launcher/services/systemShellNatives.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/macPlatform.h"
#include "platform/app/singleInstance.h"

#include <sys/stat.h>

static constexpr uint32_t RESTART_POLL_MS = 3000;

void getUpdaterPaths(std::string *updater, std::string *marker, std::string *request)
{
  const std::string &seam = launcher().seams.updaterFolder;
  IxPath folder = seam.empty() ? IxPath::folder(IxFs::modulePath().str()) : IxPath(seam);
  if (updater)
    *updater = (folder / "morvane_selfupdater").str();
  if (marker)
    *marker = (folder / "startapp.failed").str();
  if (request)
    *request = (folder / "launcher_restart.rq").str();
}

// Records in noStartapp whether the updater is out of use for this run. startRestartPollTimer
// reads that flag, so it has to be called after this.
void startSelfUpdater()
{
  std::string updater, marker, request;
  getUpdaterPaths(&updater, &marker, &request);
  bool haveUpdater = IxFs::exists(updater);
  bool haveMarker = IxFs::exists(marker);
  if (!haveUpdater)
  {
    debug("%s doesn't exist", updater.c_str());
    if (!haveMarker)
    {
      launcher().values.noStartapp = true;
      return;
    }
  }
  // Also reached when the updater itself is missing, so a stale marker is cleared then too.
  // Deleting it limits the penalty to one run: this start skips the updater and the next one tries
  // again, unless the deletion failed.
  if (haveMarker)
  {
    debug("%s seems failed last time because %s exist", updater.c_str(), marker.c_str());
    if (!IxFs::deleteFile(marker))
      debug("Couldn't remove %s", marker.c_str());
    launcher().values.noStartapp = true;
    return;
  }
  launcher().values.noStartapp = false;
  // A request left from an earlier run must not announce an update at once.
  if (IxFs::exists(request))
    IxFs::deleteFile(request);

  struct stat st;
  // All three execute bits are wanted: mode 0744 has only one of them (0744 & 0111 is 0100) and
  // becomes 0755. A failure here is only logged and the start is still tried.
  if (stat(updater.c_str(), &st) != 0)
    debug("Couldn't get %s attributes", updater.c_str());
  else if ((st.st_mode & 0111) != 0111)
  {
    if (chmod(updater.c_str(), st.st_mode | 0111) == 0)
      debug("Set eXecutable %s", updater.c_str());
    else
      debug("Couldn't set eXecutable %s", updater.c_str());
  }

  std::string exe = IxFs::modulePath().str();
  // The updater gets the bare file name after "-execpath": "/A/B/run" is passed as "run".
  size_t slash = exe.rfind('/');
  const LauncherValues &values = launcher().values;
  std::vector<std::string> argv = {updater, "-appid", values.id, "-localversion", values.settings.launcherVersion, "-execpath",
    slash == std::string::npos ? exe : exe.substr(slash + 1), "-notify_user_about_failure"};
  // Joined for the log only. The updater receives the separate entries of argv, so a value holding
  // blanks stays one argument.
  std::string line;
  for (const std::string &a : argv)
    line += " " + a;
  debug("Startapp command line %s", line.c_str());
  int err;
  bool forkFailed;
  int pid = forkExec(updater, argv, err, forkFailed);
  if (pid > 0)
    debug("Forked child process with pid %d", pid);
  else if (forkFailed)
  {
    debug("Couldn't fork, error %d", err);
    launcher().values.noStartapp = true;
  }
  else
    debug("Couldn't run %s, error %d", line.c_str(), err);
}

void startRestartPollTimer(IxTimer &timer)
{
  // Without a running updater no restart request is expected, so the timer stays off.
  if (!launcher().values.noStartapp)
    timer.start(RESTART_POLL_MS);
}

void markRestartPending() { launcher().process.restartPending = true; }

void restartLauncher()
{
  // Set before the exit request, so the flag is already there when the shutdown begins.
  markRestartPending();
  exitLauncher();
}

void exitToUpdateLauncher()
{
  std::string request;
  getUpdaterPaths(nullptr, nullptr, &request);
  // The message appears only if the request existed and was really deleted, since the second test
  // runs only after the first holds.
  if (IxFs::exists(request) && IxFs::deleteFile(request))
    debug("Removed %s to let startapp restart Launcher after update", request.c_str());
  debug("Exit to apply new Launcher update");
  exitLauncher();
  // Still reached, because exitLauncher only requests termination and returns.
  launcher().process.restartPending = true;
}

bool runNewLauncher()
{
  std::string program = getBundlePath();
  std::vector<std::string> args;
  // argc counts the program name, so 2 means at least one real argument. A bundle start drops
  // arguments, so with arguments the executable is started directly and without them the bundle
  // is.
  bool withArgs = command_line_args.argc >= 2;
  if (withArgs)
  {
    // A null entry is passed as an empty argument, which keeps the positions of those after it.
    for (int i = 1; i < command_line_args.argc; i++)
      args.push_back(command_line_args.argv[i] ? command_line_args.argv[i] : "");
    program = launcher().seams.newLauncherProgram.empty() ? IxFs::modulePath().str() : launcher().seams.newLauncherProgram;
  }
  debug("Trying to run new %s %s", program.c_str(), argumentText(args).c_str());
  // The new launcher must find the bundle free, or it would only hand over to this one.
  platapp::releaseInstance();
  return runProcess(program, args, !withArgs, true);
}
