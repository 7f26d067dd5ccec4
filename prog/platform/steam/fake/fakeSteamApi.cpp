// A stand-in for the store client library, for tests. SKSTEAMFAKE_MODE picks what it offers:
//   utils      SteamUtils gives the utility face (the default)
//   client     no SteamUtils: the utility face comes through the client face
//   init_false SteamAPI_Init answers false
//   utils_null SteamUtils answers null
//   none       neither SteamUtils nor SteamInternal_CreateInterface
// SKSTEAMFAKE_DELAY_MS makes SteamAPI_Init take that long; SKSTEAMFAKE_LOG names a file that gets a line
// per call. Entries missing in a mode are indirect functions whose resolver answers null, so dlsym finds
// nothing for them, as for an entry the library lacks.
#include "platform/steam/steamApi.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
const char *mode()
{
  const char *m = getenv("SKSTEAMFAKE_MODE");
  return m && *m ? m : "utils";
}
bool modeIs(const char *m) { return strcmp(mode(), m) == 0; }

void logCall(const char *fmt, const char *a = "", int n = 0)
{
  const char *path = getenv("SKSTEAMFAKE_LOG");
  if (!path || !*path)
    return;
  if (FILE *f = fopen(path, "a"))
  {
    fprintf(f, fmt, a, n);
    fputc('\n', f);
    fclose(f);
  }
}

class FakeUtils final : public steamapi::ISteamUtils
{
public:
  void reserved0() override {}
  void reserved1() override {}
  void reserved2() override {}
  void reserved3() override {}
  void reserved4() override {}
  void reserved5() override {}
  void reserved6() override {}
  void reserved7() override {}
  void reserved8() override {}
  void reserved9() override {}
  void windowReady(int value) override { logCall("%swindowReady %d", "", value); }
} fakeUtils;

class FakeClient final : public steamapi::ISteamClient
{
public:
  steamapi::ISteamUtils *GetISteamUtils(steamapi::HSteamPipe pipe, const char *version) override
  {
    logCall("GetISteamUtils %s %d", version ? version : "", pipe);
    return pipe == 7 && version && strcmp(version, steamapi::UTILS_VERSION) == 0 ? &fakeUtils : nullptr;
  }
} fakeClient;

steamapi::ISteamUtils *steamUtilsImpl()
{
  logCall("SteamUtils");
  return modeIs("utils_null") ? nullptr : &fakeUtils;
}
void *createInterfaceImpl(const char *version)
{
  logCall("SteamInternal_CreateInterface %s", version ? version : "");
  return version && strcmp(version, steamapi::CLIENT_VERSION) == 0 ? &fakeClient : nullptr;
}
} // namespace

extern "C" {
__attribute__((visibility("default"))) bool SteamAPI_Init()
{
  logCall("SteamAPI_Init");
  if (const char *d = getenv("SKSTEAMFAKE_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(d)));
  return !modeIs("init_false");
}

__attribute__((visibility("default"))) void SteamAPI_Shutdown() { logCall("SteamAPI_Shutdown"); }

__attribute__((visibility("default"))) steamapi::HSteamPipe SteamAPI_GetHSteamPipe()
{
  logCall("SteamAPI_GetHSteamPipe");
  return 7;
}

// Resolvers run when dlsym looks the entry up (nothing in the library refers to them). They have
// external linkage, hidden: clang resolves an ifunc target only among external symbols.
steamapi::UtilsFn resolveSteamUtils() { return modeIs("client") || modeIs("none") ? nullptr : steamUtilsImpl; }
steamapi::CreateInterfaceFn resolveCreateInterface() { return modeIs("none") ? nullptr : createInterfaceImpl; }

__attribute__((visibility("default"))) steamapi::ISteamUtils *SteamUtils() __attribute__((ifunc("resolveSteamUtils")));
__attribute__((visibility("default"))) void *SteamInternal_CreateInterface(const char *version)
  __attribute__((ifunc("resolveCreateInterface")));
}
