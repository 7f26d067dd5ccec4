// The download-progress table: sizes and speeds with their magnitudes, seeds, time left and activity.
#include "launcher/content/downloadProgress.h"

#include "launcher/scriptApi/lorrowFunction.h"

#include <cmath>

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

DownloadProgressRecord::DownloadProgressRecord(const DownloadTransferFigures &f) :
  total(progressSize(f.total)), downloaded(progressSize(f.downloaded)),
  speed(progressSize(f.peerDownloadSpeed + f.httpDownloadSpeed)), uspeed(progressSize(f.uploadSpeed)),
  rest(progressSize(f.remaining)), p2p(progressSize(f.peerDownloadSpeed)), http(progressSize(f.httpDownloadSpeed)),
  p2pSeeds(int32_t(f.peerSeeds)), httpSeeds(int32_t(f.httpSeeds)), eta(f.eta), active(f.active)
{}

LorrowObject downloadProgressTable(const DownloadProgressRecord &r)
{
  LorrowObject t = LorrowVM::CreateTable();
  const struct
  {
    const char *key, *keyM;
    const ProgressSize &size;
  } sizes[] = {
    {"total", "total_m", r.total},
    {"downloaded", "downloaded_m", r.downloaded},
    {"speed", "speed_m", r.speed},
    {"uspeed", "uspeed_m", r.uspeed},
    {"rest", "rest_m", r.rest},
    {"p2p", "p2p_m", r.p2p},
    {"http", "http_m", r.http},
  };
  for (const auto &s : sizes)
  {
    t.SetValue(s.key, s.size.value);
    t.SetValue(s.keyM, int32_t(s.size.magnitude));
  }
  t.SetValue("p2p_seeds", r.p2pSeeds);
  t.SetValue("http_seeds", r.httpSeeds);
  t.SetValue("eta", r.eta);
  t.SetValue("active", r.active);
  return t;
}

void ScriptCbCalleeNetwork::call(LorrowObject &closure)
{
  LorrowFunction(LorrowVM::GetRootTable(), closure).call(downloadProgressTable(record));
}
