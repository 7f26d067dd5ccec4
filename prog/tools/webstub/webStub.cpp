// The scriptable local web server of the tests, its request recorder and its folder server. Binds
// 127.0.0.1 only; a request path never leads out of the served folder.
#include "tools/webstub/webStub.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <httplib.h>
#include <map>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace webstub
{
// Answers local test requests in one of two ways and records them. Server::start picks the way: a
// folder set for plain HTTP gets a hand-written socket server, anything else the httplib server,
// optionally behind WireTap, which copies the traffic and keeps the header order. Both ways log
// the request and call the request hook under the lock m, look up a route, then run its handler
// with the lock released. The hand-written acceptors stop in one order: the accept thread ends
// first, then open connections are shut down and their threads joined.
static bool equalsNoCase(const std::string &a, const std::string &b)
{
  if (a.size() != b.size())
    return false;
  // The casts matter: tolower is undefined for negative values other than EOF, which a byte above
  // 127 becomes where char is signed.
  for (size_t i = 0; i < a.size(); i++)
    if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
      return false;
  return true;
}

// The first match in recorded order wins. A missing header and one with an empty value both give
// an empty string; headerCount tells them apart.
std::string Recorded::header(const std::string &name) const
{
  for (auto &h : headers)
    if (equalsNoCase(h.first, name))
      return h.second;
  return std::string();
}

// Counts repeated lines too: two Cookie lines give 2, where header() shows just the first.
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

// Depends on nothing but the offset, so a client can check any part of a generated body without
// having the rest. Offset 0 gives 0, offset 1 gives 187 (2654435761 >> 13 is 324027, of which the
// low 8 bits are kept).
uint8_t generatedByte(uint64_t i) { return uint8_t((i * 2654435761u) >> 13); }

// generatedByte reads only bits 0-20 of the offset, so the bytes repeat every 2 MiB: one
// period built once is sent in slices, and the server is never the bottleneck.
static constexpr size_t kGeneratedPeriod = size_t(1) << 21;
static constexpr size_t kGeneratedSlice = size_t(1) << 20; // bytes per socket write

// Built on first use; the language makes other threads wait for a function static that is being
// initialised. The buffer is never freed, so pointers handed to running responses stay valid even
// while the process exits.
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

// Takes the oldest entry of the thread's OpenSSL error queue and then empties the queue, so that a
// later call cannot report this failure again. An empty queue gives an empty text.
static std::string lastSslError()
{
  char text[256] = "";
  unsigned long e = ERR_peek_error();
  if (e)
    ERR_error_string_n(e, text, sizeof(text));
  ERR_clear_error();
  return text;
}

// Returns an empty string when the pair can be used, else a sentence for the user. The checks run
// from the plainest cause to the subtlest: unreadable file, bad certificate, bad key, and last two
// good files that do not belong together.
std::string certificateError(const std::string &cert, const std::string &key)
{
  // Opening both files first gives the system's own reason, such as a missing file, instead of an
  // OpenSSL message.
  for (const std::string *f : {&cert, &key})
    if (FILE *fp = fopen(f->c_str(), "rb"))
      fclose(fp);
    else
      return "cannot open " + *f + ": " + strerror(errno);
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx)
    return "cannot set up TLS: " + lastSslError();
  // Errors left by earlier OpenSSL calls on this thread would otherwise be the oldest in the queue
  // and be reported as the reason for this load.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1)
    return "bad certificate " + cert + ": " + lastSslError();
  FILE *kf = fopen(key.c_str(), "rb");
  EVP_PKEY *pkey = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
  if (kf)
    fclose(kf);
  if (!pkey)
    return "bad private key " + key + ": " + lastSslError();
  // The context takes its own reference to the key, so this one must still be released on every
  // way out.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> keyHolder(pkey, EVP_PKEY_free);
  // The certificate is already loaded here, so a key of another pair makes one of these calls
  // fail. The message needs no OpenSSL text, hence the queue is just emptied.
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
  {
    ERR_clear_error();
    return "private key " + key + " does not belong to certificate " + cert;
  }
  return std::string();
}


// Relay in front of the parser: every client connection is copied byte for byte to
// the parser's own port, and the request heads going through are kept in arrival order,
// keyed by the relay's port towards the parser (the parser's remote port).
class WireTap
{
public:
  // Destroying a thread that is still joinable would terminate the process.
  ~WireTap() { stop(); }

  // Listens on 127.0.0.1:port (0: a free one) and relays to innerPort; the bound port or 0.
  int start(int port, int inner)
  {
    innerPort = inner;
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
      return 0;
    int yes = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof(a);
    // getsockname writes the bound address back into a, so with port 0 the return below reports
    // the port the system chose.
    if (bind(listenFd, (sockaddr *)&a, sizeof(a)) != 0 || listen(listenFd, 128) != 0 ||
        getsockname(listenFd, (sockaddr *)&a, &len) != 0)
    {
      ::close(listenFd);
      listenFd = -1;
      return 0;
    }
    acceptThread = std::thread([this] { acceptLoop(); });
    return ntohs(a.sin_port);
  }

  void stop()
  {
    // Lets stop() be called twice, as when Server::stop is followed by the destructor.
    if (listenFd < 0)
      return;
    stopping = true;
    // Shutting the socket down wakes the blocked accept. The descriptor is closed only after the
    // join: closed earlier, its number could be given to another file while the accept loop still
    // uses it.
    shutdown(listenFd, SHUT_RDWR);
    if (acceptThread.joinable())
      acceptThread.join();
    ::close(listenFd);
    listenFd = -1;
    std::vector<std::thread> threads;
    {
      // The accept thread has ended, so no connection can be added after this sweep. A relay
      // closes its sockets and removes its entry under the same lock, so each descriptor found
      // here is still open.
      std::lock_guard<std::mutex> l(m);
      for (auto &c : conns)
      {
        shutdown(c.second->client, SHUT_RDWR);
        shutdown(c.second->inner, SHUT_RDWR);
      }
      // The threads are taken out and joined without the lock, because a relay needs that lock to
      // finish; joining with it held would deadlock.
      threads.swap(relays);
    }
    for (std::thread &t : threads)
      t.join();
  }

  // The header lines of the next request of the connection from REMOTE_PORT; false when unknown.
  bool takeHeaders(int remote_port, HeaderList &out)
  {
    std::lock_guard<std::mutex> l(m);
    auto it = conns.find(remote_port);
    // Nothing is left to take either when the connection is unknown or when its heads are no
    // longer followed. The caller then falls back on the parser's own headers.
    if (it == conns.end() || it->second->heads.empty())
      return false;
    // Oldest first: requests on a kept-alive connection are answered in the order they came, so
    // each call gets the head that belongs to it.
    out = std::move(it->second->heads.front());
    it->second->heads.erase(it->second->heads.begin());
    return true;
  }

private:
  struct Conn
  {
    int client = -1, inner = -1;
    std::string pending;           // bytes of a head not complete yet
    uint64_t bodyLeft = 0;         // body bytes still to skip
    bool lost = false;             // a chunked body: heads after it are not followed
    std::vector<HeaderList> heads; // complete heads not yet taken
  };
  int listenFd = -1, innerPort = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  // Guards conns, relays and, within each Conn, everything that record() changes. The two
  // descriptors are set before the relay starts and closed under it.
  std::mutex m;
  std::map<int, std::shared_ptr<Conn>> conns;
  // Threads that have finished stay here until stop() joins them.
  std::vector<std::thread> relays;

  void acceptLoop()
  {
    while (!stopping)
    {
      int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // The failure that ends the loop is normally the shutdown in stop(); an interrupted call is
      // simply repeated.
      if (client < 0)
      {
        if (errno == EINTR)
          continue;
        return;
      }
      int inner = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(innerPort));
      sockaddr_in local{};
      socklen_t len = sizeof(local);
      // The local port of the inner connection is the one the parser sees as its client's port, so
      // it becomes the key under which takeHeaders finds this connection.
      if (inner < 0 || connect(inner, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(inner, (sockaddr *)&local, &len) != 0)
      {
        if (inner >= 0)
          ::close(inner);
        ::close(client);
        continue;
      }
      int one = 1; // the relay must not hold back small writes
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      setsockopt(inner, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto c = std::make_shared<Conn>();
      c->client = client;
      c->inner = inner;
      int key = ntohs(local.sin_port);
      // The entry is in the map before the relay can forward a byte, so the parser cannot ask for
      // a connection that is not there yet. The thread's own shared_ptr keeps the Conn alive after
      // the entry is erased.
      std::lock_guard<std::mutex> l(m);
      conns[key] = c;
      relays.emplace_back([this, c, key] { relay(c, key); });
    }
  }

  // send may take just a part, so the rest is offered again. MSG_NOSIGNAL turns a vanished peer
  // into a false result; without it the signal would by default kill the process.
  static bool writeAll(int fd, const char *p, size_t n)
  {
    while (n > 0)
    {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  // Follows the request stream: heads are kept, bodies of a known length skipped.
  void record(Conn &c, const char *p, size_t n)
  {
    std::lock_guard<std::mutex> l(m);
    if (c.lost)
      return;
    c.pending.append(p, n);
    // One read may hold part of a head, a head with some of its body, or several pipelined
    // requests, so the loop runs until the pending bytes no longer suffice.
    for (;;)
    {
      // With Content-Length 10 and 4 bytes already here, those 4 are dropped and 6 remain to skip;
      // the first 6 bytes of the next read go the same way before a new head is looked for.
      if (c.bodyLeft)
      {
        size_t k = size_t(std::min<uint64_t>(c.bodyLeft, c.pending.size()));
        c.pending.erase(0, k);
        c.bodyLeft -= k;
        if (c.bodyLeft)
          return;
      }
      size_t end = c.pending.find("\r\n\r\n");
      if (end == std::string::npos)
        return;
      HeaderList head;
      // The line break of the last header starts at end, so end + 2 is where the lines stop. For
      // "GET / HTTP/1.1" without headers both the first break and end are 14, at starts at 16 and
      // the loop does not run.
      size_t at = c.pending.find("\r\n") + 2; // after the request line
      while (at < end + 2)
      {
        size_t eol = c.pending.find("\r\n", at);
        std::string line = c.pending.substr(at, eol - at);
        at = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
          continue;
        size_t v = line.find_first_not_of(" \t", colon + 1);
        // Blanks around the value are cut and those inside kept: "X:  a b " gives "a b". A value
        // of blanks alone has no first character and becomes empty.
        size_t ve = line.find_last_not_of(" \t");
        std::string value = v == std::string::npos ? std::string() : line.substr(v, ve - v + 1);
        std::string name = line.substr(0, colon);
        // The count is used on the next round of the outer loop, once the head itself has been
        // removed from pending.
        if (equalsNoCase(name, "Content-Length"))
          c.bodyLeft = strtoull(value.c_str(), nullptr, 10);
        if (equalsNoCase(name, "Transfer-Encoding"))
          c.lost = true;
        head.emplace_back(std::move(name), std::move(value));
      }
      c.heads.push_back(std::move(head));
      c.pending.erase(0, end + 4);
      if (c.lost)
        return;
    }
  }

  void relay(std::shared_ptr<Conn> c, int key)
  {
    // The directions end separately: a client may finish sending and still wait for its reply.
    bool clientOpen = true, innerOpen = true;
    char buf[65536];
    while (clientOpen || innerOpen)
    {
      // A direction that has ended asks for no events. poll may still report a hang-up for it,
      // which the open flags below ignore.
      pollfd fds[2] = {{c->client, short(clientOpen ? POLLIN : 0), 0}, {c->inner, short(innerOpen ? POLLIN : 0), 0}};
      // The timeout bounds how long an idle relay takes to notice stopping.
      if (::poll(fds, 2, 200) < 0 && errno != EINTR)
        break;
      if (stopping)
        break;
      if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      {
        ssize_t n = recv(c->client, buf, sizeof(buf), 0);
        if (n > 0)
        {
          // Recording comes before forwarding: once the parser has the bytes it may call
          // takeHeaders at once, and the head must be there by then.
          record(*c, buf, size_t(n));
          if (!writeAll(c->inner, buf, size_t(n)))
            break;
        }
        else
        {
          // Only the sending side of the inner socket is closed, so the parser sees the end of the
          // request stream while its reply can still come back.
          clientOpen = false;
          shutdown(c->inner, SHUT_WR);
        }
      }
      if (innerOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      {
        ssize_t n = recv(c->inner, buf, sizeof(buf), 0);
        if (n > 0)
        {
          if (!writeAll(c->client, buf, size_t(n)))
            break;
        }
        else
        {
          innerOpen = false;
          shutdown(c->client, SHUT_WR);
          if (!clientOpen)
            break;
        }
      }
    }
    // Closing and erasing form one step for the other threads. Otherwise stop() could shut down a
    // descriptor number already reused, or a new connection given the same port could lose its
    // entry.
    std::lock_guard<std::mutex> l(m);
    ::close(c->client);
    ::close(c->inner);
    conns.erase(key);
  }
};

// Shared pacing of every file response: each slice reserves its time on one clock.
class RateGate
{
public:
  // In bytes per second; 0 turns pacing off.
  void setRate(uint64_t bps)
  {
    std::lock_guard<std::mutex> l(m);
    rate = bps;
    // Drops time reserved at the old rate, so a change from slow to fast does not first wait out
    // the old backlog.
    next = std::chrono::steady_clock::now();
  }
  uint64_t current() const { return rate.load(); }
  // Reserves a stretch of the shared clock and sleeps until it begins. At 1000000 bytes per second
  // a slice of 16384 takes 16.384 ms: of two connections asking together, one starts now and the
  // other 16.384 ms later, so the rate holds for their sum.
  void take(size_t bytes)
  {
    std::chrono::steady_clock::time_point start;
    {
      std::lock_guard<std::mutex> l(m);
      if (!rate)
        return;
      auto now = std::chrono::steady_clock::now();
      // Idle time earns no credit; without this a pause would be followed by an unpaced burst.
      if (next < now)
        next = now;
      start = next;
      next += std::chrono::nanoseconds(uint64_t(bytes) * 1000000000ull / rate);
    }
    // The lock is released by now, so other connections can reserve their turns while this one
    // sleeps.
    std::this_thread::sleep_until(start);
  }

private:
  std::mutex m;
  std::atomic<uint64_t> rate{0};
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
};

// The file under ROOT (a resolved folder) that a request path names, or "" when there is none
// or the path leads out of it.
static std::string folderFile(const std::string &root, const std::string &path)
{
  // A NUL byte would end the C string given to realpath, and the file looked up would differ from
  // the path that was checked.
  if (root.empty() || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return std::string();
  // Looks at whole segments: "/a/../b" is refused even though it would stay inside, while "/a..b"
  // passes.
  for (size_t at = 0; at <= path.size();)
  {
    size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    if (path.compare(at, end - at, "..") == 0 && end - at == 2)
      return std::string();
    at = end + 1;
  }
  char resolved[PATH_MAX];
  // Resolves symbolic links as well, so the comparison below sees where the file really is. A name
  // that does not exist fails here.
  if (!realpath((root + path).c_str(), resolved))
    return std::string();
  std::string r = resolved;
  // The character after the prefix must be a slash: with the root /srv/www, the file /srv/www2/x
  // shares all 8 characters, but a 2 follows them. The root itself is refused by its length.
  if (r.size() <= root.size() || r.compare(0, root.size(), root) != 0 || r[root.size()] != '/')
    return std::string();
  struct stat st;
  // Just regular files are served, so a folder is treated like a missing file.
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
    return std::string();
  return r;
}

// Workers made as connections come, so the server answers as soon as it listens: a pool made up front
// took tens of seconds of thread starts on a loaded machine under a sanitizer, and every request met a
// closed door meanwhile. A thread of its own makes them, so the accept loop never waits for a start
// (the listen backlog is short), and the pool grows to as many connections as are open at once.
class GrowingPool final : public httplib::TaskQueue
{
public:
  GrowingPool() : maker([this] { makeWorkers(); }) {}
  ~GrowingPool() override { shutdown(); }
  void enqueue(std::function<void()> fn) override
  {
    {
      std::lock_guard<std::mutex> l(m);
      jobs.push_back(std::move(fn));
    }
    // The maker and the workers wait on one condition variable for different things, so waking a
    // single thread could pick one that has nothing to do.
    cv.notify_all();
  }
  // Queued jobs still run; then every thread ends.
  void shutdown() override
  {
    {
      std::lock_guard<std::mutex> l(m);
      stopping = true;
    }
    cv.notify_all();
    // The maker goes first: it alone appends to workers, so after its join the list can be walked
    // without the lock.
    if (maker.joinable())
      maker.join();
    for (std::thread &t : workers)
      t.join();
    // Makes a second call harmless; the destructor calls shutdown again.
    workers.clear();
  }

private:
  void makeWorkers()
  {
    std::unique_lock<std::mutex> l(m);
    for (;;)
    {
      // idle counts workers that wait or are being started. With 3 jobs and 1 idle worker the loop
      // raises idle to 2 and then 3, starting two threads, and then waits.
      cv.wait(l, [this] { return stopping || jobs.size() > idle; });
      if (stopping)
        return;
      idle++; // counted from now, so that one job makes one worker
      // Starting a thread can be slow, and enqueue needs this lock to hand in the next connection.
      l.unlock();
      workers.emplace_back([this] { work(); });
      l.lock();
    }
  }
  void work()
  {
    std::unique_lock<std::mutex> l(m);
    for (;;)
    {
      cv.wait(l, [this] { return stopping || !jobs.empty(); });
      // The test is for jobs, not for stopping, so a worker goes on until the queue is empty.
      if (jobs.empty())
        return;
      std::function<void()> fn = std::move(jobs.front());
      jobs.pop_front();
      // The worker is spoken for while it runs its job, so another queued connection makes the
      // maker start one more thread.
      idle--;
      l.unlock();
      fn();
      l.lock();
      idle++;
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;
  bool stopping = false;
  std::vector<std::thread> workers; // the maker's until it has ended
  // Must stay the last member: the constructor starts this thread at once, and it uses the lock,
  // the queue and the counters declared above.
  std::thread maker;
};

struct Server::Impl
{
  std::string folder; // resolved, no trailing slash; empty: no folder served
  RateGate gate;
  // Body bytes of folder files as they are sent; heads and routed replies are left out.
  std::atomic<uint64_t> served{0};
  // Counts connections of the folder server; the httplib path does not touch it.
  std::atomic<uint64_t> connections{0};
  // Gets the path, the first offset, the number of bytes sent and whether the transfer was cut
  // short.
  std::function<void(const std::string &, uint64_t, uint64_t, bool)> servedHook;

  std::unique_ptr<httplib::Server> srv;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::atomic<int> listenSock{-1}; // the library's listening socket, seen as it is made
  // Guards the routes, the log and both hooks.
  mutable std::mutex m;
  // Keyed by method and path; "*" as the method stands for any and is tried after the exact one.
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<Recorded> log;
  std::function<void(const Recorded &)> requestHook;
  std::unique_ptr<WireTap> tap; // with keepWireOrder

  // The folder server: plain HTTP/1.1 with keep-alive and pipelining, one thread per connection.
  int listenFd = -1;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  // Guards connFds and connThreads. A descriptor is listed only while it is open, so
  // stopFolderServer can shut down whatever it finds.
  std::mutex connLock;
  std::vector<int> connFds;
  std::vector<std::thread> connThreads;

  int startFolderServer(int port);
  void stopFolderServer();
  void serveConnection(int fd);
  // One request; false closes the connection.
  bool answer(int fd, const Recorded &rec, const std::string &range, bool head, bool keepAlive);
};

// With a counter, bytes go to the socket in slices of at most 64 KiB and the counter grows after
// each: a blocking send returns only when all its bytes are queued, so a byte log sampled each
// second would otherwise jump by whole chunks.
static bool sendAll(int fd, const char *p, size_t n, std::atomic<uint64_t> *counter = nullptr)
{
  while (n)
  {
    ssize_t w = ::send(fd, p, counter ? std::min<size_t>(n, 65536) : n, MSG_NOSIGNAL);
    if (w <= 0)
    {
      if (w < 0 && errno == EINTR)
        continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    if (counter)
      *counter += uint64_t(w);
  }
  return true;
}

static std::string statusText(int status)
{
  switch (status)
  {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

// Decodes once and leaves malformed escapes as they are: "%41" becomes "A", "%zz" and a final "%4"
// stay. A plus sign is not changed. It runs before the folder check, so "%2e%2e" is judged as
// "..".
static std::string percentDecode(const std::string &s)
{
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2]))
    {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    else
      out += s[i];
  return out;
}

int Server::Impl::startFolderServer(int port)
{
  stopping = false; // a stopped server may start again, on the same port
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0)
    return 0;
  int yes = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listenFd, (sockaddr *)&a, sizeof(a)) != 0 || ::listen(listenFd, 64) != 0 ||
      getsockname(listenFd, (sockaddr *)&a, &len) != 0)
  {
    ::close(listenFd);
    listenFd = -1;
    return 0;
  }
  acceptThread = std::thread([this] {
    for (;;)
    {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked right after accept, so a connection that arrives during a stop is closed and not
      // added to lists that are about to be swept.
      if (stopping)
      {
        if (fd >= 0)
          ::close(fd);
        return;
      }
      if (fd < 0)
      {
        // A client that gives up before it is accepted must not end the server.
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      connections++;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard<std::mutex> l(connLock);
      connFds.push_back(fd);
      connThreads.emplace_back([this, fd] { serveConnection(fd); });
    }
  });
  return ntohs(a.sin_port);
}

void Server::Impl::stopFolderServer()
{
  // Server::stop calls this whichever server was started, and the destructor may call it again.
  if (listenFd < 0)
    return;
  stopping = true;
  ::shutdown(listenFd, SHUT_RDWR);
  if (acceptThread.joinable())
    acceptThread.join();
  ::close(listenFd);
  listenFd = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(connLock);
    // Wakes threads blocked in recv or send. One that is inside a handler or a delay finishes that
    // first, and the join waits for it.
    for (int fd : connFds)
      ::shutdown(fd, SHUT_RDWR);
    // Each thread takes connLock on its way out, so the joins have to happen after it is released.
    threads.swap(connThreads);
  }
  for (auto &t : threads)
    t.join();
}

void Server::Impl::serveConnection(int fd)
{
  // Holds bytes received but not used yet. What follows one request stays here for the next round,
  // and pipelining depends on that.
  std::string buf;
  char chunk[16384];
  for (;;)
  {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    {
      // Gives up on a client that sends more than 64 KiB without completing a head.
      if (buf.size() > 65536)
        goto done;
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0)
        goto done;
      buf.append(chunk, size_t(n));
    }
    {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      Recorded rec;
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // The target lies between the first and the last space of the line; without two separate
      // spaces the connection is closed.
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1)
        goto done;
      rec.method = first.substr(0, sp1);
      rec.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      rec.version = first.substr(sp2 + 1);
      size_t q = rec.target.find('?');
      // The query is cut off before decoding, so an escaped question mark, "%3F", remains part of
      // the path. Without a query q is npos and the whole target is taken.
      rec.path = percentDecode(rec.target.substr(0, q));
      rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
      for (size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2; at < head.size();)
      {
        size_t e = head.find("\r\n", at);
        // The head was cut before its final line break, so the last header line has none to find.
        if (e == std::string::npos)
          e = head.size();
        std::string line = head.substr(at, e - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
        {
          std::string v = line.substr(colon + 1);
          // For a value of blanks alone the position is npos, and erase then removes all of it.
          v.erase(0, v.find_first_not_of(" \t"));
          rec.headers.push_back({line.substr(0, colon), v});
        }
        at = e + 2;
      }
      // Request bodies are read and kept; folders answer GET and HEAD only.
      std::string cl = rec.header("Content-Length");
      size_t bodyLen = cl.empty() ? 0 : size_t(strtoull(cl.c_str(), nullptr, 10));
      // The body must be taken off the stream even if nobody uses it, or its bytes would be read
      // as the next request line.
      while (buf.size() < bodyLen)
      {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
          goto done;
        buf.append(chunk, size_t(n));
      }
      rec.body = buf.substr(0, bodyLen);
      buf.erase(0, bodyLen);
      std::string conn = rec.header("Connection");
      // HTTP/1.1 keeps the connection unless told to close it; other versions close it unless told
      // to keep it.
      bool keepAlive = rec.version == "HTTP/1.1" ? !equalsNoCase(conn, "close") : equalsNoCase(conn, "keep-alive");
      if (!answer(fd, rec, rec.header("Range"), rec.method == "HEAD", keepAlive) || !keepAlive)
        goto done;
    }
  }
done:
{
  // The descriptor leaves the list before it is closed. The other way round, stopFolderServer
  // could shut down a number that already belongs to something else.
  std::lock_guard<std::mutex> l(connLock);
  for (auto it = connFds.begin(); it != connFds.end(); ++it)
    if (*it == fd)
    {
      connFds.erase(it);
      break;
    }
}
  ::close(fd);
}

bool Server::Impl::answer(int fd, const Recorded &rec, const std::string &range, bool head, bool keepAlive)
{
  Handler h;
  std::function<void(const std::string &, uint64_t, uint64_t, bool)> hook;
  {
    std::lock_guard<std::mutex> l(m);
    // Logged before the reply is sent, so a test that has its answer will find the request in the
    // log.
    log.push_back(rec);
    // Runs with m held: a hook that calls route(), requests() or another method taking this lock
    // would deadlock.
    if (requestHook)
      requestHook(rec);
    auto it = routes.find({rec.method, rec.path});
    if (it == routes.end())
      it = routes.find({"*", rec.path});
    if (it != routes.end())
      h = it->second;
    // Copied under the lock and called later without it, so it may be replaced while a transfer
    // runs.
    hook = servedHook;
  }
  std::string extra = keepAlive ? "" : "Connection: close\r\n";
  // Content-Length states the size of the body for HEAD too, though the body itself is left out
  // then.
  auto reply = [&](int status, const std::string &type, const std::string &body, const HeaderList &hs) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra;
    for (auto &hd : hs)
      out += hd.first + ": " + hd.second + "\r\n";
    out += "\r\n";
    if (!head)
      out += body;
    return sendAll(fd, out.data(), out.size());
  };
  if (h)
  {
    // Handlers run without the lock and may call back into the server. Just the delay, drop,
    // status, type, body and headers of the Reply are used here.
    Reply r = h(rec);
    if (r.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    // Nothing has been sent yet, so the client sees the connection close without any answer.
    if (r.dropConnection)
      return false;
    return reply(r.status, r.contentType, r.body, r.headers);
  }
  if (rec.method != "GET" && rec.method != "HEAD")
    return reply(404, "text/plain", "not found", {});
  std::string file = folderFile(folder, rec.path);
  int ffd = file.empty() ? -1 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (ffd < 0 || fstat(ffd, &st) != 0)
  {
    if (ffd >= 0)
      ::close(ffd);
    return reply(404, "text/plain", "not found", {});
  }
  uint64_t size = uint64_t(st.st_size), from = 0, length = size;
  int status = 200;
  HeaderList hs;
  if (!range.empty())
  {
    // One range "bytes=A-B", "bytes=A-" or "bytes=-N", clamped to the file.
    unsigned long long a = 0, b = 0;
    bool ok = false;
    if (range.compare(0, 6, "bytes=") == 0 && range.find(',') == std::string::npos)
    {
      const char *r = range.c_str() + 6;
      char *e = nullptr;
      if (*r == '-')
      {
        b = strtoull(r + 1, &e, 10);
        ok = e != r + 1 && !*e && b > 0;
        if (ok)
        {
          // "bytes=-300" of a 1000-byte file gives length 300 from offset 700; a count above the
          // size gives the whole file.
          length = std::min<uint64_t>(b, size);
          from = size - length;
        }
      }
      else
      {
        a = strtoull(r, &e, 10);
        ok = e != r && *e == '-';
        if (ok)
        {
          const char *r2 = e + 1;
          uint64_t last = size ? size - 1 : 0;
          if (*r2)
          {
            b = strtoull(r2, &e, 10);
            ok = e != r2 && !*e;
            // "bytes=900-5000" of a 1000-byte file ends at 999, which makes a length of 100. An
            // open end keeps the last byte of the file.
            last = std::min<uint64_t>(b, last);
          }
          // A start at or past the end is refused, and so is any start in an empty file.
          ok = ok && a < size && last >= a;
          from = a;
          length = ok ? last - a + 1 : 0;
        }
      }
    }
    // The 416 reply carries the real size, so the client can correct its request.
    if (!ok)
    {
      ::close(ffd);
      return reply(416, "text/plain", "", {{"Content-Range", "bytes */" + std::to_string(size)}});
    }
    status = 206;
    hs.push_back(
      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(from + length - 1) + "/" + std::to_string(size)});
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                    "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra;
  for (auto &hd : hs)
    out += hd.first + ": " + hd.second + "\r\n";
  out += "\r\n";
  bool ok = sendAll(fd, out.data(), out.size());
  uint64_t sent = 0;
  std::vector<char> data(size_t(1) << 20);
  while (ok && !head && sent < length)
  {
    // Paced transfers use small slices for an even flow. The rate is read again for each slice, so
    // a change takes effect during a download.
    size_t n = size_t(std::min<uint64_t>(length - sent, gate.current() ? 16384 : data.size()));
    ssize_t got = ::pread(ffd, data.data(), n, off_t(from + sent));
    // The file has become shorter since fstat or cannot be read. The promised length cannot be
    // met, so the connection must end.
    if (got <= 0)
    {
      ok = false;
      break;
    }
    gate.take(size_t(got));
    ok = sendAll(fd, data.data(), size_t(got), &served);
    // Counts completed slices only, while served also includes the part of a slice that went out
    // before a failure.
    if (ok)
      sent += uint64_t(got);
  }
  ::close(ffd);
  if (hook && !head)
    hook(rec.path, from, sent, !ok);
  // False makes the caller close the connection; the client would otherwise take the next head for
  // missing body bytes.
  return ok;
}


Server::Server() : impl(new Impl), tls(false) { impl->srv.reset(new httplib::Server); }

Server::Server(const std::string &cert, const std::string &key) : impl(new Impl), tls(true)
{
  impl->srv.reset(new httplib::SSLServer(cert.c_str(), key.c_str()));
}

Server::Server(const std::string &cert, const std::string &key, const std::string &clientCa) : impl(new Impl), tls(true)
{
  // Given a CA, the library demands a client certificate that verifies against it.
  impl->srv.reset(new httplib::SSLServer(cert.c_str(), key.c_str(), clientCa.c_str()));
}

Server::~Server() { stop(); }

void Server::route(const std::string &method, const std::string &path, const Reply &reply)
{
  route(method, path, Handler([reply](const Recorded &) { return reply; }));
}

void Server::route(const std::string &method, const std::string &path, Handler h)
{
  // A route may be replaced while the server runs. A request that has already looked up its
  // handler keeps its own copy.
  std::lock_guard<std::mutex> l(impl->m);
  impl->routes[{method, path}] = std::move(h);
}

void Server::onRequest(std::function<void(const Recorded &)> hook)
{
  std::lock_guard<std::mutex> l(impl->m);
  impl->requestHook = std::move(hook);
}

// Has to be called before start(), which looks at the folder to choose the server.
void Server::serveFolder(const std::string &dir, uint64_t rateBps)
{
  char resolved[PATH_MAX];
  std::lock_guard<std::mutex> l(impl->m);
  // A folder that cannot be resolved leaves the name empty, which start() treats as no folder.
  impl->folder = realpath(dir.c_str(), resolved) ? resolved : "";
  impl->gate.setRate(rateBps);
}

// Holds for transfers already running, from their next slice on.
void Server::setRate(uint64_t rateBps) { impl->gate.setRate(rateBps); }

uint64_t Server::bytesServed() const { return impl->served.load(); }

uint64_t Server::connectionsAccepted() const { return impl->connections.load(); }

void Server::onServed(std::function<void(const std::string &, uint64_t, uint64_t, bool)> hook)
{
  std::lock_guard<std::mutex> l(impl->m);
  impl->servedHook = std::move(hook);
}

std::vector<Recorded> Server::requests() const
{
  std::lock_guard<std::mutex> l(impl->m);
  return impl->log;
}

// Compares the decoded path without its query, so "/a?x=1" counts for "/a".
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

// The host is free to choose, so a test can reach the same port under another name, as for
// certificate checks. The port is known once start() has returned.
std::string Server::urlFor(const std::string &host, const std::string &path) const
{
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

// Returns the port that clients use, or 0 on failure. With TLS a set folder is ignored and the
// routes answer.
int Server::start(int port)
{
  if (!impl->folder.empty() && !tls)
    return port_ = impl->startFolderServer(port);
  // An httplib TLS server that could not load its certificate or key reports itself invalid.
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
    // httplib keeps headers in a map sorted by name, so the order sent is lost there; the tap's
    // copy has it.
    if (!im->tap || !im->tap->takeHeaders(req.remote_port, rec.headers))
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
      // Promises one byte and then fails to deliver it, which makes the library break the
      // connection off.
      res.set_content_provider(1, r.contentType.c_str(), [](size_t, size_t, httplib::DataSink &) { return false; });
      return;
    }
    if (r.generatedSize && r.chunked)
    {
      uint64_t total = r.generatedSize;
      // Shared because the provider runs after this handler has returned.
      auto prefix = std::make_shared<std::string>(r.generatedPrefix);
      res.set_chunked_content_provider(r.contentType.c_str(), [total, prefix](size_t offset, httplib::DataSink &sink) {
        if (offset < prefix->size() && offset < total)
          return sink.write(prefix->data() + offset, std::min<uint64_t>(prefix->size(), total) - offset);
        size_t at = size_t(offset % kGeneratedPeriod);
        // Offsets count from the start of the body, so the pattern does not restart after a
        // prefix. After a 100-byte prefix the first write is 1 MiB; the next is 1 MiB less 100
        // bytes, as it stops at the end of the period.
        size_t n = std::min<uint64_t>({kGeneratedPeriod - at, kGeneratedSlice, total - offset});
        // Reached when offset equals total: with no length announced, the end has to be signalled.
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
      auto prefix = std::make_shared<std::string>(r.generatedPrefix);
      res.set_content_provider(size_t(total), r.contentType.c_str(),
        [total, prefix](size_t offset, size_t length, httplib::DataSink &sink) {
          // The offset may start inside the body when the client asked for a range, so length also
          // limits the write to what was asked for.
          if (offset < prefix->size())
            return sink.write(prefix->data() + offset, std::min<uint64_t>({length, prefix->size() - offset, total - offset}));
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
      res.set_content_provider(body->size(), r.contentType.c_str(),
        [body, chunk, delay](size_t offset, size_t length, httplib::DataSink &sink) {
          // The delay comes before each piece, the first included: 10 bytes in chunks of 4 go out
          // as 4, 4 and 2 after three delays.
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          size_t n = std::min(length, chunk);
          return sink.write(body->data() + offset, n);
        });
      return;
    }
    // An empty body with another status, such as a redirect, is sent without a content type.
    if (!r.body.empty() || r.status == 200)
      res.set_content(r.body, r.contentType.c_str());
  };
  // One pattern per method sends everything to the routes above. httplib passes HEAD to the GET
  // handlers with the method name unchanged, so it needs a HEAD or "*" route.
  impl->srv->Get(".*", handle);
  impl->srv->Post(".*", handle);
  impl->srv->Put(".*", handle);
  impl->srv->Delete(".*", handle);
  impl->srv->Options(".*", handle);
  impl->srv->set_keep_alive_max_count(100);
  impl->srv->new_task_queue = [] { return new GrowingPool; };
  // The library's default, port reuse, would let a second server share a live port.
  im->listenSock = -1;
  impl->srv->set_socket_options([im](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Stores only the first socket: the exchange succeeds just while the value is still -1.
    int none = -1;
    im->listenSock.compare_exchange_strong(none, sock);
  });
  // Under TLS the relay would see encrypted bytes and could not read any heads.
  if (wireOrder && !tls)
  {
    int inner = impl->srv->bind_to_any_port("127.0.0.1");
    impl->tap.reset(new WireTap);
    impl->srv->set_tcp_nodelay(true); // replies written in parts must not wait for the relay's acknowledgements
    // The parser takes a free port of its own; the requested one belongs to the relay, and that is
    // the port url() gives out.
    port_ = inner > 0 ? impl->tap->start(port, inner) : 0;
    if (port_ <= 0)
      impl->tap.reset();
  }
  else
    port_ = port ? (impl->srv->bind_to_port("127.0.0.1", port) ? port : 0) : impl->srv->bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    return port_ = 0;
  // The library listens with a backlog of 5: a burst of connections past it waits out SYN retries of
  // a second and more. A second listen() only widens the backlog.
  int fd = im->listenSock, accepting = 0;
  socklen_t len = sizeof(accepting);
  // Done only if the recorded socket is really listening.
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting)
    ::listen(fd, SOMAXCONN);
  impl->listenEnded = false;
  impl->thread = std::thread([im] {
    im->srv->listen_after_bind();
    // Releases the wait below when listening fails before the loop ever runs.
    im->listenEnded = true;
  });
  // A stop that comes before the accept loop runs would be lost: wait for the loop (or its end), however
  // long a loaded machine takes to start the thread.
  while (!impl->srv->is_running() && !impl->listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void Server::stop()
{
  // Each step does nothing if its part was not started, so one call serves both servers.
  impl->stopFolderServer();
  if (impl->thread.joinable())
  {
    impl->srv->stop();
    impl->thread.join();
  }
  // The tap goes last: until the library's thread has ended, the relays still carry replies being
  // written to their clients.
  if (impl->tap)
    impl->tap->stop();
}
} // namespace webstub
