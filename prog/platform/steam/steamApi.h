#pragma once
// The store client library as the launcher reaches it: five entry points found with dlsym and the two
// interface faces it calls. Only the slots the launcher uses are named; the order of a face's slots is
// the interface's published order and must not change.
#include <cstdint>

namespace steamapi
{
using HSteamPipe = int32_t;

// The utility face of version "SteamUtils009": the launcher makes one call, the slot at index 10, with 1
// once its window exists.
class ISteamUtils
{
public:
  virtual void reserved0() = 0;
  virtual void reserved1() = 0;
  virtual void reserved2() = 0;
  virtual void reserved3() = 0;
  virtual void reserved4() = 0;
  virtual void reserved5() = 0;
  virtual void reserved6() = 0;
  virtual void reserved7() = 0;
  virtual void reserved8() = 0;
  virtual void reserved9() = 0;
  virtual void windowReady(int value) = 0; // index 10

protected:
  ~ISteamUtils() = default;
};

// The client face of version "SteamClient017": only the call that gives the utility face.
class ISteamClient
{
public:
  virtual ISteamUtils *GetISteamUtils(HSteamPipe pipe, const char *version) = 0;

protected:
  ~ISteamClient() = default;
};

inline constexpr const char UTILS_VERSION[] = "SteamUtils009";
inline constexpr const char CLIENT_VERSION[] = "SteamClient017";

// Entry points, by their exported names.
using InitFn = bool (*)();                            // "SteamAPI_Init"
using ShutdownFn = void (*)();                        // "SteamAPI_Shutdown"
using UtilsFn = ISteamUtils *(*)();                   // "SteamUtils"
using CreateInterfaceFn = void *(*)(const char *ver); // "SteamInternal_CreateInterface"
using GetPipeFn = HSteamPipe (*)();                   // "SteamAPI_GetHSteamPipe"
} // namespace steamapi
