/*
 * Holds named parameters, each with a sorted set of distinct text values, and named sections of
 * the same shape. The instance getters forward to static ones that take a Params map, so the same
 * lookups serve the main parameters and those of a section. Writers go through values() and
 * sectionForWrite(), which create what they don't find.
 */
#pragma once
// Named parameters with ordered sets of text values, plus sections; filled from the
// command line or from configuration text with a small preprocessor.
#include <map>
#include <set>
#include <string>

class IxConfig
{
public:
  using Values = std::set<std::string>;
  using Params = std::map<std::string, Values>;

  Params params;
  std::map<std::string, Params> sections;
  std::string error;

  // operator[] adds an empty set for an unknown name, so a mere look through this call leaves an
  // entry behind; the const getters can't do that.
  Values &values(const std::string &name) { return params[name]; }
  const std::string &getString(const std::string &name) const { return getString(params, name); }
  // Returned by value, unlike the form without a default: def may be a temporary, and a reference
  // to it would dangle.
  std::string getString(const std::string &name, const std::string &def) const { return getString(params, name, def); }
  const Values &getValues(const std::string &name) const { return getValues(params, name); }
  bool getBool(const std::string &name, bool def = false) const { return getBool(params, name, def); }
  int getInt(const std::string &name, int def = 0) const { return getInt(params, name, def); }

  static Values &values(Params &p, const std::string &name) { return p[name]; }
  static const std::string &getString(const Params &p, const std::string &name);
  static std::string getString(const Params &p, const std::string &name, const std::string &def);
  static const Values &getValues(const Params &p, const std::string &name);
  static bool getBool(const Params &p, const std::string &name, bool def = false);
  static int getInt(const Params &p, const std::string &name, int def = 0);

  const Params &section(const std::string &name) const;
  Params &sectionForWrite(const std::string &name) { return sections[name]; }
  void clear();
  void dump() const;

  bool parseCommandLine(const char *const *argv, int argc, int first = 1);
  void parseOptions(const char *const *argv, int end, char separator, int first = 1);
  bool parseArgs(const char *const *argv, int argc, int first = 1);
  bool loadFile(const std::string &path);
  bool loadFile(const std::string &path, const std::set<std::string> &names);
  bool parse(const std::string &buffer, const std::string &folder, bool clearFirst);
  bool parse(const std::string &buffer, bool clearFirst) { return parse(buffer, std::string(), clearFirst); }

  // Parses one text; sectionMode ends at the first section header. consumed gets the bytes used.
  bool parseText(Params &cur, const char *buf, size_t len, bool sectionMode, const std::string &folder, std::string &err,
    size_t *consumed = nullptr, int includeDepth = 0);

private:
  // Declared here without a body, so its layout can change without recompiling the users of this
  // header.
  struct Ctx;
  bool directive(Ctx &c, const char *line, size_t len);
  bool include(Ctx &c, const std::string &arg);
};
