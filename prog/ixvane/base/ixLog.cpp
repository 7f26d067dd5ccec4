// The library's logger and its dumps of raw and JSON bytes with credentials masked.
// The lock is immortal: threads still logging while the process exits must find it intact.
#include "ixvane/base/ixLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

namespace IxLog
{
// Immortal, so threads still logging while the process exits find it intact.
IxMutex &logLock = *new IxMutex;
std::atomic<bool> secondaryNewline{true};
std::atomic<bool> primaryNewline{true};
std::atomic<bool> threadPrefix{false};

static std::atomic<IxLogSink> secondarySink{nullptr};
static std::atomic<IxLogSink> primarySink{nullptr};

static void vformatWrite(const char *fmt, va_list ap)
{
  va_list ap2;
  // Formatting uses up a va_list, and the text is formatted twice: once to measure, once to write.
  // The copy serves the measuring pass.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n <= 0)
    return;
  std::string s;
  s.resize(size_t(n));
  // The size includes the terminator, which falls on the string's own closing null.
  vsnprintf(s.data(), size_t(n) + 1, fmt, ap);
  writeLine(s.c_str());
}

void vprintf(const char *fmt, va_list ap)
{
  IxMutexLock l(logLock);
  vformatWrite(fmt, ap);
}

void printf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

// For callers that already hold logLock; it isn't taken here, so without it lines from several
// threads can mix.
void vprintfUnlocked(const char *fmt, va_list ap) { vformatWrite(fmt, ap); }

void printfUnlocked(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vformatWrite(fmt, ap);
  va_end(ap);
}

// Takes no lock itself: printf() and vprintf() arrive with logLock held. The newline goes out as a
// separate sink call, so the lock also keeps it next to its line.
void writeLine(const char *text)
{
  if (!text || !*text)
    return;
  std::string prefixed;
  const char *line = text;
  if (threadPrefix)
  {
    char b[64];
    snprintf(b, sizeof(b), "[Thread %lx] ", (unsigned long)pthread_self());
    prefixed = b;
    prefixed += text;
    line = prefixed.c_str();
  }
  if (IxLogSink s = secondarySink.load())
  {
    s(line);
    if (secondaryNewline)
      s("\n");
  }
  if (IxLogSink p = primarySink.load())
  {
    p(line);
    if (primaryNewline)
      p("\n");
  }
}

IxLogSink setSecondarySink(IxLogSink sink)
{
  IxMutexLock l(logLock);
  return secondarySink.exchange(sink);
}

IxLogSink setPrimarySink(IxLogSink sink)
{
  IxMutexLock l(logLock);
  return primarySink.exchange(sink);
}

namespace
{
constexpr size_t PIECE = 1024;
// Gathers output and hands it to both sinks in pieces of at most PIECE bytes. put() empties the
// buffer as soon as it is full, so n stays below PIECE between calls and the two spare bytes hold
// finish()'s newline and terminator.
struct Piece
{
  char buf[PIECE + 2] = {};
  size_t n = 0;

  void handOver()
  {
    buf[n] = 0;
    if (IxLogSink s = secondarySink.load())
      s(buf);
    if (IxLogSink p = primarySink.load())
      p(buf);
    n = 0;
    buf[0] = 0;
  }
  void finish()
  {
    IxLogSink sinks[2] = {secondarySink.load(), primarySink.load()};
    bool nl[2] = {secondaryNewline, primaryNewline};
    for (int i = 0; i < 2; i++)
    {
      if (!sinks[i])
        continue;
      // Set anew for each sink, because one may want the newline and the other not.
      buf[n] = nl[i] ? '\n' : 0;
      buf[n + 1] = 0;
      sinks[i](buf);
    }
  }
  void put(char c)
  {
    buf[n++] = c;
    if (n == PIECE)
      handOver();
  }
};

// The signed cast makes bytes from 0x80 up negative, so they turn into blanks along with control
// bytes. A zero byte becomes a blank too and can't cut the text short.
inline char blankRule(uint8_t c) { return int8_t(c) <= 32 ? ' ' : char(c); }
inline bool jsonWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
} // namespace

void dumpRaw(const void *data, uint32_t len)
{
  if (!data || !len)
    return;
  IxMutexLock l(logLock);
  Piece piece;
  const uint8_t *p = (const uint8_t *)data;
  uint32_t n = len < PIECE ? len : uint32_t(PIECE);
  for (uint32_t i = 0; i < n; i++)
    piece.put(blankRule(p[i]));
  piece.finish();
}

// Matches "name" followed by optional blanks, ':', optional blanks and '"' at text[p];
// returns the position of the value's first byte or 0.
static size_t matchKey(const char *text, size_t len, size_t p, const char *name, size_t nameLen)
{
  size_t q = p + 1;
  if (q + nameLen > len || memcmp(text + q, name, nameLen) != 0)
    return 0;
  q += nameLen;
  if (q >= len || text[q] != '"')
    return 0;
  q++;
  while (q < len && jsonWs(text[q]))
    q++;
  if (q >= len || text[q] != ':')
    return 0;
  q++;
  while (q < len && jsonWs(text[q]))
    q++;
  if (q >= len || text[q] != '"')
    return 0;
  // Never 0 on a match, since the key and its quotes come first: for "pin" : "42" at position 0
  // the value starts at 9.
  return q + 1;
}

void dumpJsonMasked(const char *text, uint32_t len, const IxLogMaskKey *keys, uint32_t keyCount)
{
  if (!text || !len)
    return;
  if (!keys || !keyCount)
  {
    // Called before the lock below is taken, because dumpRaw() takes logLock itself.
    dumpRaw(text, len);
    return;
  }
  IxMutexLock l(logLock);
  Piece piece;
  size_t maskFrom = 1, maskTo = 0; // empty range
  size_t out = 0, p = 0;
  // The limit counts bytes written, not read, so a long value replaced by its length uses up
  // little of it.
  while (p < len && out < PIECE)
  {
    // The shortest possible match, a one-letter key with an empty value as in "a":"", takes 6
    // bytes.
    if (text[p] == '"' && p + 5 < len)
    {
      bool replaced = false;
      for (uint32_t k = 0; k < keyCount; k++)
      {
        const char *name = keys[k].name;
        if (!name || !*name)
          continue;
        size_t nameLen = strlen(name);
        size_t vs = matchKey(text, len, p, name, nameLen);
        if (!vs)
          continue;
        const char *q = (const char *)memchr(text + vs, '"', len - vs);
        size_t ve = q ? size_t(q - text) : len;
        size_t L = ve - vs;
        if (keys[k].revealDivisor < 2)
        {
          char rep[256];
          int rn = snprintf(rep, sizeof(rep), "\"%s\":[%u bytes]", name, unsigned(L));
          size_t rl = rn < 0 ? 0 : size_t(rn) < sizeof(rep) ? size_t(rn) : sizeof(rep) - 1;
          // Keeps the replacement in one piece: with 1000 bytes held and 30 to add, the 1000 go
          // out first.
          if (piece.n + rl > PIECE - 1)
            piece.handOver();
          if (rl > PIECE - piece.n)
            rl = PIECE - piece.n;
          memcpy(piece.buf + piece.n, rep, rl);
          piece.n += rl;
          if (piece.n == PIECE)
            piece.handOver();
          out += rl;
          // Steps past the closing quote. For a value with no closing quote ve is len, so the loop
          // ends.
          p = ve + 1;
          replaced = true;
        }
        else
        {
          size_t d = size_t(keys[k].revealDivisor);
          // Leaves the start of the value readable and masks the rest up to its closing quote.
          // With a divisor of 4, a value of 8 bytes shows 2, and one of 9 shows 2 + 1 = 3.
          maskFrom = vs + L / d + (L % 2);
          maskTo = q ? ve - 1 : len - 1;
        }
        break;
      }
      if (replaced)
        continue;
    }
    bool masked = p >= maskFrom && p <= maskTo;
    piece.put(masked ? '*' : blankRule(uint8_t(text[p])));
    out++;
    p++;
  }
  piece.finish();
}
} // namespace IxLog
