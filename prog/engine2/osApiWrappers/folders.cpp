// Standard user folders and folders registered by name.
#include "engine2/osApiWrappers/folders.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/filePaths.h"
#include <limits.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// Answers the standard folders and keeps a map from names to paths that callers can extend.
// folders_initialize stores the app name first, because the game data queries build on it, and
// then puts the result of each standard query into the map. folders_add_location can base a new
// path on one of those queries through a key in braces. The app name and the map are shared state
// without a lock.
DynString &app_name()
{
  static DynString *s = new DynString; // lives to exit: queries may run from exit code
  return *s;
}
std::map<std::string, std::string> &locations()
{
  static auto *m = new std::map<std::string, std::string>;
  return *m;
}
bool initialized = false;

// Creates the folder when it is missing.
DynString ensure_dir(DynString path)
{
  if (!path.empty() && !dfile_dir_exists(path.str()))
  {
    debug("Folders: Creating %s", path.str());
    dfile_mkdir(path.str());
  }
  return path;
}

// Builds HOME/My Games/app name. Without an app name the result is empty, and ensure_dir then
// creates nothing.
DynString gamedata_path()
{
  DynString s;
  if (app_name().empty())
    return s;
  const char *home = getenv("HOME");
  s.printf(0, "%s/%s/%s", home ? home : "", "My Games", app_name().str());
  return s;
}

typedef DynString (*folder_query_t)();
struct StdLocation
{
  const char *key;
  folder_query_t query;
};
const StdLocation std_locations[] = {
  {"exedir", folders_get_exe_path},
  {"gamedir", folders_get_game_dir},
  {"gamedatadir", folders_get_gamedata_dir},
  {"tempdir", folders_get_temp_dir},
  {"localappdata", folders_get_local_appdata_dir},
  {"commonappdata", folders_get_common_appdata_dir},
  {"downloads", folders_get_downloads_dir},
};
} // namespace

void get_executable_path(DynString &out)
{
  out.clear();
  std::vector<char> buf(516);
  // readlink adds no closing zero and does not report a cut result, so a completely filled buffer
  // is taken as cut. A shorter result leaves room for the zero written below.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n >= (ssize_t)buf.size())
  {
    // cut short: grow to what a path may need and ask again
    buf.resize(PATH_MAX + 1 > 774 ? PATH_MAX + 1 : 774);
    n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n >= (ssize_t)buf.size())
    {
      logerr("Could not allocate enough memory to get executable path. ");
      return;
    }
  }
  if (n <= 0)
    return;
  buf[n] = 0;
  normalize_path(buf.data());
  char *slash = strrchr(buf.data(), '/');
  if (!slash)
  {
    out = "./";
    return;
  }
  // Cuts behind the last slash and keeps it: "/opt/game/app" becomes "/opt/game/".
  slash[1] = 0;
  out = buf.data();
}

DynString folders_get_exe_path()
{
  DynString s;
  get_executable_path(s);
  return s;
}

// This is the current working directory, which may differ from the executable's folder; it is
// empty when getcwd fails.
DynString folders_get_game_dir()
{
  char buf[PATH_MAX];
  DynString s;
  if (getcwd(buf, sizeof(buf)))
    s = buf;
  return s;
}

DynString folders_get_gamedata_dir() { return ensure_dir(gamedata_path()); }
DynString folders_get_temp_dir() { return ensure_dir(DynString("/tmp/")); }
DynString folders_get_local_appdata_dir() { return ensure_dir(gamedata_path()); }
DynString folders_get_common_appdata_dir() { return ensure_dir(gamedata_path()); }

DynString folders_get_downloads_dir()
{
  DynString gd = gamedata_path(), s;
  s.printf(0, "%s/%s", gd.str(), "downloads");
  return ensure_dir(s);
}

void folders_set_app_name(const char *name)
{
  if (name && *name)
    app_name() = name;
  else
    app_name().clear();
}

const char *folders_get_app_name() { return app_name().str(); }
bool folders_is_initialized() { return initialized; }

void folders_initialize(const char *name)
{
  folders_set_app_name(name);
  // emplace leaves existing entries alone, so initialising again under another app name does not
  // move paths already stored.
  for (const StdLocation &l : std_locations)
    locations().emplace(l.key, l.query().str());
  initialized = true;
}

// Expands one key in braces, in any letter case, by running its query again rather than reading
// the map. "{TempDir}/logs" gives key "tempdir", then "/tmp/" plus "/logs", and the double slash
// is reduced to give "/tmp/logs".
void folders_add_location(const char *name, const char *path, bool create)
{
  if (!name)
    return;
  std::string p = path ? path : "";
  std::string result;
  size_t open = p.find('{'), close = p.find('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
  {
    std::string key = p.substr(open + 1, close - open - 1);
    for (char &c : key)
      c = ascii_tolower(c);
    for (const StdLocation &l : std_locations)
      if (key == l.key)
      {
        DynString s(p.substr(0, open).c_str());
        s += l.query().str();
        s += p.substr(close + 1).c_str();
        s.replaceAll("//", "/");
        s.replaceAll("\\/", "/");
        result = s.str();
        break;
      }
  }
  locations().emplace(name, result); // an existing name keeps its path
  debug("Added location: %s -> %s, create flag: %d", name, result.c_str(), create ? 1 : 0);
  if (create)
    dfile_mkdir(result.c_str());
}

void folders_remove_location(const char *name)
{
  if (name)
    locations().erase(name);
}

// The returned text belongs to the map entry and stays valid until that name is removed. A null or
// unknown name gives DEF.
const char *folders_get_location(const char *name, const char *def)
{
  if (!name)
    return def;
  auto it = locations().find(name);
  return it == locations().end() ? def : it->second.c_str();
}
