// One handshake of our own with an https web seed, to name why its certificate is refused (see ixdTlsProbe.h).
#include "ixvane/downloader/ixdTlsProbe.h"

#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixStr.h"
#include "ixvane/base/ixTls.h"
#include "ixvane/base/ixUrl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <map>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{
// Milliseconds to the deadline in the form poll() takes. Testing for a passed deadline first keeps
// the unsigned subtraction from wrapping, and the cap keeps the result from turning negative,
// which poll() reads as no timeout.
int msLeft(uint64_t deadlineMs)
{
  const uint64_t now = ixdSteadyMs();
  return now >= deadlineMs ? 0 : int(std::min<uint64_t>(deadlineMs - now, INT32_MAX));
}

// A connected non-blocking socket to host:port, or -1 (LATE: the deadline passed first).
int connectTo(const std::string &host, uint32_t port, uint64_t deadlineMs, bool &late)
{
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
    return -1;
  int fd = -1;
  // The addresses are tried in turn against one shared deadline; a timeout sets late and ends the
  // loop, while a refused address just leads to the next.
  for (addrinfo *a = list; a && fd < 0 && !late; a = a->ai_next)
  {
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the wait is bounded by
    // poll().
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0)
      continue;
    bool ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS)
    {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      const int ready = poll(&p, 1, msLeft(deadlineMs));
      late = ready == 0;
      // A writable socket means only that the attempt has ended; SO_ERROR tells how. A refused
      // connection also wakes poll(), but with a non-zero err.
      ok = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (!ok)
    {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// Decides whether the certificate is matched against an IP address or a host name.
bool isAddress(const std::string &host)
{
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// SSL_connect on a non-blocking socket until it ends or the deadline passes: 1, or <= 0 with LATE set
// when the deadline passed first.
int handshake(SSL *ssl, int fd, uint64_t deadlineMs, bool &late)
{
  for (;;)
  {
    const int rc = SSL_connect(ssl);
    if (rc == 1)
      return rc;
    const int why = SSL_get_error(ssl, rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)
      return rc;
    // Waits in the direction OpenSSL asks for, as a handshake alternates between reading and
    // writing; waiting for the wrong one could stall until the deadline.
    pollfd p{fd, short(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int left = msLeft(deadlineMs);
    if (left == 0 || poll(&p, 1, left) == 0)
    {
      late = true;
      return rc;
    }
  }
}
} // namespace

uint64_t ixdSteadyMs()
{
  // The steady clock keeps deadlines unaffected by changes to the system time.
  return uint64_t(
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Connects, runs one verified handshake and sorts the outcome. A URL that is not https, a failed
// connection or a handshake that broke without a verdict leaves the answer's kind at its default;
// only running out of time gives UNANSWERED.
IxdCertificateAnswer ixdCertificateAnswer(const std::string &url, uint64_t deadlineMs)
{
  IxdCertificateAnswer answer;
  if (!IxStr::equalsNoCase(IxUrl::scheme(url), "https"))
    return answer;
  std::string host = IxUrl::host(url);
  const uint32_t port = IxUrl::port(url, 443);
  bool late = false;
  int fd = connectTo(host, port, deadlineMs, late);
  if (fd < 0)
  {
    if (late)
      answer.kind = IxdCertificateAnswer::UNANSWERED;
    IxLog::printf("Couldn't ask %s:%u why its certificate is refused: %s", host.c_str(), port,
      late ? "it was not connected to in time" : "it could not be connected to");
    return answer;
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
  if (ssl && SSL_CTX_set_default_verify_paths(ctx) == 1)
  {
    // With peer verification on, a bad chain or a host mismatch fails the handshake, so a return
    // of 1 also means that the certificate was accepted.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // An address is compared with the certificate's IP entries and sent without SNI, which carries
    // host names only.
    if (isAddress(host))
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    else
    {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, fd);
    // Cleared so that a value found afterwards comes from the handshake, and saved right after it
    // before other calls can overwrite it.
    errno = 0;
    const int rc = handshake(ssl, fd, deadlineMs, late);
    const int err = errno;
    // A handshake cut before the certificate was judged leaves the verify result at "OK".
    long result = rc == 1 ? X509_V_OK : SSL_get_verify_result(ssl);
    // Tested ahead of late, so a verdict already reached counts even if the handshake then ran out
    // of time.
    if (result != X509_V_OK)
    {
      answer.kind = IxdCertificateAnswer::REFUSED;
      answer.text = IxTls::refusalText(host, result, std::string());
    }
    else if (rc == 1)
      answer.kind = IxdCertificateAnswer::VERIFIED;
    else if (late)
    {
      answer.kind = IxdCertificateAnswer::UNANSWERED;
      IxLog::printf("Couldn't ask %s:%u why its certificate is refused: it did not finish the TLS handshake in time",
        host.c_str(), port);
    }
    else
    {
      char text[256] = "";
      ERR_error_string_n(ERR_get_error(), text, sizeof(text));
      IxLog::printf("Couldn't ask %s:%u why its certificate is refused: the TLS handshake ended first (%s; %s)", host.c_str(),
        port, text, err ? strerror(err) : "no system error");
    }
    // OpenSSL's error queue belongs to the thread, so leftovers would show up in its next TLS
    // call.
    ERR_clear_error();
  }
  // Both free calls accept null, so a failed setup also ends here. SSL_set_fd() does not hand over
  // the socket, hence the separate close().
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return answer;
}

IxdCertificateFindings ixdCertificateRefusals(const std::set<std::string> &urls, int timeoutMs)
{
  // A negative timeout counts as 0 rather than becoming a huge unsigned one. The deadline is fixed
  // before any probe starts, so all share it.
  const uint64_t deadline = ixdSteadyMs() + uint64_t(std::max(0, timeoutMs));
  // Side by side: a host that never answers does not take the others' time.
  std::map<std::string, std::string> hosts; // HOST:PORT, the first URL naming it
  // One probe per host and port: a URL without a port and one naming 443 on the same host share a
  // key, and emplace() keeps the first.
  for (const std::string &url : urls)
    hosts.emplace(IxUrl::host(url) + ":" + std::to_string(IxUrl::port(url, 443)), url);
  std::vector<std::pair<std::string, std::future<IxdCertificateAnswer>>> asked;
  for (const auto &[where, url] : hosts)
    asked.emplace_back(where,
      std::async(std::launch::async, [url = url, deadline] { return ixdCertificateAnswer(url, deadline); }));
  IxdCertificateFindings found;
  for (auto &[where, answer] : asked)
  {
    // Waits in key order while the other probes keep running, so the total is about that of the
    // slowest, not the sum.
    const IxdCertificateAnswer a = answer.get();
    if (a.kind == IxdCertificateAnswer::UNANSWERED)
      found.unanswered += (found.unanswered.empty() ? "" : ", ") + where;
    if (a.kind == IxdCertificateAnswer::VERIFIED)
      found.verified.insert(where);
    if (a.kind != IxdCertificateAnswer::REFUSED)
      continue;
    IxLog::printf("Couldn't use web seed %s: %s", hosts[where].c_str(), a.text.c_str());
    found.refused += (found.refused.empty() ? "" : "; ") + a.text;
  }
  return found;
}
