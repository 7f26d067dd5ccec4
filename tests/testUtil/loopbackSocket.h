#pragma once
// Sockets on 127.0.0.1 for tests and fuzz targets that play a server, a peer or a client (header only: the
// fuzz targets use it without the test helpers' library).
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testutil
{
// TYPE is SOCK_STREAM or SOCK_DGRAM (flags such as SOCK_CLOEXEC may be or-ed in); a stream socket
// listens with BACKLOG. Answers the descriptor and sets PORT, or -1 when any step fails.
inline int bindLoopback(int type, uint16_t &port, int backlog = 4)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bool stream = (type & 0xf) == SOCK_STREAM;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || (stream && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
  {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP port of 127.0.0.1 that was free a moment ago, for a server that binds it itself; 0 when none.
inline uint16_t freeLoopbackPort()
{
  uint16_t port = 0;
  int fd = bindLoopback(SOCK_STREAM, port);
  if (fd < 0)
    return 0;
  close(fd);
  return port;
}

// A TCP port of 127.0.0.1 held bound, not listening, while the object lives: for a server of this process
// that starts on it later (binding with SO_REUSEADDR, as webstub does), or starts again on it after a stop.
// Meanwhile no other socket is given the port, not even a client's connection to it that would meet itself,
// and a client that connects is refused, as by a server not up yet. port is 0 when none was had.
class HeldLoopbackPort
{
public:
  // WANTED 0: any free port.
  explicit HeldLoopbackPort(uint16_t wanted = 0)
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    socklen_t len = sizeof(a);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~HeldLoopbackPort()
  {
    if (fd >= 0)
      close(fd);
  }
  HeldLoopbackPort(const HeldLoopbackPort &) = delete;
  HeldLoopbackPort &operator=(const HeldLoopbackPort &) = delete;

  uint16_t port = 0;

private:
  int fd = -1;
};

// A TCP connection to 127.0.0.1:PORT whose reads give up after RECV_TIMEOUT_S seconds of quiet; -1 when it
// cannot be made.
inline int connectLoopback(uint16_t port, int recv_timeout_s)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
  {
    close(fd);
    return -1;
  }
  timeval tv{recv_timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}
} // namespace testutil
