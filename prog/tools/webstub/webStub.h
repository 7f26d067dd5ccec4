#pragma once
// Scriptable local web server for tests: routes with canned or computed replies, status
// codes, delays, byte-exact and generated bodies, Range support, and a record of every
// request as it arrived. Binds 127.0.0.1 only.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace webstub
{
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Recorded
{
  std::string method;
  std::string path;
  std::string target; // path with the raw query text
  std::string query;  // raw query text after '?'
  std::string body;
  HeaderList headers; // names as they came on the wire; in wire order with keepWireOrder
  std::string version;
  struct Part
  {
    std::string name, fileName, content;
  };
  std::vector<Part> parts; // a multipart body, as the server parsed it

  std::string header(const std::string &name) const; // first match, case-insensitive
  size_t headerCount(const std::string &name) const;
};

struct Reply
{
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  HeaderList headers;
  int delayMs = 0;             // before the reply starts
  uint64_t generatedSize = 0;  // instead of body: this many bytes of generatedByte(i)
  std::string generatedPrefix; // with generatedSize: its first bytes, in place of the generated ones
  bool chunked = false;        // with generatedSize: chunked transfer encoding, no Content-Length
  size_t chunkSize = 0;        // with chunkDelayMs: stream the body in slices
  int chunkDelayMs = 0;
  bool dropConnection = false; // close without a reply

  static Reply text(const std::string &body, int status = 200, const std::string &type = "text/plain");
  static Reply redirect(const std::string &location, int status = 302);
};

uint8_t generatedByte(uint64_t i);

// Why a PEM certificate and private key cannot serve HTTPS (unreadable, not PEM, or not
// a pair), naming the file; empty when they can.
std::string certificateError(const std::string &certFile, const std::string &keyFile);

using Handler = std::function<Reply(const Recorded &)>;

class Server
{
public:
  Server();                                                        // plain HTTP
  Server(const std::string &certFile, const std::string &keyFile); // HTTPS
  // HTTPS that demands a client certificate signed by clientCaFile.
  Server(const std::string &certFile, const std::string &keyFile, const std::string &clientCaFile);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Plain HTTP only, before start: connections pass a relay that keeps each request's
  // header lines as they came, so Recorded::headers hold the wire order (the parser
  // alone sorts them by name).
  void keepWireOrder(bool on = true) { wireOrder = on; }

  int start(int port = 0); // returns the bound port, 0 on failure
  void stop();
  int port() const { return port_; }
  std::string url(const std::string &path = "/") const;
  std::string urlFor(const std::string &host, const std::string &path) const;

  // method "*" matches any; later routes with the same method and path replace earlier ones.
  void route(const std::string &method, const std::string &path, const Reply &reply);
  void route(const std::string &method, const std::string &path, Handler handler);

  // Called on the server's thread for every request as it arrives, routed or not.
  void onRequest(std::function<void(const Recorded &)> hook);

  // Before start: serves DIR's files at their relative paths (GET and HEAD, one Range/206, 404
  // when missing or outside DIR), all connections together at most rateBps bytes per second
  // (0: no limit), over plain HTTP with keep-alive and pipelining. Routes still come first,
  // answered with their status, headers and body (no generated, chunked or sliced bodies).
  void serveFolder(const std::string &dir, uint64_t rateBps = 0);
  void setRate(uint64_t rateBps);
  // File bytes sent so far by serveFolder, whole or cut responses.
  uint64_t bytesServed() const;
  // Connections the folder server has accepted since it was made.
  uint64_t connectionsAccepted() const;
  // Called after each file response (path, first offset, bytes sent, whether it was cut).
  void onServed(std::function<void(const std::string &, uint64_t, uint64_t, bool)> hook);

  std::vector<Recorded> requests() const;
  size_t count(const std::string &path) const;
  void clearRequests();

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
  int port_ = 0;
  bool tls;
  bool wireOrder = false;
};

// Test certificates made with the openssl command in `dir`: a CA, a server certificate
// for 127.0.0.1 and localhost signed by it, one from an unknown CA, one that names
// another host only, and one that has expired. Private keys exist only in `dir`.
struct Pki
{
  std::string dir;
  std::string caCert;
  std::string serverCert, serverKey;
  std::string strangerCert, strangerKey;   // unknown CA
  std::string wrongNameCert, wrongNameKey; // test CA, but for "wrong.invalid" only
  std::string expiredCert, expiredKey;     // test CA, 127.0.0.1 and localhost, valid in January 2020 only
  std::string clientCert, clientKey;
};
bool makeTestPki(const std::string &dir, Pki &out);
} // namespace webstub
