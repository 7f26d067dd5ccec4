// Lines of the HTTP transfer trace: any text is redacted without a throw, a second pass changes
// nothing, and a secret placed in a query, a credential header or a URL's user part after any
// text never shows.
#include "gameLibs/lorrow/http/httpTrace.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
const char SECRET[] = "Zq7SECRETzq";

[[noreturn]] void fail(const char *what, const std::string &in, const std::string &out)
{
  fprintf(stderr, "HTTP TRACE CHECK FAILED: %s\nin:  %s\nout: %s\n", what, in.c_str(), out.c_str());
  abort();
}

void expectHidden(const std::string &line)
{
  std::string out = httprequests::redact_trace_text(line);
  if (out.find(SECRET) != std::string::npos)
    fail("secret shown", line, out);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string once = httprequests::redact_trace_text(text);
  if (httprequests::redact_trace_text(once) != once)
    fail("second pass changed the text", text, once);

  // The secrets follow the fuzzed text on its last line, or start a line of their own after it.
  for (const char *sep : {" ", "\n"})
  {
    std::string head = text + sep;
    expectHidden(head + "GET /p?x=" + SECRET + " HTTP/1.1");
    expectHidden(head + "https://user:" + SECRET + "@host/p");
    expectHidden(head + "http://host/p?" + SECRET);
    expectHidden(head + "using Basic with user '" + SECRET + "'");
  }
  for (const char *name : {"Authorization", "Cookie", "Set-Cookie", "X-Auth-Token", ":path"})
  {
    std::string value = std::string(name) == ":path" ? std::string("/a?") + SECRET : std::string(SECRET);
    expectHidden(text + "\n" + name + ": " + value + text);
    expectHidden(text + "\nh2h3 [" + name + ": " + value + text + "]");
  }
  return 0;
}
