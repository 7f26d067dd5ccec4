// Engine services for the scripts of the global VM. Wrong argument types raise
// "Incorrect function argument" before anything happens.
#include "gameLibs/lorrow/bindLorrow/sqTarselApi.h"

#include "gameLibs/lorrow/bindLorrow/nativeAdapters.h"
#include "gameLibs/lorrow/bindLorrow/scriptErrorHandler.h"
#include "gameLibs/lorrow/bindLorrow/sqScriptManagement.h"

#include "engine2/base/debugLog.h"
#include "engine2/base/fatalError.h"
#include "engine2/base/timeUtil.h"
#include "engine2/coreUtil/dynString.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/findFiles.h"

#include <string.h>
#include <string>

namespace
{
// Puts native functions for scripts into the tarsel table and the root table. Functions with plain
// C++ arguments go through register_native, while those that work on the VM stack themselves go
// through add_native. In the latter, index 1 is the script's this, arguments start at index 2, and
// the number returned tells the VM whether a result was left on top. bind_tarsel_api works on the
// global VM, which must be open before it is called.
constexpr int STACK_TEXT_SIZE = 1024;
constexpr int TRACE_TEXT_SIZE = 4000;
constexpr int FIND_EX_ATTRIBUTES = 0x17; // folders, read-only, hidden and system entries

int script_tag() { return make_log_tag(SCRIPT_LOG_TAG[0], SCRIPT_LOG_TAG[1], SCRIPT_LOG_TAG[2], SCRIPT_LOG_TAG[3]); }

// The call stack of the global VM in the long form, cut to STACK_TEXT_SIZE.
std::string stack_text()
{
  char buf[STACK_TEXT_SIZE] = {};
  int n = format_script_call_stack(LorrowVM::GetVMPtr(), buf, sizeof(buf), CALLSTACK_FULL);
  // The returned length may reach the buffer size, so the terminator goes to index 1023 at the
  // latest.
  buf[n < STACK_TEXT_SIZE ? n : STACK_TEXT_SIZE - 1] = 0;
  return buf;
}

LorrowObject string_object(const char *s, SQInteger len)
{
  SQVM *v = LorrowVM::GetVMPtr();
  // The explicit length keeps zero bytes inside the text. The object is attached before the pop,
  // while the string is still on the stack.
  sq_pushstring(v, s, len);
  LorrowObject r;
  r.AttachToStackObject(-1);
  sq_poptop(v);
  return r;
}

bool api_run_script(const char *name) { return run_script_file(name); }
void api_include_once(const char *name) { include_script_once(name); }
void api_debug(const char *text) { logmessage(script_tag(), "SQ: %s", text); }
void api_logerr(const char *text) { logerr("SQ: %s", text); }

void api_fatal(const char *text)
{
  std::string stack = stack_text();
  std::string cut(text, strnlen(text, 2048));
  SK_FATAL("SQ fatal error:\n%s\n%s", cut.c_str(), stack.c_str());
}

void api_assert(bool) {}

void api_assertf(bool cond, const char *msg)
{
  if (cond)
    return;
  // A failed condition is logged with the call stack, and the script goes on.
  std::string stack = stack_text();
  DynString s;
  s.sprintf("%s\n%s", msg, stack.c_str());
  logmessage(script_tag(), "SQ: %s", s.str());
}

int api_get_cur_time() { return int(getCurTime()); }
bool api_file_exist(const char *name) { return dd_file_exist(name); }

LorrowObject api_find_files(const char *mask)
{
  LorrowObject arr = LorrowVM::CreateArray(0);
  FileFindData fd;
  for (bool ok = file_find_first(mask, 0, &fd); ok; ok = file_find_next(&fd))
    arr.ArrayAppend((const char *)fd.name);
  file_find_close(&fd);
  return arr;
}

LorrowObject api_load_template_text(const char *name)
{
  if (!name[0])
    return string_object("", 0);
  DynString file;
  file.sprintf("%s.tpl", name);
  // Colons go first, so dots they held apart meet before the second replacement: ".:./menu.tpl"
  // becomes "../menu.tpl" and then "/menu.tpl".
  file.replaceAll(":", "");
  file.replaceAll("..", "");
  DFileHandle h = dfile_open(file.str(), DF_READ | DF_IMAGES_ONLY);
  if (!h)
    return string_object("", 0);
  int len = dfile_length(h);
  std::string text(len > 0 ? size_t(len) : 0, '\0');
  if (len > 0)
    dfile_read(h, text.data(), len);
  dfile_close(h);
  return string_object(text.data(), SQInteger(text.size()));
}

SQInteger api_debug_dump_stack(SQVM *v)
{
  print_script_call_stack(v, CALLSTACK_FULL);
  return 0;
}

SQInteger api_find_files_ex(SQVM *v)
{
  const SQChar *mask = nullptr;
  if (SQ_FAILED(sq_getstring(v, 2, &mask)))
  {
    sq_newarray(v, 0); // no mask: nothing to list
    return 1;
  }
  // -1 means no limit, and an argument that is not a number leaves it so; 0 skips the search.
  SQInteger maxCount = -1;
  if (sq_gettop(v) >= 3 && (sq_gettype(v, 3) & SQOBJECT_NUMERIC))
    sq_getinteger(v, 3, &maxCount);
  sq_newarray(v, 0);
  FileFindData fd;
  SQInteger count = 0;
  // The next entry is fetched before the count is tested: with a limit of 2, a third match may be
  // found but is not added.
  for (bool ok = maxCount != 0 && file_find_first(mask, FIND_EX_ATTRIBUTES, &fd); ok && (maxCount < 0 || count < maxCount);
       ok = file_find_next(&fd))
  {
    sq_newtable(v);
    // Key and value lie above the entry's table, which puts it at -3; sq_newslot pops both, so the
    // table is on top again for the next slot.
    auto slot = [&](const char *key, SQInteger val) {
      sq_pushstring(v, key, -1);
      sq_pushinteger(v, val);
      sq_newslot(v, -3, SQFalse);
    };
    sq_pushstring(v, "name", -1);
    sq_pushstring(v, fd.name, -1);
    sq_newslot(v, -3, SQFalse);
    // The flags are masked bits, not booleans: a folder gives 16, a system entry 4, and a clear
    // flag 0.
    slot("isDirectory", fd.attr & 0x10);
    slot("isReadOnly", fd.attr & 0x01);
    slot("isHidden", fd.attr & 0x02);
    slot("isSystem", fd.attr & 0x04);
    if (!(fd.attr & 0x10))
      slot("size", fd.size);
    // A time of -1 gets no slot, so a script must test that the key exists.
    if (fd.atime != -1)
      slot("accessTime", fd.atime);
    if (fd.mtime != -1)
      slot("modifyTime", fd.mtime);
    if (fd.ctime != -1)
      slot("metadataTime", fd.ctime);
    sq_arrayappend(v, -2);
    count++;
  }
  file_find_close(&fd);
  return 1;
}

SQInteger api_tracevar(SQVM *v)
{
  // Indexes 2 and 3 are filled because the function is registered with at least three parameters,
  // this included.
  tagSQObject container, key;
  sq_getstackobj(v, 2, &container);
  sq_getstackobj(v, 3, &key);
  char buf[TRACE_TEXT_SIZE] = {};
  sq_getvartrace(v, &container, &key, buf, TRACE_TEXT_SIZE);
  buf[TRACE_TEXT_SIZE - 1] = 0;
  sq_pushstring(v, buf, -1);
  return 1;
}

void add_native(LorrowObject &table, const char *name, SQNativeFunction fn, SQInteger nparams, const char *mask)
{
  SQVM *v = LorrowVM::GetVMPtr();
  SQInteger top = sq_gettop(v);
  sq_pushobject(v, table.GetObjectHandle());
  sq_pushstring(v, name, -1);
  sq_newclosure(v, fn, 0);
  // The check and the name apply to the closure on top of the stack, so both are set before
  // sq_newslot pops it.
  sq_setparamscheck(v, nparams, mask);
  sq_setnativeclosurename(v, -1, name);
  sq_newslot(v, -3, SQFalse);
  sq_settop(v, top);
}
} // namespace

namespace bindlorrow
{
void bind_tarsel_api()
{
  LorrowObject root = LorrowVM::GetRootTable();
  LorrowObject tarsel = root.GetValue("tarsel");
  // A table that is already there is extended, so its slots under other names stay.
  if (tarsel.IsNull())
  {
    tarsel = LorrowVM::CreateTable();
    root.SetValue("tarsel", tarsel);
  }
  register_native(tarsel, "runScript", &api_run_script);
  register_native(tarsel, "includeOnce", &api_include_once);
  register_native(tarsel, "debug", &api_debug);
  register_native(tarsel, "logerr", &api_logerr);
  register_native(tarsel, "fatal", &api_fatal);
  register_native(tarsel, "assert", &api_assert);
  register_native(tarsel, "assertf", &api_assertf);
  add_native(tarsel, "debug_dump_stack", &api_debug_dump_stack, 1, "t|y|x");
  register_native(tarsel, "getCurTime", &api_get_cur_time);

  register_native(root, "dd_file_exist", &api_file_exist);
  register_native(root, "find_files", &api_find_files);
  // 0 turns off the argument count check, so the limit can be left out and a mask that is not a
  // string yields an empty array.
  add_native(root, "find_files_ex", &api_find_files_ex, 0, nullptr);
  register_native(root, "load_template_text", &api_load_template_text);
  add_native(root, "tracevar", &api_tracevar, -3, nullptr);
}
} // namespace bindlorrow
