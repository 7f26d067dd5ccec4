// tarsel.system and tarsel.shell. The shell module carries out only requests
// that cannot be turned against the user: web addresses are opened, programs are
// started only from inside the launcher's own bundle, never through a shell.
#include "gameLibs/lorrow/modules/bindSystem.h"

#include "engine2/base/debugLog.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/osApiWrappers/platformHelpers.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/coreStartup.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "engine2/msgbox/msgBox.h"

#include <curl/curl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
void (*exit_function)(int) = nullptr;
std::string bundle_root; // empty: derived from the program path
// Null until bind_tarsel_system chooses a getter. The variable is shared by the whole process, so
// the latest binding decides for earlier VMs too.
const DataBlock *(*settings_getter)() = nullptr;

SQInteger sys_tgs_get_settings(SQVM *v)
{
  const DataBlock *b = settings_getter ? settings_getter() : nullptr;
  // An instance can be pushed only if DataBlock has been bound as a class in this VM. Without the
  // class, a getter or a block, the script gets null instead of an error.
  if (!b || !Lorbind::ClassType<DataBlock>::hasClassData(v) ||
      !Lorbind::ClassType<DataBlock>::PushInstance(v, const_cast<DataBlock *>(b)))
    sq_pushnull(v);
  return 1;
}

// Natives without a type mask check their arguments as bound functions do.
SQInteger sys_exit(SQVM *v)
{
  if (!Lorbind::check_args<int32_t>(v, 2))
    return SQ_ERROR;
  int code = Lorbind::read_int32(v, 2);
  // Ending the process is left to the hook: if it returns, so does this native, and the script
  // carries on after exit().
  if (exit_function)
    exit_function(code);
  else
    logerr("tarsel.system.exit(%d) called but sq_exit_function_ptr not set", code);
  return 0;
}

SQInteger sys_get_arg_value_by_name(SQVM *v)
{
  if (!Lorbind::check_args<const char *>(v, 2))
    return SQ_ERROR;
  const char *name = "";
  sq_getstring(v, 2, &name);
  int it = 1;
  const char *value = find_arg_value_by_name(name, it, nullptr);
  if (value)
    sq_pushstring(v, value, -1);
  else
    sq_pushnull(v);
  return 1;
}

SQInteger sys_get_all_arg_values_by_name(SQVM *v)
{
  const char *name = "";
  sq_getstring(v, 2, &name);
  sq_newarray(v, 0);
  int it = 1;
  // The name is the same at each call, so the loop relies on the search moving "it" past the last
  // match. No match leaves the array empty.
  while (const char *value = find_arg_value_by_name(name, it, nullptr))
  {
    sq_pushstring(v, value, -1);
    // The value is on top with the array just below it, hence -2. The append pops the value, which
    // leaves the array as the result.
    sq_arrayappend(v, -2);
  }
  return 1;
}

SQInteger sys_get_log_directory(SQVM *v)
{
  const char *d = get_log_dir();
  sq_pushstring(v, d ? d : "", -1);
  return 1;
}

SQInteger sys_get_primary_screen_info(SQVM *v) { return sq_throwerror(v, "Not implemented on this platform"); }

SQInteger sys_message_box(SQVM *v)
{
  const char *text = nullptr, *caption = nullptr;
  sq_getstring(v, 2, &text);
  // Only the text is required by the binding. A missing caption stays null, and missing flags are
  // 0, the value of MB_OK.
  if (sq_gettop(v) >= 3)
    sq_getstring(v, 3, &caption);
  SQInteger flags = 0;
  if (sq_gettop(v) >= 4)
    sq_getinteger(v, 4, &flags);
  sq_pushinteger(v, mac_message_box(text, caption, int(flags)));
  return 1;
}

SQInteger sys_set_app_window_title(SQVM *v)
{
  if (!Lorbind::check_args<const char *>(v, 2))
    return SQ_ERROR;
  const char *title = "";
  sq_getstring(v, 2, &title);
  set_main_window_title(title);
  return 0;
}

// ---- shell ----

std::string option_text(SQVM *v, const char *key)
{
  // The looked-up value and its converted text may both stay on the stack, so the height is noted
  // here and restored at the end.
  SQInteger top = sq_gettop(v);
  std::string r;
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, 2)))
  {
    const char *s = nullptr;
    // A value that cannot become text gives "n/a", while a missing key gives "open" for cmd and ""
    // for the others. The characters are copied into r before sq_settop drops the string holding
    // them.
    r = SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s ? s : "n/a";
  }
  else
    r = strcmp(key, "cmd") == 0 ? "open" : "";
  sq_settop(v, top);
  return r;
}

bool option_bool(SQVM *v, const char *key, bool def)
{
  SQInteger top = sq_gettop(v);
  bool r = def;
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_rawgetnoerror(v, 2)))
  {
    // The value is judged by script truth, so 0 or null count as false. The default applies only
    // when the key is absent.
    SQBool b = SQFalse;
    sq_tobool(v, -1, &b);
    r = b != SQFalse;
  }
  sq_settop(v, top);
  return r;
}

// An http or https address as libcurl reads it, with no blank or control character.
bool is_web_address(const std::string &url)
{
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be taken
  // for control characters.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7F)
      return false;
  CURLU *u = curl_url();
  if (!u)
    return false;
  bool ok = false;
  char *scheme = nullptr;
  // With flags 0 libcurl does not guess a scheme, so "example.com/a" fails here. The scheme stays
  // null on failure, which curl_free accepts.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK)
    ok = strcmp(scheme, "http") == 0 || strcmp(scheme, "https") == 0;
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

// Follows links and resolves "..". A path that does not exist gives an empty string, which callers
// treat as failure.
std::string real_path(const std::string &p)
{
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string bundle_folder()
{
  // A configured folder that cannot be resolved gives an empty root, so is_bundle_program answers
  // false; there is no fallback to the program's own folder.
  if (!bundle_root.empty())
    return real_path(bundle_root);
  std::string exe = real_path("/proc/self/exe");
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : exe.substr(0, slash);
  const char macos[] = "/Contents/MacOS";
  // For /opt/App/Contents/MacOS/run, dir is /opt/App/Contents/MacOS and the answer is /opt/App.
  // Requiring dir to be longer than the suffix keeps the cut from leaving an empty root.
  if (dir.size() > strlen(macos) && dir.compare(dir.size() - strlen(macos), strlen(macos), macos) == 0)
    return dir.substr(0, dir.size() - strlen(macos));
  return dir;
}

bool is_bundle_program(const std::string &file)
{
  std::string path = real_path(file), root = bundle_folder();
  struct stat st;
  // Directories can carry the execute permission too, so access alone would not tell a program
  // from a folder.
  if (path.empty() || root.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
    return false;
  // The slash test stops a sibling with the same beginning: for root /opt/app, /opt/app/run passes
  // but /opt/app2/run does not.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

SQInteger shell_shell_execute(SQVM *v)
{
  std::string cmd = option_text(v, "cmd"), file = option_text(v, "file"), params = option_text(v, "params"),
              dir = option_text(v, "dir");
  bool forceSync = option_bool(v, "force_sync", true);
  // A missing cmd has already become "open", so only an explicitly empty text is caught here.
  if (cmd.empty())
    return sq_throwerror(v, "cmd should be set!");
  if (file.empty())
    return sq_throwerror(v, "file should be set!");
  bool refused = (cmd == "open" && !is_web_address(file)) || (cmd == "start" && !is_bundle_program(file));
  if (refused)
  {
    // A refusal is logged and the script goes on without an error, unlike an empty cmd or file,
    // which throws.
    logerr("shell_execute: refused %s '%s'", cmd.c_str(), file.c_str());
    return 0;
  }
  shell_execute(cmd.c_str(), file.c_str(), params.c_str(), dir.c_str(), forceSync);
  return 0;
}
} // namespace

void bindlorrow::set_sq_exit_function_ptr(void (*fn)(int code)) { exit_function = fn; }
// Null or empty text restores the folder derived from the program path. The root is read anew at
// each check, so a change applies from the next request.
void bindlorrow::set_shell_bundle_root(const char *folder) { bundle_root = folder ? folder : ""; }

void bindlorrow::bind_tarsel_system(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  // The hook is looked at only while binding, so one installed later has no effect until the
  // module is bound again.
  settings_getter = settings_getter_hook ? settings_getter_hook : tgs_get_settings;
  Lorbind::Table t(vm);
  // Counts include "this": a positive one is exact, a negative one a minimum, so -2 lets
  // message_box be called with the text alone.
  t.BindNative("tgs_get_settings", sys_tgs_get_settings, 1)
    .BindNative("exit", sys_exit, 2)
    .BindNative("get_arg_value_by_name", sys_get_arg_value_by_name, 2)
    .BindNative("get_log_directory", sys_get_log_directory, 1)
    .BindNative("get_all_arg_values_by_name", sys_get_all_arg_values_by_name, 2, ".s")
    .BindNative("get_primary_screen_info", sys_get_primary_screen_info, 1)
    .BindNative("message_box", sys_message_box, -2, ".ssi")
    .BindNative("set_app_window_title", sys_set_app_window_title, 2);
  Lorbind::Array argv(vm, 0);
  // Entry 0 is kept, so script indices match those of the host's argv.
  for (int i = 0; i < command_line_args.argc; i++)
    argv.Append(command_line_args.argv[i]);
  t.SetSlot("argv", argv);
  // Button sets, default button and icon take separate bit ranges and can be added: MB_YES_NO,
  // MB_DEF_BUTTON_2 and MB_ICON_QUESTION give 2 + 16 + 768 = 786. Use one icon at a time, since
  // error and warning together (256 + 512) equal question.
  const std::pair<const char *, SQInteger> constants[] = {{"DBGLEVEL", 0}, {"ARCH_BITS", 64}, {"MB_OK", 0}, {"MB_OK_CANCEL", 1},
    {"MB_YES_NO", 2}, {"MB_RETRY_CANCEL", 3}, {"MB_ABORT_RETRY_IGNORE", 4}, {"MB_YES_NO_CANCEL", 5},
    {"MB_CANCEL_TRY_CONTINUE", 6}, {"MB_FAIL", -1}, {"MB_BUTTON_1", 1}, {"MB_BUTTON_2", 2}, {"MB_BUTTON_3", 3},
    {"MB_DEF_BUTTON_1", 0}, {"MB_DEF_BUTTON_2", 16}, {"MB_DEF_BUTTON_3", 32}, {"MB_ICON_ERROR", 256}, {"MB_ICON_WARNING", 512},
    {"MB_ICON_QUESTION", 768}, {"MB_ICON_INFORMATION", 1024}, {"MB_TOPMOST", 4096}, {"MB_FOREGROUND", 8192},
    {"MB_NATIVE_DLG", 16384}, {"MB_CLOSE", 0}};
  for (auto &c : constants)
    t.SetSlot(c.first, c.second);
  module_mgr->addNativeModule("tarsel.system", t);
}

void bindlorrow::bind_tarsel_shell(SqModules *module_mgr)
{
  Lorbind::Table t(module_mgr->getVM());
  // The mask guarantees a table at index 2, where option_text and option_bool look up their keys.
  t.BindNative("shell_execute", shell_shell_execute, 2, ".t");
  module_mgr->addNativeModule("tarsel.shell", t);
}
