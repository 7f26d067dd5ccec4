// Requests to the status web server as any local process could send them, through the real server
// on 127.0.0.1: the input is written to a fresh connection as it is, then the sending side is
// closed, while this (main) thread runs the delayed actions the handlers wait for. Whatever the
// request, an answer is an HTTP reply or WebSocket frames after a "101", a "200" page is one of the
// two mounted pages, the launcher text or the download state, and the server afterwards still
// answers a plain request for its page. Run it without a network (unshare -n).
#include "engine2/coreUtil/delayedAction.h"
#include "ixvane/base/ixFs.h"
#include "launcher/scriptApi/fileManager.h"
#include "launcher/app/statWebServer.h"
#include "testUtil/loopbackSocket.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

int port = 0;

void startServer()
{
  static bool started = [] {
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
    port = testutil::freeLoopbackPort();
    StatWebServer::start(&files, unsigned(port), true);
    return StatWebServer::isStarted();
  }();
  if (!started)
  {
    fprintf(stderr, "the status server did not start\n");
    abort();
  }
}

// REQUEST on a fresh connection, the sending side closed after it; all that comes back until the
// server closes or stays quiet for a few seconds.
std::string exchange(const std::string &request)
{
  int fd = testutil::connectLoopback(uint16_t(port), 5);
  if (fd < 0)
    return "<no connection>";
  for (size_t off = 0; off < request.size();)
  {
    ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    off += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;)
  {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}

// EXCHANGE on a client thread while this thread runs the delayed actions.
std::string pumped(const std::string &request)
{
  std::string answer;
  std::atomic<bool> done{false};
  std::thread t([&] {
    answer = exchange(request);
    done = true;
  });
  while (!done)
  {
    perform_delayed_actions();
    usleep(500);
  }
  t.join();
  return answer;
}

std::string bodyOf(const std::string &answer)
{
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 16384)
    return 0;
  startServer();
  std::string request((const char *)data, size);
  // "{port}" lets the corpus name this server in its Host and Origin headers
  for (size_t at; (at = request.find("{port}")) != std::string::npos;)
    request.replace(at, 6, std::to_string(port));
  std::string answer = pumped(request);
  // The server library's own error replies repeat the version the request named, whatever it was.
  if (!answer.empty() && answer.compare(0, 5, "HTTP/") != 0)
    fail("the answer is not an HTTP reply", request, answer);
  if (answer.compare(0, 13, "HTTP/1.1 200 ") == 0)
  {
    std::string body = bodyOf(answer);
    if (body != WEBUI && body != STATUS && !body.empty())
      fail("a page was served that is neither mounted page nor the launcher text", request, answer);
  }

  std::string self = "127.0.0.1:" + std::to_string(port);
  std::string page = pumped("GET / HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n");
  if (page.compare(0, 13, "HTTP/1.1 200 ") != 0 || bodyOf(page) != WEBUI)
    fail("the server no longer answers for its page", request, page);
  return 0;
}
