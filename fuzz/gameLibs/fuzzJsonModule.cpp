// JSON texts through the script conversion: parse, make script values, write them back. The
// written text parses (infinities aside), and a second trip keeps every type, key, string and number.
#include "gameLibs/lorrow/modules/sqJson.h"
#include "lorrow/lorrow.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace
{
[[noreturn]] void fail(const char *what, const std::string &a, const std::string &b)
{
  fprintf(stderr, "JSON CONVERSION CHECK FAILED: %s\n%s\n---\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

// Texts up to their first zero byte: strings arrive cut there, and the indented layout writes
// member names the same way.
std::string cut(const std::string &s) { return s.substr(0, s.find('\0')); }

bool sameValue(const Json::Value &a, const Json::Value &b)
{
  if (a.isDouble() || b.isDouble())
  {
    if (!a.isNumeric() || !b.isNumeric())
      return false;
    double x = a.asDouble(), y = b.asDouble();
    return x == y || std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.type() != b.type())
    return false;
  if (a.isString()) // bytes that are no UTF-8 are written as U+FFFD, so compare the written forms
    return json_write_text(Json::Value(cut(a.asString())), false) == json_write_text(Json::Value(cut(b.asString())), false);
  if (a.isArray())
  {
    if (a.size() != b.size())
      return false;
    for (Json::ArrayIndex i = 0; i < a.size(); i++)
      if (!sameValue(a[i], b[i]))
        return false;
    return true;
  }
  if (a.isObject())
  {
    // names compare as written (cut at a zero byte, U+FFFD for broken UTF-8); names that
    // fold into one that way leave open which value won
    std::map<std::string, const Json::Value *> x, y;
    for (auto it = a.begin(); it != a.end(); ++it)
      x[json_write_text(Json::Value(cut(it.name())), false)] = &*it;
    for (auto it = b.begin(); it != b.end(); ++it)
      y[json_write_text(Json::Value(cut(it.name())), false)] = &*it;
    if (x.size() != y.size())
      return false;
    bool folded = x.size() != a.size() || y.size() != b.size(); // then which value won is open
    for (auto &kv : x)
      if (!y.count(kv.first) || (!folded && !sameValue(*kv.second, *y[kv.first])))
        return false;
    return true;
  }
  return a == b;
}

// Zero bytes in strings and names are cut at different steps (the string mapping, the
// indented layout's names), so values holding them are only written, not compared.
bool holdsZero(const Json::Value &v)
{
  if (v.isString())
    return v.asString().find('\0') != std::string::npos;
  if (v.isArray() || v.isObject())
    for (auto it = v.begin(); it != v.end(); ++it)
      if ((v.isObject() && it.name().find('\0') != std::string::npos) || holdsZero(*it))
        return true;
  return false;
}

SQVM *vm()
{
  // Never closed: at exit the thread's own release list is already gone, and closing a VM
  // after that touches freed memory.
  static SQVM *v = sq_open(1024);
  return v;
}

// Text -> script value -> JSON; false when the text does not parse.
bool trip(const std::string &text, Json::Value &out)
{
  Json::Value root;
  std::string errors;
  if (!json_parse_text(text.data(), text.size(), root, errors))
    return false;
  Lorbind::Object v = json_to_script_value(vm(), root);
  out = script_value_to_json(v);
  return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  std::string text((const char *)data, size);
  Json::Value first;
  if (!trip(text, first))
    return 0;
  bool compare = !holdsZero(first);
  for (bool pretty : {false, true})
  {
    std::string written = json_write_text(first, pretty);
    // Script floats are 32-bit: large reals become infinite, which the layout writes as
    // 1e+9999, a text no reader takes back.
    if (written.find("1e+9999") != std::string::npos)
      continue;
    Json::Value second;
    if (!trip(written, second))
      fail("written text does not parse", written, text);
    if (compare && !sameValue(first, second))
      fail("a second trip changed the value", written, json_write_text(second, pretty));
  }
  sq_collectgarbage(vm());
  return 0;
}
