// ixd: runs one downloader action on a project folder and prints every notification as a line.
// It stands in for the launcher: it opens the project, starts the action, and shuts it down the
// host's way (cancel and reset, poll until idle, release).
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixParser.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/ixdDownloader.h"
#include "ixvane/downloader/ixdFolderLock.h"
#include "ixvane/downloader/ixdLoader.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include "ixvane/downloader/ixdTlsProbe.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Runs one action from the command line to its end and turns what it reported into an exit status.
// Options are parsed and checked first, then the package may be replaced, the loader and project
// are made, and the action is started. Printer receives the project's notifications, prints them
// under one lock and sets atomic flags, which the loop in waitForEnd reads together with the flags
// of the signal handlers. The CA file must be set before a session exists, and the Printer must
// outlive the project, since shutDown still delivers notifications to it.
constexpr int POLL_STEP_MS = 20;
constexpr int IDLE_POLL_STEP_MS = 250;
// A stop ends the process within this, whatever the engine does: past it ixd ends without waiting.
constexpr int STOP_DEADLINE_MS = 4500;
// The longest --give-up waits for a no-source notice being made: the bound of its questions to the
// seeds and a second for the rest of it.
constexpr int NOTICE_WAIT_MS = IXD_CERTIFICATE_PROBE_MS + 1000;

const char *USAGE = "usage: ixd [--poll] [options] ACTION NAME FOLDER\n"
                    "  ACTION      check, download, update, seed, uninstall, purify or compare\n"
                    "  NAME        project name (the package file is FOLDER/NAME.ixp)\n"
                    "  --poll      the main thread replays notifications every 20 ms\n"
                    "  --keep PATH purify: keep this path (repeatable); without --mask the whole folder is purified\n"
                    "  --mask M    purify: remove unlisted files matching M; other actions: a cleanup mask (repeatable)\n"
                    "  --ignore M  purify: never remove what matches M; other actions: a cleanup ignore mask (repeatable)\n"
                    "  --pack P           enable content pack P (repeatable)\n"
                    "  --all-packs        enable every pack the package defines\n"
                    "  --requests DIR     pack request (.rq2) and version (.ver) files are in DIR\n"
                    "  --time-mode N      file time check mode: 0 check, 1 ignore, 2 force\n"
                    "  --changed-only     work only on files changed since the previous package\n"
                    "  --new-ixp FILE     first put FILE in place of FOLDER/NAME.ixp, keeping the current one as NAME_old.ixp;\n"
                    "                     a FILE that is no package changes nothing, the same package again is kept as it is\n"
                    "  --registry DIR     folder of the shared installations registry (default: the user's)\n"
                    "  --local            no DHT, no local discovery, no UPnP or NAT-PMP\n"
                    "  --ports A-B        listen port range (default 27032-27042)\n"
                    "  --no-utp           TCP only\n"
                    "  --limit-down BPS   download limit in bytes per second\n"
                    "  --silent-limit BPS download limit in silent mode; SIGUSR1 turns silent mode on, SIGUSR2 off\n"
                    "  --peer HOST:PORT   a peer every download connects to (repeatable)\n"
                    "  --balancer-speeds MIN:GOOD  the web-seed balancer's minimal and desired speeds in bytes per second,\n"
                    "                     as the launcher's content configuration gives them (default: none, no balancing)\n"
                    "  --seed-url URL     an HTTP web seed base; the project and version are appended (repeatable)\n"
                    "  --tracker URL      a BitTorrent tracker every download announces to (repeatable)\n"
                    "  --ca-file FILE     CA bundle (PEM) that verifies https web seeds, in place of OpenSSL's default\n"
                    "                     file (the one SSL_CERT_FILE names, else the system's bundle)\n"
                    "  --mapped-storage   memory-mapped disk I/O instead of pread/pwrite\n"
                    "  --no-source-after S  after S seconds without a usable source (default 60) \"error 8\" is printed; the\n"
                    "                     download goes on and takes up a source that comes back\n"
                    "  --give-up S        download, update: exit 1 after S seconds without a usable source, with an error\n"
                    "                     line (default: never)\n"
                    "Once the BitTorrent session listens, \"listen PORT\" is printed. While a torrent transfers, once a second:\n"
                    "  net PERCENT BYTES_LEFT PEERS WEB_SEEDS P2P_BPS HTTP_BPS PAYLOAD_RECEIVED PAYLOAD_SENT\n"
                    "  --help      show this text\n"
                    "The line that ends the run (\"done ...\", a check's or compare's report, the give-up's error) is the\n"
                    "last one: what the action says as it stops is not printed.\n"
                    "Exit status: 0 the action reported and no error came (error 8 alone is no failure when the download\n"
                    "then finishes), 1 an error, broken files, no report or --give-up, 2 a usage error.\n";

// The handlers do nothing but store into these atomics; the waiting loop acts on them, because
// printing or calling the loader is not allowed inside a signal handler.
std::atomic<bool> interrupted{false};
std::atomic<int> silentRequest{-1}; // 1 on, 0 off, -1 nothing asked

void onSignal(int) { interrupted = true; }
void onSilentSignal(int sig) { silentRequest = sig == SIGUSR1 ? 1 : 0; }

void logToStderr(const char *text) { fputs(text, stderr); }

// Prints notifications in one of two forms: a line for each, or on a terminal a single status line
// redrawn in place. Fields used from several threads are atomic or guarded by outLock, as closed,
// lastError and lastErrorCode are. Flags that waitForEnd watches are set after the matching line
// is printed, since the loop may close the output as soon as it sees them.
class Printer : public IIxvane2DownloaderProjectCB
{
public:
  Printer(bool polling, bool terminal, std::string action) : polling(polling), terminal(terminal), action(std::move(action)) {}

  void onStatus(int32_t n, int32_t o) override
  {
    // Stored before line is called, because the terminal form prints the state from this field and
    // not from the message.
    state = n;
    line("status %d %d", n, o);
  }
  void onProgress(float p) override
  {
    percent = p;
    line("progress %.1f", p);
  }
  void onNetStatus(const IxdNetStatus *s) override
  {
    if (!s)
      return;
    p2pSpeed = s->p2pSpeed;
    httpSpeed = s->httpSpeed;
    // progress is a fraction here, so 0.425 becomes 42.5, while the value onProgress gets is
    // stored as a percentage already.
    percent = s->progress * 100;
    // The lock ends with this block, before line is called: emit takes outLock again, and one
    // thread cannot lock a std::mutex twice. Only the text of a network error is cleared; other
    // errors stay on the terminal line.
    if (s->p2pSpeed + s->httpSpeed > 0)
    {
      // Bytes come again: the terminal line no longer shows the no-source notice.
      std::lock_guard<std::mutex> l(outLock);
      if (lastErrorCode == IXV2_ERROR_NETWORK)
        lastError.clear();
    }
    line("net %.1f %lld %d %d %lld %lld %lld %lld", s->progress * 100, (long long)s->bytesLeft, s->peers, s->httpSeeds,
      (long long)s->p2pSpeed, (long long)s->httpSpeed, (long long)s->downloaded, (long long)s->uploaded);
  }
  void onPackComplete(const char *pack) override { line("pack %s", pack ? pack : ""); }
  void onTerminated() override { line("terminated"); }
  void onBrokenFiles(IIxvane2Strings *f) override
  {
    // Set before report(), so that whoever sees reported also sees the failure.
    failed = true;
    list("broken", f);
    report();
  }
  void onCheckDone() override { done("check"); }
  void onDownloadDone() override { done("download"); }
  void onUninstallDone() override { done("uninstall"); }
  void onPurifyDone() override { done("purify"); }
  void onError(Ixvane2Error code) override
  {
    // No source for a while: the download goes on and may still finish.
    if (code != IXV2_ERROR_NETWORK)
      failed = true;
    // project is null until main has it from openProject, so an error told during the opening has
    // no text. Only the first line of the text is kept, so that one error stays one output line.
    std::string text = project ? project->getLastErrorText() : "";
    size_t nl = text.find('\n');
    if (nl != std::string::npos)
      text.erase(nl);
    {
      // A block of its own, so that outLock is free again when line takes it.
      std::lock_guard<std::mutex> l(outLock);
      lastError = text;
      lastErrorCode = code;
    }
    line("error %d %s", int(code), text.c_str());
  }
  void onTorrentPause(bool p) override { line("pause %d", p ? 1 : 0); }
  void onFilesToDownload(IIxvane2Strings *f) override { list("to-download", f); }
  void onFilesToDownload(uint64_t missing, uint64_t total) override
  {
    line("files-to-download %llu %llu", (unsigned long long)missing, (unsigned long long)total);
  }
  void onCompareDone(IIxvane2Strings *f) override
  {
    if (f)
      list("compare", f);
    else
      line("compare none");
    report();
  }
  IIxvane2String *unpackSection(const char *target, const char *, uint32_t kind) override
  {
    line("unpack %u %s", kind, target ? target : "");
    return nullptr;
  }
  bool wantsPolling() override { return polling; }
  void listening(int port) { line("listen %d", port); }
  // An error of ixd's own, told like the project's; LAST: it ends the run, nothing is printed after it.
  void ownError(Ixvane2Error code, const std::string &text, bool last)
  {
    {
      std::lock_guard<std::mutex> l(outLock);
      lastError = text;
      lastErrorCode = code;
    }
    if (last)
      lastLine("error %d %s", int(code), text.c_str());
    else
      line("error %d %s", int(code), text.c_str());
  }
  // The end is decided: nothing more is printed (the action's notices while it stops included).
  void close()
  {
    std::lock_guard<std::mutex> l(outLock);
    closed = true;
  }

  // The status line is redrawn without a line break; this one puts the shell's prompt on a fresh
  // line. It ignores closed, as it runs after the end was decided.
  void finishTerminal()
  {
    std::lock_guard<std::mutex> l(outLock);
    if (terminal)
      fputs("\n", stdout);
  }

  IxdProject *project = nullptr;
  std::atomic<bool> reported{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> downloadDone{false};
  std::atomic<int32_t> state{0};

private:
  void done(const char *what)
  {
    // Printed before the flags are set: waitForEnd closes the output once it sees them, and a line
    // coming later would be dropped.
    if (endsRun(what))
      lastLine("done %s", what);
    else
      line("done %s", what);
    if (!strcmp(what, "download"))
      downloadDone = true;
    report();
  }
  void report() { reported = true; }

  // Whether the report WHAT ("download", "check", "broken"...) ends ixd's wait for the action.
  bool endsRun(const char *what) const
  {
    // A seed runs on until it is stopped or falls idle, so no report ends it. For download and
    // update only "download" does: a "done check" on the way is an ordinary line. For the other
    // actions the first report is the end.
    if (action == "seed")
      return false;
    return action == "download" || action == "update" ? !strcmp(what, "download") : true;
  }

  void list(const char *head, IIxvane2Strings *f)
  {
    // A null list counts as empty, giving for example "broken 0".
    uint32_t n = f ? f->getCount() : 0;
    // Head, count and entries are joined into one text and printed by one call, so that lines of
    // other threads cannot come between the entries.
    std::string text = std::string(head) + " " + std::to_string(n);
    for (uint32_t i = 0; i < n; i++)
      text += std::string("\n  ") + f->getItem(i);
    if ((!strcmp(head, "broken") || !strcmp(head, "compare")) && endsRun(head))
      lastLine("%s", text.c_str());
    else
      line("%s", text.c_str());
  }

  // The format attribute counts the hidden this as argument 1, so fmt is 2 and the values start at
  // 3.
  void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list ap;
    va_start(ap, fmt);
    emit(false, fmt, ap);
    va_end(ap);
  }
  // A line that decides the end of the run: nothing is printed after it.
  void lastLine(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    va_list ap;
    va_start(ap, fmt);
    emit(true, fmt, ap);
    va_end(ap);
  }
  // The 0 in the attribute says that the values come as a va_list, so the compiler checks the
  // format string alone.
  void emit(bool last, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)))
  {
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    // Formatting is done before the lock is taken; the test of closed, its change and the print
    // happen under it, so no thread can print after a last line.
    std::lock_guard<std::mutex> l(outLock);
    if (closed)
      return;
    // Set before the text goes out but under the same lock, so this line itself is still printed.
    closed = last;
    if (terminal)
    {
      static const char *const names[] = {"idle", "checking", "preparing", "copying", "downloading", "done", "seeding"};
      int s = state;
      // The terminal form leaves buf aside and draws from the stored fields. "\r" goes back to the
      // start of the line and "\033[K" clears it, so a shorter text leaves no remains of a longer
      // one. A state outside 0 to 6 shows as "?".
      printf("\r\033[K%s %5.1f%%  p2p %lld B/s  http %lld B/s%s%s", s >= 0 && s <= 6 ? names[s] : "?", percent.load(),
        (long long)p2pSpeed, (long long)httpSpeed, lastError.empty() ? "" : "  error: ", lastError.c_str());
    }
    else
      printf("%s\n", buf);
    // Into a pipe stdout is buffered in blocks; without the flush a reading program would see the
    // lines late.
    fflush(stdout);
  }

  bool polling;
  bool terminal;
  std::string action;
  std::mutex outLock;
  bool closed = false; // the end is decided; outLock
  std::atomic<float> percent{0};
  std::atomic<int64_t> p2pSpeed{0}, httpSpeed{0};
  std::string lastError; // shown on the terminal line; outLock
  int lastErrorCode = -1;
};

int usage(const char *why)
{
  if (why)
    fprintf(stderr, "ixd: %s\n", why);
  fputs(USAGE, stderr);
  return 2;
}

// The pointers borrow from the strings in v, so v must outlive the result and stay unchanged while
// it is in use.
std::vector<const char *> cstrs(const std::vector<std::string> &v)
{
  std::vector<const char *> out;
  for (auto &s : v)
    out.push_back(s.c_str());
  return out;
}

// The longest time an option may name.
constexpr long YEAR_S = 86400L * 365;

// In the numbers -1 means "not given", as 0 is a real value for the limits, the speeds and the
// time mode. action, name and folder index positional unchecked and may be called only after
// parseArguments has found exactly three of them.
struct Options
{
  bool poll = false, local = false, noUtp = false;
  std::string registry;
  long portFirst = -1, portLast = -1, limitDown = -1, silentLimit = -1;
  std::vector<std::pair<std::string, int>> peers;
  std::vector<std::string> keep, masks, ignore, packs, positional;
  bool allPacks = false, changedOnly = false;
  long timeMode = -1, noSourceAfter = -1, giveUp = -1;
  long balancerMin = -1, balancerGood = -1;
  std::string requests, newIxp, caFile;
  std::vector<std::string> seedUrls, trackers;
  bool mappedStorage = false;

  const std::string &action() const { return positional[0]; }
  const std::string &name() const { return positional[1]; }
  const std::string &folder() const { return positional[2]; }
};

// A whole decimal number from LO to HI.
bool parseNumber(const std::string &v, long lo, long hi, long &out)
{
  // strtol stops at the first character that is no digit, so "5x" leaves end at "x" and is
  // refused. out is written even when the answer is false; the callers then stop with a usage
  // error.
  char *end = nullptr;
  out = strtol(v.c_str(), &end, 10);
  return !v.empty() && !*end && out >= lo && out <= hi;
}

// Hands back the address of the member instead of setting it; parseArguments does the setting.
bool isFlag(const std::string &a, Options &o, bool *&flag)
{
  const std::pair<const char *, bool *> flags[] = {{"--poll", &o.poll}, {"--local", &o.local}, {"--all-packs", &o.allPacks},
    {"--changed-only", &o.changedOnly}, {"--no-utp", &o.noUtp}, {"--mapped-storage", &o.mappedStorage}};
  for (auto &[name, member] : flags)
    if (a == name)
    {
      flag = member;
      return true;
    }
  return false;
}

// Each name listed here needs its branch in setValue, because what setValue does not recognise is
// treated as --peer.
bool takesValue(const std::string &a)
{
  static const char *const valued[] = {"--keep", "--mask", "--ignore", "--ca-file", "--pack", "--requests", "--time-mode",
    "--new-ixp", "--seed-url", "--tracker", "--no-source-after", "--give-up", "--registry", "--ports", "--limit-down",
    "--silent-limit", "--peer", "--balancer-speeds"};
  for (const char *name : valued)
    if (a == name)
      return true;
  return false;
}

// Option A with its value V into O; the usage error, or empty.
std::string setValue(Options &o, const std::string &a, const std::string &v)
{
  // An empty value is refused here for these options only. --registry and the masks accept one,
  // and the numeric options are refused by their own parsing.
  if (v.empty() && (a == "--ca-file" || a == "--pack" || a == "--requests" || a == "--time-mode" || a == "--new-ixp"))
    return "option " + a + " needs a value";
  if (a == "--keep" || a == "--mask" || a == "--ignore")
    (a == "--keep" ? o.keep : a == "--mask" ? o.masks : o.ignore).push_back(v);
  else if (a == "--ca-file")
    o.caFile = v;
  else if (a == "--pack")
    o.packs.push_back(v);
  else if (a == "--requests")
    o.requests = v;
  else if (a == "--new-ixp")
    o.newIxp = v;
  else if (a == "--time-mode")
  {
    if (!parseNumber(v, 0, 2, o.timeMode))
      return "bad mode " + v + " for --time-mode (0 check, 1 ignore, 2 force)";
  }
  else if (a == "--seed-url")
  {
    // compare looks at no more characters than the string has, so a value shorter than the prefix
    // is merely unequal.
    if (v.compare(0, 7, "http://") != 0 && v.compare(0, 8, "https://") != 0)
      return "bad web seed " + v + " for --seed-url (http:// or https://)";
    o.seedUrls.push_back(v);
  }
  else if (a == "--tracker")
  {
    if (v.compare(0, 7, "http://") != 0 && v.compare(0, 8, "https://") != 0 && v.compare(0, 6, "udp://") != 0)
      return "bad tracker " + v + " for --tracker (http://, https:// or udp://)";
    o.trackers.push_back(v);
  }
  else if (a == "--no-source-after" || a == "--give-up")
  {
    if (!parseNumber(v, 1, YEAR_S, a == "--give-up" ? o.giveUp : o.noSourceAfter))
      return "bad number of seconds " + v + " for " + a;
  }
  else if (a == "--registry")
    o.registry = v;
  else if (a == "--ports")
  {
    char *end = nullptr;
    o.portFirst = strtol(v.c_str(), &end, 10);
    // A single port stands for a range of one: "27032" gives 27032 to 27032. After a "-" the
    // second strtol moves end on, so the test of *end below covers trailing characters in both
    // forms.
    o.portLast = *end == '-' ? strtol(end + 1, &end, 10) : o.portFirst;
    if (*end || o.portFirst < 1 || o.portLast < o.portFirst || o.portLast > 65535)
      return "bad port range " + v + " for --ports";
  }
  else if (a == "--balancer-speeds")
  {
    // With "1000:5000" the part before the colon becomes the minimum 1000 and the rest the desired
    // speed 5000; a second colon makes the latter fail to parse.
    size_t colon = v.find(':');
    if (colon == std::string::npos || !parseNumber(v.substr(0, colon), 0, INT32_MAX, o.balancerMin) ||
        !parseNumber(v.substr(colon + 1), 0, INT32_MAX, o.balancerGood))
      return "bad speeds " + v + " for --balancer-speeds (MIN:GOOD in bytes per second)";
  }
  else if (a == "--limit-down" || a == "--silent-limit")
  {
    if (!parseNumber(v, 0, INT32_MAX, a == "--limit-down" ? o.limitDown : o.silentLimit))
      return "bad byte rate " + v + " for " + a;
  }
  else
  {
    // The last colon splits off the port, so a host may contain colons itself: "::1:6881" is host
    // "::1" and port 6881. Without a colon end stays null, and the test below refuses the value.
    size_t colon = v.rfind(':');
    char *end = nullptr;
    long port = colon == std::string::npos ? 0 : strtol(v.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon == 0 || !end || *end || port < 1 || port > 65535)
      return "bad peer " + v + " for --peer (HOST:PORT)";
    o.peers.emplace_back(v.substr(0, colon), int(port));
  }
  return "";
}

// The command line into O: -1 to go on, else the exit status (--help, a usage error).
int parseArguments(int argc, char **argv, Options &o)
{
  // Words are judged from left to right, so --help wins only over errors that stand after it.
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    bool *flag = nullptr;
    if (a == "--help" || a == "-h")
    {
      fputs(USAGE, stdout);
      return 0;
    }
    if (isFlag(a, o, flag))
      *flag = true;
    else if (takesValue(a))
    {
      if (i + 1 >= argc)
        return usage(("option " + a + " needs a value").c_str());
      // The next word is the value even if it begins with a dash.
      std::string why = setValue(o, a, argv[++i]);
      if (!why.empty())
        return usage(why.c_str());
    }
    else if (a.size() > 1 && a[0] == '-')
      return usage(("unknown option " + a).c_str());
    else
      o.positional.push_back(a);
  }
  // The accessors of Options rely on this count, so it is checked before the action, name and
  // folder are read. A lone "-" counts as positional, since only longer words with a dash are
  // taken for options.
  if (o.positional.size() != 3)
    return usage("expected ACTION NAME FOLDER");
  static const char *const actions[] = {"check", "download", "update", "seed", "uninstall", "purify", "compare"};
  bool known = false;
  for (const char *k : actions)
    known |= o.action() == k;
  if (!known)
    return usage(("unknown action " + o.action()).c_str());
  if (o.name().empty() || o.folder().empty())
    return usage("NAME and FOLDER must not be empty");
  return -1;
}

bool useCaFile(const std::string &caFile)
{
  if (caFile.empty())
    return true;
  // The engine verifies with OpenSSL's default paths, which read this before any session exists.
  if (access(caFile.c_str(), R_OK) != 0)
  {
    fprintf(stderr, "ixd: cannot read CA bundle %s: %s\n", caFile.c_str(), strerror(errno));
    return false;
  }
  // a folder reads as no CA at all, a FIFO would hold the TLS set-up
  struct stat st = {};
  // A second look after the access test, which a folder or a FIFO would pass.
  if (stat(caFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
  {
    fprintf(stderr, "ixd: cannot read CA bundle %s: %s\n", caFile.c_str(),
      S_ISDIR(st.st_mode) ? "it is a folder" : "it is no regular file");
    return false;
  }
  // The 1 replaces a value already in the environment, so the option wins over it. This runs
  // before the loader is made, because changing the environment while other threads read it is not
  // safe.
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  return true;
}

void catchSignals()
{
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGUSR1, onSilentSignal);
  signal(SIGUSR2, onSilentSignal);
}

// The folders the options name, judged before any action: each is a folder, or (the registry) is made one.
bool checkFolders(const Options &o)
{
  // A path that does not exist gives false, so a project folder still to be created is no error;
  // only something else in its place is.
  auto notAFolder = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  IxPath registry = IxdStorage::folderFor(o.registry);
  if (!registry.empty() && !IxdStorage::makeRegistryFolder(registry))
  {
    // Named by what stands in the way: the path itself, a file above it, or the system's reason.
    std::string why = strerror(errno);
    // Climbs from the path towards the root to find what blocks it. For "/a/f/reg" with "/a/f" a
    // plain file, the first step finds nothing, the second stops with "/a/f is not a folder". If
    // nothing is found, the system's reason stays.
    for (std::string p = registry.str(); !p.empty();)
    {
      if (notAFolder(p))
      {
        why = p == registry.str() ? "it is not a folder" : p + " is not a folder";
        break;
      }
      // A slash at position 0 or no slash at all means that no parent is left to test, and the
      // empty string ends the loop.
      size_t slash = p.rfind('/');
      p = slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
    }
    fprintf(stderr, "ixd: %s cannot be the installations registry folder (%s)\n", registry.c_str(), why.c_str());
    return false;
  }
  if (notAFolder(o.folder()))
  {
    fprintf(stderr, "ixd: %s is not a folder\n", o.folder().c_str());
    return false;
  }
  if (!o.requests.empty() && notAFolder(o.requests))
  {
    fprintf(stderr, "ixd: %s is not a folder (--requests)\n", o.requests.c_str());
    return false;
  }
  return true;
}

// --new-ixp: the package put in place, under the folder lock the action then keeps.
bool replacePackage(const Options &o, IxdFolderLock &folderLock)
{
  if (o.newIxp.empty())
    return true;
  // Replacing the package is a change of the folder too: the lock is taken first and kept for the action.
  std::string refusal;
  // The lock object belongs to main and is filled here, so the lock does not end with this
  // function.
  if (!folderLock.acquire(IxdStorage::folderFor(o.registry), o.folder(), refusal))
  {
    fprintf(stderr, "ixd: %s\n", refusal.c_str());
    return false;
  }
  // Told the way the project tells a package it cannot use: error 4 naming the file.
  IxBytes bytes;
  std::string reason;
  bool unreadable = false;
  // The new file is read and checked before anything in the folder is touched, so a bad file
  // leaves the old package in place. Errors go to standard output in the "error CODE TEXT" form of
  // Printer, which does not exist yet.
  if (!IxBencode::readDictFile(o.newIxp, IxBencode::PACKAGE_MAX_BYTES, bytes, reason, unreadable))
  {
    printf("error %d %s %s (%s)\n", int(IXV2_ERROR_IXP), o.newIxp.c_str(),
      unreadable ? "cannot be read" : "is not a package file", reason.c_str());
    return false;
  }
  IxPath ixpPath = IxPath::join(IxPath(o.folder()), o.name() + ".ixp");
  std::string why;
  // Installs the bytes read above, so what was checked is what is put in place, even if the source
  // file changes meanwhile.
  IxpInstallResult installed = installNewIxpFile(ixpPath, bytes, nullptr, &why);
  if (installed == IXP_NOT_A_PACKAGE)
  {
    printf("error %d %s %s\n", int(IXV2_ERROR_IXP), o.newIxp.c_str(), why.c_str());
    return false;
  }
  if (installed != IXP_INSTALLED)
  {
    printf("error %d %s cannot be replaced by %s: %s\n", int(IXV2_ERROR_ACCESS_RIGHTS), ixpPath.c_str(), o.newIxp.c_str(),
      why.empty() ? "see the log" : why.c_str());
    return false;
  }
  return true;
}

// Some settings are passed in the options when the loader is created, the others through setters
// on the finished loader. A setter is called only if its option was given, so the loader's own
// defaults stand otherwise. The caller must release the loader.
IxdLoader *makeLoader(const Options &o)
{
  IxdLoader::Options options;
  options.registryRoot = o.registry;
  options.mappedStorage = o.mappedStorage;
  if (o.noSourceAfter > 0)
    options.noSourceLimitS = uint32_t(o.noSourceAfter);
  // --local takes effect in two places: port mapping and the DHT bootstrap list before the loader
  // is created, DHT and local discovery on the loader itself.
  if (o.local)
  {
    options.portMapping = false;
    options.dhtBootstrap.clear();
  }
  ixdInstallActions();
  IxdLoader *loader = IxdLoader::create(options);
  if (o.local)
  {
    loader->setDht(false);
    loader->setLsd(false);
  }
  // The narrowing is harmless, as setValue let through only ports from 1 to 65535.
  if (o.portFirst > 0)
    loader->setListenPorts(uint16_t(o.portFirst), uint16_t(o.portLast));
  if (o.noUtp)
    loader->setUtp(false);
  // 0 was given on purpose and is passed on; only -1 is skipped.
  if (o.limitDown >= 0)
    loader->setDownloadLimit(uint32_t(o.limitDown));
  if (o.silentLimit >= 0)
    loader->setSilentLimits(int32_t(o.silentLimit), INT32_MAX); // silent mode caps the rate, not the connections
  // One test is enough for both speeds, because setValue accepts them only as a pair.
  if (o.balancerMin >= 0)
    loader->setBalancerSpeeds(int32_t(o.balancerMin), int32_t(o.balancerGood));
  for (const std::string &url : o.seedUrls)
    loader->addHttpSeed(url.c_str(), 1);
  if (!o.trackers.empty())
  {
    std::vector<const char *> urls = cstrs(o.trackers);
    loader->addTrackers(urls.data(), uint32_t(urls.size()));
  }
  for (auto &[host, port] : o.peers)
    loader->forceAddPeer(host.c_str(), port);
  return loader;
}

void setUpProject(IxdProject *project, const Options &o)
{
  if (!o.requests.empty())
    project->findContentPackRequests(o.requests.c_str());
  for (const std::string &p : o.packs)
    project->enablePack(p.c_str());
  if (o.allPacks)
    project->enableAllPacks();
  if (o.timeMode >= 0)
    project->setFileTimeCheckMode(int32_t(o.timeMode));
  if (o.changedOnly)
    project->limitToChangedFiles();
  // For purify the same lists are arguments of the purify call in startAction, so they are not
  // added as cleanup masks here.
  if (o.action() != "purify")
  {
    for (const std::string &m : o.masks)
      project->addCleanupMask(m.c_str());
    for (const std::string &m : o.ignore)
      project->addCleanupIgnoreMask(m.c_str());
  }
}

// "listen PORT", once, as soon as the session listens.
struct ListenNotice
{
  IxdLoader &loader;
  Printer &printer;
  bool shown = false;

  // Called again in each round of the waiting loop, because the port may become known only after
  // the start; 0 means not yet.
  void show()
  {
    if (shown)
      return;
    if (int port = loader.listenPort())
    {
      printer.listening(port);
      shown = true;
    }
  }
};

// False when the action is not in this build.
bool startAction(IxdProject *project, const Options &o)
{
  const std::string &action = o.action();
  // Stays null for purify, which is started by a direct call, and is also null when the table
  // holds no factory for the action; the latter ends in the "not available" message.
  IxdProject::Action *(*factory)(IxdProject *) = nullptr;
  const IxdActionFactories &t = ixdActionFactories;
  if (action == "check")
    factory = t.fastCheck;
  else if (action == "download")
    factory = t.download;
  else if (action == "update")
    factory = t.update;
  else if (action == "seed")
    factory = t.seed;
  else if (action == "uninstall")
    factory = t.uninstall;
  else if (action == "compare")
    factory = t.compare;

  if (action == "purify")
  {
    auto k = cstrs(o.keep), m = cstrs(o.masks), ig = cstrs(o.ignore);
    if (!o.masks.empty() || !o.ignore.empty() || o.keep.empty())
      project->purify(m.data(), uint32_t(m.size()), ig.data(), uint32_t(ig.size()));
    else
      project->purify(k.data(), uint32_t(k.size()));
  }
  else if (IxdProject::Action *a = factory ? factory(project) : nullptr)
  {
    if (action == "check")
      project->cancelAndReset();
    project->launch(a);
  }
  else
  {
    fprintf(stderr, "ixd: %s is not available in this build\n", action.c_str());
    return false;
  }
  return true;
}

// True when a notification came.
bool drain(IxdProject *project)
{
  // Calls poll until it has nothing more to deliver. The result tells waitForEnd whether to keep
  // its quick pace.
  bool any = false;
  while (project->poll())
    any = true;
  return any;
}

// Waits for the action's report, its unreported end, or (seed) a signal. True when --give-up gave up.
bool waitForEnd(IxdProject *project, IxdLoader *loader, Printer &printer, ListenNotice &listen, const Options &o)
{
  const std::string &action = o.action();
  // Quick while notifications come, slower while none do (a seed that nobody asks for idles).
  int step = POLL_STEP_MS;
  // 0 means that the wait for the no-source notice has not begun; otherwise the time at which it
  // did.
  uint64_t noticeWaitFromMs = 0;
  while (!interrupted)
  {
    listen.show();
    // exchange fetches the request and clears it in one step, so a signal arriving just then is
    // not lost. If several came since the last round, the latest counts.
    int silentAsked = silentRequest.exchange(-1);
    if (silentAsked >= 0)
      loader->setSilentMode(silentAsked == 1);
    // Read before drain for the same reason as the next value: if the action was idle already, the
    // notifications it had sent are delivered before the loop ends.
    bool idle = project->isIdle();
    // Read before the notices are drained: a notice sent once this is false is among them.
    bool telling = project->tellingNoSource();
    // Quiet rounds double the pause up to the limit: 20, 40, 80, 160, then 250 ms. One
    // notification brings it back to 20.
    step = drain(project) ? POLL_STEP_MS : std::min(step * 2, IDLE_POLL_STEP_MS);
    // An update may report a finished check long before its download, so it waits for downloadDone
    // and not for any report. An action that fails without its report ends through idle instead.
    bool ended = action == "seed"                             ? false
                 : action == "download" || action == "update" ? printer.downloadDone.load()
                                                              : printer.reported.load();
    if (ended || idle)
    {
      // Closed before the action is cancelled, so that what it says while stopping does not follow
      // the final line.
      printer.close();
      return false;
    }
    if (o.giveUp > 0 && project->secondsWithoutSource() >= o.giveUp)
    {
      // The no-source notice being made comes first (a bounded wait: it asks https seeds why they refuse).
      if (!noticeWaitFromMs)
        noticeWaitFromMs = ixdSteadyMs();
      // While the notice is still being made, the loop goes on in short steps, so that drain can
      // print it before the final error. After NOTICE_WAIT_MS it gives up without it.
      if (telling && ixdSteadyMs() - noticeWaitFromMs < uint64_t(NOTICE_WAIT_MS))
      {
        IxSys::sleepMs(POLL_STEP_MS);
        continue;
      }
      std::string fault = project->lastSourceFault();
      // The last argument makes this the closing line, so no separate close is needed before
      // returning.
      printer.ownError(IXV2_ERROR_NETWORK,
        "no usable source answered for " + std::to_string(o.giveUp) + " seconds" +
          (fault.empty() ? "" : " (the last dropped: " + fault + ")") + "; giving up",
        true);
      return true;
    }
    IxSys::sleepMs(step);
  }
  return false;
}

// The host's way: cancel and reset, poll until idle (bounded), release. A stop that hangs ends the
// process after STOP_DEADLINE_MS.
void shutDown(IxdProject *project, IxdLoader *loader)
{
  // The thread captures nothing and is detached, so it cannot refer to a stack that is gone; if
  // the stop succeeds, it ends with the process. It starts before cancelAndReset, so a hang in
  // that call is covered too.
  std::thread([] {
    IxSys::sleepMs(STOP_DEADLINE_MS);
    // Prints 4500 ms as "4.5": 4500 / 1000 is 4, and 4500 % 1000 / 100 is 5.
    fprintf(stderr, "ixd: the action did not stop within %d.%d seconds; ending without it\n", STOP_DEADLINE_MS / 1000,
      STOP_DEADLINE_MS % 1000 / 100);
    // _exit does not flush stdio, so output still buffered would be lost without this.
    fflush(stdout);
    _exit(1);
  }).detach();
  project->cancelAndReset();
  // Only the sleeps are counted, 20 ms a round, not the time spent in drain.
  for (int waited = 0; project->getState() != IXV2_STATE_UNKNOWN && waited < IXV2_SHUTDOWN_WAIT_MS; waited += POLL_STEP_MS)
  {
    drain(project);
    IxSys::sleepMs(POLL_STEP_MS);
  }
  // Delivers what came after the last round, while the project still exists.
  drain(project);
  loader->release(); // destroys the project, then the session
}
} // namespace

int main(int argc, char **argv)
{
  Options o;
  // Returns for any status from 0 up, as -1 alone means to go on; --help gives 0.
  if (int status = parseArguments(argc, argv, o); status >= 0)
    return status;
  if (!useCaFile(o.caFile))
    return 1;
  IxLog::setPrimarySink(&logToStderr);
  catchSignals();
  if (!checkFolders(o))
    return 1;
  // Declared here so that a lock taken by replacePackage lasts until main returns, after the
  // action has been shut down.
  IxdFolderLock folderLock;
  if (!replacePackage(o, folderLock))
    return 1;

  // The redrawn status line is used only when standard output is a terminal; a pipe or a file gets
  // one line per notification.
  Printer printer(o.poll, isatty(1), o.action());
  IxdLoader *loader = makeLoader(o);
  IxdProject *project = static_cast<IxdProject *>(loader->openProject(o.name().c_str(), o.folder().c_str(), &printer));
  if (!project)
  {
    fprintf(stderr, "ixd: cannot open project %s in %s\n", o.name().c_str(), o.folder().c_str());
    loader->release();
    return 1;
  }
  // onError asks the project for its error text through this pointer, so it is set before the
  // action starts.
  printer.project = project;
  setUpProject(project, o);

  // Download-kind actions need the session: made now, so that its port is known before they start.
  if (o.action() == "download" || o.action() == "update" || o.action() == "seed")
    loader->getSession();
  ListenNotice listen{*loader, printer};
  // Tried once before the start, so that the port comes ahead of the action's own lines when it is
  // known already.
  listen.show();

  bool started = startAction(project, o);
  // An action that did not start is not waited for, but the loader and project still go through
  // shutDown.
  bool gaveUp = started && waitForEnd(project, loader, printer, listen, o);
  shutDown(project, loader);
  // Only printer is used from here on: shutDown has destroyed the project and released the loader.
  printer.finishTerminal();
  // A seed needs no report, since none ends it. A network error alone leaves failed unset, so a
  // download that found its source again still counts as done.
  bool ok = started && !gaveUp && (printer.reported || o.action() == "seed") && !printer.failed;
  return ok ? 0 : 1;
}
