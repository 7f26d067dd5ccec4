// The crash-report client. The reporter's argument vector is built only in the forked child, in a static
// table from texts that already exist: the child of a crashed process allocates nothing.
#include "launcher/app/crashReport.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/startup/commandLine.h"
#include "launcher/app/launcherStartup.h"
#include "platform/crashkit/crashKit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

namespace crashreport
{
namespace
{
// Holds one process-wide client state and turns a finished crash dump into a started reporter
// process. install fills the state and only then creates the kit's handler, which gets the state
// as its context; the setters may change it afterwards. filter_callback prepares the CrashInfo,
// then dump_callback forks a child that builds its arguments from the state and execs the
// reporter, while the parent logs the dump and runs the configured callbacks. write_dump enters
// the same handler on request.
struct State
{
  Config config;
  ProductInfo product;
  CrashInfo info;
  std::unique_ptr<crashkit::ExceptionHandler> handler;
};
// Null means not installed.
State *state = nullptr;

const char *reporterArgv[MAX_REPORTER_ARGS];
char uidText[32];

// Takes the digits lowest first and reverses them: 120 is collected as "021" and written as "120".
// The do loop gives "0" for zero. The largest value has 20 digits, so both buffers suffice.
void formatUid(uint64_t v, char out[32])
{
  char b[24];
  int n = 0;
  do
    b[n++] = char('0' + v % 10);
  while (v /= 10);
  for (int i = 0; i < n; i++)
    out[i] = b[n - 1 - i];
  out[n] = 0;
}

// Plain write needs neither stdio buffers nor the allocator, so the forked child can use it.
void putErr(const char *s)
{
  if (write(2, s, strlen(s)) < 0)
  {}
}
} // namespace

DynString makeBuildId(const char *date, const char *time)
{
  // Blank-separated fields; a single-digit day comes padded with a blank and gives one digit.
  std::string parts[3];
  int n = 0;
  for (const char *p = date ? date : ""; *p && n < 3;)
  {
    while (*p == ' ')
      p++;
    const char *b = p;
    while (*p && *p != ' ')
      p++;
    if (p > b)
      parts[n++].assign(b, size_t(p - b));
  }
  std::string t = time ? time : "";
  std::string id = parts[2] + parts[0] + parts[1];
  // Copies two digits and steps over the colon: offsets 0, 3 and 6 of "18:07:38" give "180738".
  // The test on i + 1 stops before a pair that is cut short, and an empty time adds nothing.
  for (size_t i = 0; i + 1 < t.size() && i < 8; i += 3)
    id += t.substr(i, 2);
  return DynString(id.c_str());
}

// ARG must not be null. An argument such as a b becomes \"a b\", with the backslashes as part of
// the text; one without a blank stays as it is.
DynString quotedArgument(const char *arg)
{
  if (!strchr(arg, ' '))
    return DynString(arg);
  DynString s("\\\"");
  s += arg;
  s += "\\\"";
  return s;
}

ProductInfo ProductInfo::filled()
{
  ProductInfo p;
  p.version = "0.0.0.0";
  p.productName = "Unknown";
  p.buildId = makeBuildId(__DATE__, __TIME__);
  p.startupTime.printf(0, "%llu", (unsigned long long)::time(nullptr));
  p.releaseChannel = "rel";
  // Secret option values are redacted as in the log; the first argument stays as it is.
  std::vector<std::string> later;
  // The whole list is collected first because loggedArgument takes the list and an index. Quoting
  // comes after it, so it sees the plain arguments.
  for (int i = 1; i < command_line_args.argc; i++)
    later.push_back(command_line_args.argv[i] ? command_line_args.argv[i] : "");
  if (command_line_args.argc > 0)
    p.commandLine.push_back(DynString(command_line_args.argv[0] ? command_line_args.argv[0] : ""));
  for (size_t i = 0; i < later.size(); i++)
    p.commandLine.push_back(quotedArgument(loggedArgument(later, i).c_str()));
  return p;
}

void install(ProductInfo &&info, Config &&config)
{
  // A second install changes nothing: the first configuration stays until uninstall.
  if (state)
    return;
  state = new State;
  state->config = std::move(config);
  state->product = std::move(info);
  state->info = CrashInfo();
  int it = 1;
  // Each non-empty value of the option is added to the configured files. The search position is
  // kept in "it" between calls, so a repeated option is found each time.
  while (const char *v = find_arg_value_by_name("add_file_to_report", it, nullptr))
    if (*v)
      state->config.files.push_back(DynString(v));
  state->handler.reset(
    new crashkit::ExceptionHandler(state->config.dumpFolder.str(), filter_callback, dump_callback, state, true));
}

void uninstall()
{
  if (!state)
    return;
  // The handler goes first, as it holds the state as its callback context.
  state->handler.reset();
  delete state;
  state = nullptr;
}

// Only non-empty texts replace the stored ones, so a caller can fill in just the fields it knows,
// but cannot clear one this way. The command line is not taken over.
void update_product_info(const ProductInfo &info)
{
  if (!state)
    return;
  ProductInfo &p = state->product;
  using Field = DynString ProductInfo::*;
  for (Field f : {&ProductInfo::version, &ProductInfo::productName, &ProductInfo::buildId, &ProductInfo::startupTime,
         &ProductInfo::releaseChannel, &ProductInfo::comments})
    if (!(info.*f).empty())
      p.*f = info.*f;
}

void write_dump(const CrashInfo &info)
{
  if (!state || !state->handler)
    return;
  // Only the pointers are copied, so the caller's texts must stay valid until the dump is done.
  state->info = info;
  state->info.requested = true;
  state->handler->writeDump();
}

void add_file(const char *path)
{
  if (state && path && *path)
    state->config.files.push_back(DynString(path));
}

void remove_file(const char *path)
{
  if (!state || !path)
    return;
  auto &f = state->config.files;
  // Going from the back keeps the remaining indexes valid after an erase, and duplicates of the
  // path all go.
  for (size_t i = f.size(); i-- > 0;)
    if (strcmp(f[i].str(), path) == 0)
      f.erase(f.begin() + long(i));
}

void set_uid(uint64_t uid)
{
  if (state)
    state->config.uid = uid;
}
void set_lang(const char *lang)
{
  if (state)
    state->config.lang = lang ? lang : "";
}
void set_env(const char *env)
{
  if (state)
    state->config.env = env ? env : "";
}
bool is_installed() { return state && state->handler && state->handler->isInstalled(); }

const Config *installedConfig() { return state ? &state->config : nullptr; }
const ProductInfo *installedProduct() { return state ? &state->product : nullptr; }

bool filter_callback(void *context)
{
  State *s = static_cast<State *>(context);
  fatal_in_progress = true;
  // A description given through write_dump is kept; the default is for dumps that bring none. It
  // is set before beforeDump, which therefore always finds a text.
  if (!s->info.description)
    s->info.description = "Exception";
  if (s->config.beforeDump)
    s->config.beforeDump(&s->info);
  return true;
}

// Returns the number of entries without the terminating null, or 0 with ARGV untouched when not
// installed or without room. Entries point into the state and uidText, so they hold only until
// those change.
int buildReporterArgs(const char *dump_folder, const char *dump_id, const char **argv, int room)
{
  if (!state || room < 1)
    return 0;
  const Config &c = state->config;
  const ProductInfo &p = state->product;
  const CrashInfo &ci = state->info;
  // The fixed part always fits: at most 41 entries.
  int n = 0;
  // The last slot is kept for the null: a room of 256 takes at most 255 entries.
  auto add = [&](const char *a) {
    if (n < room - 1)
      argv[n++] = a;
  };
  auto pair = [&](const char *o, const char *v) {
    add(o);
    add(v);
  };
  formatUid(c.uid, uidText);
  add(c.reporterPath.str());
  pair("--Version", p.version.str());
  pair("--ProductName", ci.productNameOverride ? ci.productNameOverride : p.productName.str());
  pair("--BuildID", p.buildId.str());
  pair("--StartupTime", p.startupTime.str());
  pair("--ReleaseChannel", p.releaseChannel.str());
  if (!p.comments.empty())
    pair("--Comments", p.comments.str());
  pair("--Hang", ci.hang == 1 ? "1" : "0");
  pair("--lang", c.lang.str());
  pair("--log", c.logFile.str());
  pair("--silent", c.silent ? "1" : "0");
  pair("--dump_id", dump_id ? dump_id : "");
  pair("--dump_dir", dump_folder ? dump_folder : "");
  for (const DynString &u : c.urls)
    pair("--url", u.str());
  pair("--useragent", c.userAgent.str());
  pair("--crashtype", ci.crashTypeOverride ? ci.crashTypeOverride : c.crashType.str());
  if (!c.systemId.empty())
    pair("--systemid", c.systemId.str());
  if (!c.env.empty())
    pair("--env", c.env.str());
  pair("--uid", uidText);
  // What does not fit the table is dropped: whole "--file" pairs, then "--" entries.
  for (const DynString &f : c.files)
    if (n + 2 <= room - 1)
      pair("--file", f.str());
  // "--" is added only if at least one argument fits behind it; add then drops those beyond the
  // room.
  if (!p.commandLine.empty() && n + 2 <= room - 1)
  {
    add("--");
    for (const DynString &a : p.commandLine)
      add(a.str());
  }
  argv[n] = nullptr;
  return n;
}

bool dump_callback(const char *dump_folder, const char *dump_id, void *context, bool succeeded)
{
  State *s = static_cast<State *>(context);
  // The reporter is started even when the dump failed. The parent does not wait for it, and if
  // fork fails it goes on without a reporter.
  if (!s->config.reporterPath.empty())
  {
    pid_t pid = fork();
    if (pid == 0)
    {
      // The kit's handler thread does not exist here: a fault before the exec must not wait for it.
      for (int sig : crashkit::ExceptionHandler::SIGNALS)
        signal(sig, SIG_DFL);
      buildReporterArgs(dump_folder, dump_id, reporterArgv, MAX_REPORTER_ARGS);
      errno = 0;
      execv(s->config.reporterPath.str(), const_cast<char *const *>(reporterArgv));
      // execv returns only on failure; errno is saved before the writes below can change it.
      int err = errno;
      char num[32];
      formatUid(uint64_t(err), num);
      putErr(s->product.productName.str());
      putErr(": Could not execute ");
      putErr(s->config.reporterPath.str());
      putErr(": (");
      putErr(num);
      putErr(") ");
      putErr(strerror(err));
      putErr("\n");
      // _exit leaves the parent's exit handlers and its copied stdio buffers alone.
      _exit(127);
    }
  }
  // The run log names the dump, from this thread rather than the signal handler: a static buffer, as the
  // crashed thread may hold the allocator, and never a wait for good on the log's lock, which it may hold too.
  if (!s->info.requested)
    log_enter_crash_mode();
  static char dumpPath[1024];
  // A slash is put in only when the folder is non-empty and lacks one: "/tmp/logs" and "ab" give
  // "/tmp/logs/ab.dmp".
  size_t folderLen = dump_folder ? strlen(dump_folder) : 0;
  snprintf(dumpPath, sizeof(dumpPath), "%s%s%s.dmp", dump_folder ? dump_folder : "",
    folderLen && dump_folder[folderLen - 1] != '/' ? "/" : "", dump_id ? dump_id : "");
  if (succeeded)
    debug("Crash dump %s written", dumpPath);
  else
    debug("Couldn't write crash dump %s", dumpPath);
  s->info.dumpWritten = succeeded;
  if (s->config.onInteractiveDumpDone && !s->config.silent)
    s->config.onInteractiveDumpDone(&s->info);
  // This comes last because the callback may end the process, as the launcher's does.
  if (s->config.onDumpDone)
    s->config.onDumpDone(&s->info);
  // Cleared so that the next dump does not inherit this one's description or overrides.
  s->info = CrashInfo();
  return succeeded;
}
} // namespace crashreport
