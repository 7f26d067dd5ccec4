// The launcher's process entry: prepares the process, then hands over to the application start.
#include "tarselInclude/startup/launcherEntry.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/base/systemLog.h"
#include "engine2/base/timeUtil.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/coreStartup.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/appBundle.h"
#include "launcher/app/frontEnd.h"
#include "launcher/base/terminalLine.h"
#include "launcher/app/launcherInstance.h"
#include "launcher/app/launcherStartup.h"
#include "launcher/services/logFolder.h"
#include "platform/app/platformApp.h"
#include "engine2/msgbox/msgBox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static void reportPlatformLine(const char *text) { debug("%s", text); }

static std::string programName(const char *argv0)
{
  std::string p = argv0 ? argv0 : "launcher";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Whether DIR is a folder this process may write, or one it could make: the nearest folder above it that
// exists must be writable. Nothing is made here; WHY gets the reason when not.
static bool folderCanBeMadeAndWritten(const std::string &dir, std::string &why)
{
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec)
  {
    why = ec.message();
    return false;
  }
  for (;;)
  {
    struct stat st;
    if (stat(p.c_str(), &st) == 0)
    {
      if (!S_ISDIR(st.st_mode))
        why = strerror(ENOTDIR);
      else if (access(p.c_str(), W_OK | X_OK) != 0)
        why = strerror(errno);
      else
        return true;
      return false;
    }
    if (errno != ENOENT || !p.has_relative_path())
    {
      why = strerror(errno);
      return false;
    }
    p = p.parent_path();
  }
}

int launcherEntry(int argc, char **argv)
{
  init_time_reference();
  // The front end's own options and controls of this platform: a wrong one ends the run before anything
  // starts, saying what is wrong.
  std::string err;
  bool optionsOk = platapp::parseOptions(argc, argv, &err);
  // --help beside a wrong option still says what is wrong, below
  if (platapp::options().help && optionsOk)
  {
    fputs(platapp::usageText(programName(argc > 0 ? argv[0] : nullptr)).c_str(), stdout);
    return 0;
  }
  if (!optionsOk)
  {
    std::string name = programName(argc > 0 ? argv[0] : nullptr);
    size_t at = 0;
    while (at <= err.size())
    {
      size_t nl = err.find('\n', at);
      std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
      if (nl == std::string::npos)
        break;
      at = nl + 1;
    }
    fputs(platapp::usageText(name).c_str(), stderr);
    return 2;
  }
  // Judged before anything is written: a refused run leaves no log, no instance folder and no registry.
  std::string pathFaults;
  std::string name = programName(argc > 0 ? argv[0] : nullptr), why;
  if (!platapp::options().controlFifo.empty() && !platapp::checkControlFifo(platapp::options().controlFifo, &why))
    pathFaults += name + ": option --control: " + why + "\n";
  if (!platapp::options().ixdLocalDir.empty() && !folderCanBeMadeAndWritten(platapp::options().ixdLocalDir, why))
    pathFaults += name + ": option --ixd-local: couldn't make or write the folder " + platapp::options().ixdLocalDir + " (" +
                  why + ")\n";
  if (!pathFaults.empty())
  {
    fputs(pathFaults.c_str(), stderr);
    return 2;
  }
  keepTerminalStderr();
  if (!freopen("/dev/null", "w", stderr))
    os_log_printf("Couldn't reopen standard error\n");

  std::string exe = platapp::programPath();
  if (!exe.empty())
  {
    snprintf(launcher().process.programPath, sizeof(launcher().process.programPath), "%s", exe.c_str());
    if (argc > 0 && strcmp(argv[0], launcher().process.programPath) != 0)
    {
      os_log_printf("module argv[0]=%s -> %s\n", argv[0], launcher().process.programPath);
      argv[0] = launcher().process.programPath;
    }
  }
  store_command_line_args(argc, argv);
  set_quit_program_command_line(command_line_args.argc, command_line_args.argv);

  post_fatal_callback = messagebox_win_report_fatal_error;
  set_global_handle(nullptr);
  install_crash_signal_handlers();
  startup_core_init();

  std::string cwd = currentFolderWithSlash();
  add_command_line_base_paths(cwd.c_str());
  int it = 0;
  // A failed change leaves the old working folder; relative look-ups then start there.
  (void)!chdir(workingFolderFor(cwd, command_line_args.argv[0], find_arg_value_by_name("rootdir", it, nullptr)).c_str());

  IxPath log = setupLogFolder("SkarnholdLauncherLogs", "txt", command_line_args.argc, command_line_args.argv);
  if (log.empty())
    start_debug_log(nullptr, true, false, 0, false);

  install_settings_accessors();
  init_random_seed();

  // Boxes nobody answers on the control FIFO take this button (headless runs).
  msgbox_set_default_answer(platapp::options().alertAnswer);
  // The log is followed while the launcher runs, with or without a window: each line is written at once.
  set_debug_file_autoflush(true);
  platapp::setReportHook(reportPlatformLine);
  // Before anything reads the control FIFO or touches the game: a second start only hands over.
  int handedOver = claimLauncherInstance(command_line_args.argc, command_line_args.argv);
  if (handedOver >= 0)
    return handedOver;
  platapp::installTerminateSignals();
  std::string fifoError;
  if (!platapp::options().controlFifo.empty() && !platapp::startControlFifo(platapp::options().controlFifo, &fifoError))
  {
    // asked to be steered, a run that cannot be is refused rather than left running out of reach
    terminalLine("%s: option --control: %s", programName(argc > 0 ? argv[0] : nullptr).c_str(), fifoError.c_str());
    return 2;
  }
  // the downloader's registry: a folder it cannot make would fail every content action later
  const std::string &registry = platapp::options().ixdLocalDir;
  std::error_code made;
  if (!registry.empty() && (std::filesystem::create_directories(registry, made), made || access(registry.c_str(), W_OK) != 0))
  {
    std::string why = made ? made.message() : strerror(errno);
    debug("Couldn't use the downloader's registry folder %s: %s", registry.c_str(), why.c_str());
    terminalLine("%s: option --ixd-local: couldn't make or write the folder %s (%s)",
      programName(argc > 0 ? argv[0] : nullptr).c_str(), registry.c_str(), why.c_str());
    return 2;
  }

  static Tarsel2_AppDelegate startDelegate;
  platapp::Application &app = platapp::Application::shared();
  app.setDelegate(&startDelegate);
  app.active = true;
  return app.run();
}
