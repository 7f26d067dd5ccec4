// One HTTP transfer: handle set-up, body and header sinks, redirects and the outcome report. A redirect
// never downgrades https to http, and credentials set by the caller never follow it to another host.
#include "ixvane/base/ixSys.h"
#include "ixvane/base/ixTls.h"
#include "ixvane/base/ixUrl.h"
#include "ixvane/http/ixHttp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <curl/curl.h>
#include <memory>
#include <sys/mman.h>

namespace
{
const char *methodWord(int32_t m)
{
  switch (m)
  {
    case IxHttp::POST: return "POST";
    case IxHttp::GET: return "GET";
    case IxHttp::HEAD: return "HEAD";
    default: return "";
  }
}

// Large receive buffers: with the default 16 KiB a big download costs a receive call and
// a poll per 16 KiB.
constexpr long kReceiveBufferBytes = 512 * 1024;

// A reply body is sized once from its Content-Length, up to this much: a server may declare
// more than it sends, so a larger body grows from what arrives.
constexpr unsigned long long kReserveLimit = 64ull << 20;

// What the body and header sinks work on: the request record, and for a callback that
// streams the body, where its parts go.
struct Receiver
{
  IxHttp::HttpReq *req;
  CURL *curl;
  bool stream;
  uint64_t limit = 0;    // of a status-200 body kept in memory; 0: none
  uint64_t streamed = 0; // body bytes handed to onBodyPart
  int32_t cutCode = 0;   // a body past its bound ended the transfer: the failure to tell, and its text
  std::string cutText;
};

long responseCode(CURL *c)
{
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Ends the transfer of a body past its bound BOUND (a reply of STATUS), saying why.
size_t cutBody(Receiver &rx, long status, uint64_t bound)
{
  const std::string &url = rx.req->url;
  if (status == 200)
  {
    rx.cutCode = CURLE_FILESIZE_EXCEEDED;
    rx.cutText = IxStr::format("%s sent a reply of more than %llu bytes, more than such a reply can be", url.c_str(),
      (unsigned long long)bound);
  }
  else
  {
    rx.cutCode = CURLE_HTTP_RETURNED_ERROR;
    rx.cutText = IxHttp::statusErrorText(url, status) +
                 IxStr::format(" (its body, more than %llu bytes, was not read further)", (unsigned long long)bound);
  }
  return 0;
}

// A large body is written once, front to back: huge pages cut its page faults by 512.
constexpr size_t kHugePage = size_t(2) << 20;
void adviseHugePages(IxBytes &b)
{
  uintptr_t from = (uintptr_t(b.data()) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  uintptr_t to = (uintptr_t(b.data()) + b.capacity()) & ~uintptr_t(kHugePage - 1);
  if (to > from)
    madvise((void *)from, to - from, MADV_HUGEPAGE);
}

bool stopped(IxHttp::HttpReq *r)
{
  if (!r->isStopped())
    return false;
  IxLog::printf("Download of %s terminated", r->url.c_str());
  return true;
}

size_t bodySink(char *data, size_t size, size_t n, void *user)
{
  auto *rx = static_cast<Receiver *>(user);
  IxHttp::HttpReq *r = rx->req;
  if (stopped(r))
    return 0;
  size_t len = size * n;
  const long status = responseCode(rx->curl);
  // Only the body of a success is streamed; any other reply is kept for the log.
  if (rx->stream && status == 200)
  {
    if (!r->callback->onBodyPart(r->url, (const uint8_t *)data, len))
      return 0;
    rx->streamed += len;
    return len;
  }
  IxBytes &body = r->replyBody;
  const uint64_t bound = status == 200 ? rx->limit : IxHttp::ERROR_BODY_MAX_BYTES;
  if (bound && body.size() + len > bound)
    return cutBody(*rx, status, bound);
  if (body.size() + len > body.capacity() && body.capacity() >= kHugePage)
  {
    // A body of unknown size doubles, as the vector would, into memory advised first.
    IxBytes grown;
    grown.reserve(std::max(body.capacity() * 2, body.size() + len));
    adviseHugePages(grown);
    grown.insert(grown.end(), body.begin(), body.end());
    body.swap(grown);
  }
  body.insert(body.end(), (uint8_t *)data, (uint8_t *)data + len);
  return len;
}

size_t headerSink(char *data, size_t size, size_t n, void *user)
{
  auto *rx = static_cast<Receiver *>(user);
  IxHttp::HttpReq *r = rx->req;
  if (stopped(r))
    return 0;
  size_t len = size * n;
  r->replyHeaders.insert(r->replyHeaders.end(), (uint8_t *)data, (uint8_t *)data + len);
  // Sizing the body once saves copying it over and over as it grows.
  static const char cl[] = "content-length:";
  if (len <= sizeof(cl) || strncasecmp(data, cl, sizeof(cl) - 1) != 0)
    return len;
  const long status = responseCode(rx->curl);
  unsigned long long declared = strtoull(std::string(data + sizeof(cl) - 1, len - sizeof(cl) + 1).c_str(), nullptr, 10);
  if (rx->stream && status == 200)
    return r->callback->onBodyLength(r->url, declared) ? len : 0;
  const uint64_t bound = status == 200 ? rx->limit : IxHttp::ERROR_BODY_MAX_BYTES;
  if (status == 200 && bound && declared > bound)
    return cutBody(*rx, status, bound);
  declared = std::min<unsigned long long>(declared, bound ? bound : kReserveLimit);
  if (declared > r->replyBody.capacity())
  {
    r->replyBody.reserve(size_t(declared));
    adviseHugePages(r->replyBody);
  }
  return len;
}

int progressHandler(void *user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t)
{
  auto *r = static_cast<IxHttp::HttpReq *>(user);
  if (r->isStopped())
  {
    IxLog::printf("Download of %s terminated", r->url.c_str());
    return 1;
  }
  int32_t percent = dlTotal >= 1 ? int32_t(double(dlNow) * 100.0 / double(dlTotal)) : 0;
  if (r->callback)
    r->callback->onProgress(r->url, percent);
  return 0;
}

bool startsWithNoCase(const char *line, size_t len, const char *name)
{
  size_t n = strlen(name);
  if (len < n)
    return false;
  for (size_t i = 0; i < n; i++)
    if (tolower((unsigned char)line[i]) != tolower((unsigned char)name[i]))
      return false;
  return true;
}

// Header lines go to the log with the values of credentials replaced.
std::string redactHeaders(const char *data, size_t size)
{
  static const char *secret[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:", "xbl-authz-actor-10:"};
  std::string out;
  size_t pos = 0;
  while (pos < size)
  {
    const char *nl = (const char *)memchr(data + pos, '\n', size - pos);
    size_t end = nl ? size_t(nl - data) + 1 : size;
    const char *line = data + pos;
    size_t len = end - pos;
    bool hidden = false;
    for (const char *s : secret)
      if (startsWithNoCase(line, len, s))
      {
        out.append(line, strlen(s));
        out += " [redacted]\r\n";
        hidden = true;
        break;
      }
    if (!hidden)
      out.append(line, len);
    pos = end;
  }
  return out;
}

int traceHandler(CURL *, curl_infotype type, char *data, size_t size, void *)
{
  switch (type)
  {
    case CURLINFO_TEXT: IxLog::dumpRaw(data, uint32_t(size)); break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
    {
      std::string t = redactHeaders(data, size);
      IxLog::dumpRaw(t.data(), uint32_t(t.size()));
      break;
    }
    case CURLINFO_DATA_OUT:
    case CURLINFO_DATA_IN:
      // Bodies carry passwords and tokens; the masked body log shows replies.
      IxLog::printf("[%zu bytes of %s body]", size, type == CURLINFO_DATA_OUT ? "request" : "reply");
      break;
    default: break; // TLS records are encrypted noise
  }
  return 0;
}

// "HOST[:PORT]" as the target half of a connect-to entry ("HOST:PORT", the port empty to keep the URL's).
std::string connectToEntry(const std::string &address)
{
  if (!address.empty() && address[0] == '[')
  {
    size_t close = address.find(']');
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':')
      return address;
    return address + ":";
  }
  size_t colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
    return address;
  if (colon != std::string::npos)
    return "[" + address + "]:"; // bare IPv6
  return address + ":";
}

struct CurlDeleter
{
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// Owns a header-style list the handle points to; declared before the handle, it outlives it.
struct CurlListDeleter
{
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// A stop seen before the transfer runs ends the request as an abort.
bool abortIfStopped(IxHttp::HttpReq &r)
{
  if (!stopped(&r))
    return false;
  if (r.callback)
    r.callback->onError(r.url, CURLE_ABORTED_BY_CALLBACK);
  return true;
}

void setTransferOptions(CURL *c, const IxHttp::HttpReq &r, const std::string &url, Receiver &rx, char *curlError)
{
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bodySink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &rx);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, headerSink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rx);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, IxHttp::MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(r.connectTimeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, long(r.requestTimeout));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, IxHttp::LOW_SPEED_LIMIT_BPS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(r.lowSpeedTime));
  // A redirect never takes an https request to plain http.
  bool https = IxStr::equalsNoCase(IxUrl::scheme(r.url), "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // Credentials set by the caller are not sent to another host after a redirect.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

void setUserAgent(CURL *c, const IxHttp::Settings &cfg)
{
  std::string agent = "ixvane2 lib";
  if (!cfg.userAgentSuffix.empty())
    agent += " / " + cfg.userAgentSuffix;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
}

void setTrust(CURL *c, const IxHttp::Settings &cfg, const std::string &url)
{
  std::string host = IxUrl::host(url);
  std::string caPath;
  auto it = cfg.caBundles.find(host);
  if (it == cfg.caBundles.end())
    it = cfg.caBundles.find("*");
  if (it != cfg.caBundles.end())
    caPath = it->second;
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caPath.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, caPath.c_str());
}

// The handle points into the lists it is given: the caller keeps them until the transfer ends.
void setFixedResolve(CURL *c, const IxHttp::Settings &cfg, const std::string &url, CurlList &resolve)
{
  if (cfg.dnsServers.empty())
    return;
  resolve.reset(IxHttp::preResolve({url}, cfg.dnsServers));
  if (resolve)
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
}

void setConnectTarget(CURL *c, const IxHttp::HttpReq &r, CurlList &connectList)
{
  if (r.connectTo.empty())
    return;
  // Only the URL's own host is redirected: a redirect to another host connects normally.
  std::string entry = IxUrl::host(r.url) + "::" + connectToEntry(r.connectTo);
  connectList.reset(curl_slist_append(nullptr, entry.c_str()));
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectList.get());
}

void setClientCertificate(CURL *c, const IxHttp::HttpReq &r, IxTempHolder &certFile, IxTempHolder &keyFile)
{
  if (!r.clientCert.empty() && certFile.create(r.clientCert))
    curl_easy_setopt(c, CURLOPT_SSLCERT, certFile.path().c_str());
  if (!r.keyPassword.empty())
    curl_easy_setopt(c, CURLOPT_KEYPASSWD, r.keyPassword.c_str());
  if (!r.clientKey.empty() && keyFile.create(r.clientKey))
    curl_easy_setopt(c, CURLOPT_SSLKEY, keyFile.path().c_str());
}

void setProgress(CURL *c, IxHttp::HttpReq &r)
{
  if (r.callback)
  {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressHandler);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
  }
  else
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
}

// The request's header lines and its wire body; the record's fields, parts and raw body are
// released once the wire body holds them.
IxStringSet takeHeadersAndBody(IxHttp::HttpReq &r, IxBytes &wire)
{
  IxStringSet lines;
  lines.insert("X-Client-Id: " + IxSys::machineId());
  if (!r.parts.empty())
  {
    std::string boundary;
    IxHttp::multipartBody(r.parts, wire, boundary);
    lines.insert("Content-Type: multipart/form-data; boundary=" + boundary);
    IxHttp::removeHeader(r.headers, "Content-Type");
  }
  else if (!r.body.empty())
  {
    wire = r.body;
    if (!IxHttp::hasHeader(r.headers, "Content-Type"))
      lines.insert("Content-Type: application/octet-stream");
  }
  else
  {
    wire = IxHttp::formBody(r.fields);
    if (r.method == IxHttp::POST)
    {
      lines.insert("Content-Type: application/x-www-form-urlencoded");
      IxHttp::removeHeader(r.headers, "Content-Type");
    }
  }
  r.parts.clear();
  IxBytes().swap(r.body);
  r.fields.clear();
  for (auto &h : r.headers)
    lines.insert(h.first + ": " + h.second);
  return lines;
}

void setHeaderList(CURL *c, const IxStringSet &lines, CurlList &headerList)
{
  for (auto &l : lines)
  {
    // Appending returns the list's first node, a new one only for an empty list; null when
    // out of memory, the list then left as it was.
    curl_slist *first = curl_slist_append(headerList.get(), l.c_str());
    if (first && !headerList)
      headerList.reset(first);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
}

// WIRE is the post data as given, not copied: it outlives the transfer.
void setMethod(CURL *c, const IxHttp::HttpReq &r, const IxBytes &wire, std::string &effectiveUrl)
{
  switch (r.method)
  {
    case IxHttp::GET:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (!wire.empty())
      {
        // A URL that already holds a query gets the fields appended to it.
        effectiveUrl = r.url + (r.url.find('?') == std::string::npos ? "?" : "&") + std::string(wire.begin(), wire.end());
        curl_easy_setopt(c, CURLOPT_URL, effectiveUrl.c_str());
      }
      break;
    case IxHttp::POST:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, wire.empty() ? "" : (const char *)wire.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(wire.size()));
      break;
    case IxHttp::HEAD: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    default: break;
  }
}

void setTrace(CURL *c, const IxHttp::Settings &cfg)
{
  if (!cfg.verbose)
    return;
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, traceHandler);
}

void reportTransferFailure(IxHttp::HttpReq &r, CURL *c, CURLcode rc, const std::string &ip, const char *curlError)
{
  long verifyResult = 0; // X509_V_OK
  if (rc == CURLE_PEER_FAILED_VERIFICATION)
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  std::string text = rc == CURLE_PEER_FAILED_VERIFICATION ? IxTls::refusalText(IxUrl::host(r.url), verifyResult, curlError)
                                                          : IxHttp::transferErrorText(r.url, int32_t(rc), curlError);
  // A request stopped on purpose has said so ("terminated"): its abort is no failure.
  if (!r.isStopped())
    IxLog::printf("Couldn't send request to %s (IP: %s). Error code %d (%s): %s", r.url.c_str(),
      ip.empty() ? "empty string" : ip.c_str(), int(rc), curl_easy_strerror(rc), text.c_str());
  if (r.callback)
    r.callback->onErrorText(r.url, int32_t(rc), text);
}

void reportCutBody(IxHttp::HttpReq &r, const Receiver &rx, const std::string &ip)
{
  if (r.isStopped())
    return;
  IxLog::printf("Couldn't send request to %s (IP: %s). Error code %d (%s): %s", r.url.c_str(),
    ip.empty() ? "empty string" : ip.c_str(), int(rx.cutCode), curl_easy_strerror(CURLcode(rx.cutCode)), rx.cutText.c_str());
  if (rx.cutCode == CURLE_HTTP_RETURNED_ERROR)
    IxHttp::logBody(r.replyBody.data(), int32_t(r.replyBody.size()), nullptr);
  if (r.callback)
    r.callback->onErrorText(r.url, rx.cutCode, rx.cutText);
}
} // namespace

void IxHttp::HttpReq::perform()
{
  if (abortIfStopped(*this))
    return;
  IxLog::printf("Sending %s request to %s", methodWord(method), url.c_str());
  if (std::shared_ptr<const LocalTransport> local = IxHttp::currentLocalTransport())
  {
    LocalReply r = (*local)(*this);
    replyHeaders.assign(r.headers.begin(), r.headers.end());
    replyBody = std::move(r.body);
    bool stream = callback && callback->streamsBody();
    if (!r.transportCode && stream && r.status == 200 && !replyBody.empty() &&
        !callback->onBodyPart(url, replyBody.data(), replyBody.size()))
      r.transportCode = CURLE_WRITE_ERROR;
    report(r.transportCode, r.status, "local", 0, stream, replyBody.size(), nullptr);
    return;
  }
  CurlList resolve, connectList, headerList;
  std::unique_ptr<CURL, CurlDeleter> holder(curl_easy_init());
  CURL *c = holder.get();
  if (!c)
  {
    IxLog::printf("Couldn't create CURL");
    if (callback)
      callback->onError(url, CURLE_FAILED_INIT);
    return;
  }
  IxHttp::Settings cfg = IxHttp::instance().snapshot();
  std::string effectiveUrl = url;
  Receiver rx{this, c, callback && callback->streamsBody()};
  rx.limit = callback && !rx.stream ? callback->bodyLimit(url) : 0;
  char curlError[CURL_ERROR_SIZE] = "";
  setTransferOptions(c, *this, effectiveUrl, rx, curlError);
  setUserAgent(c, cfg);
  setTrust(c, cfg, url);
  setFixedResolve(c, cfg, url, resolve);
  setConnectTarget(c, *this, connectList);
  IxTempHolder certFile, keyFile;
  setClientCertificate(c, *this, certFile, keyFile);
  setProgress(c, *this);
  IxBytes wire;
  setHeaderList(c, takeHeadersAndBody(*this, wire), headerList);
  setMethod(c, *this, wire, effectiveUrl);
  setTrace(c, cfg);
  if (abortIfStopped(*this))
    return;

  CURLcode rc = curl_easy_perform(c);
  char *ipText = nullptr;
  curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ipText);
  std::string ip = ipText ? ipText : "";
  if (rc != CURLE_OK && rx.cutCode)
  {
    reportCutBody(*this, rx, ip);
    return;
  }
  if (rc != CURLE_OK)
  {
    reportTransferFailure(*this, c, rc, ip, curlError);
    return;
  }
  long status = 0;
  double total = 0;
  char *ctype = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &total);
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
  report(CURLE_OK, int32_t(status), ip, total, rx.stream, size_t(rx.streamed + replyBody.size()), ctype);
}

void IxHttp::HttpReq::report(int32_t rc, int32_t status, const std::string &ip, double seconds, bool streamed, size_t bytes,
  const char *ctype)
{
  if (rc != CURLE_OK)
  {
    std::string text = IxHttp::transferErrorText(url, rc, std::string());
    if (!isStopped())
      IxLog::printf("Couldn't send request to %s (IP: %s). Error code %d (%s): %s", url.c_str(),
        ip.empty() ? "empty string" : ip.c_str(), int(rc), curl_easy_strerror(CURLcode(rc)), text.c_str());
    if (callback)
      callback->onErrorText(url, rc, text);
    return;
  }
  std::string contentType = ctype ? ctype : "";
  IxLog::printf("%s loaded from IP %s with HTTP status code %d (%g seconds, %zu bytes %s):", url.c_str(),
    ip.empty() ? "(empty string)" : ip.c_str(), int(status), seconds, bytes, contentType.c_str());
  IxHttp::logBody(replyBody.data(), int32_t(replyBody.size() > INT32_MAX ? INT32_MAX : replyBody.size()),
    ctype ? contentType.c_str() : nullptr);

  if (!callback)
    return;
  if (status == 200)
  {
    IxStringMap map = IxHttp::parseReplyHeaders(replyHeaders);
    if (streamed)
      replyBody.clear(); // the body went out in parts
    if (callback->onHeaders(url, map))
      callback->onDataMove(url, std::move(replyBody));
  }
  else
    callback->onErrorText(url, CURLE_HTTP_RETURNED_ERROR, IxHttp::statusErrorText(url, status));
}

std::string IxHttp::transferErrorText(const std::string &url, int32_t code, const std::string &detail)
{
  std::string host = IxUrl::host(url);
  std::string why = detail.empty() ? curl_easy_strerror(CURLcode(code)) : detail;
  switch (code)
  {
    case CURLE_TOO_MANY_REDIRECTS:
      return IxStr::format("redirect loop: %s was redirected more than %ld times", url.c_str(), IxHttp::MAX_REDIRECTS);
    case CURLE_PEER_FAILED_VERIFICATION: return IxTls::refusalText(host, 0, detail);
    case CURLE_SSL_CACERT_BADFILE: return "the CA bundle that verifies " + host + " cannot be used: " + why;
    case CURLE_SSL_CONNECT_ERROR: return "the TLS handshake with " + host + " failed: " + why;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR: return "the request to " + url + " was stopped";
    default: return why + " (" + url + ")";
  }
}

std::string IxHttp::statusErrorText(const std::string &url, long status)
{
  return IxStr::format("HTTP status %ld from %s", status, url.c_str());
}

IxStringMap IxHttp::parseReplyHeaders(const IxBytes &raw)
{
  IxStringMap m;
  std::string text(raw.begin(), raw.end());
  for (auto &line : IxStr::split(text, std::string("\r\n")))
  {
    if (line.empty())
      continue;
    size_t c = line.find(':');
    if (c == std::string::npos)
      m[IxStr::trim(line)] = std::string();
    else
      m[IxStr::trim(line.substr(0, c))] = IxStr::trim(line.substr(c + 1));
  }
  return m;
}
