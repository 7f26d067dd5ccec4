// The system natives that use the platform layer: starting programs, the program run on exit, the
// country and the screen sizes. Parameters are split into arguments, never passed through a shell.
#include "launcher/services/systemShellNatives.h"

#include "launcher/base/launcherContext.h"
#include "launcher/scriptApi/nativeRegistry.h"
#include "launcher/base/nativeTextBuffer.h"
#include "launcher/scriptApi/systemNatives.h"
#include "launcher/services/macPlatform.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "platform/app/platformApp.h"
#include "ixvane/base/ixPath.h"

#include <cstdio>

std::vector<std::string> splitShellParameters(const char *params)
{
  std::vector<std::string> out;
  if (!params)
    return out;
  std::string cur;
  // The any flag tells an empty quoted argument from a run of blanks: a  "" "b c" gives "a", ""
  // and "b c", with nothing for the double blank.
  bool quoted = false, any = false;
  for (const char *p = params; *p; p++)
  {
    if (*p == '"')
    {
      // Quotes only switch the mode and do not end an argument, so x"y z" gives "xy z". An
      // unclosed quote takes in the rest of the text.
      quoted = !quoted;
      any = true;
    }
    else if (*p == ' ' && !quoted)
    {
      if (any)
        out.push_back(cur);
      cur.clear();
      any = false;
    }
    else
    {
      cur += *p;
      any = true;
    }
  }
  if (any)
    out.push_back(cur);
  return out;
}

bool shellExecute(const char *file, const char *params, const char *, int)
{
  if (!file || !*file)
    return false;
  IxPath path(file);
  // The folder and show parameters are ignored. A path that is a folder is started as a bundle,
  // which gets no arguments.
  return runProcess(path.str(), splitShellParameters(params), IxFs::isFolder(path), false);
}

void runExeOnExit()
{
  if (!launcher().values.runOnExitAllowed || !launcher().values.runOnExitProgram || launcher().values.runOnExitProgram->empty())
    return;
  const LauncherValues &v = launcher().values;
  shellExecute(v.runOnExitProgram->c_str(), v.runOnExitArguments ? v.runOnExitArguments->c_str() : "", "", 0);
}

const char *getSystemLocation()
{
  std::string c = getSystemCountryCode();
  return setNativeText(c.data(), c.size());
}

LorrowObject getResolutions(int min_width, int min_height)
{
  DisplaySizeSet sizes; // the main screen's frame size and every display mode
  getDisplayModes(sizes);
  DisplaySizeSet kept;
  // Both limits must hold: with a minimum of 1024 x 768, 1280 x 720 is dropped for its height and
  // 1920 x 1080 stays.
  for (const auto &s : sizes)
    if (s.first >= min_width && s.second >= min_height)
      kept.insert(s);
  // The scripts never get an empty list: if no size is large enough, the minimum itself is
  // offered.
  if (kept.empty())
    kept.insert({min_width, min_height});
  LorrowObject a = LorrowVM::CreateArray(0);
  char buf[64];
  for (const auto &s : kept)
  {
    snprintf(buf, sizeof(buf), "%d x %d", s.first, s.second);
    a.ArrayAppend((const SQChar *)buf);
  }
  return a;
}

const char *getDefResolution()
{
  int w = 0, h = 0;
  getMainScreenSize(w, h);
  char buf[64];
  int n = snprintf(buf, sizeof(buf), "%d x %d", w, h);
  return setNativeText(buf, size_t(n));
}

// Only a request: the call returns and the caller's remaining lines still run.
void exitLauncher()
{
  set_debug_file_autoflush(false);
  platapp::Application::shared().requestTerminate();
}

void installSystemShellNatives()
{
  LauncherNatives &n = launcherNatives;
  n.shellExecute = &shellExecute;
  // Both slots share one function, so the raw variant splits its parameters in the same way.
  n.shellExecuteRaw = &shellExecute;
  n.getSystemLocation = &getSystemLocation;
  n.getResolutions = &getResolutions;
  n.getDefResolution = &getDefResolution;
}
