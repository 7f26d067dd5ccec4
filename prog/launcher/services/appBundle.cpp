// The front end's application bundle, CA bundle, URL opening and fatal-error message hooks.
#include "launcher/services/appBundle.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixPath.h"
#include "launcher/base/launcherContext.h"
#include "platform/app/platformApp.h"
#include "engine2/msgbox/msgBox.h"
#include "platform/shell/shellOpen.h"

// Icon flag of the message box (the box itself ignores icons).
static constexpr int MB_ICON_ERROR = 256;

namespace
{
bool caPathStored = false;
std::string caBundlePath;
} // namespace

std::string getCaBundlePath()
{
  if (!caPathStored)
  {
    caBundlePath = getBundleResourcePath("ca-bundle.crt");
    caPathStored = true;
  }
  return caBundlePath;
}

void openUrlExternally(const char *url)
{
  if (!url)
    return;
  if (!platform_shell_record("open", url, nullptr))
    platform_shell_open(url);
}

std::string getApplicationName()
{
  std::string b = getBundlePath();
  size_t slash = b.rfind('/');
  std::string last = slash == std::string::npos ? b : b.substr(slash + 1);
  if (last.size() > 4 && last.compare(last.size() - 4, 4, ".app") == 0)
    return last.substr(0, last.size() - 4);
  std::string exe = platapp::programPath();
  slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

void macosx_hide_windows_on_alert()
{
  // The launcher has no engine window of its own: nothing to lower, and the display hook answers 0.
  debug("macosx_hide_windows_on_alert, releaseGPU=%d", 0);
}

void messagebox_win_report_fatal_error(const char *title, const char *msg, const char *call_stack)
{
  debug("messagebox_win_report_fatal_error, title=%s, msg=%s, call_stack=%s", title ? title : "", msg ? msg : "",
    call_stack ? call_stack : "");
  macosx_hide_windows_on_alert();
  launcher().process.alertActive = true;
  platapp::Application::shared().alertActive = true;
  mac_message_box(msg, title, MB_ICON_ERROR);
  debug("messagebox_win_report_fatal_error, releaseGPU=%d", 0);
}

bool mbox_user_allows_abort(const char *msg, const char *call_stack)
{
  debug("mbox_user_allows_abort, msg=%s, call_stack=%s", msg ? msg : "", call_stack ? call_stack : "");
  return true;
}

void resetAppBundleForTests()
{
  resetMainBundleForTests();
  caPathStored = false;
}
