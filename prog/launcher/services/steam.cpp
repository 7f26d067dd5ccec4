// The store client integration. The Steam lock orders the ready and pending flags and the entry points
// between the main thread and the initialisation thread; the window-ready call happens exactly once, from
// whichever side comes second.
#include "launcher/services/steam.h"

#include "engine2/base/debugLog.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixThread.h"
#include "launcher/base/launcherContext.h"
#include "launcher/services/appBundle.h"
#include "platform/steam/steamApi.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace
{
// Shared by the main thread and the initialisation thread. The worker publishes utils, shutdown
// and ready together under the lock, so whenever ready is true both pointers are set.
struct SteamState
{
  std::mutex lock;
  void *library = nullptr;
  steamapi::ShutdownFn shutdown = nullptr;
  steamapi::ISteamUtils *utils = nullptr;
  bool ready = false;
  bool windowReadyPending = false;

  // Covers a library still loaded at process exit, as when steamShutdown found the integration not
  // ready and left it alone.
  ~SteamState()
  {
    if (library)
      dlclose(library);
  }
} steam;

// The caller holds the lock. The entry points are cleared together with the library because they
// would dangle once it is unloaded; the ready flag is left to the caller.
void closeLibrary()
{
  if (steam.library)
    dlclose(steam.library);
  steam.library = nullptr;
  steam.shutdown = nullptr;
  steam.utils = nullptr;
}

// Needs the lock held and utils set; both callers make sure of it by testing or setting ready
// first.
void windowReadyCall() { steam.utils->windowReady(1); }

class SteamInitAsync final : public IxBetterThread
{
public:
  SteamInitAsync() : IxBetterThread("Steam API initialization") {}

  // The slow loading works on local variables without the lock, so the main thread can still enter
  // steamOnWindowReady or steamReady meanwhile. Only the finished result is published under the
  // lock.
  void run() override
  {
    if (stopEvent.isSet())
      return;
    steamapi::ISteamUtils *utils = nullptr;
    steamapi::ShutdownFn shutdown = nullptr;
    if (!loadSteamApi(utils, shutdown))
    {
      std::lock_guard<std::mutex> g(steam.lock);
      closeLibrary();
      return;
    }
    debug("Steam API initialized");
    if (stopEvent.isSet())
      return;
    std::lock_guard<std::mutex> g(steam.lock);
    steam.utils = utils;
    steam.shutdown = shutdown;
    steam.ready = true;
    // The window came up first: steamOnWindowReady saw ready false and left only the pending flag,
    // so the call is made here. In the other order the flag is false and steamOnWindowReady makes
    // the call itself.
    if (steam.windowReadyPending)
    {
      windowReadyCall();
      steam.windowReadyPending = false;
    }
  }

private:
  bool loadSteamApi(steamapi::ISteamUtils *&utils, steamapi::ShutdownFn &shutdown)
  {
    void *lib;
    {
      // The lock covers just the copy of the pointer; holding it through SteamAPI_Init would block
      // the main thread.
      std::lock_guard<std::mutex> g(steam.lock);
      lib = steam.library;
    }
    if (!lib)
      return false;
    auto init = reinterpret_cast<steamapi::InitFn>(dlsym(lib, "SteamAPI_Init"));
    if (!init)
      return fail("SteamAPI_Init not found in steam_api library");
    // Looked up before init runs, so the library is never initialised without a known way to shut
    // it down.
    shutdown = reinterpret_cast<steamapi::ShutdownFn>(dlsym(lib, "SteamAPI_Shutdown"));
    if (!shutdown)
      return fail("SteamAPI_Shutdown not found in steam_api library");
    auto getUtils = reinterpret_cast<steamapi::UtilsFn>(dlsym(lib, "SteamUtils"));
    auto createInterface = reinterpret_cast<steamapi::CreateInterfaceFn>(dlsym(lib, "SteamInternal_CreateInterface"));
    // A stop request cannot interrupt a library call, so it is tested between the steps.
    if (stopEvent.isSet())
      return false;
    if (!init())
      return fail("SteamAPI_Init() returned false");
    if (stopEvent.isSet())
      return false;
    // The direct SteamUtils export is preferred. A library without it is asked for a client
    // interface of a fixed version, which then hands out the utilities for the current pipe.
    if (getUtils)
    {
      utils = getUtils();
      if (!utils)
        return fail("SteamUtils() returned NULL");
      return true;
    }
    if (!createInterface)
      return fail("Both SteamUtils() and SteamInternal_CreateInterface() not found in steam_api.dll");
    auto getPipe = reinterpret_cast<steamapi::GetPipeFn>(dlsym(lib, "SteamAPI_GetHSteamPipe"));
    if (!getPipe)
      return fail("SteamAPI_GetHSteamPipe not found in steam_api library");
    auto *client = static_cast<steamapi::ISteamClient *>(createInterface(steamapi::CLIENT_VERSION));
    if (!client)
      return fail("SteamInternal_CreateInterface() returned NULL");
    if (stopEvent.isSet())
      return false;
    utils = client->GetISteamUtils(getPipe(), steamapi::UTILS_VERSION);
    if (!utils)
      return fail("ISteamClient::GetISteamUtils() returned NULL");
    return true;
  }

  static bool fail(const char *line)
  {
    debug("%s", line);
    return false;
  }
};
} // namespace

bool is_launched_from_steam()
{
  // Only the ten-character prefix is compared, so "SteamAppId=123" counts and so does a longer
  // name such as "SteamAppIdX=1". get_steam_appid also requires the "=".
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "SteamAppId", 10) == 0)
      return true;
  return false;
}

int get_steam_appid()
{
  for (char **e = environ; e && *e; e++)
    if (strncmp(*e, "SteamAppId=", 11) == 0)
      return atoi(*e + 11);
  return 0;
}

std::string steamLibraryPath()
{
  std::string bundle = launcher().seams.steamBundle.empty() ? getBundlePath() : launcher().seams.steamBundle;
  return bundle + "/Contents/Frameworks/libsteam_api.dylib";
}

bool steamInit()
{
  if (!is_launched_from_steam())
  {
    debug("Not using Steam API because isn't running under Steam");
    return false;
  }
  std::string path = steamLibraryPath();
  if (!IxFs::exists(path))
  {
    debug("%s not found, Steam API inaccessible", path.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> g(steam.lock);
    // A repeated start drops the earlier library and its flags before loading again.
    closeLibrary();
    steam.ready = false;
    steam.windowReadyPending = false;
    steam.library = dlopen(path.c_str(), RTLD_LAZY);
    if (!steam.library)
    {
      debug("Couldn't load %s, Steam API inaccessible", path.c_str());
      return false;
    }
  }
  // The library is already stored and the lock released, so the new thread finds it at once.
  launcher().script.threads.add(new SteamInitAsync);
  return true;
}

void steamOnWindowReady()
{
  std::lock_guard<std::mutex> g(steam.lock);
  if (steam.ready)
    windowReadyCall();
  else
    steam.windowReadyPending = true;
}

void steamShutdown()
{
  std::lock_guard<std::mutex> g(steam.lock);
  if (!steam.ready)
    return;
  // The shutdown function lives in the library, so it must run before the library is closed.
  steam.shutdown();
  closeLibrary();
  steam.ready = false;
}

bool steamReady()
{
  std::lock_guard<std::mutex> g(steam.lock);
  return steam.ready;
}
