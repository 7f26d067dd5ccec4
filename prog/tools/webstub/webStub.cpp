#include "tools/webstub/webStub.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <map>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>

namespace webstub
{
static bool equalsNoCase(const std::string &a, const std::string &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
      return false;
  return true;
}

std::string Recorded::header(const std::string &name) const
{
  for (auto &h : headers)
    if (equalsNoCase(h.first, name))
      return h.second;
  return std::string();
}

size_t Recorded::headerCount(const std::string &name) const
{
  size_t n = 0;
  for (auto &h : headers)
    n += equalsNoCase(h.first, name);
  return n;
}

Reply Reply::text(const std::string &body, int status, const std::string &type)
{
  Reply r;
  r.body = body;
  r.status = status;
  r.contentType = type;
  return r;
}

Reply Reply::redirect(const std::string &location, int status)
{
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", location});
  return r;
}

uint8_t generatedByte(uint64_t i) { return uint8_t((i * 2654435761u) >> 13); }

// generatedByte reads only bits 0-20 of the offset, so the bytes repeat every 2 MiB: one
// period built once is sent in slices, and the server is never the bottleneck.
static constexpr size_t kGeneratedPeriod = size_t(1) << 21;
static constexpr size_t kGeneratedSlice = size_t(1) << 20; // bytes per socket write

static const uint8_t *generatedPeriod()
{
  static const uint8_t *period = [] {
    uint8_t *p = new uint8_t[kGeneratedPeriod];
    for (size_t i = 0; i < kGeneratedPeriod; i++)
      p[i] = generatedByte(i);
    return p;
  }();
  return period;
}

static std::string lastSslError()
{
  char text[256] = "";
  unsigned long e = ERR_peek_error();
  if (e)
    ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  return text;
}

std::string certificateError(const std::string &cert, const std::string &key)
{
  for (const std::string *f : {&cert, &key})
    if (FILE *fp = fopen(f->c_str(), "rb"))
      fclose(fp);
    else
      return "cannot open " + *f + ": " + strerror(errno);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx)
    return "cannot set up TLS: " + lastSslError();
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    return "bad certificate " + cert + ": " + lastSslError();
  FILE *kf = fopen(key.c_str(), "rb");
  EVP_PKEY *pkey = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
  if (kf)
    fclose(kf);
  if (!pkey)
    return "bad private key " + key + ": " + lastSslError();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> keyHolder(pkey, EVP_PKEY_free);
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
  {
    ERR_clear_error();
    return "private key " + key + " does not belong to certificate " + cert;
  }
  return std::string();
}

struct Server::Impl
{
  std::unique_ptr<httplib::Server> srv;
  std::thread thread;
  mutable std::mutex m;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<Recorded> log;
  std::function<void(const Recorded &)> requestHook;
};

Server::Server() : impl(new Impl), tls(false) { impl->srv.reset(new httplib::Server); }

Server::Server(const std::string &cert, const std::string &key) : impl(new Impl), tls(true)
{
  impl->srv.reset(new httplib::SSLServer(cert.c_str(), key.c_str()));
}

Server::Server(const std::string &cert, const std::string &key, const std::string &clientCa) : impl(new Impl), tls(true)
{
  impl->srv.reset(new httplib::SSLServer(cert.c_str(), key.c_str(), clientCa.c_str()));
}

Server::~Server() { stop(); }

void Server::route(const std::string &method, const std::string &path, const Reply &reply)
{
  route(method, path, Handler([reply](const Recorded &) { return reply; }));
}

void Server::route(const std::string &method, const std::string &path, Handler h)
{
  std::lock_guard<std::mutex> l(impl->m);
  impl->routes[{method, path}] = std::move(h);
}

void Server::onRequest(std::function<void(const Recorded &)> hook)
{
  std::lock_guard<std::mutex> l(impl->m);
  impl->requestHook = std::move(hook);
}

std::vector<Recorded> Server::requests() const
{
  std::lock_guard<std::mutex> l(impl->m);
  return impl->log;
}

size_t Server::count(const std::string &path) const
{
  std::lock_guard<std::mutex> l(impl->m);
  size_t n = 0;
  for (auto &r : impl->log)
    n += r.path == path;
  return n;
}

void Server::clearRequests()
{
  std::lock_guard<std::mutex> l(impl->m);
  impl->log.clear();
}

std::string Server::url(const std::string &path) const { return urlFor("127.0.0.1", path); }

std::string Server::urlFor(const std::string &host, const std::string &path) const
{
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

int Server::start(int port)
{
  if (!impl->srv->is_valid())
    return 0;
  Impl *im = impl.get();
  auto handle = [im](const httplib::Request &req, httplib::Response &res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    size_t q = req.target.find('?');
    rec.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    rec.body = req.body;
    rec.version = req.version;
    for (auto &h : req.headers)
      rec.headers.push_back({h.first, h.second});
    for (auto &f : req.files)
      rec.parts.push_back({f.second.name, f.second.filename, f.second.content});
    Handler h;
    {
      std::lock_guard<std::mutex> l(im->m);
      im->log.push_back(rec);
      if (im->requestHook)
        im->requestHook(rec);
      auto it = im->routes.find({req.method, req.path});
      if (it == im->routes.end())
        it = im->routes.find({"*", req.path});
      if (it != im->routes.end())
        h = it->second;
    }
    if (!h)
    {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    Reply r = h(rec);
    if (r.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    // The server applies a Range only to a reply marked partial.
    res.status = (r.status == 200 && !req.ranges.empty()) ? 206 : r.status;
    for (auto &hd : r.headers)
      res.set_header(hd.first.c_str(), hd.second);
    if (r.dropConnection)
    {
      res.set_content_provider(1, r.contentType.c_str(), [](size_t, size_t, httplib::DataSink &) { return false; });
      return;
    }
    if (r.generatedSize && r.chunked)
    {
      uint64_t total = r.generatedSize;
      res.set_chunked_content_provider(r.contentType.c_str(), [total](size_t offset, httplib::DataSink &sink) {
        size_t at = size_t(offset % kGeneratedPeriod);
        size_t n = std::min<uint64_t>({kGeneratedPeriod - at, kGeneratedSlice, total - offset});
        if (n == 0)
        {
          sink.done();
          return true;
        }
        return sink.write((const char *)generatedPeriod() + at, n);
      });
      return;
    }
    if (r.generatedSize)
    {
      uint64_t total = r.generatedSize;
      res.set_content_provider(size_t(total), r.contentType.c_str(), [total](size_t offset, size_t length, httplib::DataSink &sink) {
        const uint8_t *period = generatedPeriod();
        size_t at = size_t(offset % kGeneratedPeriod);
        size_t n = std::min<uint64_t>({length, kGeneratedPeriod - at, kGeneratedSlice, total - offset});
        return sink.write((const char *)period + at, n);
      });
      return;
    }
    if (r.chunkSize && r.chunkDelayMs)
    {
      auto body = std::make_shared<std::string>(r.body);
      size_t chunk = r.chunkSize;
      int delay = r.chunkDelayMs;
      res.set_content_provider(body->size(), r.contentType.c_str(), [body, chunk, delay](size_t offset, size_t length, httplib::DataSink &sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        size_t n = std::min(length, chunk);
        return sink.write(body->data() + offset, n);
      });
      return;
    }
    if (!r.body.empty() || r.status == 200)
      res.set_content(r.body, r.contentType.c_str());
  };
  impl->srv->Get(".*", handle);
  impl->srv->Post(".*", handle);
  impl->srv->Put(".*", handle);
  impl->srv->Delete(".*", handle);
  impl->srv->Options(".*", handle);
  impl->srv->set_keep_alive_max_count(100);
  impl->srv->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // The library's default, port reuse, would let a second server share a live port.
  impl->srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  port_ = port ? (impl->srv->bind_to_port("127.0.0.1", port) ? port : 0) : impl->srv->bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    return port_ = 0;
  impl->thread = std::thread([im] { im->srv->listen_after_bind(); });
  // A stop that comes before the accept loop runs would be lost.
  for (int i = 0; i < 5000 && !impl->srv->is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Server::stop()
{
  if (impl->thread.joinable())
  {
    impl->srv->stop();
    impl->thread.join();
  }
}
} // namespace webstub
