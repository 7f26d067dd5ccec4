// Lines of the HTTP transfer trace: any text is redacted without a throw, grows by no more than the
// redaction marks, and a secret placed in a query, a credential header or a URL's user part after
// any text never shows.
#include "gameLibs/lorrow/http/httpTrace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
const char SECRET[] = "Zq7SECRETzq";

std::string shown(const std::string &s)
{
  std::string r;
  for (unsigned char c : s)
  {
    char b[8];
    snprintf(b, sizeof(b), c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
    r += b;
  }
  return r;
}

[[noreturn]] void fail(const char *what, const std::string &in, const std::string &out)
{
  fprintf(stderr, "HTTP TRACE CHECK FAILED: %s\nin:  %s\nout: %s\n", what, shown(in).c_str(), shown(out).c_str());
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
  std::string out = httprequests::redact_trace_text(text);
  if (out.size() > text.size() + 32 * (1 + std::count(text.begin(), text.end(), '\n')))
    fail("output grew beyond the redaction marks", text, out);
  if (text.find(SECRET) != std::string::npos)
    return 0; // the fuzzer learnt the marker: only secrets planted below count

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
