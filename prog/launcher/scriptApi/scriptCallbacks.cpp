#include "launcher/scriptApi/scriptCallbacks.h"

#include "engine2/ioSys/digest.h"

#include <cmath>
#include <cstdio>
#include <cstring>

std::string hash16ToHex(const char *text)
{
  if (!text || !*text)
    return std::string(32, '0');
  Md5Context ctx;
  md5_ctx_init(ctx);
  md5_ctx_update(ctx, text, int(strlen(text)));
  unsigned char d[16];
  md5_ctx_final(ctx, d);
  char hex[33];
  for (int i = 0; i < 16; i++)
    snprintf(hex + i * 2, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

static float oneDecimal(double v) { return float(std::trunc(v * 10.0) / 10.0); }

ProgressSize progressSize(uint64_t bytes)
{
  double x = double(bytes);
  float g = float(x / 1073741824.0);
  if (g >= 0.5f)
    return {oneDecimal(g), 3};
  double m = x / 1048576.0;
  if (m >= 0.5)
    return {oneDecimal(m), 2};
  double k = x / 1024.0;
  if (k > 1)
    return {oneDecimal(k), 1};
  return {float(x), 0};
}

bool ScriptCbQueue::processOne() { return false; }

ScriptCbQueue &scriptCbQueue()
{
  static ScriptCbQueue q;
  return q;
}
