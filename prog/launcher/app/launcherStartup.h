#pragma once
// Bringing the launcher up and taking it down, and the front end's two application delegates.
#include "platform/app/platformApp.h"

#include <string>
#include <vector>

bool initLauncher();
void buildMainMenu();
bool completeInit();
void showMainWindow();
void shutdownLauncher();
const char *getExecutableVersion();
const std::string &getLauncherVersionInfo();
bool copyBundleIconAndPlist();

// The quit command and the menu actions once the launcher runs.
class ClientAppDelegate : public platapp::AppDelegate
{
public:
  void applicationWillTerminate() override;
  bool performAction(const std::string &action) override;
};

// The start-up delegate: runs the launcher's main program on the first turn of the run loop.
class Tarsel2_AppDelegate : public platapp::AppDelegate
{
public:
  void applicationDidFinishLaunching() override;
  void main();
  bool isActive = false;
  bool isBkgModeSupported = false;
};

// "Command line argument: %s" text of ARGS[I]: the value of a secret-bearing option is "<redacted>".
std::string loggedArgument(const std::vector<std::string> &args, size_t i);
// Names of options whose values are never logged: holding token, password, secret, jwt or auth, or login.
bool isSecretOption(const std::string &name);
