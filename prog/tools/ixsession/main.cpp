// ixsession: asks the package master service for a project's version or package file,
// or checks a local package file against it, through one session call.
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionStatus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Turns the command line into one session call and prints its outcome. parseArgs sorts options
// from operands, main checks them and sets the session's options, then one of the run functions
// makes the call through waitFor on a worker thread. Results go to standard output; errors and the
// waiting counter go to standard error. Usage errors and an unusable local package end the run
// before a session exists. The session is released last, because fail still asks it for the error
// text.
static const char usageText[] = "usage: ixsession version PROJECT [OPTIONS]\n"
                                "       ixsession ixp PROJECT OUT.ixp [OPTIONS]\n"
                                "       ixsession check LOCAL.ixp PROJECT [OPTIONS]\n"
                                "\n"
                                "  version  prints \"OK <version>\": the project's version at the package master\n"
                                "  ixp      fetches the project's package file into OUT.ixp (kept as it was on failure)\n"
                                "  check    compares LOCAL.ixp (named PROJECT.ixp) with the master's version:\n"
                                "           prints \"OK newer\" when they differ, \"OK same\" when they are equal;\n"
                                "           a LOCAL.ixp that cannot be read or holds no package version fails\n"
                                "\n"
                                "options:\n"
                                "  --tag T              the project's tag\n"
                                "  --master URL         package master base URL (its /ixitem/get_version.php and\n"
                                "                       /ixitem/get_ixp.php)\n"
                                "  --failback HOST:PORT fail-back host of the package master; 'off' for none. Version\n"
                                "                       calls go to https://HOST:PORT; a package fetch puts HOST:PORT in\n"
                                "                       place of the master URL's host and port (HOST alone keeps the\n"
                                "                       master URL's port)\n"
                                "  --ca FILE            CA bundle that verifies the servers (default: the system's\n"
                                "                       CA bundle)\n"
                                "  --help               this text\n"
                                "\n"
                                "The library log goes to standard error. Exit status: 0 done, 1 failed\n"
                                "(\"ixsession: NAME (code)\", then \": \" and what failed in transfer: the HTTP status,\n"
                                "a redirect loop, a refused certificate with its host and reason), 2 bad usage.\n";

// Prints the synopsis only: the usage text up to its first blank line, the + 1 keeping the newline
// that ends the last synopsis line. Without a blank line, npos + 1 wraps to 0 and no synopsis is
// printed. The returned 2 is the exit status, so callers can pass it straight on.
static int usageError(const std::string &message)
{
  std::string text = usageText;
  fprintf(stderr, "ixsession: %s\n%s(ixsession --help tells more)\n", message.c_str(),
    text.substr(0, text.find("\n\n") + 1).c_str());
  return 2;
}

static void logToStderr(const char *text) { fputs(text, stderr); }

// The word of the status tables for a code, else the name of a code the session makes.
static std::string statusName(IxStatus code)
{
  // The first table is searched first, so its word wins for a code that both tables hold.
  for (auto &w : IxSessionStatus::jsonWords)
    if (w.value == code)
      return w.word;
  for (auto &w : IxSessionStatus::plainWords)
    if (w.value == code)
      return w.word;
  switch (code)
  {
    case IXS_BUSY: return "BUSY";
    case IXS_NOTLOGGEDIN: return "NOTLOGGEDIN";
    case IXS_BRUTEFORCE: return "BRUTEFORCE";
    case IXS_TIMEOUT: return "TIMEOUT";
    case IXS_NORESOLVE: return "NORESOLVE";
    case IXS_BADCERT: return "BADCERT";
    case IXS_BADCABUNDLE: return "BADCABUNDLE";
    case IXS_TLSERROR: return "TLSERROR";
  }
  return "UNKNOWN";
}

// Runs one waiting call on a worker thread, so that a terminal sees it is still running.
static IxStatus waitFor(std::function<IxStatus()> call)
{
  // The worker writes to these locals by reference, so the function must not return before the
  // join; code is read only after it.
  IxEvent done;
  IxStatus code = IXS_ERROR;
  std::thread worker([&] {
    code = call();
    done.set();
  });
  bool tty = isatty(2);
  int seconds = 0;
  // Each wait that times out adds one to the counter, so two timeouts show 1 s and then 2 s, while
  // a quick call shows nothing.
  while (!done.wait(1000))
    if (tty)
      fprintf(stderr, "\rixsession: waiting %d s", ++seconds);
  // Erases the counter line so that the result or error starts on a clean one; there is nothing to
  // erase when no wait timed out.
  if (tty && seconds)
    fprintf(stderr, "\r\033[K");
  worker.join();
  return code;
}

struct Options
{
  // An empty string means the option was not given, since parseArgs refuses empty values. args
  // holds the command first, then its operands.
  std::string tag, master, failback, ca;
  std::vector<std::string> args;
};

// HOST, HOST:PORT or [IPV6][:PORT]: a name or address without blanks, a port from 1 to 65535.
static bool isHostPort(const std::string &v)
{
  std::string host = v, port;
  if (v[0] == '[')
  {
    // "[::1]:443" has close at 4, which gives host "::1" and port "443". "[]" is refused, and so
    // is anything but a colon after the bracket.
    size_t close = v.find(']');
    if (close == std::string::npos || close == 1 || (close + 1 < v.size() && v[close + 1] != ':'))
      return false;
    host = v.substr(1, close - 1);
    port = close + 1 < v.size() ? v.substr(close + 2) : "";
    // A colon must be followed by a port: "[::1]:" fails here.
    if (close + 1 < v.size() && port.empty())
      return false;
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return false;
  }
  else
  {
    // Splitting at the first colon also refuses an IPv6 address without brackets: "fe80::1" leaves
    // the port ":1", which fails the digit test below.
    size_t colon = v.find(':');
    if (colon != std::string::npos)
    {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
      if (port.empty())
        return false;
    }
    if (host.empty() ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") != std::string::npos)
      return false;
  }
  if (port.empty())
    return true;
  // At most five digits keeps the number below 100000, so atoi cannot overflow; the range test
  // then refuses values such as 0 and 70000.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int n = atoi(port.c_str());
  return n >= 1 && n <= 65535;
}

// Returns false when the program should end at once, with exitCode 0 after the help text or 2
// after a usage error; on true exitCode is untouched. Options and operands may be mixed, and a
// lone "-" counts as an operand.
static bool parseArgs(int argc, char **argv, Options &o, int &exitCode)
{
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    if (a == "--help" || a == "-h")
    {
      fputs(usageText, stdout);
      exitCode = 0;
      return false;
    }
    // Points at the field the option fills, so the value is handled in one place; a repeated
    // option overwrites the earlier value.
    std::string *value = a == "--tag"        ? &o.tag
                         : a == "--master"   ? &o.master
                         : a == "--failback" ? &o.failback
                         : a == "--ca"       ? &o.ca
                                             : nullptr;
    if (value)
    {
      // The next argument is taken as the value even when it starts with a dash: "--tag --help"
      // sets the tag to "--help".
      if (i + 1 >= argc || !*argv[i + 1])
      {
        exitCode = usageError("option " + a + " needs a value");
        return false;
      }
      *value = argv[++i];
    }
    else if (a.size() > 1 && a[0] == '-')
    {
      exitCode = usageError("unknown option '" + a + "'");
      return false;
    }
    else
      o.args.push_back(a);
  }
  if (!o.failback.empty() && o.failback != "off" && !isHostPort(o.failback))
  {
    exitCode = usageError("bad --failback value '" + o.failback + "' (HOST, HOST:PORT, [IPV6]:PORT or off)");
    return false;
  }
  if (!o.master.empty() && o.master.compare(0, 7, "http://") != 0 && o.master.compare(0, 8, "https://") != 0)
  {
    exitCode = usageError("bad --master value '" + o.master + "' (an http:// or https:// URL)");
    return false;
  }
  return true;
}

// Why the local package file at PATH gives no version to compare, as a phrase after its name; empty when
// it does. A file that cannot be read or parsed is no package that is older or newer than another.
static std::string unusablePackage(const std::string &path)
{
  IxBytes bytes;
  std::string why;
  bool unreadable = false;
  // The unreadable flag separates a file that could not be read from one that was read but is no
  // package.
  if (!IxBencode::readDictFile(path, IxBencode::PACKAGE_MAX_BYTES, bytes, why, unreadable))
    return (unreadable ? "cannot be read (" : "is not a package file (") + why + ")";
  IxBencode parsed;
  if (!parsed.parse(bytes))
    return "is not a package file (" + (parsed.fault.empty() ? std::string("not bencoded data") : parsed.fault) + ")";
  // An empty version is refused too, as it would leave nothing to compare.
  if (parsed.root.get("ixp").get("version").asString().empty())
    return "is not a package file (no \"ixp\" version)";
  return std::string();
}

// The code's name, and the sentence of a transfer failure (an HTTP status, a refused certificate).
static int fail(IxSession *s, IxStatus code)
{
  // Must run before the session is released. The colon is printed only when the session has a text
  // to add.
  std::string text;
  s->getLastErrorText(text);
  fprintf(stderr, "ixsession: %s (%u)%s%s\n", statusName(code).c_str(), code, text.empty() ? "" : ": ", text.c_str());
  return 1;
}

static int runVersion(IxSession *s, const Options &o)
{
  IIxvane2String *v = nullptr;
  IxStatus code = waitFor([&] { return s->getVersion(o.args[1].c_str(), o.tag.c_str(), &v); });
  if (code != IXS_OK)
    return fail(s, code);
  // The length is passed along, so printing does not rely on a terminating zero.
  printf("OK %.*s\n", int(v->getLength()), v->getText());
  v->release();
  return 0;
}

static int runIxp(IxSession *s, const Options &o)
{
  const std::string &out = o.args[2];
  IIxvane2Binary *b = nullptr;
  const char *project = o.args[1].c_str();
  IxStatus code = waitFor([&] { return o.tag.empty() ? s->getIxp(project, &b) : s->getIxp(project, o.tag.c_str(), &b); });
  if (code != IXS_OK)
    return fail(s, code);
  // Kept in a variable because the final message needs it after the binary is released.
  uint32_t size = b->getSize();
  // Written beside the target and renamed, so a failure leaves the old file as it was.
  std::string tmp = out + ".part" + std::to_string(getpid());
  // The process id in the name keeps two runs with the same target from writing into one temporary
  // file.
  FILE *f = fopen(tmp.c_str(), "wb");
  bool ok = f && fwrite(b->getData(), 1, size, f) == size;
  // Saved at once, since later calls may change errno.
  int err = errno;
  // Closing writes out buffered data, so a full disk may show only here. The file is closed even
  // after a failed write, but then the earlier error is the one kept.
  if (f && fclose(f) != 0 && ok)
  {
    ok = false;
    err = errno;
  }
  b->release();
  // The temporary file is in the target's own folder, so the rename stays on one file system and
  // replaces the old file in one step.
  if (ok && rename(tmp.c_str(), out.c_str()) != 0)
  {
    ok = false;
    err = errno;
  }
  if (!ok)
  {
    unlink(tmp.c_str());
    fprintf(stderr, "ixsession: cannot write %s: %s\n", out.c_str(), strerror(err));
    return 1;
  }
  printf("OK %u bytes\n", size);
  return 0;
}

static int runCheck(IxSession *s, const Options &o)
{
  const std::string &local = o.args[1], &project = o.args[2];
  // checkVersion takes a folder and a project, not a file path, which is why main insists on the
  // name PROJECT.ixp. An empty folder part becomes the working folder.
  std::string folder = IxPath::folder(local).str();
  if (folder.empty())
    folder = ".";
  bool newer = false;
  IxStatus code = waitFor([&] {
    return o.tag.empty() ? s->checkVersion(folder.c_str(), project.c_str(), &newer)
                         : s->checkVersion(folder.c_str(), project.c_str(), o.tag.c_str(), &newer);
  });
  if (code != IXS_OK)
    return fail(s, code);
  printf("OK %s\n", newer ? "newer" : "same");
  return 0;
}

// Why PATH cannot be read as a file, or null; a folder or a FIFO (which would hold the reader) is refused.
static const char *notARegularFile(const std::string &path)
{
  // stat does not open the file, so a FIFO cannot block here, and it follows links, so a link to a
  // regular file passes.
  struct stat st;
  if (access(path.c_str(), R_OK) != 0 || stat(path.c_str(), &st) != 0)
    return strerror(errno);
  if (S_ISDIR(st.st_mode))
    return "it is a folder";
  return S_ISREG(st.st_mode) ? nullptr : "it is no regular file";
}

int main(int argc, char **argv)
{
  Options o;
  int exitCode = 0;
  if (!parseArgs(argc, argv, o, exitCode))
    return exitCode;
  if (o.args.empty())
    return usageError("no command given");
  const std::string &cmd = o.args[0];
  // The count includes the command itself; 0 marks an unknown command.
  size_t want = cmd == "version" ? 2 : (cmd == "ixp" || cmd == "check") ? 3 : 0;
  if (!want)
    return usageError("unknown command '" + cmd + "'");
  if (o.args.size() != want)
    return usageError(cmd + ": wrong number of arguments");
  for (size_t i = 1; i < want; i++)
    if (o.args[i].empty())
      return usageError(cmd + ": empty argument");
  if (cmd == "check")
  {
    const std::string &local = o.args[1], &project = o.args[2];
    if (IxPath::fileName(local).str() != project + ".ixp")
      return usageError("the local package file must be named " + project + ".ixp: " + local);
    // A bad local file thus fails with its own reason and status 1, before any request is made.
    std::string why = unusablePackage(local);
    if (!why.empty())
    {
      fprintf(stderr, "ixsession: %s %s\n", local.c_str(), why.c_str());
      return 1;
    }
  }
  if (const char *why = o.ca.empty() ? nullptr : notARegularFile(o.ca))
  {
    fprintf(stderr, "ixsession: cannot read CA bundle %s: %s\n", o.ca.c_str(), why);
    return 1;
  }

  // The log is set up before the session is created, so messages from its creation reach standard
  // error too.
  IxLog::primaryNewline = true;
  IxLog::setPrimarySink(logToStderr);
  IxSession *s = static_cast<IxSession *>(IxSession::create(nullptr));
  if (!o.master.empty())
  {
    std::string version = o.master + "/ixitem/get_version.php", ixp = o.master + "/ixitem/get_ixp.php";
    s->setOptionString(9, version.c_str());
    s->setOptionString(10, ixp.c_str());
  }
  // Without --failback neither option is touched and the session keeps its own setting.
  if (o.failback == "off")
    s->setOptionInt(18, 0);
  else if (!o.failback.empty())
    s->setOptionString(19, o.failback.c_str());
  if (!o.ca.empty())
  {
    // One pair laid out flat, so the count passed is 2 strings.
    const char *pair[] = {"*", o.ca.c_str()};
    s->setOptionList(14, pair, 2);
  }
  int rc = cmd == "version" ? runVersion(s, o) : cmd == "ixp" ? runIxp(s, o) : runCheck(s, o);
  s->release();
  return rc;
}
