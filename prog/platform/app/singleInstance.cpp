// One instance per bundle: flock on "<folder>/launcher-<hash>.lock", requests over "<folder>/launcher-<hash>.sock".
// A request is text lines: the command, "pid N", then "arg TEXT" per argument (backslash and line breaks
// escaped); the instance answers "ok" once it has read it, before the main thread has served it.
#include "platform/app/singleInstance.h"

#include "platform/app/platformApp.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platapp
{
namespace
{
constexpr int CLAIM_WINDOW_MS = 1500; // how long a later start tries to reach a starting instance
constexpr int RETRY_STEP_MS = 50;
constexpr int ANSWER_WAIT_MS = 1000;
constexpr int READ_WAIT_MS = 1000;
constexpr size_t REQUEST_LIMIT = 1 << 20;

// -1 means this process is not the instance. releaseInstance swaps the value out, so of several
// calls only the first one cleans up.
std::atomic<int> lockFd{-1};
// listenLoop closes the read end; releaseInstance writes to the write end and closes it.
int wakePipe[2] = {-1, -1};
// Filled by claimInstance and kept for the process's life, because releaseInstance runs from
// atexit and takes no arguments.
char lockPathBuf[PATH_MAX];
char sockPathBuf[sizeof(sockaddr_un::sun_path)];

// Guards both handler and waiting, so a request is either queued before a handler is set or sees
// that handler.
std::mutex handlerLock;
std::function<void(const InstanceRequest &)> handler;
std::vector<InstanceRequest> waiting;

// Both starts derive the file names from this value, so it must come out the same in every process
// and build; changing a constant would keep two builds from finding each other.
uint64_t fnv1a(const std::string &s)
{
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s)
  {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A folder only this user can enter: ours, no link, nothing for group or others.
bool privateFolder(const std::string &path, bool create, std::string &error)
{
  // An existing folder is fine here; the checks below decide whether it may be used.
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
  {
    error = "Couldn't create folder " + path + ", error " + std::to_string(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a link, so a link to a folder fails S_ISDIR.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
  {
    error = path + " is not a folder";
    return false;
  }
  // Mode 0700 passes; 0750 leaves 050 under the mask and is refused.
  if (st.st_uid != getuid() || (st.st_mode & 077) != 0)
  {
    error = path + " is open to other users";
    return false;
  }
  return true;
}

// Keeps an argument on one request line: a line break becomes a backslash and "n", and a backslash
// is doubled so that unescape can tell the two apart.
std::string escape(const std::string &s)
{
  std::string r;
  for (char c : s)
    r += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return r;
}

// Goes left to right and consumes pairs, so a doubled backslash followed by "n" gives back a
// backslash and "n", not a line break. A lone backslash at the end is kept.
std::string unescape(const std::string &s)
{
  std::string r;
  for (size_t i = 0; i < s.size(); i++)
  {
    if (s[i] != '\\' || i + 1 == s.size())
    {
      r += s[i];
      continue;
    }
    char n = s[++i];
    r += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return r;
}

// The first line is the command whatever it holds; later lines with an unknown prefix are skipped.
// False when the text or its first line is empty.
bool parseRequest(const std::string &text, InstanceRequest &req)
{
  size_t at = 0;
  bool first = true;
  while (at < text.size())
  {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (first)
    {
      req.command = line;
      first = false;
    }
    else if (line.compare(0, 4, "pid ") == 0)
      req.pid = atoi(line.c_str() + 4);
    else if (line.compare(0, 4, "arg ") == 0)
      req.args.push_back(unescape(line.substr(4)));
  }
  return !req.command.empty();
}

// Calls a copy of the handler after the lock is released, so a handler may itself call
// setInstanceHandler without deadlock.
void deliver(const InstanceRequest &req)
{
  std::function<void(const InstanceRequest &)> h;
  {
    std::lock_guard<std::mutex> l(handlerLock);
    if (!handler)
    {
      waiting.push_back(req);
      return;
    }
    h = handler;
  }
  h(req);
}

// Waits up to MS for FD to be readable; false on time-out or error.
bool waitReadable(int fd, int ms)
{
  pollfd p{fd, POLLIN, 0};
  int r;
  do
    r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  // A hang-up also counts as readable; the read that follows then reports the end.
  return r > 0;
}

// Runs on the listening thread, one client at a time; listenLoop closes the socket. Returning
// without "ok" makes the sender try again until its deadline.
void serveClient(int c)
{
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid())
    return;
  std::string text;
  char buf[4096];
  // The sender's shutdown ends the loop through a read of 0. The limit is tested before a read, so
  // the text can pass it by up to 4095 bytes.
  while (text.size() < REQUEST_LIMIT && waitReadable(c, READ_WAIT_MS))
  {
    ssize_t n = read(c, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, size_t(n));
  }
  InstanceRequest req;
  if (!parseRequest(text, req))
    return;
  // Queued before the answer: a start that was told "ok" has its request in line for the main thread.
  Application::shared().performOnMainThread([req] { deliver(req); });
  (void)!write(c, "ok\n", 3);
}

void listenLoop(int fd, int wake)
{
  for (;;)
  {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR)
      continue;
    // Checked before the listening socket, so a release wins over a client that is waiting.
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP)))
      break;
    if (!(p[0].revents & POLLIN))
      continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    serveClient(c);
    close(c);
  }
  close(fd);
  close(wake);
}

// Called with the lock held. The old socket file has to go first, because bind fails on a path
// that exists.
bool startListening(std::string &error)
{
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", sockPathBuf);
  unlink(sockPathBuf); // a killed instance's
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The chain stops at the first failure, so errno below belongs to the call that failed.
  if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || listen(fd, 8) != 0 || pipe2(wakePipe, O_CLOEXEC) != 0)
  {
    error = std::string("Couldn't listen on ") + sockPathBuf + ", error " + std::to_string(errno);
    if (fd >= 0)
      close(fd);
    return false;
  }
  chmod(sockPathBuf, 0600);
  std::thread(listenLoop, fd, wakePipe[0]).detach();
  return true;
}

// The holder locks the file before it writes its pid, so an empty file is read again, ten times 10
// ms apart; 0 when no pid turns up.
int readPid(int fd)
{
  char buf[32];
  for (int i = 0; i < 10; i++)
  {
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n > 0)
    {
      buf[n] = 0;
      if (int pid = atoi(buf); pid > 0)
        return pid;
    }
    usleep(10000);
  }
  return 0;
}

// Sends the request; true once the instance answered that it has it.
bool sendRequest(const std::vector<std::string> &args)
{
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", sockPathBuf);
  bool ok = false;
  if (connect(fd, (sockaddr *)&a, sizeof(a)) == 0)
  {
    std::string text = "activate\npid " + std::to_string(getpid()) + "\n";
    for (const std::string &arg : args)
      text += "arg " + escape(arg) + "\n";
    size_t sent = 0;
    while (sent < text.size())
    {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // this process.
      ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      sent += size_t(n);
    }
    // Marks the end of the request. Without it serveClient would wait out READ_WAIT_MS before
    // answering, as long as this side waits for the answer.
    shutdown(fd, SHUT_WR);
    char buf[8] = {};
    ok = sent == text.size() && waitReadable(fd, ANSWER_WAIT_MS) && read(fd, buf, sizeof(buf) - 1) >= 2 &&
         strncmp(buf, "ok", 2) == 0;
  }
  close(fd);
  return ok;
}
} // namespace

std::string instanceLockPath(const std::string &bundle, std::string *error)
{
  char resolved[PATH_MAX];
  // Resolved so that two spellings of one bundle path give the same name; a path that can't be
  // resolved is used as given.
  std::string key = realpath(bundle.c_str(), resolved) ? std::string(resolved) : bundle;
  char name[64];
  snprintf(name, sizeof(name), "launcher-%016llx", (unsigned long long)fnv1a(key));
  std::string err;
  std::string candidates[2];
  const char *xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/')
    candidates[0] = xdg;
  const char *tmp = getenv("TMPDIR");
  std::string uid = std::to_string(getuid());
  std::string tmpFolder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/skarnhold-launcher-" + uid;
  for (const std::string &folder : {candidates[0], tmpFolder, "/tmp/skarnhold-launcher-" + uid})
  {
    if (folder.empty())
      continue;
    // The socket's path must fit its address.
    if (folder.size() + 1 + strlen(name) + 5 >= sizeof(sockaddr_un::sun_path))
    {
      // The name has 25 characters and the suffix 5, so with a sun_path of 108 bytes a folder of
      // 76 still fits with its final zero and one of 77 ends up here.
      err = folder + " is too long a path for a socket";
      continue;
    }
    // The XDG folder is used only if it already exists; the others are created when missing.
    if (privateFolder(folder, folder != candidates[0], err))
      return folder + "/" + name + ".lock";
  }
  if (error)
    *error = err;
  return std::string();
}

// Whoever gets the lock is the instance. Anyone else sends its arguments to the holder and repeats
// both steps until one works or the window ends, so a start can still become the instance if the
// holder quits meanwhile.
InstanceClaim claimInstance(const std::string &bundle, const std::vector<std::string> &args)
{
  InstanceClaim claim;
  const char *several = getenv(ALLOW_SEVERAL_ENV);
  if (several && *several && strcmp(several, "0") != 0)
  {
    claim.error = std::string("several instances are allowed (") + ALLOW_SEVERAL_ENV + ")";
    return claim;
  }
  if (lockFd >= 0)
  {
    // Already the instance: a second lock of our own would only refuse us and hand over to ourselves.
    claim.result = InstanceClaim::FIRST;
    claim.lockFile = lockPathBuf;
    return claim;
  }
  claim.lockFile = instanceLockPath(bundle, &claim.error);
  if (claim.lockFile.empty())
    return claim;
  snprintf(lockPathBuf, sizeof(lockPathBuf), "%s", claim.lockFile.c_str());
  // Drops the 5 characters of ".lock".
  std::string sock = claim.lockFile.substr(0, claim.lockFile.size() - 5) + ".sock";
  snprintf(sockPathBuf, sizeof(sockPathBuf), "%s", sock.c_str());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLAIM_WINDOW_MS);
  for (;;)
  {
    // Not opened with O_TRUNC, since that would wipe the holder's pid before the lock is tried.
    int fd = open(lockPathBuf, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
      claim.error = std::string("Couldn't open ") + lockPathBuf + ", error " + std::to_string(errno);
      return claim;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
    {
      // An instance that gave the bundle up removed the file it had locked: lock the one at the path.
      struct stat held, now;
      if (fstat(fd, &held) != 0 || stat(lockPathBuf, &now) != 0 || held.st_ino != now.st_ino || held.st_dev != now.st_dev)
      {
        close(fd);
        continue;
      }
      std::string pid = std::to_string(getpid()) + "\n";
      // A failed write is only reported; the lock alone decides who is the instance.
      if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        claim.error = std::string("Couldn't write ") + lockPathBuf + ", error " + std::to_string(errno);
      // The descriptor stays open from here on, because closing it would drop the lock.
      lockFd = fd;
      std::string err;
      if (!startListening(err))
        claim.error = err;
      atexit(releaseInstance);
      claim.result = InstanceClaim::FIRST;
      return claim;
    }
    // Saved before close can change it.
    int err = errno;
    if (err != EWOULDBLOCK)
    {
      close(fd);
      claim.error = std::string("Couldn't lock ") + lockPathBuf + ", error " + std::to_string(err);
      return claim;
    }
    claim.holderPid = readPid(fd);
    close(fd);
    if (sendRequest(args))
    {
      claim.result = InstanceClaim::HANDED_OVER;
      return claim;
    }
    // Tested after an attempt, so at least one request is tried. A holder that has the lock but
    // isn't listening yet is reached on a later round.
    if (std::chrono::steady_clock::now() >= deadline)
    {
      claim.result = InstanceClaim::NO_ANSWER;
      claim.error = std::string("it does not answer on ") + sockPathBuf;
      return claim;
    }
    usleep(RETRY_STEP_MS * 1000);
  }
}

// Requests that came early are taken out under the lock but delivered outside it, as deliver takes
// the same lock. An empty handler leaves them queued.
void setInstanceHandler(std::function<void(const InstanceRequest &)> h)
{
  std::vector<InstanceRequest> early;
  {
    std::lock_guard<std::mutex> l(handlerLock);
    handler = std::move(h);
    if (!handler)
      return;
    early.swap(waiting);
  }
  for (const InstanceRequest &r : early)
    deliver(r);
}

void releaseInstance()
{
  int fd = lockFd.exchange(-1);
  if (fd < 0)
    return;
  // Removed while the lock is still held; after the unlock this path could already be the next
  // instance's socket.
  unlink(sockPathBuf);
  unlink(lockPathBuf); // still held: a later start that opened this file sees it gone and retries
  close(fd);
  if (wakePipe[1] >= 0)
  {
    (void)!write(wakePipe[1], "x", 1);
    close(wakePipe[1]);
    wakePipe[1] = -1;
  }
}
} // namespace platapp
