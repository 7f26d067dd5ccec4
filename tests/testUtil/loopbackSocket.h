#pragma once
// A socket bound to 127.0.0.1 on a port the system picks, for tests that play a server or a peer.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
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
} // namespace testutil
