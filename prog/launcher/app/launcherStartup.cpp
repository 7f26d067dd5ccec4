// Bringing the launcher up (options, launcher files, scripts, menu, window) and taking it down.
// A secret option's value never reaches the log: it is written as "<redacted>".
#include "launcher/app/launcherStartup.h"

#include "engine2/base/asciiCase.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/startup/commandLine.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixWatchdog.h"
#include "ixvane/downloader/ixdDownloader.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/session/ixSession.h"
#include "launcher/base/caBundle.h"
#include "launcher/base/fileManager.h"
#include "launcher/base/launcherFolders.h"
#include "launcher/scriptApi/scriptMachine.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/systemShellNatives.h"
#include "launcher/services/appBundle.h"
#include "launcher/window/appWindow.h"
#include "launcher/app/crashReporting.h"
#include "launcher/window/domNatives.h"
#include "launcher/content/downloaderProject.h"
#include "launcher/base/terminalLine.h"
#include "launcher/window/launcherWindow.h"
#include "launcher/app/launcherLoop.h"
#include "launcher/services/launcherStats.h"
#include "launcher/window/sciterHost.h"
#include "launcher/app/nativeSlots.h"
#include "launcher/services/selfUpdater.h"
#include "launcher/services/steam.h"
#include "platform/app/platformApp.h"
#include "platform/app/singleInstance.h"
#include "engine2/msgbox/msgBox.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

static const char EXECUTABLE_VERSION[] = "0.9.4.253";
static constexpr double THREE_SECOND_TICK = 3.0;

const char *getExecutableVersion() { return EXECUTABLE_VERSION; }
const std::string &getLauncherVersionInfo() { return launcher().values.settings.launcherVersion; }

static void routeClientLogLine(const char *text) { debug("%s", text); }
static void flushLogsHook() { set_debug_file_autoflush(false); }
static void flushLogsCrashHook(IxWatchdog *) { set_debug_file_autoflush(false); }
static void deleteWatchdogAtExit()
{
  delete launcher().process.watchdog;
  launcher().process.watchdog = nullptr;
}

bool isSecretOption(const std::string &name)
{
  std::string n;
  for (char c : name)
    n += char(tolower((unsigned char)c));
  if (n == "login")
    return true;
  for (const char *w : {"token", "password", "secret", "jwt", "auth"})
    if (n.find(w) != std::string::npos)
      return true;
  return false;
}

// The option name of ARG ("-name", "--name", "/name", up to "=" or ":"); empty when ARG is no option.
static std::string optionNameOf(const std::string &arg, size_t *value_at)
{
  *value_at = std::string::npos;
  if (arg.empty() || arg[0] != '-')
    return std::string();
  size_t b = arg.find_first_not_of('-');
  if (b == std::string::npos)
    return std::string();
  size_t e = arg.find_first_of("=:", b);
  if (e != std::string::npos)
    *value_at = e + 1;
  return arg.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string loggedArgument(const std::vector<std::string> &args, size_t i)
{
  size_t valueAt;
  std::string name = optionNameOf(args[i], &valueAt);
  if (!name.empty())
  {
    if (valueAt != std::string::npos && isSecretOption(name))
      return args[i].substr(0, valueAt) + "<redacted>";
    return args[i];
  }
  // A value: secret when the option before it takes it.
  if (i > 0)
  {
    std::string prev = optionNameOf(args[i - 1], &valueAt);
    if (!prev.empty() && valueAt == std::string::npos && isSecretOption(prev))
      return "<redacted>";
  }
  return args[i];
}

static IxdLoader::Options downloaderOptions()
{
  IxdLoader::Options o;
  // A player is told within seconds that no source delivers, not after a minute of "0 B/s".
  o.noSourceLimitS = 15;
  const std::string &local = platapp::options().ixdLocalDir;
  if (!local.empty())
  {
    o.registryRoot = local;
    o.portMapping = false;
    o.dhtBootstrap.clear();
  }
  return o;
}

// What the launcher's own files failed with, for the one message a failed start-up shows.
static std::string launcherFilesFault;

static void mountLauncherFiles()
{
  FileManager &fm = launcherFileManager();
  const IxConfig::Values &data = launcher().process.commandLine.getValues("data");
  if (!data.empty())
  {
    launcher().process.dataFolders.clear();
    for (const std::string &v : data)
      launcher().process.dataFolders.insert(IxPath::isAbsolute(v) ? v : getBundleResourcePath(v.c_str()));
    for (const std::string &f : launcher().process.dataFolders)
      fm.mountFolder("", IxPath(f));
  }
  else
  {
    std::string package = getBundleResourcePath("launcherr.dat");
    if (!IxFs::exists(package))
      launcherFilesFault = package + " is missing";
    else if (!fm.mountZipFile("", IxPath(package)))
      launcherFilesFault = package + " is damaged (cut short, changed or not signed)";
  }
}

// A start-up that fails on the launcher's own files says so without a log: a message box ("[alert]" line
// when headless) and one line on the standard error the launcher was started with.
static void reportDamagedLauncherFiles(const std::string &fault)
{
  std::string why = launcherFilesFault.empty() ? fault : launcherFilesFault;
  std::string text = "The launcher's files are damaged: " + why + ". Please reinstall the launcher.";
  const char *caption = "Skarnhold Launcher";
  std::string program = command_line_args.argc > 0 && command_line_args.argv[0] ? command_line_args.argv[0] : "launcher";
  program = program.substr(program.rfind('/') + 1);
  terminalLine("%s: %s", program.c_str(), text.c_str());
#if SK_WINDOW_RENDERER
  // With a display the box is drawn on a window of its own: the page's window does not exist yet.
  if (!platapp::options().headless)
  {
    const ISciterAPI *api = SAPI();
    api->SciterSetRendering(true);
    SkRect frame{0, 0, 480, 160};
    HWINDOW window = api->SciterCreateWindow(SW_TITLEBAR, &frame, nullptr, nullptr, nullptr);
    if (window && api->SciterWindowIsRendered(window))
    {
      const char *ok[] = {"OK"};
      debug("mac_message_box_internal(%s, %s, %d)", text.c_str(), caption, GUI_MB_OK);
      api->SciterShowAlert(window, caption, text.c_str(), ok, 1, MSGBOX_STYLE_CRITICAL, nullptr);
      return;
    }
  }
#endif
  mac_message_box(text.c_str(), caption, GUI_MB_OK);
}

static bool failInit()
{
  debug("Couldn't init Launcher");
  launcher().process.exitCode = 1;
  return false;
}

static void readReleaseSuffix(const DataBlock &settings)
{
  const char *config = settings.getStr("config", nullptr);
  const char *suffixKey = settings.getStr("releaseSuffix", nullptr);
  if (!config || !suffixKey)
    return;
  std::string path = getBundleResourcePath(config);
  if (!IxFs::exists(path))
  {
    debug("%s doesn't exist", path.c_str());
    return;
  }
  DataBlock blk;
  if (!blk.load(path.c_str()))
  {
    debug("Couldn't parse %s", path.c_str());
    return;
  }
  const char *suffix = blk.getStr(suffixKey, nullptr);
  if (suffix && *suffix)
  {
    launcher().values.id += suffix;
    debug("Launcher ID changed to %s due to %s in %s", launcher().values.id.c_str(), suffixKey, path.c_str());
  }
}

static void readVersionFile()
{
  MemGeneralLoadCB *r = launcherFileManager().getFile("version.txt");
  if (!r || r->getDataSize() == 0)
    return;
  std::string text(reinterpret_cast<const char *>(r->getData()), size_t(r->dataSize()));
  // The first word; leading white space is skipped, and a file of white space only gives an empty version.
  size_t b = std::min(text.find_first_not_of(" \t\r\n\v\f"), text.size());
  size_t e = text.find_first_of(std::string(" \t\r\n\v\f\0", 7), b);
  launcher().values.settings.launcherVersion = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The client library's lines go to the launcher's log; a crash from here on is reported.
static void routeLogsAndCrashes()
{
  IxLog::secondaryNewline = false;
  IxLog::setSecondarySink(routeClientLogLine);
  setupCrashReporting();
}

static void startWatchdog()
{
  // The front end's --watchdog-limits (tests of the launcher process) replace the limits: the one at
  // shutdown from here, the running one once start-up is done (useRunningWatchdogLimit).
  if (platapp::options().watchdogReleaseLimit > 0)
    launcher().process.watchdogReleaseLimitSeconds = platapp::options().watchdogReleaseLimit;
  IxWatchdog *watchdog = new IxWatchdog(launcher().process.watchdogLimitSeconds);
  launcher().process.watchdog = watchdog;
  std::atexit(deleteWatchdogAtExit);
  watchdog->crashHook = flushLogsCrashHook;
  watchdog->start();
  setDomAlertWatchdog(watchdog);
}

// A damaged settings file is told by the launcher, not by the engine's fatal errors.
static void prepareEngine()
{
  DataBlock::seriousReadErrors = false;
  DataBlock::seriousParseErrors = false;
  DataBlock::seriousTypeConflicts = false;
  DataBlock::seriousMissingParams = false;

  add_base_path("");
  init_case_tables();
  debug("Executable version %s", getExecutableVersion());
}

static void readCommandLine()
{
  std::vector<std::string> args;
  for (int i = 1; i < command_line_args.argc; i++)
    args.push_back(command_line_args.argv[i] ? command_line_args.argv[i] : "");
  launcher().process.commandLine.clear();
  launcher().process.commandLine.parseCommandLine(command_line_args.argv, command_line_args.argc, 1);
  for (size_t i = 0; i < args.size(); i++)
    debug("Command line argument: %s", loggedArgument(args, i).c_str());
}

static void mountFiles()
{
  launcherFileManager().watchdog = launcher().process.watchdog;
  launcher().process.fileManager = &launcherFileManager();
  mountLauncherFiles();
  launcher().process.reloadEnabled = launcher().process.commandLine.getBool("reload", false);
}

static void createSessionAndDownloader()
{
  launcher().process.session = IxSession::create(nullptr);
  ixdInstallActions();
  IxdLoader *loader = IxdLoader::create(downloaderOptions());
  if (!platapp::options().ixdLocalDir.empty())
  {
    loader->setDht(false);
    loader->setLsd(false);
  }
  launcher().process.downloader = loader;
  launcher().process.registryFolder = loader->storage().registryFolder().str();

  registerCaBundle(nullptr, 0, getCaBundlePath().c_str());

  loader->setTrackerExchange(false);
}

// "settings.blk" of the launcher's files; none, told to the user, when it is missing or cannot be read.
static std::unique_ptr<DataBlock> loadSettings()
{
  MemGeneralLoadCB *settingsFile = launcherFileManager().getFile("settings.blk");
  if (!settingsFile)
  {
    debug("settings.blk not found");
    reportDamagedLauncherFiles("settings.blk was not found");
    return nullptr;
  }
  std::unique_ptr<DataBlock> settings(new DataBlock);
  bool loaded = false;
  try
  {
    settingsFile->seekTo(0);
    loaded = settings->loadFromStream(*settingsFile, nullptr, 128);
  }
  catch (...)
  {
    loaded = false;
  }
  if (!loaded)
  {
    debug("Couldn't load settings.blk");
    reportDamagedLauncherFiles("settings.blk could not be read");
    return nullptr;
  }
  return settings;
}

// The window's size and skin, the launcher id (with its release suffix), the statistics that wait for the id,
// and the version the crash reports name.
static void applySettings(const DataBlock &settings)
{
  LauncherValues &values = launcher().values;
  values.settings.launcherVersion = getExecutableVersion();
  IPoint2 size = settings.getIPoint2("size", IPoint2(-1, -1));
  values.settings.width = size.x;
  values.settings.height = size.y;
  values.settings.skinName = "main.html";
  values.id = settings.getStr("appIdMac", "-");
  debug("Launcher ID: %s", values.id.c_str());
  readReleaseSuffix(settings);
  initStats(LauncherStats);
  if (LauncherStats.connected)
    launcher().process.downloader->enableStatsd(LauncherStats.prefix.c_str());
  readVersionFile();
  debug("Launcher version: %s", values.settings.launcherVersion.c_str());
  if (values.id != "-")
    setCrashReportProduct(values.id.c_str(), values.settings.launcherVersion.c_str());
}

static bool startScripts()
{
  installLauncherNatives();
  installScriptMachineHooks();
  return initLauncherScripts();
}

static void prepareWindow()
{
  pingWatchdog();
  copyBundleIconAndPlist();
  pingWatchdog();

  debug("Initializing Sciter...");
  SAPI();
  debug("Sciter successfully initialized");
  pingWatchdog();
}

bool initLauncher()
{
  routeLogsAndCrashes();
  startWatchdog();
  prepareEngine();

  // Connected once the launcher id is final: the prefix depends on it.
  holdStats(LauncherStats);
  sendStats(LauncherStats, {StatRecord{"on_launcher_start", 1, StatRecord::COUNTER}});
  readCommandLine();
  sendStats(LauncherStats, {StatRecord{"on_launcher_start_in_foreground", 1, StatRecord::COUNTER}});

  if (!initMainBundle())
  {
    debug("Couldn't init Mac-specific routines");
    launcher().process.exitCode = 1;
    return false;
  }
  mountFiles();
  createSessionAndDownloader();

  std::unique_ptr<DataBlock> settings = loadSettings();
  if (!settings)
    return failInit();
  applySettings(*settings);

  startSelfUpdater();
  if (launcher().values.noStartapp)
    debug("Running with no startapp");

  bool scriptsUp = startScripts();
  settings.reset();
  if (!scriptsUp)
  {
    reportDamagedLauncherFiles("the page scripts do not start");
    return failInit();
  }

  prepareWindow();
  launcher().process.steamActive = steamInit();
  return true;
}

bool copyBundleIconAndPlist()
{
  std::string bundle = getBundleResourcePath(launcher().values.gameBundlePath.c_str());
  std::string folder = getBundleResourcePath(launcher().values.gameFolder.c_str());
  if (!IxFs::isFolder(folder) && !IxFs::createFolders(folder))
  {
    debug("Couldn't create folder %s", folder.c_str());
    return false;
  }
  // No game bundle named by the scripts: nothing to complete.
  if (launcher().values.gameBundleName.empty())
    return true;
  // Not while an action of this launcher or another process works on the game folder.
  GameFolderWrite write;
  std::string refusal;
  if (!write.acquire(bundle, false, refusal, folder))
  {
    debug("Couldn't complete the game bundle %s: %s", bundle.c_str(), refusal.c_str());
    return false;
  }
  const std::string &name = launcher().values.gameBundleName;
  struct Copy
  {
    std::string target, source;
  } copies[] = {
    {bundle + "/Contents/Resources/" + name + ".icns", getBundleResourcePath((name + "/" + name + ".icns").c_str())},
    {bundle + "/Contents/Info.plist", getBundleResourcePath((name + "/" + name + ".plist").c_str())},
  };
  for (const Copy &c : copies)
  {
    if (IxFs::exists(c.target))
      continue;
    if (!IxFs::copyFile(c.source, c.target, true))
    {
      debug("Couldn't copy %s to %s", c.source.c_str(), c.target.c_str());
      return false;
    }
  }
  return true;
}

void buildMainMenu()
{
  using platapp::Menu;
  std::string name = getApplicationName();
  auto menu = std::make_shared<Menu>();
  auto appMenu = std::make_shared<Menu>();
  appMenu->addItem("Hide " + name, "hide:", U"h");
  appMenu->addItem("Hide Others", "hideOtherApplications:", U"h", platapp::MOD_OPTION | platapp::MOD_COMMAND);
  appMenu->addItem("Show All", "unhideAllApplications:", U"");
  appMenu->addSeparator();
  appMenu->addItem("Quit " + name, "terminate:", U"q");
  menu->addItem("", "", U"").submenu = appMenu;

  auto win = std::make_shared<Menu>();
  win->title = "Window";
  win->addItem("Minimize", "minimizeWindow:", U"m");
  win->addSeparator();
  if (launcher().process.reloadEnabled)
  {
    win->addItem("Reload Skin", "reloadSkin:", std::u32string(1, platapp::KEY_F5), 0);
    win->addSeparator();
  }
  win->addItem("Show", "showWindow:", U"o");
  menu->addItem("", "", U"").submenu = win;
  platapp::Application::shared().setMainMenu(menu);
}

// A lowered running limit of --watchdog-limits counts from the page's first call on: start-up on a loaded
// machine may go longer than such a limit without a ping, and is not what it is meant to catch.
static void useRunningWatchdogLimit()
{
  int limit = platapp::options().watchdogLimit;
  if (limit <= 0 || !launcher().process.watchdog)
    return;
  launcher().process.watchdogLimitSeconds = limit;
  launcher().process.watchdog->ping();
  launcher().process.watchdog->limitSeconds = uint32_t(limit);
}

bool completeInit()
{
  const LauncherSettings &settings = launcher().values.settings;
  if (!launcherAppWindow().createWindow(settings.width, settings.height, settings.skinName.c_str()))
    return false;
  callScriptFunction("onWindowCreated", false);
  if (launcher().process.steamActive)
    steamOnWindowReady();
  useRunningWatchdogLimit();
  callScriptFunction("onInitComplete", false);
  debug("onInitComplete() done");
  pingWatchdog();
  return true;
}

void showMainWindow()
{
  // The window's delegate (closing only hides it) and style come with the window itself; its title is the
  // caption the scripts gave it while it was created (untitled when they gave none).
  showAppWindow();
  platapp::Application::shared().active = true;
  launcher().process.threeSecondTimer = platapp::Application::shared().scheduleTimer(THREE_SECOND_TICK, true,
    [] { callScriptFunction("on3SecTick", false); });
}

void ClientAppDelegate::applicationWillTerminate()
{
  debug("Quit command received");
  bool result = true;
  callScriptFunction("onApplicationExit", false, &result);
  if (!result)
    debug("onApplicationExit() returned false");
  launcherIdle();
  launcher().process.stopMessageLoop = true;
  shutdownLauncher();
}

bool ClientAppDelegate::performAction(const std::string &action)
{
  if (action == "showWindow:")
  {
    showAppWindow();
    platapp::Application::shared().active = true;
    return true;
  }
  if (action == "minimizeWindow:")
  {
    minimizeAppWindow();
    return true;
  }
  if (action == "reloadSkin:")
  {
    launcherAppWindow().reload(true);
    return true;
  }
  return false;
}

void shutdownLauncher()
{
  flushDebugFile();
  // A start from now on is the next launcher, not a hand-over to this one (the downloader may take a while).
  platapp::releaseInstance();
  shutdownLauncherScripts();
  pingWatchdog();
  if (launcher().process.steamActive)
    steamShutdown();
  if (launcher().process.session)
  {
    launcher().process.session->release();
    launcher().process.session = nullptr;
  }
  flushDebugFile();
  pingWatchdog();
  if (launcher().process.restartPending)
  {
    if (!runNewLauncher())
      launcher().process.exitCode = 1;
  }
  else
    runExeOnExit();

  if (launcher().process.watchdog)
  {
    launcher().process.watchdog->unpingedSeconds = 0;
    launcher().process.watchdog->limitSeconds = launcher().process.watchdogReleaseLimitSeconds;
    launcher().process.watchdog->terminateHook = flushLogsHook;
  }
  debug("Stopping ixload...");
  auto start = std::chrono::steady_clock::now();
  if (launcher().process.downloader)
  {
    launcher().process.downloader->release();
    launcher().process.downloader = nullptr;
  }
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  debug("Stopped for %d.%03d seconds", int(ms / 1000), int(ms % 1000));
  flushDebugFile();
  if (launcher().process.watchdog)
  {
    launcher().process.watchdog->unpingedSeconds = 0;
    launcher().process.watchdog->limitSeconds = launcher().process.watchdogLimitSeconds;
    launcher().process.watchdog->terminateHook = nullptr;
  }
  DownloaderProject::destroyAll();
  shutdownStats(LauncherStats);
  // "Exit with code" is the process's last line, written once by the quit routine.
}

void Tarsel2_AppDelegate::applicationDidFinishLaunching()
{
  platapp::Application::shared().scheduleTimer(0, false, [this] { main(); });
}

void Tarsel2_AppDelegate::main()
{
  int code = launcherMain();
  platapp::releaseInstance(); // the process ends without exit handlers
  quit_program(code);
}
