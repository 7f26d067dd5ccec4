// Patterns and texts as scripts could pass them: compile, search, whole-text match and
// replace with the match limits on. A limit hit is no match, never a hang (the fuzzer's time-out
// bounds each input). Input: pattern, template and text separated by 0xFF bytes.
#include "gameLibs/lorrow/modules/bindRegExp.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using bindlorrow::RegExp;

static void fail(const char *what)
{
  fprintf(stderr, "REGEXP CHECK FAILED: %s\n", what);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++)
  {
    if (data[i] == 0xFF && parts.size() < 3)
      parts.emplace_back();
    else if (data[i])
      parts.back() += char(data[i]);
  }
  parts.resize(3);
  const std::string &pattern = parts[0], &templ = parts[1], &text = parts[2];

  RegExp re(pattern.c_str());
  bool found = re.match(text.c_str());
  bool whole = re.fullmatch(text.c_str());
  std::string replaced = re.replace(templ.c_str(), text.c_str());
  if (!re.compiled() && (found || whole || replaced != text))
    fail("a pattern that does not compile matched");
  if (whole && !found)
    fail("the whole text matched but a search found nothing");
  if (!found && replaced != text)
    fail("a replace without a match changed the text");
  if (std::string(re.pattern()) != pattern)
    fail("the pattern text changed");

  RegExp copy(re);
  if (copy.compiled() != re.compiled() || copy.match(text.c_str()) != found || copy.fullmatch(text.c_str()) != whole)
    fail("a copy answers differently");
  return 0;
}
