// Main-thread identity, the host's stored handles and the platform names.
#include "engine2/base/platformInfo.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

namespace
{
// Holds process-wide values that start-up code stores and others read back, and translates between
// platform ids and names. The setters and getters are plain, unlocked accesses, so values should
// be stored before other threads read them.
intptr_t main_thread = 0;
void *app_handle = nullptr;
void *main_window = nullptr;

// The position is the id in both lookups, so inserting a name in the middle renumbers those after
// it. Slot 0 is null and means no platform.
const char *const PLATFORM_NAMES[] = {nullptr, "win32", "win64", "iOS", "android", "macosx", "ps3", "ps4", "xbox360", "linux64",
  "linux32", "xboxOne", "xboxScarlett", "tvOS", "nswitch", "ps5"};
constexpr int PLATFORM_COUNT = int(sizeof(PLATFORM_NAMES) / sizeof(PLATFORM_NAMES[0]));
} // namespace

// Has to be called on the main thread itself; until then is_on_main_thread answers false
// everywhere.
void remember_main_thread() { main_thread = intptr_t(pthread_self()); }
intptr_t main_thread_id() { return main_thread; }
intptr_t current_thread_id() { return intptr_t(pthread_self()); }
bool is_on_main_thread() { return main_thread != 0 && main_thread == intptr_t(pthread_self()); }
int get_pid() { return int(getpid()); }
void exit_process(int code) { _exit(code); }

const char *platform_name() { return "macosx"; }
int platform_id() { return PLATFORM_MACOSX; }

const char *platform_name_by_id(int id) { return id > 0 && id < PLATFORM_COUNT ? PLATFORM_NAMES[id] : "unknown"; }

// Exact, case-sensitive match: "linux64" gives 9, "Linux64" gives 0. The search starts at 1
// because strcmp must not see the null in slot 0.
int platform_id_by_name(const char *name)
{
  if (!name)
    return 0;
  for (int i = 1; i < PLATFORM_COUNT; i++)
    if (strcmp(PLATFORM_NAMES[i], name) == 0)
      return i;
  return 0;
}

int get_console_model() { return 0; }

const char *console_model_name(int model)
{
  switch (model)
  {
    case 2: return "PRO";
    case 4: return "S";
    case 5: return "X";
    case 6: return "LOCKHART";
    case 7: return "ANACONDA";
    default: return "";
  }
}

void set_app_handle(void *h) { app_handle = h; }
void *get_app_handle() { return app_handle; }
void set_main_window(void *w) { main_window = w; }
void *get_main_window() { return main_window; }
