#pragma once
// The library's logger: formats a line and hands it to up to two sinks.
#include "ixvane/base/ixSync.h"
#include <atomic>
#include <cstdarg>
#include <cstdint>

typedef void (*IxLogSink)(const char *text);

struct IxLogMaskKey
{
  const char *name;
  int32_t revealDivisor; // below 2: the value is replaced by its length
};

namespace IxLog
{
extern IxMutex &logLock;
// Set at start-up; atomic so that threads still logging never race with the owner.
extern std::atomic<bool> secondaryNewline;
extern std::atomic<bool> primaryNewline;
extern std::atomic<bool> threadPrefix;

void printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintf(const char *fmt, va_list ap);
void printfUnlocked(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vprintfUnlocked(const char *fmt, va_list ap);
void writeLine(const char *text);
IxLogSink setSecondarySink(IxLogSink sink);
IxLogSink setPrimarySink(IxLogSink sink);
void dumpRaw(const void *data, uint32_t len);
void dumpJsonMasked(const char *text, uint32_t len, const IxLogMaskKey *keys, uint32_t keyCount);
} // namespace IxLog
