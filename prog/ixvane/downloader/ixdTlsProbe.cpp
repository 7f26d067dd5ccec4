// One handshake of our own with an https web seed, to name why its certificate is refused (see ixdTlsProbe.h).
#include "ixvane/downloader/ixdTlsProbe.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixTls.h"
#include "ixvane/base/ixUrl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
// A connected socket to host:port, or -1; every wait is bounded by timeoutMs.
int connectTo(const std::string &host, uint32_t port, int timeoutMs)
{
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
    return -1;
  int fd = -1;
  for (addrinfo *a = list; a && fd < 0; a = a->ai_next)
  {
    // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can limit the
    // wait; a blocking connect would wait as long as the system likes.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0)
      continue;
    bool ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS)
    {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      // A refused connect wakes poll too, so being writable proves nothing: SO_ERROR holds the
      // outcome. On a timeout poll returns 0 and the address counts as failed.
      ok = poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok)
    {
      close(fd);
      // Back to -1 keeps the loop going to the next address; the first that connects ends it.
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0)
    return -1;
  // Blocking again, so that one SSL_connect call runs the whole handshake. The timeouts limit each
  // single read or write, not their sum; 1500 ms becomes 1 s and 500000 us.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

bool isAddress(const std::string &host)
{
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}
} // namespace

// Empty means no refusal is known, not that the certificate is good: other schemes, failed
// connects and broken handshakes give it too.
std::string ixdCertificateRefusal(const std::string &url, int timeoutMs)
{
  if (!IxStr::equalsNoCase(IxUrl::scheme(url), "https"))
    return std::string();
  std::string host = IxUrl::host(url);
  const uint32_t port = IxUrl::port(url, 443);
  int fd = connectTo(host, port, timeoutMs);
  if (fd < 0)
  {
    IxLog::printf("Couldn't ask %s:%u why its certificate is refused: it could not be connected to", host.c_str(), port);
    return std::string();
  }
  std::string refusal;
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl && SSL_CTX_set_default_verify_paths(ctx) == 1)
  {
    // With no callback the library's own verdict stands: a bad certificate ends the handshake and
    // its reason stays in the verify result.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // An address is matched against the certificate's IP entries, a name against its host names;
    // only a name may be sent as SNI.
    if (isAddress(host))
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    else
    {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, fd);
    errno = 0;
    const int rc = SSL_connect(ssl);
    const int err = errno;
    // Still X509_V_OK when the handshake failed before any certificate was checked, which the rc
    // test below tells apart.
    long result = rc == 1 ? X509_V_OK : SSL_get_verify_result(ssl);
    if (result != X509_V_OK)
      refusal = IxTls::refusalText(host, result, std::string());
    else if (rc != 1)
    {
      // the handshake ended before the certificate was judged: no reason is known
      char text[256] = "";
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      IxLog::printf("Couldn't ask %s:%u why its certificate is refused: the TLS handshake ended first (%s; %s)", host.c_str(),
        port, text, err ? strerror(err) : "no system error");
      // The error queue belongs to the thread; entries left here would be read as the next OpenSSL
      // call's.
      ERR_clear_error();
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd leaves the socket ours to close.
  close(fd);
  return refusal;
}

// Probes run one after another, each given the full timeoutMs.
std::string ixdCertificateRefusals(const std::set<std::string> &urls, int timeoutMs)
{
  std::set<std::string> asked;
  std::string all;
  for (const std::string &url : urls)
  {
    if (!asked.insert(IxUrl::host(url) + ":" + std::to_string(IxUrl::port(url, 443))).second)
      continue;
    std::string refusal = ixdCertificateRefusal(url, timeoutMs);
    if (refusal.empty())
      continue;
    IxLog::printf("Couldn't use web seed %s: %s", url.c_str(), refusal.c_str());
    all += (all.empty() ? "" : "; ") + refusal;
  }
  return all;
}
