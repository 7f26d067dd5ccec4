// Reply header blocks as a server could send them. Beyond "no crash": no name or value holds a
// line break or surrounding blanks, and the map written back as header lines reads as the same map.
#include "ixvane/http/ixHttp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static void fail(const char *what, const std::string &name)
{
  fprintf(stderr, "HEADER CHECK FAILED: %s: \"%s\"\n", what, name.c_str());
  abort();
}

static bool blankAtEdge(const std::string &s)
{
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !s.empty() && (blank(s.front()) || blank(s.back()));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 16384)
    return 0;
  IxStringMap map = IxHttp::parseReplyHeaders(IxBytes(data, data + size));
  std::string again;
  for (auto &kv : map)
  {
    if (kv.first.find("\r\n") != std::string::npos || kv.second.find("\r\n") != std::string::npos)
      fail("a name or value holds a line break", kv.first);
    if (kv.first.find(':') != std::string::npos)
      fail("a name holds a colon", kv.first);
    if (blankAtEdge(kv.first) || blankAtEdge(kv.second))
      fail("a name or value keeps blanks at its edge", kv.first);
    again += kv.first + ": " + kv.second + "\r\n";
  }
  if (IxHttp::parseReplyHeaders(IxBytes(again.begin(), again.end())) != map)
    fail("the map written back reads as another map", again);
  return 0;
}
