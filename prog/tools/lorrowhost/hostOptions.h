// Command-line options of the script host.
#pragma once

#include <string>
#include <vector>

struct HostOptions
{
  bool pump = false;
  bool logerrHook = false; // --logerr-hook: log interception below the host's sink
  int timeoutMs = 10000;
  int clockStepMs = 0;
  int msgboxAnswer = 1;
  std::string bundle;                 // --bundle: folder the shell module may start programs from
  std::string root;                   // folder the override reads from; FILE's folder when empty
  std::vector<std::string> httpAllow; // --http-allow: the VM's HTTP allow-list (set when given)
  std::string httpCa;                 // --http-ca: CA bundle of the HTTP client
  bool httpVerbose = false;           // --http-verbose
  std::string file;
  std::vector<std::string> args; // after "--", FILE excluded
};
