// BSD sockets behind one error convention and one address form.
#include "engine2/osApiWrappers/sockets.h"
#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine2/base/debugLog.h"

// Wraps BSD sockets so that most failures come back as -1 with the reason in a per-thread code,
// and converts addresses between text and sockaddr. The free functions work on plain descriptors.
// NetSocket holds one descriptor, calls those functions and copies their code into sockLastError,
// because the next failure on the thread overwrites the shared one. The address accessors go
// through sock_addr_kind, which checks family and length before any field is touched.
static thread_local int tls_last_error = 0;
static std::atomic<int> sock_users{0};

static constexpr int LOCAL_ADDR_MIN_LEN = 106;
static constexpr int LOCAL_PATH_MAX = 104;

// Folds EAGAIN and EWOULDBLOCK into one code so callers test a single value; other errno values
// are stored unchanged.
static int store_errno(int e)
{
  tls_last_error = (e == EAGAIN || e == EWOULDBLOCK) ? SOCK_ERR_WOULDBLOCK : e;
  return tls_last_error;
}
// Must directly follow the failed call, before anything else can change errno.
static int fail_errno()
{
  store_errno(errno);
  return -1;
}
static int fail_code(int code)
{
  tls_last_error = code;
  return -1;
}

int sock_last_error() { return tls_last_error; }
void sock_set_last_error(int code) { tls_last_error = code; }

// Only counts users; BSD sockets need no start-up call.
int sock_init()
{
  sock_users.fetch_add(1);
  return 0;
}

int sock_shutdown()
{
  int v = sock_users.load();
  // A failed exchange reloads v and the test runs again, so concurrent or surplus shutdowns cannot
  // take the count below zero, as a plain decrement could.
  while (v > 0 && !sock_users.compare_exchange_weak(v, v - 1))
    ;
  return 0;
}

int sock_user_count() { return sock_users.load(); }

// Opens IPv4 and local sockets. Any other kind, IPv6 included, fails with SOCK_ERR_INVAL although
// the address functions accept it.
int sock_open(int kind, int type)
{
  int family, stype, proto;
  if (type != SOCK_TYPE_STREAM && type != SOCK_TYPE_DGRAM)
    return fail_code(SOCK_ERR_INVAL);
  stype = type == SOCK_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM;
  if (kind == SOCK_KIND_IPV4)
  {
    family = AF_INET;
    proto = type == SOCK_TYPE_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  }
  else if (kind == SOCK_KIND_LOCAL)
  {
    family = AF_UNIX;
    proto = 0;
  }
  else
    return fail_code(SOCK_ERR_INVAL);
  // close-on-exec: the launcher starts other programs, which must not inherit our sockets
  int fd = ::socket(family, stype | SOCK_CLOEXEC, proto);
  return fd < 0 ? fail_errno() : fd;
}

int sock_close_fd(int fd)
{
  int r = ::close(fd);
  return r < 0 ? fail_errno() : r;
}

int sock_connect_fd(int fd, const sockaddr *addr, int len)
{
  int r = ::connect(fd, addr, (socklen_t)len);
  return r < 0 ? fail_errno() : r;
}

// Translates the SOCK_SEND bits to system flags; other bits are dropped.
static int send_flags(int flags)
{
  // MSG_NOSIGNAL: a peer that closed a stream must give EPIPE, not end the process
  int f = MSG_NOSIGNAL;
  if (flags & SOCK_SEND_DONTROUTE)
    f |= MSG_DONTROUTE;
  if (flags & SOCK_SEND_OOB)
    f |= MSG_OOB;
  return f;
}

int sock_send_fd(int fd, const void *data, int size, int flags)
{
  // A negative size is sent as zero, since the cast to size_t would turn it into a huge length. On
  // a stream the result may be less than SIZE, and the caller has to send the rest.
  ssize_t r = ::send(fd, data, size > 0 ? (size_t)size : 0, send_flags(flags));
  return r < 0 ? fail_errno() : (int)r;
}

int sock_sendto_fd(int fd, const void *data, int size, int flags, const sockaddr *addr, int len)
{
  ssize_t r = ::sendto(fd, data, size > 0 ? (size_t)size : 0, send_flags(flags), addr, (socklen_t)len);
  return r < 0 ? fail_errno() : (int)r;
}

// LEN holds the address buffer's size on entry and the address length on success; a failure leaves
// it unchanged. FLAGS go to the system as they are, without the translation used for sending.
int sock_recvfrom_fd(int fd, void *buf, int size, int flags, sockaddr *addr, int *len)
{
  socklen_t sl = len ? (socklen_t)*len : 0;
  ssize_t r = ::recvfrom(fd, buf, size > 0 ? (size_t)size : 0, flags, addr, len ? &sl : nullptr);
  if (r < 0)
    return fail_errno();
  if (len)
    *len = (int)sl;
  return (int)r;
}

int sock_bind_fd(int fd, const sockaddr *addr, int len)
{
  int r = ::bind(fd, addr, (socklen_t)len);
  return r < 0 ? fail_errno() : r;
}

int sock_listen_fd(int fd, int backlog)
{
  int r = ::listen(fd, backlog < 0 ? 128 : backlog);
  return r < 0 ? fail_errno() : r;
}

int sock_accept_fd(int fd, sockaddr *addr, int *len)
{
  socklen_t sl = len ? (socklen_t)*len : 0;
  // accept4 sets close-on-exec in the same step, leaving no gap in which a program started by
  // another thread could inherit the descriptor. On Linux the new socket does not take over the
  // listener's non-blocking mode.
  int r = ::accept4(fd, addr, len ? &sl : nullptr, SOCK_CLOEXEC);
  if (r < 0)
    return fail_errno();
  if (len)
    *len = (int)sl;
  return r;
}

int sock_set_option_fd(int fd, int option, int value)
{
  if (option != SOCK_OPT_NONBLOCK)
    return fail_code(SOCK_ERR_INVAL);
  // The current flags are read first so that only O_NONBLOCK changes.
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl < 0)
    return fail_errno();
  fl = value ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  int r = ::fcntl(fd, F_SETFL, fl);
  return r < 0 ? fail_errno() : r;
}

// Answers 1 when ready, 0 on timeout and -1 on failure, with the reason left in errno rather than
// the thread's code. A hang-up or error on the descriptor also counts as ready.
int sock_wait_readable(int fd, int seconds, int microseconds)
{
  // poll rather than select: select cannot take descriptors at or above FD_SETSIZE
  struct pollfd p = {fd, POLLIN, 0};
  // Microseconds round up: 1 gives (1 + 999) / 1000 = 1 ms, where rounding down would give 0 and
  // not wait at all. Negative totals are raised to 0 below because poll treats a negative timeout
  // as endless.
  long long ms = (long long)seconds * 1000 + (microseconds + 999) / 1000;
  if (ms < 0)
    ms = 0;
  int r = ::poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : (int)ms);
  return r < 0 ? -1 : r;
}

// These option setters return the setsockopt result directly, so after -1 the reason is in errno
// and sock_last_error is unchanged.
int sock_set_reuse_addr(int fd, int on) { return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)); }
int sock_set_no_delay(int fd, int on) { return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)); }
int sock_set_keep_alive(int fd, int on) { return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)); }

// Zero seconds switches the timeout off, so calls may then block without limit.
static int set_timeout(int fd, int opt, int seconds)
{
  struct timeval tv = {seconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof(tv));
}
int sock_set_send_timeout(int fd, int seconds) { return set_timeout(fd, SO_SNDTIMEO, seconds); }
int sock_set_recv_timeout(int fd, int seconds) { return set_timeout(fd, SO_RCVTIMEO, seconds); }

// There is no per-socket no-SIGPIPE option here; every send passes MSG_NOSIGNAL instead.
int sock_set_no_sigpipe(int fd) { return 0; }

// Reading SO_ERROR also clears it, so a second call normally answers 0. If the query itself fails,
// its errno is returned in place of the pending error.
int sock_pending_error(int fd)
{
  int err = 0;
  socklen_t l = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) < 0)
    return errno;
  return err;
}

char *sock_error_text(int code, char *buf, int size)
{
  if (!buf || size <= 0)
    return buf;
  // Undoes the mapping made by store_errno, since the system has no text for our own code.
  int e = code == SOCK_ERR_WOULDBLOCK ? EWOULDBLOCK : code;
  const char *t = nullptr;
  char tmp[256];
  if (e < 0)
    t = gai_strerror(e); // resolver failures are stored as their (negative) resolver codes
  else
  {
    t = strerror_r(e, tmp, sizeof(tmp)); // GNU form returns the text
    // The system's generic text is dropped so that the fallback prints the code as the caller
    // passed it.
    if (t && strncmp(t, "Unknown error", 13) == 0)
      t = nullptr;
  }
  if (t)
    snprintf(buf, size, "%s", t);
  else
    snprintf(buf, size, "Unknown error %d", code);
  return buf;
}

static int addr_need_len(int family)
{
  switch (family)
  {
    case AF_INET: return (int)sizeof(sockaddr_in);
    case AF_INET6: return (int)sizeof(sockaddr_in6);
    case AF_UNIX: return LOCAL_ADDR_MIN_LEN;
  }
  return 0;
}

// Accepts digits only and refuses empty text. The limit is checked after each digit, so v cannot
// overflow however long the text is: "65536" fails on its last digit.
static bool parse_port(const char *p, int &port)
{
  if (!*p)
    return false;
  long v = 0;
  for (; *p; p++)
  {
    if (*p < '0' || *p > '9')
      return false;
    v = v * 10 + (*p - '0');
    if (v > 65535)
      return false;
  }
  port = (int)v;
  return true;
}

// Local text is taken as a path. IP text is split into host and optional port, the host is tried
// as a numeric address and then as a name, and the port is written last. IPv6 takes a port only in
// the bracketed form "[host]:80", because a bare address contains colons itself.
int sock_addr_from_string(int kind, const char *text, sockaddr *addr, int len)
{
  if (!addr || len <= 0)
    return fail_code(SOCK_ERR_INVAL);
  // Cleared before the text is examined, so refused text leaves family 0, which sock_addr_kind
  // answers with 0.
  memset(addr, 0, (size_t)len);
  if (!text)
    return fail_code(SOCK_ERR_INVAL);

  if (kind == SOCK_KIND_LOCAL)
  {
    if (len < LOCAL_ADDR_MIN_LEN)
      return fail_code(SOCK_ERR_INVAL);
    sockaddr_un *un = (sockaddr_un *)addr;
    un->sun_family = AF_UNIX;
    // One byte is kept for the closing zero. With len 106 and the path at offset 2, room is 103; a
    // full sockaddr_un allows more, and LOCAL_PATH_MAX then limits the text to 104. Longer text is
    // cut, not refused.
    int room = len - (int)offsetof(sockaddr_un, sun_path) - 1;
    if (room > (int)sizeof(un->sun_path) - 1)
      room = (int)sizeof(un->sun_path) - 1;
    int n = (int)strlen(text);
    if (n > LOCAL_PATH_MAX)
      n = LOCAL_PATH_MAX;
    if (n > room)
      n = room;
    memcpy(un->sun_path, text, (size_t)n);
    un->sun_path[n] = 0;
    return 0;
  }

  int family;
  if (kind == SOCK_KIND_IPV4)
    family = AF_INET;
  else if (kind == SOCK_KIND_IPV6)
    family = AF_INET6;
  else
    return fail_code(SOCK_ERR_INVAL);
  if (len < addr_need_len(family))
    return fail_code(SOCK_ERR_INVAL);

  const char *host = text, *host_end = nullptr, *port_text = nullptr;
  if (kind == SOCK_KIND_IPV4)
  {
    const char *c = strchr(text, ':');
    host_end = c ? c : text + strlen(text);
    port_text = c ? c + 1 : nullptr;
  }
  else if (text[0] == '[')
  {
    const char *rb = strchr(text, ']');
    if (!rb)
      return fail_code(SOCK_ERR_INVAL);
    host = text + 1;
    host_end = rb;
    if (rb[1] == ':')
      port_text = rb + 2;
    else if (rb[1])
      return fail_code(SOCK_ERR_INVAL);
  }
  else
    host_end = text + strlen(text);

  // At most 255 characters fit beside the closing zero in h.
  if (host_end - host >= 256)
    return fail_code(SOCK_ERR_INVAL);
  char h[256];
  memcpy(h, host, (size_t)(host_end - host));
  h[host_end - host] = 0;

  int port = -1;
  if (port_text && !parse_port(port_text, port))
    return fail_code(SOCK_ERR_INVAL);

  void *ip = family == AF_INET ? (void *)&((sockaddr_in *)addr)->sin_addr : (void *)&((sockaddr_in6 *)addr)->sin6_addr;
  addr->sa_family = (sa_family_t)family;
  // A numeric host is done without the resolver; a name goes to getaddrinfo, which may block the
  // calling thread.
  if (inet_pton(family, h, ip) != 1)
  {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_flags = AI_ADDRCONFIG;
    struct addrinfo *res = nullptr;
    int r = getaddrinfo(h, nullptr, &hints, &res);
    if (r != 0 || !res)
    {
      // EAI_SYSTEM means the real cause is in errno. Other resolver codes are stored as they are,
      // and sock_error_text recognises them by their negative sign.
      if (r == EAI_SYSTEM)
        store_errno(errno);
      else
        tls_last_error = r ? r : EAI_NONAME;
      if (res)
        freeaddrinfo(res);
      addr->sa_family = 0;
      return -1;
    }
    if ((int)res->ai_addrlen <= len)
      memcpy(addr, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    addr->sa_family = (sa_family_t)family;
  }
  // Written after the lookup because copying the resolver's address also overwrites the port
  // field. Text without a port gives port 0.
  if (port >= 0)
  {
    if (family == AF_INET)
      ((sockaddr_in *)addr)->sin_port = htons((uint16_t)port);
    else
      ((sockaddr_in6 *)addr)->sin6_port = htons((uint16_t)port);
  }
  else if (family == AF_INET)
    ((sockaddr_in *)addr)->sin_port = 0;
  else
    ((sockaddr_in6 *)addr)->sin6_port = 0;
  return 0;
}

int sock_addr_init(sockaddr *addr, int len, int kind)
{
  int family = kind == SOCK_KIND_IPV4 ? AF_INET : kind == SOCK_KIND_IPV6 ? AF_INET6 : 0;
  if (!family || !addr || len < addr_need_len(family))
    return fail_code(SOCK_ERR_INVAL);
  memset(addr, 0, (size_t)addr_need_len(family));
  addr->sa_family = (sa_family_t)family;
  return 0;
}

// Answers 0 for an address that cannot be used. The length is checked twice: first that the family
// can be read, then that the family's whole structure fits.
int sock_addr_kind(const sockaddr *addr, int len)
{
  if (!addr || len < (int)sizeof(sa_family_t))
    return fail_code(SOCK_ERR_INVAL), 0;
  int family = addr->sa_family;
  int kind;
  switch (family)
  {
    case AF_INET: kind = SOCK_KIND_IPV4; break;
    case AF_INET6: kind = SOCK_KIND_IPV6; break;
    case AF_UNIX: kind = SOCK_KIND_LOCAL; break;
    // A cleared address is reported as having no kind, and the stored error stays as it was.
    case 0: return 0;
    default: tls_last_error = EAFNOSUPPORT; return 0;
  }
  if (len < addr_need_len(family))
    return fail_code(SOCK_ERR_INVAL), 0;
  return kind;
}

// Returns the SOCK_KIND value, not the system family. Local addresses have neither IP nor port and
// fail with EAFNOSUPPORT.
static int ip_family(const sockaddr *addr, int len)
{
  int k = sock_addr_kind(addr, len);
  if (k == SOCK_KIND_IPV4 || k == SOCK_KIND_IPV6)
    return k;
  if (k == SOCK_KIND_LOCAL)
    tls_last_error = EAFNOSUPPORT;
  return 0;
}

int sock_addr_set_port(sockaddr *addr, int len, int port)
{
  int k = ip_family(addr, len);
  if (!k)
    return -1;
  if (k == SOCK_KIND_IPV4)
    ((sockaddr_in *)addr)->sin_port = htons((uint16_t)port);
  else
    ((sockaddr_in6 *)addr)->sin6_port = htons((uint16_t)port);
  return 0;
}

int sock_addr_get_port(const sockaddr *addr, int len)
{
  int k = ip_family(addr, len);
  if (!k)
    return -1;
  // The field is in network order; callers get the port in host order.
  return ntohs(k == SOCK_KIND_IPV4 ? ((const sockaddr_in *)addr)->sin_port : ((const sockaddr_in6 *)addr)->sin6_port);
}

// The address must already carry its family, for example from sock_addr_init, since that decides
// whether 4 or 16 bytes are read from IP. The bytes are copied in network order.
int sock_addr_set_ip(sockaddr *addr, int len, const void *ip)
{
  int k = ip_family(addr, len);
  if (!k || !ip)
    return -1;
  if (k == SOCK_KIND_IPV4)
    memcpy(&((sockaddr_in *)addr)->sin_addr, ip, 4);
  else
    memcpy(&((sockaddr_in6 *)addr)->sin6_addr, ip, 16);
  return 0;
}

// IP must have room for 4 bytes with IPv4 and 16 with IPv6.
int sock_addr_get_ip(const sockaddr *addr, int len, void *ip)
{
  int k = ip_family(addr, len);
  if (!k || !ip)
    return -1;
  if (k == SOCK_KIND_IPV4)
    memcpy(ip, &((const sockaddr_in *)addr)->sin_addr, 4);
  else
    memcpy(ip, &((const sockaddr_in6 *)addr)->sin6_addr, 16);
  return 0;
}

// Writes the IP without its port. A local path is cut to fit BUF, whereas an IP that does not fit
// fails and leaves the text empty.
int sock_addr_to_string(const sockaddr *addr, int len, char *buf, int size)
{
  if (!buf || size <= 0)
    return fail_code(SOCK_ERR_INVAL);
  buf[0] = 0;
  int k = sock_addr_kind(addr, len);
  if (k == SOCK_KIND_LOCAL)
  {
    const sockaddr_un *un = (const sockaddr_un *)addr;
    // The path may fill its field without a closing zero, hence the bounded length. sock_addr_kind
    // has already required 106 bytes, which covers the 2 of the family and these 104.
    size_t n = strnlen(un->sun_path, LOCAL_PATH_MAX);
    if (n > (size_t)size - 1)
      n = (size_t)size - 1;
    memcpy(buf, un->sun_path, n);
    buf[n] = 0;
    return 0;
  }
  if (!k)
    return -1;
  const void *ip = k == SOCK_KIND_IPV4 ? (const void *)&((const sockaddr_in *)addr)->sin_addr
                                       : (const void *)&((const sockaddr_in6 *)addr)->sin6_addr;
  if (!inet_ntop(k == SOCK_KIND_IPV4 ? AF_INET : AF_INET6, ip, buf, (socklen_t)size))
  {
    buf[0] = 0;
    return fail_errno();
  }
  return 0;
}

uint32_t sock_htonl(uint32_t v) { return htonl(v); }
uint16_t sock_htons(uint16_t v) { return htons(v); }
uint32_t sock_ntohl(uint32_t v) { return ntohl(v); }
uint16_t sock_ntohs(uint16_t v) { return ntohs(v); }

char *sock_host_name(char *buf, int size, const char *fallback)
{
  if (!buf || size <= 0)
    return nullptr;
  if (gethostname(buf, (size_t)size) == 0)
  {
    // A name that was cut may come back without a closing zero.
    buf[size - 1] = 0;
    return buf;
  }
  if (!fallback)
    return nullptr;
  snprintf(buf, (size_t)size, "%s", fallback);
  return buf;
}

// A constructor cannot return a failure, so a failed open shows as descriptor -1 with the reason
// in sockLastError.
NetSocket::NetSocket(int kind, int type, bool create) : sockKind(kind), sockType(type)
{
  if (create)
    reopen();
}

void NetSocket::close()
{
  if (descriptor >= 0)
  {
    if (sock_close_fd(descriptor) < 0)
      sockLastError = tls_last_error;
    // Forgotten even when close reports an error: Linux has released the number by then, and
    // closing it again could hit a descriptor opened since.
    descriptor = -1;
  }
}

// Gives a fresh socket of the same kind and type. Options and binding of the old one are not
// carried over, so the caller must set them again.
void NetSocket::reopen()
{
  close();
  descriptor = sock_open(sockKind, sockType);
  if (descriptor < 0)
  {
    descriptor = -1;
    sockLastError = tls_last_error;
  }
}

int NetSocket::setOption(int option, int value)
{
  int r = sock_set_option_fd(descriptor, option, value);
  if (r < 0)
    sockLastError = tls_last_error;
  return r;
}

// The length is fixed to sockaddr_in, so the address must be IPv4.
int NetSocket::connect(const sockaddr *ipv4_addr)
{
  int r = sock_connect_fd(descriptor, ipv4_addr, (int)sizeof(sockaddr_in));
  if (r < 0)
    sockLastError = tls_last_error;
  return r;
}

int NetSocket::send(const void *data, int size, int flags)
{
  int r = sock_send_fd(descriptor, data, size, flags);
  if (r < 0)
    sockLastError = tls_last_error;
  return r;
}

// Sends once, and for a datagram socket whose descriptor turns out to be unusable, opens a new one
// and tries a second time. Stream sockets just report the error, since a new socket would have no
// connection.
int NetSocket::sendTo(const sockaddr *addr, int len, const void *data, int size, int flags)
{
  int r = sock_sendto_fd(descriptor, data, size, flags, addr, len);
  if (r >= 0)
    return r;
  // Saved now because formatting the address for the log may overwrite the thread's code.
  int e = tls_last_error;
  // a descriptor closed or replaced behind our back shows as EINVAL on some systems, EBADF here
  bool gone = sockType == SOCK_TYPE_DGRAM && (e == EINVAL || e == EBADF || e == ENOTSOCK);
  if (!gone)
  {
    sockLastError = e;
    return -1;
  }
  char text[33];
  // An IPv6 text too long for 33 bytes fails to convert and is logged as empty.
  if (sock_addr_to_string(addr, len, text, sizeof(text)) < 0)
    text[0] = 0;
  debug("[network] failed to send UDP frame to %s. socket had been destroyed.", (const char *)text);
  // After EINVAL the descriptor is kept, so reopen closes it before opening the new one.
  if (e != EINVAL)
    descriptor = -1; // the number is no longer our socket (it may name another file now): never close it
  reopen();
  if (descriptor < 0)
    return -1;
  // There is only this one retry, so a lasting failure cannot loop.
  return sock_sendto_fd(descriptor, data, size, flags, addr, len);
}

int NetSocket::sendToV4(const sockaddr *addr, const void *data, int size, int flags)
{
  return sendTo(addr, (int)sizeof(sockaddr_in), data, size, flags);
}

// Unlike sendToV4, it never reopens the socket: a failure is recorded and the descriptor stays as
// it is.
int NetSocket::sendToV4Once(const sockaddr *addr, const void *data, int size, int flags)
{
  int r = sock_sendto_fd(descriptor, data, size, flags, addr, (int)sizeof(sockaddr_in));
  if (r < 0)
    sockLastError = tls_last_error;
  return r;
}
