// tarsel.fs. Entry sizes and the read-only flag come from the file itself where
// it can be found (64-bit size, write permission); the engine's find data holds
// only a 32-bit size and marks every entry read-only.
#include "gameLibs/lorrow/modules/bindFs.h"

#include "engine2/coreUtil/dynTab.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/osApiWrappers/findFiles.h"
#include "engine2/memory/memAlloc.h"
#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"
#include "lorrow/stdlib/sqstdlib.h"

#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The default applies just when the slot is missing, both in the table and its delegate. A present
// value is judged by its truth, so 0 and null give false even where DEF is true.
bool opt_bool(SQVM *v, SQInteger idx, const char *key, bool def)
{
  SQInteger top = sq_gettop(v);
  bool r = def;
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_get(v, idx)))
  {
    SQBool b = SQFalse;
    sq_tobool(v, -1, &b);
    r = b != SQFalse;
  }
  sq_settop(v, top);
  return r;
}

// Accepts a value of any type and takes its text, so a number works as well. The default stands
// for a missing slot, "n/a" for a value that has no text.
std::string opt_text(SQVM *v, SQInteger idx, const char *key, const char *def)
{
  SQInteger top = sq_gettop(v);
  std::string r = def;
  sq_pushstring(v, key, -1);
  if (SQ_SUCCEEDED(sq_get(v, idx)))
  {
    const char *s = nullptr;
    // The text is copied into r here, before sq_settop removes the string it points to.
    r = SQ_SUCCEEDED(sq_tostring(v, -1)) && SQ_SUCCEEDED(sq_getstring(v, -1, &s)) && s ? s : "n/a";
  }
  sq_settop(v, top);
  return r;
}

// The path is checked as a bound function's argument is, not by a type mask.
SQInteger fs_file_exists(SQVM *v)
{
  if (!Lorbind::check_args<const char *>(v, 2))
    return SQ_ERROR;
  const char *p = "";
  sq_getstring(v, 2, &p);
  sq_pushbool(v, dd_file_exist(p));
  return 1;
}

// Returns whether dfile_mkdir succeeded as a bool, so a script has to look at the result; a
// failure to create the folder is not thrown.
SQInteger fs_mkdir(SQVM *v)
{
  if (!Lorbind::check_args<const char *>(v, 2))
    return SQ_ERROR;
  const char *p = "";
  sq_getstring(v, 2, &p);
  sq_pushbool(v, dfile_mkdir(p));
  return 1;
}

// Shared by both scan functions. With READ_SWITCHES the table's "vromfs" and "realfs" replace
// IMAGES and DISK, both true when missing; without it the caller's values stand and those slots
// are ignored.
SQInteger scan(SQVM *v, bool images, bool disk, bool read_switches)
{
  if (read_switches)
  {
    images = opt_bool(v, 2, "vromfs", true);
    disk = opt_bool(v, 2, "realfs", true);
  }
  bool recursive = opt_bool(v, 2, "recursive", true);
  std::string root = opt_text(v, 2, "root", "."), suffix = opt_text(v, 2, "files_suffix", "");
  DynTab<char *> names(string_allocator);
  find_files_in_folder(names, root.c_str(), suffix.c_str(), images, disk, recursive);
  sq_newarray(v, 0);
  for (char *n : names)
  {
    // The script string is a copy, so the name can be freed right after. The names were allocated
    // from string_allocator and must go back to it one by one; releasing the table frees just the
    // array.
    sq_pushstring(v, n ? n : "", -1);
    sq_arrayappend(v, -2);
    string_allocator->deallocate(n);
  }
  names.release();
  return 1;
}
SQInteger fs_scan_folder(SQVM *v) { return scan(v, true, true, true); }
SQInteger fs_scan_vrom_folder(SQVM *v) { return scan(v, true, false, false); }

// The entry's own path: the base path the search was in, the mask's folder and the name.
std::string entry_path(const FileFindData &d)
{
  std::string prefix;
  if (d.basePathIndex >= 0)
  {
    // A local copy, since next_base_path takes the index by pointer and the find data must keep
    // its own value for the coming file_find_next.
    int idx = d.basePathIndex;
    if (const char *base = next_base_path(&idx))
      prefix = base;
  }
  char folder[516];
  path_location(folder, d.mask);
  // Starts as empty text so that the join below works for a folder without a named mount.
  const char *mountFolder = "";
  const char *rest = resolve_named_mount(folder, &mountFolder);
  return prefix + mountFolder + rest + d.name;
}

// Expects the table on top of the stack: after the two pushes it lies at -3, and sq_newslot pops
// key and value, leaving it on top again.
void set_slot_int(SQVM *v, const char *key, SQInteger x)
{
  sq_pushstring(v, key, -1);
  sq_pushinteger(v, x);
  sq_newslot(v, -3, SQFalse);
}
void set_slot_bool(SQVM *v, const char *key, bool x)
{
  sq_pushstring(v, key, -1);
  sq_pushbool(v, x);
  sq_newslot(v, -3, SQFalse);
}

SQInteger fs_find_files(SQVM *v)
{
  const char *mask = "";
  sq_getstring(v, 2, &mask);
  // Counts down after each entry and stops at exactly 0. From -1 it never gets there, so the
  // search is unlimited, and a "maxCount" of 0 behaves the same; 2 goes to 1, then 0, and ends
  // after two entries.
  int64_t left = -1;
  // The options table may be left out by the script, so index 3 is read only if it exists.
  if (sq_gettop(v) >= 3)
  {
    SQInteger top = sq_gettop(v);
    sq_pushstring(v, "maxCount", -1);
    if (SQ_SUCCEEDED(sq_get(v, 3)))
      left = Lorbind::read_int64(v, -1);
    sq_settop(v, top);
  }
  sq_newarray(v, 0);
  FileFindData d;
  for (bool ok = file_find_first(mask, 0x17, &d); ok; ok = file_find_next(&d))
  {
    bool dir = (d.attr & 0x10) != 0;
    struct stat st;
    // Fails for an entry that has no file on disk at that path; the fields below then fall back to
    // the find data.
    bool known = stat(entry_path(d).c_str(), &st) == 0;
    sq_newtable(v);
    sq_pushstring(v, "name", -1);
    sq_pushstring(v, d.name, -1);
    sq_newslot(v, -3, SQFalse);
    set_slot_bool(v, "isDirectory", dir);
    // For a file found on disk this asks whether the process may write to it, which is not a fixed
    // property of the file: another user can get another answer.
    set_slot_bool(v, "isReadOnly", known ? access(entry_path(d).c_str(), W_OK) != 0 : (d.attr & 1) != 0);
    set_slot_bool(v, "isHidden", (d.attr & 2) != 0);
    set_slot_bool(v, "isSystem", (d.attr & 4) != 0);
    // Directories get no "size" slot, so scripts should test "isDirectory" before reading it.
    if (!dir)
      set_slot_int(v, "size", known ? SQInteger(st.st_size) : SQInteger(d.size));
    // A time of -1 means it is not known; the slot is then left out and scripts see it missing,
    // not as -1.
    if (d.atime != -1)
      set_slot_int(v, "accessTime", d.atime);
    if (d.mtime != -1)
      set_slot_int(v, "modifyTime", d.mtime);
    if (d.ctime != -1)
      set_slot_int(v, "metadataTime", d.ctime);
    // Pops the finished table, leaving the array on top for the next entry.
    sq_arrayappend(v, -2);
    if (--left == 0)
      break;
  }
  file_find_close(&d);
  return 1;
}

// Reads the whole file into memory and returns it as one string. A file that cannot be opened or
// read in full throws, so a script never gets partial text.
SQInteger fs_read_text_from_file(SQVM *v)
{
  const char *path = "";
  sq_getstring(v, 2, &path);
  DFileHandle h = dfile_open(path, DF_READ | DF_QUIET);
  if (!h)
    return sqstd_throwerrorf(v, "Failed to open file '%s'", path);
  int len = dfile_length(h);
  std::string text(len > 0 ? size_t(len) : 0, '\0');
  // An empty file skips the read and gives an empty string; its got of 0 equals len, so it passes
  // the check below.
  int got = len > 0 ? dfile_read(h, text.data(), len) : 0;
  // Closed before the result is judged, so the error path does not leave the handle open.
  dfile_close(h);
  if (len < 0 || got != len)
    return sqstd_throwerrorf(v, "Content in '%s' can't map", path);
  sq_pushstring(v, text.data(), SQInteger(text.size()));
  return 1;
}
} // namespace

void bindlorrow::bind_tarsel_fs(SqModules *module_mgr)
{
  Lorbind::Table t(module_mgr->getVM());
  // No masks on the first two, which check their argument themselves. The -2 of "find_files" means
  // at least two values counting `this`, which makes the options table optional.
  t.BindNative("file_exists", fs_file_exists, 2)
    .BindNative("mkdir", fs_mkdir, 2)
    .BindNative("scan_folder", fs_scan_folder, 2, ".t")
    .BindNative("find_files", fs_find_files, -2, ".st")
    .BindNative("read_text_from_file", fs_read_text_from_file, 2, ".s");
  module_mgr->addNativeModule("tarsel.fs", t);
}

// A module of its own, so a VM can be given the image scan without the rest of tarsel.fs.
void bindlorrow::bind_tarsel_fs_vrom(SqModules *module_mgr)
{
  Lorbind::Table t(module_mgr->getVM());
  t.BindNative("scan_vrom_folder", fs_scan_vrom_folder, 2, ".t");
  module_mgr->addNativeModule("tarsel.fs.vrom", t);
}
