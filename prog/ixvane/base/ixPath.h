/*
 * Holds one string and brings it into a normal form on construction, on assignment from text and
 * after each appended component. Copies and comparisons therefore work on the stored text
 * directly. The static helpers mostly take plain strings, which a path converts to implicitly, and
 * those that return a path normalise their result again. A few calls, raw() among them, change the
 * string without that step, and normalize() can be called afterwards to restore the form.
 */
#pragma once
// Path string of the client library: normalised whenever it is built from text or assigned.
#include "ixvane/base/ixStr.h"
#include <string>

class IxPath
{
public:
  IxPath() = default;
  IxPath(const std::string &s) : s_(s) { normalize(); }
  // A null pointer gives an empty path. The constructors are not explicit, so plain text can be
  // passed wherever a path is expected.
  IxPath(const char *s) : s_(s ? s : "") { normalize(); }
  IxPath(const IxPath &) = default;
  IxPath &operator=(const IxPath &) = default;
  IxPath &operator=(const std::string &s)
  {
    s_ = s;
    normalize();
    return *this;
  }
  IxPath &operator=(const char *s)
  {
    s_ = s ? s : "";
    normalize();
    return *this;
  }

  const std::string &str() const { return s_; }
  // Changes made through this reference are not normalised, so the caller has to keep the form or
  // call normalize().
  std::string &raw() { return s_; }
  const char *c_str() const { return s_.c_str(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Gives a reference to the path's own string without a copy, valid only as long as the path
  // lives.
  operator const std::string &() const { return s_; }
  bool operator==(const IxPath &o) const { return s_ == o.s_; }
  bool operator!=(const IxPath &o) const { return s_ != o.s_; }
  // Orders by bytes and is case-sensitive, in line with operator==.
  bool operator<(const IxPath &o) const { return s_ < o.s_; }

  void normalize();
  IxPath &operator/=(const std::string &component);

  static IxPath join(const IxPath &path, const std::string &component);
  static IxPath resolve(const IxPath &base, const std::string &component);
  static void prepend(IxPath &path, const IxPath &base);
  static bool isAbsolute(const std::string &path);
  static IxPath root() { return IxPath("/"); }
  static IxPath fileName(const std::string &path);
  static IxPath folder(const std::string &path);
  static IxPath withoutFirstComponent(const std::string &path);
  static std::string extension(const std::string &path);
  static IxPath withoutExtension(const std::string &path);
  static void setExtension(IxPath &path, const std::string &ext);
  static void stripTrailingSlash(IxPath &path);
  static std::string fromNative(const std::string &text);
  static std::vector<IxPath> split(const IxPath &path);
  static bool isPrefixOf(const std::string &prefix, const std::string &path);
  static IxPath relative(const std::string &path, const std::string &base);
  static void collapseDots(IxPath &path);
  static bool differsNoCase(const std::string &text, const std::string &pathText);
  static bool matchFileName(const std::string &path, const std::string &pattern);
  static bool match(const std::string &path, const std::string &pattern);

private:
  std::string s_;
};

inline IxPath operator/(const IxPath &p, const std::string &c) { return IxPath::join(p, c); }
// Null counts as an empty component and leaves the path as it was. Without this check a
// std::string would be built from a null pointer.
inline IxPath operator/(const IxPath &p, const char *c) { return IxPath::join(p, c ? c : ""); }

namespace IxStr
{
void assign(IxPath &path, const std::string &text);
}
