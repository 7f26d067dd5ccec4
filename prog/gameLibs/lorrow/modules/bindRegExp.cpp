// Patterns compile with PCRE2_UTF alone, so subjects that are not well-formed UTF-8 never
// match. "replace" is a loop of our own (PCRE2's substitute speaks another replacement
// syntax); both it and "multiExtract" expand templates by the rules of rewrite().
#define PCRE2_CODE_UNIT_WIDTH 8
#include "gameLibs/lorrow/modules/bindRegExp.h"

#include "gameLibs/lorrow/bindLorrowEx/lorbind.h"
#include "gameLibs/lorrow/modules/instanceCheck.h"
#include "gameLibs/lorrow/sqModules/sqModules.h"

#include <pcre2.h>
#include <string.h>

using bindlorrow::RegExp;
using Lorbind::ClassType;

namespace
{
// Read-only while matching, so one context serves every object.
pcre2_match_context *limits_context()
{
  static pcre2_match_context *ctx = [] {
    pcre2_match_context *c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, RegExp::MATCH_LIMIT);
    pcre2_set_depth_limit(c, RegExp::DEPTH_LIMIT);
    pcre2_set_heap_limit(c, RegExp::HEAP_LIMIT_KIB);
    return c;
  }();
  return ctx;
}

pcre2_code *compile_pattern(const std::string &pattern)
{
  int err = 0;
  PCRE2_SIZE errOffset = 0;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_UTF, &err, &errOffset, nullptr);
}

// Length of the UTF-8 character at P (the subject matched, so it is well formed).
inline size_t char_len(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }
} // namespace

RegExp::RegExp(const char *pattern) : patternText(pattern ? pattern : "") { compile(); }

RegExp::RegExp(const RegExp &o) : patternText(o.patternText), result(o.result) { compile(); }

RegExp::~RegExp()
{
  pcre2_code_free(search);
  pcre2_code_free(whole);
  pcre2_match_data_free(matchData);
}

void RegExp::compile()
{
  search = compile_pattern(patternText);
  if (!search)
    return;
  whole = compile_pattern("(?:" + patternText + ")\\z");
  matchData = pcre2_match_data_create(MATCH_PAIRS, nullptr);
  if (!matchData)
  {
    pcre2_code_free(search);
    search = nullptr;
  }
}

int RegExp::tryMatch(const char *text, size_t len, size_t offset, uint32_t options, bool &error)
{
  if (!search)
    return 0;
  int rc = pcre2_match(search, reinterpret_cast<PCRE2_SPTR>(text), len, offset, options, matchData, limits_context());
  if (rc == 0)
    return int(MATCH_PAIRS); // more groups took part than the match data holds
  if (rc < 0)
  {
    error = error || rc != PCRE2_ERROR_NOMATCH;
    return 0;
  }
  return rc;
}

bool RegExp::match(const char *text)
{
  bool error = false;
  return tryMatch(text, strlen(text), 0, 0, error) > 0;
}

bool RegExp::fullmatch(const char *text)
{
  if (!whole)
    return false;
  return pcre2_match(whole, reinterpret_cast<PCRE2_SPTR>(text), strlen(text), 0, PCRE2_ANCHORED, matchData, limits_context()) >=
         0;
}

void RegExp::rewrite(const char *templ, const char *text, int pairs)
{
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(matchData);
  for (const char *t = templ; *t; t++)
  {
    if (*t != '\\')
    {
      result += *t;
      continue;
    }
    char c = t[1];
    if (c == '\\')
      result += '\\';
    else if (c >= '0' && c <= '9' && c - '0' < pairs)
    {
      int d = c - '0';
      if (ov[2 * d] != PCRE2_UNSET)
        result.append(text + ov[2 * d], ov[2 * d + 1] - ov[2 * d]);
    }
    else
      return; // a bad escape ends this match's expansion
    t++;
  }
}

const char *RegExp::replace(const char *templ, const char *text)
{
  if (!search)
    return text;
  result.clear();
  size_t len = strlen(text), copied = 0, start = 0;
  uint32_t options = 0;
  bool error = false;
  while (start <= len)
  {
    int pairs = tryMatch(text, len, start, options, error);
    if (error)
      return text; // a matcher error or limit hit leaves the text unchanged
    if (pairs == 0)
    {
      if (options == 0 || start >= len)
        break;
      // no non-empty match where the empty one was: copy one character and search on
      start += char_len((unsigned char)text[start]);
      options = 0;
      continue;
    }
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(matchData);
    size_t mStart = ov[0], mEnd = ov[1];
    result.append(text + copied, mStart - copied);
    rewrite(templ, text, pairs);
    copied = start = mEnd;
    options = mStart == mEnd ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  result.append(text + copied, len - copied);
  return result.c_str();
}

SQInteger RegExp::sqMultiExtract(SQVM *v)
{
  if (!bindlorrow::is_instance_of<RegExp>(v, 1))
  {
    Lorbind::raise_arg_type_error(v, 1, "regexp2");
    return SQ_ERROR;
  }
  RegExp *re = ClassType<RegExp>::GetInstance(v, 1, false);
  // the converted strings stay on the stack until the method returns
  if (SQ_FAILED(sq_tostring(v, 2)))
    return SQ_ERROR;
  if (SQ_FAILED(sq_tostring(v, 3)))
    return SQ_ERROR;
  const SQChar *templ = nullptr, *text = nullptr;
  sq_getstring(v, -2, &templ);
  sq_getstring(v, -1, &text);
  Lorbind::Array out(v, 0);
  if (re)
  {
    size_t len = strlen(text), offset = 0;
    bool afterEmpty = false, error = false;
    for (;;)
    {
      int pairs = re->tryMatch(text, len, offset, afterEmpty ? PCRE2_ANCHORED | PCRE2_NOTEMPTY : 0, error);
      if (pairs == 0)
        break;
      re->result.clear();
      re->rewrite(templ, text, pairs);
      out.Append(re->result);
      const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(re->matchData);
      offset = ov[1];
      afterEmpty = ov[0] == ov[1];
    }
  }
  sq_pushobject(v, out.GetHandle());
  return 1;
}

namespace
{
SQInteger regexp_construct(SQVM *v)
{
  if (!Lorbind::Var<const SQChar *>::check(v, 2))
    return SQ_ERROR;
  const SQChar *pattern = nullptr;
  sq_getstring(v, 2, &pattern);
  ClassType<RegExp>::SetManagedInstance(v, 1, new RegExp(pattern));
  return 0;
}
} // namespace

void bindlorrow::bind_regexp(SqModules *module_mgr)
{
  SQVM *vm = module_mgr->getVM();
  Lorbind::Class<RegExp> cls(vm, "regexp2");
  cls.BindConstructorOverload(regexp_construct, 1)
    .BindFunction("match", &RegExp::match)
    .BindFunction("fullmatch", &RegExp::fullmatch)
    .BindFunction("replace", &RegExp::replace)
    .BindNative("multiExtract", &RegExp::sqMultiExtract, 3)
    .BindFunction("pattern", &RegExp::pattern);
  Lorbind::Object classObject(cls.GetHandle(), vm);
  module_mgr->addNativeModule("regexp2", classObject);
}
