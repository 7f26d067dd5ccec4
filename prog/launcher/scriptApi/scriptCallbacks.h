#pragma once
// The main-thread queue through which worker threads reach script callbacks.

#include <cstdint>
#include <string>

// The MD5 digest of TEXT as 32 lower-case hexadecimal digits; 32 "0" for a missing or empty text.
std::string hash16ToHex(const char *text);

// One quantity of the download-progress table as (value, magnitude): GiB 3, MiB 2, KiB 1, bytes 0,
// truncated to one decimal.
struct ProgressSize
{
  float value;
  int magnitude;
};
ProgressSize progressSize(uint64_t bytes);

class ScriptCbQueue
{
public:
  // Runs the oldest queued callback and deletes it; answers whether callbacks remain (false when empty).
  bool processOne();
};

ScriptCbQueue &scriptCbQueue();
