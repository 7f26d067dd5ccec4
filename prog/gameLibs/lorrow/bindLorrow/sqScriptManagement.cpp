// Script files run once per request; the list of files run only grows while the VM is open.
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <string>

namespace
{
// Opens and closes the global script VM, sends its output to the engine log, and runs script files
// and console text on it. A file is read whole, compiled and run, and then its name goes into
// g_included. include_script_once puts the include base before a name and searches that list
// first, so the base must be set beforehand. Shutdown empties the list along with the VM.
std::vector<std::string> g_included;

// The include base: a folder of at most 515 characters and its terminator.
constexpr int INCLUDE_BASE_SIZE = 516;
char g_includeBase[INCLUDE_BASE_SIZE];

constexpr int log_tag() { return make_log_tag(SCRIPT_LOG_TAG[0], SCRIPT_LOG_TAG[1], SCRIPT_LOG_TAG[2], SCRIPT_LOG_TAG[3]); }

// A name that matches a listed one, either as a path or with letter case ignored, is not added, so
// the spelling recorded first stays.
void record_included(const std::string &name)
{
  for (const std::string &n : g_included)
    if (same_path(n.c_str(), name.c_str()))
      return;
  for (const std::string &n : g_included)
    if (strcasecmp(n.c_str(), name.c_str()) == 0)
      return;
  g_included.push_back(name);
}

struct FileGuard
{
  DFileHandle h;
  ~FileGuard()
  {
    if (h)
      dfile_close(h);
  }
};
} // namespace

// The log ends every entry itself: one line end that ends the text is dropped, so a message
// printed with "\n" (as the error reports are) leaves no empty line after it.
void script_print_to_log(SQVM *, const SQChar *fmt, ...)
{
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n < 0)
    return;
  std::string big;
  const char *text = small;
  if (size_t(n) >= sizeof(small))
  {
    big.resize(size_t(n) + 1);
    // The first vsnprintf used up the argument list, so it is started again. A message of 1024
    // characters comes here, since small holds 1023 and the terminator.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    text = big.c_str();
  }
  std::string line(text, size_t(n > 0 && text[n - 1] == '\n' ? n - 1 : n));
  logmessage(log_tag(), "%s", line.c_str());
}

void init_script_vm(int flags)
{
  LorrowVM::Init(flags);
  sq_setprintfunc(LorrowVM::GetVMPtr(), script_print_to_log, script_print_to_log);
}

void shutdown_script_vm(int)
{
  g_included.clear();
  g_included.shrink_to_fit();
  LorrowVM::Shutdown();
}

SQVM *get_script_vm() { return LorrowVM::GetVMPtr(); }

bool run_script_file(const char *name)
{
  std::string opened = name ? name : "";
  FileGuard f{dfile_open(opened.c_str(), DF_READ)};
  if (!f.h)
  {
    // The exact name is tried first; opened keeps whichever name worked, and that one is recorded.
    opened += ".nut";
    f.h = dfile_open(opened.c_str(), DF_READ);
  }
  if (!f.h)
  {
    LOGERR_CTX("failed to open script file %s", name ? name : "");
    return false;
  }
  int len = dfile_length(f.h);
  if (len <= 0)
    return true; // an empty file is a success and is not recorded
  std::string text(size_t(len), '\0');
  int got = dfile_read(f.h, text.data(), len);
  text.resize(got > 0 ? size_t(got) : 0);
  const char *src = text.c_str();
  // A UTF-8 byte order mark is not script text: a 10-byte file that starts with one is compiled as
  // 7 bytes.
  size_t skip = text.size() >= 3 && memcmp(src, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;

  LorrowObject closure, result;
  if (!LorrowVM::CompileBuffer(src + skip, SQInteger(text.size() - skip), closure, name ? name : "") ||
      !LorrowVM::RunScript(closure, result))
  {
    LorrowError err;
    sqstd_printcallstack(LorrowVM::GetVMPtr());
    SK_FATAL("Error in script '%s': %s", opened.c_str(), err.errorText);
  }
  record_included(opened);
  return true;
}

void include_script_once(const char *name)
{
  std::string path = std::string(g_includeBase) + (name ? name : "");
  normalize_path(path.data());
  // Normalising edits the characters in place and may shorten them, so the string is cut at its
  // new terminator.
  path.resize(strlen(path.c_str()));
  for (const std::string &n : g_included)
    if (same_path(n.c_str(), path.c_str()))
      return;
  run_script_file(path.c_str());
}

const char *run_console_buffer(const char *text, LorrowObject *result, const LorrowObject *self)
{
  LorrowObject closure, value;
  if (LorrowVM::CompileBuffer(text, closure, "console_buffer") && LorrowVM::RunScript(closure, value, self))
  {
    if (result)
      *result = value;
    return nullptr;
  }
  LorrowError err;
  sqstd_printcallstack(LorrowVM::GetVMPtr());
  return err.errorText;
}

void set_script_include_base(const char *folder)
{
  if (!folder)
    return;
  size_t n = strnlen(folder, INCLUDE_BASE_SIZE - 1);
  memcpy(g_includeBase, folder, n);
  g_includeBase[n] = 0;
  // The slash is added only if it and the terminator fit: 514 characters take one at index 514,
  // while 515 leave no room. An empty folder stays empty, so names get no prefix.
  if (n > 0 && folder[n - 1] != '/' && folder[n - 1] != '\\' && n + 1 < INCLUDE_BASE_SIZE)
  {
    g_includeBase[n] = '/';
    g_includeBase[n + 1] = 0;
  }
}

void get_included_script_names(std::vector<const char *> &names)
{
  // The pointers lead into g_included, so they hold only until it next grows or is cleared.
  names.resize(g_included.size());
  for (size_t i = 0; i < g_included.size(); i++)
    names[i] = g_included[i].c_str();
}
