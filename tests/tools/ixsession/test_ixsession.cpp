// The ixsession tool against the webstub tool serving HTTPS with its test PKI.
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixStr.h"
#include "tests/testUtil/childProcess.h"
#include "tests/testUtil/readFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Keeps the two streams apart, because tests check that a failure puts nothing on standard output.
struct ToolRun
{
  int status = -1;
  std::string out, err;
};

bool writeAll(const std::string &path, const std::string &text)
{
  return IxFs::saveFile(IxPath(path), IxBytes(text.begin(), text.end()));
}

// The digest goes on the first line of the get_ixp.php reply, ahead of the package URL.
// EVP_Digest() sets n to the digest's length, 16 for MD5, so only the filled part of the buffer is
// turned to hex.
std::string md5Of(const std::string &s)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return IxStr::toHex(d, n);
}

// A bencoded dictionary whose "ixp" entry holds version 1.2.3. It is 25 bytes long without the
// closing zero, the count PackageFile expects, and Check compares its version with the master's.
const char IXP[] = "d3:ixpd7:version5:1.2.3ee";

// One webstub process for the whole suite: certificates are slow to make.
class IxsessionTool : public ::testing::Test
{
protected:
  // The files must be written before the fork, since webstub is given the routes file at its
  // start. The suite goes on only after the PORT line, which tells where the server listens.
  static void SetUpTestSuite()
  {
    dir = IxFs::newTempPath().str();
    IxFs::createFolders(IxPath(dir));
    std::string mirror(IXP);
    ASSERT_TRUE(writeAll(dir + "/mirror.ixp", mirror));
    // Each path prefix plays a separate master: with --master BASE/none the tool asks below
    // /none/ixitem/. In the raw strings \n stays two characters, which JSON then reads as a line
    // break, so a get_ixp.php body is a digest line and a URL line. The /junk file is 4 GiB and
    // chunked, so no Content-Length tells its size beforehand; the /huge file is 1 GiB and starts
    // like a real package.
    std::string routes = R"([{"path":"/ixitem/get_version.php","body":"1.2.4"},
      {"path":"/ixitem/get_ixp.php","body":")" +
                         md5Of(mirror) + R"(\n{base}/mirror/g.ixp"},
      {"path":"/mirror/g.ixp","bodyFile":")" +
                         dir + R"(/mirror.ixp"},
      {"path":"/junk/ixitem/get_ixp.php","body":"0123456789abcdef0123456789abcdef\n{base}/junk/g.ixp"},
      {"path":"/junk/g.ixp","size":4294967296,"chunked":true},
      {"path":"/huge/ixitem/get_ixp.php","body":"0123456789abcdef0123456789abcdef\n{base}/huge/g.ixp"},
      {"path":"/huge/g.ixp","size":1073741824,"prefix":"d3:ixpd7:version5:1.2.3e4:data","contentType":"application/octet-stream"},
      {"path":"/same/ixitem/get_version.php","body":"1.2.3"},
      {"path":"/none/ixitem/get_version.php","body":"NOITEM"},
      {"path":"/none/ixitem/get_ixp.php","body":"NOITEM"},
      {"path":"/gone/ixitem/get_version.php","status":404,"body":"<html>Not Found</html>","contentType":"text/html"},
      {"path":"/loop/ixitem/get_version.php","status":302,"location":"/loop/ixitem/get_version.php"}])";
    ASSERT_TRUE(writeAll(dir + "/routes.json", routes));
    int out[2];
    ASSERT_EQ(0, pipe(out));
    server = fork();
    if (server == 0)
    {
      dup2(out[1], 1);
      close(out[0]);
      std::string bin = std::string(SK_BIN_DIR) + "/webstub";
      std::string r = dir + "/routes.json", pki = dir + "/pki", log = dir + "/requests.jsonl";
      execl(bin.c_str(), bin.c_str(), r.c_str(), "--pki", pki.c_str(), "--log", log.c_str(), (char *)nullptr);
      _exit(127);
    }
    // With the parent's copy of the write end open, the loop below would never see the end of the
    // pipe if webstub died before printing its line.
    close(out[1]);
    std::string line;
    char c;
    // Blocks until the first line break, or until the pipe ends because the server exited.
    while (read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    close(out[0]);
    // If the server could not start, the line is empty, find() gives npos and the suite fails
    // here.
    ASSERT_EQ(0u, line.find("PORT ")) << line;
    // "PORT " is five characters, so the port number starts at index 5.
    base = "https://127.0.0.1:" + line.substr(5);
  }
  static void TearDownTestSuite()
  {
    // server is -1 if setup stopped before the fork or the fork failed, and kill(-1, ...) would
    // signal every process the user may signal.
    if (server > 0)
    {
      kill(server, SIGTERM);
      // Waits for the end of the server before the folder with its log is removed.
      waitpid(server, nullptr, 0);
    }
    IxFs::removeTree(IxPath(dir), false);
  }

  // Runs the tool through a shell, so args is shell text and splits at blanks. Both output files
  // are overwritten by each run and read back at once. A run past 30 seconds is ended by timeout
  // with status 124, which no test expects. withServer adds the test CA and turns failback off.
  ToolRun run(const std::string &args, bool withServer = true)
  {
    std::string opts = withServer ? " --ca " + dir + "/pki/testca.crt --failback off" : "";
    std::string o = dir + "/out.txt", e = dir + "/err.txt";
    std::string cmd = "timeout 30 " + std::string(SK_BIN_DIR) + "/ixsession " + args + opts + " >" + o + " 2>" + e +
                      " </dev/null";
    ToolRun r;
    int st = system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = testutil::readFile(o);
    r.err = testutil::readFile(e);
    return r;
  }

  // Static because the suite's setup and teardown are static and all tests share one server and
  // folder; files one test leaves are visible to the next.
  static std::string dir, base;
  static pid_t server;
};
std::string IxsessionTool::dir, IxsessionTool::base;
pid_t IxsessionTool::server = -1;
} // namespace

TEST_F(IxsessionTool, Version)
{
  ToolRun r = run("version g --master " + base);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("OK 1.2.4\n", r.out);
  // This notice goes to standard error, so the result line on standard output stays exact.
  EXPECT_NE(std::string::npos, r.err.find("Overrided game version URL: " + base + "/ixitem/get_version.php"));

  r = run("version g --tag beta --master " + base);
  EXPECT_EQ(0, r.status);
  // The log gathers requests of the whole suite; this test alone asks with a tag, so a match must
  // come from the run just made.
  EXPECT_NE(std::string::npos, testutil::readFile(dir + "/requests.jsonl").find("get_version.php?proj=g&tag=beta"));

  r = run("version g --master " + base + "/none");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("ixsession: NOITEM (5)\n"));
}

TEST_F(IxsessionTool, PackageFile)
{
  std::string out = dir + "/got.ixp";
  ToolRun r = run("ixp g " + out + " --master " + base);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("OK 25 bytes\n", r.out);
  EXPECT_EQ(IXP, testutil::readFile(out));

  // A failed fetch leaves the old file as it was, and no temporary file beside it.
  ASSERT_TRUE(writeAll(out, "old"));
  r = run("ixp g " + out + " --master " + base + "/none");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("ixsession: NOITEM (5)"));
  EXPECT_EQ("old", testutil::readFile(out));
  IxStringSetNoCase files;
  // The pattern also matches names that add something to got.ixp, so a count of 1 means that just
  // the package itself is left.
  IxFs::listFiles(files, IxPath(dir), "got.ixp*", false);
  EXPECT_EQ(1u, files.size());
}

// A mirror's file that is junk from its first bytes, or larger than any package, is turned down as it
// comes, named, with the process never holding it: both bodies are far larger than the memory bound.
TEST_F(IxsessionTool, PackageThatIsNoPackageIsTurnedDownAsItComes)
{
  struct Case
  {
    const char *master, *file, *reason;
  };
  // The two cases fail at different checks. The /junk body does not begin as a dictionary; the
  // /huge body does, but its 1073741824 bytes are four times the limit of 268435456.
  const Case cases[] = {
    {"/junk", "/junk/g.ixp", "is not a package file (it does not begin as bencoded data of a dictionary)"},
    {"/huge", "/huge/g.ixp", "is not a package file (it declares more than 268435456 bytes, more than such a file can be)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.file);
    std::string out = dir + "/no.ixp", err = dir + "/no.err";
    // Started directly instead of through run(): there a shell and timeout stand in between, and
    // system() gives back no memory figures for the tool.
    std::vector<std::string> args = {std::string(SK_BIN_DIR) + "/ixsession", "ixp", "g", out, "--master", base + c.master, "--ca",
      dir + "/pki/testca.crt", "--failback", "off"};
    std::vector<char *> argv = testutil::argvOf(args);
    pid_t pid = fork();
    if (pid == 0)
    {
      // One descriptor on /dev/null, open for reading and writing, serves as both input and
      // output; standard error alone is kept for the check.
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), n = open("/dev/null", O_RDWR);
      dup2(n, 0);
      dup2(n, 1);
      dup2(e, 2);
      // A pending alarm survives execv(), so SIGALRM ends a stuck tool and WIFEXITED below is
      // false.
      alarm(120); // a run that never ends fails below
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    struct rusage ru
    {};
    // wait4() also returns the resource use of this one child, which waitpid() does not.
    ASSERT_EQ(pid, wait4(pid, &status, 0, &ru));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::string text = testutil::readFile(err);
    EXPECT_NE(std::string::npos, text.find("the last: " + base + c.file + " " + c.reason)) << text;
    EXPECT_FALSE(IxFs::exists(IxPath(out)));
    // Linux gives ru_maxrss in KiB, the peak over the process's life, so a body held even briefly
    // would count.
    EXPECT_LT(ru.ru_maxrss, testutil::BOUNDED_RSS_KIB);
  }
}

TEST_F(IxsessionTool, Check)
{
  // The file holds version 1.2.3. The plain master offers 1.2.4, hence newer, and /same offers
  // 1.2.3.
  std::string local = dir + "/g.ixp";
  ASSERT_TRUE(writeAll(local, IXP));
  ToolRun r = run("check " + local + " g --master " + base);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("OK newer\n", r.out);
  r = run("check " + local + " g --master " + base + "/same");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("OK same\n", r.out);
  r = run("check " + local + " g --master " + base + "/none");
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ixsession: NOITEM (5)")) << r.err;

  // The project is called missing because a local file must bear its project's name, as Usage
  // shows; otherwise the run would end at that rule and not at the absent file.
  r = run("check " + dir + "/missing.ixp missing --master " + base);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("missing.ixp")) << r.err;
}

// A local package that cannot be read or parsed is neither older nor newer than the master's: the check
// fails naming the file and why, though the master answers.
TEST_F(IxsessionTool, CheckOfAnUnusableLocalPackageFailsNamingIt)
{
  std::string folder = dir + "/bad";
  std::string local = folder + "/g.ixp";
  // sizeof counts the closing zero, so this is 26 / 2 = 13 characters: "d3:ixpd7:vers". The text
  // breaks off inside a string announced as 7 long.
  std::string half(IXP, sizeof(IXP) / 2);
  struct Case
  {
    const char *what;
    const char *bytes; // null: a folder
    // The rows get further one by one: nothing to read, a wrong first byte, a dictionary cut
    // short, then well-formed data that lacks the version.
    std::string reason;
  } cases[] = {
    {"empty", "", "is not a package file (it is empty)"},
    {"garbage", "garbage", "is not a package file (it does not begin as bencoded data of a dictionary)"},
    {"truncated", half.c_str(), "is not a package file (not bencoded data)"},
    {"no version", "d3:ixpd7:project1:gee", "is not a package file (no \"ixp\" version)"},
    {"a folder", nullptr, "cannot be read (it is a folder)"},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    // Clears what the case before left: in the last one g.ixp has to be a folder, and a file of
    // that name would be in the way.
    IxFs::removeTree(IxPath(folder), false);
    // For a null bytes the path of the package itself is created as a folder; otherwise just its
    // parent.
    IxFs::createFolders(IxPath(c.bytes ? folder : local));
    if (c.bytes)
    {
      ASSERT_TRUE(writeAll(local, c.bytes));
    }
    ToolRun r = run("check " + local + " g --master " + base);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ("", r.out);
    // The line break at the end of the pattern shows that nothing follows the reason.
    EXPECT_NE(std::string::npos, r.err.find("ixsession: " + local + " " + c.reason + "\n")) << r.err;
  }
  IxFs::removeTree(IxPath(folder), false);
}

TEST_F(IxsessionTool, TransportFailureNamesTheCode)
{
  // Without the test CA the server's certificate is not trusted: the code, the host and the reason.
  ToolRun r = run("version g --failback off --master " + base, false);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
    r.err.find("ixsession: BADCERT (25): the TLS certificate of 127.0.0.1 was refused: it is not signed by a trusted CA"))
    << r.err;

  // A failed reply names its status; a master that redirects to itself is cut off and named.
  r = run("version g --master " + base + "/gone");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
    r.err.find("ixsession: ERROR (65535): HTTP status 404 from " + base + "/gone/ixitem/get_version.php"))
    << r.err;
  r = run("version g --master " + base + "/loop");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("ixsession: ERROR (65535): redirect loop: ")) << r.err;
  // The count works on the suite's shared log because this test alone asks for /loop, and does so
  // once. Another run against that master elsewhere would raise it.
  std::string log = testutil::readFile(dir + "/requests.jsonl");
  size_t n = 0;
  for (size_t at = log.find("loop"); at != std::string::npos; at = log.find("loop", at + 1))
    n++;             // one target a line
  EXPECT_EQ(11u, n); // the request and ten redirects
}

TEST_F(IxsessionTool, Usage)
{
  // Status 2 is for a faulty command line; the last row is well formed and fails with 1 on a file
  // it cannot read.
  struct
  {
    const char *args;
    int status;
    const char *message;
  } cases[] = {
    {"", 2, "no command given"},
    {"fetch g", 2, "unknown command 'fetch'"},
    {"version", 2, "version: wrong number of arguments"},
    {"ixp g", 2, "ixp: wrong number of arguments"},
    {"version g --tag", 2, "option --tag needs a value"},
    {"version g --bogus 1", 2, "unknown option '--bogus'"},
    {"check local.ixp g", 2, "must be named g.ixp"},
    {"version g --ca /nonexistent/ca.crt", 1, "cannot read CA bundle /nonexistent/ca.crt"},
  };
  for (auto &c : cases)
  {
    // The server options must stay off: appended to "version g --tag", they would make --ca the
    // tag's value and the missing value would go unnoticed.
    ToolRun r = run(c.args, false);
    EXPECT_EQ(c.status, r.status) << c.args;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << ": " << r.err;
  }
  ToolRun h = run("--help", false);
  EXPECT_EQ(0, h.status);
  EXPECT_NE(std::string::npos, h.out.find("usage: ixsession version PROJECT"));
}
