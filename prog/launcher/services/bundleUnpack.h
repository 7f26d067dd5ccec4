#pragma once
// Where an entry of an unpacked archive goes inside the game's application bundle, by unpack type, and
// the emptying of a bundle folder once per download or update. Runs on the downloader's action thread.
#include "ixvane/base/ixStr.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// One flag per bundle folder that an action empties: Frameworks (type 1), MacOS (type 2), Contents (type 4).
// Emptying keeps the files this action has already placed, so a later folder pass never wipes them.
struct BundleCleaning
{
  std::atomic<bool> frameworks{true}, macos{true}, contents{true};
  std::mutex lock;
  IxStringSetNoCase placed; // full paths handed out since the last start()

  // A download or update starts: every folder may be emptied once.
  void start();
  // It ended (done or error): nothing is emptied until the next start.
  void finish();
};

// The bundle folder of an unpack type: 1 "Contents/Frameworks", 2 "Contents/MacOS", 3 "Contents/_CodeSignature",
// 4 "Contents", any other "Contents/Resources".
const char *bundleSubfolder(uint32_t unpackType);

// The full path for ENTRY inside BUNDLE, or empty: an unsafe entry name ("Unsafe bundle entry %s refused")
// or a folder that cannot be made ("Couldn't create folder %s").
std::string placeBundleEntry(const std::string &bundle, const char *entry, uint32_t unpackType, BundleCleaning &cleaning);
