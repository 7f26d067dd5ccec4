// System, process and locale natives of the scripts. A script's log line is a format given no
// arguments: its directives are written as text, never read as arguments.
#include "launcher/scriptApi/systemNatives.h"

#include "launcher/base/fileManager.h"
#include "launcher/base/launcherContext.h"
#include "launcher/base/nativeTextBuffer.h"

#include "engine2/base/debugLog.h"
#include "engine2/ioSys/memIo.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/localization.h"
#include "ixvane/base/ixSync.h"
#include "ixvane/base/ixSys.h"
#include "ixvane/downloader/ixdFiles.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <cstring>
#include <ctime>

void clearRunOnExit()
{
  launcher().values.runOnExitProgram.reset();
  launcher().values.runOnExitArguments.reset();
}

// The text is the line's format given no arguments: a directive in it is written in the formatter's form
// for a directive without an argument. The formatter writes an argument-less format verbatim, so a
// leading "%s" takes an empty text and leaves the script's directives without one.
void debugNative(const char *text)
{
  std::string fmt = std::string("%s") + (text ? text : "");
  logmessage(LOGLEVEL_DEBUG, fmt.c_str(), "");
}

void sleepNative(int ms) { IxSys::sleepMs(ms); }

void debugCallstack()
{
  if (SQVM *v = LorrowVM::GetVMPtr())
    sqstd_printcallstack(v);
}

static std::optional<std::string> textOrNone(const char *s)
{
  if (!s || !*s)
    return std::nullopt;
  return std::string(s);
}

void setRunExeOnExit(const char *program, const char *arguments, bool allowed, const char *extra)
{
  launcher().values.runOnExitProgram = textOrNone(program);
  launcher().values.runOnExitArguments = textOrNone(arguments);
  launcher().values.runOnExitAllowed = allowed;
  launcher().values.runOnExitExtra = textOrNone(extra);
}

const char *getDefaultLanguage() { return resolve_current_language(); }

const char *getSystemLang() { return "en"; }

// A key the tables lack gives the key itself, kept in the service's store of missing keys.
const char *getLocTextEx(const char *key, const char *fallback)
{
  if (loc_text_handle_t h = get_loc_text_handle(key))
    return loc_text_of(h);
  const char *missing = intern_loc_key(key);
  return missing ? missing : fallback;
}

const char *getLocText(const char *key) { return getLocTextEx(key, ""); }

bool addLocalizationWithLang(const char *file, const char *lang)
{
  if (!file || !*file || !launcher().process.fileManager)
    return false;
  MemGeneralLoadCB *f = launcher().process.fileManager->getFile(file);
  if (!f)
    return false;
  debug("localization loaded from csv file: %s, lang: %s", file, lang);
  return load_localization_from_mem(reinterpret_cast<const char *>(f->getData()), int(f->getDataSize()), lang);
}

int getSystemIdInt()
{
  std::string id = IxSys::machineId();
  IxBytes d = sha1OfBuffer(id.data(), id.size());
  if (d.size() < 4)
    return 0;
  return int(uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24);
}

const char *getCommandLine()
{
  std::string s;
  for (int i = 1; i < command_line_args.argc; i++)
  {
    if (i > 1)
      s += ' ';
    s += command_line_args.argv[i];
  }
  return setNativeText(s.data(), s.size());
}

static int64_t epochSeconds() { return int64_t(time(nullptr)); }

int getTimeDiff(bool restart)
{
  static bool started = false;
  static int64_t start = 0;
  int64_t now = launcher().seams.timeDiffClock ? launcher().seams.timeDiffClock() : epochSeconds();
  if (!started || restart)
  {
    start = now;
    started = true;
  }
  return int(now - start);
}

const char *getRegString(int, const char *, const char *, const char *def) { return def; }
int getRegInt(int, const char *, const char *, int def) { return def; }
bool haveSSE41() { return true; }
// Does nothing: answers false rather than claiming a start it never made.
bool shellExecuteAsync(const char *, const char *, const char *, const LorrowObject &) { return false; }
// No GPU name is detected on this platform.
const char *getGpuNameUnderscore() { return "unknown"; }
