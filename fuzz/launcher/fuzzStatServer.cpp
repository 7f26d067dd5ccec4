// Requests to the status web server as any local process could send them, through its request and
// WebSocket handlers as the server library hands a request over (its path decoded, query apart, headers
// by name without case, the first of a name), the main thread's work run in place; nothing listens.
// Whatever the request: an answer is a whole HTTP reply whose length is its body's; a request that does
// not name this machine in its Host is refused; a "200" page is one of the two mounted pages or the
// launcher text; a request for one of those pages is never left to the library, nor is a WebSocket
// upgrade it would accept unchecked; a message after an accepted upgrade gets the download state; and the
// server afterwards still answers a plain request for its page.
#include "ixvane/base/ixFs.h"
#include "launcher/app/statWebServer.h"
#include "launcher/base/fileManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace
{
std::string printable(const std::string &s)
{
  std::string out;
  for (unsigned char c : s.substr(0, 600))
  {
    char buf[8];
    snprintf(buf, sizeof(buf), c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    out += buf;
  }
  return out;
}

[[noreturn]] void fail(const char *what, const std::string &request, const std::string &answer)
{
  fprintf(stderr, "STATUS SERVER CHECK FAILED: %s\nrequest: \"%s\"\nanswer: \"%s\"\n", what, printable(request).c_str(),
    printable(answer).c_str());
  abort();
}

const char WEBUI[] = "<p>the web page</p>";
const char STATUS[] = "<p>the status page</p>";
const unsigned PORT = 8741; // what "{port}" of the corpus stands for

bool inPlace(const std::function<void()> &fn)
{
  fn();
  return true;
}

void setUp()
{
  static bool ready = [] {
    IxPath dir = IxFs::newTempPath();
    static std::string folder = dir.str();
    IxFs::createFolders(dir);
    atexit([] { IxFs::removeTree(IxPath(folder), false); });
    IxFs::saveFile(dir / "webui.html", IxBytes(WEBUI, WEBUI + strlen(WEBUI)));
    IxFs::saveFile(dir / "launcher-status.html", IxBytes(STATUS, STATUS + strlen(STATUS)));
    static FileManager files(false, true);
    if (!files.mountFolder("", dir))
      return false;
    StatWebServer::projectSource = [] { return std::vector<StatProject>(); };
    StatWebServer::serveFrom(&files, PORT);
    return true;
  }();
  if (!ready)
  {
    fprintf(stderr, "the pages could not be mounted\n");
    abort();
  }
}

// A request as the server library parses it: the request line, header lines up to an empty one, the rest.
struct Parsed
{
  std::string uri;
  bool hasQuery = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rest;
  const char *header(const char *name) const
  {
    for (const auto &h : headers)
      if (strcasecmp(h.first.c_str(), name) == 0)
        return h.second.c_str();
    return nullptr;
  }
};

int hexDigit(char c)
{
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::string decoded(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
  {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 && (lo = hexDigit(s[i + 2])) >= 0)
    {
      out += char(hi * 16 + lo);
      i += 2;
    }
    else
      out += s[i];
  }
  return out;
}

// False when the library would answer it itself (no request line).
bool parse(const std::string &request, Parsed &p)
{
  size_t at = 0;
  auto line = [&](std::string &out) {
    size_t nl = request.find('\n', at);
    if (nl == std::string::npos)
      return false;
    out = request.substr(at, nl - at);
    if (!out.empty() && out.back() == '\r')
      out.pop_back();
    at = nl + 1;
    return true;
  };
  std::string first;
  if (!line(first))
    return false;
  size_t sp1 = first.find(' '), sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string::npos)
    return false;
  std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  p.hasQuery = q != std::string::npos;
  p.uri = decoded(target.substr(0, q));
  for (std::string h; line(h) && !h.empty();)
  {
    size_t colon = h.find(':');
    if (colon == std::string::npos)
      return false;
    size_t v = h.find_first_not_of(" \t", colon + 1);
    p.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? std::string() : h.substr(v));
  }
  p.rest = request.substr(at);
  return true;
}

// OUT as a reply: its status code, and whether it is whole (status line, Content-Length its body's).
int statusOf(const std::string &out, std::string &body)
{
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 || out.size() < 13 || out[12] != ' ')
    return -1;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos)
    return -1;
  body = out.substr(end + 4);
  size_t cl = out.find("\r\nContent-Length: ");
  if (cl == std::string::npos || cl > end || strtoul(out.c_str() + cl + 18, nullptr, 10) != body.size())
    return -1;
  return atoi(out.c_str() + 9);
}

bool answered(const Parsed &p, std::string &out)
{
  StatWebServer::Request r;
  r.uri = p.uri;
  r.hasQuery = p.hasQuery;
  r.header = [&p](const char *name) { return p.header(name); };
  return StatWebServer::answer(r, out, inPlace);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 16384)
    return 0;
  setUp();
  std::string request((const char *)data, size);
  for (size_t at; (at = request.find("{port}")) != std::string::npos;)
    request.replace(at, 6, std::to_string(PORT));
  Parsed p;
  if (!parse(request, p))
    return 0;
  std::string self = "127.0.0.1:" + std::to_string(PORT), local = "localhost:" + std::to_string(PORT);
  const char *host = p.header("Host");
  bool ours = host && (self == host || local == host);
  bool page = (p.uri == "/" && !p.hasQuery) || p.uri == "/launcher-status" || p.uri == "/launcher-ui";

  std::string out, body;
  if (answered(p, out))
  {
    int status = statusOf(out, body);
    if (status < 0)
      fail("the answer is not a whole HTTP reply", request, out);
    if (!ours && status != 403)
      fail("a request for another host was not refused", request, out);
    if (status == 200 && body != WEBUI && body != STATUS && !body.empty())
      fail("a page was served that is neither mounted page nor the launcher text", request, out);
  }
  else
  {
    if (!ours)
      fail("a request for another host was left to the server library", request, out);
    const char *upgrade = p.header("Upgrade"), *connection = p.header("Connection");
    bool websocket = upgrade && connection && strcasestr(upgrade, "websocket") && strcasestr(connection, "upgrade");
    if (!websocket && page)
      fail("a request for a page was left to the server library", request, out);
    if (websocket)
    {
      const char *origin = p.header("Origin"), *key = p.header("Sec-WebSocket-Key"), *version = p.header("Sec-WebSocket-Version");
      if ((origin && "http://" + self != origin && "http://" + local != origin) || !key || strlen(key) != 24 || !version ||
          strcmp(version, "13") != 0)
        fail("an upgrade the library would refuse badly was left to it", request, out);
      std::string state;
      if (!StatWebServer::answerMessage(state, inPlace) || state != "null\n")
        fail("a message got no download state of no project", request, state);
    }
  }

  Parsed plain;
  parse("GET / HTTP/1.1\r\nHost: " + self + "\r\n\r\n", plain);
  std::string again;
  if (!answered(plain, again) || statusOf(again, body) != 200 || body != WEBUI)
    fail("the server no longer answers for its page", request, again);
  return 0;
}
