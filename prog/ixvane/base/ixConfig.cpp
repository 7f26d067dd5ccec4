// Parameters from the command line and from configuration text, with its includes and sections.
// Missing names read as shared empty values; includes nest at most MAX_INCLUDE_DEPTH deep.
#include "ixvane/base/ixConfig.h"
#include "ixvane/base/ixFs.h"
#include "ixvane/base/ixLog.h"
#include "ixvane/base/ixPath.h"
#include "ixvane/base/ixStr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
// What the getters return by reference when a name or section is missing.
struct SharedEmpty
{
  std::string text;
  IxConfig::Values values;
  IxConfig::Params params;
};
const SharedEmpty &empties()
{
  // Allocated once and not deleted, so references to it remain valid even while static objects are
  // being destroyed.
  static const SharedEmpty *e = new SharedEmpty;
  return *e;
}

// A zero byte counts as a blank, so it is skipped between entries and trimmed from the end of a
// value.
inline bool isBlank(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' '; }
inline bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
inline bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Names and section names accept different characters: a comma is allowed only in names, a dash or
// a dot only in section names. "a.b=1" is therefore a parse error.
inline bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == ','; }
inline bool isSectionChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_'; }
constexpr int MAX_INCLUDE_DEPTH = 32;
} // namespace

// A name can hold several values; this gives the one its container puts first. The reference lasts
// as long as that entry of p.
const std::string &IxConfig::getString(const Params &p, const std::string &name)
{
  auto it = p.find(name);
  if (it == p.end() || it->second.empty())
    return empties().text;
  return *it->second.begin();
}

// Returns a copy, since def may be a temporary. The default stands in for a missing name only: a
// stored empty string is returned as it is.
std::string IxConfig::getString(const Params &p, const std::string &name, const std::string &def)
{
  auto it = p.find(name);
  if (it == p.end() || it->second.empty())
    return def;
  return *it->second.begin();
}

const IxConfig::Values &IxConfig::getValues(const Params &p, const std::string &name)
{
  auto it = p.find(name);
  return it == p.end() ? empties().values : it->second;
}

// Accepts "1" and, in any letter case, true, yes and on; other text such as "2" is false. A
// missing or empty value gives def.
bool IxConfig::getBool(const Params &p, const std::string &name, bool def)
{
  const std::string &v = getString(p, name);
  if (v.empty())
    return def;
  if (v == "1")
    return true;
  std::string low;
  for (char c : v)
    low += char(tolower((unsigned char)c));
  return low == "true" || low == "yes" || low == "on";
}

// Reads the leading decimal digits: "12abc" gives 12, and "abc" gives 0, not def. The default is
// used just for a missing or empty value.
int IxConfig::getInt(const Params &p, const std::string &name, int def)
{
  const std::string &v = getString(p, name);
  if (v.empty())
    return def;
  return int(strtol(v.c_str(), nullptr, 10));
}

const IxConfig::Params &IxConfig::section(const std::string &name) const
{
  auto it = sections.find(name);
  return it == sections.end() ? empties().params : it->second;
}

void IxConfig::clear()
{
  params.clear();
  sections.clear();
}

void IxConfig::dump() const
{
  for (auto &kv : params)
    for (auto &v : kv.second)
      IxLog::printf("%s = %s", kv.first.c_str(), v.c_str());
  for (auto &s : sections)
  {
    IxLog::printf("[%s]", s.first.c_str());
    for (auto &kv : s.second)
      for (auto &v : kv.second)
        IxLog::printf("%s = %s", kv.first.c_str(), v.c_str());
  }
}

// Strips one or two leading dashes. The argument must start with a dash, or its first letter would
// be lost.
static std::string optionName(const char *a)
{
  if (a[0] == '-' && a[1] == '-')
    return a + 2;
  return a + 1;
}

// Reads options whose value is the next argument: "-a 5 -b" stores a=5 and b=1. Anything starting
// with a dash is taken as a new option, so a negative number cannot be a value here. A stray
// argument stops the parse with false, and the options before it stay stored.
bool IxConfig::parseCommandLine(const char *const *argv, int argc, int first)
{
  if (!argv || first >= argc)
    return true;
  // The option still waiting for its value; it gets "1" when another option or the end of the list
  // comes first.
  std::string pending;
  for (int i = first; i < argc; i++)
  {
    const char *a = argv[i] ? argv[i] : "";
    if (a[0] == '-')
    {
      if (!pending.empty())
        params[pending].insert("1");
      pending = optionName(a);
    }
    else if (!pending.empty())
    {
      params[pending].insert(a);
      pending.clear();
    }
    else
    {
      IxLog::printf("Unexpected parameter %s", a);
      return false;
    }
  }
  if (!pending.empty())
    params[pending].insert("1");
  return true;
}

// Reads options that carry their value in the same argument. With '=' as separator "--a=b=c"
// stores a as "b=c", since only the first separator splits. Note that end is an index, not a
// count, and that stray arguments are logged and skipped.
void IxConfig::parseOptions(const char *const *argv, int end, char separator, int first)
{
  if (!argv)
    return;
  for (int i = first; i < end; i++)
  {
    const char *a = argv[i] ? argv[i] : "";
    if (a[0] != '-')
    {
      IxLog::printf("Unexpected parameter %s", a);
      continue;
    }
    std::string name = optionName(a);
    size_t s = name.find(separator);
    if (s != std::string::npos)
      params[name.substr(0, s)].insert(name.substr(s + 1));
    else
      params[name].insert("1");
  }
}

// Reads "name:value" arguments mixed with "-name value" pairs. Unlike parseCommandLine it logs and
// skips a stray argument and does not fail.
bool IxConfig::parseArgs(const char *const *argv, int argc, int first)
{
  if (!argv)
    return true;
  std::string pending;
  for (int i = first; i < argc; i++)
  {
    const char *a = argv[i] ? argv[i] : "";
    const char *colon = strchr(a, ':');
    // An argument with a colon is an entry of its own, so an option waiting before it is stored as
    // "1".
    if (colon)
    {
      if (!pending.empty())
        params[pending].insert("1");
      params[std::string(a, colon)].insert(colon + 1);
      pending.clear();
    }
    else if (a[0] == '-')
    {
      if (!pending.empty())
        params[pending].insert("1");
      pending = a + 1;
    }
    else if (!pending.empty())
    {
      params[pending].insert(a);
      pending.clear();
    }
    else
      IxLog::printf("IxConfig: Skipping unexpected parameter '%s'", a);
  }
  if (!pending.empty())
    params[pending].insert("1");
  return true;
}

// Replaces params only once the file has been read, so an unreadable file leaves the old ones. A
// parse error leaves the entries read up to it. Sections are not cleared.
bool IxConfig::loadFile(const std::string &path)
{
  IxBytes data;
  if (!IxFs::readFile(path, data))
  {
    error = IxStr::format("Couldn't read file %s", path.c_str());
    return false;
  }
  params.clear();
  return parseText(params, (const char *)data.data(), data.size(), false, IxPath::folder(path).str(), error);
}

// Defines the given names before parsing, so that #ifdef in the file can test them. Here params is
// cleared first, and after a failed read it holds just those names.
bool IxConfig::loadFile(const std::string &path, const std::set<std::string> &names)
{
  params.clear();
  for (auto &n : names)
    params[n].insert("1");
  IxBytes data;
  if (!IxFs::readFile(path, data))
  {
    error = IxStr::format("Couldn't read file %s", path.c_str());
    return false;
  }
  return parseText(params, (const char *)data.data(), data.size(), false, IxPath::folder(path).str(), error);
}

// The folder is where #include names in the buffer start from. With clearFirst the params are
// emptied, but the sections stay.
bool IxConfig::parse(const std::string &buffer, const std::string &folder, bool clearFirst)
{
  if (clearFirst)
    params.clear();
  return parseText(params, buffer.data(), buffer.size(), false, folder, error);
}

// State of one parseText call, shared with directive and include. Its references are valid only
// while that call runs.
struct IxConfig::Ctx
{
  Params &cur;
  std::string &err;
  const std::string &folder;
  // 0: outside any condition. 1: inside the branch being read. 2: no branch has matched yet. 3: a
  // branch has already been read, so the rest are skipped. Values are stored only in 0 and 1.
  int cond = 0;
  int includeDepth = 0;
};

// Reads the text one character at a time. The states are 0 comment or directive line, 1 between
// entries, 2 name, 3 blanks after a name, 4 after '=', 5 value, 6 after '[', 7 section name. A
// section body is read by a nested call with sectionMode set, which stops at the next '['. On
// failure err is set and the entries read so far remain in cur.
bool IxConfig::parseText(Params &cur, const char *buf, size_t len, bool sectionMode, const std::string &folder, std::string &err,
  size_t *consumed, int includeDepth)
{
  Ctx c{cur, err, folder};
  c.includeDepth = includeDepth;
  int state = 1;
  size_t lineStart = 0, nameStart = 0, valueStart = 0, secStart = 0;
  std::string name, secName;
  bool secEnded = false;
  auto storeValue = [&](size_t end) {
    // Skipped branches are still parsed, so a syntax error in them fails the file; only the
    // storing is left out.
    if (c.cond != 0 && c.cond != 1)
      return;
    while (end > valueStart && isBlank(buf[end - 1]))
      end--;
    cur[name].insert(std::string(buf + valueStart, end - valueStart));
  };
  auto fail = [&](char ch, int st) {
    err = IxStr::format("Unexpected character %c in state %d", ch, st);
    return false;
  };

  size_t i = 0;
  if (!buf)
    len = 0;
  while (i < len)
  {
    char ch = buf[i];
    // Ends the section body and leaves '[' for the outer call. State 0 is exempt so that a bracket
    // in a comment does not end the section.
    if (sectionMode && ch == '[' && state != 0)
      break;
    switch (state)
    {
      case 0:
        if (isLineEnd(ch))
        {
          // Comments come here too; directive ignores a line whose first word it does not know.
          if (!directive(c, buf + lineStart, i - lineStart))
            return false;
          state = 1;
        }
        break;
      case 1:
        if (isBlank(ch))
          break;
        if (ch == '#' || ch == ';')
          lineStart = i, state = 0;
        else if (ch == '[')
          secName.clear(), state = 6;
        else if (isNameChar(ch))
          nameStart = i, state = 2;
        else
          return fail(ch, state);
        break;
      case 2:
        if (isNameChar(ch))
          break;
        // A line end counts as a blank, so the '=' may stand on a later line than its name.
        if (isBlank(ch))
          name.assign(buf + nameStart, i - nameStart), state = 3;
        else if (ch == '=')
          name.assign(buf + nameStart, i - nameStart), state = 4;
        else
          return fail(ch, state);
        break;
      case 3:
        if (isBlank(ch))
          break;
        if (ch == '=')
          state = 4;
        else
          return fail(ch, state);
        break;
      case 4:
        if (isLineEnd(ch))
        {
          // "a=" at a line end is an empty value; the next line is an entry of its own.
          valueStart = i;
          storeValue(i);
          state = 1;
        }
        else if (!isBlank(ch))
          valueStart = i, state = 5;
        break;
      case 5:
        // Only the line end closes a value, so "a=1 ; x" stores "1 ; x", comment sign included.
        if (isLineEnd(ch))
        {
          storeValue(i);
          state = 1;
        }
        break;
      case 6:
        if (isBlank(ch))
          break;
        if (isSectionChar(ch))
          secStart = i, secEnded = false, state = 7;
        else
          return fail(ch, state);
        break;
      case 7:
        if (isSectionChar(ch))
        {
          // Blanks may surround a section name but not split it: "[ a ]" is read as a, while "[a
          // b]" is an error.
          if (secEnded)
            return fail(ch, state);
        }
        else if (isBlank(ch))
        {
          if (!secEnded)
            secName.assign(buf + secStart, i - secStart), secEnded = true;
        }
        else if (ch == ']')
        {
          if (!secEnded)
            secName.assign(buf + secStart, i - secStart);
          if (secName.empty())
          {
            err = "Empty section name";
            return false;
          }
          Params &sp = sectionForWrite(secName);
          size_t used = 0;
          if (!parseText(sp, buf + i + 1, len - i - 1, true, folder, err, &used, includeDepth))
            return false;
          // Jumps over the body the nested call has read. In "[a]x=1" followed by a line "[b]",
          // the ']' is at 2 and four characters are used, so i becomes 7, the next '['. The
          // continue skips the i++ below, which would step over that bracket.
          i = i + 1 + used;
          state = 1;
          continue;
        }
        else
          return fail(ch, state);
        break;
    }
    i++;
  }
  if (consumed)
    *consumed = i;
  // Text may end without a line end, so a pending directive or value is finished here. Ending
  // inside a name or a section header is an error.
  switch (state)
  {
    case 0:
      if (!directive(c, buf + lineStart, i - lineStart))
        return false;
      break;
    case 1: break;
    case 4: cur[name].insert(std::string()); break;
    case 5: storeValue(i); break;
    default: err = IxStr::format("Unexpected EOF in state %d", state); return false;
  }
  // Each condition must close within the same text: an included file or a section body cannot
  // leave its #endif to the outer one.
  if (c.cond != 0)
  {
    err = "Closing #endif lost";
    return false;
  }
  return true;
}

// Runs one '#' or ';' line. Its first word selects the action and the second is the argument;
// later words are ignored.
bool IxConfig::directive(Ctx &c, const char *line, size_t len)
{
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; i < len; i++)
  {
    if (line[i] == ' ' || line[i] == '\t')
    {
      words.push_back(w);
      w.clear();
    }
    else
      w += line[i];
  }
  words.push_back(w);
  const std::string &d = words[0];
  bool hasArg = words.size() >= 2;
  const std::string arg = hasArg ? words[1] : std::string();
  // A name is defined when it has an entry in the Params being filled, so inside a section only
  // that section's own names count.
  auto defined = [&](const std::string &n) { return c.cur.count(n) != 0; };
  if (d == "#include")
  {
    // Skipped branches include nothing, so a file missing there is no error.
    if (!hasArg || c.cond == 2 || c.cond == 3)
      return true;
    return include(c, arg);
  }
  if (d == "#undef")
  {
    if (hasArg && (c.cond == 0 || c.cond == 1))
      c.cur.erase(arg);
    return true;
  }
  if (d == "#ifdef" || d == "#ifndef")
  {
    if (!hasArg)
      return true;
    // Conditions do not nest: a second #ifdef before #endif is an error, even in a skipped branch.
    if (c.cond != 0)
    {
      c.err = IxStr::format("Unexpected %s before closing #endif", d.c_str());
      return false;
    }
    bool yes = defined(arg);
    c.cond = (d == "#ifdef" ? yes : !yes) ? 1 : 2;
    return true;
  }
  if (d == "#elif")
  {
    if (!hasArg)
      return true;
    if (c.cond == 0)
    {
      c.err = "Unexpected #elif";
      return false;
    }
    // With A missing and B defined, #ifdef A gives 2, #elif B gives 1, and any later #elif or
    // #else gives 3, so at most one branch is read.
    c.cond = c.cond == 2 ? (defined(arg) ? 1 : 2) : 3;
    return true;
  }
  if (d == "#else")
  {
    if (c.cond == 0)
    {
      c.err = "Unexpected #else";
      return false;
    }
    c.cond = c.cond == 2 ? 1 : 3;
    return true;
  }
  if (d == "#endif")
  {
    if (c.cond == 0)
    {
      c.err = "Unexpected #endif";
      return false;
    }
    c.cond = 0;
    return true;
  }
  return true;
}

// Parses another file into the same Params, as if its entries stood at this place. The name is
// joined to the folder of the including text, and one matching pair of quotes around it is
// removed.
bool IxConfig::include(Ctx &c, const std::string &argIn)
{
  std::string name = argIn;
  if (name.size() >= 2 && ((name.front() == '"' && name.back() == '"') || (name.front() == '\'' && name.back() == '\'')))
    name = name.substr(1, name.size() - 2);
  if (name.empty())
  {
    c.err = "Empty file name to include";
    return false;
  }
  IxPath path = IxPath::join(IxPath(c.folder), name);
  // A file that includes itself, directly or not, would recurse without end.
  if (c.includeDepth >= MAX_INCLUDE_DEPTH)
  {
    c.err = IxStr::format("Couldn't include config file %s", path.c_str());
    return false;
  }
  IxBytes data;
  if (!IxFs::readFile(path, data))
  {
    c.err = IxStr::format("Couldn't include config file %s", path.c_str());
    return false;
  }
  // The inner error gets its own string, so each level can wrap it with its file name and the
  // final message shows the chain of includes.
  std::string subErr;
  // Passes the included file's own folder, so that its includes resolve from there, and a depth
  // one higher for the limit above.
  if (!parseText(c.cur, (const char *)data.data(), data.size(), false, IxPath::folder(path.str()).str(), subErr, nullptr,
        c.includeDepth + 1))
  {
    c.err = IxStr::format("Couldn't parse included config file %s: %s", path.c_str(), subErr.c_str());
    return false;
  }
  return true;
}
