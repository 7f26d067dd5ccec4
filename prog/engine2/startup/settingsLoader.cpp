// Settings loading: the platform patch file, texture-streaming splice and allowed overrides.
#include "engine2/startup/settingsLoader.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine2/coreUtil/dynTab.h"
#include "engine2/coreUtil/oaHashNameMap.h"
#include "engine2/ioSys/dataBlock/dataBlock.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/debugLog.h"
#include "engine2/osApiWrappers/dfile.h"
#include "engine2/base/fatalError.h"
#include "engine2/osApiWrappers/filePaths.h"
#include "engine2/base/platformInfo.h"
#include "engine2/startup/commandLine.h"
#include "engine2/startup/coreStartup.h"

namespace
{
const DataBlock *first_child(const DataBlock &b, const char *name)
{
  int nid = b.getNameId(name);
  return nid >= 0 ? b.getBlockByNameId(nid) : nullptr;
}

// Finds or creates the child, so override walks can descend into blocks the target doesn't have
// yet.
DataBlock *target_child(DataBlock &t, const char *name)
{
  int nid = t.getNameId(name);
  DataBlock *c = nid >= 0 ? t.getBlockByNameId(nid) : nullptr;
  return c ? c : t.addNewBlock(name);
}

bool has_param(const DataBlock &b, const char *name)
{
  int nid = b.getNameId(name);
  return nid >= 0 && b.findParam(nid) >= 0;
}

const char *param_name(const DataBlock &b, uint32_t i) { return b.getName(b.getParamNameId(i)); }

// A name can occur several times in a block, so removal repeats until nothing is left to remove.
void remove_all_params(DataBlock &b, const char *name)
{
  while (b.removeParam(name))
  {}
}

const char *model_tag(int model)
{
  switch (model)
  {
    case 2: return "ps4Pro";
    case 5: return "xboxOneX";
    case 7: return "xboxScarlettX";
    default: return platform_name();
  }
}
} // namespace

// Copies parameter i of s in its own type. With set, the target value of that name is overwritten;
// without it, another parameter of the same name is appended. A null name keeps the source name,
// and a type not in the switch is dropped.
void copy_param_from(DataBlock &t, const DataBlock &s, uint32_t i, bool set, const char *name)
{
  if (!name)
    name = param_name(s, i);
// The trailing break has to leave the switch, so wrapping the macro in do/while would make the
// cases fall through.
#define COPY_AS(NAME) \
  if (set) \
    t.set##NAME(name, s.get##NAME(i)); \
  else \
    t.add##NAME(name, s.get##NAME(i)); \
  break
  switch (s.getParamType(i))
  {
    case DataBlock::TYPE_STRING: COPY_AS(Str);
    case DataBlock::TYPE_INT: COPY_AS(Int);
    case DataBlock::TYPE_REAL: COPY_AS(Real);
    case DataBlock::TYPE_POINT2: COPY_AS(Point2);
    case DataBlock::TYPE_POINT3: COPY_AS(Point3);
    case DataBlock::TYPE_POINT4: COPY_AS(Point4);
    case DataBlock::TYPE_IPOINT2: COPY_AS(IPoint2);
    case DataBlock::TYPE_IPOINT3: COPY_AS(IPoint3);
    case DataBlock::TYPE_BOOL: COPY_AS(Bool);
    case DataBlock::TYPE_E3DCOLOR: COPY_AS(E3dcolor);
    case DataBlock::TYPE_MATRIX: COPY_AS(Tm);
    case DataBlock::TYPE_INT64: COPY_AS(Int64);
    default: break;
  }
#undef COPY_AS
}

// Writes into the existing slot ti and so keeps its position, which merge_override_params() relies
// on for its stored indexes.
void set_param_from(DataBlock &t, uint32_t ti, const DataBlock &s, uint32_t i)
{
#define SET_AS(NAME) \
  t.set##NAME(ti, s.get##NAME(i)); \
  break
  switch (s.getParamType(i))
  {
    case DataBlock::TYPE_STRING: SET_AS(Str);
    case DataBlock::TYPE_INT: SET_AS(Int);
    case DataBlock::TYPE_REAL: SET_AS(Real);
    case DataBlock::TYPE_POINT2: SET_AS(Point2);
    case DataBlock::TYPE_POINT3: SET_AS(Point3);
    case DataBlock::TYPE_POINT4: SET_AS(Point4);
    case DataBlock::TYPE_IPOINT2: SET_AS(IPoint2);
    case DataBlock::TYPE_IPOINT3: SET_AS(IPoint3);
    case DataBlock::TYPE_BOOL: SET_AS(Bool);
    case DataBlock::TYPE_E3DCOLOR: SET_AS(E3dcolor);
    case DataBlock::TYPE_MATRIX: SET_AS(Tm);
    case DataBlock::TYPE_INT64: SET_AS(Int64);
    default: break;
  }
#undef SET_AS
}

// Edits ov itself. Names under __exclude_allow are stripped at this level, and the walk enters
// blocks that allowed also has; other blocks stay as they are.
void remove_excluded_overrides(DataBlock &ov, const DataBlock &allowed)
{
  if (const DataBlock *ex = first_child(allowed, "__exclude_allow"))
    for (uint32_t i = 0; i < ex->getParamCount(); i++)
      remove_all_params(ov, param_name(*ex, i));
  for (uint32_t i = 0; i < ov.getBlockCount(); i++)
  {
    DataBlock *c = ov.getBlock(i);
    if (const DataBlock *a = first_child(allowed, c->getBlockName()))
      remove_excluded_overrides(*c, *a);
  }
}

// An exclusion beats both a listed name and __allow_all_params. That flag covers parameters of its
// own level: a child block passes only if allowed has a block of the same name, which brings its
// own rules.
void apply_allowed_overrides(DataBlock &t, const DataBlock &ov, const DataBlock &allowed)
{
  bool all = allowed.getBool("__allow_all_params", false);
  const DataBlock *ex = first_child(allowed, "__exclude_allow");
  for (uint32_t i = 0; i < ov.getParamCount(); i++)
  {
    const char *n = param_name(ov, i);
    if ((ex && has_param(*ex, n)) || !(all || has_param(allowed, n)))
      continue;
    copy_param_from(t, ov, i, true);
  }
  for (uint32_t i = 0; i < ov.getBlockCount(); i++)
  {
    const DataBlock *c = ov.getBlock(i);
    if (const DataBlock *a = first_child(allowed, c->getBlockName()))
      apply_allowed_overrides(*target_child(t, c->getBlockName()), *c, *a);
  }
}

// Override values take the place of the target's, with repeated names kept: a=1, a=2 overridden by
// a=5, a=6 ends as a=5, a=6. Removal is a pass of its own, since removing inside the copying loop
// would delete the a=5 just added.
void replace_override_blocks(DataBlock &t, const DataBlock &ov)
{
  for (uint32_t i = 0; i < ov.getBlockCount(); i++)
  {
    const DataBlock *c = ov.getBlock(i);
    replace_override_blocks(*target_child(t, c->getBlockName()), *c);
  }
  for (uint32_t i = 0; i < ov.getParamCount(); i++)
    remove_all_params(t, param_name(ov, i));
  for (uint32_t i = 0; i < ov.getParamCount(); i++)
    copy_param_from(t, ov, i, false);
}

void merge_override_blocks(DataBlock &t, const DataBlock &ov)
{
  for (uint32_t i = 0; i < ov.getBlockCount(); i++)
  {
    const DataBlock *c = ov.getBlock(i);
    merge_override_blocks(*target_child(t, c->getBlockName()), *c);
  }
  merge_override_params(t, ov);
}

// Overwrites matching parameters where they stand and appends copies that find no slot. A target
// of a=1, b=2 with overrides a=7, a=8 gets 7 at index 0 and a=8 after b.
void merge_override_params(DataBlock &t, const DataBlock &ov)
{
  struct State
  {
    std::string name;
    int lastWritten; // target index written in place, -1 once a copy was appended
  };
  std::vector<State> names;
  for (uint32_t i = 0; i < ov.getParamCount(); i++)
  {
    const char *n = param_name(ov, i);
    State *st = nullptr;
    for (State &s : names)
      if (s.name == n)
        st = &s;
    int nid = t.getNameId(n);
    if (!st)
    {
      names.push_back({n, -1});
      st = &names.back();
      int at = nid >= 0 ? t.findParam(nid) : -1;
      if (at >= 0)
      {
        set_param_from(t, uint32_t(at), ov, i);
        st->lastWritten = at;
      }
      else
        copy_param_from(t, ov, i, false);
      continue;
    }
    // The search goes on from the last slot written. After an append it is skipped, since it could
    // otherwise hit the appended value and overwrite it.
    int at = (st->lastWritten >= 0 && nid >= 0) ? t.findParam(nid, st->lastWritten) : -1;
    if (at >= 0)
    {
      set_param_from(t, uint32_t(at), ov, i);
      st->lastWritten = at;
    }
    else
    {
      copy_param_from(t, ov, i, false);
      st->lastWritten = -1;
    }
  }
  for (const State &s : names)
  {
    if (s.lastWritten < 0)
      continue;
    int nid = t.getNameId(s.name.c_str());
    for (int i = int(t.getParamCount()) - 1; i > s.lastWritten; i--)
      if (t.getParamNameId(uint32_t(i)) == nid)
        t.removeParamById(uint32_t(i));
  }
}

// With force, taken from __allow_force_apply_all or the default, names that aren't excluded are
// merged or replaced. Without it, allowed names alone pass, and a target with no
// __allowedConfigOverrides block takes nothing.
void apply_config_overrides(DataBlock &t, DataBlock &ov, bool force_def, bool keep_copy, bool merge)
{
  // Taken before exclusions are stripped from ov, so the copy keeps the overrides as they came in.
  if (keep_copy)
  {
    DataBlock *orig = target_child(t, "originalConfigBlk");
    orig->setFrom(&ov);
  }
  bool force = t.getBool("__allow_force_apply_all", force_def);
  const DataBlock *allowed = first_child(t, "__allowedConfigOverrides");
  if (force)
  {
    if (allowed)
      remove_excluded_overrides(ov, *allowed);
    if (merge)
      merge_override_blocks(t, ov);
    else
      replace_override_blocks(t, ov);
  }
  else if (allowed)
  {
    DataBlock allowedCopy; // the target changes under the walk
    allowedCopy.setFrom(allowed);
    apply_allowed_overrides(t, ov, allowedCopy);
  }
}

void apply_config_overrides(DataBlock &ov, bool force_def, bool keep_copy, bool merge)
{
  apply_config_overrides(global_settings_blk, ov, force_def, keep_copy, merge);
}

// For video/mode:t=high, the walk enters or creates block video, then parses mode:t=high as block
// text and replaces mode there. Text past 255 characters is cut off, and an argument without =
// returns with no log line.
void apply_config_override_arg(DataBlock &target, const char *arg, const char *option)
{
  char buf[256];
  strncpy(buf, arg ? arg : "", sizeof(buf) - 1);
  buf[sizeof(buf) - 1] = 0;
  char *eq = strchr(buf, '=');
  if (!eq)
    return;
  *eq = 0;
  DataBlock *cur = &target;
  char *last = nullptr;
  // The zero written over = bounds the path, so a slash in the value isn't taken as a separator.
  // Empty parts, as in a//b, are skipped.
  for (char *c = buf; c < eq;)
  {
    char *slash = strchr(c, '/');
    if (!slash)
    {
      last = *c ? c : nullptr;
      break;
    }
    *slash = 0;
    if (*c)
      cur = target_child(*cur, c);
    c = slash + 1;
  }
  bool ok = false;
  if (last)
  {
    *eq = '=';
    DataBlock tmp;
    ok = tmp.loadText(last, (int)strlen(last), DataBlock::LOADF_ROBUST, nullptr);
    if (ok)
      replace_override_blocks(*cur, tmp);
  }
  if (ok)
    debug("applied '%s' to '%s'", arg, option);
  else
    logwarn("can't apply '%s' to '%s'", arg, option);
}

// Arguments without = are ignored, and a null or empty filter accepts the rest.
void apply_config_override_args(DataBlock &target, const ConfigOverrideFilter *filter)
{
  int it = 0;
  while (const char *v = find_arg_value_by_name("config", it))
    if (strchr(v, '=') && (!filter || !*filter || (*filter)(v)))
      apply_config_override_arg(target, v, "config");
}

// The returned filter keeps the pointer, so forbidden must outlive it. The part before the first
// colon is looked up whole, path included: debug/x:b=yes is checked as debug/x.
ConfigOverrideFilter gen_default_override_filter(const OAHashNameMap *forbidden)
{
  return [forbidden](const char *arg) {
    if (!forbidden)
      return true;
    std::string s(arg, strnlen(arg, 255));
    size_t colon = s.find(':');
    if (colon == std::string::npos)
      return true;
    return forbidden->getNameId(s.c_str(), colon) < 0;
  };
}

// For settings.blk and ps4Pro, n drops from 12 to 9, which gives settings.ps4Pro.patch.
void settings_patch_file_name(const char *path, const char *tag, char *buf, int size)
{
  size_t n = strlen(path);
  if (n >= 4 && ascii_stricmp(path + n - 4, ".blk") == 0)
    n -= 3; // keep the dot
  snprintf(buf, size, "%.*s%s.patch", int(n), path, tag);
}

// Layers go on in order: base file, texture-streaming block, platform patch, then overrides with
// command-line values on top. Moving a step changes which value wins.
void tgs_load_settings_blk(bool apply_cmdline, const char *path, const DataBlock &overrides, bool force_def, bool keep_copy,
  const OAHashNameMap *forbidden)
{
  // A string copy is needed because the path may come from global_settings_blk, which the load
  // below rewrites.
  std::string p = path ? path : global_settings_blk.getStr("__settings_blk_path", "settings.blk");
  global_settings_blk.load(p.c_str(), DataBlock::LOADF_ROBUST);

  if (const char *ts = global_settings_blk.getStr("texStreamingFile", nullptr))
  {
    std::string file = ts;
    DataBlock tsb;
    const DataBlock *part = nullptr;
    if (!tsb.load(file.c_str()))
      SK_FATAL("failed to load texStreamingFile=%s", file.c_str());
    else if (!(part = first_child(tsb, "texStreaming")))
      SK_FATAL("failed to get %s block in texStreamingFile=%s", "texStreaming", file.c_str());
    else if (DataBlock *s = const_cast<DataBlock *>(tgs_get_settings()))
    {
      while (s->removeBlock("texStreaming"))
      {}
      remove_all_params(*s, "texStreamingFile");
      s->addNewBlock(part, "texStreaming");
    }
  }

  int flags = DF_READ | DF_QUIET;
  // If the settings file opens from an image, the patch is opened with the same restriction.
  if (DFileHandle h = dfile_open(p.c_str(), DF_READ | DF_QUIET | DF_IMAGES_ONLY))
  {
    dfile_close(h);
    flags |= DF_IMAGES_ONLY;
  }
  char patch[1024];
  settings_patch_file_name(p.c_str(), model_tag(get_console_model()), patch, sizeof(patch));
  DFileHandle h = dfile_open(patch, flags);
  if (!h)
  {
    settings_patch_file_name(p.c_str(), platform_name(), patch, sizeof(patch));
    h = dfile_open(patch, flags);
  }
  if (h)
  {
    int len = dfile_length(h);
    DynTab<char> text;
    if (len >= 0)
    {
      // Room for two LFs and a terminator. If 8 of 10 bytes arrive, the LFs go to 8 and 9, the
      // zero to 10, and loadText() gets length 10.
      text.resize(len + 3);
      int got = dfile_read(h, text.data, len);
      len = got < 0 ? 0 : got;
      text[len] = '\n';
      text[len + 1] = '\n';
      text[len + 2] = 0;
      text.resize(len + 3);
    }
    dfile_close(h);
    // ".patch" parses on top of the current contents
    bool ok = len >= 0 && global_settings_blk.loadText(text.data, len + 2,
                            DataBlock::LOADF_ROBUST | DataBlock::LOADF_RESTORE_FLAGS, ".patch");
    debug("%s: patching with %s: %d", "tgs_load_settings_blk", patch, ok ? 1 : 0);
  }

  if (overrides.getParamCount() || overrides.getBlockCount() || apply_cmdline)
  {
    // Applying may strip names and overrides is const, so a copy is used. Command-line values go
    // in afterwards and replace equal names.
    DataBlock copy;
    copy.setFrom(&overrides);
    if (apply_cmdline)
    {
      ConfigOverrideFilter f = gen_default_override_filter(forbidden);
      apply_config_override_args(copy, forbidden ? &f : nullptr);
    }
    if (copy.getParamCount() || copy.getBlockCount())
      apply_config_overrides(global_settings_blk, copy, force_def, keep_copy, false);
  }
  // Stored after loading, which replaces the block's contents; a later call with a null path
  // reuses it.
  global_settings_blk.setStr("__settings_blk_path", p.c_str());
  DataBlock::clearLoadFlags(global_settings_blk, DataBlock::LOADF_ROBUST);
}

// A null or missing overrides file leaves ov empty, and the command line can still contribute.
void tgs_load_settings_blk(bool apply_cmdline, const char *path, const char *overrides_file, bool force_def, bool keep_copy)
{
  DataBlock ov;
  if (overrides_file && dd_file_exist(overrides_file))
    ov.load(overrides_file, DataBlock::LOADF_ROBUST);
  tgs_load_settings_blk(apply_cmdline, path, ov, force_def, keep_copy, nullptr);
}

bool load_global_params_blk(const char *file)
{
  return global_params_blk.load(file, DataBlock::LOADF_ROBUST | DataBlock::LOADF_RESTORE_FLAGS);
}
