#pragma once
// Values fixed when the launcher is built (CMake cache settings SK_*). The process starts with the built
// values; in-process tests change the record before start-up, never through the command line.
#include <string>
#include <vector>

struct LauncherBuildSettings
{
  std::string ixpmasterUrl;                // package master base address: scheme and host
  std::string ixpmasterFailback;           // fail-back address of the package master
  std::vector<std::string> caHosts;        // hosts the CA bundle is registered for
  std::string statsdHost;                  // statistics service
  std::string sciterLibrary;               // file name of the page engine library
  bool windowRenderer = true;              // the window draws its page
  std::vector<std::string> ixpmasterHosts; // hosts overrideIxpmaster accepts

  static const LauncherBuildSettings &built();
};

LauncherBuildSettings &launcherBuildSettings();
