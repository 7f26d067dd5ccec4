// The download-progress table: sizes and speeds with their magnitudes, seeds, time left and activity.
#include "launcher/content/downloadProgress.h"

#include "launcher/scriptApi/lorrowFunction.h"

#include <algorithm>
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

void ActionTransfer::reset() { *this = ActionTransfer(); }

ActionTransfer::Figures ActionTransfer::report(uint64_t nowMs, uint64_t left, uint64_t payload, float progress)
{
  if (!started)
  {
    started = true;
    // What the downloader set out to fetch when it began to download: bytes that came before this first
    // report are part of it.
    if (progress > 0.f && progress < 0.99f)
      fetch = uint64_t(std::llround(double(left) / (1.0 - double(progress))));
    else
      fetch = left;
  }
  // More wanted than the action set out for (a piece that failed its check): the total grows.
  fetch = std::max(fetch, left);

  if (haveLast && (payload < last.payload || nowMs < last.ms))
  {
    samples.clear(); // the counter or the clock started again
    flowing = false;
  }
  else if (haveLast && payload > last.payload)
  {
    // The first bytes, or bytes after a quiet spell: the rate starts from the last report without any.
    if (!flowing)
    {
      samples.assign(1, last);
      flowing = true;
      flowFromMs = last.ms;
    }
    // Only reports that brought bytes: a burst between quiet reports counts over the time since the last one.
    samples.push_back({nowMs, payload});
    while (samples.size() > 2 && nowMs - samples.front().ms > WINDOW_MS)
      samples.pop_front();
    lastByteMs = nowMs;
  }
  last = {nowMs, payload};
  haveLast = true;
  if (flowing && nowMs - lastByteMs >= STOPPED_MS)
    flowing = false;

  Figures f;
  f.fetch = fetch;
  f.fetched = fetch - left;
  if (flowing && samples.size() >= 2 && samples.back().ms - samples.front().ms >= 500)
    f.rate = (samples.back().payload - samples.front().payload) * 1000 / (samples.back().ms - samples.front().ms);
  if (left == 0)
    f.secondsLeft = 0;
  else if (f.rate > 0 && nowMs - flowFromMs >= SETTLE_MS)
    f.secondsLeft = int64_t((left + f.rate - 1) / f.rate);
  return f;
}

DownloadProgressRecord::DownloadProgressRecord(const DownloadTransferFigures &f, const ActionTransfer::Figures &a) :
  total(progressSize(f.total)), downloaded(progressSize(f.downloaded)),
  speed(progressSize(f.peerDownloadSpeed + f.httpDownloadSpeed)), uspeed(progressSize(f.uploadSpeed)),
  rest(progressSize(f.remaining)), p2p(progressSize(f.peerDownloadSpeed)), http(progressSize(f.httpDownloadSpeed)),
  p2pSeeds(int32_t(f.peerSeeds)), httpSeeds(int32_t(f.httpSeeds)), eta(f.eta), active(f.active), action(a)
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
  t.SetValue("fetch", SQInteger(r.action.fetch));
  t.SetValue("fetched", SQInteger(r.action.fetched));
  t.SetValue("rate", SQInteger(r.action.rate));
  t.SetValue("left", SQInteger(r.action.secondsLeft));
  return t;
}

void ScriptCbCalleeNetwork::call(LorrowObject &closure)
{
  LorrowFunction(LorrowVM::GetRootTable(), closure).call(downloadProgressTable(record));
}
