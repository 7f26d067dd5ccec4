// The claim of the launcher's bundle by one process, and the hand-over of a second start to the first.
// The process entry claims before anything else starts, so a second start changes nothing.
#include "launcher/app/launcherInstance.h"

#include "engine2/base/debugLog.h"
#include "platform/app/platformApp.h"
#include "platform/app/singleInstance.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
void onActivation(const platapp::InstanceRequest &req)
{
  debug("Activation request from pid %d", req.pid);
  if (!req.args.empty())
  {
    std::string line;
    for (const std::string &a : req.args)
      line += (line.empty() ? "" : " ") + a;
    debug("Forwarded command line: %s", line.c_str());
  }
  if (platapp::options().headless)
    debug("Headless: no window to raise");
  else if (!platapp::Application::shared().sendAction("showWindow:"))
    debug("No window to raise yet");
}

// Shown on the terminal too: the window the user asked for belongs to the other process.
void tell(const char *text)
{
  debug("%s", text);
  printf("%s\n", text);
  fflush(stdout);
}
} // namespace

int claimLauncherInstance(int argc, char **argv)
{
  std::string exe = platapp::programPath();
  if (exe.empty() && argc > 0 && argv[0])
    exe = argv[0];
  std::string bundle = platapp::bundlePathFor(exe);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++)
    args.push_back(argv[i] ? argv[i] : "");
  platapp::InstanceClaim claim = platapp::claimInstance(bundle, args);
  char text[1024];
  switch (claim.result)
  {
    case platapp::InstanceClaim::FIRST:
      debug("Launcher instance lock %s", claim.lockFile.c_str());
      if (!claim.error.empty())
        debug("%s: other starts of this bundle cannot reach this launcher", claim.error.c_str());
      platapp::setInstanceHandler(onActivation);
      return -1;
    case platapp::InstanceClaim::HANDED_OVER:
      snprintf(text, sizeof(text), "The launcher of %s already runs (pid %d): it was asked to come forward", bundle.c_str(),
        claim.holderPid);
      tell(text);
      debug("Exit with code 0");
      return 0;
    case platapp::InstanceClaim::NO_ANSWER:
      snprintf(text, sizeof(text), "The launcher of %s already runs (pid %d), but %s", bundle.c_str(), claim.holderPid,
        claim.error.c_str());
      tell(text);
      debug("Exit with code 1");
      return 1;
    case platapp::InstanceClaim::UNGUARDED: break;
  }
  debug("Launcher runs without the one-instance guard: %s", claim.error.c_str());
  return -1;
}
