#include "launcher/scriptApi/scriptMachine.h"

#include "launcher/scriptApi/fileManager.h"

void (*shutdownProjectsHook)() = nullptr;

bool initLauncherScripts() { return fileManager && fileManager->getFile("script.nut") != nullptr; }

void shutdownLauncherScripts()
{
  if (shutdownProjectsHook)
    shutdownProjectsHook();
}

bool reloadLauncherScripts()
{
  shutdownLauncherScripts();
  return initLauncherScripts();
}

bool callScriptFunction(const char *name, bool log_if_missing, bool *result) { return true; }
