#pragma once
// A web seed that answers range requests wrongly on purpose, one way per server, for the tests of what a
// download does with a seed whose replies cannot be right. Serves a folder on 127.0.0.1 like a web seed.
#include "tests/testUtil/loopbackSocket.h"
#include "tests/testUtil/readFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dltest
{
enum class Hostile
{
  WrongBytes,     // 206 as asked, every byte inverted
  ShortBody,      // 206 as asked, half the body, then the connection closes
  Trickle,        // 206 as asked, one byte every 100 ms
  Silence,        // the request is read and never answered
  Redirect,       // 302 to the same URL, again and again
  ErrorThenGood,  // the first request gets 500, every later one its bytes
  HugeLength,     // Content-Length 1 TiB, the range's bytes and then zeros without end
  LengthOffRange, // Content-Length and body 100000 bytes longer than the range
  RangeOffRange,  // Content-Range one byte off the range asked
  LongBody,       // the right headers and bytes, then 4 MiB more
};

inline const char *hostileName(Hostile h)
{
  static const char *const names[] = {"wrong bytes", "short body", "trickle", "silence", "redirect", "500 then good",
    "huge length", "length off the range", "range off the range", "long body"};
  return names[int(h)];
}

class HostileSeed
{
public:
  // ROOT: the folder served (URL paths below it).
  HostileSeed(const std::string &root, Hostile how) : root(root), how(how)
  {
    listener = testutil::bindLoopback(SOCK_STREAM | SOCK_CLOEXEC, port_, 64);
    if (listener >= 0)
      acceptor = std::thread([this] { acceptLoop(); });
  }
  ~HostileSeed()
  {
    stop = true;
    if (acceptor.joinable())
      acceptor.join();
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> l(lock);
      all.swap(workers);
    }
    for (std::thread &w : all)
      w.join();
    if (listener >= 0)
      close(listener);
  }
  HostileSeed(const HostileSeed &) = delete;
  HostileSeed &operator=(const HostileSeed &) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return asked; }

private:
  void acceptLoop()
  {
    while (!stop)
    {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      std::lock_guard<std::mutex> l(lock);
      workers.emplace_back([this, fd] {
        serve(fd);
        close(fd);
      });
    }
  }

  // Waits for FD to take or give bytes, a stop or MS; false on a stop.
  bool ready(int fd, short events, int ms)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop)
    {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0)
        return true;
      if (std::chrono::steady_clock::now() >= end)
        return true;
    }
    return false;
  }

  bool sendAll(int fd, const char *data, size_t n)
  {
    while (n > 0)
    {
      if (!ready(fd, POLLOUT, 1 << 30))
        return false;
      ssize_t k = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (k <= 0)
        return false;
      data += k;
      n -= size_t(k);
    }
    return true;
  }
  bool sendAll(int fd, const std::string &s) { return sendAll(fd, s.data(), s.size()); }

  void serve(int fd)
  {
    std::string in;
    for (;;)
    {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
      {
        char buf[4096];
        if (!ready(fd, POLLIN, 1 << 30))
          return;
        ssize_t k = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EINTR))
          continue;
        if (k <= 0)
          return;
        in.append(buf, size_t(k));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      int n = ++asked;
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      long long first = 0, last = -1;
      size_t r = head.find("Range: bytes=");
      if (r != std::string::npos)
        sscanf(head.c_str() + r + 13, "%lld-%lld", &first, &last);
      std::string file;
      if (!testutil::readFile(root + path, file))
      {
        if (!sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
          return;
        continue;
      }
      if (last < 0 || last >= (long long)file.size())
        last = (long long)file.size() - 1;
      std::string body = file.substr(size_t(first), size_t(last - first + 1));
      const std::string range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(file.size()) + "\r\n";
      auto ok = [&](size_t length, const std::string &contentRange) {
        return "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(length) + "\r\n" + contentRange + "\r\n";
      };
      switch (how)
      {
        case Hostile::WrongBytes:
          for (char &c : body)
            c = char(~c);
          if (!sendAll(fd, ok(body.size(), range) + body))
            return;
          break;
        case Hostile::ShortBody: sendAll(fd, ok(body.size(), range) + body.substr(0, body.size() / 2)); return;
        case Hostile::Trickle:
          if (!sendAll(fd, ok(body.size(), range)))
            return;
          for (char c : body)
          {
            if (!ready(fd, 0, 100) || !sendAll(fd, &c, 1))
              return;
          }
          break;
        case Hostile::Silence: ready(fd, 0, 1 << 30); return;
        case Hostile::Redirect:
          if (!sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + url() + path.substr(1) + "\r\nContent-Length: 0\r\n\r\n"))
            return;
          break;
        case Hostile::ErrorThenGood:
          if (!sendAll(fd,
                n == 1 ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n" : ok(body.size(), range) + body))
            return;
          break;
        case Hostile::HugeLength:
        {
          if (!sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: 1099511627776\r\n" + range + "\r\n" + body))
            return;
          const std::string zeros(65536, '\0');
          while (sendAll(fd, zeros))
          {}
          return;
        }
        case Hostile::LengthOffRange:
          if (!sendAll(fd, ok(body.size() + 100000, range) + body + std::string(100000, 'x')))
            return;
          break;
        case Hostile::RangeOffRange:
          if (!sendAll(fd, ok(body.size(), "Content-Range: bytes " + std::to_string(first + 1) + "-" + std::to_string(last + 1) +
                                             "/" + std::to_string(file.size()) + "\r\n") +
                             body))
            return;
          break;
        case Hostile::LongBody:
          if (!sendAll(fd, ok(body.size(), range) + body + std::string(4 << 20, 'x')))
            return;
          break;
      }
    }
  }

  std::string root;
  Hostile how;
  uint16_t port_ = 0;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::mutex lock;
  std::thread acceptor;
  std::vector<std::thread> workers;
};
} // namespace dltest
