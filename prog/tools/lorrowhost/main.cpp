// Script host: opens a VM the way the launcher does, with the module manager and
// the native modules, runs one script as "__main__" and can pump deferred work.
#include "engine2/coreUtil/delayedAction.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/base/typedFormat.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/osApiWrappers/basePath.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"
#include "gameLibs/lorrow/nativeModules/lorbindTarselDebug.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"
#include "engine2/base/debugLog.h"
#include "engine2/base/platformInfo.h"
#include "engine2/base/timeUtil.h"
#include "engine2/msgbox/msgBox.h"
#include "platform/shell/shellOpen.h"
#include "engine2/startup/commandLine.h"
#include "tools/lorrowhost/hostModules.h"
#include "tools/lorrowhost/hostOptions.h"

#include <errno.h>
#include <fcntl.h>
#include <filesystem>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
const char USAGE[] =
  "usage: lorrow-host [--pump] [--logerr-hook] [--timeout MS] [--clock-step MS] [--root DIR] [--bundle DIR] [--msgbox-answer N]\n"
  "                   [--http-allow HOST]... [--http-ca FILE] [--http-verbose] [-- ARGS...] FILE\n";
const char HELP[] = "Runs FILE as the main script \"__main__\" of a VM opened like the launcher's: the standard libraries, the\n"
                    "module manager (script files read from DIR, default FILE's folder) and the native modules.\n"
                    "\n"
                    "  --pump            after the script, run cycle actions and delayed actions until no work is left\n"
                    "  --logerr-hook     install the log interception hook (tarsel.debug interceptors) below the host's log\n"
                    "  --timeout MS      give up pumping after MS milliseconds of real time (default 10000)\n"
                    "  --clock-step MS   virtual host clock: 1 at start, +MS after every pump pass\n"
                    "  --root DIR        folder the scripts are read from\n"
                    "  --bundle DIR      folder from which tarsel.shell may start programs\n"
                    "  --msgbox-answer N button (1 to 3) that message boxes answer (default 1)\n"
                    "  --http-allow HOST tarsel.http may reach only the hosts given so (repeatable; also for redirects)\n"
                    "  --http-ca FILE    CA bundle (PEM) that checks the servers of tarsel.http\n"
                    "  --http-verbose    log every step of tarsel.http transfers (no bodies, no credentials)\n"
                    "  -- ARGS...        command line the script sees after the program path (FILE stays last)\n"
                    "\n"
                    "Exit status: 0 when the script ran (and, with --pump, every callback ran and no work was left),\n"
                    "1 when it failed, a callback run by --pump raised an error or the pump timed out, 2 for a usage error.\n";

// Filled by parse_args and read by the later steps. It owns the argument strings that the stored
// command line points to, so opt.args must not change after main has taken those pointers.
HostOptions opt;

void print_out(SQVM *, const SQChar *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void print_err(SQVM *, const SQChar *fmt, ...)
{
  fflush(stdout); // the order of script output and reports must survive the two streams
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

log_hook_t previousLogHook = nullptr;

// The engine log goes to standard error without times, then on to the replaced hook.
int log_to_stderr(int level, const char *fmt, const FmtArg *args, int count, const char *file, int line)
{
  // The text is formatted for the host's own line; the replaced hook further down still gets the
  // raw format and arguments.
  DynString text;
  text.format(fmt, args, count);
  char tag[8];
  // Levels 0 to 4 index the letters, so level 2 prints as [W].
  if (level >= 0 && level <= 4)
    snprintf(tag, sizeof(tag), "%c", "FEWDR"[level]);
  else
  {
    // Another level is read as up to four characters, lowest byte first, with zero bytes skipped:
    // 0x4241 prints as [AB]. Four characters and the terminator fit in the tag.
    int n = 0;
    for (int i = 0; i < 4; i++)
      if (char c = char((uint32_t(level) >> (i * 8)) & 0xFF))
        tag[n++] = c;
    tag[n] = 0;
  }
  fflush(stdout);
  if (file)
    fprintf(stderr, "[%s] %s,%d: %s\n", tag, file, line, text.str());
  else
    fprintf(stderr, "[%s] %s\n", tag, text.str());
  // The replaced hook's result becomes this one's; without such a hook it is 0, which also clears
  // the source below.
  int result = previousLogHook ? previousLogHook(level, fmt, args, count, file, line) : 0;
  // the engine clears a line's source only for lines it writes itself
  if (result <= 0)
    log_set_source(nullptr, 0);
  return result;
}

// Like the launcher's override: the requested name is the module's identity and
// is read below the root folder; nothing outside it is reachable.
class HostFsOverride final : public SqModules::IFileSystemOverride
{
public:
  explicit HostFsOverride(std::string r) : root(std::move(r)) {}

  void resolveFileName(const char *requested_name, DynString &resolved_name) override
  {
    // A null name becomes the empty string, which readFile then refuses.
    resolved_name = requested_name ? requested_name : "";
  }

  bool readFile(const DynString &resolved_name, const char *requested_name, DynTab<char> &text, DynString &error) override
  {
    const char *name = resolved_name.str();
    // The checks run from cheap to costly, and the path is joined only after the name has passed.
    // An empty name, a name outside the root and a failed read all give the same message.
    if (!*name || !inside_root(name) || !read_whole(root + "/" + name, text))
    {
      error.sprintf("file manager: file '%s' doesn't exist", name);
      return false;
    }
    return true;
  }

private:
  std::string root;

  static bool inside_root(const char *name)
  {
    // A leading slash or backslash marks an absolute name and is refused at once.
    if (name[0] == '/' || name[0] == '\\')
      return false;
    // Walks the name part by part, with both kinds of slash as separators. Only a part that is
    // exactly ".." is refused: "a/../b" fails, while "a/..b" passes.
    for (const char *p = name; *p;)
    {
      const char *end = p + strcspn(p, "/\\");
      if (end - p == 2 && p[0] == '.' && p[1] == '.')
        return false;
      // Steps over the separator, or stays on the terminator so that the loop ends.
      p = *end ? end + 1 : end;
    }
    return true;
  }

  static bool read_whole(const std::string &path, DynTab<char> &text)
  {
    std::error_code ec;
    // Tested before the open, so a folder or a FIFO is turned down without being opened.
    if (!fs::is_regular_file(path, ec))
      return false;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
      return false;
    text.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
      text.append(int64_t(n), buf);
    // The error flag belongs to the stream and must be read before fclose.
    bool ok = !ferror(f);
    fclose(f);
    // A terminating zero follows the bytes, so a file of 5 bytes gives 6 elements. It is added
    // after a read error too, but then the result is false.
    char zero = 0;
    text.append(1, &zero);
    return ok;
  }
};

int usage_error(const char *fmt, const char *what)
{
  // FMT must hold exactly one %s, which takes WHAT. The result is the exit status for usage
  // errors, so parse_args can return the call directly.
  fprintf(stderr, "lorrow-host: ");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\n%s", USAGE);
  return 2;
}

bool parse_int(const char *s, int min_value, int &out)
{
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  // The whole text must be a number: "" and "12x" fail. The upper limit keeps the value within int
  // and also catches the clamped value strtol gives on overflow. On failure OUT is left as it was.
  if (!*s || *end || v < min_value || v > 1000000000)
    return false;
  out = int(v);
  return true;
}

// Why PATH cannot be read as a file, or null. Opened without waiting: a FIFO would hold the open.
const char *not_a_readable_file(const char *path)
{
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return strerror(errno);
  struct stat st;
  // The reason is fixed before close, which could change errno.
  const char *why = fstat(fd, &st) != 0    ? strerror(errno)
                    : S_ISDIR(st.st_mode)  ? "it is a folder"
                    : !S_ISREG(st.st_mode) ? "it is no regular file"
                                           : nullptr;
  close(fd);
  return why;
}

// 0 on success, else the exit status.
int parse_args(int argc, char **argv)
{
  for (int i = 1; i < argc; i++)
  {
    const char *a = argv[i];
    // Takes the next argument as the option's value and moves the loop past it. It gives null when
    // the option stands last.
    auto value = [&](const char *name) -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
    {
      printf("%s\n%s", USAGE, HELP);
      // Negative means that help was printed. main turns it into exit status 0, since a plain 0
      // from here means go on and run the script.
      return -1;
    }
    else if (strcmp(a, "--pump") == 0)
      opt.pump = true;
    else if (strcmp(a, "--logerr-hook") == 0)
      opt.logerrHook = true;
    else if (strcmp(a, "--timeout") == 0 || strcmp(a, "--clock-step") == 0 || strcmp(a, "--msgbox-answer") == 0)
    {
      const char *v = value(a);
      // The three numeric options share one path; dst picks the field and later tells which option
      // is being handled.
      int *dst = strcmp(a, "--timeout") == 0      ? &opt.timeoutMs
                 : strcmp(a, "--clock-step") == 0 ? &opt.clockStepMs
                                                  : &opt.msgboxAnswer;
      if (!v)
        return usage_error("option %s needs a value", a);
      // The button starts at 1, the other two at 0. The button's upper limit is tested after the
      // value is stored, so 4 reaches opt.msgboxAnswer, but the usage error then ends the run.
      if (!parse_int(v, strcmp(a, "--msgbox-answer") == 0 ? 1 : 0, *dst) || (dst == &opt.msgboxAnswer && *dst > 3))
        return usage_error(dst == &opt.msgboxAnswer ? "bad button for option %s (1 to 3)" : "bad number for option %s", a);
    }
    else if (strcmp(a, "--http-verbose") == 0)
      opt.httpVerbose = true;
    else if (strcmp(a, "--http-allow") == 0 || strcmp(a, "--http-ca") == 0)
    {
      const char *v = value(a);
      if (!v || !*v)
        return usage_error("option %s needs a value", a);
      // Hosts add up over repeated options, whereas a later CA file replaces an earlier one. The
      // CA file is tested now, so a bad path ends the run with status 1 before a VM is opened.
      if (strcmp(a, "--http-allow") == 0)
        opt.httpAllow.push_back(v);
      else if (const char *why = not_a_readable_file(v))
      {
        fprintf(stderr, "lorrow-host: cannot read CA bundle %s: %s\n", v, why);
        return 1;
      }
      else
        opt.httpCa = v;
    }
    else if (strcmp(a, "--root") == 0 || strcmp(a, "--bundle") == 0)
    {
      const char *v = value(a);
      if (!v || !*v)
        return usage_error("option %s needs a value", a);
      std::error_code ec;
      // The bundle folder is checked here; the root folder is checked in locate_script, together
      // with FILE.
      if (strcmp(a, "--bundle") == 0 && !fs::is_directory(v, ec))
      {
        fprintf(stderr, "lorrow-host: --bundle '%s' is not a folder\n%s", v, USAGE);
        return 2;
      }
      (strcmp(a, "--root") == 0 ? opt.root : opt.bundle) = v;
    }
    else if (strcmp(a, "--") == 0)
    {
      // After "--" nothing is read as an option. The last argument is FILE and those between go to
      // the script: "-- -x 1 s" gives the arguments "-x" and "1" and the file "s".
      if (i + 1 >= argc)
        return usage_error("%s", "missing FILE");
      for (int k = i + 1; k < argc - 1; k++)
        opt.args.push_back(argv[k]);
      opt.file = argv[argc - 1];
      return 0;
    }
    else if (a[0] == '-' && a[1])
      return usage_error("unknown option %s", a);
    else
    {
      // The first argument that is no option must also be the last one, so options after FILE are
      // refused rather than ignored.
      if (i != argc - 1)
        return usage_error("FILE must be the last argument (got %s before other arguments)", a);
      opt.file = a;
      return 0;
    }
  }
  // Reached when the arguments run out before a FILE, for instance with options alone.
  return usage_error("%s", "missing FILE");
}

// The root folder and FILE's name relative to it.
int locate_script(std::string &root, std::string &requested)
{
  std::error_code ec;
  // File and root are both made absolute and canonical, so that the comparison below works on
  // paths of the same form, with links and ".." resolved.
  fs::path file = fs::weakly_canonical(fs::absolute(opt.file, ec), ec);
  if (ec || !fs::is_regular_file(file, ec))
  {
    fprintf(stderr, "lorrow-host: cannot read script file '%s'\n", opt.file.c_str());
    return 1;
  }
  fs::path dir = opt.root.empty() ? file.parent_path() : fs::weakly_canonical(fs::absolute(opt.root, ec), ec);
  if (ec || !fs::is_directory(dir, ec))
  {
    fprintf(stderr, "lorrow-host: --root '%s' is not a folder\n", opt.root.c_str());
    return 2;
  }
  // With root /a/s, the file /a/s/ui/m becomes "ui/m", while /a/b/m becomes "../b/m" and is
  // refused by its first part.
  fs::path rel = file.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..")
  {
    fprintf(stderr, "lorrow-host: script file '%s' is not inside --root '%s'\n", opt.file.c_str(), opt.root.c_str());
    return 2;
  }
  root = dir.string();
  // Forward slashes, whatever the platform uses: this is the name handed to requireModule and
  // later joined to the root in readFile.
  requested = rel.generic_string();
  return 0;
}

// Errors the VM reported while the pump ran: callbacks that raised.
struct PumpErrors
{
  // Set by pump for the length of its loop. Errors raised while the main script runs or during
  // shutdown are reported but not counted.
  bool counting = false;
  int count = 0;
  std::string first; // "MESSAGE (SOURCE:LINE)" of the first
} pumpErrors;

// The VM's error handler: the usual report, and while pumping the error is counted.
SQInteger host_error_handler(SQVM *v)
{
  // The count rises for each error while counting is on, and only the first one, seen at count 0,
  // has its text kept.
  if (pumpErrors.counting && pumpErrors.count++ == 0)
  {
    const SQChar *err = nullptr;
    // The error value is at stack index 2, after the handler's own "this". sq_getstring fails when
    // it is no string, and a fixed text stands in for it.
    if (sq_gettop(v) < 2 || SQ_FAILED(sq_getstring(v, 2, &err)))
      err = nullptr;
    pumpErrors.first = err ? err : "an error that is not a text";
    SQStackInfos si;
    // Level 0 is this handler, so level 1 is the function that raised the error.
    if (SQ_SUCCEEDED(sq_stackinfos(v, 1, &si)) && si.source)
      pumpErrors.first += std::string(" (") + si.source + ":" + std::to_string(si.line) + ")";
  }
  // Runs for every error, counted or not, so the full report with its call stack appears at once
  // and pump adds a summary at the end.
  return sqstd_printerror(v);
}

// False, with one sentence on stderr for each way it failed, when a callback raised or work was left.
bool pump()
{
  // Each pass runs cycle actions, then delayed actions, then moves the host clock, and only then
  // looks for work. So at least one pass runs even when nothing seems pending, and work queued by
  // a callback is seen before the loop can end.
  uint32_t start = getCurTime();
  bool timedOut = false;
  pumpErrors.counting = true;
  for (;;)
  {
    run_cycle_actions();
    perform_delayed_actions();
    host_clock_pass_done();
    if (!host_work_left())
      break;
    // The limit counts real time, even with a virtual clock. The unsigned difference stays right
    // when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10 it is 32. A timeout of 0 allows
    // a single pass.
    if (int(getCurTime() - start) >= opt.timeoutMs)
    {
      timedOut = true;
      break;
    }
    // Keeps the loop from spinning at full speed while it waits for timers or transfers.
    sleep_ms(1);
  }
  pumpErrors.counting = false;
  // Script output still buffered must come out before the summary on standard error.
  fflush(stdout);
  if (pumpErrors.count == 1)
    fprintf(stderr, "lorrow-host: a callback raised an error: %s\n", pumpErrors.first.c_str());
  else if (pumpErrors.count > 1)
    fprintf(stderr, "lorrow-host: %d callbacks raised errors, the first: %s\n", pumpErrors.count, pumpErrors.first.c_str());
  if (timedOut)
    fprintf(stderr, "lorrow-host: pump timed out after %d ms with %s left\n", opt.timeoutMs, host_work_left_text().c_str());
  // A timeout and a raised error can both happen in one run; each has printed its own sentence by
  // now.
  return !timedOut && pumpErrors.count == 0;
}
} // namespace

int main(int argc, char **argv)
{
  int status = parse_args(argc, argv);
  if (status)
    return status < 0 ? 0 : status;
  std::string root, requested;
  if ((status = locate_script(root, requested)) != 0)
    return status;

  // The script sees the program path and ARGS. FILE and the host's own options are left out.
  std::vector<char *> cmdline{argv[0]};
  // Taken by reference: the pointers must refer to the strings in opt, which last as long as the
  // process, not to copies that die with each turn of the loop.
  for (std::string &a : opt.args)
    cmdline.push_back(a.data());
  store_command_line_args(int(cmdline.size()), cmdline.data());

  remember_main_thread();
  add_command_line_base_paths(); // "addpath" folders of ARGS, then the working folder, as the launcher's start-up
  // as the launcher's start-up: BLK read, parse, type and missing-param errors are reported, not fatal
  DataBlock::seriousReadErrors = DataBlock::seriousParseErrors = false;
  DataBlock::seriousTypeConflicts = DataBlock::seriousMissingParams = false;
  // Must come before set_log_hook, which returns the hook it replaces: that is how the
  // interception ends up below the host's sink.
  if (opt.logerrHook)
    bindlorrow::install_logerr_hook(); // the host's sink passes every line on to it
  previousLogHook = set_log_hook(log_to_stderr);
  msgbox_set_default_answer(opt.msgboxAnswer);
  platform_shell_set_recorder(true);
  if (opt.clockStepMs > 0)
    host_set_virtual_clock(opt.clockStepMs);

  // the launcher's one global VM: the classic bindings work on it; the host's printers replace the log ones
  init_script_vm(0);
  SQVM *vm = get_script_vm();
  sq_setprintfunc(vm, print_out, print_err);
  host_bind_root_libraries(vm, opt);

  // Declared before the module manager, which is given its address, and alive until main returns,
  // so it outlasts the manager deleted below.
  HostFsOverride fsOverride(root);
  // On the heap so that it can be deleted at a fixed point in the shutdown, before the VM closes,
  // rather than at the end of main.
  SqModules *modules = new SqModules(vm, false);
  modules->setFileSystemOverride(&fsOverride);
  host_bind_native_modules(*modules, opt);
  host_create_graph(vm);
  // Leaves the closure on the VM's stack, from where sq_seterrorhandler takes it.
  sq_newclosure(vm, host_error_handler, 0);
  sq_seterrorhandler(vm);

  bool ran;
  {
    // The block ends the life of exports here. It refers to script values and must let go of them
    // while the VM is still open.
    Lorbind::Object exports;
    DynString error;
    ran = modules->requireModule(requested.c_str(), true, true, "__main__", exports, error);
    if (!ran)
    {
      fflush(stdout);
      fprintf(stderr, "lorrow-host: %s\n", error.str());
    }
  }
  bool pumped = true;
  // Also runs after a failed script: what it queued before the error still gets its turn, though
  // the exit status stays 1.
  if (opt.pump)
    pumped = pump();
  fflush(stdout);

  // The order of the shutdown matters: the graph stops while the VM is open, the module manager
  // goes, garbage is collected, and the VM closes. The graph itself is deleted after that, because
  // closing the VM still reaches it through the remaining observables.
  host_shutdown_graph();
  delete modules;
  // Frees objects that keep one another alive through reference cycles, which reference counting
  // alone cannot release.
  sq_collectgarbage(vm);
  shutdown_script_vm();
  host_delete_graph();
  host_shutdown_services(); // what is still pending is aborted while the log goes to stderr
  // Restored only after the services have stopped, so that their last lines still pass through the
  // host's sink.
  set_log_hook(previousLogHook);
  fflush(stdout);
  return ran && pumped ? 0 : 1;
}
