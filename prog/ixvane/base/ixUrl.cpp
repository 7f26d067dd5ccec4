// Byte-level URL helpers: scheme, host, port, origin, path and query found and replaced by fixed rules.
// None fails: a part that is not there reads as empty.
#include "ixvane/base/ixUrl.h"

#include <cstdio>

namespace IxUrl
{
std::string scheme(const std::string &url)
{
  size_t p = url.find(':');
  return p == std::string::npos ? std::string() : url.substr(0, p);
}

std::string &setScheme(std::string &url, const std::string &sch)
{
  std::string prefix = sch;
  if (!(sch.size() >= 3 && sch.compare(sch.size() - 3, 3, "://") == 0))
    prefix += "://";
  size_t sep = url.size() >= 3 ? url.find("://") : std::string::npos;
  if (sep != std::string::npos)
    url.replace(0, sep + 3, prefix);
  else
    url.insert(0, prefix);
  return url;
}

std::string &appendPath(std::string &url, const std::string &path)
{
  if (path.empty())
    return url;
  if (url.empty())
  {
    url = path;
    return url;
  }
  // Adds a slash only when neither side brings one; when both do, both stay, so "h/" and "/p" join
  // as "h//p".
  if (url.back() != '/' && path[0] != '/')
    url += '/';
  url += path;
  return url;
}

std::string withPath(const std::string &url, const std::string &path)
{
  std::string r = url;
  appendPath(r, path);
  return r;
}

std::string &appendQuery(std::string &url, const std::string &query)
{
  if (query.empty())
    return url;
  if (url.empty())
  {
    url = query;
    return url;
  }
  char last = url.back();
  // "h/p" takes '?' before the query and "h/p?a=1" takes '&'; a url already ending in either gets
  // nothing more.
  if (last != '&' && last != '?')
    url += url.find('?') != std::string::npos ? '&' : '?';
  url += query;
  return url;
}

bool hostRange(const std::string &url, size_t &start, size_t &end)
{
  if (url.empty())
    return false;
  start = 0;
  if (url.size() >= 3)
  {
    size_t sep = url.find("://");
    if (sep != std::string::npos)
      start = sep + 3;
  }
  end = url.find(':', start);
  if (end == std::string::npos)
    end = url.find('/', start);
  if (end == std::string::npos)
    end = url.size();
  return true;
}

std::string host(const std::string &url)
{
  size_t s, e;
  if (!hostRange(url, s, e))
    return std::string();
  return url.substr(s, e - s);
}

std::string &setHost(std::string &url, const std::string &h)
{
  size_t s, e;
  if (!hostRange(url, s, e))
    return url;
  // A new host that brings its own port takes the URL's port's place; two ports would make no URL.
  size_t ps, pe;
  if (h.find(':') != std::string::npos && portRange(url, ps, pe))
    e = pe;
  url.replace(s, e - s, h);
  return url;
}

bool portRange(const std::string &url, size_t &start, size_t &end)
{
  size_t s, e;
  // The host's end must be a colon with at least one digit after it. The range handed back holds
  // the digits without the colon.
  if (!hostRange(url, s, e) || e >= url.size() || url[e] != ':')
    return false;
  size_t p = e + 1, q = p;
  while (q < url.size() && url[q] >= '0' && url[q] <= '9')
    q++;
  if (q == p)
    return false;
  start = p;
  end = q;
  return true;
}

uint32_t port(const std::string &url, uint32_t def)
{
  size_t s, e;
  if (!portRange(url, s, e))
    return def;
  uint32_t v = 0;
  for (size_t i = s; i < e; i++)
    v = v * 10 + uint32_t(url[i] - '0');
  return v;
}

std::string &setPort(std::string &url, uint32_t p)
{
  // Sixteen bytes hold the ten digits a 32-bit number can have, and the terminator.
  char b[16];
  snprintf(b, sizeof(b), "%u", p);
  size_t s, e;
  if (portRange(url, s, e))
    url.replace(s, e - s, b);
  else if (hostRange(url, s, e))
    url.insert(e, std::string(":") + b);
  return url;
}

std::string origin(const std::string &url)
{
  size_t s, e;
  if (!hostRange(url, s, e))
    return std::string();
  return url.substr(0, e);
}

std::string &setOrigin(std::string &url, const std::string &text)
{
  size_t s, e;
  if (hostRange(url, s, e))
    url.replace(0, e, text);
  return url;
}

std::string afterHost(const std::string &url)
{
  size_t s, e;
  if (!hostRange(url, s, e))
    return std::string();
  return url.substr(e);
}

std::string &setAfterHost(std::string &url, const std::string &text)
{
  size_t s, e;
  // The port counts as after the host, so text must bring its own port if one is wanted.
  if (hostRange(url, s, e))
    url.replace(e, std::string::npos, text);
  return url;
}

std::string withoutScheme(const std::string &url)
{
  size_t s, e;
  if (!hostRange(url, s, e))
    return std::string();
  return url.substr(s);
}

std::string encode(const std::string &text)
{
  static const char hex[] = "0123456789abcdef";
  std::string r;
  // The bytes are taken as unsigned so that those above 127 index the hex table correctly: byte
  // 0xC3 becomes "%c3". '/', '&' and '=' are escaped too, so pass single values here, not a whole
  // url.
  for (unsigned char c : text)
  {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.')
      r += char(c);
    else if (c == ' ')
      r += '+';
    else
    {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}
} // namespace IxUrl
