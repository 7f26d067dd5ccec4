// Path normalisation, joining and dot collapsing of the client library's path string. Every path that
// is built or assigned is normalised; ".." never climbs above the root.
#include "ixvane/base/ixPath.h"

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

static std::string homeFromAccount()
{
  struct passwd pw, *res = nullptr;
  // The strings that pw points to live in this buffer. The returned std::string copies the folder
  // name before the buffer goes away. A record that does not fit makes the call fail, and HOME is
  // used.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  // No account record: fall back to the environment, as shells do.
  const char *h = getenv("HOME");
  return h ? h : "";
}

// The order matters: "~" is expanded first, so that the home folder's own text passes through the
// later steps too. With the home "/home/u", the text "~\games\\a/" becomes "/home/u/\games\\a/",
// then "/home/u//games//a/", then "/home/u/games/a/", and finally "/home/u/games/a".
void IxPath::normalize()
{
  if (s_.empty())
    return;
  if (s_[0] == '~')
  {
    std::string rest = s_.substr(1);
    std::string home = homeFromAccount();
    s_ = home;
    if (!rest.empty())
    {
      if (!s_.empty() && s_.back() != '/')
        s_ += '/';
      s_ += rest;
    }
  }
  for (auto &c : s_)
    if (c == '\\')
      c = '/';
  // Runs of separators become one first, so that stripping a leading "./" cannot turn ".//game" into
  // the root's "/game"; a leading "//" stays absolute as "/".
  s_.erase(std::unique(s_.begin(), s_.end(), [](char a, char b) { return a == '/' && b == '/'; }), s_.end());
  // The size check keeps the root "/" intact. At most one slash can be left at the end here, as
  // runs are already merged.
  if (s_.size() >= 2 && s_.back() == '/')
    s_.pop_back();
  // Removes one leading "./", so "./a" becomes "a". The text "./" has already become "." in the
  // step before and stays that way.
  if (s_.size() >= 3 && s_[0] == '.' && s_[1] == '/')
    s_.erase(0, 2);
}

IxPath &IxPath::operator/=(const std::string &component)
{
  if (component.empty())
    return *this;
  // A component that starts with "/" is still appended, not taken as absolute: "a" and "/b" give
  // "a//b", which normalize turns into "a/b". An empty path takes the component without a
  // separator.
  if (!s_.empty() && s_.back() != '/')
    s_ += '/';
  s_ += component;
  normalize();
  return *this;
}

IxPath IxPath::join(const IxPath &path, const std::string &component)
{
  IxPath r(path);
  r /= component;
  return r;
}

IxPath IxPath::resolve(const IxPath &base, const std::string &component)
{
  // An absolute component replaces the base. The raw text is tested, so only a leading "/" counts.
  if (!component.empty() && component[0] == '/')
    return IxPath(component);
  return join(base, component);
}

// The joined path is complete before it is assigned, so base may be the same object as path.
void IxPath::prepend(IxPath &path, const IxPath &base) { path = join(base, path.str()); }

bool IxPath::isAbsolute(const std::string &path) { return !path.empty() && path[0] == '/'; }

IxPath IxPath::fileName(const std::string &path)
{
  // Text without a slash is returned whole, and text that ends in a slash gives an empty name.
  size_t p = path.rfind('/');
  return IxPath(p == std::string::npos ? path : path.substr(p + 1));
}

IxPath IxPath::folder(const std::string &path)
{
  size_t p = path.rfind('/');
  if (p == std::string::npos)
    return IxPath();
  // The slash at index 0 is the root itself and must be kept: the folder of "/a" is "/", not
  // empty.
  if (p == 0)
    return IxPath("/");
  return IxPath(path.substr(0, p));
}

IxPath IxPath::withoutFirstComponent(const std::string &path)
{
  // "a/b/c" gives "b/c". For "/a/b" the first component is the empty text before the slash, so the
  // result is "a/b". Nothing after the slash gives an empty path.
  size_t p = path.find('/');
  if (p == std::string::npos || p + 1 >= path.size())
    return IxPath();
  return IxPath(path.substr(p + 1));
}

// Finds the dot that starts the extension, or npos. A dot at index 0 does not count, so ".profile"
// has none, and neither does a dot in a folder name, as in "a.b/c".
static size_t extDot(const std::string &path)
{
  size_t d = path.rfind('.');
  if (d == std::string::npos || d == 0)
    return std::string::npos;
  if (path.find('/', d) != std::string::npos)
    return std::string::npos;
  return d;
}

std::string IxPath::extension(const std::string &path)
{
  size_t d = extDot(path);
  return d == std::string::npos ? std::string() : path.substr(d + 1);
}

IxPath IxPath::withoutExtension(const std::string &path)
{
  size_t d = extDot(path);
  return IxPath(d == std::string::npos ? path : path.substr(0, d));
}

void IxPath::setExtension(IxPath &path, const std::string &ext)
{
  IxPath w = withoutExtension(path.str());
  // When there was no extension, both texts are equal and path is left alone. "a.txt" with "md" or
  // ".md" becomes "a.md", and an empty ext leaves a final dot, "a.".
  if (differsNoCase(path.str(), w.str()))
    path = w;
  if (ext.empty() || ext[0] != '.')
    path.s_ += '.';
  path.s_ += ext;
}

// Removes a single slash, and the root "/" becomes empty.
void IxPath::stripTrailingSlash(IxPath &path)
{
  if (!path.s_.empty() && path.s_.back() == '/')
    path.s_.pop_back();
}

std::string IxPath::fromNative(const std::string &text)
{
  std::string r = text;
  for (auto &c : r)
    if (c == '\\')
      c = '/';
  return r;
}

// Returns each ancestor from the top down, ending with the path itself: "/a/b" gives "/", "/a",
// "/a/b". The first part of an absolute path is empty, and appending it leaves run at "/", which
// is how the root gets into the list.
std::vector<IxPath> IxPath::split(const IxPath &path)
{
  std::vector<IxPath> r;
  IxStrings parts = IxStr::split(path.str(), '/');
  if (parts.empty())
  {
    r.push_back(path);
    return r;
  }
  IxPath run(isAbsolute(path.str()) ? "/" : "");
  for (auto &p : parts)
  {
    run /= p;
    r.push_back(run);
  }
  return r;
}

// Compares whole parts, so "/a/b" is a prefix of "/a/b/c" but not of "/a/bc". Case matters, and an
// empty prefix matches nothing.
bool IxPath::isPrefixOf(const std::string &prefix, const std::string &path)
{
  IxStrings a = IxStr::split(prefix, '/'), b = IxStr::split(path, '/');
  if (a.empty() || b.size() < a.size())
    return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i])
      return false;
  return true;
}

// Skips the common parts, climbs once for each base part left over, then descends. From base
// "/a/d" to "/a/b/c" the result is "../b/c". Equal paths give an empty result.
IxPath IxPath::relative(const std::string &path, const std::string &base)
{
  IxStrings p = IxStr::split(path, '/'), b = IxStr::split(base, '/');
  size_t i = 0;
  while (i < p.size() && i < b.size() && p[i] == b[i])
    i++;
  IxPath r;
  for (size_t k = i; k < b.size(); k++)
    r /= "..";
  for (size_t k = i; k < p.size(); k++)
    r /= p[k];
  return r;
}

// Works on the text alone and does not look at the file system, so symbolic links are not
// followed. "/a/b/../../../c" becomes "/c", while the relative "a/../../b" becomes "../b".
void IxPath::collapseDots(IxPath &path)
{
  bool abs = isAbsolute(path.str());
  IxStrings parts = IxStr::split(path.str(), '/');
  IxStrings kept;
  size_t floor = 0; // the empty part before the leading "/" is never climbed over
  for (size_t i = 0; i < parts.size(); i++)
  {
    const std::string &p = parts[i];
    if (abs && i == 0)
    {
      kept.push_back(p);
      floor = 1;
      continue;
    }
    if (p == ".")
      continue;
    if (p == "..")
    {
      // Above the root stays at the root; a relative path keeps leading ".." parts.
      if (kept.size() > floor && kept.back() != "..")
        kept.pop_back();
      else if (!abs)
        kept.push_back(p);
      continue;
    }
    kept.push_back(p);
  }
  std::string joined;
  // Starts past the empty root part of an absolute path, as the "/" is put back below. A relative
  // path whose parts cancel out, such as "a/..", ends up empty.
  for (size_t i = abs ? 1 : 0; i < kept.size(); i++)
  {
    if (!joined.empty())
      joined += '/';
    joined += kept[i];
  }
  path.s_ = abs ? "/" + joined : joined;
}

// Only the second text is normalised, so "A/b" and "a//b/" count as equal, while the first text
// has to be in normal form already.
bool IxPath::differsNoCase(const std::string &text, const std::string &pathText)
{
  return !IxStr::equalsNoCase(text, IxPath(pathText).str());
}

static std::string lastPart(const std::string &path)
{
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Matches the last part only, so a pattern with a literal slash cannot match. The pattern is
// normalised as a path first, whereas match takes it as it is.
bool IxPath::matchFileName(const std::string &path, const std::string &pattern)
{
  return IxStr::wildcardMatchRaw(lastPart(path), IxPath(pattern).str());
}

bool IxPath::match(const std::string &path, const std::string &pattern)
{
  return IxStr::wildcardMatchRaw(lastPart(path), pattern);
}

// Stores the text without normalising it, unlike the assignment operators of the class.
void IxStr::assign(IxPath &path, const std::string &text) { path.raw() = text; }
