// The "utf8" native module: a text class that counts, cuts, searches and translates by characters.
#pragma once

#include "engine2/coreUtil/dynString.h"

#include <stdint.h>

class SqModules;

namespace bindlorrow
{
// Native object of a "utf8" instance. The text is always well-formed UTF-8: every method
// after the constructor trusts it and decodes characters from their lead bytes alone.
class Utf8
{
public:
  Utf8() = default;
  // Keeps the longest well-formed prefix of TEXT (zero-terminated).
  explicit Utf8(const char *text);

  const char *str() const { return text.str(); }
  int charCount() const;
  // Each character found in FROM becomes the character at the same place in TO; one that
  // TO has no character for is removed.
  const char *strtr(const char *from, const char *to);
  // Characters [start, end) after negative indices had the count added once.
  const char *slice(int32_t start, int32_t end);
  const char *slice(int32_t start);
  // Character index of the first whole-character occurrence at or after START, or -1.
  int64_t indexOf(const char *sub, int32_t start) const;

private:
  DynString text;
  DynString result; // what strtr and slice answer; copied out before the call returns
};

// Byte length of the longest well-formed UTF-8 prefix of the LEN bytes at S.
size_t utf8_valid_prefix(const char *s, size_t len);

void bind_utf8(SqModules *module_mgr);
} // namespace bindlorrow
