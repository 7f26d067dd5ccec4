// Import heads of script modules: any text parses or fails with one error; every position the
// parser gives back lies inside the text.
#include "gameLibs/lorrow/sqModules/importParser.h"
#include "fuzzCheck.h"
#include <cstdio>
#include <cstdlib>
#include <string>

static void check(bool ok, const char *what) { fuzzCheck(ok, "IMPORT HEAD CHECK FAILED", what); }

static void onError(void *user, const char *message, int line, int column)
{
  int &errors = *(int *)user;
  check(++errors == 1, "second error reported");
  check(message && *message && line >= 0 && column >= 1, "error position");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  std::string text((const char *)data, size); // zero-terminated by the string
  const char *pos = text.c_str();
  int line = 0, column = 0, errors = 0;
  std::vector<ImportDirective> dirs;
  std::vector<std::string> words;
  std::vector<ImportKeptRange> kept;
  ImportPreParser parser;
  bool ok = parser.parse(pos, line, column, dirs, words, kept, onError, &errors);
  check(ok == (errors == 0), "result and error report disagree");
  check(pos >= text.c_str() && pos <= text.c_str() + text.size(), "head end outside the text");
  check(line >= 0 && column >= 1, "head end position");
  // A directive word's span takes the character after it, which may start the next word: ranges
  // may touch by one byte, but they come in text order and stay inside the text.
  long prevStart = 0;
  for (const ImportKeptRange &k : kept)
  {
    if (!(k.start >= prevStart && k.start <= k.end && k.end <= long(text.size())))
      for (const ImportKeptRange &r : kept)
        fprintf(stderr, "kept [%ld, %ld) of %zu\n", r.start, r.end, text.size());
    check(k.start >= prevStart && k.start <= k.end && k.end <= long(text.size()), "kept range outside the text or out of order");
    prevStart = k.start;
  }
  for (const ImportDirective &d : dirs)
  {
    check(d.line >= 0 && d.column >= 1, "directive position");
    for (const ImportField &f : d.fields)
      check(!f.path.empty() && f.line >= 0 && f.column >= 1, "field path or position");
  }
  return 0;
}
