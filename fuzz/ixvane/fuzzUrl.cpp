// URL texts from settings, servers and scripts. The helpers never fail; beyond that the parts they
// find put the URL back together, each setter given a part read from a URL gives that URL back, a
// port set is the port read, and an encoded text decodes to the bytes it came from.
#include "ixvane/base/ixUrl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &url)
{
  fprintf(stderr, "URL CHECK FAILED: %s: \"%s\"\n", what, url.c_str());
  abort();
}

// Takes lower-case digits only: 'f' gives 15, but 'F' gives -1, so an upper-case escape from
// encode counts as a failure.
int hexValue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  const std::string url((const char *)data, size);
  size_t s = 0, e = 0;
  // The range is half open, from s up to but not including e, and may be empty. Every non-empty
  // text must have one, even if it looks nothing like a URL.
  if (IxUrl::hostRange(url, s, e))
  {
    if (s > e || e > url.size())
      fail("the host range is outside the URL", url);
    if (IxUrl::host(url) != url.substr(s, e - s))
      fail("the host is not its range", url);
    if (IxUrl::origin(url) + IxUrl::afterHost(url) != url)
      fail("origin and the rest are not the URL", url);
    if (IxUrl::withoutScheme(url) != url.substr(s))
      fail("the URL without its scheme is not the text from the host on", url);
    std::string u = url;
    if (IxUrl::setHost(u, IxUrl::host(url)) != url)
      fail("setting the host read changes the URL", url);
    u = url;
    if (IxUrl::setOrigin(u, IxUrl::origin(url)) != url)
      fail("setting the origin read changes the URL", url);
    u = url;
    if (IxUrl::setAfterHost(u, IxUrl::afterHost(url)) != url)
      fail("setting the rest read changes the URL", url);
    // setPort works on the string it is given, so u starts again from the input. The default 1
    // passed to port below differs from 8443, so a port that was not stored shows up.
    u = url;
    IxUrl::setPort(u, 8443);
    if (IxUrl::port(u, 1) != 8443)
      fail("the port set is not the port read", url);
    if (IxUrl::host(u) != IxUrl::host(url))
      fail("setting the port changes the host", url);
  }
  else if (!url.empty())
    fail("a non-empty URL has no host range", url);
  // Checked apart from the host range, so the empty URL comes through here too and must give the
  // default port.
  size_t ps, pe;
  if (IxUrl::portRange(url, ps, pe))
  {
    if (ps >= pe || pe > url.size() || url[ps - 1] != ':')
      fail("the port range is not digits after a colon", url);
    for (size_t i = ps; i < pe; i++)
      if (url[i] < '0' || url[i] > '9')
        fail("the port range holds a non-digit", url);
  }
  else if (IxUrl::port(url, 77) != 77)
    fail("a URL without a port does not give the default", url);

  // Decoded by hand, so that encode is not checked against a decoder of its own library. "%2f"
  // gives 2 * 16 + 15 = 47, which is '/'.
  std::string enc = IxUrl::encode(url), dec;
  for (size_t i = 0; i < enc.size(); i++)
  {
    char c = enc[i];
    if (c == '+')
      dec += ' ';
    else if (c == '%')
    {
      // Both digits must exist before they are read; an escape cut off at the end of the text
      // gives -1 and fails below.
      int hi = i + 2 < enc.size() ? hexValue(enc[i + 1]) : -1, lo = i + 2 < enc.size() ? hexValue(enc[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        fail("a % escape is not two hex digits", url);
      dec += char(hi * 16 + lo);
      // Skips the two digits; the loop's own step then moves past the escape.
      i += 2;
    }
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.')
      dec += c;
    else
      fail("the encoded text holds a byte it should have escaped", url);
  }
  if (dec != url)
    fail("the encoded text does not decode to the URL", url);

  std::string q = url;
  IxUrl::appendQuery(q, "a=1");
  // The length check is needed for an input that already ends in the query: "a=1" left unchanged
  // would pass the other two tests, but its 3 bytes are fewer than the 6 required.
  if (q.compare(0, url.size(), url) != 0 || q.size() < url.size() + 3 || q.compare(q.size() - 3, 3, "a=1") != 0)
    fail("appending a query does not keep the URL and end with the query", url);
  std::string p = IxUrl::withPath(url, "x/y");
  if (p.compare(0, url.size(), url) != 0 || p.compare(p.size() - 3, 3, "x/y") != 0)
    fail("appending a path does not keep the URL and end with the path", url);
  return 0;
}
