/*
 * Formats log lines at full length and stores them in the live LogCapture, found through its
 * static sink.
 */
#include "tests/engine2/ioSys/dataBlock/blkTestUtil.h"

#include "engine2/base/typedFormat.h"

static int capture_hook(int level, const char *fmt, const FmtArg *args, int count, const char *, int)
{
  if (LogCapture::sink)
  {
    int len = format_typed_length(fmt, args, count);
    std::string s(size_t(len) + 1, '\0');
    format_typed(s.data(), len + 1, fmt, args, count);
    s.resize(size_t(len));
    LogCapture::sink->push_back({level, s});
  }
  return 0; // keep test output quiet
}

LogCapture::LogCapture()
{
  sink = &lines;
  prev = set_log_hook(capture_hook);
}

LogCapture::~LogCapture()
{
  // The hook is put back before sink is cleared.
  set_log_hook(prev);
  sink = nullptr;
}
