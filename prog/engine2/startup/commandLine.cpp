// The process-wide command line and environment copy, option lookups and the process title.
#include "engine2/startup/commandLine.h"

#include "engine2/coreUtil/dynTab.h"
#include "engine2/memory/memAlloc.h"
#include "engine2/base/fatalError.h"
#include "engine2/osApiWrappers/basePath.h"
#include "engine2/osApiWrappers/filePaths.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

// Keeps owned copies of the arguments and the environment, answers option look-ups from them, and
// turns the original argument memory into a writable process title. store_command_line_args has to
// run first: look-ups and base paths read its copies, and set_process_title does nothing until the
// title area is measured. The copies also keep arguments and environment intact once a title
// overwrites the original texts.
extern char **environ;

CommandLineArgs command_line_args;
char **command_line_env = nullptr;

namespace
{
struct OwnedTexts
{
  DynTab<char *> tab;
  ~OwnedTexts()
  {
    // late exit handlers may still read the environment: never leave it pointing at freed texts
    if (environ == tab.data)
      environ = nullptr;
    for (char *s : tab)
      if (s)
        memfree(s, default_allocator);
  }
};
OwnedTexts args_tab, env_tab;

char *title_start = nullptr;
size_t title_area_len = 0;
// Length of the text now in the area, which tells the next title how much to clear.
size_t title_len = 0;

// Refills TAB with copies of SRC (plus a trailing null); entries that already hold the very pointer stay as they are.
void fill_texts(DynTab<char *> &tab, const std::vector<char *> &src)
{
  std::vector<char *> old(tab.begin(), tab.end());
  int64_t need = int64_t(src.size()) + 1;
  if (need > tab.capacity)
  {
    // Grows by half, or straight to the need if that is larger: from capacity 8, a need of 10
    // gives 12 and a need of 20 gives 20.
    int64_t cap = tab.capacity == 0 ? 8 : tab.capacity + tab.capacity / 2;
    tab.reserve(cap < need ? need : cap);
  }
  std::vector<char *> fresh(size_t(need), nullptr);
  for (size_t i = 0; i < src.size(); i++)
  {
    bool own = false;
    // On a repeated store, environ already lists this table's texts; those are kept, and only
    // foreign pointers are duplicated. A null source becomes "", so only the last entry is null.
    for (char *o : old)
      if (o && o == src[i])
        own = true;
    fresh[i] = own ? src[i] : dup_string(src[i] ? src[i] : "", default_allocator);
  }
  for (char *o : old)
  {
    if (!o)
      continue;
    bool kept = false;
    for (char *f : fresh)
      if (f == o)
        kept = true;
    // Old texts are freed only after all copying is done, as a source may still point into one of
    // them.
    if (!kept)
      memfree(o, default_allocator);
  }
  tab.resize(need);
  for (int64_t i = 0; i < need; i++)
    tab[i] = fresh[size_t(i)];
}

bool is_terminator(char c) { return c == ':' || c == '='; }

// A '/' word whose text holds a '/' before its first terminator names a path.
bool slash_word_is_path(const char *after_slash)
{
  const char *slash = strchr(after_slash, '/');
  if (!slash)
    return false;
  const char *term = strpbrk(after_slash, ":=");
  return !term || slash < term;
}

// Returns the text after "--", "-" or "/", or null for a plain word, a path or a bare prefix. "-5"
// counts as an option, so a negative value has to be written as "-name:-5".
const char *option_body(const char *w)
{
  if (!w)
    return nullptr;
  if (w[0] == '-' && w[1] == '-')
    return w[2] ? w + 2 : nullptr;
  if (w[0] == '-')
    return w[1] ? w + 1 : nullptr;
  if (w[0] == '/' && w[1] && !slash_word_is_path(w + 1))
    return w + 1;
  return nullptr;
}
} // namespace

void store_command_line_args(int argc, char **argv)
{
  if (argc < 0)
    argc = 0;
  std::vector<char *> src(argv, argv + argc);
  fill_texts(args_tab.tab, src);
  command_line_args.argc = argc;
  command_line_args.argv = args_tab.tab.data;

  std::vector<char *> env;
  for (char **e = environ; e && *e; e++)
    env.push_back(*e);

  // When handed its own stored vector, the texts are separate heap copies, so the title area of
  // the earlier call stays in force.
  bool own_vector = argv == args_tab.tab.data;
  if (argc > 0 && argv[0] && !own_vector)
  {
    // Extends the area over texts that lie back to back. With "app" at 100 and "-x" at 104, end
    // moves from 103 to 106 and the area is 6 bytes, its closing null not counted.
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc; i++)
      if (argv[i] && (uintptr_t)argv[i] == (uintptr_t)end + 1)
        end = argv[i] + strlen(argv[i]);
    for (char *e : env)
      if ((uintptr_t)e == (uintptr_t)end + 1)
        end = e + strlen(e);
    title_start = argv[0];
    title_area_len = title_len = size_t(end - argv[0]);
    // The caller's later arguments now read as empty texts, since end is the area's closing null.
    for (int i = 1; i < argc; i++)
      argv[i] = end;
  }

  fill_texts(env_tab.tab, env);
  command_line_env = env_tab.tab.data;
  environ = command_line_env;
  set_quit_program_command_line(command_line_args.argc, command_line_args.argv);
}

// it is a cursor that lets a loop collect repeated options. For app, -addpath, data, -addpath:mods
// the first call returns "data" and sets it to 3, the second returns "mods" and sets it to 4, and
// the third returns def. An option present without a value gives "", not def.
const char *find_arg_value_by_name(const char *name, int &it, const char *def)
{
  int argc = command_line_args.argc;
  char **argv = command_line_args.argv;
  if (!name || it >= argc)
    return def;
  if (it < 0)
    it = 0;
  size_t nl = strlen(name);
  for (int i = it; i < argc; i++)
  {
    const char *body = option_body(argv[i]);
    // The name must end at the end of the word or at a terminator, so "addpath" does not match
    // "-addpaths".
    if (!body || strncmp(body, name, nl) != 0 || (body[nl] && !is_terminator(body[nl])))
      continue;
    if (const char *term = strpbrk(body, ":="))
    {
      it = i + 1;
      return term + 1;
    }
    it = i + 2;
    if (i + 1 >= argc)
      return "";
    const char *next = argv[i + 1];
    return option_body(next) ? "" : next;
  }
  it = argc;
  return def;
}

int set_process_title(const char *title)
{
  if (!title_start || title_area_len == 0 || !title)
    return 0;
  // The last byte is kept for the null: an area of 6 cuts "service" to "servi". memmove allows the
  // title to come from the area itself.
  size_t n = strlen(title);
  if (n > title_area_len - 1)
    n = title_area_len - 1;
  memmove(title_start, title, n);
  title_start[n] = 0;
  // Wipes what is left of a longer previous title.
  if (n < title_len)
    memset(title_start + n, 0, title_len - n);
  title_len = n;
  return int(n);
}

const char *get_process_title() { return title_start; }

void add_command_line_base_paths(const char *cwd)
{
  std::string here = cwd ? cwd : "";
  if (!cwd)
  {
    char buf[PATH_MAX];
    here = getcwd(buf, sizeof(buf)) ? buf : ".";
    if (here.empty() || here.back() != '/')
      here += '/';
  }
  int it = 0;
  while (const char *v = find_arg_value_by_name("addpath", it, nullptr))
  {
    // An empty value is skipped rather than ending the loop; only the null default means that no
    // option is left.
    if (!*v)
      continue;
    // The spare bytes leave room for the slash added after snprintf has filled up to PATH_MAX.
    char path[PATH_MAX + 2];
    snprintf(path, PATH_MAX, "%s%s", v[0] == '/' ? "" : here.c_str(), v);
    append_slash(path);
    normalize_path(path);
    add_base_path(path);
  }
  add_base_path("");
}
