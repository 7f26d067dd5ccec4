// ixd: runs one downloader action on a project folder and prints every notification as a line.
// It stands in for the launcher: it opens the project, starts the action, and shuts it down the
// host's way (cancel and reset, poll until idle, release).
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/downloader/ixdProjectPoll.h"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int POLL_STEP_MS = 20;
constexpr int SHUTDOWN_LIMIT_MS = 60000;

const char *USAGE =
  "usage: ixd [--poll] [options] ACTION NAME FOLDER\n"
  "  ACTION      check, download, update, seed, uninstall, purify or compare\n"
  "  NAME        project name (the package file is FOLDER/NAME.ixp)\n"
  "  --poll      the main thread replays notifications every 20 ms\n"
  "  --keep PATH purify: keep this path (repeatable); without --mask the whole folder is purified\n"
  "  --mask M    purify: remove unlisted files matching M (repeatable)\n"
  "  --ignore M  purify: never remove what matches M (repeatable)\n"
  "  --help      show this text\n"
  "Exit status: 0 the action reported and no error came, 1 an error, broken files or no report,\n"
  "2 a usage error.\n";

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

void logToStderr(const char *text) { fputs(text, stderr); }

class Printer : public IIxvane2DownloaderProjectCB
{
public:
  Printer(bool polling, bool terminal) : polling(polling), terminal(terminal) {}

  void onStatus(int32_t n, int32_t o) override
  {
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
    percent = s->progress * 100;
    line("net %.1f %lld %d %d %lld %lld", s->progress * 100, (long long)s->bytesLeft, s->peers, s->httpSeeds,
      (long long)s->p2pSpeed, (long long)s->httpSpeed);
  }
  void onPackComplete(const char *pack) override { line("pack %s", pack ? pack : ""); }
  void onTerminated() override { line("terminated"); }
  void onBrokenFiles(IIxvane2Strings *f) override
  {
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
    failed = true;
    std::string text = project ? project->getLastErrorText() : "";
    size_t nl = text.find('\n');
    if (nl != std::string::npos)
      text.erase(nl);
    lastError = text;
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
    line("done %s", what);
    if (!strcmp(what, "download"))
      downloadDone = true;
    report();
  }
  void report() { reported = true; }

  void list(const char *head, IIxvane2Strings *f)
  {
    uint32_t n = f ? f->getCount() : 0;
    std::string text = std::string(head) + " " + std::to_string(n);
    for (uint32_t i = 0; i < n; i++)
      text += std::string("\n  ") + f->getItem(i);
    line("%s", text.c_str());
  }

  void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
  {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(outLock);
    if (terminal)
    {
      static const char *const names[] = {"idle", "checking", "preparing", "copying", "downloading", "done", "seeding"};
      int s = state;
      printf("\r\033[K%s %5.1f%%  p2p %lld B/s  http %lld B/s%s%s", s >= 0 && s <= 6 ? names[s] : "?", percent.load(),
        (long long)p2pSpeed, (long long)httpSpeed, lastError.empty() ? "" : "  error: ", lastError.c_str());
    }
    else
      printf("%s\n", buf);
    fflush(stdout);
  }

  bool polling;
  bool terminal;
  std::mutex outLock;
  std::atomic<float> percent{0};
  std::atomic<int64_t> p2pSpeed{0}, httpSpeed{0};
  std::string lastError;
};

int usage(const char *why)
{
  if (why)
    fprintf(stderr, "ixd: %s\n", why);
  fputs(USAGE, stderr);
  return 2;
}

std::vector<const char *> cstrs(const std::vector<std::string> &v)
{
  std::vector<const char *> out;
  for (auto &s : v)
    out.push_back(s.c_str());
  return out;
}
} // namespace

int main(int argc, char **argv)
{
  bool poll = false;
  std::vector<std::string> keep, masks, ignore, positional;
  for (int i = 1; i < argc; i++)
  {
    std::string a = argv[i];
    if (a == "--help" || a == "-h")
    {
      fputs(USAGE, stdout);
      return 0;
    }
    if (a == "--poll")
      poll = true;
    else if (a == "--keep" || a == "--mask" || a == "--ignore")
    {
      if (i + 1 >= argc)
        return usage(("option " + a + " needs a value").c_str());
      (a == "--keep" ? keep : a == "--mask" ? masks : ignore).push_back(argv[++i]);
    }
    else if (a.size() > 1 && a[0] == '-')
      return usage(("unknown option " + a).c_str());
    else
      positional.push_back(a);
  }
  if (positional.size() != 3)
    return usage("expected ACTION NAME FOLDER");
  const std::string &action = positional[0], &name = positional[1], &folder = positional[2];
  static const char *const actions[] = {"check", "download", "update", "seed", "uninstall", "purify", "compare"};
  bool known = false;
  for (const char *k : actions)
    known |= action == k;
  if (!known)
    return usage(("unknown action " + action).c_str());
  if (name.empty() || folder.empty())
    return usage("NAME and FOLDER must not be empty");

  IxLog::setPrimarySink(&logToStderr);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);

  Printer printer(poll, isatty(1));
  IxdProject *project = poll ? new IxdProjectPoll(nullptr, name, folder, &printer)
                             : new IxdProject(nullptr, name, folder, &printer);
  printer.project = project;

  IxdProject::Action *(*factory)(IxdProject *) = nullptr;
  if (action == "check")
    factory = newFastCheckAction;
  else if (action == "download")
    factory = newDownloadAction;
  else if (action == "update")
    factory = newUpdateAction;
  else if (action == "seed")
    factory = newSeedAction;
  else if (action == "uninstall")
    factory = newUninstallAction;
  else if (action == "compare")
    factory = newCompareAction;

  bool started = true;
  if (action == "purify")
  {
    auto k = cstrs(keep), m = cstrs(masks), ig = cstrs(ignore);
    if (!masks.empty() || !ignore.empty() || keep.empty())
      project->purify(m.data(), uint32_t(m.size()), ig.data(), uint32_t(ig.size()));
    else
      project->purify(k.data(), uint32_t(k.size()));
  }
  else if (IxdProject::Action *a = factory(project))
  {
    if (action == "check")
      project->cancelAndReset();
    project->launch(a);
  }
  else
  {
    fprintf(stderr, "ixd: %s is not available in this build\n", action.c_str());
    started = false;
  }

  // Wait for the action's report, its unreported end, or (seed) a signal.
  while (started && !interrupted)
  {
    bool idle = project->isIdle();
    while (project->poll())
    {
    }
    bool ended = action == "seed" ? false : action == "download" || action == "update" ? printer.downloadDone.load()
                                                                                       : printer.reported.load();
    if (ended || idle)
      break;
    IxSys::sleepMs(POLL_STEP_MS);
  }

  project->cancelAndReset();
  for (int waited = 0; project->getState() != IXV2_STATE_UNKNOWN && waited < SHUTDOWN_LIMIT_MS; waited += POLL_STEP_MS)
  {
    while (project->poll())
    {
    }
    IxSys::sleepMs(POLL_STEP_MS);
  }
  while (project->poll())
  {
  }
  delete project;
  printer.finishTerminal();
  bool ok = started && (printer.reported || action == "seed") && !printer.failed;
  return ok ? 0 : 1;
}
