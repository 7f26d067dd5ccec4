/*
 * Declares a flat set of calls on integer descriptors together with NetSocket, a class that holds
 * one such descriptor. Addresses travel as a sockaddr pointer plus a length, and the kind, type
 * and flag constants are the layer's own numbers rather than the system's. NetSocket adds state to
 * the calls: the descriptor, an error code of its own, and the kind and type it was built with.
 */
#pragma once
// Thin BSD-socket layer: one error convention (per-thread last error) and one address form.
#include <stdint.h>
#include <stddef.h>

// These are not AF_ values: SOCK_KIND_IPV6 is 2, which is AF_INET on Linux, so a kind must be
// translated before it reaches a system call.
enum
{
  SOCK_KIND_IPV4 = 1,
  SOCK_KIND_IPV6 = 2,
  SOCK_KIND_LOCAL = 3,
};
// SOCK_TYPE_DGRAM is 1, the number Linux gives SOCK_STREAM, so a raw value would ask for the wrong
// type of socket.
enum
{
  SOCK_TYPE_STREAM = 0,
  SOCK_TYPE_DGRAM = 1,
};
// Separate bits, so both can be combined as 3. They differ from the Linux MSG_ flags, where
// MSG_OOB is 1 and MSG_DONTROUTE is 4.
enum
{
  SOCK_SEND_DONTROUTE = 1,
  SOCK_SEND_OOB = 2,
};
enum
{
  SOCK_OPT_NONBLOCK = 0,
};
// The numbers match EAGAIN and EINVAL on Linux.
enum
{
  SOCK_ERR_WOULDBLOCK = 11,
  SOCK_ERR_INVAL = 22,
};

struct sockaddr;

int sock_init();
int sock_shutdown();
int sock_user_count();

int sock_open(int kind, int type);
int sock_close_fd(int fd);
int sock_connect_fd(int fd, const sockaddr *addr, int len);
int sock_send_fd(int fd, const void *data, int size, int flags);
int sock_sendto_fd(int fd, const void *data, int size, int flags, const sockaddr *addr, int len);
int sock_recvfrom_fd(int fd, void *buf, int size, int flags, sockaddr *addr, int *len);
int sock_bind_fd(int fd, const sockaddr *addr, int len);
int sock_listen_fd(int fd, int backlog);
int sock_accept_fd(int fd, sockaddr *addr, int *len);
int sock_set_option_fd(int fd, int option, int value);
int sock_wait_readable(int fd, int seconds, int microseconds);

int sock_set_reuse_addr(int fd, int on);
int sock_set_no_delay(int fd, int on);
int sock_set_send_timeout(int fd, int seconds);
int sock_set_recv_timeout(int fd, int seconds);
int sock_set_no_sigpipe(int fd);
int sock_set_keep_alive(int fd, int on);
int sock_pending_error(int fd);

int sock_last_error();
void sock_set_last_error(int code);
char *sock_error_text(int code, char *buf, int size);

int sock_addr_from_string(int kind, const char *text, sockaddr *addr, int len);
int sock_addr_init(sockaddr *addr, int len, int kind);
int sock_addr_kind(const sockaddr *addr, int len);
int sock_addr_set_port(sockaddr *addr, int len, int port);
int sock_addr_get_port(const sockaddr *addr, int len);
int sock_addr_set_ip(sockaddr *addr, int len, const void *ip);
int sock_addr_get_ip(const sockaddr *addr, int len, void *ip);
int sock_addr_to_string(const sockaddr *addr, int len, char *buf, int size);

uint32_t sock_htonl(uint32_t v);
uint16_t sock_htons(uint16_t v);
uint32_t sock_ntohl(uint32_t v);
uint16_t sock_ntohs(uint16_t v);

char *sock_host_name(char *buf, int size, const char *fallback);

// A socket that remembers its kind and type so that it can be re-created.
class NetSocket
{
public:
  NetSocket(int kind, int type, bool create);

  void close();
  void reopen();
  int setOption(int option, int value);
  int connect(const sockaddr *ipv4_addr);
  int send(const void *data, int size, int flags);
  int sendTo(const sockaddr *addr, int len, const void *data, int size, int flags);
  int sendToV4(const sockaddr *addr, const void *data, int size, int flags);
  int sendToV4Once(const sockaddr *addr, const void *data, int size, int flags);

  int fd() const { return descriptor; }
  bool isValid() const { return descriptor >= 0; }
  int lastError() const { return sockLastError; }
  int kind() const { return sockKind; }
  int type() const { return sockType; }

private:
  // -1 stands for no socket, because 0 is a valid descriptor; isValid() therefore tests for >= 0.
  int descriptor = -1;
  int sockLastError = 0;
  int sockKind;
  int sockType;
};
