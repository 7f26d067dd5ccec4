/*
 * Tests the webstub server from two sides: as a command-line tool in a process of its own, and as
 * a webstub::Server inside the test. runTool() collects the status and output of runs that end by
 * themselves, while LiveTool keeps one running so that it can be sent signals between requests.
 * Requests go over plain loopback sockets through rawExchange() and talk(), because the tests need
 * control of the exact bytes, the header order and how requests share a connection. Routes or a
 * folder are set before start(), which returns the port to connect to, or 0 when it cannot listen.
 */
#include "tools/webstub/webStub.h"
#include "tests/testUtil/waitUntil.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <csignal>
#include <poll.h>
#include <thread>
#include <mutex>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The -1 stays when the tool cannot be started, and a run ended by a signal gives it too.
struct ToolRun
{
  int status = -1;
  std::string output; // stdout and stderr together
};

// Runs the tool with a time limit, so a tool that wrongly starts serving cannot hang the test.
ToolRun runTool(const std::string &args)
{
  ToolRun r;
  // After 20 seconds timeout ends the tool with status 124, which differs from the 0, 1 and 2 the
  // tests look for.
  std::string cmd = "timeout 20 " + std::string(SK_BIN_DIR) + "/webstub " + args + " 2>&1 </dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return r;
  char buf[4096];
  size_t n;
  // Reads until the tool closes its output, and only then collects the status, so a long message
  // is neither cut nor blocked.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class WebstubTool : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir = std::filesystem::temp_directory_path() / ("webstub-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // A valid routes file, so that in the option tests the option is the one thing wrong.
    routes = write("routes.json", R"([{"path":"/x","body":"hi"}])");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Replaces a file of the same name. The temporary stream closes at the end of its statement, so
  // the text is written out before the path is returned and a tool can read it at once.
  std::string write(const std::string &name, const std::string &text)
  {
    std::string path = (dir / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir;
  std::string routes;
};
} // namespace

TEST_F(WebstubTool, BadUsageExitsTwoNamingTheFault)
{
  // 70000 lies above 65535, the highest port, and '' reaches the tool as an empty argument because
  // the shell strips the quotes.
  struct Case
  {
    std::string args, message;
  } cases[] = {
    {"--port 70000", "bad port '70000'"},
    {"--port abc", "bad port 'abc'"},
    {"--port -1", "bad port '-1'"},
    {"--port 80x", "bad port '80x'"},
    {"--port ''", "bad port ''"},
    {"--frobnicate", "unknown option '--frobnicate'"},
    {"--port", "option --port needs a value"},
    {"--cert c.pem", "--cert and --key go together"},
    {"--pki d --cert c.pem --key k.pem", "--pki replaces --cert and --key"},
    {"--log", "option --log needs a value"},
    {"extra.json", "unexpected argument 'extra.json'"},
  };
  for (auto &c : cases)
  {
    // The routes file comes first, which leaves "--port" and "--log" as the last word, truly
    // without a value.
    ToolRun r = runTool("'" + routes + "' " + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.output.find("webstub: " + c.message), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find("usage: webstub"), std::string::npos) << c.args;
  }
  // Not a row of the table, since every row there is given the routes file.
  ToolRun none = runTool("");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("no routes file"), std::string::npos) << none.output;
}

TEST_F(WebstubTool, HelpPrintsUsage)
{
  ToolRun r = runTool("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.rfind("usage: webstub", 0), 0u) << r.output;
}

TEST_F(WebstubTool, BadFilesFailNamingTheFile)
{
  std::string garbage = write("garbage.pem", "not a certificate\n");
  std::string notArray = write("object.json", R"({"path":"/x"})");
  std::string noPath = write("nopath.json", R"([{"path":"/x"},{"body":"b"}])");
  std::string missing = (dir / "missing.pem").string();
  // Here the command line is right and a file is wrong, so the status is 1 and not 2. In the
  // second row both files are unusable and the missing certificate is the one named. Routes are
  // counted from 1: in nopath.json the first is good and the second lacks its path.
  struct Case
  {
    std::string args, message;
  } cases[] = {
    {"'" + routes + "' --cert '" + garbage + "' --key '" + garbage + "'", "bad certificate " + garbage},
    {"'" + routes + "' --cert '" + missing + "' --key '" + garbage + "'", "cannot open " + missing},
    {"'" + notArray + "'", "cannot read routes from " + notArray},
    {"'" + noPath + "'", noPath + ": route 2 is not an object with a \"path\" text"},
  };
  for (auto &c : cases)
  {
    ToolRun r = runTool(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.output.find("webstub: " + c.message), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(WebstubTool, KeyOfAnotherCertificateIsReported)
{
  webstub::Pki pki;
  ASSERT_TRUE(webstub::makeTestPki((dir / "pki").string(), pki));
  // An empty text means that the certificate and the key fit together.
  EXPECT_EQ(webstub::certificateError(pki.serverCert, pki.serverKey), "");
  EXPECT_NE(webstub::certificateError(pki.serverCert, pki.strangerKey).find("does not belong"), std::string::npos);
  std::string garbage = write("garbage.key", "not a key\n");
  // Tests just the start of the message, up to the colon, and leaves open the reason that follows.
  EXPECT_EQ(webstub::certificateError(pki.serverCert, garbage).rfind("bad private key " + garbage + ": ", 0), 0u);
  // The same mismatch through the tool: it must refuse to start and name both files.
  ToolRun r = runTool("'" + routes + "' --cert '" + pki.serverCert + "' --key '" + pki.strangerKey + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("private key " + pki.strangerKey + " does not belong to certificate " + pki.serverCert),
    std::string::npos)
    << r.output;
}

TEST_F(WebstubTool, LivePortIsNotShared)
{
  // Lives to the end of the test and so holds the port during both attempts, one from this process
  // and one from another.
  webstub::Server first;
  first.route("GET", "/x", webstub::Reply::text("first"));
  int port = first.start();
  ASSERT_NE(port, 0);
  webstub::Server second;
  EXPECT_EQ(second.start(port), 0);
  ToolRun r = runTool("'" + routes + "' --port " + std::to_string(port));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("webstub: cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.output;
}

namespace
{
// Sends each text on one connection after the reply to the one before ended with its word.
std::string rawExchange(int port, const std::vector<std::pair<std::string, std::string>> &steps)
{
  // Returns everything received, or an empty text if the connection failed. A short send ends the
  // exchange early.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  std::string got;
  // Each step ends on its word: the time-out only bounds a hung server, generous for a sanitized one on a
  // loaded machine.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (connect(fd, (sockaddr *)&a, sizeof(a)) == 0)
    for (auto &step : steps)
    {
      if (send(fd, step.first.data(), step.first.size(), 0) != ssize_t(step.first.size()))
        break;
      char buf[4096];
      // Searches all that has come so far, so a word split over two reads is found. For the same
      // reason a step's word must not occur in an earlier reply, or the step would end without
      // waiting for its own.
      while (got.find(step.second) == std::string::npos)
      {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
          break;
        got.append(buf, size_t(n));
      }
    }
  close(fd);
  return got;
}
} // namespace

TEST(WebstubServer, WireOrderOfHeadersOverOneConnection)
{
  webstub::Server srv;
  // Without sorting, Zeta stays before alpha and Mid before Aaa; the names are chosen so that an
  // ordered record would differ from the expected lists.
  srv.keepWireOrder();
  srv.route("*", "/a", webstub::Reply::text("early"));
  srv.route("*", "/b", webstub::Reply::text("late"));
  int port = srv.start();
  ASSERT_GT(port, 0);
  // The first request leaves the connection open for the second. Its five body bytes must be
  // consumed exactly, or "hello" would run into the next request line. The blanks around the 2 of
  // alpha must not be recorded.
  std::string got = rawExchange(port,
    {{"POST /a HTTP/1.1\r\nHost: h\r\nZeta: 1\r\nalpha:  2 \r\nContent-Length: 5\r\n\r\nhello", "early"},
      {"GET /b HTTP/1.1\r\nHost: h\r\nMid: x\r\nAaa: y\r\nConnection: close\r\n\r\n", "late"}});
  EXPECT_NE(got.find("late"), std::string::npos) << got;
  srv.stop();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  webstub::HeaderList first = {{"Host", "h"}, {"Zeta", "1"}, {"alpha", "2"}, {"Content-Length", "5"}};
  webstub::HeaderList second = {{"Host", "h"}, {"Mid", "x"}, {"Aaa", "y"}, {"Connection", "close"}};
  EXPECT_EQ(reqs[0].headers, first);
  EXPECT_EQ(reqs[0].body, "hello");
  EXPECT_EQ(reqs[1].headers, second);
}

// Each connection gets a thread of its own when it comes: one is answered however many others wait in
// their handlers (a fixed pool of workers would leave it unserved until one of them ended).
TEST(WebstubServer, AConnectionIsAnsweredWhileManyOthersAreHeld)
{
  auto opened = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = opened->get_future().share();
  webstub::Server srv;
  // The handler holds its own copy of the shared future, so any number of threads can wait for the
  // one promise.
  srv.route("GET", "/hold", [gate](const webstub::Recorded &) {
    gate.wait(); // opened on every way through the test
    return webstub::Reply::text("held");
  });
  srv.route("GET", "/x", webstub::Reply::text("answered"));
  int port = srv.start();
  ASSERT_GT(port, 0);
  const size_t held = 100;
  std::vector<int> holds;
  for (size_t i = 0; i < held; i++)
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // The replies to these are never read; the sockets merely keep their handlers occupied.
    const std::string req = "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof(a)), 0);
    EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    holds.push_back(fd);
  }
  // The gate is still closed, so reaching 100 shows that requests are recorded before their
  // handlers return, and that all the held connections have been taken up.
  EXPECT_TRUE(testutil::waitUntil([&] { return srv.requests().size() == held; }, 120000)) << srv.requests().size();
  std::string got = rawExchange(port, {{"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "answered"}});
  EXPECT_NE(got.find("answered"), std::string::npos) << got;
  // Must come before stop(), so that no handler is still waiting at shutdown. Once the first
  // request is held, the checks are EXPECT and not ASSERT, since an early return would skip this
  // line.
  opened->set_value();
  for (int fd : holds)
    close(fd);
  srv.stop();
}

TEST_F(WebstubTool, HeaderRoutesMustBePairsOfTexts)
{
  // The inner list has a name but no value.
  std::string bad = write("bad.json", R"([{"path":"/x","headers":[["A"]]}])");
  ToolRun r = runTool("'" + bad + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("route 1: \"headers\" is not a list of [name, value] texts"), std::string::npos) << r.output;
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Sends RAW on one connection and reads until the server closes it or a minute passes in quiet.
std::string talk(int port, const std::string &raw)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connect or a short send gives an empty text, which the callers' checks then report.
  if (connect(fd, (sockaddr *)&a, sizeof(a)) == 0 && send(fd, raw.data(), raw.size(), 0) == ssize_t(raw.size()))
  {
    // Every request here ends with the connection closed: the time-out only bounds a hung server, and a
    // sanitized server on a loaded machine can take seconds over its first answer.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[65536];
    ssize_t n;
    // recv() returns 0 when the server closes and -1 on the time-out. The last request in RAW
    // therefore needs "Connection: close", or the call sits out the full minute.
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
      out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

// An empty range leaves the header out altogether. Passing false for close keeps the connection
// open, as needed for all but the last of several requests sent together.
std::string request(const std::string &path, const std::string &range, bool close = true)
{
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (range.empty() ? "" : "Range: " + range + "\r\n") +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}
} // namespace

TEST(WebstubFolder, RangesMissingFilesAndPipelinedRequests)
{
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("webstub_folder_" + std::to_string(getpid()));
  fs::create_directories(dir + "/www/p/v");
  // Each digit equals its offset, so a body shows which bytes were sent.
  std::ofstream(dir + "/www/p/v/f.bin") << "0123456789";
  // Lies outside the served folder; a dotted path and a link inside the folder both point to it,
  // and neither may reach it.
  std::ofstream(dir + "/secret.txt") << "outside";
  fs::create_symlink(dir + "/secret.txt", dir + "/www/p/link.txt");
  webstub::Server srv;
  std::vector<std::string> served;
  std::mutex m;
  srv.serveFolder(dir + "/www");
  // Called from the server's threads, hence the lock. An entry holds the path, the first offset
  // and the number of bytes: the range 2-4 gives "2 3".
  srv.onServed([&](const std::string &path, uint64_t from, uint64_t n, bool cut) {
    std::lock_guard<std::mutex> l(m);
    served.push_back(path + " " + std::to_string(from) + " " + std::to_string(n) + (cut ? " cut" : ""));
  });
  int port = srv.start();
  ASSERT_GT(port, 0);

  struct Case
  {
    std::string path, range, status, head, body;
  };
  // Ranges include both ends, so 2-4 is three bytes. An end past the file is cut to it, 8-99
  // giving 8-9, and -3 means the last three, 7-9. Offset 10 is already past the end and gives 416.
  // The %2e stands for a dot. An empty head matches any reply.
  const Case cases[] = {
    {"/p/v/f.bin", "", "200", "Content-Length: 10", "0123456789"},
    {"/p/v/f.bin", "bytes=2-4", "206", "Content-Range: bytes 2-4/10", "234"},
    {"/p/v/f.bin", "bytes=7-", "206", "Content-Range: bytes 7-9/10", "789"},
    {"/p/v/f.bin", "bytes=8-99", "206", "Content-Range: bytes 8-9/10", "89"},
    {"/p/v/f.bin", "bytes=-3", "206", "Content-Range: bytes 7-9/10", "789"},
    {"/p/v/f.bin", "bytes=10-12", "416", "Content-Range: bytes */10", ""},
    {"/p/v/f%2ebin", "", "200", "Content-Length: 10", "0123456789"},
    {"/p/v/none.bin", "", "404", "", "not found"},
    {"/p/../../secret.txt", "", "404", "", "not found"},
    {"/p/link.txt", "", "404", "", "not found"},
  };
  for (const Case &c : cases)
  {
    std::string r = talk(port, request(c.path, c.range));
    // "HTTP/1.1 " is nine characters and the status three, hence 12.
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.path << " " << c.range;
    EXPECT_NE(r.find(c.head), std::string::npos) << c.path << " " << c.range << "\n" << r;
    size_t body = r.find("\r\n\r\n");
    // The "?" marks a reply without the blank line after its headers, which would otherwise look
    // like the empty body the 416 row expects.
    EXPECT_EQ(body == std::string::npos ? "?" : r.substr(body + 4), c.body) << c.path << " " << c.range;
  }
  // Three requests sent at once on one kept-alive connection get three answers in order.
  std::string r = talk(port,
    request("/p/v/f.bin", "bytes=0-1", false) + request("/p/v/none", "", false) + request("/p/v/f.bin", "bytes=9-9", true));
  // Each of the three replies has a text of its own, so their positions show the order in which
  // they came.
  size_t a = r.find("Content-Range: bytes 0-1/10"), b = r.find("404 Not Found"), c = r.find("Content-Range: bytes 9-9/10");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << r;
  // The table gives the first six numbers: the whole file, four ranges and the file under its
  // escaped name. The last two are the pipelined ranges. That makes 34; the bodies of the 404 and
  // 416 replies do not count.
  EXPECT_EQ(srv.bytesServed(), 10u + 3 + 3 + 2 + 3 + 10 + 2 + 1);
  EXPECT_EQ(srv.connectionsAccepted(), std::size(cases) + 1); // one per talk()
  srv.stop();
  std::lock_guard<std::mutex> l(m);
  ASSERT_FALSE(served.empty());
  // The second row of the table: three bytes from offset 2, and not cut short.
  EXPECT_EQ(served[1], "/p/v/f.bin 2 3");
  fs::remove_all(dir);
}

TEST(WebstubFolder, RateCapsAllConnections)
{
  namespace fs = std::filesystem;
  std::string dir = fs::temp_directory_path() / ("webstub_rate_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir + "/big.bin") << std::string(300000, 'x');
  webstub::Server srv;
  // The second argument is the limit in bytes per second, shared by all connections.
  srv.serveFolder(dir, 1000000);
  int port = srv.start();
  ASSERT_GT(port, 0);
  auto start = std::chrono::steady_clock::now();
  std::thread other([&] { talk(port, request("/big.bin", "")); });
  std::string r = talk(port, request("/big.bin", ""));
  // Joined before the clock is read, so the time covers both transfers.
  other.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(r.find("Content-Length: 300000"), std::string::npos);
  // A limit per connection would let both finish in about 0.3 s and fail here; the shared one
  // needs about 0.6 s, and 0.5 leaves some slack.
  EXPECT_GE(s, 0.5); // 600000 bytes at 1 MB/s in all
  srv.stop();
  fs::remove_all(dir);
}

namespace
{
// The tool started with ARGS, its standard output and error read line by line.
struct LiveTool
{
  // If the pipe cannot be made, pid and out stay -1 and the destructor has nothing to end or
  // close.
  explicit LiveTool(const std::vector<std::string> &args)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    pid = fork();
    if (pid == 0)
    {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      std::vector<std::string> all = {std::string(SK_BIN_DIR) + "/webstub"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char *> argv;
      // The pointers lead into the strings of all, which must not change between here and execv().
      for (std::string &a : all)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // Leaves the tool with the one write end, so that read() reports the end of the output when
    // the tool exits.
    close(fds[1]);
    out = fds[0];
  }
  ~LiveTool()
  {
    // A pid of -1 must not get to kill(), where it means every process that may be signalled.
    if (pid > 0)
    {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      close(out);
  }
  // Reads until a line holds TEXT (at most 10 s); the line, or "" at the end or time-out.
  std::string lineWith(const std::string &text)
  {
    // One deadline for the whole call: a tool that keeps printing other lines cannot extend it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
      size_t nl;
      // Takes whole lines only; an unfinished one waits in buf for more. Lines before the match
      // are dropped, while those after it stay for the next call, so tests must ask for lines in
      // the order they are printed.
      while ((nl = buf.find('\n')) != std::string::npos)
      {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line.find(text) != std::string::npos)
          return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      // poll() waits for the time that is left, so the read() after it does not block past the
      // deadline.
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0)
        return std::string();
      char b[4096];
      ssize_t n = read(out, b, sizeof(b));
      if (n <= 0)
        return std::string();
      buf.append(b, size_t(n));
    }
  }
  pid_t pid = -1;
  int out = -1;
  std::string buf;
};

// The "?" for a reply without a header end makes a failed exchange differ from an empty body.
std::string bodyOf(const std::string &reply)
{
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "?" : reply.substr(at + 4);
}
} // namespace

TEST_F(WebstubTool, HangupReadsTheRoutesAgainAndKeepsThemWhenTheFileIsBad)
{
  std::string body = write("body.txt", "1.0.0");
  // Overwrites the fixture's routes file in place, since the tool reads the same path again on
  // SIGHUP.
  write("routes.json", R"([{"path":"/v","bodyFile":")" + body + R"("},{"path":"/x","body":"hi"}])");
  LiveTool tool({routes});
  std::string line = tool.lineWith("PORT ");
  ASSERT_FALSE(line.empty());
  int port = std::stoi(line.substr(5));
  EXPECT_EQ(bodyOf(talk(port, request("/v", ""))), "1.0.0");

  // The broken headers make the whole file unusable, so the earlier /v has to go on answering.
  write("routes.json", R"([{"path":"/v","headers":[["A"]]}])");
  kill(tool.pid, SIGHUP);
  // The signal is handled at some later moment; waiting for the line ensures that the reload has
  // been tried before the next request.
  EXPECT_NE(tool.lineWith("routes kept"), "");
  EXPECT_EQ(bodyOf(talk(port, request("/v", ""))), "1.0.0");

  // Changes the body as well as the routes, so that the answer tells the new state from the old.
  write("body.txt", "1.0.1");
  write("routes.json", R"([{"path":"/v","bodyFile":")" + body + R"("}])");
  kill(tool.pid, SIGHUP);
  EXPECT_NE(tool.lineWith("RELOADED"), "");
  EXPECT_EQ(bodyOf(talk(port, request("/v", ""))), "1.0.1");
  EXPECT_EQ(bodyOf(talk(port, request("/x", ""))), "hi"); // not in the new file: kept

  kill(tool.pid, SIGTERM);
  int status = -1;
  waitpid(tool.pid, &status, 0);
  // The process has been waited for and its number may be given to another, so the destructor must
  // not signal it.
  tool.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
